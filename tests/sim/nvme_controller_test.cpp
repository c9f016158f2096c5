// The NVMe controller on its own: admin commands as the NVM Express standard gives them.
#include "sim/nvme_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using sim::NvmeController;
using sim::NvmeSubmission;
namespace st = sim::nvme_status;

// Fills in an admin submission with the fields most tests need. The last argument is the length
// the host offers for returned data, and callers set the namespace and further command dwords on
// the result.
NvmeSubmission Admin(uint8_t opcode, uint32_t cdw10 = 0, uint32_t dataIn = 0) {
  NvmeSubmission s;
  s.opcode = opcode;
  s.cdw10 = cdw10;
  s.dataInLength = dataIn;
  return s;
}

// Multi-byte fields in identify and log pages are little-endian. at() makes a page shorter than
// expected throw instead of giving a stray value.
uint32_t Le32(const std::vector<uint8_t>& v, size_t at) {
  return v.at(at) | v.at(at + 1) << 8 | v.at(at + 2) << 16 |
         static_cast<uint32_t>(v.at(at + 3)) << 24;
}

// The controller keeps the identify fields that follow its state.
TEST(NvmeControllerIdentify, ControllerFieldsFollowState) {
  // The expected bytes follow from the state. In frmw, bit 0 marks slot 1 read-only, the slot
  // count starts at bit 1 and 0x10 means activation without reset: 2 slots give 2 << 1 | 0x10 =
  // 0x14, and 4 slots with a read-only slot 1 give 8 | 1 = 0x09. The transfer limit is a power of
  // two in 4096-byte units, so 0x20000 is 32 units and gives 5, and 0x100000 gives 8.
  struct Row {
    const char* name;
    bool upgrade, readOnly, withoutReset;
    uint8_t slots, granularity;
    uint32_t maxTransfer;
    uint8_t oacs, frmw, mdts;
  } rows[] = {
      {"default", true, false, true, 2, 0, 0x20000, 0x04, 0x14, 5},
      {"no firmware commands", false, false, true, 2, 0, 0x20000, 0x00, 0x14, 5},
      {"slot 1 read-only, 4 slots, reset needed", true, true, false, 4, 0, 0x20000, 0x04, 0x09, 5},
      {"granularity and transfer", true, false, true, 7, 2, 0x100000, 0x04, 0x1E, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NvmeController c;
    // Sets a bit that has nothing to do with firmware, to show that the controller merges its own
    // bit 0x04 into the byte rather than overwriting it: the default row reads 0x0C.
    c.identifyController[256] = 0x08;  // namespace management, kept as set
    c.firmwareUpdateSupported = row.upgrade;
    c.slot1ReadOnly = row.readOnly;
    c.activationWithoutReset = row.withoutReset;
    c.slotCount = row.slots;
    c.updateGranularity = row.granularity;
    c.maxTransferBytes = row.maxTransfer;
    auto r = c.Execute(Admin(0x06, 1, 4096));
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(r.dataIn.size(), 4096u);
    EXPECT_EQ(r.dataIn[256], 0x08 | row.oacs);
    EXPECT_EQ(r.dataIn[260], row.frmw);
    EXPECT_EQ(r.dataIn[77], row.mdts);
    EXPECT_EQ(r.dataIn[319], row.granularity);
    // The number of namespaces, which matches the namespace list tested below.
    EXPECT_EQ(Le32(r.dataIn, 516), 1u);
    EXPECT_EQ(std::string(r.dataIn.begin() + 64, r.dataIn.begin() + 72), "SIMFW001");
  }
}

TEST(NvmeControllerIdentify, ByCnsAndNamespace) {
  NvmeController c;
  // A marker byte, so a row can tell the namespace page from an empty one by its first byte.
  c.identifyNamespace[0] = 0x5A;
  // CNS 0 accepts namespace 1 and the broadcast value 0xFFFFFFFF. CNS 2 lists the namespaces with
  // a number above nsid: asking from 0 yields 1 as the first entry, and asking from 1 yields an
  // empty list, still with success.
  struct Row {
    uint8_t cns;
    uint32_t nsid;
    uint16_t status;
    uint8_t first;
  } rows[] = {
      {0, 1, st::kSuccess, 0x5A},       {0, 0xFFFFFFFF, st::kSuccess, 0x5A},
      {0, 0, st::kInvalidNamespace, 0}, {0, 2, st::kInvalidNamespace, 0},
      {2, 0, st::kSuccess, 1},          {2, 1, st::kSuccess, 0},  // namespaces above 1: none
      {3, 1, st::kSuccess, 0},          {9, 0, st::kInvalidField, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "CNS " << int(row.cns) << " nsid " << row.nsid);
    NvmeSubmission s = Admin(0x06, row.cns, 4096);
    s.nsid = row.nsid;
    auto r = c.Execute(s);
    EXPECT_EQ(r.status, row.status);
    if (r.Ok()) {
      EXPECT_EQ(r.dataIn.at(0), row.first);
    }
  }
  // The host's length cuts the page.
  EXPECT_EQ(c.Execute(Admin(0x06, 1, 100)).dataIn.size(), 100u);
}

TEST(NvmeControllerLogPages, HealthLogFromState) {
  NvmeController c;
  c.health.criticalWarning = 0x02;
  c.health.temperatureKelvin = 0x0150;
  c.health.availableSpare = 80;
  c.health.spareThreshold = 5;
  c.health.percentageUsed = 21;
  c.health.dataUnitsWritten = 0x0102030405060708ull;
  c.health.powerCycles = 77;
  c.health.mediaErrors = 3;
  c.health.errorLogEntries = 9;
  // The low byte of cdw10 is the log page and the upper half the dword count minus one, so 127
  // asks for 128 dwords, the full 512 bytes.
  auto r = c.Execute(Admin(0x02, 0x02 | 127u << 16, 512));
  ASSERT_TRUE(r.Ok());
  const auto& log = r.dataIn;
  EXPECT_EQ(log[0], 0x02);
  // The temperature takes two bytes at the odd offset 1, low byte first, so 0x0150 reads as 0x50
  // and then 0x01.
  EXPECT_EQ(log[1], 0x50);
  EXPECT_EQ(log[2], 0x01);
  EXPECT_EQ(log[3], 80);
  EXPECT_EQ(log[4], 5);
  EXPECT_EQ(log[5], 21);
  // The counters are 16 bytes wide and little-endian. The 64-bit state value fills the lower two
  // dwords, so the low half 0x05060708 comes first and the dword at 56 stays 0.
  EXPECT_EQ(Le32(log, 48), 0x05060708u);
  EXPECT_EQ(Le32(log, 52), 0x01020304u);
  EXPECT_EQ(Le32(log, 56), 0u);  // upper half of the 128-bit counter
  EXPECT_EQ(Le32(log, 112), 77u);
  EXPECT_EQ(Le32(log, 160), 3u);
  EXPECT_EQ(Le32(log, 176), 9u);
}

// Length in NUMDL/NUMDU, offset in CDW12/13; past the page the data reads as zero.
TEST(NvmeControllerLogPages, LengthOffsetAndRefusals) {
  NvmeController c;
  // Byte i holds i modulo 256, so the first byte returned shows the offset the read began at.
  std::vector<uint8_t> page(600);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i);
  c.logPages[0xC1] = page;
  // Dword counts are one less than what is read: 149 gives 150 * 4 = 600 bytes, and 0x10000 gives
  // 0x10001 * 4 = 0x40004. An offset of 2 is refused because it is not a multiple of 4, and 604
  // because it lies behind the 600-byte page.
  struct Row {
    const char* name;
    uint8_t id;
    uint32_t dwords;  // 0-based
    uint32_t offset;
    uint16_t status;
    size_t bytes;
    uint8_t first;
  } rows[] = {
      {"whole page", 0xC1, 149, 0, st::kSuccess, 600, 0},
      {"at offset 8", 0xC1, 1, 8, st::kSuccess, 8, 8},
      {"past the end", 0xC1, 0x10000, 0, st::kSuccess, 0x40004, 0},
      {"unaligned offset", 0xC1, 0, 2, st::kInvalidField, 0, 0},
      {"offset past the page", 0xC1, 0, 604, st::kInvalidField, 0, 0},
      {"unknown page", 0xC7, 0, 0, st::kInvalidLogPage, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NvmeSubmission s = Admin(0x02, row.id | (row.dwords & 0xFFFF) << 16);
    // The count is split over two command dwords. The row with 0x10000 has 0 in the lower half and
    // 1 in the upper, so it would shrink to a single dword if the upper half were ignored.
    s.cdw11 = row.dwords >> 16;
    s.cdw12 = row.offset;
    s.dataInLength = static_cast<uint32_t>(row.bytes);
    auto r = c.Execute(s);
    EXPECT_EQ(r.status, row.status);
    if (!r.Ok()) continue;
    ASSERT_EQ(r.dataIn.size(), row.bytes);
    EXPECT_EQ(r.dataIn[0], row.first);
    // This holds for the long read alone: the last real byte is still the page's own, and the next
    // one is zero fill.
    if (row.bytes > 600) {
      EXPECT_EQ(r.dataIn[599], page[599]);
      EXPECT_EQ(r.dataIn[600], 0);
    }
  }
}

TEST(NvmeControllerLogPages, FirmwareSlotLog) {
  NvmeController c;
  c.slots[1].revision = "TWO";
  c.activeSlot = 2;
  c.pendingSlot = 1;
  auto r = c.Execute(Admin(0x02, 0x03 | 127u << 16, 512));
  ASSERT_TRUE(r.Ok());
  // The active slot is in the low bits and the slot for the next reset starts at bit 4, so active
  // 2 and pending 1 give 1 << 4 | 2 = 0x12.
  EXPECT_EQ(r.dataIn[0], 0x12);
  EXPECT_EQ(std::string(r.dataIn.begin() + 8, r.dataIn.begin() + 16), "SIMFW001");
  // Revisions take eight bytes per slot, starting at byte 8, so slot 2 is at 16 and slot 3 at 24.
  // A shorter one is filled up with zero bytes, as byte 19 shows.
  EXPECT_EQ(std::string(r.dataIn.begin() + 16, r.dataIn.begin() + 19), "TWO");
  EXPECT_EQ(r.dataIn[19], 0);
  EXPECT_EQ(r.dataIn[24], 0);  // slot 3 unused
}

TEST(NvmeControllerFeatures, GetAndSet) {
  NvmeController c;
  // The feature number is in the low byte of cdw10 and the selector starts at bit 8. Selector 0
  // reads the current value and 3 the capabilities; 4 is refused further down.
  EXPECT_EQ(c.Execute(Admin(0x0A, 0x04)).dw0, 0x157u);
  EXPECT_EQ(c.Execute(Admin(0x0A, 0x04 | 3 << 8)).dw0, 0u);  // supported capabilities
  NvmeSubmission set = Admin(0x09, 0x04);
  // Set takes the new value from cdw11, and the next read must return it.
  set.cdw11 = 0x0160;
  EXPECT_TRUE(c.Execute(set).Ok());
  EXPECT_EQ(c.Execute(Admin(0x0A, 0x04)).dw0, 0x160u);
  EXPECT_EQ(c.Execute(Admin(0x0A, 0x7F)).status, st::kInvalidField);
  set.cdw10 = 0x7F;
  EXPECT_EQ(c.Execute(set).status, st::kInvalidField);
  EXPECT_EQ(c.Execute(Admin(0x0A, 0x04 | 4 << 8)).status, st::kInvalidField);
}

// The command counts in dwords and its length is one less than the real count: 8 bytes at offset 8
// become length 1 and offset 2. The piece must hold at least four bytes, since an empty one would
// wrap the count to 0xFFFFFFFF, and its size and offset should be multiples of 4 because the
// divisions drop any rest.
NvmeSubmission Download(uint32_t offset, const std::vector<uint8_t>& piece) {
  NvmeSubmission s = Admin(0x11, static_cast<uint32_t>(piece.size() / 4 - 1));
  s.cdw11 = offset / 4;
  s.dataOut = piece;
  return s;
}

TEST(NvmeControllerFirmware, DownloadStagesByOffset) {
  NvmeController c;
  // The second half goes first, so the right image can only come from placing the pieces by offset
  // and not from appending them. The downloads list keeps the order of arrival, with offsets and
  // lengths in bytes.
  EXPECT_TRUE(c.Execute(Download(8, std::vector<uint8_t>(8, 0xBB))).Ok());
  EXPECT_TRUE(c.Execute(Download(0, std::vector<uint8_t>(8, 0xAA))).Ok());
  std::vector<uint8_t> expected(16, 0xBB);
  std::fill_n(expected.begin(), 8, 0xAA);
  EXPECT_EQ(c.stagedImage, expected);
  ASSERT_EQ(c.downloads.size(), 2u);
  EXPECT_EQ(c.downloads[0].offset, 8u);
  EXPECT_EQ(c.downloads[1].bytes, 8u);

  // The dword count must be covered by the data; the granularity binds offset and length.
  NvmeSubmission tooShort = Download(0, std::vector<uint8_t>(8));
  // Claims four dwords, 16 bytes, while only 8 are supplied.
  tooShort.cdw10 = 3;
  EXPECT_EQ(c.Execute(tooShort).status, st::kInvalidField);
  // One granularity unit is 4096 bytes. The next two commands each break the rule once, first with
  // the offset and then with the length, and the third satisfies both.
  c.updateGranularity = 1;
  EXPECT_EQ(c.Execute(Download(512, std::vector<uint8_t>(4096))).status, st::kInvalidField);
  EXPECT_EQ(c.Execute(Download(4096, std::vector<uint8_t>(512))).status, st::kInvalidField);
  EXPECT_TRUE(c.Execute(Download(4096, std::vector<uint8_t>(4096))).Ok());
  // Without firmware support the opcode itself is unknown, so the status differs from that of a
  // bad field.
  c.firmwareUpdateSupported = false;
  EXPECT_EQ(c.Execute(Download(0, std::vector<uint8_t>(4))).status, st::kInvalidOpcode);
}

// Commit actions against slots 1 ("SIMFW001") and 2 (empty) of a two-slot controller.
TEST(NvmeControllerFirmware, CommitActions) {
  // Action 0 only stores the staged image, 1 stores it and activates it at the next reset, 2
  // activates what the slot already holds at the next reset, and 3 activates at once, storing a
  // staged image first. If 3 needs a reset, the status says so, yet the image is stored and the
  // slot becomes pending. Slot 0 lets the controller choose, which works only when an image is
  // being stored.
  struct Row {
    const char* name;
    uint8_t slot, action;
    bool staged, readOnly = false, withoutReset = true;
    uint16_t status;
    uint8_t active, pending;
    const char* slot2;  // slot 2's revision afterwards
  } rows[] = {
      {"replace", 2, 0, true, false, true, st::kSuccess, 1, 0, "SIMFW002"},
      {"replace, active at reset", 2, 1, true, false, true, st::kSuccess, 1, 2, "SIMFW002"},
      {"replace without an image", 2, 1, false, false, true, st::kInvalidFirmwareImage, 1, 0, ""},
      {"switch to an empty slot", 2, 2, false, false, true, st::kInvalidFirmwareImage, 1, 0, ""},
      {"switch to slot 1 at reset", 1, 2, false, false, true, st::kSuccess, 1, 1, ""},
      {"replace and activate", 2, 3, true, false, true, st::kSuccess, 2, 0, "SIMFW002"},
      {"activate slot 1 at once", 1, 3, false, false, true, st::kSuccess, 1, 0, ""},
      {"activate without reset support", 2, 3, true, false, false, st::kActivationNeedsReset, 1, 2,
       "SIMFW002"},
      {"slot past the count", 3, 1, true, false, true, st::kInvalidFirmwareSlot, 1, 0, ""},
      {"read-only slot 1", 1, 1, true, true, true, st::kInvalidFirmwareSlot, 1, 0, ""},
      {"slot 0 picks slot 2 past a read-only slot 1", 0, 1, true, true, true, st::kSuccess, 1, 2,
       "SIMFW002"},
      {"slot 0 without a replace", 0, 2, false, false, true, st::kInvalidFirmwareSlot, 1, 0, ""},
      {"boot partition actions", 1, 6, true, false, true, st::kInvalidField, 1, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NvmeController c;
    c.slot1ReadOnly = row.readOnly;
    c.activationWithoutReset = row.withoutReset;
    // The image is staged directly, without download commands, so the result depends on the commit
    // alone.
    if (row.staged) c.stagedImage.assign(16, 0xCD);
    // The slot is in the low bits and the action starts at bit 3, so slot 2 with action 3 gives 2
    // | 24 = 0x1A.
    auto r = c.Execute(Admin(0x10, row.slot | row.action << 3));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(c.activeSlot, row.active);
    EXPECT_EQ(c.pendingSlot, row.pending);
    EXPECT_EQ(c.slots[1].revision, row.slot2);
    // Refused commits are recorded too, together with their status.
    ASSERT_EQ(c.commits.size(), 1u);
    EXPECT_EQ(c.commits[0].status, row.status);
    // A stored image leaves the staging area, so a second commit would have nothing to store.
    if (std::string(row.slot2) == "SIMFW002") {
      EXPECT_EQ(c.slots[1].image, std::vector<uint8_t>(16, 0xCD));
      EXPECT_TRUE(c.stagedImage.empty());
    }
  }
}

// A fault by rule: after `skip` matching commands, `times` of them fail unexecuted.
TEST(NvmeControllerFirmware, CommandFaultsByRule) {
  NvmeController c;
  c.commandFaults = {{.opcode = 0x11, .skip = 1, .times = 2, .status = 0x0004}};
  std::vector<uint8_t> piece(16, 0xA5);
  // With skip 1 and times 2, download 0 passes, 1 and 2 fail, and 3 passes again. The identify
  // between them must not use up the rule.
  const uint16_t expected[] = {0x0000, 0x0004, 0x0004, 0x0000};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.Execute(Download(i * 16, piece)).status, expected[i]);
    // Other opcodes are not counted.
    EXPECT_EQ(c.Execute(Admin(0x06, 1, 4096)).status, 0);
  }
  ASSERT_EQ(c.downloads.size(), 2u) << "failed commands are not executed";
  // The second download that was executed is the one with i = 3, at 3 * 16 = 48.
  EXPECT_EQ(c.downloads[1].offset, 48u);
  // The rule goes on counting matching commands after its failures are used up, so it has seen all
  // four downloads.
  EXPECT_EQ(c.commandFaults[0].seen, 4u);
}

TEST(NvmeControllerFirmware, ResetActivatesPendingImage) {
  NvmeController c;
  c.stagedImage.assign(8, 1);
  // Slot 2 with action 1 stores the image but leaves slot 1 running. Until the reset, identify
  // must go on reporting the old revision, and no activation is counted.
  ASSERT_TRUE(c.Execute(Admin(0x10, 2 | 1 << 3)).Ok());
  EXPECT_EQ(c.activations, 0);
  std::vector<uint8_t> page = c.Execute(Admin(0x06, 1, 4096)).dataIn;
  EXPECT_EQ(std::string(page.begin() + 64, page.begin() + 72), "SIMFW001");
  c.Reset();
  EXPECT_EQ(c.activeSlot, 2);
  EXPECT_EQ(c.pendingSlot, 0);
  EXPECT_EQ(c.activations, 1);
  page = c.Execute(Admin(0x06, 1, 4096)).dataIn;
  EXPECT_EQ(std::string(page.begin() + 64, page.begin() + 72), "SIMFW002");
  c.Reset();  // nothing pending
  EXPECT_EQ(c.activations, 1);
  c.firmwareUpdateSupported = false;
  EXPECT_EQ(c.Execute(Admin(0x10, 1 << 3)).status, st::kInvalidOpcode);
}

TEST(NvmeControllerVendor, RecordsAndAnswers) {
  NvmeController c;
  // Answers are stored by opcode and fitted to the length the host asks for: these three bytes are
  // filled up with zeros for 8 and cut for 2. An opcode without an entry answers with zeros and
  // still succeeds.
  c.vendorReadData[0xC2] = {1, 2, 3};
  NvmeSubmission write = Admin(0xC1, 128);
  write.nsid = 7;
  write.cdw14 = 0x001234FF;
  write.cdw15 = 1;
  write.dataOut.assign(512, 0x44);
  EXPECT_TRUE(c.Execute(write).Ok());
  auto read = c.Execute(Admin(0xC2, 2, 8));
  ASSERT_TRUE(read.Ok());
  EXPECT_EQ(read.dataIn, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c.Execute(Admin(0xC2, 0, 2)).dataIn, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(c.Execute(Admin(0xFE, 0, 4)).dataIn, std::vector<uint8_t>(4, 0));  // nothing set
  // The write and the three reads, in the order they were sent. Reads are recorded as well, with
  // the length they asked for.
  ASSERT_EQ(c.vendorCommands.size(), 4u);
  const sim::NvmeVendorCommand& v = c.vendorCommands[0];
  EXPECT_EQ(v.opcode, 0xC1);
  EXPECT_EQ(v.nsid, 7u);
  EXPECT_EQ(v.cdw10, 128u);
  EXPECT_EQ(v.cdw14, 0x001234FFu);
  EXPECT_EQ(v.cdw15, 1u);
  EXPECT_EQ(v.data, std::vector<uint8_t>(512, 0x44));
  EXPECT_EQ(c.vendorCommands[1].dataInLength, 8u);

  // A responder answers from the command itself.
  c.vendorResponder = [](const sim::NvmeVendorCommand& cmd) {
    // Only the low byte of cdw14 is returned. The reply is then filled up to the four bytes asked
    // for, like a stored answer.
    return std::vector<uint8_t>{static_cast<uint8_t>(cmd.cdw14)};
  };
  NvmeSubmission tagged = Admin(0xFE, 1, 4);
  tagged.cdw14 = 0x99;
  EXPECT_EQ(c.Execute(tagged).dataIn, (std::vector<uint8_t>{0x99, 0, 0, 0}));

  // An I/O queue command is not this controller's.
  NvmeSubmission io = Admin(0xC1);
  // The refusal comes before the command is recorded, so the count below is the four from above
  // plus the tagged one.
  io.admin = false;
  EXPECT_EQ(c.Execute(io).status, st::kInvalidOpcode);
  EXPECT_EQ(c.vendorCommands.size(), 5u);
}

TEST(NvmeControllerVendor, CodeChunksAssembleByOffset) {
  NvmeController c;
  NvmeSubmission chunk = Admin(0xDD, 1);  // two dwords
  chunk.cdw11 = 2;                        // at byte 8
  chunk.dataOut.assign(4096, 0x77);       // a transfer longer than the count
  EXPECT_TRUE(c.Execute(chunk).Ok());
  // The count of two dwords limits what is taken from the 4096 bytes: 8 bytes are placed at byte
  // 8. The image is therefore 16 bytes long, and the gap before the chunk is zero.
  std::vector<uint8_t> expected(16, 0x77);
  std::fill_n(expected.begin(), 8, 0);
  EXPECT_EQ(c.vendorCodeImage, expected);
  // A vendor command without data also succeeds and is recorded, with an empty data vector.
  NvmeSubmission noData = Admin(0xDC, 5);
  noData.cdw11 = 6;
  EXPECT_TRUE(c.Execute(noData).Ok());
  ASSERT_EQ(c.vendorCommands.size(), 2u);
  EXPECT_EQ(c.vendorCommands[1].cdw11, 6u);
  EXPECT_TRUE(c.vendorCommands[1].data.empty());
}

}  // namespace
