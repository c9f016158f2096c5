/*
 * Encrypts and decrypts 8-byte blocks in place with TEA. The buffer functions read the key once
 * and run the same block routine on each whole block, so equal blocks under one key give equal
 * results.
 */
#include "drivelib/tea_cipher.h"

#include "drivelib/byte_order.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
constexpr int kCycles = 32;
// 32 * 0x9E3779B9 is 0x13C6EF3720, of which the low 32 bits remain.
constexpr uint32_t kDecipherStartSum = kDelta * kCycles;  // 0xC6EF3720 with wrap-around
static_assert(kDecipherStartSum == 0xC6EF3720);

struct TeaKey {
  uint32_t k0, k1, k2, k3;
};

TeaKey ReadKey(const uint8_t key[16]) {
  return {GetLe32(key), GetLe32(key + 4), GetLe32(key + 8), GetLe32(key + 12)};
}

void EncipherWith(uint8_t block[8], const TeaKey& k) {
  uint32_t y = GetLe32(block);
  uint32_t z = GetLe32(block + 4);
  uint32_t sum = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    sum += kDelta;
    // z is mixed with the y just updated, so the two lines cannot be swapped.
    y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
  }
  PutLe32(block, y);
  PutLe32(block + 4, z);
}

void DecipherWith(uint8_t block[8], const TeaKey& k) {
  uint32_t y = GetLe32(block);
  uint32_t z = GetLe32(block + 4);
  uint32_t sum = kDecipherStartSum;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Undoes the cycle backwards: z before y, and sum is lowered only after both, since
    // enciphering raised it first.
    z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    sum -= kDelta;
  }
  PutLe32(block, y);
  PutLe32(block + 4, z);
}

}  // namespace

void TeaEncryptBlock(uint8_t block[8], const uint8_t key[16]) { EncipherWith(block, ReadKey(key)); }

void TeaDecryptBlock(uint8_t block[8], const uint8_t key[16]) { DecipherWith(block, ReadKey(key)); }

void TeaEncrypt(uint8_t* buffer, size_t length, const uint8_t key[16]) {
  const TeaKey k = ReadKey(key);
  for (size_t block = 0; block < length / 8; ++block) EncipherWith(buffer + block * 8, k);
}

void TeaDecrypt(uint8_t* buffer, size_t length, const uint8_t key[16]) {
  const TeaKey k = ReadKey(key);
  for (size_t block = 0; block < length / 8; ++block) DecipherWith(buffer + block * 8, k);
}
