// Small data functions of the library: XOR checksums (the package reader's byte checksum among
// them), byte swaps, the SD/MMC CRC-7, a threshold lookup and an in-memory gzip inflater.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// XOR of all bytes or words; the counts are at least 1.
uint8_t XorSum8(const uint8_t* bytes, size_t length);
uint16_t XorSum16(const uint16_t* words, size_t count);
uint32_t XorSum32(const uint32_t* words, size_t count);

uint16_t SwapBytes16(uint16_t value);
uint32_t SwapBytes32(uint32_t value);

// CRC-7 of the SD and MMC standards (x^7 + x^3 + 1) in the low 7 bits; bit 7 means nothing.
// The first byte is always taken, so a length of 0 gives the CRC of bytes[0].
uint8_t Crc7(const uint8_t* bytes, uint8_t length);

// The first of the `count` table entries, in table order, that is not greater than `value`;
// `value` itself when there is none; 0 when the table is missing or its entries are all 0.
uint32_t PickThreshold(uint32_t value, const uint32_t* table, uint8_t count);

// Inflates one gzip member (deflate method; a file name in the header is skipped, other
// optional fields are not read) into a new buffer of the size its trailer gives. On success
// *out owns that buffer and that size is returned. A stream that inflates to more or less than
// the trailer's size fails like any other fault: *out empty, result 0. The trailer's CRC-32 is
// not checked.
uint32_t GunzipMember(const uint8_t* data, size_t length, std::unique_ptr<uint8_t[]>* out);
