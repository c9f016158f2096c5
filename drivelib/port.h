// Shared argument types of the drive command library: port type, access modes, the device
// reference, the direction conventions and the caller's error-text buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/device_io.h"

using DevHandle = platform::Handle;

// Port type: access mode in bits 7:0, controller kind in bits 15:8, the upper half zero.
using PortType = uint32_t;

enum AccessMode : uint8_t {
  MODE_SAT = 0,
  MODE_ATA = 1,
  MODE_NVME = 2,
  MODE_NVME_MINI = 3,
  MODE_BRIDGE_C = 4,
  MODE_NONE = 5,
  MODE_RST = 6,
  MODE_BRIDGE_B = 7,
  MODE_BRIDGE_A = 8,
};

constexpr uint8_t AccessModeOf(PortType port) { return static_cast<uint8_t>(port & 0xFF); }
constexpr uint8_t ControllerKindOf(PortType port) {
  return static_cast<uint8_t>((port >> 8) & 0xFF);
}
constexpr PortType MakePortType(uint8_t mode, uint8_t kind = 0) {
  return static_cast<PortType>(mode) | (static_cast<PortType>(kind) << 8);
}
constexpr bool IsNvmeSideMode(uint8_t mode) {
  return mode == MODE_NVME || mode == MODE_NVME_MINI || mode == MODE_BRIDGE_C || mode == MODE_RST ||
         mode == MODE_BRIDGE_B || mode == MODE_BRIDGE_A;
}

// Device reference: the disk's handle, a second handle (every caller passes the same one),
// the port type and the command sequence counter of the sequence-checked recovery reads.
// Handles are pointer-sized so the 64-bit build keeps them whole.
struct DeviceRef {
  DevHandle handle = nullptr;
  DevHandle handle2 = nullptr;
  PortType portType = 0;
  uint32_t sequence = 0;
};

inline DeviceRef MakeDeviceRef(DevHandle h, PortType port) { return DeviceRef{h, h, port, 0}; }

// Direction values of the by-value operations (device reference by value) and of the
// ATA/SAT transports: 2 is from the drive, any other value to the drive.
constexpr uint8_t DIR_BYPORT_TO_DRIVE = 1;
constexpr uint8_t DIR_BYPORT_FROM_DRIVE = 2;
// Direction values of the device-object operations (device reference by address).
constexpr uint8_t DIR_DEV_TO_DRIVE = 0;
constexpr uint8_t DIR_DEV_FROM_DRIVE = 1;

// The caller's buffer for a failure message. It knows its capacity, so a message never runs
// past it; a default-constructed one (no buffer) drops messages.
class ErrorText {
 public:
  ErrorText() = default;
  ErrorText(char* buffer, size_t capacity)
      : buffer_(capacity ? buffer : nullptr), capacity_(capacity) {}
  template <size_t N>
  ErrorText(char (&buffer)[N]) : ErrorText(buffer, N) {}  // NOLINT: implicit by design

  // Formats with the Microsoft printf rules ("%S" takes a wide string); cuts to the capacity.
  void Print(const char* format, ...) __attribute__((format(ms_printf, 2, 3)));
  bool HasBuffer() const { return buffer_ != nullptr; }
  const char* Text() const { return buffer_ ? buffer_ : ""; }

 private:
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};
