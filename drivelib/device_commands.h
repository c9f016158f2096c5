// Commands on a device reference passed by address: ATA register commands with a byte length
// through a bounce buffer, the buffered native ATA senders, and ready-made CDBs sent with
// retries (an ATA PASS-THROUGH CDB is turned into task files where the disk is reached by
// native ATA pass-through). Direction: 0 = to the drive, 1 = from the drive, except where noted.
#pragma once

#include <cstdint>

#include "drivelib/ata_transport.h"
#include "drivelib/port.h"
#include "platform/unique_handle.h"

// The largest byte length AtaCommandDev accepts: its sector count is 16 bits.
constexpr uint32_t kAtaCommandDevMaxLength = 0xFFFFu * 512u;

// Refuses (0, ERROR_INVALID_PARAMETER, nothing sent) a length whose sector count does not fit
// 16 bits.
int AtaCommandDev(DeviceRef* dev, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                  uint32_t length, uint8_t direction, uint16_t features, uint8_t device,
                  uint8_t timeout, uint32_t tries);
// The same with the by-value directions: 1 (any value but 2) to the drive, 2 from the drive.
int AtaCommandDev2(DeviceRef* dev, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                   uint32_t length, uint8_t direction, uint16_t features, uint8_t device,
                   uint8_t timeout, uint32_t tries);

// The buffered native request (IOCTL_ATA_PASS_THROUGH) on the reference's second handle.
// 1 success, 0 the drive's status has ERR, -1 refused (length outside 0 to 0x10000: errno
// EINVAL, nothing sent; or the request failed). AtaPtIn48 gives -3 for READ DMA EXT ending
// with UNC. The task files hold the returned registers afterwards.
constexpr int32_t kAtaPtMaxLength = 0x10000;
int AtaPtIn(DeviceRef* dev, AtaTaskFile* current, void* data, int32_t length, uint32_t timeout);
int AtaPtOut(DeviceRef* dev, AtaTaskFile* current, void* data, int32_t length, uint32_t timeout);
int AtaPtIn48(DeviceRef* dev, AtaTaskFile* current, AtaTaskFile* previous, void* data,
              int32_t length, uint32_t timeout);
int AtaPtOut48(DeviceRef* dev, AtaTaskFile* current, AtaTaskFile* previous, void* data,
               int32_t length, uint32_t timeout);

// An ATA PASS-THROUGH(12) or (16) CDB sent as task files. direction nonzero = from the drive.
// 1 success, 0 answered after the time-out, -1 refused, -2 error status, -3 uncorrectable read.
int CdbToAtaPt(DeviceRef* dev, int direction, const uint8_t* cdb, uint8_t cdbLength, void* data,
               int32_t length, int ext48, uint32_t timeout);

// Up to four attempts, 500 ms after each failed one; 1 at the first success, else 0.
int SendCdbDev(DeviceRef* dev, int direction, const uint8_t* cdb, uint8_t cdbLength, void* data,
               uint32_t length, int ext48);
// One direct request on the first handle (or four native attempts in MODE_ATA). The caller's
// handle stays open.
int SendCdbDevAlt(DeviceRef* dev, int direction, const uint8_t* cdb, uint8_t cdbLength, void* data,
                  uint32_t length, int ext48);

// One SCSI_PASS_THROUGH_DIRECT request; the handle is taken over and closed after it, so a
// handle serves one such request. 1 when the request went through with GOOD status.
int ScsiPtDirectInClose(platform::UniqueHandle handle, const uint8_t* cdb, uint8_t cdbLength,
                        void* data, uint32_t length, uint32_t* returned, uint32_t timeout);
int ScsiPtDirectOutClose(platform::UniqueHandle handle, const uint8_t* cdb, uint8_t cdbLength,
                         void* data, uint32_t length, uint32_t* returned, uint32_t timeout);
