// The command set of kind 14 over the simulated drives: the probe's check, the update in one
// pass or in two (the second entry chosen for the version the first image left, after its
// pause), and the failures of either pass.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "drives/command_set_probe.h"
#include "drives/disk_records.h"
#include "drives/private_cmd_8394.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "tests/drives/maker_drives_8390.h"

namespace {

using maker8390::TraitsOf;

constexpr char kMiddleVersion[] = "V4.1.0.0";
constexpr char kMiddleRevision[] = "R8394M01";

std::string Padded(const std::string& version) {
  return version + std::string(12 - version.size(), ' ');
}

class CommandSet8394 : public MakerDrives8390<DiscoveryTest> {
 protected:
  platform::UniqueHandle Open(int number) {
    platform::UniqueHandle disk(platform::OpenDevice(
        (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_TRUE(disk.Valid());
    return disk;
  }
  int Probe(int number, uint8_t mode, DiskRecord& record) {
    platform::UniqueHandle disk = Open(number);
    record.driveNumber = number;
    record.accessMode = mode;
    DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(mode));
    return ProbeCommandSet(record, dev);
  }
  uint8_t Update(int number, uint8_t mode, const std::wstring& package) {
    platform::UniqueHandle disk = Open(number);
    CPrivateCMD8394 command;
    progress_ = {};
    return command.UpdateFw(MakeDeviceRef(disk.Get(), MakePortType(mode, 14)), package.c_str(),
                            "R0000001", &progress_, number);
  }
  // Two entries: the first takes the drive to the middle version and asks for a second pass
  // after `delay` seconds, the second takes it from there to the new version.
  static maker8390::Package TwoPass(uint8_t delay, bool firstDownload, bool secondDownload) {
    const maker8390::Traits& t = TraitsOf(14);
    maker8390::Package p;
    FwPackageEntry first = maker8390::EntryFor(14);
    first.secondPass = 1;
    first.secondPassDelay = delay;
    first.downloadPath = firstDownload ? 1 : 0;
    FwPackageEntry second = maker8390::EntryFor(14);
    std::memcpy(second.versions + 8, kMiddleVersion, 8);
    second.downloadPath = secondDownload ? 1 : 0;
    p.entries = {first, second};
    p.images = {sim::MakerNvmeImage(t.model, kMiddleVersion, kMiddleRevision, 40001),
                sim::MakerNvmeImage(t.model, t.newVersion, t.newRevision, 50007)};
    return p;
  }
  // The pauses of at least a second (the transports' short waits left out).
  std::vector<uint32_t> LongPauses() {
    std::vector<uint32_t> long_;
    for (uint32_t ms : io_->Sleeps())
      if (ms >= 1000) long_.push_back(ms);
    return long_;
  }
  RecordedProgress progress_;
};

constexpr uint8_t kModes[] = {MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C,
                              MODE_RST,  MODE_BRIDGE_B,  MODE_BRIDGE_A};

// A kind-14 drive on every transport goes to this command set; the check refuses a drive whose
// identify, information sector or authorization fails.
TEST_F(CommandSet8394, ProbeTakesKind14AndRefusesEachFailedStep) {
  int number = 0;
  for (uint8_t mode : kModes) {
    SCOPED_TRACE(testing::Message() << "mode " << int(mode));
    AddNvmeMaker(number, 14, mode);
    DiskRecord record;
    EXPECT_EQ(Probe(number++, mode, record), 1);
    EXPECT_EQ(record.controllerKind, 14);
    EXPECT_NE(dynamic_cast<CPrivateCMD8394*>(record.command), nullptr);
    delete record.command;
  }
  const std::function<void(sim::MakerDrive8390&, sim::NvmeController&)> faults[] = {
      [](sim::MakerDrive8390&, sim::NvmeController& n) { n.refusedOpcodes[0x06] = 0x0002; },
      [](sim::MakerDrive8390& d, sim::NvmeController&) { d.vendor->acceptsResponses = false; },
      [](sim::MakerDrive8390& d, sim::NvmeController&) {
        d.faults.push_back({.code = 0x00A1, .times = 100});
      },
      [](sim::MakerDrive8390& d, sim::NvmeController&) { d.SetModel("RV9999"); },
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(number);
    auto drive = AddNvmeMaker(number, 14, MODE_NVME);
    fault(*drive, *controllers_.back());
    DiskRecord record;
    EXPECT_EQ(Probe(number++, MODE_NVME, record), 0);
    EXPECT_EQ(record.command, nullptr);
  }
}

// One pass on every transport by either path: the drive runs the image; the download path
// commits slot 1 at once (mode 2's download activates by itself) and the result says it runs.
TEST_F(CommandSet8394, OnePassOnEveryTransport) {
  int number = 0;
  for (uint8_t mode : kModes) {
    for (bool download : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(mode) << (download ? ", download" : ""));
      auto drive = AddNvmeMaker(number, 14, mode);
      maker8390::Package p = maker8390::PackageFor(14);
      p.entries[0].downloadPath = download ? 1 : 0;
      const bool downloaded = download && mode != MODE_RST;
      EXPECT_EQ(Update(number++, mode, WritePackage8390(p)), downloaded ? 255 : 0);
      EXPECT_EQ(drive->Version(), Padded(TraitsOf(14).newVersion));
      EXPECT_EQ(drive->Revision(), TraitsOf(14).newRevision);
      EXPECT_EQ(drive->runningImage, p.images[0]);
      EXPECT_EQ(progress_.values, (std::vector<int>{10, 50, 80, 100}));
      const auto& commits = controllers_.back()->commits;
      if (downloaded && mode != MODE_NVME) {
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_EQ(commits[0].action, 3);
      }
    }
  }
}

// Two passes: the drive reports the middle version after the first image, the second entry
// takes it on after the first entry's pause (0 means 5 seconds); the second entry's path gives
// the result.
TEST_F(CommandSet8394, TwoPassesWithTheFirstEntrysPause) {
  struct Row {
    uint8_t delay;
    bool firstDownload, secondDownload;
    uint32_t pauseMs;
    uint8_t result;
  } rows[] = {
      {0, false, false, 5000, 0},
      {30, false, true, 30000, 255},
      {1, true, false, 1000, 0},
      {7, true, true, 7000, 255},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "delay " << int(row.delay) << ", paths " << row.firstDownload
                                    << row.secondDownload);
    auto drive = AddNvmeMaker(number, 14, MODE_NVME_MINI);
    maker8390::Package p = TwoPass(row.delay, row.firstDownload, row.secondDownload);
    const size_t pausesBefore = LongPauses().size();
    EXPECT_EQ(Update(number++, MODE_NVME_MINI, WritePackage8390(p)), row.result);
    EXPECT_EQ(drive->Version(), Padded(TraitsOf(14).newVersion));
    EXPECT_EQ(drive->Revision(), TraitsOf(14).newRevision);
    EXPECT_EQ(drive->runningImage, p.images[1]);
    EXPECT_EQ(drive->imagesTaken, 2);
    const std::vector<uint32_t> pauses = LongPauses();
    ASSERT_EQ(pauses.size(), pausesBefore + 1);
    EXPECT_EQ(pauses.back(), row.pauseMs);
  }
}

// A second pass that cannot be made leaves the first image: no later entry for the middle
// version (one placed before the first is never chosen), the information sector unreadable, the
// second image refused.
TEST_F(CommandSet8394, FailedSecondPassLeavesTheFirstImage) {
  struct Row {
    const char* name;
    std::function<void(sim::MakerDrive8390&, sim::NvmeController&, maker8390::Package&)> change;
    uint8_t result;
    const char* line;
  } rows[] = {
      {"second entry before the first",
       [](auto&, auto&, maker8390::Package& p) {
         std::swap(p.entries[0], p.entries[1]);
         std::swap(p.images[0], p.images[1]);
       },
       8,
       "Error: 8 Twice update file can not update current fw(Current flashname=X36070 "
       "ver=V4.1.0.0,fwRever=R0000001).\n"},
      {"no second entry",
       [](auto&, auto&, maker8390::Package& p) {
         p.entries.pop_back();
         p.images.pop_back();
       },
       8, "Error: 8 Twice update file can not update current fw("},
      {"second entry without an image",
       [](auto&, auto&, maker8390::Package& p) { p.images[1].clear(); }, 8,
       "Error: 8 Twice update file"},
      {"information unreadable",
       [](sim::MakerDrive8390& d, auto&, auto&) {
         // The update reads it once before the first image goes, then again after it.
         d.faults.push_back({.code = 0x00A1, .skip = 1, .times = 100});
       },
       6, "Error:Get firmware information error.\n"},
      {"second code write refused",
       [](sim::MakerDrive8390& d, auto&, auto&) {
         d.faults.push_back({.code = 0x0050, .subcode = 0x20, .skip = 3, .times = 100});
       },
       5, "Error:download code error, WriteCode cmd error, errcode:"},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddNvmeMaker(number, 14, MODE_NVME_MINI);
    maker8390::Package p = TwoPass(0, false, false);
    row.change(*drive, *controllers_.back(), p);
    const std::string before = LoggedLines();
    OpenRunLog();
    EXPECT_EQ(Update(number++, MODE_NVME_MINI, WritePackage8390(p)), row.result);
    const std::string log = LoggedLines().substr(before.size());
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_NE(log.find("firmware update end...\n"), std::string::npos);
    EXPECT_EQ(drive->Version(), Padded(kMiddleVersion));
    EXPECT_EQ(drive->Revision(), kMiddleRevision);
    EXPECT_EQ(drive->imagesTaken, 1);
  }
}

// The first pass's failures end with their code and line before anything changes on the drive.
TEST_F(CommandSet8394, FirstPassFailuresKeepTheOldFirmware) {
  struct Row {
    const char* name;
    bool download;
    std::function<void(sim::MakerDrive8390&, sim::NvmeController&, maker8390::Package&)> fault;
    uint8_t result;
    const char* line;
  } rows[] = {
      {"identify", false,
       [](auto&, sim::NvmeController& n, auto&) { n.refusedOpcodes[0x06] = 0x0002; }, 6,
       "Error:IdentifyDevice error.\n"},
      {"flash ID", false,
       [](sim::MakerDrive8390& d, auto&, auto&) {
         d.faults.push_back({.code = 0x0050, .subcode = 0x01, .times = 100});
       },
       6, "Error:Get flash ID error.\n"},
      {"chip count", false,
       [](sim::MakerDrive8390& d, auto&, auto&) { d.SetChips(3, maker8390::kChipId); }, 6,
       "Error:Chip total from id(3) not equal chip total from flash param(CE:2 CH:2 ExtCE:0 "
       "Lun:1, total:4)"},
      {"no entry", false,
       [](auto&, auto&, maker8390::Package& p) {
         std::memcpy(p.entries[0].modelCode, "RV8393", 6);
       },
       8,
       "Error: 8 update file can not update current fw(Current flashname=X36070 ver=V4.0.0.0,"
       "fwRever=R0000001, chip=4).\n"},
      {"empty image", false, [](auto&, auto&, maker8390::Package& p) { p.images[0].clear(); }, 8,
       "Error: 8 update file can not update current fw("},
      {"download", true,
       [](auto&, sim::NvmeController& n, auto&) {
         n.commandFaults.push_back({.opcode = 0x11, .times = 100});
       },
       5, "Error:download code error, "},
      {"commit", true,
       [](auto&, sim::NvmeController& n, auto&) { n.refusedOpcodes[0x10] = 0x0106; }, 5,
       "Error:Fw Commit error.\n"},
      {"update status", false, [](sim::MakerDrive8390& d, auto&, auto&) { d.forcedStatus = 0x51; },
       5, "Error:Update status error, status=0x51.\n"},
      {"update status unreadable", false,
       [](sim::MakerDrive8390& d, auto&, auto&) {
         d.faults.push_back({.code = 0x0050, .subcode = 0x23, .times = 100});
       },
       5, "Error:Read update status  error!"},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddNvmeMaker(number, 14, MODE_NVME_MINI);
    maker8390::Package p = maker8390::PackageFor(14);
    p.entries[0].downloadPath = row.download ? 1 : 0;
    row.fault(*drive, *controllers_.back(), p);
    const std::string before = LoggedLines();
    OpenRunLog();
    EXPECT_EQ(Update(number++, MODE_NVME_MINI, WritePackage8390(p)), row.result);
    const std::string log = LoggedLines().substr(before.size());
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_NE(log.find("firmware update end...\n"), std::string::npos);
    EXPECT_EQ(drive->Version(), Padded(TraitsOf(14).version));
    EXPECT_EQ(drive->imagesTaken, 0);
  }
}

// A source that is no failed drive of this kind is refused with a text.
TEST(CommandSet8394Recovery, DataRecoverFailsWithItsText) {
  CPrivateCMD8394 command;
  DiskRecord source, target;
  EXPECT_EQ(command.DataRecover(L"x", L"y", source, target, 0, nullptr), 0);
  EXPECT_FALSE(command.GetErrorText().empty());
}

}  // namespace
