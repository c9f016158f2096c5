#include "drives/node_map_files.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "drives/run_log.h"

namespace {

// A view starts on the allocation granularity and holds whole records: its size is a multiple
// of both 64 KiB and 12 bytes.
constexpr uint32_t kViewStep = 3 * 65536;
// 64 MiB is no multiple of 192 KiB: 67,108,864 / 196,608 gives 341 whole steps, so a view has
// 67,043,328 bytes, or 5,586,944 records.
constexpr uint32_t kDefaultViewBytes = kMapViewBytesMax / kViewStep * kViewStep;
static_assert(kDefaultViewBytes % kNodeBytes == 0 && kDefaultViewBytes % 65536 == 0,
              "a view holds whole records and starts on the allocation granularity");
// Twelve bytes a record, the spare record, four unused bytes.
uint64_t FileBytesFor(uint32_t capacity) { return uint64_t{kNodeBytes} * (capacity + 1ull) + 4; }

uint32_t Le32(const uint8_t* b) {
  return b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
void PutLe32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// CreateFileMappingW reports failure with null while an empty place in maps_ holds the invalid
// handle value, so both count as no mapping.
bool NoMap(void* h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

}  // namespace

NodeMapFiles::NodeMapFiles() : viewBytes_(kDefaultViewBytes) {
  for (void*& m : maps_) m = INVALID_HANDLE_VALUE;
}

NodeMapFiles::~NodeMapFiles() { CloseAll(); }

// The view size is rounded down to whole steps and kept within one step and the default: 1,048,576
// becomes 983,040, and 0 becomes 196,608. Set it before files are made or views mapped, since kept
// views are found by a window index of the old size and pages are split by perFile_.
void NodeMapFiles::SetGeometry(uint32_t recordsPerFile, uint32_t viewBytes, uint32_t viewsKept,
                               uint32_t queueNodes) {
  perFile_ = std::max<uint32_t>(recordsPerFile, 1);
  viewBytes_ =
      std::clamp<uint32_t>(viewBytes / kViewStep * kViewStep, kViewStep, kDefaultViewBytes);
  viewsKept_ = std::max<uint32_t>(viewsKept, 1);
  queueNodes_ = std::max<uint32_t>(queueNodes, 1);
}

std::wstring NodeMapFiles::PathOf(int file) const {
  wchar_t name[32];
  swprintf(name, 32, L"data_%x.dat", static_cast<unsigned>(file));
  return folder_ + name;
}

uint64_t NodeMapFiles::FilesFor(uint64_t pages) const { return (pages + perFile_ - 1) / perFile_; }

int NodeMapFiles::CreateMapFiles(uint64_t pages) {
  const uint64_t files = FilesFor(pages);
  if (files > kMaxMapFiles) {
    fileCount_ = 0;
    return 0;
  }
  // The count is set before any file exists, so that after a failure halfway DeleteMapFiles still
  // goes over the files already made.
  fileCount_ = static_cast<int32_t>(files);
  for (int i = 0; i < fileCount_; ++i) {
    const uint64_t rest = pages - uint64_t{perFile_} * i;
    // Only the last file can be shorter: 250 pages at 100 records a file give capacities of 100,
    // 100 and 50.
    const uint32_t c = rest < perFile_ ? static_cast<uint32_t>(rest) : perFile_;
    HANDLE f = CreateFileW(PathOf(i).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    capacity_[i] = c;
    nodeCount_[i] = 0;
    fileBytes_[i] = FileBytesFor(c);
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(fileBytes_[i]);
    const bool sized = SetFilePointerEx(f, size, nullptr, FILE_BEGIN) && SetEndOfFile(f);
    CloseHandle(f);
    if (!sized) return 0;
  }
  return 1;
}

int NodeMapFiles::OpenMapFiles() {
  for (int i = 0; i < fileCount_; ++i) {
    HANDLE f = CreateFileW(PathOf(i).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    // Sizes of 0 make the mapping cover the whole file; address space is taken only later, by the
    // views.
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    CloseHandle(f);
    if (!m) return 0;
    maps_[i] = m;
  }
  return 1;
}

bool NodeMapFiles::HasMapping(int file) const {
  return file >= 0 && file < kMaxMapFiles && !NoMap(maps_[file]);
}

void NodeMapFiles::Unmap(View& v) {
  if (!v.base) return;
  UnmapViewOfFile(v.base);
  counters_.views -= 1;
  counters_.viewBytes -= v.bytes;
  // A null base marks the slot as free for RecordAt and makes a second Unmap do nothing.
  v = View{};
}

void NodeMapFiles::NoteBytes() {
  counters_.peakViews = std::max(counters_.peakViews, counters_.views);
  counters_.peakViewBytes = std::max(counters_.peakViewBytes, counters_.viewBytes);
  counters_.peakBytes = std::max(counters_.peakBytes, counters_.viewBytes + counters_.bufferBytes);
}

void NodeMapFiles::AddBufferBytes(int64_t delta) {
  counters_.bufferBytes =
      static_cast<uint64_t>(static_cast<int64_t>(counters_.bufferBytes) + delta);
  NoteBytes();
}

void NodeMapFiles::ResetCounters() {
  counters_.viewsMapped = 0;
  // Views and buffers still held stay counted, so the peaks restart from the present level, not
  // from zero.
  counters_.peakViews = counters_.views;
  counters_.peakViewBytes = counters_.viewBytes;
  counters_.peakBytes = counters_.viewBytes + counters_.bufferBytes;
}

// Finds the record's window and maps it if no kept view has it. With the default view, record
// 6,000,000 starts at byte 72,000,000, which is window 1, 4,956,672 bytes in. The pointer holds
// only until its view is unmapped, which the next call may do.
uint8_t* NodeMapFiles::RecordAt(uint32_t file, uint32_t record) {
  const uint64_t at = uint64_t{kNodeBytes} * record;
  const uint64_t window = at / viewBytes_;
  ++useClock_;
  for (View& v : views_)
    if (v.base && v.file == static_cast<int>(file) && v.window == window) {
      v.lastUse = useClock_;
      return v.base + (at - window * viewBytes_);
    }
  if (!HasMapping(static_cast<int>(file))) return nullptr;
  // The view used longest ago makes room.
  if (views_.size() < viewsKept_) views_.resize(viewsKept_);
  // A free slot is taken at once; otherwise the smallest lastUse wins.
  View* slot = &views_[0];
  for (View& v : views_) {
    if (!v.base) {
      slot = &v;
      break;
    }
    if (v.lastUse < slot->lastUse) slot = &v;
  }
  // The old view goes before the new one is mapped, so its address space is free again and the
  // number of views stays within the slots.
  Unmap(*slot);
  const uint64_t offset = window * viewBytes_;
  // The last window ends with the file: a full file of 805,306,384 bytes leaves 786,448 for window
  // 12.
  const uint32_t bytes =
      static_cast<uint32_t>(std::min<uint64_t>(viewBytes_, fileBytes_[file] - offset));
  // Counted before the attempt, so that failViewAt can name this very view; a failed attempt
  // counts too.
  ++counters_.viewsMapped;
  void* base = nullptr;
  if (failViewAt == 0 || counters_.viewsMapped != failViewAt)
    base = MapViewOfFile(maps_[file], FILE_MAP_READ | FILE_MAP_WRITE,
                         static_cast<DWORD>(offset >> 32), static_cast<DWORD>(offset), bytes);
  if (!base) return nullptr;
  *slot = View{static_cast<int>(file), window, static_cast<uint8_t*>(base), bytes, useClock_};
  counters_.views += 1;
  counters_.viewBytes += bytes;
  NoteBytes();
  return slot->base + (at - offset);
}

int NodeMapFiles::InsertNode2RCFile(uint32_t file, uint32_t record, const RcNode& node) {
  // A record equal to the capacity passes, because each file has one spare record after its last
  // page.
  if (file >= static_cast<uint32_t>(fileCount_) || record > capacity_[file]) {
    LogMessage(LOG_INFO, "FileIdx >= m_FileCnt || FileInsrtNode >= m_hRcFileNodeCnt_All");
    return 0;
  }
  uint8_t* r = RecordAt(file, record);
  if (!r) return 0;
  // A fresh record is all zero, so its serial number 0 lets any first node in. An equal number
  // replaces the stored node, which is why FlushInserts must keep arrival order.
  if (node.sn >= Le32(r + 8)) {
    PutLe32(r, node.laa);
    PutLe32(r + 4, node.faa);
    PutLe32(r + 8, node.sn);
    // Counts stores, not distinct pages: a page written twice adds 2 to NodeSum.
    ++nodeCount_[file];
  }
  return 1;
}

int NodeMapFiles::QueueInsert(const RcNode& node, uint32_t* failedRecord) {
  // With 2^26 records a file, page 67,108,870 goes to file 1, record 6.
  const uint32_t file = node.laa / perFile_, record = node.laa % perFile_;
  // The range is checked as the node comes, so that the failure names it as it would unqueued.
  if (file >= static_cast<uint32_t>(fileCount_) || record > capacity_[file]) {
    LogMessage(LOG_INFO, "FileIdx >= m_FileCnt || FileInsrtNode >= m_hRcFileNodeCnt_All");
    if (failedRecord) *failedRecord = record;
    return 0;
  }
  // No capacity means a first use or a queue given back by CloseAll. The default of 8,388,608
  // nodes needs 96 MiB in one block; each refusal halves it, and a refusal for a single node is
  // passed on to the caller.
  if (queue_.capacity() == 0) {
    // In a 32-bit process so long a block may not be free: a shorter queue only costs time.
    for (uint32_t n = queueNodes_; queue_.capacity() == 0; n = std::max<uint32_t>(n / 2, 1)) {
      try {
        queue_.reserve(n);
      } catch (const std::bad_alloc&) {
        if (n == 1) throw;
      }
    }
    AddBufferBytes(static_cast<int64_t>(queue_.capacity() * sizeof(RcNode)));
  }
  queue_.push_back(node);
  // Flushing at full capacity keeps push_back from ever growing the block; clear leaves the
  // capacity for the next round.
  if (queue_.size() >= queue_.capacity()) return FlushInserts(failedRecord);
  return 1;
}

int NodeMapFiles::FlushInserts(uint32_t* failedRecord) {
  // Page order; a stable sort keeps the later of two nodes of one page later, so that an equal
  // serial number still goes to it. The sort borrows a buffer of half the queue, counted while
  // it is held.
  const int64_t sortBytes = static_cast<int64_t>((queue_.size() + 1) / 2 * sizeof(RcNode));
  AddBufferBytes(sortBytes);
  std::stable_sort(queue_.begin(), queue_.end(),
                   [](const RcNode& a, const RcNode& b) { return a.laa < b.laa; });
  AddBufferBytes(-sortBytes);
  for (const RcNode& n : queue_) {
    if (!InsertNode2RCFile(n.laa / perFile_, n.laa % perFile_, n)) {
      if (failedRecord) *failedRecord = n.laa % perFile_;
      queue_.clear();
      return 0;
    }
  }
  queue_.clear();
  return 1;
}

// A page that never got a node reads as three zeros with a true result; nodes still queued are not
// seen.
bool NodeMapFiles::ReadRecord(uint32_t file, uint32_t record, RcNode* node) {
  if (file >= static_cast<uint32_t>(fileCount_) || record > capacity_[file]) return false;
  const uint8_t* r = RecordAt(file, record);
  if (!r) return false;
  node->laa = Le32(r);
  node->faa = Le32(r + 4);
  node->sn = Le32(r + 8);
  return true;
}

void NodeMapFiles::ReleaseViews() {
  for (View& v : views_) Unmap(v);
}

void NodeMapFiles::CloseAll() {
  ReleaseViews();
  for (void*& m : maps_) {
    if (!NoMap(m)) CloseHandle(m);
    m = INVALID_HANDLE_VALUE;
  }
  // The bytes are taken off while the capacity is still known; the swap then frees the block,
  // which clear would keep. Nodes still queued are lost.
  if (queue_.capacity()) AddBufferBytes(-static_cast<int64_t>(queue_.capacity() * sizeof(RcNode)));
  std::vector<RcNode>().swap(queue_);
}

int NodeMapFiles::DeleteMapFiles() {
  // Windows refuses to delete a file that still has a mapped view or an open mapping, so both go
  // first.
  ReleaseViews();
  queue_.clear();
  for (int i = 0; i < fileCount_; ++i) {
    if (!NoMap(maps_[i])) {
      CloseHandle(maps_[i]);
      maps_[i] = INVALID_HANDLE_VALUE;
      nodeCount_[i] = capacity_[i] = 0;
    }
    // A missing file is no failure: creation may have stopped before it, or an earlier call that
    // failed later may have deleted it.
    if (!DeleteFileW(PathOf(i).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return 0;
  }
  fileCount_ = 0;
  return 1;
}

uint64_t NodeMapFiles::NodeSum() const {
  uint64_t sum = 0;
  for (int i = 0; i < fileCount_; ++i) sum += nodeCount_[i];
  return sum;
}
