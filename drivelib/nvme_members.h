// The NVMe-side members that the dispatchers reach, one set per NVMe transport: the storage
// stack (nvme_storage_transport.h), the miniports (nvme_miniport_transport.h, with Intel RST's
// firmware requests in rst_firmware_requests.h), the USB bridges (usb_bridge_transport.h) and
// the firmware downloads over all of them (nvme_firmware_download.h).
#pragma once

#include <cstdint>

#include "drivelib/nvme_command.h"
#include "drivelib/port.h"

// ATA register command carried as an NVMe admin command.
using AtaCommandMember = int (*)(DevHandle handle, uint8_t command, uint16_t lba4732,
                                 uint32_t lba310, void* data, uint32_t byteLength,
                                 uint8_t direction, uint16_t nsid, uint8_t queue, uint8_t timeout,
                                 uint32_t tries, NvmeCompletion* completion);
using IdentifyMember = int (*)(DevHandle handle, void* out, uint32_t cns, uint32_t nsid);
using GetLogPageMember = int (*)(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                                 uint32_t value, ErrorText errorText);
using NvmeCommandMember = int (*)(DevHandle handle, NvmeCommand* command, uint8_t commandLength,
                                  void* data, uint32_t dataLength, uint8_t direction, uint8_t queue,
                                  uint8_t timeout, uint32_t tries, NvmeCompletion* completion);
using DownloadMember = int (*)(DevHandle handle, const void* image, uint32_t length,
                               ErrorText errorText, int activate, uint32_t chunkSize);
using FwActivateMember = int (*)(DevHandle handle, uint32_t commit, uint32_t second,
                                 void* handedOn);

// Declares the four members whose names follow one pattern on every transport. The parameter lists
// must stay identical to AtaCommandMember, IdentifyMember, NvmeCommandMember and FwActivateMember
// above, or the functions no longer fit those pointer types.
#define NVME_SIDE_MEMBERS(T)                                                                     \
  int AtaCommand_##T(DevHandle, uint8_t, uint16_t, uint32_t, void*, uint32_t, uint8_t, uint16_t, \
                     uint8_t, uint8_t, uint32_t, NvmeCompletion*);                               \
  int IdentifyDevice_##T(DevHandle, void*, uint32_t, uint32_t);                                  \
  int NvmeCommand_##T(DevHandle, NvmeCommand*, uint8_t, void*, uint32_t, uint8_t, uint8_t,       \
                      uint8_t, uint32_t, NvmeCompletion*);                                       \
  int NVMeFwActive_##T(DevHandle, uint32_t, uint32_t, void*);

// The argument is pasted into the names, so NVME_SIDE_MEMBERS(NVME) declares AtaCommand_NVME,
// IdentifyDevice_NVME, NvmeCommand_NVME and NVMeFwActive_NVME. A new transport needs a line here
// plus its own log page and download declarations below.
NVME_SIDE_MEMBERS(NVME)
NVME_SIDE_MEMBERS(NVME_MINI)
NVME_SIDE_MEMBERS(BRIDGE_C)
NVME_SIDE_MEMBERS(ISRT)
NVME_SIDE_MEMBERS(BRIDGE_B)
NVME_SIDE_MEMBERS(BRIDGE_A)
#undef NVME_SIDE_MEMBERS

int AtaCommand_NVME2(DevHandle, uint8_t, uint16_t, uint32_t, void*, uint32_t, uint8_t, uint16_t,
                     uint8_t, uint8_t, uint32_t, NvmeCompletion*);
// NVME2 has just the ATA and raw command members in this header, so it stays outside the macro,
// which would also declare identify and activation members for it.
int NvmeCommand_NVME2(DevHandle, NvmeCommand*, uint8_t, void*, uint32_t, uint8_t, uint8_t, uint8_t,
                      uint32_t, NvmeCompletion*);

// These fit GetLogPageMember. The miniport transports also define longer overloads of the same
// names, so taking an address works only where the target pointer type picks the overload. The
// value argument depends on the transport: ISRT puts it into CDW11, NVME_MINI ignores it.
int GetLogPage_NVME(DevHandle, void*, uint32_t, uint8_t, uint32_t, ErrorText);
int GetLogPage_NVME_MINI(DevHandle, void*, uint32_t, uint8_t, uint32_t, ErrorText);
int GetLogPage_BRIDGE_C(DevHandle, void*, uint32_t, uint8_t, uint32_t, ErrorText);
int GetLogPage_ISRT(DevHandle, void*, uint32_t, uint8_t, uint32_t, ErrorText);
int GetLogPage_BRIDGE_B(DevHandle, void*, uint32_t, uint8_t, uint32_t, ErrorText);
int GetLogPage_BRIDGE_A(DevHandle, void*, uint32_t, uint8_t, uint32_t, ErrorText);

// All six fit DownloadMember, but the Intel RST one is named NVDownloadCode_ISRT instead of
// following the DownloadScanCode pattern, so pasting a transport suffix onto one common stem would
// not produce this set.
int DownloadScanCode_NVME(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t);
int DownloadScanCode_NVME_MINI(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t);
int DownloadScanCode_BRIDGE_C(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t);
int NVDownloadCode_ISRT(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t);
int DownloadScanCode_BRIDGE_B(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t);
int DownloadScanCode_BRIDGE_A(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t);
