// The storage miniport's own firmware requests ("FIRMWARE"), sent with IOCTL_SCSI_MINIPORT on
// the disk handle itself. Nothing in the program calls them; they are part of the library.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

// The request buffer of every "FIRMWARE" request of FwUpdate_FIRMWARE.
constexpr uint32_t kMiniportFirmwareBuffer = 4176;
constexpr uint32_t kMiniportFirmwareData = 56;  // where the function's data begins
// FwUpdate_FIRMWARE's result for every failure but the activate request's own return code.
constexpr int kMiniportFirmwareFailed = 9;

// The information request in `buffer` (its whole size, at least 56 bytes, used in and out);
// the answer is at offset 56. 1 when the request succeeded, whatever its return code.
int FwGetInfo_FIRMWARE(DevHandle handle, void* buffer, uint32_t size);
// Downloads the image in pieces of 4096 bytes into the first writable slot and activates it:
// 0 for success, else 9 or the activate request's return code. An empty image gives 9 with
// nothing sent.
int FwUpdate_FIRMWARE(DevHandle handle, const void* image, uint32_t length);
