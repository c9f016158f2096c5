/*
 * Checks the SCSI and ATA sector routines against a simulated disk. A test sets the drive's
 * capacity or queues faults, calls a library function on the fixture's open handle, then reads the
 * journal to see which requests went out, with which command bytes and lengths, and looks at the
 * drive's sectors or the caller's buffer for the data. Journal and faults belong to the machine
 * shared by the rows of a table, so loops clear them before the next row. The sender calls end
 * with the timeout and the number of tries, usually 10 and 4, and return 1 for success and 0 for
 * failure.
 */
#include "drivelib/sector_io.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim_fixture.h"

using sim::RequestKind;

namespace {

class SectorIoTest : public SimDiskTest {};

// Queues a failure that carries sense data; times is how many requests it hits, which the retry
// tests set against the number of tries.
sim::Fault SenseFault(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t times) {
  sim::Fault f;
  f.type = sim::Fault::Type::Sense;
  f.senseKey = key;
  f.asc = asc;
  f.ascq = ascq;
  f.times = times;
  return f;
}

TEST(GetSenseCode, FixedAndDescriptorFormats) {
  // Fixed format keeps the key in byte 2 and ASC/ASCQ in bytes 12 and 13. The result packs them as
  // key, ASC, ASCQ from high to low, so 03, 11, 02 give 0x031102.
  uint8_t fixed[24] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x02};
  EXPECT_EQ(GetSenseCode(fixed), 0x031102u);
  // Response codes 0x72 and 0x73 mean descriptor format, where key, ASC and ASCQ sit in bytes 1, 2
  // and 3 instead.
  uint8_t descriptor[24] = {0x72, 0x0B, 0x00, 0x1D, 0, 0, 0, 0};
  EXPECT_EQ(GetSenseCode(descriptor), 0x0B001Du);
  uint8_t deferred[24] = {0x73, 0x04, 0x44, 0x00};
  EXPECT_EQ(GetSenseCode(deferred), 0x044400u);
  uint8_t none[24] = {};
  EXPECT_EQ(GetSenseCode(none), 0u);
}

// The request layouts as the 32-bit system sees them are held by the build; here the fields.
TEST_F(SectorIoTest, BufferedRequestFields) {
  // Raised so that LBA 0x01020304 lies on the disk. Its four bytes all differ, so a swapped byte
  // in the CDB would show.
  drive->capacitySectors = 0x02000000;
  std::vector<uint8_t> data = Pattern(4 * 512, 3);
  ASSERT_EQ(WriteSectors(disk.Get(), 0x01020304, data.data(), 4, 0, 10, 4), 1);
  auto reqs = machine->Journal(RequestKind::ScsiPassThrough);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& e = reqs[0];
  // WRITE(10) holds the LBA big-endian in bytes 2 to 5 and the block count in bytes 7 and 8, here
  // 00 04.
  EXPECT_EQ(e.cdb, (std::vector<uint8_t>{0x2A, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x04, 0}));
  EXPECT_EQ(e.senseInfoLength, 24);
  EXPECT_EQ(e.dataIn, 0);
  EXPECT_EQ(e.dataTransferLength, 2048u);
  EXPECT_EQ(e.timeOutValue, 10u);
  EXPECT_EQ(e.dataOut, data);
  EXPECT_GE(e.inSize, e.dataBufferOffset + kScsiBufferedData);  // the whole request buffer
  // Only the input size spans the full buffer; the output size follows the actual transfer of 4 *
  // 512 = 2048 bytes.
  EXPECT_EQ(e.outSize, e.dataBufferOffset + 2048u);
  EXPECT_EQ(drive->Sector(0x01020304)[0], data[0]);
}

// Transfers above 64 KiB, and sector transfers above 128 sectors, go direct.
TEST_F(SectorIoTest, BufferedOrDirect) {
  struct Row {
    uint32_t bytes;
    RequestKind kind;
  } raw[] = {{65536, RequestKind::ScsiPassThrough}, {65537, RequestKind::ScsiPassThroughDirect}};
  for (const Row& row : raw) {
    SCOPED_TRACE(row.bytes);
    machine->ClearJournal();
    // READ(10) of 128 sectors: the drive refuses the 65,537-byte request, but the journal shows
    // which form carried it.
    std::vector<uint8_t> buffer(row.bytes);
    uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 0x80, 0};
    // The return value is left unchecked because the drive may refuse the transfer; only the
    // choice of request form matters here.
    ScsiPassThroughIn(disk.Get(), cdb, 10, buffer.data(), row.bytes, 10, 1);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, row.kind);
  }
  // The limit is inclusive: 128 * 512 = 65536 bytes still goes buffered, and 129 sectors, 66048
  // bytes, go direct although the flag is 0. The last row shows that the flag alone forces the
  // direct form even for one sector.
  struct SectorRow {
    uint16_t count;
    int direct;
    RequestKind kind;
  } sectors[] = {{128, 0, RequestKind::ScsiPassThrough},
                 {129, 0, RequestKind::ScsiPassThroughDirect},
                 {1, 1, RequestKind::ScsiPassThroughDirect}};
  for (const SectorRow& row : sectors) {
    SCOPED_TRACE(row.count);
    machine->ClearJournal();
    std::vector<uint8_t> buffer(row.count * 512u);
    EXPECT_EQ(ReadSectors(disk.Get(), 7, buffer.data(), row.count, row.direct, 10, 4), 1);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, row.kind);
    EXPECT_EQ(reqs[0].dataIn, 1);
    EXPECT_EQ(reqs[0].scsiBlocks, row.count);
  }
}

TEST_F(SectorIoTest, ReadBackThroughBothForms) {
  // 200 sectors exceed the 128-sector limit, so the write goes direct without the flag. Reading
  // the halves back, one in each form, shows that both address the same sectors: the second half
  // starts at LBA 1000 + 100 and at byte 100 * 512 of the pattern.
  std::vector<uint8_t> data = Pattern(200 * 512, 5);
  ASSERT_EQ(WriteSectors(disk.Get(), 1000, data.data(), 200, 0, 10, 4), 1);  // direct
  std::vector<uint8_t> first(100 * 512), second(100 * 512);
  ASSERT_EQ(ReadSectors(disk.Get(), 1000, first.data(), 100, 0, 10, 4), 1);   // buffered
  ASSERT_EQ(ReadSectors(disk.Get(), 1100, second.data(), 100, 1, 10, 4), 1);  // direct
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), data.begin() + 100 * 512));
}

// Tries 0 makes one attempt, tries 4 up to four back to back; sense key 3 counts as failed.
TEST_F(SectorIoTest, AttemptsAndSense) {
  // The attempt count is the number of faults plus one when a try is left over, otherwise the
  // number of tries. With 4 tries, 3 faults end in success on the fourth attempt, while 10 faults
  // use up the four tries and fail.
  struct Row {
    int direct;
    uint32_t tries;
    uint32_t faults;
    int result;
    size_t attempts;
  } rows[] = {
      {0, 0, 1, 0, 1}, {0, 4, 10, 0, 4}, {0, 4, 3, 1, 4}, {0, 4, 1, 1, 2},
      {1, 0, 1, 0, 1}, {1, 4, 10, 0, 4}, {1, 4, 2, 1, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "direct " << row.direct << " tries " << row.tries << " faults " << row.faults);
    machine->ClearJournal();
    // A row with 10 faults and 4 tries leaves six unused, which would otherwise hit the next row.
    machine->ClearFaults();
    machine->AddFault(SenseFault(0x03, 0x11, 0x00, row.faults));
    std::vector<uint8_t> buffer(512, 0xEE);
    EXPECT_EQ(ReadSectors(disk.Get(), 0, buffer.data(), 1, row.direct, 10, row.tries), row.result);
    EXPECT_EQ(Requests().size(), row.attempts);
    EXPECT_TRUE(machine->Sleeps().empty());
    // A failed buffered read must not copy its data out, so the 0xEE fill survives. The direct
    // form is exempt because its transfer targets the caller's memory itself.
    if (!row.result && !row.direct) {
      EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xEE));
    }
  }
}

// A non-GOOD status without sense data is a failure, and so is descriptor-format sense.
TEST_F(SectorIoTest, StatusAndDescriptorSense) {
  struct Row {
    const char* what;
    sim::Fault fault;
  };
  // The next two faults are copies of this one, so the three differ only in the SCSI status byte.
  sim::Fault busy;
  busy.type = sim::Fault::Type::ScsiStatus;
  busy.scsiStatus = 0x08;
  sim::Fault conflict = busy;
  conflict.scsiStatus = 0x18;
  sim::Fault checkNoSense = busy;
  checkNoSense.scsiStatus = 0x02;
  sim::Fault descriptor = SenseFault(0x03, 0x11, 0x00, 1);
  // In this format byte 2 holds the ASC and the key is in byte 1, so a check that looked for the
  // key in byte 2 alone would misjudge the failure.
  descriptor.descriptorSense = true;
  for (const Row& row :
       {Row{"busy", busy}, Row{"reservation conflict", conflict},
        Row{"check condition without sense", checkNoSense}, Row{"descriptor sense", descriptor}}) {
    SCOPED_TRACE(row.what);
    for (int direct : {0, 1}) {
      // Cleared for each form as well as each row, so the buffered and the direct read both meet
      // exactly the fault of this row. With one try, that attempt decides the result.
      machine->ClearFaults();
      machine->AddFault(row.fault);
      std::vector<uint8_t> buffer(512);
      EXPECT_EQ(ReadSectors(disk.Get(), 0, buffer.data(), 1, direct, 10, 1), 0);
    }
  }
}

// The direct senders tell the debugger why an attempt failed.
TEST_F(SectorIoTest, DirectRetryLines) {
  machine->AddFault(SenseFault(0x03, 0x11, 0x00, 1));
  sim::Fault fail;
  fail.type = sim::Fault::Type::FailRequest;
  // The skip count includes the request already failed by the sense fault, so this one hits the
  // second attempt. The read therefore fails twice, once by sense data and once as a request, and
  // succeeds on its third and last try.
  fail.skip = 1;
  machine->AddFault(fail);
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(ReadSectors(disk.Get(), 0, buffer.data(), 1, 1, 10, 3), 1);
  EXPECT_EQ(WriteSectors(disk.Get(), 0, buffer.data(), 1, 1, 10, 1), 1);
  // The number in the line is the zero-based attempt that failed. The write succeeded at once and
  // adds no line.
  EXPECT_EQ(machine->DebugLines(), (std::vector<std::string>{"r1 retry 0\n", "r1 retry 1\n"}));
}

// Refusals leave without a request.
TEST_F(SectorIoTest, RefusedWithoutRequest) {
  uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  uint8_t buffer[512];
  using Sender = int (*)(DevHandle, const uint8_t*, uint8_t, void*, uint32_t, uint8_t, uint32_t);
  // The four senders share one signature, so the same five refusals run against each of them. The
  // journal is checked once after the loop and so covers all twenty calls.
  for (Sender send :
       {ScsiPassThroughIn, ScsiPassThroughOut, ScsiPassThroughDirectIn, ScsiPassThroughDirectOut}) {
    EXPECT_EQ(send(platform::kInvalidHandle, cdb, 10, buffer, 512, 10, 1), 0);
    EXPECT_EQ(send(nullptr, cdb, 10, buffer, 512, 10, 1), 0);
    EXPECT_EQ(send(disk.Get(), nullptr, 10, buffer, 512, 10, 1), 0);
    EXPECT_EQ(send(disk.Get(), cdb, 10, nullptr, 512, 10, 1), 0);
    EXPECT_EQ(send(disk.Get(), cdb, 17, buffer, 512, 10, 1), 0);  // longer than the CDB field
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SectorIoTest, ReadCapacityAndTestUnitReady) {
  // READ CAPACITY(10) answers with the address of the last sector, here 65535, so the function has
  // to add one to report a count of 65536.
  drive->capacitySectors = 65536;
  uint32_t sectors = 0, block = 0;
  ASSERT_EQ(ReadCapacity(disk.Get(), &sectors, &block), 1);
  EXPECT_EQ(sectors, 65536u);
  EXPECT_EQ(block, 512u);
  // Both output pointers may be null; the command is still sent and is request 1 in the journal.
  EXPECT_EQ(ReadCapacity(disk.Get(), nullptr, nullptr), 1);
  ASSERT_EQ(TestUnitReady(disk.Get()), 1);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].cdb, (std::vector<uint8_t>{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reqs[0].dataTransferLength, 8u);
  // TEST UNIT READY goes out as 16 zero bytes, with no data and the direction set to out.
  EXPECT_EQ(reqs[2].cdb, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(reqs[2].dataTransferLength, 0u);
  EXPECT_EQ(reqs[2].dataIn, 0);
}

// The raw-sector operations take READ/WRITE DMA EXT on native ATA disks, READ/WRITE(10) else.
TEST_F(SectorIoTest, SectorsDevByAccessMode) {
  std::vector<uint8_t> data = Pattern(2 * 512, 8), back(2 * 512);
  // Both references name the same disk and differ only in access mode, so data written through ATA
  // must come back through SCSI.
  DeviceRef ata = Ref(MODE_ATA), sat = Ref(MODE_SAT);
  ASSERT_EQ(WriteSectorsDev(&ata, 50, data.data(), 2), 1);
  ASSERT_EQ(ReadSectorsDev(&sat, 50, back.data(), 2), 1);
  EXPECT_EQ(back, data);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].kind, RequestKind::AtaPassThroughDirect);
  EXPECT_EQ(reqs[0].command, 0x35);
  EXPECT_EQ(reqs[1].kind, RequestKind::ScsiPassThrough);
  EXPECT_EQ(reqs[1].cdb[0], 0x28);
}

// Past 2^32 sectors: a range wholly below 2^32 still goes out as READ/WRITE(10); one that
// reaches past it as READ/WRITE(16), or as DMA EXT with bits 47:32 on native ATA; none wraps
// onto an earlier sector.
TEST_F(SectorIoTest, SixtyFourBitAddresses) {
  constexpr uint64_t k4G = uint64_t{1} << 32;
  // Leaves 0x10000 sectors above 2^32, enough for the highest address used below, 2^32 + 0x204.
  drive->capacitySectors = k4G + 0x10000;
  // The choice of CDB depends on the end of the range, not its start. The first row's last sector
  // is 0xFFFFFFFF and still fits READ/WRITE(10); the second also starts below 2^32 but ends at
  // 2^32 + 3, so it needs the 16-byte form.
  struct Row {
    uint64_t lba;
    uint16_t count;
    uint8_t cdbLength;  // 0: refused before any request
  } rows[] = {
      {k4G - 8, 8, 10},       // ends exactly at 2^32
      {k4G - 4, 8, 16},       // crosses it
      {k4G, 1, 16},           // the first sector past it
      {k4G + 0x0102, 3, 16},  // well past it
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lba);
    // The seed is the low byte of the LBA and Pattern adds one per sector, so a sector's first
    // byte equals the low byte of its own address, whichever row wrote it.
    std::vector<uint8_t> data = Pattern(row.count * 512u, static_cast<uint8_t>(row.lba)),
                         back(row.count * 512u);
    machine->ClearJournal();
    ASSERT_EQ(WriteSectors64(disk.Get(), row.lba, data.data(), row.count, 0, 10, 4), 1);
    ASSERT_EQ(ReadSectors64(disk.Get(), row.lba, back.data(), row.count, 0, 10, 4), 1);
    EXPECT_EQ(back, data);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const std::vector<uint8_t>& cdb = reqs[i].cdb;
      ASSERT_EQ(cdb.size(), row.cdbLength);
      if (row.cdbLength == 16) {
        std::vector<uint8_t> want(16, 0);
        want[0] = i == 0 ? 0x8A : 0x88;
        // The 64-bit LBA is big-endian in bytes 2 to 9: 2^32 + 0x0102 becomes 00 00 00 01 00 00 01
        // 02. The count ends in bytes 12 and 13.
        for (int b = 0; b < 8; ++b) want[2 + b] = static_cast<uint8_t>(row.lba >> (56 - 8 * b));
        want[12] = static_cast<uint8_t>(row.count >> 8);
        want[13] = static_cast<uint8_t>(row.count);
        EXPECT_EQ(cdb, want);
      } else {
        EXPECT_EQ(cdb[0], i == 0 ? 0x2A : 0x28);
      }
    }
    EXPECT_EQ(drive->Sector(row.lba)[0], data[0]);
    // Looking at the last byte of the last sector as well as the first byte of the first one shows
    // that the whole range landed in place.
    EXPECT_EQ(drive->Sector(row.lba + row.count - 1)[511], data.back());
  }
  // Nothing landed on the sectors a 32-bit address would have wrapped to.
  EXPECT_EQ(drive->Sector(0x0102), (std::array<uint8_t, 512>{}));

  // Native ATA: READ/WRITE DMA EXT with LBA bits 47:32 in the previous registers.
  DeviceRef ata = Ref(MODE_ATA);
  std::vector<uint8_t> data = Pattern(2 * 512, 9), back(2 * 512);
  machine->ClearJournal();
  ASSERT_EQ(WriteSectorsDev64(&ata, k4G + 0x203, data.data(), 2), 1);
  ASSERT_EQ(ReadSectorsDev64(&ata, k4G + 0x203, back.data(), 2), 1);
  EXPECT_EQ(back, data);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].command, 0x35);
  EXPECT_EQ(reqs[0].lba, k4G + 0x203);
  EXPECT_EQ(reqs[1].command, 0x25);
  EXPECT_EQ(reqs[1].lba, k4G + 0x203);

  // A range past 48 bits cannot be addressed by DMA EXT: refused, nothing sent.
  machine->ClearJournal();
  // The start, 2^48 - 1, is itself the last address that fits; it is the second sector that needs
  // a 49th bit. The check must therefore cover the end of the range.
  EXPECT_EQ(WriteSectorsDev64(&ata, (uint64_t{1} << 48) - 1, data.data(), 2), 0);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SectorIoTest, VolumeLockAndRemount) {
  machine->AddVolume(L'E', 0);
  platform::UniqueHandle volume(platform::OpenDevice(L"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     OPEN_EXISTING));
  ASSERT_TRUE(volume.Valid());
  EXPECT_NE(LockVolume(volume.Get()), 0);
  EXPECT_TRUE(machine->Volume(L'E').locked);
  EXPECT_EQ(LockVolume(volume.Get()), 0);  // already locked
  EXPECT_NE(DismountVolume(volume.Get()), 0);
  EXPECT_TRUE(machine->Volume(L'E').dismounted);
  EXPECT_NE(UnlockVolume(volume.Get()), 0);
  EXPECT_FALSE(machine->Volume(L'E').locked);
  EXPECT_EQ(UnlockVolume(volume.Get()), 0);
  auto kinds = Requests();
  ASSERT_GE(kinds.size(), 5u);
  // Refused calls are journaled too: index 1 is the second lock attempt, so the dismount is at 2
  // and the successful unlock at 3.
  EXPECT_EQ(kinds[0].controlCode, 0x90018u);
  EXPECT_EQ(kinds[2].controlCode, 0x90020u);
  EXPECT_EQ(kinds[3].controlCode, 0x9001Cu);

  EXPECT_NE(RemountDriveLetter(L'E'), 0);
  EXPECT_TRUE(machine->Volume(L'E').mounted);
  EXPECT_EQ(RemountDriveLetter(L'Q'), 0);  // no such mount point
}

}  // namespace
