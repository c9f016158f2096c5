// The drive-service tests run on the simulated machine: the program "lives" in a fresh
// temporary folder, the clock stands still at 2024-03-05 07:08:09 (1700000000 seconds since
// 1970; single-digit fields show whether a text pads them) and debugger lines are kept. Disks
// are added per test; plain files go to the real system.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine.h"

// Installs the machine with the program in the temporary folder; afterwards closes the run log,
// turns the trace off, removes the folder and restores the system's I/O.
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

  // Installed for the fixture's lifetime, so it outlives TearDown's closing of the logs.
  sim::ScopedMachine io_;

 private:
  std::wstring exeDir_;
};
