// NVMe through the operating system's storage stack (MODE_NVME): identify, log-page and feature
// reads as protocol-specific property queries, every other command as a storage protocol
// command, firmware download and activation as the storage firmware requests.
//
// Directions are those of the NVMe transport call: 0 no data, 1 to the drive, 2 from the drive.
// Results are 1 or 0; after a failed request the system's last error is left as it set it.
// The operations the dispatchers reach are also declared in nvme_members.h.
#pragma once

#include <cstdint>

#include "drivelib/nvme_command.h"
#include "drivelib/nvme_members.h"
#include "drivelib/port.h"

// Protocol data types of the property query.
constexpr uint32_t kNvmeDataIdentify = 1;
constexpr uint32_t kNvmeDataLogPage = 2;
constexpr uint32_t kNvmeDataFeature = 3;
// The adapter's protocol-specific property, which every caller asks for.
constexpr uint32_t kAdapterProtocolProperty = 49;

// One property query of `length` data bytes; on success the smaller of the answer's length and
// `length` lands in out. An answer that does not describe itself as expected, or whose data
// would lie outside the answer buffer, is refused and leaves out untouched.
int StorageQueryNvme(DevHandle handle, void* out, uint32_t length, uint32_t dataType,
                     uint32_t propertyId, uint32_t requestValue, uint32_t requestSubValue);

// 4096 bytes; only CNS bits 1:0 reach the storage stack.
int IdentifyDevice_NVME(DevHandle handle, void* out, uint32_t cns, uint32_t nsid);
// `length` bytes, zero-filled past what the drive returned. The error text is not used.
int GetLogPage_NVME(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                    uint32_t requestSubValue, ErrorText errorText);
int GetFeatures_NVME(DevHandle handle, void* out, uint32_t length, uint32_t requestValue,
                     uint32_t requestSubValue);

// The two forms of the storage protocol command. NvmeCommand_NVME checks the handle, rounds
// every transfer up to 4096 bytes, keeps an error information area and makes `tries` attempts
// without pauses. NvmeCommand_NVME2 sends with 10 seconds and no error area and makes up to 3
// attempts, pausing 1 second after a failed request; the caller's time-out and tries are not
// used. Neither returns a completion.
int NvmeCommand_NVME(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                     uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                     uint32_t tries, NvmeCompletion* completion);
int NvmeCommand_NVME2(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                      uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                      uint32_t tries, NvmeCompletion* completion);

// An ATA register command carried as an NVMe admin command through the first or second form.
int AtaCommand_NVME(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                    void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                    uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion);
int AtaCommand_NVME2(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                     void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                     uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion);

// Vendor commands through the second form. `sectors` counts 512-byte sectors.
int VendorC1_NVME(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t sectors, uint8_t subcode);
int VendorC2_NVME(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t sectors, uint8_t subcode);
int VendorReqRead_NVME(DevHandle handle, uint32_t tag, void* data, uint32_t length);
int VendorReqWrite_NVME(DevHandle handle, uint32_t tag, void* data, uint32_t length);
int VendorC1Zero_NVME(DevHandle handle);

// Storage firmware requests. FwImageDownload_NVME sends one piece at `offset` of the image.
// NVMeFwActive_NVME takes an NVMe commit value (slot in bits 2:0, action from bit 3); the
// second value is not used; the 16 request bytes as returned go to requestCopy when given.
int FwGetInfo_NVME(DevHandle handle, void* out, uint32_t outLength);
int FwImageDownload_NVME(DevHandle handle, const void* piece, uint32_t length, uint32_t offset,
                         uint8_t slot);
int NVMeFwActive_NVME(DevHandle handle, uint32_t commit, uint32_t second, void* requestCopy);
