/*
 * Plays the firmware of a simulated drive: it watches what the host sends and decides when sent
 * code becomes the running firmware. OnSata and OnNvme hook the model into the vendor personality
 * and the controller, and both command handlers call Sync first, so new pieces, revision blocks
 * and activations count before a reply is built. Code bytes gather in stream_ until FinishStream
 * passes them to TakeCode, which sorts them by update type and lets TakeImage check a main image.
 * The outcome stays in status_ for the next status read.
 */
#include "sim/maker_drive.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/drive_commands.h"

namespace sim {
namespace {

constexpr char kImageMagic[] = "SIMMKFW1";
// Magic at 0, model at 8, version at 16, revision at 24 and the length in bytes 32-35 use 36 of
// these 40 bytes.
constexpr size_t kImageHeader = 40;
constexpr size_t kImageLengthAt = 32;
constexpr uint16_t kExchange = 0x0050;
constexpr uint16_t kCodeWriteNvme = 0x00C1;
constexpr uint32_t kCodeWriteSelector = 0x80000088;
constexpr uint16_t kPrivateArea = 0x00A3;
constexpr uint16_t kSpiCode = 0x00D2;
constexpr uint8_t kSubFlashId = 0x01;
constexpr uint8_t kSubReadAu = 0x03;
constexpr uint8_t kSubFlashParam = 0x05;
constexpr uint8_t kSubUpdateStatus = 0x23;
constexpr uint8_t kTypeSpi = 2;
constexpr uint32_t kStatusImageRefused = 0xA5E1;
constexpr uint16_t kNvmeInternalError = 0x0006;
// The revision sits at byte 212, inside the 132-byte block that starts at 192, so a revision block
// from the host replaces it too.
constexpr size_t kVersionAt = 11, kSvnAt = 19, kRevisionAt = 192 + 20, kNameAt = 400;
constexpr size_t kRevisionBlockAt = 192, kRevisionBlockSize = 132;

// Text longer than the field is cut, and a full field has no terminator, so readers must go by the
// size.
void PutField(uint8_t* at, size_t size, const std::string& text, char pad) {
  std::memset(at, pad, size);
  std::memcpy(at, text.data(), std::min(size, text.size()));
}

std::string Field(const uint8_t* at, size_t size) {
  return std::string(reinterpret_cast<const char*>(at), size);
}

// Blanks and zeros both go, so a model padded with zeros in an image equals the same model padded
// with blanks in the information sector.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// A faulted command: the drive never answers it, so the host's time-out ends it (over native
// pass-through and SAT the vendor opcodes are judged by the request alone, not by ERR).
AtaResult NoAnswer() {
  AtaResult r = DriveCommands::Fail(kErrorAbort);
  r.timedOut = true;
  return r;
}

}  // namespace

std::vector<uint8_t> MakerFirmwareImage(const std::string& model, const std::string& version,
                                        const std::string& revision, size_t size) {
  std::vector<uint8_t> image(std::max(size, kImageHeader));
  // The filler depends on the offset: bytes 256 apart differ by one, so a piece put in the wrong
  // sector changes the content.
  for (size_t i = kImageHeader; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  std::memcpy(image.data(), kImageMagic, 8);
  PutField(&image[8], 8, model, '\0');
  PutField(&image[16], 8, version, ' ');
  PutField(&image[24], 8, revision, ' ');
  // The length counts the header as well; TakeImage refuses a length below 40 or above the bytes
  // it was given.
  PutLe32(&image[kImageLengthAt], static_cast<uint32_t>(image.size()));
  return image;
}

std::shared_ptr<MakerDrive> MakerDrive::OnSata(const std::shared_ptr<SataDrive>& drive) {
  auto model = std::make_shared<MakerDrive>();
  model->kind_ = 1;
  // A plain pointer that does not keep the drive alive: the drive must outlive every use of the
  // model.
  model->sata_ = drive.get();
  drive->vendor = model->vendor;
  // "FW MODE" with its terminator at byte 472, in the identify page's byte order.
  const char mode[8] = "FW MODE";
  // The first character of each pair goes in the low byte: 'F' (0x46) and 'W' (0x57) make word 236
  // equal to 0x5746.
  for (int i = 0; i < 4; ++i)
    drive->identify[236 + i] = static_cast<uint16_t>(static_cast<uint8_t>(mode[2 * i]) |
                                                     (static_cast<uint8_t>(mode[2 * i + 1]) << 8));
  // The model owns the personality and the personality holds this hook, so a shared pointer here
  // would form a cycle and keep the model alive forever. Once the caller drops the model, the hook
  // returns nothing.
  std::weak_ptr<MakerDrive> weak = model;
  model->vendor->firmware = [weak](const AtaCommand& c) -> std::optional<AtaResult> {
    if (auto m = weak.lock()) return m->OnVendorCommand(c);
    return std::nullopt;
  };
  // Counting starts from the drive's present state, so updates made before the model was attached
  // are not taken in by the first Sync.
  model->sataActivationsSeen_ = drive->activations;
  model->microcodeSeen_ = drive->microcodeCommands.size();
  for (int i = 0; i < 16; ++i) model->vendor->info[128 + i] = static_cast<uint8_t>(0x5A ^ i);
  return model;
}

std::shared_ptr<MakerDrive> MakerDrive::OnNvme(const std::shared_ptr<NvmeController>& nvme,
                                               uint8_t kind) {
  auto model = std::make_shared<MakerDrive>();
  model->kind_ = kind;
  model->nvme_ = nvme.get();
  std::weak_ptr<MakerDrive> weak = model;
  model->vendor->firmware = [weak](const AtaCommand& c) -> std::optional<AtaResult> {
    if (auto m = weak.lock()) return m->OnVendorCommand(c);
    return std::nullopt;
  };
  nvme->vendorHandler = [weak](const NvmeVendorCommand& c) -> std::optional<NvmeCompletionResult> {
    if (auto m = weak.lock()) return m->OnNvmeCommand(c);
    return std::nullopt;
  };
  // Commits already on record are skipped in the same way as earlier activations on SATA.
  model->commitsSeen_ = nvme->commits.size();
  for (int i = 0; i < 16; ++i) model->vendor->info[128 + i] = static_cast<uint8_t>(0x5A ^ i);
  return model;
}

// The field is 11 bytes wide, but TakeImage compares just the first 8, so a longer code does not
// match by its tail.
void MakerDrive::SetModel(const std::string& code) {
  // Blanks up to the version keep the leading text running into it.
  PutField(&vendor->info[0], kVersionAt, code, ' ');
}

void MakerDrive::SetVersion(const std::string& version) {
  PutField(&vendor->info[kVersionAt], 8, version, ' ');
}

void MakerDrive::SetSvnText(const std::string& text) {
  PutField(&vendor->info[kSvnAt], 32, text, '\0');
}

void MakerDrive::SetRevision(const std::string& revision) {
  PutField(&vendor->info[kRevisionAt], 8, revision, ' ');
  ShowRevision(revision);
}

void MakerDrive::SetName(const std::string& name) {
  PutField(&vendor->info[kNameAt], 32, name, '\0');
}

// Sync brings in finished updates first. Pieces of a stream that is still open do not show yet: a
// status read, an SPI read-back or a piece of another type has to close it.
std::string MakerDrive::Version() {
  Sync();
  return Field(&vendor->info[kVersionAt], 8);
}

std::string MakerDrive::Revision() {
  Sync();
  return Field(&vendor->info[kRevisionAt], 8);
}

void MakerDrive::SetChips(int chips, const std::array<uint8_t, 6>& id) {
  flashId.fill(0);
  for (int i = 0; i < chips && i < 16; ++i) {
    // Each chip has a 16-byte slot with its ID in bytes 0-5 and its number, from 1, in byte 6: the
    // second chip starts at 16 and byte 22 holds 2. Chips past the sixteenth are dropped.
    std::copy(id.begin(), id.end(), flashId.begin() + 16 * i);
    flashId[16 * i + 6] = static_cast<uint8_t>(i + 1);
  }
}

void MakerDrive::ShowRevision(const std::string& revision) {
  if (sata_) sata_->SetFirmware(Trimmed(revision));
  // Slots are numbered from 1 but stored from 0; the clamp turns an active slot of 0 into slot 1
  // rather than index -1.
  if (nvme_) nvme_->slots[std::clamp<int>(nvme_->activeSlot, 1, 7) - 1].revision = revision;
}

// Each matching command advances the rule's own count: with skip 1 and times 2, the first passes,
// the second and third fail and the fourth passes. A rule that fires ends the search, so later
// rules do not count that command. The subcode matters for exchanges alone.
bool MakerDrive::Faulted(uint16_t code, uint8_t subcode) {
  for (MakerFault& f : faults) {
    if (f.code != code || (code == kExchange && f.subcode != subcode)) continue;
    const uint32_t n = f.seen++;
    // Subtracting after the first test keeps a large skip plus times from overflowing.
    if (n >= f.skip && n - f.skip < f.times) return true;
  }
  return false;
}

// Every check comes before the first change, so a refused image leaves the running firmware,
// version and revision as they were.
bool MakerDrive::TakeImage(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kImageHeader || std::memcmp(bytes.data(), kImageMagic, 8) != 0) return false;
  // An image for another model is refused.
  if (Trimmed(Field(&bytes[8], 8)) != Trimmed(Field(&vendor->info[0], 8))) return false;
  const uint32_t length = GetLe32(&bytes[kImageLengthAt]);
  if (length < kImageHeader || length > bytes.size()) return false;
  // Bytes past the stated length are dropped: a 1000-byte image that arrived in two 512-byte
  // sectors is kept as 1000 bytes, not 1024.
  runningImage.assign(bytes.begin(), bytes.begin() + length);
  SetVersion(Field(&bytes[16], 8));
  const std::string revision = Field(&bytes[24], 8);
  PutField(&vendor->info[kRevisionAt], 8, revision, ' ');
  ShowRevision(revision);
  ++imagesTaken;
  return true;
}

void MakerDrive::TakeCode(uint8_t type, const std::vector<uint8_t>& bytes) {
  const bool image = bytes.size() >= 8 && std::memcmp(bytes.data(), kImageMagic, 8) == 0;
  // Kinds 1 and 2 take the main firmware as update type 1; kind 6 tells it by its header.
  const bool mainType = kind_ != 6 && type == 1;
  // The magic wins over the update type. Type 1 on kinds 1 and 2 goes to TakeImage even without
  // the magic, so that it is refused with an error status instead of being stored as other code.
  if (image || mainType) {
    status_ = TakeImage(bytes) ? 0 : kStatusImageRefused;
  } else if (type == kTypeSpi) {
    spiCode = bytes;
    status_ = 0;
  } else {
    otherCode = bytes;
    status_ = 0;
  }
}

// Does nothing when no stream is open, so a repeated status read keeps the last status instead of
// judging an empty image.
void MakerDrive::FinishStream() {
  if (!streamOpen_) return;
  streamOpen_ = false;
  TakeCode(streamType_, stream_);
  stream_.clear();
}

// Safe to call repeatedly: each source has a counter or a copy of what was last seen, and just the
// difference is processed.
void MakerDrive::Sync() {
  // Code pieces of the exchange, each appended to the stream of its update type.
  size_t offset = 0;
  // Pieces record their length but not their place, so the walk starts at the first one to rebuild
  // the offset. With pieces of 512, 512 and 1024 bytes and two seen, the third is copied from
  // offset 1024.
  for (size_t i = 0; i < vendor->codePieces.size(); ++i) {
    const CodePiece& p = vendor->codePieces[i];
    if (i >= piecesSeen_) {
      // A change of type ends the earlier stream; pieces of the same type keep joining it until
      // something else closes it.
      if (streamOpen_ && streamType_ != p.first) FinishStream();
      if (!streamOpen_) {
        streamOpen_ = true;
        streamType_ = p.first;
      }
      stream_.insert(stream_.end(), vendor->codeImage.begin() + static_cast<ptrdiff_t>(offset),
                     vendor->codeImage.begin() + static_cast<ptrdiff_t>(offset + p.bytes));
    }
    offset += p.bytes;
  }
  piecesSeen_ = vendor->codePieces.size();
  // A revision block written with code 0x00C3.
  if (!vendor->firmwareRevision.empty() && vendor->firmwareRevision != revisionSeen_) {
    // Remembered even when the block is not kept, so a dropped write is not applied by a later
    // Sync if keepsRevision is turned on again.
    revisionSeen_ = vendor->firmwareRevision;
    if (keepsRevision) {
      std::copy_n(revisionSeen_.begin(), std::min(kRevisionBlockSize, revisionSeen_.size()),
                  vendor->info.begin() + kRevisionBlockAt);
      ShowRevision(Field(&vendor->info[kRevisionAt], 8));
    }
  }
  // Microcode the SATA drive activated, images the NVMe controller committed.
  // In its update mode the kind-1 firmware takes microcode as soon as a whole image has
  // arrived (DOWNLOAD MICROCODE with offsets saves it for immediate use); an activation does too.
  if (sata_ && (sata_->activations != sataActivationsSeen_ ||
                sata_->microcodeCommands.size() != microcodeSeen_)) {
    // Must be worked out before the next line moves the counter, or the activation would be lost.
    const bool activated = sata_->activations != sataActivationsSeen_;
    sataActivationsSeen_ = sata_->activations;
    microcodeSeen_ = sata_->microcodeCommands.size();
    if (activated) {
      TakeImage(sata_->activeMicrocode);
    } else {
      // While the image is incomplete, TakeImage refuses it by its length, and the next microcode
      // command brings another try.
      TakeImage(sata_->microcodeImage);
    }
  }
  if (nvme_) {
    for (size_t i = commitsSeen_; i < nvme_->commits.size(); ++i) {
      const FirmwareCommitRecord& r = nvme_->commits[i];
      if (r.status != nvme_status::kSuccess && r.status != nvme_status::kActivationNeedsReset)
        continue;
      int slot = r.slot;
      // Slot 0 in a commit names no slot, so the pending slot is used, or the active one if none
      // is pending.
      if (slot == 0) slot = nvme_->pendingSlot != 0 ? nvme_->pendingSlot : nvme_->activeSlot;
      if (slot >= 1 && slot <= 7) TakeImage(nvme_->slots[slot - 1].image);
    }
    commitsSeen_ = nvme_->commits.size();
  }
}

// Prepares answers in the personality and returns nothing, which leaves the reply to it; a result
// comes back just for a faulted command.
std::optional<AtaResult> MakerDrive::OnVendorCommand(const AtaCommand& c) {
  Sync();
  const uint16_t code = static_cast<uint16_t>((c.lba >> 32) & 0xFFFF);
  const bool write = c.command == 0xFD;
  if (code == kExchange && write) {
    // An exchange is faulted on its write half, where the subcode is the first data byte.
    if (!c.dataOut.empty() && Faulted(kExchange, c.dataOut[0])) return NoAnswer();
    return std::nullopt;
  }
  if (code == kExchange) {
    if (vendor->exchanges.empty() || vendor->exchanges.back().readSectors != 0) return std::nullopt;
    const VendorExchange& x = vendor->exchanges.back();
    switch (x.subcode) {
      case kSubFlashId:
        vendor->answers[kSubFlashId].assign(flashId.begin(), flashId.end());
        break;
      case kSubFlashParam:
        vendor->answers[kSubFlashParam].assign(flashParam.begin(), flashParam.end());
        break;
      case kSubUpdateStatus: {
        // Asking for the status is what ends an update sent in pieces: without this the last
        // stream would stay open and the status would be that of the update before.
        FinishStream();
        std::vector<uint8_t> s(512, 0);
        // A forced status replaces the reported word alone; the code has already been taken by
        // now.
        PutLe32(s.data(), forcedStatus != 0 ? forcedStatus : status_);
        vendor->answers[kSubUpdateStatus] = s;
        break;
      }
      case kSubReadAu: {
        // The 16-byte parameter ends with 1, 1, 1 at header bytes 14-16, the 12-byte one at
        // 12-14 with a 32-bit index in place of the 16-bit one.
        const bool wide = x.header[16] == 1;
        const uint16_t block = GetLe16(&x.header[6]);
        const uint32_t index = wide ? GetLe32(&x.header[8]) : GetLe16(&x.header[8]);
        std::vector<uint8_t> answer;
        if (block == privateBlockNumber) {
          // The answer runs from the chosen unit to the end of the block: index 2 with units of
          // 4096 bytes starts at 8192. An index past the end, or another block number, gives an
          // empty answer.
          const size_t from = static_cast<size_t>(index) * auBytes;
          if (from < privateBlock.size())
            answer.assign(privateBlock.begin() + static_cast<ptrdiff_t>(from), privateBlock.end());
        }
        vendor->answers[kSubReadAu] = answer;
        break;
      }
      default:
        break;
    }
    return std::nullopt;
  }
  if (Faulted(code, 0)) return NoAnswer();
  if (!write && code == kSpiCode) {
    // Closes the stream so that SPI code just sent is already in spiCode when it is read back.
    FinishStream();
    std::vector<uint8_t> back = spiCode;
    // Changes the copy, so the stored code stays as the host sent it.
    if (spiReadsBackWrong && !back.empty()) back[0] ^= 0xFF;
    vendor->directReads[kSpiCode] = back;
  }
  if (!write && code == kPrivateArea) vendor->directReads[kPrivateArea] = privateArea;
  return std::nullopt;
}

std::optional<NvmeCompletionResult> MakerDrive::OnNvmeCommand(const NvmeVendorCommand& c) {
  Sync();
  NvmeCompletionResult failed;
  failed.status = kNvmeInternalError;
  if (c.opcode == 0xC1 && c.cdw12 == kCodeWriteSelector) {
    if (Faulted(kCodeWriteNvme, 0)) return failed;
    // CDW10 counts 32-bit words; the limit keeps the copy below within the data that came along.
    const size_t bytes = std::min<size_t>(static_cast<size_t>(c.cdw10) * 4, c.data.size());
    // CDW13 holds the type in bits 16-18, the offset in 512-byte units in bits 0-15 and the
    // last-piece mark in bit 31: 0x80010008 is type 1, offset 4096, last.
    const uint8_t type = static_cast<uint8_t>((c.cdw13 >> 16) & 7);
    const size_t offset = static_cast<size_t>(c.cdw13 & 0xFFFF) * 512;
    const bool last = (c.cdw13 >> 31) != 0;
    // Offset 0 starts a new image, so that piece must come first; what was gathered before is
    // handed on as it stands.
    if (!streamOpen_ || streamType_ != type || offset == 0) {
      FinishStream();
      streamOpen_ = true;
      streamType_ = type;
    }
    // Pieces are placed by offset, and a gap reads as zeros until its piece arrives.
    if (stream_.size() < offset + bytes) stream_.resize(offset + bytes, 0);
    std::copy_n(c.data.begin(), bytes, stream_.begin() + static_cast<ptrdiff_t>(offset));
    if (last) FinishStream();
    return NvmeCompletionResult{};
  }
  if (c.opcode != 0xFD && c.opcode != 0xFE && c.opcode != 0xFC) return std::nullopt;
  // The maker's ATA vendor opcodes carried over NVMe: LBA 47:32 in CDW15, 31:0 in CDW14.
  AtaCommand a;
  // 0xFE and 0xFC both become the read opcode 0xFC.
  a.command = c.opcode == 0xFD ? 0xFD : 0xFC;
  a.features = 0xD0;
  a.device = 0xE0;
  a.ext = true;
  a.lba = (static_cast<uint64_t>(c.cdw15 & 0xFFFF) << 32) | c.cdw14;
  // 32-bit words to sectors: 128 words make one sector, and a partial sector is rounded down.
  a.count = static_cast<uint16_t>(static_cast<uint64_t>(c.cdw10) * 4 / 512);
  if (a.command == 0xFD) {
    a.phase = DataPhase::Out;
    a.dataOut = c.data;
    a.dataOut.resize(static_cast<size_t>(a.count) * 512, 0);
  } else {
    a.phase = DataPhase::In;
    a.dataInLength = c.dataInLength;
  }
  AtaResult r = vendor->Execute(a);
  // Bit 0 of the ATA status is ERR, which is reported here as an NVMe internal error.
  if (r.status & 1) return failed;
  NvmeCompletionResult ok;
  ok.dataIn = std::move(r.dataIn);
  return ok;
}

}  // namespace sim
