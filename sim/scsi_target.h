// The SCSI logical unit a SATA disk presents through its SCSI/ATA translation layer:
// TEST UNIT READY, READ(10), WRITE(10), READ CAPACITY(10), READ CAPACITY(16) and
// ATA PASS-THROUGH(16) and (12).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/machine.h"
#include "sim/sense_data.h"

namespace sim {

struct ScsiRequest {
  std::vector<uint8_t> cdb;  // CdbLength bytes
  uint8_t dataIn = 0;        // 0 to the device, 1 from it, 2 unspecified
  uint32_t transferLength = 0;
  uint32_t timeoutSeconds = 0;
  std::vector<uint8_t> dataOut;     // the data area when data may go to the device
  std::optional<uint8_t> ataError;  // injected: the drive ends the ATA command with ERR
  bool descriptorSense = false;
};

struct ScsiReply {
  uint8_t status = kStatusGood;
  std::vector<uint8_t> sense;
  std::vector<uint8_t> dataIn;
  bool dataConsumed = false;  // the data-out reached the drive
  bool timedOut = false;      // the request's time-out ran out before the drive answered
};

// Runs one CDB; fills the decoded SCSI and ATA fields of the journal entry.
ScsiReply ExecuteScsi(SataDrive& drive, const ScsiRequest& request, JournalEntry& e);

}  // namespace sim
