/*
 * Answers AU reads from a generated flash by standing in front of a drive's vendor firmware hook.
 * The hook claims the read half of a subcode 0x03 exchange, whose header sector was recorded by
 * the preceding write, and passes other commands to the handler that was there before. A claimed
 * read goes through the recovery check, the request limits and the fault rules before data and
 * records are laid out. Commits on the NVMe controller are what end the refusals of a drive that
 * needs recovery firmware. ChosenCopies works on the same blocks directly, without any command, so
 * a rebuild can be compared with it.
 */
#include "sim/w905_drive.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/drive_commands.h"

namespace sim {
namespace {

constexpr uint16_t kExchangeCode = 0x0050;
constexpr uint8_t kReadAuSubcode = 0x03;
constexpr uint32_t kSector = 512;
constexpr uint32_t kRecordBytes = 24;
constexpr uint32_t kRecordsPerSector = kSector / kRecordBytes;  // 21

// Header sector of the AU read, as the drive reads it.
constexpr size_t kBlockAt = 6, kFirstAuAt = 8, kCountAt = 12, kModeAt = 14;

// What a byte of an AU holds when the AU has no user data to give.
constexpr uint8_t kFailedFill = 0xEE, kOtherFill = 0xCC, kErasedFill = 0xFF;

// The result is marked as timed out on top of the abort error, so a refused read counts as one
// without an answer.
AtaResult Refused() {
  AtaResult r = DriveCommands::Fail(kErrorAbort);
  r.timedOut = true;
  return r;
}

// The header word holds the counter in bits 16-59 and the kind in bits 60-61. Counter 5 with kind
// 1 gives 0x1000000000050000, stored as 0x00050000 and then 0x10000000.
void PutRecord(uint8_t* at, const W905Au& au, uint32_t status, uint8_t kind) {
  const uint64_t header =
      ((au.counter & ((uint64_t{1} << 44) - 1)) << 16) | (static_cast<uint64_t>(kind & 3) << 60);
  PutLe32(at, static_cast<uint32_t>(header));
  PutLe32(at + 4, static_cast<uint32_t>(header >> 32));
  PutLe32(at + 8, au.logicalAu);
  PutLe32(at + 12, au.copied);
  PutLe32(at + 16, 0);
  PutLe32(at + 20, status);
}

}  // namespace

uint8_t W905DataByte(uint32_t logicalAu, uint64_t counter, uint32_t copied, size_t offset) {
  // The 64-bit constants keep the products from being cut to 32 bits, and unsigned overflow simply
  // wraps, so the pattern is the same on both targets.
  const uint64_t v = logicalAu * 0x9E3779B1ull + counter * 0x85EBCA77ull + copied * 0xC2B2AE3Dull +
                     offset * 0x2Bull + (offset >> 9) * 0x3Dull;
  return static_cast<uint8_t>(v ^ (v >> 13) ^ (v >> 29));
}

std::shared_ptr<W905Drive> W905Drive::On(const std::shared_ptr<MakerDrive8390>& drive,
                                         const std::shared_ptr<NvmeController>& nvme) {
  auto flash = std::make_shared<W905Drive>();
  flash->drive_ = drive;
  flash->nvme_ = nvme.get();
  // Commits made before the flash was attached do not count as a recovery download.
  flash->commitsSeen_ = nvme->commits.size();
  // The drive holds the hook and the flash holds the drive, so a shared pointer here would keep
  // both alive forever. Once the flash is gone, commands fall through to next.
  std::weak_ptr<W905Drive> weak = flash;
  auto next = drive->vendor->firmware;
  drive->vendor->firmware = [weak, next](const AtaCommand& c) -> std::optional<AtaResult> {
    if (auto f = weak.lock())
      if (auto r = f->OnVendorCommand(c)) return r;
    return next ? next(c) : std::nullopt;
  };
  flash->SetGeometry(Geometry{});
  return flash;
}

void W905Drive::SetGeometry(const Geometry& g) {
  geometry_ = g;
  auto& info = drive_->vendor->info;
  PutLe16(&info[64], g.blocks);
  PutLe32(&info[76], g.tlcAus);
  PutLe32(&info[80], g.slcAus);
  PutLe16(&info[84], g.auSize);
  PutLe16(&info[86], g.sample);
}

bool W905Drive::RecoveryFirmwareRunning() {
  // Only commits since the last call are examined, but recoveryRunning_ stays set once one of them
  // succeeded.
  for (size_t i = commitsSeen_; i < nvme_->commits.size(); ++i) {
    const FirmwareCommitRecord& r = nvme_->commits[i];
    if (r.status != nvme_status::kSuccess) continue;
    // Slot 0 in a commit stands for the active slot. Slots count from 1, the array from 0.
    int slot = r.slot != 0 ? r.slot : nvme_->activeSlot;
    if (slot >= 1 && slot <= 7) recoveryImage = nvme_->slots[slot - 1].image;
    recoveryRunning_ = true;
  }
  commitsSeen_ = nvme_->commits.size();
  return recoveryRunning_;
}

std::optional<AtaResult> W905Drive::OnVendorCommand(const AtaCommand& c) {
  const uint16_t code = static_cast<uint16_t>((c.lba >> 32) & 0xFFFF);
  if (code != kExchangeCode || c.command != 0xFC) return std::nullopt;
  auto& exchanges = drive_->vendor->exchanges;
  if (exchanges.empty()) return std::nullopt;
  VendorExchange& x = exchanges.back();
  if (x.subcode != kReadAuSubcode || x.readSectors != 0 || x.tag != static_cast<uint32_t>(c.lba))
    return std::nullopt;
  // Marked before the answer is made, so a refused read also uses up the exchange and a retry
  // needs a new write.
  x.readSectors = c.count;
  return AnswerRead(x, c);
}

AtaResult W905Drive::AnswerRead(const VendorExchange& x, const AtaCommand& c) {
  if (needsRecoveryFirmware && !RecoveryFirmwareRunning()) return Refused();
  const uint16_t block = GetLe16(&x.header[kBlockAt]);
  const uint32_t firstAu = GetLe32(&x.header[kFirstAuAt]);
  const uint16_t count = GetLe16(&x.header[kCountAt]);
  const uint8_t mode = x.header[kModeAt];
  // One sector of the answer is kept for the records: two AUs of 4096 bytes fill 16 sectors, so
  // the read must ask for at least 17.
  const uint32_t a = geometry_.auSize;
  // The answer must have room for the AUs' data and their records.
  if (c.count == 0 || count == 0 || count > kRecordsPerSector || mode > 1 ||
      uint64_t{count} * a > uint64_t{c.count - 1u} * kSector)
    return Refused();
  for (ReadFault& f : readFaults) {
    if ((f.block >= 0 && f.block != block) || (f.firstAu >= 0 && uint32_t(f.firstAu) != firstAu) ||
        (f.mode >= 0 && f.mode != mode))
      continue;
    // The counter advances on matching reads only. With skip 1 and times 2 the first match passes,
    // the second and third fail and the fourth passes.
    const uint32_t n = f.seen++;
    if (n >= f.skip && n - f.skip < f.times) return Refused();
  }
  // Refused reads reach neither the callback nor the list of reads.
  if (onRead) onRead(block, firstAu, mode);
  reads.push_back({block, firstAu, count, mode});

  std::vector<uint8_t> out(static_cast<size_t>(c.count) * kSector, 0);
  uint8_t* status = &out[static_cast<size_t>(c.count - 1u) * kSector];
  const W905Block none;
  const W905Block& b = block < blocks.size() ? blocks[block] : none;
  for (uint32_t j = 0; j < count; ++j) {
    const uint32_t index = firstAu + j;
    uint8_t* data = &out[size_t{j} * a];
    W905Au au;
    uint32_t st = kW905Erased;
    uint8_t kind = 0;
    // The limit follows the mode of the read, not of the block: by default an SLC read of a TLC
    // block finds AUs 32-63 erased.
    const uint32_t limit = mode == 0 ? geometry_.tlcAus : geometry_.slcAus;
    if (b.state == W905Block::State::Unreadable && index < limit) {
      st = kW905Failed;
    } else if (b.state == W905Block::State::Written && index < b.aus.size() && index < limit) {
      au = b.aus[index];
      if (mode != b.mode) {
        // The cells read in the other mode: nothing of the AU comes back right.
        st = b.wrongModeAsOther ? 0 : kW905Failed;
        kind = b.wrongModeAsOther ? 1 : au.kind;
      } else {
        st = au.status;
        kind = au.kind;
      }
    }
    uint8_t fill = kErasedFill;
    if (st == 0 && kind == 0) {
      for (uint32_t i = 0; i < a; ++i)
        data[i] = W905DataByte(au.logicalAu, au.counter, au.copied, i);
    } else {
      // Status 0x92 fills with 0xFF, another nonzero status with 0xEE, and a good AU of a non-user
      // kind with 0xCC.
      fill = st == kW905Erased ? kErasedFill : st != 0 ? kFailedFill : kOtherFill;
      std::memset(data, fill, a);
    }
    PutRecord(status + j * kRecordBytes, au, st, kind);
  }
  AtaResult r;
  out.resize(c.dataInLength, 0);
  r.dataIn = std::move(out);
  return r;
}

std::map<uint32_t, W905Au> W905Drive::ChosenCopies() const {
  std::map<uint32_t, W905Au> chosen;
  for (size_t b = 1; b < blocks.size() && b < geometry_.blocks; ++b) {
    const W905Block& block = blocks[b];
    if (block.state != W905Block::State::Written) continue;
    // Here the block's own mode sets the limit, as for a rebuild that reads each block the way it
    // was written.
    const uint32_t limit = block.mode == 0 ? geometry_.tlcAus : geometry_.slcAus;
    for (size_t i = 0; i < block.aus.size() && i < limit; ++i) {
      const W905Au& au = block.aus[i];
      if (au.status != 0 || au.kind != 0) continue;
      // Counters 5, 7, 7 keep the second copy, as an equal counter does not replace; for logical
      // AU 0, counters 0, 0 keep the last.
      auto it = chosen.find(au.logicalAu);
      if (it == chosen.end()) {
        chosen.emplace(au.logicalAu, au);
      } else if (au.counter > it->second.counter ||
                 (au.logicalAu == 0 && au.counter == 0 && it->second.counter == 0)) {
        it->second = au;
      }
    }
  }
  return chosen;
}

}  // namespace sim
