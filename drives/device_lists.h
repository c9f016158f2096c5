// The device tree's answers for one enumeration run: the storage adapters, the disks with
// their drive numbers and adapters, and the fixed volumes with their drive letters on each
// disk. Lists keep the order in which the walks met the devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A singly linked list appended at its tail; it owns its entries.
template <typename Entry>
struct EntryList {
  std::unique_ptr<Entry> head;
  Entry* tail = nullptr;
  uint32_t count = 0;

  Entry* Append(std::unique_ptr<Entry> entry) {
    Entry* e = entry.get();
    if (tail)
      tail->next = std::move(entry);
    else
      head = std::move(entry);
    tail = e;
    ++count;
    return e;
  }
  // Frees the entries one by one, so a long list unwinds without deep recursion.
  void Clear() {
    while (head) head = std::move(head->next);
    tail = nullptr;
    count = 0;
  }
  ~EntryList() { Clear(); }
};

struct AdapterListEntry {
  wchar_t interfacePath[260] = {};
  wchar_t locationInformation[260] = {};
  wchar_t deviceInstanceId[200] = {};
  wchar_t driverKey[44] = {};
  std::unique_ptr<AdapterListEntry> next;
};

struct VolumeListEntry {
  wchar_t driveLetter = 0;
  uint32_t driveType = 0;
  uint32_t deviceNumber = 0;
  wchar_t volumePath[260] = {};
  std::unique_ptr<VolumeListEntry> next;
};

struct DeviceListEntry {
  wchar_t adapterPath[260] = {};  // empty when no adapter matched
  wchar_t adapterLocation[260] = {};
  wchar_t adapterDeviceId[200] = {};
  int32_t driveNumber = -1;  // -1: none; the enumeration skips the entry
  EntryList<VolumeListEntry> volumes;
  std::unique_ptr<DeviceListEntry> next;
};

struct DeviceLists {
  EntryList<AdapterListEntry> adapters;
  EntryList<DeviceListEntry> disks;
  ~DeviceLists();
};

// Fills the adapter list from the storage-port interfaces (absent adapters included).
void EnumStorageAdapters(DeviceLists& lists);
// Fills the disk list from the present disk interfaces; needs the adapter list.
void EnumDiskNumbers(DeviceLists& lists);
// Attaches the fixed volumes to the disks they lie on; needs the disk list.
void EnumVolumes(DeviceLists& lists);
// Frees every entry (each disk's volumes first) and empties both lists.
void FreeDeviceList(DeviceLists& lists);

// Copies text into a field of `capacity` characters, cut to fit and always terminated.
void CopyBounded(wchar_t* field, size_t capacity, const wchar_t* text);
template <size_t N>
void CopyBounded(wchar_t (&field)[N], const wchar_t* text) {
  CopyBounded(field, N, text);
}
