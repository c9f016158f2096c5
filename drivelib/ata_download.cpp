// DOWNLOAD MICROCODE with buffer offsets (mode 3), chunk by chunk, and its activation form.
#include <windows.h>

#include <cstring>
#include <vector>

#include "drivelib/ata_transport.h"
#include "drivelib/byte_order.h"
#include "drivelib/dispatch.h"

namespace {

constexpr uint8_t kFeatureDownloadOffsets = 0x03;
constexpr uint8_t kFeatureActivate = 0x0F;
constexpr uint8_t kDevice = 0xE0;
constexpr uint8_t kTimeout = 10;
constexpr uint32_t kTries = 4;
constexpr uint32_t kBlock = 512;
constexpr uint16_t kDefaultChunkBlocks = 32;
constexpr uint16_t kMaxChunkBlocks = 128;
constexpr uint32_t kMaxBlockOffset = 0xFFFF;  // LBA 23:8 of the command

uint16_t IdentifyWord(const uint8_t* page, int word) { return GetLe16(page + word * 2); }

bool SupportsOffsetDownload(const uint8_t* identify) {
  return (IdentifyWord(identify, 83) & 0x0001) && (IdentifyWord(identify, 86) & 0x0001) &&
         (IdentifyWord(identify, 119) & 0x0010) && (IdentifyWord(identify, 120) & 0x0010);
}

// Word 235 gives the drive's maximum blocks per command; 0 and 0xFFFF say it names none.
uint16_t ChunkBlocksOf(const uint8_t* identify) {
  uint16_t max = IdentifyWord(identify, 235);
  return (max >= 1 && max <= kMaxChunkBlocks) ? max : kDefaultChunkBlocks;
}

}  // namespace

int AtaDownloadMicrocode(DeviceRef dev, const void* image, uint32_t length, ErrorText errorText,
                         int activate) {
  uint8_t identify[512] = {};
  if (!IdentifyByPort(dev, identify, 0, 0)) {
    errorText.Print("send identify cmd error, errcode:%d", static_cast<int>(GetLastError()));
    return 0;
  }
  if (!SupportsOffsetDownload(identify)) {
    errorText.Print("Device does not support download code cmd.");
    return 0;
  }
  const uint32_t chunkBlocks = ChunkBlocksOf(identify);
  const uint32_t chunkBytes = chunkBlocks * kBlock;
  // The command carries the buffer offset in 16 bits: an image whose last chunk would start
  // beyond that would wrap and overwrite its own beginning, so it is refused before any chunk.
  const uint64_t totalBlocks = (uint64_t{length} + kBlock - 1) / kBlock;
  if (totalBlocks > 0 && (totalBlocks - 1) / chunkBlocks * chunkBlocks > kMaxBlockOffset) {
    errorText.Print("Image too large for download code cmd.");
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(image);
  std::vector<uint8_t> lastBlocks;
  uint32_t position = 0, blockOffset = 0;
  while (position < length) {
    uint32_t chunk = length - position < chunkBytes ? length - position : chunkBytes;
    uint16_t blocks = static_cast<uint16_t>((chunk + kBlock - 1) / kBlock);
    void* data = const_cast<uint8_t*>(bytes + position);
    if (chunk % kBlock != 0) {
      // The last chunk goes out as whole blocks, zero-padded, instead of reading past the image.
      lastBlocks.assign(static_cast<size_t>(blocks) * kBlock, 0);
      std::memcpy(lastBlocks.data(), bytes + position, chunk);
      data = lastBlocks.data();
    }
    if (!AtaCommandByPort(dev, ATA_CMD_DOWNLOAD_MICROCODE, 0, blockOffset, data, blocks,
                          DIR_BYPORT_TO_DRIVE, kFeatureDownloadOffsets, kDevice, kTimeout,
                          kTries)) {
      errorText.Print("send download code cmd error, errcode:%d", static_cast<int>(GetLastError()));
      return 0;
    }
    position += chunk;
    blockOffset += blocks;
  }
  if (activate &&
      !AtaCommandByPort(dev, ATA_CMD_DOWNLOAD_MICROCODE, 0, 0, nullptr, 0, DIR_BYPORT_TO_DRIVE,
                        kFeatureActivate, kDevice, kTimeout, kTries)) {
    errorText.Print("send active cmd error, errcode:%d", static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}
