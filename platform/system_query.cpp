/*
 * Answers device-tree and volume questions by passing them to SetupAPI, the configuration manager
 * and the volume functions. The header's plain structures are cast to the SDK's own, which the
 * layout assertions below make possible. Query() picks the installed implementation through an
 * atomic pointer, or the Win32 one when that is null; InstallSystemQuery swaps the pointer and
 * takes no ownership. A device set from GetClassDevs feeds the enumeration and property calls and
 * has to be released with DestroyDeviceInfoList.
 */
#include "platform/system_query.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

namespace platform {

// Our plain copies are handed to SetupAPI as its own structures.
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(sizeof(DeviceInterfaceData) == sizeof(SP_DEVICE_INTERFACE_DATA));
// Equal sizes alone would not catch two swapped fields, so the offsets are compared as well.
static_assert(offsetof(DeviceInterfaceData, interfaceClass) ==
              offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid));
static_assert(offsetof(DeviceInterfaceData, flags) == offsetof(SP_DEVICE_INTERFACE_DATA, Flags));
static_assert(offsetof(DeviceInterfaceData, reserved) ==
              offsetof(SP_DEVICE_INTERFACE_DATA, Reserved));
static_assert(sizeof(DevInfoData) == sizeof(SP_DEVINFO_DATA));
static_assert(offsetof(DevInfoData, classGuid) == offsetof(SP_DEVINFO_DATA, ClassGuid));
static_assert(offsetof(DevInfoData, devInst) == offsetof(SP_DEVINFO_DATA, DevInst));
static_assert(offsetof(DevInfoData, reserved) == offsetof(SP_DEVINFO_DATA, Reserved));
#ifdef _WIN64
// 4 + 16 + 4 bytes, then a pointer-sized field: 32 in a 64-bit build, 28 in a 32-bit one. SetupAPI
// checks the `size` member against this, so callers must fill it in before a call.
static_assert(sizeof(DeviceInterfaceData) == 32 && sizeof(DevInfoData) == 32);
#else
static_assert(sizeof(DeviceInterfaceData) == 28 && sizeof(DevInfoData) == 28);
#endif
// 16 + 4 bytes. GetDeviceProperty passes the key's address untyped, so the compiler would not
// notice a different layout there.
static_assert(sizeof(PropertyKey) == 20);

namespace {

GUID ToGuid(const Guid& g) {
  GUID out;
  std::memcpy(&out, &g, sizeof out);
  return out;
}

// A cast, not a copy: SetupAPI writes its results straight into the caller's structure.
SP_DEVICE_INTERFACE_DATA* AsSdk(DeviceInterfaceData* d) {
  return reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(d);
}
SP_DEVINFO_DATA* AsSdk(DevInfoData* d) { return reinterpret_cast<SP_DEVINFO_DATA*>(d); }

// SetupDiGetDevicePropertyW as it is looked up at run time (the 32-bit system exports it with
// the standard calling convention).
using GetDevicePropertyFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const void* key, ULONG* type,
                                          PBYTE buffer, DWORD size, PDWORD required, DWORD flags);

// Keeps no state of its own. Where Win32 reports through an output pointer that the caller may
// leave null, a local receives the value first and is then copied out if wanted.
class Win32SystemQuery final : public SystemQuery {
 public:
  DevInfoSet GetClassDevs(const Guid& classGuid, uint32_t flags) override {
    GUID g = ToGuid(classGuid);
    HDEVINFO set = SetupDiGetClassDevsW(&g, nullptr, nullptr, flags);
    return set == INVALID_HANDLE_VALUE ? kInvalidDevInfoSet : set;
  }
  bool DestroyDeviceInfoList(DevInfoSet set) override {
    return SetupDiDestroyDeviceInfoList(set) != FALSE;
  }
  bool EnumDeviceInterfaces(DevInfoSet set, const Guid& interfaceClass, uint32_t index,
                            DeviceInterfaceData* iface) override {
    GUID g = ToGuid(interfaceClass);
    // Callers count index up from 0; past the last interface the call fails with
    // ERROR_NO_MORE_ITEMS, which is the normal end of the loop.
    return SetupDiEnumDeviceInterfaces(set, nullptr, &g, index, AsSdk(iface)) != FALSE;
  }
  bool GetDeviceInterfaceDetail(DevInfoSet set, const DeviceInterfaceData& iface, wchar_t* path,
                                uint32_t capacity, uint32_t* requiredChars,
                                DevInfoData* device) override {
    // The bytes before the path characters. sizeof the structure would not do for this, as it also
    // counts the one-character array and any padding.
    constexpr DWORD kHeader = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    // SetupAPI takes a non-const pointer, so it gets a copy and the caller's structure stays
    // untouched.
    DeviceInterfaceData copy = iface;
    DWORD requiredBytes = 0;
    BOOL ok;
    // The size query: no buffer is passed, so the call fails but still reports the bytes needed.
    if (!path || capacity == 0) {
      ok = SetupDiGetDeviceInterfaceDetailW(set, AsSdk(&copy), nullptr, 0, &requiredBytes,
                                            device ? AsSdk(device) : nullptr);
    } else {
      // Room for the fixed part and `capacity` characters, aligned as the structure wants.
      std::vector<uint64_t> storage((kHeader + capacity * sizeof(wchar_t) + 7) / 8);
      // With a capacity of 100, 4 + 200 bytes are needed; (204 + 7) / 8 gives 26 elements, or 208
      // bytes.
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
      // cbSize is the size of the fixed structure, not of the buffer; SetupAPI rejects the call
      // otherwise.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      ok = SetupDiGetDeviceInterfaceDetailW(
          set, AsSdk(&copy), detail, static_cast<DWORD>(kHeader + capacity * sizeof(wchar_t)),
          &requiredBytes, device ? AsSdk(device) : nullptr);
      if (ok) {
        // Stopping at capacity - 1 leaves room for the terminator.
        size_t n = wcsnlen(detail->DevicePath, capacity - 1);
        std::wmemcpy(path, detail->DevicePath, n);
        path[n] = L'\0';
      }
    }
    DWORD error = GetLastError();
    // Bytes become characters with the terminator counted: (204 - 4) / 2 = 100. The comparison
    // keeps a zero result from wrapping round to a huge number.
    if (requiredChars)
      *requiredChars = requiredBytes > kHeader ? (requiredBytes - kHeader) / sizeof(wchar_t) : 0;
    SetLastError(error);
    return ok != FALSE;
  }
  bool GetDeviceRegistryProperty(DevInfoSet set, const DevInfoData& device, uint32_t property,
                                 uint32_t* type, void* buffer, uint32_t size,
                                 uint32_t* required) override {
    DevInfoData copy = device;
    DWORD t = 0, need = 0;
    BOOL ok = SetupDiGetDeviceRegistryPropertyW(set, AsSdk(&copy), property, &t,
                                                static_cast<PBYTE>(buffer), size, &need);
    if (type) *type = t;
    // Set on failure too, so a caller can ask with a small buffer, read the size needed and call
    // again.
    if (required) *required = need;
    return ok != FALSE;
  }
  bool EnumDeviceInfo(DevInfoSet set, uint32_t index, DevInfoData* device) override {
    return SetupDiEnumDeviceInfo(set, index, AsSdk(device)) != FALSE;
  }
  bool GetDeviceProperty(DevInfoSet set, const DevInfoData& device, const PropertyKey& key,
                         uint32_t* type, void* buffer, uint32_t size, uint32_t* required) override {
    // Finds the module only if it is already loaded and adds no reference, so there is nothing to
    // free. A missing module and a missing export end in the same error.
    HMODULE setupapi = GetModuleHandleW(L"Setupapi.dll");
    auto fn = setupapi ? reinterpret_cast<GetDevicePropertyFn>(reinterpret_cast<void*>(
                             GetProcAddress(setupapi, "SetupDiGetDevicePropertyW")))
                       : nullptr;
    if (!fn) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return false;
    }
    DevInfoData copy = device;
    ULONG t = 0;
    DWORD need = 0;
    BOOL ok = fn(set, AsSdk(&copy), &key, &t, static_cast<PBYTE>(buffer), size, &need, 0);
    if (type) *type = t;
    if (required) *required = need;
    return ok != FALSE;
  }
  // The result is a CR_ code, where CR_SUCCESS is 0, so success tests the opposite way from the
  // bool methods.
  uint32_t GetDevNodeRegistryProperty(DevInst dev, uint32_t property, uint32_t* type, void* buffer,
                                      uint32_t* length) override {
    // A null length counts as a buffer of 0 bytes.
    ULONG t = 0, len = length ? *length : 0;
    CONFIGRET cr = CM_Get_DevNode_Registry_PropertyW(dev, property, &t, buffer, &len, 0);
    if (type) *type = t;
    if (length) *length = len;
    return cr;
  }
  uint32_t GetDeviceId(DevInst dev, wchar_t* buffer, uint32_t capacity) override {
    return CM_Get_Device_IDW(dev, buffer, capacity, 0);
  }
  uint32_t GetParent(DevInst* parent, DevInst dev) override {
    DEVINST p = 0;
    // The root of the device tree has no parent, so a walk upwards ends with an error code here.
    CONFIGRET cr = CM_Get_Parent(&p, dev, 0);
    if (parent) *parent = p;
    return cr;
  }
  bool VolumePathNames(const wchar_t* volumeName, wchar_t* names, uint32_t capacity,
                       uint32_t* returned) override {
    // When the list does not fit, this is the length needed, in characters.
    DWORD got = 0;
    BOOL ok = GetVolumePathNamesForVolumeNameW(volumeName, names, capacity, &got);
    if (returned) *returned = got;
    return ok != FALSE;
  }
  uint32_t DriveTypeOf(const wchar_t* root) override { return GetDriveTypeW(root); }
  bool DiskFreeSpace(const wchar_t* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                     uint32_t* freeClusters, uint32_t* totalClusters) override {
    // These are 32-bit values, so callers must widen before multiplying: 8 sectors x 512 bytes x
    // 2,000,000 clusters is 8,192,000,000 bytes, past the 32-bit range.
    DWORD spc = 0, bps = 0, fc = 0, tc = 0;
    BOOL ok = GetDiskFreeSpaceW(root, &spc, &bps, &fc, &tc);
    if (sectorsPerCluster) *sectorsPerCluster = spc;
    if (bytesPerSector) *bytesPerSector = bps;
    if (freeClusters) *freeClusters = fc;
    if (totalClusters) *totalClusters = tc;
    return ok != FALSE;
  }
  bool DiskFreeSpaceEx(const wchar_t* root, uint64_t* availableToCaller, uint64_t* totalBytes,
                       uint64_t* totalFreeBytes) override {
    ULARGE_INTEGER avail{}, total{}, free{};
    BOOL ok = GetDiskFreeSpaceExW(root, &avail, &total, &free);
    // Under disk quotas this can be less than the volume's total free bytes.
    if (availableToCaller) *availableToCaller = avail.QuadPart;
    if (totalBytes) *totalBytes = total.QuadPart;
    if (totalFreeBytes) *totalFreeBytes = free.QuadPart;
    return ok != FALSE;
  }
  bool VolumeFileSystem(const wchar_t* root, wchar_t* fileSystem, uint32_t capacity) override {
    return GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                                 capacity) != FALSE;
  }
  uint32_t SystemDirectory(wchar_t* buffer, uint32_t capacity) override {
    return GetSystemDirectoryW(buffer, capacity);
  }
};

std::atomic<SystemQuery*> g_installed{nullptr};

}  // namespace

SystemQuery& SystemSystemQuery() {
  static Win32SystemQuery query;
  return query;
}

SystemQuery& Query() {
  // Acquire matches the release in InstallSystemQuery, so the installed object's contents are
  // visible along with its pointer.
  SystemQuery* q = g_installed.load(std::memory_order_acquire);
  return q ? *q : SystemSystemQuery();
}

SystemQuery* InstallSystemQuery(SystemQuery* query) {
  return g_installed.exchange(query, std::memory_order_acq_rel);
}

}  // namespace platform
