/*
 * Sends ATA and SCSI commands to a drive, choosing the route by the access mode of the device's
 * port type. In MODE_ATA a CDB is unpacked into task files and sent as a buffered native request;
 * in other modes it goes out as a SCSI request. The buffered senders return several result codes,
 * which the CDB senders above them reduce to 1 or 0. Commands given as register values take
 * another path, where the data passes through a buffer of whole sectors before a transport
 * function is called. The closing senders own their handle and end it after one request.
 */
#include "drivelib/device_commands.h"

#include <windows.h>
// The storage structures need the Windows types first.
#include <ntddscsi.h>
#include <winioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "drivelib/sector_io.h"

#if defined(__i386__)
// The buffered native request and the direct SCSI request as the 32-bit system lays them out.
static_assert(sizeof(ATA_PASS_THROUGH_EX) == 40);
// The task files sit at 24 and 32, 8 bytes each, and end at the structure's size of 40, where the
// data begins.
static_assert(offsetof(ATA_PASS_THROUGH_EX, DataBufferOffset) == 20);
static_assert(offsetof(ATA_PASS_THROUGH_EX, PreviousTaskFile) == 24);
static_assert(offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile) == 32);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
#endif
static_assert(IOCTL_ATA_PASS_THROUGH == 0x4D02C);
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014);

namespace {

constexpr uint32_t kSector = 512;

constexpr uint16_t kFlagDrdyRequired = 0x01;  // ATA_FLAGS_DRDY_REQUIRED
constexpr uint16_t kFlagDataIn = 0x02;
constexpr uint16_t kFlagDataOut = 0x04;
constexpr uint16_t kFlag48Bit = 0x08;
constexpr uint16_t kFlagDma = 0x10;

// The commands each buffered sender marks as DMA. The 48-bit data-out sender takes the 48-bit
// DMA writes of the native transport's table. READ DMA and WRITE DMA are marked too: the
// READ DMA / WRITE DMA builders reach the drive through these senders in MODE_ATA, and a DMA
// command issued without the flag never completes.
struct BufferedSender {
  bool dataIn;
  // Sets the 48-bit flag and lets the previous task file travel both ways; without it a given
  // previous file is ignored.
  bool ext;
  uint8_t dmaCommands[3];
  // The unused third slot is zero, so the search must stop at this count or command 0x00 would be
  // marked as DMA.
  uint8_t dmaCount;
};
constexpr BufferedSender kAtaPtIn{true, false, {0x86, 0xC8}, 2};
constexpr BufferedSender kAtaPtOut{false, false, {0x88, 0xCA}, 2};
constexpr BufferedSender kAtaPtIn48{true, true, {0x25, 0x47}, 2};
constexpr BufferedSender kAtaPtOut48{false, true, {0x35, 0x3D, 0x57}, 3};

constexpr uint8_t kReadDmaExt = 0x25;
constexpr uint8_t kErrorUnc = 0x40;

// Data flags depend on the length, and the DMA flag on the command alone. For kAtaPtIn48 with
// command 0x25 and 512 bytes the result is 0x08 | 0x01 | 0x02 | 0x10 = 0x1B; a command outside the
// list with no data gets just 0x08.
uint16_t FlagsOf(const BufferedSender& s, uint8_t command, int32_t length) {
  uint16_t flags = s.ext ? kFlag48Bit : 0;
  if (length != 0) flags |= kFlagDrdyRequired | (s.dataIn ? kFlagDataIn : kFlagDataOut);
  for (uint8_t i = 0; i < s.dmaCount; ++i)
    if (s.dmaCommands[i] == command) flags |= kFlagDma;
  return flags;
}

// Returns 1 when the drive accepted the command, 0 when it set the error bit, -3 for an
// uncorrectable read under READ DMA EXT, and -1 when the length was refused or the call failed.
// With -1 the task files and the data stay as they were; otherwise the task files are overwritten
// with the drive's registers.
int SendBufferedAta(const BufferedSender& s, DeviceRef* dev, AtaTaskFile* current,
                    AtaTaskFile* previous, void* data, int32_t length, uint32_t timeout) {
  if (length < 0 || length > kAtaPtMaxLength) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t bytes = static_cast<uint32_t>(length);
  const uint32_t header = sizeof(ATA_PASS_THROUGH_EX);
  // Header and data share one block: on the 32-bit layout a one-sector transfer takes 40 + 512 =
  // 552 bytes, with the data at offset 40. The same block receives the answer.
  std::vector<uint8_t> request(header + bytes, 0);
  ATA_PASS_THROUGH_EX apt;
  std::memset(&apt, 0, sizeof apt);
  apt.Length = sizeof apt;
  apt.AtaFlags = FlagsOf(s, current->command, length);
  apt.DataTransferLength = bytes;
  apt.TimeOutValue = timeout;
  apt.DataBufferOffset = header;
  if (s.ext && previous) std::memcpy(apt.PreviousTaskFile, previous, sizeof(AtaTaskFile));
  std::memcpy(apt.CurrentTaskFile, current, sizeof(AtaTaskFile));
  std::memcpy(request.data(), &apt, header);
  if (!s.dataIn && bytes) std::memcpy(request.data() + header, data, bytes);
  // The command has to be saved now, because the answer overwrites this field with the status
  // register.
  const uint8_t command = current->command;
  uint32_t returned = 0;
  if (!platform::DeviceControl(dev->handle2, IOCTL_ATA_PASS_THROUGH, request.data(),
                               static_cast<uint32_t>(request.size()), request.data(),
                               static_cast<uint32_t>(request.size()), &returned))
    return -1;
  std::memcpy(&apt, request.data(), header);
  // Data is copied back before the status is examined, so a read that ends in an error still
  // changes the caller's buffer.
  if (s.dataIn && bytes) std::memcpy(data, request.data() + header, bytes);
  std::memcpy(current, apt.CurrentTaskFile, sizeof(AtaTaskFile));
  if (s.ext && previous) std::memcpy(previous, apt.PreviousTaskFile, sizeof(AtaTaskFile));
  // After the copy above, `command` holds the drive's status and `features` its error register, so
  // these tests read the answer and not the request.
  if (current->command & ATA_STATUS_ERR) {
    if (s.ext && s.dataIn && command == kReadDmaExt && (current->features & kErrorUnc)) return -3;
    return 0;
  }
  return 1;
}

// The task files an ATA PASS-THROUGH CDB names, by the CDB's own layout.
void TaskFilesOfCdb(const uint8_t* cdb, bool ext48, AtaTaskFile* current, AtaTaskFile* previous) {
  // Clearing both files first means that the 12-byte form, which has no high-order bytes, leaves
  // the previous file all zero.
  std::memset(current, 0, sizeof *current);
  std::memset(previous, 0, sizeof *previous);
  if (!ext48) {  // ATA PASS-THROUGH(12)
    current->features = cdb[3];
    current->count = cdb[4];
    current->lbaLow = cdb[5];
    current->lbaMid = cdb[6];
    current->lbaHigh = cdb[7];
    current->device = cdb[8];
    current->command = cdb[9];
    return;
  }
  // ATA PASS-THROUGH(16): the high-order byte of each register pair goes to the previous file.
  current->features = cdb[4];
  // For a sector count of 0x0100, cdb[5] holds 0x01 for the previous file and cdb[6] holds 0x00
  // for this one.
  current->count = cdb[6];
  current->lbaLow = cdb[8];
  current->lbaMid = cdb[10];
  current->lbaHigh = cdb[12];
  current->device = cdb[13];
  current->command = cdb[14];
  previous->features = cdb[3];
  previous->count = cdb[5];
  // The six address bytes are interleaved: LBA 0x010203040506 arrives as 03 06 02 05 01 04 in
  // cdb[7] to cdb[12]. The previous file then gets 03, 02, 01 from low to high, and the current
  // one 06, 05, 04.
  previous->lbaLow = cdb[7];
  previous->lbaMid = cdb[9];
  previous->lbaHigh = cdb[11];
  // Device and command have no high-order byte in the CDB, so both files get the same values.
  previous->device = cdb[13];
  previous->command = cdb[14];
}

constexpr uint32_t kSendCdbAttempts = 4;
constexpr uint32_t kSendCdbPauseMs = 500;
constexpr uint8_t kSendCdbTimeout = 30;
constexpr uint8_t kAltNativeTimeout = 10;
// Applies to reads in MODE_SAT alone; writes in that mode use kAltTimeout like the remaining SCSI
// requests.
constexpr uint32_t kAltSatTimeout = 300;
constexpr uint32_t kAltTimeout = 10;

// One SCSI_PASS_THROUGH_DIRECT request without a sense area. A one-byte transfer goes through
// a two-byte local buffer.
int DirectScsiRequest(DevHandle handle, bool dataIn, const uint8_t* cdb, uint8_t cdbLength,
                      void* data, uint32_t length, uint32_t* returned, uint32_t timeout) {
  // Cleared before the checks, so a refused request also reports 0 bytes.
  if (returned) *returned = 0;
  // The CDB field of the request holds 16 bytes, so a longer CDB would overrun it in the copy
  // below.
  if (platform::IsNoHandle(handle) || !cdb || cdbLength == 0 || cdbLength > 16 ||
      (!data && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint8_t pair[2] = {};
  void* buffer = data;
  uint32_t transfer = length;
  // Only the transfer is widened to two bytes; the CDB goes out as given. A write sends the
  // caller's byte followed by zero, and a read hands back the first byte alone.
  if (length == 1) {
    pair[0] = *static_cast<uint8_t*>(data);
    buffer = pair;
    transfer = 2;
  }
  SCSI_PASS_THROUGH_DIRECT sptd;
  std::memset(&sptd, 0, sizeof sptd);
  sptd.Length = sizeof sptd;
  sptd.TargetId = 1;
  sptd.CdbLength = cdbLength;
  sptd.DataIn = dataIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  sptd.DataTransferLength = transfer;
  sptd.TimeOutValue = timeout;
  sptd.DataBuffer = transfer ? buffer : nullptr;
  std::memcpy(sptd.Cdb, cdb, cdbLength);
  uint32_t bytes = 0;
  // Clears an older error, so that what the caller reads afterwards belongs to this request.
  SetLastError(ERROR_SUCCESS);
  bool ok = platform::DeviceControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &sptd, sizeof sptd,
                                    &sptd, sizeof sptd, &bytes);
  if (ok && length == 1 && dataIn) *static_cast<uint8_t*>(data) = pair[0];
  // This is the system's count for the request as sent, so a one-byte transfer can report 2. It is
  // set before the status check, which means a result of 0 may come with a count other than zero.
  if (returned) *returned = ok ? sptd.DataTransferLength : 0;
  if (!ok) return 0;
  // A request that went through but ended with another status than GOOD has failed, in both
  // directions.
  if (sptd.ScsiStatus != 0) {
    // The call itself succeeded and need not have left an error, so one is set here for callers
    // that ask for the reason.
    SetLastError(ERROR_IO_DEVICE);
    return 0;
  }
  return 1;
}

// Carries data of any permitted length through a zero-filled buffer of whole sectors. `byValue`
// picks one of two transport families, and the access mode picks ATA or SAT within it. `fromDrive`
// is passed separately because each family compares the direction with its own constant.
int BounceCommand(DeviceRef* dev, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                  uint32_t length, bool fromDrive, uint8_t transportDirection, bool byValue,
                  uint16_t features, uint8_t device, uint8_t timeout, uint32_t tries) {
  // Rounds up: 0 bytes give 0 sectors, 512 give 1 and 513 give 2. The sum could wrap for a huge
  // length, but the value is not used until the limit below has been checked.
  const uint32_t sectors = (length + kSector - 1) / kSector;
  if (length > kAtaCommandDevMaxLength || (!data && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<uint8_t> bounce(static_cast<size_t>(sectors) * kSector, 0);
  // For a write of 700 bytes two sectors go out, and the last 324 bytes are the zeros the buffer
  // started with.
  if (!fromDrive && length) std::memcpy(bounce.data(), data, length);
  // The count has 16 bits, so whoever raises kAtaCommandDevMaxLength must keep the sector number
  // within 65535.
  const uint16_t count = static_cast<uint16_t>(sectors);
  void* buffer = bounce.empty() ? nullptr : bounce.data();
  int result;
  if (AccessModeOf(dev->portType) == MODE_ATA) {
    result = byValue ? AtaPtCommand(dev->handle, command, lba4732, lba310, buffer, count,
                                    transportDirection, features, device, timeout, tries)
                     : AtaPtCommandDev(dev->handle, command, lba4732, lba310, buffer, count,
                                       transportDirection, features, device, timeout, tries);
  } else {
    result = byValue ? SatCommand(dev->handle, command, lba4732, lba310, buffer, count,
                                  transportDirection, features, device, timeout, tries)
                     : SatCommandDev(dev->handle, command, lba4732, lba310, buffer, count,
                                     transportDirection, features, device, timeout, tries);
  }
  // Only the requested bytes are copied, so the padding of the last sector never reaches the
  // caller. A result of 0 leaves the caller's data unchanged.
  if (result && fromDrive && length) std::memcpy(data, bounce.data(), length);
  return result;
}

}  // namespace

int AtaCommandDev(DeviceRef* dev, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                  uint32_t length, uint8_t direction, uint16_t features, uint8_t device,
                  uint8_t timeout, uint32_t tries) {
  // Any direction other than DIR_DEV_FROM_DRIVE is handled as a write when the buffer is filled
  // and copied back.
  return BounceCommand(dev, command, lba4732, lba310, data, length, direction == DIR_DEV_FROM_DRIVE,
                       direction, false, features, device, timeout, tries);
}

int AtaCommandDev2(DeviceRef* dev, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                   uint32_t length, uint8_t direction, uint16_t features, uint8_t device,
                   uint8_t timeout, uint32_t tries) {
  return BounceCommand(dev, command, lba4732, lba310, data, length,
                       direction == DIR_BYPORT_FROM_DRIVE, direction, true, features, device,
                       timeout, tries);
}

int AtaPtIn(DeviceRef* dev, AtaTaskFile* current, void* data, int32_t length, uint32_t timeout) {
  // The 28-bit senders have no previous task file, so null is passed and that part of the request
  // stays zero.
  return SendBufferedAta(kAtaPtIn, dev, current, nullptr, data, length, timeout);
}

int AtaPtOut(DeviceRef* dev, AtaTaskFile* current, void* data, int32_t length, uint32_t timeout) {
  return SendBufferedAta(kAtaPtOut, dev, current, nullptr, data, length, timeout);
}

int AtaPtIn48(DeviceRef* dev, AtaTaskFile* current, AtaTaskFile* previous, void* data,
              int32_t length, uint32_t timeout) {
  return SendBufferedAta(kAtaPtIn48, dev, current, previous, data, length, timeout);
}

int AtaPtOut48(DeviceRef* dev, AtaTaskFile* current, AtaTaskFile* previous, void* data,
               int32_t length, uint32_t timeout) {
  return SendBufferedAta(kAtaPtOut48, dev, current, previous, data, length, timeout);
}

// Returns 1 for success, -1 when the request was refused or failed, -2 when the drive reported an
// error, -3 for an uncorrectable read and 0 for an answer that came too late. The CDB length is
// not looked at: `ext48` alone selects the 16-byte layout, so it must match the CDB.
int CdbToAtaPt(DeviceRef* dev, int direction, const uint8_t* cdb, uint8_t /*cdbLength*/, void* data,
               int32_t length, int ext48, uint32_t timeout) {
  AtaTaskFile current, previous;
  TaskFilesOfCdb(cdb, ext48 != 0, &current, &previous);
  const int64_t started = platform::Io().UnixTime();
  int result;
  if (ext48)
    result = direction ? AtaPtIn48(dev, &current, &previous, data, length, timeout)
                       : AtaPtOut48(dev, &current, &previous, data, length, timeout);
  else
    result = direction ? AtaPtIn(dev, &current, data, length, timeout)
                       : AtaPtOut(dev, &current, data, length, timeout);
  // Tested before the clock, so a media error is still reported as such when it came late.
  if (result == -3) return -3;
  // An answer that came after the time-out counts as failed, whatever it said.
  if (platform::Io().UnixTime() - started > static_cast<int64_t>(timeout)) return 0;
  // The sender's 0 becomes -2, because 0 already means a late answer here.
  return result == 0 ? -2 : result;
}

// Tries up to four times and reduces every outcome to 1 or 0. A command may therefore reach the
// drive more than once, which matters for commands that must not be repeated.
int SendCdbDev(DeviceRef* dev, int direction, const uint8_t* cdb, uint8_t cdbLength, void* data,
               uint32_t length, int ext48) {
  const bool native = AccessModeOf(dev->portType) == MODE_ATA;
  for (uint32_t attempt = 0; attempt < kSendCdbAttempts; ++attempt) {
    bool ok;
    // The comparison with 1 is needed because the failures -1, -2 and -3 are nonzero and would
    // otherwise count as success.
    if (native)
      ok = CdbToAtaPt(dev, direction, cdb, cdbLength, data, static_cast<int32_t>(length), ext48,
                      kSendCdbTimeout) == 1;
    else if (direction)
      ok = ScsiPassThroughIn(dev->handle2, cdb, cdbLength, data, length, kSendCdbTimeout, 1);
    else
      ok = ScsiPassThroughOut(dev->handle2, cdb, cdbLength, data, length, kSendCdbTimeout, 1);
    if (ok) return 1;
    // The pause follows the last failed attempt as well, so a complete failure spends 4 * 500 ms =
    // 2 seconds in pauses alone.
    platform::Pause(kSendCdbPauseMs);
  }
  return 0;
}

// Differs from SendCdbDev in its retries and handles. The native route tries four times without a
// pause and with a shorter time-out, while the SCSI route makes a single attempt on `handle`
// instead of `handle2`.
int SendCdbDevAlt(DeviceRef* dev, int direction, const uint8_t* cdb, uint8_t cdbLength, void* data,
                  uint32_t length, int ext48) {
  const uint8_t mode = AccessModeOf(dev->portType);
  if (mode == MODE_ATA) {
    for (uint32_t attempt = 0; attempt < kSendCdbAttempts; ++attempt)
      if (CdbToAtaPt(dev, direction, cdb, cdbLength, data, static_cast<int32_t>(length), ext48,
                     kAltNativeTimeout) == 1)
        return 1;
    return 0;
  }
  if (platform::IsNoHandle(dev->handle)) return 0;
  // The count is required by no one here and is dropped; callers learn just success or failure.
  uint32_t returned = 0;
  // The request goes out as the closing senders send it, but the caller keeps its handle.
  if (direction)
    return DirectScsiRequest(dev->handle, true, cdb, cdbLength, data, length, &returned,
                             mode == MODE_SAT ? kAltSatTimeout : kAltTimeout);
  return DirectScsiRequest(dev->handle, false, cdb, cdbLength, data, length, &returned,
                           kAltTimeout);
}

namespace {

// The request, then the close, with the request's last error kept for the caller.
int RequestAndClose(platform::UniqueHandle& handle, bool dataIn, const uint8_t* cdb,
                    uint8_t cdbLength, void* data, uint32_t length, uint32_t* returned,
                    uint32_t timeout) {
  int result =
      DirectScsiRequest(handle.Get(), dataIn, cdb, cdbLength, data, length, returned, timeout);
  // Closing the handle can change the thread's last error, so it is read before the close and put
  // back afterwards.
  DWORD error = GetLastError();
  handle.Reset();
  SetLastError(error);
  return result;
}

}  // namespace

// The handle is taken by value, so ownership passes to this call and the handle is closed even
// when the request is refused or fails. A caller that wants to try again must open a new one.
int ScsiPtDirectInClose(platform::UniqueHandle handle, const uint8_t* cdb, uint8_t cdbLength,
                        void* data, uint32_t length, uint32_t* returned, uint32_t timeout) {
  return RequestAndClose(handle, true, cdb, cdbLength, data, length, returned, timeout);
}

int ScsiPtDirectOutClose(platform::UniqueHandle handle, const uint8_t* cdb, uint8_t cdbLength,
                         void* data, uint32_t length, uint32_t* returned, uint32_t timeout) {
  return RequestAndClose(handle, false, cdb, cdbLength, data, length, returned, timeout);
}
