// Disk-level helpers used before a disk is commanded or overwritten.
#pragma once

#include <cstdint>

#include "platform/unique_handle.h"

// Deletes the disk's partition layout and has the system re-read its properties. Returns 0, or
// the system error code of the first control that failed; then the failure is logged and disk
// is closed (reset), so the caller cannot use or close it again.
uint32_t CleanDisk(platform::UniqueHandle& disk);

// Reads sector 0 of "\\.\PhysicalDrive<n>" once to wake the disk; failures are ignored, a
// negative number does nothing.
void TouchDisk(int driveNumber);
