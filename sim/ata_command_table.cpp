#include "sim/ata_command_table.h"

#include <iterator>

namespace sim {
namespace {

using P = DataPhase;
using T = TransferSize;

// clang-format off
constexpr AtaCommandClass kCommands[] = {
    // command features        phase   transfer              48-bit  DMA
    {0x20, kAnyFeatures, P::In, T::CountBlocks, false, false},    // READ SECTORS
    {0x24, kAnyFeatures, P::In, T::CountBlocks, true, false},     // READ SECTORS EXT
    {0x25, kAnyFeatures, P::In, T::CountBlocks, true, true},      // READ DMA EXT
    {0x2F, kAnyFeatures, P::In, T::CountBlocks, true, false},     // READ LOG EXT
    {0x30, kAnyFeatures, P::Out, T::CountBlocks, false, false},   // WRITE SECTORS
    {0x34, kAnyFeatures, P::Out, T::CountBlocks, true, false},    // WRITE SECTORS EXT
    {0x35, kAnyFeatures, P::Out, T::CountBlocks, true, true},     // WRITE DMA EXT
    {0x3D, kAnyFeatures, P::Out, T::CountBlocks, true, true},     // WRITE DMA FUA EXT
    {0x3F, kAnyFeatures, P::Out, T::CountBlocks, true, false},    // WRITE LOG EXT
    {0x47, kAnyFeatures, P::In, T::CountBlocks, true, true},      // READ LOG DMA EXT
    {0x57, kAnyFeatures, P::Out, T::CountBlocks, true, true},     // WRITE LOG DMA EXT
    {0x86, kAnyFeatures, P::In, T::CountBlocks, false, true},     // vendor sector read
    {0x88, kAnyFeatures, P::Out, T::CountBlocks, false, true},    // vendor sector write
    {0x92, 0x03, P::Out, T::MicrocodeBlocks, false, false},       // DOWNLOAD MICROCODE, offsets
    {0x92, 0x0F, P::None, T::None, false, false},                 // DOWNLOAD MICROCODE, activate
    {0xB0, 0xD0, P::In, T::OneBlock, false, false},               // SMART READ DATA
    {0xB0, 0xD1, P::In, T::OneBlock, false, false},               // SMART READ THRESHOLDS
    {0xB0, 0xD8, P::None, T::None, false, false},                 // SMART ENABLE OPERATIONS
    {0xB0, 0xD9, P::None, T::None, false, false},                 // SMART DISABLE OPERATIONS
    {0xB0, 0xDA, P::None, T::None, false, false},                 // SMART RETURN STATUS
    {0xC8, kAnyFeatures, P::In, T::CountBlocks, false, true},     // READ DMA
    {0xCA, kAnyFeatures, P::Out, T::CountBlocks, false, true},    // WRITE DMA
    {0xE7, kAnyFeatures, P::None, T::None, false, false},         // FLUSH CACHE
    {0xEA, kAnyFeatures, P::None, T::None, true, false},          // FLUSH CACHE EXT
    {0xEC, kAnyFeatures, P::In, T::OneBlock, false, false},       // IDENTIFY DEVICE
    {0xF1, kAnyFeatures, P::Out, T::OneBlock, false, false},      // SECURITY SET PASSWORD
    {0xF2, kAnyFeatures, P::Out, T::OneBlock, false, false},      // SECURITY UNLOCK
    {0xF3, kAnyFeatures, P::None, T::None, false, false},         // SECURITY ERASE PREPARE
    {0xF4, kAnyFeatures, P::Out, T::OneBlock, false, false},      // SECURITY ERASE UNIT
    {0xF5, kAnyFeatures, P::None, T::None, false, false},         // SECURITY FREEZE LOCK
    {0xF6, kAnyFeatures, P::Out, T::OneBlock, false, false},      // SECURITY DISABLE PASSWORD
    {0xFC, kAnyFeatures, P::In, T::CountAsGiven, true, false},    // vendor read
    {0xFD, kAnyFeatures, P::Out, T::CountAsGiven, true, false},   // vendor write
};
// clang-format on

constexpr uint32_t kBlock = 512;

}  // namespace

const AtaCommandClass* FindCommandClass(uint8_t command, uint16_t features) {
  for (const AtaCommandClass& c : kCommands)
    if (c.command == command && (c.features == kAnyFeatures || c.features == (features & 0xFF)))
      return &c;
  return nullptr;
}

bool IsDmaCommand(uint8_t command) {
  for (const AtaCommandClass& c : kCommands)
    if (c.command == command) return c.dma;
  return false;
}

uint32_t TransferBytes(const AtaCommandClass& c, uint16_t count, uint64_t lba) {
  switch (c.size) {
    case TransferSize::None:
      return 0;
    case TransferSize::OneBlock:
      return kBlock;
    case TransferSize::CountBlocks:
      if (count == 0) return (c.ext ? 65536u : 256u) * kBlock;
      return (c.ext ? count : (count & 0xFFu)) * kBlock;
    case TransferSize::MicrocodeBlocks:
      return ((count & 0xFFu) | ((static_cast<uint32_t>(lba) & 0xFFu) << 8)) * kBlock;
    case TransferSize::CountAsGiven:
      return count * kBlock;
  }
  return 0;
}

DataPhase SataDrive::DataPhaseOf(uint8_t command, uint16_t features) {
  const AtaCommandClass* c = FindCommandClass(command, features);
  return c ? c->phase : DataPhase::None;
}

bool SataDrive::IsExtCommand(uint8_t command) {
  for (const AtaCommandClass& c : kCommands)
    if (c.command == command) return c.ext;
  return false;
}

}  // namespace sim
