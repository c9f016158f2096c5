// A simulated machine with one SATA drive of controller kind 7, 8 or 9 (its loader state, its
// vendor command sectors and the loaders it runs), the test model key in the key settings, and
// readers of what reached the drive.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "drivelib/key_settings.h"
#include "drivelib/port.h"
#include "platform/unique_handle.h"
#include "sim/loader_drive.h"
#include "sim/machine.h"

// The key the simulated drive holds by default (0x10, 0x11, ... 0x1F).
inline constexpr uint32_t kVendorSectorPauseMs = 50;

inline constexpr char kTestModelKeys[] =
    "# test keys\nRV7716 = 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n";

class LoaderDriveTest : public ::testing::Test {
 public:  // the case tables set the drive up through the fixture
  sim::ScopedMachine machine;
  std::shared_ptr<sim::SataDrive> drive = machine->AddSataDisk(0);
  std::shared_ptr<sim::LoaderDrive> controller;
  platform::UniqueHandle disk;
  DeviceRef ref{};

  void SetUp() override {
    UseDeviceKeysText(kTestModelKeys);
    UseKind(7);
    disk.Reset(platform::OpenDevice(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    ASSERT_TRUE(disk.Valid());
    ref = MakeDeviceRef(disk.Get(), MakePortType(MODE_SAT));
    machine->ClearJournal();
  }
  void TearDown() override { UseDeviceKeysText(nullptr); }

  // Makes the drive one of another kind (the machine and handle stay).
  void UseKind(uint8_t kind) { controller = sim::LoaderDrive::Attach(drive, kind); }

  // The ATA commands the drive received, in order.
  std::vector<sim::JournalEntry> AtaCommands() {
    std::vector<sim::JournalEntry> out;
    for (const sim::JournalEntry& e : machine->Journal())
      if (e.ataCommand) out.push_back(e);
    return out;
  }
  std::vector<uint8_t> CommandOpcodes() {
    std::vector<uint8_t> out;
    for (const sim::JournalEntry& e : AtaCommands()) out.push_back(e.command);
    return out;
  }
  // The subcodes of the vendor command sectors the drive took.
  std::vector<uint8_t> Subcodes() {
    std::vector<uint8_t> out;
    for (const sim::VendorSectorRequest& r : controller->sectors->requests)
      out.push_back(r.subcode);
    return out;
  }
  // The controller aborts the next `times` commands of an ATA opcode after `skip` of them.
  void FailAta(uint8_t command, uint32_t skip = 0, uint32_t times = 1) {
    controller->Refuse(command, skip, times);
  }
  // The waits of the operations, without the vendor sector transport's own pause before each
  // request.
  std::vector<uint32_t> WaitsSince(size_t from) {
    const std::vector<uint32_t> all = machine->Sleeps();
    std::vector<uint32_t> out;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i] != kVendorSectorPauseMs) out.push_back(all[i]);
    return out;
  }
  // A controller running the named loader, its vendor commands enabled.
  void RunLoader(const char* name = sim::kDetectionLoader) {
    controller->state = sim::ControllerState::Running;
    controller->runningLoader = name;
    controller->vendorEnabled = true;
  }
};
