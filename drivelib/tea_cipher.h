// TEA (Wheeler and Needham) over the maker's vendor data: information sectors, authorization
// challenges, configuration dumps and firmware images. Blocks and keys are byte arrays read as
// little-endian 32-bit words; the keys belong to the callers.
#pragma once

#include <cstddef>
#include <cstdint>

// One 8-byte block, in place, under a 16-byte key.
void TeaEncryptBlock(uint8_t block[8], const uint8_t key[16]);
void TeaDecryptBlock(uint8_t block[8], const uint8_t key[16]);

// length / 8 whole blocks from the start of the buffer, in place and without chaining; the last
// length % 8 bytes are left as they are.
void TeaEncrypt(uint8_t* buffer, size_t length, const uint8_t key[16]);
void TeaDecrypt(uint8_t* buffer, size_t length, const uint8_t key[16]);
