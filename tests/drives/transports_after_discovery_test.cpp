// The road a vendor command set takes: the disks are enumerated, a disk is opened as the
// firmware update opens it, and its identify data, its health, a vendor command sector and a
// firmware image go out on the access mode that discovery chose for it.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "drivelib/dispatch.h"
#include "drivelib/text_format.h"
#include "drivelib/vendor_command_sectors.h"
#include "drives/smart_data.h"
#include "platform/unique_handle.h"
#include "sim/vendor_command_sectors.h"
#include "tests/drives/discovery_fixture.h"

namespace {

using discovery::kBusNvme;
using discovery::kBusRaid;
using discovery::kBusSata;
using discovery::kBusUsb;

std::vector<uint8_t> Memory(int disk) {
  std::vector<uint8_t> v(1024);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(disk * 31 + i * 7);
  return v;
}

class TransportsAfterDiscovery : public DiscoveryTest {
 protected:
  std::shared_ptr<sim::VendorSectorPersonality> Personality(int disk) {
    auto p = std::make_shared<sim::VendorSectorPersonality>();
    p->SetMemory(0, 0x2000, Memory(disk));
    return p;
  }
  std::shared_ptr<sim::NvmeController> AddNvme(int number, int adapter,
                                               const sim::NvmeFrontEnds& frontEnds) {
    auto controller = io_->AddNvmeDisk(number, frontEnds);
    std::string model = "Other NV ";
    model += static_cast<char>('0' + number);
    controller->SetModel(model);
    Tree().PlaceDisk(number,
                     {.adapter = adapter, .interfacePath = discovery::DiskInterfacePath(number)});
    return controller;
  }
};

TEST_F(TransportsAfterDiscovery, EveryEnumeratedDiskAnswersOnItsTransport) {
  std::shared_ptr<sim::VendorSectorPersonality> drives[7];
  for (int n = 0; n < 7; ++n) drives[n] = Personality(n);
  auto sata = AddSataDisk(0, AddAdapter(kBusSata), "Other SATA");
  sata->vendorSectors = drives[0];
  std::shared_ptr<sim::NvmeController> nvme[7];
  nvme[1] = AddNvme(1, AddAdapter(kBusNvme), {});
  nvme[2] = AddNvme(2, AddAdapter(kBusNvme), {.storageStack = false, .nvmeMini = true});
  nvme[3] = AddNvme(3, AddAdapter(kBusRaid),
                    {.storageStack = false, .rst = true, .scsiPort = 2, .pathId = 1});
  nvme[4] =
      AddNvme(4, AddAdapter(kBusUsb), {.storageStack = false, .usbBridge = sim::UsbBridge::C});
  nvme[5] =
      AddNvme(5, AddAdapter(kBusUsb), {.storageStack = false, .usbBridge = sim::UsbBridge::B});
  nvme[6] =
      AddNvme(6, AddAdapter(kBusUsb), {.storageStack = false, .usbBridge = sim::UsbBridge::A});
  for (int n = 1; n < 7; ++n) {
    nvme[n]->vendorSectors = drives[n];
    nvme[n]->health.temperatureKelvin = static_cast<uint16_t>(273 + 30 + n);
  }
  // The S.M.A.R.T. read wants the shipped "Smart.def" beside the program.
  wchar_t program[260];
  platform::SystemDeviceIo().ModulePath(program, 260);
  io_->SetModulePath(program);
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
    DeviceRef ref =
        MakeDeviceRef(handle.Get(), MakePortType(record->accessMode, record->controllerKind));
    const bool onNvme = row.mode != MODE_ATA;

    // Identify: the controller data of an NVMe drive, the ATA identify page of the SATA one.
    std::vector<uint8_t> identify(4096);
    ASSERT_EQ(IdentifyByPort(ref, identify.data(), 1, 0), 1);
    const std::string model(reinterpret_cast<const char*>(identify.data()) + (onNvme ? 24 : 54),
                            10);
    if (onNvme) {
      EXPECT_EQ(model, "Other NV " + std::to_string(row.disk));
    } else {
      // ATA strings hold their characters pairwise swapped.
      EXPECT_EQ(model, "tOeh rASAT");
    }

    // Health: the ATA attributes or the NVMe health log, read as the S.M.A.R.T. page reads them.
    SmartData smart;
    ASSERT_NE(smart.ReadSmart(const_cast<DiskRecord*>(record)), 0)
        << std::string(smart.errorText.begin(), smart.errorText.end());
    if (onNvme) {
      EXPECT_EQ(smart.temperature, 30 + row.disk);
    }

    // A vendor command sector.
    std::vector<uint8_t> data(1024, 0xEE);
    EXPECT_EQ(VendorMemRead(&ref, 0, 0x2000, data.data(), 2), row.carried ? 1 : 2);
    if (row.carried) {
      EXPECT_EQ(data, Memory(row.disk));
      ASSERT_EQ(drives[row.disk]->requests.size(), 1u);
      EXPECT_EQ(drives[row.disk]->requests[0].dataSectors, 2u);
    } else {
      EXPECT_TRUE(drives[row.disk]->requests.empty());
    }

    // A firmware image downloaded and committed; the drive then holds it.
    std::vector<uint8_t> image(0x6000);
    for (size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<uint8_t>(row.disk * 13 + i * 5 + (i >> 9));
    char text[260] = "";
    ASSERT_EQ(
        DownloadCodeByPort(ref, image.data(), static_cast<uint32_t>(image.size()), text, 1, 0), 1)
        << text;
    if (onNvme) {
      EXPECT_EQ(nvme[row.disk]->slots[0].image, image);
    } else {
      EXPECT_EQ(sata->activeMicrocode, image);
    }
  }
}

}  // namespace
