// The command set of kinds 10 to 12 over the simulated drives: the probe's check, the firmware
// update by the download and commit or the vendor code write, kind 10's image cipher step, the
// entry choice, and each failure with its code and line while the drive keeps its firmware.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "drives/command_set_probe.h"
#include "drives/disk_records.h"
#include "drives/private_cmd_8390.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "sim/tea.h"
#include "tests/drives/maker_drives_8390.h"

namespace {

using maker8390::TraitsOf;

// A version as the information sector holds it: 12 characters, blank-padded.
std::string Padded(const std::string& version) {
  return version + std::string(12 - version.size(), ' ');
}

class CommandSet8390 : public MakerDrives8390<DiscoveryTest> {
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
  uint8_t Update(int number, uint8_t kind, uint8_t mode, const std::wstring& package) {
    platform::UniqueHandle disk = Open(number);
    CPrivateCMD8390 command;
    progress_ = {};
    return command.UpdateFw(MakeDeviceRef(disk.Get(), MakePortType(mode, kind)), package.c_str(),
                            "R0000001", &progress_, number);
  }
  RecordedProgress progress_;
};

constexpr uint8_t kKinds[] = {10, 11, 12};
constexpr uint8_t kModes[] = {MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C,
                              MODE_RST,  MODE_BRIDGE_B,  MODE_BRIDGE_A};

// Every kind on every transport goes to this command set with its kind.
TEST_F(CommandSet8390, ProbeTakesEveryKindOnEveryTransport) {
  int number = 0;
  for (uint8_t kind : kKinds) {
    for (uint8_t mode : kModes) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << ", mode " << int(mode));
      AddNvmeMaker(number, kind, mode);
      DiskRecord record;
      EXPECT_EQ(Probe(number++, mode, record), 1);
      EXPECT_EQ(record.controllerKind, kind);
      EXPECT_NE(dynamic_cast<CPrivateCMD8390*>(record.command), nullptr);
      delete record.command;
    }
  }
}

// Each step of the check refuses: an unknown model, identify refused, no authorization.
TEST_F(CommandSet8390, ProbeRefusals) {
  const std::function<void(sim::MakerDrive8390&, sim::NvmeController&)> faults[] = {
      [](sim::MakerDrive8390& d, sim::NvmeController&) { d.SetModel("RV8394"); },
      [](sim::MakerDrive8390&, sim::NvmeController& n) { n.refusedOpcodes[0x06] = 0x0002; },
      [](sim::MakerDrive8390& d, sim::NvmeController&) { d.vendor->acceptsResponses = false; },
      [](sim::MakerDrive8390& d, sim::NvmeController&) {
        d.faults.push_back({.code = 0x00A1, .times = 100});
      },
  };
  int number = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(number);
    auto drive = AddNvmeMaker(number, 10, MODE_NVME);
    fault(*drive, *controllers_.back());
    DiskRecord record;
    EXPECT_EQ(Probe(number++, MODE_NVME, record), 0);
    EXPECT_EQ(record.command, nullptr);
    EXPECT_EQ(record.controllerKind, 0);
  }
}

// The whole update for every kind and transport, by both paths: the drive runs the package's
// image and reports its version and revision; the result tells whether it runs already.
TEST_F(CommandSet8390, EveryKindTakesThePackageByEitherPath) {
  int number = 0;
  for (uint8_t kind : kKinds) {
    for (uint8_t mode : kModes) {
      for (bool download : {false, true}) {
        SCOPED_TRACE(testing::Message() << "kind " << int(kind) << ", mode " << int(mode)
                                        << (download ? ", download" : ", code write"));
        auto drive = AddNvmeMaker(number, kind, mode);
        maker8390::Package p = maker8390::PackageFor(kind);
        p.entries[0].downloadPath = download ? 1 : 0;
        const uint8_t result = Update(number++, kind, mode, WritePackage8390(p));
        const bool downloaded = download && mode != MODE_RST;
        EXPECT_EQ(result, downloaded ? 255 : 0);
        EXPECT_EQ(drive->Version(), Padded(TraitsOf(kind).newVersion));
        EXPECT_EQ(drive->Revision(), TraitsOf(kind).newRevision);
        EXPECT_EQ(drive->runningImage, p.images[0]);
        EXPECT_EQ(progress_.values, (std::vector<int>{10, 50, 80, 100}));
        // Mode 2's download activates the image itself (no second commit follows); the other
        // modes commit slot 1 at once.
        const auto& commits = controllers_.back()->commits;
        if (downloaded) {
          ASSERT_EQ(commits.size(), 1u);
          EXPECT_EQ(commits[0].action, 3);
          if (mode != MODE_NVME) {
            EXPECT_EQ(commits[0].slot, 1);
          }
        }
        if (!downloaded) {
          EXPECT_TRUE(commits.empty());
        }
      }
    }
  }
  const std::string log = LoggedLines();
  EXPECT_NE(log.find("firmware update end..."), std::string::npos);
}

// A drive that cannot activate without a reset is committed for the next reset (action 1), and
// the result asks for the power cycle.
TEST_F(CommandSet8390, CommitWaitsForTheResetWithoutImmediateActivation) {
  auto drive = AddNvmeMaker(0, 11, MODE_NVME_MINI);
  controllers_.back()->activationWithoutReset = false;
  maker8390::Package p = maker8390::PackageFor(11);
  p.entries[0].downloadPath = 1;
  EXPECT_EQ(Update(0, 11, MODE_NVME_MINI, WritePackage8390(p)), 0);
  ASSERT_EQ(controllers_.back()->commits.size(), 1u);
  EXPECT_EQ(controllers_.back()->commits[0].action, 1);
  EXPECT_EQ(drive->Version(), Padded(TraitsOf(11).newVersion));
}

// Kind 10 sends the image in the form its version asks for, whichever form the package holds;
// the 1 to 7 bytes past the last whole block are never changed.
TEST_F(CommandSet8390, Kind10CipherMatrix) {
  struct Row {
    const char* version;
    bool packageEnciphered;
    bool sentEnciphered;
  } rows[] = {
      {"V1.5.0.0", false, true},  {"V1.5.0.0", true, true},  {"2.0.0.0", false, true},
      {"V1.4.0.0", false, false}, {"V1.4.0.0", true, false}, {"0.9.9.9", true, false},
  };
  const std::array<uint8_t, 16> key = maker8390::ImageKey();
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.version << (row.packageEnciphered ? " enc" : " plain"));
    auto drive = AddNvmeMaker(number, 10, MODE_NVME);
    drive->SetVersion(row.version);
    maker8390::Package p = maker8390::PackageFor(10);
    std::memset(p.entries[0].versions + 8, ' ', 8);
    std::memcpy(p.entries[0].versions + 8, row.version, std::min<size_t>(8, strlen(row.version)));
    const std::vector<uint8_t> plain = p.images[0];
    if (row.packageEnciphered) sim::TeaEncipher(p.images[0].data(), p.images[0].size(), key.data());
    ASSERT_EQ(Update(number++, 10, MODE_NVME, WritePackage8390(p)), 0);
    EXPECT_EQ(drive->runningImage, plain);
    const std::vector<uint8_t> expected = [&] {
      std::vector<uint8_t> e = plain;
      if (row.sentEnciphered) sim::TeaEncipher(e.data(), e.size(), key.data());
      return e;
    }();
    // The 0xDD chunks as they went out, assembled by offset.
    std::vector<uint8_t> chunks;
    for (const sim::NvmeVendorCommand& c : controllers_.back()->vendorCommands) {
      if (c.opcode != 0xDD) continue;
      const size_t offset = size_t{c.cdw11} * 4, bytes = (size_t{c.cdw10} + 1) * 4;
      EXPECT_EQ(bytes % 4, 0u);
      if (chunks.size() < offset + bytes) chunks.resize(offset + bytes);
      std::copy_n(c.data.begin(), bytes, chunks.begin() + offset);
    }
    ASSERT_GE(chunks.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), chunks.begin()));
    // 20003 bytes: the last 3 stay as they are, and the word padding is zero.
    EXPECT_EQ(chunks.size(), 20004u);
    EXPECT_EQ(chunks[20003], 0);
    EXPECT_TRUE(std::equal(plain.end() - 3, plain.end(), chunks.begin() + 20000));
  }
}

// The cipher step on its own: the version rule and a 7-byte tail left as it was.
TEST(ImageStep8390, VersionRuleAndTail) {
  struct Row {
    const char* version;
    bool enciphered;
  } rows[] = {{"V1.4.0.0", false}, {"1.5", true},   {"V2.0.0.0", true},
              {"0.9", false},      {"V1.10", true}, {"", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    EXPECT_EQ(CPrivateCMD8390::TakesEncipheredImages(row.version), row.enciphered);
  }
  UseDeviceKeysText("");  // no setting: the built-in key text
  uint8_t image[15];
  std::memcpy(image, "CMFGabcdTAILxyz", 15);
  CPrivateCMD8390::PrepareImage(image, sizeof image, true);
  uint8_t key[16];
  std::memset(key, ' ', 16);
  std::memcpy(key, kDefaultImageKey8390, 12);
  uint8_t expected[15];
  std::memcpy(expected, "CMFGabcdTAILxyz", 15);
  sim::TeaEncipher(expected, 8, key);
  EXPECT_EQ(std::memcmp(image, expected, 15), 0);
  EXPECT_EQ(std::memcmp(image + 8, "TAILxyz", 7), 0);
  // A plain image for a drive that takes plain ones goes unchanged.
  std::memcpy(image, "CMFGabcdTAILxyz", 15);
  CPrivateCMD8390::PrepareImage(image, sizeof image, false);
  EXPECT_EQ(std::memcmp(image, "CMFGabcdTAILxyz", 15), 0);
  UseDeviceKeysText(nullptr);
}

// Which entry a drive takes: the model prefix by kind, the flash-ID pairing of kind 10 (one
// way), the chip total unless the package matches by flash ID alone, the flash name, the
// accepted versions in either item width.
TEST_F(CommandSet8390, EntryChoice) {
  struct Row {
    const char* name;
    uint8_t kind;
    std::function<void(FwPackageEntry&, sim::MakerDrive8390&, uint32_t&)> change;
    bool fits;
  } rows[] = {
      {"kind 10 takes an RV8390F entry", 10,
       [](FwPackageEntry& e, sim::MakerDrive8390&, uint32_t&) {
         std::memcpy(e.modelCode, "RV8390F", 7);
       },
       true},
      {"kind 12 refuses an RV8390 entry", 12,
       [](FwPackageEntry& e, sim::MakerDrive8390&, uint32_t&) {
         std::memset(e.modelCode, 0, 8);
         std::memcpy(e.modelCode, "RV8390", 6);
       },
       false},
      {"kind 10 pairs the newer flash with the older entry", 10,
       [](FwPackageEntry& e, sim::MakerDrive8390& d, uint32_t&) {
         std::memcpy(e.flashId, "2cc30832e600", 12);
         d.SetChips(maker8390::kChips, {0x2C, 0xD3, 0x89, 0x32, 0xE6, 0x00});
       },
       true},
      {"kind 10 never pairs the other way", 10,
       [](FwPackageEntry& e, sim::MakerDrive8390& d, uint32_t&) {
         std::memcpy(e.flashId, "2CD38932E600", 12);
         d.SetChips(maker8390::kChips, {0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00});
       },
       false},
      {"kind 11 has no pairing", 11,
       [](FwPackageEntry& e, sim::MakerDrive8390& d, uint32_t&) {
         std::memcpy(e.flashId, "2CC30832E600", 12);
         d.SetChips(maker8390::kChips, {0x2C, 0xD3, 0x89, 0x32, 0xE6, 0x00});
       },
       false},
      {"flash ID in lower case", 11,
       [](FwPackageEntry& e, sim::MakerDrive8390&, uint32_t&) {
         std::memcpy(e.flashId, "2ca40832a100", 12);
       },
       true},
      {"other chip total", 12,
       [](FwPackageEntry& e, sim::MakerDrive8390&, uint32_t&) { e.chipTotal = 8; }, false},
      {"other chip total, flash ID alone", 12,
       [](FwPackageEntry& e, sim::MakerDrive8390&, uint32_t& only) {
         e.chipTotal = 8;
         only = 1;
       },
       true},
      {"flash name in another case", 11,
       [](FwPackageEntry&, sim::MakerDrive8390& d, uint32_t&) { d.SetFlashName("  bics4\t"); },
       true},
      {"empty flash name", 11,
       [](FwPackageEntry&, sim::MakerDrive8390& d, uint32_t&) { d.SetFlashName("   "); }, false},
      {"flash name not listed", 11,
       [](FwPackageEntry&, sim::MakerDrive8390& d, uint32_t&) { d.SetFlashName("BICS5"); }, false},
      {"no chips counted and none expected", 11,
       [](FwPackageEntry& e, sim::MakerDrive8390& d, uint32_t&) {
         d.SetChips(0, {});
         d.SetGeometry(0, 0, 0, 0);
         e.chipTotal = 0;
         std::memcpy(e.flashId, "000000000000", 12);
       },
       true},
      {"version not accepted", 10,
       [](FwPackageEntry& e, sim::MakerDrive8390&, uint32_t&) { e.versionCount = 1; }, false},
      {"wide version items, blanks cut", 10,
       [](FwPackageEntry& e, sim::MakerDrive8390&, uint32_t&) {
         std::memset(e.versions, 0, sizeof e.versions);
         std::memcpy(e.versions + 16, " v1.5.0.0\t      ", 16);
         e.wideVersions = 1;
       },
       true},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddNvmeMaker(number, row.kind, MODE_NVME);
    maker8390::Package p = maker8390::PackageFor(row.kind);
    row.change(p.entries[0], *drive, p.flashIdOnly);
    const uint8_t result = Update(number++, row.kind, MODE_NVME, WritePackage8390(p));
    EXPECT_EQ(result, row.fits ? 0 : 8);
    drive->Sync();
    EXPECT_EQ(drive->imagesTaken, row.fits ? 1 : 0);
  }
}

// Each failure ends with its code and line, and the drive keeps its firmware.
TEST_F(CommandSet8390, FailuresKeepTheOldFirmware) {
  struct Row {
    const char* name;
    uint8_t kind;
    bool download;
    std::function<void(sim::MakerDrive8390&, sim::NvmeController&, maker8390::Package&)> fault;
    uint8_t result;
    const char* line;
  } rows[] = {
      {"identify", 10, false,
       [](auto&, sim::NvmeController& n, auto&) { n.refusedOpcodes[0x06] = 0x0002; }, 6,
       "Error:IdentifyDevice error.\n"},
      {"information", 11, false,
       [](sim::MakerDrive8390& d, auto&, auto&) {
         d.faults.push_back({.code = 0x00A1, .times = 100});
       },
       6, "Error:Get firmware information error.\n"},
      {"flash ID", 10, false,
       [](sim::MakerDrive8390& d, auto&, auto&) {
         d.faults.push_back({.code = 0x00B1, .times = 100});
       },
       6, "Error:Get flash ID error.\n"},
      {"chip count", 12, false,
       [](sim::MakerDrive8390& d, auto&, auto&) { d.SetGeometry(2, 2, 1, 3); }, 6,
       "Error:Chip total from id(4) not equal chip total from flash param(CE:2 CH:2 ExtCE:1 "
       "Lun:3, total:5)"},
      {"no entry", 10, false,
       [](auto&, auto&, maker8390::Package& p) { p.entries[0].chipTotal = 3; }, 8,
       "Error: 8 update file can not update current fw(Current flashname=B47R_TLC ver=V1.5.0.0,"
       "fwRever=R0000001,id=2CA40832A100, chip=4).\n"},
      {"empty image", 12, false, [](auto&, auto&, maker8390::Package& p) { p.images[0].clear(); },
       8, "Error: 8 update file can not update current fw"},
      {"download", 11, true,
       [](auto&, sim::NvmeController& n, auto&) {
         n.commandFaults.push_back({.opcode = 0x11, .times = 100});
       },
       5, "Error:download code error, "},
      {"commit", 11, true,
       [](auto&, sim::NvmeController& n, auto&) { n.refusedOpcodes[0x10] = 0x0106; }, 5,
       "Error:Fw Commit error.\n"},
      {"0xDD chunk", 10, false,
       [](auto&, sim::NvmeController& n, auto&) {
         n.commandFaults.push_back({.opcode = 0xDD, .skip = 2, .times = 100});
       },
       5, "Error:download code error, VcDownloadCode cmd error, errcode:"},
      {"code write", 12, false,
       [](sim::MakerDrive8390& d, auto&, auto&) {
         d.faults.push_back({.code = 0x0050, .subcode = 0x20, .skip = 1, .times = 100});
       },
       5, "Error:download code error, WriteCode cmd error, errcode:"},
      {"update status", 12, false,
       [](sim::MakerDrive8390& d, auto&, auto&) { d.forcedStatus = 0x3C; }, 5,
       "Error:Update status error, status=0x3C.\n"},
      {"image refused", 12, false,
       [](auto&, auto&, maker8390::Package& p) { p.images[0][5] ^= 0x40; }, 5,
       "Error:Update status error, status=0xA5E1.\n"},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddNvmeMaker(number, row.kind, MODE_NVME_MINI);
    maker8390::Package p = maker8390::PackageFor(row.kind);
    p.entries[0].downloadPath = row.download ? 1 : 0;
    row.fault(*drive, *controllers_.back(), p);
    const std::string before = LoggedLines();
    OpenRunLog();
    const uint8_t result = Update(number++, row.kind, MODE_NVME_MINI, WritePackage8390(p));
    EXPECT_EQ(result, row.result);
    const std::string log = LoggedLines().substr(before.size());
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_NE(log.find("firmware update end..."), std::string::npos);
    EXPECT_EQ(drive->Version(), Padded(TraitsOf(row.kind).version));
    EXPECT_EQ(drive->imagesTaken, 0);
  }
}

// The sector-copy recovery is not there yet: it fails and says so.
TEST(CommandSet8390Recovery, DataRecoverFailsWithItsText) {
  CPrivateCMD8390 command;
  DiskRecord source, target;
  EXPECT_EQ(command.DataRecover(L"x", L"y", source, target, 0, nullptr), 0);
  EXPECT_FALSE(command.GetErrorText().empty());
}

}  // namespace
