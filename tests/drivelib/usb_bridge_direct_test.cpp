/*
 * Drives NVMe commands through three USB bridge protocols and checks the SCSI requests that carry
 * them. For bridges B and C a command takes three requests in order: the command block, the data
 * (or an empty step), then the completion; bridge D needs a single one. Tests compare the
 * journaled requests with expected phases, read the simulated drives for what arrived, and inject
 * faults at a chosen phase. Failures return -4 and leave a system error code in a status word
 * shared by the forms, which tests reset before relying on it.
 */
#include "drivelib/usb_bridge_direct.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "drivelib/bridge_direct_request.h"
#include "platform/unique_handle.h"
#include "sim/machine.h"
#include "tests/drivelib/bridge_phases.h"

using bridge_test::Hex;
using bridge_test::Phase;
using sim::Fault;
using sim::JournalEntry;
using sim::RequestKind;
using sim::UsbBridge;

namespace {

constexpr uint8_t kChipBridgeB[] = {0x60, 0x23};
constexpr uint8_t kChipZeroFive[] = {'0', '5'};

// Disks 2, 3 and 4 are NVMe drives behind bridges B, C and D; bridge B names itself 60 23 in
// INQUIRY and bridge D "05".
class BridgeDirectTest : public ::testing::Test {
 protected:
  // Must stay the first member: the drives are added to this machine and the handles then opened
  // on it, in declaration order.
  sim::ScopedMachine machine;
  std::shared_ptr<sim::NvmeController> b =
      machine->AddNvmeDisk(2, {.storageStack = false,
                               .usbBridge = UsbBridge::B,
                               .inquiryVendorBytes = {kChipBridgeB[0], kChipBridgeB[1], 0, 0},
                               .usbSerial = "SN0123456789ABCD"});
  std::shared_ptr<sim::NvmeController> c =
      machine->AddNvmeDisk(3, {.storageStack = false, .usbBridge = UsbBridge::C});
  std::shared_ptr<sim::NvmeController> d =
      machine->AddNvmeDisk(4, {.storageStack = false,
                               .usbBridge = UsbBridge::D,
                               .inquiryVendorBytes = {kChipZeroFive[0], kChipZeroFive[1]}});
  platform::UniqueHandle diskB{Open(L"\\\\.\\PhysicalDrive2")};
  platform::UniqueHandle diskC{Open(L"\\\\.\\PhysicalDrive3")};
  platform::UniqueHandle diskD{Open(L"\\\\.\\PhysicalDrive4")};

  static DevHandle Open(const wchar_t* path) {
    return platform::OpenDevice(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  }
  void SetUp() override {
    ASSERT_TRUE(diskB.Valid());
    ASSERT_TRUE(diskC.Valid());
    ASSERT_TRUE(diskD.Valid());
    // The three drives report different wear values, so byte 5 of a health log tells which drive
    // answered.
    b->health.percentageUsed = 42;
    c->health.percentageUsed = 43;
    d->health.percentageUsed = 44;
    // Little-endian, this value reads 07 00 07 00, so both halves of the result can be recognised
    // byte by byte.
    for (auto* drive : {b.get(), c.get(), d.get()}) drive->features[0x07] = 0x00070007;
    // The status word outlives a test, so it is zeroed here to keep an earlier failure from being
    // mistaken for a new one.
    GetBridgeStatus()->store(0);
    machine->ClearJournal();
  }
  // Keeps only direct pass-through requests, the kind the bridge forms send. Entries are copied,
  // so the result stays usable after the journal is cleared.
  std::vector<JournalEntry> Sent() {
    std::vector<JournalEntry> out;
    for (const JournalEntry& e : machine->Journal())
      if (e.kind == RequestKind::ScsiPassThroughDirect) out.push_back(e);
    return out;
  }
  std::vector<Phase> Phases() { return bridge_test::PhasesOf(Sent()); }
};

NvmeCommand HealthLog(uint32_t length) {
  NvmeCommand cmd{};
  cmd.opcode = 0x02;
  cmd.nsid = 0xFFFFFFFF;
  // The log identifier 02 is in the low byte and the length, as a zero-based count of dwords,
  // starts at bit 16: 512 bytes give 512 / 4 - 1 = 127, hence 0x007F0002. The length must be a
  // multiple of 4 and not zero, or the subtraction wraps.
  cmd.cdw10 = 0x02 | ((length / 4 - 1) << 16);
  return cmd;
}
NvmeCommand Features(uint32_t id) {
  NvmeCommand cmd{};
  cmd.opcode = 0x0A;
  cmd.cdw10 = id;
  return cmd;
}
// Bits 2:0 of the argument are the firmware slot and bits 5:3 the commit action, so 8 | 2 means
// action 1 on slot 2.
NvmeCommand Commit(uint32_t cdw10) {
  NvmeCommand cmd{};
  cmd.opcode = 0x10;
  cmd.cdw10 = cdw10;
  return cmd;
}
NvmeCommand Download(uint32_t length) {
  NvmeCommand cmd{};
  cmd.opcode = 0x11;
  // A zero-based dword count again, 127 for 512 bytes. The offset in the next dword stays 0, so
  // the piece is the start of the image.
  cmd.cdw10 = length / 4 - 1;
  return cmd;
}
NvmeCommand IdentifyController() {
  NvmeCommand cmd{};
  cmd.opcode = 0x06;
  // Value 1 selects the controller structure, which is 4096 bytes long.
  cmd.cdw10 = 1;
  return cmd;
}

using DirectForm = int (*)(DevHandle, uint8_t, NvmeCommand*, void*, uint32_t, uint8_t*);

// ---- the requests of each form, byte for byte ----

TEST_F(BridgeDirectTest, PhasesOfTheDirectForms) {
  const struct {
    const char* name;
    DirectForm form;
    int disk;  // 2, 3 or 4
    NvmeCommand command;
    // Here 0 means no data, 1 towards the drive and 2 from the drive. The middle number of a phase
    // uses the pass-through codes instead: 0 out, 1 in, 2 none. The two must not be mixed up when
    // adding a row.
    uint8_t direction;
    // What the caller offers, not always what moves: bridge D's log page row passes 4096, but a
    // log page for all namespaces is transferred as 512 bytes.
    uint32_t length;
    // For bridge C, byte 1 names the step: 80 the command block, 81, 82 or 83 no data, data in or
    // data out, and 8F the answer. For bridge B, byte 2 counts 80, 81, 82, byte 4 holds 1 for data
    // in, 2 for data out and 0 for none throughout the command, and bytes 12 and 13 give the
    // length big-endian, such as 02 00 for 512. Bridge D puts the opcode in byte 1, the low byte
    // of cdw10 in byte 3 and the dword count 7F in byte 7.
    std::vector<Phase> phases;
  } rows[] = {
      {"C log page of 512 bytes",
       NvmeCommandDirect_BRIDGE_C,
       3,
       HealthLog(512),
       2,
       512,
       {{"A1 80 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 0, 512},
        {"A1 82 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 1, 512},
        {"A1 8F 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 1, 512}}},
      {"C download of 512 bytes",
       NvmeCommandDirect_BRIDGE_C,
       3,
       Download(512),
       1,
       512,
       {{"A1 80 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 0, 512},
        {"A1 83 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 0, 512},
        {"A1 8F 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 1, 512}}},
      {"C without data",
       NvmeCommandDirect_BRIDGE_C,
       3,
       Features(0x07),
       0,
       0,
       {{"A1 80 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 0, 512},
        {"A1 81 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 2, 0},
        {"A1 8F 00 00 02 00 00 00 00 00 00 00 00 00 00 00", 1, 512}}},
      {"B log page of 512 bytes",
       NvmeCommandDirect_BRIDGE_B,
       2,
       HealthLog(512),
       2,
       512,
       {{"EA 5A 80 00 01 00 00 00 00 00 00 00 00 40 00 00", 0, 64},
        {"EB 5A 81 00 01 00 00 00 00 00 00 00 02 00 00 00", 1, 512},
        {"EB 5A 82 00 01 00 00 00 00 00 00 00 00 10 00 00", 1, 16}}},
      {"B download of 512 bytes",
       NvmeCommandDirect_BRIDGE_B,
       2,
       Download(512),
       1,
       512,
       {{"EA 5A 80 00 02 00 00 00 00 00 00 00 00 40 00 00", 0, 64},
        {"EA 5A 81 00 02 00 00 00 00 00 00 00 02 00 00 00", 0, 512},
        {"EB 5A 82 00 02 00 00 00 00 00 00 00 00 10 00 00", 1, 16}}},
      {"B without data",
       NvmeCommandDirect_BRIDGE_B,
       2,
       Features(0x07),
       0,
       0,
       {{"EA 5A 80 00 00 00 00 00 00 00 00 00 00 40 00 00", 0, 64},
        {"EB 5A 81 00 00 00 00 00 00 00 00 00 00 00 00 00", 2, 0},
        {"EB 5A 82 00 00 00 00 00 00 00 00 00 00 10 00 00", 1, 16}}},
      {"D identify",
       NvmeCommand_BRIDGE_D,
       4,
       IdentifyController(),
       2,
       4096,
       {{"E6 06 00 01 00 00 00 00 00 00 00 00 00 00 00 00", 1, 4096}}},
      {"D log page for all namespaces moves 512 bytes",
       NvmeCommand_BRIDGE_D,
       4,
       HealthLog(512),
       2,
       4096,
       {{"E6 02 00 02 00 00 00 7F 00 00 00 00 00 00 00 00", 1, 512}}},
      {"D without data",
       NvmeCommand_BRIDGE_D,
       4,
       Features(0x07),
       0,
       0,
       {{"E6 0A 00 07 00 00 00 00 00 00 00 00 00 00 00 00", 2, 0}}},
  };
  std::vector<uint8_t> piece(512, 0x5C);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    DevHandle h = row.disk == 2 ? diskB.Get() : row.disk == 3 ? diskC.Get() : diskD.Get();
    // A copy is needed because bridge B writes the completion over the command it is given, and
    // the table is const.
    NvmeCommand cmd = row.command;
    std::vector<uint8_t> data = row.direction == 1 ? piece : std::vector<uint8_t>(row.length, 0);
    uint8_t status = 0xEE;
    EXPECT_EQ(row.form(h, row.direction, &cmd, data.data(), row.length, &status), 1);
    EXPECT_EQ(status, 0xEE);  // only a check condition is stored
    EXPECT_EQ(Phases(), row.phases);
    for (const JournalEntry& e : Sent()) EXPECT_EQ(e.timeOutValue, 10u);
  }
}

TEST_F(BridgeDirectTest, CommandAndDataReachTheDrive) {
  // Bridge C: "NVME" and the whole 64-byte entry, data pointers included.
  NvmeCommand cmd = HealthLog(512);
  // Fills the eight words with 0x01010101 up to 0x08080808, so a word that was dropped, cleared or
  // moved would show in the comparison.
  for (int i = 0; i < 8; ++i) cmd.cdw2to9[i] = 0x01010101u * static_cast<uint32_t>(i + 1);
  std::vector<uint8_t> expected(512, 0);
  std::memcpy(expected.data(), "NVME", 4);
  // The entry starts at byte 8, after the signature and four zero bytes. The rest of the 512-byte
  // block, from byte 72 on, must be zero as well.
  std::memcpy(expected.data() + 8, &cmd, 64);
  std::vector<uint8_t> page(512, 0xEE);
  ASSERT_EQ(NvmeCommandDirect_BRIDGE_C(diskC.Get(), 2, &cmd, page.data(), 512, nullptr), 1);
  EXPECT_EQ(Sent()[0].dataOut, expected);
  EXPECT_EQ(page[5], 43);  // percentage used of the health log

  // Bridge B: the entry as data; the completion comes back over the command's first bytes.
  machine->ClearJournal();
  // Built anew so that the entry compared below no longer carries the filler words from the bridge
  // C case.
  cmd = HealthLog(512);
  std::vector<uint8_t> entry(64);
  std::memcpy(entry.data(), &cmd, 64);
  ASSERT_EQ(NvmeCommandDirect_BRIDGE_B(diskB.Get(), 2, &cmd, page.data(), 512, nullptr), 1);
  EXPECT_EQ(Sent()[0].dataOut, entry);
  EXPECT_EQ(page[5], 42);
  EXPECT_EQ(cmd.opcode, 0);                    // DW0 of the completion
  // The 16-byte completion covers the opcode dword, nsid and the first two words of cdw2to9, so
  // its DW3 lands in index 1. Bit 16 is the phase tag and the status bits above it are zero. A
  // caller that wants to send the command again has to rebuild it first.
  EXPECT_EQ(cmd.cdw2to9[1], 0x00010000u);      // DW3: phase tag, success
  EXPECT_EQ(cmd.cdw10, 0x02u | (127u << 16));  // past the completion: as it was

  // Bridge D: the health log.
  cmd = HealthLog(512);
  ASSERT_EQ(NvmeCommand_BRIDGE_D(diskD.Get(), 2, &cmd, page.data(), 512, nullptr), 1);
  EXPECT_EQ(page[5], 44);
  EXPECT_EQ(d->vendorCommands.size(), 0u);

  // Downloads carry the caller's bytes.
  std::vector<uint8_t> piece(512);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 5);
  const struct {
    DirectForm form;
    DevHandle handle;
    sim::NvmeController* drive;
  } downloads[] = {{NvmeCommandDirect_BRIDGE_B, diskB.Get(), b.get()},
                   {NvmeCommandDirect_BRIDGE_C, diskC.Get(), c.get()}};
  for (const auto& row : downloads) {
    // Rebuilt for each row, since the bridge B form leaves a completion in its place.
    cmd = Download(512);
    ASSERT_EQ(row.form(row.handle, 1, &cmd, piece.data(), 512, nullptr), 1);
    EXPECT_EQ(row.drive->stagedImage, piece);
  }
}

TEST_F(BridgeDirectTest, GetFeaturesValueGoesToTheDataBounded) {
  for (DirectForm form : {NvmeCommandDirect_BRIDGE_B, NvmeCommandDirect_BRIDGE_C}) {
    DevHandle h = form == NvmeCommandDirect_BRIDGE_B ? diskB.Get() : diskC.Get();
    SCOPED_TRACE(form == NvmeCommandDirect_BRIDGE_B ? "B" : "C");
    // Four bytes of data from the drive, then DW0 over them.
    NvmeCommand cmd = Features(0x07);
    uint8_t value[8];
    std::memset(value, 0xEE, sizeof value);
    // Get Features returns its value in DW0 of the completion rather than as data, so the form
    // copies it over the buffer: 0x00070007 gives 07 in bytes 0 and 2.
    ASSERT_EQ(form(h, 2, &cmd, value, 4, nullptr), 1);
    EXPECT_EQ(value[0], 0x07);
    EXPECT_EQ(value[2], 0x07);
    EXPECT_EQ(value[4], 0xEE);  // past the length: untouched

    // A two-byte buffer gets two bytes of DW0, not four.
    cmd = Features(0x07);
    std::memset(value, 0xEE, sizeof value);
    // The copy is limited to the smaller of the length and the four bytes of DW0. Bytes 0 and 1
    // become 07 00, and byte 2, which a full copy would set to 07, keeps its fill.
    ASSERT_EQ(form(h, 2, &cmd, value, 2, nullptr), 1);
    EXPECT_EQ(value[0], 0x07);
    EXPECT_EQ(value[1], 0x00);
    EXPECT_EQ(value[2], 0xEE);
  }
}

TEST_F(BridgeDirectTest, BridgeDNeverWritesPastTheCallersBuffer) {
  // All namespaces: 512 bytes move, the caller's 16 bytes receive the first 16.
  std::vector<uint8_t> buffer(32, 0xEE);
  NvmeCommand cmd = HealthLog(512);
  ASSERT_EQ(NvmeCommand_BRIDGE_D(diskD.Get(), 2, &cmd, buffer.data(), 16, nullptr), 1);
  // The transfer is larger than the caller's buffer, so the data cannot go straight into it; only
  // the part that fits is handed over.
  EXPECT_EQ(Sent().back().dataTransferLength, 512u);
  auto health = d->HealthLogBytes();
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 16),
            std::vector<uint8_t>(health.begin(), health.begin() + 16));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.end()),
            std::vector<uint8_t>(16, 0xEE));
}

// ---- failures ----

TEST_F(BridgeDirectTest, CheckConditionEndsTheCommandAsAFailure) {
  const struct {
    const char* name;
    DirectForm form;
    int disk;
    // The phase that fails is the last one sent, so sent is skip + 1: a fault in the data phase,
    // skip 1, ends the command after two requests and no completion is fetched.
    uint32_t skip;  // requests before the one that answers CHECK CONDITION
    size_t sent;
  } rows[] = {
      {"C request block", NvmeCommandDirect_BRIDGE_C, 3, 0, 1},
      {"C data", NvmeCommandDirect_BRIDGE_C, 3, 1, 2},
      {"C answer", NvmeCommandDirect_BRIDGE_C, 3, 2, 3},
      {"B command", NvmeCommandDirect_BRIDGE_B, 2, 0, 1},
      {"B data", NvmeCommandDirect_BRIDGE_B, 2, 1, 2},
      {"B completion", NvmeCommandDirect_BRIDGE_B, 2, 2, 3},
      {"D", NvmeCommand_BRIDGE_D, 4, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    machine->ClearFaults();
    Fault f;
    f.type = Fault::Type::Sense;
    f.senseKey = 0x05;
    f.asc = 0x24;
    f.skip = row.skip;
    machine->AddFault(f);
    GetBridgeStatus()->store(0);
    DevHandle h = row.disk == 2 ? diskB.Get() : row.disk == 3 ? diskC.Get() : diskD.Get();
    NvmeCommand cmd = HealthLog(512);
    std::vector<uint8_t> page(512);
    uint8_t status = 0;
    // The status byte receives the SCSI status, 2 for CHECK CONDITION. The request itself went
    // through and left no system error of its own, so the shared word is set to ERROR_IO_DEVICE.
    EXPECT_EQ(row.form(h, 2, &cmd, page.data(), 512, &status), -4);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(GetBridgeStatus()->load(), static_cast<uint32_t>(ERROR_IO_DEVICE));
    EXPECT_EQ(Sent().size(), row.sent);
    // Without a status byte the command fails the same way.
    machine->ClearFaults();
    // The fault has to be queued again for the second call, and the command rebuilt, since the
    // first call may have changed it.
    machine->AddFault(f);
    cmd = HealthLog(512);
    EXPECT_EQ(row.form(h, 2, &cmd, page.data(), 512, nullptr), -4);
  }
}

TEST_F(BridgeDirectTest, FailedDataPhaseIsAcceptedOnlyForOpcodeF7) {
  for (DirectForm form : {NvmeCommandDirect_BRIDGE_B, NvmeCommandDirect_BRIDGE_C}) {
    DevHandle h = form == NvmeCommandDirect_BRIDGE_B ? diskB.Get() : diskC.Get();
    // 0xC2 stands for the ordinary case: the same fault in the same phase ends the command there,
    // while 0xF7 goes on to the answer phase.
    for (uint8_t opcode : {uint8_t{0xF7}, uint8_t{0xC2}}) {
      SCOPED_TRACE(std::string(form == NvmeCommandDirect_BRIDGE_B ? "B " : "C ") +
                   std::to_string(opcode));
      machine->ClearJournal();
      machine->ClearFaults();
      Fault f;
      f.error = ERROR_SEM_TIMEOUT;
      f.skip = 1;  // the data phase
      machine->AddFault(f);
      GetBridgeStatus()->store(0);
      NvmeCommand cmd{};
      cmd.opcode = opcode;
      std::vector<uint8_t> data(512, 0xEE);
      // Both opcodes end in -4, so the return value does not tell them apart; the number of
      // requests and the status word do.
      EXPECT_EQ(form(h, 2, &cmd, data.data(), 512, nullptr), -4);
      EXPECT_EQ(data, std::vector<uint8_t>(512, 0));  // zeroed before the data phase
      if (opcode == 0xF7) {
        // The answer phase follows; the chip, which never saw the data phase, refuses it.
        EXPECT_EQ(Sent().size(), 3u);
        // The refused answer phase replaces the timeout code left by the data phase. For the other
        // opcode nothing follows, so the timeout code stays.
        EXPECT_EQ(GetBridgeStatus()->load(), static_cast<uint32_t>(ERROR_IO_DEVICE));
      } else {
        EXPECT_EQ(Sent().size(), 2u);
        EXPECT_EQ(GetBridgeStatus()->load(), static_cast<uint32_t>(ERROR_SEM_TIMEOUT));
      }
    }
  }
}

TEST_F(BridgeDirectTest, DriveFailureInTheCompletionIsAFailure) {
  for (DirectForm form : {NvmeCommandDirect_BRIDGE_B, NvmeCommandDirect_BRIDGE_C}) {
    bool isB = form == NvmeCommandDirect_BRIDGE_B;
    SCOPED_TRACE(isB ? "B" : "C");
    NvmeCommand cmd = Commit(8 | 2);  // slot 2 holds no image
    // The three phases succeed as requests here. The failure is found only in the completion's
    // status, so the forms must look into it before they report success.
    EXPECT_EQ(form(isB ? diskB.Get() : diskC.Get(), 0, &cmd, nullptr, 0, nullptr), -4);
    EXPECT_EQ(GetBridgeStatus()->load(), static_cast<uint32_t>(ERROR_IO_DEVICE));
    if (isB) {
      // Shifting by 17 drops the phase tag and leaves the status field. 0x0107 is status code type
      // 1, command specific, with code 07, invalid firmware image.
      EXPECT_EQ(cmd.cdw2to9[1] >> 17, 0x0107u);  // the completion, handed back
    }
  }
  // Bridge D: the chip reports the drive's failure as CHECK CONDITION.
  NvmeCommand cmd = Commit(8 | 2);
  uint8_t status = 0;
  EXPECT_EQ(NvmeCommand_BRIDGE_D(diskD.Get(), 0, &cmd, nullptr, 0, &status), -4);
  EXPECT_EQ(status, 2);
}

TEST_F(BridgeDirectTest, FailedRequestLeavesItsErrorInTheStatusWord) {
  Fault f;
  f.error = ERROR_GEN_FAILURE;
  machine->AddFault(f);
  NvmeCommand cmd = IdentifyController();
  std::vector<uint8_t> page(4096);
  EXPECT_EQ(NvmeCommand_BRIDGE_D(diskD.Get(), 2, &cmd, page.data(), 4096, nullptr), -4);
  // When the request itself fails, its own error code is kept, unlike the CHECK CONDITION case,
  // which is reported as ERROR_IO_DEVICE.
  EXPECT_EQ(GetBridgeStatus()->load(), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  // The fault hit only the first request. The same command is sent again without being rebuilt,
  // which works because this form, unlike bridge B's, does not put a completion over it.
  EXPECT_EQ(NvmeCommand_BRIDGE_D(diskD.Get(), 2, &cmd, page.data(), 4096, nullptr), 1);
  auto expected = d->IdentifyControllerBytes();
  EXPECT_EQ(std::memcmp(page.data(), expected.data(), 4096), 0);
}

// ---- serial number and chip identification ----

TEST_F(BridgeDirectTest, UsbSerialIsReadAndBounded) {
  const struct {
    std::string serial;
    std::wstring text;
  } rows[] = {
      {"SN0123456789ABCD", L"SN0123456789ABCD"},  // 16 characters, no terminator on the wire
      {"SN0123456789ABCDEFGH", L"SN0123456789ABCD"},
      {"ABC", L"ABC"},
      {"", L""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.serial);
    // Replaces the drive behind disk 2 while diskB stays open, so the open handle reaches the new
    // serial number.
    machine->AddNvmeDisk(
        2, {.storageStack = false, .usbBridge = UsbBridge::B, .usbSerial = row.serial});
    machine->ClearJournal();
    wchar_t serial[kUsbSerialChars];
    // Filled with a visible character so that a missing terminator would show. The chip sends at
    // most 16 characters, and a 16-character serial leaves no zero among them, so the function has
    // to add its own.
    std::wmemset(serial, L'#', kUsbSerialChars);
    ASSERT_EQ(ReadUsbSerial_BRIDGE_B(diskB.Get(), serial), 1);
    EXPECT_EQ(std::wstring(serial), row.text);
    EXPECT_EQ(Phases(),
              (std::vector<Phase>{{"EB 5A 02 00 00 00 00 00 00 00 00 00 00 10 00 00", 1, 16}}));
  }
  Fault f;
  machine->AddFault(f);
  // Old contents must not survive a failed read: the function returns -4 and leaves an empty
  // string.
  wchar_t serial[kUsbSerialChars] = L"old";
  EXPECT_EQ(ReadUsbSerial_BRIDGE_B(diskB.Get(), serial), -4);
  EXPECT_EQ(std::wstring(serial), L"");
}

TEST_F(BridgeDirectTest, ChipIdentification) {
  const struct {
    const char* name;
    int disk;
    std::vector<uint8_t> vendorBytes;  // null disk setup: as the fixture made it
    bool failRequest;
    bool checkCondition;
    // 0 stands for the 60 23 chip, 1 for "05" and 255 for anything else. A failed INQUIRY also
    // gives 255, so the caller cannot tell an unknown chip from an unreachable one by this value.
    int result;
  } rows[] = {
      {"bridge B names itself 60 23", 2, {0x60, 0x23}, false, false, 0},
      {"05", 4, {'0', '5'}, false, false, 1},
      {"standard INQUIRY only", 3, {}, false, false, 255},
      {"another chip", 4, {0x60, 0x24}, false, false, 255},
      {"the request fails", 2, {0x60, 0x23}, true, false, 255},
      {"CHECK CONDITION", 2, {0x60, 0x23}, false, true, 255},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearFaults();
    UsbBridge kind = row.disk == 2 ? UsbBridge::B : row.disk == 3 ? UsbBridge::C : UsbBridge::D;
    // Sets up the disk again for each row, since two rows use a disk with other vendor bytes than
    // the fixture gave it. The open handles stay in use.
    machine->AddNvmeDisk(row.disk, {.storageStack = false,
                                    .usbBridge = kind,
                                    .inquiryVendorBytes = row.vendorBytes,
                                    .usbSerial = "SN-OF-THE-CASE"});
    machine->ClearJournal();
    if (row.failRequest || row.checkCondition) {
      // Left as it is, the fault fails the request itself; the CHECK CONDITION row turns it into
      // sense data, so both ways of failing are covered.
      Fault f;
      if (row.checkCondition) {
        f.type = Fault::Type::Sense;
        f.senseKey = 0x05;
        f.asc = 0x20;
      }
      machine->AddFault(f);
    }
    DevHandle h = row.disk == 2 ? diskB.Get() : row.disk == 3 ? diskC.Get() : diskD.Get();
    wchar_t serial[kUsbSerialChars] = L"";
    EXPECT_EQ(IdentifyBridgeChip(h, serial), row.result);
    std::vector<Phase> phases = Phases();
    ASSERT_FALSE(phases.empty());
    // The INQUIRY asks for 0x26 = 38 bytes, two more than the 36 standard ones, which brings in
    // the vendor bytes at offsets 36 and 37. The transfer length is still the full 4096-byte
    // buffer.
    EXPECT_EQ(phases[0], (Phase{"12 00 00 00 26 00 00 00 00 00 00 00 00 00 00 00", 1, 4096}));
    // Only result 0 leads to a second request, the serial number read. The other results stop
    // after the INQUIRY and leave the serial empty.
    if (row.result == 0) {
      EXPECT_EQ(std::wstring(serial), L"SN-OF-THE-CASE");
      ASSERT_EQ(phases.size(), 2u);
      EXPECT_EQ(phases[1].cdb, "EB 5A 02 00 00 00 00 00 00 00 00 00 00 10 00 00");
    } else {
      EXPECT_EQ(phases.size(), 1u);
      EXPECT_EQ(std::wstring(serial), L"");
    }
  }
}

TEST_F(BridgeDirectTest, ChipIdentificationWithoutBufferPrintsTheSerial) {
  // The capture ends before the first check, so a failing check cannot leave standard output
  // redirected.
  testing::internal::CaptureStdout();
  // A null buffer is allowed: the serial is still read, but goes to standard output instead of to
  // the caller.
  int result = IdentifyBridgeChip(diskB.Get(), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "USB SN is :SN0123456789ABCD\n");
}

}  // namespace
