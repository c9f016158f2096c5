/*
 * Runs CleanDisk and TouchDisk against a simulated machine and compares the journal of device
 * requests as a whole, so an extra, missing or reordered request fails as surely as a wrong
 * result. A test adds disks to io_, may queue a fault for one request kind, calls the helper and
 * then checks Requests() and the count of open handles. The CleanDisk cases also check the drive's
 * counters and the run log. A fault has to be queued before the call it is meant for, and the
 * journal keeps growing until ClearJournal.
 */
#include "drives/disk_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "drives/run_log.h"
#include "sim/byte_order.h"
#include "tests/drives/drive_services_fixture.h"

namespace {

using sim::RequestKind;

constexpr uint32_t kGenericReadWrite = 0xC0000000;
constexpr uint32_t kShareReadWrite = 3;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorCrc = 23;
constexpr uint32_t kErrorIoDevice = 1117;

// A journal entry as these tests compare it: the whole journal must match, so a second close
// (refused by the machine), a request on a closed handle or any write or seek shows up.
struct Request {
  RequestKind kind;
  // The defaults describe a successful request, so an expected list can write {RequestKind::Open}
  // and spell out just the refusals.
  bool accepted = true;
  uint32_t error = 0;
  bool operator==(const Request&) const = default;
};

const char* KindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::Open: return "Open";
    case RequestKind::Close: return "Close";
    case RequestKind::Read: return "Read";
    case RequestKind::Write: return "Write";
    case RequestKind::Seek: return "Seek";
    case RequestKind::DeleteDriveLayout: return "DeleteDriveLayout";
    case RequestKind::UpdateDiskProperties: return "UpdateDiskProperties";
    default: return "other request";
  }
}

// Found by the test framework through its name and argument type; a mismatch then reads "Close
// refused with 5" instead of raw bytes.
void PrintTo(const Request& r, std::ostream* os) {
  *os << KindName(r.kind);
  if (!r.accepted) *os << " refused with " << r.error;
}

Request Refused(RequestKind kind, uint32_t error) { return {kind, false, error}; }

class DiskHelpersTest : public DriveServicesTest {
 protected:
  platform::UniqueHandle OpenDisk1() {
    return platform::UniqueHandle(platform::OpenDevice(L"\\\\.\\PhysicalDrive1", kGenericReadWrite,
                                                       kShareReadWrite, kOpenExisting));
  }
  std::vector<Request> Requests() {
    std::vector<Request> requests;
    for (const sim::JournalEntry& e : io_->Journal())
      requests.push_back({e.kind, e.accepted, e.error});
    return requests;
  }
  // Tying the fault to one kind lets the Open that comes first succeed, so the failure hits the
  // step under test.
  void FailNext(RequestKind kind, uint32_t error) {
    sim::Fault fault;
    fault.type = sim::Fault::Type::FailRequest;
    fault.error = error;
    fault.onlyKind = kind;
    io_->AddFault(fault);
  }
  // The run log's lines after the banner.
  std::string LoggedLines() {
    // Closing first ends the writing, so the file is read in its final form.
    CloseRunLog();
    std::vector<std::wstring> logs = Names(LogDir(), L"*.log");
    // Returns a marker instead of failing here: the caller's comparison then fails with a readable
    // text, and logs[0] is not touched when the list is empty.
    if (logs.size() != 1) return "<no single run log>";
    std::string text = ReadText(LogDir() + logs[0]);
    // The banner is two lines. With "a\nb\nError" the newlines are at 1 and 3, and the text from 4
    // on is "Error". With fewer than two newlines find gives npos, npos + 1 wraps to 0 and the
    // whole text comes back.
    size_t second = text.find('\n', text.find('\n') + 1);
    return text.substr(second + 1);
  }
};

struct CleanCase {
  const char* name;
  // Without a value no fault is queued, and error must then be 0, because the test takes a zero
  // error as the success branch.
  std::optional<RequestKind> failing;  // this control fails ...
  uint32_t error;                      // ... with this last error
  std::vector<Request> untilReturn;    // the journal when CleanDisk returns
  int layoutDeleted, propertiesUpdated;
  const char* logged;
};

class CleanDiskTest : public DiskHelpersTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanDiskTest, ReportsTheFirstFailureAndClosesTheHandleOnce) {
  const CleanCase& c = GetParam();
  // Holding the drive here keeps its counters readable after the handle is gone.
  std::shared_ptr<sim::SataDrive> drive = io_->AddSataDisk(1);
  if (c.failing) FailNext(*c.failing, c.error);
  OpenRunLog();
  {
    platform::UniqueHandle disk = OpenDisk1();
    ASSERT_TRUE(disk.Valid());

    EXPECT_EQ(CleanDisk(disk), c.error);
    EXPECT_EQ(Requests(), c.untilReturn);
    if (c.error) {
      EXPECT_FALSE(disk.Valid()) << "the caller still holds the closed handle";
      EXPECT_EQ(io_->OpenHandles(), 0);
    } else {
      EXPECT_TRUE(disk.Valid());
      EXPECT_EQ(io_->OpenHandles(), 1);
    }
  }  // the caller's handle goes out of scope: a second close would be journaled as refused
  // After a success the caller still owns the handle, so leaving the block adds one Close. After a
  // failure CleanDisk's own Close is already in untilReturn and nothing may follow it.
  std::vector<Request> all = c.untilReturn;
  if (!c.error) all.push_back({RequestKind::Close});
  EXPECT_EQ(Requests(), all);
  EXPECT_EQ(io_->OpenHandles(), 0);
  EXPECT_EQ(drive->layoutDeleted, c.layoutDeleted);
  EXPECT_EQ(drive->propertiesUpdated, c.propertiesUpdated);
  EXPECT_EQ(LoggedLines(), c.logged);
}

// One row per case.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, CleanDiskTest,
    ::testing::Values(
        CleanCase{"BothSucceed", std::nullopt, 0,
                  {{RequestKind::Open}, {RequestKind::DeleteDriveLayout},
                   {RequestKind::UpdateDiskProperties}},
                  1, 1, ""},
        CleanCase{"DeleteLayoutFails", RequestKind::DeleteDriveLayout, kErrorAccessDenied,
                  {{RequestKind::Open},
                   Refused(RequestKind::DeleteDriveLayout, kErrorAccessDenied),
                   {RequestKind::Close}},
                  0, 0, "Error:5 CleanDisk(IOCTL_DISK_DELETE_DRIVE_LAYOUT) error"},
        CleanCase{"UpdatePropertiesFails", RequestKind::UpdateDiskProperties, kErrorIoDevice,
                  {{RequestKind::Open}, {RequestKind::DeleteDriveLayout},
                   Refused(RequestKind::UpdateDiskProperties, kErrorIoDevice),
                   {RequestKind::Close}},
                  1, 0, "Error:1117 CleanDisk(IOCTL_DISK_UPDATE_PROPERTIES) error"}),
    [](const ::testing::TestParamInfo<CleanCase>& info) { return info.param.name; });
// clang-format on

TEST_F(DiskHelpersTest, TouchDiskReadsSectorZeroAndCloses) {
  io_->AddSataDisk(3);
  TouchDisk(3);
  EXPECT_EQ(Requests(), (std::vector<Request>{
                            {RequestKind::Open}, {RequestKind::Read}, {RequestKind::Close}}));
  std::vector<sim::JournalEntry> journal = io_->Journal();
  // Must stop the test on a mismatch, since entries 0 and 1 are indexed below.
  ASSERT_EQ(journal.size(), 3u);
  for (const sim::JournalEntry& e : journal) EXPECT_EQ(e.target, L"\\\\.\\PhysicalDrive3");

  const sim::JournalEntry& open = journal[0];
  // Four little-endian 32-bit values of 4 bytes each, hence the offsets 0, 4 and 8; the flags at
  // offset 12 are not compared.
  ASSERT_EQ(open.raw.size(), 16u);  // access, share, creation, flags
  EXPECT_EQ(sim::GetLe32(&open.raw[0]), kGenericReadWrite);
  EXPECT_EQ(sim::GetLe32(&open.raw[4]), kShareReadWrite);
  EXPECT_EQ(sim::GetLe32(&open.raw[8]), kOpenExisting);

  const sim::JournalEntry& read = journal[1];
  EXPECT_EQ(read.lba, 0u);
  EXPECT_EQ(read.dataTransferLength, 512u);
  EXPECT_EQ(io_->OpenHandles(), 0);
}

TEST_F(DiskHelpersTest, TouchDiskIgnoresFailures) {
  io_->AddSataDisk(0);
  FailNext(RequestKind::Read, kErrorCrc);
  TouchDisk(0);
  EXPECT_EQ(Requests(), (std::vector<Request>{{RequestKind::Open},
                                              Refused(RequestKind::Read, kErrorCrc),
                                              {RequestKind::Close}}))
      << "a failed read still closes the disk";

  // Otherwise the three requests made for disk 0 would stand in front of the refused Open.
  io_->ClearJournal();
  TouchDisk(1);  // the machine has no disk 1
  EXPECT_EQ(Requests(), std::vector<Request>{Refused(RequestKind::Open, kErrorFileNotFound)})
      << "a disk that did not open was read or closed";

  io_->ClearJournal();
  // The number has to be rejected before any open is tried, because even a refused Open would be
  // in the journal.
  TouchDisk(-1);
  EXPECT_EQ(Requests(), std::vector<Request>{}) << "a negative drive number opened something";
  EXPECT_EQ(io_->OpenHandles(), 0);
}

}  // namespace
