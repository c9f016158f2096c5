// The firmware update of the kinds 1, 2 and 6 over the simulated maker's drives: the drive ends
// with the package's firmware and revision, or, for each failure, the update ends with its code
// and the drive keeps what it had.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "drivelib/port.h"
#include "drives/private_cmd_3481.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "tests/drives/maker_drives.h"

namespace {

struct Transport {
  const char* name;
  uint8_t kind;
  uint8_t mode;
};
constexpr Transport kTransports[] = {
    {"kind 1, ATA", 1, MODE_ATA},
    {"kind 1, SAT", 1, MODE_SAT},
    {"kind 2, NVMe", 2, MODE_NVME},
    {"kind 6, NVMe", 6, MODE_NVME},
};

bool StartsWith(const std::vector<uint8_t>& held, const std::vector<uint8_t>& sent) {
  return held.size() >= sent.size() && std::equal(sent.begin(), sent.end(), held.begin());
}

class FirmwareUpdate : public MakerDriveTest {
 protected:
  // Runs the probe's object's update on disk `number` as the firmware page does.
  uint8_t Update(int number, uint8_t kind, uint8_t mode, const std::wstring& package,
                 const char* revision = maker::kOldRevision) {
    platform::UniqueHandle disk(platform::OpenDevice(
        (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_TRUE(disk.Valid());
    CPrivateCMD3481 command;
    progress_ = {};
    return command.UpdateFw(MakeDeviceRef(disk.Get(), MakePortType(mode, kind)), package.c_str(),
                            revision, &progress_, number);
  }
  RecordedProgress progress_;
};

// The whole update for every kind and transport, by the code-write path and the download path:
// the drive runs the package's firmware, reports its version and revision, holds the SPI code
// and the other image; the bar rises through its steps to 100.
TEST_F(FirmwareUpdate, EveryKindTakesThePackageByEitherPath) {
  int number = 0;
  for (const Transport& t : kTransports) {
    for (bool download : {false, true}) {
      SCOPED_TRACE(testing::Message() << t.name << (download ? ", download" : ", code write"));
      auto drive = AddMakerDrive(number, t.kind, t.mode);
      Package p = PackageFor(t.kind);
      p.entry.downloadPath = download ? 1 : 0;
      const uint8_t result = Update(number, t.kind, t.mode, WritePackage(p));
      ++number;
      EXPECT_EQ(result, t.kind == 1 && download ? 255 : 0);
      const maker::KindTraits& traits = maker::Traits(t.kind);
      EXPECT_EQ(drive->Version(), traits.newVersion);
      EXPECT_EQ(drive->Revision(), traits.newRevision);
      EXPECT_EQ(drive->imagesTaken, 1);
      EXPECT_TRUE(StartsWith(drive->spiCode, p.images[2]));
      EXPECT_TRUE(StartsWith(drive->otherCode, p.images[1]));
      const std::vector<int> steps = download ? std::vector<int>{10, 20, 30, 40, 80, 100}
                                              : std::vector<int>{10, 20, 30, 40, 100};
      EXPECT_EQ(progress_.values, steps);
      ASSERT_EQ(progress_.ranges.size(), 1u);
      EXPECT_EQ(progress_.ranges[0], (std::array<int, 3>{0, 0, 100}));
    }
  }
  const std::string log = LoggedLines();
  EXPECT_NE(log.find("firmware update...\n"), std::string::npos);
  EXPECT_NE(log.find("firmware update end...\n"), std::string::npos);
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

enum PackageFile { kPackageWritten, kPackageGarbage, kPackageMissing };

// Each failure the update names, injected at the drive or in the package: its code and its
// run-log line; where it came before the main image, the drive still runs its old firmware, and
// the bar stays where the failure happened.
TEST_F(FirmwareUpdate, EachFailureEndsWithItsCode) {
  struct Row {
    const char* name;
    uint8_t kind;
    std::function<void(sim::MakerDrive&, sim::NvmeController*, Package&)> inject;
    uint8_t code;
    const char* line;
    bool oldFirmware;  // the drive still reports the old version
    int packageFile = kPackageWritten;
  };
  const Row rows[] = {
      {"package not a package", 1, [](auto&, auto*, auto&) {}, 1,
       "Error:1 Read Update file error.\n", true, kPackageGarbage},
      {"package missing", 2, [](auto&, auto*, auto&) {}, 2, "Error:2 Read Update file error.\n",
       true, kPackageMissing},
      {"information unreadable", 2,
       [](sim::MakerDrive& d, auto*, auto&) { d.faults.push_back({.code = 0x00A1, .times = 100}); },
       6, "Error:Get firmware information error.\n", true},
      {"flash ID unreadable", 1,
       [](sim::MakerDrive& d, auto*, auto&) {
         d.faults.push_back({.code = 0x0050, .subcode = 0x01, .times = 100});
       },
       6, "Error:Get flash ID error.\n", true},
      {"flash parameters unreadable", 6,
       [](sim::MakerDrive& d, auto*, auto&) {
         d.faults.push_back({.code = 0x0050, .subcode = 0x05, .times = 100});
       },
       6, "Error:GetFlashParam() error\n", true},
      {"chip totals differ", 2, [](sim::MakerDrive& d, auto*, auto&) { d.flashParam[36] = 3; }, 6,
       "Error:Chip total from id(4) not equal chip total from flash param(CE:3 CH:2 ExtCE:0 "
       "Lun:1, total:6)",
       true},
      {"private data unusable", 1,
       [](sim::MakerDrive& d, auto*, auto&) {
         d.SetVersion("V3.9    ");
         d.privateArea[4] = 'X';
       },
       6, "Error:Read private data(IIR) error\n", true},
      {"no entry fits the version", 6,
       [](auto&, auto*, Package& p) { std::memcpy(p.entry.versions + 8, "V4.0    ", 8); }, 8,
       "Error: 8 update file can not update current fw(Current fname=W64FW_C ver=V5.0    ,"
       "fwRever=R1000001, flashid=98DE98921A00, chip=4, haveSPI=1).\n",
       true},
      {"entry with no image", 2,
       [](auto&, auto*, Package& p) {
         for (auto& image : p.images) image.clear();
       },
       8, "Error: 8 update file can not update", true},
      {"code piece refused", 1,
       [](sim::MakerDrive& d, auto*, auto&) {
         d.faults.push_back({.code = 0x0050, .subcode = 0x20, .times = 100});
       },
       5, "Error:Write code error, updatetype=2.\nError:Update code 2 error.\n", true},
      {"update status nonzero", 2, [](sim::MakerDrive& d, auto*, auto&) { d.forcedStatus = 0x31; },
       5, "Error:Update status error, updatetype=1 status=0x31.\nError:Update code 1 error.\n",
       true},
      {"SPI code reads back wrong", 6,
       [](sim::MakerDrive& d, auto*, auto&) { d.spiReadsBackWrong = true; }, 5,
       "Error:Update status error, updatatype=2, SPI code not match after write.\n", false},
      {"new version not the expected one", 6,
       [](auto&, auto*, Package& p) { std::memcpy(p.entry.expectedVersion, "V5.7    ", 8); }, 5,
       "Error:Update error, (V5.7    != V5.1    ).\n", false},
      {"information unreadable after the transfer", 6,
       [](sim::MakerDrive& d, auto*, auto&) {
         d.faults.push_back({.code = 0x00A1, .skip = 1, .times = 100});
       },
       6, "Error:Get firmware information error after fw update, lasterror=", false},
      {"image for another model", 2,
       [](auto&, auto*, Package& p) {
         p.images[0] = sim::MakerFirmwareImage("RV6608XT", "V2.2", "R2000003", 60000);
       },
       5, "Error:Update status error, updatetype=0 status=0xA5E1.\n", true},
      {"download refused", 2,
       [](auto&, sim::NvmeController* n, Package& p) {
         p.entry.downloadPath = 1;
         n->commandFaults.push_back({.opcode = 0x11, .times = 100});
       },
       5, "Error:download code error, ", true},
      {"revision not kept", 2,
       [](sim::MakerDrive& d, auto*, Package& p) {
         d.keepsRevision = false;
         p.images[0] = sim::MakerFirmwareImage("RV3495", "V2.2", "R0IMAGE0", 60000);
       },
       9, "Error:Set FwRever error.\nError:Set FwRever error.\n", false},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint8_t mode = row.kind == 1 ? MODE_ATA : MODE_NVME;
    auto drive = AddMakerDrive(number, row.kind, mode);
    Package p = PackageFor(row.kind);
    row.inject(*drive, row.kind == 1 ? nullptr : nvmes_.back().get(), p);
    const std::string oldVersion = drive->Version();
    const std::string before = LoggedLines();
    OpenRunLog();
    std::wstring path = WritePackage(p);
    if (row.packageFile == kPackageGarbage) WriteBytes(path, std::string(4096, 'x'));
    if (row.packageFile == kPackageMissing) path = ExeDir() + L"missing.pkg";
    const uint8_t result = Update(number, row.kind, mode, path);
    ++number;
    EXPECT_EQ(result, row.code);
    const std::string log = LoggedLines().substr(before.size());
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_NE(log.find("firmware update end...\n"), std::string::npos);
    if (row.oldFirmware) {
      EXPECT_EQ(drive->imagesTaken, 0);
      EXPECT_EQ(drive->Revision(), maker::kOldRevision);
    }
    EXPECT_EQ(drive->Version() == oldVersion, row.oldFirmware) << drive->Version();
    if (row.code > 3) {
      ASSERT_FALSE(progress_.values.empty());
    }
    EXPECT_TRUE(progress_.values.empty() || progress_.values.back() != 100);
  }
}

}  // namespace
