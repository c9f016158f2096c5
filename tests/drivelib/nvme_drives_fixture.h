// One simulated NVMe drive behind each NVMe transport (bridges A, B and C, "NvmeMini", Intel
// RST, the storage stack), each disk opened as the library's callers open it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "drivelib/port.h"
#include "platform/unique_handle.h"
#include "sim/machine.h"
#include "sim_fixture.h"

constexpr uint8_t kOpIdentify = 0x06, kOpCommit = 0x10, kOpDownload = 0x11;
constexpr int kRstPort = 3;
// The RST transport's commands name only the path; the drive answers at target 0, LUN 0.
constexpr uint8_t kRstPath = 1, kRstTarget = 0, kRstLun = 0;

// One NVMe drive per transport, each on its own disk number.
struct Transport {
  const char* name;
  uint8_t mode;
  int disk;
  uint32_t defaultPiece;
  bool colonErrors;  // the storage stack's messages end in "errcode:%d"
};
const Transport kTransports[] = {
    {"bridge A", MODE_BRIDGE_A, 1, 0x4000, false}, {"bridge B", MODE_BRIDGE_B, 2, 0x4000, false},
    {"bridge C", MODE_BRIDGE_C, 3, 0x4000, false}, {"NvmeMini", MODE_NVME_MINI, 4, 0x20000, false},
    {"Intel RST", MODE_RST, 5, 0x4000, false},     {"storage stack", MODE_NVME, 6, 0x20000, true},
};

struct Piece {
  uint32_t offset;
  uint32_t bytes;
  bool operator==(const Piece&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{" << p.offset << ", " << p.bytes << "}";
}

class NvmeDrivesTest : public ::testing::Test {
 protected:
  sim::ScopedMachine machine;
  std::shared_ptr<sim::NvmeController> controllers[7];
  platform::UniqueHandle handles[7];

  void SetUp() override {
    controllers[1] =
        machine->AddNvmeDisk(1, {.storageStack = false, .usbBridge = sim::UsbBridge::A});
    controllers[2] =
        machine->AddNvmeDisk(2, {.storageStack = false, .usbBridge = sim::UsbBridge::B});
    controllers[3] =
        machine->AddNvmeDisk(3, {.storageStack = false, .usbBridge = sim::UsbBridge::C});
    controllers[4] = machine->AddNvmeDisk(4, {.storageStack = false, .nvmeMini = true});
    controllers[5] = machine->AddNvmeDisk(5, {.storageStack = false,
                                              .rst = true,
                                              .scsiPort = kRstPort,
                                              .pathId = kRstPath,
                                              .targetId = kRstTarget,
                                              .lun = kRstLun});
    controllers[6] = machine->AddNvmeDisk(6);
    for (int n = 1; n <= 6; ++n) {
      handles[n] = platform::UniqueHandle(platform::OpenDevice(
          (L"\\\\.\\PhysicalDrive" + std::to_wstring(n)).c_str(), GENERIC_READ | GENERIC_WRITE,
          FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
      ASSERT_TRUE(handles[n].Valid());
    }
    machine->ClearJournal();
  }

  sim::NvmeController& C(const Transport& t) { return *controllers[t.disk]; }
  DeviceRef Ref(const Transport& t) {
    return MakeDeviceRef(handles[t.disk].Get(), MakePortType(t.mode));
  }
  std::vector<Piece> Pieces(const Transport& t) {
    std::vector<Piece> out;
    for (const auto& d : C(t).downloads) out.push_back({d.offset, d.bytes});
    return out;
  }
  // The NVMe commands of one opcode that the front ends handed a controller, in order.
  std::vector<sim::JournalEntry> Commands(uint8_t opcode) {
    std::vector<sim::JournalEntry> out;
    for (const sim::JournalEntry& e : machine->Journal())
      if (e.nvmeCommand && e.nvmeOpcode == opcode) out.push_back(e);
    return out;
  }
  static std::string WithError(const char* text, bool colon) {
    return std::string(text) + (colon ? ":" : "=") + std::to_string(GetLastError());
  }
};
