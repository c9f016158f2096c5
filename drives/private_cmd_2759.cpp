/*
 * Recognises controller kind 13 drives and updates their firmware. UpdateFw reads the package,
 * then the drive's information text, splits that text into version and name, and takes the first
 * package entry that fits both. The chosen image must show its own information tag before its
 * first byte is sent. Until then the drive is only read, so an earlier failure leaves its firmware
 * as it was. The access mode then decides which download and commit pair runs, and with it whether
 * the caller is told to power off.
 */
#include "drives/private_cmd_2759.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "drivelib/dispatch.h"
#include "drivelib/vendor_sector_transport.h"
#include "drives/disk_records.h"
#include "drives/package_reader.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"
#include "platform/device_io.h"

namespace {

constexpr uint8_t kProgressFw = 0;
constexpr uint8_t kKind = 13;
constexpr uint32_t kPageLength = 4096;
constexpr uint8_t kInfoPage = 0xC1;
constexpr size_t kUpdateInfoSize = 128;

constexpr char kControllerTag[] = "RV2759";
constexpr size_t kControllerTagFrom = 416, kControllerTagTo = 495;  // start offsets, inclusive
constexpr char kMakerTag[] = "MKSSD";
constexpr size_t kMakerVersionAt = 16, kMakerVersionLength = 4;
constexpr size_t kVersionAt = 12, kVersionLength = 12;
constexpr size_t kNameLength = 8;

constexpr const char* kEntryModels[] = {"RV2759", "JB2759"};
constexpr size_t kEntryModelLength = 6;

// Where an image carries its own information text: [from, to) that the tag must lie in.
constexpr size_t kImageControllerTagFrom = 4512, kImageControllerTagTo = 4592;
constexpr size_t kImageMakerTagFrom = 4096, kImageMakerTagTo = 5120;

constexpr uint32_t kChunk = 4096;
constexpr uint32_t kSector = 512;
constexpr uint32_t kDownloadChunk = 4096;
constexpr uint32_t kCommitPauseMs = 1000;
// The commit action sits in bits 3 to 5 and the slot in bits 0 to 2: 3 << 3 | 1 = 25.
constexpr uint32_t kCommitNow = 25;  // slot 1, commit action 3: activate at once
constexpr DWORD kCommittedForReset = 197127;

constexpr uint8_t kCheckedModes[] = {MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C,
                                     MODE_RST,  MODE_BRIDGE_B,  MODE_BRIDGE_A};

// Folds A to Z alone, whatever the locale; the uint8_t parameter keeps bytes above 127 from
// turning negative.
int Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Does not stop at a terminator, so both sides must have n readable bytes.
bool SameText(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (Lower(x[i]) != Lower(y[i])) return false;
  return true;
}

// The sizes are compared first, which keeps SameText inside both strings and keeps "1.0" from
// matching "1.0a".
bool SameWhole(const std::string& a, const std::string& b) {
  return a.size() == b.size() && SameText(a.data(), b.data(), a.size());
}

std::string FieldText(const void* field, size_t size) {
  const auto* p = static_cast<const char*>(field);
  return std::string(p, strnlen(p, size));
}

std::string Trim(const std::string& s) {
  const size_t from = s.find_first_not_of(" \t");
  if (from == std::string::npos) return {};
  // For " 12 " from is 1 and the last character kept is at 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

void Report(ProgressTarget* window, int percent) {
  if (window) window->SetProgressValue(kProgressFw, percent);
}

// The tag wholly inside [from, to) of the bytes.
bool TagWithin(const uint8_t* bytes, size_t length, const char* tag, size_t from, size_t to) {
  const size_t n = std::strlen(tag);
  // An image that ends before from leaves the loop without a turn, so it counts as having no tag.
  to = std::min(to, length);
  // The tag must end by to: with to at 4592 and a 6-character tag, the last start tried is 4586.
  for (size_t at = from; at + n <= to; ++at)
    if (std::memcmp(bytes + at, tag, n) == 0) return true;
  return false;
}

bool EntryFits(const FwPackageEntry& e, const Kind13Info& drive) {
  bool model = false;
  for (const char* code : kEntryModels)
    model = model || SameText(e.modelCode, code, kEntryModelLength);
  if (!model) return false;
  // An entry without an image would send nothing and report it as done.
  if (e.images[0].length == 0) return false;
  const std::string names = Upper(FieldText(e.firmwareNames, sizeof e.firmwareNames));
  // The name may stand anywhere in the entry's list. An empty name is refused first, because find
  // would report it at position 0 of every list.
  if (drive.name.empty() || names.find(Upper(drive.name)) == std::string::npos) return false;
  // The versions lie in a row without separators, in slots of this width: slot 2 starts at byte 32
  // when wide and at byte 16 when narrow.
  const size_t item = e.wideVersions ? 16 : 8;
  // The count comes from the package; the cap keeps the loop within the number of slots the layout
  // has.
  const uint32_t count = std::min<uint32_t>(
      e.versionCount, e.wideVersions ? kFwPackageWideVersions : kFwPackageNarrowVersions);
  for (uint32_t i = 0; i < count; ++i)
    if (SameWhole(Trim(FieldText(e.versions + i * item, item)), drive.version)) return true;
  return false;
}

}  // namespace

std::string FindKind13Info(const uint8_t* page, size_t length) {
  const size_t tag = std::strlen(kControllerTag);
  // The text begins with the tag itself, so the offsets in ParseKind13Info count from the tag and
  // not from the start of the page.
  auto textAt = [&](size_t at) {
    return std::string(reinterpret_cast<const char*>(page + at),
                       strnlen(reinterpret_cast<const char*>(page + at), length - at));
  };
  for (size_t at = kControllerTagFrom; at <= kControllerTagTo && at + tag <= length; ++at)
    if (std::memcmp(page + at, kControllerTag, tag) == 0) return textAt(at);
  const size_t maker = std::strlen(kMakerTag);
  for (size_t at = 0; at + maker <= length; ++at)
    if (std::memcmp(page + at, kMakerTag, maker) == 0) return textAt(at);
  return {};
}

// The leading tag chooses the layout. A 40-character text that starts with RV2759 gives its
// version from characters 12 to 23 and its name from 32 to 39; one that starts with MKSSD gives
// its version from 16 to 19.
Kind13Info ParseKind13Info(const std::string& text) {
  Kind13Info info;
  const bool maker = text.compare(0, std::strlen(kMakerTag), kMakerTag) == 0;
  const size_t at = maker ? kMakerVersionAt : kVersionAt;
  const size_t length = maker ? kMakerVersionLength : kVersionLength;
  if (at < text.size()) info.version = Trim(text.substr(at, length));
  // The size test keeps the subtraction from wrapping; a text of 8 characters or fewer is the name
  // as a whole.
  info.name = text.size() > kNameLength ? text.substr(text.size() - kNameLength) : text;
  return info;
}

// On failure out is left untouched. The limit is the caller's buffer: UpdateFw's 128 bytes take a
// text of up to 127 characters, while IsRightDevice offers a whole page.
int CPrivateCMD2759::ReadFwInfo(DeviceRef dev, char* out, size_t size) {
  std::vector<uint8_t> page(kPageLength, 0);
  if (!GetLogPageByPort(dev, page.data(), kPageLength, kInfoPage, 0, ErrorText())) return 0;
  const std::string text = FindKind13Info(page.data(), page.size());
  // A text that would not fit with its terminator is not cut: a cut name or version could
  // match another entry.
  if (text.empty() || text.size() + 1 > size) return 0;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

bool CPrivateCMD2759::IsRightDevice(DeviceRef dev, DiskRecord& record) {
  const uint8_t mode = AccessModeOf(dev.portType);
  if (std::find(std::begin(kCheckedModes), std::end(kCheckedModes), mode) ==
      std::end(kCheckedModes))
    return false;
  std::vector<char> text(kPageLength, 0);
  if (!ReadFwInfo(dev, text.data(), text.size())) return false;
  // Object and record are changed only here, after the text was found, so a refused drive leaves
  // both as they were.
  kind_ = kKind;
  record.controllerKind = kKind;
  return true;
}

int CPrivateCMD2759::WriteCodeChunks(DeviceRef dev, const uint8_t* image, uint32_t length) {
  std::vector<uint8_t> piece(kChunk);
  for (uint32_t offset = 0; offset < length; offset += kChunk) {
    const uint32_t bytes = std::min(kChunk, length - offset);
    // The last piece goes out as whole sectors, zero-filled behind the image.
    const uint32_t padded = (bytes + kSector - 1) / kSector * kSector;
    // Clears what the previous chunk left, which would otherwise follow a short last piece to the
    // drive.
    std::fill(piece.begin(), piece.end(), 0);
    std::memcpy(piece.data(), image + offset, bytes);
    // Size and offset are counted in 4-byte words, the size less one. An image of 5000 bytes goes
    // as 8 sectors with 1023 at 0, then its last 904 bytes as 2 sectors with 255 at 1024.
    if (!VcDownloadChunk(&dev, piece.data(), padded / kSector, padded / 4 - 1, offset / 4))
      return 0;
  }
  return 1;
}

// The choice of entry rests on the drive's own text; revision appears only in the log line of a
// refusal.
uint8_t CPrivateCMD2759::UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                                  ProgressTarget* window, int) {
  LogMessage(LOG_INFO, "firmware update...\n");
  if (window) window->SetProgressRange(kProgressFw, 0, 100);
  Report(window, 10);
  std::unique_ptr<uint8_t[]> package;
  uint32_t packageLength = 0, entryCount = 0, flashIdOnly = 0;
  auto entries = std::make_unique<FwPackageEntry[]>(kFwPackageMaxEntries);
  const uint8_t read = ReadFwPackage(packagePath, &package, &packageLength, entries.get(),
                                     &entryCount, &flashIdOnly);
  if (read != 0) {
    LogMessage(LOG_ERROR, "Error:%d Read Update file error.\n", read);
    return read;
  }
  char text[kUpdateInfoSize] = {};
  if (!ReadFwInfo(dev, text, sizeof text)) {
    LogMessage(LOG_ERROR, "Error:%d Read fw info error.\n", FW_UPDATE_READ);
    return FW_UPDATE_READ;
  }
  const Kind13Info drive = ParseKind13Info(FieldText(text, sizeof text));
  Report(window, 40);

  const FwPackageEntry* entry = nullptr;
  for (uint32_t i = 0; i < entryCount && !entry; ++i)
    if (kind_ == kKind && EntryFits(entries[i], drive)) entry = &entries[i];
  if (!entry) {
    LogMessage(LOG_ERROR,
               "Error: %d update file can not update current fw(Current fname=%s ver=%s,"
               "fwRever=%s).\n",
               FW_UPDATE_NO_ENTRY, drive.name.c_str(), drive.version.c_str(),
               revision ? FieldText(revision, 8).c_str() : "");
    return FW_UPDATE_NO_ENTRY;
  }
  Report(window, 80);
  // Points into package, which therefore has to live until the last chunk is sent.
  const uint8_t* image = package.get() + entry->images[0].offset;
  const uint32_t length = entry->images[0].length;
  // The image must carry its model's information tag where the firmware keeps it.
  const bool controllerModel = SameText(entry->modelCode, kControllerTag, kEntryModelLength);
  if (!(controllerModel
            ? TagWithin(image, length, kControllerTag, kImageControllerTagFrom,
                        kImageControllerTagTo)
            : TagWithin(image, length, kMakerTag, kImageMakerTagFrom, kImageMakerTagTo))) {
    LogMessage(LOG_ERROR, "Error:%d fw information flag error.\n", 0);
    return FW_UPDATE_PACKAGE_BAD;
  }

  if (AccessModeOf(dev.portType) == MODE_RST) {
    if (!WriteCodeChunks(dev, image, length)) {
      LogMessage(LOG_ERROR, "Error:VC download code error, %s.\n", "");
      return FW_UPDATE_TRANSFER;
    }
    platform::Pause(kCommitPauseMs);
    if (!VcFwCommit(&dev, 0, 1, 1)) {
      LogMessage(LOG_ERROR, "Error:VC Fw Commit error.\n");
      return FW_UPDATE_TRANSFER;
    }
    Report(window, 100);
    return FW_UPDATE_POWER_OFF;
  }
  char error[260] = {};
  if (!DownloadCodeByPort(dev, image, length, ErrorText(error), 0, kDownloadChunk)) {
    LogMessage(LOG_ERROR, "Error:download code error, %s.\n", error);
    return FW_UPDATE_TRANSFER;
  }
  platform::Pause(kCommitPauseMs);
  char commitText[260] = {};
  if (FwActivateByPort(dev, kCommitNow, 0, ErrorText(commitText))) {
    Report(window, 100);
    return FW_UPDATE_ACTIVE;
  }
  // Read before the log call below, which could replace the thread's last error.
  const DWORD code = GetLastError();
  // Taken, to run after the next reset.
  if (code == kCommittedForReset) return FW_UPDATE_POWER_OFF;
  LogMessage(LOG_ERROR, "Error:Fw Commit error, errcode:%d.\n", static_cast<int>(code));
  return FW_UPDATE_TRANSFER;
}
