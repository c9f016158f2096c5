// The rc map of the kind-14 recovery: for every logical AU of the failed drive, the newest AU
// record written to the target so far, kept as 16-byte entries in F temporary files
// ("rc_%d.tmp" under "rc_tmp\") reached through bounded file views that stay mapped across
// accesses. Also the 24-byte AU record the drive answers each AU read with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// RcAuRecord as the drive sends it (little-endian), up to 8 from byte 0 of an AU read's status
// sector.
constexpr uint32_t kRcAuRecordSize = 24;
constexpr uint32_t kRcRecordHeaderAt = 0;  // 64-bit: counter in bits 59:16, kind in 61:60
constexpr uint32_t kRcRecordAuAt = 8;      // logical AU number
constexpr uint32_t kRcRecordCopiedAt = 12;
constexpr uint32_t kRcRecordStatusAt = 20;
constexpr uint32_t kRcMapEntrySize = 16;   // bytes 0-15 of a record, stored unchanged
constexpr uint32_t kRcStatusEmpty = 0x92;  // the AU is erased

struct RcAuRecord {
  uint64_t header = 0;
  uint32_t logicalAu = 0;
  uint32_t copied = 0;
  uint32_t unused = 0;
  uint32_t status = 0;

  static RcAuRecord From(const uint8_t* bytes);
  uint64_t Counter() const { return (header >> 16) & ((uint64_t{1} << 44) - 1); }
  uint32_t Kind() const { return static_cast<uint32_t>(header >> 60) & 3; }
  // Read correctly and user data.
  bool Usable() const { return status == 0 && Kind() == 0; }
};

// The process-wide "RcFileCnt" the start-up read (default 32); the recovery refuses values
// outside 1..256.
void SetRcFileCountSetting(int32_t count);
int32_t RcFileCountSetting();
constexpr int32_t kRcMaxFiles = 256;

// "<temporary folder>rc_tmp\", or "<program>\Logs\rc_tmp\" without a temporary folder.
std::wstring RcMapFolder();

// What the map keeps mapped and allocated, for the engine's counters.
struct RcMapCounters {
  uint32_t views = 0;
  uint32_t peakViews = 0;
  uint64_t viewMaps = 0;   // views mapped over the run
  uint64_t bytes = 0;      // views and the engine's buffers now
  uint64_t peakBytes = 0;  // the most at any time
};

class RcMapFiles {
 public:
  // No view is larger than viewBytes; views and the buffers noted with NoteBuffers stay within
  // totalBytes together.
  struct Limits {
    uint64_t viewBytes = uint64_t{16} << 20;
    uint64_t totalBytes = uint64_t{256} << 20;
  };
  // Maps `bytes` of a mapping at `offset`; tests put their own in place to fail a view.
  using ViewMapper = void* (*)(void* mapping, uint64_t offset, size_t bytes);
  static ViewMapper SetViewMapperForTests(ViewMapper mapper);

  RcMapFiles() = default;
  ~RcMapFiles() { Close(true); }
  RcMapFiles(const RcMapFiles&) = delete;
  RcMapFiles& operator=(const RcMapFiles&) = delete;

  // Makes `files` files of `entries` entries each in folder (created; it ends in '\'), every
  // entry empty. False with the reason in error, nothing left open; the files made so far are
  // deleted unless keepOnFailure (kept for inspection, as Close keeps them).
  bool Open(const std::wstring& folder, uint32_t files, uint64_t entries, const Limits& limits,
            std::string* error, bool keepOnFailure = false);
  // Closes the views and mappings; deletes the files and the folder unless keepFiles.
  void Close(bool keepFiles);

  uint64_t EntriesPerFile() const { return entries_; }
  uint64_t Capacity() const { return entries_ * mappings_.size(); }  // logical AUs with an entry
  bool HasEntry(uint32_t logicalAu) const { return logicalAu < Capacity(); }

  // The entry of a logical AU below Capacity(); null when its view cannot be mapped, then
  // Failed() holds the reason for the rest of the run.
  uint8_t* Entry(uint32_t logicalAu);
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }

  // The engine's buffers count against the same budget.
  void NoteBuffers(uint64_t bytes);
  const RcMapCounters& Counters() const { return counters_; }
  void ResetCounters() {
    counters_ = {};
    counters_.bytes = counters_.peakBytes = buffers_;
  }

 private:
  struct View {
    uint32_t file = 0;
    uint64_t window = 0;  // index of the viewBytes-sized window in the file
    uint8_t* base = nullptr;
    uint64_t bytes = 0;
    uint64_t lastUse = 0;
  };
  uint8_t* MapWindow(uint32_t file, uint64_t window);
  void UnmapView(size_t index);
  void Note(int64_t bytes, int views);

  std::wstring folder_;
  std::vector<void*> mappings_;  // one per file; the mapping keeps its file open
  uint32_t fileCount_ = 0;
  uint64_t entries_ = 0;
  Limits limits_;
  uint32_t maxViews_ = 1;
  std::vector<View> views_;
  size_t lastView_ = 0;
  uint64_t clock_ = 0;
  uint64_t buffers_ = 0;
  std::string failure_;
  RcMapCounters counters_;
};
