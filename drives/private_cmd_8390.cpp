/*
 * Recognises drives of kinds 10, 11 and 12, updates their firmware from a package and runs their
 * sector-copy recovery. The device check puts the recognised kind into the record; the update
 * reads the kind back from the port type and picks the entry rule, the image step and the write
 * command by it. An update reads the package and the drive's facts, takes the first entry that
 * fits, then sends its image by download and commit or by the vendor code write. Recovery hands a
 * family table and a firmware loader to the shared sector-copy runner.
 */
#include "drives/private_cmd_8390.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/dispatch.h"
#include "drivelib/key_settings.h"
#include "drivelib/tea_cipher.h"
#include "drivelib/vendor_code_write.h"
#include "drivelib/vendor_info.h"
#include "drivelib/vendor_requests.h"
#include "drivelib/vendor_sector_transport.h"
#include "drives/disk_records.h"
#include "drives/nvme_vendor_update.h"
#include "drives/package_reader.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"
#include "drives/sector_copy_recovery.h"
#include "drives/text_helpers.h"
#include "drives/vendor_recovery_reads.h"

using nvme_update::DriveFacts;
using nvme_update::Report;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kIdentifySize = 4096;
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kWord = 4;

// The model codes of the information sector, tested in this order.
struct ModelRow {
  const char* code;
  uint8_t kind;
};
// The longer code has to stand before its own prefix: "RV8390" also matches a text that starts
// with "RV8390_F", so the other order would take a kind 12 drive for kind 10.
constexpr ModelRow kModels[] = {{"RV8390_F", 12}, {"RV8390", 10}, {"RV6129", 11}};

// The entry's model prefix and flash-ID rule, by kind.
struct EntryRuleRow {
  uint8_t kind;
  const char* modelPrefix;
  nvme_update::FlashIdRule rule;
};
// Kind 12 is spelled here without the underscore its code has in the information sector, so these
// prefixes cannot be taken from kModels.
constexpr EntryRuleRow kEntryRules[] = {
    {10, "RV8390", nvme_update::FlashIdRule::kEqualOrPaired},
    {11, "RV6129", nvme_update::FlashIdRule::kEqual},
    {12, "RV8390F", nvme_update::FlashIdRule::kEqual},
};

constexpr uint8_t kAcceptedModes[] = {MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C,
                                      MODE_RST,  MODE_BRIDGE_B,  MODE_BRIDGE_A};

// Commit values: slot 1 with commit action 3 (at once) or 1 (at the next reset).
constexpr uint32_t kCommitAtOnce = 25;
// The commit action stands above the three slot bits: 3 * 8 + 1 = 25, and 1 * 8 + 1 = 9.
constexpr uint32_t kCommitAtReset = 9;

constexpr char kPlainMagic[] = "CMFG";
constexpr size_t kImageKeyTextSize = 12;

bool ModeAccepted(uint8_t mode) {
  return std::find(std::begin(kAcceptedModes), std::end(kAcceptedModes), mode) !=
         std::end(kAcceptedModes);
}

// Compares no more than the code's own length, so the text needs no terminator and whatever
// follows the code is ignored.
bool BeginsWithNoCase(const uint8_t* text, const char* code) {
  return _strnicmp(reinterpret_cast<const char*>(text), code, std::strlen(code)) == 0;
}

// The 16-byte image key: the key text of the settings (or its default) and four blanks.
void ImageKey(uint8_t key[16]) {
  std::memset(key, ' ', 16);
  if (!GetDeviceKey(kImageKeyName8390, key, kImageKeyTextSize))
    std::memcpy(key, kDefaultImageKey8390, kImageKeyTextSize);
}

// Gives nullptr for a kind without a row; UpdateFw's search loop then never starts and the update
// ends with code 8.
const EntryRuleRow* RuleOf(uint8_t kind) {
  for (const EntryRuleRow& row : kEntryRules)
    if (row.kind == kind) return &row;
  return nullptr;
}

}  // namespace

// Works on its own copy of the device reference, so the kinds tried here do not reach the caller;
// the record alone carries the result. The mode is taken out first because each trial builds a new
// port type from it.
bool CPrivateCMD8390::IsRightDevice(DeviceRef dev, DiskRecord& record) {
  const uint8_t mode = AccessModeOf(dev.portType);
  if (!ModeAccepted(mode)) return false;
  std::vector<uint8_t> identify(kIdentifySize, 0);
  if (!IdentifyByPort(dev, identify.data(), 1, 0)) return false;
  // The record takes the kind only once the drive is accepted: a refused drive keeps none.
  auto setKind = [&](uint8_t kind) { dev.portType = MakePortType(mode, kind); };
  uint8_t info[kSector] = {};
  // The vendor read goes out under the kind in the port type, so it is tried as kind 10 and then
  // as kind 11. Kind 12 is not tried: it is told apart by the model code afterwards.
  setKind(10);
  if (!ReadVendorInfo(dev, info, kSector)) {
    setKind(11);
    if (!ReadVendorInfo(dev, info, kSector)) return false;
  }
  const ModelRow* found = nullptr;
  for (const ModelRow& row : kModels) {
    if (!BeginsWithNoCase(info, row.code)) continue;
    found = &row;
    break;
  }
  if (!found) return false;
  // The kind that answered the read may not be the one the model code names, so the port type is
  // set again before the authorisation is sent under it.
  setKind(found->kind);
  if (!AuthorizeByPort(dev)) return false;
  record.controllerKind = found->kind;
  return true;
}

// Compares the first two numbers only: 1.4 gives false, 1.5 and 2.0 give true. The numbers start
// at 0, so a field the parser leaves alone counts as 0.
bool CPrivateCMD8390::TakesEncipheredImages(const std::string& version) {
  int major = 0, minor = 0, third = 0, fourth = 0;
  ParseFwVersion(version.c_str(), major, minor, third, fourth);
  return major > 1 || (major == 1 && minor > 4);
}

// Works in place and acts in two of four cases: a plain image for a drive that takes enciphered
// ones, and a non-plain image for a drive that does not. An image shorter than 4 bytes counts as
// non-plain.
void CPrivateCMD8390::PrepareImage(uint8_t* image, uint32_t length, bool driveTakesEnciphered) {
  const bool plain = length >= 4 && std::memcmp(image, kPlainMagic, 4) == 0;
  if (plain != driveTakesEnciphered) return;  // already in the form the drive asks for
  uint8_t key[16];
  ImageKey(key);
  if (driveTakesEnciphered)
    TeaEncrypt(image, length, key);
  else
    TeaDecrypt(image, length, key);
  // An ordinary memset of a buffer that is not read again may be optimised away; this call is not.
  SecureZeroMemory(key, sizeof key);
}

// Returns 255 after a download that was committed to start at once and 0 after any other
// successful send. Failures give the code of the package reader, of the drive facts or of the
// download, 5 for the vendor code write, or 8 when no entry fits.
uint8_t CPrivateCMD8390::UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                                  ProgressTarget* window, int driveNumber) {
  LogMessage(LOG_INFO, "firmware update...\n");
  if (window) window->SetProgressRange(nvme_update::kProgressFw, 0, 100);
  std::unique_ptr<uint8_t[]> package;
  uint32_t packageLength = 0, entryCount = 0, flashIdOnly = 0;
  auto entries = std::make_unique<FwPackageEntry[]>(kFwPackageMaxEntries);
  const uint8_t read = ReadFwPackage(packagePath, &package, &packageLength, entries.get(),
                                     &entryCount, &flashIdOnly);
  // Every exit from here on goes through this. It frees the package, into which the image pointer
  // below points, so it must come after the last use of the image.
  auto end = [&](uint8_t code) {
    package.reset();
    LogMessage(LOG_INFO, "firmware update end...\n");
    return code;
  };
  if (read != 0) {
    LogMessage(LOG_ERROR, "Error:%d Read Update file error.\n", read);
    return end(read);
  }
  Report(window, 10);

  const uint8_t kind = ControllerKindOf(dev.portType);
  const uint8_t mode = AccessModeOf(dev.portType);
  DriveFacts drive;
  if (const uint8_t failed = nvme_update::ReadDriveFacts(dev, driveNumber, &drive); failed != 0)
    return end(failed);
  const bool enciphered = TakesEncipheredImages(drive.version);

  Report(window, 50);
  const EntryRuleRow* rule = RuleOf(kind);
  const FwPackageEntry* entry = nullptr;
  for (uint32_t i = 0; rule && i < entryCount && !entry; ++i) {
    // An entry without an image would send nothing and report success: it fits no drive.
    if (entries[i].images[0].length == 0) continue;
    if (nvme_update::EntryFits(entries[i], rule->modelPrefix, rule->rule, flashIdOnly, drive,
                               drive.version))
      entry = &entries[i];
  }
  if (!entry) {
    // The revision serves the message only. At most 8 characters are read, so a full 8-character
    // field without a terminator is accepted.
    const std::string callerRevision = revision ? std::string(revision, strnlen(revision, 8)) : "";
    LogMessage(LOG_ERROR,
               "Error: %d update file can not update current fw(Current flashname=%s ver=%s,"
               "fwRever=%s,id=%s, chip=%d).\n",
               8, drive.flashName.c_str(), drive.version.c_str(), callerRevision.c_str(),
               drive.flashId, static_cast<int>(drive.chips));
    return end(8);
  }

  uint8_t* image = package.get() + entry->images[0].offset;
  const uint32_t length = entry->images[0].length;
  // Has to come before either send path, since it rewrites the image inside the package buffer.
  // Kinds 11 and 12 send the package's bytes unchanged.
  if (kind == 10) PrepareImage(image, length, enciphered);

  const bool download = nvme_update::TakesDownloadPath(*entry, mode);
  if (download) {
    const uint32_t commit = drive.activatesAtOnce ? kCommitAtOnce : kCommitAtReset;
    if (const uint8_t failed = nvme_update::DownloadAndCommit(dev, image, length, commit);
        failed != 0)
      return end(failed);
  } else {
    char text[260] = {};
    if (!WriteUpdateCode(text, dev, image, length)) {
      LogMessage(LOG_ERROR, "Error:download code error, %s.\n", text);
      return end(5);
    }
  }
  Report(window, 80);
  const uint8_t result = download && drive.activatesAtOnce ? 255 : 0;
  Report(window, 100);
  return end(result);
}

// Kind 12 gets its chunks by WriteCode, which is given no image offset, and is then asked for the
// update status. The other kinds get each chunk with its offset by VcDownloadCode, and the last
// write's result is the answer.
int CPrivateCMD8390::WriteUpdateCode(char errorText[260], DeviceRef dev, const uint8_t* image,
                                     uint32_t length) {
  ErrorText reason(errorText, 260);
  const uint8_t kind = ControllerKindOf(dev.portType);
  std::vector<uint8_t> chunk(kChunk);
  int written = 1;
  for (uint32_t offset = 0; offset < length && written; offset += kChunk) {
    // A length of 10000 goes out as 4096, 4096 and 1808 bytes; the zero fill keeps the second
    // chunk's bytes out of the tail.
    const uint32_t bytes = std::min(kChunk, length - offset);
    std::fill(chunk.begin(), chunk.end(), 0);
    std::memcpy(chunk.data(), image + offset, bytes);
    if (kind == 12) {
      uint8_t status[kSector] = {};
      written = WriteCode(dev, 0, chunk.data(), bytes, 0, status, 0);
      if (!written)
        reason.Print("WriteCode cmd error, errcode:%d", static_cast<int>(GetLastError()));
    } else {
      // The chunk's length goes out in whole words: a short tail would be cut by the word count.
      const uint32_t words = (bytes + kWord - 1) / kWord * kWord;
      // A tail of 10 bytes is sent as (10 + 3) / 4 * 4 = 12; the two extra bytes are zeros and
      // still lie inside the buffer.
      written = VcDownloadCode(dev, chunk.data(), words, offset, ErrorText());
      if (!written)
        reason.Print("VcDownloadCode cmd error, errcode:%d", static_cast<int>(GetLastError()));
    }
  }
  if (kind != 12) return written;

  uint8_t update[kSector];
  // Zero means success, so the buffer starts as 0xFF: a query that reports success without filling
  // it is then read as an error.
  std::memset(update, 0xFF, sizeof update);
  if (!QueryUpdateStatus(dev, update, kSector, 1)) {
    LogMessage(LOG_ERROR, "Error:Read update status  error!");
    return 0;
  }
  if (const uint32_t word = GetLe32(update); word != 0) {
    LogMessage(LOG_ERROR, "Error:Update status error, status=0x%X.\n", word);
    return 0;
  }
  // Still 0 when a chunk failed, even if the status word read as zero.
  return written;
}

namespace {

// The recovery firmware goes in like an update image, is committed to start at once, and runs
// once the bridge has reset the drive's PCIe link.
constexpr uint32_t kRecoveryPiece = 4096;
constexpr uint8_t kPcieLinkReset = 3;

// Matches the loader slot of the family table below. True means that the download and the link
// reset went through, not that the new firmware was seen running.
bool LoadRecoveryFirmware(DeviceRef& dev, const std::vector<uint8_t>& image, std::wstring& error) {
  char text[260] = {};
  if (!DownloadCodeByPort(dev, image.data(), static_cast<uint32_t>(image.size()), ErrorText(text),
                          0, kRecoveryPiece)) {
    error = sector_copy::Printed(L"DataRecover()-->DownloadCode error, errcode=%d",
                                 static_cast<int>(GetLastError()));
    return false;
  }
  // The commit's outcome is not judged: the reset and the capacity read show whether the
  // recovery firmware runs.
  uint8_t completion[16] = {};
  FwActivateByPort(dev, kCommitAtOnce, 0, static_cast<void*>(completion));
  if (!ResetBridge(&dev, kPcieLinkReset)) {
    error = sector_copy::Printed(L"DataRecover()-->reset(bustype=%d) pcie error",
                                 AccessModeOf(dev.portType));
    return false;
  }
  return true;
}

constexpr sector_copy::Family kRecoveryFamily = {
    .controllerKind = 12,  // the recovery firmware answers as kind 12, whatever the drive was
    .bridgesOnly = true,
    .readTimeout = kVendorReadTimeout8390,
    .progress = sector_copy::ProgressRule::kEveryGiBAndEnd,
    .load = LoadRecoveryFirmware,
};

}  // namespace

// The runner gets the same running_ and errorText_ that Stop, IsRunning and GetErrorText work on.
// The entry name is not used.
int32_t CPrivateCMD8390::DataRecover(const wchar_t* entryPath, const wchar_t*,
                                     const DiskRecord& source, const DiskRecord& target,
                                     uint32_t rwCheck, ProgressTarget* window) {
  return sector_copy::Run(kRecoveryFamily, entryPath, source, target, rwCheck, window, running_,
                          errorText_);
}
