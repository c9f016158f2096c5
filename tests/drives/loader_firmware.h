// The firmware of the simulated kind 7-9 controllers for update tests: the keys the controller
// is spoken to with, what each kind runs before the update, the image and the package entry
// that fit it, and the image as the drive should hold it afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "drives/package_reader.h"

namespace loaderfw {

// The model key the simulated controller holds, the scrambling settings it unscrambles with, and
// the package key.
inline constexpr char kKeys[] =
    "RV7716 = 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n"
    "RV7716SeedAt = 00 00 01 00\n"
    "RV7716Shifts = 05 03 0B\n"
    "RV7716Constant = 5A 17 C3 E9\n"
    "PackageDes = 13 34 57 79 9B BC DF F1\n";

// What the simulated drive of each kind runs before the update, and the image that fits it.
struct KindCase {
  uint8_t kind;
  const char* modelCode;
  const char* version;  // current, as the drive reports it
  const char* name;
  uint32_t imageLength;
  bool d1;  // word 238 bit 15
};
inline constexpr KindCase kKinds[] = {
    {7, "RV7716", "SIM1.0.7", "SIMFW7A7", 128 * 1024 + 2048 + 1000, true},
    {8, "MAS0902", "SIM8.0.08", "SIMFW8A8", 9000, true},
    {9, "RV2731", "SIM9.0.9", "SIMFW9A9", 6144, false},
};
inline constexpr char kNewRevision[8] = {'V', '1', '.', '0', 0, 0, 0, 0};

// A firmware image of the kind: a pattern, its length at byte 4096 (the simulated drive's image
// format) and the information block naming the drive's firmware with a new version.
std::vector<uint8_t> ImageFor(const KindCase& k);
// The entry that fits a drive of the kind (its current version as the second accepted one).
FwPackageEntry EntryFor(const KindCase& k);
// The image with the revision stamp (the two bytes of each pair exchanged) and the checksum.
std::vector<uint8_t> Prepared(std::vector<uint8_t> image);

}  // namespace loaderfw
