// The NVMe controller's admin command set: Identify, Get Log Page, Get/Set Features, Firmware
// Image Download and Firmware Commit as the NVM Express standard gives them; every other admin
// opcode is the maker's (or an ATA opcode carried over NVMe) and is recorded.
#include "sim/nvme_controller.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/vendor_command_sectors.h"

namespace sim {
namespace {

using Result = NvmeCompletionResult;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kNamespaceId = 1;
constexpr uint32_t kAllNamespaces = 0xFFFFFFFF;
constexpr uint64_t kNamespaceBlocks = 0x100000;  // 512 MiB of 512-byte blocks
constexpr uint8_t kLbaShift512 = 9;

// Identify controller byte offsets.
constexpr size_t kSerialAt = 4, kSerialBytes = 20;
constexpr size_t kModelAt = 24, kModelBytes = 40;
constexpr size_t kRevisionAt = 64, kRevisionBytes = 8;
constexpr size_t kMdtsAt = 77;
constexpr size_t kVersionAt = 80;
constexpr size_t kOacsAt = 256;
constexpr size_t kFrmwAt = 260;
constexpr size_t kFwugAt = 319;
constexpr size_t kNamespaceCountAt = 516;
constexpr uint16_t kOacsFirmware = 1 << 2;

// Identify namespace byte offsets.
constexpr size_t kNszeAt = 0, kNcapAt = 8, kNuseAt = 16, kLbaf0At = 128;

// Health log byte offsets.
constexpr size_t kTemperatureAt = 1, kSpareAt = 3, kSpareThresholdAt = 4, kUsedAt = 5;
// Each counter occupies 16 bytes in the log, but the field is 64-bit, so the upper 8 bytes stay
// zero.
struct CounterRow {
  size_t offset;
  uint64_t NvmeHealth::*field;
};
constexpr CounterRow kHealthCounters[] = {
    {32, &NvmeHealth::dataUnitsRead}, {48, &NvmeHealth::dataUnitsWritten},
    {64, &NvmeHealth::hostReads},     {80, &NvmeHealth::hostWrites},
    {96, &NvmeHealth::busyMinutes},   {112, &NvmeHealth::powerCycles},
    {128, &NvmeHealth::powerOnHours}, {144, &NvmeHealth::unsafeShutdowns},
    {160, &NvmeHealth::mediaErrors},  {176, &NvmeHealth::errorLogEntries},
};

constexpr uint8_t kLogHealth = 0x02;
constexpr uint8_t kLogFirmwareSlots = 0x03;
constexpr size_t kSlotRevisionsAt = 8;

constexpr uint8_t kOpDownloadCode = 0xDD;

struct FeatureDefault {
  uint8_t id;
  uint32_t value;
};
// The constructor seeds the feature map from this table, and Get and Set Features refuse an
// identifier that is not in the map. A row added here therefore makes a feature both readable and
// writable.
constexpr FeatureDefault kFeatureDefaults[] = {
    {0x01, 0x00000000},  // arbitration
    {0x02, 0x00000000},  // power management: state 0
    {0x04, 0x00000157},  // temperature threshold: 343 K
    {0x05, 0x00000000},  // error recovery
    {0x06, 0x00000001},  // volatile write cache enabled
    {0x07, 0x003F003F},  // number of queues: 64 each
    {0x08, 0x00000000},  // interrupt coalescing
    {0x0A, 0x00000000},  // write atomicity
    {0x0B, 0x00000000},  // asynchronous event configuration
};

// Longer text is cut and no terminator is written; the blanks also wipe a longer earlier value.
void PutText(uint8_t* at, size_t bytes, const std::string& text) {
  std::memset(at, ' ', bytes);
  std::memcpy(at, text.data(), std::min(bytes, text.size()));
}

Result Fail(uint16_t status) {
  Result r;
  r.status = status;
  return r;
}

// The data phase of a successful command: the bytes it produced, cut or padded to the host's
// length.
Result Answer(std::vector<uint8_t> bytes, uint32_t dataInLength, uint32_t dw0 = 0) {
  Result r;
  r.dw0 = dw0;
  // A host length of 0 discards whatever was produced, so commands without a data phase can share
  // this path.
  bytes.resize(dataInLength, 0);
  r.dataIn = std::move(bytes);
  return r;
}

template <size_t N>
std::vector<uint8_t> Bytes(const std::array<uint8_t, N>& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

Result Identify(NvmeController& c, const NvmeSubmission& s) {
  uint8_t cns = static_cast<uint8_t>(s.cdw10);
  // The broadcast identifier is accepted for CNS 0 only; CNS 3 below insists on namespace 1
  // itself.
  bool ourNamespace = s.nsid == kNamespaceId || s.nsid == kAllNamespaces;
  switch (cns) {
    case 0:
      if (!ourNamespace) return Fail(nvme_status::kInvalidNamespace);
      return Answer(Bytes(c.identifyNamespace), s.dataInLength);
    case 1:
      return Answer(Bytes(c.IdentifyControllerBytes()), s.dataInLength);
    case 2: {  // active namespaces above nsid
      std::vector<uint8_t> list(kPage, 0);
      // The list holds identifiers greater than nsid, so only nsid 0 finds namespace 1; any other
      // gets an empty, zeroed list.
      if (s.nsid < kNamespaceId) PutLe32(list.data(), kNamespaceId);
      return Answer(std::move(list), s.dataInLength);
    }
    case 3:  // namespace identification descriptors: none
      if (s.nsid != kNamespaceId) return Fail(nvme_status::kInvalidNamespace);
      return Answer(std::vector<uint8_t>(kPage, 0), s.dataInLength);
    default:
      return Fail(nvme_status::kInvalidField);
  }
}

Result GetLogPage(NvmeController& c, const NvmeSubmission& s) {
  uint8_t id = static_cast<uint8_t>(s.cdw10);
  // The dword count is zero-based and split over two registers. For a 512-byte log the upper half
  // of cdw10 holds 127, giving 128 dwords.
  uint64_t dwords = ((static_cast<uint64_t>(s.cdw11 & 0xFFFF) << 16) | (s.cdw10 >> 16)) + 1;
  uint64_t offset = (static_cast<uint64_t>(s.cdw13) << 32) | s.cdw12;
  std::vector<uint8_t> page;
  // These two logs are built from current state at each read and come first, so entries for 0x02
  // or 0x03 in logPages are not used.
  if (id == kLogHealth) {
    page = Bytes(c.HealthLogBytes());
  } else if (id == kLogFirmwareSlots) {
    page = Bytes(c.FirmwareSlotLogBytes());
  } else if (auto it = c.logPages.find(id); it != c.logPages.end()) {
    page = it->second;
  } else {
    return Fail(nvme_status::kInvalidLogPage);
  }
  // An offset equal to the page size passes and yields zeros. Beyond it, the subtraction below
  // would wrap.
  if (offset % 4 || offset > page.size()) return Fail(nvme_status::kInvalidField);
  std::vector<uint8_t> out(static_cast<size_t>(dwords * 4), 0);
  size_t take = std::min<size_t>(out.size(), page.size() - static_cast<size_t>(offset));
  std::copy_n(page.begin() + static_cast<ptrdiff_t>(offset), take, out.begin());
  return Answer(std::move(out), s.dataInLength);
}

Result GetFeatures(NvmeController& c, const NvmeSubmission& s) {
  auto it = c.features.find(static_cast<uint8_t>(s.cdw10));
  if (it == c.features.end()) return Fail(nvme_status::kInvalidField);
  uint8_t select = (s.cdw10 >> 8) & 7;
  if (select > 3) return Fail(nvme_status::kInvalidField);
  // Selects 0 to 2 all return the held value.
  uint32_t dw0 = select == 3 ? 0 : it->second;  // capabilities: neither saveable nor per namespace
  return Answer({}, s.dataInLength, dw0);
}

Result SetFeatures(NvmeController& c, const NvmeSubmission& s) {
  auto it = c.features.find(static_cast<uint8_t>(s.cdw10));
  if (it == c.features.end()) return Fail(nvme_status::kInvalidField);
  it->second = s.cdw11;
  return Answer({}, s.dataInLength, s.cdw11);
}

Result FirmwareImageDownload(NvmeController& c, const NvmeSubmission& s) {
  if (!c.firmwareUpdateSupported) return Fail(nvme_status::kInvalidOpcode);
  // Widened before adding 1, so that cdw10 = 0xFFFFFFFF does not wrap to zero bytes. A value of
  // 1023 means 4096 bytes.
  uint64_t bytes = (static_cast<uint64_t>(s.cdw10) + 1) * 4;
  uint64_t offset = static_cast<uint64_t>(s.cdw11) * 4;
  uint32_t alignment = c.DownloadAlignment();
  // The length is held to the granularity as well as the offset: with updateGranularity 1, a final
  // piece of 512 bytes is refused.
  if (bytes > s.dataOut.size() || offset % alignment || bytes % alignment)
    return Fail(nvme_status::kInvalidField);
  // Pieces may arrive in any order. Gaps read as zeros until filled, overlaps take the later
  // bytes, and the staged image only grows until a commit consumes it.
  if (c.stagedImage.size() < offset + bytes) c.stagedImage.resize(offset + bytes, 0);
  std::copy_n(s.dataOut.begin(), bytes, c.stagedImage.begin() + static_cast<ptrdiff_t>(offset));
  c.downloads.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes)});
  return Answer({}, s.dataInLength);
}

// Commit actions: 0 replace, 1 replace and activate at reset, 2 activate the slot's image at
// reset, 3 replace (when an image was downloaded) and activate at once.
uint16_t Commit(NvmeController& c, uint8_t slot, uint8_t action) {
  if (action > 3) return nvme_status::kInvalidField;
  // Action 3 with nothing staged activates what the slot already holds, like action 2 but without
  // waiting for a reset where that is supported.
  bool replace = action <= 1 || (action == 3 && !c.stagedImage.empty());
  // Slot 0 leaves the choice to the controller, but only for a replacement; with no image to place
  // it fails the next check.
  if (slot == 0 && replace) slot = c.slot1ReadOnly ? 2 : 1;
  if (slot == 0 || slot > c.slotCount) return nvme_status::kInvalidFirmwareSlot;
  FirmwareSlot& target = c.slots[slot - 1];
  if (replace) {
    if (slot == 1 && c.slot1ReadOnly) return nvme_status::kInvalidFirmwareSlot;
    if (c.stagedImage.empty()) return nvme_status::kInvalidFirmwareImage;
    target.image = std::move(c.stagedImage);
    // The revision comes from the controller's setting, not from the image bytes.
    target.revision = c.committedRevision;
    // A moved-from vector has no guaranteed content, and later commits depend on empty() to tell
    // whether an image is staged.
    c.stagedImage.clear();
  } else if (target.revision.empty()) {
    // An empty revision marks a slot without firmware; the constructor gives one to slot 1 alone.
    return nvme_status::kInvalidFirmwareImage;
  }
  if (action == 1 || action == 2) c.pendingSlot = slot;
  if (action == 3) {
    if (!c.activationWithoutReset) {
      // By now the slot already holds the new image, so this status reports a commit that took
      // effect and waits for Reset to activate it.
      c.pendingSlot = slot;
      return nvme_status::kActivationNeedsReset;
    }
    c.activeSlot = slot;
    // Drops an activation left pending by an earlier commit; otherwise the next Reset would switch
    // away from this slot.
    c.pendingSlot = 0;
    ++c.activations;
  }
  return nvme_status::kSuccess;
}

Result FirmwareCommit(NvmeController& c, const NvmeSubmission& s) {
  if (!c.firmwareUpdateSupported) return Fail(nvme_status::kInvalidOpcode);
  // cdw10 = 0x0B decodes to slot 3, action 1.
  uint8_t slot = s.cdw10 & 7, action = (s.cdw10 >> 3) & 7;
  uint16_t status = Commit(c, slot, action);
  // Recorded after the commit ran so that the entry carries its status; refused commits are listed
  // too.
  c.commits.push_back({slot, action, status});
  return status == nvme_status::kSuccess ? Answer({}, s.dataInLength) : Fail(status);
}

Result Vendor(NvmeController& c, const NvmeSubmission& s) {
  NvmeVendorCommand v{s.admin, s.opcode, s.nsid,  s.cdw10,   s.cdw11,       s.cdw12,
                      s.cdw13, s.cdw14,  s.cdw15, s.dataOut, s.dataInLength};
  // Recorded before anything can answer, so commands that fail below are in the list as well.
  c.vendorCommands.push_back(v);
  // An answer from here is returned as it is, without the cut or padding of Answer, and skips the
  // code collection below.
  if (c.vendorSectors)
    if (auto sectorAnswer = c.vendorSectors->ExecuteNvme(v)) return *sectorAnswer;
  if (s.opcode == kOpDownloadCode) {
    size_t offset = static_cast<size_t>(s.cdw11) * 4;
    // A piece shorter than its declared length is taken as far as it goes, whereas Firmware Image
    // Download refuses it. With cdw11 = 1024 it lands at byte 4096.
    size_t bytes = std::min<size_t>((static_cast<size_t>(s.cdw10) + 1) * 4, s.dataOut.size());
    if (c.vendorCodeImage.size() < offset + bytes) c.vendorCodeImage.resize(offset + bytes, 0);
    std::copy_n(s.dataOut.begin(), bytes,
                c.vendorCodeImage.begin() + static_cast<ptrdiff_t>(offset));
  }
  if (c.vendorHandler) {
    // An empty result means the handler passes, and the canned answers below apply. On failure
    // only the status survives; on success the data does, with dw0 reset to 0.
    if (std::optional<NvmeCompletionResult> r = c.vendorHandler(v)) {
      if (!r->Ok()) return Fail(r->status);
      return Answer(std::move(r->dataIn), s.dataInLength);
    }
  }
  if (s.dataInLength == 0) return Answer({}, 0);
  if (c.vendorResponder) return Answer(c.vendorResponder(v), s.dataInLength);
  auto it = c.vendorReadData.find(s.opcode);
  // An opcode without canned data still succeeds and reads zeros.
  return Answer(it == c.vendorReadData.end() ? std::vector<uint8_t>{} : it->second, s.dataInLength);
}

struct AdminRow {
  uint8_t opcode;
  Result (*run)(NvmeController&, const NvmeSubmission&);
};
// Opcodes absent from this table fall through to Vendor, so adding a row also stops that opcode
// from being recorded there.
constexpr AdminRow kAdminCommands[] = {
    {0x02, GetLogPage},  {0x06, Identify},       {0x09, SetFeatures},
    {0x0A, GetFeatures}, {0x10, FirmwareCommit}, {0x11, FirmwareImageDownload},
};

}  // namespace

// Command dword n sits at byte 4n, so cdw10 is at 40. The data buffer and length are not decoded
// here and keep their defaults.
NvmeSubmission DecodeSubmissionEntry(const uint8_t* entry) {
  NvmeSubmission s;
  s.opcode = entry[0];
  s.nsid = GetLe32(entry + 4);
  s.cdw10 = GetLe32(entry + 40);
  s.cdw11 = GetLe32(entry + 44);
  s.cdw12 = GetLe32(entry + 48);
  s.cdw13 = GetLe32(entry + 52);
  s.cdw14 = GetLe32(entry + 56);
  s.cdw15 = GetLe32(entry + 60);
  return s;
}

NvmeController::NvmeController() {
  PutLe32(&identifyController[kVersionAt], 0x00010300);  // NVMe 1.3
  SetSerial("SIM0000000000001");
  SetModel("SIM NVME SSD");
  PutLe64(&identifyNamespace[kNszeAt], kNamespaceBlocks);
  PutLe64(&identifyNamespace[kNcapAt], kNamespaceBlocks);
  PutLe64(&identifyNamespace[kNuseAt], kNamespaceBlocks);
  // The third byte of the LBA format holds the block size as a power of two: 9 for 512 bytes.
  identifyNamespace[kLbaf0At + 2] = kLbaShift512;
  for (const FeatureDefault& f : kFeatureDefaults) features[f.id] = f.value;
  slots[0].revision = "SIMFW001";
}

void NvmeController::SetModel(const std::string& model) {
  PutText(&identifyController[kModelAt], kModelBytes, model);
}

void NvmeController::SetSerial(const std::string& serial) {
  PutText(&identifyController[kSerialAt], kSerialBytes, serial);
}

// Activates what Commit left pending. Without a pending slot nothing changes and no activation is
// counted.
void NvmeController::Reset() {
  if (pendingSlot == 0) return;
  activeSlot = pendingSlot;
  pendingSlot = 0;
  ++activations;
}

bool NvmeController::LinkReset(uint8_t kind) {
  constexpr uint8_t kPcieLink = 3;
  // Logged before the handler is asked, so a refused reset is still visible. A refusal also leaves
  // pending firmware inactive.
  linkResets.push_back(kind);
  if (linkResetHandler && !linkResetHandler(kind)) return false;
  if (kind == kPcieLink) Reset();
  return true;
}

// The values 0 and 0xFF set no granularity of their own, which leaves the dword minimum; others
// count 4 KiB units, so 2 means 8192 bytes.
uint32_t NvmeController::DownloadAlignment() const {
  return updateGranularity == 0 || updateGranularity == 0xFF ? 4 : updateGranularity * kPage;
}

NvmeCompletionResult NvmeController::Execute(const NvmeSubmission& command) {
  for (NvmeCommandFault& f : commandFaults) {
    if (f.opcode != command.opcode) continue;
    const uint32_t n = f.seen++;
    // With skip 1 and times 2, the first match passes, the second and third fail, and later ones
    // pass again. Testing n >= skip first keeps the unsigned subtraction from wrapping. A rule
    // that fires returns at once, so later rules for the opcode don't count that command.
    if (n >= f.skip && n - f.skip < f.times) return Fail(f.status);
  }
  if (!command.admin) return Fail(nvme_status::kInvalidOpcode);  // no I/O command set here
  // Unlike the counted faults, a refusal here holds for as long as the entry exists. It applies to
  // standard and vendor opcodes alike, and a refused vendor command is not recorded.
  if (auto it = refusedOpcodes.find(command.opcode); it != refusedOpcodes.end())
    return Fail(it->second);
  for (const AdminRow& row : kAdminCommands)
    if (row.opcode == command.opcode) return row.run(*this, command);
  return Vendor(*this, command);
}

std::array<uint8_t, 4096> NvmeController::IdentifyControllerBytes() const {
  // Works on a copy: the fields set below follow the controller's state and override whatever
  // identifyController holds there.
  std::array<uint8_t, 4096> page = identifyController;
  const FirmwareSlot& active = slots[std::clamp<int>(activeSlot, 1, 7) - 1];
  PutText(&page[kRevisionAt], kRevisionBytes, active.revision);
  // Finds the smallest power-of-two multiple of 4 KiB that covers the limit: 131072 bytes gives 5.
  // A limit of 0 leaves the field 0, meaning no limit.
  uint8_t mdts = 0;
  while (maxTransferBytes && (uint64_t{kPage} << mdts) < maxTransferBytes) ++mdts;
  page[kMdtsAt] = mdts;
  uint16_t oacs = GetLe16(&page[kOacsAt]);
  oacs =
      static_cast<uint16_t>(firmwareUpdateSupported ? oacs | kOacsFirmware : oacs & ~kOacsFirmware);
  PutLe16(&page[kOacsAt], oacs);
  // A read-only slot 1, 3 slots and activation without reset give 1 + 6 + 16 = 0x17.
  page[kFrmwAt] = static_cast<uint8_t>((slot1ReadOnly ? 1 : 0) | (slotCount & 7) << 1 |
                                       (activationWithoutReset ? 1 << 4 : 0));
  page[kFwugAt] = updateGranularity;
  PutLe32(&page[kNamespaceCountAt], kNamespaceId);
  return page;
}

std::array<uint8_t, 512> NvmeController::HealthLogBytes() const {
  std::array<uint8_t, 512> log{};
  log[0] = health.criticalWarning;
  PutLe16(&log[kTemperatureAt], health.temperatureKelvin);
  log[kSpareAt] = health.availableSpare;
  log[kSpareThresholdAt] = health.spareThreshold;
  log[kUsedAt] = health.percentageUsed;
  for (const CounterRow& row : kHealthCounters) PutLe64(&log[row.offset], health.*row.field);
  return log;
}

std::array<uint8_t, 512> NvmeController::FirmwareSlotLogBytes() const {
  std::array<uint8_t, 512> log{};
  // Active slot 1 with slot 2 pending gives 0x21.
  log[0] = static_cast<uint8_t>((activeSlot & 7) | (pendingSlot & 7) << 4);
  for (size_t i = 0; i < slots.size(); ++i) {
    const std::string& revision = slots[i].revision;
    // Slot 1's revision is at byte 8, slot 2's at 16. Short revisions end in zeros here, while
    // Identify pads them with blanks.
    std::memcpy(&log[kSlotRevisionsAt + 8 * i], revision.data(),
                std::min<size_t>(8, revision.size()));
  }
  return log;
}

}  // namespace sim
