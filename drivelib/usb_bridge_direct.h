// The further bridge requests: NVMe commands of bridges B and C as direct requests, the one-CDB
// form of bridge D (0xE6), bridge B's USB serial number and the identification of a bridge chip
// by INQUIRY. Each goes as SCSI pass-through direct requests (drivelib/bridge_direct_request.h),
// never retried. Results: 1, or -4 with the system's last error in the bridge status word,
// unless noted. Directions: 0 no data, 1 to the drive, 2 from the drive.
//
// A request that the target ends with CHECK CONDITION (SCSI status 2) stores that status in
// `scsiStatus` (when given) and ends the command with -4; the status word then holds
// ERROR_IO_DEVICE. So does an NVMe completion that reports failure.
#pragma once

#include <cstdint>

#include "drivelib/nvme_command.h"
#include "drivelib/port.h"

// Bridge C's phases A1 80 (the whole 64-byte command in an "NVME" block), A1 81/82/83 (the
// data) and A1 8F (the answer block). The data buffer is zeroed first for directions 0 and 2.
// A failed data phase is accepted for opcode 0xF7. For Get Features (0x0A) the completion's
// DW0 goes into the first bytes of the data buffer (at most `length` of them).
int NvmeCommandDirect_BRIDGE_C(DevHandle handle, uint8_t direction, NvmeCommand* command,
                               void* data, uint32_t length, uint8_t* scsiStatus);

// Bridge B's phases EA 5A 80 (the command), EB/EA 5A 81 (the data) and EB 5A 82 (the
// completion, read into the first 16 bytes of `command`); the same rules as bridge C.
int NvmeCommandDirect_BRIDGE_B(DevHandle handle, uint8_t direction, NvmeCommand* command,
                               void* data, uint32_t length, uint8_t* scsiStatus);

// One request: E6 <opcode> 00 <CDW10 bits 7:0> 00 00 00 <NSID bits 7:0, 0x7F for all
// namespaces> 00 ... For all namespaces the transfer is 512 bytes whatever `length` says; the
// caller's buffer receives or gives at most `length` of them.
int NvmeCommand_BRIDGE_D(DevHandle handle, uint8_t direction, NvmeCommand* command, void* data,
                         uint32_t length, uint8_t* scsiStatus);

// Capacity of the serial texts' buffers, in wide characters.
constexpr uint32_t kUsbSerialChars = 64;

// EB 5A 02 with 16 bytes from the device: an 8-bit text of at most 16 characters, widened into
// `serial` (kUsbSerialChars, always terminated; empty when the request fails).
int ReadUsbSerial_BRIDGE_B(DevHandle handle, wchar_t* serial);

// INQUIRY (12 00 00 00 26 00) and INQUIRY bytes 36-37: 0x60 0x23 is bridge B, whose USB serial
// goes into `serial` (kUsbSerialChars) or, without one, to the standard output as
// "USB SN is :<serial>"; result 0. "05" gives 1; anything else, a failed request or CHECK
// CONDITION 255.
int IdentifyBridgeChip(DevHandle handle, wchar_t* serial);
