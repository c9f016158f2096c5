// Controller kind 4 over its simulated SATA drive: the probe's authorization and table check
// with the enciphered debug dump, and the firmware update (PHY block, code pieces, status
// polls, the information block) with each failure's code and line.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "drivelib/key_settings.h"
#include "drivelib/port.h"
#include "drives/command_set_probe.h"
#include "drives/disk_records.h"
#include "drives/private_cmd_4837.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "sim/kind4_drive.h"
#include "sim/tea.h"
#include "tests/drives/maker_drives.h"

namespace {

constexpr char kKeys[] =
    "PackageDes = 13 34 57 79 9B BC DF F1\n"
    "Kind4DumpKey = 54 65 73 74 44 75 6D 70 4B 65 79 5F 30 31 32 20\n";
// The same 16 bytes as the Kind4DumpKey setting above: the probe enciphers with the setting and
// the test deciphers with this copy, so the two must change together.
constexpr uint8_t kDumpKey[16] = {'T', 'e', 's', 't', 'D', 'u', 'm', 'p',
                                  'K', 'e', 'y', '_', '0', '1', '2', ' '};
constexpr char kVersion[] = "V1.27";
constexpr char kNewVersion[] = "V1.28   ";
constexpr char kName[] = "HW37FW_Z";
constexpr char kNewRevision[] = "R4000002";
constexpr std::array<uint8_t, 6> kChip = {0x2C, 0x84, 0x64, 0x54, 0xA9, 0x00};

TEST(Kind4Checks, PhyBlockAndVersionCondition) {
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), "YHPS", 4);
  int sum = 0;
  // Byte 4 stays 0 in this pass so that it can balance the sum afterwards. The tag gives 324 and
  // the fill 506, together 830, which is 62 modulo 256. Byte 4 then becomes (55 - 62 + 256) % 256
  // = 249, and 1079 modulo 256 is 55, or 0x37.
  for (size_t i = 0; i < 511; ++i) {
    if (i >= 4) block[i] = static_cast<uint8_t>(i == 4 ? 0 : (i % 3));
    sum += block[i];
  }
  // Make the first 511 bytes sum to 0x37: then byte 511 must be 0xC9.
  block[4] = static_cast<uint8_t>(block[4] + (0x37 - sum % 256 + 256) % 256);
  // 0x37 + 0xC9 = 0x100, so the 512 bytes sum to 0 modulo 256, as the check requires; with 0xC8
  // they leave 0xFF.
  block[511] = 0xC9;
  EXPECT_TRUE(Kind4PhyBlockSound(block.data(), block.size()));
  block[511] = 0xC8;
  EXPECT_FALSE(Kind4PhyBlockSound(block.data(), block.size()));
  block[511] = 0xC9;
  EXPECT_FALSE(Kind4PhyBlockSound(block.data(), 511));
  block[0] = 'X';
  EXPECT_FALSE(Kind4PhyBlockSound(block.data(), block.size()));

  // The PHY block is taken from just above V1.26. Parts compare as numbers: V1.9 is refused
  // because 9 is less than 26, although it sorts after V1.26 as text, and V1.26.1 passes through
  // its extra part.
  const struct {
    const char* version;
    bool phy;
  } versions[] = {{"V1.27", true}, {"V1.26.1", true}, {"V2.0", true}, {"V1.26", false},
                  {"V1.9", false}, {"V0.99", false},  {"", false}};
  for (const auto& v : versions) EXPECT_EQ(Kind4VersionTakesPhy(v.version), v.phy) << v.version;
}

class Kind4 : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    UseDeviceKeysText(kKeys);
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    DiscoveryTest::TearDown();
  }
  // The first call creates the SATA adapter and later calls reuse it, so one test can add several
  // drives under different numbers.
  std::shared_ptr<sim::Kind4Drive> AddDrive(int number) {
    if (adapter_ < 0) adapter_ = AddAdapter(discovery::kBusSata);
    auto sata = AddSataDisk(number, adapter_, "Vunko H4 256GB");
    satas_.push_back(sata);
    auto drive = sim::Kind4Drive::OnSata(sata);
    drive->SetVersion(kVersion);
    drive->SetName(kName);
    // The chip total is the product of these three bytes, 2 * 2 * 1 = 4, and must equal the count
    // given to SetChips. With cdt[1] = 3 it becomes 6 and the update ends with code 6.
    drive->cdt[0] = 2, drive->cdt[1] = 2, drive->cdt[3] = 1;
    drive->SetChips(4, kChip);
    drives_.push_back(drive);
    return drive;
  }
  struct Package {
    FwPackageEntry entry{};
    std::vector<uint8_t> image, phy;
  };
  static Package PackageForDrive(size_t imageSize = 150000) {
    Package p;
    // The drive's name stands second and in small letters, so a match needs a search through the
    // list that ignores case. sizeof copies the terminating null too.
    const char names[] = "OTHER;hw37fw_z";
    std::memcpy(p.entry.firmwareNames, names, sizeof names);
    std::memcpy(p.entry.revisionToSet, kNewRevision, 8);
    std::memcpy(p.entry.modelCode, "HW4837", 6);
    std::memcpy(p.entry.flashId, "2C846454A900", 12);
    std::memcpy(p.entry.versions, "v1.27   ", 8);
    p.entry.versionCount = 1;
    p.entry.chipTotal = 4;
    p.entry.phyPresent = 1;
    p.image = sim::Kind4FirmwareImage(kNewVersion, "R4IMAGE0", imageSize);
    p.phy.assign(512, 0);
    std::memcpy(p.phy.data(), "YHPS", 4);
    // These bytes count up and wrap at 256. With the tag they sum to 63 modulo 256, so byte 511
    // becomes 193 (0xC1) and the sector sums to 0, as Kind4PhyBlockSound requires.
    for (size_t i = 4; i < 511; ++i) p.phy[i] = static_cast<uint8_t>(i);
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + p.phy[i]);
    p.phy[511] = static_cast<uint8_t>(0 - sum);
    return p;
  }
  // An empty part is left out of the file, which is how the row for an entry without code gets its
  // package. The path is fixed, so a package must be used before the next Write.
  std::wstring Write(const Package& p) const {
    PackageBuilder b;
    b.AddEntry() = p.entry;
    if (!p.image.empty()) b.AddImage(0, 0, p.image);
    if (!p.phy.empty()) b.AddImage(0, 1, p.phy);
    const std::vector<uint8_t> file = b.File(maker::kPackageKey);
    const std::wstring path = ExeDir() + L"update.pkg";
    WriteBytes(path, std::string(file.begin(), file.end()));
    return path;
  }
  platform::UniqueHandle Open(int number) {
    platform::UniqueHandle disk(platform::OpenDevice(
        (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_TRUE(disk.Valid());
    return disk;
  }
  // The handle closes on return, so callers may look at the type of record.command and delete it,
  // but must not send anything through this device reference.
  int Probe(int number, DiskRecord& record) {
    platform::UniqueHandle disk = Open(number);
    record.driveNumber = number;
    record.accessMode = MODE_ATA;
    DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(MODE_ATA));
    return ProbeCommandSet(record, dev);
  }
  // The default revision differs from the package's kNewRevision, so the update has an information
  // block to write. A test that wants none puts R4000001 into the entry.
  uint8_t Update(int number, const std::wstring& package, const char* revision = "R4000001") {
    platform::UniqueHandle disk = Open(number);
    DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(MODE_ATA, 4));
    // The drive speaks only once authorized, as after the probe.
    EXPECT_EQ(CPrivateCMD4837::CmdAuth(dev), 1);
    CPrivateCMD4837 command;
    progress_ = {};
    return command.UpdateFw(dev, package.c_str(), revision, &progress_, number);
  }

  int adapter_ = -1;
  std::vector<std::shared_ptr<sim::SataDrive>> satas_;
  std::vector<std::shared_ptr<sim::Kind4Drive>> drives_;
  RecordedProgress progress_;
};

// The probe: accepted with kind 4 after the TEA response; "dbg.dat" deciphers under the test key
// to the table and the flash-ID sector, also for a table without "CONF", which is refused.
TEST_F(Kind4, ProbeAuthorizesChecksTheTableAndDumpsIt) {
  for (bool conf : {true, false}) {
    SCOPED_TRACE(conf ? "CONF" : "no CONF");
    const int number = conf ? 0 : 1;
    auto drive = AddDrive(number);
    if (!conf) drive->cdt[4090] = 'X';
    DiskRecord record{};
    EXPECT_EQ(Probe(number, record), conf ? 1 : 0);
    // Holds in both passes: authorization comes before the table check, so the second drive is
    // refused for its table.
    EXPECT_TRUE(drive->authorized);
    if (conf) {
      EXPECT_EQ(record.controllerKind, 4);
      EXPECT_NE(dynamic_cast<CPrivateCMD4837*>(record.command), nullptr);
    }
    delete record.command;
    std::string dump = ReadBytes(LogDir() + L"dbg.dat");
    // 4096 bytes of table and the 512-byte flash-ID sector. ASSERT stops here because the
    // comparisons below rely on that length. The same size in the second pass shows that the dump
    // is replaced, not appended to.
    ASSERT_EQ(dump.size(), 4608u);
    std::vector<uint8_t> plain(dump.begin(), dump.end());
    sim::TeaDecipher(plain.data(), plain.size(), kDumpKey);
    EXPECT_TRUE(std::equal(drive->cdt.begin(), drive->cdt.end(), plain.begin()));
    EXPECT_TRUE(std::equal(drive->flashId.begin(), drive->flashId.end(), plain.begin() + 4096));
  }
  EXPECT_NE(LoggedLines().find("CDT error\n"), std::string::npos);
}

TEST_F(Kind4, ProbeRefusesAWrongResponse) {
  auto drive = AddDrive(0);
  drive->acceptsResponses = false;
  DiskRecord record{};
  EXPECT_EQ(Probe(0, record), 0);
  EXPECT_NE(LoggedLines().find("Cmd auth error, err="), std::string::npos);
}

// The whole update: PHY block, the pieces with their LBA values, the polls, the information
// block with the entry's revision.
TEST_F(Kind4, UpdateWritesPhyCodeAndRevision) {
  auto drive = AddDrive(0);
  // 132072 bytes make two pieces of 65536 and a tail of 1000. The LBA holds the number of pieces
  // in its upper byte and the index in its lower one, so the last of three is 0x302.
  Package p = PackageForDrive(131072 + 1000);
  EXPECT_EQ(Update(0, Write(p)), 0);
  EXPECT_EQ(drive->Version(), kNewVersion);
  EXPECT_EQ(drive->revision, kNewRevision);
  EXPECT_EQ(drive->imagesTaken, 1);
  EXPECT_EQ(drive->phyBlock, p.phy);
  // Three pieces: 0x300, 0x301 at 128 sectors, the tail of 1000 bytes as 2 whole sectors.
  EXPECT_EQ(drive->pieces,
            (std::vector<std::pair<uint32_t, uint16_t>>{{0x300, 128}, {0x301, 128}, {0x302, 2}}));
  // The tail travels as 1024 bytes, so the drive may hold 24 bytes more than the image, and the
  // loop below requires such padding to be zero.
  ASSERT_GE(drive->runningImage.size(), p.image.size());
  EXPECT_TRUE(std::equal(p.image.begin(), p.image.end(), drive->runningImage.begin()));
  for (size_t i = p.image.size(); i < drive->runningImage.size(); ++i)
    EXPECT_EQ(drive->runningImage[i], 0);
  ASSERT_EQ(drive->infoBlock.size(), 512u);
  EXPECT_EQ(drive->infoBlock[122], 0);
  EXPECT_EQ(drive->infoBlock[0], drive->cdt[128]);
  // Two status polls move the bar by 8 each, and success sets it to 100.
  EXPECT_EQ(progress_.values, (std::vector<int>{8, 16, 100}));
  EXPECT_EQ(LoggedLines().find("Error"), std::string::npos) << LoggedLines();
}

TEST_F(Kind4, ImageOfTwoFullPiecesUsesLba0x200And0x201) {
  auto drive = AddDrive(0);
  // Exactly 2 * 65536 bytes, so no empty third piece may follow.
  Package p = PackageForDrive(131072);
  // The package still carries the PHY block; the cleared flag is what keeps it from being written.
  p.entry.phyPresent = 0;
  // The same revision as Update passes for the drive, so no information block is due.
  std::memcpy(p.entry.revisionToSet, "R4000001", 8);
  EXPECT_EQ(Update(0, Write(p)), 0);
  EXPECT_EQ(drive->pieces,
            (std::vector<std::pair<uint32_t, uint16_t>>{{0x200, 128}, {0x201, 128}}));
  EXPECT_TRUE(drive->phyBlock.empty());
  EXPECT_TRUE(drive->infoBlock.empty());
}

enum PackageFile { kWritten, kGarbage };

TEST_F(Kind4, EachFailureEndsWithItsCode) {
  // inject runs before the package is written and can alter the drive or the package. The log is
  // searched for line as a substring, which stops where a varying error number follows.
  // oldFirmware is false for the one row that fails after the drive has taken the image.
  struct Row {
    const char* name;
    std::function<void(sim::Kind4Drive&, Package&)> inject;
    uint8_t code;
    const char* line;
    bool oldFirmware = true;
    int file = kWritten;
  };
  // Apart from its one defect, a row's drive and package are good. In the row with more than 256
  // pieces, 256 * 65536 + 1 bytes need 257, and index 256 would no longer fit the LBA's lower
  // byte.
  const Row rows[] = {
      {"package not a package", [](auto&, auto&) {}, 1, "Error:1 Read Update file error.\n", true,
       kGarbage},
      {"table without CONF", [](sim::Kind4Drive& d, auto&) { d.cdt[4088] = 0; }, 6,
       "Error:Get Config data table error, errcode="},
      {"flash ID unreadable", [](sim::Kind4Drive& d, auto&) { d.refusedFeatures = 0xB1; }, 6,
       "Error:Get flash ID error.\n"},
      {"chip totals differ", [](sim::Kind4Drive& d, auto&) { d.cdt[1] = 3; }, 6,
       "Error:Chip total from id(4) not equal chip total from flash param(CE:3 CH:2 VLun:1, "
       "total:6)"},
      {"no entry fits the flash ID", [](auto&, Package& p) { p.entry.flashId[0] = '3'; }, 8,
       "Error: 8 update file can not update current fw(Current fname=HW37FW_Z ver=V1.27   ,"
       "fwRever=R4000001, flashid=2C846454A900, chip=4).\n"},
      {"entry without code", [](auto&, Package& p) { p.image.clear(); }, 8,
       "update file can not update current fw"},
      {"PHY block summing wrong", [](auto&, Package& p) { p.phy[100] ^= 1; }, 5,
       "Error:PHY Paramter from PKG is not right.\n"},
      {"PHY block shorter than a sector", [](auto&, Package& p) { p.phy.resize(500); }, 5,
       "Error:PHY Paramter from PKG is not right.\n"},
      {"PHY write refused", [](sim::Kind4Drive& d, auto&) { d.refusedFeatures = 0x97; }, 5,
       "Error:write PHY Paramter cmd error, errcode="},
      {"code piece refused", [](sim::Kind4Drive& d, auto&) { d.refusedFeatures = 0x8C; }, 5,
       "Error:Update Fw code error, errcode="},
      {"drive reports failure", [](sim::Kind4Drive& d, auto&) { d.finalError = 0x5A; }, 5,
       "Error:Update Fw code update status is Failed, FinalErrCode=0x5AError:Update code 0 "
       "error.\n"},
      {"more than 256 pieces", [](auto&, Package& p) { p.image.resize(256 * 65536 + 1); }, 5,
       "Error:Update code 0 error.\n"},
      {"information block refused", [](sim::Kind4Drive& d, auto&) { d.refusedFeatures = 0xAC; }, 9,
       "Error:UpdateFwInfo error after update Fw, errcode=", false},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddDrive(number);
    Package p = PackageForDrive();
    row.inject(*drive, p);
    // The log grows from row to row. Its length here marks where this row's text begins, so that
    // an earlier row's line cannot satisfy the search.
    const std::string before = LoggedLines();
    OpenRunLog();
    std::wstring path = Write(p);
    if (row.file == kGarbage) WriteBytes(path, std::string(4096, 'x'));
    EXPECT_EQ(Update(number, path), row.code);
    const std::string log = LoggedLines().substr(before.size());
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_NE(log.find("firmware update end...\n"), std::string::npos);
    ASSERT_FALSE(progress_.values.empty());
    EXPECT_EQ(progress_.values.back(), 0);
    EXPECT_EQ(drive->imagesTaken, row.oldFirmware ? 0 : 1);
    // The piece count must be refused before the first piece is sent, not when the index runs
    // over.
    if (std::string(row.name) == "more than 256 pieces") {
      EXPECT_TRUE(drive->pieces.empty());
    }
    ++number;
  }
}

// A drive that stays busy: polled once a second, the bar stops at 96, and after the bound the
// update fails on its own line.
TEST_F(Kind4, BusyStatusTimesOut) {
  auto drive = AddDrive(0);
  // Far more busy answers than the update polls for, so it ends through its own bound.
  drive->busyPolls = 100000;
  Package p = PackageForDrive();
  EXPECT_EQ(Update(0, Write(p)), 5);
  std::vector<int> expected;
  // Twelve values, 8 to 96, as the next step would be 104. Later polls add no further value, and
  // the failure then sets 0.
  for (int percent = 8; percent < 100; percent += 8) expected.push_back(percent);
  expected.push_back(0);
  EXPECT_EQ(progress_.values, expected);
  EXPECT_NE(LoggedLines().find("Error:Update Fw code update status time out"), std::string::npos);
  EXPECT_EQ(drive->imagesTaken, 0);
}

}  // namespace
