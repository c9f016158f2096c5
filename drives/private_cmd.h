// The vendor command set of one of the maker's drives. A disk record owns the object its
// probe made; the command sets derive from this base and override what they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "drivelib/port.h"

struct DiskRecord;
class ProgressTarget;

// Results of UpdateFw.
enum FwUpdateResult : uint8_t {
  FW_UPDATE_POWER_OFF = 0,    // done; the new firmware runs after a power-off
  FW_UPDATE_PACKAGE_BAD = 1,  // 1, 2, 3: the package reader's result
  FW_UPDATE_TRANSFER = 5,     // transfer, activation, status or version check failed
  FW_UPDATE_READ = 6,         // a needed read failed, or the chip counts disagree
  FW_UPDATE_NOT_BUILT = 7,    // the command set has no firmware update of its own
  FW_UPDATE_NO_ENTRY = 8,     // no package entry fits the drive
  FW_UPDATE_REVISION = 9,     // the reported revision was not written
  FW_UPDATE_ACTIVE = 255,     // done; the new firmware already runs
};

class CPrivateCmd {
 public:
  virtual ~CPrivateCmd() = default;

  // revision: the drive's 8 characters and a terminator. A command set without an update of
  // its own refuses with FW_UPDATE_NOT_BUILT and leaves the drive alone.
  virtual uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                           ProgressTarget* window, int driveNumber);
  // Nonzero when the run ended without error (also when stopped).
  virtual int32_t DataRecover(const wchar_t* entryPath, const wchar_t* entryName,
                              const DiskRecord& source, const DiskRecord& target, uint32_t rwCheck,
                              ProgressTarget* window);
  virtual void Stop() {}
  // Nonzero when the source was identified; name is written then.
  virtual int32_t PrepareSource(const wchar_t* familyFolder, const DiskRecord& source,
                                std::wstring& name, ProgressTarget* window);
  virtual int32_t IsRunning() { return 0; }
  virtual std::wstring GetErrorText() { return {}; }
};

// An identify text as the drive sends it: swaps the bytes of every 16-bit word (a final odd
// byte has no partner inside the buffer and stays), then trims blanks at both ends in place,
// the rest moved to the start and zero-filled behind. Never reaches outside the buffer.
void SwapAndTrimAtaString(char* buffer, size_t length);
