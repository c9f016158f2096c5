#include "tests/app/recovery_page_fixture.h"

#include <string_view>
#include <vector>

#include "app/pages.h"
#include "drives/text_helpers.h"
#include "uikit/combo.h"
#include "uikit/container.h"
#include "uikit/skin_store.h"

namespace {

// The page's controls, one under the other; the family combo holds the five codes.
constexpr std::string_view kPageLayout = R"(<?xml version="1.0" encoding="utf-8"?>
<VerticalLayout childpadding="4">
  <HorizontalLayout height="28" childpadding="8">
    <Combo name="SrcDriveTypeCombo" width="160">
      <ListLabelElement text="W310" />
      <ListLabelElement text="T47" />
      <ListLabelElement text="W64" />
      <ListLabelElement text="T8" />
      <ListLabelElement text="W905" />
    </Combo>
    <Button name="AutoRcBtn" width="120" text="Auto" visible="false" />
    <Button name="FilePathBtn" width="120" text="Folder" />
  </HorizontalLayout>
  <List name="ListSrcType" height="150" itemheight="20">
    <ListHeader height="20">
      <ListHeaderItem text="Source" />
    </ListHeader>
  </List>
  <HorizontalLayout height="28" childpadding="8">
    <Combo name="DataRcDriveCombo" width="300" />
    <Combo name="DataRcDriveComboTgt" width="300" />
  </HorizontalLayout>
  <List name="ListTgtDriver" height="44" itemheight="20">
    <ListHeader height="20">
      <ListHeaderItem text="Target" />
    </ListHeader>
  </List>
  <HorizontalLayout height="28" childpadding="8">
    <Button name="RWCheckbox" width="120" text="Read back" />
    <Button name="StartRcBtn" width="120" text="Start" enabled="false" />
    <Button name="StopRcBtn" width="120" text="Stop" enabled="false" />
  </HorizontalLayout>
  <Label name="RecoveryStatus" height="24" />
  <Progress name="ProgressCtrlRc" height="20" min="0" max="100" />
  <Label name="LabelRcUsedTime" height="24" text="00:00:00" />
</VerticalLayout>
)";

// Copies the characters without a terminating zero.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The shipped main layout with the recovery page added to "tabswitch".
std::vector<uint8_t> MainLayoutWithRecoveryPage() {
  // The archive the program carries, kept for the process as the window keeps it.
  HMODULE module = GetModuleHandleW(nullptr);
  // Each step is skipped when the one before gave null, so a missing resource shows up only when
  // the layout fails to load. Nothing is released: resource memory stays valid as long as its
  // module is loaded.
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(148), L"ZIP");
  HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes != nullptr) {
    uikit::SetSkinArchive(static_cast<const uint8_t*>(bytes), SizeofResource(module, resource));
  }
  std::vector<uint8_t> main;
  if (!uikit::LoadSkinFile(LoadResString(1), main)) return {};
  std::string text(main.begin(), main.end());
  // The last closing tag is taken and the page goes right before it, so it becomes the last tab
  // there and the positions of the others stay as they were.
  const size_t end = text.rfind("</TabLayout>");
  if (end == std::string::npos) return {};
  text.insert(end, "  <tabdatarecovery />\n      ");
  return Bytes(text);
}

}  // namespace

void RecoveryPageTest::SetUp() {
  MainWindowTest::SetUp();
  MarkAccepted();
  // The shipped layout must be read before the replacement is set under the same name; otherwise
  // the tag would be added to an already changed layout.
  std::vector<uint8_t> main = MainLayoutWithRecoveryPage();
  // Empty also when the layout could not be loaded at all.
  ASSERT_FALSE(main.empty()) << "the shipped main layout has no \"tabswitch\"";
  uikit::SetSkinFileForTests(LoadResString(1), std::move(main));
  uikit::SetSkinFileForTests(LoadResString(10), Bytes(kPageLayout));
}

void RecoveryPageTest::TearDown() {
  // Cleared so that the next test reads the shipped layout again and not this one's.
  uikit::ClearSkinFilesForTests();
  MainWindowTest::TearDown();
}

void RecoveryPageTest::ShowRecoveryPage(CTesparinWnd& window) {
  auto* tabs = Find<uikit::TabLayout>(window, L"tabswitch");
  ASSERT_NE(tabs, nullptr);
  for (int i = 0; i < tabs->Count(); ++i) {
    // The page is found by its type, so the helper does not depend on the number or order of tabs.
    if (dynamic_cast<CDataRecoveryUI*>(tabs->ItemAt(i)) != nullptr) {
      ASSERT_TRUE(tabs->SelectItem(i));
      return;
    }
  }
  FAIL() << "no recovery page in \"tabswitch\"";
}

std::wstring RecoveryPageTest::FamilyFolder(const std::wstring& family) {
  const std::wstring binFiles = ExeDir() + L"BinFiles\\";
  // CreateDirectoryW makes one level at a time, so the parent comes first. The results are ignored
  // because both folders may exist from an earlier call. The path returned ends in a backslash,
  // ready for a name.
  CreateDirectoryW(binFiles.c_str(), nullptr);
  const std::wstring folder = binFiles + family + L"\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

void RecoveryPageTest::AddFolderEntry(const std::wstring& family, const std::wstring& name) {
  // Here a failure counts, including an entry that already exists.
  ASSERT_TRUE(CreateDirectoryW((FamilyFolder(family) + name).c_str(), nullptr)) << GetLastError();
}

void RecoveryPageTest::AddFileEntry(const std::wstring& family, const std::wstring& name,
                                    const std::string& bytes) {
  WriteBytes(FamilyFolder(family) + name, bytes);
}

int RecoveryPageTest::ItemOf(uidriver::UiDriver& driver, const wchar_t* combo,
                             const std::wstring& text) {
  for (int i = 0; i < driver.ItemCount(combo); ++i) {
    // Only the beginning must match, so a disk can be named by its model alone. The first match
    // wins.
    if (driver.ItemText(combo, i).rfind(text, 0) == 0) return i;
  }
  return -1;
}

int RecoveryPageTest::RowOf(uidriver::UiDriver& driver, const std::wstring& text) {
  for (int i = 0; i < driver.ItemCount(L"ListSrcType"); ++i) {
    // Entries are compared whole, unlike in ItemOf, so one name may be the beginning of another.
    if (driver.CellText(L"ListSrcType", i, 0) == text) return i;
  }
  return -1;
}

void RecoveryPageTest::ChooseFamily(uidriver::UiDriver& driver, const std::wstring& family) {
  const int item = ItemOf(driver, L"SrcDriveTypeCombo", family);
  // Checked before the selection, so that a missing item is reported by its name.
  ASSERT_GE(item, 0) << discovery::Narrow(family);
  ASSERT_TRUE(driver.SelectItem(L"SrcDriveTypeCombo", item));
}

int RecoveryPageTest::ItemOfDisk(CTesparinWnd& window, const wchar_t* combo, int number) {
  auto* box = Find<uikit::ComboBox>(window, combo);
  for (int i = 0; box != nullptr && i < box->Count(); ++i) {
    const int slot = _wtoi(box->ItemAt(i)->UserData().c_str());
    const DiskRecord* disk = window.Disks()[slot];
    if (disk != nullptr && disk->driveNumber == number) return i;
  }
  return -1;
}

void RecoveryPageTest::ChooseDisks(uidriver::UiDriver& driver, const std::wstring& source,
                                   const std::wstring& target) {
  // Both are looked up before either is selected; a missing target leaves the source combo
  // unchanged.
  const int from = ItemOf(driver, L"DataRcDriveCombo", source);
  const int to = ItemOf(driver, L"DataRcDriveComboTgt", target);
  ASSERT_GE(from, 0) << discovery::Narrow(source);
  ASSERT_GE(to, 0) << discovery::Narrow(target);
  ASSERT_TRUE(driver.SelectItem(L"DataRcDriveCombo", from));
  ASSERT_TRUE(driver.SelectItem(L"DataRcDriveComboTgt", to));
}

void RecoveryPageTest::ChooseForRun(CTesparinWnd& window, uidriver::UiDriver& driver,
                                    const std::wstring& family, int source, int target,
                                    const std::wstring& entry, bool readBack) {
  ShowRecoveryPage(window);
  ChooseFamily(driver, family);
  ASSERT_TRUE(
      driver.SelectItem(L"DataRcDriveCombo", ItemOfDisk(window, L"DataRcDriveCombo", source)));
  ASSERT_TRUE(driver.SelectItem(L"DataRcDriveComboTgt",
                                ItemOfDisk(window, L"DataRcDriveComboTgt", target)));
  ChooseEntry(driver, entry);
  if (readBack) {
    ASSERT_TRUE(driver.Click(L"RWCheckbox"));
  }
}

void RecoveryPageTest::ChooseEntry(uidriver::UiDriver& driver, const std::wstring& entry) {
  // Looked up right before use, since a row number holds only until the list is filled again.
  const int row = RowOf(driver, entry);
  ASSERT_GE(row, 0) << discovery::Narrow(entry);
  ASSERT_TRUE(driver.SelectItem(L"ListSrcType", row));
}

std::vector<std::wstring> RecoveryPageTest::Rows(uidriver::UiDriver& driver) {
  std::vector<std::wstring> rows;
  for (int i = 0; i < driver.ItemCount(L"ListSrcType"); ++i) {
    rows.push_back(driver.CellText(L"ListSrcType", i, 0));
  }
  return rows;
}

void RecoveryPageTest::RunRecoveryToEnd(CTesparinWnd& window, uidriver::UiDriver& driver,
                                        DWORD timeoutMs) {
  ASSERT_TRUE(driver.Click(L"StartRcBtn"));
  // Waits for the idle page as well as the end of the run, because the controls are set back on
  // this thread, which has to keep pumping messages.
  ASSERT_TRUE(uidriver::UiDriver::PumpUntil(
      [&] { return !window.recovery.Busy() && driver.IsEnabled(L"Refresh"); }, timeoutMs));
}
