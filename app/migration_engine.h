// Data migration: a whole source disk copied sector by sector onto a target disk whose partition
// table is deleted first. The context lives in the main window; the copy runs on the migration
// worker, which the page starts, and reports to the page's controls through the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct DiskRecord;
class CTesparinWnd;

// What the migration keeps of a disk record. The disk array is rebuilt by Refresh and at the
// end of a secure erase, so a run never holds on to the records themselves.
struct MigrationDisk {
  int32_t driveNumber = 0;
  uint64_t capacity = 0;  // 512-byte sectors
  char model[41] = {};
  bool hasVolume = false;       // the first volume slot holds a volume
  bool containsSystem = false;  // one of its volumes is the system volume
};

MigrationDisk MigrationDiskOf(const DiskRecord& disk);

class MigrationContext {
 public:
  std::optional<MigrationDisk> source;
  std::optional<MigrationDisk> target;
  // Set while a migration runs; the copy stops before its next chunk once it is cleared.
  std::atomic<uint32_t> running{0};
  std::atomic<uint32_t> usedSeconds{0};
  std::atomic<uint32_t> remainingSeconds{0};

  // The last status or error message; written by the worker and by the UI thread's cancel.
  void SetStatusText(std::wstring text);
  std::wstring StatusText() const;

 private:
  mutable std::mutex lock_;
  std::wstring statusText_;
};

// Copies the context's source onto its target: 1 success (also when cancelled between chunks;
// the caller reads the running flag), 0 failure with the status text set.
int InitAndPartitionDisk(MigrationContext& context, CTesparinWnd* window);
void SetMigrationSource(const DiskRecord& disk, MigrationContext& context);
void CancelMigration(MigrationContext& context);
// The status text becomes the system's message for the calling thread's last error (when it is
// not 0); the text is logged either way.
void SetSystemErrorText(MigrationContext& context);
std::wstring GetMigrationStatus(const MigrationContext& context);
void ShowMigrationTimes(uint32_t remainingSeconds, uint32_t usedSeconds, CTesparinWnd* window);

// The copy's time estimate: a new one once at least 10240 sectors were copied since the last,
// and at the end; it is shown only when it is the first or smaller than the one before.
class MigrationEstimator {
 public:
  struct Shown {
    uint32_t usedSeconds;
    uint32_t remainingSeconds;
  };
  explicit MigrationEstimator(uint64_t total) : total_(total) {}
  // After a chunk of `sectors` that took `milliseconds`, with `done` sectors copied in all;
  // the times to show, if any.
  std::optional<Shown> AfterChunk(uint64_t sectors, uint64_t milliseconds, uint64_t done);

 private:
  uint64_t total_;
  uint64_t elapsedMs_ = 0;
  uint64_t sinceLast_ = 0;
  uint64_t previous_ = 0;
};
