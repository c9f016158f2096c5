// A simulated machine with one SATA disk opened, for the library's tests.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "drivelib/port.h"
#include "platform/unique_handle.h"
#include "sim/machine.h"

// Members are built in declaration order: the machine must exist before the drive is added, and
// the drive before its path is opened. Destruction runs the other way, so the handle closes while
// the machine still stands.
class SimDiskTest : public ::testing::Test {
 protected:
  sim::ScopedMachine machine;
  std::shared_ptr<sim::SataDrive> drive = machine->AddSataDisk(0);
  platform::UniqueHandle disk{platform::OpenDevice(L"\\\\.\\PhysicalDrive0",
                                                   GENERIC_READ | GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   OPEN_EXISTING)};

  void SetUp() override {
    ASSERT_TRUE(disk.Valid());
    // Drops the entry left by opening the disk, so tests start with an empty journal.
    machine->ClearJournal();
  }
  DeviceRef Ref(uint8_t mode, uint8_t kind = 0) {
    return MakeDeviceRef(disk.Get(), MakePortType(mode, kind));
  }
  // The requests that reached the disk's drivers (opens and closes left out).
  std::vector<sim::JournalEntry> Requests() {
    std::vector<sim::JournalEntry> out;
    for (const sim::JournalEntry& e : machine->Journal())
      if (e.kind != sim::RequestKind::Open && e.kind != sim::RequestKind::Close) out.push_back(e);
    return out;
  }
};

// The i * 7 part repeats after 256 bytes, so alone it would make sectors identical. Adding i >> 9,
// the sector index, keeps up to 256 consecutive sectors distinct.
inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}
