/*
 * Runs the identify code against simulated disks and adapters, and checks both the filled record
 * and the requests that reached the simulated machine. Most tests place a disk, call Start to set
 * up the record and open the disk, and then call IdentifyByMode. Start clears the journal last, so
 * the journal holds only what identification itself sent. IdentifyTrace turns it into short lines
 * that are compared with the expected order of transports. The enumeration tests go through
 * PhyDisk instead and release its list. TearDown closes the handle left in dev_ and expects none
 * open, so a loop that calls Start again must close and clear the handle itself.
 */
#include "drives/identify.h"

// clang-format off
#include <windows.h>
#include <ntddscsi.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "drives/disk_records.h"
#include "sim/machine.h"
#include "tests/drives/discovery_fixture.h"

namespace {

using discovery::AdapterInstanceId;
using discovery::AdapterPath;
using discovery::kBusNvme;
using discovery::kBusRaid;
using discovery::kBusSata;
using discovery::kBusUsb;
using sim::JournalEntry;
using sim::RequestKind;

// The two spellings differ only in letter case, but traces are compared as exact text. The wake-up
// read opens the mixed-case path and other requests to the disk show the upper-case one, so the
// spelling tells these opens apart.
constexpr wchar_t kDisk0[] = L"\\\\.\\PHYSICALDRIVE0";
constexpr wchar_t kWakeUpPath[] = L"\\\\.\\PhysicalDrive0";

// The identify requests of the journal as "<transport> <path>", read from the request bytes,
// with opens and closes of the paths between them; repeats of one request (a transport's own
// retries) count once.
std::vector<std::string> IdentifyTrace(const std::vector<JournalEntry>& journal) {
  std::vector<std::string> trace;
  for (const JournalEntry& e : journal) {
    std::string what;
    switch (e.kind) {
      case RequestKind::Open:
        what = e.accepted ? "open" : "open failed";
        break;
      case RequestKind::Close:
        what = "close";
        break;
      case RequestKind::AtaPassThroughDirect:
        what = "ATA";
        break;
      case RequestKind::ScsiPassThrough:
      case RequestKind::ScsiPassThroughDirect: {
        // One offset serves both request kinds: the direct form holds a pointer where the other
        // holds a pointer-sized offset, so the Cdb array starts at the same place in both.
        size_t cdb = offsetof(SCSI_PASS_THROUGH, Cdb);
        // A request too short to hold a command block yields opcode 0 and shows as "SCSI 0"
        // instead of being read past its end.
        uint8_t opcode = e.raw.size() > cdb ? e.raw[cdb] : 0;
        // Opcodes 0x85 and 0xA1 are the two ATA pass-through commands. Others are printed in
        // decimal, so 0xEA becomes "SCSI 234" and 0xE5 becomes "SCSI 229".
        what = opcode == 0x85 || opcode == 0xA1 ? "SAT" : "SCSI " + std::to_string(opcode);
        break;
      }
      case RequestKind::StorageQueryProperty:
        // The continue acts on the for loop, not on the switch, so a query for another property or
        // data type leaves no line at all.
        if (e.propertyId != 49 || e.dataType != 1) continue;
        what = "NVMe";
        break;
      default:
        continue;
    }
    std::string line = what + " " + discovery::Narrow(e.target);
    // Only neighbouring repeats fold: SAT, SAT, ATA, SAT becomes SAT, ATA, SAT. Apart from opens,
    // a line does not tell whether the request succeeded, so a refused try looks like an answered
    // one.
    if (trace.empty() || trace.back() != line) trace.push_back(line);
  }
  return trace;
}

// Builds an expected line in the format IdentifyTrace writes, a label, one blank and the narrowed
// path, so the two must change together.
std::string At(const char* what, const std::wstring& path) {
  return std::string(what) + " " + discovery::Narrow(path);
}

// Holds the record and the device reference that IdentifyByMode works on. Identification changes
// both: a fallback can leave another access mode in the record and in dev_.portType, and another
// handle in dev_.handle.
class IdentifyTest : public DiscoveryTest {
 protected:
  // Opens disk 0 as the enumeration does and sets the record up for the mode.
  void Start(uint8_t mode, const std::wstring& adapterPath = L"") {
    record_.driveNumber = 0;
    record_.accessMode = mode;
    // wcsncpy fills the rest of the 259 characters with zeros, so a shorter path leaves nothing of
    // an earlier, longer one behind.
    std::wcsncpy(record_.devicePath, adapterPath.c_str(), 259);
    DevHandle h = OpenPhysicalDrive(0);
    // ASSERT macros leave the function with a plain return, which is why Start returns void.
    ASSERT_FALSE(platform::IsNoHandle(h));
    dev_ = MakeDeviceRef(h, MakePortType(mode, 0));
    // Cleared after the open, so a trace begins with the first request of the identification and
    // not with the open made here.
    io_->ClearJournal();
  }
  void TearDown() override {
    // The test's own handle is closed before the count, so what the count finds open was left
    // behind by the code under test. Tests that never call Start have a zeroed dev_ and nothing to
    // close.
    if (!platform::IsNoHandle(dev_.handle)) platform::CloseDevice(dev_.handle);
    EXPECT_EQ(io_->OpenHandles(), 0);
    DiscoveryTest::TearDown();
  }
  // Turns a wide field into a string object, so that EXPECT_EQ compares characters and not
  // pointers.
  std::wstring Text(const wchar_t* field) { return field; }

  DiskRecord record_;
  DeviceRef dev_{};
};

TEST_F(IdentifyTest, SataFieldsFromTheIdentifyWords) {
  auto drive = AddSataDisk(0, AddAdapter(kBusSata), "  Vunko SSD 480GB");
  drive->SetSerial("   S3Z5NB0K123456A");
  drive->SetFirmware("3B6Q");
  // This count needs 33 bits; cut to 32 it would come out as 0x23456789.
  drive->capacitySectors = 0x123456789ull;
  drive->securityEnabled = true;
  drive->frozen = true;
  // The top bit is set on purpose: the record has to keep the word as the drive gave it, not the
  // 0x12 that is left once that bit is masked off.
  drive->eraseMinutes = 0x8012;
  drive->enhancedEraseMinutes = 7;
  Start(MODE_ATA);
  ASSERT_EQ(IdentifyByMode(record_, dev_, L""), 1);
  EXPECT_STREQ(record_.model, "Vunko SSD 480GB");
  EXPECT_STREQ(record_.serial, "S3Z5NB0K123456A");
  EXPECT_STREQ(record_.firmware, "3B6Q");
  EXPECT_EQ(record_.capacity, 0x123456789ull);
  EXPECT_EQ(record_.accessMode, MODE_ATA);
  EXPECT_EQ(record_.securitySupported, 1u);
  EXPECT_EQ(record_.securityEnabled, 1u);
  EXPECT_EQ(record_.securityFrozen, 1u);
  EXPECT_EQ(record_.securityLocked, 0u);
  EXPECT_EQ(record_.enhancedEraseSupported, 1u);
  EXPECT_EQ(record_.normalEraseTime, 0x8012);
  EXPECT_EQ(record_.enhancedEraseTime, 7);
  EXPECT_EQ(record_.smartEnabled, 1u);
  // A single ATA line shows that the first try answered and no fallback ran.
  EXPECT_EQ(IdentifyTrace(io_->Journal()), (std::vector<std::string>{At("ATA", kDisk0)}));
}

TEST_F(IdentifyTest, FullLengthAndAllBlankStrings) {
  // The model has 40 characters, the whole length of its ATA field, so there is no blank to trim
  // and the record has to supply the terminator after the last one.
  auto drive = AddSataDisk(0, AddAdapter(kBusSata), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
  drive->SetSerial("                    ");
  drive->SetFirmware("12345678");
  drive->smartEnabled = false;
  drive->securitySupported = false;
  drive->enhancedEraseSupported = false;
  Start(MODE_ATA);
  ASSERT_EQ(IdentifyByMode(record_, dev_, L""), 1);
  EXPECT_STREQ(record_.model, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
  // A serial of blanks only has to trim down to an empty string.
  EXPECT_STREQ(record_.serial, "");
  EXPECT_STREQ(record_.firmware, "12345678");
  EXPECT_EQ(record_.smartEnabled, 0u);
  EXPECT_EQ(record_.securitySupported, 0u);
  EXPECT_EQ(record_.enhancedEraseSupported, 0u);
}

// Identify words 76 (speeds supported) and 77 (speed negotiated) against the two texts.
struct LinkCase {
  const char* name;
  uint16_t word76, word77;
  const wchar_t* transfer;
  const wchar_t* supported;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case name instead of a
// dump of the struct's bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class SataLinkTextTest : public IdentifyTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SataLinkTextTest, TextsFromWords76And77) {
  const LinkCase& c = GetParam();
  auto drive = AddSataDisk(0, AddAdapter(kBusSata), "Other");
  // Overwrites the words of the new drive before Start, so the identify data already carries them
  // when it is read.
  drive->identify[76] = c.word76;
  drive->identify[77] = c.word77;
  Start(MODE_ATA);
  ASSERT_EQ(IdentifyByMode(record_, dev_, L""), 1);
  EXPECT_EQ(Text(record_.transferMode), c.transfer);
  EXPECT_EQ(Text(record_.supportedMode), c.supported);
}

// Word 76 is a bit set: 0x010E has bits 1, 2 and 3 for the three speeds, 0x0106 bits 1 and 2,
// 0x0102 bit 1 alone, and the highest one gives the supported text. Word 77 holds a number in bits
// 1 to 3: 0x0006 is 3, 0x0004 is 2 and 0x0002 is 1. The slowest speed is spelled differently in
// the two texts, "SATA(150)" as negotiated and "SATA1(150)" as supported.
INSTANTIATE_TEST_SUITE_P(
    Cases, SataLinkTextTest,
    ::testing::Values(LinkCase{"Gen3OnGen3", 0x010E, 0x0006, L"SATA3(600)", L"SATA3(600)"},
                      LinkCase{"Gen1OnGen3", 0x010E, 0x0002, L"SATA(150)", L"SATA3(600)"},
                      LinkCase{"Gen2OnGen2", 0x0106, 0x0004, L"SATA2(300)", L"SATA2(300)"},
                      LinkCase{"Gen1OnGen1", 0x0102, 0x0002, L"SATA(150)", L"SATA1(150)"},
                      LinkCase{"NeitherReported", 0x0000, 0x0000, L"Unknown", L"Unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentifyTest, SataTriesSatThenAta) {
  // With SCSI pass-through off the SAT identify is refused, so only the ATA try can answer.
  AddSataDisk(0, AddAdapter(kBusUsb), "Other", {.ataPassThrough = true, .scsiPassThrough = false});
  Start(MODE_SAT);
  ASSERT_EQ(IdentifyByMode(record_, dev_, L""), 1);
  EXPECT_EQ(record_.accessMode, MODE_ATA);
  // The mode that answered has to reach the device reference as well as the record, because later
  // requests are sent with dev_.
  EXPECT_EQ(AccessModeOf(dev_.portType), MODE_ATA);
  EXPECT_EQ(IdentifyTrace(io_->Journal()),
            (std::vector<std::string>{At("SAT", kDisk0), At("ATA", kDisk0)}));
  // Two error lines stand against a single SAT line in the trace, which folds neighbouring
  // repeats.
  EXPECT_EQ(LoggedLines(),
            "IdentifySataDisk first 0 error, errcode=1, Bustype=0\n"
            "IdentifySataDisk second 0 error, errcode=1, Bustype=0\n"
            "Physcialdrive0 Bus type = 1\n"
            "Physcialdrive0 transmode = SATA3(600)\n"
            "Physcialdrive0 SupportedMode = SATA3(600)\n");
}

// A SATA disk behind a USB bridge that passes neither SAT nor ATA: the NVMe-side chain runs
// three times, starting at bridge C (4), B (7) and A (8). The first chain tries the bridges on
// the disk, then the adapter path as NvmeMini and bridge C; the later chains start on the
// adapter path the first one left open, and each opens it afresh for modes 3 and 4.
TEST_F(IdentifyTest, UsbDiskAnsweringNothingTriesEveryModeAndIsLeftOut) {
  int usb = AddAdapter(kBusUsb);
  AddSataDisk(0, usb, "Other", {.ataPassThrough = false, .scsiPassThrough = false});
  // The adapter path goes into the record because the later tries leave the disk and open that
  // path.
  Start(MODE_SAT, AdapterPath(usb));
  EXPECT_EQ(IdentifyByMode(record_, dev_, AdapterInstanceId(usb).c_str()), 0);
  // A failed identification leaves the record in the last mode it tried, not in the MODE_SAT it
  // started with.
  EXPECT_EQ(record_.accessMode, MODE_BRIDGE_C);
  const std::wstring adapter = AdapterPath(usb);
  // The command phases: 0xA1 bridge C ("SAT"), 0xEA bridge B, 0xE5 bridge A.
  const std::vector<std::string> adapterTries = {At("close", adapter), At("open", adapter),
                                                 At("close", adapter), At("open", adapter),
                                                 At("SAT", adapter)};
  // The first SAT and ATA are the SATA tries. The next three lines are bridges C, B and A on the
  // disk, and the rest is the move to the adapter path for modes 3 and 4.
  std::vector<std::string> expected = {
      At("SAT", kDisk0),      At("ATA", kDisk0),   At("SAT", kDisk0),   At("SCSI 234", kDisk0),
      At("SCSI 229", kDisk0), At("close", kDisk0), At("open", adapter), At("close", adapter),
      At("open", adapter),    At("SAT", adapter)};
  // From 7: modes 7 (twice, shown once), 8, 3, 4; from 8: modes 8, 7, 8, 3, 4.
  for (const std::vector<std::string>& bridges :
       {std::vector<std::string>{At("SCSI 234", adapter), At("SCSI 229", adapter)},
        std::vector<std::string>{At("SCSI 229", adapter), At("SCSI 234", adapter),
                                 At("SCSI 229", adapter)}}) {
    expected.insert(expected.end(), bridges.begin(), bridges.end());
    expected.insert(expected.end(), adapterTries.begin(), adapterTries.end());
  }
  EXPECT_EQ(IdentifyTrace(io_->Journal()), expected);
  // One line for each of the three SATA tries, one for each of the three chains, and a last one
  // for the disk as a whole. 1167 is ERROR_DEVICE_NOT_CONNECTED.
  EXPECT_EQ(LoggedLines(),
            "IdentifySataDisk first 0 error, errcode=1, Bustype=0\n"
            "IdentifySataDisk second 0 error, errcode=1, Bustype=0\n"
            "IdentifySataDisk third 0 error, errcode=1, Bustype=1\n"
            "Identify data error, errcode = 1167\n"
            "Identify data error, errcode = 1167\n"
            "Identify data error, errcode = 1167\n"
            "Identify(SATA) data for phydrive0 error, errcode=1167\n");
}

// On an NVMe-side mode the identify answer is 4096 bytes; the SATA identify takes it whole
// (it fills the record from the page as ATA words, which is the caller's concern).
TEST_F(IdentifyTest, SataIdentifyOnAnNvmeModeHoldsTheWholeAnswer) {
  int nvme = AddAdapter(kBusNvme);
  // An NVMe disk takes two steps: a controller in the simulated I/O, and an entry in the device
  // tree that ties the disk to its adapter.
  auto controller = io_->AddNvmeDisk(0);
  controller->SetModel("Vunko NV");
  Tree().PlaceDisk(0, {.adapter = nvme, .interfacePath = discovery::DiskInterfacePath(0)});
  Start(MODE_NVME, AdapterPath(nvme));
  // Calls the SATA identify directly, without the choice by mode, so the reference has to keep its
  // NVMe mode afterwards.
  EXPECT_EQ(IdentifySataDisk(dev_, record_), 1);
  EXPECT_EQ(AccessModeOf(dev_.portType), MODE_NVME);
}

// Capacity: words 100-103 when the drive reports 48-bit addressing, else words 60-61.
TEST_F(IdentifyTest, CapacityOfDrivesWithAndWithout48BitAddressing) {
  // The small 48-bit row would also fit into words 60-61, so it shows that the reported feature
  // decides and not the size. 0x0FFFFFFF is the largest count that 28 bits hold.
  const struct {
    const char* name;
    bool lba48;
    uint64_t sectors;
  } rows[] = {
      {"48-bit, past 28 bits", true, 0x123456789ull},
      {"48-bit, small", true, 0x00A00000ull},
      {"28-bit only", false, 0x0ABCDEF1ull},
      {"28-bit only, the largest count", false, 0x0FFFFFFFull},
  };
  int sata = AddAdapter(kBusSata);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddSataDisk(0, sata, "Vunko Old");
    drive->capacitySectors = row.sectors;
    // Bit 10 of word 83 reports 48-bit addressing. The cast is needed because ~ works on an int.
    if (!row.lba48) drive->identify[83] &= static_cast<uint16_t>(~0x0400);
    // A fresh record keeps the capacity of the row before from passing for this one.
    record_ = DiskRecord{};
    Start(MODE_ATA);
    ASSERT_EQ(IdentifyByMode(record_, dev_, L""), 1);
    EXPECT_EQ(record_.capacity, row.sectors);
    // The next Start overwrites dev_, so the handle is closed here and cleared; otherwise it would
    // stay open, or TearDown would close it a second time.
    platform::CloseDevice(dev_.handle);
    dev_.handle = nullptr;
  }
}

// An NVMe drive in a USB enclosure: the SATA tries fail on the bridge, then the bridge modes are
// tried in the order 4, 7, 8 on the disk until the enclosure's own bridge answers.
TEST_F(IdentifyTest, NvmeDiskBehindUsbBridgeIsIdentifiedInItsBridgeMode) {
  const struct {
    sim::UsbBridge bridge;
    uint8_t mode;
    std::vector<std::string> bridgeTries;  // the command phases on the disk, in order
  } rows[] = {
      {sim::UsbBridge::C, MODE_BRIDGE_C, {At("SAT", kDisk0)}},
      {sim::UsbBridge::B, MODE_BRIDGE_B, {At("SAT", kDisk0), At("SCSI 234", kDisk0)}},
      {sim::UsbBridge::A, MODE_BRIDGE_A,
       {At("SAT", kDisk0), At("SCSI 234", kDisk0), At("SCSI 229", kDisk0)}},
  };
  int usb = AddAdapter(kBusUsb);
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    // The storage stack is switched off so that the answer has to come through the bridge.
    auto controller = io_->AddNvmeDisk(0, {.storageStack = false, .usbBridge = row.bridge});
    controller->SetModel("Vunko NV USB");
    controller->SetSerial("USB0001");
    Tree().PlaceDisk(0, {.adapter = usb, .interfacePath = discovery::DiskInterfacePath(0)});
    record_ = DiskRecord{};
    Start(MODE_SAT, AdapterPath(usb));
    ASSERT_EQ(IdentifyByMode(record_, dev_, AdapterInstanceId(usb).c_str()), 1);
    EXPECT_EQ(record_.accessMode, row.mode);
    EXPECT_EQ(AccessModeOf(dev_.portType), row.mode);
    EXPECT_STREQ(record_.model, "Vunko NV USB");
    EXPECT_STREQ(record_.serial, "USB0001");
    // A disk found in a bridge mode gets no link text, neither "Unknown" nor zeros.
    EXPECT_EQ(Text(record_.transferMode), L"");
    std::vector<std::string> trace = IdentifyTrace(io_->Journal());
    // The SAT identify is refused by the bridge, the ATA one by the USB storage driver.
    std::vector<std::string> expected = {At("SAT", kDisk0), At("ATA", kDisk0)};
    expected.insert(expected.end(), row.bridgeTries.begin(), row.bridgeTries.end());
    // Only the front of the trace is compared, so requests sent after the bridge has answered are
    // left open. The size check keeps the range below inside the trace.
    ASSERT_GE(trace.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(trace.begin(),
                                       trace.begin() + static_cast<ptrdiff_t>(expected.size())),
              expected);
    platform::CloseDevice(dev_.handle);
    dev_.handle = nullptr;
  }
}

TEST_F(IdentifyTest, UsbDiskAnsweringNothingIsNotEnumerated) {
  int usb = AddAdapter(kBusUsb);
  AddSataDisk(0, usb, "Other", {.ataPassThrough = false, .scsiPassThrough = false});
  AddSataDisk(1, AddAdapter(kBusSata), "Other B");
  DiskArray disks = {};
  // The result is a success value and not a count: the enumeration of two disks in
  // NvmeDiskIsEnumeratedWithItsFullSize gives 1 as well.
  ASSERT_EQ(PhyDisk(disks), 1);
  ASSERT_NE(disks[0], nullptr);
  // The list closes up over the disk left out: disk 1 takes entry 0 but keeps its own drive
  // number.
  EXPECT_EQ(disks[0]->driveNumber, 1);
  EXPECT_EQ(disks[1], nullptr);
  FreeDiskList(disks);
}

TEST_F(IdentifyTest, SataDiskBehindRaidFallsBackToSata) {
  int raid = AddAdapter(kBusRaid);
  AddSataDisk(0, raid, "Other");
  // Starts in the RST mode although the disk is a SATA one, so the NVMe-side tries have to fail
  // before the fallback.
  Start(MODE_RST, AdapterPath(raid));
  ASSERT_EQ(IdentifyByMode(record_, dev_, AdapterInstanceId(raid).c_str()), 1);
  EXPECT_EQ(record_.accessMode, MODE_SAT);
  EXPECT_EQ(Text(record_.transferMode), L"SATA3(600)");
  EXPECT_EQ(Text(record_.supportedMode), L"SATA3(600)");
  std::vector<std::string> trace = IdentifyTrace(io_->Journal());
  ASSERT_FALSE(trace.empty());
  // Whatever the NVMe-side tries did, the SATA identify goes to the disk opened again.
  EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()),
            (std::vector<std::string>{At("open", kDisk0), At("SAT", kDisk0)}));
  std::string log = LoggedLines();
  // Only this line is looked for, because the failed tries before it may have logged lines of
  // their own.
  EXPECT_NE(log.find("Identify(IRST_SATA).\n"), std::string::npos);
}

// An NVMe disk of 4 TB: 7,812,500,000 sectors of 512 bytes, past 32 bits.
constexpr uint64_t k4TbSectors = 7812500000ull;

void SetNamespaceBlocks(sim::NvmeController& c, uint64_t blocks) {
  // The namespace size is the first 8 bytes of the identify data, lowest byte first. 7,812,500,000
  // is 0x1D1A94A20 and is stored as 20 4A A9 D1 01 00 00 00; a reader that took four bytes would
  // get 3,517,532,704.
  for (int i = 0; i < 8; ++i) c.identifyNamespace[i] = static_cast<uint8_t>(blocks >> (8 * i));
}

TEST_F(IdentifyTest, NvmeDiskWithItsLinkAndFullCapacity) {
  // The values are the highest speed and width, then the current speed and width. They differ in
  // speed, so swapped texts would show.
  int nvme = AddAdapter(kBusNvme, {.link = sim::PcieLink{4, 4, 3, 4}});
  auto controller = io_->AddNvmeDisk(0);
  controller->SetModel("Vunko NV 4TB");
  controller->SetSerial(" 0123456789ABCDEF");
  SetNamespaceBlocks(*controller, k4TbSectors);
  Tree().PlaceDisk(0, {.adapter = nvme, .interfacePath = discovery::DiskInterfacePath(0)});
  Start(MODE_NVME, AdapterPath(nvme));
  ASSERT_EQ(IdentifyByMode(record_, dev_, AdapterInstanceId(nvme).c_str()), 1);
  EXPECT_EQ(record_.accessMode, MODE_NVME);
  EXPECT_STREQ(record_.model, "Vunko NV 4TB");
  EXPECT_STREQ(record_.serial, "0123456789ABCDEF");
  EXPECT_STREQ(record_.firmware, "SIMFW001");
  EXPECT_EQ(record_.capacity, k4TbSectors);
  EXPECT_EQ(Text(record_.transferMode), L"PCIe 3.0 x4");
  EXPECT_EQ(Text(record_.supportedMode), L"PCIe 4.0 x4");
  // The security and SMART fields come from ATA identify words and have to stay zero for an NVMe
  // disk.
  EXPECT_EQ(record_.securitySupported, 0u);
  EXPECT_EQ(record_.smartEnabled, 0u);
  EXPECT_EQ(IdentifyTrace(io_->Journal()),
            (std::vector<std::string>{At("open", kWakeUpPath),  // the wake-up read
                                      At("close", kWakeUpPath), At("NVMe", kDisk0),
                                      At("open", kDisk0),  // the geometry query
                                      At("close", kDisk0)}));
}

TEST_F(IdentifyTest, NvmeDiskWithoutLinkPropertiesShowsZeros) {
  int nvme = AddAdapter(kBusNvme);
  io_->AddNvmeDisk(0);
  Tree().PlaceDisk(0, {.adapter = nvme, .interfacePath = discovery::DiskInterfacePath(0)});
  Start(MODE_NVME, AdapterPath(nvme));
  ASSERT_EQ(IdentifyByMode(record_, dev_, AdapterInstanceId(nvme).c_str()), 1);
  // Missing link properties read as zeros and still go through the formatter, unlike the SATA
  // texts, which say "Unknown".
  EXPECT_EQ(Text(record_.transferMode), L"PCIe 0.0 x0");
  EXPECT_EQ(Text(record_.supportedMode), L"PCIe 0.0 x0");
}

TEST_F(IdentifyTest, NvmeDiskIsEnumeratedWithItsFullSize) {
  int nvme = AddAdapter(kBusNvme, {.link = sim::PcieLink{3, 4, 3, 4}});
  auto controller = io_->AddNvmeDisk(0);
  controller->SetModel("Vunko NV 4TB");
  SetNamespaceBlocks(*controller, k4TbSectors);
  Tree().PlaceDisk(0, {.adapter = nvme, .interfacePath = discovery::DiskInterfacePath(0)});
  AddSataDisk(1, AddAdapter(kBusSata), "Other B");
  DiskArray disks = {};
  ASSERT_EQ(PhyDisk(disks), 1);
  ASSERT_NE(disks[1], nullptr);
  EXPECT_EQ(disks[0]->driveNumber, 0);
  EXPECT_EQ(disks[0]->accessMode, MODE_NVME);
  EXPECT_EQ(disks[0]->capacity, k4TbSectors);
  // For an NVMe disk the enumeration stores the adapter's path, the one the NvmeMini try opens.
  EXPECT_EQ(std::wstring(disks[0]->devicePath), AdapterPath(nvme));
  EXPECT_EQ(Text(disks[0]->transferMode), L"PCIe 3.0 x4");
  FreeDiskList(disks);
}

// The RST transport answers for an NVMe disk behind the RAID adapter, through the controller
// that the disk's SCSI address names.
TEST_F(IdentifyTest, NvmeDiskBehindRstKeepsModeSixWithoutLinkTexts) {
  // The adapter does have link properties, so the empty texts below come from the mode and not
  // from missing data.
  int raid = AddAdapter(kBusRaid, {.link = sim::PcieLink{3, 4, 3, 4}});
  auto controller =
      io_->AddNvmeDisk(0, {.storageStack = false, .rst = true, .scsiPort = 2, .pathId = 1});
  controller->SetModel("Vunko NV RST");
  Tree().PlaceDisk(0, {.adapter = raid, .interfacePath = discovery::DiskInterfacePath(0)});
  Start(MODE_RST, AdapterPath(raid));
  ASSERT_EQ(IdentifyByMode(record_, dev_, AdapterInstanceId(raid).c_str()), 1);
  EXPECT_EQ(record_.accessMode, MODE_RST);
  EXPECT_STREQ(record_.model, "Vunko NV RST");
  EXPECT_EQ(Text(record_.transferMode), L"");
  EXPECT_EQ(Text(record_.supportedMode), L"");
  std::vector<JournalEntry> sent = io_->Journal(RequestKind::ScsiMiniport);
  ASSERT_FALSE(sent.empty());
  // SCSI port 2 of the simulated controller turns into the device name, so a wrong port number
  // would show here.
  EXPECT_EQ(discovery::Narrow(sent.front().target), "\\\\.\\Scsi2:");
  EXPECT_EQ(sent.front().srbSignature, "IntelNvm");
  // 0x06 is the NVMe Identify command.
  EXPECT_EQ(sent.front().nvmeOpcode, 0x06);
}

// A disk that only the "NvmeMini" miniport answers is reached through its adapter's path, after
// the storage stack and the bridges have failed; it keeps its link texts.
TEST_F(IdentifyTest, NvmeMiniDiskAnswersOnItsAdapterPath) {
  int nvme = AddAdapter(kBusNvme, {.link = sim::PcieLink{4, 4, 3, 4}});
  auto controller = io_->AddNvmeDisk(0, {.storageStack = false, .nvmeMini = true});
  controller->SetModel("Vunko NV Mini");
  Tree().PlaceDisk(0, {.adapter = nvme, .interfacePath = discovery::DiskInterfacePath(0)});
  Start(MODE_NVME, AdapterPath(nvme));
  ASSERT_EQ(IdentifyByMode(record_, dev_, AdapterInstanceId(nvme).c_str()), 1);
  EXPECT_EQ(record_.accessMode, MODE_NVME_MINI);
  EXPECT_STREQ(record_.model, "Vunko NV Mini");
  EXPECT_EQ(Text(record_.transferMode), L"PCIe 3.0 x4");
  EXPECT_EQ(Text(record_.supportedMode), L"PCIe 4.0 x4");
  std::vector<JournalEntry> sent = io_->Journal(RequestKind::ScsiMiniport);
  // Exactly one miniport request, and it is the NvmeMini one: the RST transport, which sends the
  // same kind of request, is not tried here.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, AdapterPath(nvme));
  EXPECT_EQ(sent[0].srbSignature, "NvmeMini");
  EXPECT_TRUE(sent[0].accepted);
}

TEST_F(IdentifyTest, LinkInfoOfTheAdapterWithThatInstanceId) {
  // Each adapter has its own set of values, so an answer taken from the wrong adapter would show.
  AddAdapter(kBusNvme, {.link = sim::PcieLink{3, 4, 3, 2}});
  AddAdapter(kBusNvme, {.link = sim::PcieLink{4, 8, 2, 1}});
  AddAdapter(kBusNvme);  // no link properties
  struct Row {
    std::wstring id;
    PcieLinkInfo expected;
  } rows[] = {
      {AdapterInstanceId(0), {3, 4, 3, 2}},
      {AdapterInstanceId(1), {4, 8, 2, 1}},
      {AdapterInstanceId(2), {0, 0, 0, 0}},
      {AdapterInstanceId(1).substr(0, 20), {0, 0, 0, 0}},  // exact comparison only
      {L"", {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(discovery::Narrow(row.id));
    PcieLinkInfo got = GetPcieLinkInfo(row.id.c_str());
    EXPECT_EQ(got.maxSpeed, row.expected.maxSpeed);
    EXPECT_EQ(got.maxWidth, row.expected.maxWidth);
    EXPECT_EQ(got.currentSpeed, row.expected.currentSpeed);
    EXPECT_EQ(got.currentWidth, row.expected.currentWidth);
  }
  std::wstring transfer, supported;
  // The outputs and inputs run in opposite order: the transfer text comes first but is built from
  // the last two numbers, the current speed and width, while 4 and 16 make the supported text.
  FormatLinkText(transfer, supported, 4, 16, 3, 8);
  EXPECT_EQ(transfer, L"PCIe 3.0 x8");
  EXPECT_EQ(supported, L"PCIe 4.0 x16");
}

}  // namespace
