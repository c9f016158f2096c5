// The simulated machine: disks, volumes and the Windows storage drivers in front of them,
// installed in place of the system's device I/O for tests. It decodes every request from its
// bytes with its own code, refuses what a real driver refuses, records every request in a
// journal and takes injected faults.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_io.h"
#include "platform/system_query.h"
#include "sim/nvme_controller.h"
#include "sim/sata_drive.h"

namespace sim {

class DeviceTree;  // sim/device_tree.h

// The front ends a disk answers on.
struct DiskPorts {
  bool ataPassThrough = true;    // IOCTL_ATA_PASS_THROUGH(_DIRECT)
  bool scsiPassThrough = true;   // IOCTL_SCSI_PASS_THROUGH(_DIRECT), SAT translation
  bool descriptorSense = false;  // the SAT layer answers errors in descriptor format (0x72)
};

// The bridge chip of a USB enclosure in front of an NVMe disk (sim/usb_bridges.h).
// Bridge D speaks one CDB per command (sim/usb_bridge_direct.h).
enum class UsbBridge : uint8_t { None, A, B, C, D };

// The drivers an NVMe disk answers through (sim/nvme_miniport.cpp for the two miniports).
struct NvmeFrontEnds {
  bool storageStack = true;  // stornvme: storage queries, protocol commands, firmware requests
  bool nvmeMini = false;     // "NvmeMini" requests on the disk's and its adapter's handles
  bool rst = false;          // "IntelNvm" requests on the RST controller "\\.\Scsi<port>:"
  // The SCSI address the disk answers (IOCTL_SCSI_GET_ADDRESS).
  uint8_t scsiPort = 0, pathId = 0, targetId = 0, lun = 0;
  // A bridge: the disk answers SCSI pass-through, and the chip decodes its vendor CDBs.
  UsbBridge usbBridge = UsbBridge::None;
  // The enclosure's INQUIRY answer past the standard 36 bytes (bytes 36 and 37 name the chip),
  // and the USB serial number bridge B reads out (16 bytes at most, zero-padded).
  std::vector<uint8_t> inquiryVendorBytes;
  std::string usbSerial;
};

enum class RequestKind {
  AtaPassThroughDirect,
  AtaPassThrough,  // IOCTL_ATA_PASS_THROUGH, the buffered form
  ScsiPassThrough,
  ScsiPassThroughDirect,
  LockVolume,
  UnlockVolume,
  DismountVolume,
  DeleteDriveLayout,
  UpdateDiskProperties,
  StorageQueryProperty,     // IOCTL_STORAGE_QUERY_PROPERTY
  StorageProtocolCommand,   // IOCTL_STORAGE_PROTOCOL_COMMAND
  StorageFirmwareGetInfo,   // IOCTL_STORAGE_FIRMWARE_GET_INFO
  StorageFirmwareDownload,  // IOCTL_STORAGE_FIRMWARE_DOWNLOAD
  StorageFirmwareActivate,  // IOCTL_STORAGE_FIRMWARE_ACTIVATE
  DeviceNumber,             // IOCTL_STORAGE_GET_DEVICE_NUMBER
  DriveGeometry,            // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX
  InterfaceDetail,          // SetupDiGetDeviceInterfaceDetailW (target: the interface path)
  FreeSpace,                // GetDiskFreeSpaceW (target: the root)
  FreeSpaceEx,              // GetDiskFreeSpaceExW
  VolumeInformation,        // GetVolumeInformationW
  ScsiMiniport,             // IOCTL_SCSI_MINIPORT
  ScsiGetAddress,           // IOCTL_SCSI_GET_ADDRESS
  OtherControl,
  Read,
  Write,
  Seek,
  Open,
  Close,
  CancelIo,  // CancelIoEx on a handle
};

// One request as the simulated driver saw it.
struct JournalEntry {
  RequestKind kind{};
  std::wstring target;       // path the handle was opened with
  uint32_t controlCode = 0;  // IOCTL/FSCTL code, 0 for other requests
  std::vector<uint8_t> raw;  // the input buffer as passed (for direct requests: the header)
                             // (Open: access, share, creation, flags; Seek: distance, method; LE)
  uint32_t inSize = 0, outSize = 0;
  bool accepted = false;  // the request itself succeeded
  uint32_t error = 0;     // last error when refused

  // Native ATA pass-through fields.
  uint16_t length = 0;  // the structure's Length field (also SCSI)
  uint16_t ataFlags = 0;
  uint32_t dataTransferLength = 0;
  uint32_t timeOutValue = 0;
  std::array<uint8_t, 8> previousTaskFile{};
  std::array<uint8_t, 8> currentTaskFile{};
  std::array<uint8_t, 8> returnedTaskFile{};

  // SCSI pass-through fields.
  std::vector<uint8_t> cdb;  // CdbLength bytes
  uint8_t dataIn = 0;
  uint8_t senseInfoLength = 0;
  uint32_t senseInfoOffset = 0;
  uint32_t dataBufferOffset = 0;  // buffered form only
  uint8_t scsiStatus = 0;
  std::vector<uint8_t> sense;  // sense bytes returned

  // The ATA command the drive executed (decoded from the task files or the SAT CDB).
  bool ataCommand = false;
  uint8_t command = 0;
  uint16_t features = 0;
  uint16_t count = 0;
  uint64_t lba = 0;
  uint8_t device = 0;
  uint8_t satProtocol = 0;  // SAT only
  uint8_t satTLength = 0, satTDir = 0, satBytBlok = 0, satExtend = 0;
  uint8_t status = 0, errorReg = 0;

  // SCSI command decoded (READ/WRITE(10) and (16), READ CAPACITY, TEST UNIT READY).
  uint64_t scsiLba = 0;
  uint32_t scsiBlocks = 0;

  std::vector<uint8_t> dataOut;  // bytes that went to the device
  uint32_t dataReturned = 0;     // bytes that came back

  // The NVMe command the storage stack handed the controller (storage requests only).
  bool nvmeCommand = false;
  uint8_t nvmeOpcode = 0;
  uint32_t nsid = 0;
  uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
  uint32_t nvmeDataLength = 0;  // length of the data phase
  uint8_t nvmeDirection = 0;    // 0 none, 1 to the controller, 2 from the controller
  uint16_t nvmeStatus = 0;      // the completion's status field (SCT << 8 | SC)
  uint32_t returnStatus = 0;    // the protocol command's ReturnStatus as answered
  // Protocol-specific property query.
  uint32_t propertyId = 0, dataType = 0, requestValue = 0, requestSubValue = 0;
  uint32_t protocolDataOffset = 0, protocolDataLength = 0;  // as the request gave them
  // Storage firmware requests.
  uint32_t firmwareFlags = 0;
  uint8_t firmwareSlot = 0;
  uint64_t firmwareOffset = 0, firmwareLength = 0;
  // Miniport requests: the SRB_IO_CONTROL header as sent and the return code answered.
  std::string srbSignature;
  uint32_t srbHeaderLength = 0, srbControlCode = 0, srbLength = 0, srbReturnCode = 0;
  uint32_t srbTimeout = 0;
  uint32_t nvmeQueue = 0;  // the request's queue selector
  uint8_t scsiPathId = 0;  // Intel RST: the path the request names
};

// An injected fault, applied to requests that reach a disk's or volume's driver.
struct Fault {
  enum class Type {
    FailRequest,   // the IOCTL fails with `error`
    Sense,         // the SCSI request completes with CHECK CONDITION and this sense
    ScsiStatus,    // the SCSI request completes with `scsiStatus` and no sense data
    ShortData,     // a data-in request returns only `bytes` bytes
    AtaError,      // the drive ends the command with ERR and `ataError` in the error register
    ReturnStatus,  // a storage protocol command completes with `returnStatus`, not executed
    QueryAnswer,   // a protocol-specific query is answered with these descriptor fields
    SlowAnswer,    // the drive answers an ATA pass-through request `seconds` late (wall clock)
  };
  Type type = Type::FailRequest;
  uint32_t error = 0;  // FailRequest: the last error (0 = ERROR_IO_DEVICE)
  uint8_t senseKey = 0, asc = 0, ascq = 0;
  bool descriptorSense = false;  // Sense: response code 0x72 instead of 0x70
  uint8_t scsiStatus = 0;
  uint32_t bytes = 0;
  uint8_t ataError = 0x04;    // ABRT
  uint32_t seconds = 0;       // SlowAnswer: how late
  uint32_t returnStatus = 2;  // ReturnStatus: STORAGE_PROTOCOL_STATUS_ERROR; on a miniport
                              // request the SRB return code, the command not executed
  // QueryAnswer: the fields given replace the answer's; the data stays where it was asked for.
  std::optional<uint32_t> answerVersion, answerSize, answerDataOffset, answerDataLength;
  // Which requests: after skipping `skip` matching requests, the next `times` matching ones.
  uint32_t skip = 0;
  uint32_t times = 1;
  std::optional<RequestKind> onlyKind;  // match only this request kind
  std::optional<uint8_t> onlyCommand;   // match only this ATA command / SCSI or NVMe opcode
  std::wstring onlyTarget;  // match only requests on this path (any case): opens, the device
                            // tree's queries and controls, SCSI pass-through; empty: any
  // Match only ReadFile/WriteFile requests on a disk whose sectors include this one.
  std::optional<uint64_t> onlySector;
};

class Machine final : public platform::DeviceIo {
 public:
  Machine();
  ~Machine() override;

  // Disk n answers at "\\.\PhysicalDriveN" (the number case-insensitive).
  std::shared_ptr<SataDrive> AddSataDisk(int number, DiskPorts ports = {});
  // A SATA disk of `capacitySectors` sectors kept in a sparse file in `folder` (empty: the temp
  // folder), which costs the host only what is written and goes away with the machine. Null
  // when the host refuses the file.
  std::shared_ptr<SataDrive> AddFileBackedSataDisk(int number, uint64_t capacitySectors,
                                                   const std::wstring& folder = {},
                                                   DiskPorts ports = {});
  std::shared_ptr<SataDrive> Disk(int number) const;
  // An NVMe disk behind the storage stack (stornvme): it answers the storage queries, protocol
  // commands and firmware requests; it has no ATA or SCSI pass-through and no sector I/O.
  std::shared_ptr<NvmeController> AddNvmeDisk(int number);
  // An NVMe disk behind the drivers `frontEnds` names (a miniport, Intel RST, the stack).
  std::shared_ptr<NvmeController> AddNvmeDisk(int number, const NvmeFrontEnds& frontEnds);
  std::shared_ptr<NvmeController> NvmeDisk(int number) const;
  // A volume at "\\.\X:" on disk `number`; its mount point "X:\" names "\\?\Volume{...}\".
  void AddVolume(wchar_t letter, int diskNumber);
  struct VolumeState {
    bool locked = false;
    bool dismounted = false;
    bool mounted = true;  // the mount point "X:\" exists
    std::wstring volumeName;
  };
  VolumeState Volume(wchar_t letter) const;

  // Adapters, disk and volume interfaces, the queries the system answers from them.
  DeviceTree& Tree();

  void AddFault(const Fault& fault);
  void ClearFaults();

  std::vector<JournalEntry> Journal() const;
  // The entries of one kind, in order.
  std::vector<JournalEntry> Journal(RequestKind kind) const;
  void ClearJournal();
  // Whether ReadFile/WriteFile entries keep the bytes written (dataOut); on by default. Off, a
  // copy of many gigabytes keeps the journal small.
  void KeepTransferData(bool keep);
  // Whether requests go into the journal at all; on by default. Off for a benchmark's copy of
  // gigabytes, whose millions of entries would cost more than the requests themselves.
  void KeepJournal(bool keep);
  // How long each ReadFile/WriteFile on a disk keeps its caller on the virtual clock (0 by
  // default: no time passes).
  void SetFileRequestMilliseconds(uint32_t ms);

  // Virtual clock and captured debugger output. The clock runs with every Sleep and with every
  // command that keeps its caller waiting (an erase); the drives share it.
  uint64_t ClockMilliseconds() const;
  uint64_t SleptMilliseconds() const;
  std::vector<uint32_t> Sleeps() const;
  void SetNow(platform::LocalTime t, int64_t unixTime);
  std::vector<std::string> DebugLines() const;  // wide lines are stored converted to UTF-8
  void SetModulePath(const std::wstring& path);
  int OpenHandles() const;  // simulated handles not yet closed

  // DeviceIo. Paths that name no simulated device go to the real system (plain files).
  platform::Handle Open(const wchar_t* path, uint32_t access, uint32_t share, uint32_t creation,
                        uint32_t flags) override;
  bool Close(platform::Handle h) override;
  bool Control(platform::Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t outSize, uint32_t* returned) override;
  bool Read(platform::Handle h, void* buffer, uint32_t size, uint32_t* done) override;
  bool Write(platform::Handle h, const void* buffer, uint32_t size, uint32_t* done) override;
  bool Seek(platform::Handle h, int64_t distance, int64_t* newPosition, uint32_t method) override;
  void Sleep(uint32_t milliseconds) override;
  platform::LocalTime Now() override;
  int64_t UnixTime() override;
  uint64_t TickMilliseconds() override;  // the virtual clock
  void DebugOutput(const char* text) override;
  void DebugOutput(const wchar_t* text) override;
  void ModulePath(wchar_t* path, uint32_t capacity) override;
  // Nothing is ever pending on a simulated handle (requests complete at once): a cancel on an
  // open one succeeds, which injected faults (RequestKind::CancelIo) can refuse.
  bool CancelIo(platform::Handle h) override;
  bool VolumeNameOfMountPoint(const wchar_t* mountPoint, wchar_t* name, uint32_t capacity) override;
  bool DeleteMountPoint(const wchar_t* mountPoint) override;
  bool SetMountPoint(const wchar_t* mountPoint, const wchar_t* volumeName) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs a machine as the device I/O for the lifetime of the object.
class ScopedMachine {
 public:
  ScopedMachine();
  ~ScopedMachine();
  Machine& operator*() { return *machine_; }
  Machine* operator->() { return machine_.get(); }

 private:
  std::unique_ptr<Machine> machine_;
  platform::DeviceIo* previous_;
  platform::SystemQuery* previousQuery_;
};

}  // namespace sim
