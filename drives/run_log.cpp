#include "drives/run_log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "drivelib/text_format.h"
#include "drives/program_paths.h"
#include "platform/device_io.h"

namespace {

constexpr uint32_t kLevelMask = 0x3FE;
constexpr uint64_t kReuseBelow = 0x100000;  // a log of 1 MiB or more is left alone
constexpr wchar_t kVersionText[] = L"6.0.8.1";

// Guards the stream and the error flag: whole lines from every thread, and a close that cannot
// race a write.
std::mutex g_logLock;
FILE* g_log = nullptr;
int g_logError = 0;

// The first "*.log" of the folder, in the directory search's order, that is below 1 MiB.
std::wstring FindReusableLog(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::wstring();
  std::wstring path;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // The whole 64-bit size: a file of 4 GiB and a few bytes is not small.
    uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    if (size < kReuseBelow) {
      path = folder + found.cFileName;
      break;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return path;
}

FILE* OpenLogFile(const std::wstring& folder) {
  std::wstring reuse = FindReusableLog(folder);
  if (!reuse.empty()) return _wfopen(reuse.c_str(), L"a+");
  wchar_t name[64];
  // The log names carry the start time as a 32-bit number of seconds.
  long seconds = static_cast<long>(static_cast<int32_t>(platform::Io().UnixTime()));
  FormatWide(name, 64, L"SSD Tovik-%ld.log", seconds);
  return _wfopen((folder + name).c_str(), L"w");
}

}  // namespace

void OpenRunLog() {
  std::wstring folder = GetLogDir();
  CreateDirectoryW(folder.c_str(), nullptr);  // an existing folder is fine
  FILE* log = OpenLogFile(folder);
  {
    std::lock_guard<std::mutex> hold(g_logLock);
    if (g_log) fclose(g_log);
    g_log = log;
    g_logError = 0;
  }
  if (!log) return;

  platform::LocalTime now = platform::Io().Now();
  char started[32];
  FormatText(started, sizeof started, "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
             now.hour, now.minute, now.second);
  LogMessage(LOG_DETAIL, "*********************SSD Tovik-%s***********************\n", started);
  LogMessage(LOG_DETAIL, "verison:%S\n", kVersionText);
}

int LogMessage(uint32_t level, const char* format, ...) {
  if ((level & kLevelMask) == 0 || !format) return 0;

  // Sized by the C runtime's own counter, so a long line (a hex dump) is written whole.
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int needed = _vscprintf(format, measure);
  va_end(measure);
  std::vector<char> text(needed > 0 ? static_cast<size_t>(needed) + 1 : 1);
  size_t length = needed > 0 ? FormatTextV(text.data(), text.size(), format, args) : 0;
  va_end(args);

  std::lock_guard<std::mutex> hold(g_logLock);
  if (!g_log) return 0;
  int result = static_cast<int>(length);
  if (needed < 0 || fwrite(text.data(), 1, length, g_log) != length) result = -1;
  if (fflush(g_log) != 0) result = -1;
  if (result < 0) g_logError = 1;
  return result;
}

int CloseRunLog() {
  std::lock_guard<std::mutex> hold(g_logLock);
  if (g_log) {
    if (fclose(g_log) != 0) g_logError = 1;
    g_log = nullptr;
  }
  return g_logError;
}

int DumpDebugBlock(const uint8_t* block) {
  if (!block) return 0;
  std::wstring folder = GetLogDir();
  CreateDirectoryW(folder.c_str(), nullptr);
  HANDLE file = CreateFileW((folder + L"dbg.dat").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  BOOL ok = WriteFile(file, block, static_cast<DWORD>(kDebugBlockSize), &written, nullptr);
  CloseHandle(file);
  return ok && written == kDebugBlockSize ? 1 : 0;
}

void FormatWideText(wchar_t* out, size_t capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatWideV(out, capacity, format, args);
  va_end(args);
}
