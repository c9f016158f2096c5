// How a flash block of the kind-14 recovery is typed from the AU records of its first 16 x S
// AUs, read in TLC mode and, when that does not decide it, in SLC mode.
#pragma once

#include <cstdint>

// Counts of the records of one block's two scans.
struct BlockScanCounts {
  uint32_t tlcOk = 0, tlcL = 0, tlcP = 0, tlcEmp = 0, tlcF = 0;
  uint32_t slcOk = 0, slcL = 0, slcP = 0, info = 0, bit = 0, slcEmp = 0, slcF = 0;
};

enum BlockType : uint8_t {
  kBlockTlc = 0,
  kBlockSlc = 1,
  kBlockInfo = 2,  // other records (2, 3, 5: no user data)
  kBlockBit = 3,
  kBlockNothing = 4,  // nothing readable
  kBlockNoUser = 5,
};

// Which scan's user data is written as the block's first AUs.
enum class ScanWrite : uint8_t { None, Tlc, Slc };

struct BlockClass {
  uint8_t type = kBlockTlc;
  ScanWrite write = ScanWrite::None;
};

// The TLC scan alone decides a TLC block when more than h of its records are user data.
inline bool TlcScanDecides(const BlockScanCounts& c, uint32_t h) { return c.tlcL > h; }
// The type after both scans of t records each, threshold h.
BlockClass ClassifyAfterSlcScan(const BlockScanCounts& c, uint32_t t, uint32_t h);
