// Intel RST's own firmware requests ("IntelFw "): firmware information, one download piece and
// activation, each sent once with IOCTL_SCSI_MINIPORT to the RST controller that the disk's SCSI
// address names. A disk whose address cannot be had, or a controller that does not open, gives
// 0 with nothing sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivelib/port.h"

// The return codes of the activate request.
constexpr uint32_t kRstFwSuccess = 0;
constexpr uint32_t kRstFwSuccessRebootNeeded = 32;

// Copies `length` bytes of the answer into `answer` on success; a failed request writes
// "Get Firmware Information Failed: 0x%X".
int FwGetInfo_ISRT(DevHandle handle, void* answer, uint32_t length, ErrorText errorText);
// One piece at `offset` of an image of `imageLength` bytes; 1 when the request succeeded with
// return code 0.
int FwImageDownload_ISRT(DevHandle handle, const void* piece, uint32_t length, uint32_t offset,
                         uint32_t imageLength);
// Activates the image in `slot`; 1 for return code 0 or 32. Every answer is worded into the
// ErrorText, success too; a failed request gives 0 without a message.
int NVMeFwActive_ISRT(DevHandle handle, uint32_t slot, ErrorText errorText);
// The dispatcher's form (nvme_members.h): the second value is the slot, and no text is written.
int NVMeFwActive_ISRT(DevHandle handle, uint32_t commit, uint32_t slot, void* unused);

// The request sizes: fixed part, download piece header, activate data.
constexpr uint32_t kRstFwRequestFixed = 56;
constexpr uint32_t kRstFwDownloadFixed = 88;
constexpr uint32_t kRstFwActivateSize = 68;
