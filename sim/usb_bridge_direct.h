// What a USB enclosure answers besides its chip's NVMe phases: INQUIRY (the chip's vendor
// bytes after the standard 36), bridge B's USB serial number (EB 5A 02, 16 bytes), and the
// one-CDB protocol of bridge D (0xE6). Every other request goes to the chip's own decoder.
#pragma once

#include <memory>

#include "sim/machine_state.h"
#include "sim/scsi_target.h"
#include "sim/usb_bridges.h"

namespace sim {

ScsiReply ExecuteUsbBridge(SimDisk& disk, const ScsiRequest& request, JournalEntry& e);

// Bridge D: E6 <opcode> 00 <CDW10 7:0> 00 00 00 <NSID 7:0, 0x7F all namespaces> 00 ..., data in
// the request's direction; all namespaces move exactly 512 bytes. An NVMe failure ends the
// request with CHECK CONDITION, ABORTED COMMAND.
std::unique_ptr<UsbBridgeChip> MakeBridgeD();

}  // namespace sim
