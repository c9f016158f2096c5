// Times the disk enumeration on a simulated machine of 16 SATA disks with 32 volumes each.
// Letters run out after Z, so the first 24 volumes get C: to Z: and the rest are mounted in
// folders; every volume is walked, matched to its disk and asked for its mount paths.
#include <chrono>
#include <cstdio>
#include <string>

#include "drivelib/text_format.h"
#include "drives/disk_records.h"
#include "sim/device_tree.h"
#include "sim/machine.h"

namespace {

constexpr int kDisks = 16;
constexpr int kVolumesPerDisk = 32;
constexpr int kRuns = 50;

// Formats into a fixed buffer of 200 wide characters, so a path must fit in that; b is passed on
// even when the format uses only a, as for the disk path.
std::wstring Printed(const wchar_t* format, int a, int b = 0) {
  wchar_t text[200];
  FormatWide(text, 200, format, a, b);
  return text;
}

void BuildMachine(sim::Machine& machine) {
  sim::DeviceTree& tree = machine.Tree();
  int adapter = tree.AddAdapter(
      {.interfacePath = L"\\\\?\\pci#ven_5e1d&dev_0001#0#{2accfe60-c130-11d2-b082-00a0c91efb8b}",
       .busType = 11,
       .location = L"PCI bus 0, device 23, function 0",
       .driverKey = L"{4d36e96a-e325-11ce-bfc1-08002be10318}\\0001",
       .instanceId = L"PCI\\VEN_5E1D&DEV_0001\\3&11583659&0&B8"});
  // Counts across all disks, not per disk: disk 0 uses up the 24 letters on its first 24 volumes,
  // so its last 8 and the volumes of disks 1 to 15 get folders.
  int letters = 0;
  for (int d = 0; d < kDisks; ++d) {
    auto drive = machine.AddSataDisk(d);
    // Disks 0, 4, 8 and 12 get the first model name, the other twelve the second.
    drive->SetModel(d % 4 == 0 ? "Vunko SSD 1TB" : "Other SSD 1TB");
    drive->identify[77] = 0x0006;
    tree.PlaceDisk(d, {.adapter = adapter,
                       .interfacePath = Printed(L"\\\\?\\scsi#disk&ven_sim&prod_%02d#0#"
                                                L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                                                d)});
    for (int v = 0; v < kVolumesPerDisk; ++v) {
      sim::VolumeSetup volume;
      // Disk and volume number in hex keep each path unique: d = 15, v = 31 gives {5e1d000f-001f}.
      volume.interfacePath = Printed(
          L"\\\\?\\STORAGE#Volume#{5e1d%04x-%04x}#"
          L"{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}",
          d, v);
      if (letters < 24)
        volume.mountPaths = {std::wstring{static_cast<wchar_t>(L'C' + letters++), L':', L'\\'}};
      else
        volume.mountPaths = {Printed(L"C:\\mnt\\d%02dv%02d\\", d, v)};
      volume.disks = {d};
      tree.AddVolume(volume);
    }
  }
}

}  // namespace

int main() {
  sim::ScopedMachine machine;
  BuildMachine(*machine);
  DiskArray disks = {};
  // This untimed call also fills the array that the counts below are taken from.
  PhyDisk(disks);  // warm-up
  int records = 0, volumes = 0;
  // Slots may be null in both the disk array and a record's volume list, so neither count includes
  // them.
  for (const DiskRecord* r : disks) {
    if (!r) continue;
    ++records;
    for (const VolumeRecord* v : r->volumes) volumes += v != nullptr;
  }

  auto start = std::chrono::steady_clock::now();
  // The runs share one array, which is released only after the clock has stopped.
  for (int run = 0; run < kRuns; ++run) PhyDisk(disks);
  auto elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  FreeDiskList(disks);

  char line[160];
  FormatText(line, sizeof line,
             "PhyDisk on %d disks x %d volumes: %d disk records, %d volume records\n", kDisks,
             kVolumesPerDisk, records, volumes);
  std::fputs(line, stdout);
  FormatText(line, sizeof line, "%.3f ms per PhyDisk (mean of %d runs)\n", elapsed.count() / kRuns,
             kRuns);
  std::fputs(line, stdout);
  // Only the disk count decides the exit code; the volume count is just printed.
  return records == kDisks ? 0 : 1;
}
