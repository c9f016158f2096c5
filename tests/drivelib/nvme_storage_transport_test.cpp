/*
 * Drives the NVMe storage library against a simulated machine and checks both ends of the
 * exchange: the bytes handed to the storage stack and what the simulated controller then received,
 * stored or returned. A test sets up controller state or a fault, makes a library call, then reads
 * the request back from the machine's journal and compares it field by field at fixed offsets. The
 * journal, the faults and the controller's records outlive a call, so loops over rows reset the
 * ones they depend on before the next row. Later tests enter through the port dispatchers and show
 * which request form and which values these pick.
 */
#include "drivelib/nvme_storage_transport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivelib/dispatch.h"
#include "platform/unique_handle.h"
#include "sim/machine.h"
#include "sim_fixture.h"

using sim::Fault;
using sim::RequestKind;

namespace {

// Bounds come from at(), so a request shorter than expected throws and fails the test instead of
// reading stray memory. The top byte is widened to unsigned before the shift, because as a
// promoted int a value of 0x80 or more would be shifted into the sign bit.
uint32_t Le32(const std::vector<uint8_t>& raw, size_t at) {
  return static_cast<uint32_t>(raw.at(at)) | raw.at(at + 1) << 8 | raw.at(at + 2) << 16 |
         static_cast<uint32_t>(raw.at(at + 3)) << 24;
}
// The low half comes first; the high half is widened before the shift by 32, which would be
// undefined on a 32-bit operand.
uint64_t Le64(const std::vector<uint8_t>& raw, size_t at) {
  return Le32(raw, at) | static_cast<uint64_t>(Le32(raw, at + 4)) << 32;
}
// Tests the half-open range from..to. An empty range passes, which the rows without a data area
// rely on, and a range past the end throws through at().
bool AllZero(const std::vector<uint8_t>& v, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (v.at(i)) return false;
  return true;
}

// An NVMe disk behind the storage stack, opened as the library's callers open it.
class NvmeStackTest : public ::testing::Test {
 protected:
  // Declaration order matters: members initialise from top to bottom, so the machine exists before
  // the disk is added and the disk before it is opened. Destruction runs the other way, so the
  // handle goes while the machine is still there.
  sim::ScopedMachine machine;
  std::shared_ptr<sim::NvmeController> nvme = machine->AddNvmeDisk(1);
  platform::UniqueHandle disk{
      platform::OpenDevice(L"\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)};

  // Opening the disk is itself journalled, so the entry is dropped here and a test starts with an
  // empty journal. The fatal assertion keeps a test body from running on a bad handle.
  void SetUp() override {
    ASSERT_TRUE(disk.Valid());
    machine->ClearJournal();
  }
  DevHandle H() { return disk.Get(); }
  // The port type combines NVMe mode with a kind number; AtaCommandByPortForms varies the kind to
  // steer the dispatcher between request forms. The handle stays owned by the fixture.
  DeviceRef Ref(uint8_t kind = 0) {
    return MakeDeviceRef(disk.Get(), MakePortType(MODE_NVME, kind));
  }
  // Opens and closes are left out, so request counts hold whether or not a call opens a handle of
  // its own.
  std::vector<sim::JournalEntry> Requests() {
    std::vector<sim::JournalEntry> out;
    for (const sim::JournalEntry& e : machine->Journal())
      if (e.kind != RequestKind::Open && e.kind != RequestKind::Close) out.push_back(e);
    return out;
  }
  // The count check is non-fatal because a function returning a value cannot use ASSERT. With no
  // request it returns a default entry, and with several the last one, so the caller's later
  // comparisons still run.
  sim::JournalEntry Only() {
    auto reqs = Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? sim::JournalEntry{} : reqs.back();
  }
  // The fault strikes requests of one kind and is used up after the given number of hits: with 2
  // failures and 3 tries, the third try gets through.
  void Fail(RequestKind kind, uint32_t times, uint32_t error = ERROR_IO_DEVICE) {
    Fault f;
    f.type = Fault::Type::FailRequest;
    f.error = error;
    f.onlyKind = kind;
    f.times = times;
    machine->AddFault(f);
  }
  // Unlike Fail, the request itself completes and the failure shows in the status field of the
  // answer, so the library has to look there as well as at the call's result.
  void ReturnStatus(uint32_t status, uint32_t times) {
    Fault f;
    f.type = Fault::Type::ReturnStatus;
    f.returnStatus = status;
    f.times = times;
    machine->AddFault(f);
  }
};

// ---- property queries ----

// Every query goes as one 48-byte header and the data area, sent and answered in place.
TEST_F(NvmeStackTest, QueryLayoutPerOperation) {
  // The lambdas capture nothing and so convert to plain function pointers. The numbers are what
  // must appear in the header: CNS 5 is 101 in binary and its low two bits give 1, so that row
  // expects the same request as identify controller. A namespace number travels as the sub-value.
  struct Row {
    const char* name;
    int (*call)(DevHandle, void*);
    uint32_t length, dataType, value, subValue;
    uint8_t opcode;
  } rows[] = {
      {"identify controller",
       [](DevHandle h, void* out) { return IdentifyDevice_NVME(h, out, 1, 0); }, 4096, 1, 1, 0,
       0x06},
      {"identify CNS 5 keeps bits 1:0",
       [](DevHandle h, void* out) { return IdentifyDevice_NVME(h, out, 5, 0); }, 4096, 1, 1, 0,
       0x06},
      {"identify namespace 1",
       [](DevHandle h, void* out) { return IdentifyDevice_NVME(h, out, 0, 1); }, 4096, 1, 0, 1,
       0x06},
      {"health log",
       [](DevHandle h, void* out) { return GetLogPage_NVME(h, out, 512, 2, 0, ErrorText()); }, 512,
       2, 2, 0, 0x02},
      {"feature with CDW11",
       [](DevHandle h, void* out) { return GetFeatures_NVME(h, out, 16, 0x104, 7); }, 16, 3, 0x104,
       7, 0x0A},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(row.call(H(), out.data()), 1);
    sim::JournalEntry e = Only();
    EXPECT_EQ(e.kind, RequestKind::StorageQueryProperty);
    EXPECT_EQ(e.controlCode, 0x2D1400u);
    // The 48 bytes are two leading dwords plus a 40-byte protocol structure. Input and output
    // sizes match because one buffer serves both ways: 4144 for an identify page, 64 for the
    // 16-byte feature.
    EXPECT_EQ(e.inSize, 48 + row.length);
    EXPECT_EQ(e.outSize, 48 + row.length);
    const std::vector<uint8_t>& raw = e.raw;
    EXPECT_EQ(Le32(raw, 0), 49u);  // the adapter's protocol-specific property
    EXPECT_EQ(Le32(raw, 4), 0u);   // standard query
    EXPECT_EQ(Le32(raw, 8), 3u);   // NVMe
    EXPECT_EQ(Le32(raw, 12), row.dataType);
    EXPECT_EQ(Le32(raw, 16), row.value);
    EXPECT_EQ(Le32(raw, 20), row.subValue);
    // The data offset counts from the start of the protocol structure at byte 8, not from the
    // start of the buffer, so 8 + 40 puts the data at byte 48.
    EXPECT_EQ(Le32(raw, 24), 40u);
    EXPECT_EQ(Le32(raw, 28), row.length);
    EXPECT_TRUE(AllZero(raw, 32, raw.size()));
    EXPECT_EQ(e.nvmeOpcode, row.opcode);
  }
}

TEST_F(NvmeStackTest, IdentifyReturnsThePage) {
  nvme->SetModel("MODEL UNDER TEST");
  // The filler makes sure the strings below come from the answer. In the Identify Controller page
  // the model starts at byte 24 and the firmware revision at byte 64.
  std::vector<uint8_t> page(4096, 0xEE);
  ASSERT_EQ(IdentifyDevice_NVME(H(), page.data(), 1, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[24]), 16), "MODEL UNDER TEST");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[64]), 8), "SIMFW001");
  // A null buffer drops the page.
  EXPECT_EQ(IdentifyDevice_NVME(H(), nullptr, 1, 0), 1);
}

// The answer's data length rules: the caller's buffer keeps what lies past the answer; the log
// page reads see zeros there.
TEST_F(NvmeStackTest, ShortAnswerFillsOnlyItsLength) {
  std::vector<uint8_t> page = Pattern(512, 3);
  nvme->logPages[0xC1] = page;
  Fault shortAnswer;
  shortAnswer.type = Fault::Type::ShortData;
  shortAnswer.bytes = 200;
  // One hit for the direct query and one for the log page read further down.
  shortAnswer.times = 2;
  machine->AddFault(shortAnswer);

  std::vector<uint8_t> out(512, 0xEE);
  ASSERT_EQ(StorageQueryNvme(H(), out.data(), 512, 2, 49, 0xC1, 0), 1);
  EXPECT_TRUE(std::equal(page.begin(), page.begin() + 200, out.begin()));
  // 512 - 200 leaves 312 bytes that the direct query must not touch.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 200, out.end()), std::vector<uint8_t>(312, 0xEE));

  // Refilling means the zeros expected in the tail have to be written by GetLogPage_NVME itself,
  // and the first 200 bytes have to be copied again.
  std::fill(out.begin(), out.end(), 0xEE);
  ASSERT_EQ(GetLogPage_NVME(H(), out.data(), 512, 0xC1, 0, ErrorText()), 1);
  EXPECT_TRUE(std::equal(page.begin(), page.begin() + 200, out.begin()));
  EXPECT_TRUE(AllZero(out, 200, 512));
}

// The stack's description of its answer is checked before any byte is taken from it.
TEST_F(NvmeStackTest, QueryAnswerIsChecked) {
  nvme->logPages[0xC1] = Pattern(512, 9);
  // An empty optional leaves that answer field as the simulator built it. Offsets count from the
  // 40-byte structure, so the 512-byte data area ends at 552. Offset 296 + 512 and 40 + 513 both
  // pass that end. The wrapping rows would fool a 32-bit sum: 0xFFFFFFF8 + 512 becomes 504 and 40
  // + 0xFFFFFFFF becomes 39. Offset 552 with length 0 ends exactly at the limit and is accepted.
  struct Row {
    const char* name;
    std::optional<uint32_t> version, size, offset, length;
    int result;
  } rows[] = {
      {"version 1", 1, {}, {}, {}, 0},
      {"size 40", {}, 40, {}, {}, 0},
      {"data past the buffer", {}, {}, 40 + 256, {}, 0},
      {"length past the buffer", {}, {}, {}, 513, 0},
      {"offset wraps", {}, {}, 0xFFFFFFF8u, {}, 0},
      {"length wraps", {}, {}, {}, 0xFFFFFFFFu, 0},
      {"offset ends at the buffer", {}, {}, 40 + 512, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // These faults carry no hit count, so the previous row's is removed before the next is added.
    machine->ClearFaults();
    Fault f;
    f.type = Fault::Type::QueryAnswer;
    f.answerVersion = row.version;
    f.answerSize = row.size;
    f.answerDataOffset = row.offset;
    f.answerDataLength = row.length;
    machine->AddFault(f);
    std::vector<uint8_t> out(512, 0xEE);
    EXPECT_EQ(StorageQueryNvme(H(), out.data(), 512, 2, 49, 0xC1, 0), row.result);
    // This holds for the accepted row too, since its answer has length 0 and there is nothing to
    // copy.
    EXPECT_EQ(out, std::vector<uint8_t>(512, 0xEE));
  }
}

// The data is taken where the answer says it is.
TEST_F(NvmeStackTest, QueryTakesDataAtAnswersOffset) {
  std::vector<uint8_t> page = Pattern(512, 9);
  nvme->logPages[0xC1] = page;
  Fault f;
  f.type = Fault::Type::QueryAnswer;
  // The data area starts at offset 40, so 44 skips four bytes: page bytes 4 to 103 must land in
  // out[0] to out[99], and out[100] keeps its filler.
  f.answerDataOffset = 44;
  f.answerDataLength = 100;
  machine->AddFault(f);
  std::vector<uint8_t> out(512, 0xEE);
  ASSERT_EQ(StorageQueryNvme(H(), out.data(), 512, 2, 49, 0xC1, 0), 1);
  EXPECT_TRUE(std::equal(page.begin() + 4, page.begin() + 104, out.begin()));
  EXPECT_EQ(out[100], 0xEE);
}

TEST_F(NvmeStackTest, FailedQueryLeavesBuffer) {
  Fail(RequestKind::StorageQueryProperty, 1, ERROR_IO_DEVICE);
  std::vector<uint8_t> out(4096, 0xEE);
  // Clearing the last error first proves that the code read below was set by the failed request
  // and survived the library's own cleanup.
  SetLastError(0);
  EXPECT_EQ(IdentifyDevice_NVME(H(), out.data(), 1, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(out, std::vector<uint8_t>(4096, 0xEE));
  // An unknown log page is the controller's refusal.
  machine->ClearJournal();
  // No page 0xC7 was registered, so this request does reach the controller, and the refusal shows
  // in the journalled NVMe status.
  EXPECT_EQ(GetLogPage_NVME(H(), out.data(), 512, 0xC7, 0, ErrorText()), 0);
  EXPECT_EQ(Only().nvmeStatus, sim::nvme_status::kInvalidLogPage);
}

// ---- storage protocol command, first form ----

struct ProtocolFields {
  // Rows fill this by position. After the total size, the members follow the order of the header
  // dwords at offsets 28 to 56.
  uint32_t size, errorInfoLength, toLength, fromLength, timeout, errorInfoOffset, toOffset,
      fromOffset, kind;
};

// Holds what both request forms share: the fixed header dwords, the 64-byte command length at
// offset 24 and the zeroed reserve before the command at byte 80. The stated header length of 84
// is the structure's size with its one-byte command placeholder padded to a dword, not the place
// where the command starts. A failed ASSERT here leaves this helper only, and the calling test
// goes on.
void ExpectFields(const sim::JournalEntry& e, const ProtocolFields& f) {
  const std::vector<uint8_t>& raw = e.raw;
  EXPECT_EQ(e.kind, RequestKind::StorageProtocolCommand);
  EXPECT_EQ(e.controlCode, 0x2DD3C0u);
  EXPECT_EQ(e.inSize, f.size);
  EXPECT_EQ(e.outSize, f.size);
  ASSERT_EQ(raw.size(), f.size);
  EXPECT_EQ(Le32(raw, 0), 1u);
  EXPECT_EQ(Le32(raw, 4), 84u);
  EXPECT_EQ(Le32(raw, 8), 3u);
  EXPECT_EQ(Le32(raw, 12), 0x80000000u);
  EXPECT_EQ(Le32(raw, 16), 0u);
  EXPECT_EQ(Le32(raw, 24), 64u);
  EXPECT_EQ(Le32(raw, 28), f.errorInfoLength);
  EXPECT_EQ(Le32(raw, 32), f.toLength);
  EXPECT_EQ(Le32(raw, 36), f.fromLength);
  EXPECT_EQ(Le32(raw, 40), f.timeout);
  EXPECT_EQ(Le32(raw, 44), f.errorInfoOffset);
  EXPECT_EQ(Le32(raw, 48), f.toOffset);
  EXPECT_EQ(Le32(raw, 52), f.fromOffset);
  EXPECT_EQ(Le32(raw, 56), f.kind);
  EXPECT_TRUE(AllZero(raw, 60, 80));
}

// Fields not set here stay zero, including the namespace, so a test can compare the whole 64-byte
// command with what was sent.
NvmeCommand Command(uint8_t opcode, uint32_t cdw10 = 0) {
  NvmeCommand c{};
  c.opcode = opcode;
  c.cdw10 = cdw10;
  return c;
}

TEST_F(NvmeStackTest, FirstFormReadRoundsUpAndCopiesExactly) {
  nvme->vendorReadData[0xC2] = Pattern(4096, 1);
  // 25 is the transfer in dwords, 100 / 4. The library must pass the caller's command through
  // unchanged even though it rounds the transfer itself up.
  NvmeCommand c = Command(0xC2, 25);
  c.cdw14 = 0x00123486;
  std::vector<uint8_t> data(4096, 0x5A);
  ASSERT_EQ(NvmeCommand_NVME(H(), &c, 64, data.data(), 100, 2, 0, 30, 1, nullptr), 1);
  sim::JournalEntry e = Only();
  // The command takes bytes 80 to 143, the 64-byte error area 144 to 207, and the data starts at
  // 208. The 100 bytes asked for become a 4096-byte transfer.
  ExpectFields(e, {208 + 4096, 64, 0, 4096, 30, 144, 0, 208, 1});
  EXPECT_EQ(std::memcmp(&e.raw[80], &c, 64), 0);
  EXPECT_TRUE(AllZero(e.raw, 144, e.raw.size()));
  std::vector<uint8_t> expected = Pattern(4096, 1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 100, data.begin()));
  // Although the device returned 4096 bytes, the caller named a length of 100, so the other 3996
  // bytes of the buffer must survive.
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 100, data.end()), std::vector<uint8_t>(3996, 0x5A));
  ASSERT_EQ(nvme->vendorCommands.size(), 1u);
  EXPECT_EQ(nvme->vendorCommands[0].dataInLength, 4096u);
  EXPECT_EQ(nvme->vendorCommands[0].cdw14, 0x00123486u);
}

TEST_F(NvmeStackTest, FirstFormTransfers) {
  // Lengths round up to whole 4096-byte blocks, so 4097 takes 8192. With a direction but no data,
  // the matching offset still points at 208. With direction 0 the data area is still allocated for
  // 512 bytes, yet both lengths and both offsets are zero.
  struct Row {
    uint32_t length;
    uint8_t direction;
    ProtocolFields fields;
  } rows[] = {
      {0, 1, {208, 64, 0, 0, 30, 144, 208, 0, 1}},
      {0, 2, {208, 64, 0, 0, 30, 144, 0, 208, 1}},
      {600, 1, {208 + 4096, 64, 4096, 0, 30, 144, 208, 0, 1}},
      {4097, 1, {208 + 8192, 64, 8192, 0, 30, 144, 208, 0, 1}},
      {512, 0, {208 + 4096, 64, 0, 0, 30, 144, 0, 0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.length << " bytes, direction " << int(row.direction));
    machine->ClearJournal();
    nvme->vendorCommands.clear();
    // One byte extra keeps data() non-null in the rows of length 0, and lies beyond the length
    // that may be copied.
    std::vector<uint8_t> data = Pattern(row.length + 1, 4);
    NvmeCommand c = Command(0xC1);
    EXPECT_EQ(
        NvmeCommand_NVME(H(), &c, 64, data.data(), row.length, row.direction, 0, 30, 1, nullptr),
        1);
    sim::JournalEntry e = Only();
    ExpectFields(e, row.fields);
    ASSERT_EQ(nvme->vendorCommands.size(), 1u);
    const std::vector<uint8_t>& sent = nvme->vendorCommands[0].data;
    if (row.direction == 1) {
      ASSERT_EQ(sent.size(), row.fields.toLength);
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + row.length, sent.begin()));
      // The padding up to the block size must be zeros rather than whatever follows the caller's
      // data: for 600 bytes that is 3496 zeros.
      EXPECT_TRUE(AllZero(sent, row.length, sent.size()));
    } else {
      EXPECT_TRUE(sent.empty());
      // Covers direction 0 with a buffer given: the caller's bytes must not end up in the request.
      // With length 0 the range is empty.
      EXPECT_TRUE(AllZero(e.raw, 208, e.raw.size()));
    }
  }
}

// Attempts follow one another without a pause; a return status other than 1 fails an attempt
// like a failed request; the NVM queue is command kind 2.
TEST_F(NvmeStackTest, FirstFormAttempts) {
  NvmeCommand c = Command(0xDC);
  // Two failures against three tries: the third request succeeds and makes the call return 1.
  Fail(RequestKind::StorageProtocolCommand, 2);
  EXPECT_EQ(NvmeCommand_NVME(H(), &c, 64, nullptr, 0, 0, 0, 30, 3, nullptr), 1);
  EXPECT_EQ(Requests().size(), 3u);

  machine->ClearJournal();
  // More hits than the two tries can use, so both attempts fail. The leftover hits are why the
  // faults are cleared before the next case.
  ReturnStatus(2, 5);
  std::vector<uint8_t> data(64, 0xEE);
  EXPECT_EQ(NvmeCommand_NVME(H(), &c, 64, data.data(), 64, 2, 0, 30, 2, nullptr), 0);
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(data, std::vector<uint8_t>(64, 0xEE));

  machine->ClearJournal();
  machine->ClearFaults();
  Fail(RequestKind::StorageProtocolCommand, 5);
  EXPECT_EQ(NvmeCommand_NVME(H(), &c, 64, nullptr, 0, 0, 0, 30, 0, nullptr), 0);
  EXPECT_EQ(Requests().size(), 1u);  // tries 0 is one attempt
  EXPECT_TRUE(machine->Sleeps().empty());

  machine->ClearJournal();
  machine->ClearFaults();
  // Here the queue argument is 1, which must show up as command kind 2 at offset 56. The
  // controller's return status of 2 then makes the call fail.
  EXPECT_EQ(NvmeCommand_NVME(H(), &c, 64, nullptr, 0, 0, 1, 30, 1, nullptr), 0);
  sim::JournalEntry e = Only();
  EXPECT_EQ(Le32(e.raw, 56), 2u);
  EXPECT_EQ(e.returnStatus, 2u);  // this controller has no NVM command set
}

TEST_F(NvmeStackTest, FirstFormRefusesNoHandle) {
  NvmeCommand c = Command(0xDC);
  // Both spellings of a missing handle are refused. The cast gives the braced list one element
  // type; a bare nullptr beside a handle would not deduce.
  for (DevHandle h : {static_cast<DevHandle>(nullptr), platform::kInvalidHandle}) {
    EXPECT_EQ(NvmeCommand_NVME(h, &c, 64, nullptr, 0, 0, 0, 30, 1, nullptr), 0);
    EXPECT_EQ(FwGetInfo_NVME(h, &c, 64), 0);
    EXPECT_EQ(FwImageDownload_NVME(h, &c, 64, 0, 1), 0);
    EXPECT_EQ(NVMeFwActive_NVME(h, 9, 0, nullptr), 0);
  }
  EXPECT_EQ(FwGetInfo_NVME(H(), nullptr, 248), 0);
  EXPECT_EQ(FwImageDownload_NVME(H(), nullptr, 64, 0, 1), 0);
  // The unfiltered journal is used on purpose: SetUp removed the entry for opening the disk, so
  // being empty means that none of these calls reached the stack.
  EXPECT_TRUE(machine->Journal().empty());
}

// ---- storage protocol command, second form ----

TEST_F(NvmeStackTest, SecondFormTransfers) {
  // This form has no error area, so data starts at 80 + 64 = 144, and both offsets say 144 even
  // without data. Writes round their length up to 4096 bytes. Reads state the exact length and
  // round only the area: 100 bytes asks for 100 in a request of 144 + 4096. Direction 0 gets no
  // data area, unlike in the first form.
  struct Row {
    uint32_t length;
    uint8_t direction;
    ProtocolFields fields;
  } rows[] = {
      {8192, 1, {144 + 8192, 0, 8192, 0, 10, 0, 144, 144, 1}},
      {512, 1, {144 + 4096, 0, 4096, 0, 10, 0, 144, 144, 1}},
      {100, 2, {144 + 4096, 0, 0, 100, 10, 0, 144, 144, 1}},
      {8192, 2, {144 + 8192, 0, 0, 8192, 10, 0, 144, 144, 1}},
      {512, 0, {144, 0, 0, 0, 10, 0, 144, 144, 1}},
      {0, 1, {144, 0, 0, 0, 10, 0, 144, 144, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.length << " bytes, direction " << int(row.direction));
    machine->ClearJournal();
    nvme->vendorCommands.clear();
    nvme->vendorReadData[0xC2] = Pattern(8192, 6);
    std::vector<uint8_t> data = Pattern(row.length, 5);
    NvmeCommand c = Command(row.direction == 2 ? 0xC2 : 0xC1);
    // The caller's time-out, tries and queue are not used.
    EXPECT_EQ(
        NvmeCommand_NVME2(H(), &c, 64, data.data(), row.length, row.direction, 1, 30, 9, nullptr),
        1);
    sim::JournalEntry e = Only();
    // The call passes queue 1 and time-out 30, yet the header must show kind 1 and time-out 10.
    ExpectFields(e, row.fields);
    EXPECT_EQ(std::memcmp(&e.raw[80], &c, 64), 0);
    ASSERT_EQ(nvme->vendorCommands.size(), 1u);
    const std::vector<uint8_t>& sent = nvme->vendorCommands[0].data;
    if (row.direction == 1) {
      ASSERT_EQ(sent.size(), row.fields.toLength);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin()));
      EXPECT_TRUE(AllZero(sent, row.length, sent.size()));
    }
    if (row.direction == 2) {
      const std::vector<uint8_t>& answer = nvme->vendorReadData[0xC2];
      // The buffer is exactly as long as the read, so the comparison covers the whole of it.
      EXPECT_EQ(data, std::vector<uint8_t>(answer.begin(), answer.begin() + row.length));
    }
  }
}

TEST_F(NvmeStackTest, SecondFormAttempts) {
  NvmeCommand c = Command(0xDC);
  // A failed request is tried up to three times with a sleep of 1000 between attempts and none
  // after the last, hence three requests but two sleeps. A bad return status ends the call at
  // once, where the first form would try again.
  struct Row {
    const char* name;
    Fault::Type type;
    uint32_t times;
    int result;
    size_t requests;
    std::vector<uint32_t> sleeps;
  } rows[] = {
      {"request keeps failing", Fault::Type::FailRequest, 10, 0, 3, {1000, 1000}},
      {"one failed request", Fault::Type::FailRequest, 1, 1, 2, {1000}},
      {"return status 2", Fault::Type::ReturnStatus, 10, 0, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new machine for each row starts with no faults, requests or sleeps, so the sleep list can
    // be compared whole.
    sim::ScopedMachine fresh;
    auto controller = fresh->AddNvmeDisk(1);
    platform::UniqueHandle h(platform::OpenDevice(L"\\\\.\\PhysicalDrive1",
                                                  GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING));
    Fault f;
    f.type = row.type;
    f.times = row.times;
    // Added after the open because the fault names no request kind.
    fresh->AddFault(f);
    // The caller's tries value of 1 does not limit the attempts: the first row still expects three
    // requests.
    EXPECT_EQ(NvmeCommand_NVME2(h.Get(), &c, 64, nullptr, 0, 0, 0, 30, 1, nullptr), row.result);
    EXPECT_EQ(fresh->Journal(RequestKind::StorageProtocolCommand).size(), row.requests);
    EXPECT_EQ(fresh->Sleeps(), row.sleeps);
  }
}

// ---- members ----

TEST_F(NvmeStackTest, VendorMembers) {
  nvme->vendorReadData[0xC2] = Pattern(8192, 7);
  nvme->vendorReadData[0xFE] = Pattern(1024, 8);
  uint8_t sector[16];
  for (int i = 0; i < 16; ++i) sector[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> data = Pattern(8192, 2);
  // Both reading rows share this buffer. The 0xFE read runs later and overwrites the first 1024
  // bytes, which are the ones compared at the end.
  std::vector<uint8_t> in(8192);
  // std::function is needed because these lambdas capture the buffers. cdw10 counts dwords, 128
  // per 512-byte sector, so 16 sectors give 2048. For the C1 and C2 calls cdw15 is the sector
  // count and the last argument fills the low byte of cdw14, as 0x45 gives 0x00123445. A null data
  // pointer sends the request sector; otherwise the data goes instead. The request read and write
  // put their own argument in cdw14 and a fixed 0x50 in cdw15.
  struct Row {
    const char* name;
    std::function<int()> call;
    uint8_t opcode;
    uint32_t cdw10, cdw14, cdw15;
    uint32_t toLength, fromLength;
    std::vector<uint8_t> sentPrefix;
  } rows[] = {
      {"request sector", [&] { return VendorC1_NVME(H(), sector, 16, nullptr, 1, 0xFF); }, 0xC1,
       128, 0x001234FF, 1, 4096, 0, std::vector<uint8_t>(sector, sector + 16)},
      {"write data", [&] { return VendorC1_NVME(H(), sector, 16, data.data(), 2, 0x45); }, 0xC1,
       256, 0x00123445, 2, 4096, 0, std::vector<uint8_t>(data.begin(), data.begin() + 1024)},
      {"read data",
       [&] { return VendorC2_NVME(H(), sector, 16, in.data(), 16, 0x86); },
       0xC2,
       2048,
       0x00123486,
       16,
       0,
       8192,
       {}},
      {"zero block", [&] { return VendorC1Zero_NVME(H()); }, 0xC1, 0, 0x00AE34FF, 1, 4096, 0,
       std::vector<uint8_t>(512, 0)},
      {"request read",
       [&] { return VendorReqRead_NVME(H(), 0x1234ABCD, in.data(), 1024); },
       0xFE,
       256,
       0x1234ABCD,
       0x50,
       0,
       1024,
       {}},
      {"request write", [&] { return VendorReqWrite_NVME(H(), 0x0BADF00D, data.data(), 512); },
       0xFD, 128, 0x0BADF00D, 0x50, 4096, 0,
       std::vector<uint8_t>(data.begin(), data.begin() + 512)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    nvme->vendorCommands.clear();
    ASSERT_EQ(row.call(), 1);
    sim::JournalEntry e = Only();
    EXPECT_EQ(Le32(e.raw, 28), 0u);  // the second form
    EXPECT_EQ(e.nvmeOpcode, row.opcode);
    EXPECT_EQ(e.nsid, 0u);
    EXPECT_EQ(e.cdw10, row.cdw10);
    EXPECT_EQ(e.cdw11 | e.cdw12 | e.cdw13, 0u);
    EXPECT_EQ(e.cdw14, row.cdw14);
    EXPECT_EQ(e.cdw15, row.cdw15);
    EXPECT_EQ(Le32(e.raw, 32), row.toLength);
    EXPECT_EQ(Le32(e.raw, 36), row.fromLength);
    ASSERT_EQ(nvme->vendorCommands.size(), 1u);
    const std::vector<uint8_t>& sent = nvme->vendorCommands[0].data;
    if (row.toLength) {
      ASSERT_EQ(sent.size(), row.toLength);
      EXPECT_TRUE(std::equal(row.sentPrefix.begin(), row.sentPrefix.end(), sent.begin()));
      // What follows the payload is zero up to the rounded length: the 16-byte sector is followed
      // by 4080 zeros.
      EXPECT_TRUE(AllZero(sent, row.sentPrefix.size(), sent.size()));
    }
  }
  // The reads returned the controller's data.
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 1024), nvme->vendorReadData[0xFE]);
}

TEST_F(NvmeStackTest, AtaReadCarriedInFirstForm) {
  std::vector<uint8_t> data(4096);
  ASSERT_EQ(
      AtaCommand_NVME(H(), 0x25, 0x0001, 0x00000010, data.data(), 8 * 512, 2, 0, 0, 30, 1, nullptr),
      1);
  sim::JournalEntry e = Only();
  // Eight sectors are exactly 4096 bytes, so rounding changes nothing here. The ATA command byte
  // becomes the opcode, the byte count becomes 1024 dwords in cdw10, and the two values after the
  // command go to cdw15 and cdw14 in that order.
  ExpectFields(e, {208 + 4096, 64, 0, 4096, 30, 144, 0, 208, 1});
  EXPECT_EQ(e.nvmeOpcode, 0x25);
  EXPECT_EQ(e.cdw10, 1024u);
  EXPECT_EQ(e.cdw14, 0x00000010u);
  EXPECT_EQ(e.cdw15, 0x00000001u);
  EXPECT_EQ(e.nvmeDirection, 2);
  EXPECT_EQ(e.nvmeDataLength, 4096u);
  ASSERT_EQ(nvme->vendorCommands.size(), 1u);
  EXPECT_EQ(nvme->vendorCommands[0].opcode, 0x25);
}

// ---- firmware requests ----

TEST_F(NvmeStackTest, FirmwareInformation) {
  nvme->slot1ReadOnly = true;
  nvme->slotCount = 2;
  // Slots are numbered from 1 in requests but indexed from 0 here, so slots[1] is slot 2.
  nvme->slots[1].revision = "SLOT2REV";
  std::vector<uint8_t> info(248, 0xEE);
  ASSERT_EQ(FwGetInfo_NVME(H(), info.data(), 248), 1);
  sim::JournalEntry e = Only();
  EXPECT_EQ(e.kind, RequestKind::StorageFirmwareGetInfo);
  EXPECT_EQ(e.controlCode, 0x2D1C00u);
  // Four little-endian dwords: version 16, size 16, flags 1 and a zero. The request is shorter
  // than the 248-byte answer, so input and output sizes differ.
  EXPECT_EQ(e.raw, (std::vector<uint8_t>{16, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e.outSize, 248u);
  EXPECT_EQ(info[8] & 1, 1);  // upgrade supported
  EXPECT_EQ(info[9], 2);      // slots
  // The image payload alignment, in bytes.
  EXPECT_EQ(Le32(info, 16), 4u);
  // Slot entries are 32 bytes long and start at byte 24, so the second begins at 56. Within an
  // entry the slot number is at 8, the read-only bit at 9 and the revision text at 16.
  EXPECT_EQ(info[24 + 8], 1);
  EXPECT_EQ(info[24 + 9] & 1, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info[24 + 16]), 8), "SIMFW001");
  EXPECT_EQ(info[56 + 8], 2);
  EXPECT_EQ(info[56 + 9] & 1, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info[56 + 16]), 8), "SLOT2REV");
}

TEST_F(NvmeStackTest, FirmwarePieceRequest) {
  std::vector<uint8_t> piece = Pattern(4096, 11);
  ASSERT_EQ(FwImageDownload_NVME(H(), piece.data(), 4096, 0x20000, 2), 1);
  sim::JournalEntry e = Only();
  EXPECT_EQ(e.kind, RequestKind::StorageFirmwareDownload);
  EXPECT_EQ(e.controlCode, 0x2DDC04u);
  // The 40-byte structure already counts one byte of image, so the total is 40 - 1 + 4096 = 4135.
  // The image itself starts at byte 32, which leaves seven zero bytes at the end.
  ASSERT_EQ(e.raw.size(), 4096u + 39);
  EXPECT_EQ(e.outSize, 4096u + 39);
  EXPECT_EQ(Le32(e.raw, 0), 40u);
  EXPECT_EQ(Le32(e.raw, 4), 4096u + 39);
  EXPECT_EQ(Le32(e.raw, 8), 1u);
  EXPECT_EQ(e.raw[12], 2);
  EXPECT_TRUE(AllZero(e.raw, 13, 16));
  EXPECT_EQ(Le64(e.raw, 16), 0x20000u);
  EXPECT_EQ(Le64(e.raw, 24), 4096u);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), e.raw.begin() + 32));
  EXPECT_TRUE(AllZero(e.raw, 32 + 4096, e.raw.size()));
  // The stack hands the controller one Firmware Image Download.
  EXPECT_EQ(e.nvmeOpcode, 0x11);
  // NVMe counts the transfer in dwords less one, 4096 / 4 - 1 = 1023, and the offset in dwords,
  // 0x20000 / 4 = 0x8000.
  EXPECT_EQ(e.cdw10, 1023u);
  EXPECT_EQ(e.cdw11, 0x8000u);
  ASSERT_EQ(nvme->downloads.size(), 1u);
  EXPECT_EQ(nvme->downloads[0].offset, 0x20000u);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), nvme->stagedImage.begin() + 0x20000));
}

TEST_F(NvmeStackTest, FirmwareActivateRequest) {
  nvme->slots[1].revision = "OLDSLOT2";
  // The commit word holds the slot in bits 2:0 and the action in bits 4:3. So 0x12, binary 10010,
  // is slot 2 with action 2. Actions 2 and 3 set the top flag bit, which asks for a switch to the
  // existing image; action 1 leaves it clear. The bits above follow the slot byte: 0x1E0003A
  // shifted right by 5 is 0xF0001, stored as 01 00 0F.
  struct Row {
    uint32_t commit;
    uint32_t flags;
    uint8_t slot;
    uint8_t high[3];
  } rows[] = {
      {9, 1, 1, {0, 0, 0}},            // slot 1, action 1
      {25, 0x80000001, 1, {0, 0, 0}},  // slot 1, action 3
      {0x12, 0x80000001, 2, {0, 0, 0}},
      {0x0A, 1, 2, {0, 0, 0}},
      {0x1E0003A, 0x80000001, 2, {0x01, 0x00, 0x0F}},  // bits from 5 up ride along
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.commit);
    machine->ClearJournal();
    nvme->stagedImage.assign(4096, 0x42);
    uint8_t copy[16];
    std::memset(copy, 0xEE, sizeof copy);
    // The 0x777 argument must leave no trace in the request bytes. The last argument receives a
    // copy of the 16 bytes sent.
    FwActivateByPort(Ref(), row.commit, 0x777, copy);
    sim::JournalEntry e = Only();
    EXPECT_EQ(e.kind, RequestKind::StorageFirmwareActivate);
    EXPECT_EQ(e.controlCode, 0x2DDC08u);
    // The middle flag bytes are written as zero because both flag values used here have bits in
    // the lowest and highest byte only.
    std::vector<uint8_t> expected{16,         0,           0,
                                  0,          16,          0,
                                  0,          0,           static_cast<uint8_t>(row.flags),
                                  0,          0,           static_cast<uint8_t>(row.flags >> 24),
                                  row.slot,   row.high[0], row.high[1],
                                  row.high[2]};
    EXPECT_EQ(e.raw, expected);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 16), expected);
  }
}

// A download and a commit change what the controller runs.
TEST_F(NvmeStackTest, FirmwareUpdateReachesSlot) {
  // The action the controller receives can differ from the one in the commit word. When it can
  // activate without a reset, both 9 and 25 arrive as action 3. Otherwise 9 arrives as 1, storing
  // the image and leaving the slot pending, and 25 arrives as 2, which makes the slot pending
  // without using the staged image.
  struct Row {
    const char* name;
    bool withoutReset;
    uint32_t commit;
    uint8_t action;  // the commit the controller received
    uint8_t active, pending;
    bool staged;  // the image is still waiting for a commit
  } rows[] = {
      {"activate at once", true, 25, 3, 1, 0, false},
      {"replace, the controller activates at once", true, 9, 3, 1, 0, false},
      {"at reset, replace", false, 9, 1, 1, 1, false},
      {"at reset, switch to the slot's image", false, 25, 2, 1, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier rows change the slots, so the controller is put back before each one. With the
    // revision at SIMFW001 again, finding SIMFW002 later proves that this row's image was stored.
    nvme->activationWithoutReset = row.withoutReset;
    nvme->commits.clear();
    nvme->stagedImage.clear();
    nvme->slots[0] = {"SIMFW001", {}};
    nvme->activeSlot = 1;
    nvme->pendingSlot = 0;
    std::vector<uint8_t> image = Pattern(8192, 12);
    ASSERT_EQ(FwImageDownload_NVME(H(), image.data(), 4096, 0, 1), 1);
    // The second piece continues at byte 4096; together the two must give the 8192-byte image
    // compared below.
    ASSERT_EQ(FwImageDownload_NVME(H(), image.data() + 4096, 4096, 4096, 1), 1);
    ASSERT_EQ(FwActivateByPort(Ref(), row.commit, 0, nullptr), 1);
    ASSERT_EQ(nvme->commits.size(), 1u);
    EXPECT_EQ(nvme->commits[0].slot, 1);
    EXPECT_EQ(nvme->commits[0].action, row.action);
    EXPECT_EQ(nvme->activeSlot, row.active);
    EXPECT_EQ(nvme->pendingSlot, row.pending);
    EXPECT_EQ(!nvme->stagedImage.empty(), row.staged);
    if (!row.staged) {
      EXPECT_EQ(nvme->slots[0].image, image);
      EXPECT_EQ(nvme->slots[0].revision, "SIMFW002");
    }
  }
}

TEST_F(NvmeStackTest, FirmwareRequestRefused) {
  Fail(RequestKind::StorageFirmwareActivate, 1, ERROR_IO_DEVICE);
  SetLastError(0);
  EXPECT_EQ(NVMeFwActive_NVME(H(), 9, 0, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  // Slot 1 read-only: the controller refuses the commit.
  nvme->slot1ReadOnly = true;
  uint8_t piece[4096] = {};
  // A read-only slot does not stop the download; the refusal comes with the commit.
  ASSERT_EQ(FwImageDownload_NVME(H(), piece, 4096, 0, 1), 1);
  EXPECT_EQ(NVMeFwActive_NVME(H(), 9, 0, nullptr), 0);
  // One commit, not two: the first activation failed in the stack and never got to the controller.
  ASSERT_EQ(nvme->commits.size(), 1u);
  EXPECT_EQ(nvme->commits[0].status, sim::nvme_status::kInvalidFirmwareSlot);
}

// ---- through the dispatchers ----

TEST_F(NvmeStackTest, IdentifyByPortFirstAttempt) {
  std::vector<uint8_t> page(4096);
  ASSERT_EQ(IdentifyByPort(Ref(), page.data(), 1, 0), 1);
  EXPECT_EQ(Only().requestValue, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[4]), 16), "SIM0000000000001");
  // One sleep of 100 is expected even though the first attempt succeeds.
  EXPECT_EQ(machine->Sleeps(), (std::vector<uint32_t>{100}));
}

TEST_F(NvmeStackTest, AtaCommandByPortForms) {
  // The kind picks the form: 0 and 13 take the first, 10, 11, 12 and 14 the second. The data
  // length tells them apart as well: two sectors read are 4096 bytes in the first form after
  // rounding but exactly 1024 in the second. A one-sector write is rounded to 4096 in either form.
  struct Row {
    const char* name;
    uint8_t kind;
    uint8_t command;
    uint16_t count;
    uint8_t direction;
    uint8_t opcode;
    bool secondForm;
    uint32_t dataLength;  // of the data phase the controller saw
  } rows[] = {
      {"0xFC leaves as 0xFE", 0, 0xFC, 2, DIR_BYPORT_FROM_DRIVE, 0xFE, false, 4096},
      {"0xFD stays", 0, 0xFD, 1, DIR_BYPORT_TO_DRIVE, 0xFD, false, 4096},
      {"kind 13 first form", 13, 0xFC, 1, DIR_BYPORT_FROM_DRIVE, 0xFE, false, 4096},
      {"kind 10 second form", 10, 0xFC, 2, DIR_BYPORT_FROM_DRIVE, 0xFE, true, 1024},
      {"kind 11 second form", 11, 0xFD, 1, DIR_BYPORT_TO_DRIVE, 0xFD, true, 4096},
      {"kind 12 second form", 12, 0xFC, 1, DIR_BYPORT_FROM_DRIVE, 0xFE, true, 512},
      {"kind 14 second form", 14, 0xFC, 1, DIR_BYPORT_FROM_DRIVE, 0xFE, true, 512},
      {"no data, first form", 0, 0xFD, 0, DIR_BYPORT_FROM_DRIVE, 0xFD, false, 0},
      {"no data, second form", 10, 0xFD, 0, DIR_BYPORT_TO_DRIVE, 0xFD, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine->ClearJournal();
    std::vector<uint8_t> data = Pattern(row.count * 512u, 13);
    // Features and device register are not carried; the time-out becomes 30 s.
    ASSERT_EQ(AtaCommandByPort(Ref(row.kind), row.command, 0x0050, 0x12345678, data.data(),
                               row.count, row.direction, 0x1234, 0xE0, 5, 1),
              1);
    sim::JournalEntry e = Only();
    EXPECT_EQ(e.nvmeOpcode, row.opcode);
    EXPECT_EQ(e.nsid, 0u);
    EXPECT_EQ(e.cdw10, row.count * 128u);
    EXPECT_EQ(e.cdw11 | e.cdw12 | e.cdw13, 0u);
    EXPECT_EQ(e.cdw14, 0x12345678u);
    EXPECT_EQ(e.cdw15, 0x50u);
    EXPECT_EQ(e.nvmeDataLength, row.dataLength);
    // The error area length identifies the form: 64 in the first, 0 in the second. The second form
    // also keeps its own time-out of 10.
    EXPECT_EQ(Le32(e.raw, 28), row.secondForm ? 0u : 64u);
    EXPECT_EQ(Le32(e.raw, 40), row.secondForm ? 10u : 30u);
    if (row.count == 0) {
      EXPECT_EQ(Le32(e.raw, 32) | Le32(e.raw, 36), 0u);
    }
  }
}

TEST_F(NvmeStackTest, NvmeCommandByPortTakesSecondForm) {
  // 1023 is the transfer in dwords less one and 2048 is the offset in dwords, so the 4096 bytes
  // must land at byte 8192 of the controller's image.
  NvmeCommand c = Command(0xDD, 1023);
  c.cdw11 = 2048;
  std::vector<uint8_t> chunk = Pattern(4096, 14);
  ASSERT_EQ(NvmeCommandByPort(Ref(), &c, 64, chunk.data(), 4096, 1, 0, 30, 3, nullptr), 1);
  sim::JournalEntry e = Only();
  // The dispatcher was given a time-out of 30 and 3 tries; the time-out of 10 in the header shows
  // that the second form ignores the caller's.
  ExpectFields(e, {144 + 4096, 0, 4096, 0, 10, 0, 144, 144, 1});
  EXPECT_EQ(e.nvmeOpcode, 0xDD);
  ASSERT_EQ(nvme->vendorCodeImage.size(), 8192u + 4096);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), nvme->vendorCodeImage.begin() + 8192));
}

TEST_F(NvmeStackTest, GetLogPageByPortReadsHealth) {
  nvme->health.temperatureKelvin = 321;
  nvme->health.availableSpare = 97;
  nvme->health.percentageUsed = 12;
  nvme->health.powerOnHours = 0x1122334455ull;
  std::vector<uint8_t> log(512, 0xEE);
  char text[64] = "untouched";
  ASSERT_EQ(GetLogPageByPort(Ref(), log.data(), 512, 2, 0, ErrorText(text)), 1);
  // The temperature is a little-endian 16-bit value at the odd offset 1: 321 is 0x0141, stored as
  // 41 01.
  EXPECT_EQ(log[1] | log[2] << 8, 321);
  EXPECT_EQ(log[3], 97);
  EXPECT_EQ(log[5], 12);
  EXPECT_EQ(Le64(log, 128), 0x1122334455ull);
  // Success must leave the caller's error text alone.
  EXPECT_STREQ(text, "untouched");
  sim::JournalEntry e = Only();
  EXPECT_EQ(e.nvmeOpcode, 0x02);
  EXPECT_EQ(e.nsid, 0xFFFFFFFFu);
  // The low half is the log page number and the upper half the dword count less one: 512 / 4 - 1 =
  // 127.
  EXPECT_EQ(e.cdw10, 2u | 127u << 16);
}

}  // namespace
