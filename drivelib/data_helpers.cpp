/*
 * Holds independent helpers that share no state: checksums, byte swaps, a table lookup and a gzip
 * reader built on zlib's raw inflate. The gzip reader parses the header itself, takes the output
 * size from the trailer, and gives the buffer away only after the stream has ended at exactly that
 * size.
 */
#include "drivelib/data_helpers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "drivelib/byte_order.h"

namespace {

constexpr uint8_t kCrc7Polynomial = 0x09;  // x^3 + 1; the x^7 term is the bit shifted out

constexpr size_t kGzipHeaderSize = 10;
constexpr uint8_t kGzipMagic[3] = {0x1F, 0x8B, 0x08};  // ID1, ID2, CM = deflate
constexpr size_t kGzipFlagsOffset = 3;
constexpr uint8_t kGzipFlagName = 0x08;  // FNAME
constexpr int kRawDeflateWindowBits = -15;

}  // namespace

uint8_t XorSum8(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum ^= bytes[i];
  return sum;
}

uint16_t XorSum16(const uint16_t* words, size_t count) {
  uint16_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum ^= words[i];
  return sum;
}

uint32_t XorSum32(const uint32_t* words, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum ^= words[i];
  return sum;
}

uint16_t SwapBytes16(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }

uint32_t SwapBytes32(uint32_t value) {
  return value << 24 | (value << 8 & 0x00FF0000u) | (value >> 8 & 0x0000FF00u) | value >> 24;
}

uint8_t Crc7(const uint8_t* bytes, uint8_t length) {
  uint8_t crc = 0;
  uint8_t index = 0;
  do {
    uint8_t data = bytes[index];
    for (int bit = 0; bit < 8; ++bit) {
      // The shift comes first, so a leftover bit 7 from the previous step drops out and the new
      // x^7 term lands there to be compared with the data bit. For the single byte 0x01, seven
      // steps leave crc at 0 and the last one makes it 0x09.
      crc = static_cast<uint8_t>(crc << 1);
      if (((data ^ crc) & 0x80) != 0) crc ^= kCrc7Polynomial;
      data = static_cast<uint8_t>(data << 1);
    }
  } while (++index < length);
  return crc;
}

uint32_t PickThreshold(uint32_t value, const uint32_t* table, uint8_t count) {
  if (table == nullptr) return 0;
  const uint32_t* end = table + count;
  // An empty table also ends here, because all_of is true for no entries.
  if (std::all_of(table, end, [](uint32_t entry) { return entry == 0; })) return 0;
  // Table order decides, not size: with {100, 50, 10}, a value of 60 gives 50 and a value of 5
  // matches nothing and gives 5. A zero entry matches every value, so entries after it are never
  // reached.
  const uint32_t* hit =
      std::find_if(table, end, [value](uint32_t entry) { return entry <= value; });
  return hit != end ? *hit : value;
}

uint32_t GunzipMember(const uint8_t* data, size_t length, std::unique_ptr<uint8_t[]>* out) {
  if (out == nullptr) return 0;
  out->reset();
  if (data == nullptr || length < kGzipHeaderSize ||
      std::memcmp(data, kGzipMagic, sizeof kGzipMagic) != 0) {
    return 0;
  }

  size_t offset = kGzipHeaderSize;
  if (data[kGzipFlagsOffset] & kGzipFlagName) {
    // The search is bounded by the input's length, so a name without its terminator fails instead
    // of being read past the end.
    const void* nul = std::memchr(data + offset, 0, length - offset);
    if (nul == nullptr) return 0;
    offset = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) + 1;
  }

  // The size comes from the file itself, so a corrupt trailer may ask for anything.
  const uint32_t size = GetLe32(data + length - 4);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return 0;

  z_stream stream{};
  if (inflateInit2(&stream, kRawDeflateWindowBits) != Z_OK) return 0;
  stream.next_out = buffer.get();
  stream.avail_out = size;
  size_t remaining = length - offset;
  const uint8_t* next = data + offset;
  int status = Z_OK;
  // Input is fed in pieces because avail_in is a uInt and may be narrower than size_t. The 8
  // trailer bytes are offered too, but inflate stops at the end of the deflate data. Input that
  // runs out early leaves status at Z_OK, which the check after the loop rejects.
  while (status == Z_OK && (remaining > 0 || stream.avail_in > 0)) {
    if (stream.avail_in == 0) {
      const uInt chunk =
          static_cast<uInt>(std::min<size_t>(remaining, std::numeric_limits<uInt>::max()));
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = chunk;
      next += chunk;
      remaining -= chunk;
    }
    status = inflate(&stream, Z_NO_FLUSH);
  }
  // The total is read before inflateEnd, which releases the stream's state.
  const uLong written = stream.total_out;
  inflateEnd(&stream);
  // A stream that ends short of its trailer's size would hand back bytes it never wrote.
  if (status != Z_STREAM_END || written != size) return 0;

  *out = std::move(buffer);
  return size;
}
