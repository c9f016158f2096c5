// The maker's NVMe drive of controller kind 5 as its firmware behaves behind the vendor
// personality: the information sector (model "TambroPlus", version at 11-18, the firmware name
// at 176-207 and bytes 0-63 enciphered, the revision block at 208-339), the authorization, the
// revision write, and the firmware download with its commit. A committed image becomes the
// running firmware only when its header is the one the update stamps: the kind tag, the tool
// text, the drive's stamp constant, a year and a date word with bits 29 and 30 set. The drive
// then reports the image's version and revision.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/nvme_controller.h"
#include "sim/vendor_requests.h"

namespace sim {

// An image this drive runs: the 44-byte header (the kind tag, the rest zero for the update to
// stamp), then "SIMTBFW1", the version and the revision (8 characters each), then code up to
// `size` bytes in all.
std::vector<uint8_t> TambroFirmwareImage(const std::string& version, const std::string& revision,
                                         size_t size);

class TambroDrive {
 public:
  static std::shared_ptr<TambroDrive> OnNvme(const std::shared_ptr<NvmeController>& nvme);

  std::shared_ptr<VendorPersonality> vendor = std::make_shared<VendorPersonality>();

  void SetModel(const std::string& model);        // bytes 0-10, blank-padded
  void SetVersion(const std::string& version);    // bytes 11-18, blank-padded
  void SetName(const std::string& name);          // bytes 176-207, as given (no terminator added)
  void SetRevision(const std::string& revision);  // revision block bytes 20-27
  std::string Version();
  std::string Revision();

  // The stamp constant the firmware expects at header byte 36 (stored little-endian).
  uint16_t stamp = 0;
  // What the drive took: the running image, the header of the last committed image (stamped or
  // not), and how many images became the running firmware.
  std::vector<uint8_t> runningImage;
  std::vector<uint8_t> lastHeader;
  int imagesTaken = 0;
  bool keepsRevision = true;
  bool infoUnreadable = false;  // the information sector read fails

  void Sync();

 private:
  std::optional<NvmeCompletionResult> OnNvmeCommand(const NvmeVendorCommand& c);
  bool TakeImage(const std::vector<uint8_t>& image);

  NvmeController* nvme_ = nullptr;
  size_t commitsSeen_ = 0;
  std::vector<uint8_t> revisionSeen_;
};

}  // namespace sim
