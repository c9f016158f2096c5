// ATA register commands to SATA disks: the native ATA pass-through and ATA PASS-THROUGH(16)
// carried by SCSI pass-through (SAT).
#pragma once

#include <cstdint>

#include "drivelib/port.h"

// One ATA register image: features, count, LBA 7:0, LBA 15:8, LBA 23:16, device, command
// (status on return), reserved. The previous task file of a 48-bit command holds the high
// bytes in the same positions.
struct AtaTaskFile {
  uint8_t features;
  uint8_t count;
  uint8_t lbaLow;
  uint8_t lbaMid;
  uint8_t lbaHigh;
  uint8_t device;
  uint8_t command;
  uint8_t reserved;
};
static_assert(sizeof(AtaTaskFile) == 8);

constexpr uint8_t ATA_CMD_DOWNLOAD_MICROCODE = 0x92;
constexpr uint8_t ATA_STATUS_ERR = 0x01;

// The fixed time-out of the native transport, in seconds.
constexpr uint32_t kNativeAtaTimeout = 10;

int AtaPtDirectIn(DevHandle handle, AtaTaskFile* current, AtaTaskFile* previous, void* buffer,
                  uint32_t length, bool dma, uint32_t timeout);
int AtaPtDirectOut(DevHandle handle, AtaTaskFile* current, AtaTaskFile* previous, void* buffer,
                   uint32_t length, bool dma, uint32_t timeout);

void BuildTaskFiles(uint8_t command, uint16_t lba4732, uint32_t lba310, uint16_t count,
                    AtaTaskFile* current, AtaTaskFile* previous, uint16_t features, uint8_t device);

// direction 2 = from the drive.
int AtaPtCommand(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                 uint16_t count, uint8_t direction, uint16_t features, uint8_t device,
                 uint8_t timeout, uint32_t tries);
// direction 1 = from the drive.
int AtaPtCommandDev(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                    void* data, uint16_t count, uint8_t direction, uint16_t features,
                    uint8_t device, uint8_t timeout, uint32_t tries);
// The native command with the time-out honoured: only SECURITY ERASE UNIT, whose erase runs
// for the time the drive announces, uses it.
int AtaPtCommandTimed(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                      void* data, uint16_t count, bool fromDrive, uint16_t features, uint8_t device,
                      uint32_t timeoutSeconds);

int ReadDmaExt(DevHandle handle, uint32_t lba, void* data, uint16_t count);
int WriteDmaExt(DevHandle handle, uint32_t lba, void* data, uint16_t count);
// The same with a 48-bit LBA (bits 47:32 in the previous registers); a range reaching past
// 2^48 is refused with ERROR_INVALID_PARAMETER.
int ReadDmaExt64(DevHandle handle, uint64_t lba, void* data, uint16_t count);
int WriteDmaExt64(DevHandle handle, uint64_t lba, void* data, uint16_t count);

// direction 2 = from the drive.
int SatCommand(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
               uint16_t count, uint8_t direction, uint16_t features, uint8_t device,
               uint8_t timeout, uint32_t tries);
// direction 1 = from the drive.
int SatCommandDev(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                  uint16_t count, uint8_t direction, uint16_t features, uint8_t device,
                  uint8_t timeout, uint32_t tries);
// SAT with a 32-bit time-out in seconds (SECURITY ERASE UNIT).
int SatCommandTimed(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                    void* data, uint16_t count, bool fromDrive, uint16_t features, uint8_t device,
                    uint32_t timeoutSeconds, uint32_t tries);

// SAT protocol for a command and a direction (0 data-out, 1 data-in, 2 non-data).
uint8_t SatProtocolOf(uint8_t command, uint8_t direction);
