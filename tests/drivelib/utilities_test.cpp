// The library's developer utilities: debug lines, whole-file reads and writes, and the system
// helpers (versions, resources, the bisected visit, WOW64, PE sections).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivelib/debug_output.h"
#include "drivelib/system_helpers.h"
#include "drivelib/whole_file.h"
#include "platform/system_library.h"
#include "sim/machine.h"

namespace {

// ---- debug output ----

TEST(DebugOutput, PrintTagsFormatsAndCutsTheLine) {
  // Debug lines are collected by the simulated machine, which has to be in place before the first
  // print, since the test reads them back from it.
  sim::ScopedMachine machine;
  DebugPrint(L"disk %d: %s", 3, L"ready");
  // Far longer than a line may be. The tag "[drivelib] " takes 11 characters, so of the 3000 only
  // 1012 fit into the 1023 that are kept.
  std::wstring longText(3000, L'x');
  DebugPrint(L"%s", longText.c_str());
  std::vector<std::string> lines = machine->DebugLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[drivelib] disk 3: ready");
  EXPECT_EQ(lines[1].size(), 1023u);  // cut to the 1024-character buffer, terminated
  EXPECT_EQ(lines[1].substr(0, 12), "[drivelib] x");
}

// The dump puts the label in brackets and then writes two hex digits and a space for each byte, so
// a line that has bytes ends in a space.
TEST(DebugOutput, HexDumpOfBytes) {
  sim::ScopedMachine machine;
  const uint8_t two[] = {0x01, 0xAB};
  DebugHexDump(L"L", two, 2);
  // A null pointer goes with a length of 0: the label is still printed, with nothing after the
  // equals sign.
  DebugHexDump(L"empty", nullptr, 0);
  std::vector<uint8_t> big(5000, 0x5A);  // 3 characters a byte: more than the line holds
  DebugHexDump(L"big", big.data(), static_cast<uint32_t>(big.size()));
  std::vector<std::string> lines = machine->DebugLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[L]=01 AB ");
  EXPECT_EQ(lines[1], "[empty]=");
  // The label "[big]=" takes 6 characters, and the other 10233 are exactly 3411 bytes at 3
  // characters each, so the cut falls between two bytes. The whole dump would need 15006.
  EXPECT_EQ(lines[2].size(), 10239u);
  EXPECT_EQ(lines[2].substr(0, 12), "[big]=5A 5A ");
}

// ---- whole files ----

class WholeFileTest : public ::testing::Test {
 protected:
  // The file shared by the tests of this fixture. SetUp deletes what an earlier run may have left,
  // so each test starts with the file missing, which the append test relies on.
  std::wstring path_;
  void SetUp() override {
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    path_ = std::wstring(folder) + L"drivelib_whole_file_test.bin";
    DeleteFileW(path_.c_str());
  }
  void TearDown() override { DeleteFileW(path_.c_str()); }
  // Reads in two calls: a count of 0 with no buffer gives the size, then a second call fetches
  // that many bytes. The parentheses make the first result the length of the vector. A missing
  // file and an empty one both come back as an empty vector.
  std::vector<uint8_t> Contents() {
    std::vector<uint8_t> all(ReadWholeFile(path_.c_str(), 0, nullptr));
    if (!all.empty()) {
      EXPECT_EQ(ReadWholeFile(path_.c_str(), static_cast<uint32_t>(all.size()), all.data()),
                all.size());
    }
    return all;
  }
};

TEST_F(WholeFileTest, ReadGivesTheSizeOrTheBytes) {
  std::vector<uint8_t> data(5000);
  // The factor 13 is odd, so the pattern repeats only after 256 bytes and a read from the wrong
  // offset shows in the 64 bytes compared below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(WriteWholeFile(path_.c_str(), GENERIC_WRITE, data.data(), 5000), 1);
  EXPECT_EQ(ReadWholeFile(path_.c_str(), 0, nullptr), 5000u);
  // Filled with 0xEE to catch a read past the count: byte 64 of the file is 64 * 13 = 832, or 0x40
  // in eight bits, so one byte too many would change part[64].
  std::vector<uint8_t> part(100, 0xEE);
  EXPECT_EQ(ReadWholeFile(path_.c_str(), 64, part.data()), 64u);
  EXPECT_EQ(std::vector<uint8_t>(part.begin(), part.begin() + 64),
            std::vector<uint8_t>(data.begin(), data.begin() + 64));
  EXPECT_EQ(part[64], 0xEE);
  std::vector<uint8_t> more(8000);
  EXPECT_EQ(ReadWholeFile(path_.c_str(), 8000, more.data()), 5000u);  // a short read
  EXPECT_EQ(ReadWholeFile((path_ + L".missing").c_str(), 0, nullptr), 0u);
  // A null path gives 0 as a missing file does, so a caller can't tell either from an empty file
  // by the result.
  EXPECT_EQ(ReadWholeFile(nullptr, 0, nullptr), 0u);
}

TEST_F(WholeFileTest, WriteCreatesReplacesOrAppends) {
  const uint8_t a[] = {'a', 'b', 'c'};
  const uint8_t b[] = {'d', 'e'};
  // Append on a missing file creates it.
  ASSERT_EQ(WriteWholeFile(path_.c_str(), FILE_APPEND_DATA, a, 3), 1);
  EXPECT_EQ(Contents(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  ASSERT_EQ(WriteWholeFile(path_.c_str(), FILE_APPEND_DATA, b, 2), 1);
  EXPECT_EQ(Contents(), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  // The write right replaces the contents.
  ASSERT_EQ(WriteWholeFile(path_.c_str(), GENERIC_WRITE, b, 2), 1);
  // The new contents are shorter than the old five bytes. Without truncation the file would read
  // d, e, c, d, e.
  EXPECT_EQ(Contents(), (std::vector<uint8_t>{'d', 'e'}));
  // Any other access is refused and leaves the file alone.
  for (uint32_t access : {uint32_t{GENERIC_READ}, uint32_t{GENERIC_WRITE | FILE_APPEND_DATA},
                          uint32_t{FILE_WRITE_DATA}, uint32_t{0}}) {
    // The combined value GENERIC_WRITE | FILE_APPEND_DATA is among those refused, so the access is
    // taken as one whole value and not tested bit by bit.
    SCOPED_TRACE(access);
    EXPECT_EQ(WriteWholeFile(path_.c_str(), access, a, 3), 0);
    EXPECT_EQ(Contents(), (std::vector<uint8_t>{'d', 'e'}));
  }
}

TEST_F(WholeFileTest, WriteThatCannotOpenOrIsShortFails) {
  const uint8_t a[] = {'a'};
  // The path runs through folders that don't exist, so the open itself fails.
  EXPECT_EQ(WriteWholeFile((path_ + L"\\no\\such\\folder").c_str(), GENERIC_WRITE, a, 1), 0);
  EXPECT_EQ(WriteWholeFile(path_.c_str(), GENERIC_WRITE, nullptr, 1), 0);
  // The file is opened unshared: while another handle holds it, nothing is written.
  ASSERT_EQ(WriteWholeFile(path_.c_str(), GENERIC_WRITE, a, 1), 1);
  // This handle shares reading and writing, so the refusal below comes from the writer, which asks
  // for the file unshared.
  HANDLE held = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteWholeFile(path_.c_str(), FILE_APPEND_DATA, a, 1), 0);
  // Closed before the contents are read and before TearDown: the handle doesn't share deletion, so
  // DeleteFileW would fail while it is open.
  CloseHandle(held);
  EXPECT_EQ(Contents(), (std::vector<uint8_t>{'a'}));
}

// A device I/O whose writes stop short: the write reports failure.
TEST_F(WholeFileTest, ShortWriteIsAFailure) {
  // Stands in for the system's device I/O. File calls go on to the real one, with a write
  // shortened on the way, and the calls this test doesn't need do nothing or report failure.
  class ShortWrites final : public platform::DeviceIo {
   public:
    // Bound when the object is built, which is before it is installed, so forwarded calls reach
    // the real device I/O and not this object again.
    platform::DeviceIo& next = platform::SystemDeviceIo();
    platform::Handle Open(const wchar_t* p, uint32_t a, uint32_t s, uint32_t c,
                          uint32_t f) override {
      return next.Open(p, a, s, c, f);
    }
    bool Close(platform::Handle h) override { return next.Close(h); }
    bool Control(platform::Handle, uint32_t, void*, uint32_t, void*, uint32_t, uint32_t*) override {
      return false;
    }
    bool Read(platform::Handle h, void* b, uint32_t n, uint32_t* d) override {
      return next.Read(h, b, n, d);
    }
    bool Write(platform::Handle h, const void* b, uint32_t n, uint32_t* d) override {
      // A 4-byte request writes 3 and the call can still succeed, so only the count in d shows the
      // shortfall. A single byte passes whole, since one less would be an empty write.
      return next.Write(h, b, n > 1 ? n - 1 : n, d);  // one byte short
    }
    bool Seek(platform::Handle h, int64_t d, int64_t* p, uint32_t m) override {
      return next.Seek(h, d, p, m);
    }
    void Sleep(uint32_t) override {}
    platform::LocalTime Now() override { return {}; }
    int64_t UnixTime() override { return 0; }
    void DebugOutput(const char*) override {}
    void DebugOutput(const wchar_t*) override {}
    void ModulePath(wchar_t* p, uint32_t c) override { next.ModulePath(p, c); }
    bool VolumeNameOfMountPoint(const wchar_t*, wchar_t*, uint32_t) override { return false; }
    bool DeleteMountPoint(const wchar_t*) override { return false; }
    bool SetMountPoint(const wchar_t*, const wchar_t*) override { return false; }
  } shortWrites;
  // The installed object is global state and shortWrites lives on this stack frame. The previous
  // one is put back before the checks, so no outcome leaves a dangling pointer installed.
  platform::DeviceIo* previous = platform::InstallDeviceIo(&shortWrites);
  const uint8_t data[] = {1, 2, 3, 4};
  int result = WriteWholeFile(path_.c_str(), GENERIC_WRITE, data, 4);
  platform::InstallDeviceIo(previous);
  EXPECT_EQ(result, 0);
  // The failure isn't undone: the three bytes that were written stay in the file.
  EXPECT_EQ(ReadWholeFile(path_.c_str(), 0, nullptr), 3u);
}

// ---- versions and resources ----

std::wstring ProgramPath() {
  // The zeroed buffer makes the result an empty string if the call fails. A null module means the
  // running program.
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

TEST(SystemHelpers, VersionTextsOfTheTestProgram) {
  std::unique_ptr<char[]> file = GetFileVersionText(ProgramPath().c_str());
  ASSERT_NE(file, nullptr);
  // The expected numbers come from this program's own version record. Three of them lie above
  // 32767, so a part read as a signed 16-bit value would print as negative.
  EXPECT_STREQ(file.get(), "65535.65534.4660.65533");
  std::unique_ptr<char[]> module = GetModuleVersionText(GetModuleHandleW(nullptr));
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(module.get(), "65535.65534.4660.65533");
}

TEST(SystemHelpers, NoVersionTextWithoutAVersionRecord) {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  std::wstring plain = std::wstring(folder) + L"drivelib_no_version.txt";
  const char text[] = "no version here";
  ASSERT_EQ(WriteWholeFile(plain.c_str(), GENERIC_WRITE, text, sizeof text), 1);
  EXPECT_EQ(GetFileVersionText(plain.c_str()), nullptr);
  DeleteFileW(plain.c_str());
  EXPECT_EQ(GetFileVersionText((plain + L".missing").c_str()), nullptr);
  EXPECT_EQ(GetFileVersionText(L""), nullptr);
  EXPECT_EQ(GetFileVersionText(nullptr), nullptr);
  EXPECT_EQ(GetModuleVersionText(nullptr), nullptr);
}

TEST(SystemHelpers, SystemLibrariesComeFromTheSystemFolder) {
  wchar_t system[MAX_PATH];
  // The length excludes the terminator, so comparing n characters below tests whether the loaded
  // path begins with the system folder. The comparison ignores case, as Windows paths do.
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  platform::SystemLibrary version(L"version.dll");
  ASSERT_TRUE(version);
  wchar_t loaded[MAX_PATH] = {};
  GetModuleFileNameW(static_cast<HMODULE>(version.Get()), loaded, MAX_PATH);
  EXPECT_EQ(_wcsnicmp(loaded, system, n), 0) << "loaded from " << loaded;
  EXPECT_NE(version.Function<void*>("VerQueryValueW"), nullptr);
  EXPECT_EQ(version.Function<void*>("NoSuchFunction"), nullptr);
  platform::SystemLibrary missing(L"no_such_library_here.dll");
  EXPECT_FALSE(missing);
}

TEST(SystemHelpers, ResourceCopyOfTheVersionRecord) {
  uint32_t size = 0;
  // Type 16 is the version resource type and 1 its identifier; a null module means the running
  // program.
  std::unique_ptr<uint8_t[]> copy = LoadResourceCopy(nullptr, MAKEINTRESOURCEW(16), 1, &size);
  ASSERT_NE(copy, nullptr);
  ASSERT_GT(size, 40u);
  // VS_VERSIONINFO: length, value length, type, then the key.
  EXPECT_EQ(copy[0] | copy[1] << 8, static_cast<int>(size));
  // The key follows three 16-bit words, hence offset 6, and its 15 characters take 30 bytes.
  EXPECT_EQ(std::memcmp(copy.get() + 6, L"VS_VERSION_INFO", 30), 0);
  // A value that can't be a leftover of the earlier success: the failed load has to set the size
  // to 0 itself.
  size = 77;
  EXPECT_EQ(LoadResourceCopy(nullptr, MAKEINTRESOURCEW(16), 99, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

// ---- bisected visits ----

struct Visits {
  std::vector<uint32_t> order;
  size_t stopAt = 0;  // the call (1-based) that sets the stop flag; 0: none
  size_t zeroAt = 0;  // the call that returns 0
};

// The number of indexes recorded so far is the number of the current call. It is at least 1 here,
// so a stopAt or zeroAt of 0 never matches. The two pointers differ, which shows a swap of
// argument and userData. The 7 stands for any nonzero result.
int Record(uint32_t index, int* stop, void* argument, void* userData) {
  auto* v = static_cast<Visits*>(argument);
  EXPECT_EQ(userData, &v->order);
  v->order.push_back(index);
  if (v->order.size() == v->stopAt) *stop = 1;
  return v->order.size() == v->zeroAt ? 0 : 7;
}

// The ends come first, then items near the middle, then ever finer steps: for ten items 0 and 9,
// then 4 and 5, then 2 and 7, then 1, 3, 6 and 8.
TEST(VisitBisected, OrderOfSmallRanges) {
  const struct {
    uint32_t n;
    std::vector<uint32_t> order;
  } rows[] = {
      {10, {0, 9, 4, 5, 2, 7, 1, 3, 6, 8}}, {1, {0}}, {2, {0, 1}}, {3, {0, 2, 1}}, {0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    Visits v;
    int result = VisitBisected(row.n, Record, &v, &v.order);
    EXPECT_EQ(v.order, row.order);
    // The visit hands on the callback's 7; with no items there is no call and the result is 0.
    EXPECT_EQ(result, row.n ? 7 : 0);
  }
  EXPECT_EQ(VisitBisected(10, nullptr, nullptr, nullptr), 0);
}

TEST(VisitBisected, EveryItemOnceForEveryCount) {
  for (uint32_t n = 1; n <= 3000; ++n) {
    Visits v;
    ASSERT_EQ(VisitBisected(n, Record, &v, &v.order), 7) << n;
    std::vector<int> seen(n, 0);
    for (uint32_t i : v.order) {
      // Checked before the index is used, because an item out of range would write past the end of
      // seen.
      ASSERT_LT(i, n) << n;
      ++seen[i];
    }
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << "n " << n << ", item " << i;
  }
}

// The call that raises the flag or returns 0 is the last one, and its item counts as visited. The
// two endings differ in the result: the flag keeps the callback's 7, a zero return gives 0.
TEST(VisitBisected, StopFlagOrZeroEndsTheVisits) {
  const struct {
    const char* name;
    size_t stopAt, zeroAt;
    std::vector<uint32_t> order;
    int result;
  } rows[] = {
      {"stop at the third call", 3, 0, {0, 9, 4}, 7},
      {"stop at the first call", 1, 0, {0}, 7},
      {"zero at the fourth call", 0, 4, {0, 9, 4, 5}, 0},
      {"zero at the first call", 0, 1, {0}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Visits v;
    v.stopAt = row.stopAt;
    v.zeroAt = row.zeroAt;
    EXPECT_EQ(VisitBisected(10, Record, &v, &v.order), row.result);
    EXPECT_EQ(v.order, row.order);
  }
}

// ---- WOW64 and sections ----

TEST(SystemHelpers, Wow64OnlyForA32BitProgram) {
  // A 64-bit program can't run under WOW64, so the system is asked only in a 32-bit build and the
  // expectation otherwise stays FALSE.
  BOOL expected = FALSE;
  if (sizeof(void*) == 4) IsWow64Process(GetCurrentProcess(), &expected);
  EXPECT_EQ(IsWow64(), expected != FALSE);
}

TEST(SystemHelpers, CodeSectionOfTheProgram) {
  uint32_t size = 0;
  auto* text = static_cast<uint8_t*>(FindPeSection(nullptr, ".text", &size));
  ASSERT_NE(text, nullptr);
  ASSERT_GT(size, 0u);
  // This test's own code lies in it.
  auto* here = reinterpret_cast<uint8_t*>(reinterpret_cast<void*>(&Record));
  EXPECT_GE(here, text);
  EXPECT_LT(here, text + size);
  // The section starts past the module's base address, where the headers lie.
  EXPECT_GT(text, reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr)));

  // Set to a nonzero value so that the check after the failed search proves the size was cleared.
  size = 5;
  EXPECT_EQ(FindPeSection(nullptr, ".tex", &size), nullptr);  // names compare whole
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(FindPeSection(nullptr, ".nosuch", &size), nullptr);
  // A module of the system's: kernel32 has a code section too.
  EXPECT_NE(FindPeSection(GetModuleHandleW(L"kernel32.dll"), ".text", &size), nullptr);
}

}  // namespace
