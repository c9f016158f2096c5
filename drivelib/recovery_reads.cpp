/*
 * Runs vendor reads whose answers are matched against a command count kept in the caller's
 * DeviceRef. A pass sends its commands, advances the count for each, then lets Settle compare the
 * echo: a match ends the read, a mismatch goes through SyncCmdSeq and, if that works, into another
 * pass. Three reads share CheckedRead; ReadFaaData has its own loop because it writes a request
 * first. The count outlives the call, so successive reads of a drive need the same DeviceRef: a
 * fresh one starts again at 0.
 */
#include "drivelib/recovery_reads.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/device_commands.h"
#include "platform/device_io.h"

namespace {

constexpr uint8_t kVendorRead = 0xFC;
constexpr uint8_t kVendorWrite = 0xFD;
constexpr uint16_t kSubInfo = 0xF0;
constexpr uint16_t kNodeData = 0xF1;
constexpr uint16_t kFaaData = 0xF2;
constexpr uint16_t kSrcStatus = 0xF3;
constexpr uint16_t kSync = 0xF4;
constexpr uint8_t kDevice = 0;
constexpr uint8_t kTimeoutSeconds = 2;
constexpr uint32_t kTries = 1;
constexpr int kPasses = 10;
constexpr int kSyncTries = 10;
constexpr uint32_t kSyncPauseMs = 500;
constexpr uint32_t kScratchBytes = 512;

int Send(DeviceRef* dev, uint8_t command, uint16_t features, uint16_t lba4732, uint32_t lba310,
         void* data, uint32_t length) {
  // The reference goes by address, so the DIR_DEV values apply; the by-value ones use 1 for the
  // opposite direction.
  const uint8_t direction = command == kVendorRead ? DIR_DEV_FROM_DRIVE : DIR_DEV_TO_DRIVE;
  return AtaCommandDev(dev, command, lba4732, lba310, data, length, direction, features, kDevice,
                       kTimeoutSeconds, kTries);
}

uint32_t EchoOf(const void* answer) {
  return GetLe32(static_cast<const uint8_t*>(answer) + kSequenceEchoAt);
}

bool Refused(const void* answer, uint32_t length) {
  if (answer && length >= kRecoveryAnswerMinBytes) return false;
  SetLastError(ERROR_INVALID_PARAMETER);
  return true;
}

// Steps 2 to 4 of a pass once its commands went out: 1 accepted, 0 failed, -1 pass again.
int Settle(DeviceRef* dev, bool sent, const void* answer) {
  // A failed send ends the read at once, without a sync or another pass.
  if (!sent) return 0;
  if (EchoOf(answer) == dev->sequence) return 1;
  uint8_t scratch[kScratchBytes];
  return SyncCmdSeq(dev, scratch) ? -1 : 0;
}

int CheckedRead(DeviceRef* dev, uint16_t features, uint32_t lba310, void* answer, uint32_t length) {
  if (Refused(answer, length)) return 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const bool sent = Send(dev, kVendorRead, features, 0, lba310, answer, length) == 1;
    // Advanced before the comparison and for a failed send too: with the count at 7, the answer
    // must echo 8.
    ++dev->sequence;
    const int settled = Settle(dev, sent, answer);
    if (settled >= 0) return settled;
  }
  return 0;
}

}  // namespace

int ReadSubInfo(DeviceRef* dev, void* answer, uint32_t length) {
  return CheckedRead(dev, kSubInfo, 0, answer, length);
}

int ReadNodeData(DeviceRef* dev, void* answer, uint32_t length, uint16_t block, uint16_t au) {
  // au is widened before the shift so its top bit stays unsigned; au 2 and block 5 give
  // 0x00020005.
  return CheckedRead(dev, kNodeData, uint32_t{au} << 16 | block, answer, length);
}

int ReadSrcStatus(DeviceRef* dev, void* answer, uint32_t length) {
  return CheckedRead(dev, kSrcStatus, 0, answer, length);
}

int ReadFaaData(DeviceRef* dev, void* answer, uint32_t answerLength, const void* request,
                uint32_t requestLength) {
  if (Refused(answer, answerLength)) return 0;
  if (!request && requestLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The request goes out from a copy: the sender takes a writable buffer.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(request),
                            static_cast<const uint8_t*>(request) + (request ? requestLength : 0));
  for (int pass = 0; pass < kPasses; ++pass) {
    bool sent = Send(dev, kVendorWrite, kFaaData, 0, 0, copy.empty() ? nullptr : copy.data(),
                     requestLength) == 1;
    ++dev->sequence;
    // The answer is asked for only after the request went out. A full pass therefore adds 2, and
    // from 7 the echo must be 9.
    if (sent) {
      sent = Send(dev, kVendorRead, kFaaData, 0, 0, answer, answerLength) == 1;
      ++dev->sequence;
    }
    const int settled = Settle(dev, sent, answer);
    if (settled >= 0) return settled;
  }
  return 0;
}

int SyncCmdSeq(DeviceRef* dev, uint8_t* scratch) {
  const uint32_t counter = dev->sequence;
  for (int attempt = 0; attempt < kSyncTries; ++attempt) {
    std::memset(scratch, 0, kScratchBytes);
    // The command's own result is not looked at: the echo tells whether the loader took it.
    Send(dev, kVendorRead, kSync, static_cast<uint16_t>(counter), counter, scratch, kScratchBytes);
    if (EchoOf(scratch) == counter) return 1;
    // The pause follows the tenth miss too, so a failed sync takes about 5 seconds or more.
    platform::Pause(kSyncPauseMs);
  }
  return 0;
}
