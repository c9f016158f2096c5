/*
 * Reads a file from its start into a caller's buffer, or replaces or extends one, opening it by
 * path on each call and keeping no state between calls.
 */
#include "drivelib/whole_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/unique_handle.h"

namespace {

constexpr uint32_t kWriteRight = GENERIC_WRITE;
constexpr uint32_t kAppendRight = FILE_APPEND_DATA;
static_assert(kWriteRight == 0x40000000 && kAppendRight == 4);

}  // namespace

uint32_t ReadWholeFile(const wchar_t* path, uint32_t byteCount, void* buffer) {
  if (!path) return 0;
  platform::UniqueHandle file(platform::OpenDevice(path, GENERIC_READ, FILE_SHARE_READ,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  if (!file) return 0;
  // With no buffer the call is a size query: byteCount is ignored, and a size above 32 bits is
  // capped at 0xFFFFFFFF.
  if (!buffer) {
    int64_t size = 0;
    if (!platform::SeekDevice(file.Get(), 0, &size, FILE_END)) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  while (total < byteCount) {
    uint32_t got = 0;
    // A short read continues the loop; failure or end of file stops it and keeps the bytes so far,
    // so a 700-byte file with byteCount 1000 returns 700.
    if (!platform::ReadDevice(file.Get(), out + total, byteCount - total, &got) || got == 0) break;
    total += got;
  }
  return total;
}

int WriteWholeFile(const wchar_t* path, uint32_t access, const void* buffer, uint32_t byteCount) {
  if (access != kWriteRight && access != kAppendRight) return 0;
  if (!path || (byteCount && !buffer)) return 0;
  // Replacing empties an existing file at open, before any byte is written; appending keeps its
  // content.
  const uint32_t creation = access == kWriteRight ? CREATE_ALWAYS : OPEN_ALWAYS;
  platform::UniqueHandle file(
      platform::OpenDevice(path, access, 0, creation, FILE_ATTRIBUTE_NORMAL));
  if (!file) return 0;
  // An append-only handle writes at the end by itself; the move there is for file systems
  // that do not keep that right apart.
  if (access == kAppendRight) platform::SeekDevice(file.Get(), 0, nullptr, FILE_END);
  uint32_t written = 0;
  // Zero bytes skip the write and still give 1.
  if (byteCount && !platform::WriteDevice(file.Get(), buffer, byteCount, &written)) return 0;
  return written == byteCount ? 1 : 0;
}
