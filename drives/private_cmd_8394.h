// The command set of controller kind 14 (an NVMe controller on every NVMe-side transport): the
// device check and the firmware update from a package in one pass, or in two when the first
// image leaves the drive at a version a later entry of the package completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "drives/private_cmd.h"

class CPrivateCMD8394 : public CPrivateCmd {
 public:
  // On success writes kind 14 into the record.
  static bool IsRightDevice(DeviceRef dev, DiskRecord& record);

  uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                   ProgressTarget* window, int driveNumber) override;
  // The map-based recovery is not built: it fails with an error text.
  int32_t DataRecover(const wchar_t* entryPath, const wchar_t* entryName, const DiskRecord& source,
                      const DiskRecord& target, uint32_t rwCheck, ProgressTarget* window) override;
  void Stop() override { running_.store(0); }
  int32_t IsRunning() override { return running_.load(); }
  std::wstring GetErrorText() override { return errorText_; }

  // The vendor code write in 16 KiB pieces and the update status after them: 1 done, 0 failed
  // with the reason in errorText (260 characters).
  static int WriteUpdateCode(char errorText[260], DeviceRef dev, const uint8_t* image,
                             uint32_t length);

 private:
  std::wstring errorText_;
  std::atomic<int32_t> running_{0};
};
