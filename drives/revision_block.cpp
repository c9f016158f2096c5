/*
 * Changes the 8-character revision inside a block the drive itself supplied, so the block's other
 * 124 bytes go back as they were read. Success needs a second read of the information sector to
 * return the same block; a failed step ends the call before the next one starts.
 */
#include "drives/revision_block.h"

#include <cstring>

#include "drivelib/vendor_info.h"
#include "drivelib/vendor_requests.h"
#include "drives/run_log.h"
#include "platform/device_io.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kBlockLength = 132;
constexpr size_t kRevisionInBlock = 20;
constexpr size_t kRevisionLength = 8;

int Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The drive may give the block back in another case.
bool SameText(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

int WriteRevisionBlock(const char* revision, DeviceRef dev, const RevisionBlockLayout& layout) {
  static_assert(kRevisionInBlock + kRevisionLength <= kBlockLength);
  LogMessage(LOG_INFO, "ModifyFwRever() start...\n");
  if (layout.pauseMs != 0) platform::Pause(layout.pauseMs);
  if (!AuthorizeByPort(dev)) {
    LogMessage(LOG_ERROR, "%s", layout.authorizeError);
    return 0;
  }
  uint8_t info[kSector] = {};
  if (!ReadVendorInfo(dev, info, kSector)) {
    LogMessage(LOG_ERROR, "Error:Get firmware information error.\n");
    return 0;
  }
  // Bytes 132 to 511 of the sector sent stay zero; only the block is taken from the information
  // sector.
  uint8_t sector[kSector] = {};
  std::memcpy(sector, info + layout.blockAt, kBlockLength);
  // Copies exactly 8 bytes without looking for a terminator, so revision must have 8 readable
  // ones; they land at bytes 20 to 27.
  std::memcpy(sector + kRevisionInBlock, revision, kRevisionLength);
  if (!SetFwRever(dev, sector, kSector)) {
    LogMessage(LOG_ERROR, "Error:Set FwRever error.\n");
    return 0;
  }
  if (!ReadVendorInfo(dev, info, kSector)) {
    LogMessage(LOG_ERROR, "Error:Get firmware information error.\n");
    return 0;
  }
  if (!SameText(info + layout.blockAt, sector, kBlockLength)) {
    LogMessage(LOG_ERROR, "Error:Set FwRever error.\n");
    return 0;
  }
  LogMessage(LOG_INFO, "ModifyFwRever() end...\n");
  return 1;
}
