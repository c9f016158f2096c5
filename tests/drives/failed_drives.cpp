/*
 * Works out what a copy target must hold and compares a simulated drive with it. TargetHolds reads
 * the target block by block and takes each sector's expected bytes from ExpectedSector. The code
 * text of a family also selects its firmware image.
 */
#include "tests/drives/failed_drives.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace failed {

const char* Code(Family family) {
  switch (family) {
    case Family::W310:
      return "W310";
    case Family::W64:
      return "W64";
    case Family::T8:
      return "T8";
  }
  return "";
}

uint8_t DriveKind(Family family) {
  switch (family) {
    case Family::W310:
      return 12;
    case Family::W64:
      return 6;
    case Family::T8:
      return 1;
  }
  return 0;
}

// The result is ignored, so a missing parent goes unnoticed too; create folders from the outermost
// inwards.
void MakeFolder(const std::wstring& path) { CreateDirectoryW(path.c_str(), nullptr); }

std::vector<uint8_t> FirmwareImage(Family family) {
  return sim::RecoveryFirmwareImage(Code(family), kFirmwareBytes);
}

void ExpectedSector(const sim::GeneratedSource& source, uint64_t copiedEnd, uint64_t lba,
                    uint8_t* out) {
  // Both limits count: with copiedEnd 100 and a source of 80 sectors, sector 79 is the source's
  // and sector 80 holds the marker.
  if (lba < copiedEnd && lba < source.Sectors())
    source.Sector(lba, out);
  else
    std::memset(out, kMarker, sim::GeneratedSource::kSectorBytes);
}

::testing::AssertionResult TargetHolds(const sim::SataDrive& target,
                                       const sim::GeneratedSource& source, uint64_t copiedEnd,
                                       uint64_t upTo) {
  constexpr uint64_t kStep = 2048;
  constexpr uint32_t kBytes = sim::GeneratedSource::kSectorBytes;
  std::vector<uint8_t> expected(kBytes);
  for (uint64_t lba = 0; lba < upTo; lba += kStep) {
    // The last block may be short: upTo 5000 is read as 2048, 2048 and 904 sectors.
    const uint64_t count = std::min(kStep, upTo - lba);
    const std::vector<uint8_t> held = target.Sectors(lba, count);
    for (uint64_t i = 0; i < count; ++i) {
      ExpectedSector(source, copiedEnd, lba + i, expected.data());
      if (std::memcmp(expected.data(), held.data() + i * kBytes, kBytes) == 0) continue;
      // The exact opposite of ExpectedSector's condition; change both together or the message
      // names the wrong content.
      const bool marker = lba + i >= copiedEnd || lba + i >= source.Sectors();
      return ::testing::AssertionFailure() << "target sector " << lba + i << " differs from "
                                           << (marker ? "the marker" : "the source's sector");
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace failed
