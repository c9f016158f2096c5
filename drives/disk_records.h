// The disk records every page and drive operation works on: one per physical disk, the
// maker's drives first, in a fixed array of kMaxDisks slots that the main window owns.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

class CPrivateCmd;

constexpr int kMaxDisks = 16;
constexpr int kMaxVolumes = 32;

struct VolumeRecord {
  wchar_t driveLetter = 0;
  wchar_t fileSystem[9] = {};  // longer names are cut to fit
  uint32_t bytesPerSector = 0;
  uint64_t totalSectors = 0;  // in sectors of bytesPerSector
  uint64_t freeSectors = 0;
  uint32_t systemVolume = 0;
};

struct DiskRecord {
  uint32_t supported = 0;   // a vendor command set matched (set by the probe)
  int32_t driveNumber = 0;  // N of \\.\PHYSICALDRIVEN
  char firmware[9] = {};
  char serial[21] = {};
  char model[41] = {};
  uint64_t capacity = 0;  // 512-byte sectors
  VolumeRecord* volumes[kMaxVolumes] = {};
  CPrivateCmd* command = nullptr;  // owned; null when no command set matched
  uint8_t controllerKind = 0;
  uint8_t accessMode = 0;
  wchar_t devicePath[260] = {};  // the storage adapter's interface path
  wchar_t transferMode[16] = {};
  wchar_t supportedMode[16] = {};
  uint32_t containsSystem = 0;
  uint32_t securitySupported = 0;
  uint32_t enhancedEraseSupported = 0;
  uint32_t securityFrozen = 0;
  uint32_t securityLocked = 0;
  uint32_t securityEnabled = 0;
  uint16_t normalEraseTime = 0;    // identify word 89
  uint16_t enhancedEraseTime = 0;  // identify word 90
  uint32_t smartEnabled = 0;
  uint8_t itsVariant = 0;
};

using DiskArray = DiskRecord* [kMaxDisks];

// Rebuilds the array from the machine's disks; always 1.
int PhyDisk(DiskArray& disks);
// Frees every record with its volumes and command object and clears the slots.
void FreeDiskList(DiskArray& disks);
// "\\.\PHYSICALDRIVE<n>" and "\\.\X:" for reading and writing, shared; invalid on failure.
DevHandle OpenPhysicalDrive(int n);
DevHandle OpenVolume(wchar_t letter);
