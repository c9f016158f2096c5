// The kind-14 recovery over a simulated failed drive and target: the rebuilt image sector by
// sector against the one the flash asks for, the model decision and firmware load, each
// failure with its text, a stop in each phase, the map files, and the edge cases of the map,
// the runs of 8 and the target's end.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "drives/run_log.h"
#include "tests/drives/w905_drives.h"

namespace {

using namespace w905test;
using sim::kW905Erased;
using sim::kW905Failed;

// 11 blocks of 64 TLC / 32 SLC AUs of 4 KiB, S = 1 (16 AUs scanned, 8 the threshold):
//  0 decoy copies with the largest counters, never to be read;
//  1 TLC: logical 1-64;  2 SLC: older copies of 33-64 (larger, then smaller);
//  3 SLC read as kind-1 records in TLC mode: newer copies of 1-8 (smaller, then larger), 65-88;
//  4 TLC: copies of 9-16 at block 1's counters (equal: the first read stays), 97-152;
//  5 erased, 6 unreadable, 7 and 8 other record kinds;
//  9 TLC: 153-168, a run of 8 broken at its eighth by a failed status (200-207) and by kind
//    bits (208-215), logical AU 0 twice at counter 0, one past the map (5000), one failed
//    copy, erased AUs, a whole run (300-307);
// 10 TLC: 400-415, then older good copies of 207 and 215, and of 100 at block 4's counter.
void MainFlash(sim::W905Drive& flash) {
  flash.SetGeometry({.blocks = 11, .tlcAus = 64, .slcAus = 32, .auSize = 4096, .sample = 1});
  std::vector<W905Block> b(11);
  b[0] = User(0, Seq(0, 64, uint64_t{1} << 40, 9));
  b[1] = User(0, Seq(1, 64, 100));
  b[2] = User(1, Seq(33, 32, 50));
  b[3] = User(1, Join(Seq(1, 8, 500), Seq(65, 24, 300)), true);
  b[4] = User(0, Join(Seq(9, 8, 108, 7), Seq(97, 56, 400, 7)));
  b[5] = OfState(W905Block::State::Erased);
  b[6] = OfState(W905Block::State::Unreadable);
  b[7] = Other(2, 32);
  b[8] = Other(3, 32);
  std::vector<W905Au> nine = Join(Seq(153, 16, 600), Seq(200, 16, 700));
  nine[23].status = kW905Failed;  // logical 207
  nine[31].kind = 1;              // logical 215
  nine.push_back({0, 0, 0, 1, 0});
  nine.push_back({0, 0, 0, 2, 0});
  nine.push_back({5000, 900, 0, 0, 0});
  nine.push_back({216, 900, 0, 0, kW905Failed});
  for (int i = 0; i < 4; ++i) nine.push_back({0, 0, 0, 0, kW905Erased});
  nine = Join(nine, Seq(300, 8, 800));
  b[9] = User(0, nine);
  std::vector<W905Au> ten = Seq(400, 16, 900);
  ten.push_back({207, 10, 0, 0, 0});
  ten.push_back({215, 10, 0, 0, 0});
  ten.push_back({100, 403, 0, 0, 0});
  b[10] = User(0, ten);
  flash.blocks = b;
}

class W905Recovery : public W905Drives {};

int g_viewsLeft = 0;
void* ViewsThenFail(void* mapping, uint64_t offset, size_t bytes) {
  if (g_viewsLeft-- <= 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, static_cast<DWORD>(offset >> 32),
                       static_cast<DWORD>(offset), bytes);
}

// The whole rebuild, with and without the read-back check: every logical AU holds its chosen
// copy or zeros, the sectors past the map keep what they held, block 0 is never read, the
// records that could not go to the target are counted, and no map file is left.
TEST_F(W905Recovery, RebuildsTheImageTheFlashAsksFor) {
  for (uint32_t rwCheck : {0u, 1u}) {
    SCOPED_TRACE(rwCheck);
    MainFlash(*flash_);
    flash_->reads.clear();
    AddTarget(MapAus() * 8 + 64);
    size_t largestWrite = 0;  // bytes of one command
    target_->preempt = [&](const sim::AtaCommand& c) -> std::optional<sim::AtaResult> {
      largestWrite = std::max(largestWrite, c.dataOut.size());
      return std::nullopt;
    };
    ASSERT_EQ(Run(rwCheck), 1) << Error();
    target_->preempt = nullptr;
    EXPECT_EQ(FirstWrongSector(MapAus()), -1);
    // No write is larger than a run of 8 AUs or 64 KiB, whichever is more: the zero fill too.
    EXPECT_GT(largestWrite, 0u);
    EXPECT_LE(largestWrite, std::max<size_t>(8 * flash_->geometry().auSize, 64 * 1024));
    for (const auto& r : flash_->reads) EXPECT_NE(r.block, 0);
    const W905RecoveryCounters& c = command_.RecoveryCounters();
    EXPECT_EQ(c.noEntry, 1u);
    EXPECT_EQ(c.failedCopies, 2u);  // 207 and 216
    EXPECT_EQ(c.outOfTarget, 0u);
    EXPECT_GT(c.zeroAus, 0u);
    EXPECT_GE(c.map.peakViews, 1u);
    EXPECT_LE(c.map.peakBytes, uint64_t{256} << 20);
    ASSERT_FALSE(progress_.texts.empty());
    EXPECT_EQ(progress_.texts.front(), L"Running");
    EXPECT_EQ(progress_.texts.back().rfind(L"The Recovery Data May Incomplete!", 0), 0u);
    ASSERT_EQ(Boxes().size(), rwCheck + 1);  // one box a run
    EXPECT_EQ(Boxes().back().first, L"warning");
    EXPECT_EQ(Boxes().back().second, progress_.texts.back());
    ASSERT_FALSE(progress_.values.empty());
    EXPECT_EQ(progress_.values.back(), 100);
    EXPECT_EQ(target_->layoutDeleted, 1);
    EXPECT_FALSE(MapFilesLeft());
  }
}

// A flash whose every copy reached the target ends without the warning.
TEST_F(W905Recovery, AnEndWithoutLossesHasNoWarning) {
  flash_->SetGeometry({.blocks = 2, .tlcAus = 64, .slcAus = 32, .auSize = 4096, .sample = 1});
  flash_->blocks = {W905Block{}, User(0, Seq(0, 64, 1))};
  AddTarget(128 * 8);
  ASSERT_EQ(Run(), 1) << Error();
  EXPECT_EQ(FirstWrongSector(MapAus()), -1);
  for (const std::wstring& t : progress_.texts)
    EXPECT_EQ(t.find(L"Incomplete"), std::wstring::npos);
  EXPECT_TRUE(Boxes().empty());
}

// The model decides: a drive in its loader ("INNOGRI", any case) is read at once; one that
// runs its own firmware ("ZC-8394") gets the recovery firmware first (downloaded, committed at
// once); a failed commit is logged and the run goes on; any other model is a working drive.
TEST_F(W905Recovery, TheModelDecidesTheFirmwareLoad) {
  const std::string image(10000, 'R');
  firmwarePath_ = ExeDir() + L"recovery.bin";
  WriteBytes(firmwarePath_, image);
  struct Row {
    const char* model;
    bool needsFirmware;
    bool failCommit;
    int32_t result;
    const char* error;
  } rows[] = {
      {"INNOGRI 512G", false, false, 1, ""},
      {"innogri", false, false, 1, ""},
      {"ZC-8394 1TB", true, false, 1, ""},
      // The TLC scan fails, then the SLC scan, whose text stands.
      {"zc-8394", true, true, 0, "DataRecover()-->Isslc:Read au error"},
      {"RV8394 1TB", false, false, 0, "DataRecover()-->source disk work ok, no need to recovery."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    flash_ = sim::W905Drive::On(maker_, controllers_.back());  // its own firmware again
    flash_->SetGeometry({.blocks = 2, .tlcAus = 64, .slcAus = 32, .auSize = 4096, .sample = 1});
    flash_->blocks = {W905Block{}, User(0, Seq(0, 64, 1))};
    flash_->needsRecoveryFirmware = row.needsFirmware;
    const size_t commits = controllers_.back()->commits.size();
    const size_t downloads = controllers_.back()->downloads.size();
    if (row.failCommit)
      io_->AddFault({.times = 100, .onlyKind = sim::RequestKind::StorageFirmwareActivate});
    AddTarget(64 * 8);
    const std::string before = LoggedLines();
    OpenRunLog();
    EXPECT_EQ(Run(0, row.model), row.result) << Error();
    EXPECT_EQ(Error().rfind(row.error, 0), 0u) << Error();
    const bool loads =
        std::string(row.model).substr(0, 2) == "ZC" || std::string(row.model).substr(0, 2) == "zc";
    EXPECT_EQ(controllers_.back()->downloads.size() > downloads, loads);
    if (loads && !row.failCommit) {
      ASSERT_GT(controllers_.back()->commits.size(), commits);
      EXPECT_EQ(controllers_.back()->commits.back().action, 3);
      EXPECT_EQ(flash_->recoveryImage, std::vector<uint8_t>(image.begin(), image.end()));
    }
    const std::string log = LoggedLines().substr(before.size());
    EXPECT_EQ(log.find("Error:Fw Commit error.\n") != std::string::npos, row.failCommit) << log;
    if (row.result == 1) {
      EXPECT_EQ(FirstWrongSector(MapAus()), -1);
    }
    if (row.result == 0 && !row.failCommit) {
      EXPECT_EQ(target_->layoutDeleted, 0);
    }
    io_->ClearFaults();
  }
}

// Every refusal of the drive's sizes and of the setting comes before the target is cleaned,
// and names what is wrong.
TEST_F(W905Recovery, BadSizesAreRefusedBeforeTheTargetIsCleaned) {
  using G = sim::W905Drive::Geometry;
  struct Row {
    G g;
    int32_t files;
    const char* error;
  } rows[] = {
      {{.blocks = 1}, 4, "DataRecover()-->Bad flash geometry(blocks:"},
      {{.blocks = 0}, 4, "DataRecover()-->Bad flash geometry(blocks:"},
      {{.auSize = 0}, 4, "DataRecover()-->Bad flash geometry(au size:"},
      {{.auSize = 1000}, 4, "DataRecover()-->Bad flash geometry(au size:"},
      {{.tlcAus = 0}, 4, "DataRecover()-->Bad flash geometry(tlc aus:"},
      {{.tlcAus = (1u << 20) + 1}, 4, "DataRecover()-->Bad flash geometry(tlc aus:"},
      {{.slcAus = 0}, 4, "DataRecover()-->Bad flash geometry(slc aus:"},
      {{.auSize = 65024, .sample = 33}, 4, "DataRecover()-->Bad flash geometry(sample:"},
      {{}, 0, "DataRecover()-->RcFileCnt=0 is out of 1..256."},
      {{}, 257, "DataRecover()-->RcFileCnt=257 is out of 1..256."},
      {{}, -1, "DataRecover()-->RcFileCnt=-1 is out of 1..256."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    flash_->SetGeometry(row.g);
    SetRcFileCountSetting(row.files);
    AddTarget(64, false);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Error().rfind(row.error, 0), 0u) << Error();
    EXPECT_EQ(target_->layoutDeleted, 0);
    EXPECT_TRUE(flash_->reads.empty());
  }
}

// Refusals of the disks themselves: a rebuild onto the source, a target holding the map
// folder, a disk that does not open; none cleans the target.
TEST_F(W905Recovery, RefusesTheSourceAsTargetAndATargetHoldingTheMap) {
  AddTarget(64, false);
  DiskRecord source = SourceRecord(), same = SourceRecord();
  EXPECT_EQ(RunWith(source, same, 0), 0);
  EXPECT_EQ(Error(), "DataRecover()-->Source and target are the same disk(0).");

  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  VolumeRecord volume;
  volume.driveLetter = static_cast<wchar_t>(std::towlower(temp[0]));
  DiskRecord holding = TargetRecord();
  holding.volumes[0] = &volume;
  EXPECT_EQ(RunWith(source, holding, 0), 0);
  EXPECT_EQ(Error().rfind("DataRecover()-->The map folder ", 0), 0u) << Error();
  EXPECT_NE(Error().find("is on the target disk."), std::string::npos);

  DiskRecord missing = TargetRecord();
  missing.driveNumber = 7;
  EXPECT_EQ(RunWith(source, missing, 0), 0);
  EXPECT_EQ(
      Error().rfind("DataRecover()-->Open target disk(\\\\.\\physicaldrive7) error, errcode=", 0),
      0u)
      << Error();
  DiskRecord noSource = SourceRecord();
  noSource.driveNumber = 6;
  EXPECT_EQ(RunWith(noSource, TargetRecord(), 0), 0);
  EXPECT_EQ(Error().rfind("DataRecover()-->Open source disk(\\\\.\\physicaldrive6) error", 0), 0u);
  EXPECT_EQ(target_->layoutDeleted, 0);
  EXPECT_FALSE(MapFilesLeft());
}

// Each failure on the way ends the run with its text; the map files go.
TEST_F(W905Recovery, EachFailureEndsTheRunWithItsText) {
  struct Row {
    const char* error;
    std::function<void()> fault;
  };
  const Row rows[] = {
      {"DataRecover()-->Get firmware information error, errcode=",
       [this] { maker_->faults.push_back({.code = 0x00A1, .times = 100}); }},
      {"DataRecover()-->IsTLC:Read au error, errcode=",
       [this] { flash_->readFaults.push_back({.block = 1, .mode = 0}); }},
      {"DataRecover()-->Isslc:Read au error, errcode=",
       [this] { flash_->readFaults.push_back({.block = 2, .mode = 1}); }},
      {"DataRecover()-->Isslc:Read au(au=24, aunum=8) error, errcode=",
       [this] { flash_->readFaults.push_back({.block = 1, .firstAu = 24}); }},
      {"IsTlc()-->WriteSectors:(lba=",
       [this] {
         io_->AddFault({.type = sim::Fault::Type::Sense,
                        .senseKey = 3,
                        .asc = 0x0C,
                        .times = 4,
                        .onlyKind = sim::RequestKind::ScsiPassThrough,
                        .onlyCommand = 0x2A});
       }},
      {"DataRecover()-->WriteSectors:(lba=",
       [this] {
         io_->AddFault({.type = sim::Fault::Type::Sense,
                        .senseKey = 3,
                        .asc = 0x0C,
                        .skip = 16,
                        .times = 4,
                        .onlyKind = sim::RequestKind::ScsiPassThrough,
                        .onlyCommand = 0x2A});
       }},
      {"IsTlc()-->ReadSectors:(lba=",
       [this] {
         rwCheck_ = 1;
         io_->AddFault({.type = sim::Fault::Type::Sense,
                        .senseKey = 3,
                        .asc = 0x11,
                        .times = 4,
                        .onlyKind = sim::RequestKind::ScsiPassThrough,
                        .onlyCommand = 0x28});
       }},
      {"DataRecover()-->Clean target disk error, errcode=",
       [this] { io_->AddFault({.onlyKind = sim::RequestKind::DeleteDriveLayout}); }},
      {"DataRecover()-->MapViewOfFile(rc_1.tmp) error, errcode=8.",
       [] {
         // The open's check of the 4 files and file 0's view map; file 1's fails mid-run.
         g_viewsLeft = 5;
         RcMapFiles::SetViewMapperForTests(ViewsThenFail);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    MainFlash(*flash_);
    io_->ClearFaults();
    rwCheck_ = 0;
    AddTarget(MapAus() * 8, false);
    row.fault();
    EXPECT_EQ(Run(rwCheck_), 0);
    RcMapFiles::SetViewMapperForTests(nullptr);
    EXPECT_EQ(Error().rfind(row.error, 0), 0u) << Error();
    EXPECT_FALSE(MapFilesLeft());
    maker_->faults.clear();
    flash_->readFaults.clear();
  }
}

}  // namespace

namespace {

using namespace w905test;

// A small flash of two blocks: block 1 in TLC mode with the given AUs.
void TwoBlocks(sim::W905Drive& flash, std::vector<W905Au> aus) {
  flash.SetGeometry({.blocks = 2, .tlcAus = 64, .slcAus = 32, .auSize = 4096, .sample = 1});
  flash.blocks = {W905Block{}, User(0, std::move(aus))};
}

// A stop in each phase ends the run as done: result 1, progress 100, nothing read after the
// stop was seen, the zero fill left for a run that went to its end, no map file left.
TEST_F(W905Recovery, AStopInEachPhaseEndsTheRunAsDone) {
  struct Row {
    const char* phase;
    int block;  // the AU read that stops the run (-1: the first zero write)
    int firstAu;
    int mode;
  } rows[] = {
      {"block classification, TLC scan", 2, 0, 0},
      {"block classification, SLC scan", 2, 8, 1},
      {"group reads", 1, 24, 0},
      {"zero fill", -1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    MainFlash(*flash_);
    flash_->reads.clear();
    AddTarget(MapAus() * 8 + 64);
    size_t readsAtStop = 0;
    flash_->onRead = [&](uint16_t block, uint32_t au, uint8_t mode) {
      if (block == row.block && au == uint32_t(row.firstAu) && mode == row.mode) {
        command_.Stop();
        readsAtStop = flash_->reads.size() + 1;
      }
    };
    bool zeroSeen = false;
    target_->preempt = [&](const sim::AtaCommand& c) -> std::optional<sim::AtaResult> {
      if (row.block < 0 && c.command == 0x35 && !zeroSeen &&
          std::all_of(c.dataOut.begin(), c.dataOut.end(), [](uint8_t b) { return b == 0; })) {
        zeroSeen = true;
        command_.Stop();
      }
      return std::nullopt;
    };
    EXPECT_EQ(Run(), 1) << Error();
    ASSERT_FALSE(progress_.values.empty());
    EXPECT_EQ(progress_.values.back(), 100);
    if (row.block >= 0) {
      EXPECT_EQ(flash_->reads.size(), readsAtStop);
      EXPECT_EQ(command_.RecoveryCounters().zeroAus, 0u);
    } else {
      EXPECT_TRUE(zeroSeen);
      EXPECT_GT(command_.RecoveryCounters().zeroAus, 0u);
      EXPECT_LT(command_.RecoveryCounters().zeroAus, MapAus() - flash_->ChosenCopies().size());
    }
    EXPECT_FALSE(MapFilesLeft());
    flash_->onRead = nullptr;
  }
}

// At trace level 2 the map files stay, E x 16 bytes each, the entry of a logical AU holding the
// record of the copy that won; the next run makes them anew.
TEST_F(W905Recovery, TraceLevelTwoKeepsTheMapFiles) {
  SetTraceLevel(2);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    TwoBlocks(*flash_, run == 0 ? Seq(0, 64, 1000) : Seq(0, 16, 2000));
    AddTarget(128 * 8);
    ASSERT_EQ(Run(), 1) << Error();
    ASSERT_TRUE(MapFilesLeft());
    const std::wstring folder = tempDir_ + L"rc_tmp\\";
    const uint64_t e = 128 / 4;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(FileSize(folder + L"rc_" + std::to_wstring(i) + L".tmp"), e * 16);
    const std::string file1 = ReadBytes(folder + L"rc_1.tmp");           // logical AUs 32..63
    const auto* entry = reinterpret_cast<const uint8_t*>(file1.data());  // logical AU 32
    uint64_t header = 0;
    std::memcpy(&header, entry, 8);
    uint32_t au = 0;
    std::memcpy(&au, entry + 8, 4);
    if (run == 0) {
      EXPECT_EQ(au, 32u);
      EXPECT_EQ((header >> 16) & ((uint64_t{1} << 44) - 1), 1032u);
    } else {
      EXPECT_EQ(au, 0u);  // the second run's map never saw logical AU 32
      EXPECT_EQ(header, 0u);
    }
  }
}

// The edges of the target, of the map and of the runs of 8, each against the image the flash
// asks for and the counts of what could not go to the target.
TEST_F(W905Recovery, EdgesOfTheTargetTheMapAndTheRuns) {
  struct Row {
    const char* name;
    std::vector<W905Au> aus;
    uint64_t targetSectors;
    uint64_t entriesPerFile;  // 0: the geometry's
    uint64_t outOfTarget, noEntry, failed;
  };
  std::vector<W905Au> brokenByStatus = Seq(0, 64, 10);
  brokenByStatus[23].status = sim::kW905Failed;
  std::vector<W905Au> brokenByKind = Seq(0, 64, 10);
  brokenByKind[31].kind = 2;
  std::vector<W905Au> wrapping = Join(Seq(0, 16, 10), Seq(0xFFFFFFFC, 4, 10));
  wrapping = Join(wrapping, Seq(0, 4, 50));
  const Row rows[] = {
      {"a run ending on the last sector is written", Seq(0, 64, 10), 64 * 8, 0, 0, 0, 0},
      {"a run past the last sector goes AU by AU", Seq(0, 64, 10), 60 * 8 + 4, 0, 4, 0, 0},
      {"the first AUs past the last sector are counted", Seq(0, 64, 10), 8 * 8, 0, 56, 0, 0},
      {"AUs past the map are counted", Seq(0, 64, 10), 128 * 8, 8, 0, 32, 0},
      {"a run broken at its eighth by a failed status", brokenByStatus, 128 * 8, 0, 0, 0, 1},
      {"a run broken at its eighth by kind bits", brokenByKind, 128 * 8, 0, 0, 0, 0},
      {"logical AUs that wrap past 2^32 are no run", wrapping, 128 * 8, 0, 0, 4, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoBlocks(*flash_, row.aus);
    AddTarget(row.targetSectors);
    command_.SetMapSizesForTests(row.entriesPerFile, {});
    ASSERT_EQ(Run(), 1) << Error();
    const uint64_t mapAus = row.entriesPerFile ? row.entriesPerFile * 4 : MapAus();
    EXPECT_EQ(FirstWrongSector(mapAus), -1);
    const W905RecoveryCounters& c = command_.RecoveryCounters();
    EXPECT_EQ(c.outOfTarget, row.outOfTarget);
    EXPECT_EQ(c.noEntry, row.noEntry);
    EXPECT_EQ(c.failedCopies, row.failed);
  }
  command_.SetMapSizesForTests(0, {});
}

// A failed copy at the end of a run must not shut out an older good copy read later, nor
// overwrite the user data with what the failed read gave.
TEST_F(W905Recovery, AnOlderGoodCopyBeatsAFailedNewerOne) {
  flash_->SetGeometry({.blocks = 3, .tlcAus = 64, .slcAus = 32, .auSize = 4096, .sample = 1});
  std::vector<W905Au> newer = Seq(0, 64, 100);
  newer[23].status = sim::kW905Failed;  // logical 23
  flash_->blocks = {W905Block{}, User(0, newer), User(0, Join(Seq(100, 16, 1), Seq(23, 1, 5)))};
  AddTarget(256 * 8);
  ASSERT_EQ(Run(), 1) << Error();
  EXPECT_EQ(FirstWrongSector(MapAus()), -1);
  EXPECT_EQ(flash_->ChosenCopies().at(23).counter, 5u);
}

// Blocks at the classification's boundaries are read in the mode they were written in: the
// TLC scan decides only above the threshold; else the SLC scan, and when neither decides, the
// mode with more user data read from AU 0.
TEST_F(W905Recovery, BoundaryBlocksAreReadInTheirOwnMode) {
  auto withErased = [](std::vector<W905Au> user, uint32_t erased, std::vector<W905Au> rest) {
    for (uint32_t i = 0; i < erased; ++i) user.push_back({0, 0, 0, 0, sim::kW905Erased});
    return Join(user, rest);
  };
  struct Row {
    const char* name;
    W905Block block;
    bool slcScan;           // the SLC scan ran
    uint8_t groupMode;      // the mode of the group reads
    uint32_t firstGroupAu;  // where the group reads began
  } rows[] = {
      {"TLC, 9 of 16 user AUs", User(0, withErased(Seq(1, 9, 10), 7, Seq(20, 16, 10))), false, 0,
       16},
      {"TLC, 8 of 16 user AUs", User(0, withErased(Seq(1, 8, 10), 8, Seq(20, 16, 10))), true, 0, 0},
      {"SLC read as other kinds in TLC mode", User(1, Seq(1, 32, 10), true), true, 1, 16},
      {"SLC, 8 of 16 user AUs", User(1, withErased(Seq(1, 8, 10), 8, Seq(20, 8, 10))), true, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    flash_->SetGeometry({.blocks = 2, .tlcAus = 64, .slcAus = 32, .auSize = 4096, .sample = 1});
    flash_->blocks = {W905Block{}, row.block};
    flash_->reads.clear();
    AddTarget(128 * 8);
    ASSERT_EQ(Run(), 1) << Error();
    EXPECT_EQ(FirstWrongSector(MapAus()), -1);
    // Scans read groups 0 and 8; the group reads follow.
    const auto& reads = flash_->reads;
    const size_t scans = row.slcScan ? 4 : 2;
    ASSERT_GT(reads.size(), scans);
    EXPECT_EQ(reads[1].mode, 0);
    if (row.slcScan) {
      EXPECT_EQ(reads[2].mode, 1);
    }
    EXPECT_EQ(reads[scans].firstAu, row.firstGroupAu);
    for (size_t i = scans; i < reads.size(); ++i) EXPECT_EQ(reads[i].mode, row.groupMode);
  }
}

// P x AU = 2^32: the AU goes to sector 2^32, never onto sector 0; the one before it ends on
// sector 2^32 - 1; a run of 8 past 2^32 lands whole.
TEST_F(W905Recovery, AddressesPast2To32AreNotWrapped) {
  constexpr uint32_t kAt = uint32_t{1} << 26;  // x 64 sectors = 2^32
  // 65 blocks of 2^20 TLC AUs give the map room past 2^26; the user blocks are SLC ones of 64
  // AUs, so that the run reads little.
  flash_->SetGeometry(
      {.blocks = 65, .tlcAus = 1u << 20, .slcAus = 64, .auSize = 32768, .sample = 1});
  // Logical AU 0 is written first: a wrapped write of 2^26 would land on it afterwards.
  flash_->blocks = {W905Block{}, User(1, Seq(0, 64, 10), true),
                    User(1, Seq(kAt - 8, 24, 10), true)};
  SetRcFileCountSetting(1);
  // Outside the program folder: its removal at the end would walk the 2 TiB file.
  target_ = io_->AddFileBackedSataDisk(1, (uint64_t{1} << 32) + 4096, oldTmp_);
  ASSERT_NE(target_, nullptr);
  // The zero fill would go on for 2 TiB: the run stops at its first zero write.
  target_->preempt = [&](const sim::AtaCommand& c) -> std::optional<sim::AtaResult> {
    if (c.command == 0x35 &&
        std::all_of(c.dataOut.begin(), c.dataOut.end(), [](uint8_t b) { return b == 0; }))
      command_.Stop();
    return std::nullopt;
  };
  ASSERT_EQ(Run(), 1) << Error();
  auto holds = [&](uint64_t lba, uint32_t au) {
    const std::vector<uint8_t> s = target_->Sectors(lba, 1);
    for (size_t i = 0; i < 512; ++i)
      if (s[i] != sim::W905DataByte(au, 10 + (au >= kAt - 8 ? au - (kAt - 8) : au), 0, i))
        return false;
    return true;
  };
  EXPECT_TRUE(holds(uint64_t{1} << 32, kAt));
  EXPECT_TRUE(holds((uint64_t{1} << 32) - 64, kAt - 1));
  EXPECT_TRUE(holds((uint64_t{1} << 32) + 8 * 64, kAt + 8));  // a run of 8 past 2^32
  EXPECT_TRUE(holds(0, 0));
}

}  // namespace

namespace {

using namespace w905test;

// The map at full size for 1 TiB of 4 KiB AUs (32 files of 128 MiB, sparse): copies at the top
// of the logical space find their entries, the newer wins there too, an AU past the map is
// counted; the small target takes what fits.
TEST_F(W905Recovery, AFullSizeMapForOneTebibyte) {
  constexpr uint32_t kTop = uint32_t{1} << 28;
  SetRcFileCountSetting(32);
  SetTraceLevel(2);  // the files stay for the look below
  flash_->SetGeometry(
      {.blocks = 256, .tlcAus = 1u << 20, .slcAus = 64, .auSize = 4096, .sample = 1});
  flash_->blocks = {W905Block{}, User(1, Join(Seq(0, 32, 10), Seq(kTop - 32, 32, 10)), true),
                    User(1, Join(Seq(kTop - 32, 32, 20), Seq(kTop, 8, 30)), true)};
  AddTarget(4096 * 8);
  ASSERT_EQ(Run(), 1) << Error();
  EXPECT_EQ(FirstWrongSector(MapAus(32)), -1);
  const W905RecoveryCounters& c = command_.RecoveryCounters();
  EXPECT_EQ(c.noEntry, 8u);
  EXPECT_EQ(c.outOfTarget, 64u);  // the top 32, twice
  EXPECT_LE(c.map.peakBytes, uint64_t{256} << 20);
  const std::wstring last = tempDir_ + L"rc_tmp\\rc_31.tmp";
  EXPECT_EQ(FileSize(last), (uint64_t{1} << 23) * 16);
  // The entry of logical AU 2^28 - 1: the last of its file, from block 2.
  FILE* f = _wfopen(last.c_str(), L"rb");
  ASSERT_NE(f, nullptr);
  uint8_t entry[16] = {};
  fseeko64(f, static_cast<off64_t>(((uint64_t{1} << 23) - 1) * 16), SEEK_SET);
  EXPECT_EQ(fread(entry, 1, 16, f), 16u);
  fclose(f);
  uint64_t header = 0;
  uint32_t au = 0;
  std::memcpy(&header, entry, 8);
  std::memcpy(&au, entry + 8, 4);
  EXPECT_EQ(au, kTop - 1);
  EXPECT_EQ(header >> 16, 20u + 31);
  for (int i = 0; i < 32; ++i)
    DeleteFileW((tempDir_ + L"rc_tmp\\rc_" + std::to_wstring(i) + L".tmp").c_str());
  RemoveDirectoryW((tempDir_ + L"rc_tmp").c_str());
}

}  // namespace
