// An NVMe controller as the NVM Express standard describes it: identify pages, log
// pages (SMART / health information and the firmware slot log among them), features, firmware
// slots with image staging and commit, and the maker's vendor admin opcodes. It executes decoded
// submission entries; the front ends in the machine (the storage stack, later the miniports and
// bridges) decode requests from their bytes and hand it the command.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One submission queue entry as a front end decoded it, with its data phase.
struct NvmeSubmission {
  bool admin = true;  // admin queue, else an I/O (NVM command set) queue
  uint8_t opcode = 0;
  uint32_t nsid = 0;
  uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
  std::vector<uint8_t> dataOut;  // host to controller
  uint32_t dataInLength = 0;     // controller to host: bytes the host takes
};

// The fields of a 64-byte submission queue entry (opcode, NSID, CDW10 to CDW15); the queue and
// the data phase are the front end's to fill in.
NvmeSubmission DecodeSubmissionEntry(const uint8_t* entry);

// Status code types and codes the controller answers with (status field = SCT << 8 | SC).
namespace nvme_status {
constexpr uint16_t kSuccess = 0x0000;
constexpr uint16_t kInvalidOpcode = 0x0001;
constexpr uint16_t kInvalidField = 0x0002;
constexpr uint16_t kInvalidNamespace = 0x000B;
constexpr uint16_t kInvalidFirmwareSlot = 0x0106;
constexpr uint16_t kInvalidFirmwareImage = 0x0107;
constexpr uint16_t kInvalidLogPage = 0x0109;
constexpr uint16_t kActivationNeedsReset = 0x010B;
}  // namespace nvme_status

struct NvmeCompletionResult {
  uint32_t dw0 = 0;
  uint16_t status = nvme_status::kSuccess;
  std::vector<uint8_t> dataIn;  // exactly dataInLength bytes on success
  bool Ok() const { return status == nvme_status::kSuccess; }
};

// The SMART / health information log (page 2); the 128-bit counters keep their low 64 bits.
struct NvmeHealth {
  uint8_t criticalWarning = 0;
  uint16_t temperatureKelvin = 310;
  uint8_t availableSpare = 100;
  uint8_t spareThreshold = 10;
  uint8_t percentageUsed = 3;
  uint64_t dataUnitsRead = 0;
  uint64_t dataUnitsWritten = 0;
  uint64_t hostReads = 0;
  uint64_t hostWrites = 0;
  uint64_t busyMinutes = 0;
  uint64_t powerCycles = 0;
  uint64_t powerOnHours = 0;
  uint64_t unsafeShutdowns = 0;
  uint64_t mediaErrors = 0;
  uint64_t errorLogEntries = 0;
};

struct FirmwareSlot {
  std::string revision;  // 8 characters at most
  std::vector<uint8_t> image;
};

// A Firmware Image Download as received (offset and length in bytes).
struct FirmwareDownloadRecord {
  uint32_t offset = 0;
  uint32_t bytes = 0;
};

// A Firmware Commit as received and how it ended.
struct FirmwareCommitRecord {
  uint8_t slot = 0;
  uint8_t action = 0;
  uint16_t status = 0;
};

// A command outside the standard set the controller implements: the maker's vendor opcodes
// (0xC1, 0xC2, 0xFD, 0xFE, 0xDD, 0xDC) and ATA opcodes carried over NVMe.
struct NvmeVendorCommand {
  bool admin = true;
  uint8_t opcode = 0;
  uint32_t nsid = 0;
  uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
  std::vector<uint8_t> data;  // data the host sent
  uint32_t dataInLength = 0;  // data the host asked for
};

// An injected command failure: after `skip` commands with the opcode, the next `times` end
// with `status` and are not executed.
struct NvmeCommandFault {
  uint8_t opcode = 0;
  uint32_t skip = 0;
  uint32_t times = 1;
  uint16_t status = 0x0006;  // internal error
  uint32_t seen = 0;         // matching commands so far
};

class VendorSectorPersonality;  // sim/vendor_command_sectors.h

class NvmeController {
 public:
  NvmeController();

  // Identify controller (CNS 1) and namespace 1 (CNS 0). The controller keeps these fields of
  // the controller page itself: firmware revision (64-71, the active slot's), MDTS (77), OACS
  // bit 2 (256), FRMW (260), FWUG (319) and the namespace count (516-519).
  std::array<uint8_t, 4096> identifyController{};
  std::array<uint8_t, 4096> identifyNamespace{};
  void SetModel(const std::string& model);    // bytes 24-63, blank-padded
  void SetSerial(const std::string& serial);  // bytes 4-23
  uint32_t maxTransferBytes = 0x20000;        // MDTS in 4 KiB pages, as a power of two

  // Log pages: 2 and 3 follow the state below; any other page by identifier, as set.
  NvmeHealth health;
  std::map<uint8_t, std::vector<uint8_t>> logPages;

  // Feature values (Get Features DW0) by identifier; Set Features replaces them.
  std::map<uint8_t, uint32_t> features;

  // Firmware: slots 1..slotCount, staging by offset, commit with the commit actions.
  bool firmwareUpdateSupported = true;  // OACS bit 2
  uint8_t slotCount = 2;
  bool slot1ReadOnly = false;
  bool activationWithoutReset = true;  // FRMW bit 4: commit action 3 takes effect at once
  uint8_t updateGranularity = 0;       // FWUG, 4 KiB units; 0 and 0xFF: no restriction
  std::array<FirmwareSlot, 7> slots;   // slot n at index n - 1
  uint8_t activeSlot = 1;
  uint8_t pendingSlot = 0;                     // the slot that becomes active at the next reset
  std::string committedRevision = "SIMFW002";  // revision an image reports once committed
  std::vector<uint8_t> stagedImage;            // downloaded, not yet committed
  std::vector<FirmwareDownloadRecord> downloads;
  std::vector<FirmwareCommitRecord> commits;
  int activations = 0;  // images that became active
  // A controller reset: a pending image becomes active.
  void Reset();
  // A reset that a USB bridge in front made of its side of the link, by the bridge's own kind
  // (1 the chip, 2 its USB side, 3 the PCIe link, which resets the controller too). Every one is
  // on record; the handler, when set, sees it first and may keep the link down (false): the
  // bridge then goes silent and its control request times out.
  std::vector<uint8_t> linkResets;
  std::function<bool(uint8_t kind)> linkResetHandler;
  bool LinkReset(uint8_t kind);
  // Image payload alignment in bytes the controller asks of downloads.
  uint32_t DownloadAlignment() const;

  // Vendor and carried commands, in order. Data-in commands answer with vendorResponder when
  // set, else with vendorReadData for the opcode; the answer is cut or zero-padded to the
  // length asked for. 0xDD chunks are also assembled by offset into vendorCodeImage.
  std::vector<NvmeVendorCommand> vendorCommands;
  std::map<uint8_t, std::vector<uint8_t>> vendorReadData;
  std::function<std::vector<uint8_t>(const NvmeVendorCommand&)> vendorResponder;
  std::vector<uint8_t> vendorCodeImage;
  // The vendor command sectors carried by 0xC1 / 0xC2 at the vendor address 0x1234xx.
  std::shared_ptr<VendorSectorPersonality> vendorSectors;
  // A drive's own firmware behind the vendor opcodes: when set, it sees every vendor command
  // (data-out ones too, after they are recorded) and its answer, when it gives one, is the
  // completion.
  std::function<std::optional<NvmeCompletionResult>(const NvmeVendorCommand&)> vendorHandler;

  // Injected: an admin command with this opcode completes with this status, not executed.
  std::map<uint8_t, uint16_t> refusedOpcodes;
  // Faults by rule, checked before a command runs ("fail the 2nd Firmware Image Download").
  std::vector<NvmeCommandFault> commandFaults;

  NvmeCompletionResult Execute(const NvmeSubmission& command);

  // The pages as the controller returns them.
  std::array<uint8_t, 4096> IdentifyControllerBytes() const;
  std::array<uint8_t, 512> HealthLogBytes() const;
  std::array<uint8_t, 512> FirmwareSlotLogBytes() const;
};

}  // namespace sim
