/*
 * Computes sector contents on demand from the seed and the LBA, with no cache or other state, so a
 * sector reads the same in any order and any size of read. Both Read forms go through Sector,
 * which picks the content by the kind of the chunk.
 */
#include "sim/failed_drive_source.h"

#include <cstring>

#include "sim/byte_order.h"

namespace sim {
namespace {

using Kind = GeneratedSource::ChunkKind;
// The kinds of six chunks in a row, repeated over the whole drive.
constexpr Kind kChunkPattern[] = {Kind::Data, Kind::Zero,       Kind::Data,
                                  Kind::Zero, Kind::NearlyZero, Kind::Data};

// The splitmix64 step; its arithmetic wraps modulo 2^64 by design.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// Chunk 9 gives 9 % 6 = 3, so it is all zero.
GeneratedSource::ChunkKind GeneratedSource::KindOf(uint64_t chunk) {
  return kChunkPattern[chunk % std::size(kChunkPattern)];
}

void GeneratedSource::Sector(uint64_t lba, uint8_t* out) const {
  std::memset(out, 0, kSectorBytes);
  if (lba >= sectors_) return;
  const Kind kind = KindOf(lba / kChunkSectors);
  if (kind == Kind::Zero) return;
  if (kind == Kind::NearlyZero) {
    // In chunk 4 this is sector 4 * 128 + 127 = 639.
    if (lba % kChunkSectors == kChunkSectors - 1) out[kLoneByteAt] = kLoneByte;
    return;
  }
  PutLe64(out, lba);
  PutLe64(out + 8, seed_);
  uint64_t state = Mix(seed_ ^ Mix(lba));
  for (uint32_t i = 16; i < kSectorBytes; i += 8) {
    state = Mix(state);
    PutLe64(out + i, state);
  }
}

void GeneratedSource::Read(uint64_t lba, uint64_t count, uint8_t* out) const {
  for (uint64_t i = 0; i < count; ++i) Sector(lba + i, out + i * kSectorBytes);
}

std::vector<uint8_t> GeneratedSource::Read(uint64_t lba, uint64_t count) const {
  std::vector<uint8_t> bytes(count * kSectorBytes);
  Read(lba, count, bytes.data());
  return bytes;
}

}  // namespace sim
