// The machine's core: device paths and handles, the control-code switchboard, the journal,
// injected faults, the virtual clock and the captured debugger output.
#include "sim/machine.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <iterator>

#include "sim/byte_order.h"
#include "sim/device_tree.h"
#include "sim/machine_state.h"
#include "sim/storage_stack_layouts.h"
#include "sim/usb_bridges.h"
#include "sim/windows_layouts.h"

namespace sim {

// The device tree works on the very state it is stored in. MachineState is the base, so it is
// fully built before `queries` receives the reference.
struct Machine::Impl : MachineState {
  DeviceTree queries{*this};
};

namespace {

// Handles are spaced 4 apart like those of Windows, so the span has room for 0x01000000 / 4 =
// 4,194,304 of them.
constexpr uintptr_t kHandleBase = 0x5E000000;
constexpr uintptr_t kHandleSpan = 0x01000000;  // every value in this range is the machine's
constexpr uintptr_t kHandleStep = 4;

enum class ControlTarget { Disk, Volume };

struct ControlRow {
  uint32_t code;
  RequestKind kind;
  ControlTarget target;
};

// The target column says which sort of handle takes the code; Control refuses a volume code on a
// disk handle, and the reverse, with ERROR_INVALID_FUNCTION. A new disk row that no branch of
// Control picks out by its kind ends up in DiskControl.
constexpr ControlRow kControls[] = {
    {kIoctlAtaPassThroughDirect, RequestKind::AtaPassThroughDirect, ControlTarget::Disk},
    {kIoctlAtaPassThrough, RequestKind::AtaPassThrough, ControlTarget::Disk},
    {kIoctlScsiPassThrough, RequestKind::ScsiPassThrough, ControlTarget::Disk},
    {kIoctlScsiPassThroughDirect, RequestKind::ScsiPassThroughDirect, ControlTarget::Disk},
    {kIoctlDiskDeleteDriveLayout, RequestKind::DeleteDriveLayout, ControlTarget::Disk},
    {kIoctlDiskUpdateProperties, RequestKind::UpdateDiskProperties, ControlTarget::Disk},
    {storage_stack::kIoctlQueryProperty, RequestKind::StorageQueryProperty, ControlTarget::Disk},
    {storage_stack::kIoctlProtocolCommand, RequestKind::StorageProtocolCommand,
     ControlTarget::Disk},
    {storage_stack::kIoctlFirmwareGetInfo, RequestKind::StorageFirmwareGetInfo,
     ControlTarget::Disk},
    {storage_stack::kIoctlFirmwareDownload, RequestKind::StorageFirmwareDownload,
     ControlTarget::Disk},
    {storage_stack::kIoctlFirmwareActivate, RequestKind::StorageFirmwareActivate,
     ControlTarget::Disk},
    {kFsctlLockVolume, RequestKind::LockVolume, ControlTarget::Volume},
    {kFsctlUnlockVolume, RequestKind::UnlockVolume, ControlTarget::Volume},
    {kFsctlDismountVolume, RequestKind::DismountVolume, ControlTarget::Volume},
};

// Null for an unlisted code. Control then journals it as OtherControl, and refuses it unless the
// device tree or the miniport answers it.
const ControlRow* FindControl(uint32_t code) {
  for (const ControlRow& r : kControls)
    if (r.code == code) return &r;
  return nullptr;
}

uintptr_t HandleValue(platform::Handle h) { return reinterpret_cast<uintptr_t>(h); }

// A range test, not a table lookup: a handle that was closed or never issued must still be refused
// here and not reach the real system.
bool IsMachineHandle(platform::Handle h) {
  uintptr_t v = HandleValue(h);
  return v >= kHandleBase && v < kHandleBase + kHandleSpan;
}

// Handles the machine answers for: its own, and the two "no handle" values, which a real
// system refuses too and which the journal should show.
bool IsAnsweredHere(platform::Handle h) { return IsMachineHandle(h) || platform::IsNoHandle(h); }

// One bit out of the set is enough. GENERIC_ALL and MAXIMUM_ALLOWED stand in both sets, while a
// handle opened with access 0 has neither right.
constexpr uint32_t kReadRights = GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA;
constexpr uint32_t kWriteRights = GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA;

// The I/O manager holds the access a control code names (bits 15:14) against the handle's.
bool HandleAllows(uint32_t access, bool read, bool write) {
  // If neither right is asked for, any handle passes; Seek relies on this.
  if (read && !(access & kReadRights)) return false;
  if (write && !(access & kWriteRights)) return false;
  return true;
}
bool HandleAllowsControl(uint32_t access, uint32_t code) {
  // For IOCTL_ATA_PASS_THROUGH, 0x4D02C, these two bits are 3, so the handle needs read and write
  // access. For FSCTL_LOCK_VOLUME, 0x90018, they are 0 and any access will do.
  uint32_t required = (code >> 14) & 3;
  return HandleAllows(access, required & FILE_READ_ACCESS, required & FILE_WRITE_ACCESS);
}

// File is the one kind that Open hands to the real system; the others are answered by the machine,
// if only with a refusal.
enum class PathKind { Disk, Volume, ScsiPort, OtherDevice, Interface, File };

// Only the field belonging to `kind` is filled in; the others keep their "none" values.
struct ParsedPath {
  PathKind kind = PathKind::File;
  int disk = -1;
  wchar_t letter = 0;
  int scsiPort = -1;
};

bool AllDigits(const std::wstring& s, size_t from, size_t to) {
  // An empty range is not a number, which keeps "Scsi:" from being taken for a port.
  return from < to && std::all_of(s.begin() + static_cast<ptrdiff_t>(from),
                                  s.begin() + static_cast<ptrdiff_t>(to),
                                  [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

bool StartsWithNoCase(const std::wstring& s, const wchar_t* prefix) {
  size_t n = wcslen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towupper(s[i]) != std::towupper(prefix[i])) return false;
  return true;
}

// "\\.\PhysicalDriveN" and "\\.\X:" name simulated devices; any other "\\.\" name is a device
// the machine does not have (never the real system's); "\\?\" names other than drive and UNC
// paths are device interface paths; everything else is a file.
ParsedPath ParsePath(const wchar_t* path) {
  ParsedPath p;
  std::wstring s(path);
  if (StartsWithNoCase(s, L"\\\\?\\")) {
    std::wstring rest = s.substr(4);
    // "\\?\C:\data" has its colon at index 1 after the prefix and stays a file, as "\\?\UNC\"
    // names do.
    bool drivePath = rest.size() >= 2 && rest[1] == L':';
    if (!drivePath && !StartsWithNoCase(rest, L"UNC\\")) p.kind = PathKind::Interface;
    return p;
  }
  if (!StartsWithNoCase(s, L"\\\\.\\")) return p;
  std::wstring rest = s.substr(4);
  // Set before the closer tests, so a name that fails them all is refused as an absent device and
  // never falls back to being a file.
  p.kind = PathKind::OtherDevice;
  const wchar_t* kDrive = L"PhysicalDrive";
  size_t n = wcslen(kDrive);
  // At most six digits are accepted, which keeps std::stoi within range. "PhysicalDrive12" is disk
  // 12, while a name with seven digits stays an unknown device.
  if (StartsWithNoCase(rest, kDrive) && rest.size() > n && rest.size() <= n + 6 &&
      std::all_of(rest.begin() + static_cast<ptrdiff_t>(n), rest.end(),
                  [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
    p.kind = PathKind::Disk;
    p.disk = std::stoi(rest.substr(n));
  } else if (StartsWithNoCase(rest, L"Scsi") && rest.size() <= 8 && rest.back() == L':' &&
             AllDigits(rest, 4, rest.size() - 1)) {
    p.kind = PathKind::ScsiPort;
    // For "Scsi2:" the text has 6 characters, so one digit is taken from index 4. The limit of 8
    // characters above allows three digits.
    p.scsiPort = std::stoi(rest.substr(4, rest.size() - 5));
  } else if (rest.size() == 2 && rest[1] == L':' && std::iswalpha(rest[0])) {
    // Only the bare "X:" form counts as a volume; with a trailing backslash the name stays an
    // unknown device. The letter is raised to upper case to match the keys of the volume table.
    p.kind = PathKind::Volume;
    p.letter = static_cast<wchar_t>(std::towupper(rest[0]));
  }
  return p;
}

// Journal entries need bytes of their own because the caller's buffer may change or vanish after
// the call. A null pointer gives an empty copy whatever the size says.
std::vector<uint8_t> CopyBytes(const void* p, uint32_t size) {
  if (!p || size == 0) return {};
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + size);
}

// The requests the storage stack's NVMe front end answers; of the property queries only the
// protocol-specific ones.
bool IsStorageStackRequest(RequestKind kind, const ControlCall& call) {
  switch (kind) {
    case RequestKind::StorageQueryProperty:
      return IsProtocolSpecificQuery(call);
    case RequestKind::StorageProtocolCommand:
    case RequestKind::StorageFirmwareGetInfo:
    case RequestKind::StorageFirmwareDownload:
    case RequestKind::StorageFirmwareActivate:
      return true;
    // Also reached by ordinary property queries, which must go on to the later branches of
    // Control.
    default:
      return false;
  }
}

// The prefix test alone would accept a longer `a`; equal lengths turn it into a comparison of the
// whole text.
bool SameTextNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && StartsWithNoCase(a, b.c_str());
}

// Callers use this after their lock scope has ended, so nothing done under the lock can disturb
// the error code that the program reads next. Success leaves the previous error code alone.
bool Finish(Outcome o) {
  if (!o.ok) ::SetLastError(o.error);
  return o.ok;
}

}  // namespace

// ---- MachineState ----

std::optional<Fault> MachineState::TakeFault(const FaultTarget& t) {
  // Finds the fault to inject into one request. Every armed fault that fits the request counts it,
  // but only the first one that is due, in arming order, is returned.
  std::optional<Fault> chosen;
  for (ArmedFault& a : faults) {
    const Fault& f = a.fault;
    if (f.onlyKind && *f.onlyKind != t.kind) continue;
    // A fault bound to a command does not match a request that carries none; the sector condition
    // below treats a request without sectors the same way.
    if (f.onlyCommand && (!t.command || *f.onlyCommand != *t.command)) continue;
    if (!f.onlyTarget.empty() && !SameTextNoCase(f.onlyTarget, t.target)) continue;
    // The pair is the first sector and the number of sectors. For 100 and 8, sector 107 matches as
    // 7 < 8, and 108 does not. Testing the lower bound first keeps the unsigned subtraction from
    // wrapping.
    if (f.onlySector && (!t.sectors || *f.onlySector < t.sectors->first ||
                         *f.onlySector - t.sectors->first >= t.sectors->second))
      continue;
    bool applies = false;
    // A fault applies only where the request can express it, such as sense data on a SCSI request.
    // Where it cannot, the request is passed over without being counted against `skip`.
    switch (f.type) {
      case Fault::Type::FailRequest:
        applies = true;
        break;
      case Fault::Type::Sense:
      case Fault::Type::ScsiStatus:
        applies = t.scsi;
        break;
      case Fault::Type::ShortData:
        applies = t.dataIn;
        break;
      case Fault::Type::AtaError:
        applies = t.ata;
        break;
      case Fault::Type::ReturnStatus:
        applies =
            t.kind == RequestKind::StorageProtocolCommand || t.kind == RequestKind::ScsiMiniport;
        break;
      case Fault::Type::QueryAnswer:
        applies = t.kind == RequestKind::StorageQueryProperty;
        break;
      case Fault::Type::SlowAnswer:
        applies =
            t.kind == RequestKind::AtaPassThroughDirect || t.kind == RequestKind::AtaPassThrough;
        break;
    }
    if (!applies) continue;
    // Counted even if another fault was already chosen, so a fault's position does not depend on
    // the others; if two are due at once, the second loses that turn.
    uint32_t n = a.seen++;
    // With skip 2 and times 1, requests 0 and 1 pass, request 2 fails and request 3 passes again.
    // Subtracting `skip` avoids the overflow that skip + times could cause for a very large
    // `times`.
    if (!chosen && n >= f.skip && n - f.skip < f.times) chosen = f;
  }
  return chosen;
}

// Takes no lock: callers already hold the mutex, and locking a std::mutex twice on one thread is
// not allowed. The pointer leads into the table, so use it only while the lock is held.
SimDisk* MachineState::FindDisk(int number) {
  auto it = disks.find(number);
  return it == disks.end() ? nullptr : &it->second;
}

SimVolume* MachineState::FindVolume(wchar_t letter) {
  // The table is keyed by upper-case letters, as AddVolume stores them, so "c" and "C" find the
  // same volume.
  auto it = volumes.find(static_cast<wchar_t>(std::towupper(letter)));
  return it == volumes.end() ? nullptr : &it->second;
}

// ---- Machine: set-up and inspection ----

Machine::Machine() : impl_(std::make_unique<Impl>()) {}

// The sparse files go with the machine, even where a test still holds a drive.
Machine::~Machine() {
  for (auto& [number, disk] : impl_->disks)
    if (disk.drive) disk.drive->DropMedium();
}

std::shared_ptr<SataDrive> Machine::AddSataDisk(int number, DiskPorts ports) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto drive = std::make_shared<SataDrive>();
  // The drive shares the machine's clock object, so time that Sleep adds is visible to it at once.
  drive->clock = impl_->clock;
  // A number already in use is replaced; a drive handed out earlier lives on with whoever holds
  // it, but is no longer reachable through this number.
  impl_->disks[number] = SimDisk{drive, ports};
  return drive;
}

std::shared_ptr<SataDrive> Machine::AddFileBackedSataDisk(int number, uint64_t capacitySectors,
                                                          const std::wstring& folder,
                                                          DiskPorts ports) {
  auto drive = std::make_shared<SataDrive>();
  drive->capacitySectors = capacitySectors;
  // Creating the file happens before the lock is taken, and a failure returns null with the
  // machine unchanged.
  if (!drive->UseSparseFile(folder)) return nullptr;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  drive->clock = impl_->clock;
  impl_->disks[number] = SimDisk{drive, ports};
  return drive;
}

std::shared_ptr<SataDrive> Machine::Disk(int number) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  SimDisk* d = impl_->FindDisk(number);
  // Null for an unknown number and also for an NVMe disk, which has no SataDrive.
  return d ? d->drive : nullptr;
}

std::shared_ptr<NvmeController> Machine::AddNvmeDisk(int number) {
  return AddNvmeDisk(number, NvmeFrontEnds{});
}

std::shared_ptr<NvmeController> Machine::AddNvmeDisk(int number, const NvmeFrontEnds& frontEnds) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto controller = std::make_shared<NvmeController>();
  // An NVMe disk has no sector store and starts with its ports off, so pass-through requests are
  // refused. A USB bridge turns SCSI pass-through on, since it is reached by that route.
  SimDisk disk{nullptr, DiskPorts{false, false, false}, controller, frontEnds, nullptr};
  if (frontEnds.usbBridge != UsbBridge::None) {
    disk.ports.scsiPassThrough = true;
    disk.bridge = MakeUsbBridgeChip(frontEnds.usbBridge);
  }
  impl_->disks[number] = std::move(disk);
  return controller;
}

std::shared_ptr<NvmeController> Machine::NvmeDisk(int number) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  SimDisk* d = impl_->FindDisk(number);
  return d ? d->nvme : nullptr;
}

// The disk number is not checked here, so a volume may be added before its disk. Adding the same
// letter again replaces the volume and its state.
void Machine::AddVolume(wchar_t letter, int diskNumber) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  wchar_t upper = static_cast<wchar_t>(std::towupper(letter));
  SimVolume v;
  v.disk = diskNumber;
  v.state.volumeName = VolumeGuidName(upper, diskNumber);
  impl_->volumes[upper] = v;
}

Machine::VolumeState Machine::Volume(wchar_t letter) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  SimVolume* v = impl_->FindVolume(letter);
  // A copy of the state; an unknown letter gives a default one instead of an error.
  return v ? v->state : VolumeState{};
}

DeviceTree& Machine::Tree() { return impl_->queries; }

void Machine::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The counter starts at 0, so `skip` is measured from the moment of arming and ignores earlier
  // requests.
  impl_->faults.push_back({fault, 0});
}

void Machine::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<JournalEntry> Machine::Journal() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Returned by value, so a test can walk the entries after the lock is gone while other threads
  // keep recording.
  return impl_->journal;
}

std::vector<JournalEntry> Machine::Journal(RequestKind kind) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<JournalEntry> out;
  std::copy_if(impl_->journal.begin(), impl_->journal.end(), std::back_inserter(out),
               [kind](const JournalEntry& e) { return e.kind == kind; });
  return out;
}

void Machine::ClearJournal() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->journal.clear();
}

void Machine::KeepJournal(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->keepJournal = keep;
}

void Machine::KeepTransferData(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->keepTransferData = keep;
}

uint64_t Machine::ClockMilliseconds() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->clock->milliseconds;
}

uint64_t Machine::SleptMilliseconds() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->slept;
}

std::vector<uint32_t> Machine::Sleeps() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->sleeps;
}

// The calendar time is set independently of the millisecond clock: Sleep advances the clock but
// neither of these two values.
void Machine::SetNow(platform::LocalTime t, int64_t unixTime) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->now = t;
  impl_->unixTime = unixTime;
}

std::vector<std::string> Machine::DebugLines() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->debugLines;
}

void Machine::SetModulePath(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->modulePath = path;
}

int Machine::OpenHandles() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Close only marks an entry as closed, so the size of the table would count every handle ever
  // issued.
  return static_cast<int>(std::count_if(impl_->handles.begin(), impl_->handles.end(),
                                        [](const auto& kv) { return kv.second.open; }));
}

// ---- Machine: DeviceIo ----

platform::Handle Machine::Open(const wchar_t* path, uint32_t access, uint32_t share,
                               uint32_t creation, uint32_t flags) {
  // A null path is classed as an unknown device, so it is refused and journaled here and not
  // passed to the real system. File paths leave before the lock and do not appear in the journal.
  ParsedPath p = path ? ParsePath(path) : ParsedPath{PathKind::OtherDevice};
  if (p.kind == PathKind::File)
    return platform::SystemDeviceIo().Open(path, access, share, creation, flags);

  Outcome o;
  platform::Handle h = platform::kInvalidHandle;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    JournalEntry e;
    e.kind = RequestKind::Open;
    if (path) e.target = path;
    // Four little-endian words: access at 0, share at 4, creation at 8 and flags at 12.
    e.raw.resize(16);
    PutLe32(&e.raw[0], access);
    PutLe32(&e.raw[4], share);
    PutLe32(&e.raw[8], creation);
    PutLe32(&e.raw[12], flags);
    bool exists = (p.kind == PathKind::Disk && impl_->FindDisk(p.disk)) ||
                  (p.kind == PathKind::Volume && impl_->FindVolume(p.letter));
    SimHandle sh;
    // The tree fills in the handle for interface paths itself, which is why the disk and volume
    // fields below are not set for them.
    if (p.kind == PathKind::Interface && path) exists = OpenTreeNode(*impl_, path, sh);
    if (p.kind == PathKind::ScsiPort) {
      exists = ScsiControllerExists(*impl_, p.scsiPort);
      sh.disk = -1;
      sh.scsiPort = p.scsiPort;
    }
    FaultTarget target{RequestKind::Open};
    if (path) target.target = path;
    if (!path) {
      o = Outcome::Refused(ERROR_INVALID_PARAMETER);
    } else if (!exists) {
      // The existence test comes before the faults, so opening something absent does not use up an
      // armed open fault.
      o = Outcome::Refused(ERROR_FILE_NOT_FOUND);
    } else if (auto fault = impl_->TakeFault(target)) {
      o = FaultRefusal(*fault);
    } else {
      // The number only goes up and no value is reused, so a stale handle stays invalid and cannot
      // hit a newer one.
      uintptr_t value = kHandleBase + kHandleStep * impl_->nextHandle++;
      if (p.kind != PathKind::Interface && p.kind != PathKind::ScsiPort) {
        sh.isVolume = p.kind == PathKind::Volume;
        sh.disk = sh.isVolume ? impl_->FindVolume(p.letter)->disk : p.disk;
        sh.letter = p.letter;
      }
      sh.path = path;
      sh.access = access;
      // Stored last, after the path and access rights are in place, because later calls are
      // checked against this copy.
      impl_->handles[value] = sh;
      h = reinterpret_cast<platform::Handle>(value);
    }
    e.accepted = o.ok;
    e.error = o.error;
    // Refused opens are journaled as well, with their error, so tests can see attempts that
    // failed.
    impl_->Record(std::move(e));
  }
  Finish(o);
  return h;
}

bool Machine::Close(platform::Handle h) {
  if (!IsAnsweredHere(h)) return platform::SystemDeviceIo().Close(h);
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    JournalEntry e;
    e.kind = RequestKind::Close;
    auto it = impl_->handles.find(HandleValue(h));
    if (it == impl_->handles.end() || !it->second.open) {
      o = Outcome::Refused(ERROR_INVALID_HANDLE);
      // The entry outlives the close, so a second close is refused but still journaled with the
      // path it once had.
      if (it != impl_->handles.end()) e.target = it->second.path;
    } else {
      SimHandle& sh = it->second;
      e.target = sh.path;
      sh.open = false;
      // Closing the handle that locked a volume releases the lock.
      if (sh.isVolume)
        if (SimVolume* v = impl_->FindVolume(sh.letter); v && v->lockHolder == it->first) {
          // Only the handle that took the lock gives it up. Closing another handle to the same
          // volume leaves the lock in place.
          v->lockHolder = 0;
          v->state.locked = false;
        }
    }
    e.accepted = o.ok;
    e.error = o.error;
    impl_->Record(std::move(e));
  }
  return Finish(o);
}

bool Machine::Control(platform::Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
                      uint32_t outSize, uint32_t* returned) {
  if (!IsAnsweredHere(h))
    return platform::SystemDeviceIo().Control(h, code, in, inSize, out, outSize, returned);
  // Cleared first, so a refused request reports zero bytes.
  if (returned) *returned = 0;
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    JournalEntry e;
    const ControlRow* row = FindControl(code);
    e.kind = row ? row->kind : RequestKind::OtherControl;
    e.controlCode = code;
    // Copied before dispatch: a caller may use one buffer for input and output, and the answer
    // would then overwrite the request before it is journaled.
    e.raw = CopyBytes(in, inSize);
    e.inSize = inSize;
    e.outSize = outSize;
    auto it = impl_->handles.find(HandleValue(h));
    if (it == impl_->handles.end() || !it->second.open) {
      o = Outcome::Refused(ERROR_INVALID_HANDLE);
    } else {
      SimHandle& sh = it->second;
      e.target = sh.path;
      ControlCall call{in, inSize, out, outSize, returned};
      // May be null, for volume handles and others without a disk. The tests below are ordered so
      // that it is used only after the null check.
      SimDisk* disk = impl_->FindDisk(sh.disk);
      bool wantsVolume = row && row->target == ControlTarget::Volume;
      // The tree and the miniport come first because they may answer codes that are not in the
      // table or handles without a disk. An empty result means the request is not theirs, and the
      // next test runs.
      if (std::optional<Outcome> tree = TreeControl(*impl_, sh, code, call, e)) {
        o = *tree;
      } else if (std::optional<Outcome> mp = MiniportControl(*impl_, sh, code, call, e)) {
        // Past the next test `row` is known to be non-null and to suit the handle, so the later
        // branches can use row->kind unchecked. Moving a branch above it would lose that.
        o = *mp;
      } else if (!row || wantsVolume != sh.isVolume) {
        o = Outcome::Refused(ERROR_INVALID_FUNCTION);
      } else if (!HandleAllowsControl(sh.access, code)) {
        // Access is judged before the disk is looked at, so a handle with too few rights gets
        // ERROR_ACCESS_DENIED even if its disk is gone.
        o = Outcome::Refused(ERROR_ACCESS_DENIED);
      } else if (wantsVolume) {
        o = VolumeControl(*impl_, it->first, sh, code, call, e);
      } else if (!disk) {
        o = Outcome::Refused(ERROR_DEVICE_NOT_CONNECTED);
      } else if (row->kind == RequestKind::AtaPassThroughDirect) {
        o = disk->ports.ataPassThrough ? AtaPassThroughDirect(*impl_, *disk, call, e)
                                       : Outcome::Refused(ERROR_INVALID_FUNCTION);
      } else if (row->kind == RequestKind::AtaPassThrough) {
        o = disk->ports.ataPassThrough ? AtaPassThroughBuffered(*impl_, *disk, call, e)
                                       : Outcome::Refused(ERROR_INVALID_FUNCTION);
      } else if (row->kind == RequestKind::ScsiPassThrough ||
                 row->kind == RequestKind::ScsiPassThroughDirect) {
        o = disk->ports.scsiPassThrough
                ? ScsiPassThrough(*impl_, *disk, call,
                                  row->kind == RequestKind::ScsiPassThroughDirect, e)
                : Outcome::Refused(ERROR_INVALID_FUNCTION);
      } else if (IsStorageStackRequest(row->kind, call)) {
        // A protocol-specific query on a disk without this front end gets ERROR_NOT_SUPPORTED; an
        // ordinary property query falls through to the branches below.
        o = disk->nvmeFrontEnds.storageStack
                ? StorageStackControl(*impl_, *disk, row->kind, call, e)
                : Outcome::Refused(ERROR_NOT_SUPPORTED);
      } else if (!disk->drive) {
        // An NVMe disk has no drive, so what the branches above did not answer ends here and not
        // in DiskControl.
        o = Outcome::Refused(ERROR_INVALID_FUNCTION);
      } else {
        o = DiskControl(*impl_, *disk, code, call, e);
      }
    }
    e.accepted = o.ok;
    e.error = o.error;
    impl_->Record(std::move(e));
  }
  return Finish(o);
}

namespace {

// The open disk handle a file request names, or the reason it has none.
Outcome DiskHandleFor(MachineState& m, platform::Handle h, bool read, bool write, SimHandle** out,
                      JournalEntry& e) {
  // The tests run from the handle to the disk, and the first failure decides the error. `out` is
  // written only on success, and Read and Write use this to tell a request that reached the disk
  // from one refused earlier.
  auto it = m.handles.find(HandleValue(h));
  if (it == m.handles.end() || !it->second.open) return Outcome::Refused(ERROR_INVALID_HANDLE);
  e.target = it->second.path;
  if (it->second.isVolume) return Outcome::Refused(ERROR_INVALID_FUNCTION);
  if (!HandleAllows(it->second.access, read, write)) return Outcome::Refused(ERROR_ACCESS_DENIED);
  SimDisk* disk = m.FindDisk(it->second.disk);
  if (!disk) return Outcome::Refused(ERROR_DEVICE_NOT_CONNECTED);
  if (!disk->drive) return Outcome::Refused(ERROR_INVALID_FUNCTION);  // no sector store
  *out = &it->second;
  return Outcome::Done();
}

}  // namespace

bool Machine::Read(platform::Handle h, void* buffer, uint32_t size, uint32_t* done) {
  if (!IsAnsweredHere(h)) return platform::SystemDeviceIo().Read(h, buffer, size, done);
  if (done) *done = 0;
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    JournalEntry e;
    e.kind = RequestKind::Read;
    e.dataTransferLength = size;
    SimHandle* sh = nullptr;
    o = DiskHandleFor(*impl_, h, true, false, &sh, e);
    if (o.ok) o = ReadDisk(*impl_, *sh, buffer, size, done, e);
    // A request that reached the disk costs time even if the read then fails; one refused for its
    // handle, rights or disk costs none.
    if (sh) impl_->clock->milliseconds += impl_->fileRequestMs;
    e.accepted = o.ok;
    e.error = o.error;
    impl_->Record(std::move(e));
  }
  return Finish(o);
}

bool Machine::Write(platform::Handle h, const void* buffer, uint32_t size, uint32_t* done) {
  if (!IsAnsweredHere(h)) return platform::SystemDeviceIo().Write(h, buffer, size, done);
  if (done) *done = 0;
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    JournalEntry e;
    e.kind = RequestKind::Write;
    e.dataTransferLength = size;
    SimHandle* sh = nullptr;
    // Asks for the write right alone, so a handle opened only for writing is enough.
    o = DiskHandleFor(*impl_, h, false, true, &sh, e);
    if (o.ok) o = WriteDisk(*impl_, *sh, buffer, size, done, e);
    if (sh) impl_->clock->milliseconds += impl_->fileRequestMs;
    e.accepted = o.ok;
    e.error = o.error;
    impl_->Record(std::move(e));
  }
  return Finish(o);
}

bool Machine::Seek(platform::Handle h, int64_t distance, int64_t* newPosition, uint32_t method) {
  if (!IsAnsweredHere(h)) return platform::SystemDeviceIo().Seek(h, distance, newPosition, method);
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    JournalEntry e;
    e.kind = RequestKind::Seek;
    // The distance takes bytes 0 to 7 and the method bytes 8 to 11. A negative distance is kept as
    // its two's complement, so -512 can be read back by casting to int64_t.
    e.raw.resize(12);
    PutLe64(&e.raw[0], static_cast<uint64_t>(distance));
    PutLe32(&e.raw[8], method);
    SimHandle* sh = nullptr;
    // Moving the position needs neither right, and unlike Read and Write it does not advance the
    // clock.
    o = DiskHandleFor(*impl_, h, false, false, &sh, e);
    if (o.ok) o = SeekDisk(*impl_, *sh, distance, newPosition, method, e);
    e.accepted = o.ok;
    e.error = o.error;
    impl_->Record(std::move(e));
  }
  return Finish(o);
}

// Returns at once: time here is only a number. The clock has to move before CatchUp, so that the
// drives see the new time when they settle work that was due in the meantime.
void Machine::Sleep(uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->sleeps.push_back(milliseconds);
  impl_->slept += milliseconds;
  impl_->clock->milliseconds += milliseconds;
  for (auto& [number, disk] : impl_->disks)
    if (disk.drive) disk.drive->CatchUp();
}

platform::LocalTime Machine::Now() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->now;
}

uint64_t Machine::TickMilliseconds() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->clock->milliseconds;
}

void Machine::SetFileRequestMilliseconds(uint32_t ms) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Added for each later read or write that reaches a disk: at 5 ms, three reads advance the clock
  // by 15.
  impl_->fileRequestMs = ms;
}

int64_t Machine::UnixTime() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->unixTime;
}

void Machine::DebugOutput(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->debugLines.emplace_back(text);
}

void Machine::DebugOutput(const wchar_t* text) {
  if (!text) return;
  std::string utf8;
  // With length -1 the returned size includes the terminator. An empty text gives 1 and a failed
  // conversion 0; both are recorded as an empty line.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n > 1) {
    // Room for the terminator is needed during the conversion and is trimmed off afterwards, so
    // "ab" gives n = 3 and a stored length of 2.
    utf8.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(n - 1));
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->debugLines.push_back(std::move(utf8));
}

void Machine::ModulePath(wchar_t* path, uint32_t capacity) {
  std::optional<std::wstring> set;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Copied under the lock, so the real system can be asked below without holding it.
    set = impl_->modulePath;
  }
  if (!set) return platform::SystemDeviceIo().ModulePath(path, capacity);
  if (!path || capacity == 0) return;
  // A path that is too long is cut but stays terminated: with a capacity of 4, "C:\app" becomes
  // "C:\".
  size_t n = std::min<size_t>(set->size(), capacity - 1);
  std::copy_n(set->begin(), n, path);
  path[n] = L'\0';
}

bool Machine::CancelIo(platform::Handle h) {
  if (!IsAnsweredHere(h)) return platform::SystemDeviceIo().CancelIo(h);
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    JournalEntry e;
    e.kind = RequestKind::CancelIo;
    auto it = impl_->handles.find(HandleValue(h));
    if (it == impl_->handles.end() || !it->second.open) {
      o = Outcome::Refused(ERROR_INVALID_HANDLE);
    } else {
      e.target = it->second.path;
      FaultTarget target{RequestKind::CancelIo};
      target.target = e.target;
      // Faults are asked only for an open handle, so a refused stale one does not count towards an
      // armed fault. Volume handles are accepted here as well.
      if (auto fault = impl_->TakeFault(target)) o = FaultRefusal(*fault);
    }
    e.accepted = o.ok;
    e.error = o.error;
    impl_->Record(std::move(e));
  }
  return Finish(o);
}

bool Machine::VolumeNameOfMountPoint(const wchar_t* mountPoint, wchar_t* name, uint32_t capacity) {
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Mount point calls carry no handle that could tell a real object from a simulated one, so the
    // three functions here never pass on to the real system.
    o = VolumeNameOf(*impl_, mountPoint, name, capacity);
  }
  return Finish(o);
}

bool Machine::DeleteMountPoint(const wchar_t* mountPoint) {
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    o = DeleteMountPointOf(*impl_, mountPoint);
  }
  return Finish(o);
}

bool Machine::SetMountPoint(const wchar_t* mountPoint, const wchar_t* volumeName) {
  Outcome o;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    o = SetMountPointOf(*impl_, mountPoint, volumeName);
  }
  return Finish(o);
}

// ---- ScopedMachine ----

ScopedMachine::ScopedMachine()
    : machine_(std::make_unique<Machine>()),
      previous_(platform::InstallDeviceIo(machine_.get())),
      previousQuery_(platform::InstallSystemQuery(&machine_->Tree())) {}

ScopedMachine::~ScopedMachine() {
  // Undone in the reverse order of the constructor. The machine is a member and is destroyed after
  // this body, so the installed pointers never outlive it. Nested scopes have to end in reverse
  // order for the right predecessor to return.
  platform::InstallSystemQuery(previousQuery_);
  platform::InstallDeviceIo(previous_);
}

}  // namespace sim
