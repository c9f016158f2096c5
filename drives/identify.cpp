#include "drives/identify.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "drivelib/dispatch.h"
#include "drivelib/text_format.h"
#include "drivelib/byte_order.h"
#include "drives/device_lists.h"
#include "drives/disk_helpers.h"
#include "drives/disk_records.h"
#include "drives/run_log.h"
#include "platform/system_query.h"
#include "platform/unique_handle.h"

namespace {

constexpr uint32_t kNvmeIdentifySize = 4096;
// Every identify buffer holds the largest answer, whatever mode the reference names: an
// NVMe-side mode writes a 4096-byte page where the ATA modes write 512 bytes.
constexpr uint32_t kIdentifyBufferSize = kNvmeIdentifySize;
constexpr uint32_t kIdentifyController = 1;  // CNS
constexpr uint32_t kNamespaceNone = 0;

// ATA identify words (two bytes each, little-endian).
constexpr int kWordSerial = 10, kSerialWords = 10;
constexpr int kWordFirmware = 23, kFirmwareWords = 4;
constexpr int kWordModel = 27, kModelWords = 20;
constexpr int kWordLba28 = 60;  // words 60-61
constexpr int kWordSataCapabilities = 76;
constexpr int kWordSataCurrentSpeed = 77;
constexpr int kWordFeatureSets = 83;
constexpr uint16_t kFeature48BitAddress = 1u << 10;
constexpr int kWordFeaturesEnabled = 85;
constexpr int kWordEraseTime = 89;
constexpr int kWordEnhancedEraseTime = 90;
constexpr int kWordMaxLba = 100;
constexpr int kWordSecurity = 128;

// NVMe identify controller: byte ranges of the three strings.
constexpr size_t kNvmeSerialOffset = 4, kNvmeSerialLength = 20;
constexpr size_t kNvmeModelOffset = 24, kNvmeModelLength = 40;
constexpr size_t kNvmeFirmwareOffset = 64, kNvmeFirmwareLength = 8;

// Link texts of the SATA identify words, best first.
struct LinkTextRow {
  uint16_t mask;  // every bit of it set
  const wchar_t* text;
};
constexpr LinkTextRow kCurrentSpeedTexts[] = {
    {0x0006, L"SATA3(600)"},
    {0x0004, L"SATA2(300)"},
    {0x0002, L"SATA(150)"},
};
constexpr LinkTextRow kSupportedSpeedTexts[] = {
    {0x0008, L"SATA3(600)"},
    {0x0004, L"SATA2(300)"},
    {0x0002, L"SATA1(150)"},
};
constexpr wchar_t kUnknownLink[] = L"Unknown";

const wchar_t* LinkText(const LinkTextRow* rows, size_t count, uint16_t word) {
  for (size_t i = 0; i < count; ++i)
    if ((word & rows[i].mask) == rows[i].mask) return rows[i].text;
  return kUnknownLink;
}

// Security word 128: bit of each record flag.
struct SecurityBit {
  int bit;
  uint32_t DiskRecord::*flag;
};
constexpr SecurityBit kSecurityBits[] = {
    {0, &DiskRecord::securitySupported},      {1, &DiskRecord::securityEnabled},
    {2, &DiskRecord::securityLocked},         {3, &DiskRecord::securityFrozen},
    {5, &DiskRecord::enhancedEraseSupported},
};

// SCSI adapter setup class, and the PCI device property set with the link property numbers.
constexpr platform::Guid kScsiAdapterClass = {
    0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr platform::Guid kPciDeviceProperties = {
    0x3AB22E31, 0x8264, 0x4B4E, {0x9A, 0xF5, 0xA8, 0xD2, 0xD8, 0xE3, 0x3E, 0x62}};
constexpr uint32_t kCurrentLinkSpeed = 9, kCurrentLinkWidth = 10;
constexpr uint32_t kMaxLinkSpeed = 11, kMaxLinkWidth = 12;
constexpr uint32_t kPropertyBufferSize = 1024;
constexpr uint32_t kDeviceIdChars = 260;

// DISK_GEOMETRY_EX: the disk size follows the 24-byte geometry.
constexpr uint32_t kGeometryExSize = 40;
constexpr size_t kDiskSizeOffset = 24;
static_assert(sizeof(DISK_GEOMETRY_EX) == kGeometryExSize);
static_assert(offsetof(DISK_GEOMETRY_EX, DiskSize) == kDiskSizeOffset);

constexpr size_t kLinkTextChars = sizeof(DiskRecord::transferMode) / sizeof(wchar_t);

uint16_t Word(const uint8_t* page, int n) { return GetLe16(page + 2 * n); }

// The sector count of words 100-103; a drive that does not report 48-bit addressing (word 83
// bit 10 clear, or those words 0) has its 28-bit count in words 60-61.
uint64_t AtaCapacity(const uint8_t* page) {
  uint64_t lba48 = GetLe64(page + 2 * kWordMaxLba);
  if ((Word(page, kWordFeatureSets) & kFeature48BitAddress) && lba48 != 0) return lba48;
  return GetLe32(page + 2 * kWordLba28);
}

bool IsBlank(char c) { return c == ' '; }

// Copies length bytes of text into field (length + 1 bytes), trims blanks at both ends.
void CopyTrimmed(char* field, const uint8_t* text, size_t length) {
  std::memcpy(field, text, length);
  field[length] = '\0';
  size_t end = std::strlen(field);
  while (end > 0 && IsBlank(field[end - 1])) --end;
  field[end] = '\0';
  size_t start = 0;
  while (field[start] && IsBlank(field[start])) ++start;
  if (start) std::memmove(field, field + start, end - start + 1);
}

// An ATA string: the two bytes of each word swapped.
void CopyAtaString(char* field, const uint8_t* page, int firstWord, int words) {
  uint8_t text[2 * kModelWords];
  for (int w = 0; w < words; ++w) {
    text[2 * w] = page[2 * (firstWord + w) + 1];
    text[2 * w + 1] = page[2 * (firstWord + w)];
  }
  CopyTrimmed(field, text, static_cast<size_t>(2 * words));
}

void SetAccessMode(DiskRecord& record, DeviceRef& dev, uint8_t mode) {
  record.accessMode = mode;
  dev.portType = MakePortType(mode, ControllerKindOf(dev.portType));
}

// Closes the reference's handle, then puts the one that open gives into both fields.
template <typename Open>
void ReplaceHandle(DeviceRef& dev, Open open) {
  if (!platform::IsNoHandle(dev.handle)) platform::CloseDevice(dev.handle);
  dev.handle = dev.handle2 = open();
}

DevHandle OpenAdapterPath(const DiskRecord& record) {
  return platform::OpenDevice(record.devicePath, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL);
}

int LastErrorCode() { return static_cast<int>(GetLastError()); }

// The disk size from IOCTL_DISK_GET_DRIVE_GEOMETRY_EX in 512-byte sectors; 0 when unknown.
uint64_t CapacityFromGeometry(int driveNumber) {
  platform::UniqueHandle disk(OpenPhysicalDrive(driveNumber));
  if (!disk) return 0;
  uint8_t answer[kGeometryExSize] = {};
  uint32_t returned = 0;
  if (!platform::DeviceControl(disk.Get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, answer,
                               sizeof answer, &returned)) {
    return 0;
  }
  return GetLe64(answer + kDiskSizeOffset) / 512;
}

// The first byte of a PCI link property; 0 when it cannot be read.
int LinkProperty(platform::DevInfoSet set, const platform::DevInfoData& device, uint32_t pid) {
  uint8_t value[kPropertyBufferSize] = {};
  uint32_t type = 0, required = 0;
  if (!platform::Query().GetDeviceProperty(set, device, {kPciDeviceProperties, pid}, &type, value,
                                           sizeof value, &required)) {
    return 0;
  }
  return value[0];
}

}  // namespace

int IdentifySataDisk(DeviceRef& dev, DiskRecord& record) {
  alignas(16) uint8_t page[kIdentifyBufferSize] = {};
  if (!IdentifyByPort(dev, page, kIdentifyController, kNamespaceNone)) {
    int error = LastErrorCode();
    LogMessage(LOG_ERROR, "IdentifySataDisk first %d error, errcode=%d, Bustype=%d\n",
               record.driveNumber, error, AccessModeOf(dev.portType));
    SetAccessMode(record, dev, MODE_SAT);
    if (!IdentifyByPort(dev, page, kIdentifyController, kNamespaceNone)) {
      error = LastErrorCode();
      LogMessage(LOG_ERROR, "IdentifySataDisk second %d error, errcode=%d, Bustype=%d\n",
                 record.driveNumber, error, MODE_SAT);
      SetAccessMode(record, dev, MODE_ATA);
      if (!IdentifyByPort(dev, page, kIdentifyController, kNamespaceNone)) {
        error = LastErrorCode();
        LogMessage(LOG_ERROR, "IdentifySataDisk third %d error, errcode=%d, Bustype=%d\n",
                   record.driveNumber, error, MODE_ATA);
        SetLastError(static_cast<uint32_t>(error));  // for the caller's own message
        return 0;
      }
    }
  }
  LogMessage(LOG_DETAIL, "Physcialdrive%d Bus type = %d\n", record.driveNumber, record.accessMode);

  CopyAtaString(record.firmware, page, kWordFirmware, kFirmwareWords);
  CopyAtaString(record.model, page, kWordModel, kModelWords);
  CopyAtaString(record.serial, page, kWordSerial, kSerialWords);
  record.capacity = AtaCapacity(page);
  CopyBounded(record.transferMode, LinkText(kCurrentSpeedTexts, std::size(kCurrentSpeedTexts),
                                            Word(page, kWordSataCurrentSpeed)));
  CopyBounded(record.supportedMode, LinkText(kSupportedSpeedTexts, std::size(kSupportedSpeedTexts),
                                             Word(page, kWordSataCapabilities)));
  uint16_t security = Word(page, kWordSecurity);
  for (const SecurityBit& b : kSecurityBits) record.*b.flag = (security >> b.bit) & 1;
  record.normalEraseTime = Word(page, kWordEraseTime);
  record.enhancedEraseTime = Word(page, kWordEnhancedEraseTime);
  record.smartEnabled = Word(page, kWordFeaturesEnabled) & 1;
  return 1;
}

int IdentifyDisk(DeviceRef& dev, DiskRecord& record, const wchar_t* adapterId) {
  alignas(16) uint8_t page[kIdentifyBufferSize] = {};
  int ok = IdentifyByPort(dev, page, kIdentifyController, kNamespaceNone);
  for (uint8_t mode : {MODE_BRIDGE_B, MODE_BRIDGE_A}) {
    if (ok) break;
    SetAccessMode(record, dev, mode);
    ok = IdentifyByPort(dev, page, kIdentifyController, kNamespaceNone);
  }
  // Last, through the adapter's own path, opened afresh for each try.
  for (uint8_t mode : {MODE_NVME_MINI, MODE_BRIDGE_C}) {
    if (ok) break;
    SetAccessMode(record, dev, mode);
    ReplaceHandle(dev, [&] { return OpenAdapterPath(record); });
    ok = IdentifyByPort(dev, page, kIdentifyController, kNamespaceNone);
  }
  if (!ok) {
    uint32_t error = GetLastError();
    LogMessage(LOG_DETAIL, "Identify data error, errcode = %d\n", static_cast<int>(error));
    SetLastError(error);  // for the caller's own message
    return 0;
  }

  CopyTrimmed(record.firmware, page + kNvmeFirmwareOffset, kNvmeFirmwareLength);
  CopyTrimmed(record.model, page + kNvmeModelOffset, kNvmeModelLength);
  CopyTrimmed(record.serial, page + kNvmeSerialOffset, kNvmeSerialLength);
  record.capacity = CapacityFromGeometry(record.driveNumber);

  std::wstring transfer, supported;
  if (record.accessMode == MODE_NVME || record.accessMode == MODE_NVME_MINI) {
    PcieLinkInfo link = GetPcieLinkInfo(adapterId);
    FormatLinkText(transfer, supported, link.maxSpeed, link.maxWidth, link.currentSpeed,
                   link.currentWidth);
  }
  CopyBounded(record.transferMode, kLinkTextChars, transfer.c_str());
  CopyBounded(record.supportedMode, kLinkTextChars, supported.c_str());
  return 1;
}

// The three or four transports the adapter's bus suggests are tried in order. A SATA disk
// behind a bridge that passes neither SAT nor ATA goes through IdentifyDisk's NVMe-side chain
// three times, starting at bridge C, B and A; the later starts go through whatever handle the
// earlier chain left, the adapter path, where a bridge may answer when the disk path does not.
int IdentifyByMode(DiskRecord& record, DeviceRef& dev, const wchar_t* adapterId) {
  int ok = 1;
  switch (record.accessMode) {
    case MODE_SAT:
    case MODE_ATA:
      ok = IdentifySataDisk(dev, record);
      for (uint8_t start : {MODE_BRIDGE_C, MODE_BRIDGE_B, MODE_BRIDGE_A}) {
        if (ok) break;
        SetAccessMode(record, dev, start);
        ok = IdentifyDisk(dev, record, adapterId);
      }
      if (!ok) {
        LogMessage(LOG_ERROR, "Identify(SATA) data for phydrive%d error, errcode=%d\n",
                   record.driveNumber, LastErrorCode());
        return 0;
      }
      break;
    case MODE_NVME:
      SetAccessMode(record, dev, MODE_NVME);
      TouchDisk(record.driveNumber);
      ok = IdentifyDisk(dev, record, adapterId);
      if (!ok) {
        LogMessage(LOG_ERROR, "Identify(SATA) data for phydrive%d error, errcode=%d\n",
                   record.driveNumber, LastErrorCode());
        return 0;
      }
      break;
    case MODE_RST:
      SetAccessMode(record, dev, MODE_RST);
      ok = IdentifyDisk(dev, record, adapterId);
      if (!ok) {
        LogMessage(LOG_INFO, "Identify(IRST_SATA).\n");
        SetAccessMode(record, dev, MODE_SAT);
        ReplaceHandle(dev, [&] { return OpenPhysicalDrive(record.driveNumber); });
        ok = IdentifySataDisk(dev, record);
        if (!ok) {
          LogMessage(LOG_ERROR, "Identify data for phydrive%d error, errcode=%d\n",
                     record.driveNumber, LastErrorCode());
          return 0;
        }
      }
      break;
    default:
      break;  // no transport to ask: the disk counts as identified
  }
  LogMessage(LOG_DETAIL, "Physcialdrive%d transmode = %S\n", record.driveNumber,
             record.transferMode);
  LogMessage(LOG_DETAIL, "Physcialdrive%d SupportedMode = %S\n", record.driveNumber,
             record.supportedMode);
  return 1;
}

PcieLinkInfo GetPcieLinkInfo(const wchar_t* adapterId) {
  PcieLinkInfo link;
  platform::SystemQuery& q = platform::Query();
  platform::DevInfoSet set = q.GetClassDevs(kScsiAdapterClass, DIGCF_PRESENT);
  if (set == platform::kInvalidDevInfoSet || set == nullptr) return link;
  platform::DevInfoData device{};
  device.size = sizeof device;
  for (uint32_t index = 0; q.EnumDeviceInfo(set, index, &device); ++index) {
    wchar_t id[kDeviceIdChars + 1] = {};
    if (q.GetDeviceId(device.devInst, id, kDeviceIdChars) != CR_SUCCESS) continue;
    if (!adapterId || std::wcscmp(id, adapterId) != 0) continue;
    link.maxWidth = LinkProperty(set, device, kMaxLinkWidth);
    link.maxSpeed = LinkProperty(set, device, kMaxLinkSpeed);
    link.currentWidth = LinkProperty(set, device, kCurrentLinkWidth);
    link.currentSpeed = LinkProperty(set, device, kCurrentLinkSpeed);
    break;
  }
  q.DestroyDeviceInfoList(set);
  return link;
}

std::wstring FormatPcieLink(int speed, int width) {
  wchar_t text[32];
  FormatWide(text, std::size(text), L"PCIe %d.0 x%d", speed, width);
  return text;
}

void FormatLinkText(std::wstring& transfer, std::wstring& supported, int maxSpeed, int maxWidth,
                    int currentSpeed, int currentWidth) {
  supported = FormatPcieLink(maxSpeed, maxWidth);
  transfer = FormatPcieLink(currentSpeed, currentWidth);
}
