/*
 * Recognises a drive through ATA vendor subcommands and updates its firmware from a package. The
 * device check authorizes first, reads the configuration table and the flash-ID sector, dumps
 * both, and accepts the drive when the table carries its marker. The update matches a package
 * entry against the version, name, flash ID and chip count read from the drive. It then sends an
 * optional PHY block, the code pieces and, when the revision differs, an information block. The
 * helpers keep no state between calls and return 0 on failure, which UpdateFw turns into a result
 * code.
 */
#include "drives/private_cmd_4837.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/dispatch.h"
#include "drivelib/key_settings.h"
#include "drivelib/tea_cipher.h"
#include "drives/package_reader.h"
#include "drives/progress_target.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "platform/device_io.h"

namespace {

constexpr uint8_t kProgressFw = 0;
constexpr uint8_t kFromDrive = 0xFC, kToDrive = 0xFD;
constexpr uint8_t kTimeout = 10;
constexpr uint32_t kTries = 4;

// One vendor subcommand: opcode, features, device register.
struct Subcommand {
  // Also sets the direction in Send: 0xFD writes to the drive, any other value reads from it.
  uint8_t opcode;
  uint16_t features;
  uint8_t device;
};
constexpr Subcommand kReadCdt{kFromDrive, 0xA0, 0};
constexpr Subcommand kReadFlashId{kFromDrive, 0xB1, 0};
constexpr Subcommand kReadStatus{kFromDrive, 0xD0, 0};
constexpr Subcommand kChallenge{kFromDrive, 0x76, 0xE0};
constexpr Subcommand kResponse{kToDrive, 0x77, 0xE0};
constexpr Subcommand kWritePhy{kToDrive, 0x97, 0};
constexpr Subcommand kCodePiece{kToDrive, 0x8C, 0xE0};
constexpr Subcommand kWriteInfo{kToDrive, 0xAC, 0};

// The configuration data table.
constexpr size_t kChAt = 0, kCeAt = 1, kVLunAt = 3;
constexpr size_t kInfoAt = 128, kInfoFirstLength = 122, kInfoSecondAt = 252;
constexpr size_t kInfoSecondLength = 16, kInfoSecondInBlock = 124, kRevisionInBlock = 140;
constexpr size_t kVersionAt = 308, kVersionLength = 8;
constexpr size_t kNameAt = 1040, kNameLength = 63;
// The marker lies in the last 8 bytes of the 4096-byte table, so HasConf needs the whole table in
// memory.
constexpr size_t kConfAt = 4088;
constexpr char kConf[] = "CONF";

// The status sector.
constexpr size_t kStateAt = 2, kAuthorizedAt = 7, kFinalErrorAt = 51;
// Any state other than these two keeps UpdateFwCode polling.
constexpr uint8_t kStateDone = 2, kStateFailed = 3;

// The slots take 32 * 8 = 256 bytes, the first half of the flash-ID sector.
constexpr size_t kChipSlots = 32, kChipSlot = 8;
constexpr size_t kFlashIdTextLength = 16;
constexpr size_t kChallengeLength = 32, kChallengeKeyAt = 128;

constexpr char kPhyMagic[] = "YHPS";
constexpr char kEntryModel[] = "HW4837";
constexpr size_t kEntryModelLength = 6;
constexpr uint32_t kPollPauseMs = 1000;
constexpr uint32_t kSectorsPerPiece = kKind4Piece / kKind4Sector;

constexpr uint8_t kRefusedModes[] = {MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C, MODE_BRIDGE_B,
                                     MODE_BRIDGE_A};

// The buffer must hold sectors * 512 bytes. The LBA stays 0 except for code pieces, which carry
// their count and index in it.
int Send(DeviceRef dev, const Subcommand& s, void* data, uint16_t sectors, uint32_t lba = 0) {
  return AtaCommandByPort(dev, s.opcode, 0, lba, data, sectors,
                          s.opcode == kToDrive ? DIR_BYPORT_TO_DRIVE : DIR_BYPORT_FROM_DRIVE,
                          s.features, s.device, kTimeout, kTries);
}

int Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Compares exactly n bytes and does not stop at a terminator, so both sides need n readable bytes,
// and a blank against a zero in the padding is a difference.
bool SameText(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (Lower(x[i]) != Lower(y[i])) return false;
  return true;
}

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

// Used as a log argument, so the error code is taken before the logging call itself can change it.
int LastError() { return static_cast<int>(GetLastError()); }

bool HasConf(const uint8_t* cdt) { return std::memcmp(cdt + kConfAt, kConf, 4) == 0; }

// A slot of eight 0x00 or eight 0xFF bytes is empty; a mix of the two, such as seven 0xFF and one
// 0x00, counts as a chip.
bool SlotHoldsChip(const uint8_t* slot) {
  bool zero = true, ones = true;
  for (size_t i = 0; i < kChipSlot; ++i) {
    zero = zero && slot[i] == 0;
    ones = ones && slot[i] == 0xFF;
  }
  return !zero && !ones;
}

// The table and the flash-ID sector, enciphered under the dump key, into "dbg.dat". Without the
// key no dump is written: the table never goes to disk in the clear.
void WriteDebugDump(const uint8_t* cdt, const uint8_t* flashId) {
  uint8_t key[16];
  std::string why;
  // A missing key is reported to the debug output alone, so the device check goes on without a
  // dump.
  if (!GetDeviceKey(kKind4DumpKeyName, key, sizeof key, &why)) {
    platform::Io().DebugOutput((why + "\n").c_str());
    return;
  }
  // The table fills bytes 0 to 4095 and the flash-ID sector 4096 to 4607, so kDebugBlockSize must
  // be at least 4608. Whatever follows stays zero and is enciphered along with the rest.
  std::vector<uint8_t> block(kDebugBlockSize, 0);
  std::memcpy(block.data(), cdt, kKind4CdtSize);
  std::memcpy(block.data() + kKind4CdtSize, flashId, kKind4Sector);
  TeaEncrypt(block.data(), block.size(), key);
  DumpDebugBlock(block.data());
}

}  // namespace

// The length test comes first, so a short block is not read. The four magic letters add up to 324,
// which is 68 modulo 256, so the other 508 bytes must add up to 188 modulo 256. Bytes after the
// first 512 are not summed.
bool Kind4PhyBlockSound(const uint8_t* block, size_t length) {
  if (length < kKind4Sector || std::memcmp(block, kPhyMagic, 4) != 0) return false;
  uint8_t sum = 0;
  for (size_t i = 0; i < kKind4Sector; ++i) sum = static_cast<uint8_t>(sum + block[i]);
  return sum == 0;
}

// Parsed numbers 1, 26, 1 pass and so do 2, 0, 0, while 1, 26, 0 fail. The fourth number is parsed
// but does not count. The empty test keeps version + 1 from pointing past the terminator.
bool Kind4VersionTakesPhy(const char* version) {
  int major = 0, minor = 0, third = 0, fourth = 0;
  if (version[0] == '\0') return false;
  ParseFwVersion(version + 1, major, minor, third, fourth);
  return major > 1 || (major == 1 && minor > 26) || (major == 1 && minor == 26 && third > 0);
}

// Reads 4096 / 512 = 8 sectors straight into the caller's buffer, so its content should not be
// used when 0 comes back.
int CPrivateCMD4837::ReadCdt(uint8_t* out, DeviceRef dev) {
  return Send(dev, kReadCdt, out, kKind4CdtSize / kKind4Sector);
}

// Goes through a local sector, so the caller's buffer keeps its old content when the command
// fails.
int CPrivateCMD4837::ReadFlashId(uint8_t* out, DeviceRef dev) {
  uint8_t sector[kKind4Sector] = {};
  if (!Send(dev, kReadFlashId, sector, 1)) return 0;
  std::memcpy(out, sector, sizeof sector);
  return 1;
}

int CPrivateCMD4837::ReadUpdateStatus(uint8_t* out, DeviceRef dev) {
  uint8_t sector[kKind4Sector] = {};
  if (!Send(dev, kReadStatus, sector, 1)) return 0;
  std::memcpy(out, sector, sizeof sector);
  return 1;
}

// A shorter block is zero-filled to 512 bytes and a longer one is cut. Nothing is checked here:
// UpdateFw runs Kind4PhyBlockSound on the block beforehand.
int CPrivateCMD4837::WritePhyParam(const uint8_t* block, uint32_t length, DeviceRef dev) {
  uint8_t sector[kKind4Sector] = {};
  std::memcpy(sector, block, std::min<size_t>(length, sizeof sector));
  return Send(dev, kWritePhy, sector, 1);
}

// The drive supplies both the challenge and its key: bytes 0 to 31 are enciphered in place with
// the 16 bytes at 128, and the sector goes back with the rest as it was read.
int CPrivateCMD4837::CmdAuth(DeviceRef dev) {
  uint8_t sector[kKind4Sector] = {};
  if (!Send(dev, kChallenge, sector, 1)) return 0;
  uint8_t key[16];
  std::memcpy(key, sector + kChallengeKeyAt, sizeof key);
  TeaEncrypt(sector, kChallengeLength, key);
  if (!Send(dev, kResponse, sector, 1)) return 0;
  // A response that was sent successfully does not yet mean it was accepted; the drive's verdict
  // is byte 7 of the status sector.
  uint8_t status[kKind4Sector] = {};
  if (!ReadUpdateStatus(status, dev)) return 0;
  return status[kAuthorizedAt] == 1 ? 1 : 0;
}

bool CPrivateCMD4837::IsRightDevice(DeviceRef dev) {
  const uint8_t mode = AccessModeOf(dev.portType);
  for (uint8_t refused : kRefusedModes)
    if (mode == refused) return false;
  // The identify data is not looked at; what counts is that the drive answers at all.
  std::vector<uint8_t> identify(4096, 0);
  if (!IdentifyByPort(dev, identify.data(), 0, 0)) return false;
  if (!CmdAuth(dev)) {
    LogMessage(LOG_ERROR, "Cmd auth error, err=%d\n", LastError());
    return false;
  }
  std::vector<uint8_t> cdt(kKind4CdtSize, 0);
  if (!ReadCdt(cdt.data(), dev)) {
    LogMessage(LOG_ERROR, "CDT cmd error, err=%d\n", LastError());
    return false;
  }
  uint8_t flashId[kKind4Sector] = {};
  // A failed flash-ID read is logged but does not reject the drive; the dump then holds zeros in
  // its place.
  if (!ReadFlashId(flashId, dev)) LogMessage(LOG_ERROR, "flashid cmd error, err=%d\n", LastError());
  // Comes before the marker test, so the table of a drive that is then rejected is dumped too.
  WriteDebugDump(cdt.data(), flashId);
  if (!HasConf(cdt.data())) {
    LogMessage(LOG_ERROR, "CDT error\n");
    return false;
  }
  return true;
}

// Sends the image piece by piece, then polls until the drive reports an end. An image of 200000
// bytes makes 391 sectors and 4 pieces; the last holds 3392 bytes, goes out as 7 sectors and has
// the LBA value 4 * 256 + 3 = 1027. A length of 0 would send nothing and still poll, which is why
// UpdateFw skips entries without code.
int CPrivateCMD4837::UpdateFwCode(uint32_t length, DeviceRef dev, const uint8_t* image,
                                  ProgressTarget* window) {
  // Rounds up by testing the remainder; adding 511 first could wrap for a length near the 32-bit
  // limit.
  const uint32_t sectors = length / kKind4Sector + (length % kKind4Sector ? 1 : 0);
  const uint32_t pieces = sectors / kSectorsPerPiece + (sectors % kSectorsPerPiece ? 1 : 0);
  // The index shares the LBA value with the count: more pieces would spill into it.
  if (pieces > kKind4MaxPieces) {
    LogMessage(LOG_ERROR, "Error:Update Fw code error, errcode=%d.\n",
               static_cast<int>(ERROR_INVALID_PARAMETER));
    return 0;
  }
  int result = 1;
  std::vector<uint8_t> piece(kKind4Piece);
  for (uint32_t i = 0; i < pieces; ++i) {
    const uint32_t offset = i * kKind4Piece;
    const uint32_t bytes = std::min(kKind4Piece, length - offset);
    // The last piece goes out as whole sectors, zero-filled behind the image.
    const uint32_t padded = (bytes + kKind4Sector - 1) / kKind4Sector;
    // The buffer is reused, so without this the tail of a short last piece would carry bytes of
    // the piece before it.
    std::fill(piece.begin(), piece.end(), 0);
    std::memcpy(piece.data(), image + offset, bytes);
    if (!Send(dev, kCodePiece, piece.data(), static_cast<uint16_t>(padded), pieces * 256 + i)) {
      LogMessage(LOG_ERROR, "Error:Update Fw code error, errcode=%d.\n", LastError());
      // The status is still polled after a failed piece, and even a done state then returns this
      // 0.
      result = 0;
      break;
    }
  }
  int percent = 0;
  for (int poll = 0; poll < kKind4StatusPolls; ++poll) {
    uint8_t status[kKind4Sector] = {};
    // The pause comes before the read, so the first status is taken a second after the last piece.
    platform::Pause(kPollPauseMs);
    if (!ReadUpdateStatus(status, dev)) {
      LogMessage(LOG_ERROR, "Error:Update Fw code read update status error, errcode=%d.\n",
                 LastError());
      return 0;
    }
    if (status[kStateAt] == kStateDone) return result;
    if (status[kStateAt] == kStateFailed) {
      LogMessage(LOG_ERROR, "Error:Update Fw code update status is Failed, FinalErrCode=0x%X",
                 status[kFinalErrorAt]);
      return 0;
    }
    // The bar climbs to 96 at the twelfth poll and stays there, since the thirteenth would give
    // 104; UpdateFw sets 100 once everything is done.
    percent += 8;
    if (percent < 100) Report(window, percent);
  }
  LogMessage(LOG_ERROR, "Error:Update Fw code update status time out after %d polls.\n",
             kKind4StatusPolls);
  return 0;
}

uint8_t CPrivateCMD4837::UpdateFw(DeviceRef dev, const wchar_t* packagePath, const char* revision,
                                  ProgressTarget* window, int) {
  LogMessage(LOG_INFO, "firmware update...\n");
  if (window) window->SetProgressRange(kProgressFw, 0, 100);
  // The chosen entry refers to its images by offset into this buffer, so it must live until the
  // last image is sent.
  std::unique_ptr<uint8_t[]> package;
  uint32_t packageLength = 0, entryCount = 0, flashIdOnly = 0;
  auto entries = std::make_unique<FwPackageEntry[]>(kFwPackageMaxEntries);
  const uint8_t read = ReadFwPackage(packagePath, &package, &packageLength, entries.get(),
                                     &entryCount, &flashIdOnly);
  // The exits below go through here: it frees the package, puts the bar back to 0 on failure and
  // passes the code on.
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
  std::vector<uint8_t> cdt(kKind4CdtSize, 0);
  if (!ReadCdt(cdt.data(), dev) || !HasConf(cdt.data())) {
    LogMessage(LOG_ERROR, "Error:Get Config data table error, errcode=%d.\n", LastError());
    return end(FW_UPDATE_READ);
  }
  // Package versions are compared over all 8 characters, so a shorter version is filled with
  // blanks: "V1.26.1" gets one. The PHY test takes the unpadded text.
  char version[kVersionLength + 1];
  std::memset(version, ' ', kVersionLength);
  version[kVersionLength] = '\0';
  const std::string versionText = FieldText(cdt.data() + kVersionAt, kVersionLength);
  std::memcpy(version, versionText.data(), versionText.size());
  const bool phyVersion = Kind4VersionTakesPhy(versionText.c_str());
  const std::string name = FieldText(cdt.data() + kNameAt, kNameLength);

  uint8_t flashId[kKind4Sector] = {};
  if (!ReadFlashId(flashId, dev)) {
    LogMessage(LOG_ERROR, "Error:Get flash ID error.\n");
    return end(FW_UPDATE_READ);
  }
  int chips = 0;
  for (size_t i = 0; i < kChipSlots; ++i)
    if (SlotHoldsChip(flashId + i * kChipSlot)) ++chips;
  // Six bytes of the first slot become 12 hex digits, 0x2C 0xA4 giving "2CA4". Each snprintf
  // writes a terminator that the next one overwrites, and the last 4 characters stay zero. All 16
  // are compared with the entry's field.
  char flashText[kFlashIdTextLength] = {};
  for (int i = 0; i < 6; ++i) std::snprintf(flashText + 2 * i, 3, "%02X", flashId[i]);
  const int ce = cdt[kCeAt], ch = cdt[kChAt], vlun = cdt[kVLunAt];
  // The product is cut to 8 bits; 4 CE by 8 CH gives 32, the number of slots. VLun appears in the
  // log text but not in the test.
  const int total = static_cast<uint8_t>(ce * ch);
  if (total != chips) {
    LogMessage(LOG_ERROR,
               "Error:Chip total from id(%d) not equal chip total from flash param(CE:%d CH:%d "
               "VLun:%d, total:%d)",
               chips, ce, ch, vlun, total);
    return end(FW_UPDATE_READ);
  }

  // The first entry that passes all tests is taken. A nonzero flashIdOnly drops the chip-count
  // test but not the flash-ID test.
  const FwPackageEntry* entry = nullptr;
  for (uint32_t i = 0; i < entryCount && !entry; ++i) {
    const FwPackageEntry& e = entries[i];
    if (!SameText(e.modelCode, kEntryModel, kEntryModelLength)) continue;
    if (!SameText(e.flashId, flashText, kFlashIdTextLength)) continue;
    if (!flashIdOnly && e.chipTotal != chips) continue;
    const std::string names = Upper(FieldText(e.firmwareNames, sizeof e.firmwareNames));
    // The name may stand anywhere in the entry's list. An empty name would be found in every list,
    // so it is refused first.
    if (name.empty() || names.find(Upper(name)) == std::string::npos) continue;
    // An entry without code would report an update that sent nothing.
    if (e.images[0].length == 0) continue;
    // The count comes from the package, so it is capped before it indexes the version list.
    const uint32_t count = std::min<uint32_t>(e.versionCount, kFwPackageNarrowVersions);
    for (uint32_t v = 0; v < count && !entry; ++v)
      if (SameText(e.versions + v * kVersionLength, version, kVersionLength)) entry = &e;
  }
  const std::string callerRevision = revision ? FieldText(revision, kVersionLength) : "";
  if (!entry) {
    LogMessage(LOG_ERROR,
               "Error: %d update file can not update current fw(Current fname=%s ver=%s,"
               "fwRever=%s, flashid=%s, chip=%d).\n",
               FW_UPDATE_NO_ENTRY, name.c_str(), version, callerRevision.c_str(),
               FieldText(flashText, kFlashIdTextLength).c_str(), chips);
    return end(FW_UPDATE_NO_ENTRY);
  }

  // An older version or an entry without a PHY block skips this step without an error. A bad block
  // ends the update before any code is sent.
  if (entry->phyPresent && phyVersion) {
    const FwImageDescriptor& phy = entry->images[1];
    // The block checked must be the block sent: 512 bytes inside the package.
    const bool inside = phy.length >= kKind4Sector && phy.offset <= packageLength &&
                        packageLength - phy.offset >= kKind4Sector;
    if (!inside || !Kind4PhyBlockSound(package.get() + phy.offset, phy.length)) {
      LogMessage(LOG_ERROR, "Error:PHY Paramter from PKG is not right.\n");
      return end(FW_UPDATE_TRANSFER);
    }
    if (!WritePhyParam(package.get() + phy.offset, kKind4Sector, dev)) {
      LogMessage(LOG_ERROR, "Error:write PHY Paramter cmd error, errcode=%d.\n", LastError());
      return end(FW_UPDATE_TRANSFER);
    }
  }
  char padded[kVersionLength];
  // A null or empty revision becomes eight blanks, so it differs from any nonblank revision in the
  // entry and the information block is written.
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, callerRevision.data(), callerRevision.size());

  const FwImageDescriptor& code = entry->images[0];
  if (!UpdateFwCode(code.length, dev, package.get() + code.offset, window)) {
    LogMessage(LOG_ERROR, "Error:Update code %d error.\n", 0);
    return end(FW_UPDATE_TRANSFER);
  }
  if (!SameText(entry->revisionToSet, padded, kVersionLength)) {
    // Built from the table read before the update: table bytes 128 to 249 go to 0 to 121, 252 to
    // 267 go to 124 to 139, and the new revision takes 140 to 147. The rest stays zero.
    uint8_t block[kKind4Sector] = {};
    std::memcpy(block, cdt.data() + kInfoAt, kInfoFirstLength);
    std::memcpy(block + kInfoSecondInBlock, cdt.data() + kInfoSecondAt, kInfoSecondLength);
    std::memcpy(block + kRevisionInBlock, entry->revisionToSet, kVersionLength);
    if (!Send(dev, kWriteInfo, block, 1)) {
      LogMessage(LOG_ERROR, "Error:UpdateFwInfo error after update Fw, errcode=%d.\n", LastError());
      // The new code is already on the drive here, so this result differs from a failed transfer.
      return end(FW_UPDATE_REVISION);
    }
  }
  Report(window, 100);
  return end(0);
}
