// The user data of a simulated failed drive, made by rule rather than stored: every sector is a
// function of a seed and its LBA, so a drive of 2^32 + 1 sectors costs nothing. Chunks of 128
// sectors follow a fixed pattern of kinds: data, all zero, or zero but for one byte of their
// last sector. Data sectors carry their LBA (bytes 0-7) and the seed (8-15), little-endian.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class GeneratedSource {
 public:
  static constexpr uint32_t kSectorBytes = 512;
  static constexpr uint32_t kChunkSectors = 128;
  enum class ChunkKind : uint8_t { Data, Zero, NearlyZero };

  GeneratedSource(uint64_t seed, uint64_t sectors) : seed_(seed), sectors_(sectors) {}

  uint64_t Seed() const { return seed_; }
  uint64_t Sectors() const { return sectors_; }
  // The kind of chunk n (the sectors from n * 128): a third of the chunks are all zero.
  static ChunkKind KindOf(uint64_t chunk);
  // Where the one nonzero byte of a nearly-zero chunk's last sector lies, and its value.
  static constexpr uint32_t kLoneByteAt = 301;
  static constexpr uint8_t kLoneByte = 0x5C;

  // One sector (512 bytes); sectors at or past the end read zero.
  void Sector(uint64_t lba, uint8_t* out) const;
  // `count` sectors from `lba`.
  void Read(uint64_t lba, uint64_t count, uint8_t* out) const;
  std::vector<uint8_t> Read(uint64_t lba, uint64_t count) const;

 private:
  uint64_t seed_;
  uint64_t sectors_;
};

}  // namespace sim
