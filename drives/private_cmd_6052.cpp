/*
 * Recognises a drive by a fixed code at the start of the text its vendor read returns, compared
 * without regard to ASCII case. IsRightDevice first rules out the refused access modes, then calls
 * ReadModelText up to three times, and the first read that succeeds decides the answer.
 */
#include "drives/private_cmd_6052.h"

#include <cstring>

#include "drivelib/ata_transport.h"
#include "platform/device_io.h"

namespace {

constexpr uint8_t kVendorRead = 0xFC;
constexpr uint16_t kModelTextCode = 0x00A1;
constexpr uint16_t kSectors = 2;
constexpr uint8_t kFromDrive = 2;
constexpr uint16_t kSatFeatures = 0xD0;
constexpr uint8_t kSatDevice = 0xE0;
constexpr uint8_t kTimeout = 10;
constexpr uint32_t kTries = 4;
constexpr int kReads = 3;
constexpr uint32_t kRetryPauseMs = 10;
constexpr char kModelCode[] = "RV6052";
constexpr size_t kModelCodeLength = 6;

// The access modes the kind-3 controller is never reached in.
constexpr uint8_t kRefusedModes[] = {MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C, MODE_BRIDGE_B,
                                     MODE_BRIDGE_A};

bool SameIgnoringCase(const uint8_t* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(static_cast<uint8_t>(b[i]))) return false;
  }
  return true;
}

}  // namespace

int CPrivateCMD6052::ReadModelText(uint8_t* out, DeviceRef dev) {
  uint8_t buffer[1024] = {};
  // Both branches send the same command, code and sector count; the access mode only selects the
  // transport that carries them.
  const int result = AccessModeOf(dev.portType) == MODE_SAT
                         ? SatCommand(dev.handle, kVendorRead, kModelTextCode, 0, buffer, kSectors,
                                      kFromDrive, kSatFeatures, kSatDevice, kTimeout, kTries)
                         : AtaPtCommand(dev.handle, kVendorRead, kModelTextCode, 0, buffer,
                                        kSectors, kFromDrive, 0, 0, kTimeout, kTries);
  // The text lies in the second of the two sectors. After a failed read out keeps what the caller
  // put there.
  if (result) std::memcpy(out, buffer + 512, 512);
  return result;
}

bool CPrivateCMD6052::IsRightDevice(DeviceRef dev) {
  const uint8_t mode = AccessModeOf(dev.portType);
  for (uint8_t refused : kRefusedModes)
    if (mode == refused) return false;
  for (int read = 0; read < kReads; ++read) {
    uint8_t text[512] = {};
    // A different text ends the check at once, since only a failed read is worth repeating.
    if (ReadModelText(text, dev)) return SameIgnoringCase(text, kModelCode, kModelCodeLength);
    platform::Pause(kRetryPauseMs);
  }
  return false;
}
