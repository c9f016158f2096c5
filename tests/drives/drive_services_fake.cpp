/*
 * Stands between the drive services and the system: a path with the physical drive prefix gets a
 * made-up handle and scripted answers, while other files and handles go to the real device I/O.
 * everOpened_ keeps a handle after its close and openDisks_ does not, and that difference is how a
 * request on a closed disk is told from one on a system handle. The fixture installs the fake in
 * SetUp, with a fresh temporary folder as the program's folder, and TearDown puts the previous
 * device I/O back.
 */
#include "tests/drives/drive_services_fake.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>

#include "drivelib/text_format.h"
#include "drives/run_log.h"
#include "drives/trace_log.h"

namespace {
constexpr wchar_t kDiskPrefix[] = L"\\\\.\\PhysicalDrive";
constexpr uint32_t kSectorSize = 512;
}  // namespace

// Returns a copy made under the lock, so the caller can go through it while other threads add
// lines.
std::vector<std::string> FakeDriveIo::DebugLines() {
  std::lock_guard<std::mutex> hold(lock_);
  return debugLines_;
}

bool FakeDriveIo::IsOpen(platform::Handle h) {
  std::lock_guard<std::mutex> hold(lock_);
  return openDisks_.count(h) != 0;
}

// Takes no lock itself: Close, Control and Read call it with lock_ held, and a std::mutex cannot
// be locked twice by one thread.
bool FakeDriveIo::IsFake(platform::Handle h) const { return everOpened_.count(h) != 0; }

platform::Handle FakeDriveIo::Open(const wchar_t* path, uint32_t access, uint32_t share,
                                   uint32_t creation, uint32_t flags) {
  if (std::wcsncmp(path, kDiskPrefix, std::wcslen(kDiskPrefix)) != 0) {
    return platform::SystemDeviceIo().Open(path, access, share, creation, flags);
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Recorded before failOpen is looked at, so a refused attempt is listed too.
  opens.push_back({path, access, share, creation});
  if (failOpen) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return platform::kInvalidHandle;
  }
  platform::Handle h = reinterpret_cast<platform::Handle>(nextDisk_);
  // The counter only moves forward, so a closed handle's value is not given to a later disk and
  // stale use stays detectable.
  nextDisk_ += 4;
  openDisks_.insert(h);
  everOpened_.insert(h);
  return h;
}

bool FakeDriveIo::Close(platform::Handle h) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!IsFake(h)) {
    // Released first, so real I/O does not hold up threads that need the fake's state.
    hold.unlock();
    return platform::SystemDeviceIo().Close(h);
  }
  // The handle is known to be a fake one here, so nothing to erase means it was closed before.
  // Such a close is not added to closes.
  if (openDisks_.erase(h) == 0) {
    ADD_FAILURE() << "fake disk handle closed twice";
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  ++closes;
  return true;
}

bool FakeDriveIo::Control(platform::Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
                          uint32_t outSize, uint32_t* returned) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!IsFake(h)) {
    hold.unlock();
    return platform::SystemDeviceIo().Control(h, code, in, inSize, out, outSize, returned);
  }
  // Set before the checks, so refusals report zero bytes as well; the two accepted controls return
  // no data either.
  if (returned) *returned = 0;
  if (openDisks_.count(h) == 0) {
    ADD_FAILURE() << "control 0x" << std::hex << code << " on a closed fake disk";
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  controls.push_back(code);
  // Comes before the scripted failure, so failControlCode has an effect for these two codes only.
  if (code != kDeleteDriveLayout && code != kUpdateProperties) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  if (code == failControlCode) {
    SetLastError(failControlError);
    return false;
  }
  return true;
}

bool FakeDriveIo::Read(platform::Handle h, void* buffer, uint32_t size, uint32_t* done) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!IsFake(h)) {
    hold.unlock();
    return platform::SystemDeviceIo().Read(h, buffer, size, done);
  }
  if (done) *done = 0;
  if (openDisks_.count(h) == 0) {
    ADD_FAILURE() << "read on a closed fake disk";
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  readSizes.push_back(size);
  // Tested before the size, so a scripted failure gives ERROR_CRC even for a size that would be
  // refused anyway.
  if (failRead) {
    SetLastError(ERROR_CRC);
    return false;
  }
  if (size != kSectorSize) {  // the fake disk only serves whole single sectors
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::fill_n(static_cast<uint8_t*>(buffer), size, uint8_t{0xA5});
  if (done) *done = size;
  return true;
}

bool FakeDriveIo::Write(platform::Handle h, const void* buffer, uint32_t size, uint32_t* done) {
  if (IsFake(h)) {
    ADD_FAILURE() << "unexpected write to a fake disk";
    return false;
  }
  return platform::SystemDeviceIo().Write(h, buffer, size, done);
}

bool FakeDriveIo::Seek(platform::Handle h, int64_t distance, int64_t* newPosition,
                       uint32_t method) {
  if (IsFake(h)) {
    ADD_FAILURE() << "unexpected seek on a fake disk";
    return false;
  }
  return platform::SystemDeviceIo().Seek(h, distance, newPosition, method);
}

void FakeDriveIo::DebugOutput(const char* text) {
  std::lock_guard<std::mutex> hold(lock_);
  debugLines_.emplace_back(text);
}

void FakeDriveIo::DebugOutput(const wchar_t* text) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string narrow;
  // Keeps the low byte of each character, which is exact for ASCII text.
  for (const wchar_t* c = text; *c; ++c) narrow += static_cast<char>(*c);
  debugLines_.push_back(narrow);
}

void FakeDriveIo::ModulePath(wchar_t* path, uint32_t capacity) {
  // With no room even for the terminator nothing is written; capacity - 1 would wrap to a huge
  // value. A capacity of 4 gives three characters and the terminator.
  if (capacity == 0) return;
  size_t n = std::min<size_t>(modulePath.size(), capacity - 1);
  std::wmemcpy(path, modulePath.c_str(), n);
  path[n] = L'\0';
}

bool FakeDriveIo::VolumeNameOfMountPoint(const wchar_t* mountPoint, wchar_t* name,
                                         uint32_t capacity) {
  // Passed on because it merely asks. The two calls below would change the mount points of the
  // real machine, so they fail the test instead.
  return platform::SystemDeviceIo().VolumeNameOfMountPoint(mountPoint, name, capacity);
}

bool FakeDriveIo::DeleteMountPoint(const wchar_t*) {
  ADD_FAILURE() << "a drive-service test must not delete mount points";
  return false;
}

bool FakeDriveIo::SetMountPoint(const wchar_t*, const wchar_t*) {
  ADD_FAILURE() << "a drive-service test must not set mount points";
  return false;
}

void DriveServicesTest::SetUp() {
  // Counts the tests within the process. Together with the process id it keeps folders apart, even
  // when several test programs run at once.
  static unsigned counter = 0;
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(n, 0u);
  wchar_t name[64];
  FormatWide(name, 64, L"drives_test_%lu_%u\\", static_cast<unsigned long>(GetCurrentProcessId()),
             ++counter);
  exeDir_ = std::wstring(temp) + name;
  // A leftover folder of the same name would make the CreateDirectoryW below fail.
  std::filesystem::remove_all(exeDir_);
  ASSERT_TRUE(CreateDirectoryW(exeDir_.c_str(), nullptr)) << GetLastError();

  io_ = std::make_unique<FakeDriveIo>();
  io_->modulePath = exeDir_ + L"SSD Tovik.exe";
  previous_ = platform::InstallDeviceIo(io_.get());
}

void DriveServicesTest::TearDown() {
  // The log is closed while the fake is still installed and before the folder is removed, since an
  // open file can block its deletion.
  CloseRunLog();
  SetTraceLevel(0);
  platform::InstallDeviceIo(previous_);
  std::error_code ignored;
  // This overload reports through the error code, so a failed removal does not throw out of
  // TearDown.
  std::filesystem::remove_all(exeDir_, ignored);
}

// Binary mode keeps CR LF as stored. A file that cannot be opened gives an empty string, just like
// an empty file.
std::string DriveServicesTest::ReadBytes(const std::wstring& path) {
  std::string bytes;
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
  // Text mode turns CR LF into LF, so expected texts can be written with a plain \n.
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
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

// Creates the file if needed and otherwise keeps its contents up to the new size. Moving the end
// mark makes a big file without writing its data.
void DriveServicesTest::SetFileSize(const std::wstring& path, uint64_t size) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  EXPECT_TRUE(SetFilePointerEx(f, to, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(f));
  CloseHandle(f);
}

uint64_t DriveServicesTest::FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // The size comes in two halves: high 1 and low 0 make 4,294,967,296. A missing file gives 0, the
  // same as an empty one.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void DriveServicesTest::MakeLogDir() const {
  ASSERT_TRUE(CreateDirectoryW(LogDir().c_str(), nullptr)) << GetLastError();
}

bool DriveServicesTest::Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> DriveServicesTest::Names(const std::wstring& folder,
                                                   const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  // The search order depends on the file system, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}
