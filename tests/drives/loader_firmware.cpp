/*
 * Builds matching test data from one KindCase. ImageFor makes the image, EntryFor the package
 * entry that lists the drive's name and version, and Prepared turns an image into the expected
 * result. The offsets are fixed and unchecked, so an image must reach past the 64-byte information
 * block.
 */
#include "tests/drives/loader_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/byte_order.h"

namespace loaderfw {

// A firmware image of the kind: a pattern, its length at byte 4096 (the simulated drive's image
std::vector<uint8_t> ImageFor(const KindCase& k) {
  std::vector<uint8_t> image(k.imageLength);
  // i * 7 alone repeats every 256 bytes; adding i / 251 makes neighbouring blocks differ.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 251);
  sim::PutLe32(&image[4096], k.imageLength);
  std::string block;
  size_t at = 5392;
  if (k.kind == 8) {
    at = 4816;
    block = "MKSSD_SIM8.1.00" + std::string(38, ' ') + k.name;
  } else {
    block = std::string(k.modelCode) + "_SIM" + std::to_string(k.kind) + ".1.0_" + k.name;
  }
  // Clearing 64 bytes first leaves zeros after the text; the longest, kind 8's, takes 15 + 38 + 8
  // = 61.
  std::fill(image.begin() + static_cast<ptrdiff_t>(at),
            image.begin() + static_cast<ptrdiff_t>(at + 64), 0);
  std::memcpy(&image[at], block.data(), block.size());
  return image;
}

FwPackageEntry EntryFor(const KindCase& k) {
  FwPackageEntry e{};
  std::snprintf(e.firmwareNames, sizeof e.firmwareNames, "OTHER;%s", k.name);
  std::memcpy(e.modelCode, k.modelCode, std::strlen(k.modelCode));
  std::memcpy(e.revisionToSet, kNewRevision, 8);
  std::memcpy(e.versions, "OLD", 3);
  std::memcpy(e.versions + 8, k.version, std::min<size_t>(8, std::strlen(k.version)));
  e.versionCount = 2;
  // SIM8.0.08 has nine characters, so the entry switches to 16-byte slots: the second starts at
  // byte 16 and the first stays empty.
  if (std::strlen(k.version) > 8) {
    e.wideVersions = 1;
    std::memset(e.versions, 0, sizeof e.versions);
    std::memcpy(e.versions + 16, k.version, std::strlen(k.version));
  }
  return e;
}

// The image as the drive should hold it after the update: the revision stamp with the two bytes
std::vector<uint8_t> Prepared(std::vector<uint8_t> image) {
  for (size_t i = 0; i < 8; i += 2) {
    image[4238 + i] = static_cast<uint8_t>(kNewRevision[i + 1]);
    image[4239 + i] = static_cast<uint8_t>(kNewRevision[i]);
  }
  uint8_t sum = 0;
  // Must follow the stamp, whose bytes count in the sum; the last two bytes do not.
  for (size_t i = 0; i + 2 < image.size(); ++i) sum = static_cast<uint8_t>(sum + image[i]);
  image.back() = static_cast<uint8_t>(0 - sum);
  return image;
}

}  // namespace loaderfw
