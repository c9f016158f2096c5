// Controller kind 5 over the simulated "TambroPlus" drive: the probe's check, the header stamp,
// and the firmware update that ends with the package's firmware and revision, or, for each
// failure, with its code while the drive keeps what it had.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "drivelib/key_settings.h"
#include "drivelib/port.h"
#include "drives/command_set_probe.h"
#include "drives/disk_records.h"
#include "drives/private_cmd_4865.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "sim/byte_order.h"
#include "sim/tambro_drive.h"
#include "tests/drives/maker_drives.h"

namespace {

// The tests' model key, package key and stamp constant.
constexpr char kKeys[] =
    "TambroPlus = 505152535455565758595A5B5C5D5E5F\n"
    "PackageDes = 13 34 57 79 9B BC DF F1\n"
    "Kind5Stamp = 34 12\n";
// The Kind5Stamp setting read low byte first: 34 12 is 0x1234. AddDrive gives the simulated drive
// the same value, so the setting and this constant must change together.
constexpr uint16_t kStamp = 0x1234;
constexpr char kVersion[] = "T5V1.00 ";
constexpr char kNewVersion[] = "T5V1.10 ";
constexpr char kName[] = "TB5FW_X";
constexpr char kOldRevision[] = "R5000001";
constexpr char kNewRevision[] = "R5000002";
// 31 December 2026, 23:59:59 UTC.
constexpr int64_t kLastSecondOf2026 = 1798761599;

class Kind5 : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    UseDeviceKeysText(kKeys);
    // The clock is given both as a date and as Unix seconds, which must name the same instant. At
    // the last second of the year, a conversion that ran even one second ahead would stamp 2027
    // and fail the year check.
    io_->SetNow({2026, 12, 31, 23, 59, 59}, kLastSecondOf2026);
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    DiscoveryTest::TearDown();
  }

  std::shared_ptr<sim::TambroDrive> AddDrive(int number, uint8_t mode = MODE_NVME) {
    if (adapter_ < 0) adapter_ = AddAdapter(discovery::kBusNvme);
    auto nvme = mode == MODE_RST
                    ? io_->AddNvmeDisk(
                          number, {.storageStack = false, .rst = true, .scsiPort = 3, .pathId = 1})
                    : io_->AddNvmeDisk(number);
    nvme->SetModel("Vunko T5 1TB");
    nvme->SetSerial("T5" + std::to_string(number));
    Tree().PlaceDisk(number, {.adapter = adapter_,
                              .interfacePath = discovery::DiskInterfacePath(number),
                              .capacityBytes = 1ull << 38});
    auto drive = sim::TambroDrive::OnNvme(nvme);
    drive->SetModel("TambroPlus");
    drive->SetVersion(kVersion);
    drive->SetName(kName);
    drive->SetRevision(kOldRevision);
    drive->stamp = kStamp;
    // The 16 bytes 0x50 to 0x5F repeat the TambroPlus setting. Authorization rests on both sides
    // holding the same key.
    for (int i = 0; i < 16; ++i) drive->vendor->modelKey[i] = static_cast<uint8_t>(0x50 + i);
    nvmes_.push_back(nvme);
    drives_.push_back(drive);
    return drive;
  }

  struct Package {
    FwPackageEntry entry{};
    std::vector<uint8_t> image;
  };
  static Package PackageForDrive() {
    Package p;
    // The name stands in the middle, so the match has to split the list at a semicolon on both
    // sides. The copy includes the terminating null, which ends the list.
    const std::string names = std::string("OTHER;") + kName + ";MORE";
    std::memcpy(p.entry.firmwareNames, names.c_str(), names.size() + 1);
    std::memcpy(p.entry.revisionToSet, kNewRevision, 8);
    std::memcpy(p.entry.modelCode, "QNV4865A", 8);
    // Versions lie in slots of eight bytes, padded with blanks and without a terminator. The first
    // does not fit the drive and the second does, in small letters, so the search has to go past
    // the first slot and ignore case.
    std::memcpy(p.entry.versions, "T5V0.90 ", 8);
    std::memcpy(p.entry.versions + 8, "t5v1.00 ", 8);
    p.entry.versionCount = 2;
    p.image = sim::TambroFirmwareImage(kNewVersion, kNewRevision, 90000);
    return p;
  }
  std::wstring Write(const Package& p) const {
    PackageBuilder b;
    b.AddEntry() = p.entry;
    if (!p.image.empty()) b.AddImage(0, 0, p.image);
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

  // The helper sends no authorization first: the download works without one, and the update asks
  // for it when it writes the revision. A drive that refuses authorization therefore still ends
  // with the new firmware, and with code 9.
  uint8_t Update(int number, const std::wstring& package, const char* revision = kOldRevision) {
    platform::UniqueHandle disk = Open(number);
    CPrivateCMD4865 command;
    progress_ = {};
    return command.UpdateFw(MakeDeviceRef(disk.Get(), MakePortType(MODE_NVME, 5)), package.c_str(),
                            revision, &progress_, number);
  }

  int adapter_ = -1;
  std::vector<std::shared_ptr<sim::NvmeController>> nvmes_;
  std::vector<std::shared_ptr<sim::TambroDrive>> drives_;
  RecordedProgress progress_;
};

// The probe gives the drive CPrivateCMD4865 and kind 5; another model text, a refused
// authorization or an access mode the kind is never reached in leave it unsupported.
TEST_F(Kind5, ProbeTakesOnlyTheTambroDrive) {
  struct Row {
    const char* name;
    uint8_t mode;
    std::function<void(sim::TambroDrive&)> change;
    bool taken;
  } rows[] = {
      {"TambroPlus over NVMe", MODE_NVME, [](sim::TambroDrive&) {}, true},
      {"model text in small letters", MODE_NVME,
       [](sim::TambroDrive& d) { d.SetModel("tambroplus"); }, true},
      {"another model", MODE_NVME, [](sim::TambroDrive& d) { d.SetModel("TambroLite"); }, false},
      {"authorization refused", MODE_NVME,
       [](sim::TambroDrive& d) { d.vendor->acceptsResponses = false; }, false},
      {"behind Intel RST", MODE_RST, [](sim::TambroDrive&) {}, false},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddDrive(number, row.mode);
    row.change(*drive);
    DiskRecord record{};
    record.driveNumber = number;
    record.accessMode = row.mode;
    platform::UniqueHandle disk = Open(number);
    DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(row.mode));
    const int probed = ProbeCommandSet(record, dev);
    if (row.taken) {
      EXPECT_EQ(probed, 1);
      EXPECT_EQ(record.controllerKind, 5);
      EXPECT_NE(dynamic_cast<CPrivateCMD4865*>(record.command), nullptr);
    } else {
      // Another command set later in the probe may still take the drive (behind Intel RST the
      // kind-14 set takes any accepted model code), but never as kind 5.
      EXPECT_EQ(dynamic_cast<CPrivateCMD4865*>(record.command), nullptr);
      EXPECT_NE(record.controllerKind, 5);
    }
    // Runs for the refused rows too, since another command set may have put its own object here.
    delete record.command;
    record.command = nullptr;
    ++number;
  }
}

// The packed date and time word: each field in its bits, 29 and 30 always set, 28 and 31 kept
// from the image; the stamp of the last second of a year, and of a leap day.
TEST(Kind5Stamp, HeaderFieldsFromTheUtcClock) {
  struct Row {
    const char* name;
    int64_t unixTime;
    // The header word before stamping. The row with all ones shows that old date bits are replaced
    // rather than combined with the new ones.
    uint32_t previous;
    uint16_t year;
    // Month starts at bit 0, day at 5, hour at 10, minute at 16 and second at 22. The first row
    // gives 0x6EFB5FEC; the second, from all ones, gives 0xFEFB5FEC because bits 28 and 31
    // survive. The leap day is 2 | 29 << 5 = 0x3A2 below the flag bits.
    uint32_t word;
  } rows[] = {
      {"31 December 23:59:59, image word 0", kLastSecondOf2026, 0, 2026,
       12 | 31 << 5 | 23 << 10 | 59 << 16 | 59u << 22 | 3u << 29},
      {"same second, image word all ones", kLastSecondOf2026, 0xFFFFFFFF, 2026,
       12 | 31 << 5 | 23 << 10 | 59 << 16 | 59u << 22 | 0xFu << 28},
      {"29 February 2024 00:00:00", 1709164800, 0x10000000, 2024, 2 | 29 << 5 | 0x7u << 28},
      {"1 January 1970", 0, 0x80000000, 1970, 1 | 1 << 5 | 0xEu << 28},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t header[44] = {0xD8, 0xC7, 0x7C, 0x8D};
    // Filler in bytes 4 to 39, so that a byte the stamp leaves unwritten shows up as 0xEE in the
    // checks below.
    std::memset(header + 4, 0xEE, 36);
    sim::PutLe32(header + 40, row.previous);
    StampKind5Header(header, kStamp, row.unixTime);
    EXPECT_EQ(sim::GetLe32(header), 0x8D7CC7D8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header + 4)), "SSDWrenlow-v6.0.8.1");
    // The text takes 19 characters, bytes 4 to 22, in a field of 32. Bytes 23 to 35 must be
    // cleared, and the zero at 23 also ends the string read above.
    for (int i = 4 + 19; i < 36; ++i) EXPECT_EQ(header[i], 0) << i;
    EXPECT_EQ(sim::GetLe16(header + 36), kStamp);
    EXPECT_EQ(sim::GetLe16(header + 38), row.year);
    EXPECT_EQ(sim::GetLe32(header + 40), row.word);
  }
}

// The whole update: the drive checks the stamped header, runs the image, reports its version
// and the entry's revision; the bar goes 10, 50, 80, 100. With the entry's revision the drive
// already reports, no revision is written.
TEST_F(Kind5, UpdateStampsSendsAndSetsTheRevision) {
  for (bool sameRevision : {false, true}) {
    SCOPED_TRACE(sameRevision ? "revision already the entry's" : "revision changed");
    const int number = sameRevision ? 1 : 0;
    auto drive = AddDrive(number);
    Package p = PackageForDrive();
    // Equal to kOldRevision, which Update passes as the drive's revision, so the update finds
    // nothing to change.
    if (sameRevision) std::memcpy(p.entry.revisionToSet, "R5000001", 8);
    EXPECT_EQ(Update(number, Write(p)), 0);
    EXPECT_EQ(drive->Version(), kNewVersion);
    EXPECT_EQ(drive->imagesTaken, 1);
    // The image brings kNewRevision; the revision write (or none) decides what is reported.
    EXPECT_EQ(drive->Revision(), kNewRevision);
    EXPECT_EQ(drive->vendor->firmwareRevision.empty(), sameRevision);
    ASSERT_EQ(drive->runningImage.size(), p.image.size());
    // The first 44 bytes are the header, which the update stamps before sending, so they are left
    // out of the comparison with the package's image.
    EXPECT_TRUE(std::equal(p.image.begin() + 44, p.image.end(), drive->runningImage.begin() + 44));
    EXPECT_EQ(sim::GetLe16(&drive->lastHeader[38]), 2026);
    EXPECT_EQ(progress_.values, (std::vector<int>{10, 50, 80, 100}));
  }
  const std::string log = LoggedLines();
  EXPECT_NE(log.find("firmware update end...\n"), std::string::npos);
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

// The revision the entry sets differs from the image's: the drive ends with the entry's.
TEST_F(Kind5, EntrysRevisionIsWrittenAfterTheImage) {
  auto drive = AddDrive(0);
  Package p = PackageForDrive();
  // Differs from the old revision and from the image's R5000002, so the result can come from the
  // revision write alone.
  std::memcpy(p.entry.revisionToSet, "R5000009", 8);
  EXPECT_EQ(Update(0, Write(p)), 0);
  EXPECT_EQ(drive->Revision(), "R5000009");
  EXPECT_EQ(drive->Version(), kNewVersion);
}

enum PackageFile { kWritten, kGarbage, kMissing };

// Each failure: its code and run-log line, the bar back at 0; before the download the drive
// keeps its firmware.
TEST_F(Kind5, EachFailureEndsWithItsCode) {
  struct Row {
    const char* name;
    std::function<void(sim::TambroDrive&, sim::NvmeController&, Package&)> inject;
    uint8_t code;
    const char* line;
    bool oldFirmware;
    int file = kWritten;
  };
  // Blanks are trimmed from the logged name, so 32 of them print as nothing, while the version
  // keeps its padding. An image of 40 bytes is four short of its 44-byte header and is refused
  // like one with a wrong tag. Opcode 0x11 is the NVMe Firmware Image Download command.
  const Row rows[] = {
      {"package not a package", [](auto&, auto&, auto&) {}, 1, "Error:1 Read Update file error.\n",
       true, kGarbage},
      {"package missing", [](auto&, auto&, auto&) {}, 2, "Error:2 Read Update file error.\n", true,
       kMissing},
      {"information unreadable", [](sim::TambroDrive& d, auto&, auto&) { d.infoUnreadable = true; },
       6, "Error:Get firmware information error.\n", true},
      {"name of 32 blanks",
       [](sim::TambroDrive& d, auto&, auto&) { d.SetName(std::string(32, ' ')); }, 8,
       "Error: 8 update file can not update current fw(Current flashname= ver=T5V1.00 ,"
       "fwRever=R5000001).\n",
       true},
      {"name not in the list", [](sim::TambroDrive& d, auto&, auto&) { d.SetName("TB5FW_Y"); }, 8,
       "Error: 8 update file can not update current fw(Current flashname=TB5FW_Y ver=T5V1.00 ,"
       "fwRever=R5000001).\n",
       true},
      {"no accepted version", [](sim::TambroDrive& d, auto&, auto&) { d.SetVersion("T5V1.01"); }, 8,
       "update file can not update current fw", true},
      {"another model code",
       [](auto&, auto&, Package& p) { std::memcpy(p.entry.modelCode, "Qnv4866 ", 8); }, 8,
       "update file can not update current fw", true},
      {"image without the tag", [](auto&, auto&, Package& p) { p.image[0] ^= 1; }, 8,
       "Error: 8 update file tag not right.\n", true},
      {"image shorter than its header", [](auto&, auto&, Package& p) { p.image.resize(40); }, 8,
       "Error: 8 update file tag not right.\n", true},
      {"download fails",
       [](auto&, sim::NvmeController& n, auto&) { n.commandFaults.push_back({.opcode = 0x11}); }, 5,
       "Error:download code error, ", true},
      {"revision not kept",
       [](sim::TambroDrive& d, auto&, Package& p) {
         // The entry asks for R5000009 because the image itself brings R5000002: with that value
         // the drive would report the right revision even if the write were lost.
         d.keepsRevision = false;
         std::memcpy(p.entry.revisionToSet, "R5000009", 8);
       },
       9, "Error:Set FwRever error.\nError:Set FwRever error.\n", false},
      {"authorization for the revision refused",
       [](sim::TambroDrive& d, auto&, auto&) { d.vendor->acceptsResponses = false; }, 9,
       "Error:ModifyFwRever, Authorize error.\n", false},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddDrive(number);
    Package p = PackageForDrive();
    // back() is the controller AddDrive has just added, the one beneath this drive.
    row.inject(*drive, *nvmes_.back(), p);
    // Read after inject, because the row with no accepted version changes the drive's version
    // itself.
    const std::string oldVersion = drive->Version();
    const std::string before = LoggedLines();
    OpenRunLog();
    std::wstring path = Write(p);
    if (row.file == kGarbage) WriteBytes(path, std::string(4096, 'x'));
    // The good package stays on disk under its own name, and the update is given a path where no
    // file was written. That yields code 2, whereas a file with unusable content yields 1.
    if (row.file == kMissing) path = ExeDir() + L"missing.pkg";
    EXPECT_EQ(Update(number, path), row.code);
    const std::string log = LoggedLines().substr(before.size());
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_NE(log.find("firmware update end...\n"), std::string::npos);
    ASSERT_FALSE(progress_.values.empty());
    EXPECT_EQ(progress_.values.back(), 0);
    // Failures up to the download leave the old version. Both revision failures come after it, so
    // with code 9 the drive already runs the new firmware.
    EXPECT_EQ(drive->Version(), row.oldFirmware ? oldVersion : std::string(kNewVersion));
    ++number;
  }
}

// Without the stamp setting nothing is sent: the drive keeps its firmware.
TEST_F(Kind5, MissingStampSettingSendsNothing) {
  // Replaces the text given in SetUp with one that lacks Kind5Stamp. The package key stays, so the
  // package can still be read and the update gets as far as the stamp.
  UseDeviceKeysText(
      "TambroPlus = 505152535455565758595A5B5C5D5E5F\nPackageDes = 13 34 57 79 9B BC DF F1\n");
  auto drive = AddDrive(0);
  EXPECT_EQ(Update(0, Write(PackageForDrive())), 5);
  EXPECT_TRUE(nvmes_[0]->downloads.empty());
  EXPECT_EQ(drive->Version(), kVersion);
  const std::string log = LoggedLines();
  // The log has to name the setting, since code 5 is also what a failed download returns.
  EXPECT_NE(log.find("Kind5Stamp"), std::string::npos) << log;
  EXPECT_EQ(log.find("34 12"), std::string::npos);
}

}  // namespace
