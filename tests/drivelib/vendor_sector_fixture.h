// A simulated machine with one SATA disk and one NVMe disk on every NVMe transport, each drive
// taking the maker's vendor command sectors, and readers of what reached them: the vendor
// sector phases as the journal holds them, in one form for every transport.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "drivelib/port.h"
#include "platform/unique_handle.h"
#include "sim/machine.h"
#include "sim/vendor_command_sectors.h"

inline std::string HexOf(const std::vector<uint8_t>& bytes) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[x >> 4];
    s += kDigits[x & 0x0F];
  }
  return s;
}

// "FF E5 86" and the like, as bytes.
inline std::vector<uint8_t> BytesOf(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 3)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A 512-byte request sector: the given leading bytes, zeros after them.
inline std::vector<uint8_t> SectorOf(const std::string& leading) {
  std::vector<uint8_t> s = BytesOf(leading);
  s.resize(512, 0);
  return s;
}

inline std::vector<uint8_t> PatternOf(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return v;
}

// One vendor sector phase as it reached a drive, whatever carried it: the vendor address byte,
// the direction (0 to the drive, 1 from it) and the sector count the command named.
struct VendorPhase {
  uint8_t address;
  uint8_t fromDrive;
  uint32_t sectors;
  bool operator==(const VendorPhase&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const VendorPhase& p) {
  return os << "{0x" << std::hex << int(p.address) << std::dec << (p.fromDrive ? " in " : " out ")
            << p.sectors << "}";
}

struct NvmeTransport {
  const char* name;
  uint8_t mode;
  int disk;
};
// The NVMe-side modes that carry vendor command sectors, and the two bridges that do not.
inline constexpr NvmeTransport kSectorCarriers[] = {
    {"storage stack", MODE_NVME, 1},
    {"NvmeMini", MODE_NVME_MINI, 2},
    {"bridge C", MODE_BRIDGE_C, 6},
    {"Intel RST", MODE_RST, 3},
};
inline constexpr NvmeTransport kNoCarrier[] = {
    {"bridge B", MODE_BRIDGE_B, 5},
    {"bridge A", MODE_BRIDGE_A, 4},
};

class VendorSectorTest : public ::testing::Test {
 protected:
  sim::ScopedMachine machine;
  std::shared_ptr<sim::SataDrive> sata = machine->AddSataDisk(0);
  std::shared_ptr<sim::NvmeController> nvme[7] = {
      nullptr,
      machine->AddNvmeDisk(1),
      machine->AddNvmeDisk(2, {.storageStack = false, .nvmeMini = true}),
      machine->AddNvmeDisk(3, {.storageStack = false, .rst = true, .scsiPort = 3, .pathId = 1}),
      machine->AddNvmeDisk(4, {.storageStack = false, .usbBridge = sim::UsbBridge::A}),
      machine->AddNvmeDisk(5, {.storageStack = false, .usbBridge = sim::UsbBridge::B}),
      machine->AddNvmeDisk(6, {.storageStack = false, .usbBridge = sim::UsbBridge::C}),
  };
  // The personality of every drive: disk 0 is SATA, the others NVMe.
  std::shared_ptr<sim::VendorSectorPersonality> drives[7];
  platform::UniqueHandle handles[7];

  void SetUp() override {
    for (int n = 0; n < 7; ++n) {
      drives[n] = std::make_shared<sim::VendorSectorPersonality>();
      if (n == 0)
        sata->vendorSectors = drives[n];
      else
        nvme[n]->vendorSectors = drives[n];
      std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(n);
      handles[n].Reset(platform::OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
      ASSERT_TRUE(handles[n].Valid()) << n;
    }
    machine->ClearJournal();
  }

  DeviceRef Sata(uint8_t mode = MODE_SAT) {
    return MakeDeviceRef(handles[0].Get(), MakePortType(mode));
  }
  DeviceRef Nvme(const NvmeTransport& t) {
    return MakeDeviceRef(handles[t.disk].Get(), MakePortType(t.mode));
  }

  // The ATA commands that reached the SATA drive.
  std::vector<sim::JournalEntry> AtaCommands() {
    std::vector<sim::JournalEntry> out;
    for (const sim::JournalEntry& e : machine->Journal())
      if (e.ataCommand) out.push_back(e);
    return out;
  }
  // The NVMe commands that reached a controller, whatever carried them.
  std::vector<sim::JournalEntry> NvmeCommands() {
    std::vector<sim::JournalEntry> out;
    for (const sim::JournalEntry& e : machine->Journal())
      if (e.nvmeCommand) out.push_back(e);
    return out;
  }
  // The vendor sector phases the SATA drive or an NVMe controller received.
  std::vector<VendorPhase> SataPhases() {
    std::vector<VendorPhase> out;
    for (const sim::JournalEntry& e : AtaCommands())
      out.push_back({static_cast<uint8_t>(e.lba), e.command == 0x86, e.count});
    return out;
  }
  std::vector<VendorPhase> NvmePhases() {
    std::vector<VendorPhase> out;
    for (const sim::JournalEntry& e : NvmeCommands())
      out.push_back({static_cast<uint8_t>(e.cdw14), e.nvmeOpcode == 0xC2, e.cdw15});
    return out;
  }
  // The phases of the drive a reference names, in the same form for every mode.
  std::vector<VendorPhase> PhasesOf(const DeviceRef& ref) {
    return IsNvmeSideMode(AccessModeOf(ref.portType)) ? NvmePhases() : SataPhases();
  }
  // The request sectors as the drive behind a reference decoded them.
  sim::VendorSectorPersonality& DriveOf(const DeviceRef& ref) {
    for (int n = 0; n < 7; ++n)
      if (handles[n].Get() == ref.handle) return *drives[n];
    return *drives[0];
  }
  void FailNext(uint8_t opcode, uint32_t skip = 0, uint32_t times = 1) {
    sim::Fault f;
    f.type = sim::Fault::Type::FailRequest;
    f.onlyCommand = opcode;
    f.skip = skip;
    f.times = times;
    machine->AddFault(f);
  }
};

// The references every test of the sector layout runs on: SATA in both SATA modes and NVMe on
// every transport that carries the sectors.
struct CarrierCase {
  const char* name;
  uint8_t mode;
  int disk;
};
inline constexpr CarrierCase kEveryCarrier[] = {
    {"SAT", MODE_SAT, 0},
    {"native ATA", MODE_ATA, 0},
    {"storage stack", MODE_NVME, 1},
    {"NvmeMini", MODE_NVME_MINI, 2},
    {"bridge C", MODE_BRIDGE_C, 6},
    {"Intel RST", MODE_RST, 3},
};
