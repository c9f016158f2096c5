/*
 * Plays the firmware of NVMe drives of several kinds that differ in how they accept code. Kinds 10
 * and 11 gather it from 0xDD chunks, kinds 12 and 14 from exchange pieces judged at the status
 * read, and firmware commits are followed for every kind. All three routes end in TakeImage, which
 * checks the image and updates the version, revision and slot. Both command handlers call Sync
 * before they prepare an answer, and Version and Revision do so before they report.
 */
#include "sim/maker_drive_8390.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/drive_commands.h"
#include "sim/tea.h"

namespace sim {
namespace {

constexpr char kMagic[] = "CMFG";
// With the magic in bytes 0-3 and the length in 32-35, these fields fill the 36-byte header
// without a gap.
constexpr size_t kModelAt = 4, kVersionAt = 12, kRevisionAt = 24, kLengthAt = 32;
constexpr size_t kHeader = 36;

constexpr size_t kInfoVersionAt = 12, kInfoVersionSize = 12;
constexpr size_t kInfoNameAt = 400, kInfoNameSize = 32;
constexpr uint16_t kExchange = 0x0050;
constexpr uint16_t kDirectFlashId = 0x00B1;
constexpr uint8_t kSubFlashId = 0x01;
constexpr uint8_t kSubWriteCode = 0x20;
constexpr uint8_t kSubUpdateStatus = 0x23;
constexpr uint8_t kOpChunk = 0xDD;
constexpr uint32_t kStatusImageRefused = 0xA5E1;
constexpr uint16_t kNvmeInternalError = 0x0006;

void PutField(uint8_t* at, size_t size, const std::string& text, char pad) {
  std::memset(at, pad, size);
  std::memcpy(at, text.data(), std::min(size, text.size()));
}

std::string Trimmed(const uint8_t* at, size_t size) {
  std::string s(reinterpret_cast<const char*>(at), size);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

AtaResult NoAnswer() {
  AtaResult r = DriveCommands::Fail(kErrorAbort);
  r.timedOut = true;
  return r;
}

// Major and minor number of a version such as "V1.5.0.0".
bool FromOneFive(const std::string& version) {
  size_t i = 0;
  // Skips one leading character at most, so "V1.5" and "1.5" read alike, while two letters in
  // front give 0.0.
  if (i < version.size() && !(version[i] >= '0' && version[i] <= '9')) ++i;
  int major = 0, minor = 0;
  while (i < version.size() && version[i] >= '0' && version[i] <= '9')
    major = major * 10 + (version[i++] - '0');
  if (i < version.size() && version[i] == '.') ++i;
  while (i < version.size() && version[i] >= '0' && version[i] <= '9')
    minor = minor * 10 + (version[i++] - '0');
  return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

std::vector<uint8_t> MakerNvmeImage(const std::string& model, const std::string& version,
                                    const std::string& revision, size_t size) {
  std::vector<uint8_t> image(std::max(size, kHeader));
  // Bytes 512 apart differ by one, so neighbouring sectors do not hold the same filler.
  for (size_t i = kHeader; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i * 29 + (i >> 9) + 3);
  std::memcpy(image.data(), kMagic, 4);
  PutField(&image[kModelAt], 8, model, '\0');
  PutField(&image[kVersionAt], 12, version, ' ');
  PutField(&image[kRevisionAt], 8, revision, ' ');
  PutLe32(&image[kLengthAt], static_cast<uint32_t>(image.size()));
  return image;
}

std::shared_ptr<MakerDrive8390> MakerDrive8390::OnNvme(const std::shared_ptr<NvmeController>& nvme,
                                                       uint8_t kind) {
  auto model = std::make_shared<MakerDrive8390>();
  model->kind_ = kind;
  // Not an owning pointer, and Sync uses it without a test, so the controller must outlive every
  // use of the model.
  model->nvme_ = nvme.get();
  // The ranges cover the model and version at the start and the 32-byte name at 400. The code here
  // reads and writes vendor->info as plain text.
  model->vendor->cipheredRanges = {{0, 64}, {400, 432}};
  for (int i = 0; i < 16; ++i) model->vendor->info[128 + i] = static_cast<uint8_t>(0xA7 ^ i);
  // The hooks hold the model weakly, since a shared pointer inside the model's own personality
  // would keep it alive for good.
  std::weak_ptr<MakerDrive8390> weak = model;
  model->vendor->firmware = [weak](const AtaCommand& c) -> std::optional<AtaResult> {
    if (auto m = weak.lock()) return m->OnVendorCommand(c);
    return std::nullopt;
  };
  nvme->vendorHandler = [weak](const NvmeVendorCommand& c) -> std::optional<NvmeCompletionResult> {
    if (auto m = weak.lock()) return m->OnNvmeCommand(c);
    return std::nullopt;
  };
  model->commitsSeen_ = nvme->commits.size();
  // Until an image is taken, the reported revision is the one the first slot had at this point.
  model->revision_ = nvme->slots[0].revision;
  return model;
}

void MakerDrive8390::SetModel(const std::string& code) {
  // Fills all 12 bytes in front of the version with blanks after the code, so no old characters
  // remain there.
  PutField(&vendor->info[0], kInfoVersionAt, code, ' ');
}

void MakerDrive8390::SetVersion(const std::string& version) {
  PutField(&vendor->info[kInfoVersionAt], kInfoVersionSize, version, ' ');
}

void MakerDrive8390::SetFlashName(const std::string& name) {
  PutField(&vendor->info[kInfoNameAt], kInfoNameSize, name, '\0');
}

void MakerDrive8390::SetGeometry(uint8_t ce, uint8_t ch, uint8_t extCe, uint8_t lun) {
  // The bytes run channel, CE, LUN, extended CE, which is not the order of the parameters.
  vendor->info[93] = ch;
  vendor->info[94] = ce;
  vendor->info[95] = lun;
  vendor->info[96] = extCe;
}

void MakerDrive8390::SetChips(int chips, const std::array<uint8_t, 6>& id) {
  flashId.fill(0);
  for (int n = 0; n < chips && n < 16; ++n) {
    // Four groups of four 16-byte slots: for n = 5 the slot starts at 64 + 16 = 80, and byte 86
    // holds chip number 6.
    uint8_t* slot = &flashId[64 * (n / 4) + 16 * (n % 4)];
    std::copy(id.begin(), id.end(), slot);
    slot[6] = static_cast<uint8_t>(n + 1);
  }
}

std::string MakerDrive8390::Version() {
  Sync();
  return std::string(reinterpret_cast<const char*>(&vendor->info[kInfoVersionAt]),
                     kInfoVersionSize);
}

std::string MakerDrive8390::Revision() {
  Sync();
  return revision_;
}

bool MakerDrive8390::Faulted(uint16_t code, uint8_t subcode) {
  for (MakerFault& f : faults) {
    if (f.code != code || (code == kExchange && f.subcode != subcode)) continue;
    // The count goes up for passed commands as well: with skip 2 and times 1 the third match is
    // the one that fails.
    const uint32_t n = f.seen++;
    if (n >= f.skip && n - f.skip < f.times) return true;
  }
  return false;
}

// A whole image for this model in the form the drive asks for becomes the running firmware.
bool MakerDrive8390::TakeImage(std::vector<uint8_t> bytes) {
  const std::string held(reinterpret_cast<const char*>(&vendor->info[kInfoVersionAt]),
                         kInfoVersionSize);
  // The version now held decides the form, not the one in the image: a kind-10 drive at V1.4 takes
  // a plain image of V1.5, and from then on it refuses plain images and deciphers what it gets.
  if (kind_ == 10 && FromOneFive(held)) {
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0) return false;
    TeaDecipher(bytes.data(), bytes.size(), imageKey.data());
  }
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  if (Trimmed(&bytes[kModelAt], 8) != Trimmed(&vendor->info[0], 8)) return false;
  const uint32_t length = GetLe32(&bytes[kLengthAt]);
  // An image still missing its tail fails here, which is how Sync can offer the chunks again and
  // again until they are complete.
  if (length < kHeader || length > bytes.size()) return false;
  runningImage.assign(bytes.begin(), bytes.begin() + length);
  std::copy_n(&bytes[kVersionAt], kInfoVersionSize, &vendor->info[kInfoVersionAt]);
  revision_ = std::string(reinterpret_cast<const char*>(&bytes[kRevisionAt]), 8);
  nvme_->slots[std::clamp<int>(nvme_->activeSlot, 1, 7) - 1].revision = revision_;
  ++imagesTaken;
  return true;
}

void MakerDrive8390::Sync() {
  // 0xDD chunks (kinds 10 and 11): the image is taken once the chunks hold all of it.
  if (nvme_->vendorCommands.size() != chunksSeen_) {
    chunksSeen_ = nvme_->vendorCommands.size();
    if ((kind_ == 10 || kind_ == 11) && !nvme_->vendorCodeImage.empty() &&
        TakeImage(nvme_->vendorCodeImage))
      nvme_->vendorCodeImage.clear();
  }
  for (size_t i = commitsSeen_; i < nvme_->commits.size(); ++i) {
    const FirmwareCommitRecord& r = nvme_->commits[i];
    if (r.status != nvme_status::kSuccess && r.status != nvme_status::kActivationNeedsReset)
      continue;
    int slot = r.slot;
    // A commit to slot 0 leaves the slot open: the pending one is used if there is one, else the
    // active one.
    if (slot == 0) slot = nvme_->pendingSlot != 0 ? nvme_->pendingSlot : nvme_->activeSlot;
    if (slot < 1 || slot > 7) continue;
    // A committed image is expected to be whole, so here a refusal does count.
    if (!TakeImage(nvme_->slots[slot - 1].image)) ++imagesRefused;
  }
  commitsSeen_ = nvme_->commits.size();
}

std::optional<AtaResult> MakerDrive8390::OnVendorCommand(const AtaCommand& c) {
  Sync();
  const uint16_t code = static_cast<uint16_t>((c.lba >> 32) & 0xFFFF);
  const bool write = c.command == 0xFD;
  if (code == kExchange && write) {
    // The write half carries the subcode in its first byte, so exchange faults are matched here
    // and not on the read.
    if (!c.dataOut.empty() && Faulted(kExchange, c.dataOut[0])) return NoAnswer();
    return std::nullopt;
  }
  if (code == kExchange) {
    if (vendor->exchanges.empty() || vendor->exchanges.back().readSectors != 0) return std::nullopt;
    const VendorExchange& x = vendor->exchanges.back();
    const bool codeWriter = kind_ == 12 || kind_ == 14;
    // Kinds 10 and 11 give the chip IDs through direct code 0x00B1 further down, the others
    // through this exchange.
    if (x.subcode == kSubFlashId && !(kind_ == 10 || kind_ == 11)) {
      vendor->answers[kSubFlashId].assign(flashId.begin(), flashId.end());
    } else if (x.subcode == kSubUpdateStatus && codeWriter) {
      // The pieces since the last status read form one image.
      std::vector<uint8_t> code(vendor->codeImage.begin() + static_cast<ptrdiff_t>(codeTaken_),
                                vendor->codeImage.end());
      // Moves on even if the image is refused, so bad pieces are not put in front of the next
      // attempt. With 4096 bytes taken and 12288 held, the next image is bytes 4096-12287.
      codeTaken_ = vendor->codeImage.size();
      // A forced status is a drive that fails the update and keeps what it ran.
      if (!code.empty()) {
        // A forced status skips TakeImage altogether. If no new code came, status_ is left alone
        // and the read repeats the last result.
        status_ = forcedStatus != 0 ? forcedStatus : TakeImage(code) ? 0 : kStatusImageRefused;
        if (status_ != 0) ++imagesRefused;
      }
      std::vector<uint8_t> s(512, 0);
      PutLe32(s.data(), forcedStatus != 0 ? forcedStatus : status_);
      vendor->answers[kSubUpdateStatus] = s;
    } else if (x.subcode == kSubWriteCode && !codeWriter) {
      // Reached on the read half: kinds that do not take code this way let the host run into its
      // time-out.
      return NoAnswer();
    }
    return std::nullopt;
  }
  if (Faulted(code, 0)) return NoAnswer();
  if (!write && code == kDirectFlashId && (kind_ == 10 || kind_ == 11))
    vendor->directReads[kDirectFlashId].assign(flashId.begin(), flashId.end());
  return std::nullopt;
}

std::optional<NvmeCompletionResult> MakerDrive8390::OnNvmeCommand(const NvmeVendorCommand& c) {
  NvmeCompletionResult failed;
  failed.status = kNvmeInternalError;
  if (c.opcode == kOpChunk) {
    if (kind_ != 10 && kind_ != 11) return failed;
    Sync();
    // A chunk succeeds whether or not it completed an image, so the host learns the outcome from
    // the version or revision, not from here.
    return NvmeCompletionResult{};
  }
  Sync();
  if (c.opcode != 0xFD && c.opcode != 0xFE && c.opcode != 0xFC) return std::nullopt;
  // The maker's ATA vendor opcodes carried over NVMe: LBA 47:32 in CDW15, 31:0 in CDW14.
  AtaCommand a;
  a.command = c.opcode == 0xFD ? 0xFD : 0xFC;
  a.features = 0xD0;
  a.device = 0xE0;
  a.ext = true;
  a.lba = (static_cast<uint64_t>(c.cdw15 & 0xFFFF) << 32) | c.cdw14;
  // CDW10 counts 32-bit words, so 256 of them make two sectors; the wide type keeps the product
  // from overflowing.
  a.count = static_cast<uint16_t>(static_cast<uint64_t>(c.cdw10) * 4 / 512);
  if (a.command == 0xFD) {
    a.phase = DataPhase::Out;
    a.dataOut = c.data;
    // Makes the data match the sector count exactly, padding with zeros or cutting the rest.
    a.dataOut.resize(static_cast<size_t>(a.count) * 512, 0);
  } else {
    a.phase = DataPhase::In;
    a.dataInLength = c.dataInLength;
  }
  AtaResult r = vendor->Execute(a);
  // An ATA error, shown by status bit 0, reaches the NVMe host as an internal error without data.
  if (r.status & 1) return failed;
  NvmeCompletionResult ok;
  ok.dataIn = std::move(r.dataIn);
  return ok;
}

}  // namespace sim
