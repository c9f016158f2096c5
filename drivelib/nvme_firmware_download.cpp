#include "drivelib/nvme_firmware_download.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/nvme_members.h"
#include "drivelib/nvme_miniport_transport.h"
#include "drivelib/nvme_storage_transport.h"
#include "drivelib/rst_firmware_requests.h"
#include "drivelib/usb_bridge_transport.h"

namespace {

constexpr uint32_t kIdentifyLength = 4096;
constexpr uint32_t kOacsAt = 256;
constexpr uint16_t kOacsFirmware = 1 << 2;  // firmware commit and image download
constexpr uint32_t kDwordBytes = 4;

// The storage stack's firmware information answer.
constexpr uint32_t kInfoSupportAt = 8;  // bit 0: upgrade supported
constexpr uint32_t kInfoSlotCountAt = 9;
constexpr uint32_t kInfoAlignmentAt = 16;
constexpr uint32_t kInfoSlotsAt = 24;
constexpr uint32_t kInfoSlotSize = 32;
constexpr uint32_t kInfoSlotNumber = 8;
constexpr uint32_t kInfoSlotReadOnly = 9;  // bit 0

// Intel RST's "IntelFw " information answer.
constexpr uint32_t kRstInfoLength = 4096;
constexpr uint32_t kRstSupportAt = 8;
constexpr uint32_t kRstSlotCountAt = 9;
constexpr uint32_t kRstSlotsAt = 24;
constexpr uint32_t kRstSlotSize = 24;
constexpr uint32_t kRstSlotNumber = 0;
constexpr uint32_t kRstSlotReadOnly = 1;

// The commit of the storage stack: action 1 in bits 5:3, the slot in bits 2:0.
constexpr uint32_t kCommitReplaceAtReset = 1 << 3;

int LastError() { return static_cast<int>(GetLastError()); }

int Refuse(uint32_t error) {
  SetLastError(error);
  return 0;
}

// The piece size to cut by: the caller's, or the default for 0. A size that is not a whole
// number of dwords is taken down to one: the download command counts offsets in dwords, and
// pieces at other offsets would land in the wrong place of the image.
uint32_t PieceSizeOf(uint32_t asked, uint32_t defaultSize) {
  uint32_t size = asked ? asked : defaultSize;
  size -= size % kDwordBytes;
  return size ? size : kDwordBytes;
}

// Cuts the image into pieces and hands each to send(piece, rounded length, offset) with its
// length rounded up to a multiple of `multiple` (0 or 1: unchanged) by zero bytes. False at
// the first piece that fails (or cannot be made), after which nothing more is sent.
template <typename Send>
bool SendPieces(const uint8_t* image, uint32_t length, uint32_t pieceSize, uint32_t multiple,
                Send send) {
  std::vector<uint8_t> padded;
  for (uint32_t p = 0; p < length;) {
    const uint32_t n = std::min(pieceSize, length - p);
    uint64_t rounded = n;
    if (multiple > 1) rounded = (uint64_t{n} + multiple - 1) / multiple * multiple;
    if (rounded > UINT32_MAX / 2) return Refuse(ERROR_INVALID_PARAMETER);
    const uint8_t* piece = image + p;
    if (rounded != n) {
      try {
        padded.assign(static_cast<size_t>(rounded), 0);
      } catch (const std::bad_alloc&) {
        return Refuse(ERROR_NOT_ENOUGH_MEMORY);
      }
      std::memcpy(padded.data(), piece, n);
      piece = padded.data();
    }
    if (!send(piece, static_cast<uint32_t>(rounded), p)) return false;
    p += n;
  }
  return true;
}

// An image of no bytes would commit whatever the drive last staged.
bool RefuseEmpty(const void* image, uint32_t length, ErrorText& errorText) {
  if (image && length) return false;
  errorText.Print("DownloadScanCode-->Image is empty.");
  SetLastError(ERROR_INVALID_PARAMETER);
  return true;
}

using PieceMember = int (*)(DevHandle, const void*, uint32_t, uint32_t);
using CommitMember = int (*)(DevHandle, uint32_t, uint32_t, void*);

// A transport whose download checks the controller's Identify data and sends the pieces as
// Firmware Image Download commands.
struct CommandTransport {
  IdentifyMember identify;
  PieceMember download;
  CommitMember commit;
  uint32_t defaultPiece;
  bool colonInIdentifyError;  // "errcode:%d" instead of "errcode=%d"
};

constexpr CommandTransport kBridgeA{IdentifyDevice_BRIDGE_A, FwImageDownload_BRIDGE_A,
                                    NVMeFwActive_BRIDGE_A, kBridgeDownloadPiece, false};
constexpr CommandTransport kBridgeB{IdentifyDevice_BRIDGE_B, FwImageDownload_BRIDGE_B,
                                    NVMeFwActive_BRIDGE_B, kBridgeDownloadPiece, false};
constexpr CommandTransport kBridgeC{IdentifyDevice_BRIDGE_C, FwImageDownload_BRIDGE_C,
                                    NVMeFwActive_BRIDGE_C, kBridgeDownloadPiece, false};
constexpr CommandTransport kNvmeMini{IdentifyDevice_NVME_MINI, FwImageDownload_NVME_MINI,
                                     NVMeFwActive_NVME_MINI, kDirectDownloadPiece, true};

// Identify (CNS 1) and OACS bit 2; false after the message is written.
bool SupportsFirmwareDownload(DevHandle handle, IdentifyMember identify, bool colon,
                              ErrorText& errorText) {
  std::vector<uint8_t> controller(kIdentifyLength, 0);
  if (!identify(handle, controller.data(), 1, 0)) {
    const int error = LastError();
    if (colon)
      errorText.Print("DownloadScanCode-->IdentifyDevice error, errcode:%d", error);
    else
      errorText.Print("DownloadScanCode-->IdentifyDevice error, errcode=%d", error);
    return false;
  }
  if (!(GetLe16(controller.data() + kOacsAt) & kOacsFirmware)) {
    errorText.Print("DownloadScanCode-->Device not support download code.");
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

int DownloadByCommands(const CommandTransport& t, DevHandle handle, const void* image,
                       uint32_t length, ErrorText errorText, int activate, uint32_t pieceSize) {
  if (RefuseEmpty(image, length, errorText)) return 0;
  if (!SupportsFirmwareDownload(handle, t.identify, t.colonInIdentifyError, errorText)) return 0;
  const bool sent =
      SendPieces(static_cast<const uint8_t*>(image), length, PieceSizeOf(pieceSize, t.defaultPiece),
                 kDwordBytes, [&](const uint8_t* piece, uint32_t n, uint32_t offset) {
                   return t.download(handle, piece, n, offset) != 0;
                 });
  if (!sent) {
    errorText.Print("DownloadScanCode-->Send download cmd error, errcode=%d", LastError());
    return 0;
  }
  if (activate) {
    // The completion is the transport's business here; it does not go to the caller.
    NvmeCompletion completion{};
    if (!t.commit(handle, kDownloadCommit, 0, &completion)) {
      errorText.Print("DownloadScanCode-->Send active cmd error, errcode=%d", LastError());
      return 0;
    }
  }
  return 1;
}

}  // namespace

int DownloadScanCode_BRIDGE_A(DevHandle handle, const void* image, uint32_t length,
                              ErrorText errorText, int activate, uint32_t pieceSize) {
  return DownloadByCommands(kBridgeA, handle, image, length, errorText, activate, pieceSize);
}

int DownloadScanCode_BRIDGE_B(DevHandle handle, const void* image, uint32_t length,
                              ErrorText errorText, int activate, uint32_t pieceSize) {
  return DownloadByCommands(kBridgeB, handle, image, length, errorText, activate, pieceSize);
}

int DownloadScanCode_BRIDGE_C(DevHandle handle, const void* image, uint32_t length,
                              ErrorText errorText, int activate, uint32_t pieceSize) {
  return DownloadByCommands(kBridgeC, handle, image, length, errorText, activate, pieceSize);
}

int DownloadScanCode_NVME_MINI(DevHandle handle, const void* image, uint32_t length,
                               ErrorText errorText, int activate, uint32_t pieceSize) {
  return DownloadByCommands(kNvmeMini, handle, image, length, errorText, activate, pieceSize);
}

int DownloadScanCode_NVME(DevHandle handle, const void* image, uint32_t length, ErrorText errorText,
                          int activate, uint32_t pieceSize) {
  if (RefuseEmpty(image, length, errorText)) return 0;
  uint8_t info[kStorageFirmwareInfoLength] = {};
  if (!FwGetInfo_NVME(handle, info, sizeof info) || !(info[kInfoSupportAt] & 1)) {
    errorText.Print("DownloadScanCode-->Device not support download code.");
    return 0;
  }
  // The slot count is the drive's; only the entries the answer holds are looked at.
  const uint32_t slots =
      std::min<uint32_t>(info[kInfoSlotCountAt], (sizeof info - kInfoSlotsAt) / kInfoSlotSize);
  uint8_t slot = info[kInfoSlotsAt + kInfoSlotNumber];
  for (uint32_t i = 0; i < slots; ++i) {
    const uint8_t* entry = info + kInfoSlotsAt + i * kInfoSlotSize;
    if (!(entry[kInfoSlotReadOnly] & 1)) {
      slot = entry[kInfoSlotNumber];
      break;
    }
  }
  const uint32_t alignment = GetLe32(info + kInfoAlignmentAt);

  const bool sent = SendPieces(static_cast<const uint8_t*>(image), length,
                               PieceSizeOf(pieceSize, kDirectDownloadPiece), alignment,
                               [&](const uint8_t* piece, uint32_t n, uint32_t offset) {
                                 return FwImageDownload_NVME(handle, piece, n, offset, slot) != 0;
                               });
  if (!sent) {
    errorText.Print("DownloadScanCode-->Send download cmd error, errcode:%d", LastError());
    return 0;
  }
  if (activate && !NVMeFwActive_NVME(handle, kCommitReplaceAtReset + (slot & 7u), 0, nullptr)) {
    errorText.Print("DownloadScanCode-->send active cmd error, errcode:%d", LastError());
    return 0;
  }
  return 1;
}

int NVDownloadCode_ISRT(DevHandle handle, const void* image, uint32_t length, ErrorText errorText,
                        int activate, uint32_t pieceSize) {
  if (RefuseEmpty(image, length, errorText)) return 0;
  if (!SupportsFirmwareDownload(handle, IdentifyDevice_ISRT, false, errorText)) return 0;
  std::vector<uint8_t> info(kRstInfoLength, 0);
  if (!FwGetInfo_ISRT(handle, info.data(), kRstInfoLength, errorText)) return 0;

  // The slot count is the driver's; only the entries the answer holds are looked at.
  bool found = false;
  uint32_t slot = 0;
  if (info[kRstSupportAt]) {
    const uint32_t slots =
        std::min<uint32_t>(info[kRstSlotCountAt], (kRstInfoLength - kRstSlotsAt) / kRstSlotSize);
    for (uint32_t i = 0; i < slots && !found; ++i) {
      const uint8_t* entry = info.data() + kRstSlotsAt + i * kRstSlotSize;
      if (entry[kRstSlotReadOnly] == 0) {
        slot = entry[kRstSlotNumber];
        found = true;
      }
    }
  }
  if (!found) {
    errorText.Print("NVDownloadCode_ISRT - No writable Firmware slot");
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }

  const bool sent = SendPieces(static_cast<const uint8_t*>(image), length,
                               PieceSizeOf(pieceSize, kBridgeDownloadPiece), kDwordBytes,
                               [&](const uint8_t* piece, uint32_t n, uint32_t offset) {
                                 return FwImageDownload_ISRT(handle, piece, n, offset, length) != 0;
                               });
  if (!sent) {
    errorText.Print("DownloadScanCode-->Send download cmd error, errcode=%d", LastError());
    return 0;
  }
  if (activate && !NVMeFwActive_ISRT(handle, slot, errorText)) return 0;
  return 1;
}
