/*
 * Carries NVMe commands to drives behind three kinds of USB bridge by wrapping them in SCSI
 * pass-through requests. The member functions near the end build a command with the nvme_member
 * helpers and hand it to one transport through a function pointer. A transport sends the command,
 * moves the data or tells the bridge that there is none, then fetches the completion. These phases
 * must run in that order on the same device, and a failed one ends the exchange with result 0.
 * Bridge resets take a separate path of direct requests. No state is kept between calls.
 */
#include "drivelib/usb_bridge_transport.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "drivelib/bridge_direct_request.h"
#include "drivelib/byte_order.h"
#include "drivelib/nvme_member_commands.h"
#include "drivelib/sector_io.h"

namespace {

constexpr uint8_t kDirNone = 0;
constexpr uint8_t kDirToDrive = 1;
constexpr uint8_t kDirFromDrive = 2;

constexpr uint32_t kCommandBytes = sizeof(NvmeCommand);
constexpr uint32_t kCompletionBytes = sizeof(NvmeCompletion);
// Bridges A and B move the command out of, and the completion into, one buffer of this size.
constexpr uint32_t kPhaseBufferBytes = 4096;
// This much of the phase buffer is cleared before a completion is read, although the completion
// itself takes 16 bytes. It must not exceed kPhaseBufferBytes, because the clearing runs over that
// buffer.
constexpr uint32_t kCompletionAreaBytes = 512;

// Completion word at byte 14: bit 0 the phase tag, bits 8:1 the status code, bits 11:9 the
// status code type. A nonzero type with code 0 is still a failure (a command-specific or
// media error whose code happens to be 0), so both are looked at.
constexpr size_t kCompletionStatusWord = 14;
bool CompletionSucceeded(const uint8_t* completion) {
  // The shift drops the phase tag and the mask drops bits 15:12, so neither can turn a good
  // completion into a failure. 0x0001 gives 0 and succeeds; 0x0005 gives 2 and fails; 0x0201 gives
  // 0x100, a type of 1 with code 0, and also fails.
  return ((GetLe16(completion + kCompletionStatusWord) >> 1) & 0x7FF) == 0;
}

// Data phase senders; nothing moves without a data phase.
int SendOut(DevHandle h, const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t length,
            uint8_t timeout, uint32_t tries) {
  return ScsiPassThroughOut(h, cdb, cdbLength, data, length, timeout, tries);
}
int SendIn(DevHandle h, const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t length,
           uint8_t timeout, uint32_t tries) {
  return ScsiPassThroughIn(h, cdb, cdbLength, data, length, timeout, tries);
}

// ---- bridge A: 16-byte CDB, zeroed once per command and changed from phase to phase ----
namespace bridge_a {
constexpr uint8_t kCdbLength = 16;
constexpr size_t kOpcode = 0;
constexpr size_t kLength0 = 1;  // length bits 7:0
constexpr size_t kLength1 = 2;  // length bits 15:8
constexpr size_t kPhase = 3;
constexpr size_t kLength2 = 4;  // length bits 23:16; the queue selector in the command phase
// Shares byte 4 with kLength2, so the queue reaches the bridge in the command phase and is then
// overwritten by the data length.
constexpr size_t kQueue = 4;
constexpr size_t kLength3 = 5;  // length bits 31:24
constexpr size_t kDirection = 6;

// For bridge A the opcode follows the way the bytes travel in the current phase, so the completion
// is read with kOpIn even when the command wrote data.
constexpr uint8_t kOpIn = 0xE4;
constexpr uint8_t kOpOut = 0xE5;
constexpr uint8_t kPhaseCommand = 0xF7;
constexpr uint8_t kPhaseData = 0xF8;
constexpr uint8_t kPhaseCompletion = 0xF9;
constexpr uint8_t kCommandMark = 0x40;     // byte 2 of the command phase
constexpr uint8_t kCompletionMark = 0x10;  // byte 1 of the completion phase
}  // namespace bridge_a

// ---- bridge B: 16-byte CDB, zeroed once per command ----
namespace bridge_b {
constexpr uint8_t kCdbLength = 16;
constexpr size_t kOpcode = 0;
constexpr size_t kSignature = 1;
constexpr size_t kPhase = 2;
// Has a byte of its own, unlike bridge A's selector, and so stays in place through all three
// phases.
constexpr size_t kQueue = 3;
constexpr size_t kDirection = 4;
constexpr size_t kLength = 10;  // big-endian, bytes 10-13

constexpr uint8_t kOpOut = 0xEA;
constexpr uint8_t kOpIn = 0xEB;
constexpr uint8_t kSignatureByte = 0x5A;
constexpr uint8_t kPhaseCommand = 0x80;
constexpr uint8_t kPhaseData = 0x81;
constexpr uint8_t kPhaseCompletion = 0x82;
}  // namespace bridge_b

// ---- bridge C: 12-byte ATA PASS-THROUGH(12) CDB and 512-byte "NVME" blocks ----
namespace bridge_c {
constexpr uint8_t kCdbLength = 12;
constexpr size_t kOpcode = 0;
constexpr size_t kFlags = 1;   // bit 7 admin, bits 6:0 the phase code
// With 24 bits the largest length that fits is 0xFFFFFF. The higher bits are dropped: 0x1000000
// would be encoded as 0, so transfers must stay below 16 MiB.
constexpr size_t kLength = 3;  // 24 bits big-endian, bytes 3-5
constexpr uint8_t kOp = 0xA1;
// Combined with a phase code: 0x80 | 0x02 gives 0x82, an admin command's read phase. Without the
// flag the same phase is 0x02.
constexpr uint8_t kAdminFlag = 0x80;
constexpr uint8_t kPhaseRequest = 0x00;
constexpr uint8_t kPhaseNoData = 0x01;
constexpr uint8_t kPhaseDataIn = 0x02;
constexpr uint8_t kPhaseDataOut = 0x03;
constexpr uint8_t kPhaseAnswer = 0x0F;

constexpr uint32_t kBlockBytes = 512;
constexpr uint8_t kMark[4] = {'N', 'V', 'M', 'E'};
// Request block.
constexpr size_t kCdw0 = 8;
constexpr size_t kNsid = 12;
constexpr size_t kCdw10 = 48;
constexpr size_t kCdw10to15Bytes = 24;
constexpr size_t kCdw14 = kCdw10 + 16;
constexpr size_t kCdw15 = kCdw10 + 20;
// The first byte after CDW15, which ends at 48 + 24 = 72, so a reset request does not overlap the
// command fields.
constexpr size_t kResetKind = 72;
// Answer block.
constexpr size_t kCompletion = 8;
constexpr size_t kStatusDword = kCompletion + 12;  // completion DW3: status field in bits 31:17
// CDW10 to CDW15 are copied as one run. This check ties the run's size to the separate CDW14 and
// CDW15 offsets, which the ATA form writes one by one.
static_assert(kCdw15 + 4 == kCdw10 + kCdw10to15Bytes);
// The status must be the completion's last dword: 8 + 12 + 4 equals 8 + 16.
static_assert(kStatusDword + 4 == kCompletion + kCompletionBytes);

void PutLength(uint8_t* cdb, uint32_t length) {
  // Most significant byte first: 512 is 0x000200 and becomes 00 02 00 in bytes 3 to 5.
  cdb[kLength] = static_cast<uint8_t>(length >> 16);
  cdb[kLength + 1] = static_cast<uint8_t>(length >> 8);
  cdb[kLength + 2] = static_cast<uint8_t>(length);
}

// Writes the first 12 bytes of `cdb`.
void PutCdb(uint8_t* cdb, bool admin, uint8_t phase, uint32_t length) {
  // Clearing first means that no byte of an earlier phase survives when the same array is reused.
  // The array must hold at least 12 bytes.
  std::memset(cdb, 0, kCdbLength);
  cdb[kOpcode] = kOp;
  cdb[kFlags] = static_cast<uint8_t>((admin ? kAdminFlag : 0) | (phase & 0x7F));
  PutLength(cdb, length);
}

// Starts a request block with the mark in bytes 0 to 3 and zeros elsewhere. Callers set just the
// fields they need, and the rest reaches the bridge as zero.
std::array<uint8_t, kBlockBytes> MarkedBlock() {
  std::array<uint8_t, kBlockBytes> block{};
  std::memcpy(block.data(), kMark, sizeof kMark);
  return block;
}
}  // namespace bridge_c

// The members' fixed values.
constexpr uint8_t kMemberTimeout = 30;
// A try count is passed to each phase's request separately, not to the exchange as a whole.
constexpr uint32_t kIdentifyTries = 1;
constexpr uint32_t kMemberTries = 4;
constexpr uint32_t kActivateTries = 3;
constexpr uint32_t kVendorTries = 3;
constexpr uint32_t kIdentifyLength = 4096;
constexpr uint32_t kSector = 512;
constexpr uint8_t kOpVendorC1 = 0xC1;
constexpr uint8_t kOpVendorC2 = 0xC2;
constexpr uint8_t kVendorSectorSubcode = 0xFF;
constexpr uint8_t kAdminQueue = 0;

using Transport = int (*)(DevHandle, NvmeCommand*, uint8_t, void*, uint32_t, uint8_t, uint8_t,
                          uint8_t, uint32_t, NvmeCompletion*);

// Bridges A and B: the command leaves from a zeroed buffer; the completion comes back into it.
std::vector<uint8_t> CommandBuffer(const NvmeCommand& command, uint8_t commandLength) {
  std::vector<uint8_t> buffer(kPhaseBufferBytes, 0);
  // A short commandLength leaves the tail zero: with 40, bytes 40 to 63 are sent as zeros. A
  // length above the command's size is cut, so the copy cannot read past `command`.
  std::memcpy(buffer.data(), &command, std::min<uint32_t>(commandLength, kCommandBytes));
  return buffer;
}

// Copies the completion out before judging it, so a caller that gets 0 can still read the status
// the drive reported. When a phase fails earlier, this is not reached and the caller's completion
// stays untouched.
int FinishCompletion(std::vector<uint8_t>& buffer, NvmeCompletion* completion) {
  if (completion) std::memcpy(completion, buffer.data(), kCompletionBytes);
  return CompletionSucceeded(buffer.data()) ? 1 : 0;
}

// Takes the command by value, because the transports want a non-const pointer and this gives them
// a private copy. The members' shared choices are fixed here: the whole command, the admin queue
// and kMemberTimeout.
int Send(Transport transport, DevHandle handle, NvmeCommand c, void* data, uint32_t length,
         uint8_t direction, uint32_t tries, NvmeCompletion* completion = nullptr) {
  return transport(handle, &c, kCommandBytes, data, length, direction, kAdminQueue, kMemberTimeout,
                   tries, completion);
}

// Reads into a local page and copies it out after success, so `out` is unchanged on failure. It
// must hold 4096 bytes, or be null when just the success of the command matters.
int Identify(Transport transport, DevHandle handle, void* out, uint32_t cns) {
  NvmeCommand c = nvme_member::IdentifyCommand(cns);
  std::vector<uint8_t> page(kIdentifyLength, 0);
  if (!Send(transport, handle, c, page.data(), kIdentifyLength, kDirFromDrive, kIdentifyTries))
    return 0;
  if (out) std::memcpy(out, page.data(), kIdentifyLength);
  return 1;
}

int GetLogPage(Transport transport, DevHandle handle, void* out, uint32_t length, uint8_t logId,
               NvmeCompletion* completion) {
  // `length` goes both into the command and into the transfer, which keeps the two in agreement.
  // The data lands directly in `out`, so unlike Identify a failed completion may leave data there.
  NvmeCommand c = nvme_member::LogPageCommand(logId, length);
  return Send(transport, handle, c, out, length, kDirFromDrive, kMemberTries, completion);
}

int GetFeatures(Transport transport, DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                uint32_t cdw11, NvmeCompletion* completion) {
  // Many features return their value in DW0 of the completion rather than as data, so callers
  // wanting such a value need to pass `completion`.
  NvmeCommand c = nvme_member::GetFeaturesCommand(cdw10, cdw11);
  return Send(transport, handle, c, out, length, kDirFromDrive, kMemberTries, completion);
}

int FwSlotLog(Transport transport, DevHandle handle, void* out, uint32_t length) {
  NvmeCommand c = nvme_member::FirmwareSlotLogCommand();
  return Send(transport, handle, c, out, length, kDirFromDrive, kMemberTries);
}

int FwImageDownload(Transport transport, DevHandle handle, const void* piece, uint32_t length,
                    uint32_t offset) {
  // `length` describes the piece in the command and also sizes the data phase, so `piece` must
  // have that many readable bytes.
  NvmeCommand c = nvme_member::FirmwareDownloadCommand(length, offset);
  // The transports only read the data of a transfer to the drive.
  return Send(transport, handle, c, const_cast<void*>(piece), length, kDirToDrive, kMemberTries);
}

int FwActivate(Transport transport, DevHandle handle, uint32_t cdw10, uint32_t cdw11,
               void* completion) {
  NvmeCommand c = nvme_member::FirmwareCommitCommand(cdw10, cdw11);
  // `completion` must be null or have room for a whole NvmeCompletion. NVMe reports an accepted
  // commit that still needs a reset as a command-specific status: type 1 with code 0x0B gives
  // 0x10B in CompletionSucceeded, so the result is 0 and the status tells the cases apart.
  return Send(transport, handle, c, nullptr, 0, kDirNone, kActivateTries,
              static_cast<NvmeCompletion*>(completion));
}

NvmeCommand AtaCarried(uint8_t command, uint16_t lba4732, uint32_t lba310, uint32_t byteLength,
                       uint16_t nsid) {
  return nvme_member::AtaCarriedCommand(command, lba4732, lba310, byteLength, nsid);
}

NvmeCommand VendorCommand(uint8_t opcode, uint32_t sectors, uint8_t subcode) {
  return nvme_member::VendorSectorCommand(opcode, sectors, subcode);
}

// Bridge B's control values for reset kinds 1, 2 and 3.
constexpr uint8_t kBridgeBResetValues[] = {0x00, 0x01, 0x04};

}  // namespace

// ---- transports ----

int NvmeCommand_BRIDGE_A(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                         uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                         uint32_t tries, NvmeCompletion* completion) {
  using namespace bridge_a;
  // Rejected before anything is sent. A completion that reports failure also returns 0, but this
  // function sets no last error for it, so the last error alone does not explain every 0.
  if (!command) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<uint8_t> buffer = CommandBuffer(*command, commandLength);
  uint8_t cdb[kCdbLength] = {};
  cdb[kOpcode] = kOpOut;
  cdb[kLength0] = 0;
  cdb[kLength1] = kCommandMark;
  cdb[kPhase] = kPhaseCommand;
  cdb[kQueue] = queue;
  // The size sent is the full command even if commandLength was shorter; CommandBuffer has filled
  // the rest with zeros.
  if (!SendOut(handle, cdb, kCdbLength, buffer.data(), kCommandBytes, timeout, tries)) return 0;

  cdb[kOpcode] = direction == kDirFromDrive ? kOpIn : kOpOut;
  // The length is little-endian but split around the phase byte: 0x00012000 puts 00 and 20 in
  // bytes 1 and 2, then 01 and 00 in bytes 4 and 5. This replaces both the command mark and the
  // queue.
  cdb[kLength0] = static_cast<uint8_t>(dataLength);
  cdb[kLength1] = static_cast<uint8_t>(dataLength >> 8);
  cdb[kLength2] = static_cast<uint8_t>(dataLength >> 16);
  cdb[kLength3] = static_cast<uint8_t>(dataLength >> 24);
  cdb[kPhase] = kPhaseData;
  int sent = 0;
  if (direction == kDirFromDrive) {
    // The bridge's direction codes are the reverse of the kDir values: from the drive is 1 here
    // and 2 there. Passing `direction` through unchanged would swap reads and writes.
    cdb[kDirection] = 1;
    sent = SendIn(handle, cdb, kCdbLength, data, dataLength, timeout, tries);
  } else if (direction == kDirToDrive) {
    cdb[kDirection] = 2;
    sent = SendOut(handle, cdb, kCdbLength, data, dataLength, timeout, tries);
  } else {
    cdb[kDirection] = 0;
    // Without data the phase is still sent, with an empty transfer, so the bridge sees the same
    // three steps for all commands.
    sent = SendOut(handle, cdb, kCdbLength, nullptr, 0, timeout, tries);
  }
  // The completion is not fetched after a failed data phase, so `completion` keeps whatever the
  // caller had in it.
  if (!sent) return 0;

  // Bytes 2, 4, 5 and 6 keep the data phase's values.
  cdb[kOpcode] = kOpIn;
  cdb[kLength0] = kCompletionMark;
  cdb[kPhase] = kPhaseCompletion;
  // The buffer still holds the command. Clearing it keeps old command bytes from being taken for
  // completion fields if the bridge returns less than expected.
  std::fill_n(buffer.begin(), kCompletionAreaBytes, 0);
  if (!SendIn(handle, cdb, kCdbLength, buffer.data(), kCompletionBytes, timeout, tries)) return 0;
  return FinishCompletion(buffer, completion);
}

int NvmeCommand_BRIDGE_B(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                         uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                         uint32_t tries, NvmeCompletion* completion) {
  using namespace bridge_b;
  if (!command) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<uint8_t> buffer = CommandBuffer(*command, commandLength);
  uint8_t cdb[kCdbLength] = {};
  cdb[kSignature] = kSignatureByte;
  cdb[kQueue] = queue;
  // Set once and kept for all three phases, so the bridge learns the data direction already with
  // the command. The codes are reversed from the kDir values, as for bridge A.
  cdb[kDirection] = direction == kDirFromDrive ? 1 : direction == kDirToDrive ? 2 : 0;

  cdb[kOpcode] = kOpOut;
  cdb[kPhase] = kPhaseCommand;
  // The length field describes the current phase and is rewritten in each: first the command's 64
  // bytes, 00 00 00 40 in bytes 10 to 13, then the data, then the 16-byte completion.
  PutBe32(cdb + kLength, kCommandBytes);
  if (!SendOut(handle, cdb, kCdbLength, buffer.data(), kCommandBytes, timeout, tries)) return 0;

  cdb[kPhase] = kPhaseData;
  int sent = 0;
  if (direction == kDirFromDrive) {
    cdb[kOpcode] = kOpIn;
    PutBe32(cdb + kLength, dataLength);
    sent = SendIn(handle, cdb, kCdbLength, data, dataLength, timeout, tries);
  } else if (direction == kDirToDrive) {
    cdb[kOpcode] = kOpOut;
    PutBe32(cdb + kLength, dataLength);
    sent = SendOut(handle, cdb, kCdbLength, data, dataLength, timeout, tries);
  } else {
    // The empty data phase uses the read opcode here, whereas bridge A uses its write opcode.
    cdb[kOpcode] = kOpIn;
    PutBe32(cdb + kLength, 0);
    sent = SendIn(handle, cdb, kCdbLength, nullptr, 0, timeout, tries);
  }
  if (!sent) return 0;

  cdb[kOpcode] = kOpIn;
  cdb[kPhase] = kPhaseCompletion;
  PutBe32(cdb + kLength, kCompletionBytes);
  std::fill_n(buffer.begin(), kCompletionAreaBytes, 0);
  if (!SendIn(handle, cdb, kCdbLength, buffer.data(), kCompletionBytes, timeout, tries)) return 0;
  return FinishCompletion(buffer, completion);
}

// Runs bridge C's exchange for a prepared request block, which must be 512 readable bytes.
// NvmeCommand_BRIDGE_C and AtaCommand_BRIDGE_C both end here and differ in how they fill the
// block.
int SendPhaseCdb_BRIDGE_C(DevHandle handle, const uint8_t* requestBlock, void* data,
                          uint32_t dataLength, uint8_t direction, bool admin, uint8_t timeout,
                          uint32_t tries, NvmeCompletion* completion) {
  using namespace bridge_c;
  if (!requestBlock) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A local copy serves as the send buffer and later receives the answer, so the caller's block
  // stays as it was.
  std::array<uint8_t, kBlockBytes> block{};
  std::memcpy(block.data(), requestBlock, kBlockBytes);
  uint8_t cdb[kCdbLength];
  PutCdb(cdb, admin, kPhaseRequest, kBlockBytes);
  if (!SendOut(handle, cdb, kCdbLength, block.data(), kBlockBytes, timeout, tries)) return 0;

  int sent = 0;
  if (direction == kDirFromDrive) {
    PutCdb(cdb, admin, kPhaseDataIn, dataLength);
    sent = SendIn(handle, cdb, kCdbLength, data, dataLength, timeout, tries);
  } else if (direction == kDirToDrive) {
    PutCdb(cdb, admin, kPhaseDataOut, dataLength);
    sent = SendOut(handle, cdb, kCdbLength, data, dataLength, timeout, tries);
  } else {
    PutCdb(cdb, admin, kPhaseNoData, 0);
    sent = SendIn(handle, cdb, kCdbLength, nullptr, 0, timeout, tries);
  }
  if (!sent) return 0;

  PutCdb(cdb, admin, kPhaseAnswer, kBlockBytes);
  // The request begins with the same "NVME" mark that the answer is checked for. Left in place, it
  // could make an answer that never arrived look genuine.
  block.fill(0);
  if (!SendIn(handle, cdb, kCdbLength, block.data(), kBlockBytes, timeout, tries)) return 0;
  // Copied before the mark and status are checked, so a result of 0 may come with a completion
  // from an unmarked block.
  if (completion) std::memcpy(completion, block.data() + kCompletion, kCompletionBytes);
  bool marked = std::memcmp(block.data(), kMark, sizeof kMark) == 0;
  // The shift removes the command identifier and the phase tag: 0x00010005 gives 0 and succeeds,
  // while 0x00040001 gives 2 and fails. Unlike CompletionSucceeded, this keeps the upper status
  // bits too.
  return marked && (GetLe32(block.data() + kStatusDword) >> 17) == 0 ? 1 : 0;
}

int NvmeCommand_BRIDGE_C(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                         uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                         uint32_t tries, NvmeCompletion* completion) {
  using namespace bridge_c;
  if (!command) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Padded to the full size first, so the fixed-offset copies below stay in bounds and read zeros
  // when commandLength is short.
  uint8_t entry[kCommandBytes] = {};
  std::memcpy(entry, command, std::min<uint32_t>(commandLength, kCommandBytes));
  std::array<uint8_t, kBlockBytes> block = MarkedBlock();
  // CDW0 and the NSID, then CDW10 to CDW15; the data pointers stay behind.
  std::memcpy(block.data() + kCdw0, entry, 8);
  std::memcpy(block.data() + kCdw10, entry + offsetof(NvmeCommand, cdw10), kCdw10to15Bytes);
  // Guards the 8-byte copy above, which places the namespace correctly only while nsid sits 4
  // bytes into the command.
  static_assert(offsetof(NvmeCommand, nsid) == kNsid - kCdw0);
  // The queue is reduced to the admin flag. Queues 1 and 2 would produce identical requests,
  // because the number itself is not sent.
  return SendPhaseCdb_BRIDGE_C(handle, block.data(), data, dataLength, direction,
                               queue == kAdminQueue, timeout, tries, completion);
}

int AtaCommand_BRIDGE_A(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                        void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                        uint8_t queue, uint8_t timeout, uint32_t tries,
                        NvmeCompletion* completion) {
  // The ATA register values are packed into an NVMe command and take the ordinary route, so the
  // result and the completion follow the transport's rules. byteLength serves both the command and
  // the data phase.
  NvmeCommand c = AtaCarried(command, lba4732, lba310, byteLength, nsid);
  return NvmeCommand_BRIDGE_A(handle, &c, kCommandBytes, data, byteLength, direction, queue,
                              timeout, tries, completion);
}

int AtaCommand_BRIDGE_B(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                        void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                        uint8_t queue, uint8_t timeout, uint32_t tries,
                        NvmeCompletion* completion) {
  NvmeCommand c = AtaCarried(command, lba4732, lba310, byteLength, nsid);
  return NvmeCommand_BRIDGE_B(handle, &c, kCommandBytes, data, byteLength, direction, queue,
                              timeout, tries, completion);
}

int AtaCommand_BRIDGE_C(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                        void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                        uint8_t queue, uint8_t timeout, uint32_t tries,
                        NvmeCompletion* completion) {
  using namespace bridge_c;
  // Fills the block directly instead of building an NvmeCommand first. The fields not set here,
  // such as CDW11 to CDW13, stay zero.
  std::array<uint8_t, kBlockBytes> block = MarkedBlock();
  block[kCdw0] = command;
  PutLe32(block.data() + kNsid, nsid);
  // The count is in dwords: 512 bytes become 128. A remainder is dropped, so byteLength should be
  // a multiple of 4 to match the data phase.
  PutLe32(block.data() + kCdw10, byteLength / 4);
  PutLe32(block.data() + kCdw14, lba310);
  PutLe32(block.data() + kCdw15, lba4732);
  return SendPhaseCdb_BRIDGE_C(handle, block.data(), data, byteLength, direction,
                               queue == kAdminQueue, timeout, tries, completion);
}

// ---- members ----

int IdentifyDevice_BRIDGE_A(DevHandle handle, void* out, uint32_t cns, uint32_t /*nsid*/) {
  // The namespace argument is ignored for all three bridges; `cns` alone shapes the command.
  return Identify(NvmeCommand_BRIDGE_A, handle, out, cns);
}
int IdentifyDevice_BRIDGE_B(DevHandle handle, void* out, uint32_t cns, uint32_t /*nsid*/) {
  return Identify(NvmeCommand_BRIDGE_B, handle, out, cns);
}
int IdentifyDevice_BRIDGE_C(DevHandle handle, void* out, uint32_t cns, uint32_t /*nsid*/) {
  return Identify(NvmeCommand_BRIDGE_C, handle, out, cns);
}

int GetLogPage_BRIDGE_A(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                        uint32_t /*value*/, ErrorText /*errorText*/, NvmeCompletion* completion) {
  // `value` and `errorText` have no effect in this family. Failures show through the result and
  // `completion`.
  return GetLogPage(NvmeCommand_BRIDGE_A, handle, out, length, logId, completion);
}
int GetLogPage_BRIDGE_B(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                        uint32_t /*value*/, ErrorText /*errorText*/, NvmeCompletion* completion) {
  return GetLogPage(NvmeCommand_BRIDGE_B, handle, out, length, logId, completion);
}
int GetLogPage_BRIDGE_C(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                        uint32_t /*value*/, ErrorText /*errorText*/, NvmeCompletion* completion) {
  return GetLogPage(NvmeCommand_BRIDGE_C, handle, out, length, logId, completion);
}
int GetLogPage_BRIDGE_A(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t value,
                        ErrorText errorText) {
  // The form without a completion: a caller gets 1 or 0 and cannot see which status the drive
  // gave.
  return GetLogPage_BRIDGE_A(handle, out, length, logId, value, errorText, nullptr);
}
int GetLogPage_BRIDGE_B(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t value,
                        ErrorText errorText) {
  return GetLogPage_BRIDGE_B(handle, out, length, logId, value, errorText, nullptr);
}
int GetLogPage_BRIDGE_C(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t value,
                        ErrorText errorText) {
  return GetLogPage_BRIDGE_C(handle, out, length, logId, value, errorText, nullptr);
}

int GetFeatures_BRIDGE_A(DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                         uint32_t cdw11, NvmeCompletion* completion) {
  return GetFeatures(NvmeCommand_BRIDGE_A, handle, out, length, cdw10, cdw11, completion);
}
int GetFeatures_BRIDGE_B(DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                         uint32_t cdw11, NvmeCompletion* completion) {
  return GetFeatures(NvmeCommand_BRIDGE_B, handle, out, length, cdw10, cdw11, completion);
}
int GetFeatures_BRIDGE_C(DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                         uint32_t cdw11, NvmeCompletion* completion) {
  return GetFeatures(NvmeCommand_BRIDGE_C, handle, out, length, cdw10, cdw11, completion);
}

int FwSlotLog_BRIDGE_A(DevHandle handle, void* out, uint32_t length) {
  return FwSlotLog(NvmeCommand_BRIDGE_A, handle, out, length);
}
int FwSlotLog_BRIDGE_B(DevHandle handle, void* out, uint32_t length) {
  return FwSlotLog(NvmeCommand_BRIDGE_B, handle, out, length);
}
int FwSlotLog_BRIDGE_C(DevHandle handle, void* out, uint32_t length) {
  return FwSlotLog(NvmeCommand_BRIDGE_C, handle, out, length);
}

int FwImageDownload_BRIDGE_A(DevHandle handle, const void* piece, uint32_t length,
                             uint32_t offset) {
  return FwImageDownload(NvmeCommand_BRIDGE_A, handle, piece, length, offset);
}
int FwImageDownload_BRIDGE_B(DevHandle handle, const void* piece, uint32_t length,
                             uint32_t offset) {
  return FwImageDownload(NvmeCommand_BRIDGE_B, handle, piece, length, offset);
}
int FwImageDownload_BRIDGE_C(DevHandle handle, const void* piece, uint32_t length,
                             uint32_t offset) {
  return FwImageDownload(NvmeCommand_BRIDGE_C, handle, piece, length, offset);
}

int NVMeFwActive_BRIDGE_A(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* completion) {
  return FwActivate(NvmeCommand_BRIDGE_A, handle, cdw10, cdw11, completion);
}
int NVMeFwActive_BRIDGE_B(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* completion) {
  return FwActivate(NvmeCommand_BRIDGE_B, handle, cdw10, cdw11, completion);
}
int NVMeFwActive_BRIDGE_C(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* completion) {
  return FwActivate(NvmeCommand_BRIDGE_C, handle, cdw10, cdw11, completion);
}

int VendorC1_BRIDGE_C(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                      uint32_t sectors, uint8_t subcode) {
  // `sectors` enters the command in both cases below, but for subcode 0xFF it does not set the
  // transfer size, and `data` is not used.
  NvmeCommand c = VendorCommand(kOpVendorC1, sectors, subcode);
  if (subcode != kVendorSectorSubcode)
    return Send(NvmeCommand_BRIDGE_C, handle, c, data, sectors * kSector, kDirToDrive,
                kVendorTries);
  // The request sector travels alone, in one zero-padded sector.
  uint8_t block[kSector] = {};
  // Input beyond 512 bytes is cut. A null `sector` sends a block of zeros.
  if (sector) std::memcpy(block, sector, std::min(sectorLength, kSector));
  return Send(NvmeCommand_BRIDGE_C, handle, c, block, kSector, kDirToDrive, kVendorTries);
}

int VendorC2_BRIDGE_C(DevHandle handle, const void* /*sector*/, uint32_t /*sectorLength*/,
                      void* data, uint32_t sectors, uint8_t subcode) {
  NvmeCommand c = VendorCommand(kOpVendorC2, sectors, subcode);
  // The request sector is ignored, and `data` must have room for sectors * 512 bytes. Bridge C's
  // 24-bit length allows at most 32767 sectors: 32768 * 512 is 0x1000000, which no longer fits.
  return Send(NvmeCommand_BRIDGE_C, handle, c, data, sectors * kSector, kDirFromDrive,
              kVendorTries);
}

int VendorC1Zero_BRIDGE_C(DevHandle handle) {
  NvmeCommand c = nvme_member::VendorZeroCommand();
  // The command is sent with one sector of zeros as its data, not as a command without data.
  uint8_t block[kSector] = {};
  return Send(NvmeCommand_BRIDGE_C, handle, c, block, kSector, kDirToDrive, kVendorTries);
}

// ---- bridge control ----

int ResetBridge_BRIDGE_A(DevHandle /*handle*/, uint8_t /*kind*/) { return 0; }

int ResetBridge_BRIDGE_B(DevHandle handle, uint8_t kind) {
  // The check protects the table index below. Kind 0 and kinds above 3 return 0 without a request;
  // kind 3 reads entry 2 and sends 0x04.
  if (kind < 1 || kind > std::size(kBridgeBResetValues)) return 0;
  return SendBridgeCmd_BRIDGE_B(handle, kBridgeBResetValues[kind - 1]) == 1 ? 1 : 0;
}

int SendBridgeCmd_BRIDGE_B(DevHandle handle, uint8_t value) {
  using namespace bridge_b;
  uint8_t cdb[kBridgeDirectCdbLength] = {};
  cdb[kOpcode] = kOpOut;
  cdb[kSignature] = kSignatureByte;
  // The control value takes the place of the phase code. The table's values 0x00, 0x01 and 0x04 do
  // not collide with the phases 0x80 to 0x82.
  cdb[kPhase] = value;
  // The direct request's result is returned as it is; ResetBridge_BRIDGE_B turns it into 1 or 0.
  return SendBridgeDirect(handle, cdb, kDirectDataToDevice, nullptr, 0);
}

int ResetBridge_BRIDGE_C(DevHandle handle, uint8_t kind) {
  // Relies on kBridgeDirectFailed being negative, since the call returns either that or 1.
  return SendBridgeCmd_BRIDGE_C(handle, kind) >= 0 ? 1 : 0;
}

// Repeats the three phases of SendPhaseCdb_BRIDGE_C, but as direct requests and with the admin
// flag set. `kind` is not checked against a range, so any byte goes to the bridge.
int SendBridgeCmd_BRIDGE_C(DevHandle handle, uint8_t kind) {
  using namespace bridge_c;
  std::array<uint8_t, kBlockBytes> block = MarkedBlock();
  block[kResetKind] = kind;
  // The direct request carries a 16-byte CDB area; bridge C reads its first 12 bytes.
  uint8_t cdb[kBridgeDirectCdbLength] = {};
  PutCdb(cdb, true, kPhaseRequest, kBlockBytes);
  if (SendBridgeDirect(handle, cdb, kDirectDataToDevice, block.data(), kBlockBytes) != 1)
    return kBridgeDirectFailed;
  PutCdb(cdb, true, kPhaseNoData, 0);
  // Even with nothing to transfer this phase must succeed before the answer is requested; a
  // failure here or in the request phase ends the exchange.
  if (SendBridgeDirect(handle, cdb, kDirectDataFromDevice, nullptr, 0) != 1)
    return kBridgeDirectFailed;
  // The answer is read to end the exchange; the bridge's reset needs no look at it.
  PutCdb(cdb, true, kPhaseAnswer, kBlockBytes);
  // The request block is reused as the receive buffer, and the result is dropped: once the first
  // two phases have succeeded, the function returns 1.
  SendBridgeDirect(handle, cdb, kDirectDataFromDevice, block.data(), kBlockBytes);
  return 1;
}
