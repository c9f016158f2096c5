/*
 * Builds one SCSI pass-through direct request, sends it through the platform layer and reports the
 * outcome in two separate places. A failed call stores the system error in a shared atomic word
 * and returns -4, while an answered call returns 1 and hands the target's status to the caller.
 * The word is not cleared on success, so it keeps the latest failure and says nothing about a
 * later request that returned 1.
 */
#include "drivelib/bridge_direct_request.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>
#include <cstring>

namespace {

constexpr uint32_t kIoctlScsiPassThroughDirect = 0x0004D014;
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == kIoctlScsiPassThroughDirect);

constexpr uint32_t kBufferBytes = 112;
constexpr uint8_t kSenseBytes = 24;
constexpr uint32_t kTimeoutSeconds = 10;

struct DirectRequest {
  SCSI_PASS_THROUGH_DIRECT sptd;
  // On the 32-bit layout this takes bytes 44 to 47, which puts the sense area at offset 48.
  ULONG filler;
  UCHAR sense[kSenseBytes];
};
static_assert(sizeof(DirectRequest) <= kBufferBytes);
#if defined(__i386__)
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 28);
static_assert(offsetof(DirectRequest, sense) == 48);
#endif
static_assert(SCSI_IOCTL_DATA_OUT == kDirectDataToDevice);
static_assert(SCSI_IOCTL_DATA_IN == kDirectDataFromDevice);
static_assert(SCSI_IOCTL_DATA_UNSPECIFIED == kDirectDataUnspecified);

std::atomic<uint32_t> g_bridgeStatus{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

std::atomic<uint32_t>* GetBridgeStatus() { return &g_bridgeStatus; }

int SendBridgeDirect(DevHandle handle, const uint8_t* cdb, uint8_t dataDirection, void* data,
                     uint32_t length, uint8_t* scsiStatus) {
  alignas(8) uint8_t buffer[kBufferBytes] = {};
  DirectRequest request{};
  request.sptd.Length = sizeof request.sptd;
  request.sptd.CdbLength = kBridgeDirectCdbLength;
  request.sptd.SenseInfoLength = kSenseBytes;
  request.sptd.DataIn = dataDirection;
  request.sptd.DataTransferLength = length;
  request.sptd.TimeOutValue = kTimeoutSeconds;
  request.sptd.DataBuffer = data;
  request.sptd.SenseInfoOffset = offsetof(DirectRequest, sense);
  std::memcpy(request.sptd.Cdb, cdb, kBridgeDirectCdbLength);
  // On the 32-bit layout the structure fills 48 + 24 = 72 bytes, and the remaining 40 stay zero.
  // The call still passes the full 112 as both sizes.
  std::memcpy(buffer, &request, sizeof request);
  uint32_t returned = 0;
  if (!platform::DeviceControl(handle, kIoctlScsiPassThroughDirect, buffer, sizeof buffer, buffer,
                               sizeof buffer, &returned)) {
    g_bridgeStatus.store(GetLastError());
    return kBridgeDirectFailed;
  }
  // The answer is written over the buffer, not over `request`, so the status has to be read from
  // the buffer's bytes. On failure `*scsiStatus` keeps its old value.
  if (scsiStatus) *scsiStatus = buffer[offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus)];
  return 1;
}
