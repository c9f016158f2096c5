// The TEA block cipher as the maker's drive firmware uses it (32 cycles, 128-bit key, words
// read little-endian from bytes), written for the simulator from the cipher's description.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Whole 8-byte blocks of [data, data + length) in place; a short tail is left as it is.
void TeaEncipher(uint8_t* data, size_t length, const uint8_t key[16]);
void TeaDecipher(uint8_t* data, size_t length, const uint8_t key[16]);

}  // namespace sim
