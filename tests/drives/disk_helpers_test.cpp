#include "drives/disk_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "drives/run_log.h"
#include "tests/drives/drive_services_fake.h"

namespace {

constexpr uint32_t kGenericReadWrite = 0xC0000000;
constexpr uint32_t kShareReadWrite = 3;
constexpr uint32_t kOpenExisting = 3;

class DiskHelpersTest : public DriveServicesTest {
 protected:
  platform::UniqueHandle OpenFakeDisk() {
    return platform::UniqueHandle(platform::OpenDevice(L"\\\\.\\PhysicalDrive1", kGenericReadWrite,
                                                       kShareReadWrite, kOpenExisting));
  }
  // The run log's lines after the banner.
  std::string LoggedLines() {
    CloseRunLog();
    std::vector<std::wstring> logs = Names(LogDir(), L"*.log");
    if (logs.size() != 1) return "<no single run log>";
    std::string text = ReadText(LogDir() + logs[0]);
    size_t second = text.find('\n', text.find('\n') + 1);
    return text.substr(second + 1);
  }
};

struct CleanCase {
  const char* name;
  uint32_t failCode;
  uint32_t error;
  std::vector<uint32_t> sent;
  const char* logged;
};

class CleanDiskTest : public DiskHelpersTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanDiskTest, ReportsTheFirstFailureAndClosesTheHandleOnce) {
  const CleanCase& c = GetParam();
  io_->failControlCode = c.failCode;
  io_->failControlError = c.error;
  OpenRunLog();
  {
    platform::UniqueHandle disk = OpenFakeDisk();
    ASSERT_TRUE(disk.Valid());
    platform::Handle raw = disk.Get();

    EXPECT_EQ(CleanDisk(disk), c.error);
    EXPECT_EQ(io_->controls, c.sent);
    if (c.error) {
      EXPECT_FALSE(disk.Valid()) << "the caller still holds the closed handle";
      EXPECT_EQ(io_->closes, 1);
    } else {
      EXPECT_TRUE(io_->IsOpen(raw));
      EXPECT_EQ(io_->closes, 0);
    }
  }  // the caller's handle goes out of scope: a second close fails the fake
  EXPECT_EQ(io_->closes, 1);
  EXPECT_EQ(LoggedLines(), c.logged);
}

// One row per case.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, CleanDiskTest,
    ::testing::Values(
        CleanCase{"BothSucceed", 0, 0,
                  {FakeDriveIo::kDeleteDriveLayout, FakeDriveIo::kUpdateProperties}, ""},
        CleanCase{"DeleteLayoutFails", FakeDriveIo::kDeleteDriveLayout, 5,
                  {FakeDriveIo::kDeleteDriveLayout},
                  "Error:5 CleanDisk(IOCTL_DISK_DELETE_DRIVE_LAYOUT) error"},
        CleanCase{"UpdatePropertiesFails", FakeDriveIo::kUpdateProperties, 1117,
                  {FakeDriveIo::kDeleteDriveLayout, FakeDriveIo::kUpdateProperties},
                  "Error:1117 CleanDisk(IOCTL_DISK_UPDATE_PROPERTIES) error"}),
    [](const ::testing::TestParamInfo<CleanCase>& info) { return info.param.name; });
// clang-format on

TEST_F(DiskHelpersTest, TouchDiskReadsSectorZeroAndCloses) {
  TouchDisk(3);
  ASSERT_EQ(io_->opens.size(), 1u);
  const FakeDriveIo::OpenCall& open = io_->opens[0];
  EXPECT_EQ(open.path, L"\\\\.\\PhysicalDrive3");
  EXPECT_EQ(open.access, kGenericReadWrite);
  EXPECT_EQ(open.share, kShareReadWrite);
  EXPECT_EQ(open.creation, kOpenExisting);
  EXPECT_EQ(io_->readSizes, std::vector<uint32_t>{512});
  EXPECT_EQ(io_->closes, 1);
}

TEST_F(DiskHelpersTest, TouchDiskIgnoresFailures) {
  io_->failRead = true;
  TouchDisk(0);
  EXPECT_EQ(io_->readSizes.size(), 1u);
  EXPECT_EQ(io_->closes, 1) << "a failed read still closes the disk";

  io_->failOpen = true;
  TouchDisk(1);
  EXPECT_EQ(io_->opens.size(), 2u);
  EXPECT_EQ(io_->readSizes.size(), 1u) << "read on a disk that did not open";

  TouchDisk(-1);
  EXPECT_EQ(io_->opens.size(), 2u) << "a negative drive number opened something";
}

}  // namespace
