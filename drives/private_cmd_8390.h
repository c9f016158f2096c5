// The command set of controller kinds 10, 11 and 12 (NVMe controllers on every NVMe-side
// transport): the device check and the firmware update from a package, with the image cipher
// step of kind 10 and the vendor code write.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "drives/private_cmd.h"

// The setting that holds the 12-character image key text of kind 10, and its value when the
// settings do not name one.
inline constexpr char kImageKeyName8390[] = "RV8390ImageKey";
inline constexpr char kDefaultImageKey8390[] = "qarvent_7319";

class CPrivateCMD8390 : public CPrivateCmd {
 public:
  // On success writes the kind it recognised into the record.
  static bool IsRightDevice(DeviceRef dev, DiskRecord& record);

  uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                   ProgressTarget* window, int driveNumber) override;
  // The sector-copy recovery of family W310 (a source behind USB bridge B or C): nonzero when
  // the run ended without error, also when stopped; 0 with the reason in GetErrorText.
  int32_t DataRecover(const wchar_t* entryPath, const wchar_t* entryName, const DiskRecord& source,
                      const DiskRecord& target, uint32_t rwCheck, ProgressTarget* window) override;
  void Stop() override { running_.store(0); }
  int32_t IsRunning() override { return running_.load(); }
  std::wstring GetErrorText() override { return errorText_; }

  // The vendor code write: 1 done, 0 failed with the reason in errorText (260 characters).
  static int WriteUpdateCode(char errorText[260], DeviceRef dev, const uint8_t* image,
                             uint32_t length);
  // Kind 10's image step: enciphers a plain ("CMFG") image for a drive that takes enciphered
  // ones, deciphers any other image for a drive that does not; whole 8-byte blocks only.
  static void PrepareImage(uint8_t* image, uint32_t length, bool driveTakesEnciphered);
  // The drive's version (as in "V1.5.0.0") asks for enciphered images from 1.5 on.
  static bool TakesEncipheredImages(const std::string& version);

 private:
  std::wstring errorText_;
  std::atomic<int32_t> running_{0};
};
