// The block types from the counts of the two scans: the TLC scan decides above the threshold,
// the SLC scan's rules in their order otherwise (S = 1: 16 records, threshold 8; S = 0: none).
#include "drives/is_tlc.h"

#include <gtest/gtest.h>

#include "drives/private_cmd_8394.h"

namespace {

TEST(BlockClassification, TheTlcScanDecidesOnlyAboveTheThreshold) {
  BlockScanCounts c;
  // Exactly at the threshold the TLC scan does not decide yet; the comparison is strict, so 8 of 8
  // falls through and 9 does not.
  c.tlcL = 8;
  EXPECT_FALSE(TlcScanDecides(c, 8));
  c.tlcL = 9;
  EXPECT_TRUE(TlcScanDecides(c, 8));
}

TEST(BlockClassification, TheSlcScanRulesInTheirOrder) {
  // t is the number of records and h the threshold. In the first row 6 erased and 10 failed make
  // up all 16; with S = 0 the sum 0 equals t = 0, so the same rule gives kBlockNothing. Reading
  // well means slcOk above h: 9 does and 8 does not.
  struct Row {
    const char* name;
    BlockScanCounts c;
    uint32_t t, h;
    uint8_t type;
    ScanWrite write;
  } rows[] = {
      {"all erased or failed in SLC mode, no TLC user data",
       {.slcEmp = 6, .slcF = 10},
       16,
       8,
       kBlockNothing,
       ScanWrite::None},
      {"S = 0 reads nothing", {}, 0, 0, kBlockNothing, ScanWrite::None},
      {"all failed in SLC mode but TLC user data",
       {.tlcL = 8, .slcF = 16},
       16,
       8,
       kBlockTlc,
       ScanWrite::None},
      {"read well in SLC mode, bit records",
       {.slcOk = 9, .bit = 1},
       16,
       8,
       kBlockBit,
       ScanWrite::None},
      {"read well in SLC mode, info records",
       {.slcOk = 9, .info = 9},
       16,
       8,
       kBlockInfo,
       ScanWrite::None},
      {"read well in SLC mode with user data",
       {.slcOk = 9, .slcL = 1},
       16,
       8,
       kBlockSlc,
       ScanWrite::Slc},
      {"read badly, info records", {.slcOk = 8, .info = 1}, 16, 8, kBlockInfo, ScanWrite::None},
      {"read badly, bit records", {.slcOk = 8, .bit = 1}, 16, 8, kBlockBit, ScanWrite::None},
      {"read badly, nothing of use",
       {.tlcOk = 3, .slcOk = 8, .slcP = 8},
       16,
       8,
       kBlockNoUser,
       ScanWrite::None},
      {"mixed, equal user data: SLC from AU 0",
       {.tlcL = 4, .slcOk = 8, .slcL = 4},
       16,
       8,
       kBlockSlc,
       ScanWrite::None},
      {"mixed, more TLC user data: TLC from AU 0",
       {.tlcL = 5, .slcOk = 8, .slcL = 4},
       16,
       8,
       kBlockTlc,
       ScanWrite::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BlockClass k = ClassifyAfterSlcScan(row.c, row.t, row.h);
    EXPECT_EQ(k.type, row.type);
    // Only a block read well in SLC mode with user data asks for a write. The tie of 4 against 4
    // gives the same type with no write, so checking the type alone would miss a mix-up.
    EXPECT_EQ(k.write, row.write);
  }
}

// The classification scans into the run's buffers: outside a run it refuses, it does not read.
TEST(BlockClassification, OutsideARunNothingIsScanned) {
  CPrivateCMD8394 command;
  uint8_t info[512] = {};
  info[85] = 0x10;  // AU size 4096 (16-bit, little-endian)
  info[86] = 1;     // S = 1
  uint8_t type = 0xFF;
  uint32_t first = 0;
  EXPECT_FALSE(command.IsTlc(&type, &first, 1, info, 0, nullptr, DeviceRef{}));
  EXPECT_EQ(command.GetErrorText(), L"DataRecover()-->IsTLC:Bad flash geometry.");
}

}  // namespace
