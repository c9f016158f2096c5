// The drive's own behaviour, driven through Execute with hand-made register images.
#include "sim/sata_drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim_requests.h"

namespace {

using sim::AtaCommand;
using sim::AtaResult;
using sim::DataPhase;
using sim::SataDrive;

// Commands built as register images are run straight through SataDrive::Execute, without the
// machine or a storage stack in front. Three helpers fill the registers, and the tests then
// compare status, error and returned data, as well as the drive's public state. That state is also
// set directly to reach situations such as a locked drive or a small capacity. Table tests that
// run commands give each row a fresh drive, so no outcome leaks into the next. The security tests
// depend on order: a user password enables the drive, and an erase needs a prepare command
// immediately before it.
constexpr uint8_t kOk = 0x50, kErr = 0x51, kAbrt = 0x04, kIdnf = 0x10;
// Every S.M.A.R.T. command has to carry this value in its LBA; with 0 there the drive aborts, as
// MisfitsAbort shows.
constexpr uint64_t kSmartLba = 0xC24F00;

// The LBA comes before the count here, while DataIn and DataOut take the count first. Both are
// integers, so the compiler does not catch a swap.
AtaCommand NonData(uint8_t command, uint16_t features = 0, uint64_t lba = 0, uint16_t count = 0) {
  AtaCommand c;
  c.command = command;
  c.features = features;
  c.count = count;
  c.lba = lba;
  c.device = 0xE0;
  return c;
}

AtaCommand DataIn(uint8_t command, uint16_t features, uint16_t count, uint64_t lba,
                  uint32_t length) {
  AtaCommand c = NonData(command, features, lba, count);
  c.phase = DataPhase::In;
  // The length is given apart from the count, which lets a test declare a data phase that does not
  // match the registers.
  c.dataInLength = length;
  return c;
}

AtaCommand DataOut(uint8_t command, uint16_t features, uint16_t count, uint64_t lba,
                   std::vector<uint8_t> data) {
  AtaCommand c = NonData(command, features, lba, count);
  c.phase = DataPhase::Out;
  // The size of the buffer is the length of the data phase; the count register is not derived from
  // it.
  c.dataOut = std::move(data);
  return c;
}

uint16_t Word(const std::array<uint8_t, 512>& page, int word) {
  // Word n lies at bytes 2n and 2n + 1, low byte first, so word 85 starts at byte 170.
  return static_cast<uint16_t>(page[word * 2] | (page[word * 2 + 1] << 8));
}

// ---- identify page ----

TEST(SataDriveIdentify, StringsInAtaByteOrder) {
  SataDrive d;
  auto page = d.IdentifyBytes();
  // Each word holds two characters, the first one in the high byte.
  std::string model;
  // Bytes 54 to 93 are words 27 to 46, forty characters in all. Swapping each pair puts them in
  // reading order, with spaces filling the unused tail.
  for (int i = 54; i < 94; i += 2) {
    model += static_cast<char>(page[i + 1]);
    model += static_cast<char>(page[i]);
  }
  EXPECT_EQ(model, "Vunko SSD 256GB                         ");
  EXPECT_EQ(page[46], 'N');  // firmware "SN12345 ": word 23 = 'S','N'
  EXPECT_EQ(page[47], 'S');
  d.SetFirmware("AB");
  // The identify array holds words: 'A' is the high byte of 0x4142, and the unused words become
  // two spaces, 0x2020.
  EXPECT_EQ(d.identify[23], 0x4142);
  EXPECT_EQ(d.identify[24], 0x2020);
}

TEST(SataDriveIdentify, CapacityWordsAndIntegrity) {
  struct Row {
    uint64_t capacity;
    // The 28-bit capacity in words 60 and 61 is split low half first. 0x123456789 does not fit in
    // 28 bits, so it is held at 0x0FFFFFFF, which gives 0xFFFF and 0x0FFF.
    uint16_t w60, w61;
  } rows[] = {{0x100000, 0x0000, 0x0010}, {0x123456789ull, 0xFFFF, 0x0FFF}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capacity);
    SataDrive d;
    d.capacitySectors = row.capacity;
    auto page = d.IdentifyBytes();
    EXPECT_EQ(Word(page, 60), row.w60);
    EXPECT_EQ(Word(page, 61), row.w61);
    uint64_t lba48 = 0;
    // Words 100 to 103 carry the full capacity, 16 bits each, lowest first, with no such ceiling.
    for (int i = 0; i < 4; ++i) lba48 |= static_cast<uint64_t>(Word(page, 100 + i)) << (16 * i);
    EXPECT_EQ(lba48, row.capacity);
    EXPECT_EQ(page[510], 0xA5);
    // The last byte is chosen so that all 512 bytes add up to 0 modulo 256. The sum is kept in one
    // byte to get exactly that wrap.
    uint8_t sum = 0;
    for (uint8_t b : page) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
  }
}

TEST(SataDriveIdentify, DefaultsAnnounceTheFeatures) {
  SataDrive d;
  auto page = d.IdentifyBytes();
  EXPECT_TRUE(Word(page, 82) & 0x0002);  // security
  // The microcode bits come in pairs, words 83 and 86, then 119 and 120. Clearing the bit in any
  // one of the four is enough for the drive to refuse a download, which Refusals checks one by
  // one.
  EXPECT_TRUE(Word(page, 83) & 0x0001);  // DOWNLOAD MICROCODE
  EXPECT_TRUE(Word(page, 83) & 0x0400);  // 48-bit
  EXPECT_TRUE(Word(page, 86) & 0x0001);
  EXPECT_TRUE(Word(page, 119) & 0x0010);  // mode 3
  EXPECT_TRUE(Word(page, 120) & 0x0010);
  // The largest number of blocks one download may carry.
  EXPECT_EQ(Word(page, 235), 128);
  EXPECT_EQ(Word(page, 89), 2);
  EXPECT_EQ(Word(page, 90), 4);
  EXPECT_EQ(Word(page, 217), 1);  // solid state
}

TEST(SataDriveIdentify, SecurityWordFollowsState) {
  struct Row {
    const char* what;
    void (*set)(SataDrive&);
    // The expected word 128 adds up from bits: 0x01 supported, 0x02 enabled, 0x04 locked, 0x08
    // frozen, 0x20 enhanced erase, 0x100 level maximum. A locked drive is thus 0x01 + 0x02 + 0x04
    // + 0x20 = 0x27. Without support the whole word is zero.
    uint16_t w128;
    bool w85Enabled;
  } rows[] = {
      {"default", [](SataDrive&) {}, 0x0021, false},
      {"enabled", [](SataDrive& d) { d.securityEnabled = true; }, 0x0023, true},
      {"locked", [](SataDrive& d) { d.securityEnabled = d.locked = true; }, 0x0027, true},
      {"frozen", [](SataDrive& d) { d.frozen = true; }, 0x0029, false},
      {"maximum",
       [](SataDrive& d) {
         d.securityEnabled = true;
         d.level = sim::SecurityLevel::Maximum;
       },
       0x0123, true},
      {"no enhanced", [](SataDrive& d) { d.enhancedEraseSupported = false; }, 0x0001, false},
      {"unsupported", [](SataDrive& d) { d.securitySupported = false; }, 0x0000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SataDrive d;
    row.set(d);
    auto page = d.IdentifyBytes();
    EXPECT_EQ(Word(page, 128), row.w128);
    EXPECT_EQ((Word(page, 85) & 0x0002) != 0, row.w85Enabled);
    EXPECT_EQ((Word(page, 82) & 0x0002) != 0, d.securitySupported);
  }
}

TEST(SataDriveIdentify, ExecuteReturnsThePage) {
  SataDrive d;
  // Changed from the default so that the returned page has to reflect the current state.
  d.SetSerial("XYZ");
  AtaResult r = d.Execute(DataIn(0xEC, 0, 1, 0, 512));
  EXPECT_EQ(r.status, kOk);
  auto page = d.IdentifyBytes();
  EXPECT_EQ(r.dataIn, std::vector<uint8_t>(page.begin(), page.end()));
}

// ---- command classes ----

TEST(SataDriveClasses, DataPhaseAndExt) {
  struct Row {
    uint8_t command;
    // The features decide the phase for 0x92 and 0xB0 only as far as this table goes: 0x92 sends
    // data with 0x03 and has none with 0x0F. Whether a command is 48-bit depends on its opcode
    // alone.
    uint16_t features;
    DataPhase phase;
    bool ext;
  } rows[] = {
      {0x20, 0, DataPhase::In, false},      {0x24, 0, DataPhase::In, true},
      {0x25, 0, DataPhase::In, true},       {0x30, 0, DataPhase::Out, false},
      {0x34, 0, DataPhase::Out, true},      {0x35, 0, DataPhase::Out, true},
      {0xC8, 0, DataPhase::In, false},      {0xCA, 0, DataPhase::Out, false},
      {0x92, 0x03, DataPhase::Out, false},  {0x92, 0x0F, DataPhase::None, false},
      {0xB0, 0xD0, DataPhase::In, false},   {0xB0, 0xD1, DataPhase::In, false},
      {0xB0, 0xD8, DataPhase::None, false}, {0xB0, 0xDA, DataPhase::None, false},
      {0xEC, 0, DataPhase::In, false},      {0xF1, 0, DataPhase::Out, false},
      {0xF3, 0, DataPhase::None, false},    {0xF4, 0, DataPhase::Out, false},
      {0xF5, 0, DataPhase::None, false},    {0xF6, 0, DataPhase::Out, false},
      {0xFC, 0x12, DataPhase::In, true},    {0xFD, 0x12, DataPhase::Out, true},
      {0x77, 0, DataPhase::None, false},  // not a command
  };
  for (const Row& row : rows) {
    // The opcode is turned into an int because a uint8_t would be printed as a character.
    SCOPED_TRACE(testing::Message() << std::hex << int(row.command) << "/" << row.features);
    EXPECT_EQ(SataDrive::DataPhaseOf(row.command, row.features), row.phase);
    EXPECT_EQ(SataDrive::IsExtCommand(row.command), row.ext);
  }
}

// The drive aborts what its registers or the declared data phase do not fit.
TEST(SataDriveExecute, MisfitsAbort) {
  struct Row {
    const char* what;
    // A count of 0 means the maximum, 256 blocks or 131,072 bytes for 28-bit commands and 65,536
    // blocks for 48-bit ones, so a 512-byte phase fits neither. Similarly, count 2 needs 1024
    // bytes.
    AtaCommand cmd;
  } rows[] = {
      {"identify without data", NonData(0xEC)},
      {"identify of two blocks", DataIn(0xEC, 0, 2, 0, 1024)},
      {"identify as data-out", DataOut(0xEC, 0, 1, 0, std::vector<uint8_t>(512))},
      {"read dma ext, count 2, one block", DataIn(0x25, 0, 2, 0, 512)},
      {"48-bit count 0 is 65,536 blocks", DataIn(0x25, 0, 0, 0, 512)},
      {"28-bit count 0 is 256 blocks", DataIn(0x20, 0, 0, 0, 512)},
      {"write with read phase", DataIn(0x35, 0, 1, 0, 512)},
      {"smart enable with data", DataIn(0xB0, 0xD8, 1, kSmartLba, 512)},
      {"smart without signature", DataIn(0xB0, 0xD0, 1, 0, 512)},
      {"smart unknown subcommand", NonData(0xB0, 0xEF, kSmartLba)},
      {"microcode mode 7", DataOut(0x92, 0x07, 1, 0, std::vector<uint8_t>(512))},
      {"microcode length off its blocks", DataOut(0x92, 0x03, 2, 0, std::vector<uint8_t>(512))},
      {"unknown command", NonData(0x77)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SataDrive d;
    AtaResult r = d.Execute(row.cmd);
    EXPECT_EQ(r.status, kErr);
    EXPECT_EQ(r.error, kAbrt);
    EXPECT_TRUE(r.dataIn.empty());
    // The refused microcode rows must not leave a part of their data behind.
    EXPECT_TRUE(d.microcodeImage.empty());
  }
}

// ---- sectors ----

TEST(SataDriveSectors, WriteThenReadEveryForm) {
  struct Row {
    // Opcodes that belong together: what one form writes, its partner must read back.
    uint8_t write, read;
  } rows[] = {{0x35, 0x25}, {0x34, 0x24}, {0x30, 0x20}, {0xCA, 0xC8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(row.write));
    SataDrive d;
    std::vector<uint8_t> data(1024);
    // The opcode is mixed into the pattern, so each row stores different data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + row.write);
    ASSERT_EQ(d.Execute(DataOut(row.write, 0, 2, 77, data)).status, kOk);
    // A count of 2 from LBA 77 covers sectors 77 and 78, and the second block belongs to 78.
    EXPECT_EQ(d.Sector(78)[0], data[512]);
    AtaResult r = d.Execute(DataIn(row.read, 0, 2, 77, 1024));
    ASSERT_EQ(r.status, kOk);
    EXPECT_EQ(r.dataIn, data);
  }
}

TEST(SataDriveSectors, BeyondCapacityIsIdNotFound) {
  SataDrive d;
  d.capacitySectors = 100;
  // With 100 sectors the last valid LBA is 99. One block there is fine; two blocks would also need
  // LBA 100.
  EXPECT_EQ(d.Execute(DataIn(0x25, 0, 1, 99, 512)).status, kOk);
  for (const AtaCommand& c :
       {DataIn(0x25, 0, 2, 99, 1024), DataOut(0x35, 0, 1, 100, std::vector<uint8_t>(512))}) {
    AtaResult r = d.Execute(c);
    EXPECT_EQ(r.status, kErr);
    // A range error is reported as ID not found, apart from the abort used for malformed commands.
    EXPECT_EQ(r.error, kIdnf);
  }
  // The refused write stored nothing, and the successful read did not create an entry either.
  EXPECT_TRUE(d.sectors.empty());
}

TEST(SataDriveSectors, UnwrittenSectorsReadZero) {
  SataDrive d;
  d.FillSector(3, 0x5A);
  EXPECT_EQ(d.Sector(3), simtest::Filled(0x5A));
  EXPECT_EQ(d.Sector(4), simtest::Filled(0x00));
}

// ---- S.M.A.R.T. ----

TEST(SataDriveSmart, ReadDataAndThresholds) {
  SataDrive d;
  d.smartData[2] = 0x09;  // first attribute id changed: the drive recomputes the checksum
  for (uint16_t sub : {0xD0, 0xD1}) {
    SCOPED_TRACE(sub);
    AtaResult r = d.Execute(DataIn(0xB0, sub, 1, kSmartLba, 512));
    ASSERT_EQ(r.status, kOk);
    ASSERT_EQ(r.dataIn.size(), 512u);
    const auto& source = sub == 0xD0 ? d.smartData : d.smartThresholds;
    // Byte 511 is left out of the comparison because the drive replaces it with a checksum of its
    // own; the sum below covers it.
    EXPECT_TRUE(std::equal(r.dataIn.begin(), r.dataIn.begin() + 511, source.begin()));
    uint8_t sum = 0;
    for (uint8_t b : r.dataIn) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
  }
}

TEST(SataDriveSmart, DisabledRefusesAllButEnable) {
  SataDrive d;
  // Subcommand 0xD9 switches S.M.A.R.T. off and 0xD8 switches it on again. The latter has to work
  // while everything else tried here is refused, or the drive could not be brought back.
  ASSERT_EQ(d.Execute(NonData(0xB0, 0xD9, kSmartLba)).status, kOk);
  EXPECT_FALSE(d.smartEnabled);
  EXPECT_EQ(d.Execute(DataIn(0xB0, 0xD0, 1, kSmartLba, 512)).status, kErr);
  EXPECT_EQ(d.Execute(NonData(0xB0, 0xDA, kSmartLba)).status, kErr);
  EXPECT_FALSE(d.IdentifyBytes()[170] & 0x01);  // word 85 bit 0
  ASSERT_EQ(d.Execute(NonData(0xB0, 0xD8, kSmartLba)).status, kOk);
  EXPECT_EQ(d.Execute(DataIn(0xB0, 0xD0, 1, kSmartLba, 512)).status, kOk);
}

TEST(SataDriveSmart, ReturnStatusSignals) {
  SataDrive d;
  AtaResult good = d.Execute(NonData(0xB0, 0xDA, kSmartLba));
  EXPECT_EQ(good.status, kOk);
  EXPECT_EQ(good.lba, 0xC24F00u);
  // Attribute 5 (second slot, threshold 10) falls to its threshold.
  ASSERT_EQ(d.smartData[2 + 12], 5);
  // Attribute entries take 12 bytes and start at byte 2, so the second begins at 14 and its
  // current value is at 17. A value equal to the threshold already counts as failing: 10 against
  // 10.
  d.smartData[2 + 12 + 3] = 10;
  AtaResult bad = d.Execute(NonData(0xB0, 0xDA, kSmartLba));
  EXPECT_EQ(bad.status, kOk);
  // The verdict is in the LBA, not in the status, which stays good. A healthy drive returns
  // 0xC24F00; a failing one returns 0x2CF400, with the half-bytes of 4F and C2 swapped.
  EXPECT_EQ(bad.lba, 0x2CF400u);
}

// ---- DOWNLOAD MICROCODE ----

std::vector<uint8_t> Blocks(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n * 512);
  // Each block is filled with the seed plus its index, so any byte tells which block it came from.
  // Seed 0x10 gives 0x10, 0x11, 0x12 for three blocks.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i / 512);
  return v;
}

// Count 7:0 | LBA 7:0 << 8 blocks, LBA 23:8 the offset in blocks.
AtaCommand Download(uint32_t blocks, uint32_t offset, uint8_t seed) {
  // For 0x101 blocks at offset 0x203 the count is 0x01 and the LBA is 0x01 | 0x20300 = 0x020301.
  // The offset is widened before its shift so that no high bits are lost.
  return DataOut(0x92, 0x03, static_cast<uint16_t>(blocks & 0xFF),
                 (blocks >> 8) | (uint64_t{offset} << 8), Blocks(blocks, seed));
}

TEST(SataDriveMicrocode, AssemblesByOffsetAndActivates) {
  SataDrive d;
  ASSERT_EQ(d.Execute(Download(2, 3, 0x30)).status, kOk);  // the later chunk first
  ASSERT_EQ(d.Execute(Download(3, 0, 0x10)).status, kOk);
  // Blocks 0 to 2 come from the second command and blocks 3 and 4 from the first, so arrival order
  // plays no part.
  ASSERT_EQ(d.microcodeImage.size(), 5u * 512);
  EXPECT_EQ(d.microcodeImage[0], 0x10);
  EXPECT_EQ(d.microcodeImage[2 * 512], 0x12);
  EXPECT_EQ(d.microcodeImage[3 * 512], 0x30);
  EXPECT_EQ(d.microcodeImage[4 * 512 + 511], 0x31);
  EXPECT_TRUE(d.activeMicrocode.empty()) << "nothing runs before the activation";
  ASSERT_EQ(d.Execute(NonData(0x92, 0x0F)).status, kOk);
  EXPECT_EQ(d.activations, 1);
  EXPECT_EQ(d.activeMicrocode, d.microcodeImage);
  // The activation is recorded along with the two downloads.
  ASSERT_EQ(d.microcodeCommands.size(), 3u);
  EXPECT_EQ(d.microcodeCommands[0].blocks, 2);
  EXPECT_EQ(d.microcodeCommands[0].offsetBlocks, 3u);
  EXPECT_EQ(d.microcodeCommands[0].bytes, 1024u);
  EXPECT_EQ(d.microcodeCommands[2].mode, 0x0F);
}

TEST(SataDriveMicrocode, BlockCountHighByteInLbaLow) {
  SataDrive d;
  // 0x101 is 257 blocks, more than the default of 128 allows, so the limit has to be lifted for
  // this test.
  d.identify[235] = 0xFFFF;  // no maximum
  AtaCommand c = Download(0x101, 0x0203, 0x40);
  EXPECT_EQ(c.count, 0x01);
  EXPECT_EQ(c.lba, 0x020301u);
  ASSERT_EQ(d.Execute(c).status, kOk);
  EXPECT_EQ(d.microcodeCommands[0].blocks, 0x101);
  EXPECT_EQ(d.microcodeCommands[0].offsetBlocks, 0x0203u);
  // 0x203 + 0x101 = 0x304, or 772 blocks: the image also spans the part before the offset that was
  // not sent.
  EXPECT_EQ(d.microcodeImage.size(), (0x0203u + 0x101u) * 512);
}

TEST(SataDriveMicrocode, Refusals) {
  struct Row {
    const char* what;
    int word;
    // Replaces one identify word. The first two values have bit 0 clear and 0x4000 lacks bit 4. A
    // limit of 8 is below the 9 blocks sent, and a minimum of 2 is above the single block. The
    // activation row changes word 0, which leaves the download words at their defaults, so the
    // empty image is what gets it refused.
    uint16_t value;
    AtaCommand cmd;
  } rows[] = {
      {"word 83 without the command", 83, 0x7400, Download(1, 0, 1)},
      {"word 86 without the command", 86, 0xB400, Download(1, 0, 1)},
      {"word 119 without mode 3", 119, 0x4000, Download(1, 0, 1)},
      {"word 120 without mode 3", 120, 0x4000, Download(1, 0, 1)},
      {"above word 235", 235, 8, Download(9, 0, 1)},
      {"below word 234", 234, 2, Download(1, 0, 1)},
      {"activation with nothing downloaded", 0, 0x0040, NonData(0x92, 0x0F)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SataDrive d;
    d.identify[row.word] = row.value;
    AtaResult r = d.Execute(row.cmd);
    EXPECT_EQ(r.status, kErr);
    EXPECT_EQ(r.error, kAbrt);
    EXPECT_TRUE(d.microcodeImage.empty());
    EXPECT_EQ(d.activations, 0);
    EXPECT_EQ(d.microcodeCommands.size(), 1u);  // received all the same
  }
}

// ---- vendor opcodes ----

TEST(SataDriveVendor, RecordedAndAnswered) {
  SataDrive d;
  d.vendorReadData = {1, 2, 3};
  AtaCommand read = DataIn(0xFC, 0xD0, 2, 0x005012345678ull, 1024);
  // The helpers do not set the 48-bit marker, so it is set by hand for this wide LBA.
  read.ext = true;
  AtaResult r = d.Execute(read);
  ASSERT_EQ(r.status, kOk);
  // The three bytes the drive holds are followed by zeros up to the 1024 bytes requested.
  std::vector<uint8_t> expected(1024, 0);
  expected[0] = 1, expected[1] = 2, expected[2] = 3;
  EXPECT_EQ(r.dataIn, expected);
  ASSERT_EQ(d.Execute(DataOut(0xFD, 0xD0, 1, 0x0050, std::vector<uint8_t>(512, 0xEE))).status, kOk);
  ASSERT_EQ(d.vendorCommands.size(), 2u);
  EXPECT_EQ(d.vendorCommands[0].command, 0xFC);
  EXPECT_EQ(d.vendorCommands[0].features, 0xD0);
  EXPECT_EQ(d.vendorCommands[0].count, 2);
  EXPECT_EQ(d.vendorCommands[0].lba, 0x005012345678ull);
  // Only data sent to the drive is kept in the record; a read leaves the field empty.
  EXPECT_TRUE(d.vendorCommands[0].data.empty());
  EXPECT_EQ(d.vendorCommands[1].data, std::vector<uint8_t>(512, 0xEE));
}

// ---- security ----

class SataDriveSecurity : public ::testing::Test {
 protected:
  // The helpers below all work on this one drive, so tests with several rows assign a new one to
  // start over.
  SataDrive d;

  static std::vector<uint8_t> Block(uint16_t control, const char* password) {
    std::vector<uint8_t> b(512, 0);
    // The control word comes first, low byte leading, and the password follows from byte 2 with
    // zeros behind it. Bit 0 selects the master password, bit 1 an enhanced erase and bit 8 level
    // maximum.
    b[0] = static_cast<uint8_t>(control);
    b[1] = static_cast<uint8_t>(control >> 8);
    std::memcpy(b.data() + 2, password, std::strlen(password));
    return b;
  }
  uint8_t Run(uint8_t command, uint16_t control = 0, const char* password = "") {
    // 0xF3 and 0xF5 carry no data, so control and password are ignored for them. The others send a
    // 512-byte block.
    AtaCommand c = command == 0xF3 || command == 0xF5
                       ? NonData(command)
                       : DataOut(command, 0, 1, 0, Block(control, password));
    // Shows up again in lastEraseTimeout, which proves that the erase received the command's
    // timeout.
    c.timeoutSeconds = 3600;
    return d.Execute(c).status;
  }
  std::array<uint8_t, 32> Password(const char* text) {
    std::array<uint8_t, 32> p{};
    // Copies without a length check, so the text must not exceed 32 characters.
    std::memcpy(p.data(), text, std::strlen(text));
    return p;
  }
};

TEST_F(SataDriveSecurity, SetPasswordEnablesWithLevel) {
  ASSERT_EQ(Run(0xF1, 0x0100, "user"), kOk);  // user password, level maximum
  EXPECT_TRUE(d.securityEnabled);
  // A new password enables security but does not lock the drive at once.
  EXPECT_FALSE(d.locked);
  EXPECT_EQ(d.level, sim::SecurityLevel::Maximum);
  EXPECT_EQ(d.userPassword, Password("user"));
  ASSERT_EQ(Run(0xF1, 0x0001, "master"), kOk);  // a master password changes neither
  EXPECT_EQ(d.masterPassword, Password("master"));
  EXPECT_EQ(d.userPassword, Password("user"));
  // The second command had the level bit clear, yet the level stays at maximum: it is taken from
  // the user password's command only.
  EXPECT_EQ(d.level, sim::SecurityLevel::Maximum);
}

TEST_F(SataDriveSecurity, MasterAloneDoesNotEnable) {
  ASSERT_EQ(Run(0xF1, 0x0001, "master"), kOk);
  EXPECT_FALSE(d.securityEnabled);
}

TEST_F(SataDriveSecurity, EraseWipesAndDisables) {
  d.FillSector(10, 0xAB);
  d.erasePattern = 0xFF;
  ASSERT_EQ(Run(0xF1, 0, "pw"), kOk);
  // The erase is preceded by two steps in this order: the user password enables security, then the
  // prepare command opens the way for exactly the next command.
  ASSERT_EQ(Run(0xF3), kOk);
  ASSERT_EQ(Run(0xF4, 0x0002, "pw"), kOk);  // enhanced, user password
  EXPECT_EQ(d.Sector(10), simtest::Filled(0xFF));
  // The pattern applies to the whole drive, also to a sector that had not been written.
  EXPECT_EQ(d.Sector(123456), simtest::Filled(0xFF));
  EXPECT_FALSE(d.securityEnabled);
  EXPECT_EQ(d.userPassword, Password(""));
  EXPECT_EQ(d.erasesDone, 1);
  EXPECT_TRUE(d.lastEraseEnhanced);
  EXPECT_EQ(d.lastEraseTimeout, 3600u);
}

// SECURITY ERASE UNIT is accepted only right after SECURITY ERASE PREPARE, with the right
// password, on an enabled drive, and enhanced only where supported.
TEST_F(SataDriveSecurity, EraseConditions) {
  struct Row {
    const char* what;
    bool enable;
    // When false, an identify is run between prepare and erase. It succeeds and changes no
    // security setting, but it uses up the prepare.
    bool prepareRightBefore;
    uint16_t control;
    const char* password;
    bool enhancedSupported;
    bool erased;
  } rows[] = {
      {"normal, user", true, true, 0x0000, "pw", true, true},
      {"normal, master", true, true, 0x0001, "boss", true, true},
      {"wrong password", true, true, 0x0000, "nope", true, false},
      {"no prepare", true, false, 0x0000, "pw", true, false},
      {"security disabled", false, true, 0x0001, "boss", true, false},
      {"enhanced unsupported", true, true, 0x0002, "pw", false, false},
      {"normal where enhanced is unsupported", true, true, 0x0000, "pw", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    d = SataDrive();
    // Has to follow the assignment above, which puts every setting back to its default.
    d.enhancedEraseSupported = row.enhancedSupported;
    ASSERT_EQ(Run(0xF1, 0x0001, "boss"), kOk);
    // Without this step the drive knows a master password only, which is not enough to enable
    // security, so even the right master password erases nothing.
    if (row.enable) {
      ASSERT_EQ(Run(0xF1, 0x0000, "pw"), kOk);
    }
    ASSERT_EQ(Run(0xF3), kOk);
    if (!row.prepareRightBefore) {
      ASSERT_EQ(d.Execute(DataIn(0xEC, 0, 1, 0, 512)).status, kOk);
    }
    EXPECT_EQ(Run(0xF4, row.control, row.password), row.erased ? kOk : kErr);
    EXPECT_EQ(d.erasesDone, row.erased ? 1 : 0);
  }
}

TEST_F(SataDriveSecurity, FrozenRefusesChanges) {
  ASSERT_EQ(Run(0xF1, 0, "pw"), kOk);
  ASSERT_EQ(Run(0xF5), kOk);
  EXPECT_TRUE(d.frozen);
  // Once frozen, the drive refuses even commands with the right password, and the prepare command
  // as well.
  EXPECT_EQ(Run(0xF1, 0, "other"), kErr);
  EXPECT_EQ(Run(0xF2, 0, "pw"), kErr);
  EXPECT_EQ(Run(0xF3), kErr);
  EXPECT_EQ(Run(0xF4, 0, "pw"), kErr);
  EXPECT_EQ(Run(0xF6, 0, "pw"), kErr);
  EXPECT_EQ(Run(0xF5), kOk);  // freezing again is harmless
  EXPECT_TRUE(d.securityEnabled);
  EXPECT_EQ(d.userPassword, Password("pw"));
}

TEST_F(SataDriveSecurity, LockedRefusesMediaUntilUnlocked) {
  ASSERT_EQ(Run(0xF1, 0, "pw"), kOk);
  d.locked = true;  // as after a power cycle
  EXPECT_EQ(d.Execute(DataIn(0x25, 0, 1, 0, 512)).status, kErr);
  EXPECT_EQ(d.Execute(DataOut(0x35, 0, 1, 0, std::vector<uint8_t>(512))).status, kErr);
  EXPECT_EQ(d.Execute(Download(1, 0, 1)).status, kErr);
  EXPECT_EQ(Run(0xF1, 0, "new"), kErr);
  // While locked, the drive cannot be frozen either. Identify and S.M.A.R.T. reads below still
  // answer, since they do not touch the sectors.
  EXPECT_EQ(Run(0xF5), kErr);
  EXPECT_EQ(Run(0xF6, 0, "pw"), kErr);
  EXPECT_EQ(d.Execute(DataIn(0xEC, 0, 1, 0, 512)).status, kOk);
  EXPECT_EQ(d.Execute(DataIn(0xB0, 0xD0, 1, kSmartLba, 512)).status, kOk);
  EXPECT_EQ(Run(0xF2, 0, "bad"), kErr);
  // A wrong password leaves the lock as it was; the right one then opens the media again.
  EXPECT_TRUE(d.locked);
  EXPECT_EQ(Run(0xF2, 0, "pw"), kOk);
  EXPECT_FALSE(d.locked);
  EXPECT_EQ(d.Execute(DataIn(0x25, 0, 1, 0, 512)).status, kOk);
}

TEST_F(SataDriveSecurity, MasterUnlocksOnlyAtLevelHigh) {
  // Bit 8 of the user password's control word chooses the level: 0x0000 is high, 0x0100 is
  // maximum.
  for (uint16_t level : {0x0000, 0x0100}) {
    SCOPED_TRACE(level);
    d = SataDrive();
    ASSERT_EQ(Run(0xF1, 0x0001, "boss"), kOk);
    ASSERT_EQ(Run(0xF1, level, "pw"), kOk);
    d.locked = true;
    // At maximum the master password is refused although it is correct, and the drive stays
    // locked.
    EXPECT_EQ(Run(0xF2, 0x0001, "boss"), level ? kErr : kOk);
    EXPECT_EQ(d.locked, level != 0);
  }
}

TEST_F(SataDriveSecurity, AttemptCounterExpires) {
  ASSERT_EQ(Run(0xF1, 0, "pw"), kOk);
  d.locked = true;
  // Five wrong passwords use up the attempts; from then on the right one is refused too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Run(0xF2, 0, "bad"), kErr);
  EXPECT_TRUE(d.IdentifyBytes()[256] & 0x10);  // word 128 bit 4
  EXPECT_EQ(Run(0xF2, 0, "pw"), kErr);
  EXPECT_TRUE(d.locked);
  // Prepare carries no password and is still accepted, but the erase after it checks one and
  // fails.
  EXPECT_EQ(Run(0xF3), kOk);
  EXPECT_EQ(Run(0xF4, 0, "pw"), kErr);
}

TEST_F(SataDriveSecurity, DisablePassword) {
  ASSERT_EQ(Run(0xF1, 0, "pw"), kOk);
  EXPECT_EQ(Run(0xF6, 0, "bad"), kErr);
  EXPECT_TRUE(d.securityEnabled);
  EXPECT_EQ(Run(0xF6, 0, "pw"), kOk);
  EXPECT_FALSE(d.securityEnabled);
  EXPECT_EQ(d.userPassword, Password(""));
}

TEST_F(SataDriveSecurity, UnsupportedAbortsEverything) {
  d.securitySupported = false;
  for (uint8_t command : {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6}) {
    SCOPED_TRACE(int(command));
    // The two commands without data are refused as well, so the refusal does not hang on the
    // password.
    EXPECT_EQ(Run(command, 0, "pw"), kErr);
  }
  EXPECT_FALSE(d.securityEnabled);
  EXPECT_FALSE(d.frozen);
}

}  // namespace
