// The vendor personality of the simulated SATA drive, driven with hand-made register images.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/tea.h"
#include "sim/vendor_requests.h"
#include "sim_requests.h"

namespace {

using sim::AtaCommand;
using sim::AtaResult;
using sim::DataPhase;

// ATA status bytes: 0x51 is 0x50 with the error bit, bit 0, set.
constexpr uint8_t kOk = 0x50, kErr = 0x51;
// The vendor function sits in LBA bits 32 and up; for an exchange the tag goes into the low byte,
// so kExchange | 7 is the exchange with tag 7.
constexpr uint64_t kExchange = 0x0050ull << 32;

// Builds a register image from the command byte: 0xFD sends sectors, and anything else, here 0xFC,
// reads them.
AtaCommand Vendor(uint8_t command, uint16_t features, uint64_t lba, uint16_t count,
                  std::vector<uint8_t> out = {}) {
  AtaCommand c;
  c.command = command;
  c.features = features;
  c.lba = lba;
  c.count = count;
  c.device = 0xE0;
  // The 48-bit form is needed because the function number lies above bit 31 of the LBA.
  c.ext = true;
  if (command == 0xFD) {
    c.phase = DataPhase::Out;
    c.dataOut = std::move(out);
    // Makes the data exactly as long as the count says: short input is filled with zeros and
    // longer input is cut.
    c.dataOut.resize(count * 512u, 0);
  } else {
    c.phase = DataPhase::In;
    c.dataInLength = count * 512u;
  }
  return c;
}

std::vector<uint8_t> HeaderSector(uint8_t subcode) {
  std::vector<uint8_t> s(512, 0);
  s[0] = subcode;
  return s;
}

// The drive and the tests share one personality object, so a test sets it up and reads its records
// directly while the commands go through the drive.
class VendorPersonality : public ::testing::Test {
 protected:
  sim::SataDrive drive;
  std::shared_ptr<sim::VendorPersonality> vendor = std::make_shared<sim::VendorPersonality>();
  void SetUp() override { drive.vendor = vendor; }
  AtaResult Run(const AtaCommand& c) { return drive.Execute(c); }
};

// The exchange as a state machine: a read needs the pending request's tag; a request that
// answers with data is the header sector alone; one that took data answers with the status
// sector alone; an unknown subcode is answered with its result byte.
TEST_F(VendorPersonality, ExchangeRules) {
  // The steps form one sequence and depend on their order. A refused read does not use up the
  // pending request: after tag 8 fails, tag 7 still works, and after the two-sector read of tag 9
  // fails, its status sector can still be fetched. A successful read does use it up, hence "read
  // again" fails.
  struct Step {
    const char* what;
    AtaCommand command;
    uint8_t status;
  };
  // The header sector followed by one sector of 0x77; growing the vector keeps the first 512
  // bytes.
  std::vector<uint8_t> code = HeaderSector(0x20);
  code.resize(1024, 0x77);
  Step steps[] = {
      {"read with nothing pending", Vendor(0xFC, 0xD0, kExchange | 7, 1), kErr},
      {"request 0x21, tag 7", Vendor(0xFD, 0xD0, kExchange | 7, 1, HeaderSector(0x21)), kOk},
      {"read with another tag", Vendor(0xFC, 0xD0, kExchange | 8, 2), kErr},
      {"read with the tag", Vendor(0xFC, 0xD0, kExchange | 7, 2), kOk},
      {"read again", Vendor(0xFC, 0xD0, kExchange | 7, 2), kErr},
      {"request 0x21 with a data sector", Vendor(0xFD, 0xD0, kExchange | 9, 2, HeaderSector(0x21)),
       kErr},
      {"request 0x20 with code", Vendor(0xFD, 0xD0, kExchange | 9, 2, code), kOk},
      {"its answer asked with data", Vendor(0xFC, 0xD0, kExchange | 9, 2), kErr},
      {"its status sector", Vendor(0xFC, 0xD0, kExchange | 9, 1), kOk},
      {"features other than 0xD0", Vendor(0xFD, 0xD1, kExchange | 3, 1, HeaderSector(0x21)), kErr},
      {"unknown subcode 0x7F", Vendor(0xFD, 0xD0, kExchange | 4, 1, HeaderSector(0x7F)), kOk},
      {"its status", Vendor(0xFC, 0xD0, kExchange | 4, 1), kOk},
  };
  AtaResult last;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    last = Run(s.command);
    EXPECT_EQ(last.status, s.status);
  }
  // After the loop, last holds the final step's answer, the status sector for the unknown subcode.
  // Its size is asserted first because the checks below index into it.
  ASSERT_EQ(last.dataIn.size(), 512u);
  EXPECT_EQ(std::memcmp(last.dataIn.data(), "VSTS", 4), 0);
  // The status sector repeats the tag (4) in byte 4 and the subcode in byte 8; byte 9 is the
  // result. The command itself ended with kOk, so this byte is the only sign of the refusal.
  EXPECT_EQ(last.dataIn[4], 4);
  EXPECT_EQ(last.dataIn[8], 0x7F);
  EXPECT_EQ(last.dataIn[9], sim::VendorPersonality::kStatusUnknownSubcode);
  // The header sector does not count as code: of the 1024 bytes sent, the 512 behind it are kept.
  ASSERT_EQ(vendor->codePieces.size(), 1u);
  EXPECT_EQ(vendor->codePieces[0].bytes, 512u);
  EXPECT_EQ(vendor->codeImage, std::vector<uint8_t>(512, 0x77));
  // One for each of the tags 7, 9 and 4. The refused requests leave no record here.
  EXPECT_EQ(vendor->exchanges.size(), 3u);
}

// The information sector goes out with its ranges enciphered under its own bytes 128-143 and
// byte 144 set once a right response came; a wrong one changes nothing.
TEST_F(VendorPersonality, InformationAndResponse) {
  for (int i = 0; i < 512; ++i) vendor->info[i] = static_cast<uint8_t>(i * 5 + 1);
  // Has to come after the fill, which put 721 mod 256 = 0xD1 here. Starting from 0 makes the later
  // 1 a result of the response.
  vendor->info[144] = 0;
  // The end is exclusive: 64 bytes and 32 bytes, both whole 8-byte TEA blocks. Bytes 128-143 lie
  // outside, so the key can be read from the sector as it is sent.
  vendor->cipheredRanges = {{0, 64}, {400, 432}};
  for (int i = 0; i < 16; ++i) vendor->modelKey[i] = static_cast<uint8_t>(0xA0 + i);

  AtaResult r = Run(Vendor(0xFC, 0xD0, 0x00A1ull << 32, 1));
  ASSERT_EQ(r.status, kOk);
  std::vector<uint8_t> plain = r.dataIn;
  // Undoing both ranges must give back the whole sector, which also proves that nothing else was
  // changed.
  sim::TeaDecipher(plain.data(), 64, vendor->info.data() + 128);
  sim::TeaDecipher(plain.data() + 400, 32, vendor->info.data() + 128);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), vendor->info.begin()));
  EXPECT_NE(r.dataIn[0], vendor->info[0]);
  EXPECT_EQ(r.dataIn[100], vendor->info[100]) << "outside the ranges nothing is enciphered";

  // The right response is the challenge, info bytes 128-143, enciphered under the model key. It
  // fills the first 16 bytes of the sector.
  std::vector<uint8_t> response(512, 0);
  std::copy_n(vendor->info.begin() + 128, 16, response.begin());
  std::vector<uint8_t> wrong = response;  // the challenge sent back unenciphered
  // A wrong response still ends with a good status; the rejection shows only in the flag and the
  // record.
  ASSERT_EQ(Run(Vendor(0xFD, 0xD0, 0x00A5ull << 32, 1, wrong)).status, kOk);
  EXPECT_FALSE(vendor->authorized);
  sim::TeaEncipher(response.data(), 16, vendor->modelKey.data());
  ASSERT_EQ(Run(Vendor(0xFD, 0xD0, 0x00A5ull << 32, 1, response)).status, kOk);
  EXPECT_TRUE(vendor->authorized);
  // Byte 144 is outside the enciphered ranges, so it can be read without deciphering.
  EXPECT_EQ(Run(Vendor(0xFC, 0xD0, 0x00A1ull << 32, 1)).dataIn[144], 1);
  ASSERT_EQ(vendor->responses.size(), 2u);
  EXPECT_FALSE(vendor->responses[0].accepted);
  EXPECT_TRUE(vendor->responses[1].accepted);
}

// The revision write keeps the count in 7 bits, as the drive's firmware does.
TEST_F(VendorPersonality, RevisionCountInSevenBits) {
  // 129 & 0x7F is 1, so of the 129 sectors sent just one, 512 bytes, is stored as the revision.
  std::vector<uint8_t> block(129 * 512, 0x31);
  ASSERT_EQ(Run(Vendor(0xFD, 0xD0, 0x00C3ull << 32, 129, block)).status, kOk);
  EXPECT_EQ(vendor->firmwareRevision.size(), 512u);
}

// IOCTL_ATA_PASS_THROUGH: the data area at DataBufferOffset, checked against both buffers.
class BufferedAtaPassThrough : public simtest::MachineFixture {
 protected:
  // The buffer is always the structure plus length bytes. The offset is a separate argument so
  // that a test can point the data area elsewhere without changing the size.
  std::vector<uint8_t> Request(uint16_t flags, uint32_t length, uint8_t command,
                               uint64_t offset = sizeof(ATA_PASS_THROUGH_EX)) {
    std::vector<uint8_t> buffer(sizeof(ATA_PASS_THROUGH_EX) + length, 0);
    ATA_PASS_THROUGH_EX apt{};
    apt.Length = sizeof apt;
    // 0x02 is data in and 0x04 data out; 0x01 asks for a ready drive. 0x03 is therefore a read,
    // and 0x07 claims both directions.
    apt.AtaFlags = flags;
    apt.DataTransferLength = length;
    apt.TimeOutValue = 10;
    apt.DataBufferOffset = static_cast<ULONG_PTR>(offset);
    // Task file slots: 1 is the sector count, 5 the device register, 6 the command.
    apt.CurrentTaskFile[1] = 1;
    apt.CurrentTaskFile[5] = 0xE0;
    apt.CurrentTaskFile[6] = command;
    std::memcpy(buffer.data(), &apt, sizeof apt);
    return buffer;
  }
  // One buffer serves as input and output. outSize is passed separately so that the output can be
  // declared smaller than the memory really is.
  bool Send(std::vector<uint8_t>& b, uint32_t outSize) {
    uint32_t returned = 0;
    return machine->Control(disk, 0x4D02C, b.data(), static_cast<uint32_t>(b.size()), b.data(),
                            outSize, &returned);
  }
};

TEST_F(BufferedAtaPassThrough, DataBehindTheStructure) {
  // 0xEC is IDENTIFY DEVICE, whose answer is one sector.
  auto b = Request(0x03, 512, 0xEC);
  ASSERT_TRUE(Send(b, static_cast<uint32_t>(b.size())));
  auto page = drive->IdentifyBytes();
  EXPECT_TRUE(std::equal(page.begin(), page.end(), b.begin() + sizeof(ATA_PASS_THROUGH_EX)));
  EXPECT_EQ(Last().kind, sim::RequestKind::AtaPassThrough);
  EXPECT_EQ(Last().dataReturned, 512u);

  struct Refusal {
    const char* what;
    std::vector<uint8_t> request;
    // 0 stands for the full buffer, so that only the row about the output size has to name one.
    uint32_t outSize;
  } refusals[] = {
      {"data area inside the structure", Request(0x03, 512, 0xEC, 8), 0},
      {"data-in past the output buffer", Request(0x03, 512, 0xEC), sizeof(ATA_PASS_THROUGH_EX)},
      {"both directions", Request(0x07, 512, 0xEC), 0},
  };
  for (Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    uint32_t out = r.outSize ? r.outSize : static_cast<uint32_t>(r.request.size());
    EXPECT_FALSE(Send(r.request, out));
    // The refusal is an error of the call itself, unlike a drive's error, which would come back in
    // the task file.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace
