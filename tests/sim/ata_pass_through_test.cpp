// IOCTL_ATA_PASS_THROUGH_DIRECT: what the driver refuses, what the drive aborts, and what
// the journal and the returned structure say.
#include <gtest/gtest.h>

#include "sim_requests.h"

namespace {

using sim::Fault;
using sim::RequestKind;
using simtest::AtaRequest;
using simtest::MachineFixture;
using simtest::TaskFile;

// These match the ATA_FLAGS_* bits of the pass-through structure: data-in, data-out, 48-bit
// command and DMA. They are combined with OR, and a request without data uses 0.
constexpr uint16_t kIn = 0x02, kOut = 0x04, k48 = 0x08, kDma = 0x10;
// Status 0x51 is 0x50 with bit 0, the error bit, set. Only then does the error register mean
// anything, and 0x04 there is "command aborted".
constexpr uint8_t kOk = 0x50, kErr = 0x51, kAbrt = 0x04;
// Task file order is features, count, LBA low, mid, high, device, command, reserved. On return,
// byte 0 holds the error register and byte 6 the status.
const TaskFile kIdentify = {0, 1, 0, 0, 0, 0xE0, 0xEC, 0};
const TaskFile kReadDmaExt1 = {0, 1, 0, 0, 0, 0x40, 0x25, 0};

class AtaPassThrough : public MachineFixture {};

// The driver refuses a malformed structure before anything reaches the drive.
TEST_F(AtaPassThrough, DriverRefusesMalformedRequests) {
  struct Row {
    const char* what;
    // Each row damages one aspect of an otherwise valid IDENTIFY request through these references,
    // so a refusal can be pinned on that aspect alone.
    void (*spoil)(AtaRequest&, uint32_t& inSize, uint32_t& outSize, bool& separateOut);
  } rows[] = {
      {"input shorter than the structure",
       [](AtaRequest&, uint32_t& in, uint32_t&, bool&) { in -= 1; }},
      {"output shorter than the structure",
       [](AtaRequest&, uint32_t&, uint32_t& out, bool&) { out = 8; }},
      {"output in another buffer",
       [](AtaRequest&, uint32_t&, uint32_t&, bool& sep) { sep = true; }},
      {"Length of the other platform",
       [](AtaRequest& r, uint32_t&, uint32_t&, bool&) { r.apt.Length ^= 8; }},
      {"both data flags",
       [](AtaRequest& r, uint32_t&, uint32_t&, bool&) { r.apt.AtaFlags |= kOut; }},
      {"length without a data flag",
       [](AtaRequest& r, uint32_t&, uint32_t&, bool&) { r.apt.AtaFlags = 0; }},
      {"data flag without length",
       [](AtaRequest& r, uint32_t&, uint32_t&, bool&) { r.apt.DataTransferLength = 0; }},
      {"no data buffer",
       [](AtaRequest& r, uint32_t&, uint32_t&, bool&) { r.apt.DataBuffer = nullptr; }},
      {"unknown flag bit",
       [](AtaRequest& r, uint32_t&, uint32_t&, bool&) { r.apt.AtaFlags |= 0x80; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, so that one row's damage does not carry over into the next.
    AtaRequest r(kIn, 512, kIdentify);
    uint32_t inSize = sizeof r.apt, outSize = sizeof r.apt;
    bool separate = false;
    row.spoil(r, inSize, outSize, separate);
    // Copied after the spoiling, so the separate output buffer differs from the input only in its
    // address.
    ATA_PASS_THROUGH_DIRECT other = r.apt;
    void* out = separate ? static_cast<void*>(&other) : &r.apt;
    ::SetLastError(0);
    // Calls Control directly instead of Send, because the rows need to pass wrong sizes and a
    // foreign output pointer.
    EXPECT_FALSE(machine->Control(disk, 0x4D030, &r.apt, inSize, out, outSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    sim::JournalEntry e = Last();
    EXPECT_EQ(e.kind, RequestKind::AtaPassThroughDirect);
    EXPECT_FALSE(e.accepted);
    EXPECT_EQ(e.error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    // A refused request is still journalled, but not as a command that was issued to the drive.
    EXPECT_FALSE(e.ataCommand);
    EXPECT_EQ(r.apt.CurrentTaskFile[6], 0xEC);  // nothing written back
  }
}

// The request is well formed but does not fit the command: the drive aborts, the IOCTL
// succeeds and returns the aborting task file.
TEST_F(AtaPassThrough, DriveAbortsMisfits) {
  // Flags, length and task file are each plausible alone and clash only with the command. For
  // example, READ DMA EXT with count 2 needs 2 * 512 = 1,024 bytes but is given 512.
  struct Row {
    const char* what;
    uint16_t flags;
    uint32_t length;
    TaskFile current;
  } rows[] = {
      {"IDENTIFY with the 48-bit flag", kIn | k48, 512, kIdentify},
      {"READ DMA EXT without the 48-bit flag", kIn | kDma, 512, kReadDmaExt1},
      {"READ DMA EXT without the DMA flag", kIn | k48, 512, kReadDmaExt1},
      {"READ SECTORS with the DMA flag", kIn | kDma, 512, {0, 1, 0, 0, 0, 0x40, 0x20, 0}},
      {"IDENTIFY as data-out", kOut, 512, kIdentify},
      {"IDENTIFY of 1,024 bytes", kIn, 1024, {0, 2, 0, 0, 0, 0xE0, 0xEC, 0}},
      {"READ DMA EXT of 2 sectors with 512 bytes",
       kIn | k48 | kDma,
       512,
       {0, 2, 0, 0, 0, 0x40, 0x25, 0}},
      {"DOWNLOAD MICROCODE of 4 blocks with 1,024 bytes",
       kOut,
       1024,
       {3, 4, 0, 0, 0, 0xE0, 0x92, 0}},
      {"SMART ENABLE with data", kIn, 512, {0xD8, 1, 0, 0x4F, 0xC2, 0xE0, 0xB0, 0}},
      {"SET PASSWORD without its block", 0, 0, {0, 0, 0, 0, 0, 0xA0, 0xF1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AtaRequest r(row.flags, row.length, row.current);
    uint32_t returned = 0;
    // Send must report success even though the drive aborts; the failure shows only in the
    // returned status and error registers.
    ASSERT_TRUE(r.Send(*machine, disk, &returned));
    EXPECT_EQ(returned, sizeof r.apt);
    EXPECT_EQ(r.Status(), kErr);
    EXPECT_EQ(r.Error(), kAbrt);
    sim::JournalEntry e = Last();
    EXPECT_TRUE(e.accepted);
    EXPECT_EQ(e.status, kErr);
    EXPECT_EQ(e.errorReg, kAbrt);
    EXPECT_EQ(e.dataReturned, 0u);
  }
  // The drive is shared by all rows, and just one of them sends DOWNLOAD MICROCODE, hence one
  // recorded command.
  ASSERT_EQ(drive->microcodeCommands.size(), 1u);  // received, not taken
  EXPECT_TRUE(drive->microcodeImage.empty());
  EXPECT_FALSE(drive->securityEnabled);
}

// In a 48-bit command the current task file carries the low byte of each register and the previous
// task file the high byte.
TEST_F(AtaPassThrough, JournalDecodes48BitRegisters) {
  // Makes room for the very high LBA below; a smaller drive would answer with an error instead of
  // 1,024 bytes.
  drive->capacitySectors = 1ull << 48;
  AtaRequest r(kIn | k48, 2 * 512, {0x00, 0x02, 0x78, 0x56, 0x34, 0x40, 0x24, 0},
               {0x00, 0x00, 0x12, 0xEF, 0xBE, 0, 0, 0});
  r.apt.TimeOutValue = 33;
  ASSERT_TRUE(r.Send(*machine, disk));
  sim::JournalEntry e = Last();
  EXPECT_EQ(e.length, sizeof r.apt);
  EXPECT_EQ(e.ataFlags, kIn | k48);
  EXPECT_EQ(e.dataTransferLength, 1024u);
  EXPECT_EQ(e.timeOutValue, 33u);
  EXPECT_EQ(e.previousTaskFile, (TaskFile{0x00, 0x00, 0x12, 0xEF, 0xBE, 0, 0, 0}));
  EXPECT_TRUE(e.ataCommand);
  EXPECT_EQ(e.command, 0x24);
  EXPECT_EQ(e.count, 2);
  // Current bytes 78 56 34 give LBA bits 0 to 23 and previous bytes 12 EF BE give bits 24 to 47,
  // which together make 0xBEEF12345678.
  EXPECT_EQ(e.lba, 0xBEEF12345678ull);
  EXPECT_EQ(e.device, 0x40);
  EXPECT_EQ(e.status, kOk);
  EXPECT_EQ(e.dataReturned, 1024u);
  EXPECT_EQ(e.raw.size(), sizeof r.apt);

  // Features and count take their high bytes from the previous task file too.
  AtaRequest vendor(kOut | k48, 512 * 0x101, {0x34, 0x01, 0, 0, 0, 0xE0, 0xFD, 0},
                    {0x12, 0x01, 0, 0x50, 0, 0, 0, 0});
  ASSERT_TRUE(vendor.Send(*machine, disk));
  ASSERT_EQ(drive->vendorCommands.size(), 1u);
  // High byte 0x12 from the previous task file and low byte 0x34 from the current one. The count
  // is formed likewise from 0x01 and 0x01, 257 blocks, which is why the length is 512 * 0x101.
  EXPECT_EQ(drive->vendorCommands[0].features, 0x1234);
  EXPECT_EQ(drive->vendorCommands[0].count, 0x0101);
  // The 0x50 sits in the previous LBA mid byte, which is bits 32 to 39, so the expected value is
  // 0x5000000000.
  EXPECT_EQ(drive->vendorCommands[0].lba, 0x500000000000ull >> 8);
}

// A 28-bit command takes LBA 27:24 from the device register and ignores the previous task file.
TEST_F(AtaPassThrough, Lba28FromDeviceBits) {
  drive->capacitySectors = 0x10000000;
  drive->FillSector(0x5123456, 0x77);
  // The low four bits of device 0xE5 supply the 5 in LBA 0x5123456. The previous task file is all
  // 0xFF in its register bytes, so any use of it would show up as a wrong LBA or count.
  AtaRequest r(kIn | kDma, 512, {0, 1, 0x56, 0x34, 0x12, 0xE5, 0xC8, 0},
               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0});
  ASSERT_TRUE(r.Send(*machine, disk));
  EXPECT_EQ(r.Status(), kOk);
  EXPECT_EQ(Last().lba, 0x5123456u);
  EXPECT_EQ(Last().count, 1);
  EXPECT_EQ(r.data, std::vector<uint8_t>(512, 0x77));
}

TEST_F(AtaPassThrough, ReturnsRegistersAndData) {
  // SMART RETURN STATUS moves no data and answers through the LBA mid and high registers; 0x4F and
  // 0xC2 coming back unchanged mean that no threshold is exceeded.
  AtaRequest status(0, 0, {0xDA, 0, 0, 0x4F, 0xC2, 0xA0, 0xB0, 0});
  ASSERT_TRUE(status.Send(*machine, disk));
  EXPECT_EQ(status.Status(), kOk);
  EXPECT_EQ(status.apt.CurrentTaskFile[3], 0x4F);
  EXPECT_EQ(status.apt.CurrentTaskFile[4], 0xC2);
  EXPECT_EQ(Last().returnedTaskFile, (TaskFile{0, 0, 0, 0x4F, 0xC2, 0xA0, kOk, 0}));

  AtaRequest id(kIn, 512, kIdentify);
  ASSERT_TRUE(id.Send(*machine, disk));
  auto page = drive->IdentifyBytes();
  EXPECT_EQ(id.data, std::vector<uint8_t>(page.begin(), page.end()));

  std::vector<uint8_t> sectors(1024);
  for (size_t i = 0; i < sectors.size(); ++i) sectors[i] = static_cast<uint8_t>(i * 13);
  AtaRequest write(kOut | k48 | kDma, 1024, {0, 2, 9, 0, 0, 0x40, 0x35, 0});
  write.data = sectors;
  // The structure holds a raw pointer, and assigning the vector may have moved its storage, so the
  // pointer has to be set again before sending.
  write.apt.DataBuffer = write.data.data();
  ASSERT_TRUE(write.Send(*machine, disk));
  EXPECT_EQ(write.Status(), kOk);
  EXPECT_EQ(Last().dataOut, sectors);
  // The write starts at LBA 9, so its second sector lands at LBA 10, and byte 1 there is buffer
  // byte 512 + 1 = 513.
  EXPECT_EQ(drive->Sector(10)[1], sectors[513]);
}

// A drive that is beyond its capacity answers ID NOT FOUND; the request itself succeeds.
TEST_F(AtaPassThrough, DriveErrorIsInTheTaskFile) {
  // Valid LBAs are now 0 to 7, so the read of LBA 8 is the first one past the end.
  drive->capacitySectors = 8;
  AtaRequest r(kIn | k48 | kDma, 512, {0, 1, 8, 0, 0, 0x40, 0x25, 0});
  ASSERT_TRUE(r.Send(*machine, disk));
  EXPECT_EQ(r.Status(), kErr);
  EXPECT_EQ(r.Error(), 0x10);
}

TEST_F(AtaPassThrough, TimeOutReachesTheDrive) {
  // Builds the 512-byte block of the security commands: control word first, password from byte 2,
  // the rest zero.
  auto block = [](uint16_t control, const char* pw) {
    std::vector<uint8_t> b(512, 0);
    b[0] = static_cast<uint8_t>(control);
    std::memcpy(b.data() + 2, pw, strlen(pw));
    return b;
  };
  AtaRequest set(kOut, 512, {0, 1, 0, 0, 0, 0xA0, 0xF1, 0});
  set.data = block(0, "pw");
  set.apt.DataBuffer = set.data.data();
  ASSERT_TRUE(set.Send(*machine, disk));
  // ATA wants the erase prepare command directly before the erase unit command, so nothing may be
  // sent between the two. The erase must also carry the password set above.
  AtaRequest prepare(0, 0, {0, 0, 0, 0, 0, 0xA0, 0xF3, 0});
  ASSERT_TRUE(prepare.Send(*machine, disk));
  AtaRequest erase(kOut, 512, {0, 1, 0, 0, 0, 0xA0, 0xF4, 0});
  erase.data = block(0, "pw");
  erase.apt.DataBuffer = erase.data.data();
  // The value is in seconds, so this is two hours; the drive's record of it shows that it passed
  // through the request intact.
  erase.apt.TimeOutValue = 7200;
  ASSERT_TRUE(erase.Send(*machine, disk));
  EXPECT_EQ(erase.Status(), kOk);
  EXPECT_EQ(drive->erasesDone, 1);
  EXPECT_EQ(drive->lastEraseTimeout, 7200u);
}

TEST_F(AtaPassThrough, InjectedFaults) {
  Fault ataError;
  ataError.type = Fault::Type::AtaError;
  ataError.ataError = 0x40;
  // Limits the fault to command 0xFC, leaving other commands alone.
  ataError.onlyCommand = 0xFC;
  machine->AddFault(ataError);
  AtaRequest vendor(kIn | k48, 512, {0, 1, 0, 0, 0, 0xE0, 0xFC, 0});
  ASSERT_TRUE(vendor.Send(*machine, disk));
  EXPECT_EQ(vendor.Status(), kErr);
  EXPECT_EQ(vendor.Error(), 0x40);
  EXPECT_TRUE(drive->vendorCommands.empty());  // the drive never ran it
  // The same request again, with the fault list untouched: it now succeeds, so the fault was used
  // up by its first hit.
  AtaRequest again(kIn | k48, 512, {0, 1, 0, 0, 0, 0xE0, 0xFC, 0});
  ASSERT_TRUE(again.Send(*machine, disk));
  EXPECT_EQ(again.Status(), kOk);
  EXPECT_EQ(drive->vendorCommands.size(), 1u);

  machine->ClearFaults();
  Fault shortData;
  shortData.type = Fault::Type::ShortData;
  shortData.bytes = 100;
  machine->AddFault(shortData);
  AtaRequest id(kIn, 512, kIdentify);
  ASSERT_TRUE(id.Send(*machine, disk));
  // The returned structure reports the bytes actually moved, not the 512 asked for, so a caller
  // has to read the length back.
  EXPECT_EQ(id.apt.DataTransferLength, 100u);
  EXPECT_EQ(Last().dataReturned, 100u);
  auto page = drive->IdentifyBytes();
  EXPECT_TRUE(std::equal(id.data.begin(), id.data.begin() + 100, page.begin()));
  // The first byte past the cut must still be zero, showing that the copy stopped at 100 bytes.
  EXPECT_EQ(id.data[100], 0);
}

}  // namespace
