/*
 * Puts a failed drive in front of an existing drive model by hooking that model's command
 * handlers. Each factory picks one road for the recovery firmware and installs closures that lead
 * to OnNvme or OnSata; both decode a recovery read and pass it to Read, which refuses until
 * running_ is set. Bridge drives set running_ at a link reset after a good commit, CodeWrite
 * drives at the last code piece, Microcode drives at an activation, and nothing here clears it
 * again. The closures hold weak pointers, so the caller must keep the returned drive, while the
 * model is held by raw pointer and must outlive its use.
 */
#include "sim/failed_drive.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/byte_order.h"
#include "sim/drive_commands.h"

namespace sim {
namespace {

constexpr char kImageMagic[] = "SIMRCFW1";
// Header layout: magic in bytes 0-7, family in 8-15, length in 16-19, code from 20.
constexpr size_t kFamilyAt = 8, kFamilySize = 8, kLengthAt = 16, kImageHeader = 20;

constexpr uint8_t kVendorRead = 0xFC;      // ATA
constexpr uint8_t kVendorReadNvme = 0xFE;  // the same, carried over NVMe
constexpr uint16_t kVendorFeatures = 0xD0;
constexpr uint16_t kCapacityCode = 0x006D;
constexpr uint16_t kSectorsCode = 0x006C;
constexpr uint32_t kSector = 512;

// The kind-6 code write: 0xC1 with this selector in CDW12; CDW13 holds the piece's offset in
// sectors (15:0), the update type (18:16) and the last-piece flag (31).
constexpr uint8_t kCodeWriteOpcode = 0xC1;
constexpr uint32_t kCodeWriteSelector = 0x80000088;
constexpr uint8_t kRecoveryUpdateType = 0;
constexpr size_t kRecoveryPiece = 65536;

// The commit that starts the image at once: slot 1, commit action 3.
constexpr uint8_t kRecoverySlot = 1, kActivateAtOnce = 3;
constexpr uint8_t kPcieLinkReset = 3;

constexpr uint16_t kNvmeInternalError = 0x0006;

AtaResult NoAnswer() {
  AtaResult r = DriveCommands::Fail(kErrorAbort);
  r.timedOut = true;
  return r;
}

}  // namespace

// The fill depends on the offset: i * 7 repeats every 256 bytes, and i >> 10 shifts the pattern
// once per KiB, so byte 20 is 141 and byte 1044 is 142. A misplaced piece therefore tends to show.
std::vector<uint8_t> RecoveryFirmwareImage(const std::string& family, size_t size) {
  std::vector<uint8_t> image(std::max(size, kImageHeader));
  for (size_t i = kImageHeader; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i * 7 + (i >> 10) + 1);
  std::memcpy(image.data(), kImageMagic, 8);
  std::memset(&image[kFamilyAt], 0, kFamilySize);
  // A family longer than 8 characters is cut; a shorter one such as "T8" keeps six zero bytes
  // behind it, which end the string ValidImage compares.
  std::memcpy(&image[kFamilyAt], family.data(), std::min(kFamilySize, family.size()));
  PutLe32(&image[kLengthAt], static_cast<uint32_t>(image.size()));
  return image;
}

std::shared_ptr<FailedDrive> FailedDrive::BehindBridge(const std::shared_ptr<NvmeController>& nvme,
                                                       const GeneratedSource& source) {
  auto drive = std::make_shared<FailedDrive>();
  drive->road_ = Road::Bridge;
  drive->family_ = "W310";
  drive->source_ = source;
  drive->nvme_ = nvme.get();
  // The earlier handler is kept so that OnNvme can hand on the commands it does not answer.
  drive->behind_ = nvme->vendorHandler;
  // Commits made before this point are skipped by CheckCommits and cannot start the recovery
  // firmware.
  drive->commitsSeen_ = nvme->commits.size();
  std::weak_ptr<FailedDrive> weak = drive;
  nvme->vendorHandler = [weak](const NvmeVendorCommand& c) -> std::optional<NvmeCompletionResult> {
    if (auto d = weak.lock()) return d->OnNvme(c);
    return std::nullopt;
  };
  // Returning false reports a link that stays down, and then the commit log is not even looked at.
  // Otherwise the log is read first, because the commit may have come with no vendor command after
  // it; only then is committed_ up to date.
  nvme->linkResetHandler = [weak](uint8_t kind) {
    auto d = weak.lock();
    if (!d) return true;
    if (d->linkStaysDown) return false;
    d->CheckCommits();
    if (kind == kPcieLinkReset && d->committed_) d->running_ = true;
    return true;
  };
  return drive;
}

// No link reset handler is needed on this road, since TakeCodePiece starts the firmware itself.
std::shared_ptr<FailedDrive> FailedDrive::OnKind6(const std::shared_ptr<NvmeController>& nvme,
                                                  const GeneratedSource& source) {
  auto drive = std::make_shared<FailedDrive>();
  drive->road_ = Road::CodeWrite;
  drive->family_ = "W64";
  drive->source_ = source;
  drive->nvme_ = nvme.get();
  drive->behind_ = nvme->vendorHandler;
  std::weak_ptr<FailedDrive> weak = drive;
  nvme->vendorHandler = [weak](const NvmeVendorCommand& c) -> std::optional<NvmeCompletionResult> {
    if (auto d = weak.lock()) return d->OnNvme(c);
    return std::nullopt;
  };
  return drive;
}

std::shared_ptr<FailedDrive> FailedDrive::OnKind1(const std::shared_ptr<SataDrive>& sata,
                                                  const GeneratedSource& source) {
  auto drive = std::make_shared<FailedDrive>();
  drive->road_ = Road::Microcode;
  drive->family_ = "T8";
  drive->source_ = source;
  drive->sata_ = sata.get();
  // Only an activation that moves the counter past this value is judged.
  drive->activationsSeen_ = sata->activations;
  std::weak_ptr<FailedDrive> weak = drive;
  // This takes the drive's single preempt hook, replacing whatever was set there; nullopt leaves a
  // command to the drive's own handling.
  sata->preempt = [weak](const AtaCommand& c) -> std::optional<AtaResult> {
    if (auto d = weak.lock()) return d->OnSata(c);
    return std::nullopt;
  };
  return drive;
}

// The length field may be smaller than the data, which allows padding behind the image, but not
// larger: with 65536 bytes delivered, 60000 passes and 70000 fails. The family buffer has a ninth
// zero byte so that a full 8-character code is still terminated.
bool FailedDrive::ValidImage(const std::vector<uint8_t>& image) const {
  if (image.size() < kImageHeader || std::memcmp(image.data(), kImageMagic, 8) != 0) return false;
  char family[kFamilySize + 1] = {};
  std::memcpy(family, &image[kFamilyAt], kFamilySize);
  if (family_ != family) return false;
  const uint32_t length = GetLe32(&image[kLengthAt]);
  return length >= kImageHeader && length <= image.size();
}

// Catches up with the controller's commit log. The last new record decides, so a failed commit or
// one to another slot after a good one clears committed_ again. Slots count from 1, the array from
// 0.
void FailedDrive::CheckCommits() {
  for (size_t i = commitsSeen_; i < nvme_->commits.size(); ++i) {
    const FirmwareCommitRecord& r = nvme_->commits[i];
    // Any later commit replaces what the slot runs.
    committed_ = r.status == nvme_status::kSuccess && r.slot == kRecoverySlot &&
                 r.action == kActivateAtOnce && ValidImage(nvme_->slots[kRecoverySlot - 1].image);
  }
  commitsSeen_ = nvme_->commits.size();
}

// Several activations since the last look count as one, and only the microcode active now is
// judged. An image that is not valid leaves running_ as it was.
void FailedDrive::CheckActivation() {
  if (sata_->activations == activationsSeen_) return;
  activationsSeen_ = sata_->activations;
  if (ValidImage(sata_->activeMicrocode)) running_ = true;
}

// Collects one piece of the code write. For example, CDW13 = 0x80000100 means the last piece, type
// 0, at 256 * 512 = 131072 bytes, which fits only if two full 64 KiB pieces came before.
void FailedDrive::TakeCodePiece(const NvmeVendorCommand& c) {
  // CDW10 counts 32-bit words; the bound by the data at hand keeps the insert below inside the
  // buffer.
  const size_t bytes = std::min<size_t>(static_cast<size_t>(c.cdw10) * 4, c.data.size());
  const size_t offset = static_cast<size_t>(c.cdw13 & 0xFFFF) * kSector;
  const uint8_t type = static_cast<uint8_t>((c.cdw13 >> 16) & 7);
  const bool last = (c.cdw13 >> 31) != 0;
  // Offset 0 starts over, dropping whatever an unfinished write left behind.
  if (offset == 0) {
    stream_.clear();
    streamGood_ = true;
  }
  // The recovery code comes as type 0 in whole 64 KiB pieces, one after the other; the last
  // piece may be shorter.
  if (type != kRecoveryUpdateType || offset != stream_.size() || (!last && bytes != kRecoveryPiece))
    streamGood_ = false;
  stream_.insert(stream_.end(), c.data.begin(), c.data.begin() + static_cast<ptrdiff_t>(bytes));
  if (!last) return;
  if (streamGood_ && ValidImage(stream_)) running_ = true;
  stream_.clear();
  streamGood_ = false;
}

// Foreign codes are sorted out before the running_ test, so other vendor commands pass through
// even while recovery reads are refused. refusedReads counts only refusals for want of firmware,
// not those for a bad range or a set fault.
FailedDrive::Answer FailedDrive::Read(uint16_t code, uint32_t lba, uint32_t sectors,
                                      std::vector<uint8_t>& data) {
  if (code != kCapacityCode && code != kSectorsCode) return Answer::NotOurs;
  if (!running_) {
    ++refusedReads;
    return Answer::Refused;
  }
  std::fill(data.begin(), data.end(), 0);
  if (code == kCapacityCode) {
    if (lba != 0 || data.size() < 8) return Answer::Refused;
    // The reported capacity changes this answer alone; sector reads are still bounded by the
    // source's real size.
    PutLe64(data.data(), reportedCapacity.value_or(source_.Sectors()));
    ++capacityReads;
    return Answer::Done;
  }
  // The sum is taken in 64 bits: LBA 0xFFFFFFFF with 2 sectors ends at 0x100000001 instead of
  // wrapping to 1. The end is exclusive, so a read of 8 sectors at 100 meets a fault at 107 but
  // not at 108.
  const uint64_t end = uint64_t{lba} + sectors;
  if (sectors == 0 || data.size() < uint64_t{sectors} * kSector || end > source_.Sectors())
    return Answer::Refused;
  if (readFailsAt && *readFailsAt >= lba && *readFailsAt < end) return Answer::Refused;
  source_.Read(lba, sectors, data.data());
  // The sleep blocks the calling thread, and the counter and the hook follow it, so onRead sees a
  // slow read only once its delay is over.
  if (slowReadAt && *slowReadAt >= lba && *slowReadAt < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(slowReadMs));
  ++sectorReads;
  if (onRead) onRead(lba, sectors);
  return Answer::Done;
}

std::optional<NvmeCompletionResult> FailedDrive::OnNvme(const NvmeVendorCommand& c) {
  if (road_ == Road::Bridge) CheckCommits();
  // The piece is only observed here. Its opcode is not the read's, so the command goes on to
  // behind_, which gives the host its completion.
  if (road_ == Road::CodeWrite && c.opcode == kCodeWriteOpcode && c.cdw12 == kCodeWriteSelector)
    TakeCodePiece(c);
  if (c.opcode == kVendorReadNvme) {
    std::vector<uint8_t> data(c.dataInLength);
    // Words to sectors: CDW10 = 2048 is 8192 bytes, or 16 sectors. The 64-bit product keeps a
    // large CDW10 from overflowing.
    const uint32_t sectors = static_cast<uint32_t>(uint64_t{c.cdw10} * 4 / kSector);
    const Answer a = Read(static_cast<uint16_t>(c.cdw15 & 0xFFFF), c.cdw14, sectors, data);
    if (a == Answer::Refused) {
      NvmeCompletionResult failed;
      failed.status = kNvmeInternalError;
      return failed;
    }
    if (a == Answer::Done) {
      NvmeCompletionResult ok;
      ok.dataIn = std::move(data);
      return ok;
    }
  }
  if (behind_) return behind_(c);
  return std::nullopt;
}

std::optional<AtaResult> FailedDrive::OnSata(const AtaCommand& c) {
  // Done on every command, so an activation is noticed before the first recovery read after it.
  CheckActivation();
  if (c.command != kVendorRead || c.features != kVendorFeatures || c.phase != DataPhase::In)
    return std::nullopt;
  std::vector<uint8_t> data(c.dataInLength);
  // In an extended command a count of 0 stands for 65536 sectors, which does not fit the 16-bit
  // field.
  const uint32_t sectors = c.count == 0 && c.ext ? 65536u : c.count;
  // LBA 0x006C00001000 splits into code 0x006C and sector 0x1000.
  const Answer a = Read(static_cast<uint16_t>((c.lba >> 32) & 0xFFFF),
                        static_cast<uint32_t>(c.lba & 0xFFFFFFFF), sectors, data);
  if (a == Answer::NotOurs) return std::nullopt;
  // A refusal looks different on each transport: here the command times out, over NVMe it
  // completes with an error status.
  if (a == Answer::Refused) return NoAnswer();
  AtaResult r;
  r.dataIn = std::move(data);
  return r;
}

}  // namespace sim
