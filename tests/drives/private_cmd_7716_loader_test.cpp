// The loader download of the kind 7-9 command set against the simulated controller: the tag
// file's segments reach program memory in 4096-byte pieces at their addresses, the jump starts
// the loader, and each unsound tag file is refused with nothing sent; the probe of a source's
// state.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/key_settings.h"
#include "drivelib/port.h"
#include "drives/private_cmd_7716.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "sim/byte_order.h"
#include "sim/loader_drive.h"
#include "tests/drives/drive_services_fixture.h"

namespace {

constexpr char kKeys[] = "RV7716 = 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n";

struct Seg {
  uint32_t address;
  uint32_t length;
};

// A tag file: the magic, the count and the table (count entries of `segments`, the rest zero).
std::string TagFile(const std::vector<Seg>& segments, size_t count, const char* magic) {
  std::string tag(144, '\0');
  std::memcpy(tag.data(), magic, 15);
  tag[15] = static_cast<char>(count);
  for (size_t i = 0; i < segments.size() && i < 16; ++i) {
    sim::PutLe32(reinterpret_cast<uint8_t*>(&tag[16 + 8 * i]), segments[i].address);
    sim::PutLe32(reinterpret_cast<uint8_t*>(&tag[20 + 8 * i]), segments[i].length);
  }
  return tag + "trailing bytes that are ignored";
}

// Data file bytes: a test loader image at the start so that the jump runs a named loader.
std::vector<uint8_t> DataBytes(size_t size) {
  std::vector<uint8_t> data = sim::TestLoaderImage("SegLoader", std::max<size_t>(size, 64));
  data.resize(size);
  for (size_t i = 64; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  return data;
}

class LoaderDownload : public DriveServicesTest {
 public:
  std::shared_ptr<sim::SataDrive> drive;
  std::shared_ptr<sim::LoaderDrive> controller;
  platform::UniqueHandle disk;
  DeviceRef ref{};

  void SetUp() override {
    DriveServicesTest::SetUp();
    UseDeviceKeysText(kKeys);
    OpenRunLog();
    AddDrive(7);
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    DriveServicesTest::TearDown();
  }
  void AddDrive(uint8_t kind) {
    static int number = 0;
    const int n = number++ % 8;
    drive = io_->AddSataDisk(n);
    controller = sim::LoaderDrive::Attach(drive, kind);
    disk.Reset(platform::OpenDevice((L"\\\\.\\PhysicalDrive" + std::to_wstring(n)).c_str(),
                                    GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    ASSERT_TRUE(disk.Valid());
    ref = MakeDeviceRef(disk.Get(), MakePortType(MODE_SAT, kind));
  }
  int Download(const std::string& tag, const std::vector<uint8_t>& data) {
    const std::wstring tagPath = ExeDir() + L"Seg.bin", dataPath = ExeDir() + L"Seg_New.bin";
    WriteBytes(tagPath, tag);
    WriteBytes(dataPath, std::string(data.begin(), data.end()));
    CPrivateCMD7716 command;
    command.SetLoaderFiles(tagPath, dataPath);
    return command.DownloadFWCode(ref);
  }
  // The program memory writes as (address, sectors) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> Writes() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const sim::VendorSectorRequest& r : controller->sectors->requests)
      if (r.subcode == 0x87 && r.sector[3] == 1 && r.dataPhase == sim::DataPhase::Out)
        out.push_back({sim::GetBe32(&r.sector[4]), r.dataSectors});
    return out;
  }
  bool Jumped() const {
    for (const sim::VendorSectorRequest& r : controller->sectors->requests)
      if (r.subcode == 0x82) return true;
    return false;
  }
};

// The pieces of each segment and the bytes they carry; the jump starts the loaded code.
TEST_F(LoaderDownload, SegmentsGoInPieces) {
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    size_t dataSize;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
  };
  const Case cases[] = {
      {"100 bytes, then the next segment fills the sector",
       {{0x0, 100}, {0x20000, 600}},
       700,
       {{0x0, 1}, {0x20000, 2}}},
      {"100 bytes at the file's end: zeros", {{0x0, 100}}, 100, {{0x0, 1}}},
      {"8192 bytes: two whole pieces", {{0x1000, 8192}}, 8192, {{0x1000, 8}, {0x2000, 8}}},
      {"a piece and a part", {{0x0, 4096 + 513}}, 4096 + 513, {{0x0, 8}, {0x1000, 2}}},
      {"length 0 writes nothing", {{0x0, 64}, {0x8000, 0}}, 64, {{0x0, 1}}},
      {"no segments", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDrive(7);
    const std::vector<uint8_t> data = DataBytes(c.dataSize);
    EXPECT_EQ(Download(TagFile(c.segments, c.segments.size(), "MAS09_FWTAG_V01"), data), 1);
    EXPECT_EQ(Writes(), c.writes);
    EXPECT_TRUE(Jumped());
    EXPECT_EQ(controller->state, sim::ControllerState::Running);
    EXPECT_EQ(controller->runModes, std::vector<uint8_t>{1});
    // Each segment's bytes at its address; what its last sector holds past it follows the file.
    uint64_t at = 0;
    for (const Seg& s : c.segments) {
      const uint32_t covered = (s.length + 511) / 512 * 512;
      const std::vector<uint8_t> held = controller->sectors->Memory(1, s.address, covered);
      for (uint32_t i = 0; i < covered; ++i) {
        const uint8_t want = at + i < data.size() ? data[at + i] : 0;
        ASSERT_EQ(held[i], want) << "address " << s.address << " + " << i;
      }
      at += s.length;
    }
  }
  // The first case's loader runs: its image was written at address 0.
  AddDrive(8);
  EXPECT_EQ(Download(TagFile({{0, 4096}}, 1, "MAS09_FWTAG_V01"), DataBytes(4096)), 1);
  EXPECT_EQ(controller->runningLoader, "SegLoader");
}

// A drive already in its loader state (probed, so its vendor commands are enabled) gets no
// state change.
TEST_F(LoaderDownload, LoaderStateNeedsNoChange) {
  controller->state = sim::ControllerState::Loader;
  controller->vendorEnabled = true;
  EXPECT_EQ(Download(TagFile({{0, 512}}, 1, "MAS09_FWTAG_V01"), DataBytes(512)), 1);
  EXPECT_TRUE(controller->runModes.empty());
  EXPECT_EQ(Writes().size(), 1u);
}

// Each unsound pair of files gives 0 with nothing sent to the drive.
TEST_F(LoaderDownload, UnsoundFilesSendNothing) {
  struct Case {
    const char* name;
    std::string tag;
    size_t dataSize;
    bool writeData = true;
  };
  const Case cases[] = {
      {"magic differs in case", TagFile({{0, 64}}, 1, "mas09_FWTAG_V01"), 64},
      {"count above 16", TagFile({{0, 64}}, 17, "MAS09_FWTAG_V01"), 64},
      {"segment past the data file", TagFile({{0, 64}, {0x1000, 65}}, 2, "MAS09_FWTAG_V01"), 128},
      {"lengths that wrap 32 bits",
       TagFile({{0, 64}, {0x1000, 0xFFFFFFC0u}, {0x2000, 0x80}}, 3, "MAS09_FWTAG_V01"), 0x100},
      {"segment past address 2^32", TagFile({{0xFFFFFF00u, 512}}, 1, "MAS09_FWTAG_V01"), 512},
      {"no data file", TagFile({{0, 64}}, 1, "MAS09_FWTAG_V01"), 64, false},
      {"tag file too short for the magic", "MAS09_FW", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDrive(7);
    const size_t before = controller->sectors->requests.size();
    const std::wstring tagPath = ExeDir() + L"Bad.bin", dataPath = ExeDir() + L"Bad_New.bin";
    WriteBytes(tagPath, c.tag);
    DeleteFileW(dataPath.c_str());
    if (c.writeData) {
      const std::vector<uint8_t> data = DataBytes(c.dataSize);
      WriteBytes(dataPath, std::string(data.begin(), data.end()));
    }
    CPrivateCMD7716 command;
    command.SetLoaderFiles(tagPath, dataPath);
    EXPECT_EQ(command.DownloadFWCode(ref), 0);
    EXPECT_EQ(controller->sectors->requests.size(), before);
    EXPECT_TRUE(controller->runModes.empty());
    EXPECT_EQ(controller->enables, 0);
  }
  CPrivateCMD7716 command;
  command.SetLoaderFiles(ExeDir() + L"Missing.bin", ExeDir() + L"Missing_New.bin");
  EXPECT_EQ(command.DownloadFWCode(ref), 0);
}

// A failed write ends the writing and gives 0, the jump still sent; a failed jump gives 0; a
// refused state change gives 0 with nothing written.
TEST_F(LoaderDownload, FailuresAfterTheFiles) {
  const std::string tag = TagFile({{0, 8192}, {0x4000, 512}}, 2, "MAS09_FWTAG_V01");
  // Two vendor sector writes per piece (request and data): the second piece's request is
  // refused.
  controller->state = sim::ControllerState::Loader;
  controller->vendorEnabled = true;
  controller->Refuse(0x88, 2, 4);  // each of the sender's tries
  EXPECT_EQ(Download(tag, DataBytes(8192 + 512)), 0);
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_TRUE(Jumped());

  AddDrive(7);
  controller->state = sim::ControllerState::Loader;
  controller->vendorEnabled = true;
  controller->Refuse(0x88, 6);  // the jump's request
  EXPECT_EQ(Download(tag, DataBytes(8192 + 512)), 0);
  EXPECT_EQ(Writes().size(), 3u);
  EXPECT_NE(controller->state, sim::ControllerState::Running);

  AddDrive(7);
  controller->pollsBeforeChange = 1000;
  EXPECT_EQ(Download(tag, DataBytes(8192 + 512)), 0);
  EXPECT_TRUE(Writes().empty());
  EXPECT_FALSE(Jumped());
}

// The probe of the state: the loader, the GDP state, a drive whose vendor commands answer (by
// the information sector or by memory area 0, as word 236 says), and one that does not answer.
TEST_F(LoaderDownload, ProbeLoaderState) {
  struct Case {
    const char* name;
    uint8_t kind;
    sim::ControllerState state;
    bool refuseIdentify;
    int want;
  };
  const Case cases[] = {
      {"loader", 7, sim::ControllerState::Loader, false, 1},
      {"GDP", 7, sim::ControllerState::Gdp, false, 2},
      {"kind 9 by its information sector", 9, sim::ControllerState::Normal, false, 3},
      {"kind 8 by memory area 0", 8, sim::ControllerState::Normal, false, 3},
      {"no identify", 7, sim::ControllerState::Normal, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDrive(c.kind);
    controller->state = c.state;
    if (c.refuseIdentify) controller->Refuse(0xEC);
    EXPECT_EQ(ProbeLoaderState(ref), c.want);
  }
}

}  // namespace
