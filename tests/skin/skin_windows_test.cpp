// Real kit windows built from the shipped skin: every layout of every language builds and has
// the controls the program finds by name, and the English main window is rendered page by page
// into screenshots/ of the working folder (for a person to look at).

#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/skin/resource_reader.h"
#include "tests/skin/skin_tables.h"
#include "tests/uidriver/ui_driver.h"
#include "uikit/button.h"
#include "uikit/combo.h"
#include "uikit/container.h"
#include "uikit/control.h"
#include "uikit/kit_types.h"
#include "uikit/layout_builder.h"
#include "uikit/list.h"
#include "uikit/progress.h"
#include "uikit/skin_store.h"
#include "uikit/window.h"
#include "uikit/window_host.h"

namespace skintest {
namespace {

struct PageTag {
  const wchar_t* tag;
  int stringId;  // the string that names the page's layout file
};

// The custom tags of the main layout and the page each stands for.
constexpr PageTag kPageTags[] = {
    {L"tabdiskinfo", 2},      {L"tabsmart", 3},         {L"tabfirmwareupadte", 4},
    {L"tabdatamigration", 7}, {L"tablifespan", 5},      {L"tabSecurityErase", 6},
    {L"tababoutus", 8},       {L"tabdatarecovery", 10}, {L"tabdatarecovery_next", 11},
};

// Builds each page tag as a container holding the page's own layout, the way the program's
// page classes do (a second builder, without window or callback).
class PageCallback : public uikit::BuilderCallback {
 public:
  explicit PageCallback(LANGID language) : strings_(ReadStringTable(language)) {}

  uikit::Control* CreateControl(const wchar_t* tag) override {
    for (const PageTag& page : kPageTags) {
      if (std::wcscmp(tag, page.tag) != 0) continue;
      auto* container = new uikit::Container();
      uikit::LayoutBuilder builder;
      builder.Create(strings_[page.stringId], nullptr, nullptr, container);
      return container;
    }
    return nullptr;
  }

 private:
  std::map<int, std::wstring> strings_;
};

const wchar_t* ClassOf(const char* tag) {
  static const std::map<std::string, const wchar_t*> kClasses = {
      {"TabLayout", L"TabLayoutUI"}, {"Combo", L"ComboUI"},       {"Button", L"ButtonUI"},
      {"Label", L"LabelUI"},         {"Option", L"OptionUI"},     {"List", L"ListUI"},
      {"Edit", L"EditUI"},           {"Progress", L"ProgressUI"}, {"RichEdit", L"RichEditUI"},
  };
  return kClasses.at(tag);
}

// A window of the test with its host, built from one skin file.
class SkinWindow : public uikit::Window {
 public:
  ~SkinWindow() override {
    if (GetHWND() != nullptr) DestroyWindow(GetHWND());
  }

  // A window layout (main or terms) takes its size from the layout; a page gets the size of
  // the main window's page area.
  bool Open(LANGID language, int layoutId) {
    const std::wstring file = ReadStringTable(language)[layoutId];
    const bool window = layoutId == 1 || layoutId == 9;
    const SIZE size = layoutId == 1   ? SIZE{1024, 727}
                      : layoutId == 9 ? SIZE{725, 580}
                                      : SIZE{776, 597};
    if (Create(nullptr, L"skin test", WS_POPUP, 0, 0, 0, size.cx, size.cy) == nullptr) {
      ADD_FAILURE() << "the window does not open";
      return false;
    }
    PageCallback pages(language);
    uikit::LayoutBuilder builder;
    uikit::Control* root = builder.Create(file, &pages, window ? &host_ : nullptr);
    if (root == nullptr) {
      ADD_FAILURE() << Narrow(file) << " builds nothing: " << Narrow(builder.LastError().message);
      return false;
    }
    host_.AttachRoot(root);
    ShowWindow(true, false);
    UpdateWindow(GetHWND());
    return true;
  }

  uikit::WindowHost& Host() { return host_; }
  template <typename T = uikit::Control>
  T* Find(const wchar_t* name) {
    return dynamic_cast<T*>(host_.FindControl(name));
  }
  const wchar_t* GetWindowClassName() const override { return L"SkinTestWindow"; }

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_CREATE) host_.Init(GetHWND());
    LRESULT result = 0;
    if (host_.MessageHandler(message, wParam, lParam, result)) return result;
    return CallDefault(message, wParam, lParam);
  }

 private:
  uikit::WindowHost host_;
};

class SkinWindowsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::vector<uint8_t>& bytes = SkinArchiveBytes();
    uikit::SetSkinArchive(bytes.data(), bytes.size());
  }
  void SetUp() override { ASSERT_NE(uikit::SkinArchive(), nullptr); }
};

void ExpectControlsOf(SkinWindow& window, int layoutId) {
  for (const NamedControl& control : kNamedControls) {
    if (control.layout != layoutId) continue;
    SCOPED_TRACE(control.name);
    uikit::Control* found = window.Find(Widen(control.name).c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->ClassName(), ClassOf(control.tag));
  }
}

TEST_F(SkinWindowsTest, EveryLayoutBuildsWithItsControls) {
  for (LANGID language : kLanguages) {
    for (int id = 1; id <= 9; ++id) {
      SCOPED_TRACE(testing::Message()
                   << "language " << language << ": " << Narrow(ExpectedLayoutName(language, id)));
      SkinWindow window;
      ASSERT_TRUE(window.Open(language, id));
      uidriver::UiDriver::PumpPending();
      ExpectControlsOf(window, id);
      if (id != 1) continue;
      // The main window holds its pages, built from their own files.
      for (int page : {2, 3, 4, 6, 7, 8}) ExpectControlsOf(window, page);
      for (const char* name : kAbsentFromMainWindow) {
        EXPECT_EQ(window.Find(Widen(name).c_str()), nullptr) << name;
      }
      auto* tabs = window.Find<uikit::TabLayout>(L"tabswitch");
      ASSERT_NE(tabs, nullptr);
      EXPECT_EQ(tabs->Count(), 6);
      EXPECT_EQ(tabs->CurSel(), 0);
      EXPECT_EQ(window.Host().CaptionRect().bottom, 90);
      EXPECT_EQ(window.Host().MinInfo().cx, 1024);
      EXPECT_EQ(window.Host().MaxInfo().cy, 727);
    }
  }
}

// --- Screenshots of the English main window --------------------------------------------------

struct TabEntry {
  const wchar_t* option;
  const wchar_t* icon;
  const wchar_t* stem;
  int page;  // of "tabswitch"
  const char* shot;
};

// In the order of the navigation column.
constexpr TabEntry kTabs[] = {
    {L"tabdiskinfo", L"DiskInfo", L"disk_", 0, "diskinfo"},
    {L"tabsmart", L"Smart", L"smart_", 1, "smart"},
    {L"tabfirmwareupadte", L"FwUpdate", L"update_", 4, "fwupdate"},
    {L"tabdatamigration", L"DataMigration", L"dm_", 2, "datamigration"},
    {L"tabSecurityErase", L"SecurityErase", L"erase_", 3, "secureerase"},
    {L"tababoutus", L"AboutUs", L"aboutus_", 5, "about"},
};

void SetText(SkinWindow& w, const wchar_t* name, const wchar_t* text) {
  if (uikit::Control* c = w.Find(name)) c->SetText(text);
}

void AddItem(SkinWindow& w, const wchar_t* combo, const wchar_t* text) {
  auto* box = w.Find<uikit::ComboBox>(combo);
  if (box == nullptr) return;
  auto* item = new uikit::ListLabelElement();
  box->Add(item);
  item->SetText(text);
}

// What the program shows for one drive, so that the pages are seen with real content.
void FillLikeTheProgram(SkinWindow& w) {
  AddItem(w, L"drivecombo", L"Vunko V550 1TB (953.87 GB)");
  AddItem(w, L"drivecombo", L"Vunko V300 512GB (476.94 GB)");
  w.Find<uikit::ComboBox>(L"drivecombo")->SelectItem(0, false);
  SetText(w, L"drivecombo", L"Vunko V550 1TB (953.87 GB)");
  SetText(w, L"version", L"6.0.8.1");

  SetText(w, L"TextSN", L"VK23120045817");
  SetText(w, L"TextFW", L"V5A1R08");
  SetText(w, L"TextCap", L"953.87 GB");
  SetText(w, L"TextUnallocated", L"0.00 GB");
  SetText(w, L"labInterface", L"Serial ATA");
  SetText(w, L"labTransMode", L"SATA 600 / SATA 600");
  w.Find(L"HealthImgLab")->SetBkImage(L"DiskStatusGood.png");
  SetText(w, L"HealthImgLab", L"Good");
  w.Find(L"TemperatureImgLab")->SetBkImage(L"TemperatureGood.png");
  SetText(w, L"TemperatureImgLab", L"38°C");
  w.Find(L"ControlDiskImg")->SetBkImage(L"disk_cap_35.png");
  SetText(w, L"LabelUsedCap", L"331.02 GB");
  SetText(w, L"LabelFreeCap", L"622.85 GB");
  const wchar_t* letters[] = {L"C:", L"D:", L"E:"};
  for (int i = 0; i < 3; ++i) {
    auto* option = w.Find<uikit::OptionButton>((L"Option" + std::to_wstring(i + 1)).c_str());
    option->SetText(letters[i]);
    option->SetVisible(true);
    option->SetFont(1);
  }
  w.Find<uikit::OptionButton>(L"Option1")->Selected(true, false);
  w.Find(L"ControlLDiskImg")->SetBkImage(L"log_disk_cap_60.png");
  SetText(w, L"LabelLUsedCap", L"143.20 GB");
  SetText(w, L"LabelLFreeCap", L"95.47 GB");
  SetText(w, L"LabelFS", L"NTFS");

  auto* list = w.Find<uikit::ListView>(L"ListSmart");
  const wchar_t* rows[][7] = {
      {L"01", L"Raw Read Error Rate", L"50", L"100", L"100", L"0", L"OK"},
      {L"05", L"Reallocated Sector Count", L"10", L"100", L"100", L"0", L"OK"},
      {L"09", L"Power-On Hours", L"0", L"100", L"100", L"1873", L"OK"},
      {L"0C", L"Power Cycle Count", L"0", L"100", L"100", L"412", L"OK"},
      {L"A9", L"Remaining Life", L"10", L"97", L"97", L"97", L"OK"},
      {L"C2", L"Temperature", L"0", L"62", L"45", L"38", L"OK"},
      {L"F1", L"Total LBAs Written", L"0", L"100", L"100", L"21985734112", L"OK"},
  };
  for (const auto& row : rows) {
    auto* element = new uikit::ListTextElement();
    for (int c = 0; c < 7; ++c) element->SetCellText(c, row[c]);
    list->AddRow(element);
  }

  w.Find(L"ControlRightWrongImg")->SetBkImage(L"right.png");
  SetText(w, L"LabelSportText", ReadStringTable(kEnglish)[74].c_str());
  SetText(w, L"LabelFwVer", L"FW: V5A1R08");
  SetText(w, L"EditFwPath", L"C:\\Users\\Public\\Downloads\\V550_V5A1R09.pkg");
  w.Find<uikit::ProgressBar>(L"ProgressUpdateFW")->SetValue(42);
  SetText(w, L"ProgressUpdateFW", L"42%");

  AddItem(w, L"SrcDriveCombo", L"Samsung SSD 860 EVO 500GB (465.76 GB)");
  w.Find<uikit::ComboBox>(L"SrcDriveCombo")->SelectItem(0, false);
  SetText(w, L"SrcDriveCombo", L"Samsung SSD 860 EVO 500GB (465.76 GB)");
  AddItem(w, L"TgtDriveCombo", L"Vunko V550 1TB (953.87 GB)");
  w.Find<uikit::ComboBox>(L"TgtDriveCombo")->SelectItem(0, false);
  SetText(w, L"TgtDriveCombo", L"Vunko V550 1TB (953.87 GB)");
  SetText(w, L"LabelSrcDisk", L"Samsung SSD 860 EVO 500GB:");
  SetText(w, L"LabelSrcCap", L"465.76 GB");
  SetText(w, L"LabelOSDrive", L"C:D:");
  SetText(w, L"LabelTgtDisk", L"Vunko V550 1TB");
  SetText(w, L"LabelTgtCap", L"953.87 GB");
  w.Find(L"ButtonStart")->SetEnabled(true);
}

// What the program's tab switch does: the page, the selected option, the colours and icons.
void ShowTab(SkinWindow& w, const TabEntry& tab) {
  w.Find<uikit::TabLayout>(L"tabswitch")->SelectItem(tab.page);
  w.Find<uikit::OptionButton>(tab.option)->Selected(true, false);
  for (const TabEntry& entry : kTabs) {
    const bool selected = &entry == &tab;
    w.Find(entry.option)->SetTextColor(selected ? 0xFFFFFF : 0xB3B6BA);
    w.Find(entry.icon)
        ->SetBkImage(std::wstring(entry.stem) + (selected ? L"selected.png" : L"normal.png"));
  }
  // The drive selector is off while the data migration page is shown.
  w.Find(L"drivecombo")->SetEnabled(tab.page != 2);
}

TEST_F(SkinWindowsTest, EnglishMainWindowScreenshots) {
  SkinWindow window;
  ASSERT_TRUE(window.Open(kEnglish, 1));
  FillLikeTheProgram(window);
  CreateDirectoryW(L"screenshots", nullptr);
  uidriver::UiDriver driver(window.Host());
  for (const TabEntry& tab : kTabs) {
    SCOPED_TRACE(tab.shot);
    ShowTab(window, tab);
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(driver.CurSel(L"tabswitch"), tab.page);
    EXPECT_TRUE(driver.IsVisible(tab.option));
    const std::string file =
        "screenshots\\main_" + std::to_string(&tab - kTabs) + "_" + tab.shot + ".png";
    EXPECT_TRUE(driver.SaveScreenshot(Widen(file)));
  }
}

// Every text of a language can be drawn with the fonts its main layout names: no character of
// its string table falls back to the missing-glyph box. On Windows the named faces carry them;
// under Wine the test prefix maps those faces onto installed fonts, and a machine without the
// fonts fails here instead of showing boxes.
TEST_F(SkinWindowsTest, EveryLanguageDrawsItsTextsWithRealGlyphs) {
  for (LANGID language : kLanguages) {
    SCOPED_TRACE(testing::Message() << "language " << language);
    SkinWindow window;
    ASSERT_TRUE(window.Open(language, 1));
    HDC dc = GetDC(window.GetHWND());
    for (int fontId = 0; fontId <= 6; ++fontId) {
      HFONT font = window.Host().GetFont(fontId);
      ASSERT_NE(font, nullptr) << "font " << fontId;
      HGDIOBJ old = SelectObject(dc, font);
      for (const auto& [id, text] : ReadStringTable(language)) {
        std::wstring shown;
        for (wchar_t c : text)
          if (c >= L' ') shown += c;
        if (shown.empty()) continue;
        std::vector<WORD> glyphs(shown.size());
        ASSERT_NE(GetGlyphIndicesW(dc, shown.c_str(), static_cast<int>(shown.size()),
                                   glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS),
                  GDI_ERROR);
        for (size_t i = 0; i < shown.size(); ++i) {
          EXPECT_NE(glyphs[i], 0xFFFF)
              << "string " << id << ", font " << fontId << ": no glyph for U+" << std::hex
              << static_cast<unsigned>(shown[i]) << std::dec;
        }
      }
      SelectObject(dc, old);
    }
    ReleaseDC(window.GetHWND(), dc);
  }
}

// The disk information page in the languages of other scripts, for a person to look at
// (screenshots/main_<language>_diskinfo.png).
TEST_F(SkinWindowsTest, OtherScriptsMainWindowScreenshots) {
  const struct {
    LANGID language;
    const char* name;
  } kShots[] = {{kSimplifiedChinese, "zh_cn"}, {kTraditionalChinese, "zh_tw"}, {1041, "ja"}};
  CreateDirectoryW(L"screenshots", nullptr);
  for (const auto& shot : kShots) {
    SCOPED_TRACE(shot.name);
    SkinWindow window;
    ASSERT_TRUE(window.Open(shot.language, 1));
    FillLikeTheProgram(window);
    ShowTab(window, kTabs[0]);
    uidriver::UiDriver::PumpPending();
    uidriver::UiDriver driver(window.Host());
    EXPECT_TRUE(driver.SaveScreenshot(
        Widen(std::string("screenshots\\main_") + shot.name + "_diskinfo.png")));
  }
}

TEST_F(SkinWindowsTest, TermsWindowScreenshot) {
  SkinWindow window;
  ASSERT_TRUE(window.Open(kEnglish, 9));
  window.Find(L"labCopyrightText")->SetText(ReadStringTable(kEnglish)[76]);
  auto terms = ReadResource(L"FILE", MAKEINTRESOURCEW(155), kEnglish);
  ASSERT_TRUE(terms);
  window.Find(L"ServiceText")->SetText(DecodeCodePage(*terms, 1252));
  window.Find(L"okbtn")->SetVisible(false);
  CreateDirectoryW(L"screenshots", nullptr);
  uidriver::UiDriver::PumpPending();
  uidriver::UiDriver driver(window.Host());
  EXPECT_TRUE(driver.IsVisible(L"acceptbtn"));
  EXPECT_TRUE(driver.SaveScreenshot(L"screenshots\\terms_window.png"));
}

}  // namespace
}  // namespace skintest
