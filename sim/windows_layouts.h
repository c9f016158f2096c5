// The Windows SDK structures and control codes the simulated drivers decode, with their sizes
// and offsets held by the build for both targets (the drivers read these bytes, so a layout
// the SDK changed would silently mis-decode every request).
#pragma once

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

#include <cstddef>
#include <cstdint>

namespace sim {

// A control code packs the device type from bit 16, the access in bits 14-15, the function in bits
// 2-13 and the buffer method in bits 0-1. 0x4D030 is thus device 4, read and write access,
// function 0x40C, buffered.
constexpr uint32_t kIoctlAtaPassThroughDirect = 0x4D030;
constexpr uint32_t kIoctlAtaPassThrough = 0x4D02C;
constexpr uint32_t kIoctlScsiPassThrough = 0x4D004;
constexpr uint32_t kIoctlScsiPassThroughDirect = 0x4D014;
// Device type 9 with functions 6, 7 and 8; the codes lie 4 apart because the function starts at
// bit 2. They ask for no access rights, unlike the pass-through codes above.
constexpr uint32_t kFsctlLockVolume = 0x90018;
constexpr uint32_t kFsctlUnlockVolume = 0x9001C;
constexpr uint32_t kFsctlDismountVolume = 0x90020;
// Device type 7, function 0x40, with read and write access; the update code below is function 0x50
// with no access bits.
constexpr uint32_t kIoctlDiskDeleteDriveLayout = 0x7C100;
constexpr uint32_t kIoctlDiskUpdateProperties = 0x70140;

// The literals are written out separately from the SDK macros, so a mistake in either stops the
// build instead of sending a request to the wrong branch of a driver.
static_assert(IOCTL_ATA_PASS_THROUGH_DIRECT == kIoctlAtaPassThroughDirect);
static_assert(IOCTL_ATA_PASS_THROUGH == kIoctlAtaPassThrough);
static_assert(IOCTL_SCSI_PASS_THROUGH == kIoctlScsiPassThrough);
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == kIoctlScsiPassThroughDirect);
static_assert(FSCTL_LOCK_VOLUME == kFsctlLockVolume);
static_assert(FSCTL_UNLOCK_VOLUME == kFsctlUnlockVolume);
static_assert(FSCTL_DISMOUNT_VOLUME == kFsctlDismountVolume);
static_assert(IOCTL_DISK_DELETE_DRIVE_LAYOUT == kIoctlDiskDeleteDriveLayout);
static_assert(IOCTL_DISK_UPDATE_PROPERTIES == kIoctlDiskUpdateProperties);

// Offsets common to both targets.
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, Length) == 0);
// The fields up to the timeout have fixed widths, so their offsets hold for both targets; what
// follows depends on the pointer size.
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, AtaFlags) == 2);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, PathId) == 4);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataTransferLength) == 8);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, TimeOutValue) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH, Length) == 0);
static_assert(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == 2);
static_assert(offsetof(SCSI_PASS_THROUGH, CdbLength) == 6);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoLength) == 7);
static_assert(offsetof(SCSI_PASS_THROUGH, DataIn) == 8);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == 16);
// The direct form shares this head with the buffered one and differs in carrying a pointer where
// the other carries an offset.
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == 16);

#ifdef _WIN64
// The 4-byte reserved field ends at 20, and the pointer-sized buffer field is aligned to 24. The
// two 8-byte task files follow at 32 and 40, which makes 48.
static_assert(sizeof(ATA_PASS_THROUGH_EX) == 48);
static_assert(offsetof(ATA_PASS_THROUGH_EX, DataBufferOffset) == 24);
static_assert(offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile) == 40);
static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == 48);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, PreviousTaskFile) == 32);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == 40);
// The 16-byte command block ends at 52; alignment to 8 pads the structure to 56. A size check
// against 52 would refuse valid requests.
static_assert(sizeof(SCSI_PASS_THROUGH) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 36);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);
#else
// Pointers of 4 bytes need no padding at 20, so both task files move down by 8 and the size is 40.
static_assert(sizeof(ATA_PASS_THROUGH_EX) == 40);
static_assert(offsetof(ATA_PASS_THROUGH_EX, DataBufferOffset) == 20);
static_assert(offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile) == 32);
static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == 40);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer) == 20);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, PreviousTaskFile) == 24);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == 32);
// The command block runs from 28 to 44 and ends the structure without padding.
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 28);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 28);
#endif

}  // namespace sim
