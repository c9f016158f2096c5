/*
 * Builds three vendor NVMe commands and hands each to a transport chosen by the device's access
 * mode. WriteCodeNvme looks up the transport and its attempt count in its own table, while
 * VcDownloadCode and VcCommandDC leave the choice to NvmeCommandByPort. The calls are independent
 * of each other and pass no completion buffer, so a caller learns the outcome from the result and
 * the last error alone.
 */
#include "drivelib/vendor_code_write.h"

#include <windows.h>

#include "drivelib/dispatch.h"
#include "drivelib/nvme_miniport_transport.h"
#include "drivelib/nvme_storage_transport.h"
#include "drivelib/usb_bridge_transport.h"

namespace {

constexpr uint8_t kOpCodeWrite = 0xC1;
constexpr uint8_t kOpCodeChunk = 0xDD;
constexpr uint8_t kOpCommandDC = 0xDC;
constexpr uint8_t kTimeout = 30;
constexpr uint32_t kVendorTries = 3;
constexpr uint8_t kDirNone = 0;
constexpr uint8_t kDirToDrive = 1;

// The command operation and attempts WriteCodeNvme uses per access mode.
struct CodeWriteRow {
  // Compared with AccessModeOf(dev.portType); the first matching row is used, so a mode should
  // appear once.
  uint8_t mode;
  NvmeCommandMember send;
  uint32_t tries;
};
constexpr CodeWriteRow kCodeWriteRows[] = {
    {MODE_NVME, NvmeCommand_NVME, 4},         {MODE_NVME_MINI, NvmeCommand_NVME_MINI, 4},
    {MODE_RST, NvmeCommand_ISRT, 4},          {MODE_BRIDGE_C, NvmeCommand_BRIDGE_C, 1},
    {MODE_BRIDGE_B, NvmeCommand_BRIDGE_B, 1}, {MODE_BRIDGE_A, NvmeCommand_BRIDGE_A, 1},
};

}  // namespace

NvmeCommand CodeWriteCommand(uint32_t length, uint16_t sectorOffset, uint8_t codeType,
                             uint8_t flag) {
  NvmeCommand c{};
  c.opcode = kOpCodeWrite;
  c.cdw10 = length / 4;
  c.cdw12 = kCodeWriteSelector;
  // Masking keeps the fields apart: offset 0x0010, type 3 and flag 1 give 0x80030010, while a type
  // of 9 is sent as 1.
  c.cdw13 = sectorOffset | static_cast<uint32_t>(codeType & 7) << 16 |
            static_cast<uint32_t>(flag & 1) << 31;
  return c;
}

NvmeCommand CodeChunkCommand(uint32_t length, uint32_t byteOffset) {
  NvmeCommand c{};
  c.opcode = kOpCodeChunk;
  // The count is zero-based, unlike the plain count in CodeWriteCommand: 4096 bytes give 1023 here
  // and 1024 there.
  c.cdw10 = length / 4 - 1;
  c.cdw11 = byteOffset / 4;
  return c;
}

int WriteCodeNvme(DeviceRef dev, const void* data, uint32_t length, uint16_t sectorOffset,
                  uint8_t codeType, uint8_t flag, uint32_t /*unused*/, ErrorText /*errorText*/) {
  for (const CodeWriteRow& row : kCodeWriteRows) {
    if (row.mode != AccessModeOf(dev.portType)) continue;
    NvmeCommand c = CodeWriteCommand(length, sectorOffset, codeType, flag);
    // The transports only read the data of a transfer to the drive.
    return row.send(dev.handle, &c, sizeof c, const_cast<void*>(data), length, kDirToDrive, 0,
                    kTimeout, row.tries, nullptr);
  }
  // Reached when no row matches, with nothing sent; the error is set here because no transport ran
  // to set one.
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

int VcDownloadCode(DeviceRef dev, const void* data, uint32_t length, uint32_t byteOffset,
                   ErrorText /*errorText*/) {
  // CDW10 would wrap to 0xFFFFFFFF: a chunk of 16 GiB.
  if (length == 0 || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  NvmeCommand c = CodeChunkCommand(length, byteOffset);
  return NvmeCommandByPort(dev, &c, sizeof c, const_cast<void*>(data), length, kDirToDrive, 0,
                           kTimeout, kVendorTries, nullptr);
}

int VcCommandDC(DeviceRef dev, uint32_t cdw10, uint32_t cdw11, ErrorText /*errorText*/) {
  NvmeCommand c{};
  c.opcode = kOpCommandDC;
  c.cdw10 = cdw10;
  c.cdw11 = cdw11;
  return NvmeCommandByPort(dev, &c, sizeof c, nullptr, 0, kDirNone, 0, kTimeout, kVendorTries,
                           nullptr);
}
