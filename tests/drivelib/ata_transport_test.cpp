/*
 * Checks how AtaCommandByPort turns one set of ATA arguments into a request on two routes: the
 * native ATA pass-through (MODE_ATA) and an ATA command wrapped in a SCSI CDB (MODE_SAT). Tests
 * send commands to a simulated disk and then compare the journal entries with the expected
 * registers, flags, CDB bytes, time-outs and number of attempts. Injected faults show which
 * failures reach the caller. The journal grows with every request, so tests clear it wherever they
 * count afresh. SatProtocolOf and BuildTaskFiles are also called directly, without the disk.
 */
#include "drivelib/ata_transport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "drivelib/dispatch.h"
#include "sim_fixture.h"

using sim::RequestKind;

namespace {

// Same values as the ATA_FLAGS_* bits of the Windows pass-through request. Expected flags are an
// OR of them: READ DMA EXT is 0x02 | 0x08 | 0x10 = 0x1A.
constexpr uint16_t kFlagIn = 0x02, kFlagOut = 0x04, kFlag48 = 0x08, kFlagDma = 0x10;

class AtaTransportTest : public SimDiskTest {};

// The native transport decides 48-bit and DMA by itself from the command code.
TEST_F(AtaTransportTest, NativeCommandClasses) {
  // The caller passes only a direction; the 48-bit and DMA flags must follow from the opcode. The
  // vendor pair 0xFC and 0xFD counts as 48-bit but not as DMA, while 0xC8 and 0xCA are DMA but not
  // 48-bit.
  struct Row {
    uint8_t command;
    uint16_t features;
    uint16_t count;
    uint8_t direction;
    uint16_t flags;
  } rows[] = {
      {0x25, 0, 1, DIR_BYPORT_FROM_DRIVE, kFlagIn | kFlag48 | kFlagDma},   // READ DMA EXT
      {0x35, 0, 1, DIR_BYPORT_TO_DRIVE, kFlagOut | kFlag48 | kFlagDma},    // WRITE DMA EXT
      {0xC8, 0, 1, DIR_BYPORT_FROM_DRIVE, kFlagIn | kFlagDma},             // READ DMA
      {0xCA, 0, 1, DIR_BYPORT_TO_DRIVE, kFlagOut | kFlagDma},              // WRITE DMA
      {0xEC, 0, 1, DIR_BYPORT_FROM_DRIVE, kFlagIn},                        // IDENTIFY DEVICE
      {0x24, 0, 1, DIR_BYPORT_FROM_DRIVE, kFlagIn | kFlag48},              // READ SECTORS EXT
      {0xFC, 0x12, 2, DIR_BYPORT_FROM_DRIVE, kFlagIn | kFlag48},           // vendor read
      {0xFD, 0x34, 1, DIR_BYPORT_TO_DRIVE, kFlagOut | kFlag48},            // vendor write
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(row.command));
    machine->ClearJournal();
    // The filler is recognisable, so the check after the loop can prove that the vendor write
    // delivered the caller's buffer.
    std::vector<uint8_t> data(row.count * 512u, 0xA5);
    EXPECT_EQ(AtaCommandByPort(Ref(MODE_ATA), row.command, 0, 8, data.data(), row.count,
                               row.direction, row.features, 0xE0, 10, 1),
              1);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const sim::JournalEntry& e = reqs[0];
    EXPECT_EQ(e.kind, RequestKind::AtaPassThroughDirect);
    EXPECT_EQ(e.ataFlags, row.flags);
    EXPECT_EQ(e.dataTransferLength, row.count * 512u);
    EXPECT_EQ(e.command, row.command);
    EXPECT_EQ(e.features, row.features);
    EXPECT_EQ(e.count, row.count);
    EXPECT_EQ(e.lba, 8u);
  }
  // This list belongs to the drive and is not emptied with the journal, so it spans the whole
  // loop: of the eight rows only 0xFC and 0xFD end up in it, in row order.
  ASSERT_EQ(drive->vendorCommands.size(), 2u);
  EXPECT_EQ(drive->vendorCommands[0].command, 0xFC);
  EXPECT_EQ(drive->vendorCommands[0].count, 2);
  EXPECT_EQ(drive->vendorCommands[1].command, 0xFD);
  EXPECT_EQ(drive->vendorCommands[1].data, std::vector<uint8_t>(512, 0xA5));
}

// 48-bit registers: the previous task file carries the high bytes.
TEST_F(AtaTransportTest, NativeTaskFilesOf48BitCommand) {
  // 0x102 sectors need both count bytes: 0x02 goes into the current task file and 0x01 into the
  // previous one.
  std::vector<uint8_t> data(512 * 0x102);
  drive->capacitySectors = 0x10000000000ull;
  ASSERT_EQ(AtaCommandByPort(Ref(MODE_ATA), 0x24, 0xBEEF, 0x12345678, data.data(), 0x102,
                             DIR_BYPORT_FROM_DRIVE, 0, 0xE0, 10, 1),
            1);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& e = reqs[0];
  // The 48-bit address 0xBEEF12345678 is passed as a high word and a low double word. Its bits 0
  // to 23 (78 56 34) belong in the current registers and bits 24 to 47 (12 EF BE) in the previous
  // ones, lowest byte first in each. The split therefore cuts through the low double word, not
  // between the two arguments.
  EXPECT_EQ(e.currentTaskFile, (std::array<uint8_t, 8>{0x00, 0x02, 0x78, 0x56, 0x34, 0xE0, 0x24, 0}));
  EXPECT_EQ(e.previousTaskFile, (std::array<uint8_t, 8>{0x00, 0x01, 0x12, 0xEF, 0xBE, 0, 0, 0}));
  EXPECT_EQ(e.lba, 0xBEEF12345678ull);
}

// A sector count of 0 sends no data, whatever the direction.
TEST_F(AtaTransportTest, CountZeroSendsNoData) {
  for (uint8_t direction : std::initializer_list<uint8_t>{DIR_BYPORT_TO_DRIVE, DIR_BYPORT_FROM_DRIVE}) {
    SCOPED_TRACE(int(direction));
    machine->ClearJournal();
    // A real buffer is passed although nothing is transferred, so the zero length has to come from
    // the count and not from a null pointer.
    uint8_t buffer[512];
    EXPECT_EQ(AtaCommandByPort(Ref(MODE_ATA), 0xB0, 0, 0xC24F00, buffer, 0, direction, 0xD8,
                               0xE0, 10, 1),
              1);
    EXPECT_EQ(AtaCommandByPort(Ref(MODE_SAT), 0xB0, 0, 0xC24F00, buffer, 0, direction, 0xD8,
                               0xE0, 10, 1),
              1);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].ataFlags, 0);
    EXPECT_EQ(reqs[0].dataTransferLength, 0u);
    EXPECT_EQ(reqs[1].kind, RequestKind::ScsiPassThrough);
    // Protocol 3 is non-data. It has to go together with a zero transfer length and direction,
    // even when the caller named a direction.
    EXPECT_EQ(reqs[1].satProtocol, 3);
    EXPECT_EQ(reqs[1].satTLength, 0);
    EXPECT_EQ(reqs[1].satTDir, 0);
    EXPECT_EQ(reqs[1].dataTransferLength, 0u);
  }
}

// The SAT CDB: protocol by command and direction, EXTEND and BYT_BLOK always set.
TEST_F(AtaTransportTest, SatProtocolAndTransferBits) {
  // Byte 2 combines the direction bit 0x08 (set when data comes from the drive), BYT_BLOK 0x04 and
  // transfer length code 2, which means the sector count field holds the length. That gives 0x0E
  // for reads and 0x06 for writes.
  struct Row {
    uint8_t command;
    uint16_t features;
    uint8_t direction;
    uint8_t protocol;
    uint8_t tDir;
    uint8_t byte2;
  } rows[] = {
      {0xEC, 0, DIR_BYPORT_FROM_DRIVE, 4, 1, 0x0E},
      {0x25, 0, DIR_BYPORT_FROM_DRIVE, 10, 1, 0x0E},
      {0x35, 0, DIR_BYPORT_TO_DRIVE, 11, 0, 0x06},
      {0xFC, 0x55, DIR_BYPORT_FROM_DRIVE, 4, 1, 0x0E},
      {0xFD, 0x66, DIR_BYPORT_TO_DRIVE, 5, 0, 0x06},
      {0xB0, 0xD0, DIR_BYPORT_FROM_DRIVE, 4, 1, 0x0E},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(row.command));
    machine->ClearJournal();
    std::vector<uint8_t> data(512, 0x3C);
    // SMART (0xB0) is recognised by 0x4F and 0xC2 in the middle and high LBA bytes, so that row
    // needs this address; the others use an ordinary sector.
    uint32_t lba = row.command == 0xB0 ? 0xC24F00 : 0x00000010;
    EXPECT_EQ(AtaCommandByPort(Ref(MODE_SAT), row.command, 0, lba, data.data(), 1, row.direction,
                               row.features, 0xE0, 10, 1),
              1);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& e = reqs[0];
    ASSERT_EQ(e.cdb.size(), 16u);
    EXPECT_EQ(e.cdb[0], 0x85);
    // The protocol sits above the EXTEND bit: PIO data-in, 4, becomes 0x09 and UDMA data-in, 10,
    // becomes 0x15.
    EXPECT_EQ(e.cdb[1], (row.protocol << 1) | 1);
    EXPECT_EQ(e.cdb[2], row.byte2);
    EXPECT_EQ(e.satTDir, row.tDir);
    // The SCSI request has its own direction field beside the one in the CDB. Both use 1 for data
    // from the drive and must agree.
    EXPECT_EQ(e.dataIn, row.tDir);
    EXPECT_EQ(e.cdb[4], row.features & 0xFF);
    EXPECT_EQ(e.cdb[6], 1);
    EXPECT_EQ(e.cdb[13], 0xE0);
    EXPECT_EQ(e.cdb[14], row.command);
    EXPECT_EQ(e.dataTransferLength, 512u);
  }
}

// Direction 0 is to the drive, 1 from it and 2 no data. The rows probe listed opcodes, among them
// the ends of the 0x61 to 0x64 group, and the fallback. The fallback ignores the direction: 0x25
// with direction 0 still gives 4. A new write or non-data opcode must therefore be added to the
// function's lists, or it would go out as PIO data-in.
TEST(SatProtocolOf, Table) {
  struct Row {
    uint8_t command, direction, protocol;
  } rows[] = {
      {0x06, 0, 11}, {0xEB, 0, 11}, {0x92, 0, 5},  {0xF1, 0, 5}, {0xF4, 0, 5},  {0xFD, 0, 5},
      {0x61, 0, 12}, {0x64, 0, 12}, {0x20, 1, 4},  {0xFC, 1, 4}, {0x25, 1, 10}, {0xE9, 1, 10},
      {0x60, 1, 12}, {0x65, 1, 12}, {0x37, 2, 3},  {0xB0, 2, 3}, {0xF9, 2, 3},
      // pairs not listed give PIO data-in
      {0xEC, 0, 4},  {0x25, 0, 4},  {0xF3, 2, 4},  {0x35, 1, 4},
  };
  for (const Row& row : rows)
    EXPECT_EQ(SatProtocolOf(row.command, row.direction), row.protocol)
        << std::hex << int(row.command) << " dir " << int(row.direction);
}

// DOWNLOAD MICROCODE: 64 blocks at block offset 0x1234, in the ATA layout on both transports.
TEST_F(AtaTransportTest, DownloadMicrocodeLayout) {
  // The caller passes the block offset as the LBA, and the transport rearranges it for opcode
  // 0x92. Offset 0x1234 lands with 0x34 in LBA mid and 0x12 in LBA high, because LBA low is kept
  // for the upper byte of the block count, which is 0 for 64 blocks. An ordinary command would put
  // 0x34 in LBA low.
  std::vector<uint8_t> image = Pattern(64 * 512, 9);
  ASSERT_EQ(AtaCommandByPort(Ref(MODE_ATA), 0x92, 0, 0x1234, image.data(), 64,
                             DIR_BYPORT_TO_DRIVE, 0x03, 0xE0, 10, 1),
            1);
  ASSERT_EQ(AtaCommandByPort(Ref(MODE_SAT), 0x92, 0, 0x1234, image.data(), 64,
                             DIR_BYPORT_TO_DRIVE, 0x03, 0xE0, 10, 1),
            1);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].currentTaskFile, (std::array<uint8_t, 8>{0x03, 0x40, 0x00, 0x34, 0x12, 0xE0, 0x92, 0}));
  // Opcode 0x92 is sent as a plain 28-bit PIO write, so neither the 48-bit nor the DMA flag may
  // appear.
  EXPECT_EQ(reqs[0].ataFlags, kFlagOut);
  const auto& cdb = reqs[1].cdb;
  EXPECT_EQ(cdb[1], (5 << 1) | 1);
  EXPECT_EQ(cdb[5], 0x00);
  EXPECT_EQ(cdb[6], 0x40);
  EXPECT_EQ(cdb[7], 0x00);
  EXPECT_EQ(cdb[8], 0x00);
  EXPECT_EQ(cdb[9], 0x00);
  EXPECT_EQ(cdb[10], 0x34);
  EXPECT_EQ(cdb[11], 0x00);
  EXPECT_EQ(cdb[12], 0x12);
  ASSERT_EQ(drive->microcodeCommands.size(), 2u);
  // Both requests must decode to the same command on the drive's side, whichever route carried
  // them.
  for (const auto& m : drive->microcodeCommands) {
    EXPECT_EQ(m.mode, 3);
    EXPECT_EQ(m.blocks, 64);
    EXPECT_EQ(m.offsetBlocks, 0x1234u);
  }
  // SAT also carries offset bits 23:16, in LBA 31:24; a count above 255 uses LBA 7:0.
  machine->ClearJournal();
  std::vector<uint8_t> big(0x101 * 512);
  // 0x101 blocks split into 0x01 in byte 6 and 0x01 in byte 8. Offset 0x123456 splits into 0x56 in
  // byte 10, 0x34 in byte 12 and 0x12 in byte 7. The return value is not checked, since only the
  // bytes sent matter here.
  AtaCommandByPort(Ref(MODE_SAT), 0x92, 0, 0x123456, big.data(), 0x101, DIR_BYPORT_TO_DRIVE,
                   0x03, 0xE0, 10, 1);
  auto sat = Requests();
  ASSERT_FALSE(sat.empty());
  EXPECT_EQ(sat[0].cdb[6], 0x01);
  EXPECT_EQ(sat[0].cdb[8], 0x01);
  EXPECT_EQ(sat[0].cdb[7], 0x12);
  EXPECT_EQ(sat[0].cdb[10], 0x56);
  EXPECT_EQ(sat[0].cdb[12], 0x34);
}

// The native transport sends every command with its own 10 seconds, the SAT one with the
// caller's time-out.
TEST_F(AtaTransportTest, TimeOuts) {
  // 200 is passed to both routes because it differs from 10: only then does the journal show which
  // route honours the argument.
  uint8_t id[512];
  ASSERT_EQ(AtaCommandByPort(Ref(MODE_ATA), 0xEC, 0, 0, id, 1, DIR_BYPORT_FROM_DRIVE, 0, 0xE0, 200, 1), 1);
  ASSERT_EQ(AtaCommandByPort(Ref(MODE_SAT), 0xEC, 0, 0, id, 1, DIR_BYPORT_FROM_DRIVE, 0, 0xE0, 200, 1), 1);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].timeOutValue, 10u);
  EXPECT_EQ(reqs[1].timeOutValue, 200u);
}

// The native transport makes one attempt; SAT retries up to the caller's tries.
TEST_F(AtaTransportTest, AttemptsPerTransport) {
  uint8_t id[512];
  sim::Fault fail;
  fail.type = sim::Fault::Type::FailRequest;
  fail.error = ERROR_IO_DEVICE;
  // Ten failures outlast both calls, which use up one and four of them, so no attempt can succeed
  // and cut the count short.
  fail.times = 10;
  machine->AddFault(fail);
  EXPECT_EQ(AtaCommandByPort(Ref(MODE_ATA), 0xEC, 0, 0, id, 1, DIR_BYPORT_FROM_DRIVE, 0, 0xE0, 10, 4), 0);
  // Read straight after the call, before anything else can overwrite the thread's last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(Requests().size(), 1u);
  machine->ClearJournal();
  EXPECT_EQ(AtaCommandByPort(Ref(MODE_SAT), 0xEC, 0, 0, id, 1, DIR_BYPORT_FROM_DRIVE, 0, 0xE0, 10, 4), 0);
  EXPECT_EQ(Requests().size(), 4u);
}

// A drive that ends a standard command with ERR fails it on both transports; the vendor
// opcodes are judged by the request alone on the native transport.
TEST_F(AtaTransportTest, DriveErrorStatus) {
  // The expected value depends on opcode and route together: 0xFC reports success natively but
  // failure through SAT. 0xF1 fails natively, so the exemption does not stretch over all high
  // opcodes.
  struct Row {
    uint8_t mode, command;
    uint16_t features;
    uint32_t lba;
    uint8_t direction;
    int expected;
  } rows[] = {
      {MODE_ATA, 0xEC, 0, 0, DIR_BYPORT_FROM_DRIVE, 0},
      {MODE_ATA, 0xB0, 0xD0, 0xC24F00, DIR_BYPORT_FROM_DRIVE, 0},
      {MODE_ATA, 0x25, 0, 0, DIR_BYPORT_FROM_DRIVE, 0},
      {MODE_ATA, 0xCA, 0, 0, DIR_BYPORT_TO_DRIVE, 0},
      {MODE_ATA, 0xF1, 0, 0, DIR_BYPORT_TO_DRIVE, 0},
      {MODE_ATA, 0x92, 3, 0, DIR_BYPORT_TO_DRIVE, 0},
      {MODE_ATA, 0xFC, 0, 0, DIR_BYPORT_FROM_DRIVE, 1},
      {MODE_ATA, 0xFD, 0, 0, DIR_BYPORT_TO_DRIVE, 1},
      {MODE_SAT, 0xEC, 0, 0, DIR_BYPORT_FROM_DRIVE, 0},
      {MODE_SAT, 0xFC, 0, 0, DIR_BYPORT_FROM_DRIVE, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << int(row.mode) << " command 0x" << std::hex
                                    << int(row.command));
    // A fault left over from one row could strike the next, so each row starts with exactly one.
    machine->ClearFaults();
    sim::Fault err;
    err.type = sim::Fault::Type::AtaError;
    err.ataError = 0x04;
    machine->AddFault(err);
    std::vector<uint8_t> data(512);
    EXPECT_EQ(AtaCommandByPort(Ref(row.mode), row.command, 0, row.lba, data.data(), 1,
                               row.direction, row.features, 0xE0, 10, 1),
              row.expected);
  }
}

// Descriptor-format sense (as the SAT layers of newer systems answer) is understood.
TEST_F(AtaTransportTest, SatDriveErrorInDescriptorSense) {
  // Uses a machine, disk and handle of its own in place of those the fixture set up, and reads
  // that machine's journal.
  sim::ScopedMachine other;
  auto d = other->AddSataDisk(3, sim::DiskPorts{true, true, true});
  platform::UniqueHandle h(platform::OpenDevice(L"\\\\.\\PhysicalDrive3", GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  ASSERT_TRUE(h.Valid());
  sim::Fault err;
  err.type = sim::Fault::Type::AtaError;
  other->AddFault(err);
  uint8_t id[512];
  DeviceRef ref = MakeDeviceRef(h.Get(), MakePortType(MODE_SAT));
  EXPECT_EQ(AtaCommandByPort(ref, 0xEC, 0, 0, id, 1, DIR_BYPORT_FROM_DRIVE, 0, 0xE0, 10, 1), 0);
  auto entries = other->Journal(RequestKind::ScsiPassThrough);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_FALSE(entries[0].sense.empty());
  // 0x72 is the response code of descriptor-format sense for a current error. The top bit is not
  // part of the code, so it is masked off.
  EXPECT_EQ(entries[0].sense[0] & 0x7F, 0x72);
  // The same command now succeeds on the same handle, which ties the first failure to the injected
  // error and shows that nothing of it sticks.
  EXPECT_EQ(AtaCommandByPort(ref, 0xEC, 0, 0, id, 1, DIR_BYPORT_FROM_DRIVE, 0, 0xE0, 10, 1), 1);
}

TEST_F(AtaTransportTest, IdentifyReturnsThePage) {
  drive->SetModel("Vunko Test Model");
  // Taken after SetModel, so the expected page already holds the new model name.
  auto expected = drive->IdentifyBytes();
  for (uint8_t mode : std::initializer_list<uint8_t>{MODE_ATA, MODE_SAT}) {
    SCOPED_TRACE(int(mode));
    std::array<uint8_t, 512> page{};
    ASSERT_EQ(IdentifyByPort(Ref(mode), page.data(), 0, 0), 1);
    EXPECT_EQ(page, expected);
  }
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // IDENTIFY DEVICE as the dispatcher sends it: features 0xD0, device 0xE0.
  EXPECT_EQ(reqs[0].currentTaskFile, (std::array<uint8_t, 8>{0xD0, 1, 0, 0, 0, 0xE0, 0xEC, 0}));
  // Through SAT the features register travels in CDB byte 4 and the device register in byte 13,
  // with the same values as in the native task file.
  EXPECT_EQ(reqs[1].cdb[4], 0xD0);
  EXPECT_EQ(reqs[1].cdb[13], 0xE0);
  EXPECT_EQ(reqs[1].timeOutValue, 10u);
}

// READ/WRITE DMA EXT of the raw-sector path.
TEST_F(AtaTransportTest, DmaExtMovesSectors) {
  // The read buffer starts as zeros, so equality proves that the sectors went to the disk and came
  // back.
  std::vector<uint8_t> out = Pattern(3 * 512, 1), in(3 * 512);
  ASSERT_EQ(WriteDmaExt(disk.Get(), 100, out.data(), 3), 1);
  ASSERT_EQ(ReadDmaExt(disk.Get(), 100, in.data(), 3), 1);
  EXPECT_EQ(in, out);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ataFlags, kFlagOut | kFlag48 | kFlagDma);
  EXPECT_EQ(reqs[0].currentTaskFile[5], 0);  // device register 0
  EXPECT_EQ(reqs[1].ataFlags, kFlagIn | kFlag48 | kFlagDma);
  // A count of 0 would ask a 48-bit command for 65,536 sectors: refused, nothing sent.
  machine->ClearJournal();
  EXPECT_EQ(ReadDmaExt(disk.Get(), 0, in.data(), 0), 0);
  EXPECT_TRUE(Requests().empty());
}

// With no previous task file only the low bytes survive: features 0xABCD gives 0xCD, count 0x1234
// gives 0x34 and LBA 0xAABBCCDD gives DD CC BB. The top LBA byte 0xAA and the high word 0xFFFF are
// dropped without an error.
TEST_F(AtaTransportTest, BuildTaskFilesWithoutPrevious) {
  AtaTaskFile current;
  BuildTaskFiles(0xC8, 0xFFFF, 0xAABBCCDD, 0x1234, &current, nullptr, 0xABCD, 0xE0);
  const uint8_t expected[8] = {0xCD, 0x34, 0xDD, 0xCC, 0xBB, 0xE0, 0xC8, 0};
  EXPECT_EQ(std::memcmp(&current, expected, 8), 0);
}

}  // namespace
