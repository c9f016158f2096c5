// The sector-copy recoveries of W310 (CPrivateCMD8390), W64 and T8 (CPrivateCMD3481) over the
// simulated failed drives: the rebuilt target against the generator's image sector by sector,
// each failure at its step with its text, the refusals that touch no disk, the edge cases of
// capacity, progress and stop.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "drives/private_cmd_3481.h"
#include "drives/private_cmd_8390.h"
#include "drives/progress_target.h"
#include "tests/drives/failed_drives.h"

namespace {

using failed::Family;

constexpr uint64_t kSeed = 0x5EC7C0B1ull;
constexpr uint64_t kSourceSectors = 14 * 128 + 45;  // a short last chunk
constexpr uint64_t kTargetSectors = 2000;
constexpr int kSourceNumber = 0, kTargetNumber = 1;
constexpr uint64_t k2To32 = 1ull << 32;

std::unique_ptr<CPrivateCmd> EngineFor(Family family) {
  switch (family) {
    case Family::W310:
      return std::make_unique<CPrivateCMD8390>();
    case Family::W64:
      return std::make_unique<CPrivateCMD3481>(uint8_t{6});
    case Family::T8:
      return std::make_unique<CPrivateCMD3481>(uint8_t{1});
  }
  return nullptr;
}

std::wstring DiskPath(int number) { return L"\\\\.\\physicaldrive" + std::to_wstring(number); }

class SectorCopyRecovery : public FailedDrives<DiscoveryTest> {
 protected:
  // A family's failed drive as disk 0 with the source's sectors, a target as disk 1, and the
  // family's firmware file.
  void Prepare(Family family, uint8_t mode, uint64_t sourceSectors = kSourceSectors,
               uint64_t targetSectors = kTargetSectors) {
    family_ = family;
    source_ =
        AddFailedDrive(family, kSourceNumber, mode, sim::GeneratedSource(kSeed, sourceSectors));
    target_ = AddTarget(kTargetNumber, targetSectors, targetRecord_);
    firmwarePath_ = WriteFirmwareFile(family);
    engine_ = EngineFor(family);
    io_->KeepTransferData(false);
    io_->ClearJournal();
  }
  int32_t Recover(bool readBack) {
    progress_ = {};
    return engine_->DataRecover(firmwarePath_.c_str(), L"recovery.bin", source_.record,
                                targetRecord_, readBack ? 1 : 0, &progress_);
  }
  const sim::GeneratedSource& Source() const { return source_.drive->Source(); }

  // The journal's requests on a disk, by the path the engine opened it with.
  std::vector<sim::JournalEntry> On(int number) {
    std::vector<sim::JournalEntry> entries;
    for (const sim::JournalEntry& e : io_->Journal())
      if (_wcsicmp(e.target.c_str(), DiskPath(number).c_str()) == 0) entries.push_back(e);
    return entries;
  }
  static bool IsCdb(const sim::JournalEntry& e, uint8_t opcode) {
    return !e.cdb.empty() && e.cdb[0] == opcode;
  }
  // The target got nothing but its open and close (and a layout delete it refused): not
  // cleaned, not written.
  void ExpectTargetUntouched() {
    for (const sim::JournalEntry& e : On(kTargetNumber))
      EXPECT_TRUE(e.kind == sim::RequestKind::Open || e.kind == sim::RequestKind::Close ||
                  (e.kind == sim::RequestKind::DeleteDriveLayout && !e.accepted))
          << "a request of kind " << static_cast<int>(e.kind) << " reached the target";
    EXPECT_EQ(target_->layoutDeleted, 0);
  }
  void ExpectNoDiskReached() {
    EXPECT_TRUE(On(kSourceNumber).empty()) << "the source was reached";
    EXPECT_TRUE(On(kTargetNumber).empty()) << "the target was reached";
  }
  void ExpectFinished() const {
    EXPECT_EQ(progress_.texts, (std::vector<std::wstring>{L"Running", L"Finish"}));
  }

  Family family_ = Family::W310;
  Failed source_;
  std::shared_ptr<sim::SataDrive> target_;
  DiskRecord targetRecord_;
  std::wstring firmwarePath_;
  std::unique_ptr<CPrivateCmd> engine_;
  RecoveryProgress progress_;
};

// ---- every engine over each of its transports ----

struct Transport {
  Family family;
  uint8_t mode;
};
constexpr Transport kTransports[] = {
    {Family::W310, MODE_BRIDGE_B}, {Family::W310, MODE_BRIDGE_C}, {Family::W64, MODE_NVME},
    {Family::W64, MODE_RST},       {Family::T8, MODE_SAT},        {Family::T8, MODE_ATA},
};

class EveryTransport : public SectorCopyRecovery,
                       public ::testing::WithParamInterface<std::tuple<Transport, bool>> {};

TEST_P(EveryTransport, RebuildsTheTargetSectorBySector) {
  const auto [transport, readBack] = GetParam();
  Prepare(transport.family, transport.mode);
  ASSERT_NE(Recover(readBack), 0) << discovery::Narrow(engine_->GetErrorText());
  EXPECT_TRUE(source_.drive->RecoveryRunning());
  ExpectFinished();
  // The source below its capacity, zero chunks included; the marker beyond it.
  EXPECT_TRUE(failed::TargetHolds(*target_, Source(), kSourceSectors, kTargetSectors));

  // Nothing but the open reaches the target before its layout is deleted; then every chunk is
  // written, the short one last, and read back when asked.
  const std::vector<sim::JournalEntry> target = On(kTargetNumber);
  std::vector<uint32_t> written, readBackAt;
  uint16_t lastBlocks = 0;
  bool cleaned = false;
  for (const sim::JournalEntry& e : target) {
    if (e.kind == sim::RequestKind::DeleteDriveLayout) cleaned = true;
    if (!cleaned) {
      EXPECT_TRUE(e.kind == sim::RequestKind::Open) << "a request reached the target first";
    }
    if (IsCdb(e, 0x2A)) {
      written.push_back(e.scsiLba);
      lastBlocks = e.scsiBlocks;
    }
    if (IsCdb(e, 0x28)) readBackAt.push_back(e.scsiLba);
  }
  std::vector<uint32_t> chunks;
  for (uint32_t lba = 0; lba < kSourceSectors; lba += 128) chunks.push_back(lba);
  EXPECT_EQ(written, chunks);
  EXPECT_EQ(lastBlocks, kSourceSectors % 128);
  EXPECT_EQ(readBackAt, readBack ? chunks : std::vector<uint32_t>{});

  // W310 reports once at the end below a GiB; the others after every chunk.
  std::vector<int> expected;
  if (transport.family == Family::W310) {
    expected = {100};
  } else {
    for (uint64_t end = 128; end < kSourceSectors + 128; end += 128)
      expected.push_back(static_cast<int>(std::min(end, kSourceSectors) * 100 / kSourceSectors));
  }
  EXPECT_EQ(progress_.values, expected);
}

std::string TransportName(const ::testing::TestParamInfo<std::tuple<Transport, bool>>& info) {
  const auto [transport, readBack] = info.param;
  return std::string(failed::Code(transport.family)) + "Mode" + std::to_string(transport.mode) +
         (readBack ? "ReadBack" : "NoReadBack");
}
INSTANTIATE_TEST_SUITE_P(SectorCopy, EveryTransport,
                         ::testing::Combine(::testing::ValuesIn(kTransports), ::testing::Bool()),
                         TransportName);

// The W310 road: the image downloaded, committed to slot 1 at once, the PCIe link reset.
TEST_F(SectorCopyRecovery, W310CommitsTheRecoveryImageAtOnceAndResetsTheLink) {
  Prepare(Family::W310, MODE_BRIDGE_B);
  ASSERT_NE(Recover(false), 0) << discovery::Narrow(engine_->GetErrorText());
  ASSERT_EQ(source_.nvme->commits.size(), 1u);
  EXPECT_EQ(source_.nvme->commits[0].slot, 1);
  EXPECT_EQ(source_.nvme->commits[0].action, 3);
  EXPECT_EQ(source_.nvme->linkResets, std::vector<uint8_t>{3});
  EXPECT_EQ(source_.nvme->slots[0].image, failed::FirmwareImage(Family::W310));
}

// ---- each failure at its step ----

struct Failure {
  const char* name;
  std::vector<Family> families;
  std::function<void(SectorCopyRecovery&)> inject;  // set before the run
  const wchar_t* text;                              // "#": the system error code
  bool targetUntouched;                             // neither cleaned nor written
  uint64_t copiedEnd;                               // the source's sectors the target holds
  // The error code each family's transport leaves (in the order of `families`): a request the
  // device ended with an error status leaves 0, a timed-out one ERROR_SEM_TIMEOUT.
  std::vector<int> codes = {};
};

const std::vector<Family> kAll = {Family::W310, Family::W64, Family::T8};

struct FailureAccess : SectorCopyRecovery {
  using SectorCopyRecovery::io_;
  using SectorCopyRecovery::source_;
  using SectorCopyRecovery::target_;
};

sim::Fault FailOpen(int number, uint32_t error) {
  sim::Fault f;
  f.type = sim::Fault::Type::FailRequest;
  f.onlyKind = sim::RequestKind::Open;
  f.onlyTarget = DiskPath(number);
  f.error = error;
  f.times = 100;
  return f;
}

void FailNvme(SectorCopyRecovery& t, uint8_t opcode) {
  static_cast<FailureAccess&>(t).source_.nvme->commandFaults.push_back(
      {.opcode = opcode, .times = 1000});
}
sim::FailedDrive& SourceOf(SectorCopyRecovery& t) {
  return *static_cast<FailureAccess&>(t).source_.drive;
}
void TargetFails(SectorCopyRecovery& t, const sim::TargetFaults& faults) {
  sim::AddTargetFaults(static_cast<FailureAccess&>(t).target_, faults);
}

const Failure kFailures[] = {
    {"SourceDoesNotOpen", kAll,
     [](SectorCopyRecovery& t) { static_cast<FailureAccess&>(t).io_->AddFault(FailOpen(0, 5)); },
     L"DataRecover()-->Open source disk(\\\\.\\physicaldrive0) error, errcode=5", true, 0},
    {"TargetDoesNotOpen", kAll,
     [](SectorCopyRecovery& t) { static_cast<FailureAccess&>(t).io_->AddFault(FailOpen(1, 32)); },
     L"DataRecover()-->Open target disk(\\\\.\\physicaldrive1) error, errcode=32", true, 0},
    {"DownloadFails",
     {Family::W310},
     [](SectorCopyRecovery& t) { FailNvme(t, 0x11); },
     L"DataRecover()-->DownloadCode error, errcode=#",
     true,
     0,
     {0}},
    // The commit's outcome is not judged; the recovery firmware then never answers.
    {"CommitFails",
     {Family::W310},
     [](SectorCopyRecovery& t) { FailNvme(t, 0x10); },
     L"DataRecover()-->Get Source disk capacity error",
     true,
     0},
    {"LinkStaysDownAfterReset",
     {Family::W310},
     [](SectorCopyRecovery& t) { SourceOf(t).linkStaysDown = true; },
     L"DataRecover()-->reset(bustype=7) pcie error",
     true,
     0},
    {"CodeWriteFails",
     {Family::W64},
     [](SectorCopyRecovery& t) { FailNvme(t, 0xC1); },
     L"DataRecover()-->WriteFirmware error, errcode=#",
     true,
     0,
     {0}},
    {"MicrocodeDownloadFails",
     {Family::T8},
     [](SectorCopyRecovery& t) {
       sim::Fault f;
       f.type = sim::Fault::Type::AtaError;
       f.onlyCommand = 0x92;
       f.times = 1000;
       static_cast<FailureAccess&>(t).io_->AddFault(f);
     },
     L"DataRecover()-->DownloadCode error, errcode=#",
     true,
     0,
     {ERROR_IO_DEVICE}},
    {"CapacityZero", kAll, [](SectorCopyRecovery& t) { SourceOf(t).reportedCapacity = 0; },
     L"DataRecover()-->Get Source disk capacity error", true, 0},
    {"CapacityAboveTheTargets", kAll,
     [](SectorCopyRecovery& t) { SourceOf(t).reportedCapacity = kTargetSectors + 1; },
     L"DataRecover()-->Source disk capacity is bigger then Target Disk capacity.", true, 0},
    {"CleanFails", kAll,
     [](SectorCopyRecovery& t) {
       sim::Fault f;
       f.type = sim::Fault::Type::FailRequest;
       f.onlyKind = sim::RequestKind::DeleteDriveLayout;
       f.error = 19;
       static_cast<FailureAccess&>(t).io_->AddFault(f);
     },
     L"DataRecover()-->Clean target disk error, errcode=19", true, 0},
    {"SourceReadFails",
     kAll,
     [](SectorCopyRecovery& t) { SourceOf(t).readFailsAt = 300; },
     L"Read Recovery data from source disk(LBA= 256) error, errcode=#.",
     false,
     256,
     {0, 0, ERROR_SEM_TIMEOUT}},
    {"TargetWriteFails",
     kAll,
     [](SectorCopyRecovery& t) { TargetFails(t, {.writeFailsAt = 400}); },
     L"Write Target disk(LBA=384) error, errcode=#.",
     false,
     384,
     {0, 0, 0}},
    {"TargetReadBackFails",
     kAll,
     [](SectorCopyRecovery& t) { TargetFails(t, {.readFailsAt = 520}); },
     L"Read Target disk(LBA=512) error, errcode=#.",
     false,
     640,
     {0, 0, 0}},
    {"SectorStoredWrong", kAll,
     [](SectorCopyRecovery& t) { TargetFails(t, {.storedWrongAt = 700}); },
     L"Read write check(LBA=640) error.", false, 640},
};

class EachFailure : public SectorCopyRecovery,
                    public ::testing::WithParamInterface<std::tuple<Failure, Family>> {};

uint8_t ModeFor(Family family) {
  return family == Family::W310 ? MODE_BRIDGE_B : family == Family::W64 ? MODE_NVME : MODE_ATA;
}

TEST_P(EachFailure, EndsWithItsTextAtItsStep) {
  const auto [failure, family] = GetParam();
  Prepare(family, ModeFor(family));
  failure.inject(*this);
  EXPECT_EQ(Recover(true), 0);
  std::wstring text = failure.text;
  if (const size_t at = text.find(L'#'); at != std::wstring::npos) {
    const size_t index = std::find(failure.families.begin(), failure.families.end(), family) -
                         failure.families.begin();
    ASSERT_LT(index, failure.codes.size()) << "no error code for this family";
    text.replace(at, 1, std::to_wstring(failure.codes[index]));
  }
  EXPECT_EQ(engine_->GetErrorText(), text);
  ExpectFinished();
  if (failure.targetUntouched) {
    ExpectTargetUntouched();
    EXPECT_TRUE(failed::TargetHolds(*target_, Source(), 0, kTargetSectors));
  } else {
    // What was copied before the failure stays; nothing after it was written.
    EXPECT_TRUE(failed::TargetHolds(*target_, Source(), failure.copiedEnd, failure.copiedEnd));
    uint32_t lastWritten = 0;
    for (const sim::JournalEntry& e : On(kTargetNumber))
      if (IsCdb(e, 0x2A)) lastWritten = e.scsiLba;
    EXPECT_LE(lastWritten, failure.copiedEnd);
    EXPECT_TRUE(failed::TargetHolds(*target_, Source(), 0, 0));
  }
}

std::string FailureName(const ::testing::TestParamInfo<std::tuple<Failure, Family>>& info) {
  return std::string(std::get<0>(info.param).name) + failed::Code(std::get<1>(info.param));
}
// Each failure with each family whose run has its step.
std::vector<std::tuple<Failure, Family>> FailuresByFamily() {
  std::vector<std::tuple<Failure, Family>> cases;
  for (const Failure& failure : kFailures)
    for (Family family : failure.families) cases.emplace_back(failure, family);
  return cases;
}
INSTANTIATE_TEST_SUITE_P(SectorCopy, EachFailure, ::testing::ValuesIn(FailuresByFamily()),
                         FailureName);

// ---- refusals before any disk is reached ----

class EachFamily : public SectorCopyRecovery, public ::testing::WithParamInterface<Family> {};

std::string FamilyName(const ::testing::TestParamInfo<Family>& info) {
  return failed::Code(info.param);
}

TEST_P(EachFamily, TheSourceDiskAsTargetIsRefusedBeforeEitherIsOpened) {
  Prepare(GetParam(), ModeFor(GetParam()));
  targetRecord_.driveNumber = kSourceNumber;
  targetRecord_.capacity = kTargetSectors;
  EXPECT_EQ(Recover(false), 0);
  EXPECT_EQ(engine_->GetErrorText(),
            L"DataRecover()-->Source disk and target disk are the same disk(0).");
  ExpectNoDiskReached();
  EXPECT_FALSE(source_.drive->RecoveryRunning());
  ExpectFinished();
}

// The firmware file is opened for reading only; an empty one, or one larger than any firmware,
// is refused before it is read and before either disk is reached.
TEST_P(EachFamily, FirmwareFilesAreRefusedUnreadWhenEmptyOrTooLarge) {
  Prepare(GetParam(), ModeFor(GetParam()));
  const std::wstring folder = FamilyFolder(GetParam());
  struct Row {
    const wchar_t* name;
    uint64_t size;
  };
  for (const Row& row : {Row{L"empty.bin", 0}, Row{L"huge.bin", (64ull << 20) + 1}}) {
    SCOPED_TRACE(discovery::Narrow(row.name));
    firmwarePath_ = folder + row.name;
    SetFileSize(firmwarePath_, row.size);
    io_->ClearJournal();
    EXPECT_EQ(Recover(false), 0);
    EXPECT_EQ(engine_->GetErrorText(), L"DataRecover()-->File " + firmwarePath_ +
                                           L" size error, size=" + std::to_wstring(row.size) +
                                           L" (1 to 67108864 bytes).");
    ExpectNoDiskReached();
    ExpectFinished();
  }
  // Opened read-only: a file another program holds open for reading only still opens.
  const std::wstring held = WriteFirmwareFile(GetParam(), L"held.bin");
  HANDLE other =
      CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  firmwarePath_ = held;
  EXPECT_NE(Recover(false), 0) << discovery::Narrow(engine_->GetErrorText());
  CloseHandle(other);

  firmwarePath_ = folder + L"missing.bin";
  io_->ClearJournal();
  EXPECT_EQ(Recover(false), 0);
  EXPECT_EQ(engine_->GetErrorText(),
            L"DataRecover-->Open file " + firmwarePath_ + L" error, errcode=2");
  ExpectNoDiskReached();
}

// Exactly 2^32 sectors are within the 32-bit addresses: the copy starts (and is stopped after
// its third chunk here). One more would wrap them, and is refused before the target is cleaned.
TEST_P(EachFamily, SourcesUpTo2To32SectorsAreCopiedLargerOnesRefused) {
  Prepare(GetParam(), ModeFor(GetParam()), k2To32 + 1, k2To32 + 2);
  targetRecord_.capacity = k2To32 + 2;
  EXPECT_EQ(Recover(false), 0);
  EXPECT_EQ(engine_->GetErrorText(),
            L"DataRecover()-->Source disk capacity is bigger then 4294967296 sectors, "
            L"capacity=4294967297.");
  ExpectTargetUntouched();
  ExpectFinished();

  source_.drive->reportedCapacity = k2To32;
  source_.drive->onRead = [this](uint64_t lba, uint32_t) {
    if (lba == 256) engine_->Stop();
  };
  io_->ClearJournal();
  EXPECT_NE(Recover(false), 0) << discovery::Narrow(engine_->GetErrorText());
  EXPECT_TRUE(failed::TargetHolds(*target_, Source(), 384, 1024));
  ExpectFinished();
}

// A stop while a chunk is in hand: that chunk completes, the run ends without error, the bar
// shows the fraction copied.
TEST_P(EachFamily, AStopMidCopyCompletesTheChunkInHand) {
  Prepare(GetParam(), ModeFor(GetParam()));
  source_.drive->onRead = [this](uint64_t lba, uint32_t) {
    if (lba == 640) engine_->Stop();
  };
  EXPECT_NE(Recover(true), 0) << discovery::Narrow(engine_->GetErrorText());
  EXPECT_EQ(engine_->IsRunning(), 0);
  ExpectFinished();
  EXPECT_TRUE(failed::TargetHolds(*target_, Source(), 768, kTargetSectors));
  ASSERT_FALSE(progress_.values.empty());
  EXPECT_EQ(progress_.values.back(), static_cast<int>(768 * 100 / kSourceSectors));
  EXPECT_EQ(source_.drive->sectorReads, 6u);
}

INSTANTIATE_TEST_SUITE_P(SectorCopy, EachFamily,
                         ::testing::Values(Family::W310, Family::W64, Family::T8), FamilyName);

// Equal capacities fit; a target one sector smaller is refused before anything reaches it.
class TargetCapacity : public SectorCopyRecovery,
                       public ::testing::WithParamInterface<std::tuple<Family, bool>> {};

TEST_P(TargetCapacity, TheTargetMustHoldTheWholeSource) {
  const auto [family, equal] = GetParam();
  const uint64_t targetSectors = equal ? kSourceSectors : kSourceSectors - 1;
  Prepare(family, ModeFor(family), kSourceSectors, targetSectors);
  EXPECT_EQ(Recover(true) != 0, equal) << discovery::Narrow(engine_->GetErrorText());
  if (equal) {
    EXPECT_TRUE(failed::TargetHolds(*target_, Source(), kSourceSectors, targetSectors));
  } else {
    EXPECT_EQ(engine_->GetErrorText(),
              L"DataRecover()-->Source disk capacity is bigger then Target Disk capacity.");
    ExpectTargetUntouched();
  }
}

INSTANTIATE_TEST_SUITE_P(
    SectorCopy, TargetCapacity,
    ::testing::Combine(::testing::Values(Family::W310, Family::W64, Family::T8), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Family, bool>>& info) {
      return std::string(failed::Code(std::get<0>(info.param))) +
             (std::get<1>(info.param) ? "Equal" : "OneSectorSmaller");
    });

// W310 reached on a transport without a bridge to reset: refused before anything is downloaded
// or either disk reached (a healthy drive there would otherwise take the recovery firmware).
class W310Mode : public SectorCopyRecovery, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(W310Mode, OutsideTheBridgesIsRefusedBeforeTheDownload) {
  const uint8_t mode = GetParam();
  Prepare(Family::W310, mode);
  EXPECT_EQ(Recover(false), 0);
  EXPECT_EQ(engine_->GetErrorText(),
            L"DataRecover()-->reset(bustype=" + std::to_wstring(mode) + L") pcie error");
  ExpectNoDiskReached();
  EXPECT_TRUE(source_.nvme->downloads.empty());
  EXPECT_TRUE(source_.nvme->commits.empty());
  ExpectFinished();
}

INSTANTIATE_TEST_SUITE_P(SectorCopy, W310Mode,
                         ::testing::Values(MODE_NVME, MODE_NVME_MINI, MODE_RST));

// A source of exactly 2^21 sectors (1 GiB): W310 shows 100 % at the GiB inside the copy and
// once more at its end.
TEST_F(SectorCopyRecovery, W310ReportsEachGiBAndTheEnd) {
  Prepare(Family::W310, MODE_BRIDGE_C, 1ull << 21, 1ull << 21);
  io_->KeepJournal(false);
  ASSERT_NE(Recover(false), 0) << discovery::Narrow(engine_->GetErrorText());
  EXPECT_EQ(progress_.values, (std::vector<int>{100, 100}));
}

// W64 and T8 report after every chunk, but a percentage the bar already shows is not sent again:
// over 250 chunks every value from the first chunk's on comes once, up to 100.
TEST_F(SectorCopyRecovery, PerChunkProgressSendsEachPercentageOnce) {
  constexpr uint64_t kSectors = 250 * 128;
  Prepare(Family::T8, MODE_ATA, kSectors, kSectors);
  ASSERT_NE(Recover(false), 0) << discovery::Narrow(engine_->GetErrorText());
  std::vector<int> expected;
  for (uint64_t end = 128; end <= kSectors; end += 128) {
    const int percent = static_cast<int>(end * 100 / kSectors);
    if (expected.empty() || expected.back() != percent) expected.push_back(percent);
  }
  EXPECT_EQ(progress_.values, expected);
  EXPECT_EQ(progress_.values.size(), 101u);  // 0 % after the first chunk, then 1 to 100
}

// The W64 code write gives each 64 KiB piece's offset in 16 bits of sectors: a file whose last
// piece starts at 32 MiB would wrap onto the image's start. Refused before any piece is sent;
// one that ends just below it goes out whole.
TEST_F(SectorCopyRecovery, W64ImagesPastThe16BitSectorOffsetsAreNotSent) {
  Prepare(Family::W64, MODE_NVME);
  struct Row {
    uint32_t size;
    bool sent;
  } rows[] = {{(32u << 20) + 1, false}, {32u << 20, true}};  // the refusal on a fresh target
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::vector<uint8_t> image = sim::RecoveryFirmwareImage("W64", row.size);
    firmwarePath_ = FamilyFolder(Family::W64) + L"large.bin";
    WriteBytes(firmwarePath_, std::string(image.begin(), image.end()));
    io_->ClearJournal();
    const int32_t result = Recover(false);
    if (row.sent) {
      EXPECT_NE(result, 0) << discovery::Narrow(engine_->GetErrorText());
      EXPECT_TRUE(source_.drive->RecoveryRunning());
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(engine_->GetErrorText().rfind(L"DataRecover()-->WriteFirmware error", 0), 0u)
          << discovery::Narrow(engine_->GetErrorText());
      for (const sim::JournalEntry& e : On(kSourceNumber))
        EXPECT_TRUE(e.kind == sim::RequestKind::Open || e.kind == sim::RequestKind::Close)
            << "a request of kind " << static_cast<int>(e.kind) << " reached the source";
      ExpectTargetUntouched();
    }
  }
}

// The recovery object of a kind without a recovery firmware road refuses at once.
TEST_F(SectorCopyRecovery, OnlyKinds6And1OfCPrivateCMD3481Recover) {
  Prepare(Family::W64, MODE_NVME);
  for (uint8_t kind : {uint8_t{0}, uint8_t{2}}) {
    CPrivateCMD3481 engine(kind);
    EXPECT_EQ(engine.DataRecover(firmwarePath_.c_str(), L"", source_.record, targetRecord_, 0,
                                 &progress_),
              0);
    EXPECT_EQ(engine.GetErrorText(), L"DataRecover()-->No data recovery for controller kind " +
                                         std::to_wstring(kind) + L".");
  }
  ExpectNoDiskReached();
}

}  // namespace
