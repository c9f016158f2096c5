// The node-map recovery of the kind 7-9 command set: the target cleaned and tested, the source's
// loader loaded and the source checked, the mapping nodes of every block gathered into the node
// map files ("Build Meta.."), then every logical page of the source read by its flash address in
// batches and written to the target at 8 sectors a page ("Data Recovery..").
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/recovery_reads.h"
#include "drivelib/sector_io.h"
#include "drives/disk_helpers.h"
#include "drives/message_boxes.h"
#include "drives/private_cmd_7716.h"
#include "drives/program_paths.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"
#include "platform/device_io.h"
#include "platform/unique_handle.h"

namespace {

// Rebuilds a drive's logical contents from its flash. DataRecover opens both drives, tests the
// target and starts the loader; BuildNodeMap then files the nodes by LAA in mapFiles_, and
// DataPhase walks those files in record order. Its batches go through GetRcDataBuffer to be read,
// RestoreLaaOrder to be put back in logical order and WriteRcDataBuffer to be written, while runs
// of empty records go to WriteZeroPages. One work buffer serves all the steps in turn, so nothing
// in it outlives the step that filled it. Long steps look at running_ to stop early, and failures
// leave their reason in errorText_.
constexpr uint8_t kProgressRc = 3;
constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kSectorsPerPage = 8;
// Room for a full batch of 100 pages, 409600 bytes; the sub-information head and the node buffers
// are read into the same memory and are smaller.
constexpr uint32_t kWorkBytes = 100 * kPageBytes;
constexpr uint32_t kBatchNodes = 100;
// FAAs asked for in one flash read. The answer is a head page and then the pages, so 10 FAAs bring
// back 11 * 4096 = 45056 bytes.
constexpr uint32_t kGroupNodes = 10;
// The largest single write to the target: 128 sectors, 16 pages, 65536 bytes. A batch of 100 pages
// goes out as six such writes and one of 4 pages.
constexpr uint32_t kChunkSectors = 128;
constexpr uint32_t kChunkPages = kChunkSectors / kSectorsPerPage;
constexpr uint32_t kChunkBytes = kChunkSectors * 512;
constexpr uint32_t kSelfTestSectors = 8;
constexpr uint8_t kSelfTestByte = 0x51;

// The sub-information head: status, block count, the block list from byte 8.
constexpr uint32_t kSubInfoBytes = 4096;
constexpr size_t kBlockCountAt = 2, kBlockListAt = 8;
constexpr uint32_t kBlockListEnd = 0x55AA;
constexpr uint32_t kMaxBlocks = (kSubInfoBytes - kBlockListAt) / 4;  // 1022
// A node buffer: status, last flag, the next page, the slot count, the slots from byte 12.
constexpr uint32_t kNodeBufferBytes = 32768;
constexpr size_t kLastFlagAt = 1, kNextPageAt = 8, kSlotCountAt = 10, kSlotsAt = 12;
constexpr uint32_t kMaxSlots = (kNodeBufferBytes - kSlotsAt) / kNodeBytes;  // 2729
constexpr uint8_t kMayBeIncomplete = 0x11;
// A slot with these three words ends the slots of its buffer, even if the slot count promises
// more.
constexpr uint32_t kEndSlot[3] = {0x55AA55AA, 0xAA55AA55, 0x55AA55AA};
// Slots with an LAA above this value are passed over and never reach the map files.
constexpr uint32_t kSkipLaaAbove = 0xFFFFFFF0;
static_assert(kMaxBlocks == 1022 && kMaxSlots == 2729, "the answers' room");

// The answer to a flash read: status, FAA count, the states from byte 8, the pages from 4096.
constexpr size_t kFaaCountAt = 1, kStatesAt = 8;

constexpr wchar_t kIncomplete[] = L"The Recovery Data May Incomplete!";

// For short messages: the text and its terminator have to fit in 260 wide characters.
std::wstring Format(const wchar_t* format, ...) {
  wchar_t text[260];
  va_list args;
  va_start(args, format);
  vswprintf(text, 260, format, args);
  va_end(args);
  return text;
}

// The target at 8 sectors a page: from 2^32 on the library sends 16-byte CDBs (48-bit commands
// in ATA mode), never an address cut to its low 32 bits.
int WriteTarget(DeviceRef* dev, uint64_t lba, void* data, uint16_t count) {
  return WriteSectorsDev64(dev, lba, data, count);
}
int ReadTarget(DeviceRef* dev, uint64_t lba, void* data, uint16_t count) {
  return ReadSectorsDev64(dev, lba, data, count);
}

// An all-zero record means that no copy of the page was found. A node of LAA 0 still counts as
// filled as long as its FAA or SN is not zero.
bool Empty(const RcNode& n) { return n.laa == 0 && n.faa == 0 && n.sn == 0; }

// Reads 12 bytes at p, three little-endian words in the order LAA, FAA, SN; the caller makes sure
// they are inside the buffer.
RcNode NodeAt(const uint8_t* p) { return RcNode{GetLe32(p), GetLe32(p + 4), GetLe32(p + 8)}; }

// Quicksort in place with the last node as pivot. FAAs 5, 9, 3, 7 become 5, 3, 7, 9 after one
// pass: 7 is in its final place, the left part is sorted by recursion and the right part by the
// next turn of the loop. Both bounds are inclusive, and an empty range (last below first) does
// nothing. Nodes with equal FAAs may change places.
void SortNodesByFaa(RcNode* nodes, int first, int last) {
  while (first < last) {
    const uint32_t pivot = nodes[last].faa;
    int i = first;
    for (int j = first; j < last; ++j)
      if (nodes[j].faa <= pivot) std::swap(nodes[i++], nodes[j]);
    std::swap(nodes[i], nodes[last]);
    SortNodesByFaa(nodes, first, i - 1);
    first = i + 1;
  }
}

// The batch itself stays in LAA order, because RestoreLaaOrder and WriteRcDataBuffer still need
// it. The caller must have given sorted room for n nodes; nothing here grows it.
void CopyAndSortNodes(uint32_t n, const RcNode* batch, RcNode* sorted) {
  std::copy(batch, batch + n, sorted);
  SortNodesByFaa(sorted, 0, static_cast<int>(n) - 1);
}

// The pages, read in FAA order, put in the batch's LAA order in place.
void RestoreLaaOrder(uint32_t n, uint8_t* pages, const RcNode* batch, const RcNode* sorted,
                     std::vector<uint8_t>& scratch) {
  // The pages are gathered in a second buffer first: moving them directly within pages would
  // overwrite some that are still to be copied.
  scratch.resize(size_t{n} * kPageBytes);
  for (uint32_t k = 0; k < n; ++k) {
    // Finds where the page of batch[k] was read. Batch FAAs 70, 20, 50 were read as 20, 50, 70, so
    // the pages are taken from places 2, 0, 1. The search always ends on a match because sorted
    // holds the same nodes as batch; two nodes with one FAA both take the first match, which is
    // the same flash page.
    uint32_t at = 0;
    while (at < n && sorted[at].faa != batch[k].faa) ++at;
    std::memcpy(&scratch[size_t{k} * kPageBytes], pages + size_t{at} * kPageBytes, kPageBytes);
  }
  std::memcpy(pages, scratch.data(), size_t{n} * kPageBytes);
}

bool MakeDumpFile(const std::wstring& path, FILE** file) {
  // A run that failed here before left the file open.
  if (*file) std::fclose(*file);
  *file = nullptr;
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  std::fclose(f);
  *file = _wfopen(path.c_str(), L"a+b");
  return *file != nullptr;
}

}  // namespace

void CPrivateCMD7716::ReportRcStatus(const std::wstring& text) {
  if (window_ && !text.empty()) window_->SetRecoveryStatusText(text);
}

void CPrivateCMD7716::ResetRcProgress() {
  if (window_) window_->SetProgressRange(kProgressRc, 0, 100);
}

void CPrivateCMD7716::ShowIncompleteWarning(const wchar_t* text) {
  ShowOwnerlessBox(text, L"warning", MB_OK | MB_ICONWARNING, 1033);
}

int32_t CPrivateCMD7716::DataRecover(const wchar_t* entryPath, const wchar_t* entryName,
                                     const DiskRecord& source, const DiskRecord& target, uint32_t,
                                     ProgressTarget* window) {
  window_ = window;
  int value = 0;
  settings_.GetInt(L"Config.Dbglog", false, 0, value);
  dbglog_ = value;
  running_.store(1);
  pagesBeyond_ = badCopies_ = 0;
  auto release = [this](const std::wstring& text) {
    if (!text.empty()) errorText_ = text;
    ReleaseRcResources();
    return 0;
  };
  // One disk as both would overwrite the source with its own pages before they are read.
  if (source.driveNumber == target.driveNumber)
    return release(L"SrcDisk and TgtDisk are the same disk!");

  // The map files and dumps live in "Logs\" beside the program: not on the disk overwritten.
  const std::wstring logs = GetExeDir() + L"Logs\\";
  if (DiskHoldsPath(target, logs.c_str())) return release(L"TgtDisk holds the map folder!");
  if (!MakeDumpFile(logs + L"data_buffer.dat", &nodeDump_) ||
      !MakeDumpFile(logs + L"FAANode_buffer.dat", &faaDump_))
    return 0;

  // An auto-detect leaves the source open; the run opens it anew.
  CloseDiskHandles();
  auto open = [](int number) {
    const std::wstring path = L"\\\\.\\physicaldrive" + std::to_wstring(number);
    return platform::OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  };
  const platform::Handle s = open(source.driveNumber);
  if (platform::IsNoHandle(s)) return release(L"Open source disk error");
  source_ = DeviceRef{s, s, MakePortType(source.accessMode, source.controllerKind), 0};
  const platform::Handle t = open(target.driveNumber);
  if (platform::IsNoHandle(t)) {
    LogMessage(LOG_INFO, "%s--%S, bBusType:%d", target.model, target.devicePath, target.accessMode);
    return release(L"Open targt disk error");
  }
  target_ = DeviceRef{t, t, MakePortType(target.accessMode, target.controllerKind), 0};
  {
    platform::UniqueHandle disk(target_.handle);
    const uint32_t cleaned = CleanDisk(disk);
    target_.handle = target_.handle2 = disk.Release();
    if (cleaned != 0) return release(L"清理目标磁盘失败");
  }

  std::vector<uint8_t> work(kWorkBytes, kSelfTestByte);
  mapFiles_.AddBufferBytes(static_cast<int64_t>(work.size()));
  struct WorkBytes {
    NodeMapFiles& maps;
    ~WorkBytes() { maps.AddBufferBytes(-static_cast<int64_t>(kWorkBytes)); }
  } workBytes{mapFiles_};
  // The self-test: 8 sectors at LBA 0 written and read back, first in access mode 0, then in 1.
  auto selfTest = [&](uint8_t mode) -> std::wstring {
    target_.portType = MakePortType(mode, target.controllerKind);
    if (WriteSectorsDev(&target_, 0, work.data(), kSelfTestSectors) != 1)
      return L"WriteData2Tgt err!!";
    const std::vector<uint8_t> written(work.begin(), work.begin() + kPageBytes);
    std::fill(work.begin(), work.end(), 0);
    if (ReadSectorsDev(&target_, 0, work.data(), kSelfTestSectors) != 1)
      return Format(L"hTgtDisk Read_Sectors LAA:%X  Fail\n", 0);
    if (!std::equal(written.begin(), written.end(), work.begin())) return L"Compare Buffer Fail";
    return {};
  };
  if (const std::wstring first = selfTest(MODE_SAT); !first.empty()) {
    LogMessage(LOG_INFO, "%S", first.c_str());
    if (const std::wstring second = selfTest(MODE_ATA); !second.empty()) return release(second);
  }
  targetSectors_ = target.capacity;

  sourceName_ = entryName ? entryName : L"";
  const std::wstring folder = entryPath ? entryPath : L"";
  SetLoaderFiles(folder + L"\\" + sourceName_ + L".bin",
                 folder + L"\\" + sourceName_ + L"_New.bin");
  ProbeLoaderState(source_);
  ReportRcStatus(L"Load FWCode");
  ResetRcProgress();
  if (window_) window_->SetProgressValue(kProgressRc, 0);
  if (!DownloadFWCode(source_) || !running_.load()) return release(L"DownloadFWCode_Proc err!");

  ReportRcStatus(L"Identify Disk..");
  sourceRecord_ = source;
  if (!CheckSourceDisk(source_, sourceRecord_, target, work.data(), work.size()))
    return release({});
  sourceSectors_ = sourceRecord_.capacity;

  ReportRcStatus(L"Build Meta..");
  if (!BuildNodeMap(source_, sourceRecord_, work.data())) return release({});

  ReportRcStatus(L"Data Recovery..");
  const int data = DataPhase(work.data());

  for (FILE** f : {&nodeDump_, &faaDump_}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
  mapFiles_.DeleteMapFiles();
  mapFiles_.CloseAll();
  CloseDiskHandles();
  if (!running_.load()) return 0;
  if (data && (pagesBeyond_ || badCopies_)) {
    // Said at the end, with what is missing, instead of a bare "Finish".
    const std::wstring text = std::wstring(kIncomplete) + L" Pages beyond the capacity: " +
                              std::to_wstring(pagesBeyond_) + L", unreadable copies: " +
                              std::to_wstring(badCopies_);
    LogMessage(LOG_INFO, "%S\n", text.c_str());
    ReportRcStatus(text);
    ShowIncompleteWarning(text.c_str());
  }
  if (window_) window_->SetProgressValue(kProgressRc, 100);
  return data;
}

int CPrivateCMD7716::BuildNodeMap(DeviceRef& dev, const DiskRecord& source, uint8_t* work) {
  auto fail = [this](const std::wstring& text) {
    errorText_ = text;
    return 0;
  };
  std::memset(work, 0, kSubInfoBytes);
  if (ReadSubInfo(&dev, work, kSubInfoBytes) != 1 || !running_.load())
    return fail(L"Read SrcSUBInfo Err!");
  if (work[0] != 0) return fail(L"Read SubInfoHead Status Err!");
  const uint32_t blockCount = GetLe16(work + kBlockCountAt);
  // The head holds 1022 entries; a larger count would walk past it.
  if (blockCount > kMaxBlocks) {
    LogMessage(LOG_INFO, "TotalBlkNum:%d > %d\n", static_cast<int>(blockCount),
               static_cast<int>(kMaxBlocks));
    return fail(L"Read SubInfoHead Status Err!");
  }

  // Every page the capacity touches, a last partial one too, in 64 bits.
  sourceSectors_ = source.capacity;
  const uint64_t pages = (source.capacity + kSectorsPerPage - 1) / kSectorsPerPage;
  if (mapFiles_.FilesFor(pages) > kMaxMapFiles) {
    LogMessage(LOG_INFO, "SrcDisk pages:0x%I64X need %I64u map files, %d at most\n", pages,
               mapFiles_.FilesFor(pages), kMaxMapFiles);
    return fail(L"Create DataFile err! The source needs more than 30 map files.");
  }
  if (!mapFiles_.CreateMapFiles(pages) || !mapFiles_.OpenMapFiles() || !running_.load())
    return fail(L"Create DataFile err!");

  std::vector<uint32_t> blocks;
  for (uint32_t i = 0; i < blockCount; ++i) {
    const uint32_t entry = GetLe32(work + kBlockListAt + 4 * i);
    if (entry == kBlockListEnd) break;
    blocks.push_back(entry);
  }
  LogMessage(LOG_INFO, "TotalBlkNum:%d \n", static_cast<int>(blockCount));
  LogMessage(LOG_INFO, "LAST BLK_ID:0x%X \n", blocks.empty() ? 0u : blocks.back() & 0xFFFF);

  uint32_t maxLaa = 0;
  uint16_t lastNext = 0, lastPage = 0;  // the last buffer's pages, for the final insertions' log
  std::vector<uint64_t> seen(65536 / 64);
  const uint32_t perFile = mapFiles_.RecordsPerFile();
  for (size_t position = 0; position < blocks.size() && running_.load(); ++position) {
    if (window_)
      window_->SetProgressValue(kProgressRc, static_cast<int>(9 * position / blockCount + 1));
    const uint16_t block = static_cast<uint16_t>(blocks[position]);
    auto bufferFails = [&] {
      LogMessage(LOG_INFO, "GetRcNodeBuffer %X Fail\n", block);
      return fail(Format(L"GetRcNodeBuffer %X Fail", block));
    };
    std::fill(seen.begin(), seen.end(), 0);
    uint16_t page = 0;
    seen[0] = 1;
    for (;;) {
      std::memset(work, 0, kNodeBufferBytes);
      if (ReadNodeData(&dev, work, kNodeBufferBytes, block, page) != 1 || !running_.load())
        return bufferFails();
      const uint8_t last = work[kLastFlagAt];
      const uint16_t next = GetLe16(work + kNextPageAt);
      const uint32_t slots = GetLe16(work + kSlotCountAt);
      lastNext = next;
      lastPage = page;
      if (work[0] == kMayBeIncomplete && !warningShown_) {
        ShowIncompleteWarning(kIncomplete);
        warningShown_ = 1;
      }
      // The buffer holds 2729 slots; a larger count would read past it.
      if (slots > kMaxSlots) {
        LogMessage(LOG_INFO, "NodeCnt:%d > %d\n", static_cast<int>(slots),
                   static_cast<int>(kMaxSlots));
        return bufferFails();
      }
      if (last == 1 && slots == 0) break;
      for (uint32_t k = 0; k < slots; ++k) {
        const uint8_t* p = work + kSlotsAt + kNodeBytes * k;
        const RcNode node = NodeAt(p);
        if (node.laa == kEndSlot[0] && node.faa == kEndSlot[1] && node.sn == kEndSlot[2]) break;
        if ((node.laa == 0xFFFFFFFF && node.faa == 0xFFFFFFFF && node.sn == 0xFFFFFFFF) ||
            node.laa > kSkipLaaAbove)
          continue;
        maxLaa = std::max(maxLaa, node.laa);
        uint32_t record = node.laa % perFile;
        if ((next == page && last == 0) || !mapFiles_.QueueInsert(node, &record)) {
          LogMessage(LOG_INFO, "wSupPageEnd=0x%X wSupPageEnd_Ori=0x%X\n", next, page);
          return fail(Format(L"InsertNode2RCFile %X Fail!", record));
        }
        if (k == slots - 1)
          LogMessage(LOG_INFO, "LAA:%X FAA:%X SN:%X \n", node.laa, node.faa, node.sn);
      }
      if (last == 1) break;
      // A block whose buffers come back to a page they passed would be read for ever.
      if (seen[next / 64] >> (next % 64) & 1) return bufferFails();
      seen[next / 64] |= uint64_t{1} << (next % 64);
      page = next;
    }
  }
  uint32_t record = 0;
  if (!mapFiles_.FlushInserts(&record)) {
    LogMessage(LOG_INFO, "wSupPageEnd=0x%X wSupPageEnd_Ori=0x%X\n", lastNext, lastPage);
    return fail(Format(L"InsertNode2RCFile %X Fail!", record));
  }

  LogMessage(LOG_INFO, "MAXLAA == 0x%X, NodeCnt == 0x%X\n", maxLaa,
             static_cast<uint32_t>(mapFiles_.NodeSum()));
  for (int i = 0; i < mapFiles_.FileCount(); ++i) {
    LogMessage(LOG_INFO, "m_hRcFileNodeCnt_All[%d] = %X\n", i, mapFiles_.Capacity(i));
    LogMessage(LOG_INFO, "m_hRcFileNodeCnt[%d] = %X\n", i, mapFiles_.NodeCount(i));
  }
  // A node of the page just past the last one lands in the last file's spare record, which no
  // walk reaches: it is a page beyond the capacity.
  if (const int lastFile = mapFiles_.FileCount() - 1; lastFile >= 0) {
    RcNode spare;
    if (!mapFiles_.ReadRecord(lastFile, mapFiles_.Capacity(lastFile), &spare))
      return fail(Format(L"MapFile[%d] MapViewofFile Fail!", lastFile));
    if (!Empty(spare)) {
      LogMessage(LOG_INFO, "LAA:%X beyond the capacity\n", spare.laa);
      ++pagesBeyond_;
    }
  }
  return 1;
}

int CPrivateCMD7716::DataPhase(uint8_t* work) {
  std::vector<RcNode> batch, sorted(kBatchNodes);
  batch.reserve(kBatchNodes);
  int result = 1;
  const int files = mapFiles_.FileCount();
  const uint32_t perFile = mapFiles_.RecordsPerFile();
  for (int i = 0; i < files && result == 1 && running_.load(); ++i) {
    bool viewFailed = false;
    auto viewFails = [&] {
      viewFailed = true;
      std::puts("Get RcNode from file fail!");
      errorText_ = Format(L"MapFile[%d] MapViewofFile Fail!", i);
      result = 0;
    };
    if (!mapFiles_.HasMapping(i)) {
      viewFails();
      break;
    }
    const uint32_t capacity = mapFiles_.Capacity(i);
    const uint32_t stores = mapFiles_.NodeCount(i);
    const uint64_t fileLaa = uint64_t{perFile} * i;
    uint32_t visited = 0, consumed = 0;
    uint64_t zeroFrom = 0, zeroPages = 0;  // pages without a copy, still to be written
    auto progress = [&] {
      const double f = static_cast<double>(visited) / capacity;
      const int share = 90 / files;
      if (window_) window_->SetProgressValue(kProgressRc, 10 + static_cast<int>((i + f) * share));
    };
    auto writeZeros = [&] {
      if (zeroPages == 0) return result == 1;
      if (!WriteZeroPages(zeroFrom, zeroPages)) {
        LogMessage(LOG_INFO, "Write_Sectors LAA:0x%I64X  SecCnt:%d", zeroFrom,
                   static_cast<int>(kChunkSectors));
        errorText_ = L"写入目标盘失败";
        result = 0;
      } else if (zeroPages > kBatchNodes) {
        progress();  // a long run of pages without a copy moves the bar too
      }
      zeroPages = 0;
      return result == 1;
    };
    while (visited < capacity && running_.load() && result == 1) {
      // A batch: consecutive filled records; an empty record before it is a page without a
      // copy, one after it ends it.
      batch.clear();
      while (visited < capacity && running_.load()) {
        RcNode node;
        if (!mapFiles_.ReadRecord(i, visited, &node)) {
          viewFails();
          break;
        }
        if (Empty(node)) {
          if (!batch.empty()) break;
          if (zeroPages == 0) zeroFrom = fileLaa + visited;
          ++zeroPages;
          ++visited;
          continue;
        }
        if (!writeZeros()) break;
        batch.push_back(node);
        ++visited;
        ++consumed;
        if (batch.size() == kBatchNodes || consumed >= stores) break;
      }
      if (result != 1) break;
      const uint32_t n = static_cast<uint32_t>(batch.size());
      if (n == 0) continue;
      CopyAndSortNodes(n, batch.data(), sorted.data());
      std::memset(work, 0, kWorkBytes);
      if (!GetRcDataBuffer(sorted.data(), n, work) || !running_.load()) {
        LogMessage(LOG_INFO, "ReadRcData_New LAA:0x%X  ReadNodeCnt:%d", batch[0].laa,
                   static_cast<int>(n));
        errorText_ = L"读取源盘数据失败";
        result = 0;
        break;
      }
      std::vector<uint8_t> scratch;
      RestoreLaaOrder(n, work, batch.data(), sorted.data(), scratch);
      if (!WriteRcDataBuffer(batch.data(), n, work)) {
        LogMessage(LOG_INFO, "Write_Sectors LAA:0x%X  SecCnt:%d", batch[0].laa,
                   static_cast<int>(kSectorsPerPage * n));
        errorText_ = L"写入目标盘失败";
        result = 0;
        break;
      }
      progress();
    }
    if (result == 1 && running_.load()) writeZeros();
    mapFiles_.ReleaseViews();
    if (viewFailed) break;  // as a file without a mapping: the phase ends here
    LogMessage(LOG_INFO, "ReadNodeSum:0x%X\n", consumed);
    LogMessage(LOG_INFO, "ReadRcMetaFile%d finish\n", i);
  }
  return result;
}

// Reads n pages into out in the order of sorted, in groups of up to 10: 23 nodes go as 10, 10 and
// 3. A failed command, a wrong count or a non-zero status in the head gives up the whole batch; a
// bad state of a single page does not.
int CPrivateCMD7716::GetRcDataBuffer(const RcNode* sorted, uint32_t n, uint8_t* out) {
  std::vector<uint8_t> answer((kGroupNodes + 1) * kPageBytes);
  uint8_t request[4 + 4 * kGroupNodes];
  for (uint32_t first = 0; first < n; first += kGroupNodes) {
    const uint32_t m = std::min(kGroupNodes, n - first);
    // The request is the number of FAAs and then the FAAs, all little-endian 32-bit: 44 bytes for
    // a full group, 16 for a group of 3.
    PutLe32(request, m);
    for (uint32_t k = 0; k < m; ++k) PutLe32(request + 4 + 4 * k, sorted[first + k].faa);
    const uint32_t answerBytes = (m + 1) * kPageBytes;
    std::fill(answer.begin(), answer.begin() + answerBytes, 0);
    if (ReadFaaData(&source_, answer.data(), answerBytes, request, 4 + 4 * m) != 1) {
      LogMessage(LOG_INFO, "GetRcDataBuffer  FAA:%X Fail\n", sorted[first].faa);
      return 0;
    }
    // The head must confirm the number asked for, otherwise the pages after it could not be
    // matched to their FAAs.
    if (answer[kFaaCountAt] != m) {
      LogMessage(LOG_INFO, "GetRcDataBuffer_New  Head FAAcnt:%X != ReadFAACnt:%X\n",
                 answer[kFaaCountAt], m);
      return 0;
    }
    if (answer[0] != 0) {
      LogMessage(LOG_INFO, "GetRcDataBuffer_New  FAA:%X Fail\n", sorted[first].faa);
      return 0;
    }
    // A copy the loader could not read cleanly is written as it came, and counted.
    for (uint32_t k = 0; k < m; ++k)
      if (answer[kStatesAt + k] != 0) {
        LogMessage(LOG_INFO, "FAA State Err");
        ++badCopies_;
      }
    // The head page is left out, and the group lands at its own place: the second group starts at
    // page 10 of out.
    std::memcpy(out + size_t{first} * kPageBytes, answer.data() + kPageBytes,
                size_t{m} * kPageBytes);
    if (dbglog_ != 0) {
      // The longest line is 13 characters of label and 16 bytes at 3 characters each, 61 in all,
      // which fits the 80 here.
      char line[16 * 3 + 32];
      int at = std::snprintf(line, sizeof line, "FAA:%X:", sorted[first].faa);
      for (int b = 0; b < 16 && at > 0 && static_cast<size_t>(at) < sizeof line; ++b)
        at += std::snprintf(line + at, sizeof line - at, "%X ", answer[kPageBytes + b]);
      LogMessage(LOG_INFO, "%s\n", line);
    }
  }
  return 1;
}

// Writes one piece and, when readBack_ is set, reads it back and compares. sectors must not exceed
// 128, the room of the read-back buffer. firstLaa is used for the log lines alone.
int CPrivateCMD7716::WriteChunk(uint64_t lba, uint8_t* data, uint32_t sectors, uint32_t firstLaa) {
  const uint16_t count = static_cast<uint16_t>(sectors);
  if (WriteTarget(&target_, lba, data, count) != 1) return 0;
  if (!readBack_) return 1;
  std::vector<uint8_t> back(kChunkBytes, 0);
  if (ReadTarget(&target_, lba, back.data(), count) != 1) {
    LogMessage(LOG_INFO, "read LAA:0x%X secs:%d Fail", firstLaa, static_cast<int>(sectors));
    return 0;
  }
  const size_t bytes = size_t{sectors} * 512;
  if (std::memcmp(back.data(), data, bytes) == 0) return 1;
  // On a mismatch the dump gets the bytes meant for the target and then the bytes read back, both
  // of the same length.
  if (faaDump_) {
    std::fwrite(data, 1, bytes, faaDump_);
    std::fwrite(back.data(), 1, bytes, faaDump_);
    std::fflush(faaDump_);
  }
  LogMessage(LOG_INFO, "compare LAA:0x%X secs:%d Fail", firstLaa, static_cast<int>(sectors));
  return 0;
}

// Writes the batch in pieces of 16 pages, placing each piece by the LAA of its first node alone.
// The nodes must therefore be consecutive pages, which DataPhase ensures by ending a batch at an
// empty record.
int CPrivateCMD7716::WriteRcDataBuffer(const RcNode* batch, uint32_t n, uint8_t* pages) {
  // Nothing goes at or past the source's capacity (a last partial page is cut there), nor past
  // the target's: a write fits when its LBA plus its count is not above it.
  const uint64_t limit = std::min(sourceSectors_, targetSectors_);
  for (uint32_t first = 0; first < n; first += kChunkPages) {
    const uint32_t m = std::min(kChunkPages, n - first);
    const uint64_t lba = uint64_t{kSectorsPerPage} * batch[first].laa;
    uint64_t sectors = uint64_t{kSectorsPerPage} * m;
    // Pages past the limit are counted for the final warning and skipped; they are not an error.
    if (lba >= limit) {
      pagesBeyond_ += m;
      continue;
    }
    if (lba + sectors > limit) {
      // With a limit of 1001 sectors, 16 pages from LAA 120 start at sector 960, and 41 sectors
      // fit. These touch (41 + 7) / 8 = 6 pages, so 10 pages are counted as beyond and the write
      // is cut to 41 sectors.
      const uint64_t fit = limit - lba;
      pagesBeyond_ += m - (fit + kSectorsPerPage - 1) / kSectorsPerPage;
      sectors = fit;
    }
    if (!WriteChunk(lba, pages + size_t{first} * kPageBytes, static_cast<uint32_t>(sectors),
                    batch[first].laa))
      return 0;
  }
  return 1;
}

// Zeros the run in pieces of up to 16 pages, cut at the same limit as the data. Pages past the
// limit are not counted in pagesBeyond_, since no copy is lost there. A stop ends the loop and
// still returns 1; the caller looks at running_ itself.
int CPrivateCMD7716::WriteZeroPages(uint64_t firstLaa, uint64_t pages) {
  // A page without a copy reads zeros on the target: the cleaning removes only the partition
  // layout and the self-test left its pattern in sectors 0-7.
  const uint64_t limit = std::min(sourceSectors_, targetSectors_);
  if (zeros_.size() != kChunkBytes) zeros_.assign(kChunkBytes, 0);
  for (uint64_t done = 0; done < pages && running_.load();) {
    const uint64_t m = std::min<uint64_t>(kChunkPages, pages - done);
    const uint64_t lba = kSectorsPerPage * (firstLaa + done);
    // Advanced before the write, which is why the LAA passed for the log takes m off again.
    done += m;
    if (lba >= limit) break;
    const uint64_t sectors = std::min<uint64_t>(kSectorsPerPage * m, limit - lba);
    // WriteChunk hands the buffer on through a pointer that is not const, so its zeros are set
    // anew for each piece.
    std::fill(zeros_.begin(), zeros_.end(), 0);
    if (!WriteChunk(lba, zeros_.data(), static_cast<uint32_t>(sectors),
                    static_cast<uint32_t>(firstLaa + done - m)))
      return 0;
  }
  return 1;
}
