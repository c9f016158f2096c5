// The device tree: SetupAPI and configuration-manager answers, the volume queries, and the
// tree's share of the machine's requests (opening interface paths, the device-number, geometry
// and adapter-property controls).
// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include "sim/device_tree.h"

#include <algorithm>
#include <cwctype>

#include "sim/byte_order.h"
#include "sim/machine_state.h"
#include "sim/sim_text.h"

namespace sim {
namespace {

using platform::Guid;

// Written out here rather than taken from the library, so that a wrong value cannot cancel out.
constexpr Guid kStoragePortInterface = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr Guid kDiskInterface = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr Guid kVolumeInterface = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr Guid kScsiAdapterClass = {
    0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr Guid kPciDeviceProperties = {
    0x3AB22E31, 0x8264, 0x4B4E, {0x9A, 0xF5, 0xA8, 0xD2, 0xD8, 0xE3, 0x3E, 0x62}};

constexpr uint32_t kPresent = 0x02, kAllClasses = 0x04, kDeviceInterface = 0x10;
constexpr uint32_t kRegLocationInformation = 0x0D;  // SPDRP_
constexpr uint32_t kCmDriver = 0x0A;                // CM_DRP_
constexpr uint32_t kCrSuccess = 0x00, kCrInvalidDevnode = 0x05, kCrNoSuchDevnode = 0x0D,
                   kCrBufferSmall = 0x1A, kCrNoSuchValue = 0x25;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kDevpropTypeUint32 = 7;
constexpr uint32_t kSpintActive = 1;
// Ties the literals named in these asserts to the Windows SDK headers at build time, so a mistyped
// value stops the build instead of giving a wrong answer in a test.
static_assert(DIGCF_PRESENT == kPresent && DIGCF_ALLCLASSES == kAllClasses &&
              DIGCF_DEVICEINTERFACE == kDeviceInterface);
static_assert(SPDRP_LOCATION_INFORMATION == kRegLocationInformation && CM_DRP_DRIVER == kCmDriver);
static_assert(CR_INVALID_DEVNODE == kCrInvalidDevnode && CR_NO_SUCH_DEVNODE == kCrNoSuchDevnode &&
              CR_BUFFER_SMALL == kCrBufferSmall && CR_NO_SUCH_VALUE == kCrNoSuchValue);

// PCI link property numbers of kPciDeviceProperties.
constexpr uint32_t kCurrentSpeed = 9, kCurrentWidth = 10, kMaxSpeed = 11, kMaxWidth = 12;

constexpr uint32_t kIoctlGetDeviceNumber = 0x2D1080;
constexpr uint32_t kIoctlGeometryEx = 0x700A0;
constexpr uint32_t kIoctlQueryProperty = 0x2D1400;
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == kIoctlGetDeviceNumber);
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX == kIoctlGeometryEx);
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == kIoctlQueryProperty);

// STORAGE_DEVICE_NUMBER, DISK_GEOMETRY_EX and the adapter descriptor, by offset.
constexpr uint32_t kDeviceNumberSize = 12;
constexpr uint32_t kFileDeviceDisk = 7;
// The minimum ends right after DiskSize (offset 24 plus 8 bytes), so a caller with a 32-byte
// buffer still gets the geometry and the size. The full 40 bytes are the SDK structure with its
// tail.
constexpr uint32_t kGeometryMinimum = 32, kGeometryFull = 40;
constexpr uint32_t kFixedMedia = 12;
constexpr uint32_t kStorageAdapterProperty = 1, kStandardQuery = 0;
constexpr uint32_t kQueryHeaderSize = 8;
constexpr uint32_t kAdapterDescriptorSize = 32;
// Version and Size alone. A caller may pass a buffer this small to learn the full descriptor size
// before it asks again.
constexpr uint32_t kDescriptorHeaderSize = 8;
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == kDeviceNumberSize);
static_assert(sizeof(DISK_GEOMETRY_EX) == kGeometryFull);
static_assert(offsetof(DISK_GEOMETRY_EX, DiskSize) == 24);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) == 24);

// Exactly three characters, letter of either case: "c:\" passes, while "C:" and the folder mount
// path "C:\data\" do not.
bool IsLetterRoot(const std::wstring& p) {
  return p.size() == 3 && std::iswalpha(p[0]) && p[1] == L':' && p[2] == L'\\';
}

// A REG_SZ value into a caller's buffer of `size` bytes; false when it does not fit.
bool PutString(const std::wstring& text, void* buffer, uint32_t size, uint32_t* required) {
  // Counted in bytes and with the terminator: with the 2-byte wchar_t of Windows, "abc" needs 8.
  // The count is handed out before the fit is checked, so a caller whose buffer is too small
  // learns what to allocate.
  uint32_t bytes = static_cast<uint32_t>((text.size() + 1) * sizeof(wchar_t));
  if (required) *required = bytes;
  if (!buffer || size < bytes) return false;
  std::copy_n(text.c_str(), text.size() + 1, static_cast<wchar_t*>(buffer));
  return true;
}

// A letter mount path is there while its mount point was not deleted.
bool MountPathLive(MachineState& m, const std::wstring& path) {
  // Folder mount paths carry no mounted state of their own, so they count as live; a drive root
  // depends on the machine's volume for that letter.
  if (!IsLetterRoot(path)) return true;
  SimVolume* v = m.FindVolume(path[0]);
  return v && v->state.mounted;
}

// The tree volume mounted at root, or null.
TreeVolume* VolumeAtRoot(MachineState& m, const std::wstring& root) {
  // Two conditions: the tree must list the path, and the mount point must still be live. The index
  // keeps its entry after a mount point is deleted, so the lookup alone is not enough.
  TreeVolume* v = m.tree.Volume(m.tree.volumeByMount, root);
  return v && MountPathLive(m, root) ? v : nullptr;
}

// A letter volume the machine has without a tree entry (AddVolume with a letter) is a fixed
// NTFS volume of the default size.
const VolumeSetup* VolumeSetupAtRoot(MachineState& m, const std::wstring& root) {
  // Static because the function hands out a pointer to it. A tree entry is tried first; a drive
  // root whose volume is not mounted fails both tests and gives null.
  static const VolumeSetup kLetterOnly;
  if (TreeVolume* v = VolumeAtRoot(m, root)) return &v->setup;
  if (IsLetterRoot(root))
    if (SimVolume* v = m.FindVolume(root[0]); v && v->state.mounted) return &kLetterOnly;
  return nullptr;
}

// The handle is a number used as a map key and is not dereferenced, so an unknown or destroyed set
// gives null here rather than a bad access.
InfoSet* SetOf(TreeState& t, platform::DevInfoSet set) {
  auto it = t.sets.find(reinterpret_cast<uintptr_t>(set));
  return it == t.sets.end() ? nullptr : &it->second;
}

// Sets the thread's last error and returns false, so that a method can report a failure in one
// return statement.
bool Fail(uint32_t error) {
  ::SetLastError(error);
  return false;
}

// A query that goes into the journal and takes faults by its target.
std::optional<Outcome> JournalQuery(MachineState& m, RequestKind kind, const std::wstring& target) {
  // Returns a value only when a fault refuses the query; nullopt tells the caller to go on. The
  // entry is recorded in both cases, and before the caller has checked buffers or looked up the
  // volume, so accepted means that no fault struck, not that the call succeeded.
  JournalEntry e;
  e.kind = kind;
  e.target = target;
  std::optional<Outcome> refused;
  FaultTarget t{kind};
  t.target = target;
  if (auto fault = m.TakeFault(t)) refused = FaultRefusal(*fault);
  e.accepted = !refused;
  e.error = refused ? refused->error : 0;
  m.Record(std::move(e));
  return refused;
}

// An NVMe disk's size: namespace 1's size in blocks of its formatted LBA size.
uint64_t NamespaceBytes(const NvmeController& c) {
  const auto& ns = c.identifyNamespace;
  // The namespace size is a 64-bit little-endian block count in the first 8 bytes, read as two
  // halves.
  uint64_t blocks =
      static_cast<uint64_t>(GetLe32(&ns[0])) | (static_cast<uint64_t>(GetLe32(&ns[4])) << 32);
  uint8_t format = ns[26] & 0x0F;            // FLBAS
  // The format descriptors start at byte 128, 4 bytes apart, with the block size as a power of two
  // in their third byte. Format 1 is read at 128 + 4 + 2 = 134; a 9 there with 1000 blocks gives
  // 1000 << 9 = 512,000 bytes. A zero exponent gives size 0.
  uint8_t shift = ns[128 + 4 * format + 2];  // LBADS of that format
  return shift ? blocks << shift : 0;
}

uint64_t DiskBytes(MachineState& m, const TreeDisk* placed, int number) {
  // A capacity set in the placement wins over what the simulated drive reports, which lets a test
  // choose a size without changing the drive. Zero in the placement means not set, and a disk of
  // neither kind has size 0.
  if (placed && placed->placement.capacityBytes) return placed->placement.capacityBytes;
  SimDisk* d = m.FindDisk(number);
  if (d && d->drive) return d->drive->capacitySectors * 512;
  if (d && d->nvme) return NamespaceBytes(*d->nvme);
  return 0;
}

Outcome DeviceNumber(MachineState& m, const SimHandle& h, const ControlCall& call) {
  uint32_t number = 0, partition = 0;
  // Must come before the isVolume test, since OpenTreeNode sets isVolume for tree volumes too, and
  // such a volume need not have a letter to look up.
  if (h.treeVolume >= 0) {
    const TreeVolume& v = m.tree.volumes[static_cast<size_t>(h.treeVolume)];
    if (v.setup.disks.empty()) return Outcome::Refused(ERROR_INVALID_FUNCTION);
    // A volume that spans several disks answers with the first one listed; a volume without disks
    // was refused above.
    number = static_cast<uint32_t>(v.setup.disks.front());
    partition = 1;
  } else if (h.isVolume) {
    SimVolume* v = m.FindVolume(h.letter);
    if (!v) return Outcome::Refused(ERROR_DEVICE_NOT_CONNECTED);
    number = static_cast<uint32_t>(v->disk);
    // A handle to an adapter has no device number, nor has a disk the machine does not hold.
    partition = 1;
  } else if (h.adapter >= 0 || !m.FindDisk(h.disk)) {
    return Outcome::Refused(ERROR_INVALID_FUNCTION);
  } else {
    number = static_cast<uint32_t>(h.disk);
  }
  // Checked after the handle, so a handle without a device number gets ERROR_INVALID_FUNCTION even
  // when the buffer is too small as well.
  if (!call.out || call.outSize < kDeviceNumberSize)
    return Outcome::Refused(ERROR_INSUFFICIENT_BUFFER);
  uint8_t* out = static_cast<uint8_t*>(call.out);
  PutLe32(out, kFileDeviceDisk);
  PutLe32(out + 4, number);
  PutLe32(out + 8, partition);
  if (call.returned) *call.returned = kDeviceNumberSize;
  return Outcome::Done();
}

Outcome Geometry(MachineState& m, const SimHandle& h, const ControlCall& call) {
  if (h.isVolume || h.adapter >= 0 || !m.FindDisk(h.disk))
    return Outcome::Refused(ERROR_INVALID_FUNCTION);
  if (!call.out || call.outSize < kGeometryMinimum)
    return Outcome::Refused(ERROR_INSUFFICIENT_BUFFER);
  uint64_t bytes = DiskBytes(m, m.tree.DiskByNumber(h.disk), h.disk);
  // One cylinder is 255 * 63 * 512 = 8,225,280 bytes, and the division drops the rest. A disk of
  // 1,000,204,886,016 bytes reports 121,601 cylinders, which cover less than the disk; the exact
  // size is in the DiskSize field at offset 24.
  constexpr uint32_t kHeads = 255, kSectorsPerTrack = 63, kSector = 512;
  uint8_t answer[kGeometryFull] = {};
  PutLe64(answer, bytes / (kHeads * kSectorsPerTrack * kSector));
  PutLe32(answer + 8, kFixedMedia);
  PutLe32(answer + 12, kHeads);
  PutLe32(answer + 16, kSectorsPerTrack);
  PutLe32(answer + 20, kSector);
  PutLe64(answer + 24, bytes);
  // A buffer between the minimum and the full size gets a cut answer and still succeeds; a larger
  // one is filled up to 40 bytes and no further. The returned count says which.
  uint32_t n = std::min(call.outSize, kGeometryFull);
  std::copy_n(answer, n, static_cast<uint8_t*>(call.out));
  if (call.returned) *call.returned = n;
  return Outcome::Done();
}

Outcome AdapterProperty(MachineState& m, const SimHandle& h, const ControlCall& call) {
  if (h.isVolume || h.adapter >= 0 || !m.FindDisk(h.disk))
    return Outcome::Refused(ERROR_INVALID_FUNCTION);
  if (!call.out || call.outSize < kDescriptorHeaderSize)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  // Null for a disk that was not placed in the tree or was placed without a valid adapter; the bus
  // type below is then 0, the unknown bus.
  const TreeAdapter* adapter = m.tree.AdapterOfDisk(h.disk);
  uint8_t answer[kAdapterDescriptorSize] = {};
  PutLe32(answer, kAdapterDescriptorSize);      // Version
  PutLe32(answer + 4, kAdapterDescriptorSize);  // Size
  PutLe32(answer + 8, 0x20000);                 // MaximumTransferLength
  PutLe32(answer + 12, 33);                     // MaximumPhysicalPages
  PutLe32(answer + 16, 1);                      // AlignmentMask
  answer[22] = 1;                               // CommandQueueing
  answer[24] = adapter ? adapter->setup.busType : 0;
  // With an 8-byte buffer just Version and Size are copied, and Size still names the full 32
  // bytes, so the caller can allocate and repeat the query.
  uint32_t n = std::min(call.outSize, kAdapterDescriptorSize);
  std::copy_n(answer, n, static_cast<uint8_t*>(call.out));
  if (call.returned) *call.returned = n;
  return Outcome::Done();
}

}  // namespace

// ---- TreeState ----

uint32_t TreeState::AddNode(uint32_t parent, std::wstring driverKey, std::wstring instanceId) {
  // Node numbers start at 1: the size after the push is the new node's number, and its place in
  // nodes is one less. Zero stays free to mean no parent, as GetParent reads it. The adapter index
  // starts at -1 and is filled in by AddAdapter.
  nodes.push_back({parent, std::move(driverKey), std::move(instanceId), -1});
  return static_cast<uint32_t>(nodes.size());
}

const TreeNode* TreeState::Node(uint32_t n) const {
  // Callers pass device instance numbers straight from a request, so 0 and numbers past the last
  // node must give null.
  return n >= 1 && n <= nodes.size() ? &nodes[n - 1] : nullptr;
}

// Upper-cased text serves as the map key, which makes lookups ignore case. Entries must be stored
// under Key as well, or Volume will not find them.
std::wstring TreeState::Key(const std::wstring& text) {
  std::wstring key(text);
  for (wchar_t& c : key) c = static_cast<wchar_t>(std::towupper(c));
  return key;
}

TreeVolume* TreeState::Volume(const std::map<std::wstring, size_t>& index,
                              const std::wstring& text) {
  // The maps hold positions in volumes rather than pointers, so they stay right when volumes
  // grows. Removing or reordering volumes would break all three indexes.
  auto it = index.find(Key(text));
  return it == index.end() ? nullptr : &volumes[it->second];
}

const TreeDisk* TreeState::DiskByNumber(int number) const {
  for (const TreeDisk& d : disks)
    if (d.number == number) return &d;
  return nullptr;
}

const TreeAdapter* TreeState::AdapterOfDisk(int number) const {
  const TreeDisk* d = DiskByNumber(number);
  // PlaceDisk stores the adapter index as given, so a negative index or one past the end can turn
  // up here and means the disk has no adapter.
  if (!d || d->placement.adapter < 0 ||
      static_cast<size_t>(d->placement.adapter) >= adapters.size())
    return nullptr;
  return &adapters[static_cast<size_t>(d->placement.adapter)];
}

// ---- the machine's requests ----

bool OpenTreeNode(MachineState& m, const std::wstring& path, SimHandle& h) {
  // Takes no lock itself, unlike the DeviceTree methods. Disks, adapters and volumes are tried in
  // that order, and the first match decides which fields of the handle are set; the control
  // handlers later tell the kinds apart by adapter, isVolume and treeVolume.
  TreeState& t = m.tree;
  for (const TreeDisk& d : t.disks) {
    if (!SameTextNoCase(d.placement.interfacePath, path)) continue;
    // The path is known but the machine has no such disk: the open fails here without trying
    // adapters or volumes.
    if (!m.FindDisk(d.number)) return false;
    h.disk = d.number;
    return true;
  }
  for (size_t i = 0; i < t.adapters.size(); ++i) {
    const AdapterSetup& a = t.adapters[i].setup;
    // An adapter can be in the tree and yet not be openable, either because it has no interface
    // path or because it is not present.
    if (a.interfacePath.empty() || !a.present || !SameTextNoCase(a.interfacePath, path)) continue;
    // With disk at -1 and adapter set, the device-number, geometry and property handlers refuse
    // this handle.
    h.disk = -1;
    h.adapter = static_cast<int>(i);
    return true;
  }
  if (auto it = t.volumeByPath.find(TreeState::Key(path)); it != t.volumeByPath.end()) {
    const VolumeSetup& v = t.volumes[it->second].setup;
    h.isVolume = true;
    h.treeVolume = static_cast<int>(it->second);
    h.disk = v.disks.empty() ? -1 : v.disks.front();
    // The first drive root among the mount paths supplies the letter, upper-cased to match the
    // keys AddVolume uses in the machine's volumes. With folder mount points alone, the handle's
    // letter is left as it was.
    for (const std::wstring& p : v.mountPaths)
      if (IsLetterRoot(p)) {
        h.letter = static_cast<wchar_t>(std::towupper(p[0]));
        break;
      }
    return true;
  }
  return false;
}

std::optional<Outcome> TreeControl(MachineState& m, SimHandle& h, uint32_t code,
                                   const ControlCall& call, JournalEntry& e) {
  // A nullopt result means that the control is not one of the tree's, which differs from a
  // refusal. The branches choose the handler and set the journal kind first, so that the fault
  // lookup below can match on that kind.
  Outcome (*answer)(MachineState&, const SimHandle&, const ControlCall&) = nullptr;
  if (code == kIoctlGetDeviceNumber) {
    e.kind = RequestKind::DeviceNumber;
    answer = DeviceNumber;
  } else if (code == kIoctlGeometryEx) {
    e.kind = RequestKind::DriveGeometry;
    answer = Geometry;
  } else if (code == kIoctlQueryProperty && call.in && call.inSize >= kQueryHeaderSize &&
             GetLe32(static_cast<const uint8_t*>(call.in)) == kStorageAdapterProperty) {
    // The query starts with the property number at offset 0 and the query type at offset 4. Other
    // property numbers fall through to nullopt; for the adapter property, a type other than the
    // standard query is refused before a fault can be taken.
    if (GetLe32(static_cast<const uint8_t*>(call.in) + 4) != kStandardQuery)
      return Outcome::Refused(ERROR_INVALID_PARAMETER);
    e.kind = RequestKind::StorageQueryProperty;
    e.propertyId = kStorageAdapterProperty;
    answer = AdapterProperty;
  } else {
    return std::nullopt;
  }
  FaultTarget t{e.kind};
  t.target = h.path;
  // A fault is taken before the handler runs, so it refuses the request even when the handler
  // would have failed for a reason of its own.
  if (auto fault = m.TakeFault(t)) return FaultRefusal(*fault);
  return answer(m, h, call);
}

std::optional<std::wstring> TreeVolumeName(MachineState& m, const wchar_t* mountPoint) {
  if (!mountPoint) return std::nullopt;
  std::wstring point(mountPoint);
  // Volume interface paths are indexed without a trailing backslash, whereas a mount point is
  // passed with one, so it is cut off before the lookup. A point without the backslash skips this
  // step and is tried as a mount path.
  if (!point.empty() && point.back() == L'\\')
    if (TreeVolume* v = m.tree.Volume(m.tree.volumeByPath, point.substr(0, point.size() - 1)))
      return v->name;
  // Folder mount points; a drive root is answered by the letter's own volume.
  if (IsLetterRoot(point)) return std::nullopt;
  if (TreeVolume* v = VolumeAtRoot(m, point)) return v->name;
  return std::nullopt;
}

// ---- DeviceTree: set-up ----

DeviceTree::DeviceTree(MachineState& machine) : m_(machine) {}

int DeviceTree::AddAdapter(const AdapterSetup& adapter) {
  // m_.mutex is a std::mutex, which a thread must not lock twice. Code that runs under this lock
  // may use TreeState and the helpers above, but must not call another DeviceTree method that
  // locks.
  std::lock_guard<std::mutex> lock(m_.mutex);
  TreeState& t = m_.tree;
  TreeAdapter a{adapter, t.AddNode(1, adapter.driverKey, adapter.instanceId)};
  int index = static_cast<int>(t.adapters.size());
  // The back link from node to adapter. GetDeviceRegistryProperty and GetDeviceProperty get just a
  // node number and reach the adapter's location and link through it. The node number counts from
  // 1, hence the minus one.
  t.nodes[a.node - 1].adapter = index;
  t.adapters.push_back(a);
  return index;
}

void DeviceTree::PlaceDisk(int number, const DiskPlacement& placement) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  TreeState& t = m_.tree;
  // Without a valid adapter the disk hangs directly under node 1, the same parent the adapters
  // have.
  uint32_t parent = 1;
  if (placement.adapter >= 0 && static_cast<size_t>(placement.adapter) < t.adapters.size())
    parent = t.adapters[static_cast<size_t>(placement.adapter)].node;
  // Builds a chain below the adapter, so a walk up with GetParent from the disk passes this many
  // nodes first. The key number is number * 16 + i: hop 1 of disk 2 gives 33. Keys of different
  // disks stay apart for up to 16 hops.
  for (int i = 0; i < placement.hops; ++i) {
    // A function node between disk and adapter: its own driver key, which no adapter has.
    std::wstring key = L"{36fc9e60-c465-11cf-8056-444553540000}\\" +
                       HexText(static_cast<uint32_t>(number * 16 + i), 4);
    parent = t.AddNode(parent, key,
                       L"USB\\VID_5E1D&PID_0001\\" + HexText(static_cast<uint32_t>(number), 8));
  }
  uint32_t node = t.AddNode(
      parent,
      L"{4d36e967-e325-11ce-bfc1-08002be10318}\\" + HexText(static_cast<uint32_t>(number), 4),
      L"SCSI\\DISK&VEN_SIM\\" + HexText(static_cast<uint32_t>(number), 8));
  t.disks.push_back({number, placement, node});
}

void DeviceTree::AddVolume(const VolumeSetup& volume) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  TreeState& t = m_.tree;
  // Taken before the push at the end, when the size is still the position the new volume will get;
  // the name, the node's keys and the index entries below are built from it.
  size_t index = t.volumes.size();
  TreeVolume v{
      volume,
      L"\\\\?\\Volume{5e1d7a00-" + HexText(static_cast<uint32_t>(index), 4) +
          L"-4a6b-9c3e-0000000000" + HexText(static_cast<uint32_t>(index & 0xFF), 2) + L"}\\",
      t.AddNode(
          1, L"{71a27cdd-812a-11d0-bec7-08002be2092f}\\" + HexText(static_cast<uint32_t>(index), 4),
          L"STORAGE\\VOLUME\\" + HexText(static_cast<uint32_t>(index), 8))};
  if (!volume.interfacePath.empty())
    t.volumeByPath.emplace(TreeState::Key(volume.interfacePath), index);
  // emplace leaves an existing entry alone, so on a duplicate key the first volume added keeps it.
  t.volumeByName.emplace(TreeState::Key(v.name), index);
  for (const std::wstring& p : volume.mountPaths) {
    t.volumeByMount.emplace(TreeState::Key(p), index);
    // A drive root also needs an entry in the machine's own volumes: MountPathLive reads the
    // mounted state there, and giving it the same volume name keeps both views of the volume in
    // agreement.
    if (!IsLetterRoot(p)) continue;
    wchar_t letter = static_cast<wchar_t>(std::towupper(p[0]));
    SimVolume sv;
    sv.disk = volume.disks.empty() ? -1 : volume.disks.front();
    sv.state.volumeName = v.name;
    m_.volumes[letter] = sv;
  }
  t.volumes.push_back(std::move(v));
}

void DeviceTree::SetSystemDirectory(const std::wstring& directory) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  m_.tree.systemDirectory = directory;
}

std::wstring DeviceTree::VolumeName(size_t n) const {
  std::lock_guard<std::mutex> lock(m_.mutex);
  // A number past the last volume gives an empty name instead of an error.
  return n < m_.tree.volumes.size() ? m_.tree.volumes[n].name : std::wstring();
}

// ---- DeviceTree: SetupAPI ----

platform::DevInfoSet DeviceTree::GetClassDevs(const Guid& classGuid, uint32_t flags) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  TreeState& t = m_.tree;
  InfoSet set;
  set.guid = classGuid;
  set.interfaces = (flags & kDeviceInterface) != 0;
  // The present flag filters adapters; disks and volumes are listed either way. A class that no
  // branch below knows gives an empty set with a valid handle, so the caller sees the end of the
  // list at index 0 rather than a failure.
  bool presentOnly = (flags & kPresent) != 0;
  if (set.interfaces && classGuid == kStoragePortInterface) {
    for (const TreeAdapter& a : t.adapters)
      if (!a.setup.interfacePath.empty() && (a.setup.present || !presentOnly))
        set.members.push_back({a.setup.interfacePath, a.node});
  } else if (set.interfaces && classGuid == kDiskInterface) {
    for (const TreeDisk& d : t.disks) set.members.push_back({d.placement.interfacePath, d.node});
  } else if (set.interfaces && classGuid == kVolumeInterface) {
    for (const TreeVolume& v : t.volumes) set.members.push_back({v.setup.interfacePath, v.node});
  } else if (!set.interfaces && classGuid == kScsiAdapterClass) {
    // Members of a set-up class have no interface, so their path stays empty and the node alone
    // identifies them.
    for (const TreeAdapter& a : t.adapters)
      if (a.setup.present || !presentOnly) set.members.push_back({std::wstring(), a.node});
  }
  // A made-up number, not an address: set counter 3 gives 0x5E100030. The counter moves on with
  // each set, so destroying one does not hand its number to the next.
  uintptr_t handle = 0x5E100000 + 0x10 * t.nextSet++;
  t.sets[handle] = std::move(set);
  return reinterpret_cast<platform::DevInfoSet>(handle);
}

bool DeviceTree::DestroyDeviceInfoList(platform::DevInfoSet set) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  // erase reports 0 for a set that is unknown or was destroyed before, so a second destroy fails
  // with an invalid handle.
  if (m_.tree.sets.erase(reinterpret_cast<uintptr_t>(set)) == 0) return Fail(ERROR_INVALID_HANDLE);
  return true;
}

bool DeviceTree::EnumDeviceInterfaces(platform::DevInfoSet set, const Guid& interfaceClass,
                                      uint32_t index, platform::DeviceInterfaceData* iface) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  InfoSet* s = SetOf(m_.tree, set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  // The caller has to fill in size before the call; a structure left at another size is refused
  // before anything is written to it.
  if (!iface || iface->size != sizeof(platform::DeviceInterfaceData))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // Asking a set for an interface class it was not built for, or asking a set of devices for
  // interfaces, looks like the end of the list.
  if (!s->interfaces || !(s->guid == interfaceClass) || index >= s->members.size())
    return Fail(ERROR_NO_MORE_ITEMS);
  iface->interfaceClass = interfaceClass;
  iface->flags = kSpintActive;
  // Holds the member's position plus one, which GetDeviceInterfaceDetail uses to find the member
  // again. Zero therefore marks a structure that no enumeration has filled.
  iface->reserved = index + 1;
  return true;
}

bool DeviceTree::GetDeviceInterfaceDetail(platform::DevInfoSet set,
                                          const platform::DeviceInterfaceData& iface, wchar_t* path,
                                          uint32_t capacity, uint32_t* requiredChars,
                                          platform::DevInfoData* device) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  InfoSet* s = SetOf(m_.tree, set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (iface.reserved == 0 || iface.reserved > s->members.size())
    return Fail(ERROR_INVALID_PARAMETER);
  const InfoSet::Member& member = s->members[iface.reserved - 1];
  // Comes before the buffer check, so in the usual pair of calls, one for the size and one for the
  // path, both are journaled and both can meet a fault.
  if (auto refused = JournalQuery(m_, RequestKind::InterfaceDetail, member.path))
    return Fail(refused->error);
  // In characters with the terminator, not in bytes as for the registry properties. It is handed
  // out before the capacity test so that the size call gets its answer along with
  // ERROR_INSUFFICIENT_BUFFER.
  uint32_t required = static_cast<uint32_t>(member.path.size() + 1);
  if (requiredChars) *requiredChars = required;
  if (!path || capacity < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (device && device->size != sizeof(platform::DevInfoData))
    return Fail(ERROR_INVALID_USER_BUFFER);
  std::copy_n(member.path.c_str(), required, path);
  if (device) {
    device->classGuid = s->guid;
    // The node number is what the property and configuration-manager methods take as the device
    // instance, so it links an interface to its place in the tree.
    device->devInst = member.node;
    device->reserved = iface.reserved;
  }
  return true;
}

bool DeviceTree::GetDeviceRegistryProperty(platform::DevInfoSet set,
                                           const platform::DevInfoData& device, uint32_t property,
                                           uint32_t* type, void* buffer, uint32_t size,
                                           uint32_t* required) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  TreeState& t = m_.tree;
  // Checks that the set exists; whether the device is a member of that set is not tested, as the
  // node number alone selects the answer.
  if (!SetOf(t, set)) return Fail(ERROR_INVALID_HANDLE);
  const TreeNode* node = t.Node(device.devInst);
  if (!node) return Fail(ERROR_NO_SUCH_DEVINST);
  // Disk, hop and volume nodes keep adapter at -1, so the location is answered for adapters alone.
  // An adapter set up without a location gives the same error.
  if (property != kRegLocationInformation || node->adapter < 0) return Fail(ERROR_INVALID_DATA);
  const std::optional<std::wstring>& location =
      t.adapters[static_cast<size_t>(node->adapter)].setup.location;
  if (!location) return Fail(ERROR_INVALID_DATA);
  if (type) *type = kRegSz;
  if (!PutString(*location, buffer, size, required)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return true;
}

bool DeviceTree::EnumDeviceInfo(platform::DevInfoSet set, uint32_t index,
                                platform::DevInfoData* device) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  InfoSet* s = SetOf(m_.tree, set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!device || device->size != sizeof(platform::DevInfoData))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // Works for interface sets too, since a member of either kind carries a node.
  if (index >= s->members.size()) return Fail(ERROR_NO_MORE_ITEMS);
  device->classGuid = s->guid;
  device->devInst = s->members[index].node;
  device->reserved = index + 1;
  return true;
}

bool DeviceTree::GetDeviceProperty(platform::DevInfoSet set, const platform::DevInfoData& device,
                                   const platform::PropertyKey& key, uint32_t* type, void* buffer,
                                   uint32_t size, uint32_t* required) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  TreeState& t = m_.tree;
  if (!SetOf(t, set)) return Fail(ERROR_INVALID_HANDLE);
  const TreeNode* node = t.Node(device.devInst);
  if (!node) return Fail(ERROR_NO_SUCH_DEVINST);
  // The property set is matched by its GUID here and the number within it by the switch below. An
  // adapter without link data fails with the same error as an unknown property.
  if (!(key.fmtid == kPciDeviceProperties) || node->adapter < 0) return Fail(ERROR_NOT_FOUND);
  const std::optional<PcieLink>& link = t.adapters[static_cast<size_t>(node->adapter)].setup.link;
  if (!link) return Fail(ERROR_NOT_FOUND);
  uint32_t value = 0;
  switch (key.pid) {
    case kCurrentSpeed:
      value = link->currentSpeed;
      break;
    case kCurrentWidth:
      value = link->currentWidth;
      break;
    case kMaxSpeed:
      value = link->maxSpeed;
      break;
    case kMaxWidth:
      value = link->maxWidth;
      break;
    default:
      return Fail(ERROR_NOT_FOUND);
  }
  // Type and required size are written before the buffer is checked, so a call without a buffer
  // still learns both. The earlier failures leave them untouched.
  if (type) *type = kDevpropTypeUint32;
  if (required) *required = 4;
  if (!buffer || size < 4) return Fail(ERROR_INSUFFICIENT_BUFFER);
  PutLe32(static_cast<uint8_t*>(buffer), value);
  return true;
}

// ---- DeviceTree: configuration manager ----

uint32_t DeviceTree::GetDevNodeRegistryProperty(platform::DevInst dev, uint32_t property,
                                                uint32_t* type, void* buffer, uint32_t* length) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  const TreeNode* node = m_.tree.Node(dev);
  // The configuration-manager methods return their CR_ code directly and leave the thread's last
  // error alone, so Fail is not used here.
  if (!node) return kCrInvalidDevnode;
  if (property != kCmDriver || node->driverKey.empty()) return kCrNoSuchValue;
  if (type) *type = kRegSz;
  uint32_t required = 0;
  // length is read as the buffer's size in bytes and then overwritten with the size needed, also
  // when the text fits. A null length counts as size 0 and so ends in kCrBufferSmall.
  bool fits = PutString(node->driverKey, buffer, length ? *length : 0, &required);
  if (length) *length = required;
  return fits ? kCrSuccess : kCrBufferSmall;
}

uint32_t DeviceTree::GetDeviceId(platform::DevInst dev, wchar_t* buffer, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  const TreeNode* node = m_.tree.Node(dev);
  if (!node) return kCrInvalidDevnode;
  const std::wstring& id = node->instanceId;
  if (!buffer) return kCrBufferSmall;
  // As the system does: what fits is copied, the terminator only when there is room for it.
  size_t n = std::min<size_t>(id.size(), capacity);
  std::copy_n(id.c_str(), n, buffer);
  if (n < capacity) buffer[n] = L'\0';
  // A 10-character id with capacity 10 is copied whole and succeeds without a terminator; with
  // capacity 9 the caller gets nine characters and kCrBufferSmall. Callers must not rely on a
  // terminator unless capacity exceeds the id's length.
  return id.size() <= capacity ? kCrSuccess : kCrBufferSmall;
}

uint32_t DeviceTree::GetParent(platform::DevInst* parent, platform::DevInst dev) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  const TreeNode* node = m_.tree.Node(dev);
  if (!node) return kCrInvalidDevnode;
  // Parent 0 marks the top of the tree, where a walk upwards ends with this code.
  if (node->parent == 0) return kCrNoSuchDevnode;
  if (parent) *parent = node->parent;
  return kCrSuccess;
}

// ---- DeviceTree: volumes ----

bool DeviceTree::VolumePathNames(const wchar_t* volumeName, wchar_t* names, uint32_t capacity,
                                 uint32_t* returned) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  if (!volumeName) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::wstring> paths;
  // Volumes of the tree come first; the branch below covers volumes the machine has without a tree
  // entry, compared by name against each letter.
  if (TreeVolume* v = m_.tree.Volume(m_.tree.volumeByName, volumeName)) {
    for (const std::wstring& p : v->setup.mountPaths)
      if (MountPathLive(m_, p)) paths.push_back(p);
  } else {
    // Kept apart from paths, because a known volume whose letter is not mounted must give an empty
    // list and not ERROR_FILE_NOT_FOUND.
    bool found = false;
    for (const auto& [letter, sv] : m_.volumes) {
      if (!SameTextNoCase(sv.state.volumeName, volumeName)) continue;
      found = true;
      if (sv.state.mounted) paths.push_back(std::wstring{letter, L':', L'\\'});
    }
    if (!found) return Fail(ERROR_FILE_NOT_FOUND);
  }
  // Builds the names one after another, each with its terminator, and one more terminator to end
  // the list. "C:\" and "D:\" take 4 + 4 + 1 = 9 characters; an empty list takes 1.
  std::wstring list;
  for (const std::wstring& p : paths) {
    list += p;
    list += L'\0';
  }
  list += L'\0';
  if (returned) *returned = static_cast<uint32_t>(list.size());
  if (!names || capacity < list.size()) return Fail(ERROR_MORE_DATA);
  std::copy(list.begin(), list.end(), names);
  return true;
}

uint32_t DeviceTree::DriveTypeOf(const wchar_t* root) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  // A null root and a root without a live volume both end in DRIVE_NO_ROOT_DIR; no last error is
  // set and nothing is journaled.
  const VolumeSetup* v = root ? VolumeSetupAtRoot(m_, root) : nullptr;
  return v ? v->driveType : DRIVE_NO_ROOT_DIR;
}

bool DeviceTree::DiskFreeSpace(const wchar_t* root, uint32_t* sectorsPerCluster,
                               uint32_t* bytesPerSector, uint32_t* freeClusters,
                               uint32_t* totalClusters) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  // A std::wstring must not be built from a null pointer, so a null root becomes empty text and
  // the query can still be journaled.
  std::wstring r = root ? root : L"";
  if (auto refused = JournalQuery(m_, RequestKind::FreeSpace, r)) return Fail(refused->error);
  const VolumeSetup* v = VolumeSetupAtRoot(m_, r);
  if (!v) return Fail(ERROR_PATH_NOT_FOUND);
  if (sectorsPerCluster) *sectorsPerCluster = v->sectorsPerCluster;
  if (bytesPerSector) *bytesPerSector = v->bytesPerSector;
  if (freeClusters) *freeClusters = v->freeClusters;
  if (totalClusters) *totalClusters = v->totalClusters;
  return true;
}

bool DeviceTree::DiskFreeSpaceEx(const wchar_t* root, uint64_t* availableToCaller,
                                 uint64_t* totalBytes, uint64_t* totalFreeBytes) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  std::wstring r = root ? root : L"";
  if (auto refused = JournalQuery(m_, RequestKind::FreeSpaceEx, r)) return Fail(refused->error);
  const VolumeSetup* v = VolumeSetupAtRoot(m_, r);
  if (!v) return Fail(ERROR_PATH_NOT_FOUND);
  // Widened before the multiplication, which carries the byte counts below in 64 bits. With 8
  // sectors of 512 bytes a cluster is 4,096 bytes, so 2,000,000 clusters make 8,192,000,000 bytes,
  // more than 32 bits hold.
  uint64_t cluster = static_cast<uint64_t>(v->sectorsPerCluster) * v->bytesPerSector;
  // The caller's share equals the total free space, as the sim models no quotas.
  if (availableToCaller) *availableToCaller = v->freeClusters * cluster;
  if (totalFreeBytes) *totalFreeBytes = v->freeClusters * cluster;
  if (totalBytes) *totalBytes = v->totalClusters * cluster;
  return true;
}

bool DeviceTree::VolumeFileSystem(const wchar_t* root, wchar_t* fileSystem, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  std::wstring r = root ? root : L"";
  if (auto refused = JournalQuery(m_, RequestKind::VolumeInformation, r))
    return Fail(refused->error);
  const VolumeSetup* v = VolumeSetupAtRoot(m_, r);
  if (!v) return Fail(ERROR_PATH_NOT_FOUND);
  // capacity is in characters and must include the terminator: "NTFS" needs 5. No size is reported
  // back, and the buffer stays untouched on failure.
  if (!fileSystem || capacity < v->fileSystem.size() + 1) return Fail(ERROR_BAD_LENGTH);
  std::copy_n(v->fileSystem.c_str(), v->fileSystem.size() + 1, fileSystem);
  return true;
}

uint32_t DeviceTree::SystemDirectory(wchar_t* buffer, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(m_.mutex);
  const std::wstring& dir = m_.tree.systemDirectory;
  // The two results count differently: a buffer that is too small gets the length with the
  // terminator, success the length without it. For the 19 characters of "C:\Windows\System32",
  // capacity 19 returns 20 and capacity 20 returns 19, so a result below capacity means the path
  // was copied.
  if (!buffer || capacity <= dir.size()) return static_cast<uint32_t>(dir.size() + 1);
  std::copy_n(dir.c_str(), dir.size() + 1, buffer);
  return static_cast<uint32_t>(dir.size());
}

}  // namespace sim
