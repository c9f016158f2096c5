// Test bytes that end right at an inaccessible page: a read past the end faults at once
// instead of going unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace uikit_test {

class GuardedBuffer {
 public:
  GuardedBuffer(const uint8_t* bytes, size_t size);
  explicit GuardedBuffer(const std::vector<uint8_t>& bytes)
      : GuardedBuffer(bytes.data(), bytes.size()) {}
  explicit GuardedBuffer(std::string_view bytes)
      : GuardedBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* region_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace uikit_test
