// The vendor command sectors of the simulated drives, driven with hand-made commands: the SATA
// drive's 0x88 / 0x86 and the NVMe controller's 0xC1 / 0xC2.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/nvme_controller.h"
#include "sim/sata_drive.h"
#include "sim/vendor_command_sectors.h"

namespace {

using sim::AtaCommand;
using sim::DataPhase;

// ATA status bytes; 0x51 differs from 0x50 by the error bit.
constexpr uint8_t kOk = 0x50, kErr = 0x51;

// Rows give the meaningful leading bytes, and the rest of the 512 is zero.
std::vector<uint8_t> Sector(std::vector<uint8_t> leading) {
  leading.resize(512, 0);
  return leading;
}

// 0x88 (sectors out) or 0x86 (sectors in) at vendor address `lba`.
AtaCommand Sata(uint8_t command, uint32_t lba, uint16_t sectors, std::vector<uint8_t> out = {}) {
  AtaCommand c;
  c.command = command;
  c.lba = lba;
  c.count = sectors;
  c.device = 0xE0;
  if (command == 0x88) {
    c.phase = DataPhase::Out;
    c.dataOut = std::move(out);
    // Fills up to the full sector count, so the same request bytes can be sent as one sector or,
    // wrongly, as two.
    c.dataOut.resize(sectors * 512u, 0);
  } else {
    c.phase = DataPhase::In;
    c.dataInLength = sectors * 512u;
  }
  return c;
}

// Both drives hold the same personality object, so memory, pending request and records are looked
// up in one place whichever drive the command went through.
class VendorSectorDrive : public ::testing::Test {
 protected:
  sim::SataDrive drive;
  sim::NvmeController controller;
  std::shared_ptr<sim::VendorSectorPersonality> vendor =
      std::make_shared<sim::VendorSectorPersonality>();
  void SetUp() override {
    drive.vendorSectors = vendor;
    controller.vendorSectors = vendor;
  }
};

// The request is one sector written at 0x1234FF; its data phase follows at 0x1234<subcode>,
// once, in the direction the subcode's rule gives.
TEST_F(VendorSectorDrive, SataRequestAndDataPhaseRules) {
  // The request below asks for this memory: byte 3 selects it (0) and bytes 4-7 give the address,
  // high byte first, 0x00000100.
  vendor->SetMemory(0, 0x100, std::vector<uint8_t>(1024, 0x6D));
  const std::vector<uint8_t> read86 = Sector({0xFF, 0xE5, 0x86, 0x00, 0x00, 0x00, 0x01, 0x00});
  // One sequence on one drive, so the order matters. A data phase at the wrong address or in the
  // wrong direction is refused without using up the request, and the right one still succeeds;
  // after that the request is gone. In the row above 28 bits, 0x101234FF cut to 28 bits would be
  // 0x1234FF, so the drive has to refuse it rather than drop the high bit.
  struct Step {
    const char* what;
    AtaCommand command;
    uint8_t status;
  } steps[] = {
      {"a data phase without a request", Sata(0x86, 0x123486, 2), kErr},
      {"a request read back", Sata(0x86, 0x1234FF, 1), kErr},
      {"a request of two sectors", Sata(0x88, 0x1234FF, 2, read86), kErr},
      {"another vendor page", Sata(0x88, 0x1235FF, 1, read86), kErr},
      {"above 28 bits of LBA", Sata(0x88, 0x101234FF, 1, read86), kErr},
      {"the request", Sata(0x88, 0x1234FF, 1, read86), kOk},
      {"a data phase at another address", Sata(0x86, 0x123487, 2), kErr},
      {"a data phase the other way", Sata(0x88, 0x123486, 2), kErr},
      {"its data phase", Sata(0x86, 0x123486, 2), kOk},
      {"a second data phase", Sata(0x86, 0x123486, 2), kErr},
      {"a run mode request, which has no data",
       Sata(0x88, 0x1234FF, 1, Sector({0xFF, 0xE5, 0x83, 7})), kOk},
      {"a data phase after it", Sata(0x88, 0x123483, 1), kErr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    sim::AtaResult r = drive.Execute(s.command);
    EXPECT_EQ(r.status, s.status);
    // Compared as a string because what is a plain pointer. This is the only step whose data is
    // known in advance.
    if (std::string(s.what) == "its data phase") {
      EXPECT_EQ(r.dataIn, std::vector<uint8_t>(1024, 0x6D));
    }
  }
  // Taken from byte 3 of the run mode request.
  EXPECT_EQ(vendor->runMode, 7);
  // Just the two accepted requests are recorded. The first asks for two sectors, the 1024 bytes
  // set above.
  ASSERT_EQ(vendor->requests.size(), 2u);
  EXPECT_EQ(vendor->requests[0].dataPhase, DataPhase::In);
  EXPECT_EQ(vendor->requests[0].dataSectors, 2u);
}

TEST_F(VendorSectorDrive, WithoutThePersonalityTheDriveAborts) {
  // Takes the personality from the drive alone; the fixture keeps its own pointer, so the counter
  // below can still be read.
  drive.vendorSectors.reset();
  const std::vector<uint8_t> request = Sector({0xFF, 0xE5, 0x82});
  EXPECT_EQ(drive.Execute(Sata(0x88, 0x1234FF, 1, request)).status, kErr);
  EXPECT_EQ(vendor->jumps, 0);
}

TEST_F(VendorSectorDrive, AnUnmarkedSectorRunsNoRule) {
  // Bytes 0-2 zero: a request at address 0 that the drive knows nothing of.
  EXPECT_EQ(drive.Execute(Sata(0x88, 0x1234FF, 1, Sector({0, 0, 0, 1, 2}))).status, kOk);
  // The data phase address ends in the subcode, byte 2 of the request, which is zero here.
  sim::AtaResult r = drive.Execute(Sata(0x86, 0x123400, 1));
  EXPECT_EQ(r.status, kOk);
  // The same address gives the status answer after a marked request, as the next test shows, so
  // the mark alone makes the difference.
  EXPECT_EQ(r.dataIn, std::vector<uint8_t>(512, 0)) << "not the status answer";
  ASSERT_EQ(vendor->requests.size(), 1u);
  EXPECT_FALSE(vendor->requests[0].marked);
}

// The header's second byte selects the layout. After 0x04 the status starts at byte 0; after 0xE5
// the mark itself comes first and the status moves up by one.
TEST_F(VendorSectorDrive, StatusAnswerFollowsTheHeaderForm) {
  vendor->status = {0x12, 0x34};
  struct Row {
    uint8_t mark;
    std::vector<uint8_t> answer;
  } rows[] = {{0x04, {0x12, 0x34, 0x00}}, {0xE5, {0xE5, 0x12, 0x34}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.mark));
    ASSERT_EQ(drive.Execute(Sata(0x88, 0x1234FF, 1, Sector({0xFF, row.mark, 0x00}))).status, kOk);
    // Reading the answer also ends the exchange, so the second row starts with nothing pending.
    sim::AtaResult r = drive.Execute(Sata(0x86, 0x123400, 1));
    ASSERT_EQ(r.dataIn.size(), 512u);
    EXPECT_EQ(std::vector<uint8_t>(r.dataIn.begin(), r.dataIn.begin() + 3), row.answer);
  }
}

// Over NVMe: CDW14 the address, CDW15 the sectors, CDW10 the words; a padded transfer is taken
// when the padding is zero.
TEST_F(VendorSectorDrive, NvmeCommandRules) {
  // The length of the data in and the sector count are separate arguments, so that a step can make
  // them disagree.
  auto command = [](uint8_t opcode, uint32_t cdw14, uint32_t sectors, uint32_t cdw10,
                    std::vector<uint8_t> out, uint32_t inLength) {
    sim::NvmeSubmission s;
    s.opcode = opcode;
    s.cdw10 = cdw10;
    s.cdw14 = cdw14;
    s.cdw15 = sectors;
    s.dataOut = std::move(out);
    s.dataInLength = inLength;
    return s;
  };
  vendor->SetMemory(2, 0, std::vector<uint8_t>(512, 0x4B));
  // Subcode 0x86 on memory 2; the address bytes are left zero, which is where the 0x4B bytes were
  // put.
  std::vector<uint8_t> request = Sector({0xFF, 0xE5, 0x86, 0x02});
  std::vector<uint8_t> padded = request;
  padded.resize(4096, 0);
  std::vector<uint8_t> dirty = padded;
  // Byte 4000 lies far behind the 512-byte request, in the padding.
  dirty[4000] = 1;
  // CDW10 counts 4-byte words of the sectors, not of the padded transfer: 512 / 4 = 128 even when
  // 4096 bytes are sent. Status 0x000C is a command sequence error and 0x0002 an invalid field.
  // The refused read of 1024 bytes leaves the request pending for the step after it.
  struct Step {
    const char* what;
    sim::NvmeSubmission command;
    uint16_t status;
  } steps[] = {
      {"a data phase without a request", command(0xC2, 0x123486, 1, 128, {}, 512), 0x000C},
      {"CDW10 not the sectors' words", command(0xC1, 0x1234FF, 1, 127, request, 0), 0x0002},
      {"padding that is not zero", command(0xC1, 0x1234FF, 1, 128, dirty, 0), 0x0002},
      {"the request, padded with zeros", command(0xC1, 0x1234FF, 1, 128, padded, 0), 0x0000},
      {"a read of another length", command(0xC2, 0x123486, 1, 128, {}, 1024), 0x0002},
      {"its data phase", command(0xC2, 0x123486, 1, 128, {}, 512), 0x0000},
      {"the zero block is no request", command(0xC1, 0xAE34FF, 1, 0, padded, 0), 0x0000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    sim::NvmeCompletionResult r = controller.Execute(s.command);
    EXPECT_EQ(r.status, s.status);
    if (std::string(s.what) == "its data phase") {
      EXPECT_EQ(r.dataIn, std::vector<uint8_t>(512, 0x4B));
    }
  }
  // The zero block succeeds without becoming a request, so the padded one is the only entry.
  EXPECT_EQ(vendor->requests.size(), 1u);
  EXPECT_EQ(controller.vendorCommands.size(), std::size(steps)) << "every command on record";
}

}  // namespace
