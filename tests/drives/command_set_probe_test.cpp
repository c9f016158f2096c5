// The probe of the maker's drives: which command set takes a drive of each controller kind, what
// it writes into the record, and the refusals (the command sets of the other kinds accept no
// drive yet).
#include "drives/command_set_probe.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "drives/disk_records.h"
#include "drives/private_cmd_3481.h"
#include "drives/private_cmd_6052.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "tests/drives/maker_drives.h"

namespace {

class CommandSetProbe : public MakerDriveTest {
 protected:
  // Probes disk `number` in `mode` as the enumeration does; the record keeps what it wrote.
  int Probe(int number, uint8_t mode, DiskRecord& record) {
    platform::UniqueHandle disk(platform::OpenDevice(
        (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_TRUE(disk.Valid());
    record.driveNumber = number;
    record.accessMode = mode;
    DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(mode));
    return ProbeCommandSet(record, dev);
  }
  // A SATA disk whose vendor read of the model text answers `text` in its second sector.
  std::shared_ptr<sim::SataDrive> AddModelTextDisk(int number, const std::string& text) {
    if (adapter_ < 0) adapter_ = AddAdapter(discovery::kBusSata);
    auto drive = AddSataDisk(number, adapter_, "Vunko K3 128GB");
    drive->vendorReadData.assign(1024, 0);
    std::memcpy(&drive->vendorReadData[512], text.data(), text.size());
    return drive;
  }
  int adapter_ = -1;
};

// Kinds 1, 2 and 6 go to CPrivateCMD3481 with the kind its check recognised (and, for kind 1,
// the ITS variant byte); kind 3 to CPrivateCMD6052 by its model text in any letter case.
TEST_F(CommandSetProbe, BuiltCommandSetsTakeTheirKinds) {
  struct Row {
    const char* name;
    uint8_t kind;
    uint8_t mode;
  } rows[] = {
      {"kind 1, ATA", 1, MODE_ATA},
      {"kind 1, SAT", 1, MODE_SAT},
      {"kind 2, NVMe", 2, MODE_NVME},
      {"kind 6, NVMe", 6, MODE_NVME},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AddMakerDrive(number, row.kind, row.mode);
    DiskRecord record;
    EXPECT_EQ(Probe(number++, row.mode, record), 1);
    EXPECT_EQ(record.supported, 1u);
    EXPECT_EQ(record.controllerKind, row.kind);
    EXPECT_NE(dynamic_cast<CPrivateCMD3481*>(record.command), nullptr);
    EXPECT_EQ(record.itsVariant, row.kind == 1 ? 7 : 0);
    delete record.command;
  }
  AddModelTextDisk(number, "rv6052 controller");
  DiskRecord record;
  EXPECT_EQ(Probe(number, MODE_ATA, record), 1);
  EXPECT_EQ(record.controllerKind, 3);
  EXPECT_NE(dynamic_cast<CPrivateCMD6052*>(record.command), nullptr);
  delete record.command;
}

// A kind-1 drive needs "FW MODE" in its identify data and the maker's authorization; an NVMe
// drive of another model code is no kind of this command set.
TEST_F(CommandSetProbe, Kind1And2And6Refusals) {
  auto sata = AddMakerDrive(0, 1, MODE_ATA);
  satas_.back()->identify[236] = 0;
  auto unauthorized = AddMakerDrive(1, 1, MODE_ATA);
  unauthorized->vendor->acceptsResponses = false;
  auto other = AddMakerDrive(2, 6, MODE_NVME);
  other->SetModel("RV6608");
  for (int number : {0, 1, 2}) {
    SCOPED_TRACE(number);
    DiskRecord record;
    EXPECT_EQ(Probe(number, number == 2 ? MODE_NVME : MODE_ATA, record), 0);
    EXPECT_EQ(record.supported, 0u);
    EXPECT_EQ(record.command, nullptr);
  }
}

// A kind-3 drive whose read succeeds with another text is refused after one read; one whose
// reads fail is read three times.
TEST_F(CommandSetProbe, Kind3ReadsUntilOneAnswers) {
  auto wrong = AddModelTextDisk(0, "RV6053");
  DiskRecord record;
  EXPECT_EQ(Probe(0, MODE_ATA, record), 0);
  // Its model-text reads (code 0x00A1); the kind-4 check after it sends its own challenge.
  size_t textReads = 0;
  for (const sim::VendorCommand& c : wrong->vendorCommands)
    if (c.command == 0xFC && (c.lba >> 32) == 0x00A1) ++textReads;
  EXPECT_EQ(textReads, 1u);

  AddModelTextDisk(1, "RV6052");
  sim::Fault fault;
  fault.onlyCommand = 0xFC;
  fault.times = 100;
  io_->AddFault(fault);
  io_->ClearJournal();
  DiskRecord failing;
  EXPECT_EQ(Probe(1, MODE_ATA, failing), 0);
  // The kind-4 check's challenge (features 0x76) is not one of them.
  size_t reads = 0;
  for (const sim::JournalEntry& e : io_->Journal())
    if (e.kind == sim::RequestKind::AtaPassThroughDirect && e.currentTaskFile[6] == 0xFC &&
        e.currentTaskFile[0] != 0x76)
      ++reads;
  EXPECT_EQ(reads, 3u);
}

// The kinds whose command sets are not built yet: every check refuses, the record keeps no
// object, and both probe lines are logged.
TEST_F(CommandSetProbe, OtherKindsAreRefusedForNow) {
  struct Row {
    uint8_t kind;
    const char* model;
    uint8_t mode;
  } rows[] = {
      {4, "RV4837", MODE_ATA},     {5, "RV4865", MODE_ATA},   {7, "RV7716", MODE_ATA},
      {8, "MAS0902", MODE_ATA},    {9, "RV2731", MODE_ATA},   {10, "RV8390", MODE_NVME},
      {11, "RV8390_F", MODE_NVME}, {12, "RV6129", MODE_NVME}, {13, "TambroPlus", MODE_NVME},
      {14, "RV8394", MODE_NVME},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    auto drive = AddMakerDrive(number, row.mode == MODE_ATA ? 1 : 2, row.mode);
    drive->SetModel(row.model);
    DiskRecord record;
    EXPECT_EQ(Probe(number, row.mode, record), 0);
    EXPECT_EQ(record.supported, 0u);
    EXPECT_EQ(record.command, nullptr);
    ++number;
  }
  const std::string log = LoggedLines();
  EXPECT_NE(log.find("Physcialdrive9 is right device start...\n"), std::string::npos);
  EXPECT_NE(log.find("Physcialdrive9 is not right device end...\n"), std::string::npos);
}

// The kind-3 command set has no update of its own: it refuses without touching the drive, so the
// user is never asked to power off for nothing.
TEST_F(CommandSetProbe, Kind3UpdateRefusesWithoutTouchingTheDrive) {
  auto drive = AddModelTextDisk(0, "RV6052");
  CPrivateCMD6052 command;
  io_->ClearJournal();
  RecordedProgress progress;
  EXPECT_EQ(command.UpdateFw(DeviceRef{}, L"x.pkg", "FW01", &progress, 0), FW_UPDATE_NOT_BUILT);
  EXPECT_TRUE(io_->Journal().empty());
  EXPECT_TRUE(progress.values.empty());
}

// The identify text operation the command sets share: words swapped, blanks trimmed at both
// ends, nothing written outside the buffer.
TEST(SwapAndTrimAtaString, SwapsAndTrims) {
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"aBcD  ", "BaDc"},  {"      ", ""},   {"  AB  ", "BA"},
      {"bacd e", "abdce"}, {"  xyz", "yxz"},  // the final odd byte stays where it is
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    std::string buffer = row.in + "#";  // a guard byte behind the buffer
    SwapAndTrimAtaString(buffer.data(), row.in.size());
    EXPECT_EQ(std::string(buffer.c_str()), row.out);
    EXPECT_EQ(buffer.back(), '#');
  }
}

}  // namespace
