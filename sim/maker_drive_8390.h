// The maker's NVMe drives of controller kinds 10, 11, 12 (RV8390, RV6129, RV8390_F) and 14
// (RV8394) as their firmware behaves behind the vendor personality: the information sector with
// its version (bytes 12-23), flash geometry (CH, CE, Lun, ExtCE at 93-96) and flash name
// (400-431), bytes 0-63 and 400-431 sent enciphered; the flash-ID sector (a direct read, code
// 0x00B1, on kinds 10 and 11; the exchange's subcode 0x01 on the others); 0xDD chunks by offset
// (kinds 10 and 11); appended WriteCode pieces and the update status word (kinds 12 and 14);
// the NVMe download and commit. A valid image for the model becomes the running firmware and the
// drive then reports the image's version and revision. Kind 10 takes only the image form its
// version asks for: from version 1.5 on enciphered under its image key, before it plain.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/maker_drive.h"
#include "sim/nvme_controller.h"
#include "sim/vendor_requests.h"

namespace sim {

// The image format these drives run: "CMFG", the model code (8 characters), the version (12),
// the revision (8), the image's length (32-bit, little-endian, at 32), then the code.
std::vector<uint8_t> MakerNvmeImage(const std::string& model, const std::string& version,
                                    const std::string& revision, size_t size);

class MakerDrive8390 {
 public:
  static std::shared_ptr<MakerDrive8390> OnNvme(const std::shared_ptr<NvmeController>& nvme,
                                                uint8_t kind);

  std::shared_ptr<VendorPersonality> vendor = std::make_shared<VendorPersonality>();

  void SetModel(const std::string& code);       // bytes 0-11, blank-padded
  void SetVersion(const std::string& version);  // bytes 12-23, blank-padded
  void SetFlashName(const std::string& name);   // bytes 400-431, zero-padded
  void SetGeometry(uint8_t ce, uint8_t ch, uint8_t extCe, uint8_t lun);
  // `chips` chip slots (of the 4 by 4 at 64 i + 16 j) holding id, a number in byte 6.
  void SetChips(int chips, const std::array<uint8_t, 6>& id);
  std::string Version();   // bytes 12-23 as held
  std::string Revision();  // the revision of the running firmware
  std::array<uint8_t, 512> flashId{};
  std::array<uint8_t, 16> imageKey{};  // kind 10's key for enciphered images

  // What the drive holds.
  std::vector<uint8_t> runningImage;  // plain
  int imagesTaken = 0;
  int imagesRefused = 0;

  // Faults: a vendor command failing by rule (an exchange by subcode, a direct command by code;
  // a 0xDD chunk fails by the controller's command faults); a status word the drive fails every
  // code with, keeping its firmware.
  std::vector<MakerFault> faults;
  uint32_t forcedStatus = 0;

  void Sync();

 private:
  std::optional<AtaResult> OnVendorCommand(const AtaCommand& c);
  std::optional<NvmeCompletionResult> OnNvmeCommand(const NvmeVendorCommand& c);
  bool Faulted(uint16_t code, uint8_t subcode);
  bool TakeImage(std::vector<uint8_t> bytes);

  uint8_t kind_ = 10;
  NvmeController* nvme_ = nullptr;
  std::string revision_;
  size_t commitsSeen_ = 0;
  size_t chunksSeen_ = 0;
  size_t codeTaken_ = 0;
  uint32_t status_ = 0;
};

}  // namespace sim
