// The road a vendor command set takes: the disks are enumerated, a disk is opened as the
// firmware update opens it, and a vendor command sector goes out on the access mode that
// discovery chose for it.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "drivelib/text_format.h"
#include "drivelib/vendor_command_sectors.h"
#include "platform/unique_handle.h"
#include "sim/vendor_command_sectors.h"
#include "tests/drives/discovery_fixture.h"

namespace {

using discovery::kBusNvme;
using discovery::kBusRaid;
using discovery::kBusSata;
using discovery::kBusUsb;

// Fills two sectors with a pattern that depends on the disk: byte i is disk * 31 + i * 7, cut to 8
// bits. Disk 2 starts 62, 69, 76 while disk 3 starts 93, so data read from the wrong disk does not
// match.
std::vector<uint8_t> Memory(int disk) {
  std::vector<uint8_t> v(1024);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(disk * 31 + i * 7);
  return v;
}

class VendorSectorsAfterDiscovery : public DiscoveryTest {
 protected:
  // The pattern is stored under the same pair, 0 and 0x2000, that the test later passes to
  // VendorMemRead; the two places must change together.
  std::shared_ptr<sim::VendorSectorPersonality> Personality(int disk) {
    auto p = std::make_shared<sim::VendorSectorPersonality>();
    p->SetMemory(0, 0x2000, Memory(disk));
    return p;
  }
  std::shared_ptr<sim::NvmeController> AddNvme(int number, int adapter,
                                               const sim::NvmeFrontEnds& frontEnds) {
    auto controller = io_->AddNvmeDisk(number, frontEnds);
    std::string model = "Other NV ";
    // One digit is appended, so the number must stay within 0 to 9.
    model += static_cast<char>('0' + number);
    controller->SetModel(model);
    Tree().PlaceDisk(number,
                     {.adapter = adapter, .interfacePath = discovery::DiskInterfacePath(number)});
    return controller;
  }
};

TEST_F(VendorSectorsAfterDiscovery, EveryEnumeratedDiskTakesItsVendorCommandSectors) {
  // Indexed by disk number and shared with the simulated disks, so the test can look at the
  // requests each one received.
  std::shared_ptr<sim::VendorSectorPersonality> drives[7];
  for (int n = 0; n < 7; ++n) drives[n] = Personality(n);
  AddSataDisk(0, AddAdapter(kBusSata), "Other SATA")->vendorSectors = drives[0];
  AddNvme(1, AddAdapter(kBusNvme), {})->vendorSectors = drives[1];
  // From here on storageStack is off and one other front end is given, which leaves discovery a
  // single road to each disk and fixes the mode expected in the rows below.
  AddNvme(2, AddAdapter(kBusNvme), {.storageStack = false, .nvmeMini = true})->vendorSectors =
      drives[2];
  AddNvme(3, AddAdapter(kBusRaid), {.storageStack = false, .rst = true, .scsiPort = 2, .pathId = 1})
      ->vendorSectors = drives[3];
  AddNvme(4, AddAdapter(kBusUsb), {.storageStack = false, .usbBridge = sim::UsbBridge::C})
      ->vendorSectors = drives[4];
  AddNvme(5, AddAdapter(kBusUsb), {.storageStack = false, .usbBridge = sim::UsbBridge::B})
      ->vendorSectors = drives[5];
  AddNvme(6, AddAdapter(kBusUsb), {.storageStack = false, .usbBridge = sim::UsbBridge::A})
      ->vendorSectors = drives[6];
  // Enumeration has to come after all seven disks are placed, as the records looked up below come
  // from it.
  PhyDisk(disks_);
  ASSERT_EQ(SlotNumbers().size(), 7u);

  struct Row {
    int disk;
    uint8_t mode;
    bool carried;  // bridges A and B have no vendor sector carrier
  } rows[] = {
      {0, MODE_ATA, true},       {1, MODE_NVME, true},     {2, MODE_NVME_MINI, true},
      {3, MODE_RST, true},       {4, MODE_BRIDGE_C, true}, {5, MODE_BRIDGE_B, false},
      {6, MODE_BRIDGE_A, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.disk);
    const DiskRecord* record = ByNumber(row.disk);
    ASSERT_NE(record, nullptr);
    // The path and the port type below are both derived from this mode, so a wrong one ends the
    // test here.
    ASSERT_EQ(record->accessMode, row.mode);
    // Opened as the firmware update opens a drive: the adapter's path in mode 3, else the disk.
    wchar_t path[260];
    if (record->accessMode == MODE_NVME_MINI)
      FormatWide(path, 260, L"%s", record->devicePath);
    else
      FormatWide(path, 260, L"\\\\.\\physicaldrive%d", record->driveNumber);
    platform::UniqueHandle handle(platform::OpenDevice(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    ASSERT_TRUE(handle.Valid());
    // The reference is built on the raw handle, so it must not be used beyond this pass, where the
    // owning handle goes out of scope.
    DeviceRef ref =
        MakeDeviceRef(handle.Get(), MakePortType(record->accessMode, record->controllerKind));

    // 1024 bytes are the two sectors asked for; the 0xEE fill cannot pass for the pattern if
    // nothing is read.
    std::vector<uint8_t> data(1024, 0xEE);
    // The result is 1 when the sectors were carried and 2 when the access mode has no carrier for
    // them.
    EXPECT_EQ(VendorMemRead(&ref, 0, 0x2000, data.data(), 2), row.carried ? 1 : 2);
    if (row.carried) {
      EXPECT_EQ(data, Memory(row.disk));
      // Both sectors must travel in one request, not one request each.
      ASSERT_EQ(drives[row.disk]->requests.size(), 1u);
      EXPECT_EQ(drives[row.disk]->requests[0].dataSectors, 2u);
    } else {
      // On bridges A and B the call has to be turned down before anything reaches the drive.
      EXPECT_TRUE(drives[row.disk]->requests.empty());
    }
  }
}

}  // namespace
