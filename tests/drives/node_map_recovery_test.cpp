// The node-map recovery of the kind 7-9 command set on the simulated machine: a failed drive
// whose loader shows a generated flash (sim/node_flash.h), a target pre-filled with a marker.
// The expected target comes from the generator: per page the copy of the largest serial number
// (of equal ones the one met later), zeros where a page has no copy, the marker at and past the
// source's capacity.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "drivelib/key_settings.h"
#include "drives/disk_records.h"
#include "drives/message_boxes.h"
#include "drives/private_cmd_7716.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"
#include "sim/byte_order.h"
#include "sim/loader_drive.h"
#include "sim/node_flash.h"
#include "tests/drives/drive_services_fixture.h"

namespace {

constexpr char kKeys[] = "RV7716 = 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n";
constexpr uint8_t kMarker = 0xA5;
constexpr wchar_t kIncomplete[] = L"The Recovery Data May Incomplete!";

// What the run tells its window; a test may act on a text or a value (a stop).
class Window : public ProgressTarget {
 public:
  std::vector<std::wstring> statuses;
  std::vector<int> values;
  std::function<void(const std::wstring&)> onStatus;
  std::function<void(int)> onValue;
  void SetProgressRange(uint8_t, int, int) override {}
  void SetProgressValue(uint8_t kind, int percent) override {
    if (kind != 3) return;
    values.push_back(percent);
    if (onValue) onValue(percent);
  }
  void SetRecoveryStatusText(const std::wstring& text) override {
    statuses.push_back(text);
    if (onStatus) onStatus(text);
  }
};

std::vector<std::wstring> g_boxes;
std::function<void()> g_onBox;
int RecordBox(const wchar_t* text, const wchar_t* caption, uint32_t flags, uint16_t language) {
  EXPECT_STREQ(caption, L"warning");
  EXPECT_EQ(flags, static_cast<uint32_t>(MB_OK | MB_ICONWARNING));
  EXPECT_EQ(language, 1033);
  g_boxes.push_back(text);
  if (g_onBox) g_onBox();
  return IDOK;
}

class NodeMapRecovery : public DriveServicesTest {
 public:
  std::shared_ptr<sim::SataDrive> sourceDrive, targetDrive;
  std::shared_ptr<sim::LoaderDrive> controller;
  std::shared_ptr<sim::NodeFlash> flash = std::make_shared<sim::NodeFlash>();
  std::wstring folder;
  DiskRecord source{}, target{};
  Window window;

  sim::Machine& Io() { return *io_; }
  void SetUp() override {
    DriveServicesTest::SetUp();
    UseDeviceKeysText(kKeys);
    OpenRunLog();
    WriteBytes(LogDir() + L"config.ini", "[Config]\r\nDbglog=1\r\n");
    CreateDirectoryW((ExeDir() + L"BinFiles").c_str(), nullptr);
    folder = ExeDir() + L"BinFiles\\T47";
    CreateDirectoryW(folder.c_str(), nullptr);
    WriteLoader(sim::TestLoaderImage("SimLoaderA"));
    g_boxes.clear();
    g_onBox = nullptr;
    InstallMessageBoxFunction(&RecordBox);
  }
  void TearDown() override {
    InstallMessageBoxFunction(nullptr);
    g_onBox = nullptr;
    UseDeviceKeysText(nullptr);
    DriveServicesTest::TearDown();
  }
  void WriteLoader(const std::vector<uint8_t>& image) {
    std::string tag(144, '\0');
    std::memcpy(tag.data(), "MAS09_FWTAG_V01", 15);
    tag[15] = 1;
    sim::PutLe32(reinterpret_cast<uint8_t*>(&tag[20]), static_cast<uint32_t>(image.size()));
    WriteBytes(folder + L"\\SimLoaderA.bin", tag);
    WriteBytes(folder + L"\\SimLoaderA_New.bin", std::string(image.begin(), image.end()));
  }
  // The failed source (disk 1) of `sectors`, its loader reading `flash`; the target (disk 2)
  // of `targetSectors`, every sector the marker.
  void AddDisks(uint64_t sectors, uint64_t targetSectors, bool fileBacked = false) {
    sourceDrive = io_->AddSataDisk(1);
    sourceDrive->capacitySectors = sectors;
    controller = sim::LoaderDrive::Attach(sourceDrive, 7);
    controller->flash = flash;
    if (fileBacked) {
      targetDrive = io_->AddFileBackedSataDisk(2, targetSectors);
      ASSERT_TRUE(targetDrive);
    } else {
      targetDrive = io_->AddSataDisk(2);
      targetDrive->capacitySectors = targetSectors;
      for (uint64_t s = 0; s < targetSectors; ++s) targetDrive->FillSector(s, kMarker);
    }
    source = DiskRecord{};
    source.driveNumber = 1;
    source.accessMode = MODE_SAT;
    source.controllerKind = 7;
    target = DiskRecord{};
    target.driveNumber = 2;
    target.accessMode = MODE_SAT;
    target.capacity = targetSectors;
    std::strcpy(target.model, "TARGET");
  }
  int32_t Run(CPrivateCMD7716& command) {
    return command.DataRecover(folder.c_str(), L"SimLoaderA", source, target, 0, &window);
  }
  // "data_%x.dat" files; the dump "data_buffer.dat" stays.
  std::vector<std::wstring> MapFilesLeft() const {
    std::vector<std::wstring> left;
    for (const std::wstring& n : Names(LogDir(), L"data_*.dat"))
      if (n != L"data_buffer.dat") left.push_back(n);
    return left;
  }
  // The first sector that differs from the expected image, or -1.
  int64_t FirstDifference(const sim::NodeFlashBuilder& b) const {
    const uint64_t n = targetDrive->capacitySectors;
    const std::vector<uint8_t> want = b.Expected(0, n, kMarker);
    const std::vector<uint8_t> have = targetDrive->Sectors(0, n);
    for (uint64_t s = 0; s < n; ++s)
      if (std::memcmp(&want[s * 512], &have[s * 512], 512) != 0) return static_cast<int64_t>(s);
    return -1;
  }
};

// A source of 0x2003 sectors: 1025 pages, the last one partial; map files of 256 records
// (five files, the last of one record and its spare).
constexpr uint64_t kSourceSectors = 0x2003;
constexpr uint64_t kTargetSectors = 0x2100;

// Copies of every kind a failed drive holds: consecutive and scattered blocks, stale copies met
// last, equal serial numbers, a newest copy the loader reads with a bad state, skip slots, end
// marks with decoys behind them, a page past the last one, and pages without a copy.
void WriteMixedFlash(sim::NodeFlashBuilder& b, bool listEndMark) {
  for (uint32_t laa = 0; laa < 300; ++laa) {
    b.Write(3, laa, 10);
    if (laa % 37 == 0) b.Skip(3, laa % 2 == 0);
  }
  for (uint32_t i = 0; i < 200; ++i) {
    b.Write(7, (i * 97) % 1025, 20);
    if (i % 41 == 0) b.Skip(7);
  }
  b.Write(7, 1024, 21);                                          // the partial last page
  for (uint32_t laa = 5; laa < 15; ++laa) b.Write(1, laa, 5);    // stale, met last
  for (uint32_t laa = 20; laa < 25; ++laa) b.Write(1, laa, 10);  // equal: the later wins
  b.Write(1, 30, 99, 2);                                         // newest, read with state 2
  b.Write(1, 1025, 1);                                           // past the last page
  b.Finish(3, std::make_pair<uint16_t, uint32_t>(7, 1), listEndMark);
}

TEST_F(NodeMapRecovery, RebuildsTheTargetPageByPage) {
  for (uint32_t readBack : {0u, 1u}) {
    SCOPED_TRACE(readBack);
    flash = std::make_shared<sim::NodeFlash>();
    AddDisks(kSourceSectors, kTargetSectors);
    sim::NodeFlashBuilder b(*flash, kSourceSectors, 7);
    WriteMixedFlash(b, true);
    // Entries behind the list's end mark are not blocks.
    flash->blockList.push_back(9);
    window = Window{};
    g_boxes.clear();

    CPrivateCMD7716 command(readBack);
    command.MapFiles().SetGeometry(256, 196608, 2, 64);
    ASSERT_EQ(Run(command), 1) << command.GetErrorText();
    EXPECT_EQ(command.IsRunning(), 1);
    EXPECT_EQ(FirstDifference(b), -1);
    EXPECT_EQ(command.PagesBeyondCapacity(), 1u);
    EXPECT_EQ(command.UnreadableCopies(), b.BadNewest());
    EXPECT_EQ(b.BadNewest(), 1u);
    const std::wstring end =
        std::wstring(kIncomplete) + L" Pages beyond the capacity: 1, unreadable copies: 1";
    EXPECT_EQ(window.statuses,
              (std::vector<std::wstring>{L"Load FWCode", L"Identify Disk..", L"Build Meta..",
                                         L"Data Recovery..", end}));
    // The 0x11 buffer's box once, then the end's.
    EXPECT_EQ(g_boxes, (std::vector<std::wstring>{kIncomplete, end}));
    ASSERT_FALSE(window.values.empty());
    EXPECT_EQ(window.values.back(), 100);
    EXPECT_TRUE(MapFilesLeft().empty());
    for (const auto& [block, page] : flash->nodeReads) EXPECT_NE(block, 9);
    // Every flash read asks for at most 10 pages.
    for (const auto& faas : flash->faaReads) EXPECT_LE(faas.size(), 10u);
    EXPECT_TRUE(Exists(LogDir() + L"FAANode_buffer.dat"));
    EXPECT_EQ(FileSize(LogDir() + L"data_buffer.dat"), 0u);
    const MapCounters& c = command.MapFiles().Counters();
    EXPECT_LE(c.peakViews, 2u);
    EXPECT_LE(c.peakViewBytes, 2u * 196608u);
  }
}

// The object of an auto-detect runs the recovery: the detection loader's source handle is
// closed before the run opens the source again, and the run loads the family's loader.
TEST_F(NodeMapRecovery, RunsAfterAnAutoDetect) {
  AddDisks(kSourceSectors, kTargetSectors);
  sim::NodeFlashBuilder b(*flash, kSourceSectors, 7);
  WriteMixedFlash(b, false);
  const std::wstring t47 = folder + L"\\";
  std::string tag(144, '\0');
  std::memcpy(tag.data(), "MAS09_FWTAG_V01", 15);
  tag[15] = 1;
  const std::vector<uint8_t> detection = sim::TestLoaderImage(sim::kDetectionLoader);
  sim::PutLe32(reinterpret_cast<uint8_t*>(&tag[20]), static_cast<uint32_t>(detection.size()));
  WriteBytes(t47 + L"Autodetect.bin", tag);
  WriteBytes(t47 + L"Autodetect_New.bin", std::string(detection.begin(), detection.end()));
  WriteBytes(LogDir() + L"config.ini", "[FWBIN]\r\nSIMFAMILY=SimLoaderA\r\n");
  const int open = io_->OpenHandles();
  CPrivateCMD7716 command(0);
  command.MapFiles().SetGeometry(256, 196608, 2, 64);
  std::wstring name;
  ASSERT_EQ(command.PrepareSource(t47.c_str(), source, name, nullptr), 1) << command.GetErrorText();
  EXPECT_EQ(controller->runningLoader, sim::kDetectionLoader);
  ASSERT_EQ(command.DataRecover(folder.c_str(), name.c_str(), source, target, 0, &window), 1)
      << command.GetErrorText();
  EXPECT_EQ(controller->runningLoader, "SimLoaderA");
  EXPECT_EQ(FirstDifference(b), -1);
  EXPECT_EQ(io_->OpenHandles(), open);
}

// A page that lies wholly beyond the target is not written: counted, and the run says so.
TEST_F(NodeMapRecovery, AWriteFitsWhenItEndsAtTheCapacity) {
  struct Case {
    const char* name;
    uint64_t sourceSectors;
    uint32_t lastLaa;
  };
  const Case cases[] = {
      {"ends on the last sector", 0x1000, 0x1FF},
      {"a partial last page is cut at the capacity", 0x1005, 0x200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flash = std::make_shared<sim::NodeFlash>();
    AddDisks(c.sourceSectors, c.sourceSectors);
    sim::NodeFlashBuilder b(*flash, c.sourceSectors, 50);
    for (uint32_t laa = c.lastLaa - 20; laa <= c.lastLaa; ++laa) b.Write(2, laa, 1);
    b.Finish();
    CPrivateCMD7716 command(1);
    command.MapFiles().SetGeometry(256, 196608, 1, 16);
    ASSERT_EQ(Run(command), 1) << command.GetErrorText();
    EXPECT_EQ(FirstDifference(b), -1);
    EXPECT_EQ(command.PagesBeyondCapacity(), 0u);
    EXPECT_EQ(window.statuses.back(), L"Data Recovery..");
  }
}

// Each failure, injected at its step, ends the run with its text: result 0, the running flag
// set, no map file left.
TEST_F(NodeMapRecovery, EachFailureGivesItsText) {
  struct Case {
    const char* name;
    std::function<void(NodeMapRecovery&, sim::NodeFlashBuilder&)> arrange;
    std::wstring text;
  };
  auto mixed = [](NodeMapRecovery&, sim::NodeFlashBuilder& b) { WriteMixedFlash(b, false); };
  const Case cases[] = {
      {"same disk", [](NodeMapRecovery& t, auto&) { t.target.driveNumber = 1; },
       L"SrcDisk and TgtDisk are the same disk!"},
      {"no target", [](NodeMapRecovery& t, auto&) { t.target.driveNumber = 5; },
       L"Open targt disk error"},
      {"target holding the map folder",
       [](NodeMapRecovery& t, auto&) {
         static VolumeRecord programVolume;
         programVolume.driveLetter = t.folder[0];  // beside the program
         t.target.volumes[0] = &programVolume;
       },
       L"TgtDisk holds the map folder!"},
      {"loader file above 64 MiB",
       [](NodeMapRecovery& t, auto&) {
         SetFileSize(t.folder + L"\\SimLoaderA_New.bin", (64u << 20) + 1);
       },
       L"DownloadFWCode_Proc err!"},
      {"source larger than the target",
       [](NodeMapRecovery& t, auto&) { t.target.capacity = kSourceSectors - 1; },
       L"Please make sure your SrcDisk cap  >  TagetDisk cap !"},
      {"sub-information read fails",
       // The status read of the source check is the loader's first command, this the second.
       [](NodeMapRecovery& t, auto&) { t.controller->failedCommands = {2}; },
       L"Read SrcSUBInfo Err!"},
      {"more than 30 map files",
       [](NodeMapRecovery& t, auto&) {
         t.sourceDrive->capacitySectors = 30 * 256 * 8 + 1;
         t.target.capacity = 30 * 256 * 8 + 8;
       },
       L"Create DataFile err! The source needs more than 30 map files."},
      {"sub-information status", [](NodeMapRecovery& t, auto&) { t.flash->subInfoStatus = 1; },
       L"Read SubInfoHead Status Err!"},
      {"1023 blocks",
       [](NodeMapRecovery& t, auto& b) {
         b.Write(1, 0, 1);
         b.Finish();
         t.flash->blockCount = 1023;
       },
       L"Read SubInfoHead Status Err!"},
      {"2730 slots",
       [](NodeMapRecovery& t, auto& b) {
         b.Write(6, 0, 1);
         b.Finish();
         t.flash->buffers[6][0].count = 2730;
       },
       L"GetRcNodeBuffer 6 Fail"},
      {"a node buffer is not there",
       [](NodeMapRecovery& t, auto& b) {
         b.Write(6, 0, 1);
         b.Finish();
         t.flash->buffers[6].clear();
       },
       L"GetRcNodeBuffer 6 Fail"},
      {"a block that comes back to a page it passed",
       [](NodeMapRecovery& t, auto& b) {
         for (uint32_t laa = 0; laa < 30; ++laa) b.Write(6, laa, 1);
         b.Finish();
         auto& pages = t.flash->buffers[6];
         for (auto& [page, n] : pages)
           if (n.last) {
             n.last = 0;
             n.next = 0;
           }
       },
       L"GetRcNodeBuffer 6 Fail"},
      {"an empty buffer that names itself next",
       [](NodeMapRecovery& t, auto& b) {
         b.Write(6, 0, 1);
         b.Finish();
         t.flash->buffers[6][0] = sim::NodeBufferAnswer{0, 0, 0, {}, {}};
       },
       L"GetRcNodeBuffer 6 Fail"},
      {"a buffer with nodes that names itself next",
       [](NodeMapRecovery& t, auto& b) {
         b.Write(6, 0x105, 1);
         b.Finish();
         t.flash->buffers[6][0].last = 0;
         t.flash->buffers[6][0].next = 0;
       },
       L"InsertNode2RCFile 5 Fail!"},
      {"a node beyond the map files",
       [](NodeMapRecovery&, auto& b) {
         b.Write(6, 5 * 256 + 3, 1);
         b.Finish();
       },
       L"InsertNode2RCFile 3 Fail!"},
      {"a node above the last file's spare",
       [](NodeMapRecovery&, auto& b) {
         b.Write(6, 4 * 256 + 2, 1);
         b.Finish();
       },
       L"InsertNode2RCFile 2 Fail!"},
      {"wrong FAA count",
       [mixed](NodeMapRecovery& t, auto& b) {
         mixed(t, b);
         t.flash->faaCountDelta = 1;
       },
       L"读取源盘数据失败"},
      {"FAA answer status",
       [mixed](NodeMapRecovery& t, auto& b) {
         mixed(t, b);
         t.flash->faaStatus = 3;
       },
       L"读取源盘数据失败"},
      {"a flash read fails",
       [](NodeMapRecovery& t, auto& b) {
         b.Write(2, 40, 1);
         t.flash->failingFaas.insert(b.Write(2, 41, 1));
         b.Finish();
       },
       L"读取源盘数据失败"},
      {"a target write fails",
       [mixed](NodeMapRecovery& t, auto& b) {
         mixed(t, b);
         sim::Fault f;
         f.type = sim::Fault::Type::Sense;
         f.senseKey = 3;
         f.asc = 0x0C;
         f.onlyCommand = 0x2A;
         f.onlyTarget = L"\\\\.\\physicaldrive2";
         f.skip = 3;
         f.times = 100;
         t.Io().AddFault(f);
       },
       L"写入目标盘失败"},
      {"a read-back fails",
       [mixed](NodeMapRecovery& t, auto& b) {
         mixed(t, b);
         sim::Fault f;
         f.type = sim::Fault::Type::Sense;
         f.senseKey = 3;
         f.asc = 0x11;
         f.onlyCommand = 0x28;
         f.onlyTarget = L"\\\\.\\physicaldrive2";
         f.skip = 2;
         f.times = 100;
         t.Io().AddFault(f);
       },
       L"写入目标盘失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flash = std::make_shared<sim::NodeFlash>();
    io_->ClearFaults();
    WriteLoader(sim::TestLoaderImage("SimLoaderA"));
    AddDisks(kSourceSectors, kTargetSectors);
    sim::NodeFlashBuilder b(*flash, kSourceSectors, 7);
    c.arrange(*this, b);
    if (flash->blockList.empty() && flash->subInfoStatus == 0) b.Finish();
    const int open = io_->OpenHandles();
    io_->ClearJournal();
    CPrivateCMD7716 command(1);
    command.MapFiles().SetGeometry(256, 196608, 2, 64);
    EXPECT_EQ(Run(command), 0);
    EXPECT_EQ(command.GetErrorText(), c.text);
    EXPECT_EQ(command.IsRunning(), 1);
    EXPECT_TRUE(MapFilesLeft().empty());
    EXPECT_EQ(io_->OpenHandles(), open);
    if (c.text == L"SrcDisk and TgtDisk are the same disk!" ||
        c.text == L"TgtDisk holds the map folder!") {
      EXPECT_TRUE(io_->Journal(sim::RequestKind::Open).empty());
    }
  }
}

// A chunk that reads back other than written is appended to "FAANode_buffer.dat" as written and
// as read, and fails the run.
TEST_F(NodeMapRecovery, AReadBackDifferenceIsDumped) {
  AddDisks(kSourceSectors, kTargetSectors);
  sim::NodeFlashBuilder b(*flash, kSourceSectors, 7);
  WriteMixedFlash(b, false);
  sim::Fault f;
  f.type = sim::Fault::Type::ShortData;  // the read-back of the first chunk comes back short
  f.bytes = 512;
  f.onlyCommand = 0x28;
  f.onlyTarget = L"\\\\.\\physicaldrive2";
  f.skip = 1;  // the self-test's read
  io_->AddFault(f);
  CPrivateCMD7716 command(1);
  command.MapFiles().SetGeometry(256, 196608, 2, 64);
  EXPECT_EQ(Run(command), 0);
  EXPECT_EQ(command.GetErrorText(), L"写入目标盘失败");
  const std::string dump = ReadBytes(LogDir() + L"FAANode_buffer.dat");
  ASSERT_EQ(dump.size(), 2u * 65536);
  const std::vector<uint8_t> written = b.Expected(0, 128, kMarker);
  EXPECT_EQ(dump.compare(0, 65536, reinterpret_cast<const char*>(written.data()), 65536), 0);
  EXPECT_NE(dump.compare(65536, 65536, reinterpret_cast<const char*>(written.data()), 65536), 0);
  EXPECT_EQ(dump.compare(65536, 512, reinterpret_cast<const char*>(written.data()), 512), 0);
  EXPECT_TRUE(MapFilesLeft().empty());
}

// A view that cannot be mapped in the data phase fails the run with the file's text.
TEST_F(NodeMapRecovery, AViewFailingMidRunFailsTheRun) {
  uint64_t views = 0;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    flash = std::make_shared<sim::NodeFlash>();
    AddDisks(kSourceSectors, kTargetSectors);
    sim::NodeFlashBuilder b(*flash, kSourceSectors, 7);
    WriteMixedFlash(b, false);
    CPrivateCMD7716 command(0);
    command.MapFiles().SetGeometry(256, 196608, 1, 64);
    // The first pass counts the views; the second fails the last, which the walk of the last
    // file maps.
    command.MapFiles().failViewAt = views;
    const int32_t result = Run(command);
    if (pass == 0) {
      ASSERT_EQ(result, 1) << command.GetErrorText();
      views = command.MapFiles().Counters().viewsMapped;
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(command.GetErrorText(), L"MapFile[4] MapViewofFile Fail!");
    EXPECT_EQ(command.IsRunning(), 1);
    EXPECT_TRUE(MapFilesLeft().empty());
  }
}

// A stop in each phase ends the run as its step says: during the loader and the source check
// through the step's text (a failure), between blocks of the map building and during the data
// phase as a stop (result 0, the running flag clear, the progress where it was).
TEST_F(NodeMapRecovery, AStopInEachPhase) {
  struct Case {
    const char* name;
    std::wstring statusStop;  // stop when this status is shown
    bool stopAtBox;           // stop when the 0x11 buffer's box shows (between blocks)
    int valueStop;            // stop at the first progress value from this on (0: none)
    bool stopped;
    std::wstring text;
  };
  const Case cases[] = {
      {"loader", L"Load FWCode", false, 0, false, L"DownloadFWCode_Proc err!"},
      {"source check", L"Identify Disk..", false, 0, false, L"Read SrcDisk Status CMD Err!"},
      {"map building", L"Build Meta..", false, 0, false, L"Read SrcSUBInfo Err!"},
      {"between blocks", L"", true, 0, true, L""},
      {"data phase", L"", false, 20, true, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flash = std::make_shared<sim::NodeFlash>();
    AddDisks(kSourceSectors, kTargetSectors);
    sim::NodeFlashBuilder b(*flash, kSourceSectors, 7);
    WriteMixedFlash(b, false);
    // The first block's last buffer says the data may be incomplete: its box comes after the
    // block's last read, before the next block.
    for (auto& [page, n] : flash->buffers[3])
      if (n.last) n.status = 0x11;
    window = Window{};
    CPrivateCMD7716 command(0);
    command.MapFiles().SetGeometry(256, 196608, 2, 64);
    window.onStatus = [&](const std::wstring& s) {
      if (s == c.statusStop) command.Stop();
    };
    window.onValue = [&](int v) {
      if (c.valueStop && v >= c.valueStop) command.Stop();
    };
    g_onBox = [&] {
      if (c.stopAtBox) command.Stop();
    };
    EXPECT_EQ(Run(command), 0);
    g_onBox = nullptr;
    EXPECT_EQ(command.IsRunning(), c.stopped ? 0 : 1);
    if (!c.stopped) {
      EXPECT_EQ(command.GetErrorText(), c.text);
    } else {
      ASSERT_FALSE(window.values.empty());
      EXPECT_NE(window.values.back(), 100);
    }
    if (c.stopAtBox) {
      EXPECT_TRUE(flash->faaReads.empty()) << "no page read after the stop";
    }
    EXPECT_TRUE(MapFilesLeft().empty());
  }
}

// Target writes after the self-test, as (LBA, sectors), from the journal.
std::vector<std::pair<uint64_t, uint32_t>> TargetWrites(const std::vector<sim::JournalEntry>& j) {
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  for (const sim::JournalEntry& e : j)
    if (e.target == L"\\\\.\\physicaldrive2" && !e.cdb.empty() && e.cdb[0] == 0x2A)
      writes.emplace_back(e.scsiLba, e.scsiBlocks);
  if (!writes.empty()) writes.erase(writes.begin());
  return writes;
}

// Chunks of 128 sectors of consecutive pages from `laa`.
std::vector<std::pair<uint64_t, uint32_t>> Chunks(uint32_t laa, uint32_t pages) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (uint32_t done = 0; done < pages; done += 16)
    out.emplace_back(8ull * (laa + done), 8 * std::min(16u, pages - done));
  return out;
}

// Batches break at gaps and at 100 pages, are read in groups of 10 in FAA order and written in
// chunks of 128 sectors; pages without a copy are written as zeros in the same chunks.
TEST_F(NodeMapRecovery, BatchesGroupsAndChunks) {
  using Writes = std::vector<std::pair<uint64_t, uint32_t>>;
  auto join = [](std::vector<Writes> parts) {
    Writes all;
    for (const Writes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> laas;
    std::vector<size_t> groups;
    Writes firstWrites;
  };
  const Case cases[] = {
      {"records 0 to 249",
       {},
       std::vector<size_t>(25, 10),
       join({Chunks(0, 100), Chunks(100, 100), Chunks(200, 50), Chunks(250, 6), Chunks(256, 16)})},
      {"records 5, 6 and 9",
       {5, 6, 9},
       {2, 1},
       join({Chunks(0, 5), Chunks(5, 2), Chunks(7, 2), Chunks(9, 1), Chunks(10, 16)})},
      // A zero run ends with its map file.
      {"records 0 to 24", {}, {10, 10, 5}, join({Chunks(0, 25), Chunks(25, 16)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flash = std::make_shared<sim::NodeFlash>();
    AddDisks(kSourceSectors, kTargetSectors);
    sim::NodeFlashBuilder b(*flash, kSourceSectors, 60);
    std::vector<uint32_t> laas = c.laas;
    if (laas.empty())
      for (uint32_t laa = 0; laa < 10 * c.groups.size() - (10 - c.groups.back()); ++laa)
        laas.push_back(laa);
    // Written in descending order, so that the flash addresses run against the pages.
    for (auto it = laas.rbegin(); it != laas.rend(); ++it) b.Write(2, *it, 1);
    b.Finish();
    io_->ClearJournal();
    CPrivateCMD7716 command(0);
    command.MapFiles().SetGeometry(256, 196608, 2, 64);
    ASSERT_EQ(Run(command), 1) << command.GetErrorText();
    EXPECT_EQ(FirstDifference(b), -1);
    std::vector<size_t> groups;
    for (const auto& faas : flash->faaReads) {
      groups.push_back(faas.size());
      EXPECT_TRUE(std::is_sorted(faas.begin(), faas.end()));
    }
    EXPECT_EQ(groups, c.groups);
    const Writes writes = TargetWrites(io_->Journal());
    ASSERT_GE(writes.size(), c.firstWrites.size());
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + static_cast<ptrdiff_t>(c.firstWrites.size())),
              c.firstWrites);
  }
}

// One debug line per flash read when "Dbglog" is set, none when it is 0.
TEST_F(NodeMapRecovery, DebugLinesFollowDbglog) {
  for (int dbglog : {0, 1}) {
    SCOPED_TRACE(dbglog);
    CloseRunLog();
    for (const std::wstring& n : Names(LogDir(), L"*.log")) DeleteFileW((LogDir() + n).c_str());
    OpenRunLog();
    WriteBytes(LogDir() + L"config.ini", "[Config]\r\nDbglog=" + std::to_string(dbglog) + "\r\n");
    flash = std::make_shared<sim::NodeFlash>();
    AddDisks(kSourceSectors, kTargetSectors);
    sim::NodeFlashBuilder b(*flash, kSourceSectors, 60);
    for (uint32_t laa = 0; laa < 25; ++laa) b.Write(2, laa, 1);
    b.Finish();
    CPrivateCMD7716 command(0);
    command.MapFiles().SetGeometry(256, 196608, 2, 64);
    ASSERT_EQ(Run(command), 1) << command.GetErrorText();
    CloseRunLog();
    const std::vector<std::wstring> logs = Names(LogDir(), L"*.log");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = ReadText(LogDir() + logs[0]);
    const std::regex line("FAA:[0-9A-F]+:");
    const auto lines =
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    EXPECT_EQ(lines, dbglog ? 3 : 0);
    OpenRunLog();
  }
}

// A target that fails the first self-test is tried in access mode 1 and, passing, written so.
TEST_F(NodeMapRecovery, ATargetFailingTheFirstSelfTestIsWrittenInMode1) {
  AddDisks(kSourceSectors, kTargetSectors);
  sim::NodeFlashBuilder b(*flash, kSourceSectors, 60);
  for (uint32_t laa = 0; laa < 40; ++laa) b.Write(2, laa, 1);
  b.Finish();
  sim::Fault f;
  f.type = sim::Fault::Type::Sense;
  f.senseKey = 3;
  f.asc = 0x11;
  f.onlyCommand = 0x28;
  f.onlyTarget = L"\\\\.\\physicaldrive2";
  f.times = 4;  // every try of the first read
  io_->AddFault(f);
  io_->ClearJournal();
  CPrivateCMD7716 command(1);
  command.MapFiles().SetGeometry(256, 196608, 2, 64);
  ASSERT_EQ(Run(command), 1) << command.GetErrorText();
  EXPECT_EQ(FirstDifference(b), -1);
  size_t scsiWrites = 0, ataWrites = 0;
  for (const sim::JournalEntry& e : io_->Journal()) {
    if (e.target != L"\\\\.\\physicaldrive2") continue;
    if (!e.cdb.empty() && e.cdb[0] == 0x2A) ++scsiWrites;
    if (e.ataCommand && e.command == 0x35) ++ataWrites;
  }
  EXPECT_EQ(scsiWrites, 1u);  // the first try's
  EXPECT_GT(ataWrites, 10u);
}

}  // namespace
