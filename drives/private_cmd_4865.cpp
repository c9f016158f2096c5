/*
 * Recognises a drive behind the NVMe and bridge access modes and updates it with one firmware
 * image. Both tasks start from the vendor information sector, which holds the model, version and
 * firmware name. The update picks the first package entry that fits, checks the image tag, writes
 * tool text, stamp and time into the header in memory, and downloads the result. The reported
 * revision is changed last, and only when it differs from the caller's. The device check ends with
 * the authorization, so a true result means the drive granted it.
 */
#include "drives/private_cmd_4865.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/dispatch.h"
#include "drivelib/key_settings.h"
#include "drivelib/vendor_info.h"
#include "drivelib/vendor_requests.h"
#include "drives/package_reader.h"
#include "drives/progress_target.h"
#include "drives/revision_block.h"
#include "drives/run_log.h"
#include "platform/device_io.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kProgressFw = 0;
constexpr uint8_t kKind = 5;

constexpr char kModel[] = "TambroPlus";
constexpr size_t kModelLength = 10;
constexpr char kEntryModel[] = "Qnv4865";
constexpr size_t kEntryModelLength = 7;

// The information sector's fields.
constexpr size_t kVersionAt = 11;
constexpr size_t kVersionLength = 8;
// The name field ends at byte 208, where the revision block begins.
constexpr size_t kNameAt = 176;
constexpr size_t kNameLength = 32;
constexpr size_t kRevisionBlockAt = 208;
constexpr size_t kRevisionBlockLength = 132;
constexpr size_t kRevisionInBlock = 20;

// The image header.
constexpr uint32_t kImageTag = 0x8D7CC7D8;
// The header is the tag in bytes 0 to 3, the tool text in 4 to 35, the stamp in 36 and 37, the
// year in 38 and 39 and the packed time in 40 to 43.
constexpr size_t kHeaderLength = 44;
constexpr size_t kToolTextAt = 4;
constexpr size_t kToolTextLength = 32;
constexpr size_t kStampAt = 36;
constexpr size_t kYearAt = 38;
constexpr size_t kTimeAt = 40;
constexpr wchar_t kRunningVersion[] = L"6.0.8.1";
// The packed fields fill bits 0 to 27. Of the four bits above, 29 and 30 are forced on, while 28
// and 31 keep what the image had.
constexpr uint32_t kTimeSetBits = (1u << 29) | (1u << 30);
constexpr uint32_t kTimeKeptBits = (1u << 28) | (1u << 31);

// IsRightDevice refuses a mode outside this list before it sends any command.
constexpr uint8_t kCheckedModes[] = {MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C, MODE_BRIDGE_B,
                                     MODE_BRIDGE_A};

int Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Works on exactly n bytes without regard to a terminator, so the padding must match too.
bool SameText(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (Lower(x[i]) != Lower(y[i])) return false;
  return true;
}

// A text that lies in a fixed field: up to its terminator or the field's end, never further.
std::string FieldText(const void* field, size_t size) {
  const auto* p = static_cast<const char*>(field);
  return std::string(p, strnlen(p, size));
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

void Report(ProgressTarget* window, int percent) {
  if (window) window->SetProgressValue(kProgressFw, percent);
}

// The firmware name: 32 characters; when the last is a blank the trailing blanks go.
std::string FirmwareName(const uint8_t* info) {
  std::string name = FieldText(info + kNameAt, kNameLength);
  // "ABC" followed by 29 blanks becomes "ABC", and a field of blanks becomes empty, which
  // EntryFits refuses. A name that ends earlier with a terminator keeps any blank before it.
  if (info[kNameAt + kNameLength - 1] == ' ')
    while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

bool EntryFits(const FwPackageEntry& e, const std::string& name, const uint8_t* version) {
  if (!SameText(e.modelCode, kEntryModel, kEntryModelLength)) return false;
  // The name list runs up to the flash names' field.
  const std::string names = Upper(FieldText(e.firmwareNames, sizeof e.firmwareNames));
  // The name may stand anywhere in the list; an empty one would be found in every list, hence the
  // test before the search.
  if (name.empty() || names.find(Upper(name)) == std::string::npos) return false;
  // The count comes from the package and is capped so that the loop stays within the version list.
  const uint32_t count = std::min<uint32_t>(e.versionCount, kFwPackageNarrowVersions);
  for (uint32_t i = 0; i < count; ++i)
    if (SameText(e.versions + i * kVersionLength, version, kVersionLength)) return true;
  return false;
}

// Days since 1 January 1970 to the civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int* year, int* month, int* day) {
  // Moves day 0 to 1 March of year 0, which puts the leap day at the end of the counted year. Day
  // 0 of the input becomes 719468: era 4, year 369 of it and day 306, which is month index 10 and
  // comes out as 1 January 1970.
  days += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down: -1 gives era
  // -1, not 0.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // March to July and August to December each have 153 days, which lets this formula find the
  // month without a table; index 0 is March.
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

// Month starts at bit 0, day at 5, hour at 10, minute at 16 and second at 22. Month 3, day 15,
// 12:30:45 with a previous word of 0 gives 0x6B5E31E3. The masks keep an out-of-range value from
// spilling into the next field.
uint32_t PackKind5Time(uint32_t previous, int month, int day, int hour, int minute, int second) {
  uint32_t word = static_cast<uint32_t>(month & 0x1F) | static_cast<uint32_t>(day & 0x1F) << 5 |
                  static_cast<uint32_t>(hour & 0x3F) << 10 |
                  static_cast<uint32_t>(minute & 0x3F) << 16 |
                  static_cast<uint32_t>(second & 0x3F) << 22;
  return word | kTimeSetBits | (previous & kTimeKeptBits);
}

// Overwrites bytes 4 to 43 in place and leaves the tag alone. The image must have at least 44
// bytes, which UpdateFw checks before the call.
void StampKind5Header(uint8_t* image, uint16_t stamp, int64_t unixTime) {
  // The text takes 19 of the 32 bytes; the zero fill clears whatever the image held behind it.
  char tool[kToolTextLength] = {};
  std::snprintf(tool, sizeof tool, "SSDWrenlow-v%ls", kRunningVersion);
  std::memcpy(image + kToolTextAt, tool, sizeof tool);
  PutLe16(image + kStampAt, stamp);
  int64_t days = unixTime / 86400;
  int64_t seconds = unixTime % 86400;
  // A time before 1970 leaves a negative remainder: -1 becomes second 86399 of day -1.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  PutLe16(image + kYearAt, static_cast<uint16_t>(year));
  const int hour = static_cast<int>(seconds / 3600);
  const int minute = static_cast<int>(seconds / 60 % 60);
  const int second = static_cast<int>(seconds % 60);
  // The old word is read before it is replaced, since two of its bits are kept. The time is UTC,
  // as no zone offset is applied.
  PutLe32(image + kTimeAt,
          PackKind5Time(GetLe32(image + kTimeAt), month, day, hour, minute, second));
}

bool CPrivateCMD4865::IsRightDevice(DeviceRef dev) {
  const uint8_t mode = AccessModeOf(dev.portType);
  if (std::find(std::begin(kCheckedModes), std::end(kCheckedModes), mode) ==
      std::end(kCheckedModes))
    return false;
  std::vector<uint8_t> identify(4096, 0);
  if (!IdentifyByPort(dev, identify.data(), 1, 0)) return false;
  // Must come before the two calls below, so that they get a port type that names this kind.
  dev.portType = MakePortType(mode, kKind);
  uint8_t info[kSector] = {};
  // The first 10 characters decide, so a longer model name with the same start passes too. A drive
  // that does not match is not sent the authorization.
  if (!ReadVendorInfo(dev, info, kSector) || !SameText(info, kModel, kModelLength)) return false;
  return AuthorizeByPort(dev) != 0;
}

uint8_t CPrivateCMD4865::UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                                  ProgressTarget* window, int) {
  LogMessage(LOG_INFO, "firmware update...\n");
  if (window) window->SetProgressRange(kProgressFw, 0, 100);
  std::unique_ptr<uint8_t[]> package;
  uint32_t packageLength = 0, entryCount = 0, flashIdOnly = 0;
  auto entries = std::make_unique<FwPackageEntry[]>(kFwPackageMaxEntries);
  const uint8_t read = ReadFwPackage(packagePath, &package, &packageLength, entries.get(),
                                     &entryCount, &flashIdOnly);
  // Frees the package, so the image pointer must not be used after it; a failure also puts the bar
  // back to 0.
  auto end = [&](uint8_t code) {
    package.reset();
    if (code != 0) Report(window, 0);
    LogMessage(LOG_INFO, "firmware update end...\n");
    return code;
  };
  if (read != 0) {
    LogMessage(LOG_ERROR, "Error:%d Read Update file error.\n", read);
    return end(read);
  }

  Report(window, 10);
  uint8_t info[kSector] = {};
  if (!ReadVendorInfo(dev, info, kSector)) {
    LogMessage(LOG_ERROR, "Error:Get firmware information error.\n");
    return end(FW_UPDATE_READ);
  }
  // Points into the information sector, where the 8 characters need no terminator; the log below
  // therefore goes through FieldText.
  const uint8_t* version = info + kVersionAt;
  const std::string name = FirmwareName(info);
  Report(window, 50);

  const FwPackageEntry* entry = nullptr;
  for (uint32_t i = 0; i < entryCount && !entry; ++i)
    if (EntryFits(entries[i], name, version)) entry = &entries[i];
  const std::string callerRevision = revision ? FieldText(revision, kVersionLength) : "";
  if (!entry) {
    LogMessage(LOG_ERROR,
               "Error: %d update file can not update current fw(Current flashname=%s ver=%s,"
               "fwRever=%s).\n",
               FW_UPDATE_NO_ENTRY, name.c_str(), FieldText(version, kVersionLength).c_str(),
               callerRevision.c_str());
    return end(FW_UPDATE_NO_ENTRY);
  }
  char padded[kVersionLength];
  // A null or empty caller revision is compared as eight blanks.
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, callerRevision.data(), callerRevision.size());

  // An image too short for its header has no tag to carry.
  const FwImageDescriptor& image = entry->images[0];
  uint8_t* bytes = package.get() + image.offset;
  // The length is tested first, so the tag is read from a complete header. In the file the tag
  // bytes are D8 C7 7C 8D.
  if (image.length < kHeaderLength || GetLe32(bytes) != kImageTag) {
    LogMessage(LOG_ERROR, "Error: %d update file tag not right.\n", FW_UPDATE_NO_ENTRY);
    return end(FW_UPDATE_NO_ENTRY);
  }
  uint8_t stamp[2] = {};
  std::string why;
  // The stamp comes from a setting, low byte first: 34 12 means 0x1234. Without it the update ends
  // before anything is sent to the drive.
  if (!GetDeviceKey(kKind5StampKeyName, stamp, sizeof stamp, &why)) {
    LogMessage(LOG_ERROR, "Error:download code error, %s.\n", why.c_str());
    return end(FW_UPDATE_TRANSFER);
  }
  // Has to precede the download, because the header is part of the bytes that are sent.
  StampKind5Header(bytes, GetLe16(stamp), platform::Io().UnixTime());

  char text[260] = {};
  if (!DownloadCodeByPort(dev, bytes, image.length, ErrorText(text), 1, 0)) {
    LogMessage(LOG_ERROR, "Error:download code error, %s.\n", text);
    return end(FW_UPDATE_TRANSFER);
  }
  Report(window, 80);
  if (!SameText(entry->revisionToSet, padded, kVersionLength)) {
    // The entry's field may fill all 8 characters, so the ninth byte supplies the terminator.
    char toSet[kVersionLength + 1] = {};
    std::memcpy(toSet, entry->revisionToSet, kVersionLength);
    if (!ModifyFwRever(toSet, dev)) {
      LogMessage(LOG_ERROR, "Error:Set FwRever error.\n");
      // The new code has already been downloaded here; what failed is the change of the revision.
      return end(FW_UPDATE_REVISION);
    }
  }
  Report(window, 100);
  return end(0);
}

// Passes the revision on to WriteRevisionBlock with the block's place in the information sector,
// byte 208, and the text for a failed authorization.
int CPrivateCMD4865::ModifyFwRever(const char* revision, DeviceRef dev) {
  return WriteRevisionBlock(revision, dev,
                            {kRevisionBlockAt, "Error:ModifyFwRever, Authorize error.\n", 0});
}
