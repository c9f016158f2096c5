/*
 * Drives the library's vendor requests against simulated disks and checks both what reached the
 * disk and what came back to the caller. An exchange has two halves: a write that carries a header
 * sector and any data for the drive, then a read that brings back any data and, last, a status
 * sector. A direct command is a single opcode with a code and no header. Each drive-side answer
 * has to be set before the call; afterwards the journal and the vendor object show what was sent.
 * Both can hold entries from earlier passes, so loops clear the journal or compare sizes. Output
 * buffers are mostly filled with 0xEE first, which makes a stray write visible.
 */
#include "drivelib/vendor_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "vendor_fixture.h"

using sim::RequestKind;

namespace {

// The builders place these five bytes at header bytes 1 to 5. withP5 below spells out the same 1
// to 5 by hand, so a change here has to be made there too.
constexpr uint8_t kP5[5] = {1, 2, 3, 4, 5};

class VendorRequestTest : public VendorDriveTest {};

// The LBA 47:32 code, LBA 31:0, command and count of a vendor opcode as the drive decoded it.
uint16_t CodeOf(const sim::JournalEntry& e) { return static_cast<uint16_t>(e.lba >> 32); }
// The cast drops the code in bits 47:32. What remains is the tag for an exchange, and a fixed or
// caller-given value for a direct command.
uint32_t LowOf(const sim::JournalEntry& e) { return static_cast<uint32_t>(e.lba); }

// Both halves of an exchange carry code 0x0050 and one tag, with features 0xD0 and device 0xE0;
// over SAT the code rides in CDB bytes 9 and 11, the tag in bytes 8, 10, 12 and 7.
TEST_F(VendorRequestTest, ExchangeSectorCountsPerKind) {
  struct Row {
    const char* what;
    uint8_t kind, subcode;
    // Bytes of data without the header or status sector. 1000 and 600 are deliberately no
    // multiples of 512, so that rounding up to whole sectors is tested.
    uint32_t length;
    // The header adds one sector to the write half and the status adds one to the read half; data
    // adds to one side only. 1000 bytes from the drive are 2 sectors, so the read counts 3 and the
    // write 1. 600 bytes to the drive are also 2 sectors, so the write counts 3 and the read 1.
    uint16_t writeSectors, readSectors;
  } rows[] = {
      {"kind 2, 1000 bytes", kVendorKindFromDrive, 0x21, 1000, 1, 3},
      {"kind 2, no data", kVendorKindFromDrive, 0x21, 0, 1, 1},
      {"kind 1, 600 bytes", kVendorKindToDrive, 0x16, 600, 3, 1},
      {"kind 1, no data", kVendorKindToDrive, 0x16, 0, 1, 1},
  };
  // The answer fills both data sectors, 24 bytes more than the 1000 asked for, so a copy of whole
  // sectors into the caller's buffer would show.
  vendor->answers[0x21] = Pattern(1024, 0x31);
  for (uint8_t mode : {MODE_ATA, MODE_SAT}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.what << ", mode " << int(mode));
      machine->ClearJournal();
      VendorRequest request;
      request.kind = row.kind;
      request.header[0] = row.subcode;
      // A byte far from the subcode shows that the header travels as a whole. The check further
      // down expects zeros from byte 24 on.
      request.header[23] = 0x99;
      std::vector<uint8_t> data = row.kind == kVendorKindToDrive ? Pattern(row.length, 0x50)
                                                                 : std::vector<uint8_t>(1024, 0xEE);
      std::vector<uint8_t> status(512, 0xEE);
      ASSERT_EQ(VendorRequestExchange(Ref(mode), request, data.data(), row.length, status.data()),
                1);

      auto reqs = VendorRequests();
      // An assertion that stops the test, since the next line indexes both entries.
      ASSERT_EQ(reqs.size(), 2u);
      const sim::JournalEntry &write = reqs[0], &read = reqs[1];
      EXPECT_EQ(write.command, 0xFD);
      EXPECT_EQ(read.command, 0xFC);
      EXPECT_EQ(write.count, row.writeSectors);
      EXPECT_EQ(read.count, row.readSectors);
      for (const sim::JournalEntry* e : {&write, &read}) {
        EXPECT_EQ(CodeOf(*e), 0x0050);
        EXPECT_EQ(e->features, 0xD0);
        EXPECT_EQ(e->device, 0xE0);
        if (mode == MODE_SAT) {
          ASSERT_EQ(e->cdb.size(), 16u);
          // Exchanges wait up to 30 seconds over SAT; the direct commands in DirectCommands below
          // are expected with 10.
          EXPECT_EQ(e->timeOutValue, 30u);
          EXPECT_EQ(e->cdb[9], 0x50) << "LBA 39:32";
          EXPECT_EQ(e->cdb[11], 0x00) << "LBA 47:40";
          EXPECT_EQ(e->cdb[7], static_cast<uint8_t>(LowOf(*e) >> 24)) << "LBA 31:24";
        }
      }
      EXPECT_EQ(LowOf(read), LowOf(write)) << "the read half repeats the tag";
      // The tag fits 15 bits, so LBA 31:16 stays zero. The status check below relies on this, as
      // it rebuilds the tag from two bytes only.
      EXPECT_LE(LowOf(write), 32767u);

      const sim::VendorExchange& x = vendor->exchanges.back();
      EXPECT_EQ(x.header[0], row.subcode);
      EXPECT_EQ(x.header[23], 0x99);
      EXPECT_TRUE(std::all_of(x.header.begin() + 24, x.header.end(), [](uint8_t b) { return !b; }));
      if (row.kind == kVendorKindToDrive) {
        std::vector<uint8_t> sent = data;
        // For 600 bytes, (600 + 511) / 512 * 512 gives 1024, so 424 zero bytes follow the data.
        // For length 0 it gives 0, and the drive must have received no data at all.
        sent.resize((row.length + 511) / 512 * 512, 0);  // zero-padded to whole sectors
        EXPECT_EQ(x.data, sent);
      } else {
        // The data sectors come back; the caller's buffer takes only the length it gave.
        std::vector<uint8_t> want = Pattern(1024, 0x31);
        // With length 1000 the bytes 1000 to 1023 keep 0xEE; with length 0 the whole buffer does.
        std::fill(want.begin() + row.length, want.end(), 0xEE);
        EXPECT_EQ(data, want);
      }
      // The status sector is the answer's last sector.
      EXPECT_EQ(std::memcmp(status.data(), "VSTS", 4), 0);
      // The drive echoes the tag in status bytes 4 and 5, low byte first, which ties this status
      // sector to the write half just sent.
      EXPECT_EQ(status[4] | (status[5] << 8), static_cast<int>(LowOf(write)));
      EXPECT_EQ(status[8], row.subcode);
    }
  }
}

// Each builder's header bytes, kind and sector counts, as the drive received them.
TEST_F(VendorRequestTest, BuilderHeaders) {
  // Every array has a different starting value, so a builder that passes on the wrong block gives
  // a header that does not match. One loop fills all four, with guards for the three that are
  // shorter than 18.
  uint8_t p16[16], p12[12], p18[18], p7[7];
  for (int i = 0; i < 18; ++i) {
    if (i < 16) p16[i] = static_cast<uint8_t>(0x60 + i);
    if (i < 12) p12[i] = static_cast<uint8_t>(0x70 + i);
    p18[i] = static_cast<uint8_t>(0x80 + i);
    if (i < 7) p7[i] = static_cast<uint8_t>(0x90 + i);
  }
  std::vector<uint8_t> data(1024, 0x5A), out(1024), status(512);
  using H = std::vector<uint8_t>;
  // Builds the common start of a header: the subcode at byte 0, the kP5 values at 1 to 5, then the
  // remaining fields from byte 6.
  auto withP5 = [](uint8_t subcode, H rest = {}) {
    H h = {subcode, 1, 2, 3, 4, 5};
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  };
  // Appends a raw block. After withP5 the block begins at byte 6, so the 16 bytes of ReadAu end at
  // byte 21.
  auto cat = [](H a, const uint8_t* p, size_t n) {
    a.insert(a.end(), p, p + n);
    return a;
  };
  struct Row {
    const char* what;
    // The builders differ in their parameters, so each row wraps its call. The lambdas capture the
    // local arrays and buffers by reference and must not outlive this test.
    std::function<int(DeviceRef)> call;
    // Values of 16 and 32 bits stand low byte first. Header order is not always argument order:
    // Sub14 and Sub15 put their second argument, 0x2222, at bytes 4 and 5 and the first, 0x1111,
    // at 6 and 7.
    H header;  // the first bytes; the rest of the sector is zero
    uint16_t writeSectors, readSectors;
  } rows[] = {
      {"QueryFlashId",
       [&](DeviceRef d) { return QueryFlashId(d, out.data(), 1024, status.data()); },
       {0x01},
       1,
       3},
      {"ReadAu", [&](DeviceRef d) { return ReadAu(d, out.data(), 512, kP5, p16, status.data()); },
       cat(withP5(0x03), p16, 16), 1, 2},
      {"ReadAu12",
       [&](DeviceRef d) { return ReadAu12(d, out.data(), 512, kP5, p12, status.data()); },
       cat(withP5(0x03), p12, 12), 1, 2},
      {"QueryFlashParam",
       [&](DeviceRef d) { return QueryFlashParam(d, out.data(), 100, status.data()); },
       {0x05},
       1,
       2},
      {"WriteCode",
       [&](DeviceRef d) {
         // The value 0x11223344 goes to bytes 4 to 7 as 44 33 22 11, while 0x0A and 0x0B, on
         // either side of the status argument, land in bytes 1 and 2. 700 bytes take 2 sectors, 3
         // with the header.
         return WriteCode(d, 0x11223344, data.data(), 700, 0x0A, status.data(), 0x0B);
       },
       {0x20, 0x0A, 0x0B, 0x00, 0x44, 0x33, 0x22, 0x11},
       3,
       1},
      {"QueryUpdateStatus",
       [&](DeviceRef d) { return QueryUpdateStatus(d, out.data(), 512, 0x7E); },
       {0x23, 0x7E},
       1,
       2},
      {"Sub02",
       [&](DeviceRef d) { return VendorRequestSub02(d, kP5, 0x1234, 0x5678, 0x9A, status.data()); },
       withP5(0x02, {0x34, 0x12, 0x78, 0x56, 0x9A}), 1, 1},
      {"Sub04",
       [&](DeviceRef d) {
         return VendorRequestSub04(d, data.data(), 512, kP5, p18, status.data());
       },
       cat(withP5(0x04), p18, 18), 2, 1},
      {"Sub06 without data",
       [&](DeviceRef d) {
         // Two sectors are expected even with a null pointer and length 0: this builder still
         // sends one data sector after the header. A bare exchange of kind 1 without data writes
         // the header alone. The 1024-byte row below gives 1 + 2 = 3.
         return VendorRequestSub06(d, kP5, 0x1111, 0x2222, 0x3333, 0x44, nullptr, 0, status.data());
       },
       withP5(0x06, {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44}), 2, 1},
      {"Sub06 with data",
       [&](DeviceRef d) {
         return VendorRequestSub06(d, kP5, 1, 2, 3, 4, data.data(), 1024, status.data());
       },
       withP5(0x06, {1, 0, 2, 0, 3, 0, 4}), 3, 1},
      {"Sub07",
       [&](DeviceRef d) {
         return VendorRequestSub07(d, kP5, 0x0102, 0x0304, 0x0506, 0x07, 0x08, status.data());
       },
       withP5(0x07, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x07, 0x08}), 1, 1},
      {"Sub0C", [&](DeviceRef d) { return VendorRequestSub0C(d, kP5, p7, status.data()); },
       cat(withP5(0x0C), p7, 7), 1, 1},
      {"Sub0D",
       [&](DeviceRef d) { return VendorRequestSub0D(d, 0x42, out.data()); },
       {0x0D, 0x42},
       1,
       2},
      {"Sub0D4",
       [&](DeviceRef d) { return VendorRequestSub0D4(d, out.data()); },
       {0x0D, 0x00},
       1,
       2},
      {"Sub0E", [&](DeviceRef d) { return VendorRequestSub0E(d, status.data()); }, {0x0E}, 1, 1},
      {"Sub0F",
       [&](DeviceRef d) {
         // The last number, 0x33, comes first in the header, at byte 1; 0xBEEF follows at bytes 2
         // and 3 as EF BE.
         return VendorRequestSub0F(d, out.data(), 512, 0xBEEF, 0x33, status.data());
       },
       {0x0F, 0x33, 0xEF, 0xBE},
       1,
       2},
      {"Sub14",
       [&](DeviceRef d) { return VendorRequestSub14(d, 0x1111, 0x2222, 0x3333, 0x44, 0x55); },
       {0x14, 0, 0, 1, 0x22, 0x22, 0x11, 0x11, 0x33, 0x33, 0, 0, 0x44, 0x55},
       1,
       1},
      {"Sub15",
       [&](DeviceRef d) { return VendorRequestSub15(d, 0x1111, 0x2222, 0x66, 0x77); },
       {0x15, 0, 0, 1, 0x22, 0x22, 0x11, 0x11, 0, 0x66, 0x77},
       1,
       1},
      {"Sub16", [&](DeviceRef d) { return VendorRequestSub16(d, data.data(), 512); }, {0x16}, 2, 1},
      {"Sub17", [&](DeviceRef d) { return VendorRequestSub17(d, out.data(), 12); }, {0x17}, 1, 2},
      {"Sub18",
       [&](DeviceRef d) {
         // As with Sub06, no data still means one data sector after the header, hence 2 write
         // sectors. The four 16-bit values fill bytes 6 to 13 and 0x12 is byte 14.
         return VendorRequestSub18(d, kP5, 0x0A0B, 0x0C0D, 0x0E0F, 0x1011, 0x12, nullptr, 0,
                                   status.data());
       },
       withP5(0x18, {0x0B, 0x0A, 0x0D, 0x0C, 0x0F, 0x0E, 0x11, 0x10, 0x12}), 2, 1},
      {"Sub21",
       [&](DeviceRef d) { return VendorRequestSub21(d, out.data(), 512, status.data()); },
       {0x21},
       1,
       2},
      {"Sub22", [&](DeviceRef d) { return VendorRequestSub22(d, out.data(), 512); }, {0x22}, 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Exchanges pile up over the rows. The size before the call proves that the entry read from
    // the end belongs to this row and that the builder made exactly one exchange.
    size_t before = vendor->exchanges.size();
    ASSERT_EQ(row.call(Ref(MODE_ATA)), 1);
    ASSERT_EQ(vendor->exchanges.size(), before + 1);
    const sim::VendorExchange& x = vendor->exchanges.back();
    // Zero-filled, so comparing the full 512 bytes also catches anything a builder leaves behind
    // its last field.
    std::array<uint8_t, 512> want{};
    std::copy(row.header.begin(), row.header.end(), want.begin());
    EXPECT_EQ(x.header, want);
    EXPECT_EQ(x.writeSectors, row.writeSectors);
    EXPECT_EQ(x.readSectors, row.readSectors);
  }
}

// What the scratch-sector builders copy out: the bytes wanted, never past one sector, and
// nothing beyond what the caller's buffer holds.
TEST_F(VendorRequestTest, ScratchCopiesAreBounded) {
  // Each answer is seeded with its own subcode, which lets the loop rebuild the expected bytes
  // from the row alone.
  for (uint8_t sub : {0x05, 0x0D, 0x17}) vendor->answers[sub] = Pattern(512, sub);
  struct Row {
    const char* what;
    uint8_t subcode;
    std::function<int(DeviceRef, uint8_t*)> call;
    // The smaller of the length asked for and 512: 20 stays 20, while 600 and 4096 are cut to 512.
    // Sub0D and Sub0D4 take no length and copy a fixed 288 and 4 bytes.
    size_t copied;
  } rows[] = {
      {"QueryFlashParam 20", 0x05,
       [](DeviceRef d, uint8_t* o) { return QueryFlashParam(d, o, 20, nullptr); }, 20},
      {"QueryFlashParam 600", 0x05,
       [](DeviceRef d, uint8_t* o) { return QueryFlashParam(d, o, 600, nullptr); }, 512},
      {"Sub17 12", 0x17, [](DeviceRef d, uint8_t* o) { return VendorRequestSub17(d, o, 12); }, 12},
      {"Sub17 4096", 0x17, [](DeviceRef d, uint8_t* o) { return VendorRequestSub17(d, o, 4096); },
       512},
      {"Sub0D", 0x0D, [](DeviceRef d, uint8_t* o) { return VendorRequestSub0D(d, 1, o); }, 288},
      {"Sub0D4", 0x0D, [](DeviceRef d, uint8_t* o) { return VendorRequestSub0D4(d, o); }, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // As large as the longest length asked for, 4096, so a copy that ignored the one-sector limit
    // would stay inside this buffer and show up in the comparison.
    std::vector<uint8_t> out(4096, 0xEE);
    ASSERT_EQ(row.call(Ref(MODE_SAT), out.data()), 1);
    std::vector<uint8_t> want(4096, 0xEE);
    std::vector<uint8_t> answer = Pattern(512, row.subcode);
    std::copy_n(answer.begin(), row.copied, want.begin());
    EXPECT_EQ(out, want);
  }
  // A null output is allowed where the builder says so.
  EXPECT_EQ(VendorRequestSub0D(Ref(MODE_SAT), 1, nullptr), 1);
  // The length is still 12 here, so the null pointer alone has to suppress the copy.
  EXPECT_EQ(VendorRequestSub17(Ref(MODE_SAT), nullptr, 12), 1);
}

// A failed write half ends the exchange unread; a failed read half leaves the buffers alone.
TEST_F(VendorRequestTest, FailedHalves) {
  vendor->answers[0x21] = Pattern(512, 1);
  // The number of requests let through before the fault: 0 hits the write half, 1 the read half.
  // The journal then holds failing + 1 requests, which also shows that a failed half is not sent
  // again.
  for (uint32_t failing : {0u, 1u}) {
    SCOPED_TRACE(failing == 0 ? "write half fails" : "read half fails");
    machine->ClearJournal();
    // Removes the previous pass's fault, so that only the one added below can act.
    machine->ClearFaults();
    sim::Fault f;
    f.type = sim::Fault::Type::FailRequest;
    f.skip = failing;
    machine->AddFault(f);
    std::vector<uint8_t> data(512, 0xEE), status(512, 0xEE);
    EXPECT_EQ(VendorRequestSub21(Ref(MODE_ATA), data.data(), 512, status.data()), 0);
    EXPECT_EQ(Requests().size(), failing + 1);
    EXPECT_EQ(data, std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(status, std::vector<uint8_t>(512, 0xEE));
  }
  // An invalid handle sends nothing.
  machine->ClearJournal();
  // The port type is a valid one, so the refusal can only come from the handle.
  DeviceRef none = MakeDeviceRef(platform::kInvalidHandle, MakePortType(MODE_ATA));
  EXPECT_EQ(VendorRequestSub0E(none, nullptr), 0);
  EXPECT_TRUE(Requests().empty());
}

// A request whose sectors do not fit the 16-bit count is refused before anything is sent.
TEST_F(VendorRequestTest, OversizedRequestRefused) {
  VendorRequest request;
  request.kind = kVendorKindFromDrive;
  request.header[0] = 0x21;
  // 0xFFFF data sectors plus the status sector make 65536, one more than 16 bits hold; cut to 16
  // bits the count would be 0. The null buffers do no harm because the refusal comes before any
  // transfer.
  EXPECT_EQ(VendorRequestExchange(Ref(MODE_SAT), request, nullptr, 0xFFFFu * 512u, nullptr), 0);
  EXPECT_TRUE(Requests().empty());
}

// The exchange draws its tags from a generator of its own: the runtime's generator, which
// other code may have seeded, goes on as if no exchange had happened.
TEST_F(VendorRequestTest, TagsLeaveTheRuntimeGeneratorAlone) {
  std::srand(1234);
  // Records the first two values after the seed. Seeding again with 1234 replays the same
  // sequence, so the second value must still come up after the two exchanges in between.
  int first = std::rand(), second = std::rand();
  std::srand(1234);
  EXPECT_EQ(std::rand(), first);
  ASSERT_EQ(VendorRequestSub0E(Ref(MODE_ATA), nullptr), 1);
  ASSERT_EQ(VendorRequestSub0E(Ref(MODE_ATA), nullptr), 1);
  EXPECT_EQ(std::rand(), second);
  // Samples the tag source directly to check the same 15-bit limit that the exchange test expects
  // on the wire.
  for (int i = 0; i < 64; ++i) EXPECT_LE(NextVendorTag(), 32767u);
}

// On an NVMe-side disk the halves leave as NVMe opcodes 0xFD and 0xFE with the code in CDW15
// and the tag in CDW14.
TEST(VendorRequestNvme, HalvesAsNvmeOpcodes) {
  sim::ScopedMachine machine;
  auto nvme = machine->AddNvmeDisk(1);
  platform::UniqueHandle disk{
      platform::OpenDevice(L"\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)};
  ASSERT_TRUE(disk.Valid());
  std::vector<uint8_t> data(1000), status(512);
  ASSERT_EQ(VendorRequestSub21(MakeDeviceRef(disk.Get(), MakePortType(MODE_NVME)), data.data(),
                               1000, status.data()),
            1);
  ASSERT_EQ(nvme->vendorCommands.size(), 2u);
  const auto &write = nvme->vendorCommands[0], &read = nvme->vendorCommands[1];
  EXPECT_EQ(write.opcode, 0xFD);
  EXPECT_EQ(read.opcode, 0xFE);
  // CDW10 counts 4-byte words: one sector is 512 / 4 = 128. The read half takes 2 sectors for the
  // 1000 bytes plus 1 for the status, so 3 * 128 = 384.
  EXPECT_EQ(write.cdw10, 128u);
  EXPECT_EQ(read.cdw10, 3u * 128u);
  EXPECT_EQ(write.cdw15, 0x50u);
  EXPECT_EQ(read.cdw15, 0x50u);
  EXPECT_EQ(read.cdw14, write.cdw14);
  ASSERT_GE(write.data.size(), 512u);
  // The write half's data begins with the header sector, whose byte 0 is the subcode.
  EXPECT_EQ(write.data[0], 0x21);
}

// The direct vendor commands: opcode, code in LBA 47:32, LBA 31:0 and sector count, and the
// bytes copied to the caller; over SAT the code sits in CDB byte 9 and LBA 31:24 in byte 7.
TEST_F(VendorRequestTest, DirectCommands) {
  // 8192 bytes cover the largest read in the table, 16 sectors. 0x00A4 has an answer as well,
  // although VendorReadA4 hands nothing to the caller.
  for (uint16_t code : {0x00A3, 0x00D2, 0x0052, 0x00B1, 0x00A4})
    vendor->directReads[code] = Pattern(8192, static_cast<uint8_t>(code));
  struct Row {
    const char* what;
    uint8_t kind;  // controller kind of the port
    // The controller kind can change the route: with kinds 10 and 11 QueryFlashId is one direct
    // read, whereas in BuilderHeaders it makes an exchange with subcode 0x01.
    std::function<int(DeviceRef, uint8_t*)> call;
    uint8_t command;
    uint16_t code;
    uint32_t low;
    // Not always the least that holds the length: 5000 bytes would fit in 10 sectors but 16 are
    // read, and 600 bytes would fit in 2 but 8 are read. ReadSpiCode and QueryFlashId do round up
    // to the next sector.
    uint16_t sectors;
    // Bytes the caller's buffer may gain. It is 0 for commands that take no buffer and for
    // SetFwRever, which sends its buffer instead. The status passed to QueryFlashId lies at offset
    // 6000 of the same buffer, so one comparison covers both.
    size_t copied;
  } rows[] = {
      {"ReadPrivateArea 5000", 0,
       [](DeviceRef d, uint8_t* b) { return ReadPrivateArea(d, b, 5000); }, 0xFC, 0x00A3,
       0x20000000, 16, 5000},
      {"ReadSpiCode 1000", 0, [](DeviceRef d, uint8_t* b) { return ReadSpiCode(d, b, 1000); }, 0xFC,
       0x00D2, 1024, 2, 1000},
      {"VendorRead52 600", 0, [](DeviceRef d, uint8_t* b) { return VendorRead52(d, b, 600); }, 0xFC,
       0x0052, 0, 8, 600},
      {"QueryFlashId kind 10", 10,
       [](DeviceRef d, uint8_t* b) { return QueryFlashId(d, b, 700, b + 6000); }, 0xFC, 0x00B1, 0,
       2, 700},
      {"QueryFlashId kind 11", 11,
       [](DeviceRef d, uint8_t* b) { return QueryFlashId(d, b, 512, b + 6000); }, 0xFC, 0x00B1, 0,
       1, 512},
      {"VendorReadA4", 0, [](DeviceRef d, uint8_t*) { return VendorReadA4(d, 0x12345678); }, 0xFC,
       0x00A4, 0x12345678, 1, 0},
      {"VendorRead60", 0, [](DeviceRef d, uint8_t*) { return VendorRead60(d); }, 0xFC, 0x0060, 0, 1,
       0},
      {"VendorReadE2", 0, [](DeviceRef d, uint8_t*) { return VendorReadE2(d); }, 0xFC, 0x00E2, 0, 1,
       0},
      {"SetFwRever 512", 0, [](DeviceRef d, uint8_t* b) { return SetFwRever(d, b, 512); }, 0xFD,
       0x00C3, 0, 1, 0},
  };
  for (uint8_t mode : {MODE_ATA, MODE_SAT}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.what << ", mode " << int(mode));
      machine->ClearJournal();
      std::vector<uint8_t> buffer(8192, 0xEE);
      // The write command needs known contents to send; the same 512 bytes are then expected both
      // in the drive and, unchanged, in the buffer.
      if (row.command == 0xFD) std::fill_n(buffer.begin(), 512, 0x3C);
      ASSERT_EQ(row.call(Ref(mode, row.kind), buffer.data()), 1);
      auto reqs = VendorRequests();
      ASSERT_EQ(reqs.size(), 1u) << "no exchange, one command";
      const sim::JournalEntry& e = reqs[0];
      EXPECT_EQ(e.command, row.command);
      EXPECT_EQ(CodeOf(e), row.code);
      EXPECT_EQ(LowOf(e), row.low);
      EXPECT_EQ(e.count, row.sectors);
      EXPECT_EQ(e.features, 0xD0);
      EXPECT_EQ(e.device, 0xE0);
      if (mode == MODE_SAT) {
        EXPECT_EQ(e.timeOutValue, 10u);
        EXPECT_EQ(e.cdb[7], static_cast<uint8_t>(row.low >> 24));
        EXPECT_EQ(e.cdb[9], static_cast<uint8_t>(row.code));
        EXPECT_EQ(e.cdb[11], static_cast<uint8_t>(row.code >> 8));
      }
      std::vector<uint8_t> want(8192, 0xEE);
      if (row.command == 0xFD) {
        std::fill_n(want.begin(), 512, 0x3C);
        EXPECT_EQ(vendor->firmwareRevision, std::vector<uint8_t>(512, 0x3C));
      } else {
        // Codes 0x0060 and 0x00E2 have no answer set, which does not matter since their rows copy
        // 0 bytes.
        std::vector<uint8_t> answer = Pattern(8192, static_cast<uint8_t>(row.code));
        std::copy_n(answer.begin(), row.copied, want.begin());
      }
      EXPECT_EQ(buffer, want) << "the requested length copied, the status left untouched";
    }
  }
  // Checked once for all rows and both modes: no direct command was taken by the drive as an
  // exchange.
  EXPECT_TRUE(vendor->exchanges.empty());
}

// The direct commands make four tries.
TEST_F(VendorRequestTest, DirectCommandsTryFourTimes) {
  sim::Fault f;
  f.type = sim::Fault::Type::Sense;
  f.senseKey = 0x0B;
  // The first three tries fail and the fourth gets through, so a library making only three would
  // return 0 here.
  f.times = 3;
  machine->AddFault(f);
  std::vector<uint8_t> b(512);
  EXPECT_EQ(ReadSpiCode(Ref(MODE_SAT), b.data(), 512), 1);
  EXPECT_EQ(Requests().size(), 4u);
}

// SetFwRever: the drive keeps the count in 7 bits, so more than 127 sectors is refused unsent;
// a short length goes out zero-padded to its sector.
TEST_F(VendorRequestTest, SetFwReverSectorLimit) {
  std::vector<uint8_t> block = Pattern(128 * 512, 9);
  EXPECT_EQ(SetFwRever(Ref(MODE_ATA), block.data(), 128 * 512), 0);
  // One byte over 127 sectors rounds up to 128 and is refused, which shows that the limit applies
  // to the rounded count, not to length / 512.
  EXPECT_EQ(SetFwRever(Ref(MODE_ATA), block.data(), 127 * 512 + 1), 0);
  EXPECT_TRUE(Requests().empty());
  ASSERT_EQ(SetFwRever(Ref(MODE_ATA), block.data(), 127 * 512), 1);
  EXPECT_EQ(vendor->firmwareRevision,
            std::vector<uint8_t>(block.begin(), block.begin() + 127 * 512));
  // 10 bytes go out as one sector with 502 zeros behind them; the pattern bytes that follow in
  // block must not be sent.
  ASSERT_EQ(SetFwRever(Ref(MODE_SAT), block.data(), 10), 1);
  std::vector<uint8_t> padded(512, 0);
  std::copy_n(block.begin(), 10, padded.begin());
  EXPECT_EQ(vendor->firmwareRevision, padded);
}

// CheckPrepareRebuild reads code 0x00E0 and looks for the text "Prepare RebuildBIT" without regard
// to case. Text may follow it, a shortened form does not count, and a failed read gives false
// whatever the sector would have held.
TEST_F(VendorRequestTest, CheckPrepareRebuild) {
  struct Row {
    const char* sector;
    bool failRead;
    bool expected;
  } rows[] = {
      {"Prepare RebuildBIT done", false, true},
      {"PREPARE REBUILDbit", false, true},
      {"Prepare Rebuild", false, false},
      {"Prepare RebuildBIT", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sector);
    machine->ClearFaults();
    // Only the characters are stored, without the terminating null.
    vendor->directReads[0x00E0].assign(row.sector, row.sector + std::strlen(row.sector));
    if (row.failRead) {
      sim::Fault f;
      // Four failures use up all four tries of a direct command; with three the last try would
      // succeed and the matching text would be found.
      f.times = 4;
      machine->AddFault(f);
    }
    EXPECT_EQ(CheckPrepareRebuild(Ref(MODE_SAT)), row.expected);
    EXPECT_EQ(vendor->directCommands.back(), (std::pair<uint16_t, uint32_t>{0x00E0, 0}));
  }
}

// A code file goes out in pieces of 0xC000 bytes, each with WriteCode; the drive reassembles
// the pieces in order.
TEST_F(VendorRequestTest, WriteCodeFileSendsPieces) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::wstring path = std::wstring(dir) + L"vendor_code_piece_test.bin";
  // 98404 bytes: two full pieces of 49152 and a last one of 100, which covers both an exact and a
  // padded piece.
  std::vector<uint8_t> file = Pattern(2 * 0xC000 + 100, 0x17);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(h, file.data(), static_cast<DWORD>(file.size()), &written, nullptr);
  CloseHandle(h);
  ASSERT_EQ(written, file.size());
  uint32_t error = 0xFFFF;
  ASSERT_EQ(WriteCodeFile(Ref(MODE_ATA), path.c_str(), 0xCAFE0001, 0x5B, &error), 1);
  // One pause of 1000 for the whole file, not one for each piece.
  EXPECT_EQ(machine->Sleeps(), (std::vector<uint32_t>{1000}));
  ASSERT_EQ(vendor->codePieces.size(), 3u);
  for (const sim::CodePiece& p : vendor->codePieces) {
    EXPECT_EQ(p.value, 0xCAFE0001u);
    EXPECT_EQ(p.first, 0x5B);
    EXPECT_EQ(p.second, 0);
  }
  EXPECT_EQ(vendor->codePieces[0].bytes, 0xC000u);
  // The 100 bytes left over arrive as a whole sector.
  EXPECT_EQ(vendor->codePieces[2].bytes, 512u);
  std::vector<uint8_t> image = file;
  // The drive's image is therefore 98816 bytes long, the file followed by 412 zeros.
  image.resize(2 * 0xC000 + 512, 0);
  EXPECT_EQ(vendor->codeImage, image);

  // The first failed piece ends the sending.
  HANDLE again = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // CREATE_ALWAYS gives the second sending a complete file whether or not the first one left it in
  // place.
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  WriteFile(again, file.data(), static_cast<DWORD>(file.size()), &written, nullptr);
  CloseHandle(again);
  vendor->codePieces.clear();
  sim::Fault f;
  // Each piece takes two requests, so skipping 2 lets the first piece through whole. One recorded
  // piece afterwards shows that the second was not taken and the third never sent.
  f.skip = 2;  // the second piece's write half
  machine->AddFault(f);
  EXPECT_EQ(WriteCodeFile(Ref(MODE_ATA), path.c_str(), 1, 1, &error), 0);
  DeleteFileW(path.c_str());
  EXPECT_EQ(vendor->codePieces.size(), 1u);

  machine->ClearJournal();
  // The file cannot be opened, so the call returns 0 and reports an error code without sending a
  // vendor command.
  EXPECT_EQ(WriteCodeFile(Ref(MODE_ATA), L"C:\\no such folder\\code.bin", 1, 1, &error), 0);
  EXPECT_NE(error, 0u);
  EXPECT_TRUE(VendorRequests().empty());
}

}  // namespace
