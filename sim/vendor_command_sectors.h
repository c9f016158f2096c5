// The maker's vendor command sectors as the drive's firmware takes them. A request is a
// 512-byte sector written to the reserved vendor address 0x1234FF; its byte 2 is the subcode,
// and a data phase of its own, if it has one, follows at 0x1234<subcode>.
//   SATA: vendor write 0x88 (to the drive) and vendor read 0x86 (from the drive), 28-bit DMA
//         commands whose LBA is the vendor address and whose count is the sector count.
//   NVMe: admin commands 0xC1 (to the drive) and 0xC2 (from the drive); CDW14 is the vendor
//         address, CDW15 the sector count and CDW10 the data length in 32-bit words.
// The drive decodes every request from its bytes; what it knows of a subcode of a marked request
// (FF E5 or FF 04) it answers by rule (memory reads and writes, the status, a register byte, the
// run mode, the jump into program memory, the device information), any other read from
// `answers` by the data phase's address byte. It takes an unmarked sector as a request too, at
// the address of its byte 2, but runs no rule for it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/nvme_controller.h"
#include "sim/sata_drive.h"

namespace sim {

// One request as the drive took it, with its data phase once that came.
struct VendorSectorRequest {
  std::array<uint8_t, 512> sector{};
  uint8_t subcode = 0;
  bool marked = false;  // begins FF E5 or FF 04
  DataPhase dataPhase = DataPhase::None;
  uint32_t dataSectors = 0;
  std::vector<uint8_t> dataOut;  // what the host sent in the data phase
  std::vector<uint8_t> dataIn;   // what the drive answered
};

class VendorSectorPersonality {
 public:
  std::vector<VendorSectorRequest> requests;
  // Answers of reads by address byte (cut or zero-padded to the sectors read); an entry here is
  // answered in place of the drive's own rule for that subcode.
  std::map<uint8_t, std::vector<uint8_t>> answers;

  // 0x86 / 0x87: memory areas (byte 3) addressed by bytes 4-7; unwritten bytes read as 0.
  std::map<uint8_t, std::map<uint32_t, uint8_t>> memory;
  std::vector<uint8_t> Memory(uint8_t area, uint32_t address, uint32_t length) const;
  void SetMemory(uint8_t area, uint32_t address, const std::vector<uint8_t>& bytes);
  // 0x84: register bytes by the address in bytes 3-6.
  std::map<uint32_t, uint8_t> registers;
  // 0x00: two status bytes. Asked with FF 04 the drive answers them from byte 0; asked with
  // FF E5 it answers E5 and then the two bytes.
  std::array<uint8_t, 2> status{};
  // 0x83 sets the run mode (byte 3); 0x82 jumps into program memory.
  uint8_t runMode = 0;
  int jumps = 0;
  // 0x33: the device information block (bytes 4-79) and its parameter (byte 3).
  std::array<uint8_t, 76> deviceInfo{};
  uint8_t deviceInfoParameter = 0;
  int deviceInfoWrites = 0;
  // Injected: the drive refuses every phase at this address byte (0xFF: the request sectors).
  std::optional<uint8_t> refusedAddress;

  // A vendor 0x86 / 0x88 the drive has accepted as to phase and length.
  AtaResult ExecuteAta(const AtaCommand& c);
  // A 0xC1 / 0xC2 command; none when it does not carry the vendor address (another vendor
  // form of the same opcode, which the controller handles as before).
  std::optional<NvmeCompletionResult> ExecuteNvme(const NvmeVendorCommand& c);

 private:
  enum class Outcome { Done, Refused, OutOfSequence };
  struct Phase {
    uint8_t address = 0;
    DataPhase direction = DataPhase::None;
    uint32_t sectors = 0;
    std::vector<uint8_t> dataOut;
  };
  Outcome Take(const Phase& p, std::vector<uint8_t>* dataIn);
  Outcome TakeRequest(const Phase& p);
  Outcome TakeData(const Phase& p, std::vector<uint8_t>* dataIn);
  std::optional<size_t> pending_;  // the request waiting for its data phase
};

// The SATA drive's handler of 0x86 / 0x88: the personality in `vendorSectors`, or an abort.
AtaResult ExecuteVendorSectorCommand(SataDrive& drive, const AtaCommand& c);

}  // namespace sim
