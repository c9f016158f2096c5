/*
 * Sends both vendor reads through AtaCommandByPort with one opcode, features value, device byte
 * and try count; the code, LBA, length, buffer and timeout are what tell them apart.
 */
#include "drives/vendor_recovery_reads.h"

#include <cstring>

#include "drivelib/byte_order.h"
#include "drivelib/dispatch.h"

namespace {

constexpr uint8_t kVendorRead = 0xFC;
constexpr uint16_t kCapacityCode = 0x006D;
constexpr uint16_t kSectorsCode = 0x006C;
constexpr uint16_t kFeatures = 0xD0;
constexpr uint8_t kDevice = 0xE0;
constexpr uint32_t kTries = 4;

constexpr uint16_t kCapacitySectors = 8;
// 8 x 512 = 4096 bytes. The stack buffer and the sector count handed to the transport both derive
// from kCapacitySectors, so the answer has room for the full transfer.
constexpr uint32_t kCapacityAnswerBytes = kCapacitySectors * 512;
constexpr uint8_t kCapacityTimeout = 10;

}  // namespace

uint64_t VendorGetCapacity(DeviceRef dev) {
  uint8_t answer[kCapacityAnswerBytes] = {};
  if (!AtaCommandByPort(dev, kVendorRead, kCapacityCode, 0, answer, kCapacitySectors,
                        DIR_BYPORT_FROM_DRIVE, kFeatures, kDevice, kCapacityTimeout, kTries))
    return 0;
  return GetLe64(answer);
}

int VendorReadSectors(uint16_t count, void* buffer, uint32_t lba, DeviceRef dev, uint8_t timeout) {
  return AtaCommandByPort(dev, kVendorRead, kSectorsCode, lba, buffer, count, DIR_BYPORT_FROM_DRIVE,
                          kFeatures, kDevice, timeout, kTries);
}
