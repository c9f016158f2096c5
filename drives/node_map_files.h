// The node map files of the kind 7-9 recovery: for every logical page of a failed source, the
// mapping node with the largest serial number, in files "data_%x.dat" of 12-byte records indexed
// by the page (2^26 records a file, record c of a file of capacity c a spare, 4 unused bytes at
// the end). The files are reached through views of at most 64 MiB kept across accesses, a few at
// a time, never through a view of a whole file: the program is 32-bit, and a full file is
// 805,306,384 bytes. Insertions may be queued and applied in page order (arrival order kept
// among nodes of one page), which touches each view once per queue instead of once per node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One mapping node as the loader hands it out and the map files hold it (little-endian).
struct RcNode {
  uint32_t laa = 0;  // logical page (4096 bytes) of the source
  uint32_t faa = 0;  // flash address of the page's copy
  uint32_t sn = 0;   // serial number of the copy
};
static_assert(sizeof(RcNode) == 12, "an RcNode is 12 bytes");
static_assert(offsetof(RcNode, laa) == 0 && offsetof(RcNode, faa) == 4 && offsetof(RcNode, sn) == 8,
              "RcNode offsets");

constexpr uint32_t kNodeBytes = 12;
constexpr uint32_t kRecordsPerMapFile = 1u << 26;
constexpr int kMaxMapFiles = 30;
// Views and the insertion queue together stay below 256 MiB. One view serves: the queue is
// applied, and the files are walked, in page order.
constexpr uint32_t kMapViewBytesMax = 64u << 20;
constexpr uint32_t kMapViewsKept = 1;
constexpr uint32_t kInsertQueueNodes = 8u << 20;

// What the map work cost: views mapped, at most at once, and the bytes of views and buffers.
struct MapCounters {
  uint64_t viewsMapped = 0;
  uint32_t views = 0;
  uint32_t peakViews = 0;
  uint64_t viewBytes = 0;
  uint64_t peakViewBytes = 0;
  uint64_t bufferBytes = 0;  // the queue and the buffers the engine reports
  uint64_t peakBytes = 0;    // views and buffers at once
};

class NodeMapFiles {
 public:
  NodeMapFiles();
  ~NodeMapFiles();  // unmaps and closes; deleting the files is DeleteMapFiles's
  NodeMapFiles(const NodeMapFiles&) = delete;
  NodeMapFiles& operator=(const NodeMapFiles&) = delete;

  // The folder the files go to, with its trailing separator.
  void SetFolder(const std::wstring& folder) { folder_ = folder; }
  // Smaller files, views, fewer views kept, a shorter queue: for tests and benchmarks. A view
  // holds whole records and starts on the allocation granularity (a multiple of 192 KiB).
  void SetGeometry(uint32_t recordsPerFile, uint32_t viewBytes, uint32_t viewsKept,
                   uint32_t queueNodes);
  uint32_t RecordsPerFile() const { return perFile_; }
  uint32_t ViewBytes() const { return viewBytes_; }
  std::wstring PathOf(int file) const;

  // Files needed for a source of `pages` pages (rounded up); may be above kMaxMapFiles.
  uint64_t FilesFor(uint64_t pages) const;
  // Makes the files of a source of `pages` pages anew, all zero: 1 made, 0 a file cannot be made
  // (the count and the files already made stay) or more than 30 files would be needed (then
  // none is made and the count is 0).
  int CreateMapFiles(uint64_t pages);
  // A read-write mapping of each file (the file handle closed, the mapping keeps the file): 1
  // all mapped, 0 at the first failure.
  int OpenMapFiles();
  // Stores the node at the record unless the record holds a larger serial number: 1 stored or
  // dropped, 0 refused (record above the file's capacity, file beyond the count, or no view).
  int InsertNode2RCFile(uint32_t file, uint32_t record, const RcNode& node);
  // Queues the node of its page for a later FlushInserts (applied at once when the queue is
  // full): 0 when the page lies beyond the files (logged as the direct insertion logs it) or a
  // flush failed; *failedRecord then tells the record index.
  int QueueInsert(const RcNode& node, uint32_t* failedRecord);
  // Applies the queue in page order, nodes of one page in the order they came: 1, or 0 when a
  // view failed (*failedRecord the record index).
  int FlushInserts(uint32_t* failedRecord);
  // The record through the kept views: false when no view could be mapped.
  bool ReadRecord(uint32_t file, uint32_t record, RcNode* node);
  // Unmaps every view (the mappings stay).
  void ReleaseViews();
  // Unmaps the views, closes the mappings, empties the queue; the files stay.
  void CloseAll();
  // Closes each file's mapping and deletes the file: 1, or 0 at the first failed deletion (the
  // count and the later files unchanged). The count becomes 0.
  int DeleteMapFiles();

  int32_t FileCount() const { return fileCount_; }
  uint32_t Capacity(int file) const { return capacity_[file]; }
  uint32_t NodeCount(int file) const { return nodeCount_[file]; }
  uint64_t NodeSum() const;
  bool HasMapping(int file) const;

  // Engine buffers beside the views, for the counters.
  void AddBufferBytes(int64_t delta);
  const MapCounters& Counters() const { return counters_; }
  void ResetCounters();

  // Test seam: the nth view mapped from now on (1-based) fails; 0 none.
  uint64_t failViewAt = 0;

 private:
  struct View {
    int file = -1;
    uint64_t window = 0;  // index of the window in the file
    uint8_t* base = nullptr;
    uint32_t bytes = 0;
    uint64_t lastUse = 0;
  };
  uint8_t* RecordAt(uint32_t file, uint32_t record);
  void Unmap(View& v);
  void NoteBytes();

  std::wstring folder_;
  uint32_t perFile_ = kRecordsPerMapFile;
  uint32_t viewBytes_ = 0;
  uint32_t viewsKept_ = kMapViewsKept;
  uint32_t queueNodes_ = kInsertQueueNodes;
  int32_t fileCount_ = 0;
  uint32_t nodeCount_[kMaxMapFiles] = {};
  uint32_t capacity_[kMaxMapFiles] = {};
  uint64_t fileBytes_[kMaxMapFiles] = {};
  void* maps_[kMaxMapFiles] = {};  // the invalid handle value when there is none
  std::vector<View> views_;
  uint64_t useClock_ = 0;
  std::vector<RcNode> queue_;
  MapCounters counters_;
};
