// The node map files of the kind 7-9 recovery: file count and sizes, the insertion rule (the
// larger serial number, an equal one replacing), the spare record, views kept within their
// bounds, queued insertions in page order; at full size, the map of a source past 2^32 sectors
// and its pages written at 64-bit target addresses.
#include "drives/node_map_files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drives/disk_records.h"
#include "drives/private_cmd_7716.h"
#include "drives/run_log.h"
#include "platform/device_io.h"
#include "sim/byte_order.h"
#include "sim/loader_drive.h"
#include "sim/node_flash.h"
#include "tests/drives/drive_services_fixture.h"

namespace {

constexpr uint64_t kFullFileBytes = 805306384;

class NodeMapFilesTest : public DriveServicesTest {
 public:
  NodeMapFiles maps;
  void SetUp() override {
    DriveServicesTest::SetUp();
    MakeLogDir();
    maps.SetFolder(LogDir());
  }
  void TearDown() override {
    maps.DeleteMapFiles();
    DriveServicesTest::TearDown();
  }
  RcNode Record(uint32_t file, uint32_t record) {
    RcNode n{0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    EXPECT_TRUE(maps.ReadRecord(file, record, &n));
    return n;
  }
};

bool Same(const RcNode& a, const RcNode& b) {
  return a.laa == b.laa && a.faa == b.faa && a.sn == b.sn;
}

TEST_F(NodeMapFilesTest, FileCountAndSizes) {
  struct Case {
    const char* name;
    uint64_t pages;
    uint32_t perFile;
    std::vector<uint64_t> sizes;
  };
  const Case cases[] = {
      {"2^26 + 5 pages", (1ull << 26) + 5, kRecordsPerMapFile, {kFullFileBytes, 76}},
      {"2^27 pages", 1ull << 27, kRecordsPerMapFile, {kFullFileBytes, kFullFileBytes}},
      {"no page", 0, kRecordsPerMapFile, {}},
      {"eleven files", 11 * 16, 16, std::vector<uint64_t>(11, 12 * 17 + 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    maps.SetGeometry(c.perFile, kMapViewBytesMax, kMapViewsKept, 16);
    ASSERT_EQ(maps.CreateMapFiles(c.pages), 1);
    ASSERT_EQ(maps.FileCount(), static_cast<int32_t>(c.sizes.size()));
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(FileSize(maps.PathOf(static_cast<int>(i))), c.sizes[i]) << i;
      EXPECT_EQ(maps.Capacity(static_cast<int>(i)), (c.sizes[i] - 4) / 12 - 1);
    }
    if (c.sizes.size() == 11) {
      EXPECT_EQ(maps.PathOf(10), LogDir() + L"data_a.dat");
    }
    ASSERT_EQ(maps.DeleteMapFiles(), 1);
    EXPECT_EQ(maps.FileCount(), 0);
    for (size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_FALSE(Exists(maps.PathOf(static_cast<int>(i))));
  }
  // Past 30 files nothing is made.
  maps.SetGeometry(kRecordsPerMapFile, kMapViewBytesMax, kMapViewsKept, 16);
  EXPECT_EQ(maps.CreateMapFiles(30ull * kRecordsPerMapFile + 1), 0);
  EXPECT_EQ(maps.FileCount(), 0);
  EXPECT_FALSE(Exists(maps.PathOf(0)));
  EXPECT_EQ(maps.CreateMapFiles(30ull * kRecordsPerMapFile), 1);
  EXPECT_EQ(maps.FileCount(), 30);
}

// Each insertion against what the record holds: stored (and counted) or dropped or refused.
TEST_F(NodeMapFilesTest, InsertionKeepsTheLargerSerialNumber) {
  struct Step {
    uint32_t file, record;
    RcNode node;
    int result;
    RcNode held;  // what the record holds afterwards
    uint32_t count;
  };
  const Step steps[] = {
      {0, 3, {3, 0x100, 7}, 1, {3, 0x100, 7}, 1},
      {0, 3, {3, 0x200, 7}, 1, {3, 0x200, 7}, 2},  // equal: replaces, counted
      {0, 3, {3, 0x300, 6}, 1, {3, 0x200, 7}, 2},  // smaller: dropped, not counted
      {0, 3, {3, 0x400, 8}, 1, {3, 0x400, 8}, 3},
      {1, 5, {21, 0x500, 1}, 1, {21, 0x500, 1}, 1},  // the last file's spare record
      {1, 6, {22, 0x600, 1}, 0, {}, 1},              // past the spare
      {2, 0, {32, 0x700, 1}, 0, {}, 0},              // no such file
  };
  maps.SetGeometry(16, 196608, 1, 4);
  ASSERT_EQ(maps.CreateMapFiles(21), 1);
  ASSERT_EQ(maps.OpenMapFiles(), 1);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.node.faa);
    EXPECT_EQ(maps.InsertNode2RCFile(s.file, s.record, s.node), s.result);
    if (s.result) {
      EXPECT_TRUE(Same(Record(s.file, s.record), s.held));
    }
    if (s.file < 2) {
      EXPECT_EQ(maps.NodeCount(static_cast<int>(s.file)), s.count);
    }
  }
}

// Queued nodes land in page order; of one page's nodes the later still wins a tie, also when
// they fall into different flushes.
TEST_F(NodeMapFilesTest, QueuedInsertionsKeepTheirOrderPerPage) {
  maps.SetGeometry(16, 196608, 1, 3);
  ASSERT_EQ(maps.CreateMapFiles(40), 1);
  ASSERT_EQ(maps.OpenMapFiles(), 1);
  const RcNode nodes[] = {{9, 1, 5}, {33, 2, 1}, {9, 3, 5},  {2, 4, 4},
                          {9, 5, 5}, {2, 6, 3},  {33, 7, 2}, {9, 8, 4}};
  uint32_t failed = 0;
  for (const RcNode& n : nodes) ASSERT_EQ(maps.QueueInsert(n, &failed), 1);
  ASSERT_EQ(maps.FlushInserts(&failed), 1);
  EXPECT_TRUE(Same(Record(0, 9), {9, 5, 5}));
  EXPECT_TRUE(Same(Record(0, 2), {2, 4, 4}));
  EXPECT_TRUE(Same(Record(2, 1), {33, 7, 2}));
  // A page beyond the files is refused as it comes, named by its record.
  EXPECT_EQ(maps.QueueInsert({3 * 16 + 4, 1, 1}, &failed), 0);
  EXPECT_EQ(failed, 4u);
}

// Scattered insertions and reads stay within the views kept, none over its size.
TEST_F(NodeMapFilesTest, ViewsStayWithinTheirBounds) {
  constexpr uint32_t kPerFile = 1u << 16;  // 786 KiB files: five views each
  maps.SetGeometry(kPerFile, 196608, 2, 1000);
  ASSERT_EQ(maps.CreateMapFiles(3ull * kPerFile), 1);
  ASSERT_EQ(maps.OpenMapFiles(), 1);
  uint32_t failed = 0;
  for (uint32_t i = 0; i < 5000; ++i) {
    const uint32_t laa = (i * 40501u) % (3 * kPerFile);
    ASSERT_EQ(maps.QueueInsert({laa, i + 1, 1}, &failed), 1);
  }
  ASSERT_EQ(maps.FlushInserts(&failed), 1);
  for (uint32_t i = 0; i < 5000; i += 7) {
    const uint32_t laa = (i * 40501u) % (3 * kPerFile);
    EXPECT_EQ(Record(laa / kPerFile, laa % kPerFile).faa, i + 1);
  }
  const MapCounters& c = maps.Counters();
  EXPECT_LE(c.peakViews, 2u);
  EXPECT_LE(c.peakViewBytes, 2u * 196608);
  EXPECT_GT(c.viewsMapped, 2u);
  // The queue and, while it is sorted, the sort's buffer of half of it.
  EXPECT_GE(c.peakBytes, c.peakViewBytes + 1500 * sizeof(RcNode));
  // The defaults: no view over 64 MiB, views, the queue and its sort below 256 MiB.
  NodeMapFiles defaults;
  EXPECT_LE(defaults.ViewBytes(), 64u << 20);
  EXPECT_LE(
      uint64_t{kMapViewsKept} * defaults.ViewBytes() + uint64_t{kInsertQueueNodes} * 12 * 3 / 2,
      256ull << 20);
}

TEST_F(NodeMapFilesTest, AViewThatCannotBeMappedRefuses) {
  maps.SetGeometry(16, 196608, 1, 4);
  ASSERT_EQ(maps.CreateMapFiles(20), 1);
  ASSERT_EQ(maps.OpenMapFiles(), 1);
  maps.failViewAt = 1;
  EXPECT_EQ(maps.InsertNode2RCFile(0, 1, {1, 1, 1}), 0);
  RcNode n;
  EXPECT_TRUE(maps.ReadRecord(0, 1, &n));  // the next view maps
  EXPECT_EQ(n.sn, 0u);
}

// The engine's steps on a source past 2^32 sectors, at full map size.
class WideSource : public CPrivateCMD7716 {
 public:
  WideSource() : CPrivateCMD7716(1) { running_.store(1); }
  void UseDisks(DeviceRef source, DeviceRef target, uint64_t sourceSectors,
                uint64_t targetSectors) {
    source_ = source;
    target_ = target;
    sourceSectors_ = sourceSectors;
    targetSectors_ = targetSectors;
  }
  using CPrivateCMD7716::WriteRcDataBuffer;
};

class WideSourceTest : public DriveServicesTest {
 public:
  void SetUp() override {
    DriveServicesTest::SetUp();
    OpenRunLog();
  }
  static DeviceRef Open(int number) {
    const std::wstring path = L"\\\\.\\physicaldrive" + std::to_wstring(number);
    const platform::Handle h =
        platform::OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    return DeviceRef{h, h, MakePortType(MODE_SAT, 7), 0};
  }
};

// LAA 2^29 lies at LBA 2^32: its map record is record 0 of the ninth file, and its page, the
// partial last one, goes out with a 16-byte CDB to exactly the sectors the capacity leaves.
TEST_F(WideSourceTest, PagesPastLba2To32) {
  constexpr uint64_t kSectors = (1ull << 32) + 5;
  auto drive = io_->AddSataDisk(1);
  drive->capacitySectors = kSectors;
  auto controller = sim::LoaderDrive::Attach(drive, 7);
  auto flash = std::make_shared<sim::NodeFlash>();
  controller->flash = flash;
  controller->state = sim::ControllerState::Running;
  controller->runningLoader = "SimLoaderA";
  sim::NodeFlashBuilder b(*flash, kSectors, 4);
  const uint32_t laas[] = {0, (1u << 26) - 1, 1u << 26, (1u << 29) - 1, 1u << 29};
  for (uint32_t laa : laas) b.Write(4, laa, 1);
  b.Finish();
  auto target = io_->AddFileBackedSataDisk(2, kSectors + 11);
  ASSERT_TRUE(target);

  WideSource command;
  DiskRecord record{};
  record.capacity = kSectors;
  DeviceRef source = Open(1);
  std::vector<uint8_t> work(409600);
  ASSERT_EQ(command.BuildNodeMap(source, record, work.data()), 1) << command.GetErrorText();
  NodeMapFiles& maps = command.MapFiles();
  ASSERT_EQ(maps.FileCount(), 9);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(FileSize(maps.PathOf(i)), kFullFileBytes) << i;
  EXPECT_EQ(FileSize(maps.PathOf(8)), 12u * 2 + 4);
  EXPECT_EQ(maps.Capacity(8), 1u);
  EXPECT_EQ(command.PagesBeyondCapacity(), 0u);
  RcNode n;
  for (uint32_t laa : laas) {
    ASSERT_TRUE(maps.ReadRecord(laa >> 26, laa & ((1u << 26) - 1), &n));
    EXPECT_EQ(n.laa, laa);
  }
  EXPECT_EQ(maps.DeleteMapFiles(), 1);
  maps.CloseAll();

  // The last two pages in one batch: one write across 2^32, cut at the capacity.
  command.UseDisks(source, Open(2), kSectors, kSectors + 11);
  const RcNode batch[] = {{(1u << 29) - 1, 1, 1}, {1u << 29, 2, 1}};
  std::vector<uint8_t> pages(2 * 4096);
  sim::FillFlashPage(batch[0].laa, 7, pages.data());
  sim::FillFlashPage(batch[1].laa, 8, pages.data() + 4096);
  io_->ClearJournal();
  ASSERT_EQ(command.WriteRcDataBuffer(batch, 2, pages.data()), 1);
  const uint64_t first = (1ull << 32) - 8;
  EXPECT_EQ(target->Sectors(first, 13),
            std::vector<uint8_t>(pages.begin(), pages.begin() + 13 * 512));
  EXPECT_EQ(target->Sectors(kSectors, 1), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(target->Sectors(0, 8), std::vector<uint8_t>(8 * 512, 0));
  std::vector<std::vector<uint8_t>> cdbs;
  for (const sim::JournalEntry& e : io_->Journal())
    if (!e.cdb.empty() && (e.cdb[0] == 0x8A || e.cdb[0] == 0x2A)) cdbs.push_back(e.cdb);
  ASSERT_EQ(cdbs.size(), 1u);
  ASSERT_EQ(cdbs[0].size(), 16u);
  EXPECT_EQ(cdbs[0][0], 0x8A);
  EXPECT_EQ(sim::GetBe32(&cdbs[0][2]), 0u);
  EXPECT_EQ(sim::GetBe32(&cdbs[0][6]), 0xFFFFFFF8u);
  EXPECT_EQ(sim::GetBe32(&cdbs[0][10]), 13u);
}

}  // namespace
