// A small stand-in machine for the drive-service tests. The program "lives" in a fresh temporary
// folder, the clock stands still and debugger lines are kept. "\\.\PhysicalDrive<n>" opens as
// a fake disk that answers the two layout controls and a 512-byte read, with faults to inject;
// closing one twice fails the test. Everything else goes to the real system.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/device_io.h"

class FakeDriveIo : public platform::DeviceIo {
 public:
  // Written out here rather than taken from winioctl.h, so a wrong code cannot cancel out.
  static constexpr uint32_t kDeleteDriveLayout = 0x0007C100;
  static constexpr uint32_t kUpdateProperties = 0x00070140;

  struct OpenCall {
    std::wstring path;
    uint32_t access, share, creation;
  };

  // Settings and faults.
  std::wstring modulePath;
  platform::LocalTime now{2024, 3, 5, 7, 8, 9};
  int64_t unixTime = 1700000000;
  bool failOpen = false;
  uint32_t failControlCode = 0;   // this control code fails ...
  uint32_t failControlError = 0;  // ... with this last error
  bool failRead = false;

  // What the code under test did to the fake disks.
  std::vector<OpenCall> opens;
  std::vector<uint32_t> controls;
  std::vector<uint32_t> readSizes;
  int closes = 0;

  std::vector<std::string> DebugLines();
  bool IsOpen(platform::Handle h);

  platform::Handle Open(const wchar_t* path, uint32_t access, uint32_t share, uint32_t creation,
                        uint32_t flags) override;
  bool Close(platform::Handle h) override;
  bool Control(platform::Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t outSize, uint32_t* returned) override;
  bool Read(platform::Handle h, void* buffer, uint32_t size, uint32_t* done) override;
  bool Write(platform::Handle h, const void* buffer, uint32_t size, uint32_t* done) override;
  bool Seek(platform::Handle h, int64_t distance, int64_t* newPosition, uint32_t method) override;
  void Sleep(uint32_t) override {}
  platform::LocalTime Now() override { return now; }
  int64_t UnixTime() override { return unixTime; }
  void DebugOutput(const char* text) override;
  void DebugOutput(const wchar_t* text) override;
  void ModulePath(wchar_t* path, uint32_t capacity) override;
  bool VolumeNameOfMountPoint(const wchar_t* mountPoint, wchar_t* name, uint32_t capacity) override;
  bool DeleteMountPoint(const wchar_t* mountPoint) override;
  bool SetMountPoint(const wchar_t* mountPoint, const wchar_t* volumeName) override;

 private:
  bool IsFake(platform::Handle h) const;

  std::mutex lock_;
  std::vector<std::string> debugLines_;
  std::set<platform::Handle> openDisks_;
  std::set<platform::Handle> everOpened_;
  uintptr_t nextDisk_ = 0x7D000;
};

// Installs a FakeDriveIo whose program sits in a fresh temporary folder; afterwards closes the
// run log, turns the trace off, restores the system's I/O and removes the folder.
class DriveServicesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The program's folder, with its trailing backslash.
  const std::wstring& ExeDir() const { return exeDir_; }
  std::wstring LogDir() const { return exeDir_ + L"Logs\\"; }

  // File helpers on real files under the temporary folder.
  static std::string ReadBytes(const std::wstring& path);
  // In text mode, as the C runtime writes the run log.
  static std::string ReadText(const std::wstring& path);
  static void WriteBytes(const std::wstring& path, const std::string& bytes);
  // Sets the file's size (creating it when missing) without writing the bytes.
  static void SetFileSize(const std::wstring& path, uint64_t size);
  static uint64_t FileSize(const std::wstring& path);
  static bool Exists(const std::wstring& path);
  void MakeLogDir() const;
  // Names of the entries of folder that match pattern ("*.log"), sorted.
  static std::vector<std::wstring> Names(const std::wstring& folder, const wchar_t* pattern);

  std::unique_ptr<FakeDriveIo> io_;

 private:
  std::wstring exeDir_;
  platform::DeviceIo* previous_ = nullptr;
};
