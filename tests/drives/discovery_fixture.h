// Simulated machines for the disk-discovery tests: adapters, disks placed under them and volumes
// on them, built a line per device; the run log open in the fixture's folder; a disk array
// freed after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "drives/disk_records.h"
#include "sim/device_tree.h"
#include "tests/drives/drive_services_fixture.h"

namespace discovery {

// STORAGE_BUS_TYPE values.
constexpr uint8_t kBusUsb = 7, kBusRaid = 8, kBusSas = 10, kBusSata = 11, kBusNvme = 17;

// The paths and names the fixture gives adapter n and disk n.
std::wstring AdapterPath(int n);
std::wstring AdapterInstanceId(int n);
std::wstring AdapterDriverKey(int n);
std::wstring AdapterLocation(int n);
std::wstring DiskInterfacePath(int number);
std::wstring VolumeInterfacePath(int n);

std::string Narrow(const std::wstring& text);

}  // namespace discovery

class DiscoveryTest : public DriveServicesTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  sim::DeviceTree& Tree() { return io_->Tree(); }

  // Adapter n of the given bus with the fixture's path, IDs and location (fields the setup
  // leaves empty); without location information, or offering no storage-port interface.
  enum AdapterTraits { kListed = 0, kNoLocation = 1, kUnlisted = 2 };
  int AddAdapter(uint8_t busType, sim::AdapterSetup setup = {}, int traits = kListed);
  // A SATA disk under adapter (-1: none) with its model, serial "SN<number>", firmware "FW01".
  std::shared_ptr<sim::SataDrive> AddSataDisk(int number, int adapter, const std::string& model,
                                              sim::DiskPorts ports = {},
                                              sim::DiskPlacement placement = {});
  // A volume with the given mount paths on the given disks.
  void AddVolume(std::vector<std::wstring> mountPaths, std::vector<int> disks,
                 sim::VolumeSetup setup = {});

  // The run log's lines after the banner.
  std::string LoggedLines();
  // The filled slots' drive numbers, in slot order.
  std::vector<int> SlotNumbers() const;
  const DiskRecord* ByNumber(int number) const;

  DiskArray disks_ = {};

 private:
  int adapters_ = 0;
  int volumes_ = 0;
};
