// Identify: settles a disk's access mode by sending IDENTIFY through the mode its adapter
// suggests and, when the disk does not answer, through the other transports in a fixed order;
// fills the record's identity fields and link-speed texts from the answer.
#pragma once

#include <string>

#include "drivelib/port.h"

struct DiskRecord;

// The PCI Express link of an adapter: generation codes (1 = 2.5 GT/s ... 4 = 16 GT/s) and lane
// counts; all 0 when nothing was found.
struct PcieLinkInfo {
  int maxSpeed = 0;
  int maxWidth = 0;
  int currentSpeed = 0;
  int currentWidth = 0;
};

// dev carries the open disk handle in both handle fields and the record's access mode; identify
// may replace both, and the caller closes whatever handle dev holds afterwards. adapterId is
// the device instance ID of the disk's storage adapter (empty when none matched).
int IdentifyByMode(DiskRecord& record, DeviceRef& dev, const wchar_t* adapterId);
// ATA IDENTIFY DEVICE with three tries (as given, then SAT, then native ATA).
int IdentifySataDisk(DeviceRef& dev, DiskRecord& record);
// NVMe identify controller through the NVMe-side transports, falling back to the bridges and
// to the adapter path.
int IdentifyDisk(DeviceRef& dev, DiskRecord& record, const wchar_t* adapterId);

PcieLinkInfo GetPcieLinkInfo(const wchar_t* adapterId);
// "PCIe <speed>.0 x<width>".
std::wstring FormatPcieLink(int speed, int width);
void FormatLinkText(std::wstring& transfer, std::wstring& supported, int maxSpeed, int maxWidth,
                    int currentSpeed, int currentWidth);
