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
#include "sim/byte_order.h"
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
      {"activation refused", 2,
       [](auto&, sim::NvmeController* n, Package& p) {
         p.entry.downloadPath = 1;
         n->refusedOpcodes[0x10] = 0x0106;
       },
       5, "Error:download code error, ", true},
      {"update status nonzero after the download", 6,
       [](sim::MakerDrive& d, auto*, Package& p) {
         p.entry.downloadPath = 1;
         d.forcedStatus = 0x77;
       },
       5, "Error:Update status error, updateFW status=0x77.\n", false},
      {"kind 1 downloaded image reports another version", 1,
       [](auto&, auto*, Package& p) {
         p.entry.downloadPath = 1;
         std::memcpy(p.entry.expectedVersion, "V4.4    ", 8);
       },
       5, "Error:Update error, (V4.4    != V4.3    ).\n", false},
      {"kind 1 download path, image 1 refused", 1,
       [](sim::MakerDrive& d, auto*, Package& p) {
         p.entry.downloadPath = 1;
         // Image 2 goes in one piece; the first piece of image 1 is refused.
         d.faults.push_back({.code = 0x0050, .subcode = 0x20, .skip = 1, .times = 100});
       },
       5, "Error:Write code error, updatetype=1.\nError:Update code 1 error.\n", false},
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

// Behind Intel RST an entry marked for the download path goes by the code write all the same.
TEST_F(FirmwareUpdate, IntelRstTakesTheCodeWritePath) {
  auto drive = AddMakerDrive(0, 6, MODE_RST);
  Package p = PackageFor(6);
  p.entry.downloadPath = 1;
  EXPECT_EQ(Update(0, 6, MODE_RST, WritePackage(p)), 0);
  EXPECT_EQ(drive->Version(), maker::Traits(6).newVersion);
  EXPECT_TRUE(nvmes_.back()->commits.empty());
  EXPECT_TRUE(nvmes_.back()->downloads.empty());
  EXPECT_EQ(progress_.values, (std::vector<int>{10, 20, 30, 40, 100}));
}

// A kind-6 drive without an SVN number above 500 never receives code image 1.
TEST_F(FirmwareUpdate, Kind6WithoutSvnGetsNoImage1) {
  for (const char* svn : {"SVN500", "", "SVN"}) {
    SCOPED_TRACE(svn);
    const int number = static_cast<int>(makers_.size());
    auto drive = AddMakerDrive(number, 6, MODE_NVME);
    drive->SetSvnText(svn);
    Package p = PackageFor(6);
    EXPECT_EQ(Update(number, 6, MODE_NVME, WritePackage(p)), 0);
    EXPECT_TRUE(drive->otherCode.empty());
    EXPECT_TRUE(StartsWith(drive->spiCode, p.images[2]));
    EXPECT_EQ(drive->Version(), maker::Traits(6).newVersion);
  }
}

// A kind-1 drive of major version 3 or less reads its private data (four reads of 16 KiB for
// units of 4 AUs of 4 KiB), takes no firmware name and its SPI flag from the folder of the
// firmware's path ("_SPI" as written); with major version 4 it skips the private data and needs
// its name in the entry.
TEST_F(FirmwareUpdate, Kind1VersionDecidesBetweenPrivateDataAndName) {
  struct Row {
    const char* version;
    const char* folder;
    bool nameInEntry;
    uint8_t result;
    size_t privateReads;
  } rows[] = {
      {"V1.0    ", "FW_SPI", false, 0, 4}, {"V3.12   ", "FW_SPI", false, 0, 4},
      {"V1.0    ", "FW_spi", false, 8, 4}, {"V4.2    ", "FW_SPI", true, 0, 0},
      {"V4.2    ", "FW_SPI", false, 8, 0}, {"V12.05  ", "FW_SPI", true, 0, 0},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.version << " " << row.folder);
    auto drive = AddMakerDrive(number, 1, MODE_ATA);
    drive->SetVersion(row.version);
    drive->privateBlock = maker::PrivateData(row.folder);
    Package p = PackageFor(1);
    std::memcpy(p.entry.versions, row.version, 8);
    if (!row.nameInEntry) std::strcpy(p.entry.firmwareNames, "SOMETHING ELSE");
    EXPECT_EQ(Update(number, 1, MODE_ATA, WritePackage(p)), row.result);
    size_t reads = 0;
    for (const sim::VendorExchange& x : drive->vendor->exchanges) {
      if (x.subcode != 0x03) continue;
      EXPECT_EQ(sim::GetLe32(&x.header[8]), 4u * reads);  // the AU index steps by 4
      ++reads;
    }
    EXPECT_EQ(reads, row.privateReads);
    ++number;
  }
}

// The revision of an RV3481 entry by the code-write path is set only when the current version
// is greater than "v2.0    " (ignoring letter case); RV3495 and RV6608 entries set it when it
// differs from the drive's.
TEST_F(FirmwareUpdate, RevisionIsSetByTheEntrysRules) {
  struct Row {
    uint8_t kind;
    const char* version;  // the drive's current one
    const char* imageRevision;
    const char* callerRevision;
    bool written;
  } rows[] = {
      {1, "v2.0    ", "R0IMAGE0", "R1000001", false},
      {1, "v2.01   ", "R0IMAGE0", "R1000001", true},
      {1, "v2.1    ", "R0IMAGE0", "R1000001", true},
      {1, "V2.0    ", "R0IMAGE0", "R1000001", false},
      {2, "V2.1    ", "R0IMAGE0", "R2000003", false},
      {2, "V2.1    ", "R0IMAGE0", "r2000003", false},
      {2, "V2.1    ", "R0IMAGE0", "R1000001", true},
      {6, "V5.0    ", "R0IMAGE0", "R1000001", true},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << int(row.kind) << " " << row.version << " " << row.callerRevision);
    const uint8_t mode = row.kind == 1 ? MODE_ATA : MODE_NVME;
    auto drive = AddMakerDrive(number, row.kind, mode);
    drive->SetVersion(row.version);
    Package p = PackageFor(row.kind);
    const maker::KindTraits& t = maker::Traits(row.kind);
    std::memcpy(p.entry.versions, row.version, 8);
    p.images[0] = sim::MakerFirmwareImage(t.model, t.newVersion, row.imageRevision, 50000);
    EXPECT_EQ(Update(number, row.kind, mode, WritePackage(p), row.callerRevision), 0);
    EXPECT_EQ(drive->Revision(), row.written ? t.newRevision : row.imageRevision);
    EXPECT_EQ(drive->vendor->firmwareRevision.empty(), !row.written);
    ++number;
  }
}

// The pieces of each image by kind: their sizes and update types, the last one the remainder;
// kind 2 in access mode 2 sends every piece at the full piece size, kind 6 sends sector offsets
// and marks the last piece.
TEST_F(FirmwareUpdate, CodeImagesGoInPiecesOfTheirKind) {
  auto kind1 = AddMakerDrive(0, 1, MODE_ATA);
  Package p1 = PackageFor(1);
  ASSERT_EQ(Update(0, 1, MODE_ATA, WritePackage(p1)), 0);
  std::vector<std::pair<int, uint32_t>> pieces;
  for (const sim::CodePiece& c : kind1->vendor->codePieces) {
    EXPECT_EQ(c.value, 0x90040000u);
    EXPECT_EQ(c.second, 0);
    pieces.push_back({c.first, c.bytes});
  }
  // Images 2 (40000 bytes), 1 (70000) and 0 (150000), each piece rounded up to its sectors.
  const std::vector<std::pair<int, uint32_t>> want1 = {
      {2, 40448}, {0, 49152}, {0, 20992}, {1, 16384}, {1, 16384}, {1, 16384}, {1, 16384},
      {1, 16384}, {1, 16384}, {1, 16384}, {1, 16384}, {1, 16384}, {1, 2560}};
  EXPECT_EQ(pieces, want1);

  auto kind2 = AddMakerDrive(1, 2, MODE_NVME);
  ASSERT_EQ(Update(1, 2, MODE_NVME, WritePackage(PackageFor(2))), 0);
  pieces.clear();
  for (const sim::CodePiece& c : kind2->vendor->codePieces) pieces.push_back({c.first, c.bytes});
  std::vector<std::pair<int, uint32_t>> want2 = {{2, 16384}, {2, 16384}, {2, 16384},
                                                 {0, 32768}, {0, 32768}, {0, 32768}};
  for (int i = 0; i < 10; ++i) want2.push_back({1, 16384});
  EXPECT_EQ(pieces, want2);

  AddMakerDrive(2, 6, MODE_NVME);
  ASSERT_EQ(Update(2, 6, MODE_NVME, WritePackage(PackageFor(6))), 0);
  struct Sent {
    uint32_t bytes, sectorOffset, type, last;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent;
  for (const sim::NvmeVendorCommand& c : nvmes_.back()->vendorCommands)
    if (c.opcode == 0xC1)
      sent.push_back({c.cdw10 * 4, c.cdw13 & 0xFFFF, (c.cdw13 >> 16) & 7, c.cdw13 >> 31});
  const std::vector<Sent> want6 = {
      {65536, 0, 2, 0}, {65536, 128, 2, 0}, {18928, 256, 2, 1},  // image 0, 150000 bytes
      {65536, 0, 1, 0}, {4464, 128, 1, 1},                       // image 1, 70000 bytes
      {40000, 0, 2, 1},                                          // image 2
  };
  EXPECT_TRUE(sent == want6) << sent.size();
}

// The private data by flash geometry: units of word 20 x word 2 bytes read with the 16-byte
// parameter (byte 32 set), of word 12 x word 6 with the 12-byte one (byte 32 zero), as many as
// 51816 bytes need; a unit of no bytes, an area without "RIIt", data without "DIRP" or with
// another magic word is refused.
TEST_F(FirmwareUpdate, PrivateDataByGeometry) {
  struct Row {
    const char* name;
    uint8_t byte32;
    uint16_t unitWord, countWord;  // words 20 and 2, or 12 and 6
    std::function<void(sim::MakerDrive&)> spoil;
    int result;
    size_t reads;
  } rows[] = {
      {"A, 16 KiB units", 1, 4096, 4, nullptr, 1, 4},
      {"A, one unit of 51816 bytes", 1, 12954, 4, nullptr, 1, 1},
      {"B, 16 KiB units", 0, 8192, 2, nullptr, 1, 4},
      {"unit of no bytes", 1, 0, 4, nullptr, 0, 0},
      {"area without its mark", 1, 4096, 4, [](sim::MakerDrive& d) { d.privateArea[5] = 0; }, 0, 0},
      {"data without its mark", 1, 4096, 4, [](sim::MakerDrive& d) { d.privateBlock[0] = 'X'; }, 0,
       1},
      {"another magic word", 1, 4096, 4, [](sim::MakerDrive& d) { d.privateBlock[6168] ^= 1; }, 0,
       4},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddMakerDrive(number, 1, MODE_ATA);
    uint8_t param[512] = {};
    param[32] = row.byte32;
    sim::PutLe16(param + (row.byte32 ? 20 : 12), row.unitWord);
    sim::PutLe16(param + (row.byte32 ? 2 : 6), row.countWord);
    drive->auBytes = row.unitWord;
    if (row.spoil) row.spoil(*drive);
    platform::UniqueHandle disk(platform::OpenDevice(
        (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    uint8_t spi = 9;
    EXPECT_EQ(CPrivateCMD3481::ReadPrivateData(
                  param, &spi, MakeDeviceRef(disk.Get(), MakePortType(MODE_ATA, 1))),
              row.result);
    EXPECT_EQ(spi, row.result ? 1 : 9);  // untouched when refused
    size_t reads = 0;
    for (const sim::VendorExchange& x : drive->vendor->exchanges) reads += x.subcode == 0x03;
    EXPECT_EQ(reads, row.reads);
    ++number;
  }
}

}  // namespace
