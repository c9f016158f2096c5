// Whether a path lies on a disk, by the drive letters of the disk's volumes: what keeps a copy
// off the disk of the running system, the program's folder and the temporary folder.
#include <gtest/gtest.h>

#include <string>

#include "drives/disk_helpers.h"
#include "drives/disk_records.h"

namespace {

TEST(DiskHoldsPath, ByTheDriveLetterOfOneOfItsVolumes) {
  VolumeRecord system, data;
  system.driveLetter = L'C';
  data.driveLetter = L'e';
  DiskRecord disk;
  disk.volumes[0] = &system;
  disk.volumes[3] = &data;  // a gap before it: every slot is looked at
  struct Row {
    const wchar_t* path;
    bool held;
  };
  const Row rows[] = {
      {L"C:\\Windows", true}, {L"c:\\Program Files\\Tool\\", true},
      {L"E:\\Temp\\", true},  {L"\\\\?\\C:\\Users\\me\\AppData\\Local\\Temp\\", true},
      {L"D:\\Temp\\", false}, {L"\\\\server\\share\\tool\\", false},
      {L"C", false},          {L"", false},
      {nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path ? std::string(row.path, row.path + wcslen(row.path)) : "null");
    EXPECT_EQ(DiskHoldsPath(disk, row.path), row.held);
  }
  EXPECT_FALSE(DiskHoldsPath(DiskRecord{}, L"C:\\Windows"));  // a disk without volumes
}

}  // namespace
