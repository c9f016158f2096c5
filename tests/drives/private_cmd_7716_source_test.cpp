// The recovery source of the kind 7-9 command set on the simulated controller: the auto-detect
// puts the detection loader into a failed drive, takes its identify and finds the loader its
// family needs in the recovery settings; the check of a run's source (identify retries on the
// simulated clock, capacity, status).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/key_settings.h"
#include "drivelib/port.h"
#include "drives/disk_records.h"
#include "drives/private_cmd_7716.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "sim/byte_order.h"
#include "sim/loader_drive.h"
#include "tests/drives/drive_services_fixture.h"

namespace {

constexpr char kKeys[] = "RV7716 = 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n";

// The object with its running flag as a run sets it.
class RunningCommand : public CPrivateCMD7716 {
 public:
  explicit RunningCommand(bool running = true) : CPrivateCMD7716(0) { running_.store(running); }
};

class SourceCheck : public DriveServicesTest {
 public:
  std::shared_ptr<sim::SataDrive> drive;
  std::shared_ptr<sim::LoaderDrive> controller;
  std::wstring folder;
  DiskRecord record{};
  int number = 0;

  void SetUp() override {
    DriveServicesTest::SetUp();
    UseDeviceKeysText(kKeys);
    OpenRunLog();  // makes the Logs folder
    WriteBytes(LogDir() + L"config.ini",
               "[Config]\r\nDbglog=3\r\n[FWBIN]\r\nSIMFAMILY=SimLoaderA\r\n");
    folder = ExeDir() + L"BinFiles\\T47\\";
    CreateDirectoryW((ExeDir() + L"BinFiles").c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    WriteLoader(sim::TestLoaderImage(sim::kDetectionLoader));
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    DriveServicesTest::TearDown();
  }
  // The detection loader's files: one segment at address 0.
  void WriteLoader(const std::vector<uint8_t>& image) {
    std::string tag(144, '\0');
    std::memcpy(tag.data(), "MAS09_FWTAG_V01", 15);
    tag[15] = 1;
    sim::PutLe32(reinterpret_cast<uint8_t*>(&tag[20]), static_cast<uint32_t>(image.size()));
    WriteBytes(folder + L"Autodetect.bin", tag);
    WriteBytes(folder + L"Autodetect_New.bin", std::string(image.begin(), image.end()));
  }
  void AddDrive(uint8_t kind) {
    number = number % 8 + 1;
    drive = io_->AddSataDisk(number);
    drive->capacitySectors = 0x200000;
    controller = sim::LoaderDrive::Attach(drive, kind);
    drive->SetModel("FAILED DRIVE " + std::to_string(kind));
    record = DiskRecord{};
    record.driveNumber = number;
    record.accessMode = MODE_SAT;
    record.controllerKind = kind;
  }
};

// Each kind: the detection loader runs, the record holds what its identify reports and the name
// is the family's loader; the source stays open.
TEST_F(SourceCheck, AutoDetectNamesTheFamilysLoader) {
  for (uint8_t kind : {7, 8, 9}) {
    SCOPED_TRACE(static_cast<int>(kind));
    AddDrive(kind);
    CPrivateCMD7716 command(0);
    EXPECT_EQ(command.Dbglog(), 3);
    std::wstring name;
    EXPECT_EQ(command.PrepareSource(folder.c_str(), record, name, nullptr), 1)
        << command.GetErrorText();
    EXPECT_EQ(name, L"SimLoaderA");
    EXPECT_EQ(controller->runningLoader, sim::kDetectionLoader);
    EXPECT_STREQ(command.SourceRecord().model, ("FAILED DRIVE " + std::to_string(kind)).c_str());
    EXPECT_EQ(command.SourceRecord().capacity, 0x200000u);
    EXPECT_FALSE(platform::IsNoHandle(command.SourceRef().handle));
    // A second auto-detect closes the handle the first left open; teardown closes the last.
    const int open = io_->OpenHandles();
    EXPECT_EQ(command.PrepareSource(folder.c_str(), record, name, nullptr), 1);
    EXPECT_EQ(io_->OpenHandles(), open);
  }
  const int open = io_->OpenHandles();
  {
    AddDrive(7);
    CPrivateCMD7716 command(0);
    std::wstring name;
    ASSERT_EQ(command.PrepareSource(folder.c_str(), record, name, nullptr), 1);
    EXPECT_EQ(io_->OpenHandles(), open + 1);
  }
  EXPECT_EQ(io_->OpenHandles(), open);
}

// Each failure leaves its text and releases the object (the source closed, the running flag
// set as after a failed run).
TEST_F(SourceCheck, AutoDetectFailures) {
  struct Case {
    const char* name;
    void (*arrange)(SourceCheck& t);
    std::wstring text;
  };
  const Case cases[] = {
      {"no such disk", [](SourceCheck& t) { t.record.driveNumber = 30; },
       L"Open source disk error"},
      {"no loader files",
       [](SourceCheck& t) { DeleteFileW((t.folder + L"Autodetect.bin").c_str()); },
       L"DownloadFWCode_Proc err!"},
      {"the loader does not start",
       [](SourceCheck& t) { t.WriteLoader(std::vector<uint8_t>(4096, 0x5A)); },
       L"IdentifySataDisk Fail !"},
      {"no status",
       [](SourceCheck& t) {
         for (uint32_t n = 1; n < 64; ++n) t.controller->failedCommands.insert(n);
       },
       L"Get SrcDisk Status!"},
      {"family without a loader", [](SourceCheck& t) { t.controller->familyName = "%s%n OTHER"; },
       L"Can not find  FWBIN.%s%n OTHER "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDrive(7);
    WriteLoader(sim::TestLoaderImage(sim::kDetectionLoader));
    c.arrange(*this);
    const int open = io_->OpenHandles();
    CPrivateCMD7716 command(0);
    std::wstring name;
    EXPECT_EQ(command.PrepareSource(folder.c_str(), record, name, nullptr), 0);
    EXPECT_EQ(command.GetErrorText(), c.text);
    EXPECT_TRUE(platform::IsNoHandle(command.SourceRef().handle));
    EXPECT_EQ(io_->OpenHandles(), open);
    EXPECT_EQ(command.IsRunning(), 1);
  }
}

// The check of a run's source by its status, capacity and identify.
TEST_F(SourceCheck, CheckSourceDisk) {
  struct Case {
    const char* name;
    uint8_t status;
    uint64_t targetCapacity;
    bool failStatusRead;
    int result;
    std::wstring text;
  };
  const Case cases[] = {
      {"ready", 0x00, 0x200000, false, 1, L""},
      {"same capacity passes", 0x00, 0x200000, false, 1, L""},
      {"larger target", 0x00, 0x300000, false, 1, L""},
      {"smaller target", 0x00, 0x1FFFFF, false, 0,
       L"Please make sure your SrcDisk cap  >  TagetDisk cap !"},
      {"flash mask", 0x11, 0x200000, false, 0, L"Flash Mask Err!"},
      {"capacity mask", 0x12, 0x200000, false, 0, L"Cap Mask Err!"},
      {"bin mask", 0x13, 0x200000, false, 0, L"Bin Mask Err!"},
      {"unknown status", 0x14, 0x200000, false, 0, L"SrcDisk Status Unkown!"},
      {"status read fails", 0x00, 0x200000, true, 0, L"Read SrcDisk Status CMD Err!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDrive(9);
    controller->state = sim::ControllerState::Running;
    controller->runningLoader = "SimLoaderA";
    controller->vendorEnabled = true;
    controller->sourceStatus = c.status;
    if (c.failStatusRead)
      for (uint32_t n = 1; n < 64; ++n) controller->failedCommands.insert(n);
    platform::UniqueHandle disk(platform::OpenDevice(
        (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(MODE_SAT, 9));
    DiskRecord target{};
    target.capacity = c.targetCapacity;
    RunningCommand command;
    std::vector<uint8_t> status(512, 0xEE);
    EXPECT_EQ(command.CheckSourceDisk(dev, record, target, status.data(), status.size()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(command.GetErrorText(), c.text);
    }
    if (!c.failStatusRead && c.targetCapacity >= 0x200000) {
      EXPECT_EQ(status[0], c.status);
    }
  }
}

// Identify is retried 5 seconds apart for 3 minutes on the clock, cut short by Stop; a source
// that fails the first try continues in access mode 0.
TEST_F(SourceCheck, IdentifyRetries) {
  struct Case {
    const char* name;
    bool running;
    uint32_t refusedIdentifies;
    int result;
    const char* logLine;
    uint64_t minMs, maxMs;  // on the clock, the senders' own pauses between tries included
  };
  const Case cases[] = {
      {"never answers: 3 minutes", true, UINT32_MAX, 0, "Identify UsedTime:3\n", 180000, 185000},
      {"stopped: one round", false, UINT32_MAX, 0, "Identify UsedTime:0\n", 5000, 5000},
      {"answers after one round", true, 3 * 4, 1, "Identify UsedTime:0\n", 5000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDrive(7);
    controller->state = sim::ControllerState::Running;
    controller->runningLoader = "SimLoaderA";
    controller->vendorEnabled = true;
    controller->Refuse(0xEC, 0, c.refusedIdentifies);
    platform::UniqueHandle disk(platform::OpenDevice(
        (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(MODE_SAT, 7));
    DiskRecord target{};
    target.capacity = 0x200000;
    RunningCommand command(c.running);
    std::vector<uint8_t> status(512);
    const uint64_t t0 = io_->ClockMilliseconds();
    EXPECT_EQ(command.CheckSourceDisk(dev, record, target, status.data(), status.size()), c.result);
    const uint64_t spent = io_->ClockMilliseconds() - t0;
    if (c.result == 0) {
      EXPECT_EQ(command.GetErrorText(), L"IdentifySataDisk Fail !");
    }
    CloseRunLog();
    std::string logged;
    for (const std::wstring& log : Names(LogDir(), L"*.log")) logged += ReadText(LogDir() + log);
    EXPECT_NE(logged.find(c.logLine), std::string::npos) << c.logLine;
    for (const std::wstring& log : Names(LogDir(), L"*.log")) DeleteFileW((LogDir() + log).c_str());
    OpenRunLog();
    EXPECT_GE(spent, c.minMs);
    EXPECT_LE(spent, c.maxMs + 2000);
  }

  // The first try's four sends refused: the second try, in access mode 0, answers.
  AddDrive(7);
  controller->state = sim::ControllerState::Running;
  controller->runningLoader = "SimLoaderA";
  controller->vendorEnabled = true;
  controller->Refuse(0xEC, 0, 4);
  platform::UniqueHandle disk(platform::OpenDevice(
      (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(MODE_ATA, 7));
  record.accessMode = MODE_ATA;
  DiskRecord target{};
  target.capacity = 0x200000;
  RunningCommand command;
  std::vector<uint8_t> status(512);
  EXPECT_EQ(command.CheckSourceDisk(dev, record, target, status.data(), status.size()), 1);
  EXPECT_EQ(record.accessMode, MODE_SAT);
  EXPECT_EQ(AccessModeOf(dev.portType), MODE_SAT);
}

}  // namespace
