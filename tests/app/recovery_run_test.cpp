// Data recovery runs through the real page: what the other operations do while a run holds its
// two disks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>

#include "app/firmware_update_page.h"
#include "app/recovery_context.h"
#include "app/ui_post.h"
#include "tests/app/recovery_page_fixture.h"
#include "tests/app/write_hook.h"
#include "tests/drives/failed_drives.h"
#include "tests/drives/maker_drives.h"
#include "uikit/control.h"
#include "uikit/ui_thread.h"

namespace {

// What the T47 engine says of an entry folder without its loader files.
constexpr wchar_t kT47NoLoaderText[] = L"DownloadFWCode_Proc err!";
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
  std::atomic<size_t> requestsOfRefusals{1};
  actions_.onMessage = [&](const ScriptedActions::Box& box) {
    if (box.text != kT47NoLoaderText) return;
    CTesparinWnd* w = self.load();
    busyDuringRun = w->recovery.Busy();
    io_->ClearJournal();  // what the run itself sent before it failed
    // One after the other: each shows its refusal from its own thread.
    auto waitFor = [](const std::atomic<uint32_t>& busy) {
      for (int i = 0; i < 1000 && busy.load() != 0; ++i) Sleep(10);
    };
    uikit::RunOnUiThread([w] {
      w->StartMigration();
      w->StartSecureErase();
    });
    waitFor(w->eraseBusy);
    uikit::RunOnUiThread([w] {
      w->fwPackagePath = L"update.pkg";
      StartFirmwareUpdate(*w);
    });
    waitFor(w->fwUpdateBusy);
    requestsOfRefusals = io_->Journal().size();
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
    RunRecoveryToEnd(window, driver);
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil(
        [&] { return window.eraseBusy.load() == 0 && window.fwUpdateBusy.load() == 0; }));
    actions_.answers = {IDCANCEL};
    window.StartMigration();
  });
  EXPECT_TRUE(busyDuringRun.load());
  EXPECT_EQ(requestsOfRefusals.load(), 0u) << "the refusals sent requests";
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

namespace {

using failed::Family;

constexpr uint64_t kSeed = 0x0BADC0DEull;
constexpr uint64_t kSourceSectors = 14 * 128 + 45;  // a short last chunk
// What the target is checked over; the disk itself is as large as any source's enumerated
// capacity (the failed drives' own is known only to their recovery firmware), sparse.
constexpr uint64_t kTargetSectors = 2000;
constexpr uint64_t kTargetDiskSectors = 1ull << 30;
constexpr int kSourceNumber = 0, kTargetNumber = 1;
constexpr wchar_t kFinishText[] = L"Data Recovery Finish!";
constexpr wchar_t kStopText[] = L"Data Recovery Stop!";
constexpr wchar_t kClosingText[] =
    L"Stopping the data recovery: the window closes once the part in hand is done.";

std::wstring Wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// A failed drive of the family as disk 0 and a file-backed target as disk 1 (offered as a
// target, holding the marker), the family's firmware as its folder's entry "recovery.bin".
class RecoveryPageRuns : public FailedDrives<RecoveryPageTest> {
 protected:
  void Prepare(Family family, uint8_t mode, uint64_t sourceSectors = kSourceSectors) {
    family_ = family;
    source_ =
        AddFailedDrive(family, kSourceNumber, mode, sim::GeneratedSource(kSeed, sourceSectors));
    DiskRecord record;
    target_ = AddTarget(kTargetNumber, kTargetDiskSectors, record);
    WriteFirmwareFile(family);
    io_->KeepTransferData(false);
  }

  // The recovery page with the family, the two disks and the firmware entry chosen.
  void Choose(CTesparinWnd& window, uidriver::UiDriver& driver, bool readBack) {
    ChooseForRun(window, driver, Wide(failed::Code(family_)), kSourceNumber, kTargetNumber,
                 L"recovery.bin", readBack);
    ASSERT_EQ(window.rwCheck, readBack ? 1u : 0u);
    ASSERT_TRUE(driver.IsEnabled(L"StartRcBtn"));
    io_->ClearJournal();
  }

  const sim::GeneratedSource& Source() const { return source_.drive->Source(); }

  // READ(10) on the target: the read-back of the written chunks.
  size_t TargetReads() {
    size_t reads = 0;
    for (const sim::JournalEntry& e : io_->Journal()) {
      if (_wcsicmp(e.target.c_str(), L"\\\\.\\physicaldrive1") == 0 && !e.cdb.empty() &&
          e.cdb[0] == 0x28) {
        ++reads;
      }
    }
    return reads;
  }

  const ScriptedActions::Box* LastBox() const {
    return actions_.boxes.empty() ? nullptr : &actions_.boxes.back();
  }

  Family family_ = Family::W310;
  Failed source_;
  std::shared_ptr<sim::SataDrive> target_;
};

struct PageTransport {
  Family family;
  uint8_t mode;
  bool readBack;
};
constexpr PageTransport kPageTransports[] = {
    {Family::W310, MODE_BRIDGE_B, false}, {Family::W310, MODE_BRIDGE_C, true},
    {Family::W64, MODE_NVME, true},       {Family::W64, MODE_NVME, false},
    {Family::T8, MODE_SAT, true},         {Family::T8, MODE_ATA, false},
};

class RecoveryPageTransports : public RecoveryPageRuns,
                               public ::testing::WithParamInterface<PageTransport> {};

// Chosen and started on the page: the target holds the source below its capacity and the marker
// beyond, read back when the option is on, and the page says "Data Recovery Finish!".
TEST_P(RecoveryPageTransports, RebuildsTheTarget) {
  const PageTransport& t = GetParam();
  Prepare(t.family, t.mode);
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    Choose(window, driver, t.readBack);
    RunRecoveryToEnd(window, driver);
    EXPECT_EQ(driver.Text(L"RecoveryStatus"), L"Finish");
    EXPECT_EQ(driver.ProgressValue(L"ProgressCtrlRc"), 100);
    EXPECT_EQ(driver.Text(L"ProgressCtrlRc"), L"100%");
    EXPECT_FALSE(driver.IsEnabled(L"StopRcBtn"));
    EXPECT_EQ(window.recovery.running.load(), 0u);
  });
  EXPECT_TRUE(source_.drive->RecoveryRunning());
  EXPECT_TRUE(failed::TargetHolds(*target_, Source(), kSourceSectors, kTargetSectors));
  const size_t chunks = (kSourceSectors + 127) / 128;
  EXPECT_EQ(TargetReads(), t.readBack ? chunks : 0u);
  ASSERT_EQ(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[1].text, kFinishText);
  EXPECT_EQ(actions_.boxes[1].caption, L"Info");
  EXPECT_EQ(actions_.boxes[1].flags, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(actions_.boxes[1].owner, nullptr);
}

std::string PageTransportName(const ::testing::TestParamInfo<PageTransport>& info) {
  return std::string(failed::Code(info.param.family)) + "Mode" + std::to_string(info.param.mode) +
         (info.param.readBack ? "ReadBack" : "NoReadBack");
}
INSTANTIATE_TEST_SUITE_P(Page, RecoveryPageTransports, ::testing::ValuesIn(kPageTransports),
                         PageTransportName);

// A stop asked while chunk 5 is read: Cancel changes nothing and the run finishes; OK ends it
// once that chunk is written, with "Data Recovery Stop!".
class RecoveryPageStop : public RecoveryPageRuns, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoveryPageStop, StopAskedDuringTheCopy) {
  const bool confirm = GetParam();
  Prepare(Family::T8, MODE_ATA);
  actions_.answers = {IDOK, confirm ? IDOK : IDCANCEL};
  uidriver::UiDriver* page = nullptr;
  std::atomic<int> stopsAsked{0};
  source_.drive->onRead = [&](uint64_t lba, uint32_t) {
    if (lba != 5 * 128 || stopsAsked++ != 0) return;
    uikit::RunOnUiThread([&] { EXPECT_TRUE(page->Click(L"StopRcBtn")); });
  };
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    page = &driver;
    Choose(window, driver, false);
    RunRecoveryToEnd(window, driver);
  });
  ASSERT_EQ(actions_.boxes.size(), 3u);
  EXPECT_EQ(actions_.boxes[1].text, L"Do you want to stop datarecovery?");
  EXPECT_EQ(actions_.boxes[1].caption, L"Warning");
  EXPECT_EQ(actions_.boxes[1].flags, static_cast<UINT>(MB_OKCANCEL | MB_ICONWARNING));
  EXPECT_EQ(actions_.boxes[1].owner, nullptr);
  if (confirm) {
    EXPECT_EQ(actions_.boxes[2].text, kStopText);
    EXPECT_EQ(actions_.boxes[2].caption, L"warning");
    EXPECT_EQ(actions_.boxes[2].flags, static_cast<UINT>(MB_OK | MB_ICONWARNING));
    EXPECT_TRUE(failed::TargetHolds(*target_, Source(), 6 * 128, kTargetSectors));
  } else {
    EXPECT_EQ(actions_.boxes[2].text, kFinishText);
    EXPECT_TRUE(failed::TargetHolds(*target_, Source(), kSourceSectors, kTargetSectors));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, RecoveryPageStop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Ok" : "Cancel");
                         });

// An engine failure reaches the "Error" box with the engine's text; the page is idle again.
TEST_F(RecoveryPageRuns, EngineFailureShowsItsText) {
  Prepare(Family::W64, MODE_NVME);
  source_.drive->readFailsAt = 256;
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    Choose(window, driver, false);
    RunRecoveryToEnd(window, driver);
    EXPECT_TRUE(driver.IsEnabled(L"StartRcBtn"));
    EXPECT_TRUE(driver.IsEnabled(L"SrcDriveTypeCombo"));
  });
  ASSERT_NE(LastBox(), nullptr);
  EXPECT_EQ(LastBox()->text.rfind(L"Read Recovery data from source disk(LBA= 256) error", 0), 0u)
      << discovery::Narrow(LastBox()->text);
  EXPECT_EQ(LastBox()->caption, L"Error");
  EXPECT_EQ(LastBox()->flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_TRUE(failed::TargetHolds(*target_, Source(), 256, kTargetSectors));
}

// The ticker reads the seam's clock: an hour and more passing during the copy shows as such.
// The disk array rebuilt meanwhile leaves the run's own copies of its two disks whole. (Both
// act from the request after chunk 3's read, outside the simulated drive's own handling.)
TEST_F(RecoveryPageRuns, TickerAndARefreshDuringTheCopy) {
  Prepare(Family::T8, MODE_SAT);
  std::atomic<CTesparinWnd*> self{nullptr};
  std::atomic<bool> chunk3Read{false}, acted{false}, ticked{false};
  source_.drive->onRead = [&](uint64_t lba, uint32_t) {
    if (lba == 3 * 128) chunk3Read = true;
  };
  apptest::WriteHook hook(*io_, [](int) {});
  hook.BeforeControl([&] {
    if (!chunk3Read || acted.exchange(true)) return;
    CTesparinWnd* w = self.load();
    uikit::RunOnUiThread([w] { w->RefreshDisks(); });
    io_->Sleep(3725 * 1000);
    // The run's own steps may have let some seconds pass on the clock before.
    const uint32_t seconds =
        (static_cast<uint32_t>(io_->TickMilliseconds()) - w->recovery.startTime.load()) / 1000;
    wchar_t expected[32];
    swprintf(expected, 32, L"%02u:%02u:%02u", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    EXPECT_GE(seconds, 3725u);
    for (int i = 0; i < 500 && !ticked; ++i) {
      uikit::RunOnUiThread(
          [&] { ticked = Find<uikit::Control>(*w, L"LabelRcUsedTime")->Text() == expected; });
      Sleep(10);
    }
  });
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    self = &window;
    Choose(window, driver, true);
    RunRecoveryToEnd(window, driver);
  });
  EXPECT_TRUE(acted.load());
  EXPECT_TRUE(ticked.load());
  ASSERT_NE(LastBox(), nullptr);
  EXPECT_EQ(LastBox()->text, kFinishText);
  EXPECT_TRUE(failed::TargetHolds(*target_, Source(), kSourceSectors, kTargetSectors));
}

// Closing during the copy finishes the run without asking and waits, saying so, until the
// worker has written the chunk in hand; the window closes after the run's last message.
TEST_F(RecoveryPageRuns, ClosingDuringTheCopyWaitsForTheChunkInHand) {
  Prepare(Family::W64, MODE_NVME);
  std::atomic<CTesparinWnd*> self{nullptr};
  std::atomic<int> reads{0};
  source_.drive->slowReadAt = 4 * 128;
  source_.drive->slowReadMs = 2500;  // longer than the two seconds a close once waited
  source_.drive->onRead = [&](uint64_t lba, uint32_t) {
    if (lba != 4 * 128 || reads++ != 0) return;
    CTesparinWnd* w = self.load();
    uikit::PostToUiThread([w] {
      uidriver::UiDriver driver(w->PaintManager());
      EXPECT_TRUE(driver.Click(L"closebtn"));
    });
    for (int i = 0; i < 500 && w->recovery.running.load() != 0; ++i) Sleep(10);
  };
  bool windowAtStop = false;
  std::wstring statusAtStop;
  actions_.onMessage = [&](const ScriptedActions::Box& box) {
    if (box.text != kStopText) return;
    CTesparinWnd* w = self.load();
    windowAtStop = IsWindow(w->GetHWND()) != FALSE;
    uikit::RunOnUiThread(
        [&] { statusAtStop = Find<uikit::Control>(*w, L"RecoveryStatus")->Text(); });
  };
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    self = &window;
    HWND hwnd = window.GetHWND();
    Choose(window, driver, false);
    ASSERT_TRUE(driver.Click(L"StartRcBtn"));
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil([hwnd] { return !IsWindow(hwnd); }, 20000));
  });
  EXPECT_TRUE(windowAtStop);
  EXPECT_EQ(statusAtStop, kClosingText);
  ASSERT_EQ(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[1].text, kStopText);
  EXPECT_TRUE(failed::TargetHolds(*target_, Source(), 5 * 128, kTargetSectors));
}

}  // namespace
