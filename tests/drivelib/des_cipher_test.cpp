#include "drivelib/des_cipher.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Block = std::array<uint8_t, 8>;

Block FromHex(const char* hex) {
  Block bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return bytes;
}

struct DesVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Each row exercises other parts: the worked example, the all-zero result, "Now is t", and
// known-answer rows of the variable-plaintext, variable-key and S-box tests.
const DesVector kVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
};

// One cipher object for every row, so a key schedule or state left from an earlier block shows.
class DesVectorTest : public ::testing::Test {
 protected:
  CDesCipher des_;
};

TEST_F(DesVectorTest, BlocksMatchPublishedResultsBothWays) {
  for (const DesVector& v : kVectors) {
    SCOPED_TRACE(std::string("key ") + v.key + " plain " + v.plain);
    const Block key = FromHex(v.key);
    Block block = FromHex(v.plain);
    EXPECT_EQ(des_.DesCryptBlock(DES_ENCIPHER, block.data(), key.data()), 1);
    EXPECT_EQ(block, FromHex(v.cipher));
    EXPECT_EQ(des_.DesCryptBlock(DES_DECIPHER, block.data(), key.data()), 1);
    EXPECT_EQ(block, FromHex(v.plain));
  }
}

TEST_F(DesVectorTest, EveryModeButOneEnciphers) {
  const Block key = FromHex(kVectors[0].key);
  for (uint8_t mode : {0, 2, 0x80, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Block block = FromHex(kVectors[0].plain);
    des_.DesCryptBlock(mode, block.data(), key.data());
    EXPECT_EQ(block, FromHex(kVectors[0].cipher));
  }
}

class DesBufferTest : public ::testing::Test {
 protected:
  CDesCipher des_;
  const Block key_ = FromHex("133457799BBCDFF1");
};

TEST_F(DesBufferTest, TwelveBytesWriteSixteenAndComeBackZeroFilled) {
  const uint8_t plain[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(DesRoundedLength(sizeof plain), 16u);
  std::vector<uint8_t> cipher(20, 0xEE);  // 4 guard bytes behind the 16
  EXPECT_EQ(des_.DesCryptBuffer(DES_ENCIPHER, plain, sizeof plain, cipher.data(), key_.data()), 1);
  EXPECT_EQ(std::vector<uint8_t>(cipher.begin() + 16, cipher.end()), std::vector<uint8_t>(4, 0xEE));

  // The filled block is enciphered like any data: as 9 10 11 12 00 00 00 00.
  Block last = {9, 10, 11, 12, 0, 0, 0, 0};
  des_.DesCryptBlock(DES_ENCIPHER, last.data(), key_.data());
  EXPECT_EQ(0, std::memcmp(cipher.data() + 8, last.data(), 8));

  std::vector<uint8_t> back(16, 0xEE);
  des_.DesCryptBuffer(DES_DECIPHER, cipher.data(), 16, back.data(), key_.data());
  const std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
  EXPECT_EQ(back, expected);
}

// Blocks are independent: the same plaintext block gives the same ciphertext at every position.
TEST_F(DesBufferTest, BlocksAreEncipheredWithoutChaining) {
  const Block plain = FromHex("0123456789ABCDEF");
  std::vector<uint8_t> buffer(24);
  for (size_t offset = 0; offset < buffer.size(); offset += 8) {
    std::memcpy(buffer.data() + offset, plain.data(), 8);
  }
  std::vector<uint8_t> out(buffer.size());
  des_.DesCryptBuffer(DES_ENCIPHER, buffer.data(), buffer.size(), out.data(), key_.data());
  const Block cipher = FromHex("85E813540F0AB405");
  for (size_t offset = 0; offset < out.size(); offset += 8) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(0, std::memcmp(out.data() + offset, cipher.data(), 8));
  }
}

// The package reader deciphers its buffer in place, one 512-byte step at a time.
TEST_F(DesBufferTest, InPlaceEqualsSeparateOutput) {
  std::vector<uint8_t> plain(512);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> separate(plain.size());
  des_.DesCryptBuffer(DES_ENCIPHER, plain.data(), plain.size(), separate.data(), key_.data());

  std::vector<uint8_t> in_place = plain;
  des_.DesCryptBuffer(DES_ENCIPHER, in_place.data(), in_place.size(), in_place.data(), key_.data());
  EXPECT_EQ(in_place, separate);
  des_.DesCryptBuffer(DES_DECIPHER, in_place.data(), in_place.size(), in_place.data(), key_.data());
  EXPECT_EQ(in_place, plain);
}

}  // namespace

namespace {

// The key schedule is kept between calls: a key changed in the same array, and a key that
// comes back after another, must still be used as given.
TEST(DesKeyScheduleTest, FollowsTheKeyBytesNotTheKeyArray) {
  CDesCipher des;
  Block key = FromHex(kVectors[0].key);
  Block block = FromHex(kVectors[0].plain);
  des.DesCryptBlock(DES_ENCIPHER, block.data(), key.data());
  EXPECT_EQ(block, FromHex(kVectors[0].cipher));

  key = FromHex(kVectors[2].key);  // same array, other bytes
  std::vector<uint8_t> buffer(16);
  const Block plain2 = FromHex(kVectors[2].plain);
  std::memcpy(buffer.data(), plain2.data(), 8);
  std::memcpy(buffer.data() + 8, plain2.data(), 8);
  des.DesCryptBuffer(DES_ENCIPHER, buffer.data(), buffer.size(), buffer.data(), key.data());
  const Block cipher2 = FromHex(kVectors[2].cipher);
  EXPECT_EQ(0, std::memcmp(buffer.data(), cipher2.data(), 8));
  EXPECT_EQ(0, std::memcmp(buffer.data() + 8, cipher2.data(), 8));

  key = FromHex(kVectors[0].key);  // the first key again
  block = FromHex(kVectors[0].cipher);
  des.DesCryptBlock(DES_DECIPHER, block.data(), key.data());
  EXPECT_EQ(block, FromHex(kVectors[0].plain));
}

}  // namespace
