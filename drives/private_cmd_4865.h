// The command set of controller kind 5, an NVMe controller whose information sector names it
// "TambroPlus": the device check, and the firmware update that matches the package entry by
// model, firmware name and version, stamps the image header and sends it by the NVMe download
// with activation, then sets the reported revision the entry asks for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drives/private_cmd.h"

// The setting that holds the 16-bit stamp constant written into the image header, as the two
// header bytes in their order (little-endian value).
inline constexpr char kKind5StampKeyName[] = "Kind5Stamp";

// The image header's date and time word: month, day, hour, minute and second from the UTC
// time, bits 29 and 30 set, bits 28 and 31 kept from `previous`.
uint32_t PackKind5Time(uint32_t previous, int month, int day, int hour, int minute, int second);

// Stamps the header at the start of `image` (at least 44 bytes): the tool text, the stamp
// constant, the year and the packed date and time of `unixTime` (UTC).
void StampKind5Header(uint8_t* image, uint16_t stamp, int64_t unixTime);

class CPrivateCMD4865 : public CPrivateCmd {
 public:
  // Access modes 2, 3, 4, 7 and 8; the kind byte of the port type is taken as 5.
  static bool IsRightDevice(DeviceRef dev);

  uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                   ProgressTarget* window, int driveNumber) override;

  // Sets the 8-character revision the drive reports: 1 done, 0 failed.
  static int ModifyFwRever(const char* revision, DeviceRef dev);
};
