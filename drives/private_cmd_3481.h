// The command set of controller kinds 1 (a SATA controller), 2 and 6 (NVMe controllers): the
// device check, the firmware update from a package (entry choice, code images, checks, the
// reported revision) and the private-data read the kind-1 update needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "drives/private_cmd.h"

struct FwPackageEntry;

class CPrivateCMD3481 : public CPrivateCmd {
 public:
  // The probe's object: the update takes the kind from the port type.
  CPrivateCMD3481() = default;
  // The recovery's object, for one kind.
  explicit CPrivateCMD3481(uint8_t kind) : kind_(kind) {}

  // Access modes 0 and 1: kind 1; the NVMe-side modes: kinds 2 and 6. Writes the ITS variant
  // byte of a kind-1 drive into the record.
  static bool IsRightDevice(DiskRecord& record, uint8_t* kind, DeviceRef dev);

  uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                   ProgressTarget* window, int driveNumber) override;
  // The sector-copy recovery of family W64 (the object of kind 6) or T8 (kind 1): nonzero when
  // the run ended without error, also when stopped; 0 with the reason in GetErrorText.
  int32_t DataRecover(const wchar_t* entryPath, const wchar_t* entryName, const DiskRecord& source,
                      const DiskRecord& target, uint32_t rwCheck, ProgressTarget* window) override;
  void Stop() override { running_.store(0); }
  int32_t IsRunning() override { return running_.load(); }
  std::wstring GetErrorText() override { return errorText_; }

  // One code image (index 0 to 3) in pieces, checked afterwards: 0 done, 5 failed.
  static uint8_t WriteUpdateCode(uint32_t length, const uint8_t* image, DeviceRef dev, int index);
  // Sets the 8-character revision the drive reports: 1 done, 0 failed.
  static int ModifyFwRever(const char* revision, DeviceRef dev);
  // Reads the private data of a kind-1 (or kind-2) drive with the flash-parameter sector and
  // tells whether its firmware was built with SPI code: 1 read and understood, 0 not.
  static int ReadPrivateData(const uint8_t flashParam[512], uint8_t* spiFlag, DeviceRef dev);

 private:
  std::wstring errorText_;
  std::atomic<int32_t> running_{0};
  uint8_t kind_ = 0;
};
