// IOCTL_ATA_PASS_THROUGH_DIRECT as the storage port driver and the drive behind it take it:
// the driver refuses a malformed structure; the drive aborts a command whose data phase,
// length, 48-bit or DMA form does not fit the command.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/ata_command_table.h"
#include "sim/drive_commands.h"
#include "sim/machine_state.h"
#include "sim/windows_layouts.h"

namespace sim {
namespace {

constexpr uint16_t kFlagDataIn = ATA_FLAGS_DATA_IN;
constexpr uint16_t kFlagDataOut = ATA_FLAGS_DATA_OUT;
constexpr uint16_t kFlag48Bit = ATA_FLAGS_48BIT_COMMAND;
constexpr uint16_t kFlagDma = ATA_FLAGS_USE_DMA;
constexpr uint16_t kKnownFlags = 0x3F;  // DRDY_REQUIRED .. NO_MULTIPLE
static_assert(kFlagDataIn == 0x02 && kFlagDataOut == 0x04 && kFlag48Bit == 0x08 &&
              kFlagDma == 0x10);

// Task file byte positions.
enum : int {
  kFeatures = 0,
  kCount = 1,
  kLbaLow = 2,
  kLbaMid = 3,
  kLbaHigh = 4,
  kDevice = 5,
  kCommand = 6
};

AtaCommand DecodeTaskFiles(const uint8_t* prev, const uint8_t* cur, bool ext) {
  AtaCommand c;
  c.command = cur[kCommand];
  c.device = cur[kDevice];
  c.ext = ext;
  uint64_t low = cur[kLbaLow] | (cur[kLbaMid] << 8) | (static_cast<uint32_t>(cur[kLbaHigh]) << 16);
  if (ext) {
    c.features = static_cast<uint16_t>(cur[kFeatures] | (prev[kFeatures] << 8));
    c.count = static_cast<uint16_t>(cur[kCount] | (prev[kCount] << 8));
    c.lba = low | (static_cast<uint64_t>(prev[kLbaLow]) << 24) |
            (static_cast<uint64_t>(prev[kLbaMid]) << 32) |
            (static_cast<uint64_t>(prev[kLbaHigh]) << 40);
  } else {
    c.features = cur[kFeatures];
    c.count = cur[kCount];
    c.lba = low | (static_cast<uint64_t>(c.device & 0x0F) << 24);
  }
  return c;
}

void EncodeResult(const AtaResult& r, const AtaCommand& c, bool ext, uint8_t* prev, uint8_t* cur) {
  cur[kFeatures] = r.error;
  cur[kCount] = static_cast<uint8_t>(r.count);
  cur[kLbaLow] = static_cast<uint8_t>(r.lba);
  cur[kLbaMid] = static_cast<uint8_t>(r.lba >> 8);
  cur[kLbaHigh] = static_cast<uint8_t>(r.lba >> 16);
  cur[kDevice] = c.device;
  cur[kCommand] = r.status;
  cur[7] = 0;
  if (ext) {
    std::memset(prev, 0, 8);
    prev[kCount] = static_cast<uint8_t>(r.count >> 8);
    prev[kLbaLow] = static_cast<uint8_t>(r.lba >> 24);
    prev[kLbaMid] = static_cast<uint8_t>(r.lba >> 32);
    prev[kLbaHigh] = static_cast<uint8_t>(r.lba >> 40);
  }
}

// A register-level mismatch the drive sees before it runs the command.
bool FormFits(const AtaCommand& c, bool dma) {
  return c.ext == SataDrive::IsExtCommand(c.command) && dma == IsDmaCommand(c.command);
}

// The header fields both request forms share, as the driver reads them.
struct AtaHeader {
  uint16_t length = 0, flags = 0;
  uint32_t transferLength = 0, timeout = 0;
  uint8_t previous[8] = {}, current[8] = {};
};

template <class Apt>
AtaHeader ReadAtaHeader(const Apt& a) {
  AtaHeader h;
  h.length = a.Length;
  h.flags = a.AtaFlags;
  h.transferLength = a.DataTransferLength;
  h.timeout = a.TimeOutValue;
  std::memcpy(h.previous, a.PreviousTaskFile, 8);
  std::memcpy(h.current, a.CurrentTaskFile, 8);
  return h;
}

// Runs a request whose structure the driver has accepted: data is the request's data area
// (null without data). The returned registers are left in h; *moved the bytes read back.
Outcome RunAtaRequest(MachineState& m, SimDisk& disk, RequestKind kind, AtaHeader& h, uint8_t* data,
                      uint32_t* moved, JournalEntry& e) {
  const bool in = h.flags & kFlagDataIn, out = h.flags & kFlagDataOut;
  const bool ext = h.flags & kFlag48Bit, dma = h.flags & kFlagDma;
  AtaCommand cmd = DecodeTaskFiles(h.previous, h.current, ext);
  cmd.phase = in ? DataPhase::In : out ? DataPhase::Out : DataPhase::None;
  if (out) cmd.dataOut.assign(data, data + h.transferLength);
  cmd.dataInLength = in ? h.transferLength : 0;
  cmd.timeoutSeconds = h.timeout;

  auto fault = m.TakeFault({kind, cmd.command, false, true, in});
  if (fault && fault->type == Fault::Type::FailRequest) return FaultRefusal(*fault);

  if (fault && fault->type == Fault::Type::SlowAnswer) m.unixTime += fault->seconds;
  AtaResult r;
  e.ataCommand = true;
  if (fault && fault->type == Fault::Type::AtaError) {
    r = DriveCommands::Fail(fault->ataError);
  } else if (!FormFits(cmd, dma)) {
    r = DriveCommands::Fail(kErrorAbort);
  } else {
    e.dataOut = cmd.dataOut;
    r = disk.drive->Execute(cmd);
  }
  // The port driver gave up on the command after its time-out (the drive may still be busy).
  if (r.timedOut) return Outcome::Refused(ERROR_SEM_TIMEOUT);

  *moved = 0;
  if (in && !(r.status & 0x01)) {
    *moved = std::min<uint32_t>(static_cast<uint32_t>(r.dataIn.size()), h.transferLength);
    if (fault && fault->type == Fault::Type::ShortData) {
      *moved = std::min(*moved, fault->bytes);
      h.transferLength = *moved;
    }
    std::copy_n(r.dataIn.begin(), *moved, data);
  }
  EncodeResult(r, cmd, ext, h.previous, h.current);
  std::copy_n(h.current, 8, e.returnedTaskFile.begin());
  e.status = r.status;
  e.errorReg = r.error;
  e.dataReturned = *moved;
  return Outcome::Done();
}

// What the driver checks of the header: its Length, known flags, and a data phase that
// agrees with the length.
bool HeaderFits(const AtaHeader& h, uint32_t size, bool haveBuffer) {
  const bool in = h.flags & kFlagDataIn, out = h.flags & kFlagDataOut;
  if (h.length != size || (h.flags & ~kKnownFlags)) return false;
  return h.transferLength > 0 ? (in != out && haveBuffer) : !(in || out);
}

void JournalHeader(const AtaHeader& h, JournalEntry& e) {
  e.length = h.length;
  e.ataFlags = h.flags;
  e.dataTransferLength = h.transferLength;
  e.timeOutValue = h.timeout;
  std::copy_n(h.previous, 8, e.previousTaskFile.begin());
  std::copy_n(h.current, 8, e.currentTaskFile.begin());
  AtaCommand cmd = DecodeTaskFiles(h.previous, h.current, h.flags & kFlag48Bit);
  e.command = cmd.command;
  e.features = cmd.features;
  e.count = cmd.count;
  e.lba = cmd.lba;
  e.device = cmd.device;
}

template <class Apt>
void WriteBackHeader(Apt& a, const AtaHeader& h) {
  a.DataTransferLength = h.transferLength;
  std::memcpy(a.PreviousTaskFile, h.previous, 8);
  std::memcpy(a.CurrentTaskFile, h.current, 8);
}

}  // namespace

Outcome AtaPassThroughDirect(MachineState& m, SimDisk& disk, const ControlCall& call,
                             JournalEntry& e) {
  constexpr uint32_t kSize = sizeof(ATA_PASS_THROUGH_DIRECT);
  if (!call.in || !call.out || call.inSize < kSize || call.outSize < kSize || call.in != call.out)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  ATA_PASS_THROUGH_DIRECT req;
  std::memcpy(&req, call.in, kSize);
  AtaHeader h = ReadAtaHeader(req);
  JournalHeader(h, e);
  if (!HeaderFits(h, kSize, req.DataBuffer != nullptr))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  uint32_t moved = 0;
  Outcome o = RunAtaRequest(m, disk, RequestKind::AtaPassThroughDirect, h,
                            static_cast<uint8_t*>(req.DataBuffer), &moved, e);
  if (!o.ok) return o;
  WriteBackHeader(req, h);
  std::memcpy(call.out, &req, kSize);
  if (call.returned) *call.returned = kSize;
  return o;
}

// IOCTL_ATA_PASS_THROUGH: the structure and its data area travel in one system buffer; the
// data area lies at DataBufferOffset, inside what the caller passed in (data-out) or takes
// back (data-in).
Outcome AtaPassThroughBuffered(MachineState& m, SimDisk& disk, const ControlCall& call,
                               JournalEntry& e) {
  constexpr uint32_t kSize = sizeof(ATA_PASS_THROUGH_EX);
  if (!call.in || !call.out || call.inSize < kSize || call.outSize < kSize)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> sys(std::max(call.inSize, call.outSize), 0);
  std::memcpy(sys.data(), call.in, call.inSize);
  ATA_PASS_THROUGH_EX req;
  std::memcpy(&req, sys.data(), kSize);
  AtaHeader h = ReadAtaHeader(req);
  JournalHeader(h, e);
  const bool in = h.flags & kFlagDataIn, out = h.flags & kFlagDataOut;
  const uint64_t end = uint64_t{req.DataBufferOffset} + h.transferLength;
  bool areaFits =
      h.transferLength == 0 || (req.DataBufferOffset >= kSize && (!out || end <= call.inSize) &&
                                (!in || end <= call.outSize));
  if (!HeaderFits(h, kSize, areaFits)) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  uint8_t* area = h.transferLength ? sys.data() + req.DataBufferOffset : nullptr;
  uint32_t moved = 0;
  Outcome o = RunAtaRequest(m, disk, RequestKind::AtaPassThrough, h, area, &moved, e);
  if (!o.ok) return o;
  WriteBackHeader(req, h);
  std::memcpy(sys.data(), &req, kSize);
  uint64_t returned = in && moved ? std::max<uint64_t>(kSize, req.DataBufferOffset + moved) : kSize;
  returned = std::min<uint64_t>(returned, call.outSize);
  std::memcpy(call.out, sys.data(), static_cast<size_t>(returned));
  if (call.returned) *call.returned = static_cast<uint32_t>(returned);
  return o;
}

}  // namespace sim
