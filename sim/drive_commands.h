// The simulated drive's command handlers, shared between the files that implement them.
#pragma once

#include "sim/sata_drive.h"

namespace sim {

constexpr uint8_t kStatusOk = 0x50;         // DRDY | DSC
constexpr uint8_t kStatusError = 0x51;      // DRDY | DSC | ERR
constexpr uint8_t kErrorAbort = 0x04;       // ABRT
constexpr uint8_t kErrorIdNotFound = 0x10;  // IDNF

struct DriveCommands {
  static AtaResult Fail(uint8_t error);

  static AtaResult Identify(SataDrive& d, const AtaCommand& c);
  static AtaResult ReadSectors(SataDrive& d, const AtaCommand& c);
  static AtaResult WriteSectors(SataDrive& d, const AtaCommand& c);
  static AtaResult Smart(SataDrive& d, const AtaCommand& c);
  static AtaResult DownloadMicrocode(SataDrive& d, const AtaCommand& c);
  static AtaResult Vendor(SataDrive& d, const AtaCommand& c);

  // The security feature set (ata_security.cpp).
  static AtaResult SecuritySetPassword(SataDrive& d, const AtaCommand& c);
  static AtaResult SecurityUnlock(SataDrive& d, const AtaCommand& c);
  static AtaResult SecurityErasePrepare(SataDrive& d, const AtaCommand& c);
  static AtaResult SecurityEraseUnit(SataDrive& d, const AtaCommand& c);
  static AtaResult SecurityFreezeLock(SataDrive& d, const AtaCommand& c);
  static AtaResult SecurityDisablePassword(SataDrive& d, const AtaCommand& c);
  static uint16_t SecurityWord(const SataDrive& d);
};

}  // namespace sim
