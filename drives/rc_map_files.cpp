#include "drives/rc_map_files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "drivelib/byte_order.h"
#include "drivelib/text_format.h"
#include "drives/program_paths.h"
#include "drives/text_helpers.h"

namespace {

constexpr int32_t kDefaultRcFileCount = 32;
// Views start on the system's allocation granularity.
constexpr uint64_t kViewAlignment = 64 * 1024;

std::atomic<int32_t> g_rcFileCount{kDefaultRcFileCount};

void* SystemMapView(void* mapping, uint64_t offset, size_t bytes) {
  // The offset is passed in two halves, 0x100010000 as 1 and 0x10000.
  return MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, static_cast<DWORD>(offset >> 32),
                       static_cast<DWORD>(offset), bytes);
}
RcMapFiles::ViewMapper g_mapView = SystemMapView;

std::wstring FileName(const std::wstring& folder, uint32_t i) {
  wchar_t name[MAX_PATH + 32];
  FormatWide(name, std::size(name), L"%src_%d.tmp", folder.c_str(), static_cast<int>(i));
  return name;
}

std::string Text(const char* format, const std::wstring& path, DWORD error) {
  char text[600];
  FormatText(text, sizeof text, format, AnsiText(path).c_str(), static_cast<int>(error));
  return text;
}

}  // namespace

RcAuRecord RcAuRecord::From(const uint8_t* bytes) {
  RcAuRecord r;
  r.header = GetLe64(bytes + kRcRecordHeaderAt);
  r.logicalAu = GetLe32(bytes + kRcRecordAuAt);
  r.copied = GetLe32(bytes + kRcRecordCopiedAt);
  r.unused = GetLe32(bytes + 16);
  r.status = GetLe32(bytes + kRcRecordStatusAt);
  return r;
}

void SetRcFileCountSetting(int32_t count) { g_rcFileCount.store(count, std::memory_order_relaxed); }
int32_t RcFileCountSetting() { return g_rcFileCount.load(std::memory_order_relaxed); }

std::wstring RcMapFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH, temp);
  std::wstring folder;
  // GetTempPathW gives 0 on failure and the needed size when the buffer is too small. The fallback
  // folder is created here because Open creates just the last level.
  if (length == 0 || length > MAX_PATH) {
    folder = GetLogDir();
    CreateDirectoryW(folder.c_str(), nullptr);  // an existing folder is fine
  } else {
    folder = temp;
    if (folder.back() != L'\\') folder += L'\\';
  }
  return folder + L"rc_tmp\\";
}

RcMapFiles::ViewMapper RcMapFiles::SetViewMapperForTests(ViewMapper mapper) {
  ViewMapper old = g_mapView;
  g_mapView = mapper ? mapper : SystemMapView;
  return old;
}

bool RcMapFiles::Open(const std::wstring& folder, uint32_t files, uint64_t entries,
                      const Limits& limits, std::string* error, bool keepOnFailure) {
  Close(true);
  folder_ = folder;
  fileCount_ = files;
  entries_ = entries;
  limits_ = limits;
  limits_.viewBytes = std::max(kViewAlignment, limits.viewBytes / kViewAlignment * kViewAlignment);
  NoteBuffers(buffers_);
  CreateDirectoryW(folder.c_str(), nullptr);  // an existing folder is fine
  const uint64_t fileBytes = entries * kRcMapEntrySize;
  auto fail = [&](std::string text) {
    *error = std::move(text);
    Close(keepOnFailure);
    return false;
  };
  for (uint32_t i = 0; i < files; ++i) {
    const std::wstring path = FileName(folder, i);
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return fail(Text("OpenRcFile()->Open %s error, errcode=%d.", path, GetLastError()));
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(fileBytes);
    if (!SetFilePointerEx(file, size, nullptr, FILE_BEGIN)) {
      const DWORD e = GetLastError();
      CloseHandle(file);
      return fail(Text("OpenRcFile()->SetFilePointerEx(%s) error, errcode=%d.", path, e));
    }
    if (!SetEndOfFile(file)) {
      const DWORD e = GetLastError();
      CloseHandle(file);
      return fail(Text("OpenRcFile()->SetEndOfFile %s error, errcode=%d.", path, e));
    }
    HANDLE mapping =
        CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(fileBytes >> 32),
                           static_cast<DWORD>(fileBytes), nullptr);
    const DWORD e = GetLastError();
    CloseHandle(file);
    if (!mapping) {
      char text[100];
      FormatText(text, sizeof text, "OpenRcFile()->CreateFileMapping error, errcode=%d.",
                 static_cast<int>(e));
      return fail(text);
    }
    mappings_.push_back(mapping);
  }
  // Each file once through a view, as every access will reach it (the first window only: a
  // whole file may not fit the address space).
  for (uint32_t i = 0; i < files; ++i) {
    const size_t bytes = static_cast<size_t>(std::min(fileBytes, limits_.viewBytes));
    void* view = g_mapView(mappings_[i], 0, bytes);
    if (!view) {
      char text[100];
      FormatText(text, sizeof text, "OpenRcFile()->MapViewOfFile error, errcode=%d.",
                 static_cast<int>(GetLastError()));
      return fail(text);
    }
    UnmapViewOfFile(view);
  }
  return true;
}

// Views go before mappings and mappings before files, because Windows will not delete a file that
// is still mapped. The counters and buffers_ keep their values.
void RcMapFiles::Close(bool keepFiles) {
  while (!views_.empty()) UnmapView(views_.size() - 1);
  for (void* mapping : mappings_) CloseHandle(mapping);
  mappings_.clear();
  if (!keepFiles && !folder_.empty()) {
    for (uint32_t i = 0; i < fileCount_; ++i) {
      const std::wstring path = FileName(folder_, i);
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        DeleteFileW(path.c_str());
    }
    RemoveDirectoryW(folder_.c_str());  // only when empty
  }
  folder_.clear();
  fileCount_ = 0;
  entries_ = 0;
  failure_.clear();
}

void RcMapFiles::Note(int64_t bytes, int views) {
  counters_.bytes = static_cast<uint64_t>(static_cast<int64_t>(counters_.bytes) + bytes);
  counters_.views = static_cast<uint32_t>(static_cast<int>(counters_.views) + views);
  counters_.peakBytes = std::max(counters_.peakBytes, counters_.bytes);
  counters_.peakViews = std::max(counters_.peakViews, counters_.views);
}

// Replaces the caller's buffer size rather than adding to it, then gives the views what is left of
// the total. With 256 MiB in total, 56 MiB of buffers and 64 MiB views, 200 MiB remain and three
// views fit. One view is allowed even when nothing is left. Surplus views go from the front of the
// list, not by last use.
void RcMapFiles::NoteBuffers(uint64_t bytes) {
  Note(static_cast<int64_t>(bytes) - static_cast<int64_t>(buffers_), 0);
  buffers_ = bytes;
  const uint64_t room = limits_.totalBytes > buffers_ ? limits_.totalBytes - buffers_ : 0;
  maxViews_ = static_cast<uint32_t>(std::max<uint64_t>(1, room / limits_.viewBytes));
  while (views_.size() > maxViews_) UnmapView(0);
}

void RcMapFiles::UnmapView(size_t index) {
  const View v = views_[index];
  UnmapViewOfFile(v.base);
  views_.erase(views_.begin() + static_cast<ptrdiff_t>(index));
  // The erase shifts later views down, so the old index may name another view; Entry compares file
  // and window before using it, which makes 0 a harmless reset.
  lastView_ = 0;
  Note(-static_cast<int64_t>(v.bytes), -1);
}

uint8_t* RcMapFiles::MapWindow(uint32_t file, uint64_t window) {
  // Evicting before mapping keeps the view count within maxViews_, which NoteBuffers holds at 1 or
  // more. If the mapping then fails, the evicted view is gone too.
  if (views_.size() >= maxViews_) {
    size_t oldest = 0;
    for (size_t i = 1; i < views_.size(); ++i)
      if (views_[i].lastUse < views_[oldest].lastUse) oldest = i;
    UnmapView(oldest);
  }
  const uint64_t fileBytes = entries_ * kRcMapEntrySize;
  const uint64_t offset = window * limits_.viewBytes;
  // The last window is cut at the file's end, since a view cannot reach past the mapping.
  const uint64_t bytes = std::min(limits_.viewBytes, fileBytes - offset);
  void* base = g_mapView(mappings_[file], offset, static_cast<size_t>(bytes));
  if (!base) {
    char text[120];
    FormatText(text, sizeof text, "MapViewOfFile(rc_%d.tmp) error, errcode=%d.",
               static_cast<int>(file), static_cast<int>(GetLastError()));
    failure_ = text;
    return nullptr;
  }
  views_.push_back({file, window, static_cast<uint8_t*>(base), bytes, ++clock_});
  lastView_ = views_.size() - 1;
  ++counters_.viewMaps;
  Note(static_cast<int64_t>(bytes), 1);
  return views_.back().base;
}

// Null without an entry or after a failure. The pointer lasts until its view is unmapped, which an
// Entry for another window, a NoteBuffers or a Close may do.
uint8_t* RcMapFiles::Entry(uint32_t logicalAu) {
  if (Failed() || !HasEntry(logicalAu)) return nullptr;
  // With 1000 entries a file, AU 2500 is slot 500 of file 2. With 64 KiB views, byte offset 200000
  // lies in window 3 at byte 3392.
  const uint32_t file = static_cast<uint32_t>(logicalAu / entries_);
  const uint64_t offset = (logicalAu % entries_) * kRcMapEntrySize;
  const uint64_t window = offset / limits_.viewBytes;
  const uint64_t within = offset % limits_.viewBytes;
  if (lastView_ < views_.size()) {
    View& v = views_[lastView_];
    if (v.file == file && v.window == window) {
      v.lastUse = ++clock_;
      return v.base + within;
    }
  }
  for (size_t i = 0; i < views_.size(); ++i) {
    if (views_[i].file == file && views_[i].window == window) {
      views_[i].lastUse = ++clock_;
      lastView_ = i;
      return views_[i].base + within;
    }
  }
  uint8_t* base = MapWindow(file, window);
  return base ? base + within : nullptr;
}
