/*
 * Builds simulated machines out of adapters, disks and volumes, runs PhyDisk on them and checks
 * the record array it fills: which disks get a slot and in what order, which volumes hang on which
 * record, how space is counted and what is logged. The machine and its faults must be set up
 * before PhyDisk runs, because a later change shows up only after another run. The tests usually
 * assert the slot order through SlotNumbers() first, since that proves the slots they dereference
 * afterwards are filled.
 */
#include "drives/disk_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "tests/drives/discovery_fixture.h"

namespace {

using discovery::AdapterPath;
using discovery::kBusNvme;
using discovery::kBusRaid;
using discovery::kBusSas;
using discovery::kBusSata;
using discovery::kBusUsb;
using sim::Fault;
using sim::RequestKind;

// Gives the letters in slot order and steps over empty slots instead of stopping at the first, so
// a gap between volumes does not hide the later ones.
std::vector<wchar_t> Letters(const DiskRecord& r) {
  std::vector<wchar_t> letters;
  for (const VolumeRecord* v : r.volumes)
    if (v) letters.push_back(v->driveLetter);
  return letters;
}

// The newline is part of the search, so a line ending in "Physicaldrive1" is not found in one
// ending in "Physicaldrive10". The start is not anchored: text in front of the line still matches.
bool HasLine(const std::string& log, const std::string& line) {
  return log.find(line + "\n") != std::string::npos;
}

class PhyDiskTest : public DiscoveryTest {
 protected:
  // Initialised after the DiscoveryTest base and before the test body, so each test begins with
  // one SATA adapter of its own.
  int sata_ = AddAdapter(kBusSata);
};

TEST_F(PhyDiskTest, MachineWithoutDisksLeavesAllSlotsEmpty) {
  // Finding no disk counts as success, so the caller has to look at the slots and not at the
  // result to learn that there is none.
  EXPECT_EQ(PhyDisk(disks_), 1);
  for (const DiskRecord* r : disks_) EXPECT_EQ(r, nullptr);
  std::string log = LoggedLines();
  // Comparing the whole log also proves that no line about a disk was written.
  EXPECT_EQ(log, "Get Disk information start..\nEnum device...\nGet Disk information end..\n");
}

// Disk 0 is another maker's; disk 1 has the model of the row.
struct MakerCase {
  const char* name;
  const char* model;
  bool maker;
};
// Makes the framework show the case name for a parameter rather than its bytes.
void PrintTo(const MakerCase& c, std::ostream* os) { *os << c.name; }

class MakerWordTest : public PhyDiskTest, public ::testing::WithParamInterface<MakerCase> {};

TEST_P(MakerWordTest, OnlyTheExactFirstWordMakesAMakersDrive) {
  const MakerCase& c = GetParam();
  AddSataDisk(0, sata_, "Other SSD 256GB");
  AddSataDisk(1, sata_, c.model);
  ASSERT_EQ(PhyDisk(disks_), 1);
  // The row's model sits on the higher drive number, so recognising it swaps the order to 1, 0. If
  // it were on disk 0, both outcomes would look the same.
  EXPECT_EQ(SlotNumbers(), c.maker ? (std::vector<int>{1, 0}) : (std::vector<int>{0, 1}));
  std::string log = LoggedLines();
  // The probe finds no command set yet: the drive is first all the same, unsupported.
  const DiskRecord* r = ByNumber(1);
  // Guards the dereferences below: the record is looked up by drive number, because its slot
  // depends on the row.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->supported, 0u);
  EXPECT_EQ(r->command, nullptr);
  EXPECT_EQ(r->controllerKind, 0);
  EXPECT_FALSE(HasLine(log, "Physcialdrive1 is right device..."));
}

// Two spellings count, the capitalised one and the one all in upper case, as a whole word after
// any leading blanks. Other mixed case, a suffix joined to the word or a place later in the model
// makes it an ordinary disk.
INSTANTIATE_TEST_SUITE_P(Cases, MakerWordTest,
                         ::testing::Values(MakerCase{"Capitalised", "Vunko SSD 512GB", true},
                                           MakerCase{"Upper", "VUNKO X5 1TB", true},
                                           MakerCase{"OnlyTheWord", "Vunko", true},
                                           MakerCase{"LeadingBlanksTrimmed", "   Vunko Pro", true},
                                           MakerCase{"Lower", "vunko SSD 512GB", false},
                                           MakerCase{"MixedCase", "VUnko SSD", false},
                                           MakerCase{"SecondWord", "SSD Vunko 512GB", false},
                                           MakerCase{"Prefix", "VunkoSSD 512GB", false},
                                           MakerCase{"Shorter", "Vunk SSD", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhyDiskTest, MakersDrivesFirstThenOthersEachInListOrder) {
  AddSataDisk(0, sata_, "Other A");
  AddSataDisk(1, sata_, "Vunko One");
  AddSataDisk(2, sata_, "Other B");
  AddSataDisk(3, sata_, "VUNKO Two");
  AddSataDisk(4, sata_, "Other C");
  ASSERT_EQ(PhyDisk(disks_), 1);
  // Disks 1 and 3 take slots 0 and 1, then 0, 2 and 4 follow in slots 2 to 4. Both groups keep
  // their order of discovery.
  EXPECT_EQ(SlotNumbers(), (std::vector<int>{1, 3, 0, 2, 4}));
  for (int slot = 5; slot < kMaxDisks; ++slot) EXPECT_EQ(disks_[slot], nullptr);
  EXPECT_EQ(io_->OpenHandles(), 0);
}

TEST_F(PhyDiskTest, ARunFreesThePreviousRecords) {
  AddSataDisk(0, sata_, "Other A");
  ASSERT_EQ(PhyDisk(disks_), 1);
  ASSERT_EQ(SlotNumbers(), std::vector<int>{0});
  // The new disk belongs at the front, so slot 0 has to change from disk 0 to disk 1. A record
  // kept from the first run would show up as a wrong order or a repeated number.
  AddSataDisk(1, sata_, "Vunko B");
  ASSERT_EQ(PhyDisk(disks_), 1);
  EXPECT_EQ(SlotNumbers(), (std::vector<int>{1, 0}));
}

// The array holds 16 in all: the maker's drives keep their slots, later disks are freed.
struct OverflowCase {
  const char* name;
  int disks;
  std::vector<int> makers;   // drive numbers with the maker's model
  std::vector<int> slots;    // expected drive numbers, slot order
  std::vector<int> leftOut;  // logged as left out
};
void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

class OverflowTest : public PhyDiskTest, public ::testing::WithParamInterface<OverflowCase> {};

// Disks are added in rising number order, so the lists in the rows can be read as discovery order
// too.
TEST_P(OverflowTest, NeverWritesPastTheArray) {
  const OverflowCase& c = GetParam();
  for (int n = 0; n < c.disks; ++n) {
    bool maker = std::find(c.makers.begin(), c.makers.end(), n) != c.makers.end();
    AddSataDisk(n, sata_, maker ? "Vunko Drive" : "Other Drive");
  }
  ASSERT_EQ(PhyDisk(disks_), 1);
  EXPECT_EQ(SlotNumbers(), c.slots);
  std::string log = LoggedLines();
  // A disk without a slot must not vanish silently: one line names it.
  for (int n : c.leftOut)
    EXPECT_TRUE(HasLine(log, "Physcialdrive" + std::to_string(n) + " left out, no free disk slot"))
        << n;
  EXPECT_EQ(io_->OpenHandles(), 0);
}

// Half open: Range(0, 16) gives 0 to 15, which is exactly one full array.
std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int n = from; n < to; ++n) v.push_back(n);
  return v;
}
// Takes the first list by value, so it can be extended and returned without changing the caller's.
std::vector<int> Joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In MakersAtTheEnd three of 20 disks go to the front, which leaves 16 - 3 = 13 slots for the
// others: 0 to 12 stay, 13 to 16 are left out. In SeventeenMakers the maker's drives alone exceed
// the array, so its drive 16 is left out along with the ordinary disk 17.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverflowTest,
    ::testing::Values(OverflowCase{"SixteenFit", 16, {}, Range(0, 16), {}},
                      OverflowCase{"SeventeenOthers", 17, {}, Range(0, 16), {16}},
                      // Late maker's drives push the last others out.
                      OverflowCase{"MakersAtTheEnd",
                                   20,
                                   {17, 18, 19},
                                   Joined({17, 18, 19}, Range(0, 13)),
                                   {13, 14, 15, 16}},
                      OverflowCase{"SeventeenMakers", 18, Range(0, 17), Range(0, 16), {16, 17}}),
    [](const auto& info) { return std::string(info.param.name); });

// One volume of each kind in a single run, so a volume that is wrongly accepted would appear on a
// disk whose exact letters are checked.
TEST_F(PhyDiskTest, VolumesOfEachKindLandOnTheRightDisk) {
  AddSataDisk(0, sata_, "Other A");
  AddSataDisk(1, sata_, "Other B");
  AddSataDisk(2, sata_, "Other C");
  AddSataDisk(3, sata_, "Other D");
  AddVolume({L"C:\\"}, {0});
  AddVolume({L"D:\\"}, {0}, {.fileSystem = L"FAT32"});
  AddVolume({L"E:\\"}, {1, 2});                 // spanned over disks 1 and 2
  AddVolume({}, {1});                           // no mount path
  AddVolume({L"F:\\"}, {2}, {.driveType = 2});  // removable
  AddVolume({L"C:\\mnt\\x\\"}, {3});            // mounted in a folder of C:
  ASSERT_EQ(PhyDisk(disks_), 1);
  ASSERT_EQ(SlotNumbers(), (std::vector<int>{0, 1, 2, 3}));
  // Both volumes of disk 0 are kept, in the order in which they were added.
  EXPECT_EQ(Letters(*disks_[0]), (std::vector<wchar_t>{L'C', L'D'}));
  // The spanned volume is recorded once, on the first disk of its list. The volume without a mount
  // path adds no entry here.
  EXPECT_EQ(Letters(*disks_[1]), (std::vector<wchar_t>{L'E'}));
  // Disk 2 has the second part of the spanned volume and the removable one, and neither gives it a
  // record.
  EXPECT_TRUE(Letters(*disks_[2]).empty());
  EXPECT_TRUE(Letters(*disks_[3]).empty()) << "the folder-mounted volume is not drive C";
  for (const VolumeRecord* v : disks_[2]->volumes) EXPECT_EQ(v, nullptr);

  // Slot 0 is known to be filled, because the letters of this disk were compared above.
  const VolumeRecord& c = *disks_[0]->volumes[0];
  EXPECT_EQ(c.systemVolume, 1u);
  EXPECT_EQ(disks_[0]->volumes[1]->systemVolume, 0u);
  // The flag on the disk follows from its volumes: one system volume is enough to set it.
  EXPECT_EQ(disks_[0]->containsSystem, 1u);
  EXPECT_EQ(disks_[1]->containsSystem, 0u);
  EXPECT_EQ(std::wstring(c.fileSystem), L"NTFS");
  EXPECT_EQ(std::wstring(disks_[0]->volumes[1]->fileSystem), L"FAT32");
  EXPECT_EQ(io_->OpenHandles(), 0);
}

TEST_F(PhyDiskTest, SystemVolumeFollowsTheSystemDirectory) {
  AddSataDisk(0, sata_, "Other A");
  AddSataDisk(1, sata_, "Other B");
  AddVolume({L"C:\\"}, {0});
  AddVolume({L"D:\\"}, {1});
  // Moves the system away from C:, which proves that the mark is derived from the directory's
  // drive and not from a fixed letter.
  Tree().SetSystemDirectory(L"D:\\Windows\\system32");
  ASSERT_EQ(PhyDisk(disks_), 1);
  EXPECT_EQ(disks_[0]->containsSystem, 0u);
  EXPECT_EQ(disks_[1]->containsSystem, 1u);
  EXPECT_EQ(disks_[1]->volumes[0]->systemVolume, 1u);
}

// Sizes in sectors of the volume's own size, whichever query answered.
struct SpaceCase {
  const char* name;
  sim::VolumeSetup setup;
  // Failing the first query alone forces the fallback to the second; failing both leaves no source
  // for the sizes.
  bool freeSpaceFails, freeSpaceExFails;
  uint32_t bytesPerSector;
  uint64_t total, free;
};
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class VolumeSpaceTest : public PhyDiskTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(VolumeSpaceTest, CountsSectorsIn64Bits) {
  const SpaceCase& c = GetParam();
  AddSataDisk(0, sata_, "Other A");
  AddVolume({L"E:\\"}, {0}, c.setup);
  // The fault names no target, so it hits this query for whichever volume is asked.
  if (c.freeSpaceFails) io_->AddFault({.onlyKind = RequestKind::FreeSpace});
  if (c.freeSpaceExFails) io_->AddFault({.onlyKind = RequestKind::FreeSpaceEx});
  ASSERT_EQ(PhyDisk(disks_), 1);
  ASSERT_EQ(SlotNumbers(), std::vector<int>{0});
  const VolumeRecord* v = disks_[0]->volumes[0];
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->driveLetter, L'E');
  // Checked together with the counts, because a count of sectors means nothing without the size it
  // was counted in.
  EXPECT_EQ(v->bytesPerSector, c.bytesPerSector);
  EXPECT_EQ(v->totalSectors, c.total);
  EXPECT_EQ(v->freeSectors, c.free);
}

// 4 TB with 4-KiB clusters: 976,562,500 clusters of 8 sectors, past 2^32 sectors.
constexpr uint32_t k4TbClusters = 976562500;
// Free space passes 32 bits as well: 700,000,000 clusters of 8 sectors are 5,600,000,000, while
// 2^32 is 4,294,967,296. A product taken in 32 bits would therefore spoil both counts.
constexpr uint32_t kFreeClusters = 700000000;

// The native row has one sector per cluster, so its sector counts equal the cluster counts. In the
// fallback row the same volume is 976,562,500 * 4096 = 4,000,000,000,000 bytes, and divided by 512
// that gives 7,812,500,000 sectors. When both queries fail the volume is still listed, with a
// sector size of 512 and zero counts.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeSpaceTest,
                         ::testing::Values(SpaceCase{"FourTerabytes",
                                                     {.totalClusters = k4TbClusters,
                                                      .freeClusters = kFreeClusters},
                                                     false,
                                                     false,
                                                     512,
                                                     7812500000ull,
                                                     5600000000ull},
                                           SpaceCase{"NativeFourKiBSectors",
                                                     {.bytesPerSector = 4096,
                                                      .sectorsPerCluster = 1,
                                                      .totalClusters = k4TbClusters,
                                                      .freeClusters = kFreeClusters},
                                                     false,
                                                     false,
                                                     4096,
                                                     k4TbClusters,
                                                     kFreeClusters},
                                           SpaceCase{"ExFallbackIn512ByteSectors",
                                                     {.bytesPerSector = 4096,
                                                      .sectorsPerCluster = 1,
                                                      .totalClusters = k4TbClusters,
                                                      .freeClusters = kFreeClusters},
                                                     true,
                                                     false,
                                                     512,
                                                     7812500000ull,
                                                     5600000000ull},
                                           SpaceCase{"BothFail", {}, true, true, 512, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhyDiskTest, FileSystemNameIsCutToItsField) {
  AddSataDisk(0, sata_, "Other A");
  AddVolume({L"E:\\"}, {0}, {.fileSystem = L"LONGNAMEFS"});
  ASSERT_EQ(PhyDisk(disks_), 1);
  // The ten letters are cut to eight. Building a wstring from the field reads up to a terminator,
  // so the cut name needs one as well.
  EXPECT_EQ(std::wstring(disks_[0]->volumes[0]->fileSystem), L"LONGNAME");
}

TEST_F(PhyDiskTest, VolumeThatCannotBeOpenedIsLeftOut) {
  AddSataDisk(0, sata_, "Other A");
  AddVolume({L"E:\\"}, {0});
  AddVolume({L"F:\\"}, {0});
  // Naming the target keeps the fault off the disk and off F:, which open normally.
  io_->AddFault({.onlyKind = RequestKind::Open, .onlyTarget = L"\\\\.\\E:"});
  ASSERT_EQ(PhyDisk(disks_), 1);
  // The failed volume takes no slot and does not end the search, so F: is still found after it.
  EXPECT_EQ(Letters(*disks_[0]), std::vector<wchar_t>{L'F'});
}

TEST_F(PhyDiskTest, DiskUnderAnUnlistedAdapterKeepsItsNumber) {
  int unlisted = AddAdapter(kBusSata, {}, kUnlisted);
  AddSataDisk(0, sata_, "Other A");
  AddSataDisk(5, unlisted, "Other B");
  ASSERT_EQ(PhyDisk(disks_), 1);
  // The number is the drive's own, 5, and not its position in the list, which would be 1.
  ASSERT_EQ(SlotNumbers(), (std::vector<int>{0, 5}));
  EXPECT_EQ(std::wstring(disks_[0]->devicePath), AdapterPath(sata_));
  // With no listed adapter there is no path to store, so the field stays an empty string while the
  // access mode is still worked out.
  EXPECT_EQ(std::wstring(disks_[1]->devicePath), L"");
  EXPECT_EQ(disks_[1]->accessMode, MODE_ATA);
}

TEST_F(PhyDiskTest, DiskThatCannotBeOpenedIsSkippedSilently) {
  AddSataDisk(0, sata_, "Other A");
  AddSataDisk(1, sata_, "Other B");
  io_->AddFault(
      {.error = 5, .onlyKind = RequestKind::Open, .onlyTarget = L"\\\\.\\PHYSICALDRIVE0"});
  ASSERT_EQ(PhyDisk(disks_), 1);
  // The gap at drive 0 does not stop the enumeration, and disk 1 moves up into slot 0.
  EXPECT_EQ(SlotNumbers(), std::vector<int>{1});
  std::string log = LoggedLines();
  // Searches for the bare name, since no line of any wording may mention the disk.
  EXPECT_EQ(log.find("Physicaldrive0"), std::string::npos);
  EXPECT_TRUE(HasLine(log, "Enum device find Physicaldrive1"));
}

// An empty model and one of blanks alone both have no first word. The open handle count at the end
// covers the path on which a disk is dropped after it was opened.
TEST_F(PhyDiskTest, DiskWithoutAModelWordIsDropped) {
  AddSataDisk(0, sata_, "");
  AddSataDisk(1, sata_, "                                        ");
  AddSataDisk(2, sata_, "Other C");
  ASSERT_EQ(PhyDisk(disks_), 1);
  EXPECT_EQ(SlotNumbers(), std::vector<int>{2});
  EXPECT_EQ(io_->OpenHandles(), 0);
}

// The adapter's bus suggests the mode; identify settles it (a SATA disk answering both
// pass-through front ends).
struct BusCase {
  const char* name;
  uint8_t busType;
  uint8_t mode;
};
void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

// Derived from DiscoveryTest and not from PhyDiskTest, so the row's adapter is the sole one and no
// SATA adapter stands beside it.
class BusTypeTest : public DiscoveryTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(BusTypeTest, SataDiskEndsInTheModeThatAnswered) {
  const BusCase& c = GetParam();
  AddSataDisk(0, AddAdapter(c.busType), "Other A");
  ASSERT_EQ(PhyDisk(disks_), 1);
  ASSERT_EQ(SlotNumbers(), std::vector<int>{0});
  // The mode is checked against the answer and not the bus: in the rows for RAID and the other bus
  // the disk still ends in MODE_SAT.
  EXPECT_EQ(disks_[0]->accessMode, c.mode);
  EXPECT_EQ(std::wstring(disks_[0]->transferMode), L"SATA3(600)");
  EXPECT_EQ(io_->OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BusTypeTest,
                         ::testing::Values(BusCase{"Usb", kBusUsb, MODE_SAT},
                                           BusCase{"Sata", kBusSata, MODE_ATA},
                                           BusCase{"RaidFallsBackToSata", kBusRaid, MODE_SAT},
                                           BusCase{"OtherBus", kBusSas, MODE_SAT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhyDiskTest, BusTypeFailureIsLoggedAndKeepsSat) {
  AddSataDisk(0, sata_, "Other A");
  // With its bus type known, a disk on this adapter ends in MODE_ATA, so MODE_SAT below shows that
  // the failed query changed the outcome. The fault sets no error of its own, and the log line
  // shows the 1117 it then reports.
  io_->AddFault({.onlyKind = RequestKind::StorageQueryProperty});
  ASSERT_EQ(PhyDisk(disks_), 1);
  ASSERT_EQ(SlotNumbers(), std::vector<int>{0});
  EXPECT_EQ(disks_[0]->accessMode, MODE_SAT);
  EXPECT_TRUE(HasLine(LoggedLines(), "Get Disk bus type error! error code = 1117"));
}

TEST_F(PhyDiskTest, LogsTheRunStepByStep) {
  AddSataDisk(0, sata_, "Vunko SSD 1TB");
  AddSataDisk(1, sata_, "Other B");
  AddVolume({L"C:\\"}, {1});
  AddVolume({L"E:\\"}, {1}, {.fileSystem = L"exFAT"});
  ASSERT_EQ(PhyDisk(disks_), 1);
  // Exact equality fixes the order: each disk is probed completely before the next, and the
  // summary lines come last, in slot order. The "right device" lines appear for disk 0 alone, as
  // the other disk's model skips that check. Both volumes lie on disk 1, so disk 0's summary has
  // no LogDisk part. A change to a log text, down to its spelling, has to be made here too.
  EXPECT_EQ(LoggedLines(),
            "Get Disk information start..\n"
            "Enum device...\n"
            "Enum device find Physicaldrive0\n"
            "Physcialdrive0 Bus type = 1\n"
            "Physcialdrive0 transmode = SATA3(600)\n"
            "Physcialdrive0 SupportedMode = SATA3(600)\n"
            "Physcialdrive0 is right device start...\n"
            // The kind-4 check's challenge gets no answer from a drive of another kind.
            "Cmd auth error, err=259\n"
            "Physcialdrive0 is not right device end...\n"
            "Physcialdrive Type 0, Bustype 1.\n"
            "Enum device find Physicaldrive1\n"
            "Physcialdrive1 Bus type = 1\n"
            "Physcialdrive1 transmode = SATA3(600)\n"
            "Physcialdrive1 SupportedMode = SATA3(600)\n"
            "Physcialdrive Type 0, Bustype 1.\n"
            "Disk:Vunko SSD 1TB,phydrive0,supported=0,mode=1;\n"
            "Disk:Other B,phydrive1,supported=0,mode=1;LogDisk:C,NTFS;LogDisk:E,exFAT;\n"
            "Get Disk information end..\n");
}

TEST_F(PhyDiskTest, FreeDiskListClearsEverySlot) {
  AddSataDisk(0, sata_, "Other A");
  AddVolume({L"C:\\"}, {0});
  ASSERT_EQ(PhyDisk(disks_), 1);
  // Every slot must be null afterwards, the filled one included, so that no pointer to a freed
  // record stays behind.
  FreeDiskList(disks_);
  for (const DiskRecord* r : disks_) EXPECT_EQ(r, nullptr);
}

}  // namespace
