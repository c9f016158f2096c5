// The seam for the system's device-tree and volume questions: SetupAPI, the configuration
// manager and the volume-management functions. Production forwards each call to Win32
// (SystemSystemQuery); tests install a simulated machine's tree with InstallSystemQuery. The
// calls keep Win32's contract: a failed SetupAPI or volume call returns false and leaves the
// reason in the thread's last error; the configuration-manager calls return their CR_ code.
#pragma once

#include <cstdint>

namespace platform {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

constexpr bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

using DevInfoSet = void*;  // HDEVINFO
using DevInst = uint32_t;  // DEVINST

// SP_DEVICE_INTERFACE_DATA and SP_DEVINFO_DATA, field for field (the production side holds
// the layouts against the SDK's). `size` is set by the caller to sizeof the structure.
struct DeviceInterfaceData {
  uint32_t size;
  Guid interfaceClass;
  uint32_t flags;
  uintptr_t reserved;
};
struct DevInfoData {
  uint32_t size;
  Guid classGuid;
  DevInst devInst;
  uintptr_t reserved;
};

// DEVPROPKEY.
struct PropertyKey {
  Guid fmtid;
  uint32_t pid;
};

class SystemQuery {
 public:
  virtual ~SystemQuery() = default;

  // SetupDiGetClassDevsW(classGuid, no enumerator, no window, flags); kInvalidDevInfoSet on
  // failure.
  virtual DevInfoSet GetClassDevs(const Guid& classGuid, uint32_t flags) = 0;
  virtual bool DestroyDeviceInfoList(DevInfoSet set) = 0;
  // SetupDiEnumDeviceInterfaces over all devices of the set.
  virtual bool EnumDeviceInterfaces(DevInfoSet set, const Guid& interfaceClass, uint32_t index,
                                    DeviceInterfaceData* iface) = 0;
  // SetupDiGetDeviceInterfaceDetailW. requiredChars receives the path's length with its
  // terminator; with a capacity too small for it the call fails with ERROR_INSUFFICIENT_BUFFER
  // (the size query). device may be null.
  virtual bool GetDeviceInterfaceDetail(DevInfoSet set, const DeviceInterfaceData& iface,
                                        wchar_t* path, uint32_t capacity, uint32_t* requiredChars,
                                        DevInfoData* device) = 0;
  // SetupDiGetDeviceRegistryPropertyW (SPDRP_ property codes).
  virtual bool GetDeviceRegistryProperty(DevInfoSet set, const DevInfoData& device,
                                         uint32_t property, uint32_t* type, void* buffer,
                                         uint32_t size, uint32_t* required) = 0;
  // SetupDiEnumDeviceInfo.
  virtual bool EnumDeviceInfo(DevInfoSet set, uint32_t index, DevInfoData* device) = 0;
  // SetupDiGetDevicePropertyW, looked up in "Setupapi.dll" at run time.
  virtual bool GetDeviceProperty(DevInfoSet set, const DevInfoData& device, const PropertyKey& key,
                                 uint32_t* type, void* buffer, uint32_t size,
                                 uint32_t* required) = 0;

  // CM_Get_DevNode_Registry_PropertyW (CM_DRP_ property codes); length in bytes, in and out.
  virtual uint32_t GetDevNodeRegistryProperty(DevInst dev, uint32_t property, uint32_t* type,
                                              void* buffer, uint32_t* length) = 0;
  // CM_Get_Device_IDW; capacity in characters.
  virtual uint32_t GetDeviceId(DevInst dev, wchar_t* buffer, uint32_t capacity) = 0;
  // CM_Get_Parent.
  virtual uint32_t GetParent(DevInst* parent, DevInst dev) = 0;

  // GetVolumePathNamesForVolumeNameW: the volume's mount paths as a double-terminated list.
  virtual bool VolumePathNames(const wchar_t* volumeName, wchar_t* names, uint32_t capacity,
                               uint32_t* returned) = 0;
  // GetDriveTypeW.
  virtual uint32_t DriveTypeOf(const wchar_t* root) = 0;
  // GetDiskFreeSpaceW.
  virtual bool DiskFreeSpace(const wchar_t* root, uint32_t* sectorsPerCluster,
                             uint32_t* bytesPerSector, uint32_t* freeClusters,
                             uint32_t* totalClusters) = 0;
  // GetDiskFreeSpaceExW.
  virtual bool DiskFreeSpaceEx(const wchar_t* root, uint64_t* availableToCaller,
                               uint64_t* totalBytes, uint64_t* totalFreeBytes) = 0;
  // GetVolumeInformationW, asking for the file-system name only.
  virtual bool VolumeFileSystem(const wchar_t* root, wchar_t* fileSystem, uint32_t capacity) = 0;
  // GetSystemDirectoryW: the length copied, or the size needed when capacity is too small,
  // 0 on failure.
  virtual uint32_t SystemDirectory(wchar_t* buffer, uint32_t capacity) = 0;
};

inline DevInfoSet const kInvalidDevInfoSet =
    reinterpret_cast<DevInfoSet>(static_cast<intptr_t>(-1));

// The system query in force; the system's unless a test installed another.
SystemQuery& Query();
// Installs query (null restores the system's); returns the one it replaces.
SystemQuery* InstallSystemQuery(SystemQuery* query);
// The production implementation, forwarding to Win32.
SystemQuery& SystemSystemQuery();

}  // namespace platform
