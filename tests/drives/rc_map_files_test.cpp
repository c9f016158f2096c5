// The rc map: entries kept across bounded views (evicted views keep what was written), the
// bounds on views and bytes, a view that fails, the files' names and sizes, and the newer-than
// rules of the kind-14 recovery for single records and runs of 8.
#include "drives/rc_map_files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "drives/private_cmd_8394.h"
#include "tests/drives/drive_services_fixture.h"

namespace {

std::vector<uint8_t> RecordBytes(uint32_t au, uint64_t counter, uint32_t kind = 0,
                                 uint32_t status = 0, uint32_t copied = 0) {
  std::vector<uint8_t> r(24, 0);
  const uint64_t header = (counter << 16) | (uint64_t{kind} << 60) | 0xABCD;  // low bits unused
  std::memcpy(&r[0], &header, 8);
  std::memcpy(&r[8], &au, 4);
  std::memcpy(&r[12], &copied, 4);
  std::memcpy(&r[20], &status, 4);
  return r;
}
RcAuRecord Record(uint32_t au, uint64_t counter, uint32_t kind = 0, uint32_t status = 0) {
  return RcAuRecord::From(RecordBytes(au, counter, kind, status).data());
}

class RcMap : public DriveServicesTest {
 protected:
  std::wstring Folder() const { return ExeDir() + L"rc_tmp\\"; }
};

TEST_F(RcMap, RecordFieldsComeFromTheirOffsets) {
  const RcAuRecord r = RcAuRecord::From(RecordBytes(0x12345678, 0xFEDCBA98765, 3, 0x92, 7).data());
  EXPECT_EQ(r.logicalAu, 0x12345678u);
  EXPECT_EQ(r.Counter(), 0xFEDCBA98765u);
  EXPECT_EQ(r.Kind(), 3u);
  EXPECT_EQ(r.status, 0x92u);
  EXPECT_EQ(r.copied, 7u);
  EXPECT_FALSE(r.Usable());
  EXPECT_TRUE(Record(1, 1).Usable());
}

// Views of 64 KiB within 256 KiB in all over files of 1 MiB: entries written through a view
// read back after it was evicted, and no more than the bound is ever mapped.
TEST_F(RcMap, EntriesOutliveTheirViewsWithinTheBounds) {
  RcMapFiles map;
  std::string error;
  const uint64_t entries = 65536;  // 1 MiB a file
  ASSERT_TRUE(
      map.Open(Folder(), 3, entries, {.viewBytes = 64 * 1024, .totalBytes = 256 * 1024}, &error))
      << error;
  EXPECT_EQ(map.Capacity(), 3 * entries);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(FileSize(Folder() + L"rc_" + std::to_wstring(i) + L".tmp"), entries * 16);
  // Every 1000th logical AU, twice over, scattered across files and windows.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t au = 0; au < 3 * entries; au += 997) {
      uint8_t* e = map.Entry(au);
      ASSERT_NE(e, nullptr);
      if (pass == 0) {
        EXPECT_EQ(e[8] | e[9] << 8 | e[10] << 16, 0) << au;  // new files are empty
        std::memcpy(e + 8, &au, 4);
      } else {
        uint32_t held = 0;
        std::memcpy(&held, e + 8, 4);
        EXPECT_EQ(held, au);
      }
    }
  }
  EXPECT_FALSE(map.HasEntry(3 * entries));
  EXPECT_EQ(map.Entry(3 * entries), nullptr);
  EXPECT_LE(map.Counters().peakViews, 4u);
  EXPECT_LE(map.Counters().peakBytes, 256u * 1024);
  EXPECT_GT(map.Counters().viewMaps, 4u);
  map.Close(false);
  EXPECT_FALSE(Exists(Folder()));
}

// Buffers count against the same budget: the views that still fit are fewer.
TEST_F(RcMap, BuffersLeaveLessRoomForViews) {
  RcMapFiles map;
  std::string error;
  map.NoteBuffers(128 * 1024);
  ASSERT_TRUE(
      map.Open(Folder(), 1, 65536, {.viewBytes = 64 * 1024, .totalBytes = 256 * 1024}, &error));
  for (uint32_t au = 0; au < 65536; au += 4096) ASSERT_NE(map.Entry(au), nullptr);
  EXPECT_LE(map.Counters().peakViews, 2u);
  EXPECT_LE(map.Counters().peakBytes, 256u * 1024);
  map.Close(false);
}

void* NoView(void*, uint64_t, size_t) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// A view that cannot be mapped: at open, the open fails and leaves nothing; later, the access
// fails and the map says why for the rest of the run.
TEST_F(RcMap, AViewThatFailsIsReported) {
  RcMapFiles map;
  std::string error;
  RcMapFiles::ViewMapper old = RcMapFiles::SetViewMapperForTests(NoView);
  EXPECT_FALSE(map.Open(Folder(), 2, 100, {}, &error));
  RcMapFiles::SetViewMapperForTests(old);
  EXPECT_EQ(error, "OpenRcFile()->MapViewOfFile error, errcode=8.");
  EXPECT_FALSE(Exists(Folder() + L"rc_0.tmp"));
  // Kept for inspection when asked (the trace level's rule).
  old = RcMapFiles::SetViewMapperForTests(NoView);
  EXPECT_FALSE(map.Open(Folder(), 2, 100, {}, &error, true));
  RcMapFiles::SetViewMapperForTests(old);
  EXPECT_TRUE(Exists(Folder() + L"rc_0.tmp"));

  ASSERT_TRUE(map.Open(Folder(), 2, 100, {}, &error));
  old = RcMapFiles::SetViewMapperForTests(NoView);
  EXPECT_EQ(map.Entry(150), nullptr);
  RcMapFiles::SetViewMapperForTests(old);
  EXPECT_TRUE(map.Failed());
  EXPECT_EQ(map.Failure(), "MapViewOfFile(rc_1.tmp) error, errcode=8.");
  EXPECT_EQ(map.Entry(0), nullptr);  // failed for the rest of the run
  map.Close(false);
}

TEST_F(RcMap, AFolderThatCannotBeMadeFailsTheOpen) {
  RcMapFiles map;
  std::string error;
  EXPECT_FALSE(map.Open(ExeDir() + L"missing\\deeper\\rc_tmp\\", 1, 10, {}, &error));
  EXPECT_EQ(error.rfind("OpenRcFile()->Open ", 0), 0u) << error;
  EXPECT_NE(error.find("rc_0.tmp error, errcode="), std::string::npos) << error;
}

// The newer-than rules through the command set's map operations.
class RcMapRules : public RcMap {
 protected:
  void SetUp() override {
    RcMap::SetUp();
    wchar_t old[MAX_PATH] = {};
    GetEnvironmentVariableW(L"TMP", old, MAX_PATH);
    oldTmp_ = old;
    SetEnvironmentVariableW(L"TMP", ExeDir().c_str());
    SetRcFileCountSetting(2);
    command_.SetMapSizesForTests(64, {});
    ASSERT_TRUE(command_.OpenRcFile());
  }
  void TearDown() override {
    command_.CloseRcFile();
    SetRcFileCountSetting(32);
    SetEnvironmentVariableW(L"TMP", oldTmp_.c_str());
    RcMap::TearDown();
  }
  std::wstring oldTmp_;
  CPrivateCMD8394 command_;
};

TEST_F(RcMapRules, ARecordIsNewerOnlyThanAnEmptyOrOlderEntry) {
  struct Row {
    const char* name;
    std::vector<RcAuRecord> stored;
    RcAuRecord record;
    bool newer;
  } rows[] = {
      {"empty entry", {}, Record(5, 1), true},
      {"smaller counter held", {Record(5, 9)}, Record(5, 10), true},
      {"equal counter held", {Record(5, 10)}, Record(5, 10), false},
      {"larger counter held", {Record(5, 11)}, Record(5, 10), false},
      {"AU 0 at counter 0 finds it empty", {Record(0, 0)}, Record(0, 0), true},
      {"AU 0 above counter 0 is not empty", {Record(0, 3)}, Record(0, 0), false},
      {"counters past 32 bits",
       {Record(6, uint64_t{1} << 40)},
       Record(6, (uint64_t{1} << 40) + 1),
       true},
  };
  uint32_t shift = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row on its own logical AU: the map is not cleared between rows.
    auto at = [&](RcAuRecord r) {
      if (r.logicalAu != 0) r.logicalAu += shift;
      return r;
    };
    for (const RcAuRecord& s : row.stored) command_.WriteRcEntry(at(s));
    EXPECT_EQ(command_.IsNewerRcEntry(at(row.record)), row.newer);
    shift += 8;
    if (row.record.logicalAu == 0) {  // reset AU 0 for the next row using it
      command_.CloseRcFile();
      ASSERT_TRUE(command_.OpenRcFile());
    }
  }
}

// A run of 8 is written whole only when all eight are user data read correctly, consecutive,
// each with a map entry and each newer.
TEST_F(RcMapRules, ARunOfEightNeedsEightUsableNewerRecords) {
  auto run = [](uint32_t first, uint64_t counter) {
    std::vector<RcAuRecord> r;
    for (uint32_t i = 0; i < 8; ++i) r.push_back(Record(first + i, counter));
    return r;
  };
  struct Row {
    const char* name;
    std::vector<RcAuRecord> records;
    bool whole;
  };
  std::vector<Row> rows;
  rows.push_back({"eight consecutive new ones", run(8, 5), true});
  auto failedEighth = run(16, 5);
  failedEighth[7] = Record(23, 5, 0, 0x31);
  rows.push_back({"eighth with a failed status", failedEighth, false});
  auto kindEighth = run(24, 5);
  kindEighth[7] = Record(31, 5, 1);
  rows.push_back({"eighth of another kind", kindEighth, false});
  auto gap = run(32, 5);
  gap[4].logicalAu = 100;
  rows.push_back({"not consecutive", gap, false});
  rows.push_back({"past the map", run(124, 5), false});  // 128 entries in all
  auto older = run(40, 5);
  rows.push_back({"one not newer", older, false});
  command_.WriteRcEntry(Record(43, 9));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(command_.IsNewerRcRun(row.records.data()), row.whole);
  }
}

}  // namespace
