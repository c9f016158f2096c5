// The firmware requests that come through the SCSI miniport channel with an SRB_IO_CONTROL
// header: Intel RST's "IntelFw " requests on the RST controller "\\.\Scsi<port>:" (the disk
// named by path, target and LUN), and the storage miniport's "FIRMWARE" requests on an NVMe
// disk's own handle. Both carry a request block (version, size, function, flags, data offset,
// data length) and the function's data: 1 information, 2 one download piece, 3 activate. The
// miniport turns them into the controller's firmware slot log, Firmware Image Download and
// Firmware Commit and answers in the header's return code:
//   0 success, 1 error, 2 illegal request, 3 invalid parameter, 5 output buffer too small,
//   6 invalid slot, 7 invalid image, 0x10 controller error, 0x20 done, power cycle required.
// Injected faults match RequestKind::ScsiMiniport with the NVMe opcode the request becomes
// (0x02, 0x11, 0x10): FailRequest fails the IOCTL, ReturnStatus answers that return code.
#include <windows.h>

#include <cstring>
#include <string>

#include "sim/byte_order.h"
#include "sim/machine_state.h"
#include "sim/nvme_journal.h"
#include "sim/system_buffer.h"

namespace sim {
namespace {

constexpr uint32_t kHeaderSize = 28;
constexpr uint32_t kSignatureAt = 4;
constexpr uint32_t kControlCodeAt = 16;
constexpr uint32_t kReturnCodeAt = 20;
constexpr uint32_t kLengthAt = 24;

namespace rc {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kError = 1;
constexpr uint32_t kIllegalRequest = 2;
constexpr uint32_t kInvalidParameter = 3;
constexpr uint32_t kOutputTooSmall = 5;
constexpr uint32_t kInvalidSlot = 6;
constexpr uint32_t kInvalidImage = 7;
constexpr uint32_t kControllerError = 0x10;
constexpr uint32_t kPowerCycleRequired = 0x20;
}  // namespace rc

constexpr uint32_t kFunctionInfo = 1, kFunctionDownload = 2, kFunctionActivate = 3;
constexpr uint32_t kFlagController = 1;
constexpr uint8_t kOpGetLogPage = 0x02, kOpCommit = 0x10, kOpDownload = 0x11;
constexpr uint8_t kLogFirmwareSlots = 3;
constexpr uint32_t kSlotLogBytes = 512;

// Where the two forms differ.
struct Form {
  const char* signature;
  uint32_t controlCode;
  uint32_t blockAt;  // the request block: after the disk address (RST) or at once
  uint32_t downloadVersion, downloadSize, pieceAt;  // pieceAt: from the function data
  uint32_t slotEntriesAt, slotEntrySize;            // information answer
  uint32_t slotFieldBytes;                          // activate: the slot's width
};
constexpr Form kRst{"IntelFw ", 0xF0000040, 32, 2, 32, 32, 24, 24, 4};
constexpr Form kStorage{"FIRMWARE", 0x001B0780, 28, 1, 24, 24, 16, 16, 1};

// Request block fields, from its start.
constexpr uint32_t kBlockVersion = 0, kBlockSize = 4, kBlockFunction = 8, kBlockFlags = 12,
                   kBlockDataOffset = 16, kBlockDataLength = 20, kBlockBytes = 24;

// A firmware request decoded from the buffer.
struct Request {
  uint32_t function = 0;
  uint32_t dataAt = 0, dataLength = 0;
};

// The request ends with this return code in the header; the whole output goes back.
Outcome Respond(SystemBuffer& b, const ControlCall& call, uint32_t code, JournalEntry& e) {
  b.Put32(kReturnCodeAt, code);
  e.srbReturnCode = code;
  b.Return(call.outSize);
  return Outcome::Done();
}

uint32_t CommitCode(uint16_t status) {
  switch (status) {
    case nvme_status::kSuccess:
      return rc::kSuccess;
    case nvme_status::kActivationNeedsReset:
      return rc::kPowerCycleRequired;
    case nvme_status::kInvalidFirmwareSlot:
      return rc::kInvalidSlot;
    case nvme_status::kInvalidFirmwareImage:
      return rc::kInvalidImage;
    default:
      return rc::kControllerError;
  }
}

// Runs one controller command for the request, faults first. *refused is set when the IOCTL
// itself fails; otherwise the return code (kSuccess when the command completed well).
uint32_t Run(MachineState& m, NvmeController& c, NvmeSubmission& s, uint8_t direction,
             uint32_t length, JournalEntry& e, NvmeCompletionResult& r,
             std::optional<Outcome>* refused) {
  JournalNvmeCommand(e, s, direction, length);
  FaultTarget t{RequestKind::ScsiMiniport, s.opcode};
  t.target = e.target;
  if (auto fault = m.TakeFault(t)) {
    if (fault->type == Fault::Type::ReturnStatus) return fault->returnStatus;
    *refused = FaultRefusal(*fault);
    return rc::kError;
  }
  r = c.Execute(s);
  e.nvmeStatus = r.status;
  return r.Ok() ? rc::kSuccess : CommitCode(r.status);
}

Outcome Serve(MachineState& m, NvmeController& c, const Form& form, SystemBuffer& b,
              const ControlCall& call, const Request& q, JournalEntry& e) {
  uint8_t* data = b.At(q.dataAt);
  std::optional<Outcome> refused;
  NvmeCompletionResult r;
  switch (q.function) {
    case kFunctionInfo: {
      NvmeSubmission s;
      s.opcode = kOpGetLogPage;
      s.cdw10 = kLogFirmwareSlots | (kSlotLogBytes / 4 - 1) << 16;
      s.dataInLength = kSlotLogBytes;
      uint32_t code = Run(m, c, s, kNvmeDirFromDevice, kSlotLogBytes, e, r, &refused);
      if (refused) return *refused;
      if (code != rc::kSuccess) return Respond(b, call, code, e);
      std::array<uint8_t, 4096> identify = c.IdentifyControllerBytes();
      const uint8_t frmw = identify[260];
      const uint8_t slotCount = (frmw >> 1) & 7;
      if (form.slotEntriesAt + uint64_t{form.slotEntrySize} * slotCount > q.dataLength)
        return Respond(b, call, rc::kOutputTooSmall, e);
      std::memset(data, 0, q.dataLength);
      data[8] = (GetLe16(&identify[256]) & 0x4) ? 1 : 0;  // upgrade supported (OACS bit 2)
      data[9] = slotCount;
      data[10] = r.dataIn[0] & 7;         // active slot
      data[11] = (r.dataIn[0] >> 4) & 7;  // pending slot
      for (uint8_t slot = 1; slot <= slotCount; ++slot) {
        uint8_t* entry = data + form.slotEntriesAt + (slot - 1) * form.slotEntrySize;
        entry[0] = slot;
        entry[1] = slot == 1 && (frmw & 1) ? 1 : 0;
        std::memcpy(entry + 8, &r.dataIn[8 * slot], 8);
      }
      e.dataReturned = q.dataLength;
      return Respond(b, call, rc::kSuccess, e);
    }
    case kFunctionDownload: {
      if (GetLe32(data) != form.downloadVersion || GetLe32(data + 4) != form.downloadSize)
        return Respond(b, call, rc::kInvalidParameter, e);
      e.firmwareOffset = GetLe32(data + 8) | uint64_t{GetLe32(data + 12)} << 32;
      e.firmwareLength = GetLe32(data + 16) | uint64_t{GetLe32(data + 20)} << 32;
      if (form.downloadVersion == kRst.downloadVersion) e.firmwareSlot = data[24];
      // The piece must lie in the data area and be whole dwords at a dword offset.
      if (form.pieceAt + e.firmwareLength > q.dataLength || e.firmwareLength == 0 ||
          e.firmwareLength % 4 || e.firmwareOffset % 4 || e.firmwareOffset / 4 > UINT32_MAX)
        return Respond(b, call, rc::kInvalidParameter, e);
      NvmeSubmission s;
      s.opcode = kOpDownload;
      s.cdw10 = static_cast<uint32_t>(e.firmwareLength / 4 - 1);
      s.cdw11 = static_cast<uint32_t>(e.firmwareOffset / 4);
      const uint8_t* piece = data + form.pieceAt;
      s.dataOut.assign(piece, piece + e.firmwareLength);
      uint32_t code =
          Run(m, c, s, kNvmeDirToDevice, static_cast<uint32_t>(e.firmwareLength), e, r, &refused);
      if (refused) return *refused;
      return Respond(b, call, code, e);
    }
    case kFunctionActivate: {
      if (GetLe32(data) != 1 || GetLe32(data + 4) != 12)
        return Respond(b, call, rc::kInvalidParameter, e);
      e.firmwareSlot = form.slotFieldBytes == 4 ? static_cast<uint8_t>(GetLe32(data + 8)) : data[8];
      if (form.slotFieldBytes == 4 && GetLe32(data + 8) > 7)
        return Respond(b, call, rc::kInvalidSlot, e);
      // Replace the slot's image with the downloaded one (when there is one) and activate it.
      NvmeSubmission s;
      s.opcode = kOpCommit;
      s.cdw10 = (e.firmwareSlot & 7u) | 3u << 3;
      uint32_t code = Run(m, c, s, kNvmeDirNone, 0, e, r, &refused);
      if (refused) return *refused;
      return Respond(b, call, code, e);
    }
    default:
      return Respond(b, call, rc::kIllegalRequest, e);
  }
}

Outcome Firmware(MachineState& m, NvmeController& c, const Form& form, const ControlCall& call,
                 JournalEntry& e, SystemBuffer& b) {
  e.srbHeaderLength = b.Get32(0);
  e.srbControlCode = b.Get32(kControlCodeAt);
  e.srbLength = b.Get32(kLengthAt);
  e.srbTimeout = b.Get32(12);
  const uint32_t fixed = form.blockAt + kBlockBytes;
  if (e.srbHeaderLength != kHeaderSize || e.srbLength > call.inSize - kHeaderSize ||
      call.inSize < fixed || call.outSize < fixed)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (e.srbControlCode != form.controlCode) return Respond(b, call, rc::kIllegalRequest, e);
  Request q;
  q.function = b.Get32(form.blockAt + kBlockFunction);
  q.dataAt = b.Get32(form.blockAt + kBlockDataOffset);
  q.dataLength = b.Get32(form.blockAt + kBlockDataLength);
  e.firmwareFlags = b.Get32(form.blockAt + kBlockFlags);
  const uint64_t dataEnd = uint64_t{q.dataAt} + q.dataLength;
  if (b.Get32(form.blockAt + kBlockVersion) != 1 || b.Get32(form.blockAt + kBlockSize) != 28 ||
      e.firmwareFlags != kFlagController || q.dataAt < fixed || dataEnd > call.inSize ||
      dataEnd > call.outSize || dataEnd > kHeaderSize + uint64_t{e.srbLength})
    return Respond(b, call, rc::kInvalidParameter, e);
  return Serve(m, c, form, b, call, q, e);
}

SimDisk* RstFirmwareDisk(MachineState& m, int port, const uint8_t* address) {
  for (auto& [number, disk] : m.disks) {
    const NvmeFrontEnds& f = disk.nvmeFrontEnds;
    if (disk.nvme && f.rst && f.scsiPort == port && f.pathId == address[1] &&
        f.targetId == address[2] && f.lun == address[3])
      return &disk;
  }
  return nullptr;
}

}  // namespace

std::optional<Outcome> MiniportFirmwareControl(MachineState& m, SimHandle& h,
                                               const ControlCall& call, JournalEntry& e) {
  if (call.inSize < kHeaderSize) return std::nullopt;
  const std::string signature(static_cast<const char*>(call.in) + kSignatureAt, 8);
  const Form* form = nullptr;
  if (signature == kRst.signature && h.scsiPort >= 0) form = &kRst;
  if (signature == kStorage.signature && h.scsiPort < 0 && h.adapter < 0 && !h.isVolume)
    form = &kStorage;
  if (!form) return std::nullopt;
  e.srbSignature = signature;
  SystemBuffer b(call);
  SimDisk* disk = nullptr;
  if (form == &kRst) {
    if (call.inSize < kRst.blockAt) return Outcome::Refused(ERROR_INVALID_PARAMETER);
    const uint8_t* address = b.At(kHeaderSize);  // version, path, target, LUN
    e.scsiPathId = address[1];
    if (address[0] != 1) return Respond(b, call, rc::kInvalidParameter, e);
    disk = RstFirmwareDisk(m, h.scsiPort, address);
    if (!disk) return Respond(b, call, rc::kInvalidParameter, e);
  } else {
    disk = m.FindDisk(h.disk);
    if (!disk || !disk->nvme || !disk->nvmeFrontEnds.storageStack) return std::nullopt;
  }
  return Firmware(m, *disk->nvme, *form, call, e, b);
}

}  // namespace sim
