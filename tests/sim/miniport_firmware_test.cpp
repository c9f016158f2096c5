// The simulated miniports' firmware requests: Intel RST's "IntelFw " on the RST controller and
// the storage miniport's "FIRMWARE" on the disk, built by hand here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim_requests.h"

using sim::JournalEntry;

namespace {

// Both request forms travel under this one control code. The eight signature bytes at offset 4 and
// the handle the request is sent on decide which interface answers.
constexpr uint32_t kMiniport = 0x4D008;

// Reads a little-endian field. at() throws past the end, so a bad offset fails the test instead of
// reading stray memory. The top byte is cast before its shift because a uint8_t promotes to int,
// where a value of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
         static_cast<uint32_t>(b.at(at + 3)) << 24;
}
// Writes the low byte first, so 0x1B0780 is stored as 80 07 1B 00. The buffer must already reach
// at + 4, since at() never grows it.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A request of `size` bytes: header, (RST) address, request block for `function`.
std::vector<uint8_t> FirmwareRequest(bool rst, uint32_t size, uint32_t function) {
  // The size must be at least 56, because the unsigned subtraction that fills the data length
  // below would wrap for less. The zero fill leaves the fields not written here at 0.
  std::vector<uint8_t> b(size, 0);
  Put32(b, 0, 28);
  // Exactly eight bytes are copied, without the terminator. That is why "IntelFw " carries a
  // trailing space.
  std::memcpy(&b[4], rst ? "IntelFw " : "FIRMWARE", 8);
  Put32(b, 12, 30);
  Put32(b, 16, rst ? 0xF0000040 : 0x1B0780);
  Put32(b, 24, size - 28);
  // The RST form puts a four-byte address between the 28-byte header and the block, so its block
  // fields sit four bytes later: the function is at 40 there and at 36 in the other form.
  const size_t block = rst ? 32 : 28;
  if (rst) {
    b[28] = 1;  // version
    b[29] = 1;  // path
  }
  Put32(b, block, 1);
  Put32(b, block + 4, 28);
  Put32(b, block + 8, function);
  Put32(b, block + 12, 1);
  // The data offset counts from the start of the buffer, not from the block, so it is 56 in both
  // forms. What remains after it is the data length: a 68-byte activate request leaves 12.
  Put32(b, block + 16, 56);
  Put32(b, block + 20, size - 56);
  return b;
}

// Lays out a 32-byte download structure at 56 and the piece right behind it at 88. A 16-byte piece
// thus gives a 104-byte request whose block announces 48 bytes of data. RstChecks patches these
// fields by their absolute offsets, so a change of layout here must be carried over there.
std::vector<uint8_t> RstDownload(uint32_t offset, const std::vector<uint8_t>& piece) {
  std::vector<uint8_t> b = FirmwareRequest(true, 88 + static_cast<uint32_t>(piece.size()), 2);
  Put32(b, 56, 2);
  Put32(b, 60, 32);
  Put32(b, 64, offset);
  Put32(b, 72, static_cast<uint32_t>(piece.size()));
  // The slot byte of the download, which the journal reports back as firmwareSlot.
  b[80] = 0xFF;
  std::copy(piece.begin(), piece.end(), b.begin() + 88);
  return b;
}

// The activate structure is 12 bytes at 56, which makes the request 68 bytes long. The slot is its
// last field, at 64.
std::vector<uint8_t> RstActivate(uint32_t slot) {
  std::vector<uint8_t> b = FirmwareRequest(true, 68, 3);
  Put32(b, 56, 1);
  Put32(b, 60, 12);
  Put32(b, 64, slot);
  return b;
}

// Disk 2 behind Intel RST on port 4, path 1; disk 3 behind the storage stack.
class MiniportFirmware : public simtest::MachineFixture {
 protected:
  // Members are initialised in the order they are declared, so both disks exist before the handles
  // below are opened by name. Moving a handle above its disk would open a name the machine does
  // not have yet.
  std::shared_ptr<sim::NvmeController> rst =
      machine->AddNvmeDisk(2, {.storageStack = false, .rst = true, .scsiPort = 4, .pathId = 1});
  std::shared_ptr<sim::NvmeController> stack = machine->AddNvmeDisk(3);
  platform::Handle controller = Open(L"\\\\.\\SCSI4:");
  platform::Handle stackDisk = Open(L"\\\\.\\PhysicalDrive3");

  // The handles are closed here because machine belongs to the base fixture and is still alive
  // while this body runs.
  ~MiniportFirmware() override {
    for (platform::Handle h : {controller, stackDisk}) machine->Close(h);
  }
  // The last error on failure, 0 on success; the return code lands in the buffer.
  uint32_t Send(platform::Handle h, std::vector<uint8_t>& b) {
    uint32_t got = 0;
    ::SetLastError(0);
    // One buffer serves as input and output, so the reply overwrites the request. A test that
    // wants to send the same request twice must keep a copy or build it again.
    const uint32_t size = static_cast<uint32_t>(b.size());
    return machine->Control(h, kMiniport, b.data(), size, b.data(), size, &got) ? 0
                                                                                : ::GetLastError();
  }
  // Separates the two levels of outcome: Send's error tells whether the request was accepted at
  // all, and the field at byte 20 tells what the miniport answered. The buffer is taken by value,
  // so temporaries can be passed and the caller's request stays as it was.
  uint32_t ReturnCode(platform::Handle h, std::vector<uint8_t> b) {
    EXPECT_EQ(Send(h, b), 0u);
    return Get32(b, 20);
  }
};

TEST_F(MiniportFirmware, RstInformationDescribesTheSlots) {
  rst->slotCount = 3;
  rst->slot1ReadOnly = true;
  std::vector<uint8_t> b = FirmwareRequest(true, 56 + 4096, 1);
  ASSERT_EQ(Send(controller, b), 0u);
  EXPECT_EQ(Get32(b, 20), 0u);
  // The reply's data starts at 56: byte 8 tells whether firmware updates are supported, byte 9
  // gives the slot count and byte 10 the active slot.
  EXPECT_EQ(b[56 + 8], 1);
  EXPECT_EQ(b[56 + 9], 3);
  EXPECT_EQ(b[56 + 10], 1) << "active slot";
  for (uint8_t slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE(int(slot));
    // Slot entries of 24 bytes follow a 24-byte head, so slot 3 is at 56 + 24 + 48 = 128. In each
    // entry byte 0 is the slot number, byte 1 the read-only flag and bytes 8 to 15 the revision.
    const size_t entry = 56 + 24 + 24 * (slot - 1);
    EXPECT_EQ(b[entry], slot);
    EXPECT_EQ(b[entry + 1], slot == 1 ? 1 : 0);
  }
  EXPECT_EQ(std::string(&b[56 + 24 + 8], &b[56 + 24 + 16]), "SIMFW001");
  rst->firmwareUpdateSupported = false;
  // Built anew because the first reply has replaced the request in the buffer.
  b = FirmwareRequest(true, 56 + 4096, 1);
  ASSERT_EQ(Send(controller, b), 0u);
  EXPECT_EQ(b[56 + 8], 0);
}

// Pieces are staged by offset; activate's return code follows the commit's outcome.
TEST_F(MiniportFirmware, RstActivateAnswersTheCommitsOutcome) {
  // The code is what the miniport returns. A pending slot of 0 means that no slot waits for a
  // reset.
  struct Row {
    const char* name;
    std::function<void(sim::NvmeController&)> setup;
    bool download;
    uint32_t slot;
    uint32_t code;
    uint8_t active, pending;
  } rows[] = {
      {"activates at once", [](sim::NvmeController&) {}, true, 2, 0, 2, 0},
      {"needs a reset", [](sim::NvmeController& c) { c.activationWithoutReset = false; }, true, 2,
       0x20, 1, 2},
      {"read-only slot", [](sim::NvmeController& c) { c.slot1ReadOnly = true; }, true, 1, 6, 1, 0},
      {"slot past the count", [](sim::NvmeController&) {}, true, 5, 6, 1, 0},
      {"no image to activate", [](sim::NvmeController&) {}, false, 2, 7, 1, 0},
      {"controller failure", [](sim::NvmeController& c) { c.commandFaults = {{.opcode = 0x10}}; },
       true, 2, 0x10, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    *rst = sim::NvmeController();
    // The assignment above resets the controller in place, so the machine goes on using this same
    // object. The row's setup has to follow it, or its changes would be wiped.
    row.setup(*rst);
    std::vector<uint8_t> image(0x2000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3);
    if (row.download) {
      // Out of order: the controller assembles by offset.
      EXPECT_EQ(ReturnCode(controller, RstDownload(0x1000, {image.begin() + 0x1000, image.end()})),
                0u);
      EXPECT_EQ(ReturnCode(controller, RstDownload(0, {image.begin(), image.begin() + 0x1000})),
                0u);
      EXPECT_EQ(rst->stagedImage, image);
    }
    EXPECT_EQ(ReturnCode(controller, RstActivate(row.slot)), row.code);
    EXPECT_EQ(rst->activeSlot, row.active);
    EXPECT_EQ(rst->pendingSlot, row.pending);
    // Code 0x20 also means the image was stored: slot 2 holds it and is pending while slot 1 stays
    // active. The slots vector counts from 0, hence the - 1, and the condition keeps the row with
    // slot 5 from indexing past it.
    if (row.code == 0 || row.code == 0x20) {
      EXPECT_EQ(rst->slots[row.slot - 1].image, image);
    }
  }
}

// What the miniport refuses or answers with an error code, the controller untouched.
TEST_F(MiniportFirmware, RstChecks) {
  // A non-zero error means the request itself fails and no return code is read. With error 0 the
  // request completes and the refusal is in the code.
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    uint32_t error, code;
  } rows[] = {
      {"header length", [](auto& b) { Put32(b, 0, 24); }, ERROR_INVALID_PARAMETER, 0},
      {"header length field past the buffer", [](auto& b) { Put32(b, 24, 0x10000); },
       ERROR_INVALID_PARAMETER, 0},
      {"control code", [](auto& b) { Put32(b, 16, 0xF0002808); }, 0, 2},
      {"address version", [](auto& b) { b[28] = 2; }, 0, 3},
      {"no disk on that path", [](auto& b) { b[29] = 7; }, 0, 3},
      {"block version", [](auto& b) { Put32(b, 32, 2); }, 0, 3},
      {"block size", [](auto& b) { Put32(b, 36, 24); }, 0, 3},
      {"flags", [](auto& b) { Put32(b, 44, 0); }, 0, 3},
      {"data past the buffer", [](auto& b) { Put32(b, 52, 0x3000); }, 0, 3},
      {"function", [](auto& b) { Put32(b, 40, 9); }, 0, 2},
      {"download version", [](auto& b) { Put32(b, 56, 1); }, 0, 3},
      {"piece past the data", [](auto& b) { Put32(b, 72, 0x2000); }, 0, 3},
      {"piece not whole dwords", [](auto& b) { Put32(b, 72, 0x0FFE); }, 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh valid request for each row, so the one changed field explains the result. It is 88 +
    // 0x1000 bytes long with 0x1000 bytes of piece: a data length of 0x3000 overruns the buffer, a
    // piece of 0x2000 overruns the data, and 0x0FFE is no multiple of 4.
    std::vector<uint8_t> b = RstDownload(0, std::vector<uint8_t>(0x1000, 0x5A));
    row.change(b);
    EXPECT_EQ(Send(controller, b), row.error);
    if (!row.error) {
      EXPECT_EQ(Get32(b, 20), row.code);
    }
    EXPECT_TRUE(rst->downloads.empty());
  }
}

// An injected return code answers instead of the controller.
TEST_F(MiniportFirmware, InjectedReturnCode) {
  sim::Fault f;
  f.type = sim::Fault::Type::ReturnStatus;
  f.returnStatus = 4;
  // The fault matches by request kind and by the NVMe opcode the request turns into, 0x11 for a
  // download. It is used up by the first match, so the second identical request below reaches the
  // controller.
  f.onlyKind = sim::RequestKind::ScsiMiniport;
  f.onlyCommand = 0x11;
  machine->AddFault(f);
  EXPECT_EQ(ReturnCode(controller, RstDownload(0, std::vector<uint8_t>(16, 1))), 4u);
  EXPECT_TRUE(rst->downloads.empty());
  EXPECT_EQ(ReturnCode(controller, RstDownload(0, std::vector<uint8_t>(16, 1))), 0u);
  JournalEntry e = Last();
  EXPECT_EQ(e.srbSignature, "IntelFw ");
  EXPECT_EQ(e.firmwareOffset, 0u);
  EXPECT_EQ(e.firmwareLength, 16u);
  EXPECT_EQ(e.firmwareSlot, 0xFF);
  EXPECT_EQ(e.nvmeOpcode, 0x11);
}

// "FIRMWARE" is the storage miniport's: on the disk's own handle, not on the RST controller
// and not on a disk without the storage stack.
TEST_F(MiniportFirmware, FirmwareRequestsOnTheDiskHandle) {
  // This form's download structure is 24 bytes at 56, so the piece starts at 80 and 4176 bytes
  // leave room for 4096. The piece length says 0x800, and that, not the room, is what the
  // controller records.
  std::vector<uint8_t> b = FirmwareRequest(false, 4176, 2);
  Put32(b, 56, 1);
  Put32(b, 60, 24);
  Put32(b, 64, 0x1000);
  Put32(b, 72, 0x800);
  std::fill(b.begin() + 80, b.begin() + 80 + 0x800, 0x77);
  std::vector<uint8_t> sent = b;
  ASSERT_EQ(Send(stackDisk, b), 0u);
  EXPECT_EQ(Get32(b, 20), 0u);
  ASSERT_EQ(stack->downloads.size(), 1u);
  EXPECT_EQ(stack->downloads[0].offset, 0x1000u);
  EXPECT_EQ(stack->downloads[0].bytes, 0x800u);

  std::vector<uint8_t> activate = FirmwareRequest(false, 4176, 3);
  Put32(activate, 56, 1);
  Put32(activate, 60, 12);
  activate[64] = 2;
  EXPECT_EQ(ReturnCode(stackDisk, activate), 0u);
  // The single piece was staged at 0x1000, so the image is 0x1000 + 0x800 bytes long, with the
  // unsent start counted in.
  ASSERT_EQ(stack->slots[1].image.size(), 0x1800u);
  EXPECT_EQ(stack->slots[1].image[0x1000], 0x77);
  EXPECT_EQ(stack->activeSlot, 2);

  // The two refusals differ: the RST controller takes miniport requests but not this signature,
  // while the disk without a storage stack does not offer the function.
  b = sent;
  EXPECT_EQ(Send(controller, b), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  platform::Handle rstDisk = Open(L"\\\\.\\PhysicalDrive2");
  b = sent;
  EXPECT_EQ(Send(rstDisk, b), static_cast<uint32_t>(ERROR_INVALID_FUNCTION));
  machine->Close(rstDisk);
}

}  // namespace
