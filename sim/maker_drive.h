// The maker's drive of controller kinds 1 (SATA), 2 and 6 (NVMe) as its firmware behaves
// behind the vendor personality: the information sector with its version, SVN text, SPI flag,
// ITS byte, revision block and firmware name; the flash-ID and flash-parameter sectors; the
// private area and the private data read by allocation units; code pieces of each update type
// and the update status; the SPI code read back; the revision write. The code a host sends
// becomes the running firmware when it is a valid image for this model (sent in pieces, by
// DOWNLOAD MICROCODE, or by the NVMe download and commit), and the drive then reports the
// image's version and revision, as a real drive does after its update.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/nvme_controller.h"
#include "sim/sata_drive.h"
#include "sim/vendor_requests.h"

namespace sim {

// The image format the simulated drives run: "SIMMKFW1", then the model code, the version and
// the revision the image reports, 8 characters each, the image's length (32-bit, little-endian),
// then the code. size: the whole image.
std::vector<uint8_t> MakerFirmwareImage(const std::string& model, const std::string& version,
                                        const std::string& revision, size_t size);

// A vendor command that fails by rule: after `skip` matching commands the drive leaves the next
// `times` unanswered (an NVMe command completes with an internal error). An exchange matches by its
// subcode (code 0x0050), a direct command by its code in LBA 47:32, an NVMe code write by code
// 0x00C1.
struct MakerFault {
  uint16_t code = 0;
  uint8_t subcode = 0;
  uint32_t skip = 0;
  uint32_t times = 1;
  uint32_t seen = 0;
};

class MakerDrive {
 public:
  // Kind 1 on a SATA drive (its identify then holds "FW MODE" at word 236); kinds 2 and 6 on
  // an NVMe controller. The drive keeps the model alive no longer than the caller does.
  static std::shared_ptr<MakerDrive> OnSata(const std::shared_ptr<SataDrive>& drive);
  static std::shared_ptr<MakerDrive> OnNvme(const std::shared_ptr<NvmeController>& nvme,
                                            uint8_t kind);

  std::shared_ptr<VendorPersonality> vendor = std::make_shared<VendorPersonality>();

  // The information sector's fields (kept in vendor->info).
  void SetModel(const std::string& code);         // bytes 0-7
  void SetVersion(const std::string& version);    // bytes 11-18, blank-padded
  void SetSvnText(const std::string& text);       // at byte 19, e.g. "SVN600"
  void SetRevision(const std::string& revision);  // revision block bytes 20-27
  void SetName(const std::string& name);          // bytes 400-431
  void SetSpiFlag(uint8_t flag) { vendor->info[155] = flag; }
  void SetItsVariant(uint8_t its) { vendor->info[157] = its; }
  std::string Version();
  std::string Revision();

  // The flash: chips in the flash-ID sector (16-byte slots from 0), the flash-parameter sector.
  std::array<uint8_t, 512> flashId{};
  std::array<uint8_t, 512> flashParam{};
  void SetChips(int chips, const std::array<uint8_t, 6>& id);
  // The private area (code 0x00A3) and the flash block that holds the private data, read by
  // allocation units of auBytes bytes each.
  std::vector<uint8_t> privateArea;
  std::vector<uint8_t> privateBlock;
  uint16_t privateBlockNumber = 0;
  uint32_t auBytes = 0;

  // What the drive holds.
  std::vector<uint8_t> runningImage;  // the main firmware it runs
  std::vector<uint8_t> spiCode;
  std::vector<uint8_t> otherCode;  // the code of update type 0 (1 on kind 6) that is no image
  int imagesTaken = 0;             // valid main images that became the running firmware

  // Faults: commands failing by rule; a status word the drive reports after any code; the SPI
  // code read back with its first byte changed; a revision write taken but not kept.
  std::vector<MakerFault> faults;
  uint32_t forcedStatus = 0;
  bool spiReadsBackWrong = false;
  bool keepsRevision = true;

  // Takes in what the host sent since the last command (pieces, revision, activations).
  void Sync();

 private:
  std::optional<AtaResult> OnVendorCommand(const AtaCommand& c);
  std::optional<NvmeCompletionResult> OnNvmeCommand(const NvmeVendorCommand& c);
  bool Faulted(uint16_t code, uint8_t subcode);
  void FinishStream();
  void TakeCode(uint8_t type, const std::vector<uint8_t>& bytes);
  bool TakeImage(const std::vector<uint8_t>& bytes);
  void ShowRevision(const std::string& revision);

  uint8_t kind_ = 1;
  SataDrive* sata_ = nullptr;
  NvmeController* nvme_ = nullptr;
  bool streamOpen_ = false;
  uint8_t streamType_ = 0;
  std::vector<uint8_t> stream_;
  uint32_t status_ = 0;
  size_t piecesSeen_ = 0;
  std::vector<uint8_t> revisionSeen_;
  int sataActivationsSeen_ = 0;
  size_t microcodeSeen_ = 0;
  size_t commitsSeen_ = 0;
};

}  // namespace sim
