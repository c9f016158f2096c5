// The simulated failed drives on their own: the generated sectors, and each family taking its
// recovery firmware only by its own road, answering the recovery reads only afterwards.
#include "sim/failed_drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/byte_order.h"
#include "sim/failed_drive_source.h"

namespace {

using sim::GeneratedSource;
using Kind = GeneratedSource::ChunkKind;

TEST(GeneratedSource, SectorsFollowTheSeedTheLbaAndTheChunkPattern) {
  // 773 sectors: six whole chunks of 128 and five sectors of a seventh, so the last valid LBA is
  // 772.
  const GeneratedSource source(7, 6 * 128 + 5);
  uint8_t a[512], b[512];
  // A data sector carries its LBA and the seed; another seed gives other bytes.
  source.Sector(300, a);
  EXPECT_EQ(sim::GetLe32(a), 300u);
  EXPECT_EQ(sim::GetLe32(a + 8), 7u);
  GeneratedSource(8, 1000).Sector(300, b);
  // The first 16 bytes are skipped because the seed stored there would differ anyway; the rest has
  // to depend on it too.
  EXPECT_NE(std::memcmp(a + 16, b + 16, 496), 0);
  // The pattern's zero and nearly-zero chunks: one byte of the last sector only.
  for (uint64_t chunk = 0; chunk < 6; ++chunk) {
    SCOPED_TRACE(chunk);
    const std::vector<uint8_t> bytes = source.Read(chunk * 128, 128);
    size_t nonzero = 0;
    for (uint8_t x : bytes) nonzero += x != 0;
    switch (GeneratedSource::KindOf(chunk)) {
      case Kind::Zero:
        EXPECT_EQ(nonzero, 0u);
        break;
      case Kind::NearlyZero:
        EXPECT_EQ(nonzero, 1u);
        // Sector 127 is the chunk's last, so a scan that stops early would take this chunk for an
        // empty one.
        EXPECT_EQ(bytes[127 * 512 + GeneratedSource::kLoneByteAt], GeneratedSource::kLoneByte);
        break;
      case Kind::Data:
        // At least 51200 of the 65536 bytes; the margin leaves room for zeros that occur by chance
        // in generated data.
        EXPECT_GT(nonzero, 128u * 400);
        break;
    }
  }
  int zero = 0;
  for (uint64_t chunk = 0; chunk < 600; ++chunk)
    zero += GeneratedSource::KindOf(chunk) == Kind::Zero;
  EXPECT_EQ(zero, 200);  // a third of the chunks
  // Past the end every sector reads zero.
  source.Sector(6 * 128 + 5, a);
  EXPECT_TRUE(std::all_of(a, a + 512, [](uint8_t x) { return x == 0; }));
}

// Shared by the drive tests below; its 4096 sectors are the capacity a recovered drive must
// report.
const GeneratedSource kSource(3, 4096);

// The capacity read as it arrives over NVMe: opcode 0xFE, 4096 bytes, code 0x006D in CDW15.
sim::NvmeSubmission CapacityReadNvme() {
  sim::NvmeSubmission s;
  s.opcode = 0xFE;
  // The length in dwords: 1024 * 4 is the 4096 bytes asked for below.
  s.cdw10 = 1024;
  s.cdw15 = 0x006D;
  s.dataInLength = 4096;
  return s;
}

// The probe for running recovery firmware in both NVMe tests. The 4096 read from the data is
// kSource's sector count, which merely equals the transfer length.
bool AnswersCapacityNvme(sim::NvmeController& nvme) {
  const sim::NvmeCompletionResult r = nvme.Execute(CapacityReadNvme());
  return r.Ok() && r.dataIn.size() == 4096 && sim::GetLe32(r.dataIn.data()) == 4096;
}

// Pieces of the kind-6 code write (0xC1 at selector 0x80000088): the update type, piece size.
void WriteCode(sim::NvmeController& nvme, const std::vector<uint8_t>& image, uint8_t type,
               size_t piece) {
  for (size_t offset = 0; offset < image.size(); offset += piece) {
    const size_t bytes = std::min(piece, image.size() - offset);
    sim::NvmeSubmission s;
    s.opcode = 0xC1;
    s.cdw10 = static_cast<uint32_t>(bytes / 4);
    s.cdw12 = 0x80000088;
    s.cdw13 = static_cast<uint32_t>(offset / 512) | uint32_t{type} << 16 |
              (offset + bytes == image.size() ? 1u << 31 : 0);
    s.dataOut.assign(image.begin() + offset, image.begin() + offset + bytes);
    // Each piece must be accepted even in the rows where the image is not taken: the refusal shows
    // only in the drive's later answers.
    ASSERT_TRUE(nvme.Execute(s).Ok());
  }
}

TEST(FailedDrive, W64TakesOnlyTheCodeWriteOfType0InWholePieces) {
  const std::vector<uint8_t> image = sim::RecoveryFirmwareImage("W64", 150000);
  struct Row {
    const char* what;
    std::vector<uint8_t> image;
    uint8_t type;
    size_t piece;
    bool taken;
  };
  // Each later row changes one thing from the first, so a failure points at the condition that was
  // lost.
  const Row rows[] = {
      {"type 0 in 64 KiB pieces", image, 0, 65536, true},
      {"another update type", image, 1, 65536, false},
      {"smaller pieces", image, 0, 16384, false},
      {"another family's image", sim::RecoveryFirmwareImage("T8", 150000), 0, 65536, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new controller and drive for each row, so an image taken in one cannot answer in the next.
    auto nvme = std::make_shared<sim::NvmeController>();
    auto drive = sim::FailedDrive::OnKind6(nvme, kSource);
    EXPECT_FALSE(AnswersCapacityNvme(*nvme));
    WriteCode(*nvme, row.image, row.type, row.piece);
    EXPECT_EQ(AnswersCapacityNvme(*nvme), row.taken);
    EXPECT_EQ(drive->RecoveryRunning(), row.taken);
  }
}

TEST(FailedDrive, W310RunsItsImageOnlyAfterACommitAtOnceAndTheLinkReset) {
  const std::vector<uint8_t> image = sim::RecoveryFirmwareImage("W310", 8192);
  struct Row {
    const char* what;
    uint8_t action;
    uint8_t resetKind;
    bool taken;
  };
  const Row rows[] = {
      {"commit at once, PCIe link reset", 3, 3, true},
      {"commit at the next reset", 1, 3, false},
      {"commit at once, a reset of the chip only", 3, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto nvme = std::make_shared<sim::NvmeController>();
    auto drive = sim::FailedDrive::BehindBridge(nvme, kSource);
    sim::NvmeSubmission download;
    download.opcode = 0x11;
    // The dword count is zero-based: 8192 bytes are 2048 dwords, sent as 2047.
    download.cdw10 = static_cast<uint32_t>(image.size() / 4 - 1);
    download.dataOut = image;
    ASSERT_TRUE(nvme->Execute(download).Ok());
    sim::NvmeSubmission commit;
    commit.opcode = 0x10;
    // Slot 1 in the low bits and the action from bit 3: action 3 gives 25, action 1 gives 9.
    commit.cdw10 = 1u | uint32_t{row.action} << 3;
    nvme->Execute(commit);
    EXPECT_FALSE(AnswersCapacityNvme(*nvme)) << "answered before the link reset";
    // The reset itself succeeds in all three rows; only what runs after it differs.
    EXPECT_TRUE(nvme->LinkReset(row.resetKind));
    EXPECT_EQ(AnswersCapacityNvme(*nvme), row.taken);
  }
  // A link kept down fails the reset itself.
  auto nvme = std::make_shared<sim::NvmeController>();
  auto drive = sim::FailedDrive::BehindBridge(nvme, kSource);
  drive->linkStaysDown = true;
  EXPECT_FALSE(nvme->LinkReset(3));
}

// The count is in 512-byte blocks, so data must be a multiple of that: 4096 bytes give 8. Empty
// data makes a command without a data phase, as the activation needs.
sim::AtaCommand Microcode(uint8_t mode, const std::vector<uint8_t>& data) {
  sim::AtaCommand c;
  c.command = 0x92;
  c.features = mode;
  c.count = static_cast<uint16_t>(data.size() / 512);
  c.phase = data.empty() ? sim::DataPhase::None : sim::DataPhase::Out;
  c.dataOut = data;
  return c;
}

TEST(FailedDrive, T8RunsItsImageOnlyOnceTheMicrocodeIsActivated) {
  auto sata = std::make_shared<sim::SataDrive>();
  // Words 83 and 119 say that the microcode download and its segmented form are supported, 86 and
  // 120 that they are enabled.
  sata->identify[83] |= 1;
  sata->identify[86] |= 1;
  sata->identify[119] |= 0x10;
  sata->identify[120] |= 0x10;
  auto drive = sim::FailedDrive::OnKind1(sata, kSource);
  sim::AtaCommand read;
  read.command = 0xFC;
  read.features = 0xD0;
  read.count = 8;
  // The code sits above the 32-bit sector number, so the LBA needs more than 28 bits and the
  // command must be an extended one.
  read.lba = uint64_t{0x006C} << 32 | 1000;
  read.ext = true;
  read.phase = sim::DataPhase::In;
  read.dataInLength = 4096;
  EXPECT_TRUE(sata->Execute(read).timedOut) << "answered before its recovery firmware runs";
  // Bit 0 of the status is the error bit. Were the download refused, the time-out checked next
  // would prove nothing about activation.
  ASSERT_EQ(sata->Execute(Microcode(3, sim::RecoveryFirmwareImage("T8", 4096))).status & 1, 0);
  EXPECT_TRUE(sata->Execute(read).timedOut) << "answered before the activation";
  ASSERT_EQ(sata->Execute(Microcode(0x0F, {})).status & 1, 0);
  const sim::AtaResult r = sata->Execute(read);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.dataIn, kSource.Read(1000, 8));
  // Other features are not the recovery read.
  read.features = 0xD1;
  // The two reads that timed out were not counted, only the one answered; the count must stay at 1
  // after the changed command.
  EXPECT_EQ(drive->sectorReads, 1u);
  sata->Execute(read);
  EXPECT_EQ(drive->sectorReads, 1u);
}

}  // namespace
