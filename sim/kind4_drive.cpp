/*
 * Answers the vendor commands of a SATA drive through a firmware callback, with nullopt for those
 * it leaves to others. The host fetches a challenge, sends the response and is then authorized for
 * the tables, blocks and code pieces. Once the pieces are complete, Assemble joins them, and the
 * status polls that follow carry the update to its end, where the image's version and revision
 * take effect. The callback holds a weak pointer, so the caller must keep the returned model.
 */
#include "sim/kind4_drive.h"

#include <algorithm>
#include <cstring>

#include "sim/drive_commands.h"
#include "sim/tea.h"

namespace sim {
namespace {

constexpr char kMagic[] = "SIMK4FW1";
constexpr size_t kVersionAt = 308, kNameAt = 1040;

// The answer always has the length the host asked for, zero-filled or cut.
AtaResult Data(const uint8_t* bytes, size_t size, uint32_t wanted) {
  AtaResult r;
  r.dataIn.assign(bytes, bytes + size);
  r.dataIn.resize(wanted, 0);
  return r;
}

// The drive never answers: the host's time-out ends the command (vendor opcodes are judged by
// the request alone, not by ERR).
AtaResult NoAnswer() {
  AtaResult r = DriveCommands::Fail(kErrorAbort);
  r.timedOut = true;
  return r;
}

void PutText(uint8_t* at, size_t size, const std::string& text) {
  std::memset(at, 0, size);
  std::memcpy(at, text.data(), std::min(size, text.size()));
}

}  // namespace

std::vector<uint8_t> Kind4FirmwareImage(const std::string& version, const std::string& revision,
                                        size_t size) {
  // The 24 bytes are the magic, version and revision; the texts are padded with spaces, not zeros.
  std::vector<uint8_t> image(std::max<size_t>(size, 24));
  for (size_t i = 24; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 5 + (i >> 10));
  std::memcpy(image.data(), kMagic, 8);
  std::memset(&image[8], ' ', 16);
  std::memcpy(&image[8], version.data(), std::min<size_t>(8, version.size()));
  std::memcpy(&image[16], revision.data(), std::min<size_t>(8, revision.size()));
  return image;
}

std::shared_ptr<Kind4Drive> Kind4Drive::OnSata(const std::shared_ptr<SataDrive>& drive) {
  auto model = std::make_shared<Kind4Drive>();
  model->sata_ = drive.get();
  drive->vendor = model->vendor;
  std::weak_ptr<Kind4Drive> weak = model;
  model->vendor->firmware = [weak](const AtaCommand& c) -> std::optional<AtaResult> {
    if (auto m = weak.lock()) return m->OnCommand(c);
    return std::nullopt;
  };
  std::memcpy(&model->cdt[4088], "CONF", 4);
  for (size_t i = 128; i < 268; ++i) model->cdt[i] = static_cast<uint8_t>(i ^ 0x3C);
  return model;
}

void Kind4Drive::SetVersion(const std::string& version) { PutText(&cdt[kVersionAt], 8, version); }

void Kind4Drive::SetName(const std::string& name) { PutText(&cdt[kNameAt], 64, name); }

// An 8-character version fills its field with no terminator, so the length has to be bounded.
std::string Kind4Drive::Version() const {
  const char* p = reinterpret_cast<const char*>(&cdt[kVersionAt]);
  return std::string(p, strnlen(p, 8));
}

// Each chip takes 8 bytes: the ID in 0-5, its number from 1 in byte 6, and a zero. The third chip
// starts at 16 and has 3 at byte 22. Chips past 32 are ignored.
void Kind4Drive::SetChips(int chips, const std::array<uint8_t, 6>& id) {
  flashId.fill(0);
  for (int i = 0; i < chips && i < 32; ++i) {
    std::copy(id.begin(), id.end(), flashId.begin() + 8 * i);
    flashId[8 * i + 6] = static_cast<uint8_t>(i + 1);
  }
}

// Joins by index, not by order of arrival, then empties the map for the next update. Setting
// busyLeft_ starts the countdown in the status polls.
void Kind4Drive::Assemble() {
  assembled_.clear();
  for (uint32_t i = 0; i < pieceCount_; ++i) {
    const std::vector<uint8_t>& p = received_[i];
    assembled_.insert(assembled_.end(), p.begin(), p.end());
  }
  received_.clear();
  busyLeft_ = busyPolls;
}

std::optional<AtaResult> Kind4Drive::OnCommand(const AtaCommand& c) {
  if ((c.lba >> 32) != 0) return std::nullopt;  // the other vendor forms
  const uint8_t f = static_cast<uint8_t>(c.features);
  const bool write = c.command == 0xFD;
  // Tested before everything else, so a refused subcommand gets no answer even from an authorized
  // host.
  if (refusedFeatures && *refusedFeatures == f) {
    // A refused piece ends the update: the status then reports it failed.
    if (write && f == 0x8C) state_ = 3;
    return NoAnswer();
  }
  const uint32_t low = static_cast<uint32_t>(c.lba);
  if (!write && f == 0x76) {
    std::array<uint8_t, 512> s{};
    for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(0x91 + i * 3);
    for (size_t i = 0; i < 16; ++i) s[128 + i] = static_cast<uint8_t>(0x61 ^ (i * 17));
    // The expected response is the first 32 bytes enciphered under the key in the same sector. The
    // sector is fixed, so each request gives the same challenge.
    std::copy_n(s.begin(), 32, expected_.begin());
    TeaEncipher(expected_.data(), 32, &s[128]);
    return Data(s.data(), s.size(), c.dataInLength);
  }
  if (write && f == 0x77) {
    // The command succeeds either way; the host learns the outcome from byte 7 of the status. A
    // wrong response also takes back an earlier authorization.
    authorized = acceptsResponses && c.dataOut.size() >= 32 &&
                 std::equal(expected_.begin(), expected_.end(), c.dataOut.begin());
    return AtaResult{};
  }
  if (!write && f == 0xD0) {
    std::array<uint8_t, 512> s{};
    ++statusPolls;
    // With busyPolls = 2, the first two polls report 1, the third finishes the update and reports
    // 2 or 3, and later polls repeat that. With 0 the first poll finishes it.
    if (busyLeft_ > 0) {
      --busyLeft_;
      s[2] = 1;
    } else if (busyLeft_ == 0) {
      busyLeft_ = -1;
      state_ = finalError ? 3 : 2;
      // Only an image with a full header and the magic replaces the running one, its version and
      // its revision.
      if (!finalError && assembled_.size() >= 24 &&
          std::memcmp(assembled_.data(), kMagic, 8) == 0) {
        runningImage = assembled_;
        std::string version(reinterpret_cast<const char*>(&assembled_[8]), 8);
        PutText(&cdt[kVersionAt], 8, version);
        revision.assign(reinterpret_cast<const char*>(&assembled_[16]), 8);
        sata_->SetFirmware(revision);
        ++imagesTaken;
      }
      s[2] = state_;
    } else {
      s[2] = state_;
    }
    s[7] = authorized ? 1 : 0;
    s[51] = finalError;
    return Data(s.data(), s.size(), c.dataInLength);
  }
  // The challenge, response and status come above this line because they must work before
  // authorization; everything below needs it.
  if (!authorized) return NoAnswer();
  if (!write && f == 0xA0) return Data(cdt.data(), cdt.size(), c.dataInLength);
  if (!write && f == 0xB1) return Data(flashId.data(), flashId.size(), c.dataInLength);
  if (write && f == 0x97) {
    phyBlock = c.dataOut;
    return AtaResult{};
  }
  if (write && f == 0xAC) {
    infoBlock = c.dataOut;
    // 148 is where the last field used ends: 140 plus 8 revision characters. Bytes 0-121 go to
    // table 128-249 and 124-139 to 252-267, so table bytes 250-251 keep their values.
    if (c.dataOut.size() >= 148) {
      std::copy_n(c.dataOut.begin(), 122, cdt.begin() + 128);
      std::copy_n(c.dataOut.begin() + 124, 16, cdt.begin() + 252);
      revision.assign(reinterpret_cast<const char*>(&c.dataOut[140]), 8);
      sata_->SetFirmware(revision);
    }
    return AtaResult{};
  }
  if (write && f == 0x8C) {
    pieces.emplace_back(low, c.count);
    // An LBA value of 0x0302 is piece 2 of 3, counted from 0. A piece sent again replaces its
    // earlier copy and does not count twice.
    pieceCount_ = low >> 8;
    received_[low & 0xFF] = c.dataOut;
    // Polls report 1 from the first piece on, as no countdown runs until the last one has come.
    state_ = 1;
    if (received_.size() == pieceCount_) Assemble();
    return AtaResult{};
  }
  return std::nullopt;
}

}  // namespace sim
