// The simulated machine's device tree: storage adapters, disk and volume interfaces and the
// device nodes between them, answering the SetupAPI, configuration-manager and volume queries
// in place of the system (platform::SystemQuery). Disks are added to the machine first
// (AddSataDisk, AddNvmeDisk) and then placed in the tree. Requests on the tree's interface
// paths (opens, the device-number, geometry and adapter-property controls) go through the
// machine and its journal like every other request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_query.h"

namespace sim {

struct MachineState;

// The PCI Express link properties of an adapter: generation codes and lane counts.
struct PcieLink {
  uint8_t maxSpeed = 0;
  uint8_t maxWidth = 0;
  uint8_t currentSpeed = 0;
  uint8_t currentWidth = 0;
};

struct AdapterSetup {
  std::wstring interfacePath;            // storage-port interface; empty: the adapter offers none
  uint8_t busType = 11;                  // STORAGE_BUS_TYPE: 7 USB, 8 RAID, 11 SATA, 17 NVMe
  std::optional<std::wstring> location;  // location information; none: the property is missing
  std::wstring driverKey;                // empty: the node has no driver key
  std::wstring instanceId;
  std::optional<PcieLink> link;  // none: the link properties are missing
  bool present = true;
};

struct DiskPlacement {
  int adapter = -1;            // AddAdapter's index; -1: the disk hangs under no adapter
  std::wstring interfacePath;  // the disk interface
  uint64_t capacityBytes = 0;  // what the geometry reports; 0: the drive's own capacity
  int hops = 0;                // device nodes between the disk and its adapter (a USB storage
                               // function, a RAID array), none with a matching driver key
};

struct VolumeSetup {
  std::wstring interfacePath;
  std::vector<std::wstring> mountPaths;  // "X:\", folders such as "C:\mnt\x\", or none
  std::wstring fileSystem = L"NTFS";
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 8;
  uint32_t totalClusters = 0x00100000;
  uint32_t freeClusters = 0x00080000;
  uint32_t driveType = 3;  // GetDriveTypeW: 2 removable, 3 fixed, 5 optical
  std::vector<int> disks;  // the disks it lies on; the first answers its
                           // device-number query
};

class DeviceTree final : public platform::SystemQuery {
 public:
  explicit DeviceTree(MachineState& machine);

  // Returns the adapter's index for DiskPlacement.
  int AddAdapter(const AdapterSetup& adapter);
  void PlaceDisk(int number, const DiskPlacement& placement);
  // A volume with a "X:\" mount path also answers at "\\.\X:".
  void AddVolume(const VolumeSetup& volume);
  void SetSystemDirectory(const std::wstring& directory);  // "C:\Windows\system32" by default
  // The volume GUID name the tree gave the n-th volume ("\\?\Volume{...}\").
  std::wstring VolumeName(size_t n) const;

  // platform::SystemQuery.
  platform::DevInfoSet GetClassDevs(const platform::Guid& classGuid, uint32_t flags) override;
  bool DestroyDeviceInfoList(platform::DevInfoSet set) override;
  bool EnumDeviceInterfaces(platform::DevInfoSet set, const platform::Guid& interfaceClass,
                            uint32_t index, platform::DeviceInterfaceData* iface) override;
  bool GetDeviceInterfaceDetail(platform::DevInfoSet set,
                                const platform::DeviceInterfaceData& iface, wchar_t* path,
                                uint32_t capacity, uint32_t* requiredChars,
                                platform::DevInfoData* device) override;
  bool GetDeviceRegistryProperty(platform::DevInfoSet set, const platform::DevInfoData& device,
                                 uint32_t property, uint32_t* type, void* buffer, uint32_t size,
                                 uint32_t* required) override;
  bool EnumDeviceInfo(platform::DevInfoSet set, uint32_t index,
                      platform::DevInfoData* device) override;
  bool GetDeviceProperty(platform::DevInfoSet set, const platform::DevInfoData& device,
                         const platform::PropertyKey& key, uint32_t* type, void* buffer,
                         uint32_t size, uint32_t* required) override;
  uint32_t GetDevNodeRegistryProperty(platform::DevInst dev, uint32_t property, uint32_t* type,
                                      void* buffer, uint32_t* length) override;
  uint32_t GetDeviceId(platform::DevInst dev, wchar_t* buffer, uint32_t capacity) override;
  uint32_t GetParent(platform::DevInst* parent, platform::DevInst dev) override;
  bool VolumePathNames(const wchar_t* volumeName, wchar_t* names, uint32_t capacity,
                       uint32_t* returned) override;
  uint32_t DriveTypeOf(const wchar_t* root) override;
  bool DiskFreeSpace(const wchar_t* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                     uint32_t* freeClusters, uint32_t* totalClusters) override;
  bool DiskFreeSpaceEx(const wchar_t* root, uint64_t* availableToCaller, uint64_t* totalBytes,
                       uint64_t* totalFreeBytes) override;
  bool VolumeFileSystem(const wchar_t* root, wchar_t* fileSystem, uint32_t capacity) override;
  uint32_t SystemDirectory(wchar_t* buffer, uint32_t capacity) override;

 private:
  MachineState& m_;
};

}  // namespace sim
