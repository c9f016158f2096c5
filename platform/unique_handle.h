// One owner for a device handle opened through the seam; closes it once.
#pragma once

#include <utility>

#include "platform/device_io.h"

namespace platform {

// Moving leaves the source at kInvalidHandle, so one object at a time closes the handle. Closing
// goes through whichever device I/O is in force at that moment.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, kInvalidHandle)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.h_, kInvalidHandle));
    return *this;
  }
  ~UniqueHandle() { Reset(); }

  Handle Get() const { return h_; }
  bool Valid() const { return !IsNoHandle(h_); }
  explicit operator bool() const { return Valid(); }
  // The caller takes over closing the handle.
  Handle Release() { return std::exchange(h_, kInvalidHandle); }
  void Reset(Handle h = kInvalidHandle) {
    // The old handle is closed before h is stored, so h must not be the handle already held.
    if (!IsNoHandle(h_)) CloseDevice(h_);
    h_ = h;
  }

 private:
  Handle h_ = kInvalidHandle;
};

}  // namespace platform
