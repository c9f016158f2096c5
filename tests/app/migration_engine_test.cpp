// The migration engine over simulated disks: the copy in chunks and the target's content, the
// capacity rule, each failure with its message and what the disks saw, the cancel between
// chunks, the time estimate, and disks of more than 2^32 sectors.
#include "app/migration_engine.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <optional>
#include <vector>

#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "tests/app/write_hook.h"
#include "tests/drives/discovery_fixture.h"

namespace {

using sim::Fault;
using sim::RequestKind;

// The value is 4294967400. Cut to 32 bits it becomes 104, a small count that is still valid, so a
// lost upper half shows up as a wrong number of sectors and not as an empty disk.
constexpr uint64_t kBeyond32Bits = (1ull << 32) + 104;

// The letter case of this path does not matter to Transfers and Closes, which compare it with
// _wcsicmp.
std::wstring DiskPath(int number) { return L"\\\\.\\physicaldrive" + std::to_wstring(number); }

// The next request of a kind fails with the error; a read or write only where it covers the
// sector.
Fault FailOn(RequestKind kind, uint32_t error, std::optional<uint64_t> sector = std::nullopt) {
  // The disk is left open here. A caller that needs one disk sets onlyTarget itself, once the disk
  // numbers are known.
  Fault fault;
  fault.error = error;
  fault.onlyKind = kind;
  fault.onlySector = sector;
  return fault;
}

// The system's message depends on the language of the machine, so the expected text is asked for
// at run time and not written into the cases.
std::wstring SystemText(DWORD code) {
  wchar_t* message = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the
  // cast of the pointer's address. That buffer belongs to the caller and must go back through
  // LocalFree, after the text has been copied.
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  // On failure the pointer stays null and the result is an empty string, which FailureAtEachStep
  // rejects.
  std::wstring text = message != nullptr ? message : L"";
  if (message != nullptr) LocalFree(message);
  return text;
}

// Calls the engine directly, with a context filled by hand instead of by the page. A case adds its
// disks, calls Choose, clears the journal, runs InitAndPartitionDisk and then compares the
// journal, the simulated disks and the run log with what it expects.
class MigrationEngine : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    // No case needs the transferred bytes from the journal: Transfers uses the lengths alone, and
    // contents are compared through Sector.
    io_->KeepTransferData(false);
  }

  // Disk n of `sectors` sectors; a source's first sectors hold a pattern of their own.
  std::shared_ptr<sim::SataDrive> AddDisk(int number, uint64_t sectors, size_t patterned = 0) {
    auto drive = io_->AddSataDisk(number);
    drive->capacitySectors = sectors;
    if (patterned != 0) {
      std::vector<uint8_t> bytes(patterned * 512);
      for (size_t i = 0; i < bytes.size(); ++i) {
        // The term i / 512 is what makes sectors differ. 512 * 7 is a multiple of 256, so i * 7
        // alone would give each sector the same bytes. With it, sector k begins with k + number
        // modulo 256, and the pattern repeats after 256 sectors.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 512 + number);
      }
      drive->SetSectors(0, bytes);
    }
    return drive;
  }

  // The capacities are passed apart from the simulated disks, so they must match those given to
  // AddDisk. Both disks are replaced as a whole: a flag such as containsSystem has to be set after
  // this call. The running flag is set again because a cancel leaves it at 0.
  void Choose(int source, uint64_t sourceSectors, int target, uint64_t targetSectors) {
    MigrationDisk s, t;
    s.driveNumber = source;
    s.capacity = sourceSectors;
    s.hasVolume = true;
    t.driveNumber = target;
    t.capacity = targetSectors;
    context.source = s;
    context.target = t;
    context.running = 1;
  }

  // The sizes of the requests of one kind on one disk, in sectors.
  std::vector<uint32_t> Transfers(RequestKind kind, int disk) {
    std::vector<uint32_t> sizes;
    for (const sim::JournalEntry& e : io_->Journal(kind)) {
      // Only accepted requests count. With a fault at sector 300 the third chunk is asked for but
      // not listed, which leaves {128, 128}.
      if (_wcsicmp(e.target.c_str(), DiskPath(disk).c_str()) == 0 && e.accepted) {
        sizes.push_back(e.dataTransferLength / 512);
      }
    }
    return sizes;
  }

  // Unlike Transfers this also counts closes that were not accepted, so a handle closed twice
  // gives 2 and cannot pass as one close.
  size_t Closes(int disk) {
    size_t n = 0;
    for (const sim::JournalEntry& e : io_->Journal(RequestKind::Close)) {
      if (_wcsicmp(e.target.c_str(), DiskPath(disk).c_str()) == 0) ++n;
    }
    return n;
  }

  // A fresh run log, so that LoggedLines holds one case's lines.
  void RestartRunLog() {
    // The log is closed before the delete, since Windows refuses to delete a file that is held
    // open without delete sharing.
    CloseRunLog();
    for (const std::wstring& log : Names(LogDir(), L"*.log")) DeleteFileW((LogDir() + log).c_str());
    OpenRunLog();
  }

  MigrationContext context;
};

TEST_F(MigrationEngine, CopiesTheWholeSourceInChunksOf128) {
  // The sizes cover a short last chunk (1000 = 7 * 128 + 104), an exact chunk, one sector over,
  // and an empty source. The empty source still succeeds and still has the target's layout
  // deleted, with no transfer at all.
  const struct {
    uint64_t sectors;
    std::vector<uint32_t> chunks;
  } cases[] = {
      {1000, {128, 128, 128, 128, 128, 128, 128, 104}},
      {128, {128}},
      {129, {128, 1}},
      {0, {}},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " sectors");
    // The cases share one simulated machine, so each takes two new disk numbers: 0 and 1, then 2
    // and 3. No disk carries content or counters over from an earlier case.
    const int source = number++, target = number++;
    auto src = AddDisk(source, c.sectors, static_cast<size_t>(c.sectors));
    auto tgt = AddDisk(target, c.sectors + 50);
    tgt->FillSector(c.sectors + 10, 0xEE);  // beyond the source's end: kept
    Choose(source, c.sectors, target, c.sectors + 50);
    io_->ClearJournal();

    EXPECT_EQ(InitAndPartitionDisk(context, nullptr), 1);
    EXPECT_EQ(Transfers(RequestKind::Read, source), c.chunks);
    EXPECT_EQ(Transfers(RequestKind::Write, target), c.chunks);
    EXPECT_TRUE(Transfers(RequestKind::Write, source).empty());
    EXPECT_EQ(tgt->layoutDeleted, 1);
    EXPECT_EQ(tgt->propertiesUpdated, 1);
    for (uint64_t lba = 0; lba < c.sectors; ++lba) {
      // ASSERT stops the test at the first sector that differs; EXPECT would report each of up to
      // 1000 sectors.
      ASSERT_EQ(tgt->Sector(lba), src->Sector(lba)) << "sector " << lba;
    }
    EXPECT_EQ(tgt->Sector(c.sectors + 10)[0], 0xEE);
    EXPECT_EQ(io_->OpenHandles(), 0);
  }
}

TEST_F(MigrationEngine, TargetOfTheSourceSizeIsTakenOneSectorLessIsRefused) {
  // The target may equal the source but not be smaller, and the comparison has to use all 64 bits.
  const struct {
    uint64_t sourceSectors, targetSectors;
    int result;
  } cases[] = {
      {1000, 1000, 1},
      {1000, 999, 0},
      {kBeyond32Bits, kBeyond32Bits - 1, 0},
      {kBeyond32Bits, 104, 0},  // equal to the source's size cut to 32 bits
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sourceSectors << " onto " << c.targetSectors);
    const int source = number++, target = number++;
    AddDisk(source, c.sourceSectors, 4);
    auto tgt = AddDisk(target, c.targetSectors);
    Choose(source, c.sourceSectors, target, c.targetSectors);
    io_->ClearJournal();
    // Without a new log the searches below could find the lines of an earlier refused case.
    RestartRunLog();

    EXPECT_EQ(InitAndPartitionDisk(context, nullptr), c.result);
    if (c.result == 1) continue;
    EXPECT_EQ(context.StatusText(), L"The Capacity of target disk is too small");
    EXPECT_TRUE(Transfers(RequestKind::Write, source).empty());
    EXPECT_TRUE(Transfers(RequestKind::Write, target).empty());
    // The refusal must come before the first read as well as before the layout is deleted, so a
    // target that is too small keeps everything it held.
    EXPECT_TRUE(Transfers(RequestKind::Read, source).empty());
    EXPECT_EQ(tgt->layoutDeleted, 0);
    const std::string log = LoggedLines();
    // The log line and the status text are worded differently, so each is matched in its own
    // spelling.
    EXPECT_NE(log.find("Error:The Capiticity of target disk is too small.\n"), std::string::npos);
    const std::string sizes = "dstCap = " + std::to_string(c.targetSectors) +
                              "(Sec), srcCap = " + std::to_string(c.sourceSectors) + "(Sec)\n";
    EXPECT_NE(log.find(sizes), std::string::npos) << log;
    EXPECT_NE(log.find("Error: errMsg(The Capacity of target disk is too small) \n"),
              std::string::npos)
        << log;
  }
}

// Each failure at its step: the status text, the log, and what the disks were left with.
TEST_F(MigrationEngine, FailureAtEachStep) {
  // Sector 300 lies in the third chunk, sectors 256 to 383, so a read or write fault there leaves
  // two whole chunks on the target. A failed open of either disk leaves no target handle to close.
  // From the properties update on, the layout is already gone when the step fails.
  const struct {
    const char* step;
    Fault fault;
    int onDisk;           // the fault is for this disk's path: 0 source, 1 target, -1 any
    std::wstring status;  // empty: the system's text for the fault's error
    const char* logged;
    bool layoutDeleted;
    size_t targetCloses;  // the target handle is closed once at most
    uint32_t chunksWritten;
  } cases[] = {
      {"source open", FailOn(RequestKind::Open, ERROR_FILE_NOT_FOUND), 0,
       L"The source disk is not exist.", nullptr, false, 0, 0},
      {"target open", FailOn(RequestKind::Open, ERROR_FILE_NOT_FOUND), 1,
       L"The target disk is not exist.", nullptr, false, 0, 0},
      {"layout delete", FailOn(RequestKind::DeleteDriveLayout, ERROR_ACCESS_DENIED), -1, L"",
       "Error:5 CleanDisk(IOCTL_DISK_DELETE_DRIVE_LAYOUT) error", false, 1, 0},
      {"properties update", FailOn(RequestKind::UpdateDiskProperties, ERROR_NOT_READY), -1, L"",
       "Error:21 CleanDisk(IOCTL_DISK_UPDATE_PROPERTIES) error", true, 1, 0},
      {"read", FailOn(RequestKind::Read, ERROR_CRC, 300), -1, L"",
       "Error:23 Read src disk error.\n", true, 1, 2},
      {"write", FailOn(RequestKind::Write, ERROR_WRITE_PROTECT, 300), -1, L"",
       "Error:19 write to tgt disk error.\n", true, 1, 2},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A fault that an earlier case did not use up would otherwise strike in this one.
    io_->ClearFaults();
    const int source = number++, target = number++;
    auto src = AddDisk(source, 1000, 1000);
    auto tgt = AddDisk(target, 1000);
    Choose(source, 1000, target, 1000);
    io_->ClearJournal();
    RestartRunLog();
    Fault fault = c.fault;
    // The path can only be filled in here, because the disk numbers are given out by the loop. The
    // table's fault is constant, so a copy is changed.
    if (c.onDisk >= 0) fault.onlyTarget = DiskPath(c.onDisk == 0 ? source : target);
    io_->AddFault(fault);

    EXPECT_EQ(InitAndPartitionDisk(context, nullptr), 0);
    const std::wstring expected = c.status.empty() ? SystemText(c.fault.error) : c.status;
    // Guards the comparison below: if SystemText failed, an empty status would match an empty
    // expectation.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(context.StatusText(), expected);
    const std::string log = LoggedLines();
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(tgt->layoutDeleted != 0, c.layoutDeleted);
    EXPECT_EQ(Closes(target), c.targetCloses);
    EXPECT_EQ(Transfers(RequestKind::Write, target).size(), c.chunksWritten);
    // The chunks written before the failure must be right too; with chunksWritten at 0 the loop
    // does nothing.
    for (uint64_t lba = 0; lba < c.chunksWritten * 128u; ++lba) {
      ASSERT_EQ(tgt->Sector(lba), src->Sector(lba)) << "sector " << lba;
    }
    EXPECT_EQ(io_->OpenHandles(), 0);
    for (const sim::JournalEntry& e : io_->Journal(RequestKind::Close)) {
      EXPECT_TRUE(e.accepted) << "a handle closed twice";
    }
  }
}

// The first run has neither source nor target in the context. The second has both, but the target
// is marked as holding the system.
TEST_F(MigrationEngine, RefusesMissingDisksAndATargetHoldingTheSystem) {
  AddDisk(0, 100, 100);
  auto tgt = AddDisk(1, 100);
  context.running = 1;
  EXPECT_EQ(InitAndPartitionDisk(context, nullptr), 0);
  EXPECT_EQ(context.StatusText(), L"Src Disk = NULL or Tgt Disk = NULL");

  Choose(0, 100, 1, 100);
  // Set after Choose, which would overwrite it.
  context.target->containsSystem = true;
  io_->ClearJournal();
  EXPECT_EQ(InitAndPartitionDisk(context, nullptr), 0);
  EXPECT_EQ(context.StatusText(),
            L"Can not migrate data to this drive, because it contains Windows system");
  EXPECT_EQ(tgt->layoutDeleted, 0);
  EXPECT_TRUE(Transfers(RequestKind::Write, 1).empty());
}

TEST_F(MigrationEngine, CancelStopsBeforeTheNextRead) {
  AddDisk(0, 1000, 1000);
  AddDisk(1, 1000);
  Choose(0, 1000, 1, 1000);
  io_->ClearJournal();
  {
    // The cancel arrives with the third write, so the fourth read must not be issued. The result
    // is still 1: a caller tells a cancelled run from a finished one by the status text, not by
    // the return value.
    apptest::WriteHook hook(*io_, [this](int writes) {
      if (writes == 3) CancelMigration(context);
    });
    EXPECT_EQ(InitAndPartitionDisk(context, nullptr), 1);
  }
  EXPECT_EQ(Transfers(RequestKind::Read, 0).size(), 3u);
  EXPECT_EQ(context.running.load(), 0u);
  EXPECT_EQ(context.StatusText(), LoadResString(159));
}

// A source of more than 2^32 sectors: its whole count is the copy's total, in the log as in
// the chunks (a count cut to 32 bits would copy 104 sectors and stop).
TEST_F(MigrationEngine, SourceBeyond32BitsKeepsItsWholeCount) {
  // The pattern fills 512 sectors, the four chunks copied before the hook cancels. Without the
  // cancel the run would go on through more than four billion sectors.
  AddDisk(0, kBeyond32Bits, 512);
  auto tgt = AddDisk(1, kBeyond32Bits);
  Choose(0, kBeyond32Bits, 1, kBeyond32Bits);
  io_->ClearJournal();
  {
    apptest::WriteHook hook(*io_, [this](int writes) {
      if (writes == 4) CancelMigration(context);
    });
    EXPECT_EQ(InitAndPartitionDisk(context, nullptr), 1);
  }
  EXPECT_EQ(Transfers(RequestKind::Write, 1), (std::vector<uint32_t>{128, 128, 128, 128}));
  // 4294967400 sectors of 512 bytes are just over 2048 GB, and the extra 104 sectors vanish in the
  // two decimals. Only the sector count shows that nothing was cut.
  EXPECT_NE(LoggedLines().find("The capacity to migration : 4294967400sec, 2048.00GB\n"),
            std::string::npos);
}

// The estimate's rules, chunk by chunk: every 10240 sectors and at the end, shown only when
// first or smaller, and no rate from a time of 0.
TEST(MigrationEstimate, ShownWhenFirstOrSmaller) {
  // The fields used and remaining are whole seconds and are compared only when shown is true.
  struct Chunk {
    uint64_t sectors, milliseconds;
    bool shown;
    uint32_t used, remaining;
  };
  // In the second case 20480 sectors in 4 s leave 20480, about 4 s, which is more than the 3 shown
  // before and stays hidden. The next chunk brings 30720 sectors in 4 s, leaving 10240: 1.33 s,
  // shown as 1.
  const struct {
    const char* label;
    uint64_t total;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"steady rate",
       30720,
       {{10240, 1000, true, 1, 2}, {10240, 1000, true, 2, 1}, {10240, 1000, true, 3, 0}}},
      {"a larger estimate is not shown, the next smaller one is",
       40960,
       {{10240, 1000, true, 1, 3},
        {10240, 3000, false, 0, 0},
        {10240, 0, true, 4, 1},
        {10240, 0, true, 4, 0}}},
      {"fewer than 10240 sectors since the last: none until the end",
       10368,
       {{128, 10, false, 0, 0}, {10112, 90, true, 0, 0}, {128, 1, true, 0, 0}}},
      {"less than a second: a rate all the same", 20480, {{10240, 500, true, 0, 0}}},
      {"no time at all mid-way: no estimate, the end still has one",
       20480,
       {{10240, 0, false, 0, 0}, {10240, 0, true, 0, 0}}},
      {"the final 0 after a larger estimate",
       20480,
       {{10240, 100000, true, 100, 100}, {10240, 0, true, 100, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The estimator remembers the time used and the last estimate shown, so each case needs a new
    // one.
    MigrationEstimator estimator(c.total);
    uint64_t done = 0;
    int index = 0;
    for (const Chunk& chunk : c.chunks) {
      SCOPED_TRACE(testing::Message() << "chunk " << index++);
      // The total passed on already includes the chunk just finished.
      done += chunk.sectors;
      auto shown = estimator.AfterChunk(chunk.sectors, chunk.milliseconds, done);
      // ASSERT, because the lines below read the value.
      ASSERT_EQ(shown.has_value(), chunk.shown);
      if (!shown) continue;
      EXPECT_EQ(shown->usedSeconds, chunk.used);
      EXPECT_EQ(shown->remainingSeconds, chunk.remaining);
    }
  }
}

}  // namespace
