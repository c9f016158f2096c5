/*
 * Builds simulated machines of adapters, disks and volumes, runs the three enumeration walks over
 * them and compares the resulting linked lists with expected rows. Walk fills one DeviceLists in a
 * fixed order; Adapters, Disks and Volumes then flatten it into plain rows that compare with ==
 * and print through the PrintTo overloads. Expected texts come from the same numbered generators
 * that named the simulated devices, so a row tells which adapter or disk it stands for. The fault
 * cases spoil one device among three and expect its neighbours to stay listed.
 */
#include "drives/device_lists.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "tests/drives/discovery_fixture.h"

namespace {

using discovery::AdapterDriverKey;
using discovery::AdapterInstanceId;
using discovery::AdapterLocation;
using discovery::AdapterPath;
using discovery::DiskInterfacePath;
using discovery::kBusNvme;
using discovery::kBusSata;
using discovery::kBusUsb;
using discovery::VolumeInterfacePath;
using sim::Fault;
using sim::RequestKind;

// The four members share one type, so a wrong order in a braced initializer still compiles;
// ListedAdapter and Adapters must both fill them as path, location, id, key.
struct AdapterRow {
  std::wstring path, location, id, key;
  bool operator==(const AdapterRow&) const = default;
};
// GoogleTest finds this overload by argument-dependent lookup; without it a failed comparison
// would show the row as raw bytes.
void PrintTo(const AdapterRow& r, std::ostream* os) {
  *os << discovery::Narrow(r.path) << " | " << discovery::Narrow(r.location) << " | "
      << discovery::Narrow(r.id) << " | " << discovery::Narrow(r.key);
}

struct DiskRow {
  int number;
  std::wstring adapterPath, adapterLocation, adapterId;
  bool operator==(const DiskRow&) const = default;
};
void PrintTo(const DiskRow& r, std::ostream* os) {
  *os << "disk " << r.number << " under " << discovery::Narrow(r.adapterPath) << " | "
      << discovery::Narrow(r.adapterLocation) << " | " << discovery::Narrow(r.adapterId);
}

struct VolumeRow {
  int disk;
  // Zero means the volume has no drive letter; PrintTo shows it as '-'.
  wchar_t letter;
  std::wstring path;
  bool operator==(const VolumeRow&) const = default;
};
void PrintTo(const VolumeRow& r, std::ostream* os) {
  *os << "disk " << r.disk << " letter " << (r.letter ? static_cast<char>(r.letter) : '-') << " "
      << discovery::Narrow(r.path);
}

AdapterRow ListedAdapter(int n) {
  return {AdapterPath(n), AdapterLocation(n), AdapterInstanceId(n), AdapterDriverKey(n)};
}
// The row expected when a disk's climb ends at a listed adapter: the disk entry carries its own
// copy of that adapter's path, location and instance ID.
DiskRow DiskUnder(int number, int adapter) {
  return {number, AdapterPath(adapter), AdapterLocation(adapter), AdapterInstanceId(adapter)};
}

class DeviceListsTest : public DiscoveryTest {
 protected:
  // Frees first, so a test can walk twice without seeing entries of the earlier walk. The order
  // matters: disks take their adapter texts from the adapter list, and volumes hang on disk
  // entries that must already exist.
  void Walk() {
    FreeDeviceList(lists);
    EnumStorageAdapters(lists);
    EnumDiskNumbers(lists);
    EnumVolumes(lists);
  }
  std::vector<AdapterRow> Adapters() const {
    std::vector<AdapterRow> rows;
    for (const AdapterListEntry* a = lists.adapters.head.get(); a; a = a->next.get())
      rows.push_back({a->interfacePath, a->locationInformation, a->deviceInstanceId, a->driverKey});
    // The stored count must agree with the nodes reached through the next pointers, so a broken
    // link fails here even if the rows happen to match.
    EXPECT_EQ(rows.size(), lists.adapters.count);
    return rows;
  }
  std::vector<DiskRow> Disks() const {
    std::vector<DiskRow> rows;
    for (const DeviceListEntry* d = lists.disks.head.get(); d; d = d->next.get())
      rows.push_back({d->driveNumber, d->adapterPath, d->adapterLocation, d->adapterDeviceId});
    EXPECT_EQ(rows.size(), lists.disks.count);
    return rows;
  }
  // Rows come out grouped by disk in disk-list order, not in the order the volumes were added. A
  // volume that was attached to no listed disk yields no row at all.
  std::vector<VolumeRow> Volumes() const {
    std::vector<VolumeRow> rows;
    for (const DeviceListEntry* d = lists.disks.head.get(); d; d = d->next.get()) {
      for (const VolumeListEntry* v = d->volumes.head.get(); v; v = v->next.get()) {
        // 3 is DRIVE_FIXED; volumes of other drive types must not have been attached.
        EXPECT_EQ(v->driveType, 3u);
        EXPECT_EQ(static_cast<int>(v->deviceNumber), d->driveNumber);
        rows.push_back({d->driveNumber, v->driveLetter, v->volumePath});
      }
    }
    return rows;
  }

  DeviceLists lists;
};

// Four adapters are added and number 2 is unlisted, so 0, 1 and 3 are expected. Number 1 is not
// present in the machine but still belongs in the list.
TEST_F(DeviceListsTest, AdaptersInWalkOrderWithAbsentOnesAndUnlistedLeftOut) {
  AddAdapter(kBusSata);
  AddAdapter(kBusNvme, {.present = false});
  AddAdapter(kBusUsb, {}, kUnlisted);
  AddAdapter(kBusNvme);
  Walk();
  EXPECT_EQ(Adapters(),
            (std::vector<AdapterRow>{ListedAdapter(0), ListedAdapter(1), ListedAdapter(3)}));
  EXPECT_EQ(io_->OpenHandles(), 0);
}

// Each case spoils the second of three adapters; the walk keeps the others.
struct AdapterFaultCase {
  const char* name;
  bool failDetail;
  bool noLocation;
  std::vector<int> listed;  // adapters in the list
  // False when the second adapter stays listed with an empty location. It refers to position 1 of
  // the expected rows, so it may be false only if `listed` has adapter 1 there.
  bool secondHasLocation;
};
void PrintTo(const AdapterFaultCase& c, std::ostream* os) { *os << c.name; }

class AdapterFaultTest : public DeviceListsTest,
                         public ::testing::WithParamInterface<AdapterFaultCase> {};

// A failed detail query leaves no path to list, so adapter 1 drops out and {0, 2} remain. Missing
// location information costs just that text: all three stay, and the second row's location is
// empty.
TEST_P(AdapterFaultTest, SkipsOrEmptiesOnlyThatAdapter) {
  const AdapterFaultCase& c = GetParam();
  AddAdapter(kBusSata);
  AddAdapter(kBusSata, {}, c.noLocation ? kNoLocation : kListed);
  AddAdapter(kBusSata);
  if (c.failDetail)
    io_->AddFault({.onlyKind = RequestKind::InterfaceDetail, .onlyTarget = AdapterPath(1)});
  Walk();
  std::vector<AdapterRow> expected;
  for (int n : c.listed) expected.push_back(ListedAdapter(n));
  if (!c.secondHasLocation) expected[1].location.clear();
  EXPECT_EQ(Adapters(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterFaultTest,
    ::testing::Values(AdapterFaultCase{"DetailQueryFails", true, false, {0, 2}, true},
                      AdapterFaultCase{"NoLocationInformation", false, true, {0, 1, 2}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Disk 1 has three nodes between it and its adapter, so looking at the direct parent alone would
// not find it. Disks 2 and 3 reach no listed adapter; they keep their places in the list with
// empty adapter texts.
TEST_F(DeviceListsTest, DisksClimbToTheirAdapters) {
  int sata = AddAdapter(kBusSata);
  int usb = AddAdapter(kBusUsb);
  int unlisted = AddAdapter(kBusSata, {}, kUnlisted);
  AddSataDisk(0, sata, "A");
  AddSataDisk(1, usb, "B", {}, {.hops = 3});  // storage function and hub nodes in between
  AddSataDisk(2, unlisted, "C");
  AddSataDisk(3, -1, "D");  // hangs under no adapter at all
  AddSataDisk(4, sata, "E");
  Walk();
  EXPECT_EQ(Disks(), (std::vector<DiskRow>{DiskUnder(0, sata),
                                           DiskUnder(1, usb),
                                           {2, L"", L"", L""},
                                           {3, L"", L"", L""},
                                           DiskUnder(4, sata)}));
  EXPECT_EQ(io_->OpenHandles(), 0);
}

// An adapter whose driver key cannot be read must not match ancestors that have none either.
TEST_F(DeviceListsTest, EmptyDriverKeysNeverMatch) {
  // Goes to the tree directly, because the fixture's AddAdapter would fill in the driver key that
  // has to stay empty here.
  Tree().AddAdapter({.interfacePath = AdapterPath(0),
                     .busType = kBusSata,
                     .location = AdapterLocation(0),
                     .instanceId = AdapterInstanceId(0)});
  AddSataDisk(0, -1, "A", {}, {.hops = 1});
  Walk();
  ASSERT_EQ(Adapters().size(), 1u);
  EXPECT_EQ(Adapters()[0].key, L"");
  EXPECT_EQ(Disks(), (std::vector<DiskRow>{{0, L"", L"", L""}}));
}

// Each case spoils disk 1 of three; disks 0 and 2 are still listed.
struct DiskFaultCase {
  const char* name;
  Fault fault;
};
void PrintTo(const DiskFaultCase& c, std::ostream* os) { *os << c.name; }

class DiskFaultTest : public DeviceListsTest,
                      public ::testing::WithParamInterface<DiskFaultCase> {};

TEST_P(DiskFaultTest, SkipsOnlyThatDisk) {
  int sata = AddAdapter(kBusSata);
  for (int n = 0; n < 3; ++n) AddSataDisk(n, sata, "M");
  Fault fault = GetParam().fault;
  // The target is set here, so the case rows need to name just the request kind and, for the open,
  // the error code. Without it the fault would not be tied to disk 1.
  fault.onlyTarget = DiskInterfacePath(1);
  io_->AddFault(fault);
  Walk();
  EXPECT_EQ(Disks(), (std::vector<DiskRow>{DiskUnder(0, sata), DiskUnder(2, sata)}));
  EXPECT_EQ(io_->OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskFaultTest,
    ::testing::Values(DiskFaultCase{"DetailQueryFails", {.onlyKind = RequestKind::InterfaceDetail}},
                      DiskFaultCase{"CannotBeOpened", {.error = 5, .onlyKind = RequestKind::Open}},
                      DiskFaultCase{"DeviceNumberFails", {.onlyKind = RequestKind::DeviceNumber}}),
    [](const auto& info) { return std::string(info.param.name); });

// The raw bytes hold little-endian 32-bit values: access 0, then 2 for the share mode, then 3 for
// the disposition. Reading opens[0] also requires that the disk is the first thing the walks open.
TEST_F(DeviceListsTest, DiskWalkOpensWithoutAccessRights) {
  AddSataDisk(0, AddAdapter(kBusSata), "A");
  Walk();
  std::vector<sim::JournalEntry> opens = io_->Journal(RequestKind::Open);
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens[0].target, DiskInterfacePath(0));
  // access 0, FILE_SHARE_WRITE, OPEN_EXISTING
  EXPECT_EQ(opens[0].raw, (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
}

// One volume per row, on disks 0..2 of a machine that lists disks 0 and 1 only.
struct VolumeCase {
  const char* name;
  std::vector<std::wstring> mountPaths;
  uint32_t driveType;
  std::vector<int> disks;
  // std::nullopt means the volume must appear under no disk, which differs from a row with letter
  // 0: that one is attached but has no drive letter.
  std::optional<VolumeRow> attached;  // the volume's row (path filled in), or none
};
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class VolumeWalkTest : public DeviceListsTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeWalkTest, AttachesFixedVolumesToTheirFirstDisk) {
  const VolumeCase& c = GetParam();
  int sata = AddAdapter(kBusSata);
  AddSataDisk(0, sata, "A");
  AddSataDisk(1, sata, "B");
  // Bypasses the fixture's AddSataDisk, which would also place the disk in the tree. A volume can
  // therefore lie on disk 2 although the disk walk never lists it.
  io_->AddSataDisk(2);  // in the machine, not in the device tree
  AddVolume(c.mountPaths, c.disks, {.driveType = c.driveType});
  Walk();
  std::vector<VolumeRow> expected;
  if (c.attached) {
    expected.push_back(*c.attached);
    // The path is filled in here because the case rows leave it empty; the single volume added
    // above has number 0.
    expected[0].path = VolumeInterfacePath(0);
  }
  EXPECT_EQ(Volumes(), expected);
  EXPECT_EQ(io_->OpenHandles(), 0);
}

// Drive types are those of GetDriveTypeW: 2 removable, 3 fixed, 5 optical. In the spanned case the
// disks are {1, 0}, so the volume goes to disk 1, the first one named and not the lowest number.
// With a folder mount ahead of J:\, the letter is still found in the second path.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeWalkTest,
    ::testing::Values(
        VolumeCase{"LetterRoot", {L"E:\\"}, 3, {1}, VolumeRow{1, L'E', L""}},
        VolumeCase{"SpannedAttachedToFirstDiskOnly", {L"F:\\"}, 3, {1, 0}, VolumeRow{1, L'F', L""}},
        VolumeCase{"Unmounted", {}, 3, {0}, std::nullopt},
        VolumeCase{"Removable", {L"G:\\"}, 2, {0}, std::nullopt},
        VolumeCase{"Optical", {L"H:\\"}, 5, {0}, std::nullopt},
        // A folder mount is no drive letter: the volume is not drive C.
        VolumeCase{"FolderMountOnly", {L"C:\\mnt\\x\\"}, 3, {0}, VolumeRow{0, 0, L""}},
        VolumeCase{
            "FolderBeforeLetter", {L"C:\\mnt\\x\\", L"J:\\"}, 3, {0}, VolumeRow{0, L'J', L""}},
        VolumeCase{"DiskNotListed", {L"K:\\"}, 3, {2}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The volume is fixed and its disk is listed, yet it must not be attached at all once its one
// mount point is gone.
TEST_F(DeviceListsTest, VolumeWithADeletedMountPointHasNoLetter) {
  AddSataDisk(0, AddAdapter(kBusSata), "A");
  AddVolume({L"E:\\"}, {0});
  ASSERT_TRUE(io_->DeleteMountPoint(L"E:\\"));
  Walk();
  EXPECT_TRUE(Volumes().empty()) << "no mount path: GetDriveTypeW finds no root";
}

// Texts longer than their fields are cut to fit and terminated.
TEST_F(DeviceListsTest, LongTextsAreCutToTheirFields) {
  // The path exceeds a 260-character field, so 259 characters and the terminator remain. The
  // location is the longest that fits uncut: 259 characters plus the terminator are 260, times 2
  // bytes gives 520.
  std::wstring longPath = AdapterPath(0) + std::wstring(300, L'x');
  std::wstring longLocation(259, L'L');  // fits the 520-byte property read exactly
  int a = AddAdapter(kBusSata, {.interfacePath = longPath, .location = longLocation});
  AddSataDisk(0, a, "A");
  Walk();
  ASSERT_EQ(Adapters().size(), 1u);
  EXPECT_EQ(Adapters()[0].path, longPath.substr(0, 259));
  EXPECT_EQ(Adapters()[0].location, longLocation);
  ASSERT_EQ(Disks().size(), 1u);
  // The disk must still find its adapter when the path was cut, and its copy shows the same 259
  // characters.
  EXPECT_EQ(Disks()[0].adapterPath, longPath.substr(0, 259));
}

TEST_F(DeviceListsTest, FreeEmptiesBothListsAndAWalkOnNothingFindsNothing) {
  int sata = AddAdapter(kBusSata);
  AddSataDisk(0, sata, "A");
  AddVolume({L"E:\\"}, {0});
  Walk();
  ASSERT_EQ(Volumes().size(), 1u);
  FreeDeviceList(lists);
  EXPECT_EQ(lists.adapters.count, 0u);
  EXPECT_EQ(lists.disks.count, 0u);
  EXPECT_EQ(lists.disks.head, nullptr);
  // The tail has to be cleared along with the head, or it would still point at a freed entry.
  EXPECT_EQ(lists.disks.tail, nullptr);

  // The second walk meets a machine without devices and must leave both lists empty.
  sim::ScopedMachine empty;
  Walk();
  EXPECT_TRUE(Adapters().empty());
  EXPECT_TRUE(Disks().empty());
}

}  // namespace
