// The skin archive (resource 148): its members, the layouts of every language with the control
// names the program looks up, and the pictures the layouts name.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "tests/skin/resource_reader.h"
#include "tests/skin/skin_tables.h"
#include "uikit/image.h"
#include "uikit/xml_document.h"
#include "uikit/xml_include.h"
#include "uikit/zip_archive.h"

namespace skintest {
namespace {

using uikit::XmlElement;

// The 75 pictures whose names follow no number series. The spelling is the stored one, capitals
// included, because the member test compares names exactly.
constexpr const char* kFixedPictures[] = {
    "bg_window.png",
    "btn_close_normal.png",
    "btn_close_mouse_over.png",
    "btn_close_mouse_down.png",
    "btn_minimize_normal.png",
    "btn_minimize_mouse_over.png",
    "btn_minimize_mouse_down.png",
    "info_normal.png",
    "info_mouse_over.png",
    "info_mouse_down.png",
    "left_btn_mouseover.png",
    "left_btn_mouseover.jpg",
    "left_btn_selected.png",
    "disk_normal.png",
    "disk_selected.png",
    "smart_normal.png",
    "smart_selected.png",
    "update_normal.png",
    "update_selected.png",
    "dm_normal.png",
    "dm_selected.png",
    "life_normal.png",
    "life_selected.png",
    "erase_normal.png",
    "erase_selected.png",
    "aboutus_normal.png",
    "aboutus_selected.png",
    "btn_normal.png",
    "btn_mouse_over.png",
    "btn_mouse_down.png",
    "btn_radio_normal.png",
    "btn_radio_selected.png",
    "btn_refresh_normal.png",
    "btn_refresh_mouse_over.png",
    "btn_refresh_mouse_down.png",
    "btn_refresh_disabled.png",
    "combo_mousedown.png",
    "combo_mouseover.png",
    "tgt_combo_default.png",
    "tgt_combo_mousedown.png",
    "Tgt_combo_mouseover.png",
    "list_header_bg.png",
    "list_header_sep.png",
    "progress_fore.png",
    "scroll.png",
    "scrollbar.bmp",
    "scrollbar.png",
    "scrollbar_v.png",
    "scrollbar_o.png",
    "diskStatusGood.png",
    "diskStatusGoodGreen.png",
    "diskStatusCaution.png",
    "diskStatusBad.png",
    "diskStatusUnknown.png",
    "temperatureGood.png",
    "temperatureGoodGreen.png",
    "temperatureCaution.png",
    "temperatureBad.png",
    "temperatureUnknown.png",
    "disk.png",
    "StatusOK.png",
    "StatusWarning.png",
    "right.png",
    "right-red.png",
    "error.png",
    "fwupdate.png",
    "update.png",
    "eraser.png",
    "SSD_Erase.png",
    "about_security_erase.png",
    "WarmPrompt.png",
    "warning.png",
    "icon_24_caution.png",
    "VunkoMask.png",
    "VunkoMask.jpg",
};

// Adds the numbered series to the fixed names: 75 fixed, 42 capacity and 21 life span pictures
// make 138.
std::vector<std::string> ExpectedPictures() {
  std::vector<std::string> names(std::begin(kFixedPictures), std::end(kFixedPictures));
  // 0 to 100 in steps of 5 is 21 values, with two pictures for each.
  for (int p = 0; p <= 100; p += 5) {
    names.push_back("disk_cap_" + std::to_string(p) + ".png");
    names.push_back("log_disk_cap_" + std::to_string(p) + ".png");
  }
  // Written out because the series is not regular: it has no 85 and an extra 96.
  for (int p :
       {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 90, 95, 96, 100}) {
    names.push_back("life_span_" + std::to_string(p) + ".png");
  }
  return names;
}

// The set merges names that languages share. Layouts 1, 2, 4, 5 and 6 have ten copies each, 3 and
// 7 have three, 8 and 9 have two: 60 files, 62 with the two named here.
std::set<std::string> ExpectedLayouts() {
  std::set<std::string> names = {"DataRecovery.xml", "scrollbar.xml"};
  for (LANGID language : kLanguages) {
    // Stops at 9 because the recovery layouts differ: 10 is the DataRecovery.xml added above, and
    // 11 is not in the archive.
    for (int id = 1; id <= 9; ++id) names.insert(Narrow(ExpectedLayoutName(language, id)));
  }
  return names;
}

// Opens the archive anew for each test through the kit's own reader, on the shared resource bytes.
// Read fetches one member and Load a parsed layout.
class SkinArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests can rely on an open
    // archive.
    ASSERT_FALSE(SkinArchiveBytes().empty()) << "no resource 148 of type ZIP";
    ASSERT_EQ(archive_.Open(SkinArchiveBytes().data(), SkinArchiveBytes().size()),
              uikit::ZipResult::kOk);
  }

  bool Read(const std::string& name, std::vector<uint8_t>& bytes) const {
    return archive_.Extract(Widen(name), bytes) == uikit::ZipResult::kOk;
  }

  // A layout with its includes resolved from the archive; null (and a failure) when it does
  // not load.
  std::unique_ptr<uikit::XmlDocument> Load(const std::wstring& name) const {
    auto document = std::make_unique<uikit::XmlDocument>();
    uikit::XmlError error;
    // Fetches the layout and its includes alike, so an include that names a missing member makes
    // the whole load fail.
    const auto loader = [this](const std::wstring& source, std::vector<uint8_t>& bytes) {
      return archive_.Extract(source, bytes) == uikit::ZipResult::kOk;
    };
    if (uikit::LoadXmlWithIncludes(name, loader, *document, &error) != uikit::XmlResult::kOk) {
      // Records the failure with its line here; callers still have to stop on the null result
      // before they use the document.
      ADD_FAILURE() << Narrow(name) << " line " << error.line << ": " << Narrow(error.message);
      return nullptr;
    }
    return document;
  }

  uikit::ZipArchive archive_;
};

// Visits an element before its children, in document order, which FindNamed relies on to return
// the first match.
void Walk(const XmlElement& element, const std::function<void(const XmlElement&)>& visit) {
  visit(element);
  for (const auto& child : element.children) Walk(*child, visit);
}

// Returns null when no element has the name. The pointer goes into the document's tree, so the
// document must stay alive while it is used.
const XmlElement* FindNamed(const XmlElement& root, std::wstring_view name) {
  const XmlElement* found = nullptr;
  Walk(root, [&](const XmlElement& e) {
    // The walk cannot be stopped, so later matches are passed over to keep the first.
    if (!found && e.Attribute(L"name") == name) found = &e;
  });
  return found;
}

// An image attribute holds either a bare file name or a description with the name in file='...'.
std::string PictureOf(const std::wstring& value) {
  const size_t file = value.find(L"file='");
  if (file == std::wstring::npos) return Narrow(value);
  const size_t end = value.find(L'\'', file + 6);
  // Six is the length of the file=' prefix. In file='btn.png' the closing quote is at 13, so 13 -
  // 0 - 6 = 7 characters are taken.
  return Narrow(value.substr(file + 6, end - file - 6));
}

bool EndsWith(std::wstring_view text, std::wstring_view tail) {
  // The size is compared first, since the subtraction would wrap for a text shorter than the tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// PNG stores its numbers with the high byte first, unlike the ZIP and BMP fields.
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Checks a PNG by its own rules; the result says what is wrong, empty when nothing is.
std::string CheckPng(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
  // The width and height are written once the IHDR chunk is read; an earlier fault leaves them as
  // the caller set them.
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin())) return "signature";
  size_t at = 8;
  std::vector<uint8_t> idat;
  bool first = true, ended = false;
  uint8_t depth = 0, colourType = 0, interlace = 0;
  // A chunk takes 12 bytes besides its data: length, type and CRC, four each.
  while (at + 12 <= png.size() && !ended) {
    const uint32_t length = Be32(&png[at]);
    if (at + 12 + length > png.size()) return "chunk past the end";
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    // The CRC covers the type and the data but not the length field, hence length + 4 bytes from
    // offset 4.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[at + 4], length + 4));
    if (crc != Be32(&png[at + 8 + length])) return "CRC of " + type;
    if (first) {
      // The header must come first, because the size, depth and colour type used below are read
      // from its 13 bytes.
      if (type != "IHDR" || length != 13) return "IHDR is not first";
      *width = Be32(&png[at + 8]);
      *height = Be32(&png[at + 12]);
      depth = png[at + 16];
      colourType = png[at + 17];
      interlace = png[at + 20];
      // With a depth of at least 8 every sample fills whole bytes, so the row size below needs no
      // rounding up.
      if (*width == 0 || *height == 0 || depth < 8) return "IHDR values";
    }
    // The compressed stream may be split over several IDAT chunks at any byte, so it is joined
    // before it is inflated.
    if (type == "IDAT") idat.insert(idat.end(), &png[at + 8], &png[at + 8 + length]);
    ended = type == "IEND";
    first = false;
    at += 12 + length;
  }
  // The loop stops at IEND, so a position short of the end means that bytes follow it.
  if (!ended || at != png.size()) return "no IEND at the end";
  if (interlace != 0) return "";  // our pictures are not interlaced; nothing more to count
  // Colour type 6 is RGB with alpha, 2 is RGB and 4 is grey with alpha; grey and palette pictures
  // have one channel.
  const int channels = colourType == 6 ? 4 : colourType == 2 ? 3 : colourType == 4 ? 2 : 1;
  // Every row starts with one filter byte. A 200 by 48 picture with four 8-bit channels needs 48 *
  // (1 + 800) = 38,448 bytes.
  uLongf expected = static_cast<uLongf>(*height) * (1 + *width * channels * depth / 8);
  // The spare byte exposes data that is too long: one byte extra shows in size, and more makes
  // uncompress fail.
  std::vector<uint8_t> raw(expected + 1);
  uLongf size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &size, idat.data(), static_cast<uLong>(idat.size())) != Z_OK ||
      size != expected) {
    return "image data does not inflate to its rows";
  }
  return "";
}

// Follows the segments from the start marker to the first scan without decoding the picture. The
// result names the fault and is empty when there is none.
std::string CheckJpeg(const std::vector<uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return "no start of image";
  if (jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9) return "no end of image";
  size_t at = 2;
  bool frame = false;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const uint8_t marker = jpeg[at + 1];
    // The segment length is stored high byte first and counts its own two bytes but not the
    // marker.
    const size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
    // Only marker 0xC0, a baseline frame, is accepted, so a progressive JPEG ends with the message
    // below.
    if (marker == 0xC0) frame = length >= 8 && jpeg[at + 5] + jpeg[at + 6] + jpeg[at + 7] != 0;
    // Compressed data follows the scan header and cannot be walked by segment lengths, so the
    // check ends here.
    if (marker == 0xDA) return frame ? "" : "scan without a baseline frame";
    // A segment of length 16 that starts at 2 is followed by the next at 20.
    at += 2 + length;
  }
  return "segments do not lead to a scan";
}

std::string CheckBmp(const std::vector<uint8_t>& bmp) {
  // 54 bytes are the 14-byte file header and the common 40-byte information header.
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') return "no BM header";
  const uint32_t size = bmp[2] | (bmp[3] << 8) | (bmp[4] << 16) | (bmp[5] << 24);
  const uint32_t offset = bmp[10] | (bmp[11] << 8) | (bmp[12] << 16) | (bmp[13] << 24);
  // The header states the file size at offset 2 and the start of the pixels at offset 10; a cut
  // file fails the first comparison.
  if (size != bmp.size() || offset >= bmp.size()) return "sizes do not match the file";
  return "";
}

TEST_F(SkinArchiveTest, HoldsExactlyTheMembersByName) {
  std::vector<std::string> names;
  // The names come from the test's own directory reader, so the kit's member count below is
  // checked against an independent one.
  for (const ZipMember& member : ZipMembers(SkinArchiveBytes())) {
    names.push_back(member.name);
    // Method 8 is deflate.
    EXPECT_EQ(member.method, 8) << member.name << " is not deflated";
  }
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(archive_.MemberCount(), 200u);
  std::set<std::string> expected = ExpectedLayouts();
  for (const std::string& picture : ExpectedPictures()) expected.insert(picture);
  // Checks the expected lists themselves: 62 layouts and 138 pictures. A name listed twice or left
  // out would show here before the comparison.
  ASSERT_EQ(expected.size(), 200u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  // The set drops duplicates, so a smaller set than list means a repeated name.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
      << "a member is stored twice";
}

TEST_F(SkinArchiveTest, MembersAreFoundWithoutRegardToCase) {
  // The program asks for these spellings; the archive holds another case.
  for (const char* name : {"DiskStatusGood.png", "DiskStatusUnknown.png", "TemperatureGood.png",
                           "TemperatureBad.png", "tgt_combo_mouseover.png", "uiskin_de.xml"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(Read(name, bytes));
    EXPECT_FALSE(bytes.empty());
  }
}

TEST_F(SkinArchiveTest, RecoveryLayoutsAreEmptyAndMissing) {
  // Starts with a byte in it, so the empty result below proves that extracting an empty member
  // clears the buffer.
  std::vector<uint8_t> bytes = {1};
  EXPECT_EQ(archive_.Extract(ExpectedLayoutName(kEnglish, 10), bytes), uikit::ZipResult::kOk);
  EXPECT_TRUE(bytes.empty());
  // Layout 11 has a name in the tables but no member, and must be reported as missing, not as
  // empty.
  EXPECT_EQ(archive_.Extract(ExpectedLayoutName(kEnglish, 11), bytes), uikit::ZipResult::kNotFound);
}

TEST_F(SkinArchiveTest, EveryLayoutOfEveryLanguageHoldsItsControls) {
  for (LANGID language : kLanguages) {
    for (int id = 1; id <= 9; ++id) {
      const std::wstring file = ExpectedLayoutName(language, id);
      SCOPED_TRACE(testing::Message() << "language " << language << ": " << Narrow(file));
      // Languages that share a file load it again, which ties a failure to the language as well as
      // to the file.
      auto document = Load(file);
      ASSERT_TRUE(document && document->Root());
      std::map<std::wstring, int> seen;
      Walk(*document->Root(), [&](const XmlElement& e) {
        // Elements without a name are left out, as they would otherwise be counted together under
        // an empty one.
        if (e.FindAttribute(L"name")) ++seen[e.Attribute(L"name")];
      });
      for (const NamedControl& control : kNamedControls) {
        // The table lists the controls of all layouts together; a row applies to the layout its
        // number names.
        if (control.layout != id) continue;
        SCOPED_TRACE(control.name);
        const XmlElement* element = FindNamed(*document->Root(), Widen(control.name));
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(Narrow(element->tag), control.tag);
        // FindNamed returns the first match, so a second control of the same name would go
        // unnoticed without this count.
        EXPECT_EQ(seen[Widen(control.name)], 1) << "the name is used more than once";
      }
      if (id == 1) {
        // Names that must not occur in the main window's layout, in any language.
        for (const char* name : kAbsentFromMainWindow) {
          EXPECT_EQ(FindNamed(*document->Root(), Widen(name)), nullptr) << name;
        }
      }
    }
  }
}

TEST_F(SkinArchiveTest, MainWindowSettingsAndPageOrder) {
  // The pages in the order of the tab's children. The spelling is that of the layout tags,
  // "tabfirmwareupadte" included, and has to agree with the tag list further down.
  static const wchar_t* const kPages[] = {L"tabdiskinfo",       L"tabsmart",
                                          L"tabdatamigration",  L"tabSecurityErase",
                                          L"tabfirmwareupadte", L"tababoutus"};
  for (LANGID language : kLanguages) {
    SCOPED_TRACE(language);
    auto document = Load(ExpectedLayoutName(language, 1));
    ASSERT_TRUE(document && document->Root());
    const XmlElement& window = *document->Root();
    EXPECT_EQ(window.tag, L"Window");
    EXPECT_STREQ(window.Attribute(L"size"), L"1024,727");
    EXPECT_STREQ(window.Attribute(L"caption"), L"0,0,0,90");
    EXPECT_STREQ(window.Attribute(L"mininfo"), L"1024,727");
    EXPECT_STREQ(window.Attribute(L"maxinfo"), L"1024,727");
    const XmlElement* tabs = FindNamed(window, L"tabswitch");
    ASSERT_NE(tabs, nullptr);
    // Fatal, because the loop below indexes the children by page number.
    ASSERT_EQ(tabs->children.size(), std::size(kPages));
    for (size_t i = 0; i < std::size(kPages); ++i) EXPECT_EQ(tabs->children[i]->tag, kPages[i]);
    // The scroll bar defaults come in through the include.
    EXPECT_NE(window.FirstChild(L"Default"), nullptr);
  }
}

TEST_F(SkinArchiveTest, TermsWindowLayout) {
  // These two languages cover both files of layout 9; the other languages use the English one.
  for (LANGID language : {kEnglish, kSimplifiedChinese}) {
    SCOPED_TRACE(language);
    auto document = Load(ExpectedLayoutName(language, 9));
    ASSERT_TRUE(document && document->Root());
    EXPECT_STREQ(document->Root()->Attribute(L"size"), L"725,580");
    EXPECT_STREQ(document->Root()->Attribute(L"caption"), L"0,0,0,90");
    const XmlElement* text = FindNamed(*document->Root(), L"ServiceText");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->Attribute(L"vscrollbar"), L"true");
  }
}

TEST_F(SkinArchiveTest, SmartColumnCaptions) {
  static const wchar_t* const kEnglishCaptions[] = {
      L"ID", L"Description", L"Threshold", L"Current", L"Worst", L"Raw", L"Status"};
  // The three files of layout 3. All languages but the two Chinese ones use Smart_ES.xml, whose
  // captions are English.
  for (const wchar_t* file : {L"Smart_ES.xml", L"Smart.xml", L"Smart_TC.xml"}) {
    SCOPED_TRACE(Narrow(file));
    auto document = Load(file);
    ASSERT_TRUE(document && document->Root());
    std::vector<std::wstring> captions;
    Walk(*document->Root(), [&](const XmlElement& e) {
      if (e.tag == L"ListHeaderItem") captions.push_back(e.Attribute(L"text"));
    });
    // The captions are compared by index, so a wrong count has to stop the test first.
    ASSERT_EQ(captions.size(), std::size(kEnglishCaptions));
    for (size_t i = 0; i < captions.size(); ++i) {
      if (std::wstring_view(file) == L"Smart_ES.xml") {
        EXPECT_EQ(captions[i], kEnglishCaptions[i]);
      } else if (i > 0) {
        // Characters above 0x2E80 include the Chinese ones. One is enough, so a caption may mix in
        // Latin letters; the first column is not checked.
        EXPECT_TRUE(std::any_of(captions[i].begin(), captions[i].end(),
                                [](wchar_t c) { return c > 0x2E80; }))
            << "column " << i << " is not Chinese";
      }
    }
  }
}

// The builder skips what it does not know without a word, so a misspelt tag or attribute
// would silently lose its control or its look.
TEST_F(SkinArchiveTest, LayoutsUseOnlyTheKitDialect) {
  // A tag that the layouts start to use must be added here, or this test fails for every layout
  // that holds it.
  static const std::set<std::wstring> kTags = {
      L"Window", L"Font", L"Default", L"Include", L"Control", L"Container", L"VerticalLayout",
      L"HorizontalLayout", L"TabLayout", L"Label", L"Text", L"Button", L"Option", L"Combo",
      L"ListLabelElement", L"Edit", L"List", L"ListHeader", L"ListHeaderItem", L"Progress",
      L"RichEdit",
      // The pages the main window's builder callback makes.
      L"tabdiskinfo", L"tabsmart", L"tabfirmwareupadte", L"tabdatamigration", L"tablifespan",
      L"tabSecurityErase", L"tababoutus", L"tabdatarecovery", L"tabdatarecovery_next"};
  // One list for all tags: it catches misspelt names, but not a known attribute on a control that
  // has no use for it.
  static const std::set<std::wstring> kAttributes = {
      // every control
      L"name", L"pos", L"float", L"width", L"height", L"minwidth", L"maxwidth", L"minheight",
      L"maxheight", L"padding", L"inset", L"childpadding", L"bkcolor", L"bkcolor2", L"bordercolor",
      L"bordersize", L"borderround", L"bkimage", L"normalimage", L"hotimage", L"pushedimage",
      L"focusedimage", L"disabledimage", L"foreimage", L"text", L"textcolor", L"hottextcolor",
      L"pushedtextcolor", L"disabledtextcolor", L"font", L"align", L"textpadding", L"wordbreak",
      L"visible", L"enabled", L"mouse", L"tooltip", L"userdata",
      // window, fonts, defaults, includes
      L"size", L"caption", L"mininfo", L"maxinfo", L"roundcorner", L"id", L"bold", L"italic",
      L"underline", L"default", L"value", L"source",
      // particular controls
      L"selectedid", L"showhtml", L"group", L"selected", L"selectedimage", L"selectedtextcolor",
      L"selectedhotimage", L"dropboxsize", L"itemfont", L"itemtextcolor", L"readonly", L"password",
      L"maxchar", L"itemheight", L"itembkcolor", L"itemaltbk", L"itemselectedbkcolor",
      L"vscrollbar", L"min", L"max", L"forecolor", L"hor", L"multiline", L"rich", L"wantreturn"};
  for (const std::string& layout : ExpectedLayouts()) {
    // The member is empty, so there is no root element to walk.
    if (layout == "DataRecovery.xml") continue;
    SCOPED_TRACE(layout);
    // Includes are resolved, so the contents of an included file are checked along with the layout
    // that includes it.
    auto document = Load(Widen(layout));
    ASSERT_TRUE(document && document->Root());
    Walk(*document->Root(), [&](const XmlElement& e) {
      // Not fatal, so one run reports every unknown tag and attribute with its line.
      EXPECT_EQ(kTags.count(e.tag), 1u) << Narrow(e.tag) << " at line " << e.line;
      for (const auto& attribute : e.attributes) {
        EXPECT_EQ(kAttributes.count(attribute.name), 1u)
            << Narrow(e.tag) << " " << Narrow(attribute.name) << " at line " << e.line;
      }
    });
  }
}

TEST_F(SkinArchiveTest, EveryPictureALayoutNamesIsAMember) {
  for (const std::string& layout : ExpectedLayouts()) {
    if (layout == "DataRecovery.xml") continue;
    SCOPED_TRACE(layout);
    auto document = Load(Widen(layout));
    ASSERT_TRUE(document && document->Root());
    Walk(*document->Root(), [&](const XmlElement& e) {
      for (const auto& attribute : e.attributes) {
        // Picks out bkimage, normalimage and the like by their common ending, so a new image
        // attribute is covered without a change here. An empty value names no picture.
        if (!EndsWith(attribute.name, L"image") || attribute.value.empty()) continue;
        std::vector<uint8_t> bytes;
        // Goes through the kit's lookup, which ignores case, so a layout may spell a picture
        // differently from the archive.
        EXPECT_TRUE(Read(PictureOf(attribute.value), bytes))
            << Narrow(attribute.name) << " = " << Narrow(attribute.value);
      }
    });
  }
}

TEST_F(SkinArchiveTest, PicturesAreWellFormed) {
  for (const std::string& name : ExpectedPictures()) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Read(name, bytes));
    uint32_t width = 0, height = 0;
    // Includes the dot. Anything that is not .png or .jpg is checked as a bitmap, which suits
    // scrollbar.bmp.
    const std::string ext = name.substr(name.rfind('.'));
    const std::string fault = ext == ".png"   ? CheckPng(bytes, &width, &height)
                              : ext == ".jpg" ? CheckJpeg(bytes)
                                              : CheckBmp(bytes);
    // Comparing with an empty string, rather than testing for emptiness, puts the fault in the
    // failure message.
    EXPECT_EQ(fault, "");
  }
}

// The kit's own decoders take every picture; the JPEG files go through the system's codec,
// which must find the colours they were drawn with.
TEST_F(SkinArchiveTest, PicturesDecodeWithTheKit) {
  // What a JPEG must decode to: its size and the colour near its top left corner.
  struct JpegProbe {
    const char* name;
    uint32_t width, height;
    uint32_t rgb;  // at the pixel (2, 2)
  };
  static const JpegProbe kJpegs[] = {{"left_btn_mouseover.jpg", 200, 48, 0x2B3747},
                                     {"VunkoMask.jpg", 240, 72, 0xFFFFFF}};
  for (const std::string& name : ExpectedPictures()) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Read(name, bytes));
    uikit::DecodedPixels pixels;
    const uikit::ImageResult result = uikit::DecodeImage(bytes.data(), bytes.size(), pixels);
    const JpegProbe* probe = nullptr;
    // Keeps the matching entry, if there is one; null marks a picture of another format.
    for (const JpegProbe& j : kJpegs) probe = name == j.name ? &j : probe;
    if (probe == nullptr) {
      // PNG and BMP pictures must decode everywhere, so a decoder failure is not excused for them.
      EXPECT_EQ(result, uikit::ImageResult::kOk);
      continue;
    }
    // Passes over the picture on a system without the codec; any other failure is caught by the
    // next line.
    if (result == uikit::ImageResult::kDecoderFailed) continue;  // no JPEG codec here
    ASSERT_EQ(result, uikit::ImageResult::kOk);
    // The size is settled before the pixel is read, since the index below depends on it.
    ASSERT_EQ(pixels.width, probe->width);
    ASSERT_EQ(pixels.height, probe->height);
    // Rows follow each other without padding: at a width of 200, pixel (2, 2) is at 2 * 200 + 2 =
    // 402.
    const uint32_t pixel = pixels.pixels[2 * pixels.width + 2];
    for (int shift : {0, 8, 16}) {
      const int got = static_cast<int>((pixel >> shift) & 0xFF);
      const int want = static_cast<int>((probe->rgb >> shift) & 0xFF);
      // JPEG is lossy, so each channel may be off by 6: a wanted 0x2B (43) accepts 37 to 49.
      EXPECT_NEAR(got, want, 6) << "channel at bit " << shift;
    }
  }
}

// The program sets these pictures by their bare name, which stretches them over the control:
// each must have the control's size, or the shield, gauge or radio dot comes out distorted.
TEST_F(SkinArchiveTest, PicturesSetByTheProgramFitTheirControls) {
  // Ties a control of a layout to pictures it must fit. There are always three, so a row with
  // fewer different pictures repeats one.
  struct Fit {
    int layout;
    const char* control;
    const char* pictures[3];
  };
  static const Fit kFits[] = {
      {2, "HealthImgLab", {"diskStatusGood.png", "diskStatusCaution.png", "diskStatusBad.png"}},
      {2,
       "TemperatureImgLab",
       {"temperatureGood.png", "temperatureCaution.png", "diskStatusUnknown.png"}},
      {2, "ControlDiskImg", {"disk_cap_0.png", "disk_cap_55.png", "disk_cap_100.png"}},
      {2, "ControlLDiskImg", {"log_disk_cap_0.png", "log_disk_cap_55.png", "log_disk_cap_100.png"}},
      {4, "ControlRightWrongImg", {"right.png", "error.png", "right.png"}},
      {6, "btnSE", {"btn_radio_normal.png", "btn_radio_selected.png", "btn_radio_normal.png"}},
      {6, "btnESE", {"btn_radio_normal.png", "btn_radio_selected.png", "btn_radio_normal.png"}},
      {1, "DiskInfo", {"disk_normal.png", "disk_selected.png", "aboutus_normal.png"}},
      {1, "AboutUs", {"aboutus_normal.png", "aboutus_selected.png", "erase_selected.png"}},
  };
  // Checked in the English layouts alone; the sizes in other languages are not covered here.
  for (const Fit& fit : kFits) {
    SCOPED_TRACE(fit.control);
    auto document = Load(ExpectedLayoutName(kEnglish, fit.layout));
    ASSERT_TRUE(document && document->Root());
    const XmlElement* element = FindNamed(*document->Root(), Widen(fit.control));
    ASSERT_NE(element, nullptr);
    int l = 0, t = 0, r = 0, b = 0;
    // The position is left, top, right, bottom; fewer than four numbers would leave zeros in the
    // sizes compared below.
    ASSERT_EQ(swscanf(element->Attribute(L"pos"), L"%d,%d,%d,%d", &l, &t, &r, &b), 4);
    for (const char* picture : fit.pictures) {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(Read(picture, bytes)) << picture;
      uint32_t width = 0, height = 0;
      // Besides checking the picture, this call fills in the width and height, so it must come
      // before the comparisons.
      ASSERT_EQ(CheckPng(bytes, &width, &height), "") << picture;
      // A control at 10,20,42,52 is 32 by 32 and needs a picture of exactly that size.
      EXPECT_EQ(static_cast<int>(width), r - l) << picture;
      EXPECT_EQ(static_cast<int>(height), b - t) << picture;
    }
  }
}

}  // namespace
}  // namespace skintest
