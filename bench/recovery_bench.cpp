// The sector-copy recoveries copying a 4 GiB generated failed drive (a third of its chunks all
// zero) onto a target disk kept in a sparse file in the folder given as the argument: W310
// behind USB bridge B and T8 on native ATA, each by its engine (DataRecover, reporting to a
// progress target that hands every report to a UI thread, coalesced per bar, as the program's
// window does) and by a bare loop of the same vendor reads and target writes. The target is
// written once before the timed runs so that every run meets allocated blocks. The engine's
// target is checked against the generator sector by sector. Prints each figure and the ratio.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivelib/sector_io.h"
#include "drivelib/text_format.h"
#include "drives/disk_records.h"
#include "drives/private_cmd_3481.h"
#include "drives/private_cmd_8390.h"
#include "drives/progress_target.h"
#include "drives/vendor_recovery_reads.h"
#include "platform/unique_handle.h"
#include "sim/failed_drive.h"
#include "sim/machine.h"
#include "sim/maker_drive.h"
#include "sim/maker_drive_8390.h"

namespace {

constexpr uint64_t kSectorsPerGiB = 2097152;
constexpr uint64_t kSeed = 0xBE7C4;
constexpr uint16_t kChunk = 128;
constexpr int kSource = 0, kTarget = 1;

// A UI thread of its own that runs what the worker hands it; of the reports for one bar or
// label still queued only the latest runs, as in the program.
class PostingProgress final : public ProgressTarget {
 public:
  PostingProgress() : ui_([this] { Serve(); }) {}
  ~PostingProgress() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    ui_.join();
  }
  void SetProgressRange(uint8_t, int, int) override {}
  void SetProgressValue(uint8_t kind, int percent) override {
    Post(kind, [this, percent] {
      wchar_t text[16];
      FormatWide(text, std::size(text), L"%d%%", percent);
      barText_ = text;
      shown_ = percent;
    });
  }
  void SetRecoveryStatusText(const std::wstring& text) override {
    Post(100, [this, text] { status_ = text; });
  }
  uint64_t Posted() const { return posted_; }

 private:
  // Like the window's hand-over: a report whose bar still has one queued replaces it; only a
  // new one wakes the UI thread.
  void Post(int slot, std::function<void()> fn) {
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto [it, added] = latest_.try_emplace(slot);
      it->second = std::move(fn);
      fresh = added;
      ++posted_;
    }
    if (fresh) wake_.notify_one();
  }
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !latest_.empty(); });
      std::map<int, std::function<void()>> work;
      work.swap(latest_);
      if (work.empty() && done_) return;
      lock.unlock();
      for (auto& [slot, fn] : work) fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<int, std::function<void()>> latest_;
  bool done_ = false;
  uint64_t posted_ = 0;
  std::wstring barText_, status_;
  int shown_ = 0;
  std::thread ui_;
};

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

struct Setup {
  const char* name;
  uint8_t mode;
  uint8_t kind;  // the port type's kind, as the engine sends it
  uint8_t readTimeout;
};

// The same vendor reads and target writes as the engine, nothing else.
bool BareCopy(const Setup& s, uint64_t sectors) {
  platform::UniqueHandle source(
      platform::OpenDevice(L"\\\\.\\physicaldrive0", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  platform::UniqueHandle target(
      platform::OpenDevice(L"\\\\.\\physicaldrive1", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (!source || !target) return false;
  const DeviceRef dev = MakeDeviceRef(source.Get(), MakePortType(s.mode, s.kind));
  std::vector<uint8_t> chunk(kChunk * 512);
  for (uint64_t lba = 0; lba < sectors; lba += kChunk) {
    const auto count = static_cast<uint16_t>(std::min<uint64_t>(kChunk, sectors - lba));
    if (!VendorReadSectors(count, chunk.data(), static_cast<uint32_t>(lba), dev, s.readTimeout))
      return false;
    if (!WriteSectors(target.Get(), static_cast<uint32_t>(lba), chunk.data(), count, 0, 10, 4))
      return false;
  }
  return true;
}

// Every sector of the target written with the marker, its blocks kept allocated.
void Overwrite(sim::SataDrive& target, uint64_t sectors) {
  constexpr uint64_t kStep = 16384;
  const std::vector<uint8_t> marker(kStep * 512, 0xA5);
  for (uint64_t lba = 0; lba < sectors; lba += kStep) {
    const uint64_t count = std::min(kStep, sectors - lba);
    target.SetSectors(lba, std::vector<uint8_t>(marker.begin(), marker.begin() + count * 512));
  }
}

bool TargetMatches(const sim::SataDrive& target, const sim::GeneratedSource& source) {
  constexpr uint64_t kStep = 16384;
  for (uint64_t lba = 0; lba < source.Sectors(); lba += kStep) {
    const uint64_t count = std::min(kStep, source.Sectors() - lba);
    if (target.Sectors(lba, count) != source.Read(lba, count)) return false;
  }
  return true;
}

int RunOne(const Setup& s, const std::wstring& folder, uint64_t sectors, int rounds) {
  sim::ScopedMachine machine;
  machine->KeepJournal(false);
  const sim::GeneratedSource generated(kSeed, sectors);
  std::shared_ptr<sim::FailedDrive> failed;
  std::shared_ptr<sim::MakerDrive8390> model8390;
  std::shared_ptr<sim::MakerDrive> model;
  if (s.mode == MODE_BRIDGE_B) {
    sim::NvmeFrontEnds ends;
    ends.storageStack = false;
    ends.usbBridge = sim::UsbBridge::B;
    auto nvme = machine->AddNvmeDisk(kSource, ends);
    model8390 = sim::MakerDrive8390::OnNvme(nvme, 12);
    failed = sim::FailedDrive::BehindBridge(nvme, generated);
  } else {
    auto sata = machine->AddSataDisk(kSource);
    model = sim::MakerDrive::OnSata(sata);
    failed = sim::FailedDrive::OnKind1(sata, generated);
  }
  auto target = machine->AddFileBackedSataDisk(kTarget, sectors, folder);
  if (!target) {
    std::fprintf(stderr, "the target's file cannot be made in the folder\n");
    return 1;
  }
  target->FillMedium(0xA5);

  const std::wstring firmware = folder + L"\\recovery.bin";
  const std::vector<uint8_t> image =
      sim::RecoveryFirmwareImage(s.mode == MODE_BRIDGE_B ? "W310" : "T8", 150000);
  FILE* f = _wfopen(firmware.c_str(), L"wb");
  if (!f) return 1;
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);

  DiskRecord source, targetRecord;
  source.driveNumber = kSource;
  source.accessMode = s.mode;
  source.capacity = sectors;
  targetRecord.driveNumber = kTarget;
  targetRecord.accessMode = MODE_ATA;
  targetRecord.capacity = sectors;

  std::unique_ptr<CPrivateCmd> engine;
  if (s.mode == MODE_BRIDGE_B)
    engine = std::make_unique<CPrivateCMD8390>();
  else
    engine = std::make_unique<CPrivateCMD3481>(uint8_t{1});

  // Untimed: the firmware goes in, and every block of the target's file is allocated.
  {
    PostingProgress progress;
    if (!engine->DataRecover(firmware.c_str(), L"", source, targetRecord, 0, &progress)) {
      std::fprintf(stderr, "%s: the first run failed: %ls\n", s.name,
                   engine->GetErrorText().c_str());
      return 1;
    }
  }

  // Rounds of the engine and the bare loop in turn; the fastest of each is its figure, so that
  // a busy host inflates neither.
  const double mib = static_cast<double>(sectors) / 2048.0;
  double engineMs = 1e300, bareMs = 1e300;
  uint64_t posted = 0;
  for (int round = 0; round < rounds; ++round) {
    Overwrite(*target, sectors);
    double ms = 0;
    {
      PostingProgress progress;
      const auto start = std::chrono::steady_clock::now();
      const int32_t ok =
          engine->DataRecover(firmware.c_str(), L"", source, targetRecord, 0, &progress);
      ms = Ms(start);
      posted = progress.Posted();
      if (!ok) {
        std::fprintf(stderr, "%s: the engine failed: %ls\n", s.name,
                     engine->GetErrorText().c_str());
        return 1;
      }
    }
    if (round == 0 && !TargetMatches(*target, generated)) {
      std::fprintf(stderr, "%s: the engine's target differs from the generated source\n", s.name);
      return 1;
    }
    engineMs = std::min(engineMs, ms);
    Overwrite(*target, sectors);
    const auto start = std::chrono::steady_clock::now();
    if (!BareCopy(s, sectors)) {
      std::fprintf(stderr, "%s: the bare loop failed\n", s.name);
      return 1;
    }
    const double bare = Ms(start);
    bareMs = std::min(bareMs, bare);
    std::printf("%s round %d: engine %.0f ms, bare loop %.0f ms\n", s.name, round + 1, ms, bare);
  }
  std::printf("%s engine: %.0f MiB in %.0f ms, %.1f MiB/s (%llu reports posted)\n", s.name, mib,
              engineMs, mib / (engineMs / 1000.0), static_cast<unsigned long long>(posted));
  std::printf("%s bare loop: %.0f MiB in %.0f ms, %.1f MiB/s\n", s.name, mib, bareMs,
              mib / (bareMs / 1000.0));
  std::printf("%s engine / bare loop: %.3f\n", s.name, engineMs / bareMs);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: recovery_bench <folder> [GiB [rounds]]\n");
    return 2;
  }
  const std::wstring folder = argv[1];
  const int gib = argc > 2 ? _wtoi(argv[2]) : 4;
  const uint64_t sectors = kSectorsPerGiB * static_cast<uint64_t>(gib > 0 ? gib : 4);
  const int rounds = argc > 3 && _wtoi(argv[3]) > 0 ? _wtoi(argv[3]) : 3;
  const Setup setups[] = {
      {"W310 (bridge B)", MODE_BRIDGE_B, 12, kVendorReadTimeout8390},
      {"T8 (native ATA)", MODE_ATA, 1, kVendorReadTimeout3481},
  };
  for (const Setup& s : setups)
    if (const int failed = RunOne(s, folder, sectors, rounds); failed != 0) return failed;
  return 0;
}
