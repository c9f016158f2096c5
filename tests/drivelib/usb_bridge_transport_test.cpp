/*
 * Sends NVMe commands to three simulated drives behind USB bridges and checks the SCSI requests
 * that carry them. A command travels as a command phase, a data phase and a completion phase, and
 * the simulated machine journals each request, so the tests compare CDBs, payloads and request
 * counts as well as return values. Journal and faults belong to the machine and build up during a
 * test, so a case that counts requests or injects errors inside a loop clears them first. The
 * later tests go through the by-port dispatchers and the bridges' own control requests.
 */
#include "drivelib/usb_bridge_transport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/dispatch.h"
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

// Disks 1, 2 and 3 are NVMe drives in USB enclosures with bridges A, B and C.
class BridgeTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below run in declaration order, adding the disks
  // through the machine and then opening them by path. Destruction runs in reverse, so the handles
  // go before the machine they came from.
  sim::ScopedMachine machine;
  std::shared_ptr<sim::NvmeController> a = Add(1, UsbBridge::A);
  std::shared_ptr<sim::NvmeController> b = Add(2, UsbBridge::B);
  std::shared_ptr<sim::NvmeController> c = Add(3, UsbBridge::C);
  platform::UniqueHandle diskA{Open(L"\\\\.\\PhysicalDrive1")};
  platform::UniqueHandle diskB{Open(L"\\\\.\\PhysicalDrive2")};
  platform::UniqueHandle diskC{Open(L"\\\\.\\PhysicalDrive3")};

  // The number given here is the one in the PhysicalDrive path, so it has to match the path opened
  // for that bridge above.
  std::shared_ptr<sim::NvmeController> Add(int n, UsbBridge bridge) {
    return machine->AddNvmeDisk(n, {.storageStack = false, .usbBridge = bridge});
  }
  static DevHandle Open(const wchar_t* path) {
    return platform::OpenDevice(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  }
  void SetUp() override {
    a->SetModel("Vunko USB A");
    b->SetModel("Vunko USB B");
    c->SetModel("Vunko USB C");
    ASSERT_TRUE(diskA.Valid());
    ASSERT_TRUE(diskB.Valid());
    ASSERT_TRUE(diskC.Valid());
    // Comes last, so that whatever the set-up journalled is not counted as traffic of the test.
    machine->ClearJournal();
  }
  // Every mode other than A or B ends at disk C, as in Controller below; the two must agree, or a
  // test would send to one drive and inspect another.
  DevHandle Handle(uint8_t mode) {
    return mode == MODE_BRIDGE_A ? diskA.Get() : mode == MODE_BRIDGE_B ? diskB.Get() : diskC.Get();
  }
  sim::NvmeController& Controller(uint8_t mode) {
    return mode == MODE_BRIDGE_A ? *a : mode == MODE_BRIDGE_B ? *b : *c;
  }
  // Returns copies, so the result stays valid after the journal is cleared. Both pass-through
  // kinds are kept because NVMe phases and bridge control requests do not all use the same one.
  std::vector<JournalEntry> Sent() {
    std::vector<JournalEntry> out;
    for (const JournalEntry& e : machine->Journal())
      if (e.kind == RequestKind::ScsiPassThrough || e.kind == RequestKind::ScsiPassThroughDirect)
        out.push_back(e);
    return out;
  }
  std::vector<Phase> Phases() { return bridge_test::PhasesOf(Sent()); }
};

constexpr uint8_t kBridgeModes[] = {MODE_BRIDGE_A, MODE_BRIDGE_B, MODE_BRIDGE_C};

// ---- the phases of each bridge, byte for byte ----

struct PhaseCase {
  const char* name;
  uint8_t mode;
  std::function<int(DevHandle)> call;
  std::vector<Phase> phases;
};

// Every call must return 1 and produce its three phases in order, with no extra request. The
// identify rows pass a null buffer and still expect the full 4096 bytes to be transferred.
TEST_F(BridgeTest, PhasesOfEachBridge) {
  // Static storage lets the lambdas below use the buffer without a capture.
  static uint8_t piece[512];
  std::memset(piece, 0x3C, sizeof piece);
  // Bridge A tells the phases apart by byte 3 (F7, F8, F9) and bridge B by byte 2 (80, 81, 82).
  // The direction is in byte 6 for A and byte 4 for B: 1 from the drive, 2 to the drive, 0 without
  // data; the command phase of A leaves it 0. B holds the transfer length high byte first in bytes
  // 12 and 13, so 4096 (0x1000) gives 10 00 and the 16-byte completion gives 00 10.
  const PhaseCase cases[] = {
      {"A identify, from the drive",
       MODE_BRIDGE_A,
       [](DevHandle h) { return IdentifyDevice_BRIDGE_A(h, nullptr, 1, 0); },
       {{"E5 00 40 F7 00 00 00 00 00 00 00 00 00 00 00 00", 0, 64},
        {"E4 00 10 F8 00 00 01 00 00 00 00 00 00 00 00 00", 1, 4096},
        {"E4 10 10 F9 00 00 01 00 00 00 00 00 00 00 00 00", 1, 16}}},
      {"A download of 512 bytes, to the drive",
       MODE_BRIDGE_A,
       [](DevHandle h) { return FwImageDownload_BRIDGE_A(h, piece, 512, 0); },
       {{"E5 00 40 F7 00 00 00 00 00 00 00 00 00 00 00 00", 0, 64},
        {"E5 00 02 F8 00 00 02 00 00 00 00 00 00 00 00 00", 0, 512},
        {"E4 10 02 F9 00 00 02 00 00 00 00 00 00 00 00 00", 1, 16}}},
      {"A a length past 16 bits uses bytes 4 and 5",
       MODE_BRIDGE_A,
       [](DevHandle h) {
         // 0x10200 bytes need a third length byte. The data phase of bridge A stores the low byte
         // in byte 1, the next in byte 2 and the third in byte 4: 00, 02, 01. The completion phase
         // repeats bytes 2 and 4 but has 0x10 in byte 1.
         static std::vector<uint8_t> big(0x10200);
         NvmeCommand cmd{};
         cmd.opcode = 0xC2;
         return NvmeCommand_BRIDGE_A(h, &cmd, 64, big.data(), 0x10200, 2, 0, 30, 1, nullptr);
       },
       {{"E5 00 40 F7 00 00 00 00 00 00 00 00 00 00 00 00", 0, 64},
        {"E4 00 02 F8 01 00 01 00 00 00 00 00 00 00 00 00", 1, 0x10200},
        {"E4 10 02 F9 01 00 01 00 00 00 00 00 00 00 00 00", 1, 16}}},
      {"A commit, no data",
       MODE_BRIDGE_A,
       [](DevHandle h) { return NVMeFwActive_BRIDGE_A(h, 9, 0, nullptr); },
       {{"E5 00 40 F7 00 00 00 00 00 00 00 00 00 00 00 00", 0, 64},
        {"E5 00 00 F8 00 00 00 00 00 00 00 00 00 00 00 00", 0, 0},
        {"E4 10 00 F9 00 00 00 00 00 00 00 00 00 00 00 00", 1, 16}}},
      {"B identify, from the drive",
       MODE_BRIDGE_B,
       [](DevHandle h) { return IdentifyDevice_BRIDGE_B(h, nullptr, 1, 0); },
       {{"EA 5A 80 00 01 00 00 00 00 00 00 00 00 40 00 00", 0, 64},
        {"EB 5A 81 00 01 00 00 00 00 00 00 00 10 00 00 00", 1, 4096},
        {"EB 5A 82 00 01 00 00 00 00 00 00 00 00 10 00 00", 1, 16}}},
      {"B download, to the drive",
       MODE_BRIDGE_B,
       [](DevHandle h) { return FwImageDownload_BRIDGE_B(h, piece, 512, 0); },
       {{"EA 5A 80 00 02 00 00 00 00 00 00 00 00 40 00 00", 0, 64},
        {"EA 5A 81 00 02 00 00 00 00 00 00 00 02 00 00 00", 0, 512},
        {"EB 5A 82 00 02 00 00 00 00 00 00 00 00 10 00 00", 1, 16}}},
      {"B commit, no data",
       MODE_BRIDGE_B,
       [](DevHandle h) { return NVMeFwActive_BRIDGE_B(h, 9, 0, nullptr); },
       {{"EA 5A 80 00 00 00 00 00 00 00 00 00 00 40 00 00", 0, 64},
        {"EB 5A 81 00 00 00 00 00 00 00 00 00 00 00 00 00", 0, 0},
        {"EB 5A 82 00 00 00 00 00 00 00 00 00 00 10 00 00", 1, 16}}},
      {"C log page of 512 bytes",
       MODE_BRIDGE_C,
       [](DevHandle h) {
         // Bridge C uses 12-byte CDBs with opcode A1 in every phase; byte 1 names the step: 80
         // command, 82 data from the drive, 83 data to the drive, 81 no data, 8F completion.
         // Command and completion each move a 512-byte block, where A and B move 64 and 16 bytes.
         uint8_t page[512];
         return GetLogPage_BRIDGE_C(h, page, 512, 2, 0, ErrorText());
       },
       {{"A1 80 00 00 02 00 00 00 00 00 00 00", 0, 512},
        {"A1 82 00 00 02 00 00 00 00 00 00 00", 1, 512},
        {"A1 8F 00 00 02 00 00 00 00 00 00 00", 1, 512}}},
      {"C download, to the drive",
       MODE_BRIDGE_C,
       [](DevHandle h) { return FwImageDownload_BRIDGE_C(h, piece, 512, 0); },
       {{"A1 80 00 00 02 00 00 00 00 00 00 00", 0, 512},
        {"A1 83 00 00 02 00 00 00 00 00 00 00", 0, 512},
        {"A1 8F 00 00 02 00 00 00 00 00 00 00", 1, 512}}},
      {"C commit, no data",
       MODE_BRIDGE_C,
       [](DevHandle h) { return NVMeFwActive_BRIDGE_C(h, 9, 0, nullptr); },
       {{"A1 80 00 00 02 00 00 00 00 00 00 00", 0, 512},
        {"A1 81 00 00 00 00 00 00 00 00 00 00", 0, 0},
        {"A1 8F 00 00 02 00 00 00 00 00 00 00", 1, 512}}},
  };
  for (const PhaseCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row is compared with the whole journal, so the phases of the row before must go.
    machine->ClearJournal();
    EXPECT_EQ(row.call(Handle(row.mode)), 1);
    EXPECT_EQ(Phases(), row.phases);
  }
}

// Every dword gets its own pattern, so a field that is dropped, swapped or shifted shows up in the
// comparison.
TEST_F(BridgeTest, CommandPhaseCarriesTheEntry) {
  NvmeCommand cmd{};
  cmd.opcode = 0xC1;
  cmd.flags = 0x40;
  cmd.commandId = 0x1234;
  cmd.nsid = 0xFFFFFFFF;
  for (int i = 0; i < 8; ++i) cmd.cdw2to9[i] = 0xEEEEEEEE;  // the data pointers
  cmd.cdw10 = 0x10101010;
  cmd.cdw11 = 0x11111111;
  cmd.cdw12 = 0x12121212;
  cmd.cdw13 = 0x13131313;
  cmd.cdw14 = 0x14141414;
  cmd.cdw15 = 0x15151515;
  std::vector<uint8_t> entry(64);
  std::memcpy(entry.data(), &cmd, 64);
  uint8_t data[512] = {};

  for (uint8_t mode : {MODE_BRIDGE_A, MODE_BRIDGE_B}) {
    SCOPED_TRACE(mode);
    machine->ClearJournal();
    ASSERT_EQ(NvmeCommandByPort(MakeDeviceRef(Handle(mode), mode), &cmd, 64, data, 512, 1, 0, 30, 1,
                                nullptr),
              1);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].dataOut, entry);  // the whole entry, as it was built
  }

  // Bridge C: "NVME", CDW0, NSID and CDW10-15; the data pointers stay behind.
  machine->ClearJournal();
  ASSERT_EQ(NvmeCommand_BRIDGE_C(diskC.Get(), &cmd, 64, data, 512, 1, 0, 30, 1, nullptr), 1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), "NVME", 4);
  // CDW0 and NSID are the first 8 bytes of the entry. CDW10 starts at byte 40 (10 * 4), and CDW10
  // to CDW15 take 24 bytes, landing at 48 to 71 of the block. Bytes 4 to 7 and 16 to 47 must be
  // zero, so a copied 0xEE from the data pointers fails the comparison.
  std::memcpy(block.data() + 8, entry.data(), 8);
  std::memcpy(block.data() + 48, entry.data() + 40, 24);
  EXPECT_EQ(sent[0].dataOut, block);
  // The checks from here on look at what the drive received, which shows that the bridge rebuilt
  // the command from the block.
  EXPECT_EQ(c->vendorCommands.back().cdw15, 0x15151515u);
  EXPECT_EQ(c->vendorCommands.back().nsid, 0xFFFFFFFFu);
  EXPECT_EQ(c->vendorCommands.back().data, std::vector<uint8_t>(512, 0));
}

// The simulated drive has no I/O command set: a command that reaches an I/O queue completes
// with Invalid Opcode, which shows the selector arrived.
TEST_F(BridgeTest, QueueSelectorReachesEveryBridge) {
  NvmeCommand cmd{};
  cmd.opcode = 0xC2;
  uint8_t data[512];
  const struct {
    uint8_t mode;
    size_t at;         // where the queue selector shows in the command phase
    uint8_t expected;  // that byte for queue 3
  } rows[] = {
      {MODE_BRIDGE_A, 4, 3}, {MODE_BRIDGE_B, 3, 3}, {MODE_BRIDGE_C, 1, 0x00},  // admin flag cleared
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    machine->ClearJournal();
    NvmeCompletion done{};
    EXPECT_EQ(NvmeCommandByPort(MakeDeviceRef(Handle(row.mode), row.mode), &cmd, 64, data, 512, 2,
                                3, 30, 1, &done),
              0);
    // The shift by 17 drops the command identifier and the phase tag, leaving the status field
    // with the code in the low 8 bits and the type above it.
    EXPECT_EQ(done.dw3 >> 17, 0x0001u);
    auto sent = Sent();
    // The drive's refusal does not cut the sequence short: it is only learned from the completion
    // phase.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].cdb.at(row.at), row.expected);
    // B and C must show the queue in all three phases. For A only the command phase is checked,
    // since byte 4 of its data phase is part of the length.
    for (const JournalEntry& e : sent) {
      if (row.mode == MODE_BRIDGE_B) {
        EXPECT_EQ(e.cdb[3], 3);
      }
      if (row.mode == MODE_BRIDGE_C) {
        EXPECT_EQ(e.cdb[1] & 0x80, 0);
      }
    }
  }
}

// ---- completions ----

TEST_F(BridgeTest, CompletionIsCopiedBackAndDecides) {
  for (uint8_t mode : kBridgeModes) {
    SCOPED_TRACE(mode);
    // The drive returns a feature's value in dword 0 of the completion, so a known value here
    // proves that the completion was copied back.
    Controller(mode).features[0x07] = 0x00070007;
    DevHandle h = Handle(mode);
    NvmeCompletion done{};
    uint8_t value[4] = {};
    int (*features)(DevHandle, void*, uint32_t, uint32_t, uint32_t, NvmeCompletion*) =
        mode == MODE_BRIDGE_A   ? GetFeatures_BRIDGE_A
        : mode == MODE_BRIDGE_B ? GetFeatures_BRIDGE_B
                                : GetFeatures_BRIDGE_C;
    ASSERT_EQ(features(h, value, 4, 0x07, 0, &done), 1);
    EXPECT_EQ(done.dw0, 0x00070007u);
    EXPECT_EQ(done.dw3, 0x00010000u);  // the phase tag alone is a success

    // A log page the drive does not have: the completion still comes back, and fails.
    using LogPage =
        int (*)(DevHandle, void*, uint32_t, uint8_t, uint32_t, ErrorText, NvmeCompletion*);
    // Picks the form that takes a completion pointer after the error text; the casts give all
    // three branches the same pointer type.
    LogPage logPage = mode == MODE_BRIDGE_A   ? static_cast<LogPage>(GetLogPage_BRIDGE_A)
                      : mode == MODE_BRIDGE_B ? static_cast<LogPage>(GetLogPage_BRIDGE_B)
                                              : static_cast<LogPage>(GetLogPage_BRIDGE_C);
    uint8_t page[512];
    // Cleared so that the successful completion from the feature call cannot be mistaken for this
    // one.
    done = NvmeCompletion{};
    EXPECT_EQ(logPage(h, page, 512, 0x7E, 0, ErrorText(), &done), 0);
    // Type 1, code 0x09: the command-specific status for an invalid log page.
    EXPECT_EQ(done.dw3 >> 17, 0x0109u);
    // The last request must be the completion phase, which reads from the drive, hence the
    // from-drive opcodes of A and B.
    EXPECT_EQ(Sent().back().cdb[0], mode == MODE_BRIDGE_C   ? 0xA1
                                    : mode == MODE_BRIDGE_A ? 0xE4
                                                            : 0xEB);
  }
}

// The status field's code type counts as much as its code: a media error (type 2) with code 0
// is a failure on every bridge.
TEST_F(BridgeTest, StatusCodeTypeAloneFailsTheCommand) {
  for (uint8_t mode : kBridgeModes) {
    SCOPED_TRACE(mode);
    // 0x0200 is type 2 with code 0, so a test of the low 8 bits alone would take it for success.
    Controller(mode).refusedOpcodes[0xC2] = 0x0200;
    NvmeCommand cmd{};
    cmd.opcode = 0xC2;
    uint8_t data[512];
    NvmeCompletion done{};
    EXPECT_EQ(NvmeCommandByPort(MakeDeviceRef(Handle(mode), mode), &cmd, 64, data, 512, 2, 0, 30, 1,
                                &done),
              0);
    EXPECT_EQ(done.dw3 >> 17, 0x0200u);
    // The journal is not cleared between bridges, so the count runs 3, 6, 9.
    EXPECT_EQ(Sent().size() % 3, 0u);  // every phase was sent
  }
}

TEST_F(BridgeTest, ActivateHandsTheCompletionOn) {
  for (uint8_t mode : kBridgeModes) {
    SCOPED_TRACE(mode);
    NvmeCompletion done{};
    // A value the drive does not return, so the zero checked below must come from the copied
    // completion, even though the activation fails.
    done.dw0 = 0xFFFFFFFF;
    // 8 | 2 is commit action 1 in bits 3 to 5 and slot 2 in bits 0 to 2.
    EXPECT_EQ(FwActivateByPort(MakeDeviceRef(Handle(mode), mode), 8 | 2, 0, &done), 0);
    EXPECT_EQ(done.dw0, 0u);
    EXPECT_EQ(done.dw3 >> 17, 0x0107u);  // slot 2 holds no image
    ASSERT_FALSE(Controller(mode).commits.empty());
    EXPECT_EQ(Controller(mode).commits.back().slot, 2);
  }
}

// ---- tries and failed phases ----

TEST_F(BridgeTest, FailedDataPhaseIsRetriedThenEndsTheCommand) {
  const struct {
    uint8_t mode;
    uint8_t dataOpcode;
    // The command phases of A and B have opcodes of their own (E5, EA), so their data phase is the
    // first match. Bridge C uses A1 throughout, so its command phase has to be let through.
    uint32_t skip;  // matching requests before the data phase
  } rows[] = {{MODE_BRIDGE_A, 0xE4, 0}, {MODE_BRIDGE_B, 0xEB, 0}, {MODE_BRIDGE_C, 0xA1, 1}};
  for (const auto& row : rows) {
    // With four tries per phase, three failures leave one try that succeeds and four use them all
    // up.
    for (uint32_t failures : {3u, 4u}) {
      SCOPED_TRACE(std::to_string(row.mode) + ", failures " + std::to_string(failures));
      machine->ClearJournal();
      // Faults left from an earlier round would fail requests of this one.
      machine->ClearFaults();
      Fault f;
      f.onlyCommand = row.dataOpcode;
      f.skip = row.skip;
      f.times = failures;
      machine->AddFault(f);
      uint8_t page[512];
      // Get Log Page: 4 tries per phase.
      int result =
          GetLogPageByPort(MakeDeviceRef(Handle(row.mode), row.mode), page, 512, 2, 0, ErrorText());
      auto sent = Sent();
      if (failures == 3) {
        EXPECT_EQ(result, 1);
        // One command phase, three failed data phases and one good one, then the completion: 6
        // requests.
        EXPECT_EQ(sent.size(), 1u + 4u + 1u);
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sent.size(), 1u + 4u);  // no completion phase after the failed data phase
      }
    }
  }
}

TEST_F(BridgeTest, IdentifyTriesOnceAndFailedCommandPhaseSendsNoMore) {
  for (uint8_t mode : kBridgeModes) {
    SCOPED_TRACE(mode);
    machine->ClearJournal();
    machine->ClearFaults();
    Fault f;
    // The command phase is the first request to match. With a single try and no later phase,
    // exactly one request may be journalled.
    f.onlyKind = RequestKind::ScsiPassThrough;
    machine->AddFault(f);
    uint8_t page[4096];
    EXPECT_EQ(IdentifyByPort(MakeDeviceRef(Handle(mode), mode), page, 1, 0), 0);
    EXPECT_EQ(Sent().size(), 1u);
  }
}

TEST_F(BridgeTest, CheckConditionFailsThePhase) {
  Fault f;
  f.type = Fault::Type::Sense;
  f.senseKey = 0x05;
  f.asc = 0x24;
  // The command phase of bridge B uses EA and does not match. Its no-data phase uses EB like the
  // completion phase, so one match has to be skipped.
  f.onlyCommand = 0xEB;
  f.skip = 1;   // the completion phase of bridge B, after the data phase without data
  f.times = 3;  // each of the activation's tries
  machine->AddFault(f);
  NvmeCompletion done{};
  done.dw0 = 0xABCD;
  EXPECT_EQ(NVMeFwActive_BRIDGE_B(diskB.Get(), 8 | 1, 0, &done), 0);
  // The caller's completion keeps its old content when the completion phase itself fails, unlike a
  // status the drive reports, which is copied back.
  EXPECT_EQ(done.dw0, 0xABCDu);  // nothing handed on
}

// ---- end to end through the dispatchers ----

TEST_F(BridgeTest, IdentifyByPortReadsTheControllerPage) {
  for (uint8_t mode : kBridgeModes) {
    SCOPED_TRACE(mode);
    uint8_t page[4096] = {};
    ASSERT_EQ(IdentifyByPort(MakeDeviceRef(Handle(mode), mode), page, 1, 0), 1);
    auto expected = Controller(mode).IdentifyControllerBytes();
    EXPECT_EQ(std::memcmp(page, expected.data(), 4096), 0);
  }
}

// Follows the ATA-style arguments into the NVMe vendor command: command 0xFC arrives as opcode
// 0xFE, the feature 0x0050 in CDW15 and the address in CDW14.
TEST_F(BridgeTest, AtaCommandByPortCarriesVendorReadAsFe) {
  for (uint8_t mode : kBridgeModes) {
    SCOPED_TRACE(mode);
    sim::NvmeController& drive = Controller(mode);
    std::vector<uint8_t> answer(1024);
    // The mode is part of the pattern, so each bridge has its own answer to return.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 3 + mode);
    drive.vendorReadData[0xFE] = answer;
    std::vector<uint8_t> data(1024, 0);
    ASSERT_EQ(AtaCommandByPort(MakeDeviceRef(Handle(mode), mode), 0xFC, 0x0050, 0x00C0FFEE,
                               data.data(), 2, DIR_BYPORT_FROM_DRIVE, 0x11, 0xA0, 10, 1),
              1);
    EXPECT_EQ(data, answer);
    const sim::NvmeVendorCommand& v = drive.vendorCommands.back();
    EXPECT_EQ(v.opcode, 0xFE);
    EXPECT_EQ(v.nsid, 0u);
    // The length in dwords: 2 sectors * 512 bytes / 4 = 256.
    EXPECT_EQ(v.cdw10, 256u);
    EXPECT_EQ(v.cdw14, 0x00C0FFEEu);
    EXPECT_EQ(v.cdw15, 0x50u);
    EXPECT_EQ(v.dataInLength, 1024u);
    EXPECT_TRUE(v.admin);
  }
}

TEST_F(BridgeTest, VendorMembersOfBridgeC) {
  // Smaller than a sector on purpose: the data must be padded with zeros to 512 bytes, and the
  // count is that of the padded sector, 512 / 4 = 128 dwords.
  uint8_t sector[16];
  std::memset(sector, 0x77, sizeof sector);
  ASSERT_EQ(VendorC1_BRIDGE_C(diskC.Get(), sector, 16, nullptr, 1, 0xFF), 1);
  std::vector<uint8_t> expected(512, 0);
  std::memset(expected.data(), 0x77, 16);
  EXPECT_EQ(c->vendorCommands.back().data, expected);
  EXPECT_EQ(c->vendorCommands.back().cdw14, 0x001234FFu);
  EXPECT_EQ(c->vendorCommands.back().cdw10, 128u);

  ASSERT_EQ(VendorC1Zero_BRIDGE_C(diskC.Get()), 1);
  EXPECT_EQ(c->vendorCommands.back().data, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(c->vendorCommands.back().cdw14, 0x00AE34FFu);
  EXPECT_EQ(c->vendorCommands.back().cdw15, 1u);

  // 3 tries a phase.
  machine->ClearJournal();
  Fault f;
  f.onlyCommand = 0xA1;
  // Lets the command phase pass, so the three failures use up every try of the data phase: 1 + 3
  // requests and no completion phase.
  f.skip = 1;
  f.times = 3;
  machine->AddFault(f);
  std::vector<uint8_t> data(1024);
  EXPECT_EQ(VendorC2_BRIDGE_C(diskC.Get(), nullptr, 0, data.data(), 2, 0x05), 0);
  EXPECT_EQ(Sent().size(), 1u + 3u);
}

// ---- bridge control ----

TEST_F(BridgeTest, ResetBridgeBSendsTheControlValue) {
  // Kinds 1, 2 and 3 become 00, 01 and 04 in byte 2 of the CDB, so the kind is not passed through
  // as it is. Any other kind listed must return 0 without sending a request.
  const struct {
    uint8_t kind;
    int result;
    const char* cdb;  // null: nothing sent
  } rows[] = {
      {1, 1, "EA 5A 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {2, 1, "EA 5A 01 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {3, 1, "EA 5A 04 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {4, 0, nullptr},
      {0, 0, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    machine->ClearJournal();
    EXPECT_EQ(ResetBridge_BRIDGE_B(diskB.Get(), row.kind), row.result);
    auto sent = Sent();
    if (!row.cdb) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, RequestKind::ScsiPassThroughDirect);
    EXPECT_EQ(Hex(sent[0].cdb), row.cdb);
    EXPECT_EQ(sent[0].dataTransferLength, 0u);
    EXPECT_EQ(sent[0].timeOutValue, 10u);
    EXPECT_EQ(sent[0].scsiStatus, 0);
  }
  // Bridge A refuses even a kind that B accepts.
  EXPECT_EQ(ResetBridge_BRIDGE_A(diskA.Get(), 3), 0);
}

TEST_F(BridgeTest, ResetBridgeCSendsThreeDirectRequests) {
  ASSERT_EQ(ResetBridge_BRIDGE_C(diskC.Get(), 3), 1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  // The same three steps as an NVMe command without data, but here the CDBs are 16 bytes long
  // instead of 12.
  EXPECT_EQ(Hex(sent[0].cdb), "A1 80 00 00 02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(sent[1].cdb), "A1 81 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(sent[2].cdb), "A1 8F 00 00 02 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(sent[0].dataIn, 0);
  // The middle request moves no data yet is marked as reading.
  EXPECT_EQ(sent[1].dataIn, 1);
  EXPECT_EQ(sent[2].dataIn, 1);
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), "NVME", 4);
  // The kind goes in byte 72, right after the 24 bytes that hold CDW10 to CDW15 in an NVMe command
  // block. Those bytes stay zero here.
  block[72] = 3;
  EXPECT_EQ(sent[0].dataOut, block);
  for (const JournalEntry& e : sent) EXPECT_EQ(e.scsiStatus, 0);
}

// A control request that Windows fails returns -4 and leaves the error code in the word
// GetBridgeStatus points to. A later reset works again once the fault is spent.
TEST_F(BridgeTest, FailedControlRequestSetsTheStatusWord) {
  Fault f;
  f.error = ERROR_GEN_FAILURE;
  machine->AddFault(f);
  EXPECT_EQ(SendBridgeCmd_BRIDGE_B(diskB.Get(), 4), -4);
  EXPECT_EQ(*GetBridgeStatus(), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  EXPECT_EQ(ResetBridge_BRIDGE_B(diskB.Get(), 3), 1);  // the fault was for one request

  machine->ClearJournal();
  f.error = ERROR_NOT_READY;
  f.skip = 1;  // the no-data phase
  machine->AddFault(f);
  EXPECT_EQ(SendBridgeCmd_BRIDGE_C(diskC.Get(), 1), -4);
  EXPECT_EQ(*GetBridgeStatus(), static_cast<uint32_t>(ERROR_NOT_READY));
  // The failed second step ends the sequence, so the completion request is not sent.
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(ResetBridge_BRIDGE_C(diskC.Get(), 1), 1);
}

}  // namespace
