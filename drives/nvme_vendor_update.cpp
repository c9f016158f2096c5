/*
 * Gathers what a drive reports, decides whether a package entry suits it, and transfers an image.
 * ReadDriveFacts fills the DriveFacts that EntryFits compares with an entry, so it must have
 * returned 0 first. TakesDownloadPath then tells whether DownloadAndCommit is the way for the
 * chosen entry. The functions share no state beyond what the caller passes between them, and
 * failures come back as codes with a log line.
 */
#include "drives/nvme_vendor_update.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drivelib/dispatch.h"
#include "drivelib/vendor_info.h"
#include "drivelib/vendor_requests.h"
#include "drives/disk_helpers.h"
#include "drives/package_reader.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"

namespace nvme_update {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kIdentifySize = 4096;
constexpr size_t kFrmwAt = 260;
constexpr uint8_t kActivatesAtOnceBit = 0x10;

// The information sector's fields.
constexpr size_t kVersionAt = 12;
constexpr size_t kVersionSize = 12;
constexpr size_t kChAt = 93, kCeAt = 94, kLunAt = 95, kExtCeAt = 96;
constexpr size_t kFlashNameAt = 400;
constexpr size_t kFlashNameSize = 32;

// The flash-ID sector: 4 by 4 chip slots of 8 bytes.
constexpr size_t kSlotSize = 8;
// Slot (i, j) starts at 64 * i + 16 * j, so row 1, column 2 is at byte 96 and the last slot ends
// at byte 247, well inside the sector.
constexpr size_t kSlotRowStep = 64, kSlotColumnStep = 16;
constexpr size_t kFlashIdBytes = 6;

constexpr uint32_t kDownloadChunk = 4096;

// Folds ASCII letters only, so the result does not depend on the locale.
int Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool SameTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Compares all n bytes, going on past terminators that match, so both fields must hold n bytes
// unless they differ earlier.
bool SameBytesNoCase(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i)
    if (Lower(x[i]) != Lower(y[i])) return false;
  return true;
}

// A text in a fixed field: up to its terminator or the field's end, never further.
std::string FieldText(const void* field, size_t size) {
  const auto* p = static_cast<const char*>(field);
  return std::string(p, strnlen(p, size));
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// A slot filled with one value, 00 or FF, counts as empty; a single differing byte makes it a
// chip.
bool SlotHoldsChip(const uint8_t* slot) {
  bool allZero = true, allOnes = true;
  for (size_t i = 0; i < kSlotSize; ++i) {
    allZero = allZero && slot[i] == 0x00;
    allOnes = allOnes && slot[i] == 0xFF;
  }
  return !allZero && !allOnes;
}

// Kind 10 takes an entry written for the first flash of this pair on a drive with the second;
// never the other way round.
constexpr char kPairedEntryFlash[] = "2CC30832E600";
constexpr char kPairedDriveFlash[] = "2CD38932E600";

}  // namespace

std::string TrimBlanks(const std::string& text) {
  // A text of nothing but blanks has no first character to keep and comes back empty.
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string VersionOf(const uint8_t info[512]) {
  return TrimBlanks(FieldText(info + kVersionAt, kVersionSize));
}

void Report(ProgressTarget* window, int percent) {
  if (window) window->SetProgressValue(kProgressFw, percent);
}

// The facts are filled step by step, so after a result of 6 some are new and others are not; use
// them only after 0.
uint8_t ReadDriveFacts(DeviceRef dev, int driveNumber, DriveFacts* facts) {
  std::vector<uint8_t> identify(kIdentifySize, 0);
  if (!IdentifyByPort(dev, identify.data(), 1, 0)) {
    LogMessage(LOG_ERROR, "Error:IdentifyDevice error.\n");
    return 6;
  }
  facts->activatesAtOnce = (identify[kFrmwAt] & kActivatesAtOnceBit) != 0;

  uint8_t info[kSector] = {};
  if (!ReadVendorInfo(dev, info, kSector)) {
    LogMessage(LOG_ERROR, "Error:Get firmware information error.\n");
    return 6;
  }
  facts->version = VersionOf(info);
  facts->flashName = TrimBlanks(FieldText(info + kFlashNameAt, kFlashNameSize));
  facts->ch = info[kChAt];
  facts->ce = info[kCeAt];
  facts->lun = info[kLunAt];
  facts->extCe = info[kExtCeAt];
  // Chips by the drive's parameters: ce 2, ch 4 and extCe 1 give 9. The sum is kept to 8 bits.
  const uint32_t total = static_cast<uint8_t>(facts->ce * facts->ch + facts->extCe);

  TouchDisk(driveNumber);
  uint8_t flashId[kSector] = {};
  uint8_t status[kSector] = {};
  if (!QueryFlashId(dev, flashId, kSector, status)) {
    LogMessage(LOG_ERROR, "Error:Get flash ID error.\n");
    return 6;
  }
  facts->chips = 0;
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j)
      if (SlotHoldsChip(flashId + kSlotRowStep * i + kSlotColumnStep * j)) ++facts->chips;
  // Six bytes make 12 digits, and the zeroed rest matters: EntryFits compares 16 bytes, so an
  // entry's field must also end in four zero bytes to be equal.
  std::memset(facts->flashId, 0, sizeof facts->flashId);
  // Each write needs room for 3 characters because of its terminator, which the next pair of
  // digits overwrites.
  for (size_t i = 0; i < kFlashIdBytes; ++i)
    std::snprintf(facts->flashId + 2 * i, 3, "%02X", flashId[i]);

  if (facts->chips != total) {
    LogMessage(LOG_ERROR,
               "Error:Chip total from id(%d) not equal chip total from flash param(CE:%d CH:%d "
               "ExtCE:%d Lun:%d, total:%d)",
               static_cast<int>(facts->chips), facts->ce, facts->ch, facts->extCe, facts->lun,
               static_cast<int>(total));
    return 6;
  }
  return 0;
}

bool EntryFits(const FwPackageEntry& e, const char* modelPrefix, FlashIdRule rule,
               uint32_t flashIdOnly, const DriveFacts& drive, const std::string& version) {
  const size_t prefix = std::strlen(modelPrefix);
  // A model code shorter than the prefix differs at its terminator, where the comparison stops, so
  // nothing past the text is read.
  if (!SameBytesNoCase(FieldText(e.modelCode, sizeof e.modelCode).c_str(), modelPrefix, prefix) ||
      strnlen(e.modelCode, sizeof e.modelCode) < prefix)
    return false;

  const bool sameId = SameBytesNoCase(e.flashId, drive.flashId, kFlashIdTextSize);
  if (rule == FlashIdRule::kEqualOrPaired) {
    // The pair is compared as text up to the terminator, unlike the 16-byte comparison above.
    const bool paired =
        SameTextNoCase(FieldText(e.flashId, sizeof e.flashId), kPairedEntryFlash) &&
        SameTextNoCase(FieldText(drive.flashId, kFlashIdTextSize), kPairedDriveFlash);
    if (!sameId && !paired) return false;
  } else if (!sameId) {
    return false;
  }
  if (!flashIdOnly && e.chipTotal != drive.chips) return false;

  // An empty name would be found in every list, so a drive without one is refused.
  if (drive.flashName.empty()) return false;
  // The name may stand anywhere in the list, even within a longer one: "AB1" is found in "AB12".
  const std::string names = Upper(FieldText(e.flashNames, sizeof e.flashNames));
  if (names.find(Upper(drive.flashName)) == std::string::npos) return false;

  // Accepted versions: 8-character items, or 16-byte ones, as many as the field holds.
  const size_t item = e.wideVersions ? 16 : 8;
  // Both layouts fill the same 384 bytes, 48 items of 8 or 24 of 16; the cap keeps a larger
  // versionCount from leading past them. A version longer than 8 characters can match only a wide
  // item.
  const uint32_t most = e.wideVersions ? kFwPackageWideVersions : kFwPackageNarrowVersions;
  const uint32_t count = std::min<uint32_t>(e.versionCount, most);
  for (uint32_t i = 0; i < count; ++i)
    if (SameTextNoCase(TrimBlanks(FieldText(e.versions + i * item, item)), version)) return true;
  // An entry that lists no versions fits no drive.
  return false;
}

bool TakesDownloadPath(const FwPackageEntry& entry, uint8_t mode) {
  return entry.downloadPath != 0 && mode != MODE_RST;
}

// Either failing step gives 5, so only the log tells a failed download from a failed commit, which
// comes after the whole image was sent.
uint8_t DownloadAndCommit(DeviceRef dev, const uint8_t* image, uint32_t length, uint32_t commit) {
  const uint8_t mode = AccessModeOf(dev.portType);
  char text[260] = {};
  if (!DownloadCodeByPort(dev, image, length, ErrorText(text), mode == MODE_NVME ? 1 : 0,
                          kDownloadChunk)) {
    LogMessage(LOG_ERROR, "Error:download code error, %s.\n", text);
    return 5;
  }
  // The commit value goes unused in this mode.
  if (mode == MODE_NVME) return 0;
  char commitText[260] = {};
  if (!FwActivateByPort(dev, commit, 0, ErrorText(commitText))) {
    LogMessage(LOG_ERROR, "Error:Fw Commit error.\n");
    return 5;
  }
  return 0;
}

}  // namespace nvme_update
