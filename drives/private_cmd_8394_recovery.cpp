// The map-based recovery of a failed kind-14 drive: block by block, each typed by IsTlc, every
// AU whose record is newer than the rc map's entry for its logical AU goes to the target at
// that AU's address; logical AUs no copy reached are written as zeros at the end.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/dispatch.h"
#include "drivelib/sector_io.h"
#include "drivelib/text_format.h"
#include "drivelib/vendor_info.h"
#include "drivelib/vendor_requests.h"
#include "drives/disk_helpers.h"
#include "drives/disk_records.h"
#include "drives/message_boxes.h"
#include "drives/private_cmd_8394.h"
#include "drives/private_cmd_8394_run.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "drives/trace_log.h"
#include "platform/device_io.h"

namespace {

constexpr uint8_t kKind = 14;
constexpr uint8_t kProgressRc = 3;
constexpr uint32_t kInfoBuffer = 4096;
constexpr uint32_t kDownloadChunk = 4096;
constexpr uint32_t kCommitAtOnce = 25;  // slot 1, activate at once
constexpr uint32_t kAfterCommitMs = 3000;
// The zero fill writes whole AUs, at most this much at a time (64 KiB, which every adapter takes
// in one transfer), or one group of 8 AUs when that is larger, as the run's own writes are.
constexpr uint32_t kZeroChunkBytes = 64 * 1024;

// Geometry in the information sector.
constexpr uint32_t kBlocksAt = 64, kTlcAusAt = 76, kSlcAusAt = 80, kAuSizeAt = 84, kSampleAt = 86;

// Logical AU numbers are 32-bit: no map entry is needed past them.
constexpr uint64_t kLogicalAus = uint64_t{1} << 32;

// False when the text ends before the prefix does. The casts to unsigned char keep characters
// above 127 from turning into negative values, which towlower does not take.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (text[i] == '\0') return false;
    if (std::towlower(static_cast<unsigned char>(text[i])) !=
        std::towlower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// A map entry holds 16 bytes only: its header word and logical AU.
uint64_t EntryCounter(const uint8_t* entry) {
  // The counter is the 44 bits from bit 16 up; the 16 bits below and the 4 above are dropped. A
  // header of 0x50000 gives counter 5.
  return (GetLe64(entry + kRcRecordHeaderAt) >> 16) & ((uint64_t{1} << 44) - 1);
}

// Takes an all-zero AU number and counter as "never written". Logical AU 0 with counter 0 looks
// the same, which is why the run keeps au0Written beside the map.
bool EntryEmpty(const uint8_t* entry) {
  return GetLe32(entry + kRcRecordAuAt) == 0 && EntryCounter(entry) == 0;
}

}  // namespace

namespace w905 {

// Replaces the whole error text, so the last failure set is the one the caller sees.
void ErrorSink::Set(const char* format, ...) {
  char text[600];
  va_list args;
  va_start(args, format);
  FormatTextV(text, sizeof text, format, args);
  va_end(args);
  *target = WideText(text);
}

// The target at 64-bit addresses: 10-byte commands for a range below 2^32, 16-byte ones past
// it, so that no address wraps onto an earlier sector.
int TargetSectors(bool write, DevHandle target, uint64_t lba, void* data, uint16_t count) {
  return write ? WriteSectors64(target, lba, data, count, 0, 10, 4)
               : ReadSectors64(target, lba, data, count, 0, 10, 4);
}

// Returns the name of the first bad field, or nullptr. Two blocks are the least because the
// recovery starts at block 1.
const char* GeometryFault(const Geometry& g) {
  if (g.blocks < 2) return "blocks";
  // Zero is refused because the AU size and its sector count are divisors later on. An AU must
  // also be whole sectors, or sectorsPerAu would drop the remainder and shift every address.
  if (g.auSize == 0 || g.auSize % 512 != 0) return "au size";
  if (g.tlcAus == 0 || g.tlcAus > kMaxAusPerBlock) return "tlc aus";
  if (g.slcAus == 0 || g.slcAus > kMaxAusPerBlock) return "slc aus";
  // Multiplied in 64 bits: 16 * 65535 * 65024 would wrap in 32 bits and could slip under the
  // limit.
  if (uint64_t{16} * g.sample * g.auSize > kMaxScanBytes) return "sample";
  return nullptr;
}

// Only decodes the little-endian fields; the result must pass GeometryFault before it is used. An
// AU size of 4096 gives 8 sectors per AU.
Geometry GeometryOf(const uint8_t* info) {
  Geometry g;
  g.blocks = GetLe16(info + kBlocksAt);
  g.tlcAus = GetLe32(info + kTlcAusAt);
  g.slcAus = GetLe32(info + kSlcAusAt);
  g.auSize = GetLe16(info + kAuSizeAt);
  g.sample = GetLe16(info + kSampleAt);
  g.sectorsPerAu = g.auSize / 512;
  return g;
}

// Fills all 16 parameter bytes: block at 0, first AU at 2, AU count at 6, mode at 8 and a fixed
// tail from 9 to 15. The numbers are little-endian, so block 0x12 is stored as 12 00.
void ReadAuParameters(uint16_t block, uint32_t firstAu, uint8_t mode, uint8_t p5[5],
                      uint8_t param[16]) {
  constexpr uint8_t kP5[5] = {0, 0, 1, 0, 0};
  constexpr uint8_t kTail[7] = {1, 1, 1, 0, 0, 1, 0};
  std::memcpy(p5, kP5, 5);
  PutLe16(param, block);
  PutLe32(param + 2, firstAu);
  PutLe16(param + 6, kAusPerRead);
  param[8] = mode;
  std::memcpy(param + 9, kTail, 7);
}

}  // namespace w905

using w905::kAusPerRead;

// Defined here and not in the header because run_ is a unique_ptr to Run, which the header only
// declares; destroying it needs the full type.
CPrivateCMD8394::CPrivateCMD8394() = default;
CPrivateCMD8394::~CPrivateCMD8394() = default;

const W905RecoveryCounters& CPrivateCMD8394::RecoveryCounters() const { return counters_; }

// testEntries_ makes DataRecover use this size in place of the geometry's, and 0 brings the
// geometry's back. Setting entriesPerFile_ as well lets OpenRcFile be called without a recovery
// run.
void CPrivateCMD8394::SetMapSizesForTests(uint64_t entriesPerFile,
                                          const RcMapFiles::Limits& limits) {
  testEntries_ = entriesPerFile;
  entriesPerFile_ = entriesPerFile;
  mapLimits_ = limits;
}

bool CPrivateCMD8394::OpenRcFile() {
  CloseRcFile();
  if (mapFolder_.empty()) mapFolder_ = RcMapFolder();
  std::string error;
  if (!map_.Open(mapFolder_, static_cast<uint32_t>(RcFileCountSetting()), entriesPerFile_,
                 mapLimits_, &error, TraceLevel() >= 2)) {
    errorText_ = WideText(error.c_str());
    return false;
  }
  return true;
}

void CPrivateCMD8394::CloseRcFile() { map_.Close(TraceLevel() >= 2); }

// True for an empty entry or one of the same AU with a lower counter. Equal counters are not
// newer, so the first copy found stays: against an entry at 7, a record at 7 is refused and one at
// 8 is taken.
bool CPrivateCMD8394::IsNewerRcEntry(const RcAuRecord& record) {
  const uint8_t* entry = map_.Entry(record.logicalAu);
  if (!entry) return false;  // no entry, or its view failed (the run sees Failed())
  // Must come before the AU comparison: an empty entry holds AU 0 and would otherwise be refused
  // for every other logical AU.
  if (EntryEmpty(entry)) return true;
  if (GetLe32(entry + kRcRecordAuAt) != record.logicalAu) return false;
  return EntryCounter(entry) < record.Counter();
}

// Overwrites without comparing, so the caller has to ask IsNewerRcEntry first. A failed view is
// passed over silently here, and callers find it through MapHolds.
void CPrivateCMD8394::WriteRcEntry(const RcAuRecord& record) {
  uint8_t* entry = map_.Entry(record.logicalAu);
  if (!entry) return;
  PutLe32(entry, static_cast<uint32_t>(record.header));
  PutLe32(entry + 4, static_cast<uint32_t>(record.header >> 32));
  PutLe32(entry + kRcRecordAuAt, record.logicalAu);
  PutLe32(entry + kRcRecordCopiedAt, record.copied);
  // An entry for logical AU 0 at counter 0 reads as empty: remember it was written.
  if (record.logicalAu == 0 && run_) run_->au0Written = true;
}

bool CPrivateCMD8394::IsNewerRcRun(const RcAuRecord records[8]) {
  // All eight must be user data read correctly, with an entry, consecutive: a failed or
  // non-user record's AU number says nothing about where its data belongs.
  for (uint32_t i = 0; i < kAusPerRead; ++i) {
    if (!records[i].Usable() || !map_.HasEntry(records[i].logicalAu)) return false;
    if (i > 0 && records[i].logicalAu != records[i - 1].logicalAu + 1) return false;
    // 0xFFFFFFFF + 1 wraps to 0 and passes the test above, but the two AUs do not lie side by side
    // on the target.
    if (i > 0 && records[i].logicalAu == 0) return false;  // wrapped
  }
  // One record that is not newer refuses the whole run, because a single write of all eight would
  // put its old data over a newer copy. ReadGroup then judges the records one at a time.
  for (uint32_t i = 0; i < kAusPerRead; ++i)
    if (!IsNewerRcEntry(records[i])) return false;
  return true;
}

// Writes the given number of AUs from the first record's logical address on. A write past the
// target's end is counted and returns true, so that the run goes on; false means a failed write,
// read-back or comparison.
bool CPrivateCMD8394::WriteAu(const w905::WriteTexts& texts, uint16_t block, uint32_t au,
                              const RcAuRecord& first, uint8_t* data, uint32_t aus) {
  Run& r = *run_;
  const uint32_t p = r.geometry.sectorsPerAu;
  // With 8 sectors per AU, logical AU 100 starts at sector 800. The product is made in 64 bits,
  // since AU numbers use all 32.
  const uint64_t lba = uint64_t{p} * first.logicalAu;
  // Fits 16 bits: callers pass at most 8 AUs, and a 16-bit AU size gives at most 127 sectors each,
  // 1016 in all.
  const uint16_t count = static_cast<uint16_t>(aus * p);
  // A write fits when it ends at or before the last sector.
  if (lba + count > r.capacity) {
    LogMessage(LOG_ERROR, "Tgtdisk is too small, LBA(%I64d) is out of %I64d.\n",
               static_cast<long long>(lba), static_cast<long long>(r.capacity));
    if (aus == 1)
      TraceLog("Tgtdisk is too small, LBA(%I64d) is out of %I64d.\n", static_cast<long long>(lba),
               static_cast<long long>(r.capacity));
    counters_.outOfTarget += aus;
    return true;
  }
  TraceLog(texts.trace, block, au, static_cast<unsigned long long>(lba), count,
           static_cast<unsigned long long>(first.Counter()));
  w905::ErrorSink error{&errorText_};
  if (!w905::TargetSectors(true, r.target, lba, data, count)) {
    error.Set(texts.writeFailed, static_cast<long long>(lba), count,
              static_cast<int>(GetLastError()));
    return false;
  }
  if (r.rwCheck) {
    // Clears what an earlier check left, so that old contents are not compared as if they had just
    // been read.
    std::fill_n(r.readBack.begin(), size_t{count} * 512, 0);
    if (!w905::TargetSectors(false, r.target, lba, r.readBack.data(), count)) {
      error.Set(texts.readFailed, static_cast<long long>(lba), count,
                static_cast<int>(GetLastError()));
      return false;
    }
    if (std::memcmp(r.readBack.data(), data, size_t{count} * 512) != 0) {
      error.Set(texts.checkFailed, static_cast<long long>(lba));
      return false;
    }
  }
  // Reached only after the write and, where asked for, its check, so a failed AU is not counted as
  // written.
  counters_.writtenAus += aus;
  return true;
}

// Returns 0 when the file or the download failed, 1 when the firmware was committed and 5 when the
// commit was refused. DataRecover gives up on 0 alone.
int CPrivateCMD8394::LoadRecoveryFw(const wchar_t* path, DeviceRef dev) {
  w905::ErrorSink error{&errorText_};
  const std::string name = AnsiText(path ? path : L"");
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error.Set("DataRecover-->Open file %s error, errcode=%d", name.c_str(),
              static_cast<int>(GetLastError()));
    return 0;
  }
  LARGE_INTEGER size{};
  std::vector<uint8_t> image;
  DWORD done = 0;
  // The limit of 1 GiB keeps the size within the 32-bit lengths that ReadFile and the download
  // take.
  bool read = GetFileSizeEx(file, &size) && size.QuadPart < (LONGLONG{1} << 30);
  if (read) {
    image.resize(static_cast<size_t>(size.QuadPart));
    // A read that succeeds but delivers fewer bytes than the file's size counts as failed, so no
    // partial image is sent.
    read = ReadFile(file, image.data(), static_cast<DWORD>(image.size()), &done, nullptr) &&
           done == image.size();
  }
  // Saved before CloseHandle, which may change the thread's last error.
  const DWORD readError = GetLastError();
  CloseHandle(file);
  if (!read) {
    error.Set("DataRecover()-->Read file %s error, errcode=%d", name.c_str(),
              static_cast<int>(readError));
    return 0;
  }
  char text[260] = {};
  if (!DownloadCodeByPort(dev, image.data(), static_cast<uint32_t>(image.size()), ErrorText(text),
                          0, kDownloadChunk)) {
    error.Set("DataRecover()-->DownloadCode error, errcode=%d", static_cast<int>(GetLastError()));
    return 0;
  }
  if (!FwActivateByPort(dev, kCommitAtOnce, 0, static_cast<void*>(nullptr))) {
    LogMessage(LOG_ERROR, "Error:Fw Commit error.\n");
    return 5;  // the run goes on with what the drive runs
  }
  // Gives the drive time after the activation, before DataRecover asks it for its geometry.
  platform::Pause(kAfterCommitMs);
  return 1;
}

int32_t CPrivateCMD8394::DataRecover(const wchar_t* entryPath, const wchar_t*,
                                     const DiskRecord& source, const DiskRecord& target,
                                     uint32_t rwCheck, ProgressTarget* window) {
  LogMessage(LOG_INFO, "DataRecover() start...\n");
  TraceLog("[rc]:DataRecover() start...\n");
  running_.store(1, std::memory_order_relaxed);
  if (window) window->SetRecoveryStatusText(L"Running");
  counters_ = {};
  run_ = std::make_unique<Run>();
  Run& r = *run_;
  w905::ErrorSink error{&errorText_};
  errorText_.clear();
  int32_t result = 1;
  auto running = [&] { return running_.load(std::memory_order_relaxed) != 0; };

  // Each step returns false on failure, its text set.
  auto steps = [&]() -> bool {
    bool loadFirmware = false;
    if (StartsWithNoCase(source.model, "INNOGRI")) {
      loadFirmware = false;
    } else if (StartsWithNoCase(source.model, "ZC-8394")) {
      loadFirmware = true;
    } else {
      error.Set("DataRecover()-->source disk work ok, no need to recovery.");
      return false;
    }
    // Rebuilding a disk onto itself would overwrite the flash copies being read.
    if (source.driveNumber == target.driveNumber) {
      error.Set("DataRecover()-->Source and target are the same disk(%d).",
                static_cast<int>(source.driveNumber));
      return false;
    }
    const int32_t files = RcFileCountSetting();
    if (files < 1 || files > kRcMaxFiles) {
      error.Set("DataRecover()-->RcFileCnt=%d is out of 1..%d.", static_cast<int>(files),
                static_cast<int>(kRcMaxFiles));
      return false;
    }
    char path[64];
    FormatText(path, sizeof path, "\\\\.\\physicaldrive%d", static_cast<int>(source.driveNumber));
    r.source.Reset(platform::OpenDevice(WideText(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!r.source) {
      error.Set("DataRecover()-->Open source disk(%s) error, errcode=%d", path,
                static_cast<int>(GetLastError()));
      return false;
    }
    FormatText(path, sizeof path, "\\\\.\\physicaldrive%d", static_cast<int>(target.driveNumber));
    r.targetHandle.Reset(platform::OpenDevice(WideText(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!r.targetHandle) {
      error.Set("DataRecover()-->Open target disk(%s) error, errcode=%d", path,
                static_cast<int>(GetLastError()));
      return false;
    }
    r.target = r.targetHandle.Get();
    r.capacity = target.capacity;
    r.rwCheck = rwCheck;
    LockVolume(r.source.Get());
    LockVolume(r.target);
    r.dev = MakeDeviceRef(r.source.Get(), MakePortType(source.accessMode, kKind));
    if (loadFirmware && LoadRecoveryFw(entryPath, r.dev) == 0) return false;

    std::vector<uint8_t> info(kInfoBuffer, 0);
    if (!ReadVendorInfo(r.dev, info.data(), 512)) {
      error.Set("DataRecover()-->Get firmware information error, errcode=%d",
                static_cast<int>(GetLastError()));
      return false;
    }
    r.geometry = w905::GeometryOf(info.data());
    const w905::Geometry& g = r.geometry;
    // The drive's sizes decide buffers, map files and addresses: a broken answer must not.
    if (const char* what = w905::GeometryFault(g)) {
      error.Set(
          "DataRecover()-->Bad flash geometry(%s: blk=%u, tlc au=%u, slc au=%u, "
          "au size=%u, sample=%u).",
          what, g.blocks, g.tlcAus, g.slcAus, g.auSize, g.sample);
      return false;
    }
    const uint64_t flashAus = std::min<uint64_t>(uint64_t{g.blocks} * g.tlcAus, kLogicalAus);
    entriesPerFile_ = testEntries_ != 0 ? testEntries_ : (flashAus + files - 1) / files;
    r.mapAus = std::min<uint64_t>(entriesPerFile_ * static_cast<uint64_t>(files), flashAus);

    const uint32_t a = g.auSize;
    const uint32_t zeroAus = std::max(kAusPerRead, kZeroChunkBytes / a);
    r.zeroAus = zeroAus;
    r.data.assign(size_t{kAusPerRead} * a, 0);
    r.readBack.assign(size_t{zeroAus} * a, 0);
    if (rwCheck) r.zeroCheck.assign(r.readBack.size(), 0);
    r.status.assign(512, 0);
    const uint32_t scanAus = 16u * g.sample;
    r.scanData.assign(size_t{scanAus} * a, 0);
    r.scanRecords.assign(size_t{scanAus / kAusPerRead} * 512, 0);
    map_.NoteBuffers(r.data.size() + r.readBack.size() + r.zeroCheck.size() + r.status.size() +
                     r.scanData.size() + r.scanRecords.size());
    map_.ResetCounters();

    // The map must not live on the disk about to be overwritten.
    mapFolder_ = RcMapFolder();
    if (mapFolder_.size() >= 2 && mapFolder_[1] == L':') {
      const wchar_t drive = static_cast<wchar_t>(std::towupper(mapFolder_[0]));
      for (const VolumeRecord* v : target.volumes) {
        if (v && static_cast<wchar_t>(std::towupper(v->driveLetter)) == drive) {
          error.Set("DataRecover()-->The map folder %s is on the target disk.",
                    AnsiText(mapFolder_).c_str());
          return false;
        }
      }
    }
    if (!OpenRcFile()) return false;
    if (const uint32_t code = CleanDisk(r.targetHandle); code != 0) {
      r.target = nullptr;
      error.Set("DataRecover()-->Clean target disk error, errcode=%d", static_cast<int>(code));
      return false;
    }

    for (uint32_t b = 1; b < g.blocks && running(); ++b) {
      if (b % 4 == 0 && window)
        window->SetProgressValue(kProgressRc, static_cast<int>(b * 100 / g.blocks));
      uint8_t type = 0;
      uint32_t first = 0;
      const uint16_t block = static_cast<uint16_t>(b);
      if (!IsTlc(&type, &first, block, info.data(), rwCheck, r.target, r.dev)) return false;
      if (type >= 2) continue;
      const uint32_t limit = type == 0 ? g.tlcAus : g.slcAus;
      for (uint32_t au = first; au < limit && running(); au += kAusPerRead) {
        if (!ReadGroup(block, au, type)) return false;
      }
    }
    if (running() && !ZeroUncopied()) return false;
    return true;
  };

  if (!steps()) result = 0;
  const uint64_t missing = counters_.noEntry + counters_.failedCopies + counters_.outOfTarget;
  if (result && missing != 0) {
    wchar_t text[260];
    FormatWide(text, std::size(text),
               L"The Recovery Data May Incomplete!(no map entry: %I64u, read failed: %I64u, "
               L"out of target: %I64u)",
               static_cast<unsigned long long>(counters_.noEntry),
               static_cast<unsigned long long>(counters_.failedCopies),
               static_cast<unsigned long long>(counters_.outOfTarget));
    LogMessage(LOG_ERROR, "%S\n", text);
    if (window) window->SetRecoveryStatusText(text);
    // Said in a box as well, before the page's "finish": the status line does not stay. A
    // stopped run is incomplete anyway and says so itself.
    if (running()) ShowOwnerlessBox(text, L"warning", MB_OK | MB_ICONWARNING, 1033);
  }
  if (result && window) window->SetProgressValue(kProgressRc, 100);

  // End step.
  counters_.map = map_.Counters();
  r.data = {};
  r.readBack = {};
  r.zeroCheck = {};
  r.scanData = {};
  r.scanRecords = {};
  map_.NoteBuffers(0);
  if (r.source) UnlockVolume(r.source.Get());
  if (r.targetHandle) UnlockVolume(r.targetHandle.Get());
  r.source.Reset();
  r.targetHandle.Reset();
  CloseRcFile();
  run_.reset();
  TraceLog("[rc]:DataRecover() end...\n");
  LogMessage(LOG_INFO, "DataRecover() end...\n");
  return result;
}

bool CPrivateCMD8394::ReadGroup(uint16_t block, uint32_t au, uint8_t mode) {
  Run& r = *run_;
  const uint32_t a = r.geometry.auSize;
  auto running = [&] { return running_.load(std::memory_order_relaxed) != 0; };
  std::fill(r.status.begin(), r.status.end(), 0);
  std::fill(r.data.begin(), r.data.end(), 0);
  uint8_t p5[5], param[16];
  w905::ReadAuParameters(block, au, mode, p5, param);
  if (!ReadAu(r.dev, r.data.data(), kAusPerRead * a, p5, param, r.status.data())) {
    w905::ErrorSink{&errorText_}.Set(
        "DataRecover()-->Isslc:Read au(au=%d, aunum=%d) error, errcode=%d", static_cast<int>(au),
        static_cast<int>(kAusPerRead), static_cast<int>(GetLastError()));
    return false;
  }
  RcAuRecord records[kAusPerRead];
  for (uint32_t j = 0; j < kAusPerRead; ++j)
    records[j] = RcAuRecord::From(r.status.data() + j * kRcAuRecordSize);
  // A run that does not fit whole goes AU by AU, so that those before the end still land.
  const uint64_t runEnd = (uint64_t{records[0].logicalAu} + kAusPerRead) * r.geometry.sectorsPerAu;
  if (runEnd <= r.capacity && IsNewerRcRun(records)) {
    for (uint32_t j = 0; j < kAusPerRead && running(); ++j) WriteRcEntry(records[j]);
    if (!MapHolds()) return false;
    return WriteAu(w905::kRunTexts, block, au, records[0], r.data.data(), kAusPerRead);
  }
  if (!MapHolds()) return false;
  for (uint32_t j = 0; j < kAusPerRead && running(); ++j) {
    const RcAuRecord& rec = records[j];
    if (!TakeRecord(block, au + j, rec, true)) continue;
    WriteRcEntry(rec);
    if (!MapHolds()) return false;
    if (!WriteAu(w905::kRunTexts, block, au + j, rec, r.data.data() + size_t{j} * a, 1))
      return false;
  }
  return MapHolds();
}

bool CPrivateCMD8394::TakeRecord(uint16_t block, uint32_t au, const RcAuRecord& rec,
                                 bool traceEmpty) {
  if (rec.status == kRcStatusEmpty) {
    if (traceEmpty) TraceLog("[rc]:rc blk=0x%X, au=0x%X empty\n", block, au);
    return false;
  }
  if (rec.status != 0) {
    // A copy that could not be read: the AU may have no other.
    ++counters_.failedCopies;
    TraceLog("[rc]:rc blk=0x%X, au=0x%X read failed, status=0x%X\n", block, au, rec.status);
    return false;
  }
  if (rec.Kind() != 0) return false;
  if (!map_.HasEntry(rec.logicalAu)) {
    ++counters_.noEntry;
    TraceLog("[rc]:rc blk=0x%X, au=0x%X, logical au 0x%X has no map entry\n", block, au,
             rec.logicalAu);
    return false;
  }
  return IsNewerRcEntry(rec);
}

// Tells a broken map from an ordinary "no": the lookups return null for a missing entry and for a
// failed view alike. On failure it puts the map's reason into the error text.
bool CPrivateCMD8394::MapHolds() {
  if (!map_.Failed()) return true;
  w905::ErrorSink{&errorText_}.Set("DataRecover()-->%s", map_.Failure().c_str());
  return false;
}

// A logical AU that no copy reached must not show what the target held before.
bool CPrivateCMD8394::ZeroUncopied() {
  Run& r = *run_;
  const uint32_t p = r.geometry.sectorsPerAu;
  // Whole AUs only: 1001 sectors at 8 per AU give 125, and the odd sector at the end is not
  // touched.
  const uint64_t fitting = r.capacity / p;
  const uint64_t end = std::min(r.mapAus, fitting);
  // The read-back buffer serves as the source of zeros, so the check needs a buffer of its own to
  // compare against it.
  std::vector<uint8_t>& zeros = r.readBack;
  std::vector<uint8_t>& check = r.zeroCheck;
  uint64_t n = 0;
  while (n < end) {
    if (!running_.load(std::memory_order_relaxed)) return true;
    const uint8_t* entry = map_.Entry(static_cast<uint32_t>(n));
    if (!entry) return MapHolds();
    // Logical AU 0 written at counter 0 looks empty in the map; without the flag its recovered
    // data would be overwritten with zeros.
    if (!EntryEmpty(entry) || (n == 0 && r.au0Written)) {
      ++n;
      continue;
    }
    uint64_t last = n + 1;
    // Gathers neighbouring empty AUs into one write, up to what the buffers hold. If 5, 6 and 7
    // are empty and 8 is not, last stops at 8, giving sector 40 and a count of 24 at 8 sectors per
    // AU.
    while (last < end && last - n < r.zeroAus) {
      const uint8_t* e = map_.Entry(static_cast<uint32_t>(last));
      if (!e) return MapHolds();
      if (!EntryEmpty(e)) break;
      ++last;
    }
    const uint64_t lba = n * p;
    const uint16_t count = static_cast<uint16_t>((last - n) * p);
    std::fill_n(zeros.begin(), size_t{count} * 512, 0);
    TraceLog("[rc]:zero au=0x%I64X, lba=0x%I64X, sec=0x%X\n", static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(lba), count);
    w905::ErrorSink error{&errorText_};
    if (!w905::TargetSectors(true, r.target, lba, zeros.data(), count)) {
      error.Set("DataRecover()-->WriteSectors:(lba=%I64d, sec=%d) error, errcode=%d",
                static_cast<long long>(lba), count, static_cast<int>(GetLastError()));
      return false;
    }
    if (r.rwCheck) {
      // Filled with 0xFF because zeros are expected: a read that left the buffer untouched would
      // otherwise pass the comparison.
      std::fill_n(check.begin(), size_t{count} * 512, 0xFF);
      if (!w905::TargetSectors(false, r.target, lba, check.data(), count)) {
        error.Set("DataRecover()-->ReadSectors:(lba=%I64d, sec=%d) error, errcode=%d",
                  static_cast<long long>(lba), count, static_cast<int>(GetLastError()));
        return false;
      }
      if (std::memcmp(check.data(), zeros.data(), size_t{count} * 512) != 0) {
        error.Set("DataRecover()-->Read write check(lba=%I64d) error.",
                  static_cast<long long>(lba));
        return false;
      }
    }
    counters_.zeroAus += last - n;
    // Goes on at the entry that ended the run, which is looked at afresh: it may hold a copy, or
    // be empty when only the size limit was reached.
    n = last;
  }
  return true;
}
