// The maker's NVMe drive of controller kind 13 as its firmware behaves: log page 0xC1 holds its
// information text (at byte 432 when it begins with "RV2759", else at byte 96), the firmware
// comes by the NVMe download and commit or, through the vendor command sectors, as FF E5 44
// chunks placed by their word offset and an FF E5 45 commit with parameters 1 and 1. A taken
// image that carries its information text replaces the drive's text, and so its version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/nvme_controller.h"
#include "sim/vendor_command_sectors.h"

namespace sim {

// An image this drive runs: "SIMK13F1", then the new information text (zero-terminated) at
// byte 8; the tag of that text ("RV2759" or "MKSSD") also at byte 4520 (controller tag) or 4200
// (maker tag), where the update looks for it; code up to `size` bytes.
std::vector<uint8_t> Kind13FirmwareImage(const std::string& infoText, size_t size);

class Kind13Drive {
 public:
  static std::shared_ptr<Kind13Drive> OnNvme(const std::shared_ptr<NvmeController>& nvme);

  void SetInfoText(const std::string& text);  // also writes the page
  std::string InfoText();

  std::shared_ptr<VendorSectorPersonality> sectors = std::make_shared<VendorSectorPersonality>();
  std::vector<uint8_t> runningImage;
  int imagesTaken = 0;
  std::vector<uint8_t> chunked;  // what the FF E5 44 chunks assembled

  void Sync();

 private:
  bool TakeImage(const std::vector<uint8_t>& image);
  NvmeController* nvme_ = nullptr;
  std::string text_;
  size_t commitsSeen_ = 0;
  size_t requestsSeen_ = 0;
};

}  // namespace sim
