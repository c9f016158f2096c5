// The NVMe admin commands that the transports' members build, written once: every transport
// sends the same command for the same member and differs only in how it carries it.
#pragma once

#include <cstdint>

#include "drivelib/nvme_command.h"

namespace nvme_member {

constexpr uint8_t kOpGetLogPage = 0x02;
constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kOpSetFeatures = 0x09;
constexpr uint8_t kOpGetFeatures = 0x0A;
constexpr uint8_t kOpFirmwareCommit = 0x10;
constexpr uint8_t kOpFirmwareDownload = 0x11;
constexpr uint8_t kOpVendorC1 = 0xC1;
constexpr uint8_t kOpVendorC2 = 0xC2;
constexpr uint8_t kOpVendorRequestWrite = 0xFD;
constexpr uint8_t kOpVendorRequestRead = 0xFE;

constexpr uint8_t kMemberTimeout = 30;     // seconds, every member
constexpr uint32_t kIdentifyLength = 4096;
constexpr uint8_t kVendorSectorSubcode = 0xFF;  // the 0xC1 that carries a request sector
constexpr uint16_t kVendorRequestCode = 0x50;   // LBA 47:32 of the vendor request halves

// Identify: CDW10 bits 7:0 the CNS; the namespace is not carried.
NvmeCommand IdentifyCommand(uint32_t cns);
// Get Log Page for all namespaces: the log id and (length / 4 - 1) in CDW10 bits 27:16.
NvmeCommand LogPageCommand(uint8_t logId, uint32_t length);
NvmeCommand GetFeaturesCommand(uint32_t cdw10, uint32_t cdw11);
// The firmware slot log (log 3) without a dword count.
NvmeCommand FirmwareSlotLogCommand();
NvmeCommand FirmwareDownloadCommand(uint32_t length, uint32_t offset);
NvmeCommand FirmwareCommitCommand(uint32_t cdw10, uint32_t cdw11);
// 0xC1/0xC2 with the sector count: CDW10 sectors x 128, CDW14 0x00123400 | subcode, CDW15 sectors.
NvmeCommand VendorSectorCommand(uint8_t opcode, uint32_t sectors, uint8_t subcode);
// 0xC1 carrying an all-zero block: CDW14 0x00AE34FF, CDW15 1.
NvmeCommand VendorZeroCommand();
// An ATA command carried as an admin command: CDW10 bytes / 4, CDW14/CDW15 the LBA.
NvmeCommand AtaCarriedCommand(uint8_t command, uint16_t lba4732, uint32_t lba310,
                              uint32_t byteLength, uint16_t nsid);

}  // namespace nvme_member
