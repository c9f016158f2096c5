// The maker's vendor code writes to NVMe drives: a code-image chunk with a code-write descriptor
// (0xC1), an image chunk at a byte offset (0xDD), and the bare 0xDC command. The device
// reference is passed by value; results are 1 or 0 with the system's last error. The callers
// word their own failures: the error texts are not written.
#pragma once

#include <cstdint>

#include "drivelib/nvme_command.h"
#include "drivelib/port.h"

// CDW12 of the code-write descriptor.
constexpr uint32_t kCodeWriteSelector = 0x80000088;

// The 0xC1 descriptor: CDW10 length / 4; CDW13 the sector offset in bits 15:0, the code type in
// bits 18:16, the flag in bit 31.
NvmeCommand CodeWriteCommand(uint32_t length, uint16_t sectorOffset, uint8_t codeType,
                             uint8_t flag);
// 0xDD: CDW10 length / 4 - 1, CDW11 byte offset / 4.
NvmeCommand CodeChunkCommand(uint32_t length, uint32_t byteOffset);

// Straight through the transport's command operation, 30 seconds: 4 attempts on the storage
// stack (its first form), "NvmeMini" and Intel RST, 1 on the bridges; other modes send nothing.
int WriteCodeNvme(DeviceRef dev, const void* data, uint32_t length, uint16_t sectorOffset,
                  uint8_t codeType, uint8_t flag, uint32_t unused, ErrorText errorText);
// Through NvmeCommandByPort with 30 seconds and 3 tries. A chunk of no bytes is refused.
int VcDownloadCode(DeviceRef dev, const void* data, uint32_t length, uint32_t byteOffset,
                   ErrorText errorText);
int VcCommandDC(DeviceRef dev, uint32_t cdw10, uint32_t cdw11, ErrorText errorText);
