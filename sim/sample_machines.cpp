/*
 * Fills a simulated machine with adapters, disks and volumes whose device paths and ids are
 * generated from small numbers. An adapter comes first because its returned index is needed to
 * place a disk; the disk is then added to the machine and placed in the device tree, and volumes
 * refer to it by disk number. Each builder keeps one running volume counter, which the volume
 * helper advances.
 */
#include "sim/sample_machines.h"

#include <cstdio>
#include <string>

#include "sim/device_tree.h"

namespace sim {

const char kSimulatorMarker[] = "SSD Tovik simulated machine";

namespace {

constexpr uint8_t kBusUsb = 7, kBusSata = 11, kBusNvme = 17;
constexpr uint64_t kGiB = 1ull << 30;

// Passes n twice so that a format may use it once or twice; a surplus argument is ignored. Both
// conversions must take an int-sized value, and the text has to fit in 200 wide characters with
// its terminator.
std::wstring Printed(const wchar_t* format, int n) {
  wchar_t text[200];
  swprintf(text, 200, format, n, n);
  return text;
}

std::wstring AdapterPath(int n) {
  return Printed(
      L"\\\\?\\pci#ven_5e1d&dev_%04x&subsys_00%02x#4&1a2b3c4d&0&00e8#"
      L"{2accfe60-c130-11d2-b082-00a0c91efb8b}",
      n);
}

std::wstring DiskPath(int n) {
  return Printed(
      L"\\\\?\\scsi#disk&ven_sim&prod_disk_%02d#4&1a2b3c4d&0&0000%02d#"
      L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
      n);
}

std::wstring VolumePath(int n) {
  return Printed(
      L"\\\\?\\STORAGE#Volume#{5e1d0000-%04x-11f0-9a00-8062}#00000000%08x#"
      L"{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}",
      n);
}

int AddAdapter(Machine& machine, uint8_t busType, int n) {
  AdapterSetup setup;
  setup.interfacePath = AdapterPath(n);
  setup.instanceId = Printed(L"PCI\\VEN_5E1D&DEV_%04X&SUBSYS_00%02X\\4&1A2B3C4D&0&00E8", n);
  setup.driverKey = Printed(L"{4d36e97b-e325-11ce-bfc1-08002be10318}\\%04d", n);
  setup.location = Printed(L"PCI bus %d, device 0, function %d", n);
  setup.busType = busType;
  if (busType == kBusNvme) setup.link = PcieLink{3, 4, 3, 4};
  return machine.Tree().AddAdapter(setup);
}

void AddSata(Machine& machine, int number, int adapter, const std::string& model,
             const std::string& serial, const std::string& firmware, uint64_t bytes) {
  std::shared_ptr<SataDrive> drive = machine.AddSataDisk(number);
  drive->SetModel(model);
  drive->SetSerial(serial);
  drive->SetFirmware(firmware);
  // 512 GiB becomes 1,073,741,824 sectors. PlaceDisk is given no capacity below, unlike for the
  // NVMe disks, so the size is set on the drive itself.
  drive->capacitySectors = bytes / 512;
  drive->identify[76] = 0x010E;  // supports 1.5, 3 and 6 Gb/s
  drive->identify[77] = 0x0006;  // negotiated at 6 Gb/s
  machine.Tree().PlaceDisk(number, {.adapter = adapter, .interfacePath = DiskPath(number)});
}

// A volume of totalGb gigabytes, freeGb of them free, in 4 KiB clusters.
void AddVolume(Machine& machine, int& volumes, std::vector<std::wstring> mountPaths, int disk,
               uint64_t totalGb, uint64_t freeGb, const wchar_t* fileSystem = L"NTFS") {
  VolumeSetup setup;
  // Advancing the caller's counter through the reference keeps two volumes of one machine from
  // sharing a path.
  setup.interfacePath = VolumePath(volumes++);
  setup.mountPaths = std::move(mountPaths);
  setup.disks = {disk};
  setup.fileSystem = fileSystem;
  // One GiB is 262,144 clusters, so 300 gives 78,643,200. The 32-bit count holds totals up to
  // 16,383 GiB.
  setup.totalClusters = static_cast<uint32_t>(totalGb * kGiB / 4096);
  setup.freeClusters = static_cast<uint32_t>(freeGb * kGiB / 4096);
  machine.Tree().AddVolume(setup);
}

}  // namespace

void BuildDefaultMachine(Machine& machine) {
  const int sata = AddAdapter(machine, kBusSata, 0);
  const int nvme = AddAdapter(machine, kBusNvme, 1);
  const int usb = AddAdapter(machine, kBusUsb, 2);
  int volumes = 0;

  AddSata(machine, 0, sata, "Vunko SSD S500 512GB", "VK23A0100457", "S5V1R02", 512 * kGiB);
  // The two volumes on this disk take 300 + 176 = 476 of its 512 GiB, and the first is mounted
  // under two letters.
  AddVolume(machine, volumes, {L"C:\\", L"D:\\"}, 0, 300, 182);
  AddVolume(machine, volumes, {L"E:\\"}, 0, 176, 150);

  std::shared_ptr<NvmeController> nvmeDrive = machine.AddNvmeDisk(1);
  nvmeDrive->SetModel("Vunko NV7000 1TB");
  nvmeDrive->SetSerial("VK24N0700891");
  nvmeDrive->health.temperatureKelvin = 273 + 41;
  nvmeDrive->health.percentageUsed = 3;
  machine.Tree().PlaceDisk(
      1, {.adapter = nvme, .interfacePath = DiskPath(1), .capacityBytes = 1000 * kGiB});
  AddVolume(machine, volumes, {L"F:\\"}, 1, 931, 612);

  AddSata(machine, 2, sata, "Halvorn HS400 1TB", "HV0010002202", "HS4A12", 1000 * kGiB);
  AddVolume(machine, volumes, {L"G:\\"}, 2, 931, 88);

  std::shared_ptr<NvmeController> usbDrive =
      machine.AddNvmeDisk(3, {.storageStack = false, .usbBridge = UsbBridge::C});
  usbDrive->SetModel("Portable SSD VUNKO");
  usbDrive->SetSerial("VK25U0300012");
  machine.Tree().PlaceDisk(
      3, {.adapter = usb, .interfacePath = DiskPath(3), .capacityBytes = 256 * kGiB});
  AddVolume(machine, volumes, {L"H:\\"}, 3, 238, 201, L"exFAT");
}

void BuildLargeMachine(Machine& machine, int disks, int volumesPerDisk) {
  const int sata = AddAdapter(machine, kBusSata, 0);
  int volumes = 0;
  for (int disk = 0; disk < disks; ++disk) {
    char model[40];
    snprintf(model, sizeof model, "Vunko SSD S500 %02d", disk);
    // Adding to 10000 keeps the number five digits wide: disk 3 gets VK23A0110003.
    AddSata(machine, disk, sata, model, "VK23A01" + std::to_string(10000 + disk), "S5V1R02",
            64 * kGiB);
    for (int v = 0; v < volumesPerDisk; ++v) {
      // Volumes without letters past Z: mounted in folders.
      const int n = disk * volumesPerDisk + v;
      std::wstring mount = n < 24 ? std::wstring(1, static_cast<wchar_t>(L'C' + n)) + L":\\"
                                  : Printed(L"C:\\mnt\\v%d\\", n);
      AddVolume(machine, volumes, {mount}, disk, 1, 1);
    }
  }
}

}  // namespace sim
