// The firmware update page over the simulated drives of controller kinds 4 (SATA) and 5 (the
// "TambroPlus" NVMe drive), each on every transport its command set takes: the enumeration's
// probe gives the drive its command set, the page's update leaves it with the package's image,
// version and revision, and the page tells the result (the power-off question on success, the
// failure's code otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/key_settings.h"
#include "sim/kind4_drive.h"
#include "sim/tambro_drive.h"
#include "tests/app/main_window_fixture.h"
#include "tests/drives/maker_drives.h"
#include "uikit/progress.h"

namespace {

constexpr wchar_t kPowerOffQuestion[] =
    L"Firmware update successfully. New firmware will take effect after Powering off and Restart "
    L"computer.Select \"YES\" to POWER OFF now, \"NO\" to POWER OFF later.";

// The tests' package key, kind-4 dump key, kind-5 model key and stamp constant.
constexpr char kKeys[] =
    "PackageDes = 13 34 57 79 9B BC DF F1\n"
    "Kind4DumpKey = 54 65 73 74 44 75 6D 70 4B 65 79 5F 30 31 32 20\n"
    "TambroPlus = 505152535455565758595A5B5C5D5E5F\n"
    "Kind5Stamp = 34 12\n";

constexpr char kKind4NewVersion[] = "V1.28   ";
constexpr char kKind4NewRevision[] = "R4000002";
constexpr char kKind5Name[] = "TB5FW_X";
constexpr char kKind5NewVersion[] = "T5V1.10 ";
// The entry's revision differs from the image's: the drive ends with the entry's only when the
// revision write went through the transport too.
constexpr char kKind5ImageRevision[] = "R5000002";
constexpr char kKind5EntryRevision[] = "R5000009";

struct PageCase {
  const char* name;
  uint8_t kind;
  uint8_t mode;
};
std::ostream& operator<<(std::ostream& os, const PageCase& c) { return os << c.name; }

class FirmwarePageKinds45 : public MakerDrives<MainWindowTest> {
 protected:
  void SetUp() override {
    MakerDrives<MainWindowTest>::SetUp();
    MarkAccepted();
    UseDeviceKeysText(kKeys);
    actions_.onMessage = [this](const ScriptedActions::Box&) {
      CTesparinWnd* w = window_.load();
      if (w == nullptr || w->UiWork().Scope().IsEnded()) return;
      RunUi(w->UiWork(), [this, w] {
        auto* bar = Find<uikit::ProgressBar>(*w, L"ProgressUpdateFW");
        barAtMessage_.push_back(bar != nullptr ? bar->Value() : -1);
      });
    };
  }

  // A kind-4 drive at disk 0: on a SATA adapter (MODE_ATA) or behind a USB adapter that only
  // passes SCSI (MODE_SAT).
  std::shared_ptr<sim::Kind4Drive> AddKind4(uint8_t mode) {
    const bool usb = mode == MODE_SAT;
    const int adapter = AddAdapter(usb ? discovery::kBusUsb : discovery::kBusSata);
    auto sata = AddSataDisk(0, adapter, "Vunko H4 256GB",
                            usb ? sim::DiskPorts{.ataPassThrough = false} : sim::DiskPorts{});
    sata->SetFirmware("R4000001");
    auto drive = sim::Kind4Drive::OnSata(sata);
    drive->SetVersion("V1.27");
    drive->SetName("HW37FW_Z");
    drive->cdt[0] = 2, drive->cdt[1] = 2, drive->cdt[3] = 1;
    drive->SetChips(4, {0x2C, 0x84, 0x64, 0x54, 0xA9, 0x00});
    return drive;
  }
  struct Kind4Package {
    FwPackageEntry entry{};
    std::vector<uint8_t> image, phy;
  };
  static Kind4Package Kind4PackageForDrive() {
    Kind4Package p;
    const char names[] = "OTHER;hw37fw_z";
    std::memcpy(p.entry.firmwareNames, names, sizeof names);
    std::memcpy(p.entry.revisionToSet, kKind4NewRevision, 8);
    std::memcpy(p.entry.modelCode, "HW4837", 6);
    std::memcpy(p.entry.flashId, "2C846454A900", 12);
    std::memcpy(p.entry.versions, "v1.27   ", 8);
    p.entry.versionCount = 1;
    p.entry.chipTotal = 4;
    p.entry.phyPresent = 1;
    // Two whole pieces and a tail.
    p.image = sim::Kind4FirmwareImage(kKind4NewVersion, "R4IMAGE0", 131072 + 1000);
    p.phy.assign(512, 0);
    std::memcpy(p.phy.data(), "YHPS", 4);
    uint8_t sum = static_cast<uint8_t>('Y' + 'H' + 'P' + 'S');
    for (size_t i = 4; i < 511; ++i) {
      p.phy[i] = static_cast<uint8_t>(i);
      sum = static_cast<uint8_t>(sum + p.phy[i]);
    }
    p.phy[511] = static_cast<uint8_t>(0 - sum);
    return p;
  }

  // A kind-5 drive at disk 0 reached in `mode`: the storage stack, "NvmeMini", or one of the
  // bridges (modes 4, 7 and 8) under a USB adapter.
  std::shared_ptr<sim::TambroDrive> AddKind5(uint8_t mode) {
    const bool usb = mode == MODE_BRIDGE_A || mode == MODE_BRIDGE_B || mode == MODE_BRIDGE_C;
    const int adapter = AddAdapter(usb ? discovery::kBusUsb : discovery::kBusNvme);
    sim::NvmeFrontEnds ends;
    if (usb) {
      ends.storageStack = false;
      ends.usbBridge = mode == MODE_BRIDGE_A   ? sim::UsbBridge::A
                       : mode == MODE_BRIDGE_B ? sim::UsbBridge::B
                                               : sim::UsbBridge::C;
    }
    if (mode == MODE_NVME_MINI) ends = {.storageStack = false, .nvmeMini = true};
    auto nvme = io_->AddNvmeDisk(0, ends);
    nvme->SetModel("Vunko T5 1TB");
    nvme->SetSerial("T50");
    Tree().PlaceDisk(0, {.adapter = adapter,
                         .interfacePath = discovery::DiskInterfacePath(0),
                         .capacityBytes = 1ull << 38});
    auto drive = sim::TambroDrive::OnNvme(nvme);
    drive->SetModel("TambroPlus");
    drive->SetVersion("T5V1.00 ");
    drive->SetName(kKind5Name);
    drive->SetRevision("R5000001");
    drive->stamp = 0x1234;
    for (int i = 0; i < 16; ++i) drive->vendor->modelKey[i] = static_cast<uint8_t>(0x50 + i);
    return drive;
  }
  struct Kind5Package {
    FwPackageEntry entry{};
    std::vector<uint8_t> image;
  };
  static Kind5Package Kind5PackageForDrive() {
    Kind5Package p;
    const std::string names = std::string("OTHER;") + kKind5Name;
    std::memcpy(p.entry.firmwareNames, names.c_str(), names.size() + 1);
    std::memcpy(p.entry.revisionToSet, kKind5EntryRevision, 8);
    std::memcpy(p.entry.modelCode, "QNV4865A", 8);
    std::memcpy(p.entry.versions, "t5v1.00 ", 8);
    p.entry.versionCount = 1;
    p.image = sim::TambroFirmwareImage(kKind5NewVersion, kKind5ImageRevision, 90000);
    return p;
  }

  std::wstring Write(const FwPackageEntry& entry, const std::vector<std::vector<uint8_t>>& images) {
    PackageBuilder b;
    b.AddEntry() = entry;
    for (size_t i = 0; i < images.size(); ++i)
      if (!images[i].empty()) b.AddImage(0, static_cast<int>(i), images[i]);
    const std::vector<uint8_t> file = b.File(maker::kPackageKey);
    const std::wstring path = ExeDir() + L"update.pkg";
    WriteBytes(path, std::string(file.begin(), file.end()));
    return path;
  }

  // On the firmware page: the drive found with its kind, `package` chosen with "selectbtn", one
  // click on "fwupdatebtn", and the wait until the update's worker has ended.
  void RunUpdate(CTesparinWnd& w, uidriver::UiDriver& driver, uint8_t kind,
                 const std::wstring& package) {
    window_ = &w;
    ASSERT_NE(w.Disks()[0], nullptr);
    ASSERT_EQ(w.Disks()[0]->controllerKind, kind);
    ASSERT_TRUE(driver.SelectOption(L"tabfirmwareupadte"));
    uidriver::UiDriver::PumpPending();
    actions_.fileChoices.push_back(package);
    ASSERT_TRUE(driver.Click(L"selectbtn"));
    uidriver::UiDriver::PumpPending();
    const size_t before = w.Workers().Count();
    ASSERT_TRUE(driver.Click(L"fwupdatebtn"));
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil(
        [&] { return w.Workers().Count() > before && w.fwUpdateBusy.load() == 0; }, 30000));
    uidriver::UiDriver::PumpPending();
  }

  // The one message the update ended with.
  void ExpectMessage(const std::wstring& text, UINT flags) {
    ASSERT_EQ(actions_.boxes.size(), 1u);
    EXPECT_EQ(actions_.boxes[0].caption, L"Firmware Update");
    EXPECT_EQ(actions_.boxes[0].text, text);
    EXPECT_EQ(actions_.boxes[0].flags, flags);
  }

  std::atomic<CTesparinWnd*> window_{nullptr};
  std::vector<int> barAtMessage_;
};

class FirmwarePageKinds45Updates : public FirmwarePageKinds45,
                                   public testing::WithParamInterface<PageCase> {};

// Each kind on each of its transports: the drive runs the package's image with its version and
// revision, and the page asks whether to power off (No: no shut-down, the bar back at 0).
TEST_P(FirmwarePageKinds45Updates, DriveTakesThePackageAndThePageAsksToPowerOff) {
  const PageCase& row = GetParam();
  std::shared_ptr<sim::Kind4Drive> kind4;
  std::shared_ptr<sim::TambroDrive> kind5;
  Kind4Package p4 = Kind4PackageForDrive();
  Kind5Package p5 = Kind5PackageForDrive();
  std::wstring package;
  if (row.kind == 4) {
    kind4 = AddKind4(row.mode);
    package = Write(p4.entry, {p4.image, p4.phy});
  } else {
    kind5 = AddKind5(row.mode);
    package = Write(p5.entry, {p5.image});
  }
  actions_.answers = {IDNO};
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    EXPECT_EQ(w.Disks()[0] != nullptr ? w.Disks()[0]->accessMode : 0xFF, row.mode);
    RunUpdate(w, driver, row.kind, package);
    ExpectMessage(kPowerOffQuestion, MB_YESNO);
    EXPECT_EQ(barAtMessage_, std::vector<int>{100});
    EXPECT_EQ(Find<uikit::ProgressBar>(w, L"ProgressUpdateFW")->Value(), 0);
    EXPECT_TRUE(driver.IsEnabled(L"drivecombo"));
  });
  if (row.kind == 4) {
    EXPECT_EQ(kind4->imagesTaken, 1);
    EXPECT_EQ(kind4->Version(), kKind4NewVersion);
    EXPECT_EQ(kind4->revision, kKind4NewRevision);
    EXPECT_EQ(kind4->phyBlock, p4.phy);
    ASSERT_GE(kind4->runningImage.size(), p4.image.size());
    EXPECT_TRUE(std::equal(p4.image.begin(), p4.image.end(), kind4->runningImage.begin()));
  } else {
    EXPECT_EQ(kind5->imagesTaken, 1);
    EXPECT_EQ(kind5->Version(), kKind5NewVersion);
    EXPECT_EQ(kind5->Revision(), kKind5EntryRevision);
    // The header is stamped on the way; the rest is the package's.
    ASSERT_EQ(kind5->runningImage.size(), p5.image.size());
    EXPECT_TRUE(
        std::equal(p5.image.begin() + 44, p5.image.end(), kind5->runningImage.begin() + 44));
  }
  EXPECT_TRUE(actions_.exitRequests.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, FirmwarePageKinds45Updates,
                         testing::Values(PageCase{"Kind4Sata", 4, MODE_ATA},
                                         PageCase{"Kind4Usb", 4, MODE_SAT},
                                         PageCase{"Kind5Nvme", 5, MODE_NVME},
                                         PageCase{"Kind5NvmeMini", 5, MODE_NVME_MINI},
                                         PageCase{"Kind5BridgeC", 5, MODE_BRIDGE_C},
                                         PageCase{"Kind5BridgeB", 5, MODE_BRIDGE_B},
                                         PageCase{"Kind5BridgeA", 5, MODE_BRIDGE_A}),
                         [](const testing::TestParamInfo<PageCase>& info) {
                           return std::string(info.param.name);
                         });

struct FailureCase {
  const char* name;
  uint8_t kind;
  int code;
};
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class FirmwarePageKinds45Failures : public FirmwarePageKinds45,
                                    public testing::WithParamInterface<FailureCase> {};

// A failure of each kind through the page: "Firmware update Failed(code)" with an error icon,
// the run-log line, no power-off question, the drive keeping its firmware.
TEST_P(FirmwarePageKinds45Failures, ShowsItsCode) {
  const FailureCase& row = GetParam();
  std::shared_ptr<sim::Kind4Drive> kind4;
  std::shared_ptr<sim::TambroDrive> kind5;
  std::wstring package;
  if (row.kind == 4) {
    kind4 = AddKind4(MODE_ATA);
    kind4->finalError = 0x5A;
    Kind4Package p = Kind4PackageForDrive();
    package = Write(p.entry, {p.image, p.phy});
  } else {
    kind5 = AddKind5(MODE_NVME);
    kind5->SetName("TB5FW_Y");
    Kind5Package p = Kind5PackageForDrive();
    package = Write(p.entry, {p.image});
  }
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    RunUpdate(w, driver, row.kind, package);
    ExpectMessage(L"Firmware update Failed(" + std::to_wstring(row.code) + L")",
                  MB_OK | MB_ICONERROR);
    EXPECT_EQ(Find<uikit::ProgressBar>(w, L"ProgressUpdateFW")->Value(), 0);
    EXPECT_TRUE(driver.IsEnabled(L"drivecombo"));
  });
  std::vector<std::wstring> logs = Names(LogDir(), L"*.log");
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(ReadText(LogDir() + logs.back())
                .find("Error: " + std::to_string(row.code) + ", Firmware update Failed\n"),
            std::string::npos);
  if (kind4) {
    EXPECT_EQ(kind4->imagesTaken, 0);
    EXPECT_EQ(kind4->Version(), "V1.27");
  }
  if (kind5) {
    EXPECT_EQ(kind5->imagesTaken, 0);
    EXPECT_EQ(kind5->Version(), "T5V1.00 ");
  }
  EXPECT_TRUE(actions_.exitRequests.empty());
}

INSTANTIATE_TEST_SUITE_P(Failures, FirmwarePageKinds45Failures,
                         testing::Values(FailureCase{"Kind4DriveReportsAFailedUpdate", 4, 5},
                                         FailureCase{"Kind5NoEntryFitsTheFirmwareName", 5, 8}),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
