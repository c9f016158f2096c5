// Standard ATA commands on a device reference, each built as a ready CDB (ATA PASS-THROUGH(12)
// unless noted) and sent with SendCdbDev. Results: 1 success, 2 failure.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

constexpr int kBuilderOk = 1;
constexpr int kBuilderFailed = 2;

int AtaIdentifyDev(DeviceRef* dev, void* data, uint32_t count);
int AtaSetFeaturesDev(DeviceRef* dev, uint8_t features, uint32_t value);
int VC_STD_DownloadMicroCode(DeviceRef* dev, void* data, uint16_t blocks, uint16_t offsetBlocks);
int SecuritySetPasswordDev(DeviceRef* dev, void* data, uint32_t count);
int SecurityErasePrepareDev(DeviceRef* dev);
int SecurityEraseUnitDev(DeviceRef* dev, void* data, uint32_t count);
int SmartVendorReadDev(DeviceRef* dev, void* data, uint32_t count);
int SmartReadDataDev(DeviceRef* dev, void* data, uint32_t count);
int SmartReadThresholdsDev(DeviceRef* dev, void* data, uint32_t count);
int SmartEnableDev(DeviceRef* dev);
int SmartReadLogDev(DeviceRef* dev, void* data, uint32_t count, uint8_t logAddress);
int SmartWriteLogDev(DeviceRef* dev, void* data, uint32_t count, uint8_t logAddress);
int FlushCacheDev(DeviceRef* dev);
int StandbyDev(DeviceRef* dev);
int StandbyImmediateDev(DeviceRef* dev);
int ReadNativeMaxDev(DeviceRef* dev);
int SetMaxAddressDev(DeviceRef* dev, uint64_t lba);
// ATA PASS-THROUGH(16) with 48-bit registers.
int ReadNativeMaxExtDev(DeviceRef* dev);
int SetMaxAddressExtDev(DeviceRef* dev, uint64_t lba);
int ReadDmaExtDev(DeviceRef* dev, void* data, uint64_t lba, uint32_t count);

// What a failed READ DMA / WRITE DMA leaves: kind 2 read, 1 write, and the LBA.
struct DmaFailureRecord {
  uint32_t kind;
  uint32_t lba;
};
constexpr uint32_t kDmaFailureRead = 2;
constexpr uint32_t kDmaFailureWrite = 1;
// READ(10) in MODE_SAT, READ DMA otherwise. A failure leaves its record in the first eight
// bytes of the buffer (little-endian kind, LBA) and in *failure when given.
int ReadDmaDev(DeviceRef* dev, void* data, uint32_t count, uint32_t lba,
               DmaFailureRecord* failure = nullptr);
// WRITE(10) in MODE_SAT, WRITE DMA otherwise. A failure is reported in *failure; the caller's
// data is left as it was.
int WriteDmaDev(DeviceRef* dev, void* data, uint32_t count, uint32_t lba,
                DmaFailureRecord* failure = nullptr);
int ReadCapacityDev(DeviceRef* dev, void* data, uint32_t count);
// 40 bytes of INQUIRY data.
int InquiryDev(DeviceRef* dev, void* data);
int ReturnResponseInfoDev(DeviceRef* dev, void* data, uint32_t count, int ext48);
