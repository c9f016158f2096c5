// The two vendor reads a failed drive answers once its recovery firmware runs: its capacity and
// its user sectors, vendor opcode 0xFC with a code in LBA 47:32 (features 0xD0, device 0xE0,
// 4 tries each), over whatever transport the reference's access mode names.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

// How long one try of a sector read may take, by family: the W310 firmware answers late.
constexpr uint8_t kVendorReadTimeout8390 = 44;
constexpr uint8_t kVendorReadTimeout3481 = 10;

// The source's capacity in 512-byte sectors; 0 when the read failed.
uint64_t VendorGetCapacity(DeviceRef dev);
// `count` sectors from LBA 31:0 `lba` into buffer (count x 512 bytes): 1 read, 0 failed (the
// system's last error left as the transport set it).
int VendorReadSectors(uint16_t count, void* buffer, uint32_t lba, DeviceRef dev, uint8_t timeout);
