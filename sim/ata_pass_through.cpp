// IOCTL_ATA_PASS_THROUGH_DIRECT as the storage port driver and the drive behind it take it:
// the driver refuses a malformed structure; the drive aborts a command whose data phase,
// length, 48-bit or DMA form does not fit the command.
#include <windows.h>

#include <algorithm>
#include <cstring>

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

}  // namespace

Outcome AtaPassThroughDirect(MachineState& m, SimDisk& disk, const ControlCall& call,
                             JournalEntry& e) {
  constexpr uint32_t kSize = sizeof(ATA_PASS_THROUGH_DIRECT);
  if (!call.in || !call.out || call.inSize < kSize || call.outSize < kSize || call.in != call.out)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  ATA_PASS_THROUGH_DIRECT req;
  std::memcpy(&req, call.in, kSize);
  e.length = req.Length;
  e.ataFlags = req.AtaFlags;
  e.dataTransferLength = req.DataTransferLength;
  e.timeOutValue = req.TimeOutValue;
  std::copy_n(req.PreviousTaskFile, 8, e.previousTaskFile.begin());
  std::copy_n(req.CurrentTaskFile, 8, e.currentTaskFile.begin());

  const bool in = req.AtaFlags & kFlagDataIn, out = req.AtaFlags & kFlagDataOut;
  const bool ext = req.AtaFlags & kFlag48Bit, dma = req.AtaFlags & kFlagDma;
  AtaCommand cmd = DecodeTaskFiles(req.PreviousTaskFile, req.CurrentTaskFile, ext);
  e.command = cmd.command;
  e.features = cmd.features;
  e.count = cmd.count;
  e.lba = cmd.lba;
  e.device = cmd.device;

  if (req.Length != kSize || (req.AtaFlags & ~kKnownFlags))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (req.DataTransferLength > 0 ? (in == out || !req.DataBuffer) : (in || out))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);

  uint8_t* data = static_cast<uint8_t*>(req.DataBuffer);
  cmd.phase = in ? DataPhase::In : out ? DataPhase::Out : DataPhase::None;
  if (out) cmd.dataOut.assign(data, data + req.DataTransferLength);
  cmd.dataInLength = in ? req.DataTransferLength : 0;
  cmd.timeoutSeconds = req.TimeOutValue;

  auto fault = m.TakeFault({RequestKind::AtaPassThroughDirect, cmd.command, false, true, in});
  if (fault && fault->type == Fault::Type::FailRequest) return FaultRefusal(*fault);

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

  uint32_t moved = 0;
  if (in && !(r.status & 0x01)) {
    moved = std::min<uint32_t>(static_cast<uint32_t>(r.dataIn.size()), req.DataTransferLength);
    if (fault && fault->type == Fault::Type::ShortData) {
      moved = std::min(moved, fault->bytes);
      req.DataTransferLength = moved;
    }
    std::copy_n(r.dataIn.begin(), moved, data);
  }
  EncodeResult(r, cmd, ext, req.PreviousTaskFile, req.CurrentTaskFile);
  std::memcpy(call.out, &req, kSize);
  if (call.returned) *call.returned = kSize;

  std::copy_n(req.CurrentTaskFile, 8, e.returnedTaskFile.begin());
  e.status = r.status;
  e.errorReg = r.error;
  e.dataReturned = moved;
  return Outcome::Done();
}

}  // namespace sim
