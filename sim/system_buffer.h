// The one system buffer a buffered control works on, as the I/O manager gives it to a driver:
// the input copied in, the reported bytes copied back to the caller's output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/byte_order.h"
#include "sim/machine_state.h"

namespace sim {

class SystemBuffer {
 public:
  explicit SystemBuffer(const ControlCall& call)
      : call_(call), bytes_(std::max(call.inSize, call.outSize), 0) {
    if (call.in && call.inSize) std::memcpy(bytes_.data(), call.in, call.inSize);
  }
  uint8_t* At(uint32_t offset) { return bytes_.data() + offset; }
  uint32_t Get32(uint32_t offset) const { return GetLe32(bytes_.data() + offset); }
  void Put32(uint32_t offset, uint32_t v) { PutLe32(bytes_.data() + offset, v); }
  uint64_t Get64(uint32_t offset) const {
    return GetLe32(bytes_.data() + offset) |
           static_cast<uint64_t>(GetLe32(bytes_.data() + offset + 4)) << 32;
  }
  void Return(uint32_t bytes) {
    bytes = std::min(bytes, call_.outSize);
    if (bytes) std::memcpy(call_.out, bytes_.data(), bytes);
    if (call_.returned) *call_.returned = bytes;
  }

 private:
  const ControlCall& call_;
  std::vector<uint8_t> bytes_;
};

// A caller's buffer that the I/O manager cannot touch.
inline bool BuffersUnusable(const ControlCall& call) {
  return (!call.in && call.inSize) || (!call.out && call.outSize);
}

}  // namespace sim
