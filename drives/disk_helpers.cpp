/*
 * Prepares disks for commands or overwriting: one function drops a disk's partition layout, one
 * wakes a disk with a single read, and one tells whether a path lies on a disk. CleanDisk works on
 * the caller's handle and closes it on failure, while TouchDisk opens and closes its own.
 * DiskHoldsPath touches no device and relies on the volume records already attached to the disk.
 */
#include "drives/disk_helpers.h"

#include <windows.h>
#include <winioctl.h>

#include <cwchar>
#include <cwctype>

#include "drivelib/text_format.h"
#include "drives/disk_records.h"
#include "drives/run_log.h"

namespace {

constexpr uint32_t kSectorSize = 512;

struct CleanStep {
  uint32_t code;
  const char* failureText;
};

// The order matters: the layout is deleted first, so that the update makes the system read the
// emptied disk.
constexpr CleanStep kCleanSteps[] = {
    {IOCTL_DISK_DELETE_DRIVE_LAYOUT, "Error:%d CleanDisk(IOCTL_DISK_DELETE_DRIVE_LAYOUT) error"},
    {IOCTL_DISK_UPDATE_PROPERTIES, "Error:%d CleanDisk(IOCTL_DISK_UPDATE_PROPERTIES) error"},
};

}  // namespace

uint32_t CleanDisk(platform::UniqueHandle& disk) {
  for (const CleanStep& step : kCleanSteps) {
    uint32_t returned = 0;
    if (platform::DeviceControl(disk.Get(), step.code, nullptr, 0, nullptr, 0, &returned)) {
      continue;
    }
    // The code is saved at once, because logging and closing the handle can overwrite the thread's
    // last error.
    uint32_t error = GetLastError();
    // 0 must keep meaning "both succeeded": the caller's handle is gone from here on.
    if (error == 0) error = ERROR_GEN_FAILURE;
    LogMessage(LOG_ERROR, step.failureText, static_cast<int>(error));
    disk.Reset();
    return error;
  }
  return 0;
}

void TouchDisk(int driveNumber) {
  if (driveNumber < 0) return;
  wchar_t path[64];
  FormatWide(path, 64, L"\\\\.\\PhysicalDrive%d", driveNumber);
  platform::UniqueHandle disk(platform::OpenDevice(
      path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (!disk) return;
  alignas(16) uint8_t sector[kSectorSize];
  uint32_t done = 0;
  platform::ReadDevice(disk.Get(), sector, kSectorSize, &done);
}

bool DiskHoldsPath(const DiskRecord& disk, const wchar_t* path) {
  if (path == nullptr) return false;
  constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
  // "\\?\C:\x" is compared as "C:\x". "\\?\UNC\srv" becomes "UNC\srv", whose second character is
  // not a colon, so it gives false.
  if (wcsncmp(path, kLongPrefix, 4) == 0) path += 4;
  const wchar_t letter = towupper(path[0]);
  if (letter < L'A' || letter > L'Z' || path[1] != L':') return false;
  for (const VolumeRecord* volume : disk.volumes)
    if (volume != nullptr && towupper(volume->driveLetter) == letter) return true;
  return false;
}
