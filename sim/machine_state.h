// The simulated machine's state and the pieces its front ends share. Internal to sim/.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/device_tree_state.h"
#include "sim/machine.h"

namespace sim {

class UsbBridgeChip;  // sim/usb_bridges.h

// A request's end inside the machine: done, or refused with a Win32 error.
struct Outcome {
  bool ok = true;
  uint32_t error = 0;
  static Outcome Done() { return {true, 0}; }
  static Outcome Refused(uint32_t error) { return {false, error}; }
};

constexpr uint32_t kErrorIoDevice = 1117;  // ERROR_IO_DEVICE, what a failed fault leaves by default

inline Outcome FaultRefusal(const Fault& f) {
  return Outcome::Refused(f.error ? f.error : kErrorIoDevice);
}

// One DeviceIoControl call as the caller made it.
struct ControlCall {
  void* in = nullptr;
  uint32_t inSize = 0;
  void* out = nullptr;
  uint32_t outSize = 0;
  uint32_t* returned = nullptr;
};

struct SimDisk {
  std::shared_ptr<SataDrive> drive;  // null for an NVMe disk
  DiskPorts ports;
  std::shared_ptr<NvmeController> nvme;  // set for an NVMe disk
  NvmeFrontEnds nvmeFrontEnds;
  std::shared_ptr<UsbBridgeChip> bridge;  // an NVMe disk in a USB enclosure
};

struct SimVolume {
  Machine::VolumeState state;
  int disk = 0;
  uintptr_t lockHolder = 0;  // the handle whose FSCTL_LOCK_VOLUME holds the lock
};

struct SimHandle {
  bool isVolume = false;
  int disk = 0;
  wchar_t letter = 0;
  std::wstring path;
  uint32_t access = 0;
  int64_t position = 0;  // byte position of ReadFile/WriteFile on a disk handle
  bool open = true;
  int adapter = -1;      // a handle on a device-tree adapter's interface path
  int treeVolume = -1;   // a handle on a device-tree volume's interface path
  int scsiPort = -1;     // a handle on a SCSI controller "\\.\Scsi<port>:"
};

// What a request is, for matching injected faults against it.
struct FaultTarget {
  RequestKind kind{};
  std::optional<uint8_t> command;  // ATA command or CDB opcode
  bool scsi = false;               // a SCSI request (Sense and ScsiStatus apply)
  bool ata = false;                // an ATA command reaches a drive (AtaError applies)
  bool dataIn = false;             // data comes back (ShortData applies)
  std::wstring target;             // the path the request names (Fault::onlyTarget)
  // The sectors a disk's ReadFile/WriteFile covers (Fault::onlySector): first, count.
  std::optional<std::pair<uint64_t, uint64_t>> sectors;
};

struct MachineState {
  mutable std::mutex mutex;
  std::map<int, SimDisk> disks;
  std::map<wchar_t, SimVolume> volumes;
  std::map<uintptr_t, SimHandle> handles;
  uintptr_t nextHandle = 0;
  TreeState tree;  // adapters, disk and volume interfaces (device_tree.cpp)

  struct ArmedFault {
    Fault fault;
    uint32_t seen = 0;  // matching requests so far
  };
  std::vector<ArmedFault> faults;
  std::vector<JournalEntry> journal;
  bool keepJournal = true;
  void Record(JournalEntry&& e) {
    if (keepJournal) journal.push_back(std::move(e));
  }

  bool keepTransferData = true;
  uint32_t fileRequestMs = 0;  // virtual time each disk ReadFile/WriteFile takes

  std::shared_ptr<SimClock> clock = std::make_shared<SimClock>();
  std::vector<uint32_t> sleeps;
  uint64_t slept = 0;
  platform::LocalTime now{2026, 12, 19, 10, 20, 30};
  int64_t unixTime = 1797675630;  // the same moment, taken as UTC
  std::vector<std::string> debugLines;
  std::optional<std::wstring> modulePath;

  // The fault to apply to this request, if any. Every armed fault that matches counts the
  // request, so that each one's skip/times refer to the requests it matches.
  std::optional<Fault> TakeFault(const FaultTarget& target);
  SimDisk* FindDisk(int number);
  SimVolume* FindVolume(wchar_t letter);
};

// Front ends (one file each).
Outcome AtaPassThroughDirect(MachineState& m, SimDisk& disk, const ControlCall& call,
                             JournalEntry& e);
Outcome AtaPassThroughBuffered(MachineState& m, SimDisk& disk, const ControlCall& call,
                               JournalEntry& e);
Outcome ScsiPassThrough(MachineState& m, SimDisk& disk, const ControlCall& call, bool direct,
                        JournalEntry& e);
Outcome VolumeControl(MachineState& m, uintptr_t handle, SimHandle& h, uint32_t code,
                      const ControlCall& call, JournalEntry& e);
Outcome DiskControl(MachineState& m, SimDisk& disk, uint32_t code, const ControlCall& call,
                    JournalEntry& e);
Outcome ReadDisk(MachineState& m, SimHandle& h, void* buffer, uint32_t size, uint32_t* done,
                 JournalEntry& e);
Outcome WriteDisk(MachineState& m, SimHandle& h, const void* buffer, uint32_t size, uint32_t* done,
                  JournalEntry& e);
Outcome SeekDisk(MachineState& m, SimHandle& h, int64_t distance, int64_t* newPosition,
                 uint32_t method, JournalEntry& e);
// The storage stack's NVMe requests (nvme_storage_stack.cpp): protocol-specific property
// queries, protocol commands and the firmware requests.
bool IsProtocolSpecificQuery(const ControlCall& call);
Outcome StorageStackControl(MachineState& m, SimDisk& disk, RequestKind kind,
                            const ControlCall& call, JournalEntry& e);

// The miniport channel (nvme_miniport.cpp): IOCTL_SCSI_MINIPORT for the "NvmeMini" and Intel
// RST front ends and IOCTL_SCSI_GET_ADDRESS (nullopt: not one of them). A SCSI controller path
// exists when an RST disk sits on that port.
std::optional<Outcome> MiniportControl(MachineState& m, SimHandle& h, uint32_t code,
                                       const ControlCall& call, JournalEntry& e);
bool ScsiControllerExists(MachineState& m, int port);
// The firmware requests of the miniport channel (miniport_firmware.cpp): Intel RST's "IntelFw "
// on the RST controller and the storage miniport's "FIRMWARE" on an NVMe disk's handle
// (nullopt: not one of them).
std::optional<Outcome> MiniportFirmwareControl(MachineState& m, SimHandle& h,
                                               const ControlCall& call, JournalEntry& e);

// Mount points "X:\" of the simulated volumes.
Outcome VolumeNameOf(MachineState& m, const wchar_t* mountPoint, wchar_t* name, uint32_t capacity);
Outcome DeleteMountPointOf(MachineState& m, const wchar_t* mountPoint);
Outcome SetMountPointOf(MachineState& m, const wchar_t* mountPoint, const wchar_t* volumeName);
std::wstring VolumeGuidName(wchar_t letter, int disk);

// The device tree's share of the requests (device_tree.cpp). An interface path the tree has
// opens as its disk, adapter or volume; the device-number, geometry and adapter-property
// controls are answered from the tree (nullopt: not one of them); interface paths and folder
// mount points name the tree's volumes.
bool OpenTreeNode(MachineState& m, const std::wstring& path, SimHandle& h);
std::optional<Outcome> TreeControl(MachineState& m, SimHandle& h, uint32_t code,
                                   const ControlCall& call, JournalEntry& e);
std::optional<std::wstring> TreeVolumeName(MachineState& m, const wchar_t* mountPoint);

}  // namespace sim
