/*
 * Rescues a failed drive by loading firmware into it and then copying its sectors to a second
 * disk. Run frames the job with the status texts, Recover takes the steps in order, and
 * CopySectors does the loop. The order protects the target: its layout is deleted only after the
 * firmware has loaded and the source's capacity has been checked against it. The caller's running
 * flag is set at the start and looked at only between chunks, so clearing it ends the copy but not
 * the steps before it. A failing step leaves its text in error and makes the result 0.
 */
#include "drives/sector_copy_recovery.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "drivelib/sector_io.h"
#include "drivelib/text_format.h"
#include "drives/disk_helpers.h"
#include "drives/disk_records.h"
#include "drives/progress_target.h"
#include "drives/vendor_recovery_reads.h"
#include "platform/device_io.h"
#include "platform/unique_handle.h"

namespace sector_copy {
namespace {

constexpr uint32_t kSector = 512;
// 128 sectors of 512 bytes: 64 KiB per transfer.
constexpr uint32_t kChunkBytes = kChunkSectors * kSector;
constexpr uint8_t kProgressRecovery = 3;
constexpr uint32_t kSettleMs = 3000;  // the recovery firmware starts before it answers
constexpr uint8_t kTargetTimeout = 10;
constexpr uint32_t kTargetTries = 4;
constexpr int kBuffered = 0;

constexpr size_t kTextCapacity = 520;

// Has to be read before another system call can replace the value; the callers pass it straight
// into the message they build.
int LastError() { return static_cast<int>(GetLastError()); }

void Status(ProgressTarget* window, const wchar_t* text) {
  if (window) window->SetRecoveryStatusText(text);
}

// Reports the percentage copied. A value the bar already shows is not sent again: the bar
// would not change, and a report per chunk costs the copy a hand-over to the UI thread each.
class Progress {
 public:
  explicit Progress(ProgressTarget* window) : window_(window) {}
  void Report(uint64_t lba, uint64_t capacity) {
    if (!window_ || capacity == 0) return;
    // The product cannot overflow: lba is at most 2^32 here, and 100 times that fits easily in 64
    // bits. The division rounds down, so 100 appears only when lba reaches capacity.
    const int percent = static_cast<int>(lba * 100 / capacity);
    if (percent == shown_) return;
    shown_ = percent;
    window_->SetProgressValue(kProgressRecovery, percent);
  }
  // The last report of a run goes out even when it repeats the value shown.
  void Final(uint64_t lba, uint64_t capacity) {
    // No percentage equals -1, so the comparison in Report cannot hold this value back.
    shown_ = -1;
    Report(lba, capacity);
  }

 private:
  ProgressTarget* window_;
  int shown_ = -1;
};

int WriteTarget(DevHandle target, uint64_t lba, void* data, uint16_t count) {
  return WriteSectors64(target, lba, data, count, kBuffered, kTargetTimeout, kTargetTries);
}
int ReadTarget(DevHandle target, uint64_t lba, void* data, uint16_t count) {
  return ReadSectors64(target, lba, data, count, kBuffered, kTargetTimeout, kTargetTries);
}

long long Signed(uint64_t value) { return static_cast<long long>(value); }

// Opened for reading only: the file is never changed. An empty file, or one larger than any
// firmware, is refused before the whole-file read (which would otherwise allocate its size).
bool ReadFirmwareFile(const wchar_t* path, std::vector<uint8_t>& image, std::wstring& error) {
  platform::UniqueHandle file(
      platform::OpenDevice(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (!file) {
    error = Printed(L"DataRecover-->Open file %s error, errcode=%d", path, LastError());
    return false;
  }
  int64_t size = 0;
  // The size comes from seeking to the end; the second seek goes back to the start, without which
  // the read below would begin at the end of the file.
  if (!platform::SeekDevice(file.Get(), 0, &size, FILE_END) ||
      !platform::SeekDevice(file.Get(), 0, nullptr, FILE_BEGIN)) {
    error = Printed(L"DataRecover()-->Read file %s error, errcode=%d", path, LastError());
    return false;
  }
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxFirmwareBytes) {
    error = Printed(L"DataRecover()-->File %s size error, size=%I64d (1 to %I64d bytes).", path,
                    static_cast<long long>(size), Signed(kMaxFirmwareBytes));
    return false;
  }
  image.assign(static_cast<size_t>(size), 0);
  uint32_t done = 0;
  // The size limit of 64 MiB keeps the 32-bit cast exact. A read that succeeds but delivers fewer
  // bytes is refused too, so a truncated image never reaches the loader.
  if (!platform::ReadDevice(file.Get(), image.data(), static_cast<uint32_t>(size), &done) ||
      done != static_cast<uint32_t>(size)) {
    error = Printed(L"DataRecover()-->Read file %s error, errcode=%d", path, LastError());
    image.clear();
    return false;
  }
  return true;
}

// The failure format must take the path as %s first and the error code as %d second.
bool OpenDisk(const DiskRecord& disk, platform::UniqueHandle& handle, const wchar_t* failure,
              std::wstring& error) {
  wchar_t path[64] = {};
  FormatWide(path, std::size(path), L"\\\\.\\physicaldrive%d", disk.driveNumber);
  handle.Reset(platform::OpenDevice(path, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (handle) return true;
  error = Printed(failure, path, LastError());
  return false;
}

bool CapacityFits(uint64_t capacity, const DiskRecord& target, std::wstring& error) {
  if (capacity == 0) {
    error = L"DataRecover()-->Get Source disk capacity error";
    return false;
  }
  // Equal capacities pass; the target needs no spare sectors.
  if (capacity > target.capacity) {
    error = L"DataRecover()-->Source disk capacity is bigger then Target Disk capacity.";
    return false;
  }
  // Beyond 2^32 sectors the 32-bit addresses would wrap and copy the first 2 TiB again.
  if (capacity > kMaxSourceSectors) {
    error = Printed(
        L"DataRecover()-->Source disk capacity is bigger then %I64d sectors, "
        L"capacity=%I64d.",
        Signed(kMaxSourceSectors), Signed(capacity));
    return false;
  }
  return true;
}

// Everything between "Running" and "Finish"; the handles close when it returns.
int32_t Recover(const Family& family, const wchar_t* firmwarePath, const DiskRecord& source,
                const DiskRecord& target, uint32_t readBack, ProgressTarget* window,
                std::atomic<int32_t>& running, std::wstring& error) {
  // Checked on the records, before either disk is opened: a copy onto its own source would
  // destroy what it rescues, and a healthy drive on another transport would take the
  // recovery firmware first and only then fail.
  if (source.driveNumber == target.driveNumber) {
    error = Printed(L"DataRecover()-->Source disk and target disk are the same disk(%d).",
                    source.driveNumber);
    return 0;
  }
  if (family.bridgesOnly && source.accessMode != MODE_BRIDGE_C &&
      source.accessMode != MODE_BRIDGE_B) {
    error = Printed(L"DataRecover()-->reset(bustype=%d) pcie error", source.accessMode);
    return 0;
  }

  std::vector<uint8_t> image;
  if (!ReadFirmwareFile(firmwarePath, image, error)) return 0;

  platform::UniqueHandle sourceDisk, targetDisk;
  if (!OpenDisk(source, sourceDisk, L"DataRecover()-->Open source disk(%s) error, errcode=%d",
                error) ||
      !OpenDisk(target, targetDisk, L"DataRecover()-->Open target disk(%s) error, errcode=%d",
                error))
    return 0;
  // The reference is built on the raw handle that sourceDisk owns, so it is good only while
  // sourceDisk is open, that is, until this function returns.
  DeviceRef dev =
      MakeDeviceRef(sourceDisk.Get(), MakePortType(source.accessMode, family.controllerKind));

  const bool loaded = family.load(dev, image, error);
  // Swapping with an empty vector gives the image's memory back now; clear() would keep up to 64
  // MiB allocated for the whole copy.
  std::vector<uint8_t>().swap(image);
  if (!loaded) return 0;

  platform::Pause(kSettleMs);
  // Asked only after the firmware is loaded and has had its time to start, because it is the
  // recovery firmware that answers.
  const uint64_t capacity = VendorGetCapacity(dev);
  if (!CapacityFits(capacity, target, error)) return 0;

  // The first step that changes the target. Each check that can refuse the job lies above it, so a
  // refused job leaves the target's layout in place.
  if (const uint32_t code = CleanDisk(targetDisk); code != 0) {
    error = Printed(L"DataRecover()-->Clean target disk error, errcode=%d", static_cast<int>(code));
    return 0;
  }

  CopyJob job;
  job.source = dev;
  job.target = targetDisk.Get();
  job.capacity = capacity;
  job.readBack = readBack != 0;
  job.readTimeout = family.readTimeout;
  job.progress = family.progress;
  job.window = window;
  return CopySectors(job, running, error);
}

}  // namespace

// Text beyond the buffer is cut, which a long firmware path can cause; the result is a copy, so it
// outlives the local buffer.
std::wstring Printed(const wchar_t* format, ...) {
  wchar_t text[kTextCapacity] = {};
  va_list args;
  va_start(args, format);
  FormatWideV(text, std::size(text), format, args);
  va_end(args);
  return text;
}

// Stopping is not a failure: the loop simply ends and result keeps its 1. The flag is tested
// before each chunk, so a chunk already begun is still written and, if asked for, compared.
int32_t CopySectors(const CopyJob& job, const std::atomic<int32_t>& running, std::wstring& error) {
  std::vector<uint8_t> chunk(kChunkBytes), back(kChunkBytes);
  Progress progress(job.window);
  uint64_t lba = 0;
  int32_t result = 1;
  while (running.load(std::memory_order_relaxed) != 0 && lba < job.capacity) {
    // The last chunk may be shorter: a capacity of 300 sectors is copied as 128, 128 and 44.
    const auto count = static_cast<uint16_t>(std::min<uint64_t>(kChunkSectors, job.capacity - lba));
    const size_t bytes = size_t{count} * kSector;
    // Clears what the previous chunk left, so old sectors cannot pass for data of this one.
    std::memset(chunk.data(), 0, bytes);
    // The cast loses nothing: capacity is at most 2^32, so the highest start address is below it.
    if (!VendorReadSectors(count, chunk.data(), static_cast<uint32_t>(lba), job.source,
                           job.readTimeout)) {
      error = Printed(L"Read Recovery data from source disk(LBA= %I64d) error, errcode=%d.",
                      Signed(lba), LastError());
      result = 0;
      break;
    }
    if (!WriteTarget(job.target, lba, chunk.data(), count)) {
      error = Printed(L"Write Target disk(LBA=%I64d) error, errcode=%d.", Signed(lba), LastError());
      result = 0;
      break;
    }
    if (job.readBack) {
      // Without this the buffer would still hold the previous chunk's sectors when the compare
      // runs.
      std::memset(back.data(), 0, bytes);
      if (!ReadTarget(job.target, lba, back.data(), count)) {
        error =
            Printed(L"Read Target disk(LBA=%I64d) error, errcode=%d.", Signed(lba), LastError());
        result = 0;
        break;
      }
      if (std::memcmp(chunk.data(), back.data(), bytes) != 0) {
        error = Printed(L"Read write check(LBA=%I64d) error.", Signed(lba));
        result = 0;
        break;
      }
    }
    // Advances only after the chunk has passed every step, so after a failure lba is still the
    // start of the chunk that failed.
    lba += count;
    if (job.progress == ProgressRule::kEveryChunk)
      progress.Report(lba, job.capacity);
    else if (lba % kSectorsPerGiB == 0)
      progress.Final(lba, job.capacity);
  }
  // Also reached after a stop or an error, and then shows how far the copy came rather than 100.
  if (job.progress == ProgressRule::kEveryGiBAndEnd) progress.Final(lba, job.capacity);
  return result;
}

int32_t Run(const Family& family, const wchar_t* firmwarePath, const DiskRecord& source,
            const DiskRecord& target, uint32_t readBack, ProgressTarget* window,
            std::atomic<int32_t>& running, std::wstring& error) {
  // Set before anything else, so a stop requested before this call is lost. One that arrives while
  // the firmware loads is kept and ends the copy before its first chunk. Relaxed order is enough
  // because the flag guards no other data.
  running.store(1, std::memory_order_relaxed);
  Status(window, L"Running");
  const int32_t result =
      Recover(family, firmwarePath, source, target, readBack, window, running, error);
  Status(window, L"Finish");
  return result;
}

}  // namespace sector_copy
