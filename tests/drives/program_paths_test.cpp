/*
 * Derives the executable's folder and the log folder from a simulated module path.
 */
#include "drives/program_paths.h"

#include <gtest/gtest.h>

#include "tests/drives/drive_services_fixture.h"

namespace {

using ProgramPathsTest = DriveServicesTest;

TEST_F(ProgramPathsTest, FoldersEndWithABackslash) {
  io_->SetModulePath(L"C:\\Program Files\\SSD Tovik\\SSD Tovik.exe");
  EXPECT_EQ(GetExeDir(), L"C:\\Program Files\\SSD Tovik\\");
  EXPECT_EQ(GetLogDir(), L"C:\\Program Files\\SSD Tovik\\Logs\\");

  // A bare file name has no folder part, so the result is empty, not a lone backslash.
  io_->SetModulePath(L"SSD Tovik.exe");
  EXPECT_EQ(GetExeDir(), L"");
}

}  // namespace
