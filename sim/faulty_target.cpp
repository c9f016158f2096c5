/*
 * Hooks a drive's command preemption to fail or corrupt DMA transfers that touch chosen LBAs. The
 * faults are copied into the closure, so later changes to the caller's struct have no effect.
 */
#include "sim/faulty_target.h"

#include "sim/drive_commands.h"

namespace sim {
namespace {

constexpr uint8_t kReadDmaExt = 0x25, kWriteDmaExt = 0x35;
constexpr uint32_t kSector = 512;
constexpr uint32_t kWrongByteAt = 17;

bool Covers(const std::optional<uint64_t>& lba, const AtaCommand& c, uint64_t sectors) {
  return lba && *lba >= c.lba && *lba < c.lba + sectors;
}

}  // namespace

void AddTargetFaults(const std::shared_ptr<SataDrive>& drive, const TargetFaults& faults) {
  // A raw pointer, because the drive stores the closure: a shared_ptr would make the drive own
  // itself.
  SataDrive* d = drive.get();
  d->preempt = [d, faults](const AtaCommand& c) -> std::optional<AtaResult> {
    if (c.command == kReadDmaExt && Covers(faults.readFailsAt, c, c.dataInLength / kSector))
      return DriveCommands::Fail(kErrorAbort);
    if (c.command != kWriteDmaExt) return std::nullopt;
    const uint64_t sectors = c.dataOut.size() / kSector;
    if (Covers(faults.writeFailsAt, c, sectors)) return DriveCommands::Fail(kErrorAbort);
    if (!Covers(faults.storedWrongAt, c, sectors) || c.lba + sectors > d->capacitySectors)
      return std::nullopt;
    // The drive takes the data and keeps one byte of the sector changed.
    std::vector<uint8_t> kept = c.dataOut;
    // A write at LBA 100 with the fault at 102 changes byte 2 * 512 + 17 = 1041; XOR with 0xFF
    // changes any value.
    kept[(*faults.storedWrongAt - c.lba) * kSector + kWrongByteAt] ^= 0xFF;
    d->SetSectors(c.lba, kept);
    return AtaResult{};
  };
}

}  // namespace sim
