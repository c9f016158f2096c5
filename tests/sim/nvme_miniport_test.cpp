// The miniport channel in front of an NVMe disk, driven with requests built byte by byte: what
// the port driver and the two miniports refuse, and what reaches the controller.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim_requests.h"

namespace {

using sim::JournalEntry;
using sim::RequestKind;
using simtest::MachineFixture;

// The first code carries the miniport requests, which are told apart by signature. The second asks
// a disk for its SCSI address.
constexpr uint32_t kMiniport = 0x4D008, kGetAddress = 0x41018;

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
         static_cast<uint32_t>(b.at(at + 3)) << 24;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
// Takes the length field from the buffer's present size, so the buffer must have its final size
// before the call: 153 bytes give 125. A test that resizes it later has to write the field at 24
// again.
void PutHeader(std::vector<uint8_t>& b, const char* signature, uint32_t code) {
  Put32(b, 0, 28);
  std::memcpy(&b[4], signature, 8);
  Put32(b, 12, 30);
  Put32(b, 16, code);
  Put32(b, 24, static_cast<uint32_t>(b.size() - 28));
}

// An Identify controller request of the "NvmeMini" form, 4096 bytes from the drive.
struct MiniRequest {
  // The input is the 152-byte fixed part and one byte of data. The output repeats the fixed part
  // with the identify page behind it, at 152.
  std::vector<uint8_t> in = std::vector<uint8_t>(153, 0);
  std::vector<uint8_t> out = std::vector<uint8_t>(152 + 4096, 0);
  MiniRequest() {
    PutHeader(in, "NvmeMini", 0xE0002000);
    // The 64-byte NVMe command starts at 52. Its dword 10 is 40 bytes in, where 1 selects the
    // controller page.
    in[52] = 0x06;
    Put32(in, 52 + 40, 1);
    // The direction, with 2 meaning from the drive. The fields at 140 and 148 are the data length
    // and the size of the whole output buffer, 4248 bytes.
    Put32(in, 132, 2);
    Put32(in, 140, 4096);
    Put32(in, 148, static_cast<uint32_t>(out.size()));
  }
};

// The same command in the Intel RST form, one buffer of 164 + 4096 bytes.
std::vector<uint8_t> RstRequest(uint8_t path = 1) {
  // Here the command starts at 32, the completion follows at 96 and the data at 164. The request
  // names its data by offset and length, and the same buffer receives the reply.
  std::vector<uint8_t> b(164 + 4096, 0);
  PutHeader(b, "IntelNvm", 0xF0002808);
  b[28] = 1;
  b[29] = path;
  b[32] = 0x06;
  Put32(b, 32 + 40, 1);
  Put32(b, 116, 164);
  Put32(b, 120, 4096);
  return b;
}

// Disk 0 SATA (from the fixture), disk 1 behind "NvmeMini", disk 2 behind RST on port 4,
// disk 3 behind the storage stack only.
class Miniport : public MachineFixture {
 protected:
  // The disks are declared before the handles because members are initialised in that order and
  // the handles are opened by the names the disks bring in.
  std::shared_ptr<sim::NvmeController> mini =
      machine->AddNvmeDisk(1, {.storageStack = false, .nvmeMini = true});
  std::shared_ptr<sim::NvmeController> rst =
      machine->AddNvmeDisk(2, {.storageStack = false, .rst = true, .scsiPort = 4, .pathId = 1});
  std::shared_ptr<sim::NvmeController> stack = machine->AddNvmeDisk(3);
  platform::Handle miniDisk = Open(L"\\\\.\\PhysicalDrive1");
  platform::Handle rstDisk = Open(L"\\\\.\\PhysicalDrive2");
  platform::Handle stackDisk = Open(L"\\\\.\\PhysicalDrive3");
  platform::Handle controller = Open(L"\\\\.\\SCSI4:");

  ~Miniport() override {
    for (platform::Handle h : {miniDisk, rstDisk, stackDisk, controller}) machine->Close(h);
  }
  void SetUp() override {
    // Different model names let a test see in the identify data which controller answered.
    mini->SetModel("Mini");
    rst->SetModel("Rst");
  }
  // The last error on failure, 0 on success.
  uint32_t Send(platform::Handle h, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    uint32_t got = 0;
    ::SetLastError(0);
    bool ok = machine->Control(h, kMiniport, in.data(), static_cast<uint32_t>(in.size()),
                               out.data(), static_cast<uint32_t>(out.size()), &got);
    return ok ? 0 : ::GetLastError();
  }
  // For requests whose reply overwrites them, as in the RST form.
  uint32_t Send(platform::Handle h, std::vector<uint8_t>& inOut) { return Send(h, inOut, inOut); }
};

TEST_F(Miniport, NvmeMiniAnswersTheIdentify) {
  MiniRequest r;
  ASSERT_EQ(Send(miniDisk, r.in, r.out), 0u);
  EXPECT_EQ(Get32(r.out, 20), 0u);
  // The model name is at byte 24 of the identify page, which itself starts at 152.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.out[152 + 24]), 4), "Mini");
  // The upper half of the completion's last dword holds the phase tag in bit 0 and the status
  // above it, so 1 is a status of zero.
  EXPECT_EQ(Get32(r.out, 116 + 12) >> 16, 1u);  // completion: phase tag, success
  JournalEntry e = Last();
  EXPECT_EQ(e.kind, RequestKind::ScsiMiniport);
  EXPECT_EQ(e.nvmeOpcode, 0x06);
  EXPECT_EQ(e.dataReturned, 4096u);
}

TEST_F(Miniport, NvmeMiniChecks) {
  // Each change breaks one rule of a valid request. A data length of 4097 needs 152 + 4097 = 4249
  // bytes and the output has 4248; a stated output size of 153 leaves room for a single byte; and
  // direction 1 would take 4096 bytes from a 153-byte input.
  struct Row {
    const char* name;
    std::function<void(MiniRequest&)> change;
    uint32_t error;       // of the request
    uint32_t returnCode;  // when the request succeeds
  } rows[] = {
      {"header length", [](MiniRequest& r) { Put32(r.in, 0, 24); }, ERROR_INVALID_PARAMETER, 0},
      {"length past the input", [](MiniRequest& r) { Put32(r.in, 24, 200); },
       ERROR_INVALID_PARAMETER, 0},
      {"signature", [](MiniRequest& r) { std::memcpy(&r.in[4], "IntelNvm", 8); },
       ERROR_INVALID_PARAMETER, 0},
      {"input without the fixed part",
       [](MiniRequest& r) {
         r.in.resize(140);
         // 140 - 28 = 112 keeps the header consistent with the shortened buffer, so the refusal is
         // due to the missing fixed part and not to the length field.
         Put32(r.in, 24, 112);
       },
       ERROR_INVALID_PARAMETER, 0},
      {"control code", [](MiniRequest& r) { Put32(r.in, 16, 0xE0002001); }, 0, 1},
      {"direction 3", [](MiniRequest& r) { Put32(r.in, 132, 3); }, 0, 3},
      {"data past the output", [](MiniRequest& r) { Put32(r.in, 140, 4097); }, 0, 2},
      {"output size field", [](MiniRequest& r) { Put32(r.in, 148, 153); }, 0, 2},
      {"data past the input", [](MiniRequest& r) { Put32(r.in, 132, 1); }, 0, 2},
      {"no direction with a length", [](MiniRequest& r) { Put32(r.in, 132, 0); }, 0, 2},
      {"command the controller fails", [](MiniRequest& r) { Put32(r.in, 52 + 40, 0x77); }, 0, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MiniRequest r;
    row.change(r);
    size_t before = mini->vendorCommands.size();
    EXPECT_EQ(Send(miniDisk, r.in, r.out), row.error);
    if (!row.error) {
      EXPECT_EQ(Get32(r.out, 20), row.returnCode);
      EXPECT_EQ(Last().srbReturnCode, row.returnCode);
    }
    // The output starts zeroed and a delivered page would have the first letter of the model here,
    // so a zero shows that no data came back.
    EXPECT_EQ(r.out[152 + 24], 0);  // no identify data
    EXPECT_EQ(mini->vendorCommands.size(), before);
  }
}

TEST_F(Miniport, OnlyTheDriversADiskHasAnswer) {
  MiniRequest r;
  EXPECT_EQ(Send(stackDisk, r.in, r.out), static_cast<uint32_t>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(Send(rstDisk, r.in, r.out), static_cast<uint32_t>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(Send(disk, r.in, r.out), static_cast<uint32_t>(ERROR_INVALID_FUNCTION));
  // The RST request goes to the controller, not to the disk.
  std::vector<uint8_t> b = RstRequest();
  EXPECT_EQ(Send(rstDisk, b), static_cast<uint32_t>(ERROR_INVALID_FUNCTION));
  // A miniport-only disk has no storage stack.
  std::vector<uint8_t> query(48 + 4096, 0);
  // The query's data offset of 40 counts from the protocol structure at byte 8, so the data would
  // start at 48, just behind the fixed part.
  Put32(query, 0, 49);
  Put32(query, 8, 3);
  Put32(query, 12, 1);
  Put32(query, 16, 1);
  Put32(query, 24, 40);
  Put32(query, 28, 4096);
  uint32_t got = 0;
  EXPECT_FALSE(
      machine->Control(miniDisk, 0x2D1400, query.data(), 48 + 4096, query.data(), 48 + 4096, &got));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(Miniport, MiniportNeedsReadAndWriteAccess) {
  platform::Handle readOnly = Open(L"\\\\.\\PhysicalDrive1", GENERIC_READ);
  MiniRequest r;
  // The request itself is valid, so the error comes from the handle, which was opened for reading
  // only.
  EXPECT_EQ(Send(readOnly, r.in, r.out), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  machine->Close(readOnly);
}

TEST_F(Miniport, RstControllerExistsOnlyForItsPort) {
  EXPECT_FALSE(platform::IsNoHandle(controller));
  // The fixture's disk brought in port 4 alone, so port 5 has no device to open.
  platform::Handle other = Open(L"\\\\.\\Scsi5:");
  EXPECT_TRUE(platform::IsNoHandle(other));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Miniport, RstAnswersTheDiskOnTheNamedPath) {
  std::vector<uint8_t> b = RstRequest();
  ASSERT_EQ(Send(controller, b), 0u);
  EXPECT_EQ(Get32(b, 20), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[164 + 24]), 3), "Rst");
  EXPECT_EQ(Get32(b, 96 + 12) >> 16, 1u);
  EXPECT_EQ(Last().scsiPathId, 1);
  // The RST form has no direction field. The low two bits of opcode 0x06 are binary 10, which
  // gives 2.
  EXPECT_EQ(Last().nvmeDirection, 2);  // from the opcode's transfer bits
}

TEST_F(Miniport, RstChecks) {
  // The limits follow from the 164-byte fixed part and the 4260-byte buffer: an offset of 100
  // falls inside the fixed part, 164 + 4097 is one byte too many, and a header length of 136 ends
  // at 28 + 136 = 164, leaving no room for data. A path or target without a disk has its own code,
  // 5.
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    uint32_t error;
    uint32_t returnCode;
  } rows[] = {
      {"header length", [](std::vector<uint8_t>& b) { Put32(b, 0, 0); }, ERROR_INVALID_PARAMETER,
       0},
      {"signature", [](std::vector<uint8_t>& b) { std::memcpy(&b[4], "NvmeMini", 8); },
       ERROR_INVALID_PARAMETER, 0},
      {"control code", [](std::vector<uint8_t>& b) { Put32(b, 16, 0xE0002000); }, 0, 1},
      {"version", [](std::vector<uint8_t>& b) { b[28] = 2; }, 0, 3},
      {"data offset inside the fixed part", [](std::vector<uint8_t>& b) { Put32(b, 116, 100); }, 0,
       2},
      {"data past the buffer", [](std::vector<uint8_t>& b) { Put32(b, 120, 4097); }, 0, 2},
      {"data past the header's length", [](std::vector<uint8_t>& b) { Put32(b, 24, 136); }, 0, 2},
      {"no disk on that path", [](std::vector<uint8_t>& b) { b[29] = 2; }, 0, 5},
      {"no disk on that target", [](std::vector<uint8_t>& b) { b[30] = 1; }, 0, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> b = RstRequest();
    row.change(b);
    EXPECT_EQ(Send(controller, b), row.error);
    if (!row.error) {
      EXPECT_EQ(Get32(b, 20), row.returnCode);
    }
    EXPECT_EQ(b[164 + 24], 0);
  }
}

TEST_F(Miniport, ScsiAddressOfNvmeDisks) {
  // Filled with 0xFF so that the zeros expected below must have been written by the call.
  std::vector<uint8_t> address(8, 0xFF);
  uint32_t got = 0;
  ASSERT_TRUE(machine->Control(rstDisk, kGetAddress, nullptr, 0, address.data(), 8, &got));
  EXPECT_EQ(got, 8u);
  // A four-byte length of 8 comes first, then port 4, path 1, target 0 and unit 0. The port and
  // path are those the disk was added with.
  EXPECT_EQ(address, (std::vector<uint8_t>{8, 0, 0, 0, 4, 1, 0, 0}));
  EXPECT_EQ(Last().kind, RequestKind::ScsiGetAddress);
  // One byte less than the structure is refused, not answered in part.
  EXPECT_FALSE(machine->Control(rstDisk, kGetAddress, nullptr, 0, address.data(), 7, &got));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
