// The node map of a simulated 1 TB failed source of the kind 7-9 recovery (1,953,525,168
// sectors): its loader hands out the nodes of 1022 blocks in buffers of 2729 slots, every page
// once and a tenth of them a second time with a larger serial number; one block in ten is
// scattered over the whole source, the rest run through consecutive pages. The engine's map
// building (the "Build Meta.." step, through the simulated drive) is timed on the wall clock,
// with its counters: views mapped, at most at once, and the bytes of views and buffers; and the
// process's peak private bytes. Then a slice of insertions is timed with a view of the whole
// file mapped and unmapped for each node, and extrapolated to the map's node count. The map
// files go to "Logs\" under the folder given as the argument and are deleted at the end.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drives/disk_records.h"
#include "drives/private_cmd_7716.h"
#include "drives/progress_target.h"
#include "sim/byte_order.h"
#include "sim/loader_drive.h"
#include "sim/machine.h"
#include "sim/node_flash.h"

namespace {

constexpr uint64_t kSectors = 1953525168;
constexpr uint64_t kPages = (kSectors + 7) / 8;
constexpr uint64_t kRewrites = kPages / 10;
constexpr uint64_t kNodes = kPages + kRewrites;
constexpr uint32_t kBlocks = 1022;
constexpr uint32_t kSlots = 2729;
constexpr uint64_t kPerBlock = (kNodes + kBlocks - 1) / kBlocks;
constexpr uint64_t kScatter = 2654435761u;  // odd, so that scattered pages spread evenly

bool Scattered(uint32_t block) { return block % 10 == 9; }

// The node at position k of the stream all blocks hand out one after the other.
void NodeOf(uint64_t k, uint32_t* laa, uint32_t* sn) {
  const uint32_t block = static_cast<uint32_t>(k / kPerBlock);
  const uint64_t page = k < kPages ? k : ((k - kPages) * 10 + 3) % kPages;
  *laa = static_cast<uint32_t>(Scattered(block) ? page * kScatter % kPages : page);
  *sn = k < kPages ? 1 : 2;
}

// Node buffers made on the fly: block b holds stream positions [b x kPerBlock, ...), page p of
// it the next 2729 of them, pages chained 0, 1, 2, ...
class GeneratedFlash : public sim::NodeFlash {
 public:
  GeneratedFlash() {
    for (uint32_t b = 0; b < kBlocks; ++b) blockList.push_back(b);
  }
  uint64_t buffersAnswered = 0;

 protected:
  bool NodeBuffer(uint16_t block, uint16_t page, std::vector<uint8_t>& a) override {
    ++buffersAnswered;
    const uint64_t first = uint64_t{block} * kPerBlock + uint64_t{page} * kSlots;
    const uint64_t end = std::min<uint64_t>((uint64_t{block} + 1) * kPerBlock, kNodes);
    if (block >= kBlocks || first >= end) return false;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kSlots, end - first));
    a[0] = 0;
    a[1] = first + count == end ? 1 : 0;
    sim::PutLe16(&a[8], static_cast<uint16_t>(page + 1));
    sim::PutLe16(&a[10], static_cast<uint16_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t laa, sn;
      NodeOf(first + i, &laa, &sn);
      uint8_t* slot = &a[12 + 12 * i];
      sim::PutLe32(slot, laa);
      sim::PutLe32(slot + 4, static_cast<uint32_t>(first + i));
      sim::PutLe32(slot + 8, sn);
    }
    return true;
  }
};

// The machine keeps a journal of every request; a map's worth would fill the memory. It is
// emptied at the start of every block, when the engine reports its progress.
class JournalSweeper : public ProgressTarget {
 public:
  explicit JournalSweeper(sim::Machine& machine) : machine_(machine) {}
  void SetProgressRange(uint8_t, int, int) override {}
  void SetProgressValue(uint8_t, int) override { machine_.ClearJournal(); }

 private:
  sim::Machine& machine_;
};

class BenchCommand : public CPrivateCMD7716 {
 public:
  explicit BenchCommand(ProgressTarget* window) : CPrivateCMD7716(0) {
    running_.store(1);
    window_ = window;
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

uint64_t PeakPrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX c{};
  c.cb = sizeof c;
  K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c),
                          sizeof c);
  return c.PeakPagefileUsage;
}

// Insertions as a view of the whole file mapped and unmapped for every node: per insertion.
double WholeViewInsertMicroseconds(const std::wstring& path, uint32_t records, int slice) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return -1;
  HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  CloseHandle(f);
  if (!m) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < slice; ++i) {
    auto* view = static_cast<uint8_t*>(MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!view) {
      CloseHandle(m);
      return -1;
    }
    uint8_t* r = view + 12ull * ((uint64_t{static_cast<uint32_t>(i)} * 7919) % records);
    if (sim::GetLe32(r + 8) <= 3) sim::PutLe32(r + 8, 3);
    UnmapViewOfFile(view);
  }
  const double us = Seconds(t0) * 1e6 / slice;
  CloseHandle(m);
  return us;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: t47_map_bench <folder>\n");
    return 2;
  }
  const std::wstring folder = std::wstring(argv[1]) + L"\\";
  CreateDirectoryW((folder + L"Logs").c_str(), nullptr);

  sim::ScopedMachine io;
  io->SetModulePath(folder + L"t47_map_bench.exe");
  auto drive = io->AddSataDisk(1);
  drive->capacitySectors = kSectors;
  auto controller = sim::LoaderDrive::Attach(drive, 7);
  auto flash = std::make_shared<GeneratedFlash>();
  controller->flash = flash;
  controller->state = sim::ControllerState::Running;
  controller->runningLoader = "BenchLoader";

  const platform::Handle h =
      platform::OpenDevice(L"\\\\.\\physicaldrive1", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  DeviceRef source{h, h, MakePortType(MODE_SAT, 7), 0};
  DiskRecord record{};
  record.capacity = kSectors;

  std::printf("source: %llu sectors, %llu pages, %llu nodes in %u blocks (one in ten scattered)\n",
              static_cast<unsigned long long>(kSectors), static_cast<unsigned long long>(kPages),
              static_cast<unsigned long long>(kNodes), kBlocks);
  JournalSweeper sweeper(*io);
  auto command = std::make_unique<BenchCommand>(&sweeper);
  std::vector<uint8_t> work(409600);
  const auto t0 = std::chrono::steady_clock::now();
  const int built = command->BuildNodeMap(source, record, work.data());
  const double seconds = Seconds(t0);
  NodeMapFiles& maps = command->MapFiles();
  if (!built) {
    std::fprintf(stderr, "the map was not built: %ls\n", command->GetErrorText().c_str());
    maps.DeleteMapFiles();
    return 1;
  }
  const MapCounters& c = maps.Counters();
  std::printf("map built: %.1f s, %d files, %llu node stores, %llu buffers read\n", seconds,
              maps.FileCount(), static_cast<unsigned long long>(maps.NodeSum()),
              static_cast<unsigned long long>(flash->buffersAnswered));
  std::printf(
      "views: %llu mapped, at most %u at once, %.1f MiB of views at most; views and "
      "buffers at most %.1f MiB\n",
      static_cast<unsigned long long>(c.viewsMapped), c.peakViews, c.peakViewBytes / 1048576.0,
      c.peakBytes / 1048576.0);
  std::printf("process peak private bytes: %.1f MiB\n", PeakPrivateBytes() / 1048576.0);

  maps.CloseAll();
  const int slice = 2000;
  const double us = WholeViewInsertMicroseconds(maps.PathOf(0), maps.Capacity(0), slice);
  if (us > 0)
    std::printf("whole-file view per insertion: %.1f us (slice of %d); for %llu nodes %.1f h\n", us,
                slice, static_cast<unsigned long long>(kNodes), us * kNodes / 3.6e9);
  maps.DeleteMapFiles();
  platform::CloseDevice(h);
  return 0;
}
