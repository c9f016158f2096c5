/*
 * Plays the drive's side of a two-step vendor protocol: a request sector arrives at one address,
 * then its data phase, if any, at the address its subcode names. ExecuteAta and ExecuteNvme turn
 * their transport's command into the same Phase and hand it to Take, which routes it by address to
 * TakeRequest or TakeData. Both steps share pending_, which marks the request still owed a data
 * phase, so the request must come first. Requests without a data phase act at once.
 */
#include "sim/vendor_command_sectors.h"

#include <algorithm>

#include "sim/byte_order.h"
#include "sim/drive_commands.h"

namespace sim {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kVendorPage = 0x1234;  // bits 23:8 of every vendor address
constexpr uint8_t kRequestAddress = 0xFF;
constexpr uint8_t kSataWrite = 0x88, kSataRead = 0x86;
constexpr uint8_t kNvmeToDrive = 0xC1, kNvmeFromDrive = 0xC2;
constexpr uint32_t kWordsPerSector = kSector / 4;
constexpr uint16_t kCommandSequenceError = 0x000C;

// Subcodes the drive runs by rule.
constexpr uint8_t kStatus = 0x00;
constexpr uint8_t kDeviceInfo = 0x33;
constexpr uint8_t kJump = 0x82;
constexpr uint8_t kRunMode = 0x83;
constexpr uint8_t kRegister = 0x84;
constexpr uint8_t kMemoryRead = 0x86;
constexpr uint8_t kMemoryWrite = 0x87;

// How a known subcode moves data: the direction and, where fixed, the sector count.
struct SubcodeRule {
  uint8_t subcode;
  DataPhase direction;  // None: the request sector is the whole command
  uint32_t sectors;     // 0: any count
};
constexpr SubcodeRule kRules[] = {
    {kStatus, DataPhase::In, 0},       {kDeviceInfo, DataPhase::None, 0},
    {kJump, DataPhase::None, 0},       {kRunMode, DataPhase::None, 0},
    {kRegister, DataPhase::In, 1},     {kMemoryRead, DataPhase::In, 0},
    {kMemoryWrite, DataPhase::Out, 0},
};

bool Marked(const std::array<uint8_t, 512>& s) {
  return s[0] == 0xFF && (s[1] == 0xE5 || s[1] == 0x04);
}

// The rule of a marked request; a sector without the mark names no command the drive knows.
const SubcodeRule* RuleOf(const VendorSectorRequest& request) {
  if (!request.marked) return nullptr;
  for (const SubcodeRule& r : kRules)
    if (r.subcode == request.subcode) return &r;
  return nullptr;
}

}  // namespace

// Looks up each byte in a sparse map, so a read creates no area. The address wraps at 32 bits: two
// bytes from 0xFFFFFFFF come from 0xFFFFFFFF and 0.
std::vector<uint8_t> VendorSectorPersonality::Memory(uint8_t area, uint32_t address,
                                                     uint32_t length) const {
  std::vector<uint8_t> out(length, 0);
  auto it = memory.find(area);
  if (it == memory.end()) return out;
  for (uint32_t i = 0; i < length; ++i) {
    auto byte = it->second.find(address + i);
    if (byte != it->second.end()) out[i] = byte->second;
  }
  return out;
}

void VendorSectorPersonality::SetMemory(uint8_t area, uint32_t address,
                                        const std::vector<uint8_t>& bytes) {
  std::map<uint32_t, uint8_t>& m = memory[area];
  for (size_t i = 0; i < bytes.size(); ++i) m[address + static_cast<uint32_t>(i)] = bytes[i];
}

VendorSectorPersonality::Outcome VendorSectorPersonality::Take(const Phase& p,
                                                               std::vector<uint8_t>* dataIn) {
  // Checked before any state changes, so a data phase refused here leaves its request pending.
  if (refusedAddress && *refusedAddress == p.address) return Outcome::Refused;
  return p.address == kRequestAddress ? TakeRequest(p) : TakeData(p, dataIn);
}

VendorSectorPersonality::Outcome VendorSectorPersonality::TakeRequest(const Phase& p) {
  // The request is one sector written; the drive reads nothing back at this address.
  if (p.direction != DataPhase::Out || p.sectors != 1) return Outcome::Refused;
  VendorSectorRequest r;
  // The check for one sector guarantees the 512 bytes copied here, since both callers tie the
  // sector count to the data's size.
  std::copy_n(p.dataOut.begin(), kSector, r.sector.begin());
  r.subcode = r.sector[2];
  r.marked = Marked(r.sector);
  requests.push_back(r);
  // Kept as an index because push_back may move the elements.
  pending_ = requests.size() - 1;  // a new request replaces one whose data never came
  const SubcodeRule* rule = RuleOf(r);
  // Known dataless subcodes go on from here; the others, unknown and unmarked ones included, wait
  // for TakeData.
  if (!rule || rule->direction != DataPhase::None) return Outcome::Done;
  pending_.reset();
  switch (r.subcode) {
    case kJump:
      ++jumps;
      break;
    case kRunMode:
      runMode = r.sector[3];
      break;
    case kDeviceInfo:
      std::copy_n(r.sector.begin() + 4, deviceInfo.size(), deviceInfo.begin());
      deviceInfoParameter = r.sector[3];
      ++deviceInfoWrites;
      break;
  }
  return Outcome::Done;
}

VendorSectorPersonality::Outcome VendorSectorPersonality::TakeData(const Phase& p,
                                                                   std::vector<uint8_t>* dataIn) {
  if (!pending_ || requests[*pending_].subcode != p.address) return Outcome::OutOfSequence;
  VendorSectorRequest& r = requests[*pending_];
  if (p.sectors == 0) return Outcome::Refused;
  const SubcodeRule* rule = RuleOf(r);
  // A refusal up to here does not use up the request, so the host may retry with the right
  // direction and count. A register read must be exactly one sector; without a rule either
  // direction passes.
  if (rule && (rule->direction != p.direction || (rule->sectors && rule->sectors != p.sectors)))
    return Outcome::Refused;
  // From here the request is spent, and a second data phase for it is out of sequence.
  pending_.reset();
  r.dataPhase = p.direction;
  r.dataSectors = p.sectors;
  const uint32_t bytes = p.sectors * kSector;
  const uint8_t area = r.sector[3];
  // Big-endian: bytes 00 01 20 00 give 0x00012000. This address serves the memory subcodes; a
  // register address starts one byte earlier, at the byte taken as the area above.
  const uint32_t address = GetBe32(&r.sector[4]);
  if (p.direction == DataPhase::Out) {
    r.dataOut = p.dataOut;
    if (rule && r.subcode == kMemoryWrite) SetMemory(area, address, p.dataOut);
    return Outcome::Done;
  }
  std::vector<uint8_t> answer;
  if (auto it = answers.find(r.subcode); it != answers.end()) {
    answer = it->second;
  } else if (!rule) {
    // Unknown to the drive: zeros.
  } else if (r.subcode == kMemoryRead) {
    answer = Memory(area, address, bytes);
  } else if (r.subcode == kRegister) {
    auto reg = registers.find(GetBe32(&r.sector[3]));
    answer = {reg == registers.end() ? uint8_t{0} : reg->second};
  } else if (r.subcode == kStatus) {
    // Asked in the SAT form (FF 04) the status comes first; else after the E5 mark.
    if (r.sector[1] == 0x04)
      answer = {status[0], status[1]};
    else
      answer = {0xE5, status[0], status[1]};
  }
  // The answer must fill whole sectors: two status bytes read as one sector become 512 bytes.
  answer.resize(bytes, 0);
  r.dataIn = answer;
  *dataIn = std::move(answer);
  return Outcome::Done;
}

AtaResult VendorSectorPersonality::ExecuteAta(const AtaCommand& c) {
  // Compares all bits above the low byte: 0x1234FF >> 8 is 0x1234 and passes, while 0x011234FF
  // gives 0x011234 and aborts.
  if ((c.lba >> 8) != kVendorPage) return DriveCommands::Fail(kErrorAbort);
  Phase p;
  p.address = static_cast<uint8_t>(c.lba);
  p.direction = c.command == kSataWrite ? DataPhase::Out : DataPhase::In;
  // The sector count comes from the transfer length, not the count field, and a partial sector is
  // dropped: 1000 bytes make one sector, 511 make none and cannot succeed.
  const uint32_t bytes =
      p.direction == DataPhase::Out ? static_cast<uint32_t>(c.dataOut.size()) : c.dataInLength;
  p.sectors = bytes / kSector;
  p.dataOut = c.dataOut;
  std::vector<uint8_t> dataIn;
  // Refused and OutOfSequence become the same abort here; ExecuteNvme reports them apart.
  if (Take(p, &dataIn) != Outcome::Done) return DriveCommands::Fail(kErrorAbort);
  AtaResult r;
  r.dataIn = std::move(dataIn);
  return r;
}

std::optional<NvmeCompletionResult> VendorSectorPersonality::ExecuteNvme(
    const NvmeVendorCommand& c) {
  if ((c.opcode != kNvmeToDrive && c.opcode != kNvmeFromDrive) || (c.cdw14 >> 8) != kVendorPage)
    return std::nullopt;
  NvmeCompletionResult result;
  // Preset so that the early returns below, and Refused, report an invalid field.
  result.status = nvme_status::kInvalidField;
  Phase p;
  p.address = static_cast<uint8_t>(c.cdw14);
  p.sectors = c.cdw15;
  p.direction = c.opcode == kNvmeToDrive ? DataPhase::Out : DataPhase::In;
  const uint64_t bytes = uint64_t{p.sectors} * kSector;
  // One sector needs CDW10 = 128. The product is taken in 64 bits so that it cannot wrap:
  // 0x2000000 sectors give 0x100000000, which no CDW10 equals, instead of 0.
  if (!c.admin || c.cdw10 != uint64_t{p.sectors} * kWordsPerSector) return result;
  if (p.direction == DataPhase::Out) {
    // The host's transfer may be padded past the sectors, with zeros only.
    if (c.data.size() < bytes || c.dataInLength != 0 ||
        !std::all_of(c.data.begin() + static_cast<ptrdiff_t>(bytes), c.data.end(),
                     [](uint8_t b) { return b == 0; }))
      return result;
    // Cuts off the padding: a one-sector write sent as 1024 bytes with a zero second half reaches
    // Take as 512 bytes.
    p.dataOut.assign(c.data.begin(), c.data.begin() + static_cast<ptrdiff_t>(bytes));
  } else if (c.dataInLength != bytes || !c.data.empty()) {
    return result;
  }
  std::vector<uint8_t> dataIn;
  switch (Take(p, &dataIn)) {
    case Outcome::Done:
      result.status = nvme_status::kSuccess;
      result.dataIn = std::move(dataIn);
      break;
    case Outcome::OutOfSequence:
      result.status = kCommandSequenceError;
      break;
    case Outcome::Refused:
      break;
  }
  return result;
}

AtaResult ExecuteVendorSectorCommand(SataDrive& drive, const AtaCommand& c) {
  if (!drive.vendorSectors) return DriveCommands::Fail(kErrorAbort);
  return drive.vendorSectors->ExecuteAta(c);
}

}  // namespace sim
