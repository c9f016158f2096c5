// Volumes (lock, dismount, mount points) and a disk handle's own requests (raw sectors through
// ReadFile/WriteFile, the disk-class controls).
#include <gtest/gtest.h>

#include "sim_requests.h"

namespace {

using sim::RequestKind;
using simtest::MachineFixture;

// The control codes FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME and FSCTL_DISMOUNT_VOLUME.
constexpr uint32_t kLock = 0x90018, kUnlock = 0x9001C, kDismount = 0x90020;

// Each test starts with volume E on disk 0 and one open handle to it. The tests close that handle
// themselves, some of them early because closing it is part of what they check.
class Volumes : public MachineFixture {
 protected:
  void SetUp() override {
    machine->AddVolume(L'E', 0);
    volume = Open(L"\\\\.\\E:");
    // A fatal failure in SetUp keeps the test body from running with a bad handle.
    ASSERT_FALSE(platform::IsNoHandle(volume));
  }
  // Passes no buffers at all, the only form in which these controls are accepted.
  bool Fsctl(platform::Handle h, uint32_t code) {
    return machine->Control(h, code, nullptr, 0, nullptr, 0, nullptr);
  }
  platform::Handle volume = platform::kInvalidHandle;
};

TEST_F(Volumes, LockUnlockDismount) {
  ::SetLastError(0);
  // Before any lock exists, unlocking is an error rather than a no-op.
  EXPECT_FALSE(Fsctl(volume, kUnlock));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_TRUE(Fsctl(volume, kLock));
  EXPECT_TRUE(machine->Volume(L'E').locked);
  // The lock does not nest: even the handle that holds it cannot take it again.
  EXPECT_FALSE(Fsctl(volume, kLock));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The drive letter is matched without regard to case; this is a second handle to the same
  // volume.
  platform::Handle other = Open(L"\\\\.\\e:");
  EXPECT_FALSE(Fsctl(other, kLock));
  EXPECT_FALSE(Fsctl(other, kUnlock));  // the lock is not that handle's
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  // The holder can dismount while it has the lock, and the lock outlives the dismount: the unlock
  // below still finds it.
  EXPECT_TRUE(Fsctl(volume, kDismount));
  EXPECT_TRUE(machine->Volume(L'E').dismounted);
  EXPECT_TRUE(Fsctl(volume, kUnlock));
  EXPECT_FALSE(machine->Volume(L'E').locked);
  auto locks = machine->Journal(RequestKind::LockVolume);
  // Refused attempts are journalled too: the first lock, the repeat on the same handle and the one
  // from the other handle.
  ASSERT_EQ(locks.size(), 3u);
  EXPECT_TRUE(locks[0].accepted);
  EXPECT_FALSE(locks[1].accepted);
  EXPECT_EQ(locks[1].error, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(locks[0].target, L"\\\\.\\E:");
  machine->Close(other);
  machine->Close(volume);
}

// As with a real volume, closing the handle that holds the lock releases it.
TEST_F(Volumes, CloseReleasesTheLock) {
  ASSERT_TRUE(Fsctl(volume, kLock));
  // Opened before the holder closes, so the lock it gets below shows that the release reaches
  // handles that already exist.
  platform::Handle other = Open(L"\\\\.\\E:");
  ASSERT_TRUE(machine->Close(volume));
  EXPECT_FALSE(machine->Volume(L'E').locked);
  EXPECT_TRUE(Fsctl(other, kLock));
  machine->Close(other);
}

TEST_F(Volumes, ControlsTakeNoBuffers) {
  uint8_t buffer[8] = {};
  for (uint32_t code : {kLock, kUnlock, kDismount}) {
    SCOPED_TRACE(code);
    // Everything but the 8-byte input is valid, so the buffer is the reason for the refusal.
    EXPECT_FALSE(machine->Control(volume, code, buffer, sizeof buffer, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The refused controls must not have done their work before reporting the error.
  EXPECT_FALSE(machine->Volume(L'E').locked);
  EXPECT_FALSE(machine->Volume(L'E').dismounted);
  machine->Close(volume);
}

TEST_F(Volumes, MountPoints) {
  // Mount points are addressed by path, so no open handle is needed here.
  machine->Close(volume);
  wchar_t name[MAX_PATH] = {};
  ASSERT_TRUE(machine->VolumeNameOfMountPoint(L"E:\\", name, MAX_PATH));
  std::wstring volumeName(name);
  EXPECT_EQ(volumeName, machine->Volume(L'E').volumeName);
  // Two backslashes, the question mark, a backslash, "Volume" and the brace make 11 characters.
  EXPECT_EQ(volumeName.substr(0, 11), L"\\\\?\\Volume{");
  EXPECT_EQ(volumeName.substr(volumeName.size() - 2), L"}\\");
  // 11 for the prefix, 36 for the GUID, 2 for the closing brace and backslash: 49.
  EXPECT_EQ(volumeName.size(), 49u);  // the prefix, a braced GUID and the backslash
  EXPECT_TRUE(machine->VolumeNameOfMountPoint(L"e:\\", name, MAX_PATH));

  // A mount point needs its trailing backslash, so "E:" is not found. A capacity of 49 holds the
  // characters but not the terminating zero, which makes 50 the least that works.
  struct Row {
    const wchar_t* mountPoint;
    uint32_t capacity;
    DWORD error;
  } refused[] = {
      {L"E:", MAX_PATH, ERROR_FILE_NOT_FOUND},
      {L"F:\\", MAX_PATH, ERROR_FILE_NOT_FOUND},
      {L"E:\\", 49, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.capacity);
    ::SetLastError(0);
    EXPECT_FALSE(machine->VolumeNameOfMountPoint(row.mountPoint, name, row.capacity));
    EXPECT_EQ(GetLastError(), row.error);
  }

  EXPECT_FALSE(machine->SetMountPoint(L"E:\\", volumeName.c_str()));  // still mounted
  // Removes the path but not the volume: its record can still be read and the name saved above
  // stays valid for mounting it again.
  ASSERT_TRUE(machine->DeleteMountPoint(L"E:\\"));
  EXPECT_FALSE(machine->Volume(L'E').mounted);
  EXPECT_FALSE(machine->VolumeNameOfMountPoint(L"E:\\", name, MAX_PATH));
  // Deleting twice is refused, as there is no mount point left.
  EXPECT_FALSE(machine->DeleteMountPoint(L"E:\\"));
  // A well-formed name is not enough; it has to belong to a volume of this machine.
  EXPECT_FALSE(
      machine->SetMountPoint(L"E:\\", L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"));
  // The volume name also needs its trailing backslash.
  std::wstring withoutSlash = volumeName.substr(0, volumeName.size() - 1);
  EXPECT_FALSE(machine->SetMountPoint(L"E:\\", withoutSlash.c_str()));
  EXPECT_TRUE(machine->SetMountPoint(L"E:\\", volumeName.c_str()));
  EXPECT_TRUE(machine->Volume(L'E').mounted);
}

// E and F share disk 0, so the name cannot be derived from the disk alone.
TEST(VolumeNames, DistinctPerVolume) {
  sim::ScopedMachine machine;
  machine->AddSataDisk(0);
  machine->AddSataDisk(1);
  machine->AddVolume(L'E', 0);
  machine->AddVolume(L'F', 0);
  machine->AddVolume(L'G', 1);
  std::wstring e = machine->Volume(L'E').volumeName, f = machine->Volume(L'F').volumeName,
               g = machine->Volume(L'G').volumeName;
  EXPECT_NE(e, f);
  EXPECT_NE(e, g);
  EXPECT_NE(f, g);
}

// ---- disk handle ----

class DiskFileIo : public MachineFixture {};

// Follows the file position through a write, a relative seek and a read, and checks where the
// sectors ended up.
TEST_F(DiskFileIo, SectorsAtThePosition) {
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  int64_t at = 0;
  ASSERT_TRUE(machine->Seek(disk, 3 * 512, &at, FILE_BEGIN));
  EXPECT_EQ(at, 1536);
  uint32_t done = 0;
  ASSERT_TRUE(machine->Write(disk, data.data(), 1024, &done));
  EXPECT_EQ(done, 1024u);
  EXPECT_EQ(drive->Sector(4)[0], data[512]);
  sim::JournalEntry w = Last();
  EXPECT_EQ(w.kind, RequestKind::Write);
  // The byte position is turned into a sector number: 1536 / 512 = 3.
  EXPECT_EQ(w.lba, 3u);
  EXPECT_EQ(w.dataOut, data);
  // The write moved the position to 1536 + 1024 = 2560, so going back 1024 returns to where it
  // began.
  ASSERT_TRUE(machine->Seek(disk, -1024, &at, FILE_CURRENT));
  EXPECT_EQ(at, 1536);
  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(machine->Read(disk, back.data(), 1024, &done));
  EXPECT_EQ(back, data);
  EXPECT_EQ(Last().dataReturned, 1024u);
  // Counted from the end of the disk: this is the start of the last sector.
  ASSERT_TRUE(machine->Seek(disk, -512, &at, FILE_END));
  EXPECT_EQ(at, static_cast<int64_t>(drive->capacitySectors * 512 - 512));
}

TEST_F(DiskFileIo, Refusals) {
  uint8_t buffer[1024] = {};
  uint32_t done = 0;
  int64_t at = 0;
  // Size and position must both be multiples of 512. The last row starts on the final sector and
  // asks for two, so its first half would fit, yet the whole transfer is refused.
  struct Row {
    const char* what;
    int64_t position;
    uint32_t size;
    DWORD error;
  } rows[] = {
      {"part of a sector", 0, 100, ERROR_INVALID_PARAMETER},
      {"unaligned position", 7, 512, ERROR_INVALID_PARAMETER},
      {"past the end", static_cast<int64_t>(drive->capacitySectors * 512 - 512), 1024,
       ERROR_SECTOR_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Seeking to an unaligned position is accepted; the check comes with the transfer.
    ASSERT_TRUE(machine->Seek(disk, row.position, &at, FILE_BEGIN));
    ::SetLastError(0);
    EXPECT_FALSE(machine->Read(disk, buffer, row.size, &done));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_FALSE(machine->Write(disk, buffer, row.size, &done));
    EXPECT_EQ(GetLastError(), row.error);
  }
  // No refused write stored anything, not even the sector that would have fitted.
  EXPECT_TRUE(drive->sectors.empty());
  EXPECT_FALSE(machine->Seek(disk, -1, &at, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // 7 is none of the three seek origins.
  EXPECT_FALSE(machine->Seek(disk, 0, &at, 7));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A locked drive refuses media access.
  drive->securityEnabled = drive->locked = true;
  // Locking the drive does not stop the position from being moved; only the transfer fails.
  ASSERT_TRUE(machine->Seek(disk, 0, &at, FILE_BEGIN));
  EXPECT_FALSE(machine->Read(disk, buffer, 512, &done));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
}

TEST_F(DiskFileIo, DiskClassControls) {
  // 0x7C100 deletes the drive layout and 0x70140 updates the disk properties. The first is sent
  // twice so that the two counters below cannot be mixed up.
  EXPECT_TRUE(machine->Control(disk, 0x7C100, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(machine->Control(disk, 0x7C100, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(machine->Control(disk, 0x70140, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(drive->layoutDeleted, 2);
  EXPECT_EQ(drive->propertiesUpdated, 1);
  EXPECT_EQ(machine->Journal(RequestKind::DeleteDriveLayout).size(), 2u);
  EXPECT_EQ(machine->Journal(RequestKind::UpdateDiskProperties).size(), 1u);
  uint8_t buffer[16];
  // A buffer is refused, and the counter stays at 2 because the layout is not touched.
  EXPECT_FALSE(machine->Control(disk, 0x7C100, nullptr, 0, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(drive->layoutDeleted, 2);
}

TEST_F(DiskFileIo, ShortReadFault) {
  // Makes the read deliver 512 bytes although 1024 are asked for.
  sim::Fault f;
  f.type = sim::Fault::Type::ShortData;
  f.bytes = 512;
  machine->AddFault(f);
  // Gives sector 1 a non-zero content, so the zero found in the buffer at the end proves that this
  // sector was not delivered.
  drive->FillSector(1, 0x21);
  uint8_t buffer[1024] = {};
  uint32_t done = 0;
  // A short read is a success; the count is the only sign that data is missing.
  ASSERT_TRUE(machine->Read(disk, buffer, 1024, &done));
  EXPECT_EQ(done, 512u);
  int64_t at = 0;
  // Moving by 0 from the current position just reports it. It advanced by the 512 bytes delivered,
  // not by the 1024 requested.
  ASSERT_TRUE(machine->Seek(disk, 0, &at, FILE_CURRENT));
  EXPECT_EQ(at, 512);
  EXPECT_EQ(buffer[512], 0);
}

}  // namespace
