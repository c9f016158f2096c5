// The migration engine copying a 4 GiB source disk onto a target disk, both simulated disks
// whose sectors live in sparse files in the folder given as the argument. The source is filled
// with a pattern first; the copy is timed on the wall clock, then timed once more with the two
// files standing in for the disks at the device seam (no simulator between), for the engine's
// own cost. Afterwards the program writes the
// two files' paths to "ready.txt" in the folder and waits for "go.txt" there, so that the
// script around it (migration_bench.sh) can compare the files and time `dd` on the same ones
// before the disks, and their files, go away.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/migration_engine.h"
#include "platform/device_io.h"
#include "sim/machine.h"
#include "sim/sparse_file_medium.h"

namespace {

constexpr uint64_t kSectorsPerGiB = 2097152;
constexpr uint64_t kFillSectors = 16384;  // 8 MiB per fill step

// The device seam with the two disks as plain files and nothing else in between: the engine's
// own cost over the seam, apart from the simulator's decoding of every request.
class FileDisks final : public platform::DeviceIo {
 public:
  FileDisks(std::wstring source, std::wstring target)
      : source_(std::move(source)), target_(std::move(target)) {}

  platform::Handle Open(const wchar_t* path, uint32_t access, uint32_t share, uint32_t creation,
                        uint32_t flags) override {
    const std::wstring p = path;
    const std::wstring* file = p == L"\\\\.\\physicaldrive0"   ? &source_
                               : p == L"\\\\.\\physicaldrive1" ? &target_
                                                               : nullptr;
    if (file == nullptr) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return platform::kInvalidHandle;
    }
    // Shared every way: the simulated disk keeps its own handle on the file open.
    (void)share;
    return CreateFileW(file->c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, creation,
                       flags, nullptr);
  }
  bool Close(platform::Handle h) override { return CloseHandle(h) != FALSE; }
  bool Control(platform::Handle, uint32_t, void*, uint32_t, void*, uint32_t,
               uint32_t* returned) override {
    if (returned) *returned = 0;
    return true;  // the layout delete and the properties update: nothing to do on a file
  }
  bool Read(platform::Handle h, void* b, uint32_t n, uint32_t* done) override {
    DWORD got = 0;
    const bool ok = ReadFile(h, b, n, &got, nullptr) != FALSE;
    if (done) *done = got;
    return ok;
  }
  bool Write(platform::Handle h, const void* b, uint32_t n, uint32_t* done) override {
    DWORD put = 0;
    const bool ok = WriteFile(h, b, n, &put, nullptr) != FALSE;
    if (done) *done = put;
    return ok;
  }
  bool Seek(platform::Handle h, int64_t d, int64_t* at, uint32_t method) override {
    return platform::SystemDeviceIo().Seek(h, d, at, method);
  }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
  platform::LocalTime Now() override { return platform::SystemDeviceIo().Now(); }
  int64_t UnixTime() override { return platform::SystemDeviceIo().UnixTime(); }
  void DebugOutput(const char*) override {}
  void DebugOutput(const wchar_t*) override {}
  void ModulePath(wchar_t* p, uint32_t c) override { platform::SystemDeviceIo().ModulePath(p, c); }
  bool VolumeNameOfMountPoint(const wchar_t*, wchar_t*, uint32_t) override { return false; }
  bool DeleteMountPoint(const wchar_t*) override { return false; }
  bool SetMountPoint(const wchar_t*, const wchar_t*) override { return false; }

 private:
  std::wstring source_, target_;
};

double TimedMigration(MigrationContext& context, int& result) {
  context.running = 1;
  const auto start = std::chrono::steady_clock::now();
  result = InitAndPartitionDisk(context, nullptr);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: migration_bench <folder> [GiB]\n");
    return 2;
  }
  const std::wstring folder = argv[1];
  const int gib = argc > 2 ? _wtoi(argv[2]) : 4;  // the size, 4 GiB unless given
  const uint64_t sectors = kSectorsPerGiB * static_cast<uint64_t>(gib > 0 ? gib : 4);
  const double mib = static_cast<double>(sectors) / 2048.0;
  sim::ScopedMachine machine;
  machine->KeepTransferData(false);
  auto source = machine->AddFileBackedSataDisk(0, sectors, folder);
  auto target = machine->AddFileBackedSataDisk(1, sectors, folder);
  if (!source || !target) {
    std::fprintf(stderr, "the disks' files cannot be made in the folder\n");
    return 1;
  }

  std::vector<uint8_t> bytes(kFillSectors * 512);
  for (uint64_t lba = 0; lba < sectors; lba += kFillSectors) {
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t value = (lba * 512 + i) * 0x9E3779B97F4A7C15ull;
      std::memcpy(bytes.data() + i, &value, 8);
    }
    source->SetSectors(lba, bytes);
  }

  // The target's blocks allocated first, filled with the source's complement: every timed copy
  // then meets the same target, and one that copied nothing would leave it unlike the source.
  std::vector<uint8_t> inverted(kFillSectors * 512);
  for (uint64_t lba = 0; lba < sectors; lba += kFillSectors) {
    std::vector<uint8_t> from = source->Sectors(lba, kFillSectors);
    for (size_t i = 0; i < from.size(); ++i) inverted[i] = static_cast<uint8_t>(~from[i]);
    target->SetSectors(lba, inverted);
  }

  MigrationContext context;
  MigrationDisk s, t;
  s.driveNumber = 0;
  s.capacity = sectors;
  s.hasVolume = true;
  t.driveNumber = 1;
  t.capacity = sectors;
  context.source = s;
  context.target = t;
  int result = 0;
  const double ms = TimedMigration(context, result);
  if (result != 1) {
    std::fprintf(stderr, "the migration failed: %ls\n", context.StatusText().c_str());
    return 1;
  }
  std::printf("engine: %.0f MiB in %.0f ms, %.1f MiB/s\n", mib, ms, mib / (ms / 1000.0));

  {
    FileDisks files(source->Medium()->Path(), target->Medium()->Path());
    platform::DeviceIo* simulated = platform::InstallDeviceIo(&files);
    const double fileMs = TimedMigration(context, result);
    platform::InstallDeviceIo(simulated);
    if (result == 1) {
      std::printf("engine over plain files: %.0f MiB in %.0f ms, %.1f MiB/s\n", mib, fileMs,
                  mib / (fileMs / 1000.0));
    } else {
      std::fprintf(stderr, "the migration over plain files failed: %ls\n",
                   context.StatusText().c_str());
    }
  }
  std::fflush(stdout);

  FILE* ready = _wfopen((folder + L"\\ready.txt.new").c_str(), L"w");
  if (ready == nullptr) return 1;
  std::fprintf(ready, "%ls\n%ls\n", source->Medium()->Path().c_str(),
               target->Medium()->Path().c_str());
  std::fclose(ready);
  MoveFileW((folder + L"\\ready.txt.new").c_str(), (folder + L"\\ready.txt").c_str());
  while (!Exists(folder + L"\\go.txt")) Sleep(100);
  return 0;
}
