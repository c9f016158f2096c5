// The command set of controller kind 3: it recognises the drive by the model text its vendor
// read returns and has no firmware update of its own.
#pragma once

#include <cstdint>

#include "drives/private_cmd.h"

class CPrivateCMD6052 : public CPrivateCmd {
 public:
  static bool IsRightDevice(DeviceRef dev);
  // The second sector of the vendor read 0xFC (code 0x00A1) into out (512 bytes); the
  // transport's result, nonzero when read.
  static int ReadModelText(uint8_t* out, DeviceRef dev);
};
