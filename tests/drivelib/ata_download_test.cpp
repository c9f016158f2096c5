/*
 * Runs firmware downloads against a simulated drive and checks what reached it. A test sets
 * identify word 235 where the chunk size matters, hands an image to DownloadCodeByPort or
 * AtaDownloadMicrocode, and reads the commands back from drive->microcodeCommands. Chunks (mode 3)
 * and the activation (mode 0x0F) share that one list, so two helpers split it. Identify data,
 * recorded commands, journal and faults live on within a test, so each step resets what it is
 * about to count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivelib/dispatch.h"
#include "sim_fixture.h"

namespace {

class AtaDownloadTest : public SimDiskTest {
 protected:
  struct Chunk {
    uint16_t blocks;
    uint32_t offset;
    bool operator==(const Chunk&) const = default;
  };
  // Keeps the order of the recorded list, so comparing the result checks the sequence of the
  // chunks as well as their sizes. Both fields count 512-byte blocks, not bytes.
  std::vector<Chunk> Downloads() const {
    std::vector<Chunk> out;
    for (const auto& m : drive->microcodeCommands)
      if (m.mode == 3) out.push_back({m.blocks, m.offsetBlocks});
    return out;
  }
  int Activations() const {
    int n = 0;
    for (const auto& m : drive->microcodeCommands) n += m.mode == 0x0F;
    return n;
  }
};

// Chunk size from identify word 235: 1 to 128 as given, anything else 32 blocks.
TEST_F(AtaDownloadTest, ChunksFollowWord235) {
  // 10240 bytes are 20 blocks, so a word of 8 gives chunks of 8, 8 and 4 at offsets 0, 8 and 16.
  // 200 is out of range and falls back to 32, which splits 40 blocks into 32 and 8. 16384 bytes
  // fill one 32-block chunk exactly, and no empty chunk may follow.
  struct Row {
    uint16_t word235;
    uint32_t length;
    std::vector<Chunk> chunks;
  } rows[] = {
      {8, 10240, {{8, 0}, {8, 8}, {4, 16}}},
      {0, 40960, {{32, 0}, {32, 32}, {16, 64}}},
      {0xFFFF, 16384, {{32, 0}}},
      {200, 20480, {{32, 0}, {8, 32}}},
      {128, 65536 + 512, {{128, 0}, {1, 128}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "word 235 = " << row.word235);
    for (uint8_t mode : std::initializer_list<uint8_t>{MODE_ATA, MODE_SAT}) {
      SCOPED_TRACE(int(mode));
      // Both modes send the same pattern, so an image left from the previous pass could satisfy
      // the comparison below without any data having moved.
      drive->microcodeCommands.clear();
      drive->microcodeImage.clear();
      drive->identify[235] = row.word235;
      std::vector<uint8_t> image = Pattern(row.length, 0x21);
      char message[128] = "";
      ASSERT_EQ(DownloadCodeByPort(Ref(mode), image.data(), row.length, message, 1, 0), 1)
          << message;
      EXPECT_EQ(Downloads(), row.chunks);
      EXPECT_EQ(Activations(), 1);
      ASSERT_GE(drive->microcodeImage.size(), row.length);
      EXPECT_TRUE(std::equal(image.begin(), image.end(), drive->microcodeImage.begin()));
      // The activation made the assembled image the one the drive runs.
      EXPECT_EQ(drive->activeMicrocode, drive->microcodeImage);
    }
  }
}

// An image that ends inside a block goes out with a whole, zero-padded last block.
TEST_F(AtaDownloadTest, PartialLastBlockIsPadded) {
  // 2148 bytes at 4 blocks a chunk: the first 2048 fill one chunk, the last 100 start a fifth
  // block, and 412 zeros bring the total to 2560.
  drive->identify[235] = 4;
  std::vector<uint8_t> image = Pattern(2048 + 100, 0x55);
  ASSERT_EQ(AtaDownloadMicrocode(Ref(MODE_ATA), image.data(), image.size(), ErrorText(), 0), 1);
  EXPECT_EQ(Downloads(), (std::vector<Chunk>{{4, 0}, {1, 4}}));
  ASSERT_EQ(drive->microcodeImage.size(), 2560u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), drive->microcodeImage.begin()));
  EXPECT_EQ(std::vector<uint8_t>(drive->microcodeImage.begin() + 2148, drive->microcodeImage.end()),
            std::vector<uint8_t>(412, 0));
  EXPECT_EQ(Activations(), 0);  // activate flag clear
  EXPECT_TRUE(drive->activeMicrocode.empty());
}

TEST_F(AtaDownloadTest, RefusalsAndMessages) {
  std::vector<uint8_t> image(4096, 1);
  struct Row {
    const char* what;
    int word, clearBit;
  } unsupported[] = {
      {"83", 83, 0x0001}, {"86", 86, 0x0001}, {"119", 119, 0x0010}, {"120", 120, 0x0010}};
  // Support takes all four identify bits together: with any one of them clear the download is
  // refused after the identify and before the first chunk.
  for (const Row& row : unsupported) {
    SCOPED_TRACE(row.what);
    auto saved = drive->identify;
    drive->identify[row.word] &= ~row.clearBit;
    machine->ClearJournal();
    char message[128] = "";
    EXPECT_EQ(AtaDownloadMicrocode(Ref(MODE_ATA), image.data(), 4096, message, 1), 0);
    EXPECT_STREQ(message, "Device does not support download code cmd.");
    ASSERT_EQ(Requests().size(), 1u);  // the identify only
    EXPECT_TRUE(drive->microcodeCommands.empty());
    drive->identify = saved;
  }

  // Without onlyCommand the fault strikes the first request, which is the identify. 1117 in the
  // messages is ERROR_IO_DEVICE.
  sim::Fault fail;
  fail.type = sim::Fault::Type::FailRequest;
  fail.error = ERROR_IO_DEVICE;
  char message[128] = "";
  machine->AddFault(fail);
  EXPECT_EQ(AtaDownloadMicrocode(Ref(MODE_ATA), image.data(), 4096, message, 1), 0);
  EXPECT_STREQ(message, "send identify cmd error, errcode:1117");

  // A failed chunk ends the download: nothing later is sent.
  drive->identify[235] = 2;
  // At 2 blocks a chunk, 4096 bytes need four chunks. skip lets the first 0x92 through and the
  // second fails, so just one chunk is recorded and no activation follows.
  sim::Fault chunk = fail;
  chunk.onlyCommand = 0x92;
  chunk.skip = 1;
  machine->ClearFaults();
  machine->AddFault(chunk);
  EXPECT_EQ(AtaDownloadMicrocode(Ref(MODE_ATA), image.data(), 4096, message, 1), 0);
  EXPECT_STREQ(message, "send download code cmd error, errcode:1117");
  EXPECT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(Activations(), 0);

  drive->microcodeCommands.clear();
  // The activation uses opcode 0x92 too, so it can only be singled out by position: 2048 bytes
  // make two chunks, and the third 0x92 is the activation.
  sim::Fault activation = fail;
  activation.onlyCommand = 0x92;
  activation.skip = 2;
  machine->ClearFaults();
  machine->AddFault(activation);
  EXPECT_EQ(AtaDownloadMicrocode(Ref(MODE_ATA), image.data(), 2048, message, 1), 0);
  EXPECT_STREQ(message, "send active cmd error, errcode:1117");

  // A message never runs past the caller's buffer.
  char small[12];
  // The filler shows how far the message was written: with a stated size of 8, seven characters
  // and the terminator fit, and small[8] must still hold 'x'.
  std::memset(small, 'x', sizeof small);
  machine->ClearFaults();
  machine->AddFault(fail);
  EXPECT_EQ(AtaDownloadMicrocode(Ref(MODE_ATA), image.data(), 4096, ErrorText(small, 8), 1), 0);
  EXPECT_STREQ(small, "send id");
  EXPECT_EQ(small[8], 'x');
}

// The command's buffer offset has 16 bits: an image whose last chunk would start past block
// 0xFFFF would wrap onto its own start, so it is refused before any chunk goes.
TEST_F(AtaDownloadTest, OffsetBeyondSixteenBitsIsRefusedBeforeAnyChunk) {
  drive->identify[235] = 128;
  // 65536 blocks in chunks of 128 make 512 chunks, the last at 65408 (0xFF80). One byte more
  // rounds up to 65537 blocks. With 0xFFFFFFFF, rounding up by adding 511 in 32 bits would wrap to
  // 510, a count of zero blocks, and the image would look small.
  struct Row {
    uint32_t length;
    int result;
  } rows[] = {
      {65536u * 512, 1},      // last chunk at block 0xFF80
      {65536u * 512 + 1, 0},  // one more block: a chunk at block 0x10000
      {0xFFFFFFFFu, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    for (uint8_t mode : std::initializer_list<uint8_t>{MODE_ATA, MODE_SAT}) {
      SCOPED_TRACE(int(mode));
      drive->microcodeCommands.clear();
      machine->ClearJournal();
      // Refused rows own just 16 bytes while claiming a huge length, so the size check has to come
      // before the image is read.
      std::vector<uint8_t> image(row.result ? row.length : 16, 0x3C);
      char message[128] = "";
      EXPECT_EQ(AtaDownloadMicrocode(Ref(mode), image.data(), row.length, message, 0), row.result);
      if (row.result) {
        EXPECT_EQ(Downloads().size(), 512u);
        EXPECT_EQ(Downloads().back(), (Chunk{128, 0xFF80}));
      } else {
        EXPECT_STREQ(message, "Image too large for download code cmd.");
        EXPECT_EQ(Requests().size(), 1u) << "the identify only";
        EXPECT_TRUE(drive->microcodeCommands.empty());
      }
    }
  }
}

}  // namespace
