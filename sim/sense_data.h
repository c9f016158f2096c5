// SCSI sense data as the simulated SCSI/ATA translation layer returns it: fixed (0x70) or
// descriptor (0x72) format, optionally carrying the ATA registers of a pass-through command.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;

constexpr uint8_t kSenseRecoveredError = 0x01;
constexpr uint8_t kSenseMediumError = 0x03;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseAbortedCommand = 0x0B;

// The ATA registers after a command, as the ATA Status Return descriptor carries them.
struct AtaRegisters {
  bool extend = false;
  uint8_t error = 0;
  uint16_t count = 0;
  uint64_t lba = 0;
  uint8_t device = 0;
  uint8_t status = 0;
};

std::vector<uint8_t> MakeSense(bool descriptor, uint8_t key, uint8_t asc, uint8_t ascq);
std::vector<uint8_t> MakeAtaSense(bool descriptor, uint8_t key, uint8_t asc, uint8_t ascq,
                                  const AtaRegisters& registers);

}  // namespace sim
