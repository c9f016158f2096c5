// A failed drive of one of the maker's sector-copy families, put in front of a drive model the
// machine already has (sim/maker_drive_8390.h behind a USB bridge, sim/maker_drive.h of kind 6
// or kind 1). Until its recovery firmware runs it refuses the two recovery reads, vendor opcode
// 0xFC with LBA 47:32 = 0x006D (the capacity, bytes 0-7 little-endian of the answer) and 0x006C
// (user sectors at LBA 31:0), features 0xD0 where the transport carries them. It takes the
// recovery firmware only by its family's road:
//   W310 (NVMe behind bridge B or C): Firmware Image Download, Firmware Commit of slot 1 with
//        commit action 3, then the bridge's reset of the PCIe link;
//   W64  (kind 6, NVMe): the vendor code write (0xC1 at 0x80000088) of update type 0 in 64 KiB
//        pieces, taken when the last piece arrives;
//   T8   (kind 1, SATA): DOWNLOAD MICROCODE, taken at its activation.
// Over NVMe the read is opcode 0xFE with the length in CDW10 (32-bit words), LBA 31:0 in CDW14
// and LBA 47:32 in CDW15. The sectors come from a GeneratedSource; nothing is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/failed_drive_source.h"
#include "sim/nvme_controller.h"
#include "sim/sata_drive.h"

namespace sim {

// The recovery firmware these drives take: "SIMRCFW1", the family code (8 characters,
// zero-padded), the image's length (32-bit little-endian at 16), then code. size: the whole
// image (at least its 20-byte header).
std::vector<uint8_t> RecoveryFirmwareImage(const std::string& family, size_t size);

class FailedDrive {
 public:
  // W310 on the controller of an 8390-personality drive behind a USB bridge.
  static std::shared_ptr<FailedDrive> BehindBridge(const std::shared_ptr<NvmeController>& nvme,
                                                   const GeneratedSource& source);
  // W64 on the controller of a kind-6 drive.
  static std::shared_ptr<FailedDrive> OnKind6(const std::shared_ptr<NvmeController>& nvme,
                                              const GeneratedSource& source);
  // T8 on a kind-1 SATA drive.
  static std::shared_ptr<FailedDrive> OnKind1(const std::shared_ptr<SataDrive>& sata,
                                              const GeneratedSource& source);

  const GeneratedSource& Source() const { return source_; }
  bool RecoveryRunning() const { return running_; }

  // Faults. The capacity the drive answers (the source's when unset); a read whose sectors
  // include readFailsAt goes unanswered, every time; the read that includes slowReadAt is
  // answered slowReadMs late on the wall clock; the PCIe link stays down after its reset (W310).
  std::optional<uint64_t> reportedCapacity;
  std::optional<uint64_t> readFailsAt;
  std::optional<uint64_t> slowReadAt;
  uint32_t slowReadMs = 0;
  bool linkStaysDown = false;
  // Called with the LBA and count of every sector read as it is answered (a test's hook, for a
  // stop that lands while a read is in hand).
  std::function<void(uint64_t lba, uint32_t count)> onRead;

  // What the drive saw.
  uint64_t sectorReads = 0;    // sector reads answered
  uint64_t capacityReads = 0;  // capacity reads answered
  uint64_t refusedReads = 0;   // recovery reads refused: no recovery firmware runs

 private:
  enum class Road { Bridge, CodeWrite, Microcode };
  enum class Answer { NotOurs, Refused, Done };

  // A recovery read decoded from either transport; the answer fills `data` (dataLength bytes).
  Answer Read(uint16_t code, uint32_t lba, uint32_t sectors, std::vector<uint8_t>& data);
  bool ValidImage(const std::vector<uint8_t>& image) const;
  void CheckCommits();
  void CheckActivation();
  std::optional<NvmeCompletionResult> OnNvme(const NvmeVendorCommand& c);
  std::optional<AtaResult> OnSata(const AtaCommand& c);
  void TakeCodePiece(const NvmeVendorCommand& c);

  Road road_ = Road::Bridge;
  std::string family_;
  GeneratedSource source_{0, 0};
  bool running_ = false;
  NvmeController* nvme_ = nullptr;
  SataDrive* sata_ = nullptr;
  std::function<std::optional<NvmeCompletionResult>(const NvmeVendorCommand&)> behind_;
  size_t commitsSeen_ = 0;
  bool committed_ = false;  // W310: the image runs once the link has been reset
  int activationsSeen_ = 0;
  std::vector<uint8_t> stream_;  // W64: the pieces of the code write so far
  bool streamGood_ = false;
};

}  // namespace sim
