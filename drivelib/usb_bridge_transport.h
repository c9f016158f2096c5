// NVMe through the bridge chips of USB enclosures. Each bridge takes one NVMe admin command in
// SCSI requests of its own vendor format: a command phase, a data phase and a completion phase.
//   bridge A (MODE_BRIDGE_A): CDBs 0xE4/0xE5
//   bridge B (MODE_BRIDGE_B): CDBs 0xEA/0xEB with 0x5A
//   bridge C (MODE_BRIDGE_C): ATA PASS-THROUGH(12) 0xA1 CDBs with 512-byte "NVME" blocks
// Directions are those of the NVMe transport call: 0 no data, 1 to the drive, 2 from the drive.
// Results are 1 or 0 unless noted; the phases retry up to the tries given.
#pragma once

#include <atomic>
#include <cstdint>

#include "drivelib/nvme_command.h"
#include "drivelib/nvme_members.h"
#include "drivelib/port.h"

int NvmeCommand_BRIDGE_A(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                         uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                         uint32_t tries, NvmeCompletion* completion);
int NvmeCommand_BRIDGE_B(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                         uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                         uint32_t tries, NvmeCompletion* completion);
int NvmeCommand_BRIDGE_C(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                         uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                         uint32_t tries, NvmeCompletion* completion);

// Bridge C's three phases for a built 512-byte request block. `admin` sets the admin flag of
// every CDB; `completion` (16 bytes or null) receives the answer's completion entry.
int SendPhaseCdb_BRIDGE_C(DevHandle handle, const uint8_t* requestBlock, void* data,
                          uint32_t dataLength, uint8_t direction, bool admin, uint8_t timeout,
                          uint32_t tries, NvmeCompletion* completion);

// Command-building members: 30 seconds; tries as noted.
int IdentifyDevice_BRIDGE_A(DevHandle handle, void* out, uint32_t cns, uint32_t nsid);  // 1 try
int IdentifyDevice_BRIDGE_B(DevHandle handle, void* out, uint32_t cns, uint32_t nsid);
int IdentifyDevice_BRIDGE_C(DevHandle handle, void* out, uint32_t cns, uint32_t nsid);

// 4 tries. The dispatcher's form takes an error text, which the transports do not write.
int GetLogPage_BRIDGE_A(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t value,
                        ErrorText errorText, NvmeCompletion* completion);
int GetLogPage_BRIDGE_B(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t value,
                        ErrorText errorText, NvmeCompletion* completion);
int GetLogPage_BRIDGE_C(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t value,
                        ErrorText errorText, NvmeCompletion* completion);

int GetFeatures_BRIDGE_A(DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                         uint32_t cdw11, NvmeCompletion* completion = nullptr);
int GetFeatures_BRIDGE_B(DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                         uint32_t cdw11, NvmeCompletion* completion = nullptr);
int GetFeatures_BRIDGE_C(DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                         uint32_t cdw11, NvmeCompletion* completion = nullptr);

int FwSlotLog_BRIDGE_A(DevHandle handle, void* out, uint32_t length);
int FwSlotLog_BRIDGE_B(DevHandle handle, void* out, uint32_t length);
int FwSlotLog_BRIDGE_C(DevHandle handle, void* out, uint32_t length);

int FwImageDownload_BRIDGE_A(DevHandle handle, const void* piece, uint32_t length, uint32_t offset);
int FwImageDownload_BRIDGE_B(DevHandle handle, const void* piece, uint32_t length, uint32_t offset);
int FwImageDownload_BRIDGE_C(DevHandle handle, const void* piece, uint32_t length, uint32_t offset);

// 3 tries; `completion` (16 bytes or null) receives the completion entry.
int NVMeFwActive_BRIDGE_A(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* completion);
int NVMeFwActive_BRIDGE_B(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* completion);
int NVMeFwActive_BRIDGE_C(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* completion);

// An ATA register command carried as an NVMe admin command; time-out and tries as passed.
// Bridge C builds its request block straight from these arguments.
int AtaCommand_BRIDGE_A(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                        void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                        uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion);
int AtaCommand_BRIDGE_B(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                        void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                        uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion);
int AtaCommand_BRIDGE_C(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                        void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                        uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion);

// Vendor commands of bridge C (3 tries). `sectors` counts 512-byte sectors.
int VendorC1_BRIDGE_C(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                      uint32_t sectors, uint8_t subcode);
int VendorC2_BRIDGE_C(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                      uint32_t sectors, uint8_t subcode);
// 512 zero bytes with the zero-block carrier.
int VendorC1Zero_BRIDGE_C(DevHandle handle);

// The last failure of a direct bridge request: the system's last error it left, in a word
// that any thread may read while another writes it.
std::atomic<uint32_t>* GetBridgeStatus();

// Bridge control. Results: ResetBridge_* 1 or 0; SendBridgeCmd_* 1, or -4 with the status word
// set.
int ResetBridge_BRIDGE_A(DevHandle handle, uint8_t kind);
int ResetBridge_BRIDGE_B(DevHandle handle, uint8_t kind);
int ResetBridge_BRIDGE_C(DevHandle handle, uint8_t kind);
int SendBridgeCmd_BRIDGE_B(DevHandle handle, uint8_t value);
int SendBridgeCmd_BRIDGE_C(DevHandle handle, uint8_t kind);
