// Disks whose sectors live in sparse files, reached by ReadFile/WriteFile on the disk's path:
// the sparse store, what a physical drive does with odd requests, faults by rule, the
// disk-class controls, and the erase that takes its time on the simulated clock.
#include <gtest/gtest.h>

#include <string>

#include "sim_requests.h"

namespace {

using sim::Fault;
using sim::RequestKind;
using simtest::AtaRequest;
using simtest::BufferedScsi;

constexpr uint32_t kSector = 512;
constexpr uint64_t kBeyond32Bits = (1ull << 32) + 5;

// A folder of the test's own, removed with what is left in it.
class TestFolder {
 public:
  TestFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::wstring(temp) + L"sim-disks-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TestFolder() { RemoveDirectoryW(path_.c_str()); }
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

uint64_t FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 31 + seed + i / 512);
  return data;
}

// A machine with one disk, opened for reading and writing, and the file requests on it.
class DiskRequests {
 public:
  DiskRequests(sim::Machine& machine, int number) : machine_(machine) {
    // The lower-case form the program opens.
    std::wstring path = L"\\\\.\\physicaldrive" + std::to_wstring(number);
    handle_ = machine.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  }
  ~DiskRequests() { machine_.Close(handle_); }
  bool Opened() const { return !platform::IsNoHandle(handle_); }
  platform::Handle Handle() const { return handle_; }

  bool WriteAt(uint64_t sector, const std::vector<uint8_t>& data, uint32_t* done = nullptr) {
    return WriteBytesAt(sector * kSector, data, done);
  }
  bool WriteBytesAt(uint64_t offset, const std::vector<uint8_t>& data, uint32_t* done = nullptr) {
    uint32_t got = 0;
    bool ok = SeekTo(offset) &&
              machine_.Write(handle_, data.data(), static_cast<uint32_t>(data.size()), &got);
    if (done) *done = got;
    return ok;
  }
  bool ReadAt(uint64_t sector, std::vector<uint8_t>& data, uint32_t* done = nullptr) {
    return ReadBytesAt(sector * kSector, data, done);
  }
  bool ReadBytesAt(uint64_t offset, std::vector<uint8_t>& data, uint32_t* done = nullptr) {
    uint32_t got = 0;
    bool ok = SeekTo(offset) &&
              machine_.Read(handle_, data.data(), static_cast<uint32_t>(data.size()), &got);
    if (done) *done = got;
    return ok;
  }
  bool Control(uint32_t code) {
    return machine_.Control(handle_, code, nullptr, 0, nullptr, 0, nullptr);
  }

 private:
  bool SeekTo(uint64_t offset) {
    return machine_.Seek(handle_, static_cast<int64_t>(offset), nullptr, FILE_BEGIN);
  }
  sim::Machine& machine_;
  platform::Handle handle_;
};

// ---- the sparse store ----

// A disk of 2^33 sectors (4 TiB) written and read back beyond sector 2^32: the file is as long
// as the disk, costs the host only the sectors written, and goes when the machine does.
TEST(FileBackedDisk, SectorsPast32BitsInASmallSparseFile) {
  TestFolder folder;
  std::wstring file;
  {
    sim::ScopedMachine machine;
    auto drive = machine->AddFileBackedSataDisk(0, 1ull << 33, folder.Path());
    ASSERT_NE(drive, nullptr);
    ASSERT_NE(drive->Medium(), nullptr);
    file = drive->Medium()->Path();
    EXPECT_EQ(file.rfind(folder.Path(), 0), 0u);
    EXPECT_EQ(FileSize(file), (1ull << 33) * kSector);

    DiskRequests disk(*machine, 0);
    ASSERT_TRUE(disk.Opened());
    std::vector<uint8_t> data = Pattern(4 * kSector, 7);
    uint32_t done = 0;
    ASSERT_TRUE(disk.WriteAt(kBeyond32Bits, data, &done));
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(machine->Journal(RequestKind::Write).back().lba, kBeyond32Bits);

    std::vector<uint8_t> back(6 * kSector, 0xEE);
    ASSERT_TRUE(disk.ReadAt(kBeyond32Bits - 1, back, &done));
    EXPECT_EQ(done, back.size());
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + kSector),
              std::vector<uint8_t>(kSector, 0));  // never written
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + kSector, back.begin() + 5 * kSector), data);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 5 * kSector, back.end()),
              std::vector<uint8_t>(kSector, 0));
    // The sector at 2^32 + 5 is not the one at 5, which a 32-bit position would reach.
    EXPECT_EQ(drive->Sector(5), simtest::Filled(0));
    EXPECT_EQ(drive->Sector(kBeyond32Bits)[1], data[1]);
    EXPECT_TRUE(drive->sectors.empty());  // nothing went to the in-memory store

    // The last sector, 4 TiB into the file, found from the end.
    std::vector<uint8_t> last = Pattern(kSector, 99);
    int64_t position = 0;
    ASSERT_TRUE(machine->Seek(disk.Handle(), -512, &position, FILE_END));
    EXPECT_EQ(position, static_cast<int64_t>(((1ull << 33) - 1) * kSector));
    uint32_t written = 0;
    ASSERT_TRUE(machine->Write(disk.Handle(), last.data(), kSector, &written));
    EXPECT_EQ(drive->Sector((1ull << 33) - 1)[3], last[3]);
    EXPECT_GT(drive->Medium()->AllocatedBytes(), 0u);  // the host's own figure, not a stand-in
    EXPECT_LT(drive->Medium()->AllocatedBytes(), 16u << 20);
  }
  EXPECT_FALSE(FileExists(file));
}

// A folder the host has not: no disk, rather than one that loses what is written to it.
TEST(FileBackedDisk, NoDiskWithoutItsFile) {
  TestFolder folder;
  sim::ScopedMachine machine;
  EXPECT_EQ(machine->AddFileBackedSataDisk(2, 4096, folder.Path() + L"\\missing"), nullptr);
  EXPECT_EQ(machine->Disk(2), nullptr);
  DiskRequests disk(*machine, 2);
  EXPECT_FALSE(disk.Opened());
}

// The sectors of a file-backed drive answer through every path to the drive: the file
// requests, the ATA pass-through and the SAT layer's READ(10).
TEST(FileBackedDisk, EveryFrontEndReachesTheFile) {
  sim::ScopedMachine machine;
  auto drive = machine->AddFileBackedSataDisk(1, 0x10000);
  ASSERT_NE(drive, nullptr);
  DiskRequests disk(*machine, 1);
  std::vector<uint8_t> data = Pattern(2 * kSector, 3);
  ASSERT_TRUE(disk.WriteAt(9, data));

  AtaRequest read(ATA_FLAGS_DATA_IN | ATA_FLAGS_48BIT_COMMAND | ATA_FLAGS_USE_DMA, 2 * kSector,
                  {0, 2, 9, 0, 0, 0x40, 0x25, 0});
  ASSERT_TRUE(read.Send(*machine, disk.Handle()));
  EXPECT_EQ(read.Status(), 0x50);
  EXPECT_EQ(read.data, data);

  BufferedScsi read10({0x28, 0, 0, 0, 0, 10, 0, 0, 1, 0}, 1, kSector);
  ASSERT_TRUE(read10.Send(*machine, disk.Handle()));
  EXPECT_EQ(read10.Spt().ScsiStatus, 0);
  EXPECT_TRUE(std::equal(data.begin() + kSector, data.end(), read10.Data()));

  drive->FillSector(20, 0x6B);
  std::vector<uint8_t> back(kSector);
  ASSERT_TRUE(disk.ReadAt(20, back));
  EXPECT_EQ(back, std::vector<uint8_t>(kSector, 0x6B));

  // Runs of sectors set and read back directly, as a test fills a source and compares disks.
  std::vector<uint8_t> run = Pattern(300 * kSector, 9);
  drive->SetSectors(0x8000, run);
  EXPECT_EQ(drive->Sectors(0x8000, 300), run);
  back.assign(run.size(), 0);
  ASSERT_TRUE(disk.ReadAt(0x8000, back));
  EXPECT_EQ(back, run);
  EXPECT_EQ(drive->Sectors(9, 2), data);
}

// What a physical drive does with requests of odd sizes and positions, the same whether the
// sectors live in memory or in a file.
TEST(FileBackedDisk, RequestsAtTheEdgesAsOnAPhysicalDrive) {
  constexpr uint64_t kSectors = 4096;
  constexpr uint64_t kEnd = kSectors * kSector;
  struct Row {
    const char* what;
    uint64_t offset;
    uint32_t size;
    bool readOk;
    uint32_t readDone;
    DWORD readError;
    bool writeOk;
    DWORD writeError;
  } rows[] = {
      {"one request of 1 MiB", 0, 1u << 20, true, 1u << 20, 0, true, 0},
      {"192 KiB at an odd sector", 7 * kSector, 192u << 10, true, 192u << 10, 0, true, 0},
      {"a length not a multiple of the sector", 0, kSector + 1, false, 0, ERROR_INVALID_PARAMETER,
       false, ERROR_INVALID_PARAMETER},
      {"a position not on a sector", 100, kSector, false, 0, ERROR_INVALID_PARAMETER, false,
       ERROR_INVALID_PARAMETER},
      {"nothing", 0, 0, true, 0, 0, true, 0},
      {"the last sector", kEnd - kSector, kSector, true, kSector, 0, true, 0},
      {"at the end", kEnd, kSector, true, 0, 0, false, ERROR_SECTOR_NOT_FOUND},
      {"across the end", kEnd - kSector, 2 * kSector, false, 0, ERROR_SECTOR_NOT_FOUND, false,
       ERROR_SECTOR_NOT_FOUND},
      {"starting past the end", kEnd + kSector, kSector, false, 0, ERROR_INVALID_PARAMETER, false,
       ERROR_INVALID_PARAMETER},
      {"past the end by 2^32 sectors", kEnd + (1ull << 32) * kSector, kSector, false, 0,
       ERROR_INVALID_PARAMETER, false, ERROR_INVALID_PARAMETER},
  };
  for (bool fileBacked : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (fileBacked ? ", file" : ", memory"));
      sim::ScopedMachine machine;
      auto drive =
          fileBacked ? machine->AddFileBackedSataDisk(0, kSectors) : machine->AddSataDisk(0);
      ASSERT_NE(drive, nullptr);
      drive->capacitySectors = kSectors;
      DiskRequests disk(*machine, 0);
      std::vector<uint8_t> data = Pattern(row.size, 5);
      uint32_t done = 77;
      ::SetLastError(0);
      EXPECT_EQ(disk.WriteBytesAt(row.offset, data, &done), row.writeOk);
      if (!row.writeOk) {
        EXPECT_EQ(GetLastError(), row.writeError);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(machine->Journal(RequestKind::Write).back().error, row.writeError);
      } else {
        EXPECT_EQ(done, row.size);
      }
      // A refused write leaves every sector as it was.
      if (!row.writeOk && row.offset < kEnd) {
        EXPECT_EQ(drive->Sector(row.offset / kSector), simtest::Filled(0));
      }

      std::vector<uint8_t> back(row.size, 0xEE);
      done = 77;
      ::SetLastError(0);
      EXPECT_EQ(disk.ReadBytesAt(row.offset, back, &done), row.readOk);
      EXPECT_EQ(done, row.readDone);
      if (!row.readOk) {
        EXPECT_EQ(GetLastError(), row.readError);
      } else if (row.writeOk) {
        EXPECT_EQ(back, data);
      }
      int64_t position = -1;
      ASSERT_TRUE(machine->Seek(disk.Handle(), 0, &position, FILE_CURRENT));
      EXPECT_EQ(position, static_cast<int64_t>(row.offset + done));
    }
  }
}

// A long copy can leave the written bytes out of the journal; the entries stay.
TEST(FileBackedDisk, JournalWithoutTheWrittenBytes) {
  sim::ScopedMachine machine;
  auto drive = machine->AddFileBackedSataDisk(0, 4096);
  ASSERT_NE(drive, nullptr);
  DiskRequests disk(*machine, 0);
  std::vector<uint8_t> data = Pattern(64 * 1024, 8);
  machine->KeepTransferData(false);
  ASSERT_TRUE(disk.WriteAt(128, data));
  machine->KeepTransferData(true);
  ASSERT_TRUE(disk.WriteAt(0, data));
  auto writes = machine->Journal(RequestKind::Write);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].dataOut.empty());
  EXPECT_EQ(writes[0].lba, 128u);
  EXPECT_EQ(writes[0].dataTransferLength, data.size());
  EXPECT_EQ(writes[1].dataOut, data);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(disk.ReadAt(128, back));
  EXPECT_EQ(back, data);
}

// ---- faults by rule ----

// Eight requests, four writes then four reads of 8 sectors each at 0, 8, 16 and 24; a rule
// fails the ones it names, with its error, and the others pass.
TEST(FileBackedDisk, FaultsByRule) {
  auto rule = [](RequestKind kind, uint32_t skip, std::optional<uint64_t> sector, uint32_t error,
                 uint32_t times = 1) {
    Fault f;
    f.onlyKind = kind;
    f.skip = skip;
    f.onlySector = sector;
    f.error = error;
    f.times = times;
    return f;
  };
  struct Row {
    const char* what;
    Fault fault;
    std::vector<int> failing;  // requests 0-3 the writes, 4-7 the reads
    DWORD error;
  } rows[] = {
      {"the 3rd write", rule(RequestKind::Write, 2, std::nullopt, 0), {2}, ERROR_IO_DEVICE},
      {"a read that touches sector 10", rule(RequestKind::Read, 0, 10, ERROR_CRC), {5}, ERROR_CRC},
      {"a write that touches sector 31, the last of the last write",
       rule(RequestKind::Write, 0, 31, ERROR_SECTOR_NOT_FOUND),
       {3},
       ERROR_SECTOR_NOT_FOUND},
      {"the 2nd read and the one after",
       rule(RequestKind::Read, 1, std::nullopt, 0, 2),
       {5, 6},
       ERROR_IO_DEVICE},
      {"a sector no request touches", rule(RequestKind::Read, 0, 32, 0), {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::ScopedMachine machine;
    auto drive = machine->AddFileBackedSataDisk(0, 64);
    ASSERT_NE(drive, nullptr);
    machine->AddFault(row.fault);
    DiskRequests disk(*machine, 0);
    std::vector<bool> failed;
    for (int i = 0; i < 8; ++i) {
      uint64_t sector = (i % 4) * 8;
      std::vector<uint8_t> data = Pattern(8 * kSector, static_cast<uint8_t>(i));
      ::SetLastError(0);
      bool ok = i < 4 ? disk.WriteAt(sector, data) : disk.ReadAt(sector, data);
      failed.push_back(!ok);
      if (!ok) {
        EXPECT_EQ(GetLastError(), row.error) << "request " << i;
      }
    }
    for (int i = 0; i < 8; ++i) {
      bool expected = std::find(row.failing.begin(), row.failing.end(), i) != row.failing.end();
      EXPECT_EQ(failed[i], expected) << "request " << i;
    }
    // A failed write put nothing on the disk; the journal has it refused.
    for (int i : row.failing) {
      if (i >= 4) continue;
      EXPECT_EQ(drive->Sector(i * 8), simtest::Filled(0));
      EXPECT_FALSE(machine->Journal(RequestKind::Write)[i].accepted);
    }
  }
}

// ---- disk-class controls ----

TEST(FileBackedDisk, DeleteLayoutTakesTheBootSignature) {
  sim::ScopedMachine machine;
  auto drive = machine->AddFileBackedSataDisk(0, 4096);
  ASSERT_NE(drive, nullptr);
  std::array<uint8_t, 512> mbr = simtest::Filled(0x11);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  drive->SetSector(0, mbr);
  DiskRequests disk(*machine, 0);
  ASSERT_TRUE(disk.Control(IOCTL_DISK_DELETE_DRIVE_LAYOUT));
  std::array<uint8_t, 512> after = drive->Sector(0);
  EXPECT_EQ(after[510], 0);
  EXPECT_EQ(after[511], 0);
  EXPECT_EQ(after[0], 0x11);  // the rest of sector 0 stays
  EXPECT_EQ(drive->layoutDeleted, 1);
  ASSERT_TRUE(disk.Control(IOCTL_DISK_UPDATE_PROPERTIES));
  EXPECT_EQ(drive->propertiesUpdated, 1);

  // Refused by rule: the drive keeps its layout.
  drive->SetSector(0, mbr);
  Fault refuse;
  refuse.onlyKind = RequestKind::DeleteDriveLayout;
  refuse.error = ERROR_ACCESS_DENIED;
  machine->AddFault(refuse);
  EXPECT_FALSE(disk.Control(IOCTL_DISK_DELETE_DRIVE_LAYOUT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(drive->Sector(0), mbr);
  EXPECT_EQ(drive->layoutDeleted, 1);
  auto deletes = machine->Journal(RequestKind::DeleteDriveLayout);
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_TRUE(deletes[0].accepted);
  EXPECT_FALSE(deletes[1].accepted);
}

// ---- the erase on the simulated clock ----

std::vector<uint8_t> PasswordBlock(uint16_t control, const char* password) {
  std::vector<uint8_t> b(512, 0);
  b[0] = static_cast<uint8_t>(control);
  b[1] = static_cast<uint8_t>(control >> 8);
  std::memcpy(b.data() + 2, password, std::strlen(password));
  return b;
}

// One security command through the native ATA pass-through or the SAT layer: whether the
// request itself succeeded, and whether the drive ended the command without error.
struct SecurityCommand {
  bool sent = false;
  bool ok = false;
};

SecurityCommand SendSecurity(sim::Machine& m, platform::Handle h, bool sat, uint8_t command,
                             uint32_t timeoutSeconds, const std::vector<uint8_t>& block = {}) {
  SecurityCommand r;
  bool out = !block.empty();
  if (!sat) {
    AtaRequest q(out ? ATA_FLAGS_DATA_OUT : 0, out ? 512 : 0,
                 {0, static_cast<uint8_t>(out ? 1 : 0), 0, 0, 0, 0xA0, command, 0});
    if (out) std::copy(block.begin(), block.end(), q.data.begin());
    q.apt.TimeOutValue = timeoutSeconds;
    r.sent = q.Send(m, h);
    r.ok = r.sent && q.Status() == 0x50;
    return r;
  }
  std::vector<uint8_t> cdb = {0x85,
                              static_cast<uint8_t>(out ? 0x0B : 0x07),
                              static_cast<uint8_t>(out ? 0x06 : 0x00),
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(out ? 1 : 0),
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0xA0,
                              command,
                              0};
  BufferedScsi q(cdb, 0, out ? 512 : 0);
  if (out) std::copy(block.begin(), block.end(), q.Data());
  q.Spt().TimeOutValue = timeoutSeconds;
  r.sent = q.Send(m, h);
  r.ok = r.sent && q.Spt().ScsiStatus == 0;
  return r;
}

class TimedErase : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    drive = machine->AddFileBackedSataDisk(0, 1ull << 24);
    ASSERT_NE(drive, nullptr);
    drive->eraseSeconds = 600;
    drive->enhancedEraseSeconds = 900;
    disk = std::make_unique<DiskRequests>(*machine, 0);
    ASSERT_TRUE(disk->WriteAt(1000, Pattern(64 * kSector, 1)));
    ASSERT_TRUE(Send(0xF1, 10, PasswordBlock(0x0100, "pw")).ok);
    ASSERT_TRUE(Send(0xF3, 10).ok);
    start = machine->ClockMilliseconds();
  }
  SecurityCommand Send(uint8_t command, uint32_t timeout, const std::vector<uint8_t>& b = {}) {
    return SendSecurity(*machine, disk->Handle(), GetParam(), command, timeout, b);
  }
  bool Erased() {
    return drive->Sector(1000) == simtest::Filled(0) && drive->Sector(1063) == simtest::Filled(0);
  }
  uint64_t Elapsed() { return machine->ClockMilliseconds() - start; }

  sim::ScopedMachine machine;
  std::shared_ptr<sim::SataDrive> drive;
  std::unique_ptr<DiskRequests> disk;
  uint64_t start = 0;
};

// A time-out long enough: the command returns after the erase's time, the medium reads zero,
// security is disabled and the file gives its space back.
TEST_P(TimedErase, TakesItsTimeAndClearsTheMedium) {
  for (bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "normal");
    if (enhanced) {
      ASSERT_TRUE(disk->WriteAt(1000, Pattern(64 * kSector, 2)));
      ASSERT_TRUE(Send(0xF1, 10, PasswordBlock(0x0100, "pw")).ok);
      ASSERT_TRUE(Send(0xF3, 10).ok);
      start = machine->ClockMilliseconds();
    }
    SecurityCommand erase = Send(0xF4, 3600, PasswordBlock(enhanced ? 0x0002 : 0x0000, "pw"));
    EXPECT_TRUE(erase.ok);
    EXPECT_EQ(Elapsed(), enhanced ? 900000u : 600000u);
    EXPECT_TRUE(Erased());
    EXPECT_FALSE(drive->securityEnabled);
    EXPECT_FALSE(drive->Erasing());
    EXPECT_EQ(drive->lastEraseEnhanced, enhanced);
    EXPECT_EQ(drive->userPassword, (std::array<uint8_t, 32>{}));
    EXPECT_LT(drive->Medium()->AllocatedBytes(), 64u * kSector);
  }
  EXPECT_EQ(drive->erasesDone, 2);
}

// A time-out shorter than the erase: the request fails with a time-out after that time, the
// drive goes on erasing and finishes on the clock; meanwhile it answers nothing.
TEST_P(TimedErase, TimeOutLeavesTheDriveErasing) {
  ::SetLastError(0);
  SecurityCommand erase = Send(0xF4, 120, PasswordBlock(0, "pw"));
  EXPECT_FALSE(erase.sent);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(Elapsed(), 120000u);
  EXPECT_TRUE(drive->Erasing());
  EXPECT_EQ(drive->erasesDone, 0);
  EXPECT_TRUE(drive->securityEnabled);

  // A read in the meantime waits out the disk driver's 10 s and fails the same way.
  std::vector<uint8_t> back(kSector);
  ::SetLastError(0);
  EXPECT_FALSE(disk->ReadAt(1000, back));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(Elapsed(), 130000u);

  machine->Sleep(469999);
  EXPECT_TRUE(drive->Erasing());
  machine->Sleep(1);
  EXPECT_FALSE(drive->Erasing());
  EXPECT_EQ(drive->erasesDone, 1);
  EXPECT_FALSE(drive->securityEnabled);
  EXPECT_TRUE(Erased());
  ASSERT_TRUE(disk->ReadAt(1000, back));
  EXPECT_EQ(back, std::vector<uint8_t>(kSector, 0));
  EXPECT_EQ(Elapsed(), 600000u);
}

// A retry of the erase after a time-out, without a fresh PREPARE, waits for the running erase
// and is then refused by the drive: it never starts a second erase.
TEST_P(TimedErase, RetryWithoutPrepareIsRefused) {
  ASSERT_FALSE(Send(0xF4, 60, PasswordBlock(0, "pw")).sent);
  SecurityCommand retry = Send(0xF4, 3600, PasswordBlock(0, "pw"));
  EXPECT_TRUE(retry.sent);
  EXPECT_FALSE(retry.ok);
  EXPECT_EQ(Elapsed(), 600000u);  // it waited for the first erase to end
  EXPECT_EQ(drive->erasesDone, 1);
  EXPECT_FALSE(drive->Erasing());
  EXPECT_TRUE(Erased());
  EXPECT_FALSE(drive->securityEnabled);
  auto requests = machine->Journal(GetParam() ? RequestKind::ScsiPassThrough
                                              : RequestKind::AtaPassThroughDirect);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_FALSE(requests[requests.size() - 2].accepted);
  EXPECT_EQ(requests[requests.size() - 2].error, static_cast<uint32_t>(ERROR_SEM_TIMEOUT));
  EXPECT_TRUE(requests.back().accepted);

  // Even a fresh PREPARE finds security disabled after the erase: the erase is refused.
  ASSERT_TRUE(Send(0xF3, 10).ok);
  EXPECT_FALSE(Send(0xF4, 3600, PasswordBlock(0, "pw")).ok);
  EXPECT_EQ(drive->erasesDone, 1);
}

// A PREPARE sent while the erase runs, with a time-out shorter than what is left, times out
// too and does not count as a PREPARE.
TEST_P(TimedErase, CommandsDuringTheEraseTimeOut) {
  ASSERT_FALSE(Send(0xF4, 60, PasswordBlock(0, "pw")).sent);
  ::SetLastError(0);
  EXPECT_FALSE(Send(0xF3, 10).sent);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(Elapsed(), 70000u);
  EXPECT_TRUE(drive->Erasing());
  // The next ERASE UNIT waits for the end and is refused: no PREPARE came right before it.
  EXPECT_FALSE(Send(0xF4, 0, PasswordBlock(0, "pw")).ok);
  EXPECT_EQ(drive->erasesDone, 1);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, TimedErase, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Sat") : std::string("Native");
                         });

// The times words 89 and 90 announce, which TakeAnnouncedEraseTimes gives the erases.
TEST(TimedEraseWords, AnnouncedTimes) {
  struct Row {
    uint16_t word;
    uint32_t seconds;
  } rows[] = {
      {0x0000, 0},              // no time announced
      {0x0002, 240},            // 2 units of 2 minutes
      {0x00FF, 510 * 60},       // the largest of the short form
      {0x8005, 600},            // the long form: bits 14:0
      {0x0305, 600},            // the short form ignores bits 14:8
      {0xFFFF, 0x7FFF * 120u},  // the largest of the long form
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(sim::SataDrive::AnnouncedEraseSeconds(row.word), row.seconds);
  }
  sim::SataDrive d;
  d.eraseMinutes = 0x8005;
  d.enhancedEraseMinutes = 0x00FF;
  d.TakeAnnouncedEraseTimes();
  EXPECT_EQ(d.eraseSeconds, 600u);
  EXPECT_EQ(d.enhancedEraseSeconds, 510u * 60);
}

// An erase to a pattern other than zero: on a file-backed drive every sector reads the pattern
// afterwards, except those written since.
TEST(FileBackedDisk, EraseToAPattern) {
  sim::ScopedMachine machine;
  auto drive = machine->AddFileBackedSataDisk(0, 1ull << 20);
  ASSERT_NE(drive, nullptr);
  drive->erasePattern = 0xFF;
  drive->FillSector(7, 0x12);
  DiskRequests disk(*machine, 0);
  ASSERT_TRUE(SendSecurity(*machine, disk.Handle(), false, 0xF1, 10, PasswordBlock(0, "pw")).ok);
  ASSERT_TRUE(SendSecurity(*machine, disk.Handle(), false, 0xF3, 10).ok);
  ASSERT_TRUE(SendSecurity(*machine, disk.Handle(), false, 0xF4, 10, PasswordBlock(0, "pw")).ok);
  EXPECT_EQ(drive->Sector(7), simtest::Filled(0xFF));
  EXPECT_EQ(drive->Sector((1ull << 20) - 1), simtest::Filled(0xFF));
  ASSERT_TRUE(disk.WriteAt(100, Pattern(3 * kSector, 4)));
  drive->FillSector(104, 0x00);
  std::vector<uint8_t> back(8 * kSector);
  ASSERT_TRUE(disk.ReadAt(98, back));
  std::vector<uint8_t> expected(2 * kSector, 0xFF);
  std::vector<uint8_t> written = Pattern(3 * kSector, 4);
  expected.insert(expected.end(), written.begin(), written.end());
  expected.insert(expected.end(), kSector, 0xFF);  // 103
  expected.insert(expected.end(), kSector, 0x00);  // 104, written as zeros
  expected.insert(expected.end(), kSector, 0xFF);  // 105
  EXPECT_EQ(back, expected);
}

}  // namespace
