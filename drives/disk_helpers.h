// Disk-level helpers used before a disk is commanded or overwritten.
#pragma once

#include <cstdint>

#include "platform/unique_handle.h"

struct DiskRecord;

// Deletes the disk's partition layout and has the system re-read its properties. Returns 0, or
// the system error code of the first control that failed; then the failure is logged and disk
// is closed (reset), so the caller cannot use or close it again.
uint32_t CleanDisk(platform::UniqueHandle& disk);

// Reads sector 0 of "\\.\PhysicalDrive<n>" once to wake the disk; failures are ignored, a
// negative number does nothing.
void TouchDisk(int driveNumber);

// True when the path lies on one of the disk's volumes, found by its drive letter ("C:\...",
// also behind "\\?\"; any letter case). A path without a drive letter (a network path) lies on
// no local disk. What a disk must not be overwritten for: the system volume, the program's
// folder, the temporary folder.
bool DiskHoldsPath(const DiskRecord& disk, const wchar_t* path);
