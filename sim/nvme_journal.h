// What every NVMe front end writes into the journal for a command it passes to the controller.
#pragma once

#include <cstdint>

#include "sim/machine.h"
#include "sim/nvme_controller.h"

namespace sim {

// Journal values of the data phase's direction.
constexpr uint8_t kNvmeDirNone = 0, kNvmeDirToDevice = 1, kNvmeDirFromDevice = 2;

// The command's opcode, NSID, CDW10 to CDW15, direction and data length; the bytes sent when
// data went to the controller. The queue and the status are the front end's to add.
void JournalNvmeCommand(JournalEntry& e, const NvmeSubmission& s, uint8_t direction,
                        uint32_t dataLength);

}  // namespace sim
