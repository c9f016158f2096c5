// The device tree's own contract: the SetupAPI and configuration-manager buffer rules, the
// parent chain, and the controls on interface-path handles.
#include "sim/device_tree.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "sim/byte_order.h"
#include "sim/machine.h"

namespace {

using sim::RequestKind;

constexpr platform::Guid kDiskInterface = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr uint32_t kPresentInterfaces = 0x12;  // DIGCF_PRESENT | DIGCF_DEVICEINTERFACE
constexpr uint32_t kCmDriver = 0x0A;
// The configuration manager hands its result back as the return value, so these are compared
// directly; the SetupAPI calls return a bool and leave the reason in GetLastError.
constexpr uint32_t kCrSuccess = 0, kCrNoSuchDevnode = 0x0D, kCrBufferSmall = 0x1A;

const std::wstring kAdapterPath =
    L"\\\\?\\pci#ven_5e1d&dev_0001#0#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
const std::wstring kDisk0Path =
    L"\\\\?\\scsi#disk&ven_sim&prod_0#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::wstring kDisk1Path =
    L"\\\\?\\scsi#disk&ven_sim&prod_1#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::wstring kVolumePath =
    L"\\\\?\\STORAGE#Volume#{5e1d0001}#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";

// gtest builds a new fixture, and with it a new machine, for each test, so journal counts and
// faults do not carry over. Disk 0 hangs under the adapter with two nodes between them; disk 1 has
// adapter -1, meaning none.
class DeviceTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ =
        machine->Tree().AddAdapter({.interfacePath = kAdapterPath,
                                    .busType = 17,
                                    .driverKey = L"{4d36e97b-e325-11ce-bfc1-08002be10318}\\0001",
                                    .instanceId = L"PCI\\VEN_5E1D&DEV_0001\\0"});
    machine->AddSataDisk(0);
    machine->AddSataDisk(1);
    machine->Tree().PlaceDisk(0, {.adapter = adapter_, .interfacePath = kDisk0Path, .hops = 2});
    machine->Tree().PlaceDisk(1, {.adapter = -1, .interfacePath = kDisk1Path});
    // Disk 1 is listed before disk 0, so the volume's device-number row below can tell the first
    // disk listed from the lowest number.
    machine->Tree().AddVolume(
        {.interfacePath = kVolumePath, .mountPaths = {L"C:\\mnt\\x\\", L"E:\\"}, .disks = {1, 0}});
  }
  platform::SystemQuery& Q() { return platform::Query(); }

  sim::ScopedMachine machine;
  int adapter_ = -1;
};

TEST_F(DeviceTreeTest, InterfaceDetailReportsItsSizeBeforeItAnswers) {
  platform::DevInfoSet set = Q().GetClassDevs(kDiskInterface, kPresentInterfaces);
  ASSERT_NE(set, platform::kInvalidDevInfoSet);
  // The first member is the structure's own size, which SetupAPI expects the caller to fill in
  // before the call.
  platform::DeviceInterfaceData iface{sizeof iface};
  ASSERT_TRUE(Q().EnumDeviceInterfaces(set, kDiskInterface, 0, &iface));
  uint32_t required = 0;
  // The sizing call fails by design and reports characters, not bytes, with the terminator
  // counted: the path has 69, so required becomes 70.
  EXPECT_FALSE(Q().GetDeviceInterfaceDetail(set, iface, nullptr, 0, &required, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, kDisk0Path.size() + 1);
  // 69 characters would hold the path but not its terminator, so this buffer is refused too. The
  // resize afterwards relies on required still being 70.
  std::vector<wchar_t> path(required - 1);
  EXPECT_FALSE(
      Q().GetDeviceInterfaceDetail(set, iface, path.data(), required - 1, &required, nullptr));
  path.resize(required);
  platform::DevInfoData device{sizeof device};
  // Only this call passes a DevInfoData; its devInst is where the climb below starts.
  ASSERT_TRUE(Q().GetDeviceInterfaceDetail(set, iface, path.data(), required, &required, &device));
  EXPECT_EQ(std::wstring(path.data()), kDisk0Path);

  // Disk 0 climbs through its two function nodes to the adapter, then the root, then ends.
  std::vector<std::wstring> keys;
  platform::DevInst node = device.devInst, parent = 0;
  // node moves up before its key is read, so the disk's own key is not collected. Four steps
  // succeed: two function nodes, the adapter and the root, giving keys[0] to keys[3].
  while (Q().GetParent(&parent, node) == kCrSuccess) {
    node = parent;
    wchar_t key[64] = {};
    // length goes in as bytes, not characters: 64 wide characters are 128 bytes on Windows.
    uint32_t type = 0, length = sizeof key;
    keys.push_back(
        Q().GetDevNodeRegistryProperty(node, kCmDriver, &type, key, &length) == kCrSuccess ? key
                                                                                           : L"-");
  }
  // node moves only on success, so it still names the root here.
  EXPECT_EQ(Q().GetParent(&parent, node), kCrNoSuchDevnode);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(keys[2], L"{4d36e97b-e325-11ce-bfc1-08002be10318}\\0001");
  EXPECT_EQ(keys[3], L"-") << "the root has no driver key";

  platform::DeviceInterfaceData past{sizeof past};
  // Indexes 0 and 1 are the two disks. The adapter and the volume carry other interface GUIDs in
  // their paths and do not lengthen this list.
  EXPECT_FALSE(Q().EnumDeviceInterfaces(set, kDiskInterface, 2, &past));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(Q().DestroyDeviceInfoList(set));
  // Refused calls are journaled as well: the sizing call, the short buffer and the one that
  // answered.
  EXPECT_EQ(machine->Journal(RequestKind::InterfaceDetail).size(), 3u);
}

TEST_F(DeviceTreeTest, ShortBuffersAreRefusedAsTheSystemRefusesThem) {
  platform::DevInfoSet set = Q().GetClassDevs(kDiskInterface, kPresentInterfaces);
  platform::DeviceInterfaceData iface{sizeof iface};
  ASSERT_TRUE(Q().EnumDeviceInterfaces(set, kDiskInterface, 0, &iface));
  platform::DevInfoData device{sizeof device};
  uint32_t required = 0;
  Q().GetDeviceInterfaceDetail(set, iface, nullptr, 0, &required, nullptr);
  std::vector<wchar_t> path(required);
  ASSERT_TRUE(Q().GetDeviceInterfaceDetail(set, iface, path.data(), required, &required, &device));
  // The list can go now: the climb needs only the devInst already copied into device.
  Q().DestroyDeviceInfoList(set);

  // The device ID is cut to the buffer, without a terminator, and reported as too small.
  platform::DevInst node = device.devInst, adapterNode = 0;
  // Two function nodes and then the adapter make three steps. This count must follow the hops
  // given to disk 0 in SetUp.
  for (int hop = 0; hop < 3; ++hop) {
    ASSERT_EQ(Q().GetParent(&adapterNode, node), kCrSuccess);
    node = adapterNode;
  }
  wchar_t id[8];
  // The filler shows how far the call wrote: four characters give "PCI\" and the fifth is still
  // '#', so no terminator was added past the end.
  std::fill(std::begin(id), std::end(id), L'#');
  EXPECT_EQ(Q().GetDeviceId(adapterNode, id, 4), kCrBufferSmall);
  EXPECT_EQ(std::wstring(id, 5), L"PCI\\#");

  // The two mount paths with their terminators and the list's: 15 characters.
  wchar_t name[64];
  // The mount-point call takes a path ending in a backslash, which kVolumePath lacks.
  ASSERT_TRUE(machine->VolumeNameOfMountPoint((kVolumePath + L"\\").c_str(), name, 64));
  uint32_t returned = 0;
  wchar_t names[16];
  // The paths take 9 + 1 and 3 + 1 characters, 14 in all, so this buffer is short by just the null
  // that ends the list.
  EXPECT_FALSE(Q().VolumePathNames(name, names, 14, &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(returned, 15u);
  ASSERT_TRUE(Q().VolumePathNames(name, names, 15, &returned));
  // Both strings are built with an explicit length, since a comparison of C strings would stop at
  // the first null and miss the second path.
  EXPECT_EQ(std::wstring(names, 15), std::wstring(L"C:\\mnt\\x\\\0E:\\\0\0", 15));
  // The folder mount point names the same volume.
  wchar_t viaFolder[64];
  ASSERT_TRUE(machine->VolumeNameOfMountPoint(L"C:\\mnt\\x\\", viaFolder, 64));
  EXPECT_EQ(std::wstring(viaFolder), std::wstring(name));

  // A short buffer has its own error here, ERROR_BAD_LENGTH, unlike the two calls above. A
  // four-letter name such as NTFS would need five characters.
  wchar_t fileSystem[4];
  EXPECT_FALSE(Q().VolumeFileSystem(L"E:\\", fileSystem, 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
}

// The tree's controls, by the handle they are sent on.
TEST_F(DeviceTreeTest, ControlsOnInterfaceHandles) {
  struct Row {
    const wchar_t* what;
    std::wstring path;
    uint32_t code;
    DWORD error;     // 0: answered
    uint32_t field;  // offset of the value checked
    // Read only when the control is answered, so refused rows leave it and field at 0.
    uint32_t value;
  } rows[] = {
      {L"disk number", kDisk0Path, 0x2D1080, 0, 4, 0},
      {L"spanned volume answers with its first disk", kVolumePath, 0x2D1080, 0, 4, 1},
      {L"adapter has no device number", kAdapterPath, 0x2D1080, ERROR_INVALID_FUNCTION, 0, 0},
      {L"geometry of disk 1", L"\\\\.\\PhysicalDrive1", 0x700A0, 0, 24, 0x20000000},
      {L"no geometry on a volume", L"\\\\.\\E:", 0x700A0, ERROR_INVALID_FUNCTION, 0, 0},
      {L"bus type of disk 0's adapter", L"\\\\.\\PhysicalDrive0", 0x2D1400, 0, 24, 17},
      {L"disk 1 hangs under no adapter", L"\\\\.\\PhysicalDrive1", 0x2D1400, 0, 24, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.what)));
    // Access 0 is enough for these controls, as none of them reads or writes sectors through the
    // handle.
    platform::Handle h = machine->Open(row.path.c_str(), 0, 3, OPEN_EXISTING, 0);
    ASSERT_FALSE(platform::IsNoHandle(h));
    uint8_t query[12] = {1, 0, 0, 0};  // StorageAdapterProperty, standard query
    uint8_t out[40] = {};
    uint32_t returned = 0;
    // Only the property query takes input; the other controls get a null buffer of length 0.
    bool ok = machine->Control(h, row.code, row.code == 0x2D1400 ? query : nullptr,
                               row.code == 0x2D1400 ? sizeof query : 0, out, sizeof out, &returned);
    EXPECT_EQ(ok, row.error == 0);
    if (ok) {
      // The bus type is a single byte, and reading four there would mix in the fields after it.
      // The other values are little-endian 32-bit; for the geometry that is the low half of the
      // disk size, 0x20000000 or 512 MiB.
      EXPECT_EQ(row.code == 0x2D1400 ? out[row.field] : sim::GetLe32(out + row.field), row.value);
    } else {
      EXPECT_EQ(GetLastError(), row.error);
    }
    EXPECT_TRUE(machine->Close(h));
  }
}

TEST_F(DeviceTreeTest, FaultsTakeTheirTarget) {
  machine->AddFault({.onlyKind = RequestKind::DeviceNumber, .onlyTarget = kDisk1Path});
  // Disk 0 goes first: its request matches the fault's kind but not its target, so it must pass
  // without using the fault up before disk 1's turn.
  for (const std::wstring& path : {kDisk0Path, kDisk1Path}) {
    platform::Handle h = machine->Open(path.c_str(), 0, 2, OPEN_EXISTING, 0);
    uint8_t out[12];
    uint32_t returned = 0;
    EXPECT_EQ(machine->Control(h, 0x2D1080, nullptr, 0, out, sizeof out, &returned),
              path == kDisk0Path);
    machine->Close(h);
  }
}

}  // namespace
