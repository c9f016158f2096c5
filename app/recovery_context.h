// Data recovery: the context inside the main window and the controller operations that run a
// family's recovery engine on the recovery worker, with the elapsed-time ticker, the stop and
// the result messages. The page's own operations (lists, start button, auto-detect, start and
// the worker) are in recovery_page.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drives/disk_records.h"

class CPrivateCmd;
class CTesparinWnd;

// What a run keeps of a disk record: a copy with its own volumes and without the record's
// command object, so that an enumeration that frees the array meanwhile leaves the run's disks
// whole (and what an engine writes into its source stays with the run).
class RecoveryDisk {
 public:
  explicit RecoveryDisk(const DiskRecord& disk);
  RecoveryDisk(const RecoveryDisk& other);
  RecoveryDisk& operator=(const RecoveryDisk& other);

  DiskRecord& Record() { return record_; }
  const DiskRecord& Record() const { return record_; }

 private:
  void Adopt(const DiskRecord& disk);

  DiskRecord record_{};
  std::array<VolumeRecord, kMaxVolumes> volumes_{};
};

// The recovery family codes, in the order a selected text is tested against them.
enum class RecoveryFamily : int { kW310, kT47, kW64, kT8, kW905 };
// The family whose code the text begins with; nullopt for a text that begins with none.
std::optional<RecoveryFamily> RecoveryFamilyOf(const std::wstring& text);
const wchar_t* RecoveryFamilyCode(RecoveryFamily family);

class RecoveryContext {
 public:
  RecoveryContext();
  ~RecoveryContext();  // releases the command object
  RecoveryContext(const RecoveryContext&) = delete;
  RecoveryContext& operator=(const RecoveryContext&) = delete;

  // Written on the UI thread (SetSource, SetDisks) while no worker runs; the worker reads them
  // during its run.
  std::optional<RecoveryDisk> source;
  std::optional<RecoveryDisk> target;
  void SetSource(RecoveryDisk disk);
  void SetDisks(RecoveryDisk sourceDisk, RecoveryDisk targetDisk);
  std::wstring entryPath;
  std::wstring entryName;
  std::wstring familyCode;

  // Set from the confirmed start until the run ends or is stopped; the guard against a second
  // start together with workerActive.
  std::atomic<uint32_t> running{0};
  // The elapsed-time ticker runs while it is set.
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> startTime{0};  // milliseconds of the seam's clock
  std::atomic<CTesparinWnd*> window{nullptr};
  std::atomic<uint32_t> readBack{0};

  // Set on the UI thread when a start is confirmed, cleared when the recovery worker has ended
  // (a stop clears running while the engine still ends its chunk in hand).
  bool Busy() const { return running.load() != 0 || workerActive_.load() != 0; }
  void MarkWorkerStarting();
  void MarkWorkerEnded();
  // The event that is set while no recovery worker runs (the close path waits for it).
  void* IdleEvent() const { return idle_; }
  // The ticker's wait of up to ms; true when the run ended meanwhile.
  bool WaitTick(uint32_t ms);
  void StartTicker();  // started = 1
  void EndTicker();    // started = 0, and a waiting ticker ends at once

  // True while a recovery worker runs on one of its two disks.
  bool UsesDisk(int32_t driveNumber) const;

  void SetStatusText(std::wstring text);
  std::wstring StatusText() const;

  // The command object and the family it was made for. The object is replaced only while no
  // worker runs; Stop and IsRunning reach it from the UI thread during a run.
  CPrivateCmd* Command() const;
  std::optional<RecoveryFamily> CommandFamily() const;
  void ReplaceCommand(std::unique_ptr<CPrivateCmd> command, std::optional<RecoveryFamily> family);
  void StopCommand();
  bool CommandIsRunning() const;

 private:
  mutable std::mutex lock_;
  std::wstring statusText_;
  std::unique_ptr<CPrivateCmd> command_;
  std::optional<RecoveryFamily> commandFamily_;
  std::atomic<uint32_t> workerActive_{0};
  void* idle_ = nullptr;    // manual-reset event
  void* ticker_ = nullptr;  // manual-reset event, set when the run ends
};

// The program's folder with its trailing "\" and "BinFiles\".
std::wstring GetBinFilesDir();

// Nonzero when detected; name is written then.
int32_t AutoDetectRecoverySource(RecoveryContext& context, const std::wstring& familyCode,
                                 const std::wstring& familyFolder, std::wstring& name,
                                 CTesparinWnd* window);
void SelectRecoveryCommand(RecoveryContext& context, const std::wstring& familyCode,
                           const std::wstring& entryPath, const std::wstring& entryName,
                           uint32_t readBack);
int32_t DoRecovery(CTesparinWnd* window);
// Nonzero: ended without error or stopped; 0 failed (the status text says why).
int32_t RunRecovery(CTesparinWnd* window, RecoveryContext& context);
uint32_t RecoveryTickerThread(RecoveryContext& context);
void ShowRecoveryTime(uint32_t seconds, RecoveryContext& context);
std::wstring GetRecoveryStatus(const RecoveryContext& context);
// The "StopRcBtn" click: asks first.
void StopRecovery(RecoveryContext& context);
// Ends a run without asking (the worker at its end, the window's close).
void FinishRecovery(RecoveryContext& context);

// Told by the migration, the erase and the firmware update when they are asked to work on a disk
// that a data recovery is using.
extern const wchar_t kDiskInRecoveryText[];
