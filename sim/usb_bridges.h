// The USB-to-NVMe bridge chips of USB enclosures, behind a disk's SCSI target. Each chip takes
// an NVMe admin command in vendor SCSI requests of its own format and keeps its phases strictly:
// the command phase, then the data phase with the announced direction and length, then the
// completion phase. A phase out of order ends with CHECK CONDITION ILLEGAL REQUEST, COMMAND
// SEQUENCE ERROR (2C/00); a field, length or direction the chip does not expect with INVALID
// FIELD IN CDB (24/00); any other CDB with INVALID COMMAND OPERATION CODE (20/00). The command
// runs on the disk's NvmeController during the data phase.
//   bridge A: E5 .. F7 command, E4/E5 .. F8 data, E4 .. F9 completion
//   bridge B: EA 5A 80 command, EB/EA 5A 81 data, EB 5A 82 completion; EA 5A <value> control
//   bridge C: A1 <admin | phase> with 512-byte "NVME" request and answer blocks
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/machine.h"
#include "sim/nvme_controller.h"
#include "sim/scsi_target.h"

namespace sim {

class UsbBridgeChip {
 public:
  virtual ~UsbBridgeChip() = default;
  ScsiReply Execute(NvmeController& drive, const ScsiRequest& request, JournalEntry& e);

 protected:
  enum class Phase { Idle, CommandTaken, DataDone };
  struct Pending {
    NvmeSubmission command;
    uint8_t queue = 0;
    uint8_t direction = 0;           // bridge B: as the command phase announced it
    std::vector<uint8_t> announced;  // bridge A: the data phase's CDB, for the completion phase
    NvmeCompletionResult result;
  };

  virtual ScsiReply Decode(NvmeController& drive, const ScsiRequest& q, JournalEntry& e) = 0;

  ScsiReply TakeCommand(const uint8_t* entry, uint8_t queue, uint8_t direction);
  // Runs the pending command with its data phase; direction 0 none, 1 to the drive, 2 from it.
  ScsiReply RunData(NvmeController& drive, const ScsiRequest& q, JournalEntry& e, uint8_t direction,
                    uint32_t length);
  // The 16-byte completion entry of the finished command; the chip is idle again.
  std::vector<uint8_t> TakeCompletion();

  Phase phase_ = Phase::Idle;
  Pending pending_;
};

std::unique_ptr<UsbBridgeChip> MakeUsbBridgeChip(UsbBridge kind);

}  // namespace sim
