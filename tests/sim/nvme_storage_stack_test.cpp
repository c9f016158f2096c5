// The storage stack in front of an NVMe disk, driven with requests built byte by byte: what it
// refuses, what it hands the controller and how it answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim_requests.h"

namespace {

using sim::Fault;
using sim::RequestKind;
using simtest::MachineFixture;

// Requests laid out byte by byte go through the machine's Control call to an NVMe disk, and each
// outcome is checked from several sides. The builders write little-endian fields at fixed offsets.
// Send then uses one buffer as both input and output, so an answer overwrites its request. After
// that the tests read the buffer, the newest journal entry from Last() and the lists in which the
// controller model records what reached it. The refusal tests mostly start from a request that
// would pass and spoil one field, so the error can be tied to that field.
constexpr uint32_t kQuery = 0x2D1400, kCommand = 0x2DD3C0;
constexpr uint32_t kFwInfo = 0x2D1C00, kFwDownload = 0x2DDC04, kFwActivate = 0x2DDC08;

// Reads four bytes, lowest first: 00 10 00 00 gives 4096. The top byte is cast before its shift
// because a uint8_t promotes to int, where 0x80 << 24 does not fit. A read past the end throws
// from at() and fails the test.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
         static_cast<uint32_t>(b.at(at + 3)) << 24;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
// Writes the low half first, so the eight bytes together form one little-endian value.
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// Disk 0 SATA (from the fixture), disk 1 NVMe.
class StorageStack : public MachineFixture {
 protected:
  // Member initializers run in declaration order after the base fixture is built, so the disk has
  // to be declared before the handle that opens it.
  std::shared_ptr<sim::NvmeController> nvme = machine->AddNvmeDisk(1);
  platform::Handle nvmeDisk = Open(L"\\\\.\\PhysicalDrive1");

  // The body runs before the members and the base are destroyed, so the machine still exists when
  // the handle is closed.
  ~StorageStack() override { machine->Close(nvmeDisk); }
  // Sends buffer in place; the last error on failure, 0 on success.
  uint32_t Send(uint32_t code, std::vector<uint8_t>& buffer, platform::Handle h = nullptr,
                uint32_t* returned = nullptr) {
    uint32_t got = 0, size = static_cast<uint32_t>(buffer.size());
    ::SetLastError(0);
    // A null handle stands for the NVMe disk. The last error is cleared before the call so that a
    // code left by an earlier request is not taken for this one's.
    bool ok =
        machine->Control(h ? h : nvmeDisk, code, buffer.data(), size, buffer.data(), size, &got);
    // The byte count is handed out on failure too, before the result is looked at.
    if (returned) *returned = got;
    return ok ? 0 : ::GetLastError();
  }
};

// A protocol-specific query with `data` bytes of room behind the 48-byte header.
std::vector<uint8_t> Query(uint32_t dataType, uint32_t value, uint32_t subValue, uint32_t length,
                           uint32_t property = 49, uint32_t offset = 40, uint32_t room = 0) {
  // The offset counts from byte 8, not from the start of the buffer: 40 puts the data at byte 48,
  // and 64 puts it at byte 72. Without an explicit room the buffer ends exactly where the data
  // ends, so Query(2, 0xC1, 0, 16, 49, 64) is 8 + 64 + 16 = 88 bytes.
  std::vector<uint8_t> b(8 + offset + (room ? room : length), 0);
  Put32(b, 0, property);
  // Bytes 4 to 7 are left at zero, the query type that asks for data. QueryRefusals writes 1 or 2
  // there to get the other cases.
  Put32(b, 8, 3);
  Put32(b, 12, dataType);
  Put32(b, 16, value);
  Put32(b, 20, subValue);
  Put32(b, 24, offset);
  Put32(b, 28, length);
  return b;
}

TEST_F(StorageStack, QueryAnswersWithDescriptor) {
  std::vector<uint8_t> b = Query(1, 1, 0, 4096);
  uint32_t returned = 0;
  ASSERT_EQ(Send(kQuery, b, nullptr, &returned), 0u);
  // The descriptor replaces the request in the same buffer: the first two fields held 49 and 0 on
  // the way in and both hold 48 in the answer.
  EXPECT_EQ(Get32(b, 0), 48u);
  EXPECT_EQ(Get32(b, 4), 48u);
  EXPECT_EQ(Get32(b, 8), 3u);
  EXPECT_EQ(Get32(b, 24), 40u);
  EXPECT_EQ(Get32(b, 28), 4096u);
  // The count covers descriptor and data together, 48 + 4096 = 4144 bytes.
  EXPECT_EQ(returned, 48u + 4096);
  std::array<uint8_t, 4096> page = nvme->IdentifyControllerBytes();
  EXPECT_TRUE(std::equal(page.begin(), page.end(), b.begin() + 48));
  sim::JournalEntry e = Last();
  EXPECT_EQ(e.kind, RequestKind::StorageQueryProperty);
  EXPECT_EQ(e.nvmeOpcode, 0x06);
  EXPECT_EQ(e.cdw10, 1u);
  EXPECT_EQ(e.nvmeDataLength, 4096u);
  EXPECT_EQ(e.nvmeDirection, 2);
}

TEST_F(StorageStack, QueryFormsReachController) {
  // Each source starts with its own byte, 0x77 or 0x31, so the first data byte shows where an
  // answer came from.
  nvme->identifyNamespace[0] = 0x77;
  nvme->logPages[0xC1] = std::vector<uint8_t>(16, 0x31);
  struct Row {
    const char* name;
    std::vector<uint8_t> request;
    uint8_t opcode;
    // For a log page the upper half of cdw10 is the number of dwords less one: 8 bytes are 2
    // dwords and give 1 << 16, 16 bytes give 3 << 16. The sub-value travels as the log offset in
    // cdw12, but as cdw11 for a feature.
    uint32_t nsid, cdw10, cdw11, cdw12;
    uint32_t dataAt;  // where the answer's data starts
    uint8_t first;
    // Expected at byte 32 of the answer. A feature has no data area here, so its value 0x157 comes
    // back inside the descriptor.
    uint32_t fixedReturn;
  } rows[] = {
      {"namespace of the disk", Query(1, 0, 0, 4096, 50), 0x06, 1, 0, 0, 0, 48, 0x77, 0},
      {"log page with offset", Query(2, 0xC1, 8, 8), 0x02, 0xFFFFFFFF, 0xC1 | 1 << 16, 0, 8, 48,
       0x31, 0},
      {"data further out", Query(2, 0xC1, 0, 16, 49, 64), 0x02, 0xFFFFFFFF, 0xC1 | 3 << 16, 0, 0,
       72, 0x31, 0},
      {"feature value", Query(3, 0x04, 0x55, 0), 0x0A, 0, 0x04, 0x55, 0, 48, 0, 0x157},
  };
  // The rows are not const because Send writes each answer over the row's own request.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t returned = 0;
    ASSERT_EQ(Send(kQuery, row.request, nullptr, &returned), 0u);
    sim::JournalEntry e = Last();
    EXPECT_EQ(e.nvmeOpcode, row.opcode);
    EXPECT_EQ(e.nsid, row.nsid);
    EXPECT_EQ(e.cdw10, row.cdw10);
    EXPECT_EQ(e.cdw11, row.cdw11);
    EXPECT_EQ(e.cdw12, row.cdw12);
    EXPECT_EQ(Get32(row.request, 32), row.fixedReturn);
    EXPECT_EQ(returned, row.dataAt + Get32(row.request, 28));
    // The feature request is only 48 bytes long, so reading at dataAt would throw.
    if (Get32(row.request, 28)) {
      EXPECT_EQ(row.request.at(row.dataAt), row.first);
    }
  }
}

TEST_F(StorageStack, QueryRefusals) {
  struct Row {
    const char* name;
    // Spoils a valid query for 512 bytes of log page 2, which occupies 560 bytes. A length of 513
    // would end at 561. The offset 0xFFFFFFF0 plus 8 plus 512 wraps in 32 bits to 504, which looks
    // as if it fits, so it has to be refused without trusting the wrapped sum.
    std::function<void(std::vector<uint8_t>&)> change;
    // The unknown log page is well formed, so it gives an I/O error where the malformed requests
    // give a parameter error.
    uint32_t error;
    bool onSataDisk = false;
  } rows[] = {
      {"short input", [](auto& b) { b.resize(44); }, ERROR_INVALID_PARAMETER},
      {"SCSI protocol", [](auto& b) { Put32(b, 8, 1); }, ERROR_NOT_SUPPORTED},
      {"unknown data type", [](auto& b) { Put32(b, 12, 4); }, ERROR_INVALID_PARAMETER},
      {"data in the header", [](auto& b) { Put32(b, 24, 36); }, ERROR_INVALID_PARAMETER},
      {"data past the buffer", [](auto& b) { Put32(b, 28, 513); }, ERROR_INVALID_PARAMETER},
      {"offset wraps", [](auto& b) { Put32(b, 24, 0xFFFFFFF0u); }, ERROR_INVALID_PARAMETER},
      {"log length not in dwords", [](auto& b) { Put32(b, 28, 6); }, ERROR_INVALID_PARAMETER},
      {"no log length", [](auto& b) { Put32(b, 28, 0); }, ERROR_INVALID_PARAMETER},
      {"unknown query type", [](auto& b) { Put32(b, 4, 2); }, ERROR_INVALID_PARAMETER},
      {"unknown log page", [](auto& b) { Put32(b, 16, 0xC7); }, ERROR_IO_DEVICE},
      {"a SATA disk", [](auto&) {}, ERROR_NOT_SUPPORTED, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, since the change and the call both write to it.
    std::vector<uint8_t> b = Query(2, 2, 0, 512);
    row.change(b);
    EXPECT_EQ(Send(kQuery, b, row.onSataDisk ? disk : nullptr), row.error);
    EXPECT_FALSE(Last().accepted);
  }
  // Output too small for the descriptor.
  std::vector<uint8_t> b = Query(2, 2, 0, 512);
  uint32_t got = 0;
  // Control is called directly because Send gives input and output the same size. Here the input
  // holds the full 48-byte header and only the output, at 40 bytes, is too short.
  EXPECT_FALSE(machine->Control(nvmeDisk, kQuery, b.data(), 48, b.data(), 40, &got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // An exists query succeeds with no data.
  b = Query(2, 2, 0, 512);
  Put32(b, 4, 1);
  EXPECT_EQ(Send(kQuery, b, nullptr, &got), 0u);
  EXPECT_EQ(got, 0u);
}

// A protocol command buffer: the fixed part, the command at 80, then the areas the fields
// name.
struct ProtocolRequest {
  std::vector<uint8_t> b;
  // The zero fill leaves all three areas absent until a setter names them. The 64-byte command
  // runs from 80 to 144, so 144 is the smallest complete buffer and the earliest place for an
  // area. The 10 written at byte 40 is the timeout that shows up in the journal.
  explicit ProtocolRequest(uint32_t size, uint8_t opcode = 0xC2) : b(size, 0) {
    Put32(b, 0, 1);
    // The declared length is 84 even though the command starts at 80; ProtocolCommandRefusals
    // shows that 80 is turned down.
    Put32(b, 4, 84);
    Put32(b, 8, 3);
    Put32(b, 12, 0x80000000);
    Put32(b, 24, 64);
    Put32(b, 40, 10);
    Put32(b, 56, 1);
    b.at(80) = opcode;
  }
  // Offset and length sit in separate groups of fields, and the offset counts from the start of
  // the buffer. Nothing is checked here, so tests can describe overlapping or overlong areas. The
  // setters return the request so that calls can be chained.
  ProtocolRequest& ErrorArea(uint32_t offset, uint32_t length) {
    Put32(b, 44, offset);
    Put32(b, 28, length);
    return *this;
  }
  ProtocolRequest& ToDevice(uint32_t offset, uint32_t length) {
    Put32(b, 48, offset);
    Put32(b, 32, length);
    return *this;
  }
  // Passing 0, 0 takes the area away again, which some refusal rows need.
  ProtocolRequest& FromDevice(uint32_t offset, uint32_t length) {
    Put32(b, 52, offset);
    Put32(b, 36, length);
    return *this;
  }
  // n counts dwords within the command: Cdw(10, x) writes at byte 120, and 15 is the last one
  // inside the 64 bytes. Dword 1 is the namespace. Dword 0 holds the opcode, so writing it would
  // replace what the constructor set.
  ProtocolRequest& Cdw(int n, uint32_t value) {
    Put32(b, 80 + 4 * n, value);
    return *this;
  }
};

TEST_F(StorageStack, ProtocolCommandRunsAndAnswers) {
  std::vector<uint8_t> answer(300);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
  nvme->vendorReadData[0xC2] = answer;
  ProtocolRequest r(208 + 4096);
  // The areas lie end to end: command to 144, error area to 208, data to 4304, the end of the
  // buffer. The 1024 in dword 10 is the data length in dwords.
  r.ErrorArea(144, 64).FromDevice(208, 4096).Cdw(1, 5).Cdw(10, 1024).Cdw(14, 0x00123486).Cdw(15, 8);
  ASSERT_EQ(Send(kCommand, r.b), 0u);
  EXPECT_EQ(Get32(r.b, 16), 1u);  // ReturnStatus
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), r.b.begin() + 208));
  // The controller has 300 bytes for a 4096-byte area, and the byte right behind them is zero.
  EXPECT_EQ(r.b.at(208 + 300), 0);
  ASSERT_EQ(nvme->vendorCommands.size(), 1u);
  // A reference into the list, used up before the next vendor command, which may make the vector
  // reallocate.
  const sim::NvmeVendorCommand& v = nvme->vendorCommands[0];
  EXPECT_EQ(v.opcode, 0xC2);
  EXPECT_EQ(v.nsid, 5u);
  EXPECT_EQ(v.cdw10, 1024u);
  EXPECT_EQ(v.cdw14, 0x00123486u);
  EXPECT_EQ(v.cdw15, 8u);
  EXPECT_EQ(v.dataInLength, 4096u);
  sim::JournalEntry e = Last();
  EXPECT_EQ(e.kind, RequestKind::StorageProtocolCommand);
  EXPECT_EQ(e.returnStatus, 1u);
  EXPECT_EQ(e.timeOutValue, 10u);
  // The journal counts the whole area asked for, not the 300 bytes the controller had.
  EXPECT_EQ(e.dataReturned, 4096u);

  // Separate input and output buffers: the answer lands in the output only.
  ProtocolRequest in(144 + 512);
  in.FromDevice(144, 512);
  // The 0xEE fill makes writes to the output visible, and the copy shows whether the input was
  // touched. Without an error area the data can start right at 144.
  std::vector<uint8_t> out(144 + 512, 0xEE), sent = in.b;
  uint32_t got = 0;
  ASSERT_TRUE(
      machine->Control(nvmeDisk, kCommand, in.b.data(), 144 + 512, out.data(), 144 + 512, &got));
  EXPECT_EQ(in.b, sent);
  EXPECT_EQ(Get32(out, 16), 1u);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), out.begin() + 144));
}

TEST_F(StorageStack, ProtocolCommandControllerError) {
  ProtocolRequest r(208 + 512, 0x02);  // Get Log Page of a page the controller lacks
  // The shift binds tighter than the or: page 0xC7 in the low half, 127 above it, meaning 128
  // dwords or 512 bytes.
  r.ErrorArea(144, 64).FromDevice(208, 512).Cdw(10, 0xC7 | 127 << 16);
  // The call itself succeeds. The controller's failure is reported inside the buffer, so a caller
  // has to read the return status as well.
  ASSERT_EQ(Send(kCommand, r.b), 0u);
  EXPECT_EQ(Get32(r.b, 16), 2u);
  EXPECT_EQ(Get32(r.b, 20), sim::nvme_status::kInvalidLogPage);
  // The status occupies the top 15 bits of the dword at byte 12 of the error area, hence the shift
  // by 17.
  EXPECT_EQ(Get32(r.b, 144 + 12) >> 17, sim::nvme_status::kInvalidLogPage);
  EXPECT_EQ(Last().nvmeStatus, sim::nvme_status::kInvalidLogPage);
}

TEST_F(StorageStack, ProtocolCommandRefusals) {
  struct Row {
    const char* name;
    // Works on a valid 464-byte request with its error area at 144 to 208 and data from 208 to the
    // end. ErrorArea(420, 64) would end at 484, ToDevice(208, 300) at 508. Rows that move another
    // area first clear the from-device one, so that it does not cause a refusal of its own.
    std::function<void(ProtocolRequest&)> change;
    uint32_t error = ERROR_INVALID_PARAMETER;
  } rows[] = {
      {"version 2", [](auto& r) { Put32(r.b, 0, 2); }},
      {"length 80", [](auto& r) { Put32(r.b, 4, 80); }},
      {"ATA protocol", [](auto& r) { Put32(r.b, 8, 2); }},
      {"unknown flag", [](auto& r) { Put32(r.b, 12, 0x80000001); }},
      {"command length 63", [](auto& r) { Put32(r.b, 24, 63); }},
      {"command kind 3", [](auto& r) { Put32(r.b, 56, 3); }},
      {"error area over the command", [](auto& r) { r.ErrorArea(100, 64); }},
      {"error area past the buffer", [](auto& r) { r.FromDevice(0, 0).ErrorArea(420, 64); }},
      {"to-device data past the buffer", [](auto& r) { r.FromDevice(0, 0).ToDevice(208, 300); }},
      {"from-device data past the buffer", [](auto& r) { r.FromDevice(300, 200); }},
      {"data over the command", [](auto& r) { r.FromDevice(120, 64); }},
      {"both directions", [](auto& r) { r.ToDevice(208, 64); }},
      {"data over the error area", [](auto& r) { r.FromDevice(180, 64); }},
      {"short buffer", [](auto& r) { r.b.resize(100); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProtocolRequest r(208 + 256);
    r.ErrorArea(144, 64).FromDevice(208, 256);
    row.change(r);
    EXPECT_EQ(Send(kCommand, r.b), row.error);
    EXPECT_FALSE(Last().accepted);
  }
  // Checked after all rows: not one of the refused commands was passed on.
  EXPECT_TRUE(nvme->vendorCommands.empty());
  // The SATA disk has no NVMe behind it.
  ProtocolRequest r(208);
  EXPECT_EQ(Send(kCommand, r.b, disk), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
}

TEST_F(StorageStack, ProtocolCommandFaults) {
  Fault status;
  status.type = Fault::Type::ReturnStatus;
  status.returnStatus = 6;
  // Limits the fault to one opcode. It is used up by its first match, as the second command below
  // shows.
  status.onlyCommand = 0xC2;
  machine->AddFault(status);
  ProtocolRequest r(144);
  ASSERT_EQ(Send(kCommand, r.b), 0u);
  EXPECT_EQ(Get32(r.b, 16), 6u);
  EXPECT_TRUE(nvme->vendorCommands.empty());  // it never reached the controller
  // A fresh request, because the first buffer now carries the answer's status.
  ProtocolRequest again(144);
  ASSERT_EQ(Send(kCommand, again.b), 0u);
  EXPECT_EQ(Get32(again.b, 16), 1u);
}

TEST_F(StorageStack, FirmwareInformationAnswer) {
  nvme->slotCount = 3;
  nvme->pendingSlot = 2;
  nvme->updateGranularity = 2;
  // Four little-endian dwords. The rows below show two of them: the first is the version, the
  // third holds the flags.
  std::vector<uint8_t> query{16, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // 248 bytes are room for the 24-byte header and seven 32-byte slots. Three slots use 120 of
  // them.
  std::vector<uint8_t> out(248, 0xEE);
  uint32_t got = 0;
  ASSERT_TRUE(machine->Control(nvmeDisk, kFwInfo, query.data(), 16, out.data(), 248, &got));
  EXPECT_EQ(got, 24u + 3 * 32);
  EXPECT_EQ(Get32(out, 4), 24u + 3 * 32);
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(out[9], 3);
  EXPECT_EQ(out[10], 1);
  EXPECT_EQ(out[11], 2);
  // The granularity is counted in units of 4096 bytes, so 2 is reported as 8192.
  EXPECT_EQ(Get32(out, 16), 8192u);
  EXPECT_EQ(Get32(out, 20), 0x20000u);
  // Slots are numbered from 1 but stored from index 0, with the number at byte 8 of each entry:
  // slot 2 has it at 24 + 32 + 8 = 64.
  for (uint8_t slot = 1; slot <= 3; ++slot) EXPECT_EQ(out[24 + 32 * (slot - 1) + 8], slot);
  EXPECT_EQ(out[24 + 3 * 32], 0xEE);  // nothing past the answer

  // Room for the header and one slot: that much, and the size it would need.
  std::fill(out.begin(), out.end(), 0);
  EXPECT_FALSE(
      machine->Control(nvmeDisk, kFwInfo, query.data(), 16, out.data(), 24 + 32 + 16, &got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // Only whole entries are returned: of the 72 bytes offered, 24 + 32 = 56 are used and the
  // remaining 16 stay empty.
  EXPECT_EQ(got, 56u);
  EXPECT_EQ(Get32(out, 4), 24u + 3 * 32);
  EXPECT_EQ(out[24 + 8], 1);
  // Slot 2's number would stand here. The buffer was cleared first because the earlier answer had
  // left one.
  EXPECT_EQ(out[56 + 8], 0);

  struct Row {
    const char* name;
    std::vector<uint8_t> query;
    uint32_t outSize;
    uint32_t error;
  } rows[] = {
      {"version 15",
       {15, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       248,
       ERROR_INVALID_PARAMETER},
      {"switch flag",
       {16, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0x80, 0, 0, 0, 0},
       248,
       ERROR_INVALID_PARAMETER},
      {"short query", {16, 0, 0, 0, 16, 0, 0, 0}, 248, ERROR_INVALID_PARAMETER},
      {"no room for the header", query, 20, ERROR_INSUFFICIENT_BUFFER},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(machine->Control(nvmeDisk, kFwInfo, row.query.data(),
                                  static_cast<uint32_t>(row.query.size()), out.data(), row.outSize,
                                  &got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.error));
  }
}

std::vector<uint8_t> DownloadRequest(uint64_t offset, uint32_t length, uint32_t flags = 1) {
  // A 32-byte header, the piece, and 7 bytes behind it; the size field covers all of it, 4135
  // bytes for a 4096-byte piece.
  std::vector<uint8_t> b(32 + length + 7, 0);
  Put32(b, 0, 40);
  Put32(b, 4, static_cast<uint32_t>(b.size()));
  Put32(b, 8, flags);
  b[12] = 1;
  Put64(b, 16, offset);
  Put64(b, 24, length);
  // A pattern that depends on the position, so a misplaced piece shows: byte 1 of the piece is 3.
  for (uint32_t i = 0; i < length; ++i) b[32 + i] = static_cast<uint8_t>(i * 3);
  return b;
}

TEST_F(StorageStack, FirmwareDownloadChecks) {
  nvme->updateGranularity = 1;  // 4096-byte alignment
  nvme->maxTransferBytes = 0x8000;
  std::vector<uint8_t> ok = DownloadRequest(4096, 4096, 0x7);  // controller, first, last segment
  ASSERT_EQ(Send(kFwDownload, ok), 0u);
  ASSERT_EQ(nvme->downloads.size(), 1u);
  EXPECT_EQ(nvme->downloads[0].offset, 4096u);
  // The staged image reaches to offset plus length, 4096 + 4096, although the first half was not
  // sent.
  EXPECT_EQ(nvme->stagedImage.size(), 8192u);
  EXPECT_EQ(nvme->stagedImage[4096 + 1], 3);
  sim::JournalEntry e = Last();
  EXPECT_EQ(e.firmwareOffset, 4096u);
  EXPECT_EQ(e.firmwareLength, 4096u);
  EXPECT_EQ(e.firmwareSlot, 1);

  struct Row {
    const char* name;
    // Builds the whole request, since the rows differ in size as well as in fields. The buffer for
    // 4096 bytes has 4135, so both a size of 5000 and a piece of 8192 go past it. 0x9000 is a
    // multiple of 4096, which leaves the 0x8000 limit as the reason for its refusal.
    std::function<std::vector<uint8_t>()> request;
    uint32_t error;
  } rows[] = {
      {"version 39",
       [] {
         auto b = DownloadRequest(0, 4096);
         Put32(b, 0, 39);
         return b;
       },
       ERROR_INVALID_PARAMETER},
      {"size past the input",
       [] {
         auto b = DownloadRequest(0, 4096);
         Put32(b, 4, 5000);
         return b;
       },
       ERROR_INVALID_PARAMETER},
      {"piece past the size",
       [] {
         auto b = DownloadRequest(0, 4096);
         Put64(b, 24, 8192);
         return b;
       },
       ERROR_INVALID_PARAMETER},
      {"unaligned offset", [] { return DownloadRequest(512, 4096); }, ERROR_INVALID_PARAMETER},
      {"unaligned length", [] { return DownloadRequest(0, 512); }, ERROR_INVALID_PARAMETER},
      {"empty piece", [] { return DownloadRequest(0, 0); }, ERROR_INVALID_PARAMETER},
      {"piece over the transfer limit", [] { return DownloadRequest(0, 0x9000); },
       ERROR_INVALID_PARAMETER},
      {"unknown flag", [] { return DownloadRequest(0, 4096, 0x9); }, ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> b = row.request();
    EXPECT_EQ(Send(kFwDownload, b), row.error);
  }
  EXPECT_EQ(nvme->downloads.size(), 1u);
  nvme->firmwareUpdateSupported = false;
  // The same piece that was accepted above, so only the withdrawn support can explain the refusal.
  EXPECT_EQ(Send(kFwDownload, ok), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
  std::vector<uint8_t> activate{16, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(Send(kFwActivate, activate), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
}

TEST_F(StorageStack, FirmwareActivateChecks) {
  struct Row {
    const char* name;
    // The last row is well formed and fails at the controller, hence the I/O error. Its byte 0x80
    // sets the top flag bit, which activation accepts although the information query refuses it.
    std::vector<uint8_t> request;
    uint32_t error;
  } rows[] = {
      {"version 15", {15, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, ERROR_INVALID_PARAMETER},
      {"unknown flag", {16, 0, 0, 0, 16, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}, ERROR_INVALID_PARAMETER},
      {"short request", {16, 0, 0, 0, 16, 0, 0, 0}, ERROR_INVALID_PARAMETER},
      {"slot past the count",
       {16, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0x80, 5, 0, 0, 0},
       ERROR_IO_DEVICE},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Send(kFwActivate, row.request), row.error);
  }
  // The controller records a commit even when it rejects the slot.
  ASSERT_EQ(nvme->commits.size(), 1u);  // only the last reached the controller
  EXPECT_EQ(nvme->commits[0].slot, 5);
}

// The NVMe disk has only the storage stack's NVMe requests.
TEST_F(StorageStack, NvmeDiskHasNoAtaOrSectorPath) {
  // Each lookup finds only its own kind of disk and gives null for the other kind.
  EXPECT_EQ(machine->Disk(1), nullptr);
  EXPECT_EQ(machine->NvmeDisk(0), nullptr);
  EXPECT_EQ(machine->NvmeDisk(1), nvme);
  simtest::AtaRequest identify(0x02, 512, {0, 1, 0, 0, 0, 0xE0, 0xEC, 0});
  EXPECT_FALSE(identify.Send(*machine, nvmeDisk));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  uint8_t sector[512];
  uint32_t done = 0;
  EXPECT_FALSE(machine->Read(nvmeDisk, sector, 512, &done));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  uint32_t got = 0;
  EXPECT_FALSE(machine->Control(nvmeDisk, 0x7C100, nullptr, 0, nullptr, 0, &got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

}  // namespace
