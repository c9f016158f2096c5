/*
 * Recognises drives of kind 14 and updates their firmware from a package in one transfer or two.
 * The first entry that fits the drive's version is sent; if it asks for a second pass, the version
 * is read again and a later entry is sought for it and sent after a pause. Each transfer goes by
 * download and commit or by the vendor code write, as the entry and the access mode decide.
 * Entries hold only offsets, so the package buffer must live until the last transfer is over.
 */
#include "drives/private_cmd_8394.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/dispatch.h"
#include "drivelib/vendor_info.h"
#include "drivelib/vendor_requests.h"
#include "drives/disk_records.h"
#include "drives/nvme_vendor_update.h"
#include "drives/package_reader.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"
#include "platform/device_io.h"

using nvme_update::DriveFacts;
using nvme_update::Report;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kIdentifySize = 4096;
constexpr uint32_t kPiece = 16384;
constexpr uint8_t kKind = 14;
constexpr char kModelPrefix[] = "RV8394";

constexpr uint8_t kAcceptedModes[] = {MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C,
                                      MODE_RST,  MODE_BRIDGE_B,  MODE_BRIDGE_A};

// Slot 1 with commit action 3: activate at once, on every drive of this kind.
constexpr uint32_t kCommitAtOnce = 25;
// Used when an entry asks for a second pass but gives its delay as 0.
constexpr uint32_t kDefaultSecondPassDelaySeconds = 5;

// The first entry from `from` on that fits the drive at `version` and has an image to send.
const FwPackageEntry* FindEntry(const FwPackageEntry* entries, uint32_t from, uint32_t count,
                                uint32_t flashIdOnly, const DriveFacts& drive,
                                const std::string& version) {
  for (uint32_t i = from; i < count; ++i) {
    // An entry without an image would send nothing and report success: it fits no drive.
    if (entries[i].images[0].length == 0) continue;
    // The version is passed apart from the drive's facts because the second search uses the one
    // read after the first transfer, while the flash facts stay as first read.
    if (nvme_update::EntryFits(entries[i], kModelPrefix, nvme_update::FlashIdRule::kEqual,
                               flashIdOnly, drive, version))
      return &entries[i];
  }
  return nullptr;
}

// Sends one entry's image by its path: 0 done, 5 failed (logged).
uint8_t Transfer(DeviceRef dev, const FwPackageEntry& entry, const uint8_t* package) {
  const uint8_t* image = package + entry.images[0].offset;
  const uint32_t length = entry.images[0].length;
  if (nvme_update::TakesDownloadPath(entry, AccessModeOf(dev.portType)))
    return nvme_update::DownloadAndCommit(dev, image, length, kCommitAtOnce);
  char text[260] = {};
  if (!CPrivateCMD8394::WriteUpdateCode(text, dev, image, length)) {
    LogMessage(LOG_ERROR, "Error:download code error, %s.\n", text);
    return 5;
  }
  return 0;
}

}  // namespace

// No model code is compared here: a drive is accepted when identify, the vendor read and the
// authorisation all succeed. The port type gets kind 14 before the two vendor steps, and the
// record is written only after the last of them.
bool CPrivateCMD8394::IsRightDevice(DeviceRef dev, DiskRecord& record) {
  const uint8_t mode = AccessModeOf(dev.portType);
  if (std::find(std::begin(kAcceptedModes), std::end(kAcceptedModes), mode) ==
      std::end(kAcceptedModes))
    return false;
  std::vector<uint8_t> identify(kIdentifySize, 0);
  if (!IdentifyByPort(dev, identify.data(), 1, 0)) return false;
  dev.portType = MakePortType(mode, kKind);
  uint8_t info[kSector] = {};
  if (!ReadVendorInfo(dev, info, kSector)) return false;
  if (!AuthorizeByPort(dev)) return false;
  record.controllerKind = kKind;
  return true;
}

// Returns 255 when the last image sent took the download path and 0 when it took the vendor code
// write. Otherwise it gives the failed step's code, among them 6 when the version cannot be read
// between the passes and 8 when no entry fits.
uint8_t CPrivateCMD8394::UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                                  ProgressTarget* window, int driveNumber) {
  LogMessage(LOG_INFO, "firmware update...\n");
  if (window) window->SetProgressRange(nvme_update::kProgressFw, 0, 100);
  std::unique_ptr<uint8_t[]> package;
  uint32_t packageLength = 0, entryCount = 0, flashIdOnly = 0;
  auto entries = std::make_unique<FwPackageEntry[]>(kFwPackageMaxEntries);
  const uint8_t read = ReadFwPackage(packagePath, &package, &packageLength, entries.get(),
                                     &entryCount, &flashIdOnly);
  // Frees the package, so it may be called only when no further transfer will read from it.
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

  DriveFacts drive;
  if (const uint8_t failed = nvme_update::ReadDriveFacts(dev, driveNumber, &drive); failed != 0)
    return end(failed);
  const std::string callerRevision = revision ? std::string(revision, strnlen(revision, 8)) : "";

  Report(window, 50);
  const FwPackageEntry* first =
      FindEntry(entries.get(), 0, entryCount, flashIdOnly, drive, drive.version);
  if (!first) {
    LogMessage(LOG_ERROR,
               "Error: %d update file can not update current fw(Current flashname=%s ver=%s,"
               "fwRever=%s, chip=%d).\n",
               8, drive.flashName.c_str(), drive.version.c_str(), callerRevision.c_str(),
               static_cast<int>(drive.chips));
    return end(8);
  }
  if (const uint8_t failed = Transfer(dev, *first, package.get()); failed != 0) return end(failed);
  const FwPackageEntry* last = first;

  // The drive's information is read anew, because the second entry must fit the version the first
  // image left behind and not the one in the drive's facts.
  if (first->secondPass != 0) {
    uint8_t info[kSector] = {};
    if (!ReadVendorInfo(dev, info, kSector)) {
      LogMessage(LOG_ERROR, "Error:Get firmware information error.\n");
      return end(6);
    }
    const std::string now = nvme_update::VersionOf(info);
    // Only the entries after the first one's can complete it.
    const uint32_t after = static_cast<uint32_t>(first - entries.get()) + 1;
    // If the first entry was number 2, the search starts at 3, so the same entry cannot be sent
    // twice.
    const FwPackageEntry* second =
        FindEntry(entries.get(), after, entryCount, flashIdOnly, drive, now);
    if (!second) {
      LogMessage(LOG_ERROR,
                 "Error: %d Twice update file can not update current fw(Current flashname=%s "
                 "ver=%s,fwRever=%s).\n",
                 8, drive.flashName.c_str(), now.c_str(), callerRevision.c_str());
      return end(8);
    }
    const uint32_t seconds =
        first->secondPassDelay != 0 ? first->secondPassDelay : kDefaultSecondPassDelaySeconds;
    // The pause takes milliseconds: the default of 5 seconds becomes 5000. It comes after the
    // second entry is found, so a package without one fails at once.
    platform::Pause(seconds * 1000);
    if (const uint8_t failed = Transfer(dev, *second, package.get()); failed != 0)
      return end(failed);
    last = second;
  }

  Report(window, 80);
  // Judged by the last entry sent, since the two passes may take different paths.
  const uint8_t result =
      nvme_update::TakesDownloadPath(*last, AccessModeOf(dev.portType)) ? 255 : 0;
  Report(window, 100);
  return end(result);
}

// Pieces go out in order until one fails, and the update status is asked for in either case. A
// length of 40000 is sent as 16384, 16384 and 7232 bytes.
int CPrivateCMD8394::WriteUpdateCode(char errorText[260], DeviceRef dev, const uint8_t* image,
                                     uint32_t length) {
  ErrorText reason(errorText, 260);
  std::vector<uint8_t> piece(kPiece);
  int written = 1;
  for (uint32_t offset = 0; offset < length && written; offset += kPiece) {
    const uint32_t bytes = std::min(kPiece, length - offset);
    std::fill(piece.begin(), piece.end(), 0);
    std::memcpy(piece.data(), image + offset, bytes);
    uint8_t status[kSector] = {};
    written = WriteCode(dev, 0, piece.data(), bytes, 0, status, 0);
    if (!written) reason.Print("WriteCode cmd error, errcode:%d", static_cast<int>(GetLastError()));
  }
  uint8_t update[kSector];
  // Success is a zero word, so a buffer the query left untouched must not look like one.
  std::memset(update, 0xFF, sizeof update);
  if (!QueryUpdateStatus(dev, update, kSector, 1)) {
    LogMessage(LOG_ERROR, "Error:Read update status  error!");
    return 0;
  }
  if (const uint32_t word = GetLe32(update); word != 0) {
    LogMessage(LOG_ERROR, "Error:Update status error, status=0x%X.\n", word);
    return 0;
  }
  // The status alone does not decide: a failed piece still gives 0 here.
  return written;
}
