// Faults by LBA on a target disk (a SATA drive, reached by READ(10)/WRITE(10), which its SCSI
// layer turns into READ/WRITE DMA EXT): a write or a read of a run of sectors that includes the
// LBA fails (ABRT, every time), or a write stores one byte of the sector wrong and reports
// success. Installed as the drive's command preemption, so the drive's own table runs the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sim/sata_drive.h"

namespace sim {

struct TargetFaults {
  std::optional<uint64_t> writeFailsAt;
  std::optional<uint64_t> readFailsAt;
  std::optional<uint64_t> storedWrongAt;
};

void AddTargetFaults(const std::shared_ptr<SataDrive>& drive, const TargetFaults& faults);

}  // namespace sim
