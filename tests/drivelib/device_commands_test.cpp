/*
 * Runs the ATA and SCSI pass-through senders against a simulated disk and compares the requests
 * that reach it, byte by byte, with what each sender is expected to build. A test makes a
 * DeviceRef, calls a sender, then reads the recorded requests through Requests() and checks
 * registers, flags, lengths, time-outs and the data on both sides. The journal, the queued faults
 * and the sleep counter live in the simulated machine and carry over from call to call. A loop
 * therefore clears the journal before each row, and a fault has to be queued before the call it is
 * meant to hit.
 */
#include "drivelib/device_commands.h"

#include <windows.h>
// The storage structures need the Windows types first.
#include <gtest/gtest.h>
#include <ntddscsi.h>
#include <winioctl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "sim_fixture.h"

using sim::RequestKind;
using TaskFile = std::array<uint8_t, 8>;

namespace {

// The machine, the drive and the open disk handle come from SimDiskTest; this class adds a
// reference that works on one handle only and a short way to queue faults. Which handle a sender
// uses shows in its result: with the wrong one, no request reaches the disk.
class DeviceCommandTest : public SimDiskTest {
 protected:
  // A reference whose first handle is unusable: what works on it went to the second handle.
  DeviceRef SecondHandleOnly(uint8_t mode) {
    return DeviceRef{platform::kInvalidHandle, disk.Get(), MakePortType(mode), 0};
  }
  // Queues one fault that covers the next `times` requests, so it must come before the send.
  // Requests after those are answered normally, which is how the retry tests let a later attempt
  // succeed. The sense key is set only for the Sense type, where the request is answered with
  // sense data instead of being refused.
  void FailNext(uint32_t times, sim::Fault::Type type = sim::Fault::Type::FailRequest) {
    sim::Fault f;
    f.type = type;
    f.times = times;
    if (type == sim::Fault::Type::Sense) f.senseKey = 0x0B;
    machine->AddFault(f);
  }
};

// AtaCommandDev moves whole sectors through its bounce buffer and copies only the caller's
// length.
TEST_F(DeviceCommandTest, AtaCommandDevBounceBuffer) {
  drive->vendorReadData = Pattern(1024, 0x21);
  for (uint8_t mode : {MODE_ATA, MODE_SAT}) {
    SCOPED_TRACE(int(mode));
    machine->ClearJournal();
    DeviceRef ref = Ref(mode);
    // The buffer is larger than the 10 bytes asked for, and its filler shows any overrun. The
    // request itself carries one whole sector of 512 bytes; 10 bytes of it are copied out and the
    // other 54 bytes here must still be 0xEE.
    std::vector<uint8_t> in(64, 0xEE);
    ASSERT_EQ(AtaCommandDev(&ref, 0xFC, 0, 0, in.data(), 10, DIR_DEV_FROM_DRIVE, 0xD0, 0xE0, 10, 1),
              1);
    std::vector<uint8_t> want(64, 0xEE);
    std::copy_n(Pattern(1024, 0x21).begin(), 10, want.begin());
    EXPECT_EQ(in, want);

    // 600 bytes need two sectors, so 1024 bytes travel. The drive must see the 600 bytes followed
    // by 424 zeros, not leftovers from the bounce buffer.
    std::vector<uint8_t> out = Pattern(600, 0x44);
    ASSERT_EQ(AtaCommandDev(&ref, 0xFD, 0, 0, out.data(), 600, DIR_DEV_TO_DRIVE, 0xD0, 0xE0, 10, 1),
              1);
    std::vector<uint8_t> sent = out;
    sent.resize(1024, 0);
    EXPECT_EQ(drive->vendorCommands.back().data, sent);

    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].count, 1);
    EXPECT_EQ(reqs[0].dataTransferLength, 512u);
    EXPECT_EQ(reqs[1].count, 2);
  }
}

// AtaCommandDev sends on the reference's first handle.
TEST_F(DeviceCommandTest, AtaCommandDevUsesTheFirstHandle) {
  std::vector<uint8_t> data(512);
  DeviceRef first{disk.Get(), platform::kInvalidHandle, MakePortType(MODE_SAT), 0};
  EXPECT_EQ(
      AtaCommandDev(&first, 0xFC, 0, 0, data.data(), 512, DIR_DEV_FROM_DRIVE, 0xD0, 0xE0, 10, 1),
      1);
  // The mirror image of the call above: the disk is reachable only through the second handle, so a
  // sender that fell back to it would return 1 here.
  DeviceRef second = SecondHandleOnly(MODE_ATA);
  EXPECT_EQ(
      AtaCommandDev(&second, 0xFC, 0, 0, data.data(), 512, DIR_DEV_FROM_DRIVE, 0xD0, 0xE0, 10, 1),
      0);
}

// A length whose sector count does not fit 16 bits is refused before anything is sent.
TEST_F(DeviceCommandTest, AtaCommandDevRefusesCountAbove16Bits) {
  DeviceRef ref = Ref(MODE_SAT);
  // The buffer really has the oversized length, so the test stays within its own memory even if a
  // sender reads the data before it checks the length.
  std::vector<uint8_t> big(kAtaCommandDevMaxLength + 1);
  EXPECT_EQ(AtaCommandDev(&ref, 0xFD, 0, 0, big.data(), kAtaCommandDevMaxLength + 1,
                          DIR_DEV_TO_DRIVE, 0xD0, 0xE0, 10, 1),
            0);
  EXPECT_EQ(AtaCommandDev2(&ref, 0xFC, 0, 0, big.data(), kAtaCommandDevMaxLength + 1,
                           DIR_BYPORT_FROM_DRIVE, 0xD0, 0xE0, 10, 1),
            0);
  EXPECT_TRUE(Requests().empty());
}

// The two direction conventions side by side, and every register byte of a 48-bit command:
// LBA 47:32 rides in CDB bytes 9 and 11 and LBA 31:24 in byte 7 of ATA PASS-THROUGH(16), and
// in the previous task file of the native request.
TEST_F(DeviceCommandTest, TransportDirectionConventionsAndHighLba) {
  using Send = std::function<int(DevHandle, uint8_t, void*, uint8_t)>;
  // Adapts the four senders to one signature with fixed arguments: LBA 0xBEEF above 0x12345678,
  // two sectors, features 0x0A0B, device 0xE0. The bytes of these values all differ, so two
  // registers swapped by mistake cannot cancel out in the comparisons below.
  auto dev = [](auto f) -> Send {
    return [f](DevHandle h, uint8_t command, void* data, uint8_t direction) {
      return f(h, command, 0xBEEF, 0x12345678, data, 2, direction, 0x0A0B, 0xE0, 10, 1);
    };
  };
  // The senders ending in Dev read on direction 1 and write on 0 or 2. The other two read on 2 and
  // write on 1, so the same number means opposite transfers. `native` selects whether the task
  // files or the CDB are checked.
  struct Row {
    const char* what;
    Send send;
    bool native;
    uint8_t direction;
    bool fromDrive;
  } rows[] = {
      {"AtaPtCommandDev 1", dev(AtaPtCommandDev), true, 1, true},
      {"AtaPtCommandDev 0", dev(AtaPtCommandDev), true, 0, false},
      {"AtaPtCommandDev 2", dev(AtaPtCommandDev), true, 2, false},
      {"AtaPtCommand 2", dev(AtaPtCommand), true, 2, true},
      {"AtaPtCommand 1", dev(AtaPtCommand), true, 1, false},
      {"SatCommandDev 1", dev(SatCommandDev), false, 1, true},
      {"SatCommandDev 0", dev(SatCommandDev), false, 0, false},
      {"SatCommandDev 2", dev(SatCommandDev), false, 2, false},
      {"SatCommand 2", dev(SatCommand), false, 2, true},
      {"SatCommand 1", dev(SatCommand), false, 1, false},
  };
  drive->vendorReadData = Pattern(1024, 0x61);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    machine->ClearJournal();
    // On a read, the 0x77 filler must be replaced by the drive's pattern, so a sender that returns
    // 1 without copying is noticed. On a write, the same filler is the data the drive must have
    // received.
    std::vector<uint8_t> data(1024, 0x77);
    const uint8_t command = row.fromDrive ? 0xFC : 0xFD;
    EXPECT_EQ(row.send(disk.Get(), command, data.data(), row.direction), 1);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const sim::JournalEntry& e = reqs[0];
    if (row.native) {
      // 0x08 is the 48-bit flag, with 0x02 for data in or 0x04 for data out. The 0x01 ready flag
      // is absent here, unlike in the buffered senders' data transfers tested further down.
      EXPECT_EQ(e.ataFlags, row.fromDrive ? 0x0A : 0x0C);
      // The byte order is features, count, LBA low, mid, high, device, command, reserved. Of
      // 0x12345678 the current file takes 78 56 34; the remaining 12 moves to the previous file,
      // followed by EF BE from the high part. Features 0x0A0B splits the same way, 0B here and 0A
      // there.
      EXPECT_EQ(e.currentTaskFile, (TaskFile{0x0B, 0x02, 0x78, 0x56, 0x34, 0xE0, command, 0}));
      EXPECT_EQ(e.previousTaskFile, (TaskFile{0x0A, 0x00, 0x12, 0xEF, 0xBE, 0, 0, 0}));
    } else {
      // The protocol sits above the lowest bit, which marks a 48-bit command: 4 gives 4 << 1 | 1 =
      // 0x09 for a read, and 5 gives 0x0B for a write. The next CDB byte differs only in the
      // direction bit 0x08, 0x0E against 0x06.
      const uint8_t protocol = row.fromDrive ? 4 : 5;
      const std::vector<uint8_t> cdb = {0x85,
                                        static_cast<uint8_t>(protocol << 1 | 1),
                                        static_cast<uint8_t>(row.fromDrive ? 0x0E : 0x06),
                                        0x0A,
                                        0x0B,
                                        0x00,
                                        0x02,
                                        0x12,
                                        0x78,
                                        0xEF,
                                        0x56,
                                        0xBE,
                                        0x34,
                                        0xE0,
                                        command,
                                        0x00};
      EXPECT_EQ(e.cdb, cdb);
    }
    EXPECT_EQ(e.lba, 0xBEEF12345678ull);
    if (row.fromDrive)
      EXPECT_EQ(data, Pattern(1024, 0x61));
    else
      EXPECT_EQ(drive->vendorCommands.back().data, data);
  }
}

// AtaCommandDev and AtaCommandDev2 pick the transport by mode and keep their own directions.
TEST_F(DeviceCommandTest, BounceSendersDirections) {
  struct Row {
    bool second;  // AtaCommandDev2
    uint8_t mode, direction;
    bool fromDrive;
  } rows[] = {
      {false, MODE_ATA, 1, true},  {false, MODE_ATA, 0, false}, {false, MODE_SAT, 1, true},
      {false, MODE_SAT, 0, false}, {true, MODE_ATA, 2, true},   {true, MODE_ATA, 1, false},
      {true, MODE_SAT, 2, true},   {true, MODE_SAT, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.second ? "AtaCommandDev2" : "AtaCommandDev") << " mode "
                                    << int(row.mode) << " direction " << int(row.direction));
    machine->ClearJournal();
    DeviceRef ref = Ref(row.mode);
    std::vector<uint8_t> data(512);
    const uint8_t command = row.fromDrive ? 0xFC : 0xFD;
    auto send = row.second ? AtaCommandDev2 : AtaCommandDev;
    // The high LBA part 0x50 lands above bit 32 and the low part is 7, which together make the
    // 0x005000000007 checked below. A sender that dropped or swapped the parts would give another
    // number.
    EXPECT_EQ(send(&ref, command, 0x50, 7, data.data(), 512, row.direction, 0xD0, 0xE0, 30, 1), 1);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, row.mode == MODE_ATA ? RequestKind::AtaPassThroughDirect
                                                 : RequestKind::ScsiPassThrough);
    EXPECT_EQ(reqs[0].command, command);
    EXPECT_EQ(reqs[0].lba, 0x005000000007ull);
  }
}

// The buffered native senders: flags by sender, data or not and DMA command, sent on the
// second handle with the data behind the structure.
TEST_F(DeviceCommandTest, BufferedNativeSenderFlags) {
  // The enumerators are unscoped, so the table can name them directly and the trace message can
  // print them as numbers.
  enum Sender { In, Out, In48, Out48 };
  struct Row {
    Sender sender;
    uint8_t command, features;
    uint8_t count;
    int32_t length;
    // The value is a sum of bits: 0x01 ready, 0x02 data in, 0x04 data out, 0x08 for the 48-bit
    // senders and 0x10 for DMA. Command 0xC8 thus gives 1 + 2 + 0x10 = 0x13, and 0x25 from the
    // 48-bit sender gives 0x1B. Without data only the 48-bit bit is left: 0x00 or 0x08.
    uint16_t flags;
  } rows[] = {
      {In, 0xEC, 0, 1, 512, 0x03},    {In, 0x86, 0, 1, 512, 0x13},   {In, 0xC8, 0, 1, 512, 0x13},
      {In, 0xEC, 0, 0, 0, 0x00},      {Out, 0x88, 0, 1, 512, 0x15},  {Out, 0xCA, 0, 1, 512, 0x15},
      {Out, 0xF1, 0, 1, 512, 0x05},   {In48, 0x25, 0, 1, 512, 0x1B}, {In48, 0x47, 0, 1, 512, 0x1B},
      {In48, 0x24, 0, 1, 512, 0x0B},  {In48, 0xEA, 0, 0, 0, 0x08},   {Out48, 0x35, 0, 1, 512, 0x1D},
      {Out48, 0x34, 0, 1, 512, 0x0D}, {Out48, 0xEA, 0, 0, 0, 0x08},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "sender " << row.sender << " command 0x" << std::hex << int(row.command));
    machine->ClearJournal();
    DeviceRef ref = SecondHandleOnly(MODE_ATA);
    // Built anew for each row because the senders write the returned registers back into the task
    // file; a reused one would send the last status as its command.
    AtaTaskFile current{row.features, row.count, 0, 0, 0, 0xE0, row.command, 0};
    AtaTaskFile previous{};
    std::vector<uint8_t> data(512, 0x5C);
    switch (row.sender) {
      case In:
        AtaPtIn(&ref, &current, data.data(), row.length, 10);
        break;
      case Out:
        AtaPtOut(&ref, &current, data.data(), row.length, 10);
        break;
      case In48:
        AtaPtIn48(&ref, &current, &previous, data.data(), row.length, 10);
        break;
      case Out48:
        AtaPtOut48(&ref, &current, &previous, data.data(), row.length, 10);
        break;
    }
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const sim::JournalEntry& e = reqs[0];
    EXPECT_EQ(e.kind, RequestKind::AtaPassThrough);
    EXPECT_EQ(e.controlCode, 0x4D02Cu);
    // The length field covers the structure alone, while the input size further down also counts
    // the data area, for reads as well as writes. With no data the two sizes are equal.
    EXPECT_EQ(e.length, sizeof(ATA_PASS_THROUGH_EX));
    EXPECT_EQ(e.ataFlags, row.flags);
    EXPECT_EQ(e.dataTransferLength, static_cast<uint32_t>(row.length));
    EXPECT_EQ(e.inSize, sizeof(ATA_PASS_THROUGH_EX) + row.length);
    EXPECT_EQ(e.command, row.command);
  }
}

// One reference serves all steps in turn: success, bad length, drive error, refused request. The
// result alone does not separate a bad length from a refused request, since both give -1; the
// length case also sets errno.
TEST_F(DeviceCommandTest, BufferedNativeSenderResults) {
  DeviceRef ref = SecondHandleOnly(MODE_ATA);
  // IDENTIFY DEVICE: data and status back.
  AtaTaskFile identify{0, 1, 0, 0, 0, 0xE0, 0xEC, 0};
  std::vector<uint8_t> page(512);
  ASSERT_EQ(AtaPtIn(&ref, &identify, page.data(), 512, 10), 1);
  auto want = drive->IdentifyBytes();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), page.begin()));
  EXPECT_EQ(identify.command, 0x50) << "status returned in the command byte";

  // Data out reaches the drive.
  AtaTaskFile write{0, 1, 9, 0, 0, 0x40, 0x35, 0}, high{};
  // The third task file byte is the low LBA byte, 9, which is why sector 9 is read back from the
  // drive.
  std::vector<uint8_t> sector = Pattern(512, 3);
  ASSERT_EQ(AtaPtOut48(&ref, &write, &high, sector.data(), 512, 10), 1);
  auto stored = drive->Sector(9);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), sector.begin()));

  // Lengths outside 0 to 0x10000: errno EINVAL, nothing sent.
  machine->ClearJournal();
  // These are the first values outside the range on either side. errno is reset in each round, so
  // the EINVAL of the first round cannot satisfy the check of the second.
  for (int32_t length : {0x10001, -1}) {
    errno = 0;
    AtaTaskFile t{0, 1, 0, 0, 0, 0xE0, 0xEC, 0};
    EXPECT_EQ(AtaPtIn(&ref, &t, page.data(), length, 10), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(Requests().empty());

  // ERR in the status: 0; READ DMA EXT ending with UNC: -3 from the 48-bit data-in sender.
  struct Row {
    uint8_t command, ataError;
    // The second and third rows each change one thing from the first, the error bit or the
    // command. Both must fall back to 0, so -3 needs the DMA read and the UNC bit together.
    int expected;
  } rows[] = {{0x25, 0x40, -3}, {0x25, 0x04, 0}, {0x24, 0x40, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(row.command) << " " << int(row.ataError));
    sim::Fault f;
    f.type = sim::Fault::Type::AtaError;
    f.ataError = row.ataError;
    machine->AddFault(f);
    AtaTaskFile t{0, 1, 0, 0, 0, 0x40, row.command, 0}, p{};
    EXPECT_EQ(AtaPtIn48(&ref, &t, &p, page.data(), 512, 10), row.expected);
    EXPECT_EQ(t.features, row.ataError) << "the error register comes back";
  }
  // A refused request: -1.
  FailNext(1);
  AtaTaskFile t{0, 1, 0, 0, 0, 0xE0, 0xEC, 0};
  EXPECT_EQ(AtaPtIn(&ref, &t, page.data(), 512, 10), -1);
}

// The native translation of ATA PASS-THROUGH CDBs into task files.
TEST_F(DeviceCommandTest, CdbToAtaPtTranslation) {
  struct Row {
    const char* what;
    std::vector<uint8_t> cdb;
    bool ext48, fromDrive;
    // In the 16-byte row the CDB holds high and low bytes in pairs: 01 02 for the features, 00 01
    // for the count, then 12 78, 9A 56 and BC 34 for the LBA. The first of each pair goes to the
    // previous file, the second to the current one. Device and command are repeated in the
    // previous file, which AtaPtCommandDev leaves at zero. The 12-byte rows have no high bytes, so
    // their previous file stays all zero.
    TaskFile current, previous;
    uint16_t flags;
  } rows[] = {
      {"16 bytes, features 0x0102",
       {0x85, 0x09, 0x0E, 0x01, 0x02, 0x00, 0x01, 0x12, 0x78, 0x9A, 0x56, 0xBC, 0x34, 0xE0, 0x24,
        0},
       true,
       true,
       {0x02, 0x01, 0x78, 0x56, 0x34, 0xE0, 0x24, 0},
       {0x01, 0x00, 0x12, 0x9A, 0xBC, 0xE0, 0x24, 0},
       0x0B},
      {"12 bytes IDENTIFY",
       {0xA1, 0x08, 0x0E, 0x00, 0x01, 0, 0, 0, 0xE0, 0xEC, 0, 0},
       false,
       true,
       {0x00, 0x01, 0, 0, 0, 0xE0, 0xEC, 0},
       {},
       0x03},
      {"12 bytes vendor sector write 0x88",
       {0xA1, 0x0A, 0x06, 0x11, 0x01, 0x22, 0x33, 0x44, 0xE0, 0x88, 0, 0},
       false,
       false,
       {0x11, 0x01, 0x22, 0x33, 0x44, 0xE0, 0x88, 0},
       {},
       0x15},
      {"12 bytes vendor sector read 0x86",
       {0xA1, 0x08, 0x0E, 0x11, 0x01, 0x22, 0x33, 0x44, 0xE0, 0x86, 0, 0},
       false,
       true,
       {0x11, 0x01, 0x22, 0x33, 0x44, 0xE0, 0x86, 0},
       {},
       0x13},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    machine->ClearJournal();
    DeviceRef ref = SecondHandleOnly(MODE_ATA);
    std::vector<uint8_t> data(512);
    // The rows go through SendCdbDev, so the 30-second time-out checked below is the one it passes
    // on. Its result is ignored and only the first request is examined, so a row still holds if
    // the drive refuses the command and the sender tries again.
    SendCdbDev(&ref, row.fromDrive, row.cdb.data(), static_cast<uint8_t>(row.cdb.size()),
               data.data(), 512, row.ext48);
    auto reqs = Requests();
    ASSERT_FALSE(reqs.empty());
    const sim::JournalEntry& e = reqs[0];
    EXPECT_EQ(e.kind, RequestKind::AtaPassThrough);
    EXPECT_EQ(e.currentTaskFile, row.current);
    EXPECT_EQ(e.previousTaskFile, row.previous);
    EXPECT_EQ(e.ataFlags, row.flags);
    EXPECT_EQ(e.timeOutValue, 30u);
  }
  // Results of the translation: 1, -2 for an error status, -1 for a refused request.
  DeviceRef ref = SecondHandleOnly(MODE_ATA);
  const uint8_t identify[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0, 0, 0, 0xE0, 0xEC, 0, 0};
  std::vector<uint8_t> page(512);
  EXPECT_EQ(CdbToAtaPt(&ref, 1, identify, 12, page.data(), 512, 0, 10), 1);
  // The translation reports a drive error as -2, whereas the buffered senders give 0 or -3 for it.
  // Callers cannot treat the two sets of results alike.
  FailNext(1, sim::Fault::Type::AtaError);
  EXPECT_EQ(CdbToAtaPt(&ref, 1, identify, 12, page.data(), 512, 0, 10), -2);
  FailNext(1);
  EXPECT_EQ(CdbToAtaPt(&ref, 1, identify, 12, page.data(), 512, 0, 10), -1);
  // An answer later than the time-out counts as failed (0), one just in time as given.
  for (uint32_t late : {11u, 10u}) {
    SCOPED_TRACE(late);
    sim::Fault slow;
    slow.type = sim::Fault::Type::SlowAnswer;
    slow.seconds = late;
    machine->AddFault(slow);
    EXPECT_EQ(CdbToAtaPt(&ref, 1, identify, 12, page.data(), 512, 0, 10), late > 10 ? 0 : 1);
  }
}

// SendCdbDev makes four attempts on the second handle with 500 ms after each failed one.
TEST_F(DeviceCommandTest, SendCdbDevRetries) {
  const uint8_t identify[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0, 0, 0, 0xE0, 0xEC, 0, 0};
  struct Row {
    uint8_t mode;
    uint32_t failures;
    int expected;
    size_t attempts;
  } rows[] = {
      {MODE_SAT, 4, 0, 4},
      {MODE_ATA, 4, 0, 4},
      {MODE_SAT, 2, 1, 3},
      {MODE_ATA, 0, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << int(row.mode) << ", " << row.failures << " failures");
    machine->ClearJournal();
    // Faults left over from the previous row would otherwise be added to this row's failures and
    // change its number of attempts.
    machine->ClearFaults();
    uint64_t slept = machine->SleptMilliseconds();
    if (row.failures) FailNext(row.failures);
    DeviceRef ref = SecondHandleOnly(row.mode);
    std::vector<uint8_t> page(512);
    EXPECT_EQ(SendCdbDev(&ref, 1, identify, 12, page.data(), 512, 0), row.expected);
    auto reqs = Requests();
    EXPECT_EQ(reqs.size(), row.attempts);
    // The sleep counter only grows, so the difference is taken. Two failures give 1000 ms before
    // the third attempt succeeds; four give 2000 ms, which means that the last failed attempt is
    // followed by a pause too.
    EXPECT_EQ(machine->SleptMilliseconds() - slept, 500u * row.failures);
    for (const auto& e : reqs) EXPECT_EQ(e.timeOutValue, 30u);
  }
}

// SendCdbDevAlt sends one direct request on the first handle and leaves the handle open.
TEST_F(DeviceCommandTest, SendCdbDevAltKeepsTheCallersHandle) {
  const uint8_t identify[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0, 0, 0, 0xE0, 0xEC, 0, 0};
  int open = machine->OpenHandles();
  DeviceRef ref = Ref(MODE_SAT);
  std::vector<uint8_t> page(512);
  ASSERT_EQ(SendCdbDevAlt(&ref, 1, identify, 12, page.data(), 512, 0), 1);
  EXPECT_EQ(machine->OpenHandles(), open);
  auto want = drive->IdentifyBytes();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), page.begin()));
  std::vector<uint8_t> password(512);
  const uint8_t setPassword[12] = {0xA1, 0x0A, 0x06, 0, 1, 0, 0, 0, 0xE0, 0xF1, 0, 0};
  ASSERT_EQ(SendCdbDevAlt(&ref, 0, setPassword, 12, password.data(), 512, 0), 1);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].kind, RequestKind::ScsiPassThroughDirect);
  // The sender has no time-out parameter. The IDENTIFY read goes out with 300 seconds and the
  // password write with 10, so a change to either is visible only here.
  EXPECT_EQ(reqs[0].timeOutValue, 300u);
  EXPECT_EQ(reqs[1].timeOutValue, 10u);
  EXPECT_EQ(reqs[0].senseInfoLength, 0);
  // The handle still works.
  EXPECT_EQ(SendCdbDevAlt(&ref, 1, identify, 12, page.data(), 512, 0), 1);

  // Without a first handle nothing is sent.
  machine->ClearJournal();
  DeviceRef none = SecondHandleOnly(MODE_SAT);
  EXPECT_EQ(SendCdbDevAlt(&none, 1, identify, 12, page.data(), 512, 0), 0);
  EXPECT_TRUE(Requests().empty());

  // MODE_ATA: up to four native attempts with 10 seconds, no pauses.
  FailNext(4);
  DeviceRef native = Ref(MODE_ATA);
  uint64_t slept = machine->SleptMilliseconds();
  // The four queued faults are just enough to fail every attempt. A fifth attempt would get a
  // normal answer, and both the result and the request count would show it. The journal is still
  // empty from the check above, so all the counted requests belong to this call.
  EXPECT_EQ(SendCdbDevAlt(&native, 1, identify, 12, page.data(), 512, 0), 0);
  reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].timeOutValue, 10u);
  EXPECT_EQ(machine->SleptMilliseconds(), slept);
}

// The closing direct senders take the handle over and close it after their one request; a
// one-byte transfer travels as two bytes; an answer other than GOOD fails in both directions.
TEST_F(DeviceCommandTest, ClosingDirectSenders) {
  const uint8_t identify[12] = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0, 0, 0, 0xE0, 0xEC, 0, 0};
  // Each call needs a newly opened handle, because the sender consumes the one it is given.
  // Passing the fixture's own handle would close it under the rest of the test.
  auto openDisk = [] {
    return platform::UniqueHandle{
        platform::OpenDevice(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)};
  };
  // Taken as the baseline because the fixture keeps its own handle open, so the count does not
  // return to zero.
  int open = machine->OpenHandles();
  std::vector<uint8_t> page(512);
  uint32_t returned = 0;
  ASSERT_EQ(ScsiPtDirectInClose(openDisk(), identify, 12, page.data(), 512, &returned, 10), 1);
  EXPECT_EQ(returned, 512u);
  EXPECT_EQ(machine->OpenHandles(), open);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].kind, RequestKind::ScsiPassThroughDirect);
  EXPECT_EQ(reqs[0].raw[offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId)], 1);
  EXPECT_EQ(reqs[0].dataIn, 1);

  machine->ClearJournal();
  uint8_t one = 0x5A;
  // The result is not checked: the CDB is still the IDENTIFY read although the data goes out, so
  // only the recorded transfer length matters here.
  ScsiPtDirectOutClose(openDisk(), identify, 12, &one, 1, &returned, 10);
  reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dataTransferLength, 2u);

  FailNext(1, sim::Fault::Type::Sense);
  EXPECT_EQ(ScsiPtDirectInClose(openDisk(), identify, 12, page.data(), 512, &returned, 10), 0);
  FailNext(1, sim::Fault::Type::Sense);
  EXPECT_EQ(ScsiPtDirectOutClose(openDisk(), identify, 12, page.data(), 512, &returned, 10), 0);
  // Compared again after the two failed calls, since the handle must be closed on the failure path
  // as well.
  EXPECT_EQ(machine->OpenHandles(), open);
}

}  // namespace
