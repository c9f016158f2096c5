/*
 * Feeds byte sequences to XmlDocument and checks the tree or the error that comes back. Inputs are
 * written as string literals, turned into bytes by Bytes or Utf16, and parsed through the local
 * Parse helper, which puts them in a GuardedBuffer first. Many tests are tables: a loop takes one
 * row at a time with a new document and error, and SCOPED_TRACE names the row in a failure.
 * Accepted input is judged by tags, text, attributes and line numbers, refused input by the result
 * code, often the line, and a null Root().
 */
#include "uikit/xml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/uikit/guarded_buffer.h"

namespace {

using uikit::kXmlMaxDepth;
using uikit::kXmlMaxInputBytes;
using uikit::kXmlMaxNodes;
using uikit::XmlDocument;
using uikit::XmlElement;
using uikit::XmlError;
using uikit::XmlResult;
using uikit_test::GuardedBuffer;

// Copies each char as one byte. The length comes from the view and not from a terminator, so NUL
// bytes inside a std::string survive.
std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Writes a byte order mark and then one 16-bit unit for each wchar_t: the mark 0xFEFF becomes FE
// FF when big-endian and FF FE when little-endian. It makes no surrogates itself but relies on a
// 16-bit wchar_t, as on Windows, where the literal \U0001F600 already holds the two units D83D
// DE00. With a wider wchar_t the cast would cut that character to F600.
std::vector<uint8_t> Utf16(std::wstring_view text, bool bigEndian) {
  std::vector<uint8_t> bytes;
  auto put = [&](uint16_t unit) {
    bytes.push_back(static_cast<uint8_t>(bigEndian ? unit >> 8 : unit));
    bytes.push_back(static_cast<uint8_t>(bigEndian ? unit : unit >> 8));
  };
  put(0xFEFF);
  for (wchar_t unit : text) put(static_cast<uint16_t>(unit));
  return bytes;
}

// Parses from a guarded copy, so that a read past the input faults.
XmlResult Parse(const std::vector<uint8_t>& bytes, XmlDocument& document, XmlError& error) {
  // The buffer lives only for this call, so checks made on the tree afterwards also rely on the
  // document holding its own copies of tags, text and attributes.
  GuardedBuffer buffer(bytes);
  return document.Parse(buffer.data(), buffer.size(), &error);
}

TEST(XmlDocument, EveryEncodingGivesTheSameTree) {
  // The octal escapes stand before an 'e' because a hex escape takes every hex digit that follows:
  // \x9F before that 'e' would be read as one number, 9Fe.
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<Window title=\"Gr\303\266\303\237e \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\">\r\n"
      "  <Label>caf\xC3\xA9</Label>\r\n"
      "</Window>\r\n";
  const std::wstring wide =
      L"<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n"
      L"<Window title=\"Gr\u00F6\u00DFe \u4E2D\u6587 \U0001F600\">\r\n"
      L"  <Label>caf\u00E9</Label>\r\n"
      L"</Window>\r\n";
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Row rows[] = {
      {"UTF-8", Bytes(utf8)},
      {"UTF-8 with BOM", Bytes("\xEF\xBB\xBF" + utf8)},
      {"UTF-16 LE", Utf16(wide, false)},
      {"UTF-16 BE", Utf16(wide, true)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    XmlDocument document;
    XmlError error;
    ASSERT_EQ(Parse(row.bytes, document, error), XmlResult::kOk)
        << testing::PrintToString(error.message);
    const XmlElement* root = document.Root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->tag, L"Window");
    EXPECT_EQ(root->Attribute(L"title"), std::wstring(L"Gr\u00F6\u00DFe \u4E2D\u6587 \U0001F600"));
    const XmlElement* label = root->FirstChild(L"Label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text, L"caf\u00E9");
    EXPECT_EQ(label->line, 3);
    // White space between elements is kept as text, and the pieces before and after Label are
    // joined into one string.
    EXPECT_EQ(root->text, L"\n  \n");  // CR LF read as LF
  }
}

TEST(XmlDocument, BadBytesAreRefusedWithTheirLine) {
  auto utf8 = [](const std::string& bad) { return Bytes("<a>\r\n<b/>\n" + bad + "</a>"); };
  auto utf16 = [](std::wstring bad, bool bigEndian = false) {
    return Utf16(L"<a>\r\n<b/>\r" + bad + L"</a>", bigEndian);
  };
  // A complete UTF-16 document with one byte added, so that the last unit has only half its bytes.
  std::vector<uint8_t> oddLength = utf16(L"x");
  oddLength.push_back('<');
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    XmlResult result;
  };
  // kBadEncoding is for bytes that decode to no character, kMalformed for characters that decode
  // well but that XML does not allow. Plain bit arithmetic would let some rows through: C0 AF
  // would give 0x2F, the '/', and F4 90 80 80 would give 0x110000, one past the last code point.
  // The NUL rows build their string by count, since a literal "\0" would convert to an empty
  // string.
  const Row rows[] = {
      {"lead byte without continuation", utf8("\xC3\x28"), XmlResult::kBadEncoding},
      {"lone continuation byte", utf8("\x80"), XmlResult::kBadEncoding},
      {"overlong two bytes", utf8("\xC0\xAF"), XmlResult::kBadEncoding},
      {"overlong three bytes", utf8("\xE0\x80\xAF"), XmlResult::kBadEncoding},
      {"overlong four bytes", utf8("\xF0\x8F\xBF\xBF"), XmlResult::kBadEncoding},
      {"encoded surrogate", utf8("\xED\xA0\x80"), XmlResult::kBadEncoding},
      {"past U+10FFFF", utf8("\xF4\x90\x80\x80"), XmlResult::kBadEncoding},
      {"five-byte form", utf8("\xF8\x88\x80\x80\x80"), XmlResult::kBadEncoding},
      {"sequence cut by the end", Bytes("<a>\r\n<b/>\n\xE4\xB8"), XmlResult::kBadEncoding},
      {"UTF-16 lone high surrogate", utf16(L"\xD800x"), XmlResult::kBadEncoding},
      {"UTF-16 lone low surrogate", utf16(L"\xDC00", true), XmlResult::kBadEncoding},
      {"UTF-16 high surrogate at the end", Utf16(L"<a>\r\n<b/>\r\xD800", false),
       XmlResult::kBadEncoding},
      {"UTF-16 odd byte count", oddLength, XmlResult::kBadEncoding},
      {"control character", utf8("\x01"), XmlResult::kMalformed},
      {"NUL", utf8(std::string(1, '\0')), XmlResult::kMalformed},
      {"UTF-16 NUL", utf16(std::wstring(1, L'\0')), XmlResult::kMalformed},
      {"U+FFFE", utf16(L"\xFFFE"), XmlResult::kMalformed},
      {"U+FFFF in UTF-8", utf8("\xEF\xBF\xBF"), XmlResult::kMalformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    XmlDocument document;
    XmlError error;
    EXPECT_EQ(Parse(row.bytes, document, error), row.result);
    EXPECT_EQ(error.result, row.result);
    EXPECT_EQ(error.line, 3);
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(document.Root(), nullptr);
  }
}

TEST(XmlDocument, ReferencesResolveInTextAndAttributes) {
  struct Row {
    const char* written;
    const wchar_t* text;       // read as element content
    const wchar_t* attribute;  // read as a double-quoted attribute value
  };
  // Each value is parsed twice because the two places differ for white space: in an attribute a
  // literal tab or line end becomes a space, while one written as a reference stays as it is. Line
  // ends are reduced first, so CR LF gives one space and not two. Decimal 128512 and hexadecimal
  // 1F600 are the same code point.
  const Row rows[] = {
      {"&lt;&gt;&amp;&apos;&quot;", L"<>&'\"", L"<>&'\""},
      {"&#65;&#x42;&#x6a;&#x6A;", L"ABjj", L"ABjj"},
      {"&#233;&#x4E2D;", L"\u00E9\u4E2D", L"\u00E9\u4E2D"},
      {"&#x1F600;&#128512;", L"\U0001F600\U0001F600", L"\U0001F600\U0001F600"},
      {"a\tb\nc", L"a\tb\nc", L"a b c"},  // literal whitespace in values reads as spaces
      {"a&#9;b&#10;c&#13;", L"a\tb\nc\r", L"a\tb\nc\r"},
      {"x\r\ny\rz", L"x\ny\nz", L"x y z"},
      {"it's > 'that'", L"it's > 'that'", L"it's > 'that'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    XmlDocument text;
    XmlError error;
    ASSERT_EQ(Parse(Bytes(std::string("<r>") + row.written + "</r>"), text, error), XmlResult::kOk)
        << testing::PrintToString(error.message);
    EXPECT_EQ(text.Root()->text, row.text);
    XmlDocument attribute;
    ASSERT_EQ(Parse(Bytes(std::string("<r v=\"") + row.written + "\"/>"), attribute, error),
              XmlResult::kOk)
        << testing::PrintToString(error.message);
    EXPECT_EQ(attribute.Root()->Attribute(L"v"), std::wstring(row.attribute));
  }
  XmlDocument quotes;
  XmlError error;
  ASSERT_EQ(Parse(Bytes("<r a='say \"hi\"' b=\"it's\"/>"), quotes, error), XmlResult::kOk);
  EXPECT_EQ(quotes.Root()->Attribute(L"a"), std::wstring(L"say \"hi\""));
  EXPECT_EQ(quotes.Root()->Attribute(L"b"), std::wstring(L"it's"));
}

TEST(XmlDocument, BadReferencesAreRefusedWithTheirLine) {
  // Refused are unknown names, references that lack a name, digits or the semicolon, digits of the
  // wrong base, an uppercase X, and numbers whose character XML does not allow. The last row
  // repeats the wrap-round case in hexadecimal: 0x100000041 is 2^32 + 0x41.
  const char* const references[] = {
      "&unknown;",     "&;",       "& x;",     "&lt",        "&#;",
      "&#x;",          "&#12a;",   "&#xG1;",   "&#X41;",     "&#0;",
      "&#x1;",         "&#xD800;", "&#xFFFE;", "&#x110000;", "&#99999999999999;",
      "&#4294967361;",  // 2^32 + 65: must not wrap round to 'A'
      "&#x100000041;",
  };
  for (const char* reference : references) {
    SCOPED_TRACE(reference);
    const std::string inText = std::string("<r>\n") + reference + "</r>";
    const std::string inAttribute = std::string("<r>\n<e v=\"") + reference + "\"/></r>";
    for (const std::string& input : {inText, inAttribute}) {
      XmlDocument document;
      XmlError error;
      EXPECT_EQ(Parse(Bytes(input), document, error), XmlResult::kMalformed) << input;
      EXPECT_EQ(error.line, 2) << input;
      EXPECT_EQ(document.Root(), nullptr);
    }
  }
}

TEST(XmlDocument, CommentsAndInstructionsAreSkippedAndCDataKept) {
  const std::string input =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<!-- skin layout -->\n"
      "<?skin-tool keep?>\n"
      "<Window>"
      "<!-- <Button name=\"hidden\"/> is no element here -->"
      "<Label><![CDATA[<b>&amp;</b>]]>tail<?pi inside?>&amp;more</Label>"
      "</Window>\n"
      "<!-- after the root -->\n"
      "<?after?>\n";
  XmlDocument document;
  XmlError error;
  ASSERT_EQ(Parse(Bytes(input), document, error), XmlResult::kOk)
      << testing::PrintToString(error.message);
  const XmlElement* root = document.Root();
  EXPECT_EQ(root->tag, L"Window");
  EXPECT_EQ(root->line, 4);
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0]->tag, L"Label");
  // The text is joined across markup: the CDATA part keeps &amp; as five characters, the
  // instruction adds nothing, and the reference outside CDATA turns into '&'.
  EXPECT_EQ(root->children[0]->text, L"<b>&amp;</b>tail&more");
  EXPECT_EQ(root->text, L"");
}

TEST(XmlDocument, LookupHelpersFindChildrenAndAttributes) {
  const std::string input =
      "<Window size=\"1024,727\" caption=\"0,0,0,90\">\n"
      "  <Button name=\"close\"/>\n"
      "  <Label name=\"title\"/>\n"
      "  <Button name=\"min\"/>\n"
      "</Window>";
  XmlDocument document;
  XmlError error;
  ASSERT_EQ(Parse(Bytes(input), document, error), XmlResult::kOk);
  const XmlElement& root = *document.Root();
  ASSERT_EQ(root.attributes.size(), 2u);
  EXPECT_EQ(root.attributes[0].name, L"size");  // document order
  EXPECT_EQ(root.attributes[1].name, L"caption");
  EXPECT_EQ(root.Attribute(L"size"), std::wstring(L"1024,727"));
  EXPECT_EQ(root.Attribute(L"Size", L"none"), std::wstring(L"none"));  // names are exact
  // Without a default, Attribute gives an empty string for an absent name and so cannot tell
  // absent from empty; FindAttribute can, by returning null.
  EXPECT_EQ(root.Attribute(L"missing"), std::wstring(L""));
  EXPECT_EQ(root.FindAttribute(L"missing"), nullptr);

  const std::vector<const XmlElement*> buttons = root.ChildrenByTag(L"Button");
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]->Attribute(L"name"), std::wstring(L"close"));
  EXPECT_EQ(buttons[1]->Attribute(L"name"), std::wstring(L"min"));
  EXPECT_EQ(buttons[1]->line, 4);
  ASSERT_NE(root.FirstChild(L"Label"), nullptr);
  EXPECT_EQ(root.FirstChild(L"Label")->Attribute(L"name"), std::wstring(L"title"));
  EXPECT_EQ(root.FirstChild(L"button"), nullptr);
  EXPECT_TRUE(root.ChildrenByTag(L"Edit").empty());
}

TEST(XmlDocument, MalformedInputIsRefusedWithItsLine) {
  struct Row {
    const char* what;
    const char* input;
    int line;
  };
  const Row rows[] = {
      {"empty document", "", 1},
      {"no root element", "<?xml version=\"1.0\"?>\n<!-- only -->\n", 3},
      {"text before the root", "x<a/>", 1},
      {"end tag before the root", "\n</a>", 2},
      {"document type declaration", "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<a/>", 2},
      {"text after the root", "<a/>\nx", 2},
      {"second root element", "<a/>\n<b/>", 2},
      {"end tag that does not match", "<a>\n<b>\n</a>", 3},
      {"end tag with junk", "<a>\n</a x>", 2},
      {"element not closed at the end", "<a>\n<b/>\n", 3},
      {"start tag not closed at the end", "<a>\n<b", 2},
      {"space after '<'", "<a>\n< b/></a>", 2},
      {"name starting with a digit", "<a>\n<1b/></a>", 2},
      {"unexpected '<!' markup", "<a>\n<!ELEMENT b></a>", 2},
      {"comment not closed", "<a>\n<!-- x\n</a>", 2},
      {"CDATA not closed", "<a>\n<![CDATA[ x\n</a>", 2},
      {"processing instruction not closed", "<a>\n<?pi\n</a>", 2},
      {"unquoted attribute value", "<a>\n<b v=1/></a>", 2},
      {"attribute without '='", "<a>\n<b v \"1\"/></a>", 2},
      {"attribute value not closed", "<a>\n<b v='x", 2},
      {"'<' in an attribute value", "<a>\n<b v=\"x<y\"/></a>", 2},
      {"attributes not separated", "<a>\n<b v='1'w='2'/></a>", 2},
      {"attribute given twice", "<a>\n\n<b v='1' w='2' v='3'/></a>", 3},
      {"junk in a start tag", "<a>\n<b v='1' / ></a>", 2},
      {"CR LF counted as one line end", "<a>\r\n\r\n</b>", 3},
      {"lone CR counted as a line end", "<a>\r\r</b>", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    XmlDocument document;
    XmlError error;
    EXPECT_EQ(Parse(Bytes(row.input), document, error), XmlResult::kMalformed);
    EXPECT_EQ(error.result, XmlResult::kMalformed);
    EXPECT_EQ(error.line, row.line) << testing::PrintToString(error.message);
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(document.Root(), nullptr);
  }
}

// Nests depth elements, each start tag on a line of its own, so that the element at depth n is on
// line n. Nested(3, true) gives two lines of <e>, then <e/>, then two lines of </e>. For a depth
// of 0 the result would still hold one element.
std::string Nested(int depth, bool innermostEmpty) {
  std::string text;
  for (int i = 0; i < depth - 1; ++i) text += "<e>\n";
  text += innermostEmpty ? "<e/>\n" : "<e>\n</e>\n";
  for (int i = 0; i < depth - 1; ++i) text += "</e>\n";
  return text;
}

TEST(XmlDocument, NestingDeeperThanTheLimitIsRefused) {
  // An empty-element tag and a start tag with its own end tag both add a level, and the limit must
  // hold for each form.
  for (bool innermostEmpty : {false, true}) {
    SCOPED_TRACE(innermostEmpty ? "innermost element empty" : "innermost element with end tag");
    XmlDocument document;
    XmlError error;
    EXPECT_EQ(Parse(Bytes(Nested(kXmlMaxDepth, innermostEmpty)), document, error), XmlResult::kOk);
    // The same document is parsed again after a success, so the null root below also shows that a
    // refused parse drops the earlier tree.
    EXPECT_EQ(Parse(Bytes(Nested(kXmlMaxDepth + 1, innermostEmpty)), document, error),
              XmlResult::kTooDeep);
    EXPECT_EQ(error.line, kXmlMaxDepth + 1);
    EXPECT_EQ(document.Root(), nullptr);
  }
  // Far deeper input ends at the limit too, without exhausting the stack.
  XmlDocument document;
  XmlError error;
  EXPECT_EQ(Parse(Bytes(Nested(200000, false)), document, error), XmlResult::kTooDeep);
}

TEST(XmlDocument, InputAndTreeSizesAreLimited) {
  std::string atLimit = "<a/>";
  // Spaces after the root are allowed, so padding reaches the byte limit exactly without adding
  // nodes.
  atLimit.resize(kXmlMaxInputBytes, ' ');
  std::string elements = "<r>";
  // Counting from 1 leaves room for the root: r and its kXmlMaxNodes - 1 children make
  // kXmlMaxNodes elements.
  for (size_t i = 1; i < kXmlMaxNodes; ++i) elements += "<e/>";
  std::string attributes = "<r";
  // Attributes count against the same limit as elements, with the root again taking one place.
  // Each gets its own number because a repeated name would be refused as malformed.
  for (size_t i = 1; i < kXmlMaxNodes; ++i) attributes += " a" + std::to_string(i) + "=''";
  struct Row {
    const char* what;
    std::string input;
    std::string addedOne;  // the same with one byte, element or attribute more
  };
  const Row rows[] = {
      {"bytes", atLimit, atLimit + " "},
      {"elements", elements + "</r>", elements + "<e/></r>"},
      {"attributes", attributes + "/>", attributes + " z=''/>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    XmlDocument document;
    XmlError error;
    EXPECT_EQ(Parse(Bytes(row.input), document, error), XmlResult::kOk)
        << testing::PrintToString(error.message);
    EXPECT_EQ(Parse(Bytes(row.addedOne), document, error), XmlResult::kTooLarge);
    EXPECT_EQ(document.Root(), nullptr);
  }
}

// A cut anywhere before the root's end tag is complete is refused cleanly; the whole document
// parses. Cuts after the root are refused or not depending on where they fall.
TEST(XmlDocument, EveryCutOfADocumentIsHandledCleanly) {
  // Packs a byte order mark, a declaration, a comment, references, CDATA, a two-byte character and
  // an empty element into one short document, so that cuts fall inside each of them.
  const std::string utf8 =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n"
      "<Window a='1' b=\"&lt;&#x4E2D;\">\n<Label>x&amp;y<![CDATA[z]]></Label>\xC3\xA9"
      "<Empty/></Window>\n<!-- end -->\n";
  const std::wstring wide =
      L"<Window a='1' b=\"&lt;&#x4E2D;\">\n<Label>x&amp;y<![CDATA[z]]></Label>\U0001F600"
      L"<Empty/></Window>\n<!-- end -->\n";
  // find gives a position in units, and 9 is the length of "</Window>". The UTF-8 row needs no
  // conversion, as its string already holds the mark and has one char for each byte.
  const size_t wideRootEnd = 2 + 2 * (wide.find(L"</Window>") + 9);  // BOM, 2 bytes a unit
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t rootEnd;
  };
  const Row rows[] = {
      {"UTF-8", Bytes(utf8), utf8.find("</Window>") + 9},
      {"UTF-16 LE", Utf16(wide, false), wideRootEnd},
      {"UTF-16 BE", Utf16(wide, true), wideRootEnd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Goes from empty input up to and including the full length. In the UTF-16 rows an odd length
    // also splits a unit in two.
    for (size_t length = 0; length <= row.bytes.size(); ++length) {
      XmlDocument document;
      XmlError error;
      const XmlResult result = Parse(
          std::vector<uint8_t>(row.bytes.begin(), row.bytes.begin() + length), document, error);
      if (length < row.rootEnd) {
        EXPECT_NE(result, XmlResult::kOk) << length << " bytes";
      }
      if (length == row.bytes.size()) {
        EXPECT_EQ(result, XmlResult::kOk);
      }
      if (result == XmlResult::kOk) {
        EXPECT_NE(document.Root(), nullptr) << length << " bytes";
      } else {
        EXPECT_EQ(document.Root(), nullptr) << length << " bytes";
        EXPECT_GE(error.line, 1) << length << " bytes";
      }
    }
  }
}

}  // namespace
