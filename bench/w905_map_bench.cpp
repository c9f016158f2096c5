// The map work of the kind-14 recovery for 1 TiB of 4 KiB AUs (268,435,456 records in 32,768
// blocks of 8,192): the runs-of-8 test and the entry reads and writes the recovery makes per
// record, through the command set's own map operations, on real map files (32 of 128 MiB) in
// the folder given as the argument. One block in ten is scattered (8 unrelated logical AUs a
// group, newer copies of AUs written before), every tenth of the others writes a range a
// second time, the rest are consecutive. Prints the time per record of the consecutive blocks
// (all of them), of the scattered ones (from a slice), and of the whole-file map and unmap per
// access the map would cost without kept views (from a slice), with the peak views and bytes.
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "drives/private_cmd_8394.h"
#include "drives/rc_map_files.h"
#include "drives/trace_log.h"

namespace {

constexpr uint32_t kFiles = 32;
constexpr uint64_t kRecords = uint64_t{1} << 28;
constexpr uint32_t kAusPerBlock = 8192;
constexpr uint32_t kBlocks = static_cast<uint32_t>(kRecords / kAusPerBlock);
constexpr uint64_t kEntries = kRecords / kFiles;
constexpr uint32_t kScatteredSlice = 24;    // scattered blocks timed
constexpr uint32_t kPartsWaySlice = 20000;  // records timed the per-access way

RcAuRecord Make(uint32_t au, uint64_t counter) {
  uint8_t bytes[24] = {};
  const uint64_t header = counter << 16;
  std::memcpy(bytes, &header, 8);
  std::memcpy(bytes + 8, &au, 4);
  return RcAuRecord::From(bytes);
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The recovery's work on one group of 8 records.
void Group(CPrivateCMD8394& c, const RcAuRecord* r) {
  if (c.IsNewerRcRun(r)) {
    for (int j = 0; j < 8; ++j) c.WriteRcEntry(r[j]);
    return;
  }
  for (int j = 0; j < 8; ++j)
    if (c.IsNewerRcEntry(r[j])) c.WriteRcEntry(r[j]);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: w905_map_bench FOLDER\n");
    return 2;
  }
  SetEnvironmentVariableW(L"TMP", argv[1]);
  SetRcFileCountSetting(kFiles);
  SetTraceLevel(0);
  CPrivateCMD8394 command;
  RcMapFiles::Limits limits;
  if (argc > 2) limits.viewBytes = std::wcstoull(argv[2], nullptr, 10) << 10;  // KiB
  command.SetMapSizesForTests(kEntries, limits);
  if (!command.OpenRcFile()) {
    std::fwprintf(stderr, L"open failed: %ls\n", command.GetErrorText().c_str());
    return 1;
  }

  std::mt19937_64 random(905);
  uint64_t counter = 1, nextAu = 0, consecutive = 0, scatteredDone = 0;
  double consecutiveSeconds = 0, scatteredSeconds = 0;
  RcAuRecord group[8];
  for (uint32_t b = 0; b < kBlocks; ++b) {
    if (b % 10 == 9) continue;  // the scattered blocks: below, once the map is full
    // Every tenth of the others writes the range of five blocks back again, newer.
    const bool again = b % 10 == 4 && nextAu >= 5 * kAusPerBlock;
    uint64_t first = again ? nextAu - 5 * kAusPerBlock : nextAu;
    if (!again) nextAu += kAusPerBlock;
    const auto t = std::chrono::steady_clock::now();
    for (uint32_t g = 0; g < kAusPerBlock / 8; ++g) {
      for (int j = 0; j < 8; ++j) group[j] = Make(static_cast<uint32_t>(first++), counter++);
      Group(command, group);
    }
    consecutiveSeconds += Seconds(t);
    consecutive += kAusPerBlock;
  }
  // Scattered blocks over the whole logical space written: newer copies of unrelated AUs.
  for (uint32_t b = 0; b < kScatteredSlice; ++b) {
    const auto t = std::chrono::steady_clock::now();
    for (uint32_t g = 0; g < kAusPerBlock / 8; ++g) {
      for (int j = 0; j < 8; ++j)
        group[j] = Make(static_cast<uint32_t>(random() % nextAu), counter++);
      Group(command, group);
    }
    scatteredSeconds += Seconds(t);
    scatteredDone += kAusPerBlock;
  }
  const RcMapCounters kept = command.MapCounters();
  command.CloseRcFile();

  // The per-access way, on the same kind of files: the whole file holding the entry mapped
  // for each access and unmapped after it.
  std::vector<HANDLE> mappings;
  const std::wstring folder = std::wstring(argv[1]) + L"\\rc_way\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  for (uint32_t i = 0; i < 4; ++i) {
    const std::wstring path = folder + L"rc_" + std::to_wstring(i) + L".tmp";
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    const uint64_t bytes = kEntries * 16;
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                                  static_cast<DWORD>(bytes), nullptr);
    CloseHandle(f);
    mappings.push_back(m);
  }
  const auto t = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kPartsWaySlice; ++i) {
    const uint64_t au = (i * 7919ull) % (4 * kEntries);
    void* view = MapViewOfFile(mappings[au / kEntries], FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!view) {
      std::fprintf(stderr, "whole view failed: %lu\n", GetLastError());
      return 1;
    }
    static_cast<uint8_t*>(view)[(au % kEntries) * 16] ^= 1;
    UnmapViewOfFile(view);
  }
  const double waySeconds = Seconds(t);
  for (HANDLE m : mappings) CloseHandle(m);
  RemoveDirectoryW(folder.c_str());

  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                          sizeof memory);
  std::printf("records: %llu (%u blocks of %u AUs, map %u files of %llu MiB)\n",
              static_cast<unsigned long long>(kRecords), kBlocks, kAusPerBlock, kFiles,
              static_cast<unsigned long long>(kEntries * 16 >> 20));
  std::printf("consecutive blocks: %llu records in %.1f s, %.3f us a record\n",
              static_cast<unsigned long long>(consecutive), consecutiveSeconds,
              consecutiveSeconds * 1e6 / static_cast<double>(consecutive));
  std::printf(
      "scattered blocks (slice of %u of %u): %llu records in %.1f s, %.2f us a record; "
      "all %u: about %.0f s\n",
      kScatteredSlice, kBlocks / 10, static_cast<unsigned long long>(scatteredDone),
      scatteredSeconds, scatteredSeconds * 1e6 / static_cast<double>(scatteredDone), kBlocks / 10,
      scatteredSeconds / static_cast<double>(scatteredDone) * (kBlocks / 10) * kAusPerBlock);
  std::printf(
      "kept views of %llu KiB: peak %u views, peak %.1f MiB of views and buffers, %llu views "
      "mapped\n",
      static_cast<unsigned long long>(limits.viewBytes >> 10), kept.peakViews,
      static_cast<double>(kept.peakBytes) / (1 << 20),
      static_cast<unsigned long long>(kept.viewMaps));
  std::printf(
      "whole file mapped per access (slice of %u accesses): %.1f us an access; "
      "%llu records: about %.1f h\n",
      kPartsWaySlice, waySeconds * 1e6 / kPartsWaySlice, static_cast<unsigned long long>(kRecords),
      waySeconds / kPartsWaySlice * static_cast<double>(kRecords) / 3600);
  std::printf("process: private bytes %.1f MiB, peak committed %.1f MiB\n",
              static_cast<double>(memory.PrivateUsage) / (1 << 20),
              static_cast<double>(memory.PeakPagefileUsage) / (1 << 20));
  return 0;
}
