// The sector-copy data recovery that the W310, W64 and T8 families share: the recovery firmware
// file is read, the source and the target opened, the firmware put into the failed source (the
// one step each family does its own way), the source's capacity read and checked, the target's
// layout deleted, and every sector copied in chunks of 128 with the vendor read, optionally read
// back from the target and compared.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "drivelib/port.h"

struct DiskRecord;
class ProgressTarget;

namespace sector_copy {

// The vendor read and the 10-byte target commands carry 32-bit sector addresses.
constexpr uint64_t kMaxSourceSectors = 1ull << 32;
// A recovery firmware larger than this is no firmware: the file is refused unread.
constexpr uint64_t kMaxFirmwareBytes = 64ull << 20;
constexpr uint16_t kChunkSectors = 128;
constexpr uint64_t kSectorsPerGiB = 1ull << 21;

enum class ProgressRule {
  kEveryChunk,      // after every chunk
  kEveryGiBAndEnd,  // when a GiB boundary is passed, and once when the copy ends
};

// Puts the recovery firmware into the source: true when done; false with the text in `error`.
using LoadFirmware = bool (*)(DeviceRef& source, const std::vector<uint8_t>& image,
                              std::wstring& error);

struct Family {
  uint8_t controllerKind;  // the kind the source's port type carries
  bool bridgesOnly;        // only sources behind the USB bridges of modes 4 and 7
  uint8_t readTimeout;     // seconds per try of the sector read
  ProgressRule progress;
  LoadFirmware load;
};

// One run, as DataRecover runs it: nonzero when the run ended without error (also when stopped
// by clearing `running`), 0 with the reason in `error`. Shows "Running" and, at the end, always
// "Finish".
int32_t Run(const Family& family, const wchar_t* firmwarePath, const DiskRecord& source,
            const DiskRecord& target, uint32_t readBack, ProgressTarget* window,
            std::atomic<int32_t>& running, std::wstring& error);

struct CopyJob {
  DeviceRef source;
  DevHandle target = nullptr;
  uint64_t capacity = 0;  // at most kMaxSourceSectors
  bool readBack = false;
  uint8_t readTimeout = 10;
  ProgressRule progress = ProgressRule::kEveryChunk;
  ProgressTarget* window = nullptr;
};
// The copy alone: 1 copied or stopped, 0 failed with the reason in `error`. Every chunk is
// written, all-zero ones too: the target's old data lies beneath them.
int32_t CopySectors(const CopyJob& job, const std::atomic<int32_t>& running, std::wstring& error);

// The text the product formats, printf-style with the Microsoft rules (%s takes a wide string).
std::wstring Printed(const wchar_t* format, ...);

}  // namespace sector_copy
