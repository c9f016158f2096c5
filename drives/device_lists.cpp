/*
 * Walks the system's device interfaces in three passes and joins the results into lists of
 * adapters, disks and volumes. The passes must run in that order: a disk finds its adapter by
 * climbing the device tree until a driver key equals one in the adapter list, and a volume finds
 * its disk by the device number both report. Texts are copied into fixed fields, so entries keep
 * no pointer into a walk's buffers. An interface set that cannot be opened leaves its list as it
 * was.
 */
#include "drives/device_lists.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <cwchar>
#include <string>
#include <vector>

#include "drivelib/byte_order.h"
#include "platform/system_query.h"
#include "platform/unique_handle.h"

namespace {

using platform::DeviceInterfaceData;
using platform::DevInfoData;
using platform::DevInfoSet;
using platform::DevInst;
using platform::Guid;

constexpr Guid kStoragePortInterface = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr Guid kDiskInterface = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr Guid kVolumeInterface = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

constexpr uint32_t kLocationBytes = 520;
// 88 bytes are 44 wide characters, the length of AdapterListEntry::driverKey. Buffers for the key
// get one element more, so a terminator fits behind a full answer.
constexpr uint32_t kDriverKeyBytes = 88;
constexpr uint32_t kDeviceIdChars = 200;
constexpr uint32_t kPathNamesChars = 260;
// A real device tree is a few levels deep; the bound only keeps a broken one from looping.
constexpr int kMaxClimb = 64;

// STORAGE_DEVICE_NUMBER: device type, device number, partition number.
constexpr uint32_t kDeviceNumberSize = 12;
constexpr size_t kDeviceNumberOffset = 4;
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == kDeviceNumberSize);
static_assert(offsetof(STORAGE_DEVICE_NUMBER, DeviceNumber) == kDeviceNumberOffset);

// An interface set, destroyed with the walk.
class InterfaceSet {
 public:
  InterfaceSet(const Guid& cls, uint32_t flags)
      : set_(platform::Query().GetClassDevs(cls, flags)) {}
  ~InterfaceSet() {
    if (Valid()) platform::Query().DestroyDeviceInfoList(set_);
  }
  InterfaceSet(const InterfaceSet&) = delete;
  InterfaceSet& operator=(const InterfaceSet&) = delete;
  // Both the invalid value and null count as no set; the destructor relies on this to destroy
  // nothing that was not obtained.
  bool Valid() const { return set_ != platform::kInvalidDevInfoSet && set_ != nullptr; }
  DevInfoSet Get() const { return set_; }

 private:
  DevInfoSet set_;
};

bool NextInterface(const InterfaceSet& set, const Guid& cls, uint32_t index,
                   DeviceInterfaceData& iface) {
  // The size field must be set before the call, as the setup API refuses a structure without it.
  // False ends the caller's walk, whether the index ran past the last interface or the call
  // failed.
  iface = {};
  iface.size = sizeof(DeviceInterfaceData);
  return platform::Query().EnumDeviceInterfaces(set.Get(), cls, index, &iface);
}

// The interface's path (asked for its size first) and its device.
bool InterfaceDetail(const InterfaceSet& set, const DeviceInterfaceData& iface,
                     std::vector<wchar_t>& path, DevInfoData& device) {
  uint32_t required = 0;
  // With no buffer the call is expected to fail and report the needed length. A success, another
  // error or a length of 0 gives nothing to allocate by; the zero test also keeps path.back()
  // valid further down.
  if (platform::Query().GetDeviceInterfaceDetail(set.Get(), iface, nullptr, 0, &required,
                                                 nullptr) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || required == 0) {
    return false;
  }
  path.assign(required, L'\0');
  device = {};
  device.size = sizeof(DevInfoData);
  if (!platform::Query().GetDeviceInterfaceDetail(set.Get(), iface, path.data(), required,
                                                  &required, &device)) {
    return false;
  }
  path.back() = L'\0';
  return true;
}

// The device node's driver key; empty when it has none.
void DriverKeyOf(DevInst dev, wchar_t (&key)[kDriverKeyBytes / sizeof(wchar_t) + 1]) {
  key[0] = L'\0';
  // length goes in as a capacity in bytes, one character less than key holds, so the terminator
  // written at index 44 lies behind whatever the query stored.
  uint32_t type = 0, length = kDriverKeyBytes;
  if (platform::Query().GetDevNodeRegistryProperty(dev, CM_DRP_DRIVER, &type, key, &length) !=
      CR_SUCCESS) {
    key[0] = L'\0';
  }
  key[kDriverKeyBytes / sizeof(wchar_t)] = L'\0';
}

// IOCTL_STORAGE_GET_DEVICE_NUMBER on a handle opened just for it; the handle is closed.
bool DeviceNumberOf(platform::UniqueHandle handle, uint32_t& number) {
  uint8_t answer[kDeviceNumberSize] = {};
  uint32_t returned = 0;
  bool ok = platform::DeviceControl(handle.Get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                                    answer, sizeof answer, &returned);
  // number is written on success alone, so callers must test the result before using it.
  if (ok) number = GetLe32(answer + kDeviceNumberOffset);
  return ok;
}

bool IsLetterRoot(const wchar_t* path) {
  return ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && path[2] == L'\\' && path[3] == L'\0';
}

// Of a volume's mount paths, the first drive root ("X:\"); the first path when none is one;
// an empty text when the volume has no mount path.
const wchar_t* ChooseMountPath(const wchar_t* names) {
  // The names lie one after another, each with its own terminator, and an empty one ends the list.
  // For "C:\mnt\x\" followed by "D:\", the first is no drive root, p moves on by 9 + 1 characters,
  // and "D:\" is returned.
  for (const wchar_t* p = names; *p; p += std::wcslen(p) + 1)
    if (IsLetterRoot(p)) return p;
  return names;
}

}  // namespace

void CopyBounded(wchar_t* field, size_t capacity, const wchar_t* text) {
  // With no room even for a terminator nothing is written; capacity - 1 would also wrap around to
  // a huge length.
  if (capacity == 0) return;
  // One place is kept for the terminator: a ten-character text in a field of 9 gives n = 8, and
  // the zero goes to index 8. A null text gives an empty field.
  size_t n = text ? wcsnlen(text, capacity - 1) : 0;
  if (n) std::wmemcpy(field, text, n);
  field[n] = L'\0';
}

DeviceLists::~DeviceLists() { FreeDeviceList(*this); }

void FreeDeviceList(DeviceLists& lists) {
  for (DeviceListEntry* d = lists.disks.head.get(); d; d = d->next.get()) d->volumes.Clear();
  lists.disks.Clear();
  lists.adapters.Clear();
}

// A failed detail query skips that adapter, and one without location information is listed
// with the field empty: ending the walk there would lose every adapter after it.
void EnumStorageAdapters(DeviceLists& lists) {
  InterfaceSet set(kStoragePortInterface, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
  if (!set.Valid()) return;
  DeviceInterfaceData iface;
  std::vector<wchar_t> path;
  for (uint32_t index = 0; NextInterface(set, kStoragePortInterface, index, iface); ++index) {
    DevInfoData device;
    if (!InterfaceDetail(set, iface, path, device)) continue;

    auto entry = std::make_unique<AdapterListEntry>();
    CopyBounded(entry->interfacePath, path.data());

    // The buffer has 261 characters and the query may fill 260 of them, so the last one stays zero
    // and ends the text.
    wchar_t location[kLocationBytes / sizeof(wchar_t) + 1] = {};
    uint32_t type = 0, required = 0;
    if (platform::Query().GetDeviceRegistryProperty(set.Get(), device, SPDRP_LOCATION_INFORMATION,
                                                    &type, location, kLocationBytes, &required))
      CopyBounded(entry->locationInformation, location);

    wchar_t key[kDriverKeyBytes / sizeof(wchar_t) + 1];
    // This key joins the two lists: EnumDiskNumbers compares it with the keys of a disk's
    // ancestors.
    DriverKeyOf(device.devInst, key);
    CopyBounded(entry->driverKey, key);

    wchar_t id[kDeviceIdChars + 1] = {};
    if (platform::Query().GetDeviceId(device.devInst, id, kDeviceIdChars) == CR_SUCCESS)
      CopyBounded(entry->deviceInstanceId, id);

    lists.adapters.Append(std::move(entry));
  }
}

// A disk whose detail or device-number query fails is skipped, not the end of the walk.
void EnumDiskNumbers(DeviceLists& lists) {
  InterfaceSet set(kDiskInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (!set.Valid()) return;
  DeviceInterfaceData iface;
  std::vector<wchar_t> path;
  for (uint32_t index = 0; NextInterface(set, kDiskInterface, index, iface); ++index) {
    DevInfoData device;
    if (!InterfaceDetail(set, iface, path, device)) continue;

    const AdapterListEntry* adapter = nullptr;
    DevInst node = device.devInst, parent = 0;
    // The climb starts at the disk's parent, so the disk's own driver key is not compared. It ends
    // at the nearest ancestor whose key is in the adapter list, when a node has no parent, or
    // after 64 hops; in the last two cases adapter stays null and the disk is still listed, with
    // empty adapter fields.
    for (int hop = 0;
         !adapter && hop < kMaxClimb && platform::Query().GetParent(&parent, node) == CR_SUCCESS;
         ++hop) {
      node = parent;
      wchar_t key[kDriverKeyBytes / sizeof(wchar_t) + 1];
      DriverKeyOf(node, key);
      // An adapter without a driver key is listed with an empty one, so comparing an empty key
      // here could pair the disk with an unrelated adapter. node has already moved up, so the
      // climb goes on from there.
      if (!key[0]) continue;
      for (const AdapterListEntry* a = lists.adapters.head.get(); a; a = a->next.get()) {
        if (std::wcscmp(a->driverKey, key) == 0) {
          adapter = a;
          break;
        }
      }
    }

    // Access 0 is enough for the device number query, so the disk is not opened for reading or
    // writing.
    platform::UniqueHandle disk(
        platform::OpenDevice(path.data(), 0, FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!disk) continue;
    uint32_t number = 0;
    if (!DeviceNumberOf(std::move(disk), number)) continue;

    auto entry = std::make_unique<DeviceListEntry>();
    if (adapter) {
      CopyBounded(entry->adapterPath, adapter->interfacePath);
      CopyBounded(entry->adapterLocation, adapter->locationInformation);
      CopyBounded(entry->adapterDeviceId, adapter->deviceInstanceId);
    }
    entry->driveNumber = static_cast<int32_t>(number);
    lists.disks.Append(std::move(entry));
  }
}

// The letter comes from a drive-root mount path only: a volume mounted in a folder such as
// "C:\mnt\x\" is not drive C.
void EnumVolumes(DeviceLists& lists) {
  InterfaceSet set(kVolumeInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (!set.Valid()) return;
  DeviceInterfaceData iface;
  std::vector<wchar_t> path;
  for (uint32_t index = 0; NextInterface(set, kVolumeInterface, index, iface); ++index) {
    DevInfoData device;
    if (!InterfaceDetail(set, iface, path, device)) continue;

    std::wstring mountPoint(path.data());
    // Windows wants a trailing backslash on the mount point when asked for its volume name.
    mountPoint += L'\\';
    wchar_t volumeName[MAX_PATH + 1] = {};
    wchar_t names[kPathNamesChars + 2] = {};
    uint32_t returned = 0;
    if (!platform::Io().VolumeNameOfMountPoint(mountPoint.c_str(), volumeName, MAX_PATH) ||
        !platform::Query().VolumePathNames(volumeName, names, kPathNamesChars, &returned)) {
      // A failure of either call leaves an empty list, so mount becomes an empty text instead of
      // part of an unfinished answer.
      names[0] = L'\0';
    }
    // ChooseMountPath stops at an empty name, which takes two zeros in a row. The query may fill
    // 260 characters, and these two lie right behind them.
    names[kPathNamesChars] = names[kPathNamesChars + 1] = L'\0';
    const wchar_t* mount = ChooseMountPath(names);
    if (platform::Query().DriveTypeOf(mount) != DRIVE_FIXED) continue;

    platform::UniqueHandle volume(
        platform::OpenDevice(path.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!volume) continue;
    uint32_t number = 0;
    if (!DeviceNumberOf(std::move(volume), number)) continue;

    for (DeviceListEntry* d = lists.disks.head.get(); d; d = d->next.get()) {
      // Negative numbers are ruled out before the cast, as -1 would turn into 0xFFFFFFFF and could
      // equal an unsigned device number. The volume goes to the first disk that matches; without a
      // match it is dropped.
      if (d->driveNumber < 0 || static_cast<uint32_t>(d->driveNumber) != number) continue;
      auto entry = std::make_unique<VolumeListEntry>();
      // A volume without a drive root keeps its entry with letter 0, which AttachVolumes later
      // passes over.
      entry->driveLetter = IsLetterRoot(mount) ? mount[0] : L'\0';
      entry->driveType = DRIVE_FIXED;
      entry->deviceNumber = number;
      CopyBounded(entry->volumePath, path.data());
      d->volumes.Append(std::move(entry));
      break;
    }
  }
}
