// The firmware update page over the simulated maker's drives, driven as a user drives it: the
// package chosen with "selectbtn", the update started with "fwupdatebtn", the result messages
// and the power-off question, the drive's new firmware, the locked controls and window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "app/ui_post.h"
#include "drives/run_log.h"
#include "sim/kind13_drive.h"
#include "tests/app/main_window_fixture.h"
#include "tests/drives/maker_drives.h"
#include "uikit/progress.h"

namespace {

constexpr wchar_t kPowerOffQuestion[] =
    L"Firmware update successfully. New firmware will take effect after Powering off and Restart "
    L"computer.Select \"YES\" to POWER OFF now, \"NO\" to POWER OFF later.";

struct Transport {
  const char* name;
  uint8_t kind;
  uint8_t mode;
};
constexpr Transport kTransports[] = {
    {"kind 1, SATA", 1, MODE_ATA},
    {"kind 1, USB", 1, MODE_SAT},
    {"kind 2, NVMe", 2, MODE_NVME},
    {"kind 6, NVMe", 6, MODE_NVME},
};

class FirmwarePage : public MakerDrives<MainWindowTest> {
 protected:
  void SetUp() override {
    MakerDrives<MainWindowTest>::SetUp();
    MarkAccepted();
    // What the window shows when each message box comes up: the bar, and whether the
    // controls are locked.
    actions_.onMessage = [this](const ScriptedActions::Box&) {
      CTesparinWnd* w = window_.load();
      if (w == nullptr || w->UiWork().Scope().IsEnded()) return;
      RunUi(w->UiWork(), [this, w] {
        auto* bar = Find<uikit::ProgressBar>(*w, L"ProgressUpdateFW");
        barAtMessage_.push_back(bar != nullptr ? bar->Value() : -1);
        lockedAtMessage_.push_back(!w->PaintManager().FindControl(L"drivecombo")->IsEnabled());
      });
    };
  }

  // On the firmware page: chooses `package` with "selectbtn" (unless empty), clicks
  // "fwupdatebtn" `clicks` times and waits until the update's worker has ended.
  void RunUpdate(CTesparinWnd& w, uidriver::UiDriver& driver, const std::wstring& package,
                 int clicks = 1) {
    window_ = &w;
    ASSERT_TRUE(driver.SelectOption(L"tabfirmwareupadte"));
    uidriver::UiDriver::PumpPending();
    if (!package.empty()) {
      actions_.fileChoices.push_back(package);
      ASSERT_TRUE(driver.Click(L"selectbtn"));
      uidriver::UiDriver::PumpPending();
    }
    const size_t before = w.Workers().Count();
    for (int i = 0; i < clicks; ++i) ASSERT_TRUE(driver.Click(L"fwupdatebtn"));
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil(
        [&] { return w.Workers().Count() > before && w.fwUpdateBusy.load() == 0; }, 30000));
    uidriver::UiDriver::PumpPending();
    workersStarted_ = w.Workers().Count() - before;
  }

  std::string RunLog() {
    std::vector<std::wstring> logs = Names(LogDir(), L"*.log");
    return logs.empty() ? std::string() : ReadText(LogDir() + logs.back());
  }

  std::atomic<CTesparinWnd*> window_{nullptr};
  std::vector<int> barAtMessage_;
  std::vector<bool> lockedAtMessage_;
  size_t workersStarted_ = 0;
};

struct UpdateCase {
  Transport transport;
  bool download;
};
std::ostream& operator<<(std::ostream& os, const UpdateCase& c) {
  return os << c.transport.name << (c.download ? ", download" : "");
}

class FirmwarePageUpdates : public FirmwarePage, public testing::WithParamInterface<UpdateCase> {};

// For every kind and transport: the drive takes the package's firmware and revision; a result
// of 0 asks whether to power off (No: the bar goes back to 0), a result of 255 (kind 1 by the
// download path) says so and rebuilds the lists, which then show the new revision.
TEST_P(FirmwarePageUpdates, DriveTakesThePackageAndThePageTellsTheResult) {
  const Transport& t = GetParam().transport;
  const bool download = GetParam().download;
  auto drive = AddMakerDrive(0, t.kind, t.mode);
  Package p = PackageFor(t.kind);
  p.entry.downloadPath = download ? 1 : 0;
  const std::wstring package = WritePackage(p);
  actions_.answers = {IDNO};
  const maker::KindTraits& traits = maker::Traits(t.kind);
  const bool active = t.kind == 1 && download;
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    EXPECT_EQ(driver.Text(L"EditFwPath"), L"");
    RunUpdate(w, driver, package);
    EXPECT_EQ(driver.Text(L"EditFwPath"), package);
    EXPECT_EQ(w.fwPackagePath, package);
    ASSERT_EQ(actions_.boxes.size(), 1u);
    const ScriptedActions::Box& box = actions_.boxes[0];
    EXPECT_EQ(box.caption, L"Firmware Update");
    EXPECT_EQ(box.owner, w.GetHWND());
    if (active) {
      EXPECT_EQ(box.text, L"Firmware update successfully.");
      EXPECT_EQ(box.flags, static_cast<UINT>(MB_OK));
      // The lists come from a fresh enumeration: the drive now reports its new revision.
      ASSERT_NE(w.Disks()[0], nullptr);
      EXPECT_EQ(std::string(w.Disks()[0]->firmware), traits.newRevision);
    } else {
      EXPECT_EQ(box.text, kPowerOffQuestion);
      EXPECT_EQ(box.flags, static_cast<UINT>(MB_YESNO));
    }
    EXPECT_EQ(barAtMessage_, std::vector<int>{100});
    EXPECT_EQ(lockedAtMessage_, std::vector<bool>{true});
    EXPECT_EQ(Find<uikit::ProgressBar>(w, L"ProgressUpdateFW")->Value(), 0);
    EXPECT_EQ(driver.Text(L"ProgressUpdateFW"), L"0%");
    for (const wchar_t* name : {L"drivecombo", L"tabsmart", L"closebtn", L"Refresh"})
      EXPECT_TRUE(driver.IsEnabled(name)) << testing::PrintToString(std::wstring(name));
    EXPECT_EQ(w.CloseGuards(), 0u);
  });
  EXPECT_EQ(drive->Version(), traits.newVersion);
  EXPECT_EQ(drive->Revision(), traits.newRevision);
  EXPECT_TRUE(actions_.exitRequests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, FirmwarePageUpdates,
    testing::Values(UpdateCase{kTransports[0], false}, UpdateCase{kTransports[0], true},
                    UpdateCase{kTransports[1], false}, UpdateCase{kTransports[1], true},
                    UpdateCase{kTransports[2], false}, UpdateCase{kTransports[3], false}));

// Yes to the power-off question: the driver is removed and a forced shut-down asked for.
TEST_F(FirmwarePage, YesPowersOffAfterRemovingTheDriver) {
  InstallStub("0", "0");
  AddMakerDrive(0, 2, MODE_NVME);
  const std::wstring package = WritePackage(PackageFor(2));
  actions_.answers = {IDYES};
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    RunUpdate(w, driver, package);
    // The start installed the driver; the answer removed it.
    EXPECT_EQ(InstallerCalls(), (std::vector<std::string>{"install", "uninstall"}));
  });
  ASSERT_EQ(actions_.exitRequests.size(), 1u);
  EXPECT_EQ(actions_.exitRequests[0] & EWX_SHUTDOWN, static_cast<UINT>(EWX_SHUTDOWN));
}

struct FailureCase {
  const char* name;
  uint8_t kind;
  uint8_t mode;
  int code;
  int bar;
};
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class FirmwarePageFailures : public FirmwarePage,
                             public testing::WithParamInterface<FailureCase> {};

// A failure: "Firmware update Failed(code)" with an error icon, the run-log line, the bar left
// where the update stopped, the controls unlocked, the drive's firmware unchanged.
TEST_P(FirmwarePageFailures, ShowsItsCodeAndLeavesTheBar) {
  const FailureCase& row = GetParam();
  auto drive = AddMakerDrive(0, row.kind, row.mode);
  Package p = PackageFor(row.kind);
  if (row.code == 8) std::memcpy(p.entry.versions + 8, "V9.9    ", 8);
  if (row.code == 6) drive->faults.push_back({.code = 0x0050, .subcode = 0x01, .times = 100});
  if (row.code == 9) {
    drive->keepsRevision = false;
    p.images[0] = sim::MakerFirmwareImage("RV3495", "V2.2", "R0IMAGE0", 60000);
  }
  const std::wstring package = WritePackage(p);
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    RunUpdate(w, driver, package);
    ASSERT_EQ(actions_.boxes.size(), 1u);
    EXPECT_EQ(actions_.boxes[0].text,
              L"Firmware update Failed(" + std::to_wstring(row.code) + L")");
    EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(Find<uikit::ProgressBar>(w, L"ProgressUpdateFW")->Value(), row.bar);
    EXPECT_TRUE(driver.IsEnabled(L"drivecombo"));
    EXPECT_EQ(w.fwUpdateBusy.load(), 0u);
  });
  EXPECT_NE(RunLog().find("Error: " + std::to_string(row.code) + ", Firmware update Failed\n"),
            std::string::npos);
  EXPECT_EQ(drive->imagesTaken, row.code == 9 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, FirmwarePageFailures,
                         testing::Values(FailureCase{"no entry fits", 6, MODE_NVME, 8, 30},
                                         FailureCase{"flash ID unreadable", 1, MODE_ATA, 6, 10},
                                         FailureCase{"revision not kept", 2, MODE_NVME, 9, 40}));

// Without a package: string 61 and no access to the drive; a cancelled chooser keeps the earlier
// path and its text.
TEST_F(FirmwarePage, NoPackageAndCancelledChoice) {
  auto drive = AddMakerDrive(0, 1, MODE_ATA);
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    RunUpdate(w, driver, L"");
    ASSERT_EQ(actions_.boxes.size(), 1u);
    EXPECT_EQ(actions_.boxes[0].text, L"Can not find update file.");
    EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(drive->vendor->codePieces.empty());

    actions_.fileChoices = {L"C:\\first.pkg", std::nullopt};
    ASSERT_TRUE(driver.Click(L"selectbtn"));
    ASSERT_TRUE(driver.Click(L"selectbtn"));
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(w.fwPackagePath, L"C:\\first.pkg");
    EXPECT_EQ(driver.Text(L"EditFwPath"), L"C:\\first.pkg");
  });
  ASSERT_FALSE(actions_.fileFilters.empty());
  EXPECT_EQ(actions_.fileFilters[0], L"File(*.pkg)|*.pkg|");
}

// A double click on "fwupdatebtn" starts one update: the drive takes one image.
TEST_F(FirmwarePage, DoubleClickStartsOneUpdate) {
  auto drive = AddMakerDrive(0, 2, MODE_NVME);
  const std::wstring package = WritePackage(PackageFor(2));
  actions_.answers = {IDNO};
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) { RunUpdate(w, driver, package, 2); });
  EXPECT_EQ(workersStarted_, 1u);
  EXPECT_EQ(drive->imagesTaken, 1);
  EXPECT_EQ(actions_.boxes.size(), 1u);
}

// While the update runs the window refuses to close; afterwards it closes.
TEST_F(FirmwarePage, WindowRefusesToCloseDuringTheUpdate) {
  AddMakerDrive(0, 2, MODE_NVME);
  const std::wstring package = WritePackage(PackageFor(2));
  actions_.answers = {IDNO};
  std::atomic<bool> closeTried{false};
  auto previous = actions_.onMessage;
  actions_.onMessage = [&, previous](const ScriptedActions::Box& box) {
    if (previous) previous(box);
    // The result's message comes while the update's worker still runs.
    if (!closeTried.exchange(true)) {
      CTesparinWnd* w = window_.load();
      SendMessageW(w->GetHWND(), WM_SYSCOMMAND, SC_CLOSE, 0);
    }
  };
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    RunUpdate(w, driver, package);
    EXPECT_TRUE(IsWindow(w.GetHWND()));
  });
  ASSERT_EQ(actions_.boxes.size(), 2u);  // the question, the refusal
  EXPECT_EQ(actions_.boxes[1].caption.empty(), false);
  EXPECT_NE(actions_.boxes[1].flags & MB_ICONWARNING, 0u);
}

}  // namespace

// A kind-13 drive found at enumeration and updated from the page: the NVMe download with the
// immediate commit runs the new firmware at once, which the page says without the power-off
// question; the drive then reports the image's information text.
TEST_F(FirmwarePage, Kind13DriveTakesThePackageFromThePage) {
  const int adapter = AddAdapter(discovery::kBusNvme);
  auto nvme = io_->AddNvmeDisk(0);
  nvme->SetModel("Vunko J9 2TB");
  nvme->SetSerial("J90");
  Tree().PlaceDisk(0, {.adapter = adapter,
                       .interfacePath = discovery::DiskInterfacePath(0),
                       .capacityBytes = 1ull << 38});
  auto drive = sim::Kind13Drive::OnNvme(nvme);
  drive->SetInfoText("RV2759 ctrl  V1.20.03   JB9FW_01");
  const std::string newText = "RV2759 ctrl  V1.30.00   JB9FW_01";
  FwPackageEntry entry{};
  const char names[] = "JB9FW_01";
  std::memcpy(entry.firmwareNames, names, sizeof names);
  std::memcpy(entry.modelCode, "RV2759", 6);
  std::memcpy(entry.versions, "V1.20.03", 8);
  entry.versionCount = 1;
  PackageBuilder b;
  b.AddEntry() = entry;
  b.AddImage(0, 0, sim::Kind13FirmwareImage(newText, 40000));
  const std::vector<uint8_t> file = b.File(maker::kPackageKey);
  const std::wstring package = ExeDir() + L"update.pkg";
  WriteBytes(package, std::string(file.begin(), file.end()));
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    RunUpdate(w, driver, package);
    ASSERT_EQ(actions_.boxes.size(), 1u);
    EXPECT_EQ(actions_.boxes[0].text, L"Firmware update successfully.");
    EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OK));
    EXPECT_EQ(barAtMessage_, std::vector<int>{100});
  });
  EXPECT_EQ(drive->InfoText(), newText);
  EXPECT_EQ(drive->imagesTaken, 1);
  EXPECT_TRUE(actions_.exitRequests.empty());
}
