// The steps the firmware updates of controller kinds 10 to 12 and 14 share: what the drive tells
// about itself (identify, information sector, flash IDs and the chip count), the entry test, and
// the transfer of one image by the NVMe download and commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "drivelib/port.h"

struct FwPackageEntry;
class ProgressTarget;

namespace nvme_update {

constexpr uint8_t kProgressFw = 0;
constexpr size_t kFlashIdTextSize = 16;

// What UpdateFw learned from the drive.
struct DriveFacts {
  bool activatesAtOnce = false;  // identify byte 260 bit 4
  std::string version;           // the information sector's version, blanks and tabs cut
  std::string flashName;         // the flash name, cut the same way
  uint8_t ce = 0, ch = 0, lun = 0, extCe = 0;
  uint32_t chips = 0;                       // chip slots of the flash-ID sector
  char flashId[kFlashIdTextSize + 1] = {};  // 12 hexadecimal digits, zero-filled
};

// Blanks and tabs cut at both ends.
std::string TrimBlanks(const std::string& text);
// The version text of an information sector: bytes 12 to 23, up to a zero byte, cut.
std::string VersionOf(const uint8_t info[512]);

// Identify, the information sector and the flash-ID sector, each failure logged with its line:
// 0 when all were read and the chip counts agree, else 6.
uint8_t ReadDriveFacts(DeviceRef dev, int driveNumber, DriveFacts* facts);

// How an entry's flash ID must match.
enum class FlashIdRule {
  kEqual,          // the 16-byte fields equal
  kEqualOrPaired,  // kind 10: equal, or the entry written for the older flash of the pair
};

// The entry test: model prefix, flash ID (and chips unless flashIdOnly), flash name, version.
bool EntryFits(const FwPackageEntry& entry, const char* modelPrefix, FlashIdRule rule,
               uint32_t flashIdOnly, const DriveFacts& drive, const std::string& version);

// The download path is taken when the entry asks for it, except behind Intel RST.
bool TakesDownloadPath(const FwPackageEntry& entry, uint8_t mode);
// The NVMe download in 4 KiB chunks (it activates by itself in MODE_NVME), then in every other
// mode a commit of slot 1 with the commit value. 0 done, 5 failed (logged).
uint8_t DownloadAndCommit(DeviceRef dev, const uint8_t* image, uint32_t length, uint32_t commit);

void Report(ProgressTarget* window, int percent);

}  // namespace nvme_update
