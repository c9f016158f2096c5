/*
 * Updates the firmware of a SATA drive by reading what it runs now, choosing the package entry
 * that fits, patching the image in memory and sending it in pieces. ReadCurrent turns the drive's
 * information into a CurrentFirmware, which EntryFits and ImageBlockFits then compare with the
 * package. The patches keep an order: scrambling, revision stamp, checksum, and after them come
 * the download and the new reported revision. The rest detects the controller kind and manages
 * what the object holds open, with one release path that closes the handles, dump files and map
 * files and sets the running flag again.
 */
#include "drives/private_cmd_7716.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "drivelib/dispatch.h"
#include "drivelib/key_settings.h"
#include "drivelib/loader_mode.h"
#include "drivelib/sat_command_builders.h"
#include "drivelib/vendor_command_sectors.h"
#include "drives/disk_records.h"
#include "drives/package_reader.h"
#include "drives/program_paths.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"
#include "platform/device_io.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kProgressFw = 0;
constexpr uint32_t kFirmwareInfoBytes = 8192;
constexpr size_t kBlockBytes = 64;
constexpr uint32_t kMaxSectors = 0xFFFF;
constexpr uint16_t kPieceSectors = 8;

// Where the drive keeps its firmware information (memory area 0), by kind.
struct DriveInfoRow {
  uint8_t kind;
  // Byte offset inside the 8192-byte firmware information read.
  size_t blockAt;
  // The block must start with this text, ASCII case ignored, or the update ends before an entry is
  // chosen.
  const char* flag;
  const char* modelCode;  // of the package entries that fit the kind
};
constexpr DriveInfoRow kDriveInfo[] = {
    {7, 1296, "RV7716", "RV7716"},
    {8, 720, "MKSSD", "MAS0902"},
    {9, 1296, "RV2731", "RV2731"},
};
// Kind 8's block: the version and the name at fixed places.
constexpr size_t kMkVersionAt = 6, kMkVersionLength = 9;
// The name ends at 53 + 8 = 61, so both fields stay inside the 64-byte block.
constexpr size_t kMkNameAt = 53, kMkNameLength = 8;
// Kinds 7 and 9: a text; the version from position 7 up to the first "_", the name its last 8.
constexpr size_t kTextVersionAt = 7, kTextVersionMax = 16, kTextNameLength = 8;

// The information block inside the image, by the entry's model code.
constexpr size_t kImageMkBlockAt = 4816;
// Each image offset is the drive's own block offset plus 4096: 720 + 4096 = 4816 for kind 8, 1296
// + 4096 = 5392 for kinds 7 and 9.
constexpr size_t kImageTextBlockAt = 5392;

constexpr size_t kStampAt = 4238;
constexpr size_t kStampLength = 8;
constexpr uint32_t kScrambleRegionAt = 128 * 1024;
constexpr uint32_t kScrambleWords = 512;
// 131072 + 512 * 4 = 133120 bytes; a shorter image would make the scrambling pass run past its
// end.
constexpr uint32_t kScrambledImageMin = kScrambleRegionAt + kScrambleWords * 4;

constexpr size_t kIdentifyWord238 = 238;
constexpr uint8_t kD1Command = 0xFD, kD1Features = 0xD1;

constexpr size_t kDeviceInfoRevisionAt = 20;

int Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Compares exactly n bytes and does not stop at a terminator, so both sides must hold at least n
// bytes.
bool SameText(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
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

std::string TrimBlanks(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Null for a kind outside the table. UpdateFw uses the result unchecked because ReadCurrent has
// already failed for such a kind.
const DriveInfoRow* RowOfKind(uint8_t kind) {
  for (const DriveInfoRow& r : kDriveInfo)
    if (r.kind == kind) return &r;
  return nullptr;
}

struct CurrentFirmware {
  std::string version;
  std::string name;
};

// The version and name from the drive's firmware information; false when its block fails.
bool ReadCurrent(uint8_t kind, const uint8_t* info, CurrentFirmware* out) {
  const DriveInfoRow* row = RowOfKind(kind);
  if (!row) return false;
  const uint8_t* block = info + row->blockAt;
  if (!SameText(block, row->flag, std::strlen(row->flag))) return false;
  if (kind == 8) {
    out->version = FieldText(block + kMkVersionAt, kMkVersionLength);
    out->name = FieldText(block + kMkNameAt, kMkNameLength);
    return true;
  }
  const std::string text = FieldText(block, kBlockBytes);
  const std::string tail = text.size() > kTextVersionAt ? text.substr(kTextVersionAt) : "";
  // For "RV7716-1.23_ABCDEFGH" the tail is "1.23_ABCDEFGH", the version "1.23" and the name
  // "ABCDEFGH". Without a "_" find gives npos, and the minimum then limits the version to 16
  // characters.
  out->version = tail.substr(0, std::min(tail.find('_'), kTextVersionMax));
  out->name = text.size() >= kTextNameLength ? text.substr(text.size() - kTextNameLength) : text;
  return true;
}

bool VersionFits(const FwPackageEntry& e, const std::string& current) {
  const size_t itemLength = e.wideVersions ? 16 : 8;
  // The count comes from the package, so it is capped at the number of items the array can hold;
  // otherwise a large count would read past the entry.
  const size_t items = std::min<size_t>(e.versionCount, sizeof e.versions / itemLength);
  const std::string want = Upper(TrimBlanks(current));
  for (size_t i = 0; i < items; ++i) {
    const std::string item = TrimBlanks(FieldText(e.versions + i * itemLength, itemLength));
    if (Upper(item) == want) return true;
  }
  return false;
}

bool EntryFits(const FwPackageEntry& e, const char* modelCode, const CurrentFirmware& current) {
  const size_t codeLength = std::strlen(modelCode);
  // The length is tested first, so a field shorter than the code cannot match. The comparison
  // covers the code's length only, so an entry with further characters after it still fits.
  if (strnlen(e.modelCode, sizeof e.modelCode) < codeLength ||
      !SameText(e.modelCode, modelCode, codeLength))
    return false;
  const std::string names =
      Upper(FieldText(e.firmwareNames, offsetof(FwPackageEntry, expectedVersion)));
  // An empty name is refused explicitly because searching for an empty string succeeds in every
  // text, and any entry would then fit. The name may stand anywhere in the list, while the version
  // must equal a whole item.
  if (current.name.empty() || names.find(Upper(current.name)) == std::string::npos) return false;
  return VersionFits(e, current.version);
}

// The image's information block against the drive's current name; false when it fails.
bool ImageBlockFits(const char* modelCode, const uint8_t* image, const CurrentFirmware& current) {
  if (std::strcmp(modelCode, "MAS0902") == 0) {
    const uint8_t* block = image + kImageMkBlockAt;
    if (!SameText(block, "MKSSD", 5)) return false;
    char name[kMkNameLength] = {};
    std::memset(name, 0, sizeof name);
    // A name shorter than 8 characters is filled up with zero bytes, and these must match the
    // image's field too.
    std::memcpy(name, current.name.data(), std::min(current.name.size(), sizeof name));
    return SameText(block + kMkNameAt, name, kMkNameLength);
  }
  const std::string text = FieldText(image + kImageTextBlockAt, kBlockBytes);
  return text.size() >= std::strlen(modelCode) &&
         SameText(text.data(), modelCode, std::strlen(modelCode)) &&
         text.find(current.name) != std::string::npos;
}

// 4816 + 64 = 4880 or 5392 + 64 = 5456. UpdateFw requires at least this length before
// ImageBlockFits reads the block.
size_t ImageBlockEnd(const char* modelCode) {
  return (std::strcmp(modelCode, "MAS0902") == 0 ? kImageMkBlockAt : kImageTextBlockAt) +
         kBlockBytes;
}

uint32_t BigEndian32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}
uint32_t Le32(const uint8_t* b) {
  return b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
void PutLe32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Report(ProgressTarget* window, int percent) {
  if (window) window->SetProgressValue(kProgressFw, percent);
}

}  // namespace

// Use out only when this returns true: the shifts are written straight into it before the range
// checks, so a failure can leave it partly filled.
bool GetScrambleSettings(ScrambleSettings* out, std::string* why) {
  uint8_t seedAt[4], constant[4];
  if (!GetDeviceKey(kScrambleSeedKey, seedAt, sizeof seedAt, why) ||
      !GetDeviceKey(kScrambleShiftsKey, out->shifts, sizeof out->shifts, why) ||
      !GetDeviceKey(kScrambleConstantKey, constant, sizeof constant, why))
    return false;
  out->seedAt = BigEndian32(seedAt);
  out->constant = BigEndian32(constant);
  // The stamp covers bytes 4238 to 4245. A seed word at 4236 would share two bytes with it, while
  // one at 4232 or 4248 stays clear. An overlap would let the later stamp change the seed the
  // scrambling was made with.
  const bool inStamp = out->seedAt < kStampAt + kStampLength && out->seedAt + 4 > kStampAt;
  bool shiftsFit = true;
  for (uint8_t s : out->shifts) shiftsFit = shiftsFit && s < 32;
  // Shifting a 32-bit value by 32 or more is undefined in C++, hence the limit on the shifts. The
  // highest seed offset is 131068, the last whole word before the scrambled region, so the pass
  // never alters its own seed.
  if (out->seedAt % 4 != 0 || out->seedAt > kScrambleRegionAt - 4 || inStamp || !shiftsFit) {
    if (why) *why = "the scrambling settings are out of range";
    return false;
  }
  return true;
}

void ScrambleImage(uint8_t* image, const ScrambleSettings& s) {
  const uint32_t seed = Le32(image + s.seedAt);
  const uint32_t mask =
      (seed << s.shifts[0]) ^ (seed >> s.shifts[1]) ^ (seed << s.shifts[2]) ^ s.constant;
  uint8_t* words = image + kScrambleRegionAt;
  // Runs from the last word down so that each word is combined with its predecessor's value from
  // before the pass. Words A, B, C become A ^ seed, B ^ mask ^ A and C ^ mask ^ B; going upwards
  // would mix in already changed words.
  for (uint32_t i = kScrambleWords - 1; i >= 1; --i)
    PutLe32(words + 4 * i, Le32(words + 4 * i) ^ mask ^ Le32(words + 4 * (i - 1)));
  // The first word has no predecessor and takes the bare seed instead of the mask.
  PutLe32(words, Le32(words) ^ seed);
}

CPrivateCMD7716::CPrivateCMD7716() { Init(); }

CPrivateCMD7716::CPrivateCMD7716(uint32_t readBack) {
  Init();
  readBack_ = readBack;
}

CPrivateCMD7716::~CPrivateCMD7716() {
  // Whatever a run or an auto-detect left open (the source handle of a successful auto-detect
  // among them) is closed with the object.
  ReleaseRcResources();
}

void CPrivateCMD7716::Init() {
  mapFiles_.SetFolder(GetExeDir() + L"Logs\\");
  // The handles must be marked invalid before anything can release them, because CloseRef closes
  // each value that is not a "no handle" value.
  source_.handle = source_.handle2 = platform::kInvalidHandle;
  target_.handle = target_.handle2 = platform::kInvalidHandle;
  const std::wstring path = GetExeDir() + L"Logs\\config.ini";
  settings_.SetFile(path.c_str());
  int value = 0;
  settings_.GetInt(L"Config.Dbglog", false, 0, value);
  dbglog_ = value;
}

namespace {
void CloseRef(DeviceRef& ref) {
  if (!platform::IsNoHandle(ref.handle)) platform::CloseDevice(ref.handle);
  // Both fields may name one handle, which must be closed once only. Resetting them afterwards
  // makes a repeated call do nothing.
  if (ref.handle2 != ref.handle && !platform::IsNoHandle(ref.handle2))
    platform::CloseDevice(ref.handle2);
  ref.handle = ref.handle2 = platform::kInvalidHandle;
}
}  // namespace

void CPrivateCMD7716::CloseSource() { CloseRef(source_); }

void CPrivateCMD7716::CloseDiskHandles() {
  CloseRef(source_);
  CloseRef(target_);
}

void CPrivateCMD7716::ReleaseRcResources() {
  CloseDiskHandles();
  // Goes through the addresses of the members, so that each is set to null after closing and a
  // later release does not close the same file twice.
  for (FILE** f : {&nodeDump_, &faaDump_}) {
    if (*f) std::fclose(*f);
    *f = nullptr;
  }
  mapFiles_.ReleaseViews();
  mapFiles_.DeleteMapFiles();
  mapFiles_.CloseAll();
  warningShown_ = 0;
  running_.store(1);  // a failed run or auto-detect is told from a stopped one by this flag
}

std::wstring CPrivateCMD7716::GetErrorText() {
  // The default is stored, so later calls return it as well until SetError replaces it.
  if (errorText_.empty()) errorText_ = L"UnKnow Err Type!";
  return errorText_;
}

int CPrivateCMD7716::IsRightDevice(DeviceRef dev, DiskRecord& record) {
  const uint8_t mode = AccessModeOf(dev.portType);
  if (mode == 2 || mode == 3 || mode == 4 || mode == 7 || mode == 8) return 0;
  dev.handle2 = dev.handle;
  // ControllerKindOf below reads the kind from the port type of this local copy, so the
  // classification has to come first.
  if (DetectControllerKind(&dev) != kDetectClassified) return 0;
  const uint8_t kind = ControllerKindOf(dev.portType);
  if (kind == 7 || kind == 9) AuthorizeDev(&dev);  // a refused unlock is no refusal
  kind_ = kind;
  record.controllerKind = kind;
  return 1;
}

// Each failure returns its own code at once. The steps up to the scrambling settings only read,
// compare and enable vendor commands; the D1 command and the download follow when all of them have
// passed. A failure in SetDeviceInfo is reported although the new code has already been sent.
uint8_t CPrivateCMD7716::UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                                  ProgressTarget* window, int) {
  LogMessage(LOG_INFO, "firmware update...\n");
  std::unique_ptr<uint8_t[]> package;
  uint32_t packageLength = 0, entryCount = 0, flashIdOnly = 0;
  auto entries = std::make_unique<FwPackageEntry[]>(kFwPackageMaxEntries);
  const uint8_t read = ReadFwPackage(packagePath, &package, &packageLength, entries.get(),
                                     &entryCount, &flashIdOnly);
  if (read != 0) {
    LogMessage(LOG_ERROR, "Error:%d Read Update file error.\n", read);
    return read;
  }

  uint8_t identify[kSector] = {};
  if (AtaIdentifyDev(&dev, identify, 1) != kBuilderOk) {
    LogMessage(LOG_ERROR, "Error:%d Read IDD information error.\n", 0);
    return FW_UPDATE_READ;
  }
  // Byte 2 * 238 + 1 = 477 is the high half of identify word 238, so this tests bit 15. It decides
  // both whether the D1 command precedes the download and which success code is returned.
  const bool needsD1 = (identify[2 * kIdentifyWord238 + 1] & 0x80) != 0;

  EnableVendorCmd(&dev, true);
  std::vector<uint8_t> info(kFirmwareInfoBytes, 0);
  if (VendorMemRead(&dev, 0, 0, info.data(), kFirmwareInfoBytes / kSector) != kBuilderOk) {
    LogMessage(LOG_ERROR, "Error:%d Read fw information error.\n", 0);
    return FW_UPDATE_READ;
  }
  const uint8_t kind = ControllerKindOf(dev.portType);
  CurrentFirmware current;
  if (!ReadCurrent(kind, info.data(), &current)) {
    LogMessage(LOG_ERROR, "Error:%d fw information flag error.\n", 0);
    return FW_UPDATE_READ;
  }

  const char* modelCode = RowOfKind(kind)->modelCode;
  const FwPackageEntry* entry = nullptr;
  // The first entry that fits wins, so the order in the package matters when several do.
  for (uint32_t i = 0; i < entryCount && !entry; ++i)
    if (EntryFits(entries[i], modelCode, current)) entry = &entries[i];
  if (!entry) {
    // The caller's revision only appears in this message; the revision set on the drive comes from
    // the entry.
    const std::string callerRevision = revision ? FieldText(revision, 8) : "";
    LogMessage(LOG_ERROR,
               "Error: %d update file can not update current fw(Current fname=%s ver=%s,"
               "fwRever=%s).\n",
               FW_UPDATE_NO_ENTRY, current.name.c_str(), current.version.c_str(),
               callerRevision.c_str());
    return FW_UPDATE_NO_ENTRY;
  }

  const FwImageDescriptor& d = entry->images[0];
  const uint32_t length = d.length;
  // Points into the package buffer, which keeps ownership. The patches below change that buffer in
  // memory, and it must live until the download ends.
  uint8_t* image = package.get() + d.offset;
  const bool scrambled = std::strcmp(modelCode, "RV7716") == 0;
  // Images the download cannot carry whole, or whose fields lie outside them, are refused
  // before anything goes to the drive: the 16-bit sector count would wrap (at 32 MiB to 0).
  if ((length + uint64_t{kSector} - 1) / kSector > kMaxSectors ||
      length < ImageBlockEnd(modelCode) || length < kStampAt + kStampLength ||
      (scrambled && length < kScrambledImageMin)) {
    LogMessage(LOG_ERROR, "Error:%d fw image length error.\n", static_cast<int>(length));
    return FW_UPDATE_PACKAGE_BAD;
  }
  if (!ImageBlockFits(modelCode, image, current)) {
    LogMessage(LOG_ERROR,
               kind == 8 ? "Error:%d fw code information flag error.\n"
                         : "Error:%d fw information flag error.\n",
               0);
    return FW_UPDATE_PACKAGE_BAD;
  }
  if (scrambled) {
    ScrambleSettings settings;
    std::string why;
    if (!GetScrambleSettings(&settings, &why)) {
      LogMessage(LOG_ERROR, "Error:fw code settings error, %s.\n", why.c_str());
      return FW_UPDATE_PACKAGE_BAD;
    }
    ScrambleImage(image, settings);
  }
  for (size_t i = 0; i < kStampLength; i += 2) {
    // ATA text fields hold the two characters of each word swapped, so "FW012345" is stored as
    // "WF103254".
    image[kStampAt + i] = static_cast<uint8_t>(entry->revisionToSet[i + 1]);
    image[kStampAt + i + 1] = static_cast<uint8_t>(entry->revisionToSet[i]);
  }
  uint8_t sum = 0;
  for (uint32_t i = 0; i + 2 < length; ++i) sum = static_cast<uint8_t>(sum + image[i]);
  image[length - 1] = static_cast<uint8_t>(0 - sum);

  if (needsD1) {
    uint8_t zero[kSector] = {};
    if (!AtaCommandByPort(dev, kD1Command, 0, 0, zero, 1, DIR_BYPORT_TO_DRIVE, kD1Features, 0xE0,
                          10, 4)) {
      LogMessage(LOG_ERROR, "Error:Send D1 cmd error.\n");
      return FW_UPDATE_REVISION;
    }
  }
  if (!DownloadMicroCode(length, dev, image, window)) {
    LogMessage(LOG_ERROR, "Error:Update code %d error.\n", 0);
    return FW_UPDATE_TRANSFER;
  }
  // The extra byte terminates the text, since the 8-character field of the entry may be full.
  char toSet[kStampLength + 1] = {};
  std::memcpy(toSet, entry->revisionToSet, kStampLength);
  if (!SetDeviceInfo(dev, toSet)) return FW_UPDATE_REVISION;
  Report(window, 100);
  // The result tells the caller whether the drive took the D1 path or the one reported as a
  // power-off update.
  return needsD1 ? FW_UPDATE_ACTIVE : FW_UPDATE_POWER_OFF;
}

int CPrivateCMD7716::DownloadMicroCode(uint32_t length, DeviceRef dev, const uint8_t* image,
                                       ProgressTarget* window) {
  // The sum is made in 64 bits so that a length near 4 GiB cannot wrap to a small sector count.
  // The largest image accepted is 65535 * 512 = 33553920 bytes.
  if ((length + uint64_t{kSector} - 1) / kSector > kMaxSectors) return 0;
  const uint16_t total = static_cast<uint16_t>((length + kSector - 1) / kSector);
  if (window) window->SetProgressRange(kProgressFw, 0, 100);
  // An empty image counts as sent, without any command.
  if (total == 0) return 1;
  std::vector<uint8_t> piece(uint32_t{kPieceSectors} * kSector);
  uint16_t offset = 0, remaining = total;
  while (remaining > 0) {
    const uint16_t n = std::min(remaining, kPieceSectors);
    const uint32_t from = uint32_t{offset} * kSector;
    // For 5000 bytes the total is 10 sectors. The first piece carries 4096 bytes; the second has 2
    // sectors but only min(1024, 904) = 904 bytes of image, and 120 zeros follow.
    const uint32_t bytes = std::min<uint32_t>(uint32_t{n} * kSector, length - from);
    // A copy, so that a last sector the image does not fill goes out zero-padded.
    std::fill(piece.begin(), piece.end(), 0);
    std::memcpy(piece.data(), image + from, bytes);
    // The offset goes to the drive in sectors, while the message below reports it in bytes.
    if (VC_STD_DownloadMicroCode(&dev, piece.data(), n, offset) != kBuilderOk) {
      LogMessage(LOG_ERROR,
                 remaining > kPieceSectors
                     ? "FAILED(VC_STD_DownloadMicroCode), dwBufferOffset = %d\r\n"
                     : "FAILED(LAST_RUN(VC_STD_DownloadMicroCode)[0]), dwBufferOffset = %d\r\n",
                 static_cast<int>(from));
      return 0;
    }
    offset = static_cast<uint16_t>(offset + n);
    remaining = static_cast<uint16_t>(remaining - n);
    const int percent = static_cast<int>((uint32_t{total} - remaining) * 100 / total);
    // Values from 90 up are held back here, as the revision is still to be set; UpdateFw reports
    // 100 after that.
    if (percent < 90) Report(window, percent);
  }
  return 1;
}

int CPrivateCMD7716::SetDeviceInfo(DeviceRef dev, const char* revision) {
  uint8_t block[kDeviceInfoBlockBytes] = {};
  const size_t length = revision ? strnlen(revision, kStampLength) : 0;
  // The field is filled with blanks first, so a short revision is blank-padded: "AB1" becomes
  // "AB1" with five blanks, and after the swap below "BA 1" with four.
  std::memset(block + kDeviceInfoRevisionAt, ' ', kStampLength);
  std::memcpy(block + kDeviceInfoRevisionAt, revision, length);
  for (size_t i = 0; i < kStampLength; i += 2)
    std::swap(block[kDeviceInfoRevisionAt + i], block[kDeviceInfoRevisionAt + i + 1]);
  // Enabled here as well, so the method does not depend on its caller having done so.
  EnableVendorCmd(&dev, true);
  if (VC_SYS_SetDeviceInfo(&dev, block, 0) != kBuilderOk) {
    LogMessage(LOG_ERROR, "VC_SYS_SetDeviceInfo error, errcode=%d",
               static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}
