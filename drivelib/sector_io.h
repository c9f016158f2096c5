// SCSI pass-through senders, READ(10)/WRITE(10) sector I/O, and volume lock.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

// (sense key & 0x0F) << 16 | ASC << 8 | ASCQ of fixed- or descriptor-format sense data; 0 = no
// error.
uint32_t GetSenseCode(const uint8_t* sense);

constexpr uint32_t kScsiBufferedMax = 0x10000;   // larger transfers go direct
constexpr uint32_t kScsiBufferedData = 0x10800;  // data area of the buffered request
constexpr uint8_t kSenseInfoLength = 24;
constexpr uint16_t kSectorsBufferedMax = 128;  // larger sector transfers go direct

int ScsiPassThroughOut(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                       uint32_t length, uint8_t timeout, uint32_t tries);
int ScsiPassThroughIn(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                      uint32_t length, uint8_t timeout, uint32_t tries);
int ScsiPassThroughDirectOut(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                             uint32_t length, uint8_t timeout, uint32_t tries);
int ScsiPassThroughDirectIn(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                            uint32_t length, uint8_t timeout, uint32_t tries);
// The senders with a 32-bit time-out (SECURITY ERASE UNIT over SAT).
int ScsiPassThroughTimed(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                         uint32_t length, bool dataIn, uint32_t timeoutSeconds, uint32_t tries);

int WriteSectors(DevHandle handle, uint32_t lba, void* data, uint16_t count, int direct,
                 uint8_t timeout, uint32_t tries);
int ReadSectors(DevHandle handle, uint32_t lba, void* data, uint16_t count, int direct,
                uint8_t timeout, uint32_t tries);
int ScsiWriteSectors(DevHandle handle, uint32_t lba, void* data, uint16_t count, int direct,
                     uint8_t timeout, uint32_t tries);
int ScsiReadSectors(DevHandle handle, uint32_t lba, void* data, uint16_t count, int direct,
                    uint8_t timeout, uint32_t tries);
int WriteSectorsDev(DeviceRef* dev, uint32_t lba, void* data, uint16_t count);
int ReadSectorsDev(DeviceRef* dev, uint32_t lba, void* data, uint16_t count);
// The same for disks past 2^32 sectors: a range wholly below 2^32 goes out exactly as above
// (READ(10)/WRITE(10)); any other with READ(16)/WRITE(16), or in ATA mode with the 48-bit LBA.
int WriteSectors64(DevHandle handle, uint64_t lba, void* data, uint16_t count, int direct,
                   uint8_t timeout, uint32_t tries);
int ReadSectors64(DevHandle handle, uint64_t lba, void* data, uint16_t count, int direct,
                  uint8_t timeout, uint32_t tries);
int WriteSectorsDev64(DeviceRef* dev, uint64_t lba, void* data, uint16_t count);
int ReadSectorsDev64(DeviceRef* dev, uint64_t lba, void* data, uint16_t count);

int ReadCapacity(DevHandle handle, uint32_t* sectors, uint32_t* blockLength);
int TestUnitReady(DevHandle handle);

int LockVolume(DevHandle volume);
int UnlockVolume(DevHandle volume);
int DismountVolume(DevHandle volume);
int RemountDriveLetter(wchar_t letter);
