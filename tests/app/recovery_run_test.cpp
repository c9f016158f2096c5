// Data recovery runs through the real page: what the other operations do while a run holds its
// two disks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/firmware_update_page.h"
#include "app/recovery_context.h"
#include "app/ui_post.h"
#include "tests/app/recovery_page_fixture.h"
#include "tests/drives/maker_drives.h"
#include "uikit/ui_thread.h"

namespace {

constexpr wchar_t kT47NotBuiltText[] = L"Data recovery is not available for this drive yet.";
constexpr wchar_t kDiskInUseText[] =
    L"This disk is in use by the data recovery. Please wait until the recovery has ended.";

class RecoveryRun : public MakerDrives<RecoveryPageTest> {};

// While the run's worker holds the disks (here: while it shows the engine's failure), the
// migration, the erase and the firmware update refuse them without sending anything; once the
// run has ended the migration asks its question again.
TEST_F(RecoveryRun, OtherOperationsRefuseTheRunsDisks) {
  AddMakerDrive(0, 1, MODE_ATA);  // the target: a maker's drive with its command set
  satas_.back()->capacitySectors = 8192;
  AddDisk(1, "Vunko A")->capacitySectors = 4096;
  AddVolume({L"D:\\"}, {1});
  AddFolderEntry(L"T47", L"Loader");
  std::atomic<CTesparinWnd*> self{nullptr};
  std::atomic<bool> busyDuringRun{false};
  actions_.onMessage = [&](const ScriptedActions::Box& box) {
    if (box.text != kT47NotBuiltText) return;
    CTesparinWnd* w = self.load();
    busyDuringRun = w->recovery.Busy();
    uikit::RunOnUiThread([w] {
      w->StartMigration();
      w->StartSecureErase();
      w->fwPackagePath = L"update.pkg";
      StartFirmwareUpdate(*w);
    });
    for (int i = 0; i < 1000 && (w->eraseBusy.load() != 0 || w->fwUpdateBusy.load() != 0); ++i) {
      Sleep(10);
    }
  };
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    self = &window;
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    ASSERT_TRUE(driver.SelectItem(L"SrcDriveCombo", ItemOf(driver, L"SrcDriveCombo", L"Vunko A")));
    ASSERT_TRUE(driver.SelectItem(L"TgtDriveCombo", ItemOf(driver, L"TgtDriveCombo", L"Vunko T8")));
    ASSERT_EQ(driver.CurSel(L"drivecombo"), ItemOf(driver, L"drivecombo", L"Vunko T8"));
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"T47");
    ChooseDisks(driver, L"Vunko A", L"Vunko T8");
    ChooseEntry(driver, L"Loader");
    io_->ClearJournal();
    RunRecoveryToEnd(window, driver);
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil(
        [&] { return window.eraseBusy.load() == 0 && window.fwUpdateBusy.load() == 0; }));
    EXPECT_TRUE(io_->Journal().empty()) << io_->Journal().size() << " requests";
    actions_.answers = {IDCANCEL};
    window.StartMigration();
  });
  EXPECT_TRUE(busyDuringRun.load());
  std::vector<std::wstring> refusals;
  for (const auto& box : actions_.boxes) {
    if (box.text == kDiskInUseText) refusals.push_back(box.caption);
  }
  // The migration's, the erase's and the firmware update's own captions.
  EXPECT_EQ(refusals, (std::vector<std::wstring>{L"Warning", L"Secure Erase", L"Firmware Update"}));
  ASSERT_FALSE(actions_.boxes.empty());
  EXPECT_EQ(actions_.boxes.back().text,
            L"Data migration will ERASE and FORMAT Target disk, Are you sure to continue.");
}

}  // namespace
