// The command set of the SATA controllers of kinds 7, 8 and 9: the device check (classification
// and unlock), the firmware update by DOWNLOAD MICROCODE from a package (entry choice, the
// image's information block, the kind-7 scrambling pass, revision stamp, checksum), the
// reported revision, and for failed drives the loader download, the source detection and the
// node-map recovery run (drives/private_cmd_7716_recovery.cpp, map files in node_map_files.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "drivelib/port.h"
#include "drives/disk_records.h"
#include "drives/ini_file.h"
#include "drives/node_map_files.h"
#include "drives/private_cmd.h"

// The device keys the kind-7 scrambling pass takes, beside the RV7716 model key:
//   RV7716SeedAt    4 bytes, big-endian: the byte offset of the seed word in the image (a
//                   multiple of 4, inside the first 128 KiB, outside the revision stamp);
//   RV7716Shifts    3 bytes: the mask is (seed << a) ^ (seed >> b) ^ (seed << c) ^ constant;
//   RV7716Constant  4 bytes, big-endian.
constexpr char kScrambleSeedKey[] = "RV7716SeedAt";
constexpr char kScrambleShiftsKey[] = "RV7716Shifts";
constexpr char kScrambleConstantKey[] = "RV7716Constant";

struct ScrambleSettings {
  uint32_t seedAt = 0;
  uint8_t shifts[3] = {};
  uint32_t constant = 0;
};
// The settings from the device keys; false (and *why) when one is missing or out of range.
bool GetScrambleSettings(ScrambleSettings* out, std::string* why);
// The pass over the 2 KiB that follow the first 128 KiB of an image of at least 130 KiB.
void ScrambleImage(uint8_t* image, const ScrambleSettings& settings);

// The state a source drive is in: 0 no answer, 1 the loader runs, 2 the GDP state, 3 vendor
// commands answer.
int ProbeLoaderState(DeviceRef dev);

class CPrivateCMD7716 : public CPrivateCmd {
 public:
  // The probe's object.
  CPrivateCMD7716();
  // The recovery's object, with the read-back option of the run.
  explicit CPrivateCMD7716(uint32_t readBack);
  ~CPrivateCMD7716() override;
  CPrivateCMD7716(const CPrivateCMD7716&) = delete;
  CPrivateCMD7716& operator=(const CPrivateCMD7716&) = delete;

  // 1 when the drive is one of kinds 7 to 9 (the kind then in the reference, the object and the
  // record), 0 otherwise. Kinds 7 and 9 are unlocked on the way; a refused unlock is no refusal.
  int IsRightDevice(DeviceRef dev, DiskRecord& record);

  uint8_t UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                   ProgressTarget* window, int driveNumber) override;
  // The node-map recovery: the target cleaned and tested, the source's loader loaded and the
  // source checked, its mapping nodes gathered into the map files, and every logical page below
  // the source's capacity written to the target at its address (zeros for a page without a
  // copy). 1 finished, 0 failed (running flag set, error text) or stopped (flag clear).
  int32_t DataRecover(const wchar_t* entryPath, const wchar_t* entryName, const DiskRecord& source,
                      const DiskRecord& target, uint32_t rwCheck, ProgressTarget* window) override;
  void Stop() override { running_.store(0); }
  int32_t IsRunning() override { return running_.load(); }
  std::wstring GetErrorText() override;

  // The image in calls of at most 8 sectors with their offsets: 1 sent, 0 failed. The last
  // sector of an image that is not a multiple of 512 goes out zero-padded.
  static int DownloadMicroCode(uint32_t length, DeviceRef dev, const uint8_t* image,
                               ProgressTarget* window);
  // The 8-character revision the drive reports: 1 written, 0 failed.
  static int SetDeviceInfo(DeviceRef dev, const char* revision);

  // The loader's tag file and data file (wide paths).
  void SetLoaderFiles(const std::wstring& tagPath, const std::wstring& dataPath);
  // Writes the loader's segments into program memory and starts it: 1 loaded and started, 0
  // failed. A tag file that is not sound (magic, a count above 16, a segment past the data file
  // or past the 32-bit address space) gives 0 before anything is sent.
  int DownloadFWCode(DeviceRef dev);

  // The auto-detect: the detection loader ("Autodetect.bin" in familyFolder) put into the failed
  // source, its identify taken into the source record the object keeps, and the loader name the
  // recovery settings give for the family the status sector names. 0 with the error text set
  // and every resource released on failure; on success the source stays open.
  int32_t PrepareSource(const wchar_t* familyFolder, const DiskRecord& source, std::wstring& name,
                        ProgressTarget* window) override;
  // The check of a run's source: identify retried for up to 3 minutes (cut short by Stop), a
  // capacity not above the target's, a ready status sector (into status, 512 bytes or more).
  int CheckSourceDisk(DeviceRef& dev, DiskRecord& source, const DiskRecord& target, uint8_t* status,
                      size_t statusBytes);
  // What the last auto-detect's identify reported of the source.
  const DiskRecord& SourceRecord() const { return sourceRecord_; }
  const DeviceRef& SourceRef() const { return source_; }

  // The "Build Meta.." step on a checked source: 1, or 0 with the error text set. A cleared
  // running flag ends it between blocks without error.
  int BuildNodeMap(DeviceRef& dev, const DiskRecord& source, uint8_t* work);
  NodeMapFiles& MapFiles() { return mapFiles_; }
  // Pages not written because they lie beyond the capacity, and copies the loader read with a
  // state other than 0 (written anyway), of the last run.
  uint64_t PagesBeyondCapacity() const { return pagesBeyond_; }
  uint64_t UnreadableCopies() const { return badCopies_; }

  uint8_t Kind() const { return kind_; }
  int32_t Dbglog() const { return dbglog_; }

 protected:
  // Closes what a run or an auto-detect left open: the source and target handles, the dump
  // files and the map handles.
  void ReleaseRcResources();
  void SetError(const std::wstring& text) { errorText_ = text; }
  void CloseSource();

  uint8_t kind_ = 0;
  uint32_t warningShown_ = 0;
  uint32_t readBack_ = 0;
  FILE* nodeDump_ = nullptr;
  NodeMapFiles mapFiles_;
  std::wstring sourceName_;
  std::wstring tagPath_;
  std::wstring dataPath_;
  std::wstring errorText_;
  DeviceRef source_{};
  DeviceRef target_{};
  CIniFile settings_;
  int32_t dbglog_ = 0;
  FILE* faaDump_ = nullptr;
  DiskRecord sourceRecord_{};
  std::atomic<int32_t> running_{0};

  // The data run's steps; the pages of a batch in LAA order go to 8 x LAA of its first node.
  int DataPhase(uint8_t* work);
  int GetRcDataBuffer(const RcNode* sorted, uint32_t n, uint8_t* out);
  int WriteRcDataBuffer(const RcNode* batch, uint32_t n, uint8_t* pages);
  int WriteZeroPages(uint64_t firstLaa, uint64_t pages);
  int WriteChunk(uint64_t lba, uint8_t* data, uint32_t sectors, uint32_t firstLaa);
  void CloseDiskHandles();
  void ReportRcStatus(const std::wstring& text);
  void ResetRcProgress();
  void ShowIncompleteWarning(const wchar_t* text);

  ProgressTarget* window_ = nullptr;
  uint64_t sourceSectors_ = 0;  // the source's capacity: nothing is written at or past it
  uint64_t targetSectors_ = 0;
  uint64_t pagesBeyond_ = 0;
  uint64_t badCopies_ = 0;
  std::vector<uint8_t> zeros_;

 private:
  void Init();
};
