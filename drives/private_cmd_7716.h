// The command set of the SATA controllers of kinds 7, 8 and 9: the device check (classification
// and unlock), the firmware update by DOWNLOAD MICROCODE from a package (entry choice, the
// image's information block, the kind-7 scrambling pass, revision stamp, checksum), the
// reported revision, and for failed drives the loader download and the source detection that a
// recovery run starts with.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "drivelib/port.h"
#include "drives/ini_file.h"
#include "drives/private_cmd.h"

struct DiskRecord;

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

constexpr size_t kRecoveryMapFiles = 30;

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
  // The node-map recovery is not built: fails with an error text.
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

  uint8_t Kind() const { return kind_; }
  int32_t Dbglog() const { return dbglog_; }

 protected:
  // Closes what a run or an auto-detect left open: the source and target handles, the dump
  // files and the map handles.
  void ReleaseRcResources();
  void SetError(const std::wstring& text) { errorText_ = text; }

  uint8_t kind_ = 0;
  uint32_t warningShown_ = 0;
  uint32_t readBack_ = 0;
  FILE* nodeDump_ = nullptr;
  int32_t fileCount_ = 0;
  uint32_t nodeCounts_[kRecoveryMapFiles] = {};
  uint32_t nodeCapacity_[kRecoveryMapFiles] = {};
  void* maps_[kRecoveryMapFiles] = {};  // the invalid handle value when there is none
  void* view_ = nullptr;
  std::wstring sourceName_;
  std::wstring tagPath_;
  std::wstring dataPath_;
  std::wstring errorText_;
  DeviceRef source_{};
  DeviceRef target_{};
  CIniFile settings_;
  int32_t dbglog_ = 0;
  FILE* faaDump_ = nullptr;
  std::atomic<int32_t> running_{0};

 private:
  void Init();
};
