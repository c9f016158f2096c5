// What the kind-14 recovery (drives/private_cmd_8394_recovery.cpp) and its block classification
// (drives/is_tlc.cpp) share during one run: the flash geometry, the bounds put on it, the run's
// handles and buffers, the write texts of either caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivelib/port.h"
#include "drives/private_cmd_8394.h"
#include "platform/unique_handle.h"

namespace w905 {

constexpr uint32_t kAusPerRead = 8;
// The drive's answers are bounded before anything is sized from them.
constexpr uint32_t kMaxAusPerBlock = uint32_t{1} << 20;
constexpr uint64_t kMaxScanBytes = uint64_t{32} << 20;  // 16 x S AUs of IsTlc

// From the information sector.
struct Geometry {
  uint32_t blocks = 0;  // N
  uint32_t tlcAus = 0;  // AUs per block read in TLC mode
  uint32_t slcAus = 0;  // ... in SLC mode
  uint32_t auSize = 0;  // A, bytes
  uint32_t sample = 0;  // S
  uint32_t sectorsPerAu = 0;
};
Geometry GeometryOf(const uint8_t* info);
// The name of the first size out of bounds; null when all are sound.
const char* GeometryFault(const Geometry& g);

// The AU read's parameters: 8 AUs from firstAu of the block in mode (0 TLC, 1 SLC).
void ReadAuParameters(uint16_t block, uint32_t firstAu, uint8_t mode, uint8_t p5[5],
                      uint8_t param[16]);

// Target sectors at a 64-bit address; 1 done, 0 failed (the system's last error set).
int TargetSectors(bool write, DevHandle target, uint64_t lba, void* data, uint16_t count);

// The texts of one writer: the recovery's group loop, or IsTlc.
struct WriteTexts {
  const char* trace;  // block, au, lba (64-bit), sectors, write counter (64-bit)
  const char* writeFailed;
  const char* readFailed;
  const char* checkFailed;
};
constexpr WriteTexts kRunTexts = {
    "[rc]:rc blk=0x%X, au=0x%X, lba=0x%I64X, sec=0x%X, wc=0x%I64X\n",
    "DataRecover()-->WriteSectors:(lba=%I64d, sec=%d) error, errcode=%d",
    "DataRecover()-->ReadSectors:(lba=%I64d, sec=%d) error, errcode=%d",
    "DataRecover()-->Read write check(lba=%I64d) error.",
};
constexpr WriteTexts kIsTlcTexts = {
    "[rc]:istlc->rc blk=0x%X, au=0x%X, lba=0x%I64X, sec=0x%X, wc=0x%I64X\n",
    "IsTlc()-->WriteSectors:(lba=%I64d, sec=%d) error, errcode=%d",
    "IsTlc()-->ReadSectors:(lba=%I64d, sec=%d) error, errcode=%d",
    "IsTlc()-->Read write check(lba=%I64d) error.",
};

// Formats a narrow text into the command set's wide error text.
struct ErrorSink {
  std::wstring* target;
  void Set(const char* format, ...) __attribute__((format(ms_printf, 2, 3)));
};

}  // namespace w905

struct CPrivateCMD8394::Run {
  DeviceRef dev;
  platform::UniqueHandle source;
  platform::UniqueHandle targetHandle;
  DevHandle target = nullptr;  // the target's handle while it is open
  uint64_t capacity = 0;       // target sectors
  uint32_t rwCheck = 0;
  w905::Geometry geometry;
  uint64_t mapAus = 0;   // logical AUs with a map entry that the flash can hold
  uint32_t zeroAus = 0;  // AUs per zero write
  bool au0Written = false;
  std::vector<uint8_t> data, readBack, zeroCheck, status;  // 8 AUs; the zero chunk; one sector
  std::vector<uint8_t> scanData, scanRecords;              // IsTlc: 16 x S AUs, a sector a group
};
