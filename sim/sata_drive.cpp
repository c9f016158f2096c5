/*
 * Simulates a SATA drive that answers ATA commands from state held in memory, with sector contents
 * either in a map or in a sparse file. Execute is the entry point: it waits out a running erase,
 * records certain commands, offers the command to an optional hook, checks it against the command
 * tables and the lock, and then runs the handler for its opcode. Handlers change the drive object
 * directly, so later commands see the result. Media access goes through ReadMedium and
 * WriteMedium, which hide where the sectors are stored. Identify and S.M.A.R.T. pages are
 * completed on a copy when they are requested.
 */
#include "sim/sata_drive.h"

#include <algorithm>
#include <iterator>

#include "sim/ata_command_table.h"
#include "sim/ata_logs.h"
#include "sim/byte_order.h"
#include "sim/drive_commands.h"
#include "sim/vendor_command_sectors.h"
#include "sim/vendor_requests.h"

namespace sim {
namespace {

constexpr uint32_t kBlock = 512;
constexpr uint16_t kSmartSignature = 0xC24F;  // LBA 23:8 of every S.M.A.R.T. command
constexpr uint16_t kSmartThresholdExceeded = 0x2CF4;

// One opcode and its handler. Execute calls run only after the phase, transfer length and lock
// checks, so handlers can take their block counts from the buffer sizes.
struct DriveCommandRow {
  uint8_t command;
  AtaResult (*run)(SataDrive&, const AtaCommand&);
  bool refusedWhenLocked;  // media access, which a locked drive aborts
};

// clang-format off
constexpr DriveCommandRow kDriveCommands[] = {
    {0x20, DriveCommands::ReadSectors, true},
    {0x24, DriveCommands::ReadSectors, true},
    {0x25, DriveCommands::ReadSectors, true},
    {0x2F, ReadGeneralLog, false},
    {0x86, ExecuteVendorSectorCommand, false},
    {0x88, ExecuteVendorSectorCommand, false},
    {0x30, DriveCommands::WriteSectors, true},
    {0x34, DriveCommands::WriteSectors, true},
    {0x35, DriveCommands::WriteSectors, true},
    {0x3F, WriteGeneralLog, false},
    {0x47, ReadGeneralLog, false},
    {0x57, WriteGeneralLog, false},
    {0x92, DriveCommands::DownloadMicrocode, true},
    {0xB0, DriveCommands::Smart, false},
    {0xC8, DriveCommands::ReadSectors, true},
    {0xCA, DriveCommands::WriteSectors, true},
    {0xEC, DriveCommands::Identify, false},
    {0xF1, DriveCommands::SecuritySetPassword, false},
    {0xF2, DriveCommands::SecurityUnlock, false},
    {0xF3, DriveCommands::SecurityErasePrepare, false},
    {0xF4, DriveCommands::SecurityEraseUnit, false},
    {0xF5, DriveCommands::SecurityFreezeLock, false},
    {0xF6, DriveCommands::SecurityDisablePassword, false},
    {0xFC, DriveCommands::Vendor, false},
    {0xFD, DriveCommands::Vendor, false},
};
// clang-format on

// Identify words that do not follow the drive's state (the rest is filled by IdentifyBytes).
struct IdentifyWord {
  int word;
  uint16_t value;
};
// clang-format off
constexpr IdentifyWord kIdentifyDefaults[] = {
    {0, 0x0040},    // fixed device
    {1, 16383},   {3, 16},      {6, 63},
    {47, 0x8010},   // up to 16 sectors per DRQ block
    {49, 0x0F00},   // LBA, DMA, IORDY
    {50, 0x4000},   {53, 0x0007}, {59, 0x0110}, {63, 0x0007}, {64, 0x0003},
    {65, 120},    {66, 120},    {67, 120},    {68, 120},
    {75, 31},       // queue depth
    {76, 0x010E},   // SATA 1.5, 3 and 6 Gb/s, NCQ
    {80, 0x07F0},   // up to ACS-3
    {82, 0x706B},   // S.M.A.R.T., security, PM, write cache, look-ahead, buffers, NOP
    {83, 0x7401},   // DOWNLOAD MICROCODE, 48-bit, FLUSH CACHE (EXT)
    {84, 0x4003},   {85, 0x7068}, {86, 0xB401}, {87, 0x4003},
    {88, 0x407F},   // UDMA 0-6, mode 6 selected
    {106, 0x4000},  // 512-byte sectors
    {119, 0x4010},  // DOWNLOAD MICROCODE with offsets
    {120, 0x4010},  {169, 0x0001},  // TRIM
    {217, 0x0001},  // non-rotating medium
    {234, 1},       // DOWNLOAD MICROCODE blocks per command: minimum
    {235, 128},     // and maximum
};
// clang-format on

// S.M.A.R.T. attributes of the default page: id, flags, current, worst, raw, threshold.
struct SmartAttribute {
  uint8_t id;
  uint16_t flags;
  uint8_t current, worst;
  uint64_t raw;
  uint8_t threshold;
};
// clang-format off
constexpr SmartAttribute kSmartDefaults[] = {
    {1, 0x000F, 100, 100, 0, 50},        // read error rate
    {5, 0x0033, 100, 100, 0, 10},        // reallocated sectors
    {9, 0x0032, 99, 99, 1234, 0},        // power-on hours
    {12, 0x0032, 99, 99, 56, 0},         // power cycles
    {177, 0x0013, 98, 98, 12, 5},        // wear levelling
    {194, 0x0022, 67, 55, 33, 0},        // temperature
    {241, 0x0032, 99, 99, 0x12345, 0},   // LBAs written
};
// clang-format on
constexpr size_t kSmartFirstAttribute = 2;
constexpr size_t kSmartAttributeSize = 12;
constexpr size_t kSmartAttributeCount = 30;

// Chooses the last byte so that all 512 bytes add up to 0 modulo 256. If the first 511 sum to
// 0x34, it becomes 0xCC; a sum of 0 gives 0. Any change to the page afterwards makes the checksum
// stale.
void SetChecksum(std::array<uint8_t, 512>& page) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + page[i]);
  page[511] = static_cast<uint8_t>(0x100 - sum);
}

// Entries are paired by attribute id, not by slot, so the two tables may be ordered differently.
// Id 0 marks an empty slot and threshold 0 never trips. The current value fails when it is equal
// to or below the threshold: attribute 177 starts at 98 with threshold 5 and trips once it drops
// to 5.
bool ThresholdExceeded(const SataDrive& d) {
  for (size_t a = 0; a < kSmartAttributeCount; ++a) {
    const uint8_t* attr = &d.smartData[kSmartFirstAttribute + a * kSmartAttributeSize];
    if (attr[0] == 0) continue;
    for (size_t t = 0; t < kSmartAttributeCount; ++t) {
      const uint8_t* thr = &d.smartThresholds[kSmartFirstAttribute + t * kSmartAttributeSize];
      if (thr[0] == attr[0] && thr[1] != 0 && attr[3] <= thr[1]) return true;
    }
  }
  return false;
}

bool Bit(uint16_t word, int bit) { return (word >> bit) & 1; }

// A block count limit in identify words 234/235: 0 and 0xFFFF mean none.
bool HasLimit(uint16_t word) { return word != 0 && word != 0xFFFF; }

AtaResult Ok() { return AtaResult{}; }

// The host could not read or write the sparse file: the drive reports an uncorrectable error.
AtaResult MediumError(uint64_t lba) {
  AtaResult r = DriveCommands::Fail(0x40);  // UNC
  r.lba = lba;
  return r;
}

}  // namespace

SataDrive::SataDrive() {
  for (const IdentifyWord& w : kIdentifyDefaults) identify[w.word] = w.value;
  SetSerial("VK26A0012345");
  SetFirmware("SN12345");
  SetModel("Vunko SSD 256GB");

  PutLe16(&smartData[0], 0x0010);
  PutLe16(&smartThresholds[0], 0x0010);
  for (size_t i = 0; i < std::size(kSmartDefaults); ++i) {
    const SmartAttribute& a = kSmartDefaults[i];
    uint8_t* attr = &smartData[kSmartFirstAttribute + i * kSmartAttributeSize];
    attr[0] = a.id;
    PutLe16(attr + 1, a.flags);
    attr[3] = a.current;
    attr[4] = a.worst;
    // The raw value is six bytes, lowest first: 0x12345 is stored as 45 23 01 00 00 00.
    for (int b = 0; b < 6; ++b) attr[5 + b] = static_cast<uint8_t>(a.raw >> (8 * b));
    uint8_t* thr = &smartThresholds[kSmartFirstAttribute + i * kSmartAttributeSize];
    thr[0] = a.id;
    thr[1] = a.threshold;
  }
  // The 30 attribute slots of 12 bytes start at offset 2 and end at 361, so these fields begin
  // right behind them.
  smartData[362] = 0x82;             // off-line collection completed, auto off-line enabled
  smartData[367] = 0x5B;             // off-line and self-test capabilities
  PutLe16(&smartData[368], 0x0003);  // saves data over power cycles, autosave
  smartData[370] = 0x01;             // error logging
  smartData[372] = 2;                // short self-test minutes
  smartData[373] = 10;               // extended self-test minutes
  SetChecksum(smartData);
  SetChecksum(smartThresholds);
}

// Packs two characters into each word with the first in the high byte, pads with spaces and cuts
// off text that is too long. "SN12345" starts with 0x534E and ends with 0x3520. As IdentifyBytes
// writes words low byte first, each pair of characters appears swapped in the page.
void SataDrive::SetIdentifyString(int firstWord, int words, const std::string& text) {
  for (int i = 0; i < words; ++i) {
    size_t at = static_cast<size_t>(i) * 2;
    uint8_t hi = at < text.size() ? static_cast<uint8_t>(text[at]) : ' ';
    uint8_t lo = at + 1 < text.size() ? static_cast<uint8_t>(text[at + 1]) : ' ';
    identify[firstWord + i] = static_cast<uint16_t>((hi << 8) | lo);
  }
}

// A failed read of the sparse file yields zeros here, whereas a read command reports an error for
// it.
std::array<uint8_t, 512> SataDrive::Sector(uint64_t lba) const {
  std::array<uint8_t, 512> data;
  if (!ReadMedium(lba, 1, data.data())) data.fill(0);
  return data;
}

void SataDrive::SetSector(uint64_t lba, const std::array<uint8_t, 512>& data) {
  WriteMedium(lba, 1, data.data());
}

void SataDrive::FillSector(uint64_t lba, uint8_t byte) {
  std::array<uint8_t, 512> data;
  data.fill(byte);
  SetSector(lba, data);
}

std::vector<uint8_t> SataDrive::Sectors(uint64_t lba, uint64_t count) const {
  std::vector<uint8_t> data(count * kBlock);
  if (!ReadMedium(lba, count, data.data())) data.assign(data.size(), 0);
  return data;
}

void SataDrive::SetSectors(uint64_t lba, const std::vector<uint8_t>& data) {
  // The division rounds down, so only whole 512-byte blocks are written.
  WriteMedium(lba, data.size() / kBlock, data.data());
}

// The file is created for the current capacity, so capacitySectors must be set first. Earlier
// contents are discarded even when creation fails; the drive then goes on with an empty map that
// reads as zeros.
bool SataDrive::UseSparseFile(const std::wstring& folder) {
  medium_ = SparseFileMedium::Create(folder, capacitySectors);
  sectors.clear();
  unwrittenByte_ = 0x00;
  return medium_ != nullptr;
}

// Returns to the in-memory map. unwrittenByte_ is kept, so after ClearMedium(0xFF) the emptied
// drive still reads as 0xFF.
void SataDrive::DropMedium() {
  medium_.reset();
  sectors.clear();
}

// Without a sparse file, a sector missing from the map reads as unwrittenByte_. This lets
// ClearMedium refill the whole drive without storing a single sector.
bool SataDrive::ReadMedium(uint64_t lba, uint64_t count, uint8_t* out) const {
  if (medium_) return medium_->Read(lba, count, out);
  for (uint64_t i = 0; i < count; ++i, out += kBlock) {
    auto it = sectors.find(lba + i);
    if (it != sectors.end())
      std::copy(it->second.begin(), it->second.end(), out);
    else
      std::fill_n(out, kBlock, unwrittenByte_);
  }
  return true;
}

bool SataDrive::WriteMedium(uint64_t lba, uint64_t count, const uint8_t* data) {
  if (medium_) return medium_->Write(lba, count, data);
  for (uint64_t i = 0; i < count; ++i, data += kBlock)
    std::copy_n(data, kBlock, sectors[lba + i].begin());
  return true;
}

void SataDrive::ClearMedium(uint8_t fill) {
  sectors.clear();
  unwrittenByte_ = fill;
  if (medium_) medium_->Clear(fill);
}

std::array<uint8_t, 512> SataDrive::IdentifyBytes() const {
  // Work on a copy: identify keeps its configured words, while capacity, security and S.M.A.R.T.
  // state are overlaid afresh on every call.
  std::array<uint16_t, 256> w = identify;
  // The 28-bit count saturates rather than wraps. A drive of 0x40000000 sectors reports 0x0FFFFFFF
  // in words 60-61 and its true size, with 48-bit addressing, in words 100-103.
  uint64_t lba28 = std::min<uint64_t>(capacitySectors, 0x0FFFFFFF);
  w[60] = static_cast<uint16_t>(lba28);
  w[61] = static_cast<uint16_t>(lba28 >> 16);
  // Words 100-103 are reserved, and 0, on a drive without 48-bit addressing (word 83 bit 10).
  const bool lba48 = w[83] & 0x0400;
  for (int i = 0; i < 4; ++i)
    w[100 + i] = lba48 ? static_cast<uint16_t>(capacitySectors >> (16 * i)) : 0;
  w[82] = static_cast<uint16_t>((w[82] & ~0x0002) | (securitySupported ? 0x0002 : 0));
  w[85] = static_cast<uint16_t>((w[85] & ~0x0003) | (smartEnabled ? 0x0001 : 0) |
                                (securityEnabled ? 0x0002 : 0));
  w[89] = eraseMinutes;
  w[90] = enhancedEraseMinutes;
  w[128] = DriveCommands::SecurityWord(*this);
  std::array<uint8_t, 512> page{};
  for (int i = 0; i < 256; ++i) PutLe16(&page[i * 2], w[i]);
  page[510] = 0xA5;  // integrity word signature; the checksum byte follows
  SetChecksum(page);
  return page;
}

AtaResult SataDrive::Execute(const AtaCommand& cmd) {
  // A drive that is erasing is busy: the command waits for the erase to end, or times out
  // without the drive having seen it.
  if (!WaitForErase(cmd.timeoutSeconds)) {
    AtaResult r;
    r.timedOut = true;
    return r;
  }
  // Shifts the prepare flag by one command, so that it lasts for the next command only. A command
  // that is refused further down uses it up too, but one that timed out above does not.
  lastWasErasePrepare_ = erasePrepared_;
  erasePrepared_ = false;

  // Every receiver command and vendor opcode is on record, whether the drive accepts it or not.
  if (cmd.command == 0x92) {
    // The block count is split between the count field and the low LBA byte, and the offset sits
    // in LBA bits 8 to 23. Count 0x40 with LBA 0x000200 is recorded as 64 blocks at block offset
    // 2.
    microcodeCommands.push_back(MicrocodeCommand{
        static_cast<uint8_t>(cmd.features),
        static_cast<uint16_t>((cmd.count & 0xFF) | ((cmd.lba & 0xFF) << 8)),
        static_cast<uint32_t>((cmd.lba >> 8) & 0xFFFF), static_cast<uint32_t>(cmd.dataOut.size())});
  } else if (cmd.command == 0xFC || cmd.command == 0xFD) {
    vendorCommands.push_back(
        VendorCommand{cmd.command, cmd.features, cmd.count, cmd.lba, cmd.device, cmd.dataOut});
  }

  // A result from the hook ends the command before the table, length and lock checks. An empty
  // optional lets it continue as usual.
  if (preempt)
    if (std::optional<AtaResult> taken = preempt(cmd)) return *taken;

  const DriveCommandRow* row = nullptr;
  for (const DriveCommandRow& r : kDriveCommands)
    if (r.command == cmd.command) row = &r;
  const AtaCommandClass* cls = FindCommandClass(cmd.command, cmd.features);
  if (!row || !cls) return DriveCommands::Fail(kErrorAbort);
  // With runsNonDataSentAsDataIn set, a command that moves no data is also accepted when the host
  // sends it as a data-in transfer. The length check is skipped for it, since the host's buffer
  // has no counterpart in the command.
  const bool nonDataAsDataIn =
      runsNonDataSentAsDataIn && cls->phase == DataPhase::None && cmd.phase == DataPhase::In;
  if (cmd.phase != cls->phase && !nonDataAsDataIn) return DriveCommands::Fail(kErrorAbort);
  // Both directions are added up, so a stray buffer in the wrong direction also makes the length
  // differ from what the command fields call for.
  uint32_t moved = static_cast<uint32_t>(cmd.dataOut.size()) + cmd.dataInLength;
  if (!nonDataAsDataIn && moved != TransferBytes(*cls, cmd.count, cmd.lba))
    return DriveCommands::Fail(kErrorAbort);
  if (row->refusedWhenLocked && locked) return DriveCommands::Fail(kErrorAbort);
  return row->run(*this, cmd);
}

AtaResult DriveCommands::Fail(uint8_t error) {
  AtaResult r;
  r.status = kStatusError;
  r.error = error;
  return r;
}

AtaResult DriveCommands::Identify(SataDrive& d, const AtaCommand&) {
  AtaResult r;
  auto page = d.IdentifyBytes();
  r.dataIn.assign(page.begin(), page.end());
  return r;
}

AtaResult DriveCommands::ReadSectors(SataDrive& d, const AtaCommand& c) {
  uint64_t blocks = c.dataInLength / kBlock;
  // The end is exclusive: with 1000 sectors, 8 blocks at LBA 992 are read and 8 at 993 are
  // refused. The reported LBA is the start of the request, not the first sector out of range.
  if (c.lba + blocks > d.capacitySectors) {
    AtaResult r = Fail(kErrorIdNotFound);
    r.lba = c.lba;
    return r;
  }
  AtaResult r;
  r.dataIn.resize(blocks * kBlock);
  if (!d.ReadMedium(c.lba, blocks, r.dataIn.data())) return MediumError(c.lba);
  return r;
}

AtaResult DriveCommands::WriteSectors(SataDrive& d, const AtaCommand& c) {
  uint64_t blocks = c.dataOut.size() / kBlock;
  if (c.lba + blocks > d.capacitySectors) {
    AtaResult r = Fail(kErrorIdNotFound);
    r.lba = c.lba;
    return r;
  }
  if (!d.WriteMedium(c.lba, blocks, c.dataOut.data())) return MediumError(c.lba);
  return Ok();
}

AtaResult DriveCommands::Smart(SataDrive& d, const AtaCommand& c) {
  if (((c.lba >> 8) & 0xFFFF) != kSmartSignature) return Fail(kErrorAbort);
  uint8_t sub = static_cast<uint8_t>(c.features);
  // Enabling has to come before the smartEnabled check, or a drive with S.M.A.R.T. switched off
  // could not be switched on again.
  if (sub == 0xD8) {
    d.smartEnabled = true;
    return Ok();
  }
  if (!d.smartEnabled) return Fail(kErrorAbort);
  AtaResult r;
  switch (sub) {
    case 0xD0:
    case 0xD1: {
      std::array<uint8_t, 512> page = sub == 0xD0 ? d.smartData : d.smartThresholds;
      // smartData and smartThresholds can be changed directly from outside, so the checksum is
      // worked out again on the copy being returned.
      SetChecksum(page);
      r.dataIn.assign(page.begin(), page.end());
      return r;
    }
    case 0xD9:
      d.smartEnabled = false;
      return r;
    case 0xDA:
      // The verdict is returned in the LBA field: 0xC24F00 while no threshold is reached, 0x2CF400
      // once one is.
      r.count = c.count;
      r.lba =
          static_cast<uint64_t>(ThresholdExceeded(d) ? kSmartThresholdExceeded : kSmartSignature)
          << 8;
      return r;
  }
  return Fail(kErrorAbort);
}

AtaResult DriveCommands::DownloadMicrocode(SataDrive& d, const AtaCommand& c) {
  if (!Bit(d.identify[83], 0) || !Bit(d.identify[86], 0)) return Fail(kErrorAbort);
  uint8_t mode = static_cast<uint8_t>(c.features);
  if (mode == 0x0F) {
    // Activation needs at least one downloaded block. The image is copied, not consumed, so it can
    // be activated again and later segments overwrite or extend it.
    if (d.microcodeImage.empty()) return Fail(kErrorAbort);
    d.activeMicrocode = d.microcodeImage;
    ++d.activations;
    return Ok();
  }
  // Mode 3 (the only data mode in the table): with offsets.
  if (!Bit(d.identify[119], 4) || !Bit(d.identify[120], 4)) return Fail(kErrorAbort);
  uint32_t blocks = static_cast<uint32_t>(c.dataOut.size() / kBlock);
  uint32_t offset = static_cast<uint32_t>((c.lba >> 8) & 0xFFFF);
  if (blocks == 0) return Fail(kErrorAbort);
  if (HasLimit(d.identify[234]) && blocks < d.identify[234]) return Fail(kErrorAbort);
  if (HasLimit(d.identify[235]) && blocks > d.identify[235]) return Fail(kErrorAbort);
  // Offsets count blocks: 64 blocks at offset 2 fill bytes 1024 to 33791. The image grows when
  // needed, so segments may arrive in any order; a gap reads as zeros until it is filled.
  size_t at = static_cast<size_t>(offset) * kBlock;
  if (d.microcodeImage.size() < at + c.dataOut.size())
    d.microcodeImage.resize(at + c.dataOut.size());
  std::copy(c.dataOut.begin(), c.dataOut.end(),
            d.microcodeImage.begin() + static_cast<ptrdiff_t>(at));
  return Ok();
}

AtaResult DriveCommands::Vendor(SataDrive& d, const AtaCommand& c) {
  // An installed vendor handler takes over both opcodes. Otherwise 0xFC returns vendorReadData,
  // cut or padded with zeros to the requested length, and 0xFD succeeds without data.
  if (d.vendor) return d.vendor->Execute(c);
  AtaResult r;
  if (c.command == 0xFC) {
    r.dataIn = d.vendorReadData;
    r.dataIn.resize(c.dataInLength, 0);
  }
  return r;
}

}  // namespace sim
