// The command set of controller kind 14 (an NVMe controller on every NVMe-side transport): the
// device check and the firmware update from a package in one pass, or in two when the first
// image leaves the drive at a version a later entry of the package completes; the map-based
// recovery of a failed drive (drives/private_cmd_8394_recovery.cpp, drives/is_tlc.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "drives/private_cmd.h"
#include "drives/rc_map_files.h"

namespace w905 {
struct WriteTexts;
}

// What one recovery run did, beside its result.
struct W905RecoveryCounters {
  uint64_t writtenAus = 0;    // AUs written from the flash
  uint64_t zeroAus = 0;       // logical AUs without a copy, written as zeros
  uint64_t noEntry = 0;       // records whose logical AU lies past the map
  uint64_t failedCopies = 0;  // records read with a failed status
  uint64_t outOfTarget = 0;   // writes past the target's last sector, not made
  RcMapCounters map;          // views, and the bytes of views and buffers
};

class CPrivateCMD8394 : public CPrivateCmd {
 public:
  // On success writes kind 14 into the record.
  static bool IsRightDevice(DeviceRef dev, DiskRecord& record);

  uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                   ProgressTarget* window, int driveNumber) override;
  CPrivateCMD8394();
  ~CPrivateCMD8394() override;
  // Rebuilds the failed drive's user data on the target from its flash, AU by AU.
  int32_t DataRecover(const wchar_t* entryPath, const wchar_t* entryName, const DiskRecord& source,
                      const DiskRecord& target, uint32_t rwCheck, ProgressTarget* window) override;
  void Stop() override { running_.store(0); }
  int32_t IsRunning() override { return running_.load(); }
  std::wstring GetErrorText() override { return errorText_; }

  // The vendor code write in 16 KiB pieces and the update status after them: 1 done, 0 failed
  // with the reason in errorText (260 characters).
  static int WriteUpdateCode(char errorText[260], DeviceRef dev, const uint8_t* image,
                             uint32_t length);

  // Puts the recovery firmware into the source: 0 failed (the reason in the error text).
  int LoadRecoveryFw(const wchar_t* path, DeviceRef dev);

  // The rc map of the running recovery (see drives/rc_map_files.h).
  bool OpenRcFile();
  void CloseRcFile();
  bool IsNewerRcEntry(const RcAuRecord& record);
  void WriteRcEntry(const RcAuRecord& record);
  bool IsNewerRcRun(const RcAuRecord records[8]);

  // Classifies one block from its first 16 x S AUs (type 0 TLC, 1 SLC, 2-5 no user data) and,
  // when clear, writes their user data and sets firstAu past them. False: failed.
  bool IsTlc(uint8_t* type, uint32_t* firstAu, uint16_t block, const uint8_t* info,
             uint32_t rwCheck, DevHandle target, DeviceRef dev);

  const W905RecoveryCounters& RecoveryCounters() const;
  const RcMapCounters& MapCounters() const { return map_.Counters(); }
  // Map sizes for tests: entries per file in place of the geometry's, and the view limits.
  void SetMapSizesForTests(uint64_t entriesPerFile, const RcMapFiles::Limits& limits);

 private:
  struct Run;
  bool ReadGroup(uint16_t block, uint32_t au, uint8_t mode);
  // A record to store and write: usable, with a map entry, newer than it. An erased AU is
  // traced when traceEmpty (the group reads; the block classification passes over it).
  bool TakeRecord(uint16_t block, uint32_t au, const RcAuRecord& record, bool traceEmpty);
  bool WriteAu(const w905::WriteTexts& texts, uint16_t block, uint32_t au, const RcAuRecord& first,
               uint8_t* data, uint32_t aus);
  bool MapHolds();
  bool ZeroUncopied();

  std::wstring errorText_;
  std::atomic<int32_t> running_{0};
  RcMapFiles map_;
  uint64_t entriesPerFile_ = 0;  // E
  std::wstring mapFolder_;
  uint64_t testEntries_ = 0;
  RcMapFiles::Limits mapLimits_;
  W905RecoveryCounters counters_;
  std::unique_ptr<Run> run_;
};
