// Command classes of the ATA command set: data phase, how the registers size the transfer,
// 28- or 48-bit registers, PIO or DMA. Both the simulated drive and the simulated front ends
// judge requests against this table.
#pragma once

#include <cstdint>

#include "sim/sata_drive.h"

namespace sim {

// How a command's registers give its transfer length.
enum class TransferSize {
  None,             // non-data
  OneBlock,         // a fixed 512-byte block (count register not used)
  CountBlocks,      // count register in blocks; 0 means 256 (28-bit) or 65,536 (48-bit)
  MicrocodeBlocks,  // DOWNLOAD MICROCODE: count 7:0 with LBA 7:0 as bits 15:8
  CountAsGiven,     // vendor opcodes: count register in blocks, 0 is no data
};

struct AtaCommandClass {
  uint8_t command;
  int16_t features;  // the subcommand the row is for, or kAnyFeatures
  DataPhase phase;
  TransferSize size;
  bool ext;  // defined with 48-bit registers
  bool dma;
};

constexpr int16_t kAnyFeatures = -1;

// The row for a command and its features (subcommand), or null for a command not in the table.
const AtaCommandClass* FindCommandClass(uint8_t command, uint16_t features);
// True for commands that transfer by DMA.
bool IsDmaCommand(uint8_t command);
// Bytes the command's registers ask for (count and LBA as the drive sees them).
uint32_t TransferBytes(const AtaCommandClass& c, uint16_t count, uint64_t lba);

}  // namespace sim
