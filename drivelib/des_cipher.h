// DES (FIPS 46-3) in ECB mode, the cipher of the firmware packages. The key schedule is kept
// while the key stays the same, and the rounds work through lookup tables made at compile time
// from the standard's tables (S-boxes with P, the initial and final permutations by byte).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t DES_ENCIPHER = 0;  // any mode byte other than DES_DECIPHER enciphers
constexpr uint8_t DES_DECIPHER = 1;

// The number of bytes DesCryptBuffer writes for an input of `length` bytes: the length raised
// to the next multiple of 8.
constexpr size_t DesRoundedLength(size_t length) { return (length + 7) / 8 * 8; }

class CDesCipher {
 public:
  // Enciphers or deciphers `length` bytes block by block. The input is taken as if zero bytes
  // filled it up to DesRoundedLength(length), and that many bytes are written: `output` must
  // have room for DesRoundedLength(length) bytes. `output` may be `input` itself. Returns 1.
  int DesCryptBuffer(uint8_t mode, const uint8_t* input, size_t length, uint8_t* output,
                     const uint8_t key[8]);
  // One 8-byte block, in place. Returns 1.
  int DesCryptBlock(uint8_t mode, uint8_t block[8], const uint8_t key[8]);

 private:
  void UseKey(const uint8_t key[8]);  // makes the subkeys unless they are this key's already
  void MakeSubkeys();
  void CryptBlock(uint8_t block[8]);  // with mode_ and the subkeys in place
  uint32_t RoundFunction(uint32_t right, const uint8_t subkey[8]) const;

  uint8_t key_[8] = {};
  uint8_t input_[8] = {};
  uint8_t output_[8] = {};
  uint8_t subkeys_[16][8] = {};  // per round eight 6-bit groups, one a byte
  bool haveSubkeys_ = false;     // subkeys_ belong to key_
  uint8_t mode_ = DES_ENCIPHER;
  uint32_t left_ = 0;
  uint32_t right_ = 0;
};
