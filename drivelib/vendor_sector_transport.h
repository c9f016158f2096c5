// Carries the maker's vendor command sectors: a 512-byte request sector written to the reserved
// vendor address 0x1234FF, then an optional data phase at 0x1234<subcode>.
//   SATA: vendor write 0x88 / read 0x86 inside ATA PASS-THROUGH(12) CDBs sent with SendCdbDev;
//         the vendor address is the command's LBA.
//   NVMe: vendor admin commands 0xC1 (to the drive) and 0xC2 (from the drive); the vendor
//         address is CDW14. Only the storage stack, NvmeMini, bridge C and Intel RST carry them.
// Also the request sectors built straight for the NVMe side and the bridge reset dispatcher.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

constexpr uint32_t kVendorSectorBytes = 512;
constexpr uint8_t kVendorRequestAddress = 0xFF;  // the address byte of the request sector
// The SATA CDB carries the data phase's sector count in one byte.
constexpr uint32_t kVendorSectorMaxCount = 0xFF;

// SATA. direction 0 = data to the drive, nonzero = from the drive; ext48 is passed on to
// SendCdbDev (every caller passes 0). The request sector is 512 bytes. A data phase of more
// sectors than the CDB's count byte holds, or a count without a data buffer, is refused before
// anything is sent (false, ERROR_INVALID_PARAMETER). On an NVMe-side disk the request goes
// with SendVendorCommandNvme instead. True when every phase sent succeeded.
bool SendVendorCommand(DeviceRef* dev, int direction, const uint8_t* sector, void* data,
                       uint32_t count, int ext48);
// One vendor write or read of `count` sectors at address 0x1234<address>; 1 success, 2 failure.
// A count above kVendorSectorMaxCount is refused (2, ERROR_INVALID_PARAMETER, nothing sent):
// the CDB would carry its low byte while the transfer kept the whole count.
int VendorSectorWrite(DeviceRef* dev, void* data, uint32_t count, int ext48, uint8_t address);
int VendorSectorRead(DeviceRef* dev, void* data, uint32_t count, int ext48, uint8_t address);

// NVMe side. The request sector (its first sectorLength bytes in a zeroed 512-byte block) goes
// as 0xC1 at 0x1234FF, then the data phase as 0xC1 (direction 0) or 0xC2 (nonzero) at
// 0x1234<sector byte 2>. 1 when every phase sent succeeded, else 0. A count without a data
// buffer is refused before anything is sent.
int SendVendorCommandNvme(DeviceRef* dev, const void* sector, uint32_t sectorLength, void* data,
                          uint32_t count, int direction);
// The 0xC1/0xC2 members of the reference's transport (modes 2, 3, 4 and 6; every other mode
// gives 0 and sends nothing), on the reference's first handle. data is null for the request
// sector itself (address 0xFF).
int VendorC1ByDev(DeviceRef* dev, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t count, uint8_t address);
int VendorC2ByDev(DeviceRef* dev, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t count, uint8_t address);
// The all-zero vendor block of the reference's transport (modes 2, 3, 4 and 6).
int VendorC1ZeroByDev(DeviceRef* dev);

// Resets a USB-to-NVMe bridge on the reference's second handle: bridge C in mode 4, bridge B
// in mode 7; any other mode gives 0 without sending anything.
int ResetBridge(DeviceRef* dev, uint8_t kind);

// Request sectors built for the NVMe side (SendVendorCommandNvme). Results 1 or 0.
// One chunk of a code download: the word count - 1 and the word offset, big-endian in bytes
// 3-6 and 7-10; the chunk goes to the drive.
int VcDownloadChunk(DeviceRef* dev, void* data, uint32_t count, uint32_t wordCountMinus1,
                    uint32_t wordOffset);
// The commit of a code download: a 16-byte request with the two parameters in bytes 3 and 4.
// Callers pass a count of 0: the request has no data of its own.
int VcFwCommit(DeviceRef* dev, uint32_t count, uint8_t first, uint8_t second);
// Requests 0x40 (12 bytes) and 0x42 (16 bytes), each followed by one zeroed sector.
int VendorSectorNvme40(DeviceRef* dev);
int VendorSectorNvme42(DeviceRef* dev);
