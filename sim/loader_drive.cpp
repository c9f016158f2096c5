/*
 * Puts a vendor controller on top of a SataDrive: Attach hooks Take in front of the drive, and
 * Take either answers a command or returns nothing, which leaves it to the drive. The shared
 * `state` decides which model IDENTIFY reports and whether the loader opcodes are answered. A
 * run-mode request only parks the next state, and a later IDENTIFY applies it; a jump made in the
 * loader state then starts what program memory holds. State changes here go through ChangeState,
 * so the vendor sectors need a fresh enable after each one. PowerCycle stands apart from commands:
 * it consumes the assembled image and returns to normal operation.
 */
#include "sim/loader_drive.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/drive_commands.h"
#include "sim/node_flash.h"
#include "sim/tea.h"

namespace sim {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kSetFeatures = 0xEF;
constexpr uint8_t kVendorEnableFeature = 0xDA;
constexpr uint8_t kEnable = 0x41, kDisable = 0x46;
constexpr uint8_t kSectorRead = 0x86, kSectorWrite = 0x88;
constexpr uint8_t kLoaderRead = 0xFC, kLoaderWrite = 0xFD;

constexpr uint8_t kRequestAddress = 0xFF;
constexpr uint8_t kInfoSubcode = 0x51;
constexpr uint8_t kUnlockSubcode = 0x52;
constexpr uint8_t kJumpSubcode = 0x82;
constexpr uint8_t kRunModeSubcode = 0x83;
constexpr uint8_t kDeviceInfoSubcode = 0x33;
constexpr uint8_t kProgramArea = 1;
constexpr uint8_t kFirmwareArea = 0;

constexpr size_t kCipheredBytes = 64;
constexpr size_t kChallengeAt = 128;
constexpr size_t kChallengeBytes = 16;
constexpr size_t kUnlockedAt = 144;
constexpr size_t kEchoAt = 4;
constexpr size_t kFamilyAt = 8;

constexpr char kLoaderModel[] = "Generi Loader SATA Device";
constexpr char kImageMark[] = "SIMLDR";
constexpr size_t kImageMarkBytes = 6;
constexpr size_t kLoaderNameMax = 32;

// Loader features.
constexpr uint16_t kSubInfo = 0xF0, kNodeData = 0xF1, kFaa = 0xF2, kStatus = 0xF3, kResync = 0xF4;

// The kind's identity: the model code of its information sector, word 236 (bits 1:0 set for the
// kinds with an information sector) and where its firmware information lies in area 0.
struct KindRow {
  uint8_t kind;
  const char* modelCode;
  uint16_t word236;
  uint16_t word238;
  uint32_t firmwareInfoAt;
  const char* firmwareInfo;
  const char* model;
};
constexpr KindRow kKinds[] = {
    {7, "RV7716", 0x0002, 0x8000, 1296, "RV7716_SIM1.0.7_SIMFW7A7", "SIM SSD kind 7"},
    {8, "", 0x0004, 0x8000, 720, "MKSSD_SIM8.0.08                                      SIMFW8A8",
     "SIM SSD kind 8"},
    {9, "RV2731", 0x0001, 0x0000, 1296, "RV2731_SIM9.0.9_SIMFW9A9", "SIM SSD kind 9"},
};

// A kind without a row gets the kind 7 row, so callers can use the reference unchecked. The drive
// keeps the number it was given, though, so its own comparisons with 7 and 8 do not match for such
// a kind.
const KindRow& RowOf(uint8_t kind) {
  for (const KindRow& r : kKinds)
    if (r.kind == kind) return r;
  return kKinds[0];
}

AtaResult Abort() { return DriveCommands::Fail(kErrorAbort); }

}  // namespace

// `size` is a lower bound: the mark, the name and its terminator have to fit, so "Autodetect"
// takes at least 6 + 10 + 1 = 17 bytes.
std::vector<uint8_t> TestLoaderImage(const std::string& name, size_t size) {
  std::vector<uint8_t> image(std::max(size, kImageMarkBytes + name.size() + 1));
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xA0 + i * 3);
  std::memcpy(image.data(), kImageMark, kImageMarkBytes);
  std::memcpy(image.data() + kImageMarkBytes, name.data(), name.size());
  // Jump reads the name up to a zero byte; without this one it could run on into the filler.
  image[kImageMarkBytes + name.size()] = 0;
  return image;
}

std::shared_ptr<LoaderDrive> LoaderDrive::Attach(const std::shared_ptr<SataDrive>& drive,
                                                 uint8_t kind) {
  std::shared_ptr<LoaderDrive> controller(new LoaderDrive(*drive, kind));
  drive->vendorSectors = controller->sectors;
  // The lambda's shared pointer is what gives the drive its hold on the controller. The controller
  // has only a plain reference back, so there is no ownership cycle, but a caller that keeps the
  // controller must not use it after the drive is gone.
  drive->preempt = [controller](const AtaCommand& c) { return controller->Take(c); };
  return controller;
}

LoaderDrive::LoaderDrive(SataDrive& drive, uint8_t k) : kind(k), drive_(drive) {
  const KindRow& row = RowOf(kind);
  drive_.SetModel(row.model);
  drive_.identify[236] = row.word236;
  drive_.identify[238] = row.word238;
  std::memcpy(info.data(), row.modelCode, std::strlen(row.modelCode));
  // Fixed bytes 0x31, 0x38 and so on up to 0x9A, so the right unlock response depends only on the
  // model key as long as a test leaves the challenge alone.
  for (size_t i = 0; i < kChallengeBytes; ++i)
    info[kChallengeAt + i] = static_cast<uint8_t>(0x31 + 7 * i);
  for (size_t i = 0; i < modelKey.size(); ++i) modelKey[i] = static_cast<uint8_t>(0x10 + i);
  SetFirmwareInformation(row.firmwareInfo);
  // DOWNLOAD MICROCODE with offsets.
  drive_.identify[83] |= 0x0001;
  drive_.identify[86] |= 0x0001;
  drive_.identify[119] |= 0x0010;
  drive_.identify[120] |= 0x0010;
}

// Read back from area 0 instead of being kept separately, so a block that PowerCycle stored shows
// up here as well.
std::vector<uint8_t> LoaderDrive::FirmwareInformation() const {
  return sectors->Memory(kFirmwareArea, RowOf(kind).firmwareInfoAt, 64);
}

bool LoaderDrive::PowerCycle() {
  std::vector<uint8_t> image = drive_.microcodeImage;
  // The image is consumed even if it proves unsound. Another cycle without a new download then
  // returns false and touches neither counter.
  drive_.microcodeImage.clear();
  ChangeState(ControllerState::Normal);
  pendingState.reset();
  runningLoader.clear();
  if (image.empty()) return false;
  constexpr size_t kLengthAt = 4096, kStampAt = 4238, kStampBytes = 8;
  constexpr size_t kScrambledAt = 128 * 1024, kScrambledWords = 512;
  // An image shorter than 4100 bytes has no complete length field; the 0 used instead fails the
  // next test.
  const uint32_t length = image.size() >= kLengthAt + 4 ? GetLe32(&image[kLengthAt]) : 0;
  // The lower limit, 4238 + 8 = 4246, keeps the revision stamp inside the image. The buffer may be
  // longer than the stated length; the excess is cut off below.
  bool sound = length >= kStampAt + kStampBytes && length <= image.size();
  if (sound) {
    uint8_t sum = 0;
    // With a length of 4246 this adds bytes 0 to 4243; byte 4244 is left out and byte 4245 has to
    // balance the sum. A sum of 0xF0 needs a last byte of 0x10. The sum covers the image as
    // downloaded, so it must be checked before unscrambling.
    for (uint32_t i = 0; i + 2 < length; ++i) sum = static_cast<uint8_t>(sum + image[i]);
    sound = static_cast<uint8_t>(sum + image[length - 1]) == 0;
  }
  if (sound && kind == 7) {
    // The scrambled words end at 131072 + 4 * 512 = 133120, the least length a kind 7 image can
    // have.
    sound = length >= kScrambledAt + 4 * kScrambledWords;
    if (sound) {
      const uint32_t seed = GetLe32(&image[scrambleSeedAt]);
      // The shifts work on 32 bits and drop what leaves the word. With the default shifts and
      // constant, seed 1 gives 0x20 ^ 0 ^ 0x800 ^ 0x5A17C3E9 = 0x5A17CBC9.
      const uint32_t mask = (seed << scrambleShifts[0]) ^ (seed >> scrambleShifts[1]) ^
                            (seed << scrambleShifts[2]) ^ scrambleConstant;
      uint8_t* w = &image[kScrambledAt];
      // The first word has no predecessor and is undone with the seed alone, not the mask.
      PutLe32(w, GetLe32(w) ^ seed);
      // Each word needs the word before it in plain form, so the loop has to run upwards;
      // backwards it would mix in words that are still scrambled.
      for (size_t i = 1; i < kScrambledWords; ++i)
        PutLe32(w + 4 * i, GetLe32(w + 4 * i) ^ mask ^ GetLe32(w + 4 * (i - 1)));
    }
  }
  // A rejected image leaves heldImage, area 0 and the reported revision as they were, although the
  // state has already gone back to normal.
  if (!sound) {
    ++imagesRejected;
    return false;
  }
  image.resize(length);
  // Both offsets are 4096 plus the row's firmwareInfoAt: 4096 + 720 = 4816 for kind 8 and 4096 +
  // 1296 = 5392 otherwise. Change them together. An image too short to hold the block is still
  // taken, and area 0 keeps its old text.
  const size_t blockAt = kind == 8 ? 4816 : 5392;
  if (image.size() >= blockAt + 64)
    sectors->SetMemory(kFirmwareArea, RowOf(kind).firmwareInfoAt,
                       std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(blockAt),
                                            image.begin() + static_cast<ptrdiff_t>(blockAt + 64)));
  // The stamp goes in low byte first: bytes 4238 and 4239 become the low and high half of word 23.
  for (size_t i = 0; i < kStampBytes / 2; ++i)
    drive_.identify[23 + i] =
        static_cast<uint16_t>(image[kStampAt + 2 * i] | image[kStampAt + 2 * i + 1] << 8);
  heldImage = std::move(image);
  ++imagesTaken;
  return true;
}

bool LoaderDrive::Unlocked() const { return GetLe32(&info[kUnlockedAt]) == 1; }

std::array<uint8_t, 512> LoaderDrive::InfoAsSent() const {
  // Working on a copy keeps `info` plain, so each call enciphers it afresh under the current key.
  std::array<uint8_t, 512> sent = info;
  TeaEncipher(sent.data(), kCipheredBytes, modelKey.data());
  return sent;
}

// Text beyond 64 bytes is cut and shorter text is padded with zeros, so nothing of an earlier
// block remains.
void LoaderDrive::SetFirmwareInformation(const std::string& text) {
  std::vector<uint8_t> block(64, 0);
  std::copy_n(text.begin(), std::min(text.size(), block.size()), block.begin());
  sectors->SetMemory(kFirmwareArea, RowOf(kind).firmwareInfoAt, block);
}

void LoaderDrive::Refuse(uint8_t command, uint32_t skip, uint32_t times) {
  refusals_.push_back({command, skip, times});
}

std::optional<AtaResult> LoaderDrive::Take(const AtaCommand& c) {
  // Entries are tried in the order they were added. Refuse(0xEC, 2, 1) lets two IDENTIFY commands
  // pass, aborts the third and is then spent. A command that uses up a skip goes on to the later
  // entries, while one that is aborted never reaches them.
  for (Refusal& r : refusals_) {
    if (r.command != c.command || r.times == 0) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    --r.times;
    return Abort();
  }
  // An empty name in the running state means the jump found no loader, so everything aborts,
  // IDENTIFY included.
  if (state == ControllerState::Running && runningLoader.empty()) return Abort();
  switch (c.command) {
    case kIdentify:
      return Identify(c);
    case kSetFeatures:
      if ((c.features & 0xFF) != kVendorEnableFeature) return std::nullopt;
      return SetFeatures(c);
    case kSectorRead:
    case kSectorWrite:
      return VendorSector(c);
    case kLoaderRead:
    case kLoaderWrite:
      // Without a running loader these opcodes mean nothing to the controller and are left to the
      // drive.
      if (state != ControllerState::Running) return std::nullopt;
      return LoaderOpcode(c);
  }
  return std::nullopt;
}

void LoaderDrive::ChangeState(ControllerState next) {
  state = next;
  vendorEnabled = false;
}

AtaResult LoaderDrive::Identify(const AtaCommand& c) {
  if (c.phase != DataPhase::In || c.dataInLength != kSector) return Abort();
  if (pendingState) {
    // With pollsBeforeChange at 2, two IDENTIFY commands still report the old state and the third
    // applies the change and already reports the new one. A malformed IDENTIFY was aborted above
    // and does not count.
    if (pollsBeforeChange > 0) {
      --pollsBeforeChange;
    } else {
      ChangeState(*pendingState);
      pendingState.reset();
    }
  }
  // The drive's own page, with the model text of the state.
  const std::array<uint16_t, 256> own = drive_.identify;
  if (state == ControllerState::Loader) drive_.SetModel(kLoaderModel);
  if (state == ControllerState::Gdp) drive_.SetModel(gdpModel);
  const std::array<uint8_t, 512> page = drive_.IdentifyBytes();
  // SetModel writes into the drive's own words, so they are put back; otherwise the loader or GDP
  // model would outlast its state.
  drive_.identify = own;
  AtaResult r;
  r.dataIn.assign(page.begin(), page.end());
  return r;
}

AtaResult LoaderDrive::SetFeatures(const AtaCommand& c) {
  if (c.phase != DataPhase::None) return Abort();
  switch (c.count & 0xFF) {
    case kEnable:
      vendorEnabled = true;
      ++enables;
      return AtaResult{};
    case kDisable:
      vendorEnabled = false;
      return AtaResult{};
  }
  return Abort();
}

AtaResult LoaderDrive::VendorSector(const AtaCommand& c) {
  if (!vendorEnabled) return Abort();
  const std::array<uint8_t, 512> sent = InfoAsSent();
  // Refreshed before each command, so a read of 0x51 carries the current unlocked word and key.
  sectors->answers[kInfoSubcode].assign(sent.begin(), sent.end());
  const size_t before = sectors->requests.size();
  AtaResult r = sectors->ExecuteAta(c);
  if (r.status & 0x01) return r;
  const uint8_t address = static_cast<uint8_t>(c.lba);
  // Comparing with the earlier request count makes sure the newest entry came from this command;
  // otherwise an old request could be acted on twice.
  if (address == kRequestAddress && sectors->requests.size() > before &&
      sectors->requests.back().marked) {
    const VendorSectorRequest& request = sectors->requests.back();
    if (request.subcode == kRunModeSubcode) {
      const uint8_t mode = request.sector[3];
      // An unknown mode is recorded too, but leaves any pending change as it was.
      runModes.push_back(mode);
      if (mode == 1 || mode == 3)
        pendingState = ControllerState::Loader;
      else if (mode == 2)
        pendingState = ControllerState::Gdp;
      else if (mode == 0)
        pendingState = ControllerState::Normal;
    } else if (request.subcode == kJumpSubcode) {
      Jump();
    } else if (request.subcode == kDeviceInfoSubcode) {
      // The device information's revision (bytes 20-27, as IDENTIFY carries it) is the one the
      // drive reports from now on.
      for (size_t i = 0; i < 4; ++i)
        drive_.identify[23 + i] = static_cast<uint16_t>(sectors->deviceInfo[20 + 2 * i] |
                                                        sectors->deviceInfo[21 + 2 * i] << 8);
    }
  } else if (address == kUnlockSubcode && c.command == kSectorWrite) {
    responses.push_back(c.dataOut);
    std::array<uint8_t, kChallengeBytes> expected;
    std::copy_n(info.begin() + kChallengeAt, kChallengeBytes, expected.begin());
    TeaEncipher(expected.data(), expected.size(), modelKey.data());
    // A response under 16 bytes is refused without being compared. The verdict goes into `info`,
    // where the host finds it by reading 0x51 again.
    const bool right = c.dataOut.size() >= kChallengeBytes &&
                       std::equal(expected.begin(), expected.end(), c.dataOut.begin());
    PutLe32(&info[kUnlockedAt], right && acceptsResponses ? 1u : refusedValue);
  }
  return r;
}

void LoaderDrive::Jump() {
  if (state != ControllerState::Loader) return;  // only the loader state runs program memory
  // Reads 6 + 32 = 38 bytes, so a longer loader name is cut at 32 characters.
  const std::vector<uint8_t> head =
      sectors->Memory(kProgramArea, 0, static_cast<uint32_t>(kImageMarkBytes + kLoaderNameMax));
  runningLoader.clear();
  // Without the mark the name stays empty but the state still becomes Running, the combination on
  // which Take aborts everything.
  if (std::equal(head.begin(), head.begin() + kImageMarkBytes, kImageMark)) {
    for (size_t i = kImageMarkBytes; i < head.size() && head[i] != 0; ++i)
      runningLoader += static_cast<char>(head[i]);
  }
  // Both counters restart here, so the keys of driftAt and failedCommands count from the latest
  // jump.
  count = 0;
  commandsReceived = 0;
  ChangeState(ControllerState::Running);
}

AtaResult LoaderDrive::LoaderOpcode(const AtaCommand& c) {
  const bool read = c.command == kLoaderRead;
  if (c.phase != (read ? DataPhase::In : DataPhase::Out)) return Abort();
  const uint32_t bytes = read ? c.dataInLength : static_cast<uint32_t>(c.dataOut.size());
  LoaderCommand record{c.command, c.features, c.lba, bytes, 0, false, c.dataOut};
  const uint16_t features = c.features & 0xFF;
  AtaResult r;
  // A lost resynchronisation still succeeds and echoes the unchanged count, so the host can notice
  // it only by comparing the echo.
  if (features == kResync && read) {
    // Not counted: the loader takes the host's count, unless the resynchronisation is lost.
    if (lostResyncs > 0)
      --lostResyncs;
    else
      count = static_cast<uint32_t>(c.lba);
    r.dataIn.assign(bytes, 0);
    if (bytes >= kEchoAt + 4) PutLe32(&r.dataIn[kEchoAt], count);
    record.countAfter = count;
    loaderCommands.push_back(record);
    return r;
  }
  ++commandsReceived;
  ++count;
  // Keyed by commands received, not by the count, so one drift does not move the place of the
  // next. A negative drift wraps modulo 2^32: adding -1 as 0xFFFFFFFF lowers the count by one.
  if (auto drift = driftAt.find(commandsReceived); drift != driftAt.end())
    count += static_cast<uint32_t>(drift->second);
  record.countAfter = count;
  const bool known =
      features == kSubInfo || features == kNodeData || features == kFaa || features == kStatus;
  // Checked after counting, so an aborted command still advances both counters. Of the write
  // opcodes only the 0xF2 request is accepted.
  if (failedCommands.count(commandsReceived) || !known || (!read && features != kFaa)) {
    record.failed = true;
    loaderCommands.push_back(record);
    return Abort();
  }
  loaderCommands.push_back(record);
  if (!read) {
    // Kept for the 0xF2 reads that follow, until another request replaces it.
    faaRequest = c.dataOut;
    return r;
  }
  std::vector<uint8_t>& a = r.dataIn;
  a.assign(bytes, 0);
  if (flash && features != kStatus) {
    if (!flash->Answer(features, c.lba, faaRequest, bytes, a)) {
      // The command was journaled as good before the flash was asked, so the entry is corrected
      // afterwards.
      loaderCommands.back().failed = true;
      return Abort();
    }
    if (a.size() >= kEchoAt + 4) PutLe32(&a[kEchoAt], count + static_cast<uint32_t>(echoOffset));
    return r;
  }
  switch (features) {
    case kSubInfo:
      for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x51 + i);
      break;
    case kNodeData:
      for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(c.lba + i * 5);
      if (a.size() >= 4) PutLe32(a.data(), static_cast<uint32_t>(c.lba));
      break;
    case kFaa:
      // The answer carries the request back after the echo.
      for (size_t i = kFamilyAt; i < a.size() && i - kFamilyAt < faaRequest.size(); ++i)
        a[i] = faaRequest[i - kFamilyAt];
      break;
    case kStatus:
      a[0] = sourceStatus;
      std::copy_n(familyName.begin(), std::min(familyName.size(), a.size() - kFamilyAt - 1),
                  a.begin() + kFamilyAt);
      break;
  }
  // Written last because the patterns above also fill bytes 4 to 7. The offset falsifies only the
  // answer; `count` itself stays right.
  if (a.size() >= kEchoAt + 4) PutLe32(&a[kEchoAt], count + static_cast<uint32_t>(echoOffset));
  return r;
}

}  // namespace sim
