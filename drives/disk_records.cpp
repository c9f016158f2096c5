/*
 * Builds the array of disk records from the device lists. PhyDisk frees the old records, runs the
 * three device walks, then opens, identifies and classifies the listed disks one at a time, and
 * probes the maker's drives for a command set while the handle is open. Volumes are attached after
 * that handle is closed. Records wait in two lists whose deleter frees everything they own, so an
 * early exit from the loop leaks nothing; filling the array passes ownership to it, and
 * FreeDiskList takes it back.
 */
#include "drives/disk_records.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
// clang-format on

#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/text_format.h"
#include "drivelib/byte_order.h"
#include "drives/command_set_probe.h"
#include "drives/device_lists.h"
#include "drives/identify.h"
#include "drives/private_cmd.h"
#include "drives/run_log.h"
#include "platform/system_query.h"

namespace {

// STORAGE_PROPERTY_QUERY for the adapter descriptor, and where its answer keeps the bus type.
constexpr uint32_t kStorageAdapterProperty = 1;
constexpr uint32_t kPropertyStandardQuery = 0;
constexpr uint32_t kPropertyQuerySize = 12;
constexpr uint32_t kAdapterDescriptorSize = 32;
// The answer is read as raw bytes, so the size and offset constants must agree with the Windows
// structures; the assertions stop the build if they do not.
constexpr size_t kBusTypeOffset = 24;
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == kPropertyQuerySize);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) == kBusTypeOffset);
static_assert(StorageAdapterProperty == kStorageAdapterProperty);

struct BusModeRow {
  uint8_t busType;  // STORAGE_BUS_TYPE
  uint8_t mode;
};
constexpr BusModeRow kBusModes[] = {
    {7, MODE_SAT},    // USB
    {11, MODE_ATA},   // SATA
    {17, MODE_NVME},  // NVMe
    {8, MODE_RST},    // RAID
};

// The maker's drives: the first word of the model, byte for byte.
constexpr const char* kMakerWords[] = {"Vunko", "VUNKO"};

constexpr uint32_t kSectorSize = 512;

// DiskRecord holds its volumes and command object as raw pointers, so a plain delete would leak
// them. This deleter sends a record through FreeRecord instead.
struct RecordDeleter {
  void operator()(DiskRecord* record) const;
};
using RecordPtr = std::unique_ptr<DiskRecord, RecordDeleter>;

// The record must not be null. It is deleted last because the pointers to its volumes and command
// object are inside it.
void FreeRecord(DiskRecord* record) {
  for (VolumeRecord*& v : record->volumes) {
    delete v;
    v = nullptr;
  }
  delete record->command;
  record->command = nullptr;
  delete record;
}

void RecordDeleter::operator()(DiskRecord* record) const { FreeRecord(record); }

void CloseIfOpen(DevHandle h) {
  if (!platform::IsNoHandle(h)) platform::CloseDevice(h);
}

// Asks the disk's adapter for its bus type and looks it up in kBusModes: 17 gives MODE_NVME. A
// type outside the table, such as 1, and a failed query both give MODE_SAT, so the caller gets a
// mode in either case.
uint8_t AccessModeOfBus(DevHandle disk) {
  uint8_t query[kPropertyQuerySize] = {};
  PutLe32(query, kStorageAdapterProperty);
  PutLe32(query + 4, kPropertyStandardQuery);
  uint8_t answer[kAdapterDescriptorSize] = {};
  uint32_t returned = 0;
  if (!platform::DeviceControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, answer,
                               sizeof answer, &returned)) {
    LogMessage(LOG_ERROR, "Get Disk bus type error! error code = %d\n",
               static_cast<int>(GetLastError()));
    return MODE_SAT;
  }
  for (const BusModeRow& row : kBusModes)
    if (row.busType == answer[kBusTypeOffset]) return row.mode;
  return MODE_SAT;
}

// The model's first blank-separated word; false when the model has none.
bool FirstWord(const char* model, std::string& word) {
  // Blanks in front are skipped and the word ends at the next blank or the terminator: "  ABC 12"
  // gives "ABC". A model of blanks alone leaves start and end on the terminator, hence an empty
  // word and false.
  const char* start = model;
  while (*start == ' ') ++start;
  const char* end = start;
  while (*end && *end != ' ') ++end;
  word.assign(start, end);
  return !word.empty();
}

bool IsMakerWord(const std::string& word) {
  for (const char* w : kMakerWords)
    if (word == w) return true;
  return false;
}

// Fills one volume record from the volume's root; the fallbacks keep 512-byte sectors.
void ReadVolumeSpace(wchar_t letter, VolumeRecord& volume) {
  wchar_t root[8];
  FormatWide(root, std::size(root), L"%c:\\", letter);
  platform::SystemQuery& q = platform::Query();
  uint32_t sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  uint64_t available = 0, totalBytes = 0, totalFree = 0;
  if (q.DiskFreeSpace(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
    volume.bytesPerSector = bytesPerSector;
    // The cast comes before the multiplication, which would otherwise wrap in 32 bits: 100,000,000
    // clusters of 64 sectors are 6,400,000,000 sectors, above the 32-bit limit of 4,294,967,295.
    volume.totalSectors = static_cast<uint64_t>(totalClusters) * sectorsPerCluster;
    volume.freeSectors = static_cast<uint64_t>(freeClusters) * sectorsPerCluster;
  } else if (q.DiskFreeSpaceEx(root, &available, &totalBytes, &totalFree)) {
    // This query answers in bytes, so they are turned into 512-byte sectors: 1,048,576 bytes
    // become 2,048. Free space is taken from the amount available to the caller, not from the
    // volume's total free space.
    volume.bytesPerSector = kSectorSize;
    volume.freeSectors = available / kSectorSize;
    volume.totalSectors = totalBytes / kSectorSize;
  } else {
    // With neither answer the sector counts keep their initial 0, while the sector size stays
    // nonzero for later divisions.
    volume.bytesPerSector = kSectorSize;
  }
  // Asked into a path-sized buffer and cut to the field, whatever the system does with a short
  // one.
  wchar_t fileSystem[MAX_PATH + 1] = {};
  if (q.VolumeFileSystem(root, fileSystem, MAX_PATH + 1))
    CopyBounded(volume.fileSystem, fileSystem);
}

void AttachVolumes(DiskRecord& record, const DeviceListEntry& disk, wchar_t systemLetter) {
  int used = 0;
  for (const VolumeListEntry* v = disk.volumes.head.get(); v; v = v->next.get()) {
    if ((v->driveType != DRIVE_REMOVABLE && v->driveType != DRIVE_FIXED) || !v->driveLetter)
      continue;
    // The loop goes on when the slots are full, so that further volumes that pass the filter are
    // logged as left out too.
    if (used == kMaxVolumes) {
      LogMessage(LOG_INFO, "Physcialdrive%d volume %c: left out, no free volume slot\n",
                 record.driveNumber, v->driveLetter);
      continue;
    }
    // The open is a test: a volume that cannot be opened for reading and writing gets no record
    // and takes no slot. The handle is closed at once, since the space queries go by the root
    // path.
    DevHandle h = OpenVolume(v->driveLetter);
    if (platform::IsNoHandle(h)) continue;
    platform::CloseDevice(h);

    auto volume = std::make_unique<VolumeRecord>();
    ReadVolumeSpace(v->driveLetter, *volume);
    volume->driveLetter = v->driveLetter;
    // systemLetter is 0 when the system directory is unknown; entries without a letter were
    // skipped above, so then no volume is marked.
    if (v->driveLetter == systemLetter) {
      volume->systemVolume = 1;
      record.containsSystem = 1;
    }
    // used advances with stored records alone, so they fill the slots without gaps and the rest
    // stay null. The record now owns the volume.
    record.volumes[used++] = volume.release();
  }
}

void LogDisk(const DiskRecord& record) {
  LogMessage(LOG_DETAIL, "Disk:%s,phydrive%d,supported=%d,mode=%d;", record.model,
             record.driveNumber, static_cast<int>(record.supported), record.accessMode);
  for (const VolumeRecord* v : record.volumes)
    if (v) LogMessage(LOG_DETAIL, "LogDisk:%c,%S;", v->driveLetter, v->fileSystem);
  LogMessage(LOG_DETAIL, "\n");
}

void LogLeftOut(const DiskRecord& record) {
  LogMessage(LOG_INFO, "Physcialdrive%d left out, no free disk slot\n", record.driveNumber);
}

}  // namespace

// The caller owns the returned handle and must close it.
DevHandle OpenPhysicalDrive(int n) {
  wchar_t path[40];
  FormatWide(path, std::size(path), L"\\\\.\\PHYSICALDRIVE%d", n);
  return platform::OpenDevice(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL);
}

// The path has no backslash after the colon, so it names the volume device and not its root
// directory. The caller closes the handle.
DevHandle OpenVolume(wchar_t letter) {
  wchar_t path[16];
  FormatWide(path, std::size(path), L"\\\\.\\%c:", letter);
  return platform::OpenDevice(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL);
}

void FreeDiskList(DiskArray& disks) {
  for (DiskRecord*& slot : disks) {
    if (!slot) continue;
    FreeRecord(slot);
    slot = nullptr;
  }
}

// The two lists hold up to kMaxDisks each, the array kMaxDisks in all: the maker's drives
// take the first slots, the others what is left, and a disk without a slot is freed and
// logged.
int PhyDisk(DiskArray& disks) {
  // Old records go first, so a pointer to one of them must not be used after this call.
  FreeDiskList(disks);
  LogMessage(LOG_INFO, "Get Disk information start..\n");

  wchar_t systemDir[MAX_PATH + 1] = {};
  uint32_t length = platform::Query().SystemDirectory(systemDir, MAX_PATH + 1);
  // A length of 0 means failure, and one above MAX_PATH is the size that would have been needed,
  // with no usable path in the buffer. Both leave the letter at 0.
  wchar_t systemLetter = length > 0 && length <= MAX_PATH ? systemDir[0] : L'\0';
  LogMessage(LOG_INFO, "Enum device...\n");

  DeviceLists lists;
  FreeDeviceList(lists);
  // EnumDiskNumbers looks up the adapters and EnumVolumes the disks, so another order would leave
  // disks without adapters or volumes without a disk.
  EnumStorageAdapters(lists);
  EnumDiskNumbers(lists);
  EnumVolumes(lists);

  std::vector<RecordPtr> makers, others;
  for (const DeviceListEntry* entry = lists.disks.head.get(); entry; entry = entry->next.get()) {
    if (entry->driveNumber == -1) continue;
    DevHandle handle = OpenPhysicalDrive(entry->driveNumber);
    if (platform::IsNoHandle(handle)) continue;

    LogMessage(LOG_INFO, "Enum device find Physicaldrive%d\n", entry->driveNumber);
    RecordPtr record(new DiskRecord{});
    record->driveNumber = entry->driveNumber;
    CopyBounded(record->devicePath, entry->adapterPath);
    record->accessMode = AccessModeOfBus(handle);

    // From here on the handle is closed through dev.handle, because ProbeCommandSet receives dev
    // by reference. Every way out of the rest of the iteration must close it.
    DeviceRef dev = MakeDeviceRef(handle, MakePortType(record->accessMode, 0));
    std::string word;
    // FirstWord runs after a successful identification, as it reads the model. On either failure
    // the unique_ptr frees the record.
    if (!IdentifyByMode(*record, dev, entry->adapterDeviceId) || !FirstWord(record->model, word)) {
      CloseIfOpen(dev.handle);
      continue;
    }
    bool maker = IsMakerWord(word);
    std::vector<RecordPtr>& list = maker ? makers : others;
    if (list.size() == static_cast<size_t>(kMaxDisks)) {
      LogLeftOut(*record);
      CloseIfOpen(dev.handle);
      continue;
    }
    // Other makers' drives are not sent the vendor checks, so their supported flag stays 0 and
    // their command null.
    if (maker && ProbeCommandSet(*record, dev))
      LogMessage(LOG_INFO, "Physcialdrive%d is right device...\n", record->driveNumber);
    LogMessage(LOG_INFO, "Physcialdrive Type %d, Bustype %d.\n", record->controllerKind,
               record->accessMode);
    CloseIfOpen(dev.handle);

    AttachVolumes(*record, *entry, systemLetter);
    list.push_back(std::move(record));
  }

  int slot = 0;
  // With 10 maker's drives and 9 others, the first take slots 0 to 9 and six others take 10 to 15;
  // the remaining three are logged and freed when their list goes out of scope.
  for (std::vector<RecordPtr>* list : {&makers, &others}) {
    for (RecordPtr& record : *list) {
      if (slot == kMaxDisks) {
        LogLeftOut(*record);
        continue;  // freed with the list
      }
      // release() gives the record to the array; without it the list's deleter would free a record
      // the array still points to.
      disks[slot++] = record.release();
    }
  }
  for (const DiskRecord* record : disks)
    if (record) LogDisk(*record);

  LogMessage(LOG_INFO, "Get Disk information end..\n");
  // The records hold copies of the adapter path and volume letters, so nothing in them refers to
  // the lists any more.
  FreeDeviceList(lists);
  return 1;
}
