/*
 * Updates the firmware of controller kinds 1, 2 and 6 and starts data recovery for kinds 1 and 6.
 * UpdateFw first fills a DriveState by reading the information sector, the flash IDs and the flash
 * parameters, and stops when the chip counts disagree. That state picks the first fitting package
 * entry; the entry's download flag, the access mode and the kind then set the road and the order
 * of up to three images. WriteUpdateCode sends one image in pieces and checks the outcome, and
 * also serves the recovery. The reported revision is changed last, once the images are through.
 */
#include "drives/private_cmd_3481.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/dispatch.h"
#include "drivelib/vendor_code_write.h"
#include "drivelib/vendor_info.h"
#include "drivelib/vendor_requests.h"
#include "drives/disk_helpers.h"
#include "drives/disk_records.h"
#include "drives/package_reader.h"
#include "drives/progress_target.h"
#include "drives/revision_block.h"
#include "drives/run_log.h"
#include "drives/sector_copy_recovery.h"
#include "drives/vendor_recovery_reads.h"
#include "platform/device_io.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kProgressFw = 0;

// The information sector's fields.
constexpr size_t kVersionAt = 11;
constexpr size_t kVersionLength = 8;
constexpr size_t kSpiFlagAt = 155;
constexpr size_t kItsVariantAt = 157;
constexpr size_t kRevisionBlockAt = 192;
constexpr size_t kRevisionBlockLength = 132;
constexpr size_t kRevisionInBlock = 20;
constexpr size_t kNameAt = 400;
constexpr size_t kNameLength = 32;  // 31 characters and a terminator
constexpr uint32_t kSvnFlagAbove = 500;

// The identify data of a kind-1 drive in the mode the update needs.
constexpr size_t kFwModeAt = 472;
constexpr char kFwMode[] = "FW MODE";  // with its terminator

constexpr uint8_t kFlashSlots = 16;
constexpr size_t kFlashSlotSize = 16;
constexpr size_t kFlashIdTextLength = 16;

// The models of the three kinds, compared over the given length.
struct ModelRow {
  uint8_t kind;
  const char* code;
  size_t length;
};
// Kind 6 is compared over 8 characters, so an RV6608 with another ending does not pass for it.
constexpr ModelRow kModels[] = {{1, "RV3481", 6}, {2, "RV3495", 6}, {6, "RV6608XT", 8}};

// Where the flash-parameter sector keeps the chip geometry.
struct GeometryRow {
  uint8_t kind;
  bool whenCe32IsZero;     // the kind-1 layout used when byte 32 is zero
  // These are byte offsets into the sector, not counts.
  int ce, ch, extCe, lun;  // -1: none
};
constexpr GeometryRow kGeometry[] = {
    {1, false, 32, 31, 34, 33},
    {1, true, 24, 23, -1, 25},
    {2, false, 36, 35, 38, 37},
    {6, false, 36, 35, 38, 37},
};

// How one code image is sent, by kind: the update type byte and the piece size per image.
struct CodeWriteRow {
  uint8_t kind;
  // Both arrays are indexed by the image's number in the package entry, 0 to 2.
  uint8_t type[3];
  uint32_t piece[3];
};
constexpr CodeWriteRow kCodeWrites[] = {
    {6, {2, 1, 2}, {65536, 65536, 65536}},
    {2, {1, 0, 2}, {16384, 32768, 16384}},
    {1, {1, 0, 2}, {16384, 49152, 49152}},
};
// This index lies behind the three images of a package entry, so it must not be used on the arrays
// of CodeWriteRow; its type and piece size are the two constants below.
constexpr int kRecoveryImage = 3;
constexpr uint8_t kRecoveryType = 0;
constexpr uint32_t kRecoveryPiece = 65536;
constexpr uint32_t kWriteCodeValue = 0x90040000;
constexpr uint8_t kFullPieceType = 1;  // kind 1: only this type goes at the full piece size

constexpr uint32_t kDownloadPauseMs = 5000;
constexpr uint32_t kCheckPauseMs = 3000;
constexpr uint32_t kRevisionPauseMs = 500;
// Filled with blanks to the full 8 characters, because CompareText reads that many.
constexpr char kOldVersionLimit[] = "v2.0    ";

int Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// A zero byte is compared like any other and ends nothing, so both sides must have n readable
// bytes.
bool SameText(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (Lower(x[i]) != Lower(y[i])) return false;
  return true;
}

// The first byte that differs after case folding decides: "V2.1" comes out above "v2.0" with 1,
// and equal texts give 0.
int CompareText(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (Lower(x[i]) != Lower(y[i])) return Lower(x[i]) < Lower(y[i]) ? -1 : 1;
  return 0;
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

// The decimal number between the version's first character and its first full stop; without a
// full stop, the digits that follow the first character.
uint32_t MajorVersion(const uint8_t* version) {
  uint32_t major = 0;
  // Starts behind the leading letter and stops at the first character that is no digit: "v12.3"
  // gives 12, and a version without a digit in second place gives 0.
  for (size_t i = 1; i < kVersionLength && version[i] >= '0' && version[i] <= '9'; ++i)
    major = std::min<uint32_t>(major * 10 + (version[i] - '0'), 0xFFFF);
  return major;
}

// "SVN" in the sector's leading text followed by a number above 500. The text ends at its first
// zero byte or with the sector.
bool SvnFlag(const uint8_t* info) {
  const std::string text = FieldText(info, kSector);
  const size_t at = text.find("SVN");
  if (at == std::string::npos) return false;
  // The digits must follow the word directly: "SVN512" gives 512 and sets the flag, "SVN500" does
  // not, and "SVN 512" gives 0. The cap keeps a long run of digits from overflowing.
  uint32_t number = 0;
  for (size_t i = at + 3; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    number = std::min<uint32_t>(number * 10 + static_cast<uint32_t>(text[i] - '0'), 1000000);
  return number > kSvnFlagAbove;
}

// A slot is empty when its first 8 bytes are zero or its first 4 are 0xFF. The first word is
// copied out because the slot need not be aligned for a 32-bit read.
bool SlotHoldsChip(const uint8_t* slot) {
  uint32_t first;
  std::memcpy(&first, slot, 4);
  bool any = false;
  for (int i = 0; i < 8; ++i) any = any || slot[i] != 0;
  return any && first != 0xFFFFFFFFu;
}

struct Geometry {
  uint8_t ce = 0, ch = 0, extCe = 0, lun = 0;
};

Geometry GeometryOf(uint8_t kind, const uint8_t* param) {
  // Only kind 1 has two layouts, so the other kinds ignore this flag.
  const bool ceZero = param[32] == 0;
  for (const GeometryRow& row : kGeometry) {
    if (row.kind != kind || (kind == 1 && row.whenCe32IsZero != ceZero)) continue;
    // An offset of -1 must not reach param. Kind 1 with byte 32 at zero takes its values from
    // bytes 24, 23 and 25, and its extCe is 0.
    auto at = [param](int i) { return i < 0 ? uint8_t{0} : param[i]; };
    return {at(row.ce), at(row.ch), at(row.extCe), at(row.lun)};
  }
  // A kind without a row gets zeros and thus a chip total of 0, which UpdateFw refuses as soon as
  // one chip was counted.
  return {};
}

const char* ModelOfKind(uint8_t kind, size_t* length) {
  for (const ModelRow& row : kModels) {
    if (row.kind != kind) continue;
    *length = row.length;
    return row.code;
  }
  *length = 0;
  return nullptr;
}

// What the drive told about itself, as the entry choice needs it.
struct DriveState {
  uint8_t kind = 0;
  // One byte longer than the field, so that a version filling all 8 characters still ends in a
  // zero.
  uint8_t version[kVersionLength + 1] = {};
  std::string name;
  // Comes from the information sector when takesName is set, otherwise from ReadPrivateData.
  uint8_t spi = 0;
  bool svn = false;
  uint32_t chips = 0;
  char flashId[kFlashIdTextLength] = {};
  // Whether the entry's name list has to contain the drive's name.
  bool takesName = false;
};

bool ImagePresent(const FwPackageEntry& e, int index) { return e.images[index].present != 0; }

// Behind RST the entry's download flag is overruled and the images go by the vendor code write.
bool DownloadPath(const FwPackageEntry& e, uint8_t mode) {
  return e.downloadPath != 0 && mode != MODE_RST;
}

// True when the entry, sent the way it would be, writes at least one image.
bool WritesSomething(const FwPackageEntry& e, const DriveState& d) {
  for (int i = 0; i < 3; ++i) {
    if (!ImagePresent(e, i)) continue;
    // Kind 6 takes image 1 only with the SVN flag. The lambda writes in UpdateFw holds the same
    // rule, and the two must stay alike, or an entry could be chosen that sends nothing.
    if (i == 1 && d.kind == 6 && !d.svn) continue;
    return true;
  }
  return false;
}

bool EntryFits(const FwPackageEntry& e, const DriveState& d, uint32_t flashIdOnly) {
  size_t modelLength = 0;
  // For a kind outside the model table this is null, and then no entry fits.
  const char* model = ModelOfKind(d.kind, &modelLength);
  if (!model || !SameText(e.modelCode, model, modelLength)) return false;
  // The drive's text is 12 hex digits and 4 zero bytes, and all 16 are compared, so the entry's
  // field must be zero behind its digits too.
  if (!SameText(e.flashId, d.flashId, kFlashIdTextLength)) return false;
  // A package marked flashIdOnly is matched without regard to chip total and SPI flag; model, name
  // and version still count.
  if (!flashIdOnly && (e.chipTotal != d.chips || e.spiFlag != d.spi)) return false;
  if (d.takesName) {
    // The name list runs up to the expected version's field.
    const std::string names =
        Upper(FieldText(e.firmwareNames, offsetof(FwPackageEntry, expectedVersion)));
    // The empty name has to be refused by itself, since find would see it in any list.
    if (d.name.empty() || names.find(Upper(d.name)) == std::string::npos) return false;
  }
  // The cap holds the loop within the slots of the narrow layout, whatever count the package
  // states.
  const uint32_t count = std::min<uint32_t>(e.versionCount, kFwPackageNarrowVersions);
  for (uint32_t i = 0; i < count; ++i)
    if (SameText(e.versions + i * kVersionLength, d.version, kVersionLength)) return true;
  return false;
}

// The version check after the main image: the drive must report the entry's expected version.
uint8_t CheckNewVersion(const FwPackageEntry& e, DeviceRef dev) {
  uint8_t info[kSector] = {};
  if (!ReadVendorInfo(dev, info, kSector)) {
    LogMessage(LOG_ERROR, "Error:Get firmware information error after fw update, lasterror=%d.\n",
               static_cast<int>(GetLastError()));
    return FW_UPDATE_READ;
  }
  // Compares with a sector read just now, since the version in DriveState dates from before the
  // update.
  if (!SameText(e.expectedVersion, info + kVersionAt, kVersionLength)) {
    LogMessage(LOG_ERROR, "Error:Update error, (%s!= %s).\n",
               FieldText(e.expectedVersion, kVersionLength).c_str(),
               FieldText(info + kVersionAt, kVersionLength).c_str());
    return FW_UPDATE_TRANSFER;
  }
  return 0;
}

uint8_t WriteImage(const FwPackageEntry& e, const uint8_t* package, DeviceRef dev, int index) {
  const FwImageDescriptor& d = e.images[index];
  const uint8_t result = CPrivateCMD3481::WriteUpdateCode(d.length, package + d.offset, dev, index);
  if (result != 0) LogMessage(LOG_ERROR, "Error:Update code %d error.\n", index);
  return result;
}

}  // namespace

bool CPrivateCMD3481::IsRightDevice(DiskRecord& record, uint8_t* kind, DeviceRef dev) {
  const uint8_t mode = AccessModeOf(dev.portType);
  std::vector<uint8_t> identify(4096, 0);
  uint8_t info[kSector] = {};
  // These two modes can only yield kind 1. The model is known before AuthorizeByPort is called, so
  // a drive of another make is never sent the authorization.
  if (mode == MODE_SAT || mode == MODE_ATA) {
    if (!IdentifyByPort(dev, identify.data(), 0, 0)) return false;
    // sizeof includes the terminator, so 8 bytes are compared and a longer word that merely begins
    // with FW MODE is refused.
    if (std::memcmp(identify.data() + kFwModeAt, kFwMode, sizeof kFwMode) != 0) return false;
    if (!ReadVendorInfo(dev, info, kSector) || !SameText(info, "RV3481", 6)) return false;
    if (!AuthorizeByPort(dev)) return false;
    record.itsVariant = info[kItsVariantAt];
    *kind = 1;
    return true;
  }
  if (mode == MODE_NONE || mode > MODE_BRIDGE_A) return false;
  if (!IdentifyByPort(dev, identify.data(), 1, 0)) return false;
  if (!ReadVendorInfo(dev, info, kSector)) return false;
  if (SameText(info, "RV3495", 6)) {
    *kind = 2;
  } else if (SameText(info, "RV6608XT", 8)) {
    *kind = 6;
  } else {
    return false;
  }
  // The kind is already written at this point, so the caller may use it only when the result is
  // true.
  return AuthorizeByPort(dev) != 0;
}

uint8_t CPrivateCMD3481::UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                                  ProgressTarget* window, int driveNumber) {
  LogMessage(LOG_INFO, "firmware update...\n");
  if (window) window->SetProgressRange(kProgressFw, 0, 100);
  std::unique_ptr<uint8_t[]> package;
  uint32_t packageLength = 0, entryCount = 0, flashIdOnly = 0;
  auto entries = std::make_unique<FwPackageEntry[]>(kFwPackageMaxEntries);
  uint8_t result = ReadFwPackage(packagePath, &package, &packageLength, entries.get(), &entryCount,
                                 &flashIdOnly);
  // Each way out from here on passes through this, which frees the package and logs the end.
  // Pointers into the package are dead afterwards.
  auto end = [&](uint8_t code) {
    package.reset();
    LogMessage(LOG_INFO, "firmware update end...\n");
    return code;
  };
  if (result != 0) {
    LogMessage(LOG_ERROR, "Error:%d Read Update file error.\n", result);
    return end(result);
  }

  DriveState drive;
  // The kind is taken from the port type and not from the object, as WriteUpdateCode does too;
  // both must see the same one.
  drive.kind = ControllerKindOf(dev.portType);
  const uint8_t mode = AccessModeOf(dev.portType);
  Report(window, 10);
  TouchDisk(driveNumber);
  uint8_t info[kSector] = {};
  if (!ReadVendorInfo(dev, info, kSector)) {
    LogMessage(LOG_ERROR, "Error:Get firmware information error.\n");
    return end(FW_UPDATE_READ);
  }
  std::memcpy(drive.version, info + kVersionAt, kVersionLength);
  const uint32_t major = MajorVersion(drive.version);
  drive.svn = SvnFlag(info);
  // Kind 1 carries a name from major version 4 on: "v3.9" gives 3 and goes without, "v4.0" gives 4
  // and is matched by name.
  drive.takesName = drive.kind == 2 || drive.kind == 6 || (drive.kind == 1 && major > 3);
  if (drive.takesName) {
    drive.name = FieldText(info + kNameAt, kNameLength - 1);
    drive.spi = info[kSpiFlagAt];
  }

  TouchDisk(driveNumber);
  uint8_t flashId[kSector] = {};
  uint8_t status[kSector] = {};
  if (!QueryFlashId(dev, flashId, kSector, status)) {
    LogMessage(LOG_ERROR, "Error:Get flash ID error.\n");
    return end(FW_UPDATE_READ);
  }
  for (int i = 0; i < kFlashSlots; ++i)
    if (SlotHoldsChip(flashId + i * kFlashSlotSize)) ++drive.chips;
  // The first six bytes of slot 0 become 12 hex digits. Each call also writes a terminator that
  // the next one overwrites; the last lands at index 12 of the 16 bytes.
  for (int i = 0; i < 6; ++i) std::snprintf(drive.flashId + 2 * i, 3, "%02X", flashId[i]);

  TouchDisk(driveNumber);
  uint8_t param[kSector] = {};
  if (!QueryFlashParam(dev, param, kSector, status)) {
    LogMessage(LOG_ERROR, "Error:GetFlashParam() error\n");
    return end(FW_UPDATE_READ);
  }
  const Geometry g = GeometryOf(drive.kind, param);
  // The sum is kept in 8 bits. With CE 4, CH 2 and ExtCE 1 it is 9, so nine of the sixteen ID
  // slots must hold a chip. The LUN count is only logged.
  const uint32_t total = static_cast<uint8_t>(g.ce * g.ch + g.extCe);
  if (drive.chips != total) {
    LogMessage(LOG_ERROR,
               "Error:Chip total from id(%d) not equal chip total from flash param(CE:%d CH:%d "
               "ExtCE:%d Lun:%d, total:%d)",
               static_cast<int>(drive.chips), g.ce, g.ch, g.extCe, g.lun, static_cast<int>(total));
    return end(FW_UPDATE_READ);
  }

  Report(window, 20);
  // Kind 1 up to major version 3 did not get its SPI flag above. It has to be known before the
  // entries are compared, because EntryFits checks it.
  if (drive.kind == 1 && major <= 3 && !ReadPrivateData(param, &drive.spi, dev))
    return end(FW_UPDATE_READ);

  Report(window, 30);
  const FwPackageEntry* entry = nullptr;
  for (uint32_t i = 0; i < entryCount && !entry; ++i) {
    // An entry that would write no image is no update: it does not fit.
    if (EntryFits(entries[i], drive, flashIdOnly) && WritesSomething(entries[i], drive))
      entry = &entries[i];
  }
  const std::string current = FieldText(drive.version, kVersionLength);
  const std::string callerRevision = revision ? FieldText(revision, kVersionLength) : "";
  if (!entry) {
    LogMessage(LOG_ERROR,
               "Error: %d update file can not update current fw(Current fname=%s ver=%s,"
               "fwRever=%s, flashid=%s, chip=%d, haveSPI=%d).\n",
               FW_UPDATE_NO_ENTRY, drive.name.c_str(), current.c_str(), callerRevision.c_str(),
               FieldText(drive.flashId, kFlashIdTextLength).c_str(), static_cast<int>(drive.chips),
               drive.spi);
    return end(FW_UPDATE_NO_ENTRY);
  }
  // Has no terminator, so it may be compared only over its length. "AB12" becomes "AB12" and four
  // blanks, and a null revision becomes eight blanks; FieldText has already cut the text to 8
  // characters.
  char padded[kVersionLength];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, callerRevision.data(), callerRevision.size());
  Report(window, 40);

  const uint8_t* bytes = package.get();
  auto writes = [&](int index) {
    return ImagePresent(*entry, index) && !(index == 1 && drive.kind == 6 && !drive.svn);
  };
  result = 0;
  if (DownloadPath(*entry, mode)) {
    // An entry may lack the main image; the download and its check are then skipped and the loop
    // below sends the others.
    if (ImagePresent(*entry, 0)) {
      char text[260] = {};
      const FwImageDescriptor& image = entry->images[0];
      // Kinds 2 and 6 are activated with the download; kind 1 passes 0 here and is judged by the
      // version it reports afterwards.
      const int activate = drive.kind == 2 || drive.kind == 6;
      if (!DownloadCodeByPort(dev, bytes + image.offset, image.length, ErrorText(text), activate,
                              0)) {
        LogMessage(LOG_ERROR, "Error:download code error, %s.\n", text);
        return end(FW_UPDATE_TRANSFER);
      }
      Report(window, 80);
      platform::Pause(kDownloadPauseMs);
      if (drive.kind == 1) {
        result = CheckNewVersion(*entry, dev);
      } else {
        uint8_t update[kSector];
        // Success is a zero word, so the buffer starts as 0xFF: a query that filled in nothing
        // must not read as success.
        std::memset(update, 0xFF, sizeof update);
        if (!QueryUpdateStatus(dev, update, kSector, 1)) {
          LogMessage(LOG_ERROR, "Error:Read update status  error!\n");
          result = FW_UPDATE_TRANSFER;
        } else if (uint32_t word = GetLe32(update); word != 0) {
          LogMessage(LOG_ERROR, "Error:Update status error, updateFW status=0x%X.\n", word);
          result = FW_UPDATE_TRANSFER;
        }
      }
      if (result != 0) return end(result);
    }
    // After the download the other images go by the vendor code write. A break leaves result set,
    // which skips the revision change and is returned at the end.
    for (int index : {2, 1}) {
      if (!writes(index)) continue;
      result = WriteImage(*entry, bytes, dev, index);
      if (result != 0) break;
    }
  } else if (drive.kind == 6) {
    // Kind 6 begins with the main image and must report the expected version before images 1 and 2
    // are sent.
    for (int index : {0, 1, 2}) {
      if (!writes(index)) continue;
      result = WriteImage(*entry, bytes, dev, index);
      if (result != 0) return end(result);
      if (index == 0) {
        platform::Pause(kCheckPauseMs);
        result = CheckNewVersion(*entry, dev);
        if (result != 0) return end(result);
      }
    }
  } else {
    // Kinds 1 and 2 send the main image last, so a failure in image 2 or 1 leaves it unsent. No
    // version check follows here; WriteUpdateCode's own checks decide.
    for (int index : {2, 1, 0}) {
      if (!writes(index)) continue;
      result = WriteImage(*entry, bytes, dev, index);
      if (result != 0) break;
    }
  }

  if (result == 0) {
    bool modify = false;
    // Looks at the version from before the update: "v2.1" lies above the limit and gets the new
    // revision, "v2.0" itself does not.
    if (SameText(entry->modelCode, "RV3481", 6) && entry->downloadPath == 0 &&
        CompareText(drive.version, kOldVersionLimit, kVersionLength) > 0)
      modify = true;
    // Six characters are enough to cover RV6608XT. The revision is written only when it differs
    // from the one the caller passed, filled up with blanks.
    if ((SameText(entry->modelCode, "RV3495", 6) || SameText(entry->modelCode, "RV6608", 6)) &&
        !SameText(entry->revisionToSet, padded, kVersionLength))
      modify = true;
    if (modify) {
      char toSet[kVersionLength + 1] = {};
      std::memcpy(toSet, entry->revisionToSet, kVersionLength);
      if (!ModifyFwRever(toSet, dev)) {
        LogMessage(LOG_ERROR, "Error:Set FwRever error.\n");
        // The images are already written at this point; this result tells the caller that the
        // revision alone is missing.
        return end(FW_UPDATE_REVISION);
      }
    }
    // The bar reaches 100 only for an update that succeeded; a failure leaves it where it was.
    Report(window, 100);
    // The 0 in result stands for FW_UPDATE_POWER_OFF; kind 1 with a download entry reports that
    // the firmware already runs.
    if (drive.kind == 1 && entry->downloadPath != 0) result = FW_UPDATE_ACTIVE;
  }
  return end(result);
}

uint8_t CPrivateCMD3481::WriteUpdateCode(uint32_t length, const uint8_t* image, DeviceRef dev,
                                         int index) {
  const uint8_t kind = ControllerKindOf(dev.portType);
  const uint8_t mode = AccessModeOf(dev.portType);
  const CodeWriteRow* row = nullptr;
  for (const CodeWriteRow& r : kCodeWrites)
    if (r.kind == kind) row = &r;
  // The kind must have a row even for the recovery image, although that image takes neither type
  // nor piece size from it.
  if (!row || index < 0 || index > kRecoveryImage) return FW_UPDATE_TRANSFER;
  const uint8_t type = index == kRecoveryImage ? kRecoveryType : row->type[index];
  const uint32_t pieceSize = index == kRecoveryImage ? kRecoveryPiece : row->piece[index];

  // The vendor code write carries each piece's offset in 16 bits of sectors: an image whose
  // last piece starts at 32 MiB or later would wrap onto its own start. Refused unsent.
  const bool sectorOffsets = kind == 6 || index == kRecoveryImage;
  // The test on length keeps length - 1 from wrapping. An image of exactly 32 MiB starts its last
  // piece at sector 65408 and passes; one byte more would start a piece at sector 65536.
  if (sectorOffsets && length > 0 && (length - 1) / pieceSize * pieceSize / kSector > 0xFFFF) {
    LogMessage(LOG_ERROR, "Error:Write code error, updatetype=%d, image of %u bytes too large.\n",
               index, length);
    return FW_UPDATE_TRANSFER;
  }
  std::vector<uint8_t> piece(pieceSize);
  for (uint32_t offset = 0; offset < length; offset += pieceSize) {
    const uint32_t bytes = std::min(pieceSize, length - offset);
    // With 65536-byte pieces an image of 70000 bytes goes as 65536 bytes at sector 0 and 4464
    // bytes at sector 128, the second marked as last.
    const bool last = offset + bytes == length;
    int sent;
    if (sectorOffsets) {
      sent = WriteCodeNvme(dev, image + offset, bytes, static_cast<uint16_t>(offset / kSector),
                           type, last ? 1 : 0, 0, ErrorText());
    } else {
      // Without this a short last piece sent at full size would carry bytes of the piece before
      // it.
      std::fill(piece.begin(), piece.end(), 0);
      std::memcpy(piece.data(), image + offset, bytes);
      // A full piece includes the zeros behind the image. For kind 1, image 0 of 20000 bytes
      // leaves 3616 for its second piece: over MODE_NVME that goes as 16384 bytes, in other modes
      // as 3616.
      const bool full = mode == MODE_NVME && (kind == 2 || type == kFullPieceType);
      uint8_t status[kSector] = {};
      sent =
          WriteCode(dev, kWriteCodeValue, piece.data(), full ? pieceSize : bytes, type, status, 0);
    }
    if (!sent) {
      LogMessage(LOG_ERROR, "Error:Write code error, updatetype=%d.\n", index);
      return FW_UPDATE_TRANSFER;
    }
  }
  // The recovery image ends without a status query; 0 means here that each piece was accepted.
  if (index == kRecoveryImage) return 0;
  if (index == 2) {
    // Image 2 is checked by reading it back and comparing it byte for byte, instead of by the
    // status word.
    std::vector<uint8_t> back(length, 0);
    if (!ReadSpiCode(dev, back.data(), length)) {
      LogMessage(LOG_ERROR, "Error:Update status error, updatatype=%d, read spi code error.\n",
                 index);
      return FW_UPDATE_TRANSFER;
    }
    // An empty vector may hand memcmp a null pointer, so length 0 skips the comparison.
    if (length != 0 && std::memcmp(back.data(), image, length) != 0) {
      LogMessage(LOG_ERROR,
                 "Error:Update status error, updatatype=%d, SPI code not match after write.\n",
                 index);
      return FW_UPDATE_TRANSFER;
    }
    return 0;
  }
  uint8_t update[kSector];
  // Filled with ones for the same reason as in UpdateFw: zero would pass for success.
  std::memset(update, 0xFF, sizeof update);
  if (!QueryUpdateStatus(dev, update, kSector, 1)) {
    LogMessage(LOG_ERROR, "Error:Read update status  error!");
    return FW_UPDATE_TRANSFER;
  }
  if (const uint32_t word = GetLe32(update); word != 0) {
    LogMessage(LOG_ERROR, "Error:Update status error, updatetype=%d status=0x%X.\n", index, word);
    return FW_UPDATE_TRANSFER;
  }
  return 0;
}

// Hands on the result of WriteRevisionBlock, where UpdateFw takes zero as failure. The revision
// needs its terminator, which UpdateFw adds in a buffer of 9 bytes.
int CPrivateCMD3481::ModifyFwRever(const char* revision, DeviceRef dev) {
  return WriteRevisionBlock(
      revision, dev, {kRevisionBlockAt, "Error:Modify Authorize error.\n", kRevisionPauseMs});
}

namespace {

constexpr uint32_t kRecoveryDownloadPiece = 4096;

// Kind 6: the vendor code write of the recovery image (update type 0, 64 KiB pieces).
bool WriteRecoveryCode(DeviceRef& dev, const std::vector<uint8_t>& image, std::wstring& error) {
  // WriteUpdateCode reports success as 0, while the recovery expects true, hence the comparison.
  if (CPrivateCMD3481::WriteUpdateCode(static_cast<uint32_t>(image.size()), image.data(), dev,
                                       kRecoveryImage) == 0)
    return true;
  error = sector_copy::Printed(L"DataRecover()-->WriteFirmware error, errcode=%d",
                               static_cast<int>(GetLastError()));
  return false;
}

// Kind 1: DOWNLOAD MICROCODE, activated.
bool DownloadRecoveryCode(DeviceRef& dev, const std::vector<uint8_t>& image, std::wstring& error) {
  char text[260] = {};
  // Activates at once and sends 4096-byte pieces, whereas UpdateFw passes 0 for both values with
  // kind 1.
  if (DownloadCodeByPort(dev, image.data(), static_cast<uint32_t>(image.size()), ErrorText(text), 1,
                         kRecoveryDownloadPiece))
    return true;
  error = sector_copy::Printed(L"DataRecover()-->DownloadCode error, errcode=%d",
                               static_cast<int>(GetLastError()));
  return false;
}

// Ties a controller kind to the function that sends its recovery image. A kind joins the recovery
// by getting a row here; DataRecover itself needs no new branch.
constexpr sector_copy::Family kRecoveryFamilies[] = {
    {6, false, kVendorReadTimeout3481, sector_copy::ProgressRule::kEveryChunk, WriteRecoveryCode},
    {1, false, kVendorReadTimeout3481, sector_copy::ProgressRule::kEveryChunk,
     DownloadRecoveryCode},
};

}  // namespace

// Searches by the object's own kind_, not by the port type as the update does, so kind_ must be
// set before the call. Without a matching row it returns 0 and leaves the reason in errorText_.
int32_t CPrivateCMD3481::DataRecover(const wchar_t* entryPath, const wchar_t*,
                                     const DiskRecord& source, const DiskRecord& target,
                                     uint32_t rwCheck, ProgressTarget* window) {
  for (const sector_copy::Family& family : kRecoveryFamilies)
    if (family.controllerKind == kind_)
      return sector_copy::Run(family, entryPath, source, target, rwCheck, window, running_,
                              errorText_);
  // Only the recovery's objects of kinds 6 and 1 know a recovery firmware road.
  errorText_ =
      sector_copy::Printed(L"DataRecover()-->No data recovery for controller kind %d.", kind_);
  return 0;
}
