// The SCSI miniport channel in front of an NVMe controller: IOCTL_SCSI_MINIPORT requests that
// begin with an SRB_IO_CONTROL header, for two drivers. The "NvmeMini" miniport answers on the
// disk's handles and on its adapter's interface path; Intel RST answers on the controller
// "\\.\Scsi<port>:" and finds the disk by the path, target and LUN the request names. Both
// requests are buffered controls. The port driver refuses a header that does not fit and the
// miniport a signature that is not its own (ERROR_INVALID_PARAMETER); everything else the
// miniport checks ends the request with a nonzero return code in the header, the command not
// executed. IOCTL_SCSI_GET_ADDRESS on an NVMe disk answers its SCSI address.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/byte_order.h"
#include "sim/machine_state.h"
#include "sim/nvme_journal.h"
#include "sim/system_buffer.h"

namespace sim {
namespace {

constexpr uint32_t kIoctlScsiMiniport = 0x0004D008;
constexpr uint32_t kIoctlScsiGetAddress = 0x00041018;

// SRB_IO_CONTROL.
constexpr uint32_t kHeaderLength = 0;
constexpr uint32_t kSignature = 4;
constexpr uint32_t kSignatureBytes = 8;
constexpr uint32_t kTimeout = 12;
constexpr uint32_t kControlCode = 16;
constexpr uint32_t kReturnCode = 20;
constexpr uint32_t kLength = 24;
constexpr uint32_t kHeaderSize = 28;

// Return codes of both miniports.
constexpr uint32_t kRcSuccess = 0;
constexpr uint32_t kRcBadControlCode = 1;
constexpr uint32_t kRcBadLength = 2;
constexpr uint32_t kRcBadField = 3;
constexpr uint32_t kRcCommandFailed = 4;
constexpr uint32_t kRcNoDevice = 5;

// The "NvmeMini" request; the data follows the fixed part.
namespace mini {
constexpr char kSignatureText[] = "NvmeMini";
constexpr uint32_t kControl = 0xE0002000;
constexpr uint32_t kCommand = 52;
constexpr uint32_t kCompletion = 116;
constexpr uint32_t kDirection = 132;
constexpr uint32_t kQueue = 136;
constexpr uint32_t kDataLength = 140;
constexpr uint32_t kOutputSize = 148;
constexpr uint32_t kData = 152;
}  // namespace mini

// The Intel RST request, one buffer in and out.
namespace rst {
constexpr char kSignatureText[] = "IntelNvm";
constexpr uint32_t kControl = 0xF0002808;
constexpr uint32_t kVersion = 28;
constexpr uint32_t kPathId = 29;
constexpr uint32_t kTargetId = 30;
constexpr uint32_t kLun = 31;
constexpr uint32_t kCommand = 32;
constexpr uint32_t kCompletion = 96;
constexpr uint32_t kQueue = 112;
constexpr uint32_t kDataOffset = 116;
constexpr uint32_t kDataLength = 120;
constexpr uint32_t kFixedSize = 164;
constexpr uint8_t kRequestVersion = 1;
}  // namespace rst

// SCSI_ADDRESS.
constexpr uint32_t kAddressSize = 8;

constexpr uint8_t kDirNone = kNvmeDirNone, kDirToDevice = kNvmeDirToDevice,
                  kDirFromDevice = kNvmeDirFromDevice;

// The I/O manager holds the read and write access IOCTL_SCSI_MINIPORT names against the handle.
bool HandleMayReadAndWrite(uint32_t access) {
  constexpr uint32_t kRead = GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA;
  constexpr uint32_t kWrite = GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA;
  return (access & kRead) && (access & kWrite);
}

void JournalCommand(JournalEntry& e, const NvmeSubmission& s, uint8_t direction,
                    uint32_t dataLength, uint32_t queue) {
  JournalNvmeCommand(e, s, direction, dataLength);
  e.nvmeQueue = queue;
}

// The header checks of the port driver and the miniport's signature; the header is journaled.
std::optional<Outcome> CheckHeader(SystemBuffer& b, const ControlCall& call, const char* signature,
                                   JournalEntry& e) {
  e.srbHeaderLength = b.Get32(kHeaderLength);
  e.srbSignature.assign(reinterpret_cast<const char*>(b.At(kSignature)), kSignatureBytes);
  e.srbTimeout = b.Get32(kTimeout);
  e.srbControlCode = b.Get32(kControlCode);
  e.srbLength = b.Get32(kLength);
  if (e.srbHeaderLength != kHeaderSize || e.srbLength > call.inSize - kHeaderSize)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (e.srbSignature != signature) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  return std::nullopt;
}

// The miniport's answer: the return code in the header, the whole output returned.
Outcome Answer(SystemBuffer& b, const ControlCall& call, uint32_t returnCode, JournalEntry& e) {
  b.Put32(kReturnCode, returnCode);
  e.srbReturnCode = returnCode;
  b.Return(call.outSize);
  return Outcome::Done();
}

void PutCompletion(uint8_t* entry, const NvmeCompletionResult& r) {
  std::memset(entry, 0, 16);
  PutLe32(entry, r.dw0);
  PutLe32(entry + 12, static_cast<uint32_t>(r.status) << 17 | 1u << 16);
}

// Runs the decoded command on the disk: faults first, then the controller. Returns the return
// code; on success the data lands at `dataAt` of the buffer and the completion at `completionAt`.
uint32_t Execute(MachineState& m, SimDisk& disk, NvmeSubmission& s, SystemBuffer& b,
                 uint32_t dataAt, uint32_t completionAt, JournalEntry& e, Outcome* refused) {
  auto fault = m.TakeFault(
      {RequestKind::ScsiMiniport, s.opcode, false, false, s.dataInLength > 0, e.target});
  if (fault && fault->type == Fault::Type::FailRequest) {
    *refused = FaultRefusal(*fault);
    return kRcCommandFailed;
  }
  if (fault && fault->type == Fault::Type::ReturnStatus) return fault->returnStatus;
  NvmeCompletionResult r = disk.nvme->Execute(s);
  e.nvmeStatus = r.status;
  PutCompletion(b.At(completionAt), r);
  if (!r.Ok()) return kRcCommandFailed;
  uint32_t moved = std::min<uint32_t>(s.dataInLength, static_cast<uint32_t>(r.dataIn.size()));
  if (fault && fault->type == Fault::Type::ShortData) moved = std::min(moved, fault->bytes);
  if (moved) std::memcpy(b.At(dataAt), r.dataIn.data(), moved);
  e.dataReturned = moved;
  return kRcSuccess;
}

// ---- "NvmeMini" ----

SimDisk* NvmeMiniDisk(MachineState& m, const SimHandle& h) {
  if (h.isVolume || h.scsiPort >= 0) return nullptr;
  int number = h.disk;
  if (h.adapter >= 0) {
    number = -1;
    for (const TreeDisk& d : m.tree.disks)
      if (d.placement.adapter == h.adapter) {
        SimDisk* disk = m.FindDisk(d.number);
        if (disk && disk->nvme && disk->nvmeFrontEnds.nvmeMini) return disk;
      }
  }
  SimDisk* disk = m.FindDisk(number);
  return disk && disk->nvme && disk->nvmeFrontEnds.nvmeMini ? disk : nullptr;
}

Outcome NvmeMini(MachineState& m, SimDisk& disk, const ControlCall& call, JournalEntry& e) {
  if (call.inSize < kHeaderSize) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  SystemBuffer b(call);
  if (auto refused = CheckHeader(b, call, mini::kSignatureText, e)) return *refused;
  // The fixed part must come in and go back out whole.
  if (call.inSize < mini::kData || call.outSize < mini::kData)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (e.srbControlCode != mini::kControl) return Answer(b, call, kRcBadControlCode, e);

  uint32_t direction = b.Get32(mini::kDirection), queue = b.Get32(mini::kQueue);
  uint32_t length = b.Get32(mini::kDataLength);
  if (direction > kDirFromDevice) return Answer(b, call, kRcBadField, e);
  uint64_t dataEnd = uint64_t{mini::kData} + length;
  bool fits = direction == kDirNone       ? length == 0
              : direction == kDirToDevice ? dataEnd <= call.inSize
                                          : dataEnd <= call.outSize;
  if (!fits || b.Get32(mini::kOutputSize) != call.outSize) return Answer(b, call, kRcBadLength, e);

  NvmeSubmission s = DecodeSubmissionEntry(b.At(mini::kCommand));
  s.admin = queue == 0;
  if (direction == kDirToDevice) s.dataOut.assign(b.At(mini::kData), b.At(mini::kData) + length);
  if (direction == kDirFromDevice) s.dataInLength = length;
  JournalCommand(e, s, static_cast<uint8_t>(direction), length, queue);
  Outcome refused;
  uint32_t rc = Execute(m, disk, s, b, mini::kData, mini::kCompletion, e, &refused);
  if (!refused.ok) return refused;
  return Answer(b, call, rc, e);
}

// ---- Intel RST ----

SimDisk* RstDisk(MachineState& m, int port, uint8_t path, uint8_t target, uint8_t lun) {
  for (auto& [number, disk] : m.disks) {
    const NvmeFrontEnds& f = disk.nvmeFrontEnds;
    if (disk.nvme && f.rst && f.scsiPort == port && f.pathId == path && f.targetId == target &&
        f.lun == lun)
      return &disk;
  }
  return nullptr;
}

// RST carries no direction: the opcode's data-transfer bits give it, as NVMe defines them.
uint8_t TransferOf(uint8_t opcode) { return opcode & 3; }

Outcome Rst(MachineState& m, const SimHandle& h, const ControlCall& call, JournalEntry& e) {
  if (call.inSize < kHeaderSize) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  SystemBuffer b(call);
  if (auto refused = CheckHeader(b, call, rst::kSignatureText, e)) return *refused;
  if (call.inSize < rst::kFixedSize || call.outSize < rst::kFixedSize)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (e.srbControlCode != rst::kControl) return Answer(b, call, kRcBadControlCode, e);
  e.scsiPathId = *b.At(rst::kPathId);
  if (*b.At(rst::kVersion) != rst::kRequestVersion) return Answer(b, call, kRcBadField, e);

  uint32_t offset = b.Get32(rst::kDataOffset), length = b.Get32(rst::kDataLength);
  uint64_t dataEnd = uint64_t{offset} + length;
  if (offset < rst::kFixedSize || dataEnd > call.inSize || dataEnd > call.outSize ||
      dataEnd > uint64_t{kHeaderSize} + e.srbLength)
    return Answer(b, call, kRcBadLength, e);
  SimDisk* disk = RstDisk(m, h.scsiPort, e.scsiPathId, *b.At(rst::kTargetId), *b.At(rst::kLun));
  if (!disk) return Answer(b, call, kRcNoDevice, e);

  NvmeSubmission s = DecodeSubmissionEntry(b.At(rst::kCommand));
  uint32_t queue = b.Get32(rst::kQueue);
  s.admin = queue == 0;
  uint8_t direction = length ? TransferOf(s.opcode) : kDirNone;
  if (direction == 3) return Answer(b, call, kRcBadField, e);  // bidirectional: not carried
  if (direction == kDirToDevice) s.dataOut.assign(b.At(offset), b.At(offset) + length);
  if (direction == kDirFromDevice) s.dataInLength = length;
  JournalCommand(e, s, direction, direction ? length : 0, queue);
  Outcome refused;
  uint32_t rc = Execute(m, *disk, s, b, offset, rst::kCompletion, e, &refused);
  if (!refused.ok) return refused;
  return Answer(b, call, rc, e);
}

// ---- IOCTL_SCSI_GET_ADDRESS ----

Outcome ScsiAddress(MachineState& m, const SimHandle& h, const ControlCall& call) {
  SimDisk* disk = h.isVolume || h.adapter >= 0 || h.scsiPort >= 0 ? nullptr : m.FindDisk(h.disk);
  if (!disk || !disk->nvme) return Outcome::Refused(ERROR_INVALID_FUNCTION);
  if (!call.out || call.outSize < kAddressSize) return Outcome::Refused(ERROR_INSUFFICIENT_BUFFER);
  uint8_t* out = static_cast<uint8_t*>(call.out);
  const NvmeFrontEnds& f = disk->nvmeFrontEnds;
  PutLe32(out, kAddressSize);
  out[4] = f.scsiPort;
  out[5] = f.pathId;
  out[6] = f.targetId;
  out[7] = f.lun;
  if (call.returned) *call.returned = kAddressSize;
  return Outcome::Done();
}

}  // namespace

bool ScsiControllerExists(MachineState& m, int port) {
  for (const auto& [number, disk] : m.disks)
    if (disk.nvme && disk.nvmeFrontEnds.rst && disk.nvmeFrontEnds.scsiPort == port) return true;
  return false;
}

std::optional<Outcome> MiniportControl(MachineState& m, SimHandle& h, uint32_t code,
                                       const ControlCall& call, JournalEntry& e) {
  if (code == kIoctlScsiGetAddress) {
    e.kind = RequestKind::ScsiGetAddress;
    FaultTarget t{e.kind};
    t.target = h.path;
    if (auto fault = m.TakeFault(t)) return FaultRefusal(*fault);
    return ScsiAddress(m, h, call);
  }
  if (code != kIoctlScsiMiniport) return std::nullopt;
  e.kind = RequestKind::ScsiMiniport;
  if (BuffersUnusable(call)) return Outcome::Refused(ERROR_NOACCESS);
  if (!HandleMayReadAndWrite(h.access)) return Outcome::Refused(ERROR_ACCESS_DENIED);
  if (auto firmware = MiniportFirmwareControl(m, h, call, e)) return firmware;
  if (h.scsiPort >= 0) return Rst(m, h, call, e);
  if (SimDisk* disk = NvmeMiniDisk(m, h)) return NvmeMini(m, *disk, call, e);
  return Outcome::Refused(ERROR_INVALID_FUNCTION);
}

}  // namespace sim
