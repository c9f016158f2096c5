// The maker's information sector: read with a vendor command, partly TEA-enciphered under the
// 16 bytes at offset 128, its model code tested; and the challenge-response authorization
// that makes the drive set byte 144. Keys come from the device key settings by model code; a
// missing key fails the operation with a debug line naming the code. Results: 1 or 0.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

constexpr uint32_t kVendorInfoSize = 512;
constexpr uint32_t kVendorInfoKeyOffset = 128;  // the sector's key and the challenge
constexpr uint32_t kVendorInfoKeySize = 16;
constexpr uint32_t kVendorInfoAuthorized = 144;  // 1 = the drive accepted a response
constexpr uint32_t kVendorInfoCipherFlag = 156;  // nonzero: bytes 0-63 and 400-431 enciphered

// length: the caller's buffer (512 in every caller); at most that many bytes are written.
int ReadVendorInfo(DeviceRef dev, void* sector, uint32_t length);
int AuthorizeByPort(DeviceRef dev);
int ReadVendorInfoDev(DeviceRef* dev, void* sector, uint32_t length);
int AuthorizeDevA5(DeviceRef* dev, uint8_t lbaByte);
