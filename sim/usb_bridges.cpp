#include "sim/usb_bridges.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/nvme_journal.h"
#include "sim/sense_data.h"
#include "sim/usb_bridge_direct.h"

namespace sim {
namespace {

constexpr uint32_t kCommandBytes = 64;
constexpr uint32_t kCompletionBytes = 16;
constexpr uint8_t kDataOut = 0, kDataIn = 1;  // SCSI request directions
// The data phase of a bridged command, as the journal writes it.
constexpr uint8_t kNone = kNvmeDirNone, kToDrive = kNvmeDirToDevice,
                  kFromDrive = kNvmeDirFromDevice;

ScsiReply Check(const ScsiRequest& q, uint8_t asc) {
  ScsiReply r;
  r.status = kStatusCheckCondition;
  r.sense = MakeSense(q.descriptorSense, kSenseIllegalRequest, asc, 0x00);
  return r;
}
ScsiReply InvalidField(const ScsiRequest& q) { return Check(q, 0x24); }
ScsiReply OutOfSequence(const ScsiRequest& q) { return Check(q, 0x2C); }
ScsiReply InvalidOpcode(const ScsiRequest& q) { return Check(q, 0x20); }
// The link behind the chip did not come back after a reset: the chip goes silent and the port
// driver gives up on the request.
ScsiReply LinkDown() {
  ScsiReply r;
  r.timedOut = true;
  return r;
}

// The SCSI request moves exactly `length` bytes the way the phase says.
bool TransferIs(const ScsiRequest& q, uint8_t scsiDirection, uint32_t length) {
  if (q.transferLength != length) return false;
  return length == 0 || q.dataIn == scsiDirection;
}

bool ZeroFrom(const ScsiRequest& q, size_t from) {
  return std::all_of(q.cdb.begin() + static_cast<ptrdiff_t>(std::min(from, q.cdb.size())),
                     q.cdb.end(), [](uint8_t b) { return b == 0; });
}

// ---- bridge A ----
class BridgeA final : public UsbBridgeChip {
  static constexpr uint8_t kIn = 0xE4, kOut = 0xE5;

  ScsiReply Decode(NvmeController& drive, const ScsiRequest& q, JournalEntry& e) override {
    const std::vector<uint8_t>& c = q.cdb;
    if (c.size() != 16 || (c[0] != kIn && c[0] != kOut)) return InvalidOpcode(q);
    switch (c[3]) {
      case 0xF7:  // command: E5 00 40 F7 <queue> 00 00 ...
        if (c[0] != kOut || c[1] != 0 || c[2] != 0x40 || c[5] != 0 || c[6] != 0 ||
            !ZeroFrom(q, 7) || !TransferIs(q, kDataOut, kCommandBytes))
          return InvalidField(q);
        return TakeCommand(q.dataOut.data(), c[4], 0);
      case 0xF8: {  // data: length in bytes 1, 2, 4, 5; direction in byte 6
        if (phase_ != Phase::CommandTaken) return OutOfSequence(q);
        const uint32_t length = c[1] | c[2] << 8 | c[4] << 16 | static_cast<uint32_t>(c[5]) << 24;
        if (!ZeroFrom(q, 7)) return InvalidField(q);
        uint8_t direction = 0;
        if (c[6] == 1 && c[0] == kIn && TransferIs(q, kDataIn, length))
          direction = kFromDrive;
        else if (c[6] == 2 && c[0] == kOut && TransferIs(q, kDataOut, length))
          direction = kToDrive;
        else if (c[6] == 0 && c[0] == kOut && q.transferLength == 0)
          direction = kNone;
        else
          return InvalidField(q);
        pending_.announced = c;
        return RunData(drive, q, e, direction, direction == kNone ? 0 : length);
      }
      case 0xF9: {  // completion: E4 10, bytes 2, 4, 5 and 6 as the data phase had them
        if (phase_ != Phase::DataDone) return OutOfSequence(q);
        const std::vector<uint8_t>& d = pending_.announced;
        if (c[0] != kIn || c[1] != 0x10 || c[2] != d[2] || c[4] != d[4] || c[5] != d[5] ||
            c[6] != d[6] || !ZeroFrom(q, 7) || !TransferIs(q, kDataIn, kCompletionBytes))
          return InvalidField(q);
        ScsiReply r;
        r.dataIn = TakeCompletion();
        return r;
      }
      default:
        return InvalidField(q);
    }
  }
};

// ---- bridge B ----
class BridgeB final : public UsbBridgeChip {
  static constexpr uint8_t kOut = 0xEA, kIn = 0xEB, kSignature = 0x5A;
  // Control values the chip takes in EA 5A <value> without data, and the reset each makes:
  // the chip itself, its USB side, the PCIe link.
  struct ControlRow {
    uint8_t value;
    uint8_t resetKind;
  };
  static constexpr ControlRow kControls[] = {{0x00, 1}, {0x01, 2}, {0x04, 3}};

  ScsiReply Decode(NvmeController& drive, const ScsiRequest& q, JournalEntry& e) override {
    const std::vector<uint8_t>& c = q.cdb;
    if (c.size() != 16 || (c[0] != kIn && c[0] != kOut) || c[1] != kSignature)
      return InvalidOpcode(q);
    const uint32_t length = GetBe32(&c[10]);
    const bool restZero =
        c[5] == 0 && c[6] == 0 && c[7] == 0 && c[8] == 0 && c[9] == 0 && ZeroFrom(q, 14);
    if (!restZero) return InvalidField(q);
    switch (c[2]) {
      case 0x80:  // command: EA 5A 80 <queue> <direction>, 64 bytes
        if (c[0] != kOut || c[4] > 2 || length != kCommandBytes ||
            !TransferIs(q, kDataOut, kCommandBytes))
          return InvalidField(q);
        return TakeCommand(q.dataOut.data(), c[3], c[4]);
      case 0x81: {  // data, in the direction the command phase announced
        if (phase_ != Phase::CommandTaken) return OutOfSequence(q);
        if (c[3] != pending_.queue || c[4] != pending_.direction) return InvalidField(q);
        const uint8_t d = pending_.direction;
        bool fits = d == 1   ? c[0] == kIn && TransferIs(q, kDataIn, length)
                    : d == 2 ? c[0] == kOut && TransferIs(q, kDataOut, length)
                             : c[0] == kIn && length == 0 && q.transferLength == 0;
        if (!fits) return InvalidField(q);
        return RunData(drive, q, e, d == 1 ? kFromDrive : d == 2 ? kToDrive : kNone, length);
      }
      case 0x82: {  // completion: EB 5A 82, 16 bytes
        if (phase_ != Phase::DataDone) return OutOfSequence(q);
        if (c[0] != kIn || c[3] != pending_.queue || c[4] != pending_.direction ||
            length != kCompletionBytes || !TransferIs(q, kDataIn, kCompletionBytes))
          return InvalidField(q);
        ScsiReply r;
        r.dataIn = TakeCompletion();
        return r;
      }
      default:
        break;
    }
    // Bridge control: EA 5A <value>, every other byte 0, no data.
    const ControlRow* control = nullptr;
    for (const ControlRow& row : kControls)
      if (row.value == c[2]) control = &row;
    if (c[0] == kOut && control) {
      if (c[3] != 0 || c[4] != 0 || length != 0 || q.transferLength != 0) return InvalidField(q);
      phase_ = Phase::Idle;
      if (!drive.LinkReset(control->resetKind)) return LinkDown();
      return ScsiReply{};
    }
    return InvalidField(q);
  }
};

// ---- bridge C ----
class BridgeC final : public UsbBridgeChip {
  static constexpr uint8_t kOp = 0xA1;
  static constexpr uint32_t kBlock = 512;
  static constexpr uint8_t kMark[4] = {'N', 'V', 'M', 'E'};
  static constexpr size_t kResetKindAt = 72;

  bool admin_ = true;
  // The pending request block carries no command but a reset kind in byte 72: the chip
  // resets itself and answers a blank completion.
  bool control_ = false;
  uint8_t resetKind_ = 0;

  ScsiReply Decode(NvmeController& drive, const ScsiRequest& q, JournalEntry& e) override {
    const std::vector<uint8_t>& c = q.cdb;
    if (c.empty() || c[0] != kOp) return InvalidOpcode(q);
    // The chip reads a 12-byte CDB; a 16-byte CDB area must be blank past it.
    if ((c.size() != 12 && c.size() != 16) || c[2] != 0 || !ZeroFrom(q, 6)) return InvalidField(q);
    const bool admin = c[1] & 0x80;
    const uint8_t code = c[1] & 0x7F;
    const uint32_t length = c[3] << 16 | c[4] << 8 | c[5];
    if (code != 0 && phase_ != Phase::Idle && admin != admin_) return InvalidField(q);
    switch (code) {
      case 0x00: {  // request block, 512 bytes out
        if (length != kBlock || !TransferIs(q, kDataOut, kBlock)) return InvalidField(q);
        const uint8_t* b = q.dataOut.data();
        if (std::memcmp(b, kMark, sizeof kMark) != 0) return InvalidField(q);
        // Bytes 8-71 hold the submission entry less its data pointers (16-47, blank here).
        uint8_t entry[kCommandBytes] = {};
        std::memcpy(entry, b + 8, 8);
        std::memcpy(entry + 40, b + 48, 24);
        const bool blank = std::all_of(b + 8, b + 72, [](uint8_t x) { return x == 0; });
        admin_ = admin;
        control_ = blank && b[kResetKindAt] != 0;
        resetKind_ = b[kResetKindAt];
        return TakeCommand(entry, admin ? 0 : 1, 0);
      }
      case 0x01:
      case 0x02:
      case 0x03: {
        if (phase_ != Phase::CommandTaken) return OutOfSequence(q);
        bool fits = code == 1   ? length == 0 && q.transferLength == 0
                    : code == 2 ? TransferIs(q, kDataIn, length)
                                : TransferIs(q, kDataOut, length);
        if (!fits) return InvalidField(q);
        if (control_) {
          phase_ = Phase::DataDone;
          pending_.result = NvmeCompletionResult{};
          if (!drive.LinkReset(resetKind_)) {
            phase_ = Phase::Idle;
            control_ = false;
            return LinkDown();
          }
          return ScsiReply{};
        }
        return RunData(drive, q, e, code == 1 ? kNone : code == 2 ? kFromDrive : kToDrive, length);
      }
      case 0x0F: {  // answer block, 512 bytes in
        if (phase_ != Phase::DataDone) return OutOfSequence(q);
        if (length != kBlock || !TransferIs(q, kDataIn, kBlock)) return InvalidField(q);
        ScsiReply r;
        r.dataIn.assign(kBlock, 0);
        std::memcpy(r.dataIn.data(), kMark, sizeof kMark);
        std::vector<uint8_t> completion = TakeCompletion();
        std::copy(completion.begin(), completion.end(), r.dataIn.begin() + 8);
        control_ = false;
        return r;
      }
      default:
        return InvalidField(q);
    }
  }
};

}  // namespace

ScsiReply UsbBridgeChip::Execute(NvmeController& drive, const ScsiRequest& request,
                                 JournalEntry& e) {
  if (request.cdb.empty()) return InvalidOpcode(request);
  return Decode(drive, request, e);
}

ScsiReply UsbBridgeChip::TakeCommand(const uint8_t* entry, uint8_t queue, uint8_t direction) {
  // A command phase always starts afresh: a host that gave up on a command sends the next one.
  pending_ = Pending{};
  pending_.command = DecodeSubmissionEntry(entry);
  pending_.command.admin = queue == 0;
  pending_.queue = queue;
  pending_.direction = direction;
  phase_ = Phase::CommandTaken;
  ScsiReply reply;
  reply.dataConsumed = true;
  return reply;
}

ScsiReply UsbBridgeChip::RunData(NvmeController& drive, const ScsiRequest& q, JournalEntry& e,
                                 uint8_t direction, uint32_t length) {
  NvmeSubmission& s = pending_.command;
  ScsiReply reply;
  if (direction == kToDrive) {
    s.dataOut.assign(q.dataOut.begin(), q.dataOut.begin() + length);
    reply.dataConsumed = true;
  }
  if (direction == kFromDrive) s.dataInLength = length;
  pending_.result = drive.Execute(s);
  if (direction == kFromDrive) {
    reply.dataIn = pending_.result.dataIn;
    reply.dataIn.resize(length, 0);  // a failed command still ends its data phase
  }
  JournalNvmeCommand(e, s, direction, length);
  e.nvmeQueue = pending_.queue;
  e.nvmeStatus = pending_.result.status;
  phase_ = Phase::DataDone;
  return reply;
}

std::vector<uint8_t> UsbBridgeChip::TakeCompletion() {
  std::vector<uint8_t> entry(kCompletionBytes, 0);
  PutLe32(entry.data(), pending_.result.dw0);
  // DW3: command identifier 0, phase tag 1, status field from bit 17.
  PutLe32(entry.data() + 12, static_cast<uint32_t>(pending_.result.status) << 17 | 1u << 16);
  phase_ = Phase::Idle;
  return entry;
}

std::unique_ptr<UsbBridgeChip> MakeUsbBridgeChip(UsbBridge kind) {
  switch (kind) {
    case UsbBridge::A:
      return std::make_unique<BridgeA>();
    case UsbBridge::B:
      return std::make_unique<BridgeB>();
    case UsbBridge::C:
      return std::make_unique<BridgeC>();
    case UsbBridge::D:
      return MakeBridgeD();
    case UsbBridge::None:
      break;
  }
  return nullptr;
}

}  // namespace sim
