/*
 * Enciphers and deciphers buffers in place with TEA, each 8-byte block on its own, so equal blocks
 * under one key give equal results. Both directions load the key the same way and differ only in
 * running the rounds forwards or backwards.
 */
#include "sim/tea.h"

#include "sim/byte_order.h"

namespace sim {
namespace {

constexpr uint32_t kGolden = 0x9E3779B9;
constexpr unsigned kRounds = 32;

void Words(const uint8_t key[16], uint32_t k[4]) {
  for (int i = 0; i < 4; ++i) k[i] = GetLe32(key + 4 * i);
}

}  // namespace

void TeaEncipher(uint8_t* data, size_t length, const uint8_t key[16]) {
  uint32_t k[4];
  Words(key, k);
  for (size_t at = 0; at + 8 <= length; at += 8) {
    uint32_t v0 = GetLe32(data + at), v1 = GetLe32(data + at + 4), s = 0;
    for (unsigned r = 0; r < kRounds; ++r) {
      s += kGolden;
      v0 += ((v1 << 4) + k[0]) ^ (v1 + s) ^ ((v1 >> 5) + k[1]);
      v1 += ((v0 << 4) + k[2]) ^ (v0 + s) ^ ((v0 >> 5) + k[3]);
    }
    PutLe32(data + at, v0);
    PutLe32(data + at + 4, v1);
  }
}

void TeaDecipher(uint8_t* data, size_t length, const uint8_t key[16]) {
  uint32_t k[4];
  Words(key, k);
  for (size_t at = 0; at + 8 <= length; at += 8) {
    // Starts at the sum enciphering ends with, 0xC6EF3720 modulo 2^32.
    uint32_t v0 = GetLe32(data + at), v1 = GetLe32(data + at + 4), s = kGolden * kRounds;
    for (unsigned r = 0; r < kRounds; ++r) {
      // Undoes v1 before v0 and lowers the sum last, the exact reverse of an enciphering round.
      v1 -= ((v0 << 4) + k[2]) ^ (v0 + s) ^ ((v0 >> 5) + k[3]);
      v0 -= ((v1 << 4) + k[0]) ^ (v1 + s) ^ ((v1 >> 5) + k[1]);
      s -= kGolden;
    }
    PutLe32(data + at, v0);
    PutLe32(data + at + 4, v1);
  }
}

}  // namespace sim
