// Simulated volumes: the lock/unlock/dismount controls and the "X:\" mount points.
#include <windows.h>

#include <cwctype>

#include "sim/machine_state.h"
#include "sim/sim_text.h"
#include "sim/windows_layouts.h"

namespace sim {
namespace {

// The volume of a drive-letter mount point "X:\" (the trailing backslash is part of the name).
SimVolume* VolumeOfMountPoint(MachineState& m, const wchar_t* mountPoint) {
  // A null pointer is refused before the string is built, since constructing a std::wstring from
  // null is undefined.
  if (!mountPoint) return nullptr;
  std::wstring s(mountPoint);
  // The whole name must be three characters, so "C:" and "C:\dir\" both give null, which the
  // callers below turn into ERROR_FILE_NOT_FOUND.
  if (s.size() != 3 || !std::iswalpha(s[0]) || s[1] != L':' || s[2] != L'\\') return nullptr;
  return m.FindVolume(s[0]);
}

}  // namespace

// The name is built from the letter and the disk number alone, so the same pair gives the same
// name on each run. The closing backslash is part of it.
std::wstring VolumeGuidName(wchar_t letter, int disk) {
  return L"\\\\?\\Volume{5e1d0000-" + HexText(static_cast<uint32_t>(disk), 4) + L"-4a6b-9c3e-" +
         HexText(static_cast<uint32_t>(letter), 12) + L"}\\";
}

Outcome VolumeControl(MachineState& m, uintptr_t handle, SimHandle& h, uint32_t code,
                      const ControlCall& call, JournalEntry& e) {
  // These controls carry no buffers; a request with one is refused before the volume is looked up.
  if (call.inSize != 0 || call.outSize != 0) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  SimVolume* v = m.FindVolume(h.letter);
  if (!v) return Outcome::Refused(ERROR_DEVICE_NOT_CONNECTED);
  // Faults are taken after the size and volume checks, so a malformed request does not reach them,
  // and before the switch, so a faulted control leaves the volume unchanged.
  if (auto fault = m.TakeFault({e.kind})) return FaultRefusal(*fault);
  switch (code) {
    case kFsctlLockVolume:
      // The holder is not compared: a second lock is refused even through the handle that holds
      // the first.
      if (v->state.locked) return Outcome::Refused(ERROR_ACCESS_DENIED);
      v->state.locked = true;
      v->lockHolder = handle;
      return Outcome::Done();
    case kFsctlUnlockVolume:
      // An unlock through a handle other than the holder fails like an unlock of a volume that is
      // not locked.
      if (!v->state.locked || v->lockHolder != handle) return Outcome::Refused(ERROR_NOT_LOCKED);
      v->state.locked = false;
      v->lockHolder = 0;
      return Outcome::Done();
    case kFsctlDismountVolume:
      // No lock is asked for, and an existing lock and its holder stay as they are.
      v->state.dismounted = true;
      return Outcome::Done();
  }
  return Outcome::Refused(ERROR_INVALID_FUNCTION);
}

Outcome VolumeNameOf(MachineState& m, const wchar_t* mountPoint, wchar_t* name, uint32_t capacity) {
  std::optional<std::wstring> treeName = TreeVolumeName(m, mountPoint);
  SimVolume* v = treeName ? nullptr : VolumeOfMountPoint(m, mountPoint);
  if (!treeName && (!v || !v->state.mounted)) return Outcome::Refused(ERROR_FILE_NOT_FOUND);
  // v is null when the tree gave the name, so treeName must be tested first here.
  const std::wstring& n = treeName ? *treeName : v->state.volumeName;
  // The capacity counts the terminator: a name of 49 characters needs 50.
  if (!name || capacity < n.size() + 1) return Outcome::Refused(ERROR_FILENAME_EXCED_RANGE);
  n.copy(name, n.size());
  name[n.size()] = L'\0';
  return Outcome::Done();
}

Outcome DeleteMountPointOf(MachineState& m, const wchar_t* mountPoint) {
  SimVolume* v = VolumeOfMountPoint(m, mountPoint);
  if (!v || !v->state.mounted) return Outcome::Refused(ERROR_FILE_NOT_FOUND);
  // The volume name stays behind, because SetMountPointOf compares against it when the letter is
  // put back.
  v->state.mounted = false;
  return Outcome::Done();
}

Outcome SetMountPointOf(MachineState& m, const wchar_t* mountPoint, const wchar_t* volumeName) {
  SimVolume* v = VolumeOfMountPoint(m, mountPoint);
  if (!v) return Outcome::Refused(ERROR_FILE_NOT_FOUND);
  // Only the letter's own volume can be put back there.
  if (!volumeName || !SameTextNoCase(v->state.volumeName, volumeName))
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  // The name was checked first, so a wrong name on a mounted letter gives ERROR_INVALID_PARAMETER,
  // not this error.
  if (v->state.mounted) return Outcome::Refused(ERROR_DIR_NOT_EMPTY);
  v->state.mounted = true;
  return Outcome::Done();
}

}  // namespace sim
