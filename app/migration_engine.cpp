/*
 * Copies a source disk onto a target disk in chunks of up to 64 KiB and reports progress to the
 * window. InitAndPartitionDisk checks the two disks held in the context, cleans the target, then
 * alternates reads and writes until the source is done, a transfer fails or the running flag is
 * cleared. MigrationEstimator decides after each chunk whether new times are shown, and OnUi
 * carries bar and time updates to the UI thread. A failure leaves its reason in the context's
 * status text, which must be read before CancelMigration overwrites it.
 */
#include "app/migration_engine.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "app/progress_display.h"
#include "drivelib/text_format.h"
#include "drives/disk_helpers.h"
#include "drives/disk_records.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "platform/unique_handle.h"
#include "uikit/progress.h"
#include "uikit/ui_thread.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kChunkSectors = 128;  // one 64 KiB buffer
constexpr uint64_t kEstimateSectors = 10240;
constexpr double kBytesPerGb = 1073741824.0;

constexpr uint32_t kNotStartedText = 149;
constexpr uint32_t kInitializeText = 150;
constexpr uint32_t kMigratingText = 151;
constexpr uint32_t kCanceledText = 159;

constexpr wchar_t kNoDisksText[] = L"Src Disk = NULL or Tgt Disk = NULL";
constexpr wchar_t kNoSourceText[] = L"The source disk is not exist.";
constexpr wchar_t kNoTargetText[] = L"The target disk is not exist.";
constexpr wchar_t kTooSmallText[] = L"The Capacity of target disk is too small";
// Copying onto the disk of the running system would destroy it while it runs.
constexpr wchar_t kSystemTargetText[] =
    L"Can not migrate data to this drive, because it contains Windows system";

// Slots of the coalesced hand-over for the page's bar and time labels.
enum UiSlot : int { kSlotMigrationBar = 20, kSlotMigrationTimes = 21 };

// Runs fn at once on the UI thread and otherwise queues it there under its slot. Callers capture
// plain values, because fn may run after they have returned, and look up their controls inside fn
// so that this too happens on the UI thread. A null window drops the update.
void OnUi(CTesparinWnd* window, int slot, std::function<void()> fn) {
  if (window == nullptr) return;
  if (uikit::IsUiThread()) {
    fn();
  } else {
    PostLatestUi(window->UiWork(), slot, std::move(fn));
  }
}

void ShowMigrationProgress(CTesparinWnd* window, int percent) {
  OnUi(window, kSlotMigrationBar, [window, percent] {
    auto* bar =
        dynamic_cast<uikit::ProgressBar*>(window->PaintManager().FindControl(L"ProgressCtrl"));
    if (bar == nullptr) return;
    bar->SetValue(percent);
    wchar_t text[16];
    FormatWide(text, std::size(text), L"%d%%", percent);
    bar->SetText(text);
  });
}

void ShowTips(CTesparinWnd* window, uint32_t string) {
  if (window != nullptr) SetTipsText(window, LoadResString(string));
}

std::wstring DiskPath(int driveNumber) {
  wchar_t path[64];
  FormatWide(path, std::size(path), L"\\\\.\\physicaldrive%d", driveNumber);
  return path;
}

// 3725 seconds gives 01:02:05. Hours do not wrap at 24, so a long estimate may show more than two
// digits.
std::wstring TimeText(uint32_t seconds) {
  wchar_t text[32];
  FormatWide(text, std::size(text), L"%02d:%02d:%02d", static_cast<int>(seconds / 3600),
             static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
  return text;
}

// One whole transfer of `bytes`; a short one counts as failed, since the rest of the buffer
// would otherwise reach the target as if it were the source's.
bool ReadAll(platform::Handle disk, void* buffer, uint32_t bytes) {
  uint32_t done = 0;
  if (!platform::ReadDevice(disk, buffer, bytes, &done)) return false;
  if (done == bytes) return true;
  // On a short transfer the device call itself has succeeded, so the last error is set by hand;
  // the copy loop takes its failure code from GetLastError.
  SetLastError(ERROR_HANDLE_EOF);
  return false;
}

bool WriteAll(platform::Handle disk, const void* buffer, uint32_t bytes) {
  uint32_t done = 0;
  if (!platform::WriteDevice(disk, buffer, bytes, &done)) return false;
  if (done == bytes) return true;
  SetLastError(ERROR_WRITE_FAULT);
  return false;
}

}  // namespace

MigrationDisk MigrationDiskOf(const DiskRecord& disk) {
  MigrationDisk d;
  d.driveNumber = disk.driveNumber;
  d.capacity = disk.capacity;
  // Copies all 41 bytes and then forces the last to zero, so the name is terminated after at most
  // 40 characters even if the record's text fills its field.
  std::memcpy(d.model, disk.model, sizeof d.model);
  d.model[sizeof d.model - 1] = '\0';
  d.hasVolume = disk.volumes[0] != nullptr;
  d.containsSystem = disk.containsSystem != 0;
  for (const VolumeRecord* volume : disk.volumes) {
    if (volume != nullptr && volume->systemVolume != 0) d.containsSystem = true;
  }
  return d;
}

void MigrationContext::SetStatusText(std::wstring text) {
  std::lock_guard<std::mutex> hold(lock_);
  statusText_ = std::move(text);
}

std::wstring MigrationContext::StatusText() const {
  std::lock_guard<std::mutex> hold(lock_);
  return statusText_;
}

// The rate is averaged over the whole run, not over the last interval: with 10240 of 2097152
// sectors done in 100 ms it is 102400 sectors a second, and the 2086912 left give 20 seconds. The
// caller must have included this chunk in done.
std::optional<MigrationEstimator::Shown> MigrationEstimator::AfterChunk(uint64_t sectors,
                                                                        uint64_t milliseconds,
                                                                        uint64_t done) {
  elapsedMs_ += milliseconds;
  sinceLast_ += sectors;
  // The last chunk passes even when fewer than 10240 sectors have gathered, so the display ends on
  // zero remaining.
  if (sinceLast_ < kEstimateSectors && done < total_) return std::nullopt;
  sinceLast_ = 0;
  const uint64_t left = done < total_ ? total_ - done : 0;
  uint64_t estimate = 0;
  if (left != 0) {
    // Without a measurable time yet there is no rate to estimate from; the next estimate has
    // one.
    if (elapsedMs_ == 0 || done == 0) return std::nullopt;
    const double rate = static_cast<double>(done) / (static_cast<double>(elapsedMs_) / 1000.0);
    const double seconds = static_cast<double>(left) / rate;
    estimate = seconds >= static_cast<double>(std::numeric_limits<uint32_t>::max())
                   ? std::numeric_limits<uint32_t>::max()
                   : static_cast<uint64_t>(seconds);
  }
  const uint64_t previous = previous_;
  // Stored even when the estimate is then withheld, so the next one is compared with the latest
  // value, not with the one on display: after 100, 120 and 110 the 120 is hidden and the 110 is
  // shown. A final estimate of 0 passes the test whatever came before.
  previous_ = estimate;
  if (previous != 0 && estimate >= previous) return std::nullopt;
  const uint64_t used = elapsedMs_ / 1000;
  return Shown{static_cast<uint32_t>(used > std::numeric_limits<uint32_t>::max()
                                         ? std::numeric_limits<uint32_t>::max()
                                         : used),
               static_cast<uint32_t>(estimate)};
}

// Blocks until the copy ends, so it belongs on a worker. Once CleanDisk has succeeded there is no
// way back: a later failure or cancel leaves the target partly written.
int InitAndPartitionDisk(MigrationContext& context, CTesparinWnd* window) {
  std::vector<uint8_t> buffer(kChunkSectors * kSectorSize);
  LogMessage(LOG_INFO, "InitAndPartitionDisk start...\n");
  ShowTips(window, kInitializeText);

  if (!context.source || !context.target) {
    context.SetStatusText(kNoDisksText);
    LogMessage(LOG_ERROR, "Error:Src Disk = NULL or Tgt Disk = NULL");
    return 0;
  }
  const MigrationDisk source = *context.source;
  const MigrationDisk target = *context.target;

  int result = 1;
  uint32_t error = 0;
  platform::UniqueHandle src(platform::OpenDevice(DiskPath(source.driveNumber).c_str(),
                                                  GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  if (!src) {
    context.SetStatusText(kNoSourceText);
    return 0;
  }
  platform::UniqueHandle tgt(
      platform::OpenDevice(DiskPath(target.driveNumber).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (!tgt) {
    context.SetStatusText(kNoTargetText);
    return 0;
  }

  const uint64_t total = source.capacity;
  // Both refusals come before CleanDisk, so a rejected target is left untouched. They keep error
  // at 0, which makes SetSystemErrorText further down preserve the text set here. A target of
  // equal size is accepted.
  if (target.containsSystem) {
    LogMessage(LOG_ERROR, "Error:The target disk holds the system volume.\n");
    context.SetStatusText(kSystemTargetText);
    result = 0;
  } else if (target.capacity < total) {
    LogMessage(LOG_ERROR, "Error:The Capiticity of target disk is too small.\n");
    context.SetStatusText(kTooSmallText);
    LogMessage(LOG_DETAIL, "dstCap = %I64d(Sec), srcCap = %I64d(Sec)\n",
               static_cast<long long>(target.capacity), static_cast<long long>(total));
    result = 0;
  } else if ((error = CleanDisk(tgt)) != 0) {
    // CleanDisk has closed the target itself.
    result = 0;
  } else {
    LogMessage(LOG_DETAIL, "The capacity to migration : %I64dsec, %.02fGB\n",
               static_cast<long long>(total),
               static_cast<double>(total) * kSectorSize / kBytesPerGb);
    ShowTips(window, kMigratingText);

    MigrationEstimator estimator(total);
    uint64_t done = 0;
    // The flag is tested once per chunk, so a cancel takes effect after the chunk in hand and
    // result stays 1. A source of 0 sectors skips the loop, which also keeps the division by total
    // below from meeting zero.
    while (context.running.load() != 0 && done < total) {
      const uint64_t start = platform::Io().TickMilliseconds();
      // The last chunk is cut to what is left: 1000 sectors go as seven chunks of 128 and one of
      // 104.
      const uint32_t n =
          static_cast<uint32_t>(total - done < kChunkSectors ? total - done : kChunkSectors);
      if (!ReadAll(src.Get(), buffer.data(), n * kSectorSize)) {
        // Taken before logging, because a later call may change the thread's last error.
        error = GetLastError();
        LogMessage(LOG_ERROR, "Error:%d Read src disk error.\n", static_cast<int>(error));
        result = 0;
        break;
      }
      if (!WriteAll(tgt.Get(), buffer.data(), n * kSectorSize)) {
        error = GetLastError();
        LogMessage(LOG_ERROR, "Error:%d write to tgt disk error.\n", static_cast<int>(error));
        result = 0;
        break;
      }
      done += n;
      ShowMigrationProgress(window, static_cast<int>(done * 100 / total));
      const uint64_t took = platform::Io().TickMilliseconds() - start;
      if (auto shown = estimator.AfterChunk(n, took, done)) {
        context.usedSeconds = shown->usedSeconds;
        context.remainingSeconds = shown->remainingSeconds;
        ShowMigrationTimes(shown->remainingSeconds, shown->usedSeconds, window);
      }
    }
  }

  tgt.Reset();
  src.Reset();
  if (result == 0) {
    // The failure's own code, not what closing the disks left behind.
    SetLastError(error);
    SetSystemErrorText(context);
  }
  LogMessage(LOG_INFO, "Src Migration end..\n");
  ShowTips(window, kNotStartedText);
  return result;
}

void SetMigrationSource(const DiskRecord& disk, MigrationContext& context) {
  context.source = MigrationDiskOf(disk);
}

// Serves both to cancel a run and to reset the context after one. The running flag is cleared
// last, so a worker that sees it at 0 finds the cancel message already in place.
void CancelMigration(MigrationContext& context) {
  context.SetStatusText(LoadResString(kCanceledText));
  context.usedSeconds = 0;
  context.remainingSeconds = 0;
  context.running = 0;
}

// The last error is read first, before another call can change it. With 0 the existing status text
// stays, which is how the fixed refusal texts survive to the caller.
void SetSystemErrorText(MigrationContext& context) {
  const DWORD error = GetLastError();
  if (error != 0) {
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast; the memory must be given back with LocalFree.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length != 0 && message != nullptr) {
      context.SetStatusText(message);
    } else {
      wchar_t text[48];
      FormatWide(text, std::size(text), L"Error %u", static_cast<unsigned>(error));
      context.SetStatusText(text);
    }
    if (message != nullptr) LocalFree(message);
  }
  const std::wstring text = context.StatusText();
  LogMessage(LOG_ERROR, "Error: errMsg(%S) \n", text.c_str());
}

std::wstring GetMigrationStatus(const MigrationContext& context) { return context.StatusText(); }

void ShowMigrationTimes(uint32_t remainingSeconds, uint32_t usedSeconds, CTesparinWnd* window) {
  OnUi(window, kSlotMigrationTimes, [window, remainingSeconds, usedSeconds] {
    uikit::WindowHost& host = window->PaintManager();
    if (uikit::Control* used = host.FindControl(L"LabelUsedTime"))
      used->SetText(TimeText(usedSeconds));
    if (uikit::Control* left = host.FindControl(L"LabelRemaintime")) {
      left->SetText(TimeText(remainingSeconds));
    }
  });
}
