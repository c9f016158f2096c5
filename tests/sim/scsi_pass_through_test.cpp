// IOCTL_SCSI_PASS_THROUGH(_DIRECT): the driver's checks of the structure, the SCSI commands
// and the SCSI/ATA translation of ATA PASS-THROUGH(16).
#include <gtest/gtest.h>

#include "sim_requests.h"

namespace {

using sim::Fault;
using sim::RequestKind;
using simtest::BufferedScsi;
using simtest::DirectScsi;
using simtest::MachineFixture;
using simtest::SenseCode;

using Cdb = std::vector<uint8_t>;
// Drives a simulated disk through both SCSI pass-through forms and checks three layers. A
// malformed structure makes the control call itself fail with ERROR_INVALID_PARAMETER. A
// well-formed request with an unacceptable command makes the call succeed and reports the refusal
// through ScsiStatus and sense bytes. An accepted command reaches the drive model, whose data,
// registers and stored sectors are then compared. Tests set up the drive or inject faults first,
// then send a request and read the answer, often together with the journal entry it left.
const Cdb kRead10One = {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0};  // LBA 5, one sector
// Byte 1 holds the protocol in bits 4:1 and EXTEND in bit 0, so 0x09 is protocol 4 (PIO data-in)
// with EXTEND 1. Byte 2, 0x0E, sets T_DIR in, BYT_BLOK and T_LENGTH 2: the length is the count
// field, in blocks. Byte 6 is that count, byte 14 the ATA command, 0xEC (IDENTIFY DEVICE).
const Cdb kIdentify16 = {0x85, 0x09, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0};

constexpr uint32_t kInvalidField = 0x052400, kOutOfRange = 0x052100, kBadOpcode = 0x052000;
constexpr uint32_t kAtaAborted = 0x0B0000;

// googletest builds a new fixture for every test, so each one starts with its own machine, drive
// and open disk handle.
class ScsiPassThrough : public MachineFixture {};

// Each row starts from the same valid READ(10) and spoils one thing. The refusal has to come as a
// failed call, not as sense data, and still leave a journal entry with accepted false.
TEST_F(ScsiPassThrough, DriverRefusesMalformedBufferedRequests) {
  struct Row {
    const char* what;
    void (*spoil)(BufferedScsi&, uint32_t& inSize, uint32_t& outSize);
  } rows[] = {
      {"Length of the other platform",
       [](BufferedScsi& b, uint32_t&, uint32_t&) { b.Spt().Length ^= 12; }},
      {"CdbLength short of the opcode group's",
       [](BufferedScsi& b, uint32_t&, uint32_t&) { b.Spt().CdbLength = 6; }},
      {"CdbLength 0", [](BufferedScsi& b, uint32_t&, uint32_t&) { b.Spt().CdbLength = 0; }},
      {"CdbLength above 16", [](BufferedScsi& b, uint32_t&, uint32_t&) { b.Spt().CdbLength = 17; }},
      {"DataIn 3", [](BufferedScsi& b, uint32_t&, uint32_t&) { b.Spt().DataIn = 3; }},
      {"sense inside the structure",
       [](BufferedScsi& b, uint32_t&, uint32_t&) { b.Spt().SenseInfoOffset = 8; }},
      {"sense past the output",
       [](BufferedScsi& b, uint32_t&, uint32_t& out) { out = b.kSenseOffset + 10; }},
      {"data inside the structure",
       [](BufferedScsi& b, uint32_t&, uint32_t&) { b.Spt().DataBufferOffset = 16; }},
      {"data over the sense area",
       [](BufferedScsi& b, uint32_t&, uint32_t&) {
         // Starts 8 bytes into the 24-byte sense area. The 512 data bytes then end 24 bytes before
         // the end of the buffer, so the overlap is the only thing wrong.
         b.Spt().DataBufferOffset = b.kSenseOffset + 8;
       }},
      {"data-in past the output", [](BufferedScsi&, uint32_t&, uint32_t& out) { out -= 1; }},
      {"input shorter than the structure", [](BufferedScsi&, uint32_t& in, uint32_t&) { in = 20; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BufferedScsi b(kRead10One, 1, 512);
    uint32_t inSize = static_cast<uint32_t>(b.buffer.size()), outSize = inSize;
    row.spoil(b, inSize, outSize);
    ::SetLastError(0);
    // Control is called directly because Send passes the buffer's full size for both directions
    // and could not express the spoiled sizes. The last error was cleared just before, so a stale
    // code cannot satisfy the check below.
    EXPECT_FALSE(machine->Control(disk, 0x4D004, b.buffer.data(), inSize, b.buffer.data(), outSize,
                                  nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    sim::JournalEntry e = Last();
    EXPECT_EQ(e.kind, RequestKind::ScsiPassThrough);
    EXPECT_FALSE(e.accepted);
  }
}

TEST_F(ScsiPassThrough, DriverRefusesOversizedOrPointerlessData) {
  // Data-out that runs past the input buffer.
  BufferedScsi out({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 512);
  uint32_t size = static_cast<uint32_t>(out.buffer.size());
  EXPECT_FALSE(machine->Control(disk, 0x4D004, out.buffer.data(), size - 1, out.buffer.data(), size,
                                nullptr));
  // More than the port takes through its own buffer.
  BufferedScsi big({0x28, 0, 0, 0, 0, 0, 0, 0x84, 0x02, 0}, 1, 0x10800 + 512);
  EXPECT_FALSE(big.Send(*machine, disk));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Direct: a length needs a buffer, and at most 2 MiB.
  DirectScsi noBuffer(kRead10One, 1, 512);
  noBuffer.request.sptd.DataBuffer = nullptr;
  EXPECT_FALSE(noBuffer.Send(*machine, disk));
  // The CDB asks for 0x1001 = 4097 blocks, which is exactly 2 MiB + 512 bytes, so command and
  // length agree and the size alone is refused.
  DirectScsi tooLong({0x28, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0}, 1, 0x200000 + 512);
  EXPECT_FALSE(tooLong.Send(*machine, disk));
  DirectScsi wrongLength(kRead10One, 1, 512);
  wrongLength.request.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT) + 4;
  EXPECT_FALSE(wrongLength.Send(*machine, disk));
  // Refused requests are journaled too. The two buffered ones above are filed under
  // ScsiPassThrough, leaving the three direct ones here.
  EXPECT_EQ(machine->Journal(RequestKind::ScsiPassThroughDirect).size(), 3u);
}

// Well-formed requests whose CDB or transfer does not agree: CHECK CONDITION with sense.
TEST_F(ScsiPassThrough, CommandRefusalsAnswerWithSense) {
  // LBAs run from 0 to 99. The READ of two blocks at 99 starts inside but ends past the end; the
  // WRITE at 100 starts past it.
  drive->capacitySectors = 100;
  struct Row {
    const char* what;
    Cdb cdb;
    uint8_t dataIn;
    uint32_t length;
    uint32_t sense;
  } rows[] = {
      {"READ(10) sent as data-out", kRead10One, 0, 512, kInvalidField},
      {"READ(10) for two sectors with one",
       {0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0},
       1,
       512,
       kInvalidField},
      {"READ(10) past the end", {0x28, 0, 0, 0, 0, 99, 0, 0, 2, 0}, 1, 1024, kOutOfRange},
      {"WRITE(10) past the end", {0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0}, 0, 512, kOutOfRange},
      {"READ(10) with protection", {0x28, 0x20, 0, 0, 0, 5, 0, 0, 1, 0}, 1, 512, kInvalidField},
      {"READ(10) with a control byte", {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0x04}, 1, 512, kInvalidField},
      {"READ CAPACITY(10) for 16 bytes", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 16, kInvalidField},
      {"READ CAPACITY(10) with an LBA but no PMI",
       {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0},
       1,
       8,
       kInvalidField},
      {"TEST UNIT READY with a set byte", {0x00, 0, 0, 0, 0, 1}, 0, 0, kInvalidField},
      {"TEST UNIT READY with data", {0x00, 0, 0, 0, 0, 0}, 1, 512, kInvalidField},
      {"INQUIRY: not a command here", {0x12, 0, 0, 0, 36, 0}, 1, 36, kBadOpcode},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (bool direct : {false, true}) {
      SCOPED_TRACE(direct ? "direct" : "buffered");
      std::vector<uint8_t> sense;
      uint8_t status = 0;
      uint32_t moved = 0;
      if (direct) {
        DirectScsi d(row.cdb, row.dataIn, row.length);
        ASSERT_TRUE(d.Send(*machine, disk));
        sense = d.Sense(), status = d.request.sptd.ScsiStatus,
        moved = d.request.sptd.DataTransferLength;
      } else {
        BufferedScsi b(row.cdb, row.dataIn, row.length);
        ASSERT_TRUE(b.Send(*machine, disk));
        sense = b.Sense(), status = b.Spt().ScsiStatus, moved = b.Spt().DataTransferLength;
      }
      EXPECT_EQ(status, 0x02);
      EXPECT_EQ(sense[0], 0x70);
      EXPECT_EQ(SenseCode(sense), row.sense);
      // DataTransferLength is both input and output: on return it holds the bytes actually moved,
      // here none.
      EXPECT_EQ(moved, 0u);
      EXPECT_EQ(Last().scsiStatus, 0x02);
      EXPECT_EQ(SenseCode(Last().sense), row.sense);
    }
  }
  EXPECT_TRUE(drive->sectors.empty());
}

// The group of opcode 0x00 needs 6 CDB bytes. A CdbLength of 16 is accepted as well, while one
// below the group's length is refused by the driver, as the malformed rows show.
TEST_F(ScsiPassThrough, TestUnitReadyInBothLengths) {
  // Parentheses matter: Cdb(6, 0) is six zero bytes, Cdb{6, 0} would be the two bytes 6 and 0.
  for (const Cdb& cdb : {Cdb(6, 0), Cdb(16, 0)}) {
    SCOPED_TRACE(cdb.size());
    BufferedScsi b(cdb, 0, 0);
    uint32_t returned = 0;
    ASSERT_TRUE(b.Send(*machine, disk, &returned));
    EXPECT_EQ(b.Spt().ScsiStatus, 0);
    EXPECT_EQ(b.Sense(), std::vector<uint8_t>(24, 0));
    // With no data the output ends after the sense area: with a 56-byte structure, 56 + 24 = 80
    // bytes.
    EXPECT_EQ(returned, b.kSenseOffset + 24);
    EXPECT_EQ(Last().cdb, cdb);
  }
}

TEST_F(ScsiPassThrough, ReadCapacity) {
  // The answer is the last LBA, capacity - 1, then the block size 0x200, both big-endian. 65536
  // gives 0x0000FFFF, and 0xFFFFFFFF gives 0xFFFFFFFE, the largest exact value. 0x100000005 no
  // longer fits, so the field saturates at 0xFFFFFFFF.
  struct Row {
    uint64_t capacity;
    std::vector<uint8_t> answer;
  } rows[] = {
      {65536, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x02, 0x00}},
      {0x100000005ull, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capacity);
    drive->capacitySectors = row.capacity;
    BufferedScsi b({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 8);
    uint32_t returned = 0;
    ASSERT_TRUE(b.Send(*machine, disk, &returned));
    EXPECT_EQ(b.Spt().ScsiStatus, 0);
    EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + 8), row.answer);
    EXPECT_EQ(returned, b.kDataOffset + 8);
  }
}

// READ CAPACITY(16) gives the whole last LBA where READ CAPACITY(10) can only say 0xFFFFFFFF,
// cut to the allocation length.
TEST_F(ScsiPassThrough, ReadCapacity16) {
  struct Row {
    uint64_t capacity;
    // Goes into byte 13 of the CDB. The buffer stays 32 bytes, so the rows with 12 and 8 show the
    // answer being cut by the CDB and not by the buffer.
    uint32_t allocation;
    std::vector<uint8_t> answer;
  } rows[] = {
      {65536, 32, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x02, 0}},
      {0x100000005ull, 32, {0, 0, 0, 0x01, 0, 0, 0, 0x04, 0, 0, 0x02, 0}},
      {1ull << 33, 12, {0, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0}},
      {1ull << 33, 8, {0, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capacity);
    drive->capacitySectors = row.capacity;
    BufferedScsi b(
        {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(row.allocation), 0, 0},
        1, 32);
    uint32_t returned = 0;
    ASSERT_TRUE(b.Send(*machine, disk, &returned));
    EXPECT_EQ(b.Spt().ScsiStatus, 0);
    EXPECT_EQ(b.Spt().DataTransferLength, row.allocation);
    EXPECT_EQ(returned, b.kDataOffset + row.allocation);
    EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + row.answer.size()), row.answer);
    if (row.allocation == 32) {  // protection, exponents and provisioning: none
      EXPECT_EQ(std::vector<uint8_t>(b.Data() + 12, b.Data() + 32), std::vector<uint8_t>(20, 0));
    }
  }

  struct Refused {
    const char* what;
    Cdb cdb;
    uint32_t length;
  } refused[] = {
      {"another service action", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32},
      {"an LBA without PMI", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 32, 0, 0}, 32},
      {"more than the buffer holds", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 16},
      {"reserved bits", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0x02, 0}, 32},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.what);
    BufferedScsi b(row.cdb, 1, row.length);
    ASSERT_TRUE(b.Send(*machine, disk));
    EXPECT_EQ(b.Spt().ScsiStatus, 0x02);
    EXPECT_EQ(SenseCode(b.Sense()), kInvalidField);
  }
}

// The direct WRITE covers LBA 0x102 to 0x104. The buffered READ takes 0x103 and 0x104, so it must
// return the written data from byte 512 onwards.
TEST_F(ScsiPassThrough, SectorsThroughBothForms) {
  DirectScsi write({0x2A, 0, 0x00, 0x00, 0x01, 0x02, 0, 0x00, 0x03, 0}, 0, 3 * 512);
  for (size_t i = 0; i < write.data.size(); ++i) write.data[i] = static_cast<uint8_t>(i * 7 + 1);
  uint32_t returned = 0;
  ASSERT_TRUE(write.Send(*machine, disk, &returned));
  EXPECT_EQ(write.request.sptd.ScsiStatus, 0);
  EXPECT_EQ(write.request.sptd.DataTransferLength, 3u * 512);
  // The direct form returns only the structure with its sense; the 1536 data bytes move through
  // DataBuffer and are not counted. The buffered read below counts its data offset plus its data.
  EXPECT_EQ(returned, sizeof write.request);
  sim::JournalEntry w = Last();
  EXPECT_EQ(w.kind, RequestKind::ScsiPassThroughDirect);
  EXPECT_EQ(w.scsiLba, 0x0102u);
  EXPECT_EQ(w.scsiBlocks, 3);
  EXPECT_EQ(w.dataOut, write.data);
  EXPECT_EQ(drive->Sector(0x0103)[0], write.data[512]);

  BufferedScsi read({0x28, 0, 0x00, 0x00, 0x01, 0x03, 0, 0x00, 0x02, 0}, 1, 2 * 512);
  ASSERT_TRUE(read.Send(*machine, disk, &returned));
  EXPECT_EQ(std::vector<uint8_t>(read.Data(), read.Data() + 1024),
            std::vector<uint8_t>(write.data.begin() + 512, write.data.end()));
  EXPECT_EQ(returned, read.kDataOffset + 1024);
  EXPECT_EQ(Last().dataReturned, 1024u);
  EXPECT_EQ(Last().dataBufferOffset, read.kDataOffset);
  EXPECT_EQ(Last().senseInfoOffset, read.kSenseOffset);
  EXPECT_EQ(Last().senseInfoLength, 24);
}

// The buffered request goes through the system buffer: the output may be another buffer.
TEST_F(ScsiPassThrough, BufferedOutputIntoAnotherBuffer) {
  drive->FillSector(5, 0x3C);
  BufferedScsi in(kRead10One, 1, 512);
  std::vector<uint8_t> out(in.buffer.size(), 0xEE);
  uint32_t returned = 0;
  ASSERT_TRUE(machine->Control(disk, 0x4D004, in.buffer.data(),
                               static_cast<uint32_t>(in.buffer.size()), out.data(),
                               static_cast<uint32_t>(out.size()), &returned));
  EXPECT_EQ(returned, in.kDataOffset + 512);
  EXPECT_EQ(out[in.kDataOffset], 0x3C);
  EXPECT_EQ(in.Data()[0], 0);  // the input is left as it was
}

// ---- ATA PASS-THROUGH(16) ----

TEST_F(ScsiPassThrough, AtaCdbDecoded) {
  drive->capacitySectors = 1ull << 48;
  drive->FillSector(0x0504030201ull, 0x99);
  // READ DMA EXT, UDMA data-in, LBA bytes in the order 31:24, 7:0, 39:32, 15:8, 47:40, 23:16.
  const Cdb cdb = {0x85, 0x15, 0x0E, 0, 0, 0, 1, 0x04, 0x01, 0x05, 0x02, 0x00, 0x03, 0x40, 0x25, 0};
  BufferedScsi b(cdb, 1, 512);
  b.Spt().TimeOutValue = 45;
  ASSERT_TRUE(b.Send(*machine, disk));
  EXPECT_EQ(b.Spt().ScsiStatus, 0);
  EXPECT_EQ(b.Data()[0], 0x99);
  sim::JournalEntry e = Last();
  EXPECT_TRUE(e.ataCommand);
  EXPECT_EQ(e.command, 0x25);
  EXPECT_EQ(e.lba, 0x0504030201ull);
  EXPECT_EQ(e.count, 1);
  EXPECT_EQ(e.device, 0x40);
  // From byte 1, 0x15: bits 4:1 give protocol 10 and bit 0 gives EXTEND 1. Byte 2, 0x0E, is binary
  // 1110: T_DIR 1, BYT_BLOK 1, T_LENGTH 2.
  EXPECT_EQ(e.satProtocol, 10);
  EXPECT_EQ(e.satExtend, 1);
  EXPECT_EQ(e.satTDir, 1);
  EXPECT_EQ(e.satBytBlok, 1);
  EXPECT_EQ(e.satTLength, 2);
  EXPECT_EQ(e.timeOutValue, 45u);
  EXPECT_EQ(e.status, 0x50);
}

// A 28-bit command uses the low registers whatever EXTEND carried: LBA 27:24 from the device.
TEST_F(ScsiPassThrough, Ata28BitCommandIgnoresHighBytes) {
  drive->capacitySectors = 0x10000000;
  // Byte 13, 0xE7, supplies LBA 27:24 from its low four bits: 7. With 0x00, 0x00 and 0x10 from
  // bytes 12, 10 and 8 this makes 0x7000010. The 0x3F in bytes 7, 9 and 11 must not appear in it.
  drive->FillSector(0x7000010, 0x42);
  const Cdb cdb = {0x85, 0x15, 0x0E, 0, 0, 0, 1, 0x3F, 0x10, 0x3F, 0x00, 0x3F, 0x00, 0xE7, 0xC8, 0};
  BufferedScsi b(cdb, 1, 512);
  ASSERT_TRUE(b.Send(*machine, disk));
  EXPECT_EQ(b.Spt().ScsiStatus, 0);
  EXPECT_EQ(Last().lba, 0x7000010u);
  EXPECT_EQ(b.Data()[0], 0x42);
  // EXTEND 0 takes 8-bit fields; its high bytes must then be zero.
  BufferedScsi ext0({0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0}, 1, 512);
  ASSERT_TRUE(ext0.Send(*machine, disk));
  EXPECT_EQ(ext0.Spt().ScsiStatus, 0);
  BufferedScsi dirty({0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0x01, 0, 0, 0, 0xE0, 0xEC, 0}, 1, 512);
  ASSERT_TRUE(dirty.Send(*machine, disk));
  EXPECT_EQ(SenseCode(dirty.Sense()), kInvalidField);
}

// The translation layer refuses what does not fit; the drive never sees the command.
TEST_F(ScsiPassThrough, AtaCdbMisfitsRefused) {
  // Byte 1 is protocol times two plus EXTEND: 0x07 is non-data (3), 0x09 PIO data-in (4), 0x0B PIO
  // data-out (5), 0x15 UDMA data-in (10), 0x19 FPDMA (12). 0x29 adds 1 in the multiple-count bits
  // 7:5. DataIn, T_DIR, length and command each have to agree with the protocol.
  struct Row {
    const char* what;
    Cdb cdb;
    uint8_t dataIn;
    uint32_t length;
  } rows[] = {
      {"IDENTIFY as non-data",
       {0x85, 0x07, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0},
       1,
       512},
      {"IDENTIFY as PIO data-out",
       {0x85, 0x0B, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0},
       1,
       512},
      {"IDENTIFY with T_DIR out",
       {0x85, 0x09, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0},
       0,
       512},
      {"T_DIR in, DataIn out", kIdentify16, 0, 512},
      {"PIO data-in without T_LENGTH",
       {0x85, 0x09, 0x0C, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0},
       1,
       0},
      {"count 2 for 512 bytes",
       {0x85, 0x09, 0x0E, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0},
       1,
       512},
      {"T_LENGTH 3", {0x85, 0x09, 0x0F, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0}, 1, 512},
      {"multiple count", {0x85, 0x29, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0}, 1, 512},
      {"UDMA for the PIO READ SECTORS EXT",
       {0x85, 0x15, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x24, 0},
       1,
       512},
      {"PIO for READ DMA EXT",
       {0x85, 0x09, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x25, 0},
       1,
       512},
      {"FPDMA for READ DMA EXT",
       {0x85, 0x19, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x25, 0},
       1,
       512},
      {"SET PASSWORD as non-data",
       {0x85, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xF1, 0},
       0,
       0},
      {"ERASE PREPARE with data",
       {0x85, 0x0B, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xF3, 0},
       0,
       512},
      {"a control byte",
       {0x85, 0x09, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0xEC, 0x01},
       1,
       512},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BufferedScsi b(row.cdb, row.dataIn, row.length);
    ASSERT_TRUE(b.Send(*machine, disk));
    EXPECT_EQ(b.Spt().ScsiStatus, 0x02);
    EXPECT_EQ(SenseCode(b.Sense()), kInvalidField);
    sim::JournalEntry e = Last();
    // The journal still copies the command from CDB byte 14, but ataCommand false and status 0
    // show that no drive ran it.
    EXPECT_FALSE(e.ataCommand);
    EXPECT_EQ(e.command, row.cdb[14]);
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_FALSE(drive->securityEnabled);
}

TEST_F(ScsiPassThrough, AtaDmaProtocolAccepted) {
  // 0x0D is protocol 6, plain DMA, with EXTEND 1. READ DMA EXT accepts it just as it accepts UDMA
  // in AtaCdbDecoded, while PIO and FPDMA are refused above.
  BufferedScsi b({0x85, 0x0D, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x25, 0}, 1, 512);
  ASSERT_TRUE(b.Send(*machine, disk));
  EXPECT_EQ(b.Spt().ScsiStatus, 0);
  EXPECT_EQ(Last().satProtocol, 6);
}

// Drive errors come back as ABORTED COMMAND with the ATA registers, in the disk's format.
TEST(ScsiAtaErrors, SenseCarriesRegisters) {
  // The sense format is chosen when the disk is added, so each pass builds its own machine, which
  // the fixture's ready-made disk would not allow.
  for (bool descriptor : {false, true}) {
    SCOPED_TRACE(descriptor ? "descriptor" : "fixed");
    sim::ScopedMachine machine;
    machine->AddSataDisk(0, sim::DiskPorts{true, true, descriptor});
    platform::Handle disk =
        machine->Open(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, 3, OPEN_EXISTING, 0);
    // SMART READ DATA without the signature in LBA 23:8: the drive aborts.
    BufferedScsi b({0x85, 0x09, 0x0E, 0, 0xD0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xB0, 0}, 1, 512);
    ASSERT_TRUE(b.Send(*machine, disk));
    EXPECT_EQ(b.Spt().ScsiStatus, 0x02);
    EXPECT_EQ(b.Spt().DataTransferLength, 0u);
    std::vector<uint8_t> s = b.Sense();
    EXPECT_EQ(SenseCode(s), kAtaAborted);
    // The descriptor starts at byte 8, after the 8-byte header: type 0x09, then 12 further bytes.
    // Within it the error is at +3, the device at +12 and the status at +13. The 22 bytes in all
    // fit in the 24 of the sense area.
    if (descriptor) {
      EXPECT_EQ(s[0], 0x72);
      EXPECT_EQ(s[7], 14);  // one ATA Status Return descriptor
      EXPECT_EQ(s[8], 0x09);
      EXPECT_EQ(s[9], 0x0C);
      EXPECT_EQ(s[11], 0x04);  // error: ABRT
      EXPECT_EQ(s[20], 0xA0);  // device
      EXPECT_EQ(s[21], 0x51);  // status
    } else {
      // Fixed format packs the registers into the Information field, bytes 3-6. Status 0x51 is the
      // ready value 0x50 plus the ERR bit.
      EXPECT_EQ(s[0], 0x70);
      EXPECT_EQ(s[3], 0x04);  // error
      EXPECT_EQ(s[4], 0x51);  // status
      EXPECT_EQ(s[5], 0xA0);  // device
    }
    EXPECT_EQ(machine->Journal(RequestKind::ScsiPassThrough).back().errorReg, 0x04);
    machine->Close(disk);
  }
}

// CK_COND returns the registers even on success.
TEST_F(ScsiPassThrough, CheckConditionOnRequest) {
  // 0x20 in byte 2 is CK_COND. SMART RETURN STATUS (0xB0 with feature 0xDA) gives its verdict in
  // LBA 23:8 and moves no data, so the registers in the sense are the only place to read it.
  BufferedScsi b({0x85, 0x07, 0x20, 0, 0xDA, 0, 0, 0, 0, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0}, 0, 0);
  ASSERT_TRUE(b.Send(*machine, disk));
  EXPECT_EQ(b.Spt().ScsiStatus, 0x02);
  std::vector<uint8_t> s = b.Sense();
  // Key 1 with 0x00/0x1D means ATA pass-through information available: CHECK CONDITION here does
  // not mean failure, and the status register has no error bit.
  EXPECT_EQ(SenseCode(s), 0x01001Du);
  EXPECT_EQ(s[4], 0x50);   // status
  EXPECT_EQ(s[10], 0x4F);  // LBA 15:8
  EXPECT_EQ(s[11], 0xC2);  // LBA 23:16
}

// Runs the ATA security sequence in its required order: SET PASSWORD, ERASE PREPARE, then ERASE
// UNIT with a long timeout. The ASSERTs on status stop the test when a step fails, since the next
// one depends on it.
TEST_F(ScsiPassThrough, AtaTimeOutReachesTheDrive) {
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data() + 2, "pw", 2);
  BufferedScsi set({0x85, 0x0B, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xF1, 0}, 0, 512);
  std::copy(block.begin(), block.end(), set.Data());
  ASSERT_TRUE(set.Send(*machine, disk));
  ASSERT_EQ(set.Spt().ScsiStatus, 0);
  EXPECT_TRUE(drive->securityEnabled);
  BufferedScsi prepare({0x85, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xF3, 0}, 0, 0);
  ASSERT_TRUE(prepare.Send(*machine, disk));
  ASSERT_EQ(prepare.Spt().ScsiStatus, 0);
  DirectScsi erase({0x85, 0x0B, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xF4, 0}, 0, 512);
  erase.data = block;
  // The assignment may move the vector's storage, and the request holds a raw pointer, so it is
  // set again.
  erase.request.sptd.DataBuffer = erase.data.data();
  erase.request.sptd.TimeOutValue = 7200;
  ASSERT_TRUE(erase.Send(*machine, disk));
  EXPECT_EQ(erase.request.sptd.ScsiStatus, 0);
  EXPECT_EQ(drive->lastEraseTimeout, 7200u);
  EXPECT_FALSE(drive->securityEnabled);
}

// ---- injected faults ----

TEST_F(ScsiPassThrough, SenseAndStatusFaults) {
  // Each fault fires once, after letting skip matching commands pass: the first READ meets fixed,
  // the second descriptor, the third busy, and the fourth runs normally.
  Fault fixed;
  fixed.type = Fault::Type::Sense;
  fixed.senseKey = 0x03, fixed.asc = 0x11, fixed.ascq = 0x02;
  fixed.onlyCommand = 0x28;
  Fault descriptor = fixed;
  descriptor.descriptorSense = true;
  descriptor.skip = 1;
  Fault busy;
  busy.type = Fault::Type::ScsiStatus;
  busy.scsiStatus = 0x08;
  busy.skip = 2;
  busy.onlyCommand = 0x28;
  for (const Fault& f : {fixed, descriptor, busy}) machine->AddFault(f);
  drive->FillSector(5, 0x11);

  BufferedScsi first(kRead10One, 1, 512), second(kRead10One, 1, 512), third(kRead10One, 1, 512),
      fourth(kRead10One, 1, 512);
  // Pointers, so that Send fills the named requests and not copies. Even the faulted calls return
  // true, since these faults appear only in the SCSI answer.
  for (BufferedScsi* b : {&first, &second, &third, &fourth}) ASSERT_TRUE(b->Send(*machine, disk));
  EXPECT_EQ(first.Spt().ScsiStatus, 0x02);
  EXPECT_EQ(first.Sense()[0], 0x70);
  EXPECT_EQ(SenseCode(first.Sense()), 0x031102u);
  EXPECT_EQ(first.Data()[0], 0);  // the drive did not run
  EXPECT_EQ(second.Sense()[0], 0x72);
  EXPECT_EQ(SenseCode(second.Sense()), 0x031102u);
  EXPECT_EQ(third.Spt().ScsiStatus, 0x08);
  EXPECT_EQ(third.Sense(), std::vector<uint8_t>(24, 0));
  auto journal = machine->Journal(RequestKind::ScsiPassThrough);
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[2].scsiStatus, 0x08);
  EXPECT_TRUE(journal[2].sense.empty());
  EXPECT_EQ(fourth.Spt().ScsiStatus, 0);
  EXPECT_EQ(fourth.Data()[0], 0x11);
}

TEST_F(ScsiPassThrough, ShortDataAndAtaErrorFaults) {
  Fault shortData;
  shortData.type = Fault::Type::ShortData;
  shortData.bytes = 200;
  machine->AddFault(shortData);
  drive->FillSector(5, 0x66);
  BufferedScsi b(kRead10One, 1, 512);
  uint32_t returned = 0;
  ASSERT_TRUE(b.Send(*machine, disk, &returned));
  EXPECT_EQ(b.Spt().ScsiStatus, 0);
  // The command ends with good status, so this length is the only sign in the structure that 312
  // of the 512 bytes are missing.
  EXPECT_EQ(b.Spt().DataTransferLength, 200u);
  EXPECT_EQ(returned, b.kDataOffset + 200);
  EXPECT_EQ(b.Data()[199], 0x66);
  EXPECT_EQ(b.Data()[200], 0);

  machine->ClearFaults();
  Fault ataError;
  ataError.type = Fault::Type::AtaError;
  ataError.ataError = 0x84;
  ataError.onlyCommand = 0xEC;  // the ATA command in byte 14, not the opcode 0x85
  machine->AddFault(ataError);
  BufferedScsi read(kRead10One, 1, 512);
  ASSERT_TRUE(read.Send(*machine, disk));
  EXPECT_EQ(read.Spt().ScsiStatus, 0);  // not an ATA command: not matched
  // The READ left the fault pending, and this command is the one that meets it.
  BufferedScsi id(kIdentify16, 1, 512);
  ASSERT_TRUE(id.Send(*machine, disk));
  EXPECT_EQ(id.Spt().ScsiStatus, 0x02);
  EXPECT_EQ(SenseCode(id.Sense()), kAtaAborted);
  EXPECT_EQ(id.Sense()[3], 0x84);
}

}  // namespace
