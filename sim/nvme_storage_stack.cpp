// The storage stack in front of an NVMe controller, as stornvme offers it: protocol-specific
// property queries for identify, log-page and feature data, the storage protocol command for
// any other command, and the storage firmware requests. Every request is a buffered control:
// the driver works on one system buffer that starts as a copy of the input, and the bytes it
// reports go back to the output. Requests that the driver would refuse fail with
// ERROR_INVALID_PARAMETER before they reach the controller; a command the controller fails ends
// a query or firmware request with ERROR_IO_DEVICE and a protocol command with ReturnStatus 2.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/machine_state.h"
#include "sim/nvme_journal.h"
#include "sim/storage_stack_layouts.h"
#include "sim/system_buffer.h"

namespace sim {
namespace {

namespace q = storage_stack::query;
namespace pc = storage_stack::command;
namespace fw = storage_stack::firmware;

// Opcodes of the commands this stack builds itself from query and firmware requests; a protocol
// command brings its own opcode in its submission entry.
constexpr uint8_t kOpGetLogPage = 0x02;
constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kOpGetFeatures = 0x0A;
constexpr uint8_t kOpFirmwareCommit = 0x10;
constexpr uint8_t kOpFirmwareDownload = 0x11;
constexpr uint8_t kLogFirmwareSlots = 0x03;
constexpr uint32_t kIdentifyBytes = 4096;
constexpr uint32_t kSlotLogBytes = 512;
constexpr uint32_t kAllNamespaces = 0xFFFFFFFF;
constexpr uint32_t kDiskNamespace = 1;  // the namespace a disk handle stands for

constexpr uint8_t kDirNone = kNvmeDirNone, kDirToDevice = kNvmeDirToDevice,
                  kDirFromDevice = kNvmeDirFromDevice;

// [offset, offset + length) lies inside a buffer of `size` bytes.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  // Subtracting instead of adding keeps a huge 64-bit length from wrapping: offset 24 with length
  // 0xFFFFFFFFFFFFFFF0 would sum to 8 and pass. An empty range at offset == size is inside.
  return offset <= size && length <= size - offset;
}

// ---- IOCTL_STORAGE_QUERY_PROPERTY, protocol-specific properties ----

// The admin command a query stands for; false when the data type is not one stornvme has.
bool QueryCommand(const SystemBuffer& b, uint32_t property, NvmeSubmission* s) {
  uint32_t value = b.Get32(q::kRequestValue), subValue = b.Get32(q::kRequestSubValue);
  uint32_t length = b.Get32(q::kDataLength);
  bool device = property == q::kDeviceProperty;
  switch (b.Get32(q::kDataType)) {
    case q::kIdentify:
      s->opcode = kOpIdentify;
      s->cdw10 = value;  // CNS
      // A disk's own query names its namespace when the caller leaves it out.
      s->nsid = device && subValue == 0 ? kDiskNamespace : subValue;
      // The controller is asked for the whole page whatever length the caller gave; Query cuts the
      // copy to that length.
      s->dataInLength = kIdentifyBytes;
      return true;
    case q::kLogPage: {
      // The command carries a zero-based dword count, so a length of 0 would wrap to the largest
      // count and a partial dword cannot be expressed.
      if (length == 0 || length % 4) return false;
      uint32_t dwords = length / 4 - 1;
      s->opcode = kOpGetLogPage;
      s->nsid = device ? kDiskNamespace : kAllNamespaces;
      // The count is split: low 16 bits in the upper half of CDW10, the rest in CDW11. 512 bytes
      // are 128 dwords, count 127, so page 2 gives CDW10 0x007F0002 and CDW11 0.
      s->cdw10 = (value & 0xFF) | (dwords & 0xFFFF) << 16;
      s->cdw11 = dwords >> 16;
      s->cdw12 = subValue;  // log page offset, low and high dwords
      s->cdw13 = b.Get32(q::kRequestSubValue2);
      s->dataInLength = length;
      return true;
    }
    // A zero length is accepted here, unlike for log pages: the feature value comes back in
    // completion dword 0, which Query stores in the fixed return field.
    case q::kFeature:
      s->opcode = kOpGetFeatures;
      s->cdw10 = value;
      s->cdw11 = subValue;
      s->dataInLength = length;
      return true;
    default:
      return false;
  }
}

// Turns a property query into one admin command and rebuilds the same buffer as the answer.
// Request fields are journaled before most checks, so the entry of a refused query still shows
// what was asked.
Outcome Query(MachineState& m, SimDisk& disk, const ControlCall& call, JournalEntry& e) {
  if (BuffersUnusable(call)) return Outcome::Refused(ERROR_NOACCESS);
  if (call.inSize < q::kDescriptorSize) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  SystemBuffer b(call);
  uint32_t property = b.Get32(q::kPropertyId);
  e.propertyId = property;
  e.dataType = b.Get32(q::kDataType);
  e.requestValue = b.Get32(q::kRequestValue);
  e.requestSubValue = b.Get32(q::kRequestSubValue);
  e.protocolDataOffset = b.Get32(q::kDataOffset);
  e.protocolDataLength = b.Get32(q::kDataLength);
  if (!disk.nvme || b.Get32(q::kProtocolType) != storage_stack::kProtocolNvme)
    return Outcome::Refused(ERROR_NOT_SUPPORTED);
  uint32_t queryType = b.Get32(q::kQueryType);
  // An exists query ends here with no output bytes, before the output size, the data area and the
  // data type are looked at; its success therefore says nothing about a particular data type.
  if (queryType == q::kExistsQuery) {
    b.Return(0);
    return Outcome::Done();
  }
  if (queryType != q::kStandardQuery) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (call.outSize < q::kDescriptorSize) return Outcome::Refused(ERROR_INSUFFICIENT_BUFFER);
  // The data must follow the protocol-specific data and fit the answer buffer.
  if (e.protocolDataOffset < q::kSpecificSize ||
      !Inside(uint64_t{q::kSpecific} + e.protocolDataOffset, e.protocolDataLength, call.outSize))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  NvmeSubmission s;
  if (!QueryCommand(b, property, &s)) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  JournalNvmeCommand(e, s, s.dataInLength ? kDirFromDevice : kDirNone, s.dataInLength);

  // Faults are matched after decoding because the opcode is part of the match. FailRequest stops
  // the command; ShortData and QueryAnswer let it run and alter the answer further down.
  auto fault = m.TakeFault(
      {RequestKind::StorageQueryProperty, s.opcode, false, false, e.protocolDataLength > 0});
  if (fault && fault->type == Fault::Type::FailRequest) return FaultRefusal(*fault);
  NvmeCompletionResult r = disk.nvme->Execute(s);
  e.nvmeStatus = r.status;
  if (!r.Ok()) return Outcome::Refused(kErrorIoDevice);

  // The shorter of the two lengths wins: 512 bytes asked of a 4096-byte identify page copy 512.
  // The range check above covered the full requested length, so a shorter copy fits too.
  uint32_t answered =
      std::min<uint32_t>(e.protocolDataLength, static_cast<uint32_t>(r.dataIn.size()));
  if (fault && fault->type == Fault::Type::ShortData) answered = std::min(answered, fault->bytes);
  // The caller's offset counts from the start of the protocol-specific part, not from the start of
  // the buffer.
  uint32_t dataAt = q::kSpecific + e.protocolDataOffset;
  if (answered) std::memcpy(b.At(dataAt), r.dataIn.data(), answered);
  // Version and size land on the request's property ID and query type, since request and answer
  // share one buffer; both had to be read before this point.
  b.Put32(0, q::kDescriptorSize);  // version
  b.Put32(4, q::kDescriptorSize);  // size
  b.Put32(q::kDataLength, answered);
  b.Put32(q::kFixedReturn, r.dw0);
  // Overrides come after the regular fields so that they win. They change just the descriptor's
  // claims: the data copied and the byte count returned stay those of the real answer.
  if (fault && fault->type == Fault::Type::QueryAnswer) {
    if (fault->answerVersion) b.Put32(0, *fault->answerVersion);
    if (fault->answerSize) b.Put32(4, *fault->answerSize);
    if (fault->answerDataOffset) b.Put32(q::kDataOffset, *fault->answerDataOffset);
    if (fault->answerDataLength) b.Put32(q::kDataLength, *fault->answerDataLength);
  }
  b.Return(dataAt + answered);
  e.dataReturned = answered;
  return Outcome::Done();
}

// ---- IOCTL_STORAGE_PROTOCOL_COMMAND ----

// The checks stornvme makes of the fixed part against the two buffer sizes.
bool CommandFits(const SystemBuffer& b, const ControlCall& call) {
  const uint64_t commandEnd = pc::kCommand + pc::kNvmeCommandLength;
  // ProtocolCommand has already held the fixed part against both buffer sizes. The last test makes
  // sure that the whole submission entry came in before it is decoded.
  if (b.Get32(pc::kVersion) != pc::kStructureVersion || b.Get32(pc::kLength) != pc::kFixedSize ||
      b.Get32(pc::kProtocolType) != storage_stack::kProtocolNvme ||
      (b.Get32(pc::kFlags) & ~pc::kFlagAdapterRequest) ||
      b.Get32(pc::kCommandLength) != pc::kNvmeCommandLength || call.inSize < commandEnd)
    return false;
  uint32_t kind = b.Get32(pc::kCommandSpecific);
  if (kind != pc::kAdminCommand && kind != pc::kNvmCommand) return false;
  uint32_t errorLength = b.Get32(pc::kErrorInfoLength), errorAt = b.Get32(pc::kErrorInfoOffset);
  uint32_t toLength = b.Get32(pc::kToDeviceLength), toAt = b.Get32(pc::kToDeviceOffset);
  uint32_t fromLength = b.Get32(pc::kFromDeviceLength), fromAt = b.Get32(pc::kFromDeviceOffset);
  if (toLength && fromLength) return false;  // NVMe commands move data one way
  // Data to the device must lie in the input; the error area and data from the device must lie in
  // the output. None may start before the end of the command, and an area of length 0 has its
  // offset ignored.
  if (errorLength && (errorAt < commandEnd || !Inside(errorAt, errorLength, call.outSize)))
    return false;
  if (toLength && (toAt < commandEnd || !Inside(toAt, toLength, call.inSize))) return false;
  if (fromLength && (fromAt < commandEnd || !Inside(fromAt, fromLength, call.outSize)))
    return false;
  // The data area and the error area must not overlap.
  uint32_t dataAt = toLength ? toAt : fromAt, dataLength = toLength ? toLength : fromLength;
  // Both ranges are half-open, so touching areas pass: data at 200 for 100 bytes and an error area
  // at 300 do not overlap. The sums are 64-bit so that offsets near 4 GiB cannot wrap. An overlap
  // would let the data copy overwrite the completion entry written before it.
  if (errorLength && dataLength && uint64_t{dataAt} < uint64_t{errorAt} + errorLength &&
      uint64_t{errorAt} < uint64_t{dataAt} + dataLength)
    return false;
  return true;
}

Outcome ProtocolCommand(MachineState& m, SimDisk& disk, const ControlCall& call, JournalEntry& e) {
  if (BuffersUnusable(call)) return Outcome::Refused(ERROR_NOACCESS);
  if (!disk.nvme) return Outcome::Refused(ERROR_NOT_SUPPORTED);
  if (call.inSize < pc::kFixedSize || call.outSize < pc::kFixedSize)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  SystemBuffer b(call);
  // Set ahead of the layout checks, so the entry of a refused request carries it too.
  e.timeOutValue = b.Get32(pc::kTimeOut);
  if (!CommandFits(b, call)) return Outcome::Refused(ERROR_INVALID_PARAMETER);

  const uint8_t* c = b.At(pc::kCommand);
  NvmeSubmission s = DecodeSubmissionEntry(c);
  s.admin = b.Get32(pc::kCommandSpecific) == pc::kAdminCommand;
  uint32_t toLength = b.Get32(pc::kToDeviceLength), fromLength = b.Get32(pc::kFromDeviceLength);
  // CommandFits has ruled out two nonzero lengths, so testing the to-device length first hides
  // nothing.
  uint8_t direction = toLength ? kDirToDevice : fromLength ? kDirFromDevice : kDirNone;
  if (toLength) {
    const uint8_t* data = b.At(b.Get32(pc::kToDeviceOffset));
    s.dataOut.assign(data, data + toLength);
  }
  s.dataInLength = fromLength;
  JournalNvmeCommand(e, s, direction, toLength ? toLength : fromLength);

  auto fault =
      m.TakeFault({RequestKind::StorageProtocolCommand, s.opcode, false, false, fromLength > 0});
  if (fault && fault->type == Fault::Type::FailRequest) return FaultRefusal(*fault);
  // The command does not run, yet the request itself succeeds: the caller finds the injected
  // status in the header, and the rest of the output still holds its own input.
  if (fault && fault->type == Fault::Type::ReturnStatus) {
    b.Put32(pc::kReturnStatus, fault->returnStatus);
    e.returnStatus = fault->returnStatus;
    b.Return(call.outSize);
    return Outcome::Done();
  }

  NvmeCompletionResult r = disk.nvme->Execute(s);
  e.nvmeStatus = r.status;
  e.returnStatus = r.Ok() ? pc::kStatusSuccess : pc::kStatusError;
  b.Put32(pc::kReturnStatus, e.returnStatus);
  // The full status field goes here, type and code together, such as 0x0106 for an invalid
  // firmware slot; on success it is 0.
  b.Put32(pc::kErrorCode, r.status);
  b.Put32(pc::kFixedReturn, r.dw0);
  // The error area receives the completion queue entry.
  uint32_t errorLength = b.Get32(pc::kErrorInfoLength);
  // An error area shorter than one 16-byte completion entry is left untouched, not partly filled.
  if (errorLength >= 16) {
    uint8_t* entry = b.At(b.Get32(pc::kErrorInfoOffset));
    std::memset(entry, 0, 16);
    PutLe32(entry, r.dw0);
    // Dword 3 holds the status from bit 17 up and the phase tag in bit 16: status 0x0106 gives
    // 0x020D0000.
    PutLe32(entry + 12, static_cast<uint32_t>(r.status) << 17 | 1u << 16);
  }
  // A failed command leaves the data area as it came in, and dataReturned is not set.
  if (r.Ok() && fromLength) {
    uint32_t moved = std::min<uint32_t>(fromLength, static_cast<uint32_t>(r.dataIn.size()));
    if (fault && fault->type == Fault::Type::ShortData) moved = std::min(moved, fault->bytes);
    std::memcpy(b.At(b.Get32(pc::kFromDeviceOffset)), r.dataIn.data(), moved);
    e.dataReturned = moved;
  }
  // The whole output goes back after a failed command as well, because the status fields and the
  // error area are how the caller learns of the failure.
  b.Return(call.outSize);
  return Outcome::Done();
}

// ---- IOCTL_STORAGE_FIRMWARE_GET_INFO / _DOWNLOAD / _ACTIVATE ----

Outcome FirmwareGetInfo(MachineState& m, SimDisk& disk, const ControlCall& call, JournalEntry& e) {
  if (BuffersUnusable(call)) return Outcome::Refused(ERROR_NOACCESS);
  if (!disk.nvme) return Outcome::Refused(ERROR_NOT_SUPPORTED);
  if (call.inSize < fw::kQuerySize) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  SystemBuffer b(call);
  e.firmwareFlags = b.Get32(fw::kFlags);
  // The version must match exactly, while the size may be larger than the structure known here.
  if (b.Get32(fw::kVersion) != fw::kQuerySize || b.Get32(fw::kSize) < fw::kQuerySize ||
      (e.firmwareFlags & ~fw::kFlagController))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (call.outSize < fw::kSlots) return Outcome::Refused(ERROR_INSUFFICIENT_BUFFER);
  // This fault is taken before the log command is built, so a request refused here journals no
  // NVMe command; download and activate journal theirs first.
  if (auto fault = m.TakeFault({RequestKind::StorageFirmwareGetInfo, kOpGetLogPage}))
    return FaultRefusal(*fault);

  // The answer comes from the controller's data and its firmware slot log.
  NvmeController& c = *disk.nvme;
  NvmeSubmission s;
  s.opcode = kOpGetLogPage;
  // Page 3 with the zero-based count of 128 dwords: 127 << 16 | 3 = 0x007F0003.
  s.cdw10 = kLogFirmwareSlots | (kSlotLogBytes / 4 - 1) << 16;
  s.dataInLength = kSlotLogBytes;
  JournalNvmeCommand(e, s, kDirFromDevice, kSlotLogBytes);
  NvmeCompletionResult r = c.Execute(s);
  e.nvmeStatus = r.status;
  if (!r.Ok()) return Outcome::Refused(kErrorIoDevice);
  // The identify page is read from the controller directly, not through Execute, so it adds no
  // second command to the journal and meets none of the controller's injected faults.
  std::array<uint8_t, 4096> identify = c.IdentifyControllerBytes();
  uint8_t frmw = identify[260];
  // Bit 0 of this byte marks slot 1 read-only, bits 1 to 3 hold the slot count and bit 4
  // activation without reset: 0x14 means two slots and no reset needed.
  uint8_t slotCount = (frmw >> 1) & 7;
  // The log's first byte packs both slots: 0x21 means slot 1 is active and slot 2 takes over at
  // the next reset. A pending value of 0 means none and is reported as kNoSlot.
  uint8_t active = r.dataIn[0] & 7, pending = (r.dataIn[0] >> 4) & 7;

  uint32_t size = fw::kSlots + fw::kSlotEntrySize * slotCount;
  // The buffer still holds the request, so it is cleared to keep input bytes out of the fields not
  // set below. Everything needed from the request must be read before this.
  std::memset(b.At(0), 0, call.outSize);
  b.Put32(fw::kVersion, fw::kInfoVersion);
  b.Put32(fw::kSize, size);
  *b.At(fw::kSupportUpgrade) = (GetLe16(&identify[256]) & 0x4) ? 1 : 0;
  *b.At(fw::kSlotCount) = slotCount;
  *b.At(fw::kActiveSlot) = active;
  *b.At(fw::kPendingSlot) = pending ? pending : fw::kNoSlot;
  *b.At(fw::kFirmwareShared) = 1;
  // These two limits are the ones FirmwareDownload enforces, so a caller that splits its image by
  // them passes its length and alignment checks.
  b.Put32(fw::kPayloadAlignment, c.DownloadAlignment());
  b.Put32(fw::kPayloadMaxSize, c.maxTransferBytes);
  uint32_t written = fw::kSlots;
  for (uint8_t slot = 1; slot <= slotCount; ++slot) {
    // An entry is written whole or not at all, so the returned count ends on an entry boundary.
    if (written + fw::kSlotEntrySize > call.outSize) break;
    uint8_t* entry = b.At(written);
    PutLe32(entry, fw::kSlotEntrySize);
    PutLe32(entry + 4, fw::kSlotEntrySize);
    entry[fw::kSlotNumber] = slot;
    entry[fw::kSlotReadOnly] = slot == 1 && (frmw & 1) ? 1 : 0;
    // Revisions are 8 characters without a terminator, slot n at byte 8 * n of the log: slot 1 at
    // 8, slot 2 at 16.
    std::memcpy(entry + fw::kSlotRevision, &r.dataIn[8 * slot], 8);
    written += fw::kSlotEntrySize;
  }
  // The byte count is set before the outcome is chosen, so an ERROR_MORE_DATA answer still reports
  // the entries that fit.
  b.Return(written);
  e.dataReturned = written;
  // A buffer too small for every slot gets what fits and the size it would need.
  return written < size ? Outcome::Refused(ERROR_MORE_DATA) : Outcome::Done();
}

Outcome FirmwareDownload(MachineState& m, SimDisk& disk, const ControlCall& call, JournalEntry& e) {
  if (BuffersUnusable(call)) return Outcome::Refused(ERROR_NOACCESS);
  if (!disk.nvme) return Outcome::Refused(ERROR_NOT_SUPPORTED);
  if (call.inSize < fw::kDownloadImage) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  SystemBuffer b(call);
  e.firmwareFlags = b.Get32(fw::kFlags);
  // The slot is journaled and goes no further: the download command has no slot field, and the
  // later commit names the target.
  e.firmwareSlot = *b.At(fw::kDownloadSlot);
  e.firmwareOffset = b.Get64(fw::kDownloadOffset);
  e.firmwareLength = b.Get64(fw::kDownloadLength);
  // The first and last segment flags are accepted and journaled but do not change the command
  // sent.
  const uint32_t known = fw::kFlagController | fw::kFlagLastSegment | fw::kFlagFirstSegment;
  uint32_t size = b.Get32(fw::kSize);
  // The image must fit the size the structure declares, which in turn must fit the input; together
  // they keep the copy of the piece below within the received bytes.
  if (b.Get32(fw::kVersion) != fw::kDownloadVersion || size > call.inSize ||
      !Inside(fw::kDownloadImage, e.firmwareLength, size) || (e.firmwareFlags & ~known))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  NvmeController& c = *disk.nvme;
  if (!c.firmwareUpdateSupported) return Outcome::Refused(ERROR_NOT_SUPPORTED);
  uint32_t alignment = c.DownloadAlignment();
  // A zero length would wrap the zero-based count below, and the offset in dwords has to fit the
  // 32 bits of CDW11.
  if (e.firmwareLength == 0 || e.firmwareLength % alignment || e.firmwareOffset % alignment ||
      e.firmwareLength > c.maxTransferBytes || e.firmwareOffset / 4 > UINT32_MAX)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);

  NvmeSubmission s;
  s.opcode = kOpFirmwareDownload;
  // The length is a zero-based dword count but the offset a plain one: 4096 bytes at offset 4096
  // give CDW10 1023 and CDW11 1024.
  s.cdw10 = static_cast<uint32_t>(e.firmwareLength / 4 - 1);
  s.cdw11 = static_cast<uint32_t>(e.firmwareOffset / 4);
  const uint8_t* piece = b.At(fw::kDownloadImage);
  s.dataOut.assign(piece, piece + e.firmwareLength);
  JournalNvmeCommand(e, s, kDirToDevice, static_cast<uint32_t>(e.firmwareLength));
  if (auto fault = m.TakeFault({RequestKind::StorageFirmwareDownload, s.opcode}))
    return FaultRefusal(*fault);
  NvmeCompletionResult r = c.Execute(s);
  e.nvmeStatus = r.status;
  if (!r.Ok()) return Outcome::Refused(kErrorIoDevice);
  b.Return(0);
  return Outcome::Done();
}

// Without the switch flag the downloaded image goes into the slot; with it the slot's image is
// activated. Both take effect at once where the controller can activate without a reset.
uint8_t CommitActionFor(bool switchToExisting, bool withoutReset) {
  // Action 3 is used for either value of the switch flag; the flag matters just where activation
  // waits for a reset, with 1 storing the staged image and 2 keeping the slot's own.
  if (withoutReset) return 3;
  return switchToExisting ? 2 : 1;
}

Outcome FirmwareActivate(MachineState& m, SimDisk& disk, const ControlCall& call, JournalEntry& e) {
  if (BuffersUnusable(call)) return Outcome::Refused(ERROR_NOACCESS);
  if (!disk.nvme) return Outcome::Refused(ERROR_NOT_SUPPORTED);
  if (call.inSize < fw::kActivateSize) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  SystemBuffer b(call);
  e.firmwareFlags = b.Get32(fw::kFlags);
  e.firmwareSlot = *b.At(fw::kActivateSlot);
  const uint32_t known = fw::kFlagController | fw::kFlagSwitchToExisting;
  if (b.Get32(fw::kVersion) != fw::kActivateSize || b.Get32(fw::kSize) < fw::kActivateSize ||
      (e.firmwareFlags & ~known))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  NvmeController& c = *disk.nvme;
  if (!c.firmwareUpdateSupported) return Outcome::Refused(ERROR_NOT_SUPPORTED);

  NvmeSubmission s;
  s.opcode = kOpFirmwareCommit;
  uint8_t action =
      CommitActionFor(e.firmwareFlags & fw::kFlagSwitchToExisting, c.activationWithoutReset);
  // The slot takes bits 0 to 2 and the action bits 3 to 5: slot 2 with action 3 gives 0x1A.
  s.cdw10 = (e.firmwareSlot & 7u) | static_cast<uint32_t>(action) << 3;
  JournalNvmeCommand(e, s, kDirNone, 0);
  if (auto fault = m.TakeFault({RequestKind::StorageFirmwareActivate, s.opcode}))
    return FaultRefusal(*fault);
  NvmeCompletionResult r = c.Execute(s);
  e.nvmeStatus = r.status;
  // Every nonzero status becomes the same error for the caller, including 0x010B, activation needs
  // a reset; the journal entry keeps the exact status.
  if (!r.Ok()) return Outcome::Refused(kErrorIoDevice);
  b.Return(0);
  return Outcome::Done();
}

}  // namespace

// Reads the property ID straight from the caller's input, where it is the first dword, without
// building a system buffer. A null or shorter input answers false.
bool IsProtocolSpecificQuery(const ControlCall& call) {
  if (!call.in || call.inSize < 4) return false;
  uint32_t property = GetLe32(static_cast<const uint8_t*>(call.in));
  return property == q::kAdapterProperty || property == q::kDeviceProperty;
}

// Picks the handler by the request kind the caller has already determined. A disk without an NVMe
// controller may be passed: each handler checks for one before using it. Other kinds are refused
// as an invalid function.
Outcome StorageStackControl(MachineState& m, SimDisk& disk, RequestKind kind,
                            const ControlCall& call, JournalEntry& e) {
  switch (kind) {
    case RequestKind::StorageQueryProperty:
      return Query(m, disk, call, e);
    case RequestKind::StorageProtocolCommand:
      return ProtocolCommand(m, disk, call, e);
    case RequestKind::StorageFirmwareGetInfo:
      return FirmwareGetInfo(m, disk, call, e);
    case RequestKind::StorageFirmwareDownload:
      return FirmwareDownload(m, disk, call, e);
    case RequestKind::StorageFirmwareActivate:
      return FirmwareActivate(m, disk, call, e);
    default:
      return Outcome::Refused(ERROR_INVALID_FUNCTION);
  }
}

}  // namespace sim
