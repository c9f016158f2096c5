/*
 * Checks the TEA block functions against known results, then the buffer functions against the
 * block functions. Blocks and keys are built from 32-bit words through one little-endian helper,
 * and one test uses literal bytes instead to pin that order down. Encryption and decryption work
 * in place, so the tests keep a copy of the plain text to compare with.
 */
#include "drivelib/tea_cipher.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Block = std::array<uint8_t, 8>;
using Key = std::array<uint8_t, 16>;

// Published vectors give TEA's words; the library reads them little-endian from bytes.
void PutWordLe(uint8_t* p, uint32_t word) {
  // The lowest byte goes first: 0x41EA3A0A is stored as 0A 3A EA 41.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(word >> (8 * i));
}

Block BlockOf(uint32_t y, uint32_t z) {
  Block block;
  PutWordLe(block.data(), y);
  PutWordLe(block.data() + 4, z);
  return block;
}

Key KeyOf(uint32_t k0, uint32_t k1, uint32_t k2, uint32_t k3) {
  Key key;
  PutWordLe(key.data(), k0);
  PutWordLe(key.data() + 4, k1);
  PutWordLe(key.data() + 8, k2);
  PutWordLe(key.data() + 12, k3);
  return key;
}

struct TeaVector {
  Key key;
  Block plain;
  Block cipher;
};

const TeaVector kVectors[] = {
    {KeyOf(0, 0, 0, 0), BlockOf(0, 0), BlockOf(0x41EA3A0A, 0x94BAA940)},
    {KeyOf(0, 0, 0, 0), BlockOf(0x01020304, 0x05060708), BlockOf(0x6A2F9CF3, 0xFCCF3C55)},
    {KeyOf(0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF), BlockOf(0x01020304, 0x05060708),
     BlockOf(0xDEB1C0A2, 0x7E745DB3)},
    {KeyOf(0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF), BlockOf(0x01234567, 0x89ABCDEF),
     BlockOf(0x126C6B92, 0xC0653A3E)},
};

class TeaVectorTest : public ::testing::TestWithParam<TeaVector> {};

TEST_P(TeaVectorTest, BlockMatchesPublishedResultBothWays) {
  const TeaVector& v = GetParam();
  Block block = v.plain;
  // Decryption continues on the same bytes, so it starts from the ciphertext just compared and
  // must return to the plain block.
  TeaEncryptBlock(block.data(), v.key.data());
  EXPECT_EQ(block, v.cipher);
  TeaDecryptBlock(block.data(), v.key.data());
  EXPECT_EQ(block, v.plain);
}

INSTANTIATE_TEST_SUITE_P(Published, TeaVectorTest, ::testing::ValuesIn(kVectors));

TEST(TeaCipher, BlockBytesAreLittleEndianWords) {
  const uint8_t zero_key[16] = {};
  uint8_t block[8] = {};
  TeaEncryptBlock(block, zero_key);
  // Written out by hand rather than through PutWordLe, so a byte-order mistake common to that
  // helper and the library could not cancel out.
  const uint8_t expected[8] = {0x0A, 0x3A, 0xEA, 0x41, 0x40, 0xA9, 0xBA, 0x94};
  EXPECT_EQ(0, std::memcmp(block, expected, 8));
}

class TeaBufferTest : public ::testing::Test {
 protected:
  static std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    // Since 37 is odd, 256 consecutive bytes all differ, so neighbouring blocks never hold the
    // same plain text.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 5);
    return bytes;
  }
  const Key key_ = KeyOf(0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF);
};

// Each whole block on its own (no chaining), and the 4-byte tail left alone.
TEST_F(TeaBufferTest, TwentyBytesTransformTwoBlocksAndKeepTheTail) {
  // 20 bytes are two whole blocks, 0 to 7 and 8 to 15, plus a tail of bytes 16 to 19.
  const std::vector<uint8_t> plain = Pattern(20);
  std::vector<uint8_t> buffer = plain;
  TeaEncrypt(buffer.data(), buffer.size(), key_.data());

  for (size_t offset : {0u, 8u}) {
    SCOPED_TRACE(offset);
    uint8_t block[8];
    std::memcpy(block, plain.data() + offset, 8);
    TeaEncryptBlock(block, key_.data());
    EXPECT_EQ(0, std::memcmp(buffer.data() + offset, block, 8));
  }
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.end()),
            std::vector<uint8_t>(plain.begin() + 16, plain.end()));

  TeaDecrypt(buffer.data(), buffer.size(), key_.data());
  EXPECT_EQ(buffer, plain);
}

TEST_F(TeaBufferTest, LengthBelowEightChangesNothing) {
  for (size_t length : {0u, 1u, 7u}) {
    SCOPED_TRACE(length);
    // The buffer holds a full 8 bytes while a smaller length is passed, so a length wrongly
    // rounded up would change bytes the comparison sees.
    const std::vector<uint8_t> plain = Pattern(8);
    std::vector<uint8_t> buffer = plain;
    TeaEncrypt(buffer.data(), length, key_.data());
    EXPECT_EQ(buffer, plain);
    TeaDecrypt(buffer.data(), length, key_.data());
    EXPECT_EQ(buffer, plain);
  }
}

// The sizes the callers use: a challenge area, a sector, the debug dump.
TEST_F(TeaBufferTest, DecipheringRestoresTheBuffer) {
  for (size_t length : {64u, 512u, 4608u}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> plain = Pattern(length);
    std::vector<uint8_t> buffer = plain;
    TeaEncrypt(buffer.data(), buffer.size(), key_.data());
    // Without this, a pair of functions that did nothing would pass the round trip.
    EXPECT_NE(buffer, plain);
    TeaDecrypt(buffer.data(), buffer.size(), key_.data());
    EXPECT_EQ(buffer, plain);
  }
}

}  // namespace
