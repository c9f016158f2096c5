// IOCTL_SCSI_PASS_THROUGH and IOCTL_SCSI_PASS_THROUGH_DIRECT as the port driver takes them:
// the structure, sense area and data area are checked the way the driver checks them, then
// the CDB goes to the disk's SCSI/ATA translation layer.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/machine_state.h"
#include "sim/scsi_target.h"
#include "sim/usb_bridge_direct.h"
#include "sim/usb_bridges.h"
#include "sim/windows_layouts.h"

namespace sim {
namespace {

constexpr uint32_t kBufferedMax = 0x10800;  // what the port accepts through its own buffer
constexpr uint32_t kDirectMax = 0x200000;   // the adapter's maximum transfer
constexpr uint8_t kAtaPassThrough16 = 0x85;

// CDB length by opcode group; 0 marks the groups whose length the opcode does not fix.
constexpr uint8_t kGroupCdbLength[8] = {6, 10, 10, 0, 16, 12, 0, 0};

// The port driver hands the CDB to the disk with the length given; a CDB longer than its
// opcode's own length carries trailing bytes the disk ignores, a shorter one is cut off.
bool CdbLengthFits(uint8_t opcode, uint8_t length) {
  if (length == 0 || length > 16) return false;
  uint8_t fixed = kGroupCdbLength[opcode >> 5];
  if (fixed == 0) return length == 6 || length == 10 || length == 12 || length == 16;
  return length >= fixed;
}

// The header fields both forms share, read from the request bytes.
struct Header {
  uint16_t length;
  uint8_t cdbLength, senseInfoLength, dataIn;
  uint32_t transferLength, timeout, senseInfoOffset;
  uint64_t dataBufferOffset = 0;  // buffered form
  uint8_t* dataBuffer = nullptr;  // direct form
  uint8_t cdb[16];
};

template <class Spt>
void CopyCommon(const Spt& s, Header& h) {
  h.length = s.Length;
  h.cdbLength = s.CdbLength;
  h.senseInfoLength = s.SenseInfoLength;
  h.dataIn = s.DataIn;
  h.transferLength = s.DataTransferLength;
  h.timeout = s.TimeOutValue;
  h.senseInfoOffset = s.SenseInfoOffset;
  std::memcpy(h.cdb, s.Cdb, 16);
}

Header ReadHeader(const std::vector<uint8_t>& sys, bool direct) {
  Header h{};
  if (direct) {
    SCSI_PASS_THROUGH_DIRECT s;
    std::memcpy(&s, sys.data(), sizeof s);
    CopyCommon(s, h);
    h.dataBuffer = static_cast<uint8_t*>(s.DataBuffer);
  } else {
    SCSI_PASS_THROUGH s;
    std::memcpy(&s, sys.data(), sizeof s);
    CopyCommon(s, h);
    h.dataBufferOffset = s.DataBufferOffset;
  }
  return h;
}

bool Overlap(uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) {
  return aLength && bLength && a < b + bLength && b < a + aLength;
}

// The driver's checks of the structure; true when it passes the request on.
// The USB storage driver passes the CDB length on in its command wrapper as given (1 to 16).
bool StructureFits(const Header& h, const ControlCall& call, bool direct, uint32_t size,
                   bool usbDisk) {
  const bool cdbFits =
      usbDisk ? h.cdbLength >= 1 && h.cdbLength <= 16 : CdbLengthFits(h.cdb[0], h.cdbLength);
  if (h.length != size || !cdbFits || h.dataIn > 2) return false;
  uint64_t senseEnd = uint64_t{h.senseInfoOffset} + h.senseInfoLength;
  if (h.senseInfoLength > 0 && (h.senseInfoOffset < size || senseEnd > call.outSize)) return false;
  if (h.transferLength == 0) return true;
  if (direct) return h.dataBuffer != nullptr && h.transferLength <= kDirectMax;
  uint64_t dataEnd = h.dataBufferOffset + h.transferLength;
  if (h.transferLength > kBufferedMax || h.dataBufferOffset < size) return false;
  if (Overlap(h.dataBufferOffset, h.transferLength, h.senseInfoOffset, h.senseInfoLength))
    return false;
  if (h.dataIn != 1 && dataEnd > call.inSize) return false;
  if (h.dataIn != 0 && dataEnd > call.outSize) return false;
  return true;
}

}  // namespace

Outcome ScsiPassThrough(MachineState& m, SimDisk& disk, const ControlCall& call, bool direct,
                        JournalEntry& e) {
  const uint32_t size = direct ? sizeof(SCSI_PASS_THROUGH_DIRECT) : sizeof(SCSI_PASS_THROUGH);
  if (!call.in || !call.out || call.inSize < size || call.outSize < size)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  // The request travels through the system buffer, as METHOD_BUFFERED requests do.
  std::vector<uint8_t> sys(std::max(call.inSize, call.outSize), 0);
  std::memcpy(sys.data(), call.in, call.inSize);
  const Header h = ReadHeader(sys, direct);
  e.length = h.length;
  e.dataIn = h.dataIn;
  e.dataTransferLength = h.transferLength;
  e.timeOutValue = h.timeout;
  e.senseInfoLength = h.senseInfoLength;
  e.senseInfoOffset = h.senseInfoOffset;
  e.dataBufferOffset = static_cast<uint32_t>(h.dataBufferOffset);
  e.cdb.assign(h.cdb, h.cdb + std::min<uint8_t>(h.cdbLength, 16));
  if (!StructureFits(h, call, direct, size, disk.bridge != nullptr))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);

  uint8_t* area = direct ? h.dataBuffer : sys.data() + h.dataBufferOffset;
  ScsiRequest request;
  request.cdb = e.cdb;
  request.dataIn = h.dataIn;
  request.transferLength = h.transferLength;
  request.timeoutSeconds = h.timeout;
  request.descriptorSense = disk.ports.descriptorSense;
  if (h.transferLength > 0 && h.dataIn != 1) request.dataOut.assign(area, area + h.transferLength);

  const bool ata = h.cdb[0] == kAtaPassThrough16;
  const uint8_t command = ata && h.cdbLength == 16 ? h.cdb[14] : h.cdb[0];
  FaultTarget target{e.kind, command, true, ata, h.transferLength > 0 && h.dataIn != 0};
  target.target = e.target;
  auto fault = m.TakeFault(target);
  ScsiReply reply;
  if (fault && fault->type == Fault::Type::FailRequest) return FaultRefusal(*fault);
  if (fault && fault->type == Fault::Type::Sense) {
    reply.status = kStatusCheckCondition;
    reply.sense = MakeSense(fault->descriptorSense, fault->senseKey, fault->asc, fault->ascq);
  } else if (fault && fault->type == Fault::Type::ScsiStatus) {
    reply.status = fault->scsiStatus;
  } else {
    if (fault && fault->type == Fault::Type::AtaError) request.ataError = fault->ataError;
    reply = disk.bridge ? ExecuteUsbBridge(disk, request, e)
                        : ExecuteScsi(*disk.drive, request, e);
  }
  // The port driver gave up on the request after its time-out (the drive may still be busy).
  if (reply.timedOut) return Outcome::Refused(ERROR_SEM_TIMEOUT);

  uint32_t moved = std::min<uint32_t>(static_cast<uint32_t>(reply.dataIn.size()), h.transferLength);
  if (fault && fault->type == Fault::Type::ShortData) moved = std::min(moved, fault->bytes);
  std::copy_n(reply.dataIn.begin(), moved, area);
  if (h.senseInfoLength > 0) {
    uint8_t* sense = sys.data() + h.senseInfoOffset;
    std::memset(sense, 0, h.senseInfoLength);
    size_t n = std::min<size_t>(reply.sense.size(), h.senseInfoLength);
    std::copy_n(reply.sense.begin(), n, sense);
    e.sense.assign(reply.sense.begin(), reply.sense.begin() + static_cast<ptrdiff_t>(n));
  }
  uint32_t transferred = !reply.dataIn.empty() ? moved : reply.dataConsumed ? h.transferLength : 0;
  sys[offsetof(SCSI_PASS_THROUGH, ScsiStatus)] = reply.status;
  PutLe32(&sys[offsetof(SCSI_PASS_THROUGH, DataTransferLength)], transferred);

  uint64_t returned = call.outSize;
  if (!direct) {
    returned = std::max<uint64_t>(size, uint64_t{h.senseInfoOffset} + h.senseInfoLength);
    if (moved > 0) returned = std::max<uint64_t>(returned, h.dataBufferOffset + moved);
    returned = std::min<uint64_t>(returned, call.outSize);
  }
  std::memcpy(call.out, sys.data(), static_cast<size_t>(returned));
  if (call.returned) *call.returned = static_cast<uint32_t>(returned);

  e.scsiStatus = reply.status;
  e.dataReturned = moved;
  if (reply.dataConsumed) e.dataOut = request.dataOut;
  return Outcome::Done();
}

}  // namespace sim
