/*
 * Gives an NVMe controller the vendor commands and firmware behaviour of one drive model. Vendor
 * commands arrive through a handler, are recast as ATA commands and run by the shared vendor
 * personality, whose information bytes hold the visible version and revision. Firmware commits are
 * not signalled here: Sync catches up on the controller's commit list and on revision writes. It
 * therefore runs before each vendor command and before version or revision is read; code that
 * inspects the public fields directly must call it first.
 */
#include "sim/tambro_drive.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"

namespace sim {
namespace {

constexpr uint32_t kTag = 0x8D7CC7D8;
constexpr size_t kHeader = 44;
constexpr char kBodyMagic[] = "SIMTBFW1";
constexpr char kToolPrefix[] = "SSDWrenlow-v";
constexpr size_t kVersionAt = 11, kNameAt = 176, kRevisionBlockAt = 208, kRevisionBlockSize = 132;
constexpr size_t kRevisionAt = kRevisionBlockAt + 20;
constexpr uint16_t kNvmeInternalError = 0x0006;

void PutField(uint8_t* at, size_t size, const std::string& text, char pad) {
  std::memset(at, pad, size);
  std::memcpy(at, text.data(), std::min(size, text.size()));
}

std::string Field(const uint8_t* at, size_t size) {
  return std::string(reinterpret_cast<const char*>(at), size);
}

}  // namespace

std::vector<uint8_t> TambroFirmwareImage(const std::string& version, const std::string& revision,
                                         size_t size) {
  // The image is never shorter than 44 + 24 = 68 bytes, whatever size is asked for, so the fields
  // below fit.
  std::vector<uint8_t> image(std::max<size_t>(size, kHeader + 24));
  // The i >> 9 term makes neighbouring 512-byte blocks differ: i * 11 alone repeats every 256
  // bytes, so a misplaced block would look the same.
  for (size_t i = kHeader + 24; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i * 11 + (i >> 9));
  PutLe32(image.data(), kTag);
  std::memcpy(&image[kHeader], kBodyMagic, 8);
  PutField(&image[kHeader + 8], 8, version, ' ');
  PutField(&image[kHeader + 16], 8, revision, ' ');
  return image;
}

std::shared_ptr<TambroDrive> TambroDrive::OnNvme(const std::shared_ptr<NvmeController>& nvme) {
  auto model = std::make_shared<TambroDrive>();
  model->nvme_ = nvme.get();
  model->vendor->cipheredRanges = {{0, 64}, {176, 208}};
  // The controller keeps this handler, so a weak pointer avoids extending the model's life; once
  // the model is gone the command counts as unhandled. The model's own pointer to the controller
  // is plain, so the controller must outlive any Sync.
  std::weak_ptr<TambroDrive> weak = model;
  nvme->vendorHandler = [weak](const NvmeVendorCommand& c) -> std::optional<NvmeCompletionResult> {
    if (auto m = weak.lock()) return m->OnNvmeCommand(c);
    return std::nullopt;
  };
  // Commits made before attaching are skipped.
  model->commitsSeen_ = nvme->commits.size();
  for (int i = 0; i < 16; ++i) model->vendor->info[128 + i] = static_cast<uint8_t>(0xA5 ^ i);
  return model;
}

void TambroDrive::SetModel(const std::string& model) {
  PutField(&vendor->info[0], kVersionAt, model, ' ');
}

void TambroDrive::SetVersion(const std::string& version) {
  PutField(&vendor->info[kVersionAt], 8, version, ' ');
}

void TambroDrive::SetName(const std::string& name) {
  std::memset(&vendor->info[kNameAt], 0, 32);
  std::memcpy(&vendor->info[kNameAt], name.data(), std::min<size_t>(32, name.size()));
}

void TambroDrive::SetRevision(const std::string& revision) {
  PutField(&vendor->info[kRevisionAt], 8, revision, ' ');
}

std::string TambroDrive::Version() {
  Sync();
  return Field(&vendor->info[kVersionAt], 8);
}

std::string TambroDrive::Revision() {
  Sync();
  return Field(&vendor->info[kRevisionAt], 8);
}

bool TambroDrive::TakeImage(const std::vector<uint8_t>& image) {
  if (image.size() < kHeader + 24) return false;
  // Saved before the header checks, so the header of a refused image can be inspected too. An
  // image under 68 bytes leaves the previous one in place.
  lastHeader.assign(image.begin(), image.begin() + kHeader);
  if (GetLe32(image.data()) != kTag) return false;
  if (std::memcmp(&image[4], kToolPrefix, sizeof kToolPrefix - 1) != 0) return false;
  // The tool text must end with a zero byte somewhere in bytes 4 to 35.
  if (std::find(image.begin() + 4, image.begin() + 36, 0) == image.begin() + 36) return false;
  if (GetLe16(&image[36]) != stamp || GetLe16(&image[38]) < 2000) return false;
  // Both bits must be set; 0x20000000 alone is refused.
  if ((GetLe32(&image[40]) & 0x60000000u) != 0x60000000u) return false;
  if (std::memcmp(&image[kHeader], kBodyMagic, 8) != 0) return false;
  runningImage = image;
  std::copy_n(&image[kHeader + 8], 8, &vendor->info[kVersionAt]);
  std::copy_n(&image[kHeader + 16], 8, &vendor->info[kRevisionAt]);
  ++imagesTaken;
  return true;
}

// Applies revision writes before commits, so a newly taken image's 8 revision characters at 228
// overwrite those in the block at 208.
void TambroDrive::Sync() {
  if (!vendor->firmwareRevision.empty() && vendor->firmwareRevision != revisionSeen_) {
    // Remembered even when keepsRevision is false, so turning the flag on later does not apply an
    // old write.
    revisionSeen_ = vendor->firmwareRevision;
    if (keepsRevision)
      std::copy_n(revisionSeen_.begin(), std::min(kRevisionBlockSize, revisionSeen_.size()),
                  vendor->info.begin() + kRevisionBlockAt);
  }
  for (size_t i = commitsSeen_; i < nvme_->commits.size(); ++i) {
    const FirmwareCommitRecord& r = nvme_->commits[i];
    // A commit still waiting for a reset is treated like a completed one: its image becomes the
    // running one here without the reset.
    if (r.status != nvme_status::kSuccess && r.status != nvme_status::kActivationNeedsReset)
      continue;
    int slot = r.slot;
    // Slot 0 names no slot, so the pending one is used, else the active one, as they stand at this
    // moment. Pending 3 with active 1 selects slots[2].
    if (slot == 0) slot = nvme_->pendingSlot != 0 ? nvme_->pendingSlot : nvme_->activeSlot;
    if (slot >= 1 && slot <= 7) TakeImage(nvme_->slots[slot - 1].image);
  }
  commitsSeen_ = nvme_->commits.size();
}

std::optional<NvmeCompletionResult> TambroDrive::OnNvmeCommand(const NvmeVendorCommand& c) {
  Sync();
  if (c.opcode != 0xFD && c.opcode != 0xFE && c.opcode != 0xFC) return std::nullopt;
  // The maker's ATA vendor opcodes carried over NVMe: LBA 47:32 in CDW15, 31:0 in CDW14.
  AtaCommand a;
  // 0xFD carries data to the drive; both 0xFC and 0xFE become the reading command 0xFC.
  a.command = c.opcode == 0xFD ? 0xFD : 0xFC;
  a.features = 0xD0;
  a.device = 0xE0;
  a.ext = true;
  a.lba = (static_cast<uint64_t>(c.cdw15 & 0xFFFF) << 32) | c.cdw14;
  // CDW10 counts dwords, the ATA command sectors: 1024 dwords are 8 sectors. A remainder below 128
  // dwords is dropped.
  a.count = static_cast<uint16_t>(static_cast<uint64_t>(c.cdw10) * 4 / 512);
  if (a.command == 0xFD) {
    a.phase = DataPhase::Out;
    a.dataOut = c.data;
    // Cuts or zero-pads the data to exactly the sectors announced.
    a.dataOut.resize(static_cast<size_t>(a.count) * 512, 0);
  } else {
    a.phase = DataPhase::In;
    a.dataInLength = c.dataInLength;
  }
  NvmeCompletionResult out;
  if (infoUnreadable && a.command == 0xFC && (a.lba >> 32) == 0x00A1) {
    out.status = kNvmeInternalError;
    return out;
  }
  AtaResult r = vendor->Execute(a);
  // Bit 0 of the ATA status is ERR; every such failure is reported as the same NVMe status.
  if (r.status & 1) {
    out.status = kNvmeInternalError;
    return out;
  }
  out.dataIn = std::move(r.dataIn);
  return out;
}

}  // namespace sim
