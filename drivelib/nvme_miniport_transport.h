// NVMe through the SCSI miniport channel (IOCTL_SCSI_MINIPORT): the "NvmeMini" miniport
// (MODE_NVME_MINI; the handle is the one enumeration opened) and Intel RST (MODE_RST; every
// attempt opens the RST controller "\\.\Scsi<port>:" named by the disk's SCSI address).
//
// Directions are those of the NVMe transport call: 0 no data, 1 to the drive, 2 from the drive.
// Results are 1 or 0; after a failed request the system's last error is left as it set it.
// The operations the dispatchers reach are also declared in nvme_members.h.
#pragma once

#include <cstdint>

#include "drivelib/nvme_command.h"
#include "drivelib/nvme_members.h"
#include "drivelib/port.h"

// The disk's SCSI address (IOCTL_SCSI_GET_ADDRESS); null outputs are skipped.
int GetScsiAddress(DevHandle disk, uint8_t* port, uint8_t* pathId, uint8_t* targetId, uint8_t* lun);

// An answer with a nonzero return code fails the attempt; on Intel RST so does a completion
// whose status field says failure (the completion is still handed on).
int NvmeCommand_NVME_MINI(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                          uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                          uint32_t tries, NvmeCompletion* completion);
int NvmeCommand_ISRT(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                     uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                     uint32_t tries, NvmeCompletion* completion);

// Command-building members: 30 seconds, 4 tries unless noted.
int IdentifyDevice_NVME_MINI(DevHandle handle, void* out, uint32_t cns, uint32_t nsid);
int IdentifyDevice_ISRT(DevHandle handle, void* out, uint32_t cns, uint32_t nsid);

// The dispatcher's form takes an error text, which the transport does not write.
int GetLogPage_NVME_MINI(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                         uint32_t value, ErrorText errorText, NvmeCompletion* completion);
// X carries the log-specific field (bits 7:0) and bits 11:8 of the dword count's upper part.
int GetLogPage_ISRT(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t cdw11,
                    uint32_t cdw12, uint32_t cdw13, uint16_t x, NvmeCompletion* completion);

int GetFeatures_NVME_MINI(DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                          uint32_t cdw11, NvmeCompletion* completion = nullptr);
int GetFeatures_ISRT(DevHandle handle, void* out, uint32_t length, uint32_t cdw10, uint32_t cdw11,
                     NvmeCompletion* completion = nullptr);
// The one member that goes to an I/O queue.
int SetFeatures_ISRT(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* data, uint32_t length);

int FwSlotLog_NVME_MINI(DevHandle handle, void* out, uint32_t length);
int FwImageDownload_NVME_MINI(DevHandle handle, const void* piece, uint32_t length,
                              uint32_t offset);
// 3 tries; `completion` (16 bytes or null) receives the completion entry.
int NVMeFwActive_NVME_MINI(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* completion);

// Vendor commands. `sectors` counts 512-byte sectors.
int VendorC1_NVME_MINI(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                       uint32_t sectors, uint8_t subcode);
int VendorC2_NVME_MINI(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                       uint32_t sectors, uint8_t subcode);
int VendorC1_ISRT(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t sectors, uint8_t subcode);
int VendorC2_ISRT(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t sectors, uint8_t subcode);

// An ATA register command carried as an NVMe admin command; time-out and tries as passed.
int AtaCommand_NVME_MINI(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                         void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                         uint8_t queue, uint8_t timeout, uint32_t tries,
                         NvmeCompletion* completion);
int AtaCommand_ISRT(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                    void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                    uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion);

int VendorReqRead_NVME_MINI(DevHandle handle, uint32_t tag, void* data, uint32_t length);
int VendorReqWrite_NVME_MINI(DevHandle handle, uint32_t tag, void* data, uint32_t length);
int VendorReqRead_ISRT(DevHandle handle, uint32_t tag, void* data, uint32_t length);
int VendorReqWrite_ISRT(DevHandle handle, uint32_t tag, void* data, uint32_t length);

// 4096 zero bytes with the zero-block carrier.
int VendorC1Zero_NVME_MINI(DevHandle handle);
int VendorC1Zero_ISRT(DevHandle handle);

// Vendor read 0xFE with 0xC8 in CDW15 and a 64-bit value in CDW12/CDW13.
int VendorReadC8_ISRT(DevHandle handle, void* data, uint32_t length, uint64_t value,
                      uint32_t cdw11);
