/*
 * Gives each test its own folder under the system's temporary path and tells the simulated machine
 * that the program lives there. SetUp must run before ExeDir or LogDir are useful, since it fills
 * the path both return. The static helpers share no state and take full paths, so a test can
 * prepare and inspect the real files.
 */
#include "tests/drives/drive_services_fixture.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "drivelib/text_format.h"
#include "drives/run_log.h"
#include "drives/trace_log.h"

void DriveServicesTest::SetUp() {
  static unsigned counter = 0;
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(n, 0u);
  wchar_t name[64];
  // The process id keeps test programs running side by side apart, the counter the tests within
  // one: the second test of process 4711 gets "drives_test_4711_2\".
  FormatWide(name, 64, L"drives_test_%lu_%u\\", static_cast<unsigned long>(GetCurrentProcessId()),
             ++counter);
  exeDir_ = std::wstring(temp) + name;
  // Process ids are reused, so a folder from an earlier run may still be here, and
  // CreateDirectoryW fails on an existing one.
  std::filesystem::remove_all(exeDir_);
  ASSERT_TRUE(CreateDirectoryW(exeDir_.c_str(), nullptr)) << GetLastError();

  io_->SetModulePath(exeDir_ + L"SSD Tovik.exe");
  io_->SetNow({2024, 3, 5, 7, 8, 9}, 1700000000);
}

void DriveServicesTest::TearDown() {
  // Comes before the removal, as Windows normally refuses to delete a file that is still open.
  CloseRunLog();
  SetTraceLevel(0);
  // With an error code remove_all reports failure without throwing, so a leftover file does not
  // fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(exeDir_, ignored);
}

std::string DriveServicesTest::ReadBytes(const std::wstring& path) {
  std::string bytes;
  // A file that cannot be opened reads as empty; use Exists to tell the two apart.
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, got);
    fclose(f);
  }
  return bytes;
}

std::string DriveServicesTest::ReadText(const std::wstring& path) {
  std::string text;
  if (FILE* f = _wfopen(path.c_str(), L"rt")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    fclose(f);
  }
  return text;
}

void DriveServicesTest::WriteBytes(const std::wstring& path, const std::string& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

void DriveServicesTest::SetFileSize(const std::wstring& path, uint64_t size) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  // The end of the file is set at the current position, so the move comes first; a smaller size
  // cuts the file.
  EXPECT_TRUE(SetFilePointerEx(f, to, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(f));
  CloseHandle(f);
}

uint64_t DriveServicesTest::FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void DriveServicesTest::MakeLogDir() const {
  // An existing folder fails the check too, so call this once, before anything else creates the
  // folder.
  ASSERT_TRUE(CreateDirectoryW(LogDir().c_str(), nullptr)) << GetLastError();
}

bool DriveServicesTest::Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> DriveServicesTest::Names(const std::wstring& folder,
                                                   const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  // The two are simply joined, so the folder needs its trailing backslash.
  HANDLE search = FindFirstFileW((folder + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  // The search order depends on the file system; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}
