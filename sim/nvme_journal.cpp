/*
 * Copies a decoded submission into its journal entry field by field; the payload is copied just
 * for host-to-device commands, so otherwise the entry's dataOut stays as it was.
 */
#include "sim/nvme_journal.h"

namespace sim {

void JournalNvmeCommand(JournalEntry& e, const NvmeSubmission& s, uint8_t direction,
                        uint32_t dataLength) {
  e.nvmeCommand = true;
  e.nvmeOpcode = s.opcode;
  e.nsid = s.nsid;
  e.cdw10 = s.cdw10;
  e.cdw11 = s.cdw11;
  e.cdw12 = s.cdw12;
  e.cdw13 = s.cdw13;
  e.cdw14 = s.cdw14;
  e.cdw15 = s.cdw15;
  e.nvmeDirection = direction;
  e.nvmeDataLength = dataLength;
  if (direction == kNvmeDirToDevice) e.dataOut = s.dataOut;
}

}  // namespace sim
