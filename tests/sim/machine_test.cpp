// The machine itself: device paths, handles, the journal, injected faults, the clock and
// the captured debugger output.
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sim_requests.h"

namespace {

using sim::Fault;
using sim::RequestKind;
using simtest::AtaRequest;
using simtest::MachineFixture;

// The data-in flag of the Windows ATA pass-through structure. Commands without data pass 0
// instead, as SmartStatus does below.
constexpr uint16_t kIn = 0x02;
// Register order is that of the pass-through task file: features, count, three LBA bytes, device,
// command, reserved. The command 0xEC therefore sits at index 6.
const simtest::TaskFile kIdentify = {0, 1, 0, 0, 0, 0xE0, 0xEC, 0};

class MachinePaths : public MachineFixture {
 protected:
  void SetUp() override { machine->AddVolume(L'E', 0); }
};

// Names match without regard to case but must match as a whole: a trailing "x", a missing disk
// number or a trailing backslash makes the open fail.
TEST_F(MachinePaths, OpenByName) {
  struct Row {
    const wchar_t* path;
    bool opens;
  } rows[] = {
      {L"\\\\.\\PhysicalDrive0", true},
      {L"\\\\.\\physicaldrive0", true},
      {L"\\\\.\\PHYSICALDRIVE0", true},
      {L"\\\\.\\PhysicalDrive1", false},
      {L"\\\\.\\PhysicalDrive0x", false},
      {L"\\\\.\\PhysicalDrive", false},
      {L"\\\\.\\E:", true},
      {L"\\\\.\\e:", true},
      {L"\\\\.\\F:", false},
      {L"\\\\.\\E:\\", false},
      {L"\\\\.\\Scsi0:", false},
  };
  for (const Row& row : rows) {
    // Copies each wide character into a char, which is enough because the paths in the table are
    // plain ASCII.
    SCOPED_TRACE(testing::Message() << std::string(row.path, row.path + wcslen(row.path)));
    ::SetLastError(0);
    platform::Handle h = Open(row.path);
    EXPECT_EQ(!platform::IsNoHandle(h), row.opens);
    // Read the entry before closing the handle, since Close adds a journal entry of its own and
    // would become the last one.
    sim::JournalEntry e = Last();
    EXPECT_EQ(e.kind, RequestKind::Open);
    EXPECT_EQ(e.target, row.path);
    EXPECT_EQ(e.accepted, row.opens);
    if (row.opens) {
      // Handles from the machine carry 0x5E in the top byte of their low 32 bits. The next test
      // relies on this range to make up a handle that was never given out.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(h) & 0xFF000000u, 0x5E000000u);
      EXPECT_TRUE(machine->Close(h));
    } else {
      EXPECT_EQ(h, platform::kInvalidHandle);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      EXPECT_EQ(e.error, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    }
  }
}

TEST_F(MachineFixture, HandlesAreCountedAndClosedOnce) {
  // The fixture already holds `disk` open, so counting starts at 1, not 0.
  EXPECT_EQ(machine->OpenHandles(), 1);
  platform::Handle second = Open(L"\\\\.\\PhysicalDrive0");
  EXPECT_NE(second, disk);
  EXPECT_EQ(machine->OpenHandles(), 2);
  EXPECT_TRUE(machine->Close(second));
  EXPECT_EQ(machine->OpenHandles(), 1);
  ::SetLastError(0);
  // Closing twice must fail without lowering the count again; otherwise the count would no longer
  // include the fixture's own handle.
  EXPECT_FALSE(machine->Close(second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  sim::JournalEntry e = Last();
  EXPECT_EQ(e.kind, RequestKind::Close);
  EXPECT_FALSE(e.accepted);
  EXPECT_EQ(machine->OpenHandles(), 1);
  // A value in the machine's range that it never handed out.
  EXPECT_FALSE(machine->Close(reinterpret_cast<platform::Handle>(uintptr_t{0x5E0FFFF0})));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Requests on a closed handle, a null handle or the invalid-handle value are refused and
// still recorded, so a test can see that they were made.
TEST_F(MachineFixture, RequestsOnDeadHandles) {
  platform::Handle closed = Open(L"\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(machine->Close(closed));
  for (platform::Handle h :
       {closed, static_cast<platform::Handle>(nullptr), platform::kInvalidHandle}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    // Emptied for each handle so that indexes 0 to 2 below belong to this handle's three requests.
    machine->ClearJournal();
    AtaRequest r(kIn, 512, kIdentify);
    ::SetLastError(0);
    EXPECT_FALSE(r.Send(*machine, h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    uint8_t buffer[512];
    // Starts at 1 so that the check for 0 proves that a refused Read writes the count.
    uint32_t done = 1;
    EXPECT_FALSE(machine->Read(h, buffer, 512, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(machine->Write(h, buffer, 512, &done));
    auto journal = machine->Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].kind, RequestKind::AtaPassThroughDirect);
    EXPECT_EQ(journal[1].kind, RequestKind::Read);
    EXPECT_EQ(journal[2].kind, RequestKind::Write);
    for (const auto& e : journal) {
      EXPECT_FALSE(e.accepted);
      EXPECT_EQ(e.error, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    }
  }
}

// Plain files reach the real system and stay out of the journal.
TEST_F(MachineFixture, PlainFilesGoToTheSystem) {
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  // A unique number of 0 makes Windows pick a free name and create the file at once. The file
  // therefore exists already when CREATE_ALWAYS opens it below.
  ASSERT_NE(GetTempFileNameW(dir, L"sim", 0, path), 0u);
  // Clearing here makes the final emptiness check cover the whole run from Open to Close.
  machine->ClearJournal();
  platform::Handle f = machine->Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  ASSERT_FALSE(platform::IsNoHandle(f));
  uint32_t done = 0;
  const char text[] = "plain";
  EXPECT_TRUE(machine->Write(f, text, 5, &done));
  EXPECT_EQ(done, 5u);
  int64_t at = -1;
  // Seeking to offset 1 and reading four bytes of "plain" must give "lain", which shows that Seek
  // moves the position Read uses.
  EXPECT_TRUE(machine->Seek(f, 1, &at, FILE_BEGIN));
  EXPECT_EQ(at, 1);
  char back[4] = {};
  EXPECT_TRUE(machine->Read(f, back, 4, &done));
  EXPECT_EQ(std::string(back, 4), "lain");
  EXPECT_TRUE(machine->Close(f));
  DeleteFileW(path);
  EXPECT_TRUE(machine->Journal().empty());
  EXPECT_EQ(machine->OpenHandles(), 1);
}

// The I/O manager holds a control code's access bits against the handle's access.
TEST_F(MachineFixture, HandleAccessGatesControls) {
  // Bits 14 and 15 of a control code name the access it needs. The direct ATA pass-through code
  // 0x4D030 has both set, read and write, so a read-only handle is refused. 0x70140 has neither
  // set and works on a handle opened with access 0.
  platform::Handle readOnly = Open(L"\\\\.\\PhysicalDrive0", GENERIC_READ);
  AtaRequest r(kIn, 512, kIdentify);
  ::SetLastError(0);
  EXPECT_FALSE(r.Send(*machine, readOnly));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  uint8_t sector[512] = {};
  uint32_t done = 0;
  EXPECT_TRUE(machine->Read(readOnly, sector, 512, &done));
  EXPECT_FALSE(machine->Write(readOnly, sector, 512, &done));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // IOCTL_DISK_UPDATE_PROPERTIES asks for no access.
  platform::Handle none = Open(L"\\\\.\\PhysicalDrive0", 0);
  EXPECT_TRUE(machine->Control(none, 0x70140, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(drive->propertiesUpdated, 1);
  machine->Close(readOnly);
  machine->Close(none);
}

// A code sent to the wrong sort of device fails like an unknown one, with ERROR_INVALID_FUNCTION.
// The journal still sorts it by its code: a volume lock sent to a disk is recorded as LockVolume,
// so a test can find the misdirected request.
TEST_F(MachineFixture, UnknownAndMisdirectedControls) {
  machine->AddVolume(L'E', 0);
  platform::Handle volume = Open(L"\\\\.\\E:");
  struct Row {
    const char* what;
    platform::Handle h;
    uint32_t code;
    RequestKind kind;
  } rows[] = {
      {"unknown code on a disk", disk, 0x70050, RequestKind::OtherControl},
      {"unknown code on a volume", volume, 0x560000, RequestKind::OtherControl},
      {"volume lock on a disk", disk, 0x90018, RequestKind::LockVolume},
      {"ATA pass-through on a volume", volume, 0x4D030, RequestKind::AtaPassThroughDirect},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    uint8_t buffer[64] = {};
    ::SetLastError(0);
    EXPECT_FALSE(
        machine->Control(row.h, row.code, buffer, sizeof buffer, buffer, sizeof buffer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    sim::JournalEntry e = Last();
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.controlCode, row.code);
    EXPECT_FALSE(e.accepted);
  }
  machine->Close(volume);
}

TEST(MachinePorts, DisabledFrontEndsRefuse) {
  sim::ScopedMachine machine;
  // The first DiskPorts value switches ATA pass-through and the second SCSI pass-through. Disk 1
  // thus refuses ATA but takes SCSI, and disk 2 the reverse; each request is tried on both disks
  // to show that one switch leaves the other path working.
  machine->AddSataDisk(1, sim::DiskPorts{false, true, false});
  machine->AddSataDisk(2, sim::DiskPorts{true, false, false});
  auto open = [&](const wchar_t* p) {
    return machine->Open(p, GENERIC_READ | GENERIC_WRITE, 3, OPEN_EXISTING, 0);
  };
  platform::Handle noAta = open(L"\\\\.\\PhysicalDrive1"), noScsi = open(L"\\\\.\\PhysicalDrive2");
  AtaRequest ata(kIn, 512, kIdentify);
  EXPECT_FALSE(ata.Send(*machine, noAta));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(ata.Send(*machine, noScsi));
  // Six zero bytes are TEST UNIT READY, a SCSI command without data, so the result depends on the
  // port and not on any buffer.
  simtest::BufferedScsi tur({0, 0, 0, 0, 0, 0}, 0, 0);
  EXPECT_FALSE(tur.Send(*machine, noScsi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(tur.Send(*machine, noAta));
  machine->Close(noAta);
  machine->Close(noScsi);
}

TEST(MachineClock, SleepsOnlyRecord) {
  sim::ScopedMachine machine;
  platform::LocalTime t = machine->Now();
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 19);
  EXPECT_EQ(t.hour, 10);
  EXPECT_EQ(t.minute, 20);
  EXPECT_EQ(t.second, 30);
  EXPECT_EQ(machine->UnixTime(), 1797675630);
  // Compared after the pauses to show that 60.25 seconds of requested sleep take almost no real
  // time. The unsigned subtraction stays right even if the tick count wraps in between.
  DWORD before = GetTickCount();
  platform::Pause(60000);
  platform::Pause(250);
  EXPECT_LT(GetTickCount() - before, 5000u);
  EXPECT_EQ(machine->Sleeps(), (std::vector<uint32_t>{60000, 250}));
  EXPECT_EQ(machine->SleptMilliseconds(), 60250u);
  // Calendar time and Unix seconds are passed as two separate values, so a caller has to keep them
  // in step. The pair here agrees when read as UTC.
  machine->SetNow({2030, 1, 2, 3, 4, 5}, 1893553445);
  EXPECT_EQ(machine->Now().year, 2030);
  EXPECT_EQ(machine->Now().second, 5);
  EXPECT_EQ(machine->UnixTime(), 1893553445);
}

TEST(MachineDebugOutput, NarrowAndWideLines) {
  sim::ScopedMachine machine;
  machine->DebugOutput("narrow\n");
  machine->DebugOutput(L"w1 retry 0\n");
  machine->DebugOutput(L"Gr\u00FC\u00DFe \u20AC");
  // Wide text is stored as UTF-8: U+00FC becomes C3 BC and U+20AC becomes E2 82 AC. The last
  // literal is split before the "e" because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  EXPECT_EQ(machine->DebugLines(), (std::vector<std::string>{"narrow\n", "w1 retry 0\n",
                                                             "Gr\xC3\xBC\xC3\x9F"
                                                             "e \xE2\x82\xAC"}));
}

TEST(MachineModulePath, SetOrReal) {
  sim::ScopedMachine machine;
  wchar_t path[MAX_PATH] = {};
  machine->ModulePath(path, MAX_PATH);
  std::wstring real(path);
  // Stops the test on a path shorter than four characters, where size() - 4 would wrap around and
  // substr would throw.
  ASSERT_GE(real.size(), 4u);
  EXPECT_EQ(real.substr(real.size() - 4), L".exe");
  machine->SetModulePath(L"C:\\Tools\\tool.exe");
  machine->ModulePath(path, MAX_PATH);
  EXPECT_STREQ(path, L"C:\\Tools\\tool.exe");
  // Room for five characters and the terminator: the path is cut to fit and still ends in a null,
  // rather than being refused.
  wchar_t small[6];
  machine->ModulePath(small, 6);
  EXPECT_STREQ(small, L"C:\\To");
}

// ---- faults ----

class MachineFaults : public MachineFixture {
 protected:
  // Sends IDENTIFY natively; true when the request itself succeeded.
  bool Identify() {
    AtaRequest r(kIn, 512, kIdentify);
    return r.Send(*machine, disk);
  }
  // SMART RETURN STATUS, command 0xB0 with feature 0xDA and the 4F/C2 signature in the middle and
  // high LBA bytes. It moves no data, hence the zero flags and length.
  bool SmartStatus() {
    AtaRequest r(0, 0, {0xDA, 0, 0, 0x4F, 0xC2, 0xA0, 0xB0, 0});
    return r.Send(*machine, disk);
  }
};

TEST_F(MachineFaults, SkipAndTimesCountMatchingRequests) {
  Fault f;
  f.type = Fault::Type::FailRequest;
  f.skip = 1;
  f.times = 2;
  // Limits the counting to IDENTIFY. Call 1 uses up the skip, calls 2 and 3 fail, and 4 and 5
  // pass. Without this filter the SMART request in the first round would take one of the two
  // failures.
  f.onlyCommand = 0xEC;
  machine->AddFault(f);
  std::vector<bool> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(Identify());
    EXPECT_TRUE(SmartStatus());  // another command: not counted, not failed
  }
  EXPECT_EQ(results, (std::vector<bool>{true, false, false, true, true}));
}

TEST_F(MachineFaults, ErrorOfFailedRequest) {
  // An error of 0 in a fault stands for the default, ERROR_IO_DEVICE; another value is passed
  // through as it is. Both the thread's last error and the journal entry must show the result.
  for (uint32_t error : {0u, static_cast<uint32_t>(ERROR_CRC)}) {
    SCOPED_TRACE(error);
    machine->ClearFaults();
    Fault f;
    f.error = error;
    machine->AddFault(f);
    ::SetLastError(0);
    EXPECT_FALSE(Identify());
    EXPECT_EQ(GetLastError(), error ? error : static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(Last().error, error ? error : static_cast<uint32_t>(ERROR_IO_DEVICE));
    EXPECT_FALSE(Last().ataCommand);
  }
}

// Every armed fault counts the requests it matches, whether or not an earlier one applied.
TEST_F(MachineFaults, FaultsInOrderEachCounting) {
  Fault first;
  first.error = ERROR_CRC;
  Fault second;
  second.error = ERROR_TIMEOUT;
  // The first request fails with ERROR_CRC and also uses up this skip, so the second one times out
  // and the third passes. If the second fault didn't count the first request, the timeout would
  // come one request later.
  second.skip = 1;
  machine->AddFault(first);
  machine->AddFault(second);
  EXPECT_FALSE(Identify());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CRC));
  EXPECT_FALSE(Identify());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_TRUE(Identify());
}

TEST_F(MachineFaults, OnlyKind) {
  machine->AddVolume(L'E', 0);
  platform::Handle volume = Open(L"\\\\.\\E:");
  Fault f;
  // IDENTIFY and the dismount pass without using up the fault, which then hits the first lock
  // request. That failed lock must leave the volume unlocked, and the retry succeeds because a
  // fault applies once by default.
  f.onlyKind = RequestKind::LockVolume;
  f.error = ERROR_ACCESS_DENIED;
  machine->AddFault(f);
  EXPECT_TRUE(Identify());
  EXPECT_TRUE(machine->Control(volume, 0x90020, nullptr, 0, nullptr, 0, nullptr));  // dismount
  EXPECT_FALSE(machine->Control(volume, 0x90018, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(machine->Volume(L'E').locked);
  EXPECT_TRUE(machine->Control(volume, 0x90018, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(machine->Volume(L'E').locked);
  machine->Close(volume);
}

TEST_F(MachineFaults, OpenCanFail) {
  Fault f;
  f.onlyKind = RequestKind::Open;
  f.error = ERROR_SHARING_VIOLATION;
  // The fixture's `disk` was opened before this fault was added and so isn't affected. The fault
  // is spent on the next Open, and the one after it works again.
  machine->AddFault(f);
  EXPECT_EQ(Open(L"\\\\.\\PhysicalDrive0"), platform::kInvalidHandle);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  platform::Handle h = Open(L"\\\\.\\PhysicalDrive0");
  EXPECT_FALSE(platform::IsNoHandle(h));
  machine->Close(h);
}

// Requests from several threads all reach the journal.
TEST_F(MachineFixture, ConcurrentRequests) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this] {
      // `kEach` is constexpr and used just for its value, so the lambda can read it while
      // capturing nothing but `this`.
      for (int i = 0; i < kEach; ++i) {
        // Each request has its own object; the threads share the machine and the one `disk`
        // handle.
        AtaRequest r(kIn, 512, kIdentify);
        r.Send(*machine, disk);
      }
    });
  // Joining comes before the journal is read, so that all 4 * 50 = 200 requests have finished when
  // they are counted.
  for (auto& t : threads) t.join();
  auto entries = machine->Journal(RequestKind::AtaPassThroughDirect);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
  // 0x50 has the ready bit (0x40) set and the error bit (0x01) clear, so no request was failed by
  // another running beside it.
  for (const auto& e : entries) EXPECT_EQ(e.status, 0x50);
}

}  // namespace
