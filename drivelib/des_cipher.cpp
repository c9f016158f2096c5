#include "drivelib/des_cipher.h"

#include <algorithm>
#include <cstring>

namespace {

// The tables as FIPS 46-3 prints them: bit numbers counted from 1, bit 1 being the most
// significant bit of the first byte.

constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  //
    60, 52, 44, 36, 28, 20, 12, 4,  //
    62, 54, 46, 38, 30, 22, 14, 6,  //
    64, 56, 48, 40, 32, 24, 16, 8,  //
    57, 49, 41, 33, 25, 17, 9,  1,  //
    59, 51, 43, 35, 27, 19, 11, 3,  //
    61, 53, 45, 37, 29, 21, 13, 5,  //
    63, 55, 47, 39, 31, 23, 15, 7,  //
};

constexpr uint8_t kFinalPermutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32,  //
    39, 7, 47, 15, 55, 23, 63, 31,  //
    38, 6, 46, 14, 54, 22, 62, 30,  //
    37, 5, 45, 13, 53, 21, 61, 29,  //
    36, 4, 44, 12, 52, 20, 60, 28,  //
    35, 3, 43, 11, 51, 19, 59, 27,  //
    34, 2, 42, 10, 50, 18, 58, 26,  //
    33, 1, 41, 9,  49, 17, 57, 25,  //
};

constexpr uint8_t kExpansion[48] = {
    32, 1,  2,  3,  4,  5,   //
    4,  5,  6,  7,  8,  9,   //
    8,  9,  10, 11, 12, 13,  //
    12, 13, 14, 15, 16, 17,  //
    16, 17, 18, 19, 20, 21,  //
    20, 21, 22, 23, 24, 25,  //
    24, 25, 26, 27, 28, 29,  //
    28, 29, 30, 31, 32, 1,   //
};

constexpr uint8_t kPermutationP[32] = {
    16, 7,  20, 21,  //
    29, 12, 28, 17,  //
    1,  15, 23, 26,  //
    5,  18, 31, 10,  //
    2,  8,  24, 14,  //
    32, 27, 3,  9,   //
    19, 13, 30, 6,   //
    22, 11, 4,  25,  //
};

// PC-1: the first four rows give C, the last four D.
constexpr uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,   //
    1,  58, 50, 42, 34, 26, 18,  //
    10, 2,  59, 51, 43, 35, 27,  //
    19, 11, 3,  60, 52, 44, 36,  //
    63, 55, 47, 39, 31, 23, 15,  //
    7,  62, 54, 46, 38, 30, 22,  //
    14, 6,  61, 53, 45, 37, 29,  //
    21, 13, 5,  28, 20, 12, 4,   //
};

// PC-2 numbers the 56 bits of C followed by D.
constexpr uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,   //
    3,  28, 15, 6,  21, 10,  //
    23, 19, 12, 4,  26, 8,   //
    16, 7,  27, 20, 13, 2,   //
    41, 52, 31, 37, 47, 55,  //
    30, 40, 51, 45, 33, 48,  //
    44, 49, 39, 56, 34, 53,  //
    46, 42, 50, 36, 29, 32,  //
};

// Left rotations of C and D before each round's subkey.
constexpr uint8_t kKeyRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S1 to S8, each indexed by row (first and last bit of the group) and column (the middle four).
constexpr uint8_t kSBoxes[8][4][16] = {
    {
        {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
        {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
        {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
        {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    },
    {
        {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
        {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
        {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
        {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    },
    {
        {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
        {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
        {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
        {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    },
    {
        {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
        {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
        {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
        {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    },
    {
        {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
        {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
        {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
        {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    },
    {
        {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
        {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
        {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
        {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    },
    {
        {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
        {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
        {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
        {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    },
    {
        {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
        {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
        {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
        {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
    },
};

// Compile-time checks against typing slips in the tables above.
template <size_t N>
constexpr bool IsPermutationOf1ToN(const uint8_t (&table)[N]) {
  bool seen[N + 1] = {};
  for (uint8_t bit : table) {
    if (bit < 1 || bit > N || seen[bit]) return false;
    seen[bit] = true;
  }
  return true;
}

constexpr bool AreInverse(const uint8_t (&a)[64], const uint8_t (&b)[64]) {
  for (int i = 0; i < 64; ++i) {
    if (b[a[i] - 1] != i + 1) return false;
  }
  return true;
}

constexpr bool DropsOnlyParityBits(const uint8_t (&table)[56]) {
  bool seen[65] = {};
  for (uint8_t bit : table) {
    if (bit < 1 || bit > 64 || bit % 8 == 0 || seen[bit]) return false;
    seen[bit] = true;
  }
  return true;
}

constexpr bool SelectsDistinctKeyBits(const uint8_t (&table)[48]) {
  bool seen[57] = {};
  for (uint8_t bit : table) {
    if (bit < 1 || bit > 56 || seen[bit]) return false;
    seen[bit] = true;
  }
  return true;
}

constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kSBoxes) {
    for (const auto& row : box) {
      unsigned seen = 0;
      for (uint8_t value : row) seen |= 1u << value;
      if (seen != 0xFFFF) return false;
    }
  }
  return true;
}

constexpr int SumOfRotations() {
  int sum = 0;
  for (uint8_t r : kKeyRotations) sum += r;
  return sum;
}

static_assert(IsPermutationOf1ToN(kInitialPermutation));
static_assert(AreInverse(kInitialPermutation, kFinalPermutation));
static_assert(IsPermutationOf1ToN(kPermutationP));
static_assert(DropsOnlyParityBits(kPermutedChoice1));
static_assert(SelectsDistinctKeyBits(kPermutedChoice2));
static_assert(SBoxRowsArePermutations());
static_assert(SumOfRotations() == 28, "C and D come back to their start after 16 rounds");

constexpr uint32_t kMask28 = 0x0FFFFFFF;

// Bit `number` (1 = most significant bit of bytes[0]) of a big-endian bit string.
constexpr unsigned BitOf(const uint8_t* bytes, unsigned number) {
  const unsigned index = number - 1;
  return (bytes[index / 8] >> (7 - index % 8)) & 1u;
}

// Bit `number` (1 = most significant) of a `width`-bit value.
constexpr unsigned BitOf(uint64_t value, unsigned width, unsigned number) {
  return static_cast<unsigned>(value >> (width - number)) & 1u;
}

// ---- Lookup tables, made at compile time from the tables above ----

// A 64-bit permutation as eight byte-indexed tables: the output is the OR of the entries that
// the eight input bytes select. Bit 1 of the standard is bit 63 of the 64-bit values.
struct ByteTables {
  uint64_t entry[8][256];
};

constexpr ByteTables MakeByteTables(const uint8_t (&table)[64]) {
  ByteTables t{};
  for (unsigned byte = 0; byte < 8; ++byte) {
    for (unsigned value = 0; value < 256; ++value) {
      uint64_t out = 0;
      for (unsigned i = 0; i < 64; ++i) {
        const unsigned source = table[i] - 1u;  // 0-based input bit
        if (source / 8 == byte && ((value >> (7 - source % 8)) & 1u)) out |= 1ull << (63 - i);
      }
      t.entry[byte][value] = out;
    }
  }
  return t;
}

// S-box n followed by P: for each 6-bit group value, the 32-bit contribution to the round
// function's result.
struct SpTables {
  uint32_t entry[8][64];
};

constexpr SpTables MakeSpTables() {
  SpTables t{};
  for (unsigned box = 0; box < 8; ++box) {
    for (unsigned x = 0; x < 64; ++x) {
      const unsigned row = (x >> 4 & 2u) | (x & 1u);
      const unsigned column = (x >> 1) & 0xFu;
      // The box's four output bits sit at bits 4*box+1 .. 4*box+4 of the substituted word.
      const uint32_t substituted = static_cast<uint32_t>(kSBoxes[box][row][column])
                                   << (28 - 4 * box);
      uint32_t permuted = 0;
      for (uint8_t bit : kPermutationP) permuted = permuted << 1 | BitOf(substituted, 32, bit);
      t.entry[box][x] = permuted;
    }
  }
  return t;
}

constexpr ByteTables kInitialTables = MakeByteTables(kInitialPermutation);
constexpr ByteTables kFinalTables = MakeByteTables(kFinalPermutation);
constexpr SpTables kSp = MakeSpTables();

uint64_t PermuteWithTables(const ByteTables& t, uint64_t value) {
  uint64_t out = 0;
  for (unsigned byte = 0; byte < 8; ++byte)
    out |= t.entry[byte][static_cast<uint8_t>(value >> (56 - 8 * byte))];
  return out;
}

uint64_t GetBe64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
  return value;
}

void PutBe64(uint8_t* p, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

constexpr uint32_t RotateLeft(uint32_t value, unsigned count) {
  count &= 31;
  return count ? (value << count) | (value >> (32 - count)) : value;
}

uint32_t Rotate28(uint32_t half, unsigned count) {
  return ((half << count) | (half >> (28 - count))) & kMask28;
}

}  // namespace

void CDesCipher::MakeSubkeys() {
  uint32_t c = 0;
  uint32_t d = 0;
  for (int i = 0; i < 28; ++i) c = (c << 1) | BitOf(key_, kPermutedChoice1[i]);
  for (int i = 28; i < 56; ++i) d = (d << 1) | BitOf(key_, kPermutedChoice1[i]);

  for (int round = 0; round < 16; ++round) {
    c = Rotate28(c, kKeyRotations[round]);
    d = Rotate28(d, kKeyRotations[round]);
    const uint64_t cd = static_cast<uint64_t>(c) << 28 | d;
    for (int group = 0; group < 8; ++group) {
      uint8_t bits = 0;
      for (int i = 0; i < 6; ++i) {
        bits = static_cast<uint8_t>(bits << 1 | BitOf(cd, 56, kPermutedChoice2[group * 6 + i]));
      }
      subkeys_[round][group] = bits;
    }
  }
}

void CDesCipher::UseKey(const uint8_t key[8]) {
  if (haveSubkeys_ && std::memcmp(key_, key, sizeof key_) == 0) return;
  std::memcpy(key_, key, sizeof key_);
  MakeSubkeys();
  haveSubkeys_ = true;
}

uint32_t CDesCipher::RoundFunction(uint32_t right, const uint8_t subkey[8]) const {
  // E takes, for group n, bits 4n .. 4n+5 of the right half (bit 0 being bit 32): a rotation
  // brings each group to the top six bits.
  uint32_t result = 0;
  for (unsigned group = 0; group < 8; ++group) {
    const uint32_t bits = RotateLeft(right, 4 * group + 31) >> 26;
    result |= kSp.entry[group][bits ^ subkey[group]];
  }
  return result;
}

void CDesCipher::CryptBlock(uint8_t block[8]) {
  std::memcpy(input_, block, sizeof input_);
  const uint64_t permuted = PermuteWithTables(kInitialTables, GetBe64(input_));
  left_ = static_cast<uint32_t>(permuted >> 32);
  right_ = static_cast<uint32_t>(permuted);

  const bool decipher = mode_ == DES_DECIPHER;
  for (int round = 0; round < 16; ++round) {
    const uint8_t* subkey = subkeys_[decipher ? 15 - round : round];
    const uint32_t next = left_ ^ RoundFunction(right_, subkey);
    left_ = right_;
    right_ = next;
  }

  // The halves leave the last round exchanged: R16 comes first.
  const uint64_t preOutput = static_cast<uint64_t>(right_) << 32 | left_;
  PutBe64(output_, PermuteWithTables(kFinalTables, preOutput));
  std::memcpy(block, output_, sizeof output_);
}

int CDesCipher::DesCryptBlock(uint8_t mode, uint8_t block[8], const uint8_t key[8]) {
  mode_ = mode;
  UseKey(key);
  CryptBlock(block);
  return 1;
}

int CDesCipher::DesCryptBuffer(uint8_t mode, const uint8_t* input, size_t length, uint8_t* output,
                               const uint8_t key[8]) {
  mode_ = mode;
  UseKey(key);
  // Block by block rather than through a whole copy: the output is the same, and deciphering a
  // package in place needs no second buffer.
  for (size_t offset = 0; offset < length; offset += 8) {
    uint8_t block[8] = {};
    std::memcpy(block, input + offset, std::min<size_t>(8, length - offset));
    CryptBlock(block);
    std::memcpy(output + offset, block, sizeof block);
  }
  return 1;
}
