/*
 * Pins the exact requests that the ATA and SCSI command builders hand to the simulated machine.
 * Three of the tests are tables whose rows wrap one builder call in a lambda; the loop clears the
 * request journal, makes a DeviceRef, runs the call and inspects what the journal then holds. The
 * mode of the DeviceRef picks the transport: CDBs for MODE_SAT, native task files for MODE_ATA.
 * The remaining test makes DMA transfers fail and checks the record they leave. Within a table the
 * lambdas share one data vector by reference, so what one row reads into it is still there for the
 * next unless the loop refills it.
 */
#include "drivelib/sat_command_builders.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim_fixture.h"

using sim::RequestKind;
using TaskFile = std::array<uint8_t, 8>;

namespace {

class SatBuilderTest : public SimDiskTest {
 protected:
  void SetUp() override {
    SimDiskTest::SetUp();
    // Makes room for the highest LBA used below, 0x123456789ABC, which needs 45 bits. It is set
    // after the base SetUp so that nothing done there can replace it.
    drive->capacitySectors = 1ull << 47;
  }
};

constexpr int kAny = 0;  // the simulated drive lacks the command: the result is not looked at

// Every builder's CDB byte for byte over SAT, with its data phase and length.
TEST_F(SatBuilderTest, CdbBytes) {
  std::vector<uint8_t> data(4096, 0x11);
  // The 28-bit ATA commands travel in ATA PASS-THROUGH(12), opcode 0xA1, with features, count,
  // three LBA bytes, device and command in bytes 3 to 9. SetMaxAddressDev shows the split of an
  // LBA: 0xFFABCDEF1 gives F1, DE, BC, low byte first, and bits 27 to 24, which are 0xA, join 0xE0
  // to make 0xEA. Bits above 27 do not appear in the CDB.
  struct Row {
    const char* what;
    // The data pointer is taken when the lambda runs, not when the row is built, so the loop may
    // reallocate the vector between rows.
    std::function<int(DeviceRef*)> call;
    // The 48-bit commands use ATA PASS-THROUGH(16), opcode 0x85, where the high-order byte of each
    // pair comes first: 0x123456789ABC becomes 56 BC 34 9A 12 78 and the count 0x0102 becomes 01
    // 02. ReadDmaDev and WriteDmaDev go out as READ(10) and WRITE(10) instead, with the LBA high
    // byte first. The comparison covers the length as well, so these SCSI commands are expected in
    // 12 bytes, padded with zeros.
    std::vector<uint8_t> cdb;
    uint8_t dataIn;  // SCSI_IOCTL_DATA_IN 1, OUT 0
    // For sector transfers this is the count times 512. InquiryDev is the exception: its 40 bytes
    // match the 0x28 in its CDB. Zero means no data phase, and then the direction is not compared.
    uint32_t length;
    int expected;  // kBuilderOk, kBuilderFailed or kAny
  } rows[] = {
      {"AtaIdentifyDev",
       [&](DeviceRef* d) { return AtaIdentifyDev(d, data.data(), 1); },
       {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0xEC, 0x00, 0x00},
       1,
       512,
       kBuilderOk},
      {"AtaSetFeaturesDev",
       [&](DeviceRef* d) { return AtaSetFeaturesDev(d, 0x02, 0x11223344); },
       {0xA1, 0x06, 0x00, 0x02, 0x44, 0x33, 0x22, 0x11, 0xE0, 0xEF, 0x00, 0x00},
       0,
       0,
       kAny},
      {"VC_STD_DownloadMicroCode",
       [&](DeviceRef* d) { return VC_STD_DownloadMicroCode(d, data.data(), 2, 0x0304); },
       {0xA1, 0x0A, 0x06, 0x03, 0x02, 0x00, 0x04, 0x03, 0xE0, 0x92, 0x00, 0x00},
       0,
       1024,
       kBuilderOk},
      {"SecuritySetPasswordDev",
       [&](DeviceRef* d) { return SecuritySetPasswordDev(d, data.data(), 1); },
       {0xA1, 0x0A, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0xF1, 0x00, 0x00},
       0,
       512,
       kBuilderOk},
      {"SecurityErasePrepareDev",
       [&](DeviceRef* d) { return SecurityErasePrepareDev(d); },
       {0xA1, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xF3, 0x00, 0x00},
       0,
       0,
       kBuilderOk},
      {"SecurityEraseUnitDev",
       [&](DeviceRef* d) { return SecurityEraseUnitDev(d, data.data(), 1); },
       {0xA1, 0x0A, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0xF4, 0x00, 0x00},
       0,
       512,
       kAny},
      {"SmartVendorReadDev",
       [&](DeviceRef* d) { return SmartVendorReadDev(d, data.data(), 1); },
       {0xA1, 0x08, 0x0E, 0xE0, 0x01, 0x00, 0x4F, 0xC2, 0xA0, 0xB0, 0x00, 0x00},
       1,
       512,
       kAny},
      {"SmartReadDataDev",
       [&](DeviceRef* d) { return SmartReadDataDev(d, data.data(), 1); },
       {0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00},
       1,
       512,
       kBuilderOk},
      {"SmartReadThresholdsDev",
       [&](DeviceRef* d) { return SmartReadThresholdsDev(d, data.data(), 1); },
       {0xA1, 0x08, 0x0E, 0xD1, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00},
       1,
       512,
       kBuilderOk},
      {"SmartEnableDev",
       [&](DeviceRef* d) { return SmartEnableDev(d); },
       {0xA1, 0x06, 0x00, 0xD8, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00},
       0,
       0,
       kBuilderOk},
      {"SmartReadLogDev",
       [&](DeviceRef* d) { return SmartReadLogDev(d, data.data(), 2, 0x06); },
       {0xA1, 0x08, 0x0E, 0xD5, 0x02, 0x06, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00},
       1,
       1024,
       kAny},
      {"SmartWriteLogDev",
       [&](DeviceRef* d) { return SmartWriteLogDev(d, data.data(), 1, 0x80); },
       {0xA1, 0x0A, 0x06, 0xD6, 0x01, 0x80, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00},
       0,
       512,
       kAny},
      {"FlushCacheDev",
       [&](DeviceRef* d) { return FlushCacheDev(d); },
       {0xA1, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xE7, 0x00, 0x00},
       0,
       0,
       kAny},
      {"StandbyDev",
       [&](DeviceRef* d) { return StandbyDev(d); },
       {0xA1, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xE2, 0x00, 0x00},
       0,
       0,
       kAny},
      {"StandbyImmediateDev",
       [&](DeviceRef* d) { return StandbyImmediateDev(d); },
       {0xA1, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xE0, 0x00, 0x00},
       0,
       0,
       kAny},
      {"ReadNativeMaxDev",
       [&](DeviceRef* d) { return ReadNativeMaxDev(d); },
       {0xA1, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x00, 0x00},
       0,
       0,
       kAny},
      {"SetMaxAddressDev",
       [&](DeviceRef* d) { return SetMaxAddressDev(d, 0xFFABCDEF1ull); },
       {0xA1, 0x06, 0x00, 0x00, 0x01, 0xF1, 0xDE, 0xBC, 0xEA, 0xF9, 0x00, 0x00},
       0,
       0,
       kAny},
      {"ReadNativeMaxExtDev",
       [&](DeviceRef* d) { return ReadNativeMaxExtDev(d); },
       {0x85, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x27, 0},
       0,
       0,
       kAny},
      {"SetMaxAddressExtDev",
       [&](DeviceRef* d) { return SetMaxAddressExtDev(d, 0x123456789ABCull); },
       {0x85, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x56, 0xBC, 0x34, 0x9A, 0x12, 0x78, 0xE0, 0x37,
        0x00},
       0,
       0,
       kAny},
      {"ReadDmaExtDev",
       [&](DeviceRef* d) { return ReadDmaExtDev(d, data.data(), 0x123456789ABCull, 0x0102); },
       {0x85, 0x15, 0x0E, 0x00, 0x00, 0x01, 0x02, 0x56, 0xBC, 0x34, 0x9A, 0x12, 0x78, 0xE0, 0x25,
        0x00},
       1,
       0x102 * 512,
       kBuilderOk},
      {"ReadDmaDev",
       [&](DeviceRef* d) { return ReadDmaDev(d, data.data(), 2, 0x12345678); },
       {0x28, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
       1,
       1024,
       kBuilderOk},
      {"WriteDmaDev",
       [&](DeviceRef* d) { return WriteDmaDev(d, data.data(), 2, 0x12345678); },
       {0x2A, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
       0,
       1024,
       kBuilderOk},
      {"ReadCapacityDev",
       [&](DeviceRef* d) { return ReadCapacityDev(d, data.data(), 1); },
       {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1,
       512,
       kAny},
      {"InquiryDev",
       [&](DeviceRef* d) { return InquiryDev(d, data.data()); },
       {0x12, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       1,
       40,
       kAny},
      {"ReturnResponseInfoDev",
       [&](DeviceRef* d) { return ReturnResponseInfoDev(d, data.data(), 1, 0); },
       {0xA1, 0x1E, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1,
       512,
       kAny},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    machine->ClearJournal();
    // ReadDmaExtDev moves 0x102 * 512 = 132096 bytes, far more than the initial 4096, so the
    // buffer has to grow before the call. The refill also removes what the previous row read.
    data.assign(std::max<size_t>(row.length, 4096), 0x11);
    DeviceRef ref = Ref(MODE_SAT);
    int result = row.call(&ref);
    if (row.expected != kAny) {
      EXPECT_EQ(result, row.expected);
    }
    // Holds for the kAny rows too: whichever way the drive answers, a builder returns one of these
    // two codes.
    EXPECT_TRUE(result == kBuilderOk || result == kBuilderFailed);
    auto reqs = Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].cdb, row.cdb);
    EXPECT_EQ(reqs[0].dataTransferLength, row.length);
    if (row.length) {
      EXPECT_EQ(reqs[0].dataIn, row.dataIn);
    }
    // A failing builder sends its request once and repeats it three times. Only the first request
    // is compared above; the others are just counted.
    EXPECT_EQ(reqs.size(), result == kBuilderOk ? 1u : 4u) << "failures are retried";
  }
  // VC_STD_DownloadMicroCode splits the offset 0x0304 into 04 in CDB byte 6 and 03 in byte 7. This
  // checks that the drive, putting the bytes together again, arrives at the same number.
  EXPECT_EQ(drive->microcodeCommands.back().offsetBlocks, 0x0304u);
}

// In MODE_ATA the same builders reach the drive as native task files.
TEST_F(SatBuilderTest, NativeTaskFiles) {
  std::vector<uint8_t> data(1024, 0x22);
  struct Row {
    const char* what;
    std::function<int(DeviceRef*)> call;
    // Byte order is features, count, LBA low, mid and high, device, command, reserved. For a
    // 28-bit command the top LBA bits sit in the device byte: 0x01234567 gives 67 45 23 and 0xE1.
    // A 48-bit command puts the upper LBA bytes in the previous task file, so 0x123456789ABC is BC
    // 9A 78 in current and 56 34 12 in previous. An empty previous means eight zero bytes.
    TaskFile current, previous;
    // ATA_PASS_THROUGH flags: 1 for DRDY, 2 for data in, 4 for data out, 8 for 48-bit and 0x10 for
    // DMA. The 48-bit DMA read is therefore 1 + 2 + 8 + 0x10 = 0x1B, and the SMART read, which is
    // not DMA, is 3.
    uint16_t flags;
  } rows[] = {
      {"WriteDmaDev",
       [&](DeviceRef* d) { return WriteDmaDev(d, data.data(), 2, 0x01234567); },
       {0x00, 0x02, 0x67, 0x45, 0x23, 0xE1, 0xCA, 0},
       {},
       0x15},
      {"ReadDmaDev",
       [&](DeviceRef* d) { return ReadDmaDev(d, data.data(), 2, 0x01234567); },
       {0x00, 0x02, 0x67, 0x45, 0x23, 0xE1, 0xC8, 0},
       {},
       0x13},
      {"SmartReadDataDev",
       [&](DeviceRef* d) { return SmartReadDataDev(d, data.data(), 1); },
       {0xD0, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0},
       {},
       0x03},
      {"ReadDmaExtDev",
       [&](DeviceRef* d) { return ReadDmaExtDev(d, data.data(), 0x123456789ABCull, 2); },
       {0x00, 0x02, 0xBC, 0x9A, 0x78, 0xE0, 0x25, 0},
       {0x00, 0x00, 0x56, 0x34, 0x12, 0xE0, 0x25, 0},
       0x1B},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    machine->ClearJournal();
    DeviceRef ref = Ref(MODE_ATA);
    EXPECT_EQ(row.call(&ref), kBuilderOk);
    auto reqs = Requests();
    // Stops the test here on any other count, because reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, RequestKind::AtaPassThrough);
    EXPECT_EQ(reqs[0].currentTaskFile, row.current);
    EXPECT_EQ(reqs[0].previousTaskFile, row.previous);
    EXPECT_EQ(reqs[0].ataFlags, row.flags);
  }
  // Left there by the WriteDmaDev row. That row has to stay ahead of the reads, which overwrite
  // the shared vector and with it the 0x22 fill.
  auto stored = drive->Sector(0x01234567);
  EXPECT_EQ(stored[0], 0x22);
}

// A failed READ DMA leaves its record in the read buffer and in the record; a failed WRITE DMA
// leaves the caller's data as it was and reports the record apart.
TEST_F(SatBuilderTest, DmaFailureRecords) {
  for (uint8_t mode : {MODE_SAT, MODE_ATA}) {
    SCOPED_TRACE(int(mode));
    // Drops any fault left from the previous mode, so that each mode starts with its own 8.
    machine->ClearFaults();
    sim::Fault f;
    // Enough for both calls below: the write and the read each use up 4 faults when a failing
    // request is sent four times, as CdbBytes counts.
    f.times = 8;
    machine->AddFault(f);
    DeviceRef ref = Ref(mode);
    std::vector<uint8_t> user = Pattern(1024, 0x42);
    DmaFailureRecord record{};
    EXPECT_EQ(WriteDmaDev(&ref, user.data(), 2, 0x00ABCDEF, &record), kBuilderFailed);
    EXPECT_EQ(user, Pattern(1024, 0x42)) << "the user's data is not overwritten";
    EXPECT_EQ(record.kind, kDmaFailureWrite);
    EXPECT_EQ(record.lba, 0x00ABCDEFu);

    std::vector<uint8_t> target(1024, 0xEE);
    // Cleared so that the checks after the read cannot pass on values left by the write, whose LBA
    // is the same.
    record = {};
    EXPECT_EQ(ReadDmaDev(&ref, target.data(), 2, 0x00ABCDEF, &record), kBuilderFailed);
    EXPECT_EQ(record.kind, kDmaFailureRead);
    EXPECT_EQ(record.lba, 0x00ABCDEFu);
    // The LBA 0x00ABCDEF stands low byte first from byte 4. The buffer was filled with 0xEE, so a
    // match means the builder wrote these bytes.
    const std::vector<uint8_t> head = {2, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0x00};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), target.begin()));
  }
}

// A count that its CDB field cannot hold would announce fewer sectors than the data phase moves:
// refused with nothing sent, on both transports.
TEST_F(SatBuilderTest, CountsTheCdbCannotHoldAreRefused) {
  // One sector more than the largest count in the table, 0x10000, so the memory would suffice even
  // if a builder did send its request.
  std::vector<uint8_t> data(0x10001 * 512);
  struct Row {
    const char* what;
    std::function<int(DeviceRef*)> call;
    // The limit depends on the transport. ReadDmaDev with 256 sectors is refused in MODE_ATA,
    // where the count field has 8 bits and would hold 0, while READ(10) in MODE_SAT has 16 bits
    // for it. In the same way a count of 300 in 8 bits would be announced as 44, and 65536 in 16
    // bits as 0.
    uint8_t mode;
  } rows[] = {
      {"AtaIdentifyDev 256", [&](DeviceRef* d) { return AtaIdentifyDev(d, data.data(), 256); },
       MODE_SAT},
      {"SmartReadDataDev 256", [&](DeviceRef* d) { return SmartReadDataDev(d, data.data(), 256); },
       MODE_SAT},
      {"SmartReadLogDev 300",
       [&](DeviceRef* d) { return SmartReadLogDev(d, data.data(), 300, 0x80); }, MODE_ATA},
      {"SmartWriteLogDev 256",
       [&](DeviceRef* d) { return SmartWriteLogDev(d, data.data(), 256, 0x80); }, MODE_SAT},
      {"ReadDmaExtDev 65536",
       [&](DeviceRef* d) { return ReadDmaExtDev(d, data.data(), 0, 0x10000); }, MODE_SAT},
      {"ReadDmaDev 256 as ATA PASS-THROUGH",
       [&](DeviceRef* d) { return ReadDmaDev(d, data.data(), 256, 0); }, MODE_ATA},
      {"WriteDmaDev 65536 as WRITE(10)",
       [&](DeviceRef* d) { return WriteDmaDev(d, data.data(), 0x10000, 0); }, MODE_SAT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    machine->ClearJournal();
    DeviceRef ref = Ref(row.mode);
    EXPECT_EQ(row.call(&ref), kBuilderFailed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(Requests().empty()) << "nothing may be sent";
  }
  // The largest counts that fit still go out.
  DeviceRef ref = Ref(MODE_SAT);
  machine->ClearJournal();
  // 0xFFFF is the last value that fits the 16-bit count of READ(10). The result is ignored, since
  // the point is only that the request leaves the builder.
  ReadDmaDev(&ref, data.data(), 0xFFFF, 0);
  EXPECT_FALSE(Requests().empty());
}

}  // namespace
