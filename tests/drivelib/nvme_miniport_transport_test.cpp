/*
 * Checks the two transports that carry NVMe commands inside SCSI miniport requests, "NvmeMini" and
 * Intel RST, against one simulated drive each. A test calls a transport function, then reads from
 * the journal the exact bytes, sizes and attempts that resulted. The tests climb from raw layouts
 * and retries, through the functions that build particular commands, to the dispatchers that pick
 * a transport by mode. OnlySent expects exactly one miniport request, so the journal must be
 * cleared between calls that are checked with it.
 */
#include "drivelib/nvme_miniport_transport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/dispatch.h"
#include "platform/unique_handle.h"
#include "sim/machine.h"

using sim::Fault;
using sim::JournalEntry;
using sim::RequestKind;

namespace {

constexpr uint32_t kMiniport = 0x4D008;
constexpr int kRstPort = 3;
constexpr uint8_t kRstPath = 1;

uint32_t Le32(const std::vector<uint8_t>& raw, size_t at) {
  return static_cast<uint32_t>(raw.at(at)) | raw.at(at + 1) << 8 | raw.at(at + 2) << 16 |
         static_cast<uint32_t>(raw.at(at + 3)) << 24;
}
// The signature fields hold eight characters without a terminator, so the caller gives the length.
std::string Text(const std::vector<uint8_t>& raw, size_t at, size_t n) {
  return std::string(raw.begin() + static_cast<ptrdiff_t>(at),
                     raw.begin() + static_cast<ptrdiff_t>(at + n));
}
// Each wide character is cut to one byte, which is right only for ASCII text such as the device
// paths compared here.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Disk 1 answers only the "NvmeMini" miniport; disk 2 sits behind Intel RST on SCSI port 3,
// path 1. Both are opened as the library's callers open them.
class MiniportTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the machine must exist before drives
  // are added, and the drives before their disks are opened. The handles are then closed while the
  // machine is still there.
  sim::ScopedMachine machine;
  std::shared_ptr<sim::NvmeController> mini =
      machine->AddNvmeDisk(1, {.storageStack = false, .nvmeMini = true});
  std::shared_ptr<sim::NvmeController> rst = machine->AddNvmeDisk(
      2, {.storageStack = false, .rst = true, .scsiPort = kRstPort, .pathId = kRstPath});
  platform::UniqueHandle miniDisk{Open(L"\\\\.\\PhysicalDrive1")};
  platform::UniqueHandle rstDisk{Open(L"\\\\.\\PhysicalDrive2")};

  static DevHandle Open(const wchar_t* path) {
    return platform::OpenDevice(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  }
  // Each drive gets its own model name, so identify data shows which one answered. The journal is
  // cleared last because opening the two disks is recorded too.
  void SetUp() override {
    mini->SetModel("Vunko NV Mini");
    rst->SetModel("Vunko NV RST");
    ASSERT_TRUE(miniDisk.Valid());
    ASSERT_TRUE(rstDisk.Valid());
    machine->ClearJournal();
  }
  std::vector<JournalEntry> Sent() { return machine->Journal(RequestKind::ScsiMiniport); }
  // An empty entry is returned when nothing was sent, so the test reports the wrong count and goes
  // on instead of reading from an empty vector.
  JournalEntry OnlySent() {
    auto sent = Sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? JournalEntry{} : sent.back();
  }
  // The return status of 1 matters for the ReturnStatus type; a FailRequest fault fails the
  // request before a return code counts. The default kind leaves the SCSI address query working.
  void AddFault(Fault::Type type, uint32_t times, RequestKind kind = RequestKind::ScsiMiniport) {
    Fault f;
    f.type = type;
    f.returnStatus = 1;
    f.onlyKind = kind;
    f.times = times;
    machine->AddFault(f);
  }
  DeviceRef Ref(uint8_t mode) {
    DevHandle h = mode == MODE_RST ? rstDisk.Get() : miniDisk.Get();
    return MakeDeviceRef(h, MakePortType(mode));
  }
};

// ---- "NvmeMini" ----

TEST_F(MiniportTest, NvmeMiniBufferSizesFollowTheDirection) {
  // Both buffers have 152 fixed bytes, and data enlarges only the side that carries it: 152 + 4096
  // = 4248 for a read, 152 + 512 = 664 for a write. A side without data is 153 bytes, not 152.
  struct Row {
    const char* name;
    uint32_t length;
    uint8_t direction;
    uint32_t inSize, outSize, sentDirection;
  } rows[] = {
      {"4096 from the drive", 4096, 2, 153, 4248, 2},
      {"512 to the drive", 512, 1, 664, 153, 1},
      {"no data", 0, 2, 153, 153, 0},  // a length of 0 makes the direction 0
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    std::vector<uint8_t> data(row.length, 0x5A);
    NvmeCommand c{};
    c.opcode = row.direction == 1 ? 0xC1 : 0x06;
    c.cdw10 = 1;
    c.cdw15 = 0x0BADF00D;
    ASSERT_EQ(NvmeCommand_NVME_MINI(miniDisk.Get(), &c, 64, data.data(), row.length, row.direction,
                                    0, 17, 1, nullptr),
              1);
    JournalEntry e = OnlySent();
    EXPECT_EQ(e.controlCode, kMiniport);
    EXPECT_EQ(e.inSize, row.inSize);
    EXPECT_EQ(e.outSize, row.outSize);
    const std::vector<uint8_t>& raw = e.raw;
    ASSERT_EQ(raw.size(), row.inSize);
    EXPECT_EQ(Le32(raw, 0), 28u);
    EXPECT_EQ(Text(raw, 4, 8), "NvmeMini");
    EXPECT_EQ(Le32(raw, 12), 17u);
    EXPECT_EQ(Le32(raw, 16), 0xE0002000u);
    // The header's length leaves out its own 28 bytes: 125 for a request of 153 bytes, 636 for one
    // of 664.
    EXPECT_EQ(Le32(raw, 24), row.inSize - 28);
    // The 64-byte command starts at byte 52, so CDW10 lies 40 bytes into it and CDW15 60 bytes
    // into it.
    EXPECT_EQ(raw[52], c.opcode);
    EXPECT_EQ(Le32(raw, 52 + 40), 1u);
    EXPECT_EQ(Le32(raw, 52 + 60), 0x0BADF00Du);
    EXPECT_EQ(Le32(raw, 132), row.sentDirection);
    EXPECT_EQ(Le32(raw, 140), row.length);
    // The request also states the size of the answer buffer, so it must agree with the size given
    // to the system.
    EXPECT_EQ(Le32(raw, 148), row.outSize);
    EXPECT_EQ(e.nvmeDirection, row.sentDirection);
    if (row.direction == 1) {
      EXPECT_EQ(e.dataOut, data);
    }
  }
}

TEST_F(MiniportTest, NvmeMiniCopiesDataAndCompletionBack) {
  // A known value is planted in the feature so that the second command has something recognisable
  // to return.
  mini->features[0x07] = 0x00030003;
  std::vector<uint8_t> page(4096, 0xEE);
  NvmeCommand c{};
  c.opcode = 0x06;
  c.cdw10 = 1;
  NvmeCompletion completion{};
  ASSERT_EQ(
      NvmeCommand_NVME_MINI(miniDisk.Get(), &c, 64, page.data(), 4096, 2, 0, 30, 1, &completion),
      1);
  // The model number starts at byte 24 of the controller's identify data.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[24]), 13), "Vunko NV Mini");
  // Bit 16 of the last completion dword is the phase tag, so the status is read from bit 17 up.
  EXPECT_EQ(completion.dw3 >> 17, 0u);  // status success

  // The command is reset so that no field of the identify is carried into Get Features, which
  // returns its value in the completion and not in a data buffer.
  c = NvmeCommand{};
  c.opcode = 0x0A;
  c.cdw10 = 0x07;
  uint8_t nothing = 0;
  ASSERT_EQ(NvmeCommand_NVME_MINI(miniDisk.Get(), &c, 64, &nothing, 0, 0, 0, 30, 1, &completion),
            1);
  EXPECT_EQ(completion.dw0, 0x00030003u);
}

// A request that succeeds with return code 1 fails the attempt; the next one follows at once.
TEST_F(MiniportTest, NvmeMiniNonzeroReturnCodeFailsTheAttempt) {
  // Two failures with three tries succeed on the third request, and five failures use up all
  // three. A tries value of 0 still sends one request.
  struct Row {
    uint32_t failing, tries;
    size_t sent;
    int result;
  } rows[] = {{2, 3, 3, 1}, {5, 3, 3, 0}, {1, 0, 1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.failing << " failing, tries " << row.tries);
    machine->ClearJournal();
    // The second row uses only three of its five failures; without this the other two would join
    // the third row's.
    machine->ClearFaults();
    AddFault(Fault::Type::ReturnStatus, row.failing);
    std::vector<uint8_t> page(4096, 0);
    NvmeCommand c{};
    c.opcode = 0x06;
    c.cdw10 = 1;
    EXPECT_EQ(NvmeCommand_NVME_MINI(miniDisk.Get(), &c, 64, page.data(), 4096, 2, 0, 30, row.tries,
                                    nullptr),
              row.result);
    std::vector<JournalEntry> sent = Sent();
    ASSERT_EQ(sent.size(), row.sent);
    // The system accepted each request, so it is the driver's return code that made the attempt
    // fail.
    for (const JournalEntry& e : sent) EXPECT_TRUE(e.accepted);
    EXPECT_EQ(page[24], row.result ? 'V' : 0);  // a failed attempt copies nothing
    EXPECT_EQ(machine->SleptMilliseconds(), 0u);
  }
}

TEST_F(MiniportTest, NvmeMiniRefusesBeforeSending) {
  uint8_t data[512] = {};
  NvmeCommand c{};
  // Each row is wrong in one respect only, so a row that gets through points at the check that let
  // it pass.
  struct Row {
    const char* name;
    DevHandle handle;
    void* data;
    uint32_t length;
    uint8_t direction;
  } rows[] = {
      {"null handle", nullptr, data, 512, 2},
      {"all-ones handle", platform::kInvalidHandle, data, 512, 2},
      {"null data with a length", miniDisk.Get(), nullptr, 512, 2},
      {"direction 3", miniDisk.Get(), data, 512, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NvmeCommand_NVME_MINI(row.handle, &c, 64, row.data, row.length, row.direction, 0, 30,
                                    1, nullptr),
              0);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(MiniportTest, NvmeMiniFailedRequestLeavesItsError) {
  Fault f;
  f.type = Fault::Type::FailRequest;
  f.error = ERROR_CRC;
  f.onlyKind = RequestKind::ScsiMiniport;
  // Ten failures outlast the four attempts made, so the last error comes from a failed request and
  // not from a later success.
  f.times = 10;
  machine->AddFault(f);
  uint8_t page[4096] = {};
  EXPECT_EQ(IdentifyDevice_NVME_MINI(miniDisk.Get(), page, 1, 0), 0);
  // The last error has to be read right after the call, before anything else can replace it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CRC));
  EXPECT_EQ(Sent().size(), 4u);
}

// ---- Intel RST ----

TEST_F(MiniportTest, RstOpensTheControllerOfTheDisksPortForEachAttempt) {
  // One failure forces a second attempt, which shows what is repeated for an attempt and what is
  // done once.
  AddFault(Fault::Type::FailRequest, 1);
  uint8_t page[4096] = {};
  ASSERT_EQ(IdentifyDevice_ISRT(rstDisk.Get(), page, 1, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[24]), 12), "Vunko NV RST");

  std::vector<std::string> trace;
  // The whole journal is turned into text, not just the miniport requests, so a request of an
  // unexpected kind appears as "other" and breaks the comparison.
  for (const JournalEntry& e : machine->Journal()) {
    std::string what;
    switch (e.kind) {
      case RequestKind::ScsiGetAddress:
        what = "address";
        break;
      case RequestKind::Open:
        what = "open";
        break;
      case RequestKind::Close:
        what = "close";
        break;
      case RequestKind::ScsiMiniport:
        what = "miniport";
        break;
      default:
        what = "other";
        break;
    }
    trace.push_back(what + (e.accepted ? " " : " refused ") + Narrow(e.target));
  }
  const std::string disk = "\\\\.\\PhysicalDrive2", port = "\\\\.\\Scsi3:";
  // The address is asked once, then the port is opened and closed around each attempt: one entry
  // plus twice three. The refused attempt closes its handle too, so retries leave none open.
  EXPECT_EQ(trace, (std::vector<std::string>{"address " + disk, "open " + port,
                                             "miniport refused " + port, "close " + port,
                                             "open " + port, "miniport " + port, "close " + port}));
  JournalEntry open = machine->Journal(RequestKind::Open).front();
  // A journal entry for an open keeps the access, share mode and disposition as three dwords in
  // its raw bytes.
  EXPECT_EQ(Le32(open.raw, 0), static_cast<uint32_t>(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(Le32(open.raw, 4), static_cast<uint32_t>(FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(Le32(open.raw, 8), static_cast<uint32_t>(OPEN_EXISTING));
}

TEST_F(MiniportTest, RstRequestLayout) {
  std::vector<uint8_t> data(512);
  // The bytes change from one position to the next, wrapping at 256, so data placed one byte off
  // would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  NvmeCommand c{};
  c.opcode = 0xC1;
  c.nsid = 0x11223344;
  c.cdw10 = 128;
  c.cdw14 = 0x001234FF;
  ASSERT_EQ(NvmeCommand_ISRT(rstDisk.Get(), &c, 64, data.data(), 512, 1, 0, 21, 1, nullptr), 1);
  JournalEntry e = OnlySent();
  const std::vector<uint8_t>& raw = e.raw;
  // The fixed part is 164 bytes with the data right after it, and one size is given for both
  // directions, so a write's answer buffer is as large as its request. NvmeMini sizes the two
  // separately.
  ASSERT_EQ(raw.size(), 164u + 512);
  EXPECT_EQ(e.outSize, 164u + 512);
  EXPECT_EQ(Le32(raw, 0), 28u);
  EXPECT_EQ(Text(raw, 4, 8), "IntelNvm");
  EXPECT_EQ(Le32(raw, 12), 21u);
  EXPECT_EQ(Le32(raw, 16), 0xF0002808u);
  // 136 is the fixed part without the 28-byte header.
  EXPECT_EQ(Le32(raw, 24), 136u + 512);
  EXPECT_EQ(raw[28], 1);         // version
  EXPECT_EQ(raw[29], kRstPath);  // path identifier
  EXPECT_EQ(raw[30], 0);
  EXPECT_EQ(raw[31], 0);
  // Here the command starts at byte 32, so its fields are found at 32 plus their offset within the
  // command.
  EXPECT_EQ(raw[32], 0xC1);
  EXPECT_EQ(Le32(raw, 32 + 4), 0x11223344u);
  EXPECT_EQ(Le32(raw, 32 + 40), 128u);
  EXPECT_EQ(Le32(raw, 32 + 56), 0x001234FFu);
  EXPECT_EQ(Le32(raw, 112), 0u);
  // The request names where its data starts and how long it is; the start equals the size of the
  // fixed part.
  EXPECT_EQ(Le32(raw, 116), 164u);
  EXPECT_EQ(Le32(raw, 120), 512u);
  // These 40 bytes lie between the length and the data, and they must go out as zeros.
  for (size_t i = 124; i < 164; ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 164, raw.end()), data);
  EXPECT_EQ(e.dataOut, data);
  ASSERT_EQ(rst->vendorCommands.size(), 1u);
  EXPECT_EQ(rst->vendorCommands[0].data, data);
}

TEST_F(MiniportTest, RstWithoutDataSendsTheFixedPartOnly) {
  std::vector<uint8_t> data(64, 0xAB);
  NvmeCommand c{};
  c.opcode = 0x06;
  c.cdw10 = 1;
  NvmeCompletion completion{};
  // All bits are set beforehand, so the test can tell a completion that was written from one left
  // alone.
  completion.dw3 = 0xFFFFFFFF;
  // The direction says the data comes from the drive, but with a length of 0 the buffer adds
  // nothing to the request.
  ASSERT_EQ(NvmeCommand_ISRT(rstDisk.Get(), &c, 64, data.data(), 0, 2, 0, 30, 1, &completion), 1);
  JournalEntry e = OnlySent();
  EXPECT_EQ(e.inSize, 164u);
  EXPECT_EQ(e.outSize, 164u);
  EXPECT_EQ(std::vector<uint8_t>(64, 0xAB), data);  // nothing copied back
  EXPECT_EQ(completion.dw3 >> 16, 1u);              // phase tag, status success
}

// The driver's return code and the drive's completion status both decide, as on "NvmeMini":
// a failed attempt is repeated up to the tries and copies no data back.
TEST_F(MiniportTest, RstReturnCodeOrCompletionStatusFailsTheAttempt) {
  // One bad return code costs one extra request, and ten outlast the four attempts. In the last
  // row the driver reports success each time and the drive's own status causes the four attempts;
  // 0x0109 is the status for an invalid log page.
  const struct {
    const char* name;
    uint32_t failing;  // answers with return code 1
    uint8_t logId;     // 0x7E: a log the drive does not have
    size_t sent;
    int result;
    uint32_t status;  // the completion's status field handed on
  } rows[] = {
      {"return code 1 once", 1, 2, 2, 1, 0},
      {"return code 1 every time", 10, 2, 4, 0, 0},
      {"the drive refuses the command", 0, 0x7E, 4, 0, 0x0109},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    // The second row uses four of its ten failures, and the remaining six must not reach the
    // third.
    machine->ClearFaults();
    if (row.failing) AddFault(Fault::Type::ReturnStatus, row.failing);
    std::vector<uint8_t> page(512, 0xEE);
    NvmeCompletion completion{};
    completion.dw3 = 0xFFFFFFFF;
    EXPECT_EQ(GetLogPage_ISRT(rstDisk.Get(), page.data(), 512, row.logId, 0, 0, 0, 0, &completion),
              row.result);
    std::vector<JournalEntry> sent = Sent();
    ASSERT_EQ(sent.size(), row.sent);
    for (const JournalEntry& e : sent) EXPECT_TRUE(e.accepted);
    if (!row.result) {
      EXPECT_EQ(page, std::vector<uint8_t>(512, 0xEE));
    }
    // The status is compared only where no return code was forced, so the status column of the
    // first two rows is not checked.
    if (!row.failing) {
      EXPECT_EQ(completion.dw3 >> 17, row.status);
    }
  }
}

// Without the address there is no port number to build a controller path from, so the call ends
// before it opens anything.
TEST_F(MiniportTest, RstWithoutScsiAddressSendsNothing) {
  AddFault(Fault::Type::FailRequest, 1, RequestKind::ScsiGetAddress);
  uint8_t page[4096] = {};
  EXPECT_EQ(IdentifyDevice_ISRT(rstDisk.Get(), page, 1, 0), 0);
  EXPECT_TRUE(machine->Journal(RequestKind::Open).empty());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(MiniportTest, ScsiAddressOfTheDisk) {
  // Target and LUN are expected to be 0, so the variables start at 0xFF to prove that they were
  // written.
  uint8_t port = 0xFF, path = 0xFF, target = 0xFF, lun = 0xFF;
  ASSERT_EQ(GetScsiAddress(rstDisk.Get(), &port, &path, &target, &lun), 1);
  EXPECT_EQ(port, kRstPort);
  EXPECT_EQ(path, kRstPath);
  EXPECT_EQ(target, 0);
  EXPECT_EQ(lun, 0);
  EXPECT_EQ(GetScsiAddress(platform::kInvalidHandle, &port, &path, &target, &lun), 0);
}

// ---- the members of both transports ----

struct Expected {
  uint8_t opcode;
  uint32_t nsid, cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
  uint8_t direction;
  uint32_t length;
  // Only the SetFeatures_ISRT row names a queue; the other rows leave it out and expect 0.
  uint32_t queue = 0;
};

struct MemberRow {
  const char* name;
  uint8_t mode;
  // The function gets the disk handle for the row's mode and a shared scratch buffer, which rows
  // without caller data ignore.
  std::function<int(DevHandle, std::vector<uint8_t>&)> call;
  Expected expected;
};

const std::vector<uint8_t> kSector16 = {0xFF, 0xE5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

std::vector<MemberRow> MemberRows() {
  using B = std::vector<uint8_t>;
  // Arguments are chosen to show what reaches the command. In the first row 0x105 is cut to its
  // low byte, 0x05, and the 7 appears in no field. The image download row turns 4096 bytes into
  // 1023 and offset 0x8000 into 0x2000 dwords.
  return {
      {"IdentifyDevice_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) { return IdentifyDevice_NVME_MINI(h, b.data(), 0x105, 7); },
       {0x06, 0, 0x05, 0, 0, 0, 0, 0, 2, 4096}},
      {"IdentifyDevice_ISRT",
       MODE_RST,
       [](DevHandle h, B& b) { return IdentifyDevice_ISRT(h, b.data(), 1, 7); },
       {0x06, 0, 0x01, 0, 0, 0, 0, 0, 2, 4096}},
      {"GetLogPage_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) {
         // 512 bytes are 128 dwords; 127, or 0x7F, goes into the upper half of CDW10 above log 2.
         // The 0x99 reaches no field of the command.
         return GetLogPage_NVME_MINI(h, b.data(), 512, 2, 0x99, ErrorText(), nullptr);
       },
       {0x02, 0xFFFFFFFF, 0x007F0002, 0, 0, 0, 0, 0, 2, 512}},
      {"GetLogPage_ISRT",
       MODE_RST,
       [](DevHandle h, B& b) { return GetLogPage_ISRT(h, b.data(), 512, 2, 0, 0, 0, 0, nullptr); },
       {0x02, 0xFFFFFFFF, 0x007F0002, 0, 0, 0, 0, 0, 2, 512}},
      {"GetLogPage_ISRT with X and CDW11-13",
       MODE_RST,
       [](DevHandle h, B& b) {
         // 64 bytes give 15, or 0x0F, in the upper half. The last number, 0x0A5C, is split: 0x5C
         // goes to bits 8 to 15 and 0x0A to bit 28 up, which together with log 2 makes 0xA00F5C02.
         return GetLogPage_ISRT(h, b.data(), 64, 2, 0x11, 0x22, 0x33, 0x0A5C, nullptr);
       },
       {0x02, 0xFFFFFFFF, 0xA00F5C02, 0x11, 0x22, 0x33, 0, 0, 2, 64}},
      {"GetFeatures_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) { return GetFeatures_NVME_MINI(h, b.data(), 4096, 0x0C, 0x5); },
       {0x0A, 0, 0x0C, 0x5, 0, 0, 0, 0, 2, 4096}},
      {"GetFeatures_ISRT",
       MODE_RST,
       [](DevHandle h, B& b) { return GetFeatures_ISRT(h, b.data(), 4096, 0x0C, 0x5); },
       {0x0A, 0, 0x0C, 0x5, 0, 0, 0, 0, 2, 4096}},
      {"SetFeatures_ISRT",
       MODE_RST,
       [](DevHandle h, B& b) { return SetFeatures_ISRT(h, 0x0C, 0x1, b.data(), 16); },
       {0x09, 0, 0x0C, 0x1, 0, 0, 0, 0, 1, 16, 1}},
      {"FwSlotLog_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) { return FwSlotLog_NVME_MINI(h, b.data(), 512); },
       {0x02, 0, 0x03, 0, 0, 0, 0, 0, 2, 512}},
      {"FwImageDownload_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) { return FwImageDownload_NVME_MINI(h, b.data(), 4096, 0x8000); },
       {0x11, 0, 1023, 0x2000, 0, 0, 0, 0, 1, 4096}},
      {"NVMeFwActive_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B&) { return NVMeFwActive_NVME_MINI(h, 9, 0, nullptr); },
       {0x10, 0, 9, 0, 0, 0, 0, 0, 0, 0}},
      {"VendorC1_NVME_MINI request sector",
       MODE_NVME_MINI,
       [](DevHandle h, B&) {
         // The vendor commands count whole dwords without taking one off: one sector of 512 bytes
         // gives 128. The final argument fills the low byte of CDW14, and CDW15 holds the number
         // of sectors.
         return VendorC1_NVME_MINI(h, kSector16.data(), 16, nullptr, 1, 0xFF);
       },
       {0xC1, 0, 128, 0, 0, 0, 0x001234FF, 1, 1, 512}},
      {"VendorC1_ISRT data",
       MODE_RST,
       [](DevHandle h, B& b) { return VendorC1_ISRT(h, nullptr, 0, b.data(), 2, 0x07); },
       {0xC1, 0, 256, 0, 0, 0, 0x00123407, 2, 1, 1024}},
      {"VendorC2_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) { return VendorC2_NVME_MINI(h, nullptr, 0, b.data(), 1, 0x03); },
       {0xC2, 0, 128, 0, 0, 0, 0x00123403, 1, 2, 512}},
      {"VendorC2_ISRT",
       MODE_RST,
       [](DevHandle h, B& b) { return VendorC2_ISRT(h, nullptr, 0, b.data(), 1, 0x03); },
       {0xC2, 0, 128, 0, 0, 0, 0x00123403, 1, 2, 512}},
      {"AtaCommand_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) {
         // 4096 bytes give 1024 dwords, 0x0102 becomes the namespace, 0x10 goes to CDW14 and
         // 0x0001 to CDW15.
         return AtaCommand_NVME_MINI(h, 0xFE, 0x0001, 0x10, b.data(), 4096, 2, 0x0102, 0, 30, 4,
                                     nullptr);
       },
       {0xFE, 0x0102, 1024, 0, 0, 0, 0x10, 1, 2, 4096}},
      {"VendorReqRead_ISRT",
       MODE_RST,
       [](DevHandle h, B& b) { return VendorReqRead_ISRT(h, 0xCAFE, b.data(), 512); },
       {0xFE, 0, 128, 0, 0, 0, 0xCAFE, 0x50, 2, 512}},
      {"VendorReqWrite_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) { return VendorReqWrite_NVME_MINI(h, 0xCAFE, b.data(), 512); },
       {0xFD, 0, 128, 0, 0, 0, 0xCAFE, 0x50, 1, 512}},
      {"VendorReqWrite_ISRT",
       MODE_RST,
       [](DevHandle h, B& b) { return VendorReqWrite_ISRT(h, 0xBEEF, b.data(), 512); },
       {0xFD, 0, 128, 0, 0, 0, 0xBEEF, 0x50, 1, 512}},
      {"VendorReqRead_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B& b) { return VendorReqRead_NVME_MINI(h, 0xBEEF, b.data(), 512); },
       {0xFE, 0, 128, 0, 0, 0, 0xBEEF, 0x50, 2, 512}},
      {"VendorC1Zero_NVME_MINI",
       MODE_NVME_MINI,
       [](DevHandle h, B&) { return VendorC1Zero_NVME_MINI(h); },
       {0xC1, 0, 0, 0, 0, 0, 0x00AE34FF, 1, 1, 4096}},
      {"VendorC1Zero_ISRT",
       MODE_RST,
       [](DevHandle h, B&) { return VendorC1Zero_ISRT(h); },
       {0xC1, 0, 0, 0, 0, 0, 0x00AE34FF, 1, 1, 4096}},
      {"VendorReadC8_ISRT",
       MODE_RST,
       [](DevHandle h, B& b) {
         // The 64-bit value is split with its low half first: 0x55667788 in CDW12 and 0x11223344
         // in CDW13. The 0x77 goes to CDW11.
         return VendorReadC8_ISRT(h, b.data(), 2048, 0x1122334455667788ull, 0x77);
       },
       {0xFE, 0, 512, 0x77, 0x55667788, 0x11223344, 0, 0xC8, 2, 2048}},
  };
}

TEST_F(MiniportTest, MembersBuildTheirCommands) {
  for (const MemberRow& row : MemberRows()) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    std::vector<uint8_t> buffer(8192, 0x3C);
    // The result is left unchecked on purpose of this table: only the command as built matters,
    // whether or not the drive carries it out. A refused command may be repeated, so the first
    // request is the one compared.
    row.call(Ref(row.mode).handle, buffer);
    std::vector<JournalEntry> sent = Sent();
    ASSERT_FALSE(sent.empty());
    const JournalEntry& e = sent.front();
    const Expected& x = row.expected;
    EXPECT_EQ(e.srbSignature, row.mode == MODE_RST ? "IntelNvm" : "NvmeMini");
    EXPECT_EQ(e.srbTimeout, 30u);
    EXPECT_EQ(e.nvmeOpcode, x.opcode);
    EXPECT_EQ(e.nsid, x.nsid);
    EXPECT_EQ(e.cdw10, x.cdw10);
    EXPECT_EQ(e.cdw11, x.cdw11);
    EXPECT_EQ(e.cdw12, x.cdw12);
    EXPECT_EQ(e.cdw13, x.cdw13);
    EXPECT_EQ(e.cdw14, x.cdw14);
    EXPECT_EQ(e.cdw15, x.cdw15);
    EXPECT_EQ(e.nvmeDirection, x.direction);
    EXPECT_EQ(e.nvmeDataLength, x.length);
    EXPECT_EQ(e.nvmeQueue, x.queue);
  }
}

TEST_F(MiniportTest, MemberDataToTheDrive) {
  // The request sector goes zero-padded to one sector; the zero block is 4096 zero bytes.
  ASSERT_EQ(VendorC1_NVME_MINI(miniDisk.Get(), kSector16.data(), 16, nullptr, 1, 0xFF), 1);
  // The 16 given bytes are followed by 496 zeros, since the drive is sent a full sector.
  std::vector<uint8_t> sector = kSector16;
  sector.resize(512, 0);
  EXPECT_EQ(OnlySent().dataOut, sector);
  // OnlySent looks at the requests of both disks, so the first call must be removed before the
  // second is checked.
  machine->ClearJournal();
  ASSERT_EQ(VendorC1Zero_ISRT(rstDisk.Get()), 1);
  EXPECT_EQ(OnlySent().dataOut, std::vector<uint8_t>(4096, 0));
}

// Every member makes its attempts against a miniport that keeps failing.
TEST_F(MiniportTest, MemberAttempts) {
  // The rows need 21 failures in total, so 100 cannot run out and let a later call succeed.
  AddFault(Fault::Type::FailRequest, 100);
  struct Row {
    const char* name;
    std::function<int()> call;
    size_t attempts;
  } rows[] = {
      {"IdentifyDevice_NVME_MINI",
       [&] { return IdentifyDevice_NVME_MINI(miniDisk.Get(), nullptr, 1, 0); }, 4},
      {"IdentifyDevice_ISRT", [&] { return IdentifyDevice_ISRT(rstDisk.Get(), nullptr, 1, 0); }, 4},
      {"NVMeFwActive_NVME_MINI",
       [&] { return NVMeFwActive_NVME_MINI(miniDisk.Get(), 9, 0, nullptr); }, 3},
      {"SetFeatures_ISRT", [&] { return SetFeatures_ISRT(rstDisk.Get(), 1, 0, nullptr, 0); }, 4},
      {"VendorC1Zero_NVME_MINI", [&] { return VendorC1Zero_NVME_MINI(miniDisk.Get()); }, 4},
      {"AtaCommand_ISRT with 2 tries",
       [&] {
         // This function takes its number of tries from the caller, while the other rows use a
         // count built into the function.
         return AtaCommand_ISRT(rstDisk.Get(), 0xFE, 0, 0, nullptr, 0, 2, 0, 0, 30, 2, nullptr);
       },
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    EXPECT_EQ(row.call(), 0);
    EXPECT_EQ(Sent().size(), row.attempts);
  }
}

// ---- through the dispatchers ----

TEST_F(MiniportTest, IdentifyByPortOnBothModes) {
  for (uint8_t mode : {MODE_NVME_MINI, MODE_RST}) {
    SCOPED_TRACE(static_cast<int>(mode));
    machine->ClearJournal();
    uint8_t page[4096] = {};
    ASSERT_EQ(IdentifyByPort(Ref(mode), page, 1, 0), 1);
    EXPECT_EQ(page[24], 'V');
    // The fixture's drives answer at once, so a second request here would mean that the dispatcher
    // repeats a success.
    EXPECT_EQ(Sent().size(), 1u);  // one attempt, no pause
    EXPECT_EQ(machine->SleptMilliseconds(), 0u);
  }
}

TEST_F(MiniportTest, AtaCommandByPortCarriesTheVendorRead) {
  for (uint8_t mode : {MODE_NVME_MINI, MODE_RST}) {
    SCOPED_TRACE(static_cast<int>(mode));
    machine->ClearJournal();
    sim::NvmeController& c = mode == MODE_RST ? *rst : *mini;
    // The planted data is filed under the NVMe opcode that the drive will see, 0xFE, and not under
    // the 0xFC given to the dispatcher.
    c.vendorReadData[0xFE] = std::vector<uint8_t>(1024, 0x42);
    std::vector<uint8_t> data(1024, 0);
    // The dispatcher takes a count of sectors: 2 sectors are 1024 bytes, or 256 dwords in CDW10.
    // 0x0050 moves to CDW15 and 0x1234 to CDW14, and the opcode sent is 0xFE.
    ASSERT_EQ(AtaCommandByPort(Ref(mode), 0xFC, 0x0050, 0x1234, data.data(), 2,
                               DIR_BYPORT_FROM_DRIVE, 0x11, 0xE0, 5, 1),
              1);
    JournalEntry e = OnlySent();
    EXPECT_EQ(e.nvmeOpcode, 0xFE);
    EXPECT_EQ(e.cdw10, 256u);
    EXPECT_EQ(e.cdw14, 0x1234u);
    EXPECT_EQ(e.cdw15, 0x50u);
    EXPECT_EQ(e.srbTimeout, 30u);
    EXPECT_EQ(e.nvmeDataLength, 1024u);
    EXPECT_EQ(data, std::vector<uint8_t>(1024, 0x42));
  }
}

TEST_F(MiniportTest, NvmeCommandByPortReachesBothTransports) {
  for (uint8_t mode : {MODE_NVME_MINI, MODE_RST}) {
    SCOPED_TRACE(static_cast<int>(mode));
    machine->ClearJournal();
    std::vector<uint8_t> data(512, 0x66);
    NvmeCommand c{};
    c.opcode = 0xC1;
    c.cdw10 = 128;
    // The caller's timeout of 12 must arrive unchanged, unlike the vendor read above, which goes
    // out with 30.
    ASSERT_EQ(NvmeCommandByPort(Ref(mode), &c, 64, data.data(), 512, 1, 0, 12, 1, nullptr), 1);
    JournalEntry e = OnlySent();
    EXPECT_EQ(e.srbTimeout, 12u);
    EXPECT_EQ(e.dataOut, data);
  }
}

TEST_F(MiniportTest, GetLogPageByPortReadsTheHealthLog) {
  for (uint8_t mode : {MODE_NVME_MINI, MODE_RST}) {
    SCOPED_TRACE(static_cast<int>(mode));
    machine->ClearJournal();
    sim::NvmeController& c = mode == MODE_RST ? *rst : *mini;
    // The health log stores the temperature in bytes 1 and 2, low byte first, so 0x0140 reads back
    // as 0x40 and then 0x01.
    c.health.temperatureKelvin = 0x0140;
    char message[256] = "untouched";
    std::vector<uint8_t> log(512, 0xEE);
    ASSERT_EQ(GetLogPageByPort(Ref(mode), log.data(), 512, 2, 0x44, ErrorText(message)), 1);
    EXPECT_EQ(log[1], 0x40);
    EXPECT_EQ(log[2], 0x01);
    JournalEntry e = OnlySent();
    EXPECT_EQ(e.cdw10, 0x007F0002u);
    // Intel RST carries the value as CDW11; the miniport does not use it.
    EXPECT_EQ(e.cdw11, mode == MODE_RST ? 0x44u : 0u);
    EXPECT_STREQ(message, "untouched");  // the transports write no messages
  }
}

}  // namespace
