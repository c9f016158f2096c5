/*
 * The bytes are copied so that the last one lies directly before a no-access page; the pages are
 * committed as one region, which the destructor releases whole.
 */
#include "tests/uikit/guarded_buffer.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace uikit_test {

GuardedBuffer::GuardedBuffer(const uint8_t* bytes, size_t size) : size_(size) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  // For size 0 this is 0, so the region is the guard page alone.
  const size_t dataPages = (size + page - 1) / page;
  const size_t total = (dataPages + 1) * page;
  region_ = VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (region_ == nullptr) std::abort();
  uint8_t* guard = static_cast<uint8_t*>(region_) + dataPages * page;
  DWORD previous = 0;
  if (!VirtualProtect(guard, page, PAGE_NOACCESS, &previous)) std::abort();
  uint8_t* start = guard - size;
  if (size != 0) std::memcpy(start, bytes, size);
  data_ = start;
}

GuardedBuffer::~GuardedBuffer() { VirtualFree(region_, 0, MEM_RELEASE); }

}  // namespace uikit_test
