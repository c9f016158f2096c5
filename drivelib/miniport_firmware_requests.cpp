#include "drivelib/miniport_firmware_requests.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "drivelib/byte_order.h"

namespace {

constexpr uint32_t kIoctlScsiMiniport = 0x0004D008;
static_assert(IOCTL_SCSI_MINIPORT == kIoctlScsiMiniport);

#pragma pack(push, 1)

// SRB_IO_CONTROL and the request block right behind it.
struct FirmwareRequest {
  uint32_t headerLength;
  char signature[8];
  uint32_t timeout;
  uint32_t controlCode;
  uint32_t returnCode;
  uint32_t length;  // bytes after the 28-byte header
  uint32_t blockVersion;
  uint32_t blockSize;
  uint32_t function;
  uint32_t flags;
  uint32_t dataOffset;
  uint32_t dataLength;
};
static_assert(sizeof(FirmwareRequest) == 52);
static_assert(offsetof(FirmwareRequest, returnCode) == 20);
static_assert(offsetof(FirmwareRequest, blockVersion) == 28);
static_assert(offsetof(FirmwareRequest, function) == 36);
static_assert(offsetof(FirmwareRequest, dataOffset) == 44);
static_assert(offsetof(FirmwareRequest, dataLength) == 48);

struct FirmwareDownloadData {
  uint32_t version;
  uint32_t size;
  uint64_t offset;
  uint64_t pieceLength;
};
static_assert(sizeof(FirmwareDownloadData) == 24);

#pragma pack(pop)

constexpr char kSignature[8] = {'F', 'I', 'R', 'M', 'W', 'A', 'R', 'E'};
constexpr uint32_t kTimeout = 30;
constexpr uint32_t kControlCode = 0x001B0780;
constexpr uint32_t kBlockVersion = 1;
constexpr uint32_t kBlockSize = 28;
constexpr uint32_t kFlagController = 1;
constexpr uint32_t kFunctionInfo = 1;
constexpr uint32_t kFunctionDownload = 2;
constexpr uint32_t kFunctionActivate = 3;
constexpr uint32_t kDownloadVersion = 1;
constexpr uint32_t kActivateVersion = 1;
constexpr uint32_t kActivateSize = 12;
constexpr uint32_t kPieceAt = kMiniportFirmwareData + sizeof(FirmwareDownloadData);
constexpr uint32_t kPiece = kMiniportFirmwareBuffer - kPieceAt;
static_assert(kPiece == 4096 && kPiece % 4 == 0);

// Information answer, from the function data.
constexpr uint32_t kInfoSupportAt = 8;
constexpr uint32_t kInfoSlotCountAt = 9;
constexpr uint32_t kInfoSlotsAt = 16;
constexpr uint32_t kInfoSlotSize = 16;

// Zeroes the buffer and fills the header and request block for `function`.
void Prepare(uint8_t* buffer, uint32_t size, uint32_t function) {
  std::memset(buffer, 0, size);
  FirmwareRequest r{};
  r.headerLength = 28;
  std::memcpy(r.signature, kSignature, sizeof r.signature);
  r.timeout = kTimeout;
  r.controlCode = kControlCode;
  r.length = size - 28;
  r.blockVersion = kBlockVersion;
  r.blockSize = kBlockSize;
  r.function = function;
  r.flags = kFlagController;
  r.dataOffset = kMiniportFirmwareData;
  r.dataLength = size - kMiniportFirmwareData;
  std::memcpy(buffer, &r, sizeof r);
}

bool Send(DevHandle handle, uint8_t* buffer, uint32_t size) {
  uint32_t returned = 0;
  return platform::DeviceControl(handle, kIoctlScsiMiniport, buffer, size, buffer, size, &returned);
}

uint32_t ReturnCodeOf(const uint8_t* buffer) {
  return GetLe32(buffer + offsetof(FirmwareRequest, returnCode));
}

}  // namespace

int FwGetInfo_FIRMWARE(DevHandle handle, void* buffer, uint32_t size) {
  if (!buffer || size < kMiniportFirmwareData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  Prepare(bytes, size, kFunctionInfo);
  return Send(handle, bytes, size) ? 1 : 0;
}

int FwUpdate_FIRMWARE(DevHandle handle, const void* image, uint32_t length) {
  // Committing without a download would activate whatever the drive staged last.
  if (!image || length == 0) return kMiniportFirmwareFailed;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kMiniportFirmwareBuffer]);
  if (!buffer) return kMiniportFirmwareFailed;
  uint8_t* b = buffer.get();
  if (!FwGetInfo_FIRMWARE(handle, b, kMiniportFirmwareBuffer) || ReturnCodeOf(b) != 0)
    return kMiniportFirmwareFailed;

  const uint8_t* info = b + kMiniportFirmwareData;
  const uint32_t room =
      (kMiniportFirmwareBuffer - kMiniportFirmwareData - kInfoSlotsAt) / kInfoSlotSize;
  const uint32_t slots = std::min<uint32_t>(info[kInfoSlotCountAt], room);
  bool found = false;
  uint8_t slot = 0;
  for (uint32_t i = 0; info[kInfoSupportAt] && i < slots && !found; ++i) {
    const uint8_t* entry = info + kInfoSlotsAt + i * kInfoSlotSize;
    if (entry[1] == 0) {
      slot = entry[0];
      found = true;
    }
  }
  if (!found) return kMiniportFirmwareFailed;

  const uint8_t* bytes = static_cast<const uint8_t*>(image);
  for (uint32_t p = 0; p < length; p += kPiece) {
    const uint32_t n = std::min(kPiece, length - p);
    Prepare(b, kMiniportFirmwareBuffer, kFunctionDownload);
    FirmwareDownloadData d{kDownloadVersion, sizeof d, p, n};
    std::memcpy(b + kMiniportFirmwareData, &d, sizeof d);
    std::memcpy(b + kPieceAt, bytes + p, n);
    if (!Send(handle, b, kMiniportFirmwareBuffer) || ReturnCodeOf(b) != 0)
      return kMiniportFirmwareFailed;
  }

  Prepare(b, kMiniportFirmwareBuffer, kFunctionActivate);
  PutLe32(b + kMiniportFirmwareData, kActivateVersion);
  PutLe32(b + kMiniportFirmwareData + 4, kActivateSize);
  b[kMiniportFirmwareData + 8] = slot;
  if (!Send(handle, b, kMiniportFirmwareBuffer)) return kMiniportFirmwareFailed;
  return static_cast<int>(ReturnCodeOf(b));
}
