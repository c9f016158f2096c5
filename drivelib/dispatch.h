// The by-port dispatchers: one operation, sent over whatever transport the access mode names.
// The device reference is passed by value; direction 1 = to the drive, 2 = from the drive.
#pragma once

#include <cstdint>

#include "drivelib/nvme_members.h"
#include "drivelib/port.h"

int AtaCommandByPort(DeviceRef dev, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                     uint16_t count, uint8_t direction, uint16_t features, uint8_t device,
                     uint8_t timeout, uint32_t tries);
int IdentifyByPort(DeviceRef dev, void* data, uint32_t cns, uint32_t nsid);
int GetLogPageByPort(DeviceRef dev, void* data, uint32_t length, uint8_t logId, uint32_t value,
                     ErrorText errorText);
int NvmeCommandByPort(DeviceRef dev, NvmeCommand* command, uint8_t commandLength, void* data,
                      uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                      uint32_t tries, NvmeCompletion* completion);
int DownloadCodeByPort(DeviceRef dev, const void* image, uint32_t length, ErrorText errorText,
                       int activate, uint32_t chunkSize);
// Commits firmware: commit value (slot in bits 2:0, action in bits 5:3) and a second value
// (CDW11; the slot on MODE_RST). The pointer handed on receives, on MODE_NVME, the 16 bytes of
// the activate request and, on the bridges, the 16-byte completion; on MODE_RST it is not used.
// On MODE_NVME_MINI it stands for the caller's error text and is not written: the form with an
// ErrorText words the failure there, and the completion stays apart.
int FwActivateByPort(DeviceRef dev, uint32_t commit, uint32_t second, void* handedOn);
// The same commit with the failure worded into errorText (Intel RST words every answer).
int FwActivateByPort(DeviceRef dev, uint32_t commit, uint32_t second, ErrorText errorText);

// The member each NVMe-side mode reaches (null for a mode without a transport).
AtaCommandMember AtaCommandMemberFor(PortType port);
IdentifyMember IdentifyMemberFor(PortType port);
GetLogPageMember GetLogPageMemberFor(PortType port);
NvmeCommandMember NvmeCommandMemberFor(PortType port);
DownloadMember DownloadMemberFor(PortType port);
FwActivateMember FwActivateMemberFor(PortType port);

// ATA security commands (device register 0xA0, 4 tries). They are refused (0, nothing sent) on
// the NVMe-side modes, where they would leave as vendor NVMe opcodes carrying a password.
int SecuritySetPassword(DeviceRef dev, void* block, uint32_t length);
int SecurityErasePrepare(DeviceRef dev);
// timeoutSeconds: the erase time the drive announces, honoured by both ATA transports. Sent
// once: a drive refuses an ERASE UNIT that does not directly follow its PREPARE, and one sent
// again after a time-out would cut into an erase that is still running.
int SecurityEraseUnit(DeviceRef dev, void* block, uint32_t length, uint32_t timeoutSeconds);
// SECURITY DISABLE PASSWORD (0xF6) with its 512-byte block.
int SecurityDisablePassword(DeviceRef dev, void* block, uint32_t length);

// Appends a time-stamped line to ".\log\cmdtrace.txt"; a debugging aid.
void CmdTrace(const char* format, ...) __attribute__((format(ms_printf, 1, 2)));

// DOWNLOAD MICROCODE with offsets, chunk by chunk, then activation on request (SATA disks).
int AtaDownloadMicrocode(DeviceRef dev, const void* image, uint32_t length, ErrorText errorText,
                         int activate);
