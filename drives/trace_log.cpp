#include "drives/trace_log.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>

#include "drivelib/text_format.h"
#include "drives/program_paths.h"
#include "platform/device_io.h"

namespace {

constexpr size_t kLineCapacity = 512;       // 511 characters and the terminator
constexpr uint64_t kFileLimit = 0x4000000;  // past 64 MiB a trace file takes no more lines

std::atomic<uint8_t> g_traceLevel{0};
// Guards the file number and the append, so lines of different threads never interleave.
std::mutex g_traceLock;
int g_traceFileNumber = 0;

// A plain file opened with Win32 directly (log files bypass the device seam); closed once.
class TraceFile {
 public:
  explicit TraceFile(HANDLE h) : h_(h) {}
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile() { Close(); }
  void Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }
  void Reopen(HANDLE h) {
    Close();
    h_ = h;
  }
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

HANDLE OpenTraceFile(const std::wstring& folder, int number, DWORD creation) {
  wchar_t name[32];
  FormatWide(name, 32, L"\\Trace%d.txt", number);
  return CreateFileW((folder + name).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Called with g_traceLock held. Every failure drops the line.
void AppendToTraceFile(const char* line, size_t length) {
  std::wstring folder = GetExeDir() + L"Logs";
  CreateDirectoryW(folder.c_str(), nullptr);  // an existing folder is fine
  TraceFile file(OpenTraceFile(folder, g_traceFileNumber, OPEN_ALWAYS));
  if (!file.Valid()) return;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.Get(), &size)) return;
  if (static_cast<uint64_t>(size.QuadPart) > kFileLimit) {
    ++g_traceFileNumber;
    file.Close();
    // A next file that exists already is not appended to by this line; the next line opens it.
    file.Reopen(OpenTraceFile(folder, g_traceFileNumber, CREATE_NEW));
    if (!file.Valid()) return;
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file.Get(), zero, nullptr, FILE_END)) return;
  DWORD written = 0;
  WriteFile(file.Get(), line, static_cast<DWORD>(length), &written, nullptr);
  SetEndOfFile(file.Get());
}

}  // namespace

void SetTraceLevel(uint8_t level) { g_traceLevel.store(level); }

uint8_t TraceLevel() { return g_traceLevel.load(); }

void TraceLog(const char* format, ...) {
  uint8_t level = g_traceLevel.load();
  if (level == 0 || !format) return;

  platform::LocalTime now = platform::Io().Now();
  char line[kLineCapacity];
  size_t length = FormatText(line, sizeof line, "[%02d/%d/%d %d:%d:%d]", now.year, now.month,
                             now.day, now.hour, now.minute, now.second);
  va_list args;
  va_start(args, format);
  length += FormatTextV(line + length, sizeof line - length, format, args);
  va_end(args);

  std::lock_guard<std::mutex> hold(g_traceLock);
  platform::Io().DebugOutput(line);
  if (level >= 2) AppendToTraceFile(line, length);
}
