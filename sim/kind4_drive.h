// The maker's SATA drive of controller kind 4 as its firmware behaves: vendor subcommands in
// the features register of 0xFC (from the drive) and 0xFD (to the drive). A challenge whose TEA
// response (bytes 0-31 under the sector's own key at 128-143) authorizes the host; the
// configuration data table; the flash-ID sector; code pieces placed by the index in the low
// byte of their LBA value, the count of pieces above it; a status sector busy for a settable
// number of polls after the last piece, then done or failed; the PHY and information blocks
// kept. A taken image gives the drive its version and revision.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sata_drive.h"
#include "sim/vendor_requests.h"

namespace sim {

// An image this drive runs: "SIMK4FW1", the version and the revision (8 characters each), then
// code up to `size` bytes.
std::vector<uint8_t> Kind4FirmwareImage(const std::string& version, const std::string& revision,
                                        size_t size);

class Kind4Drive {
 public:
  static std::shared_ptr<Kind4Drive> OnSata(const std::shared_ptr<SataDrive>& drive);

  std::shared_ptr<VendorPersonality> vendor = std::make_shared<VendorPersonality>();
  std::array<uint8_t, 4096> cdt{};
  std::array<uint8_t, 512> flashId{};
  void SetVersion(const std::string& version);  // table bytes 308-315, zero-padded
  void SetName(const std::string& name);        // table from byte 1040
  void SetChips(int chips, const std::array<uint8_t, 6>& id);
  std::string Version() const;
  std::string revision;

  // Behaviour: polls answered busy after the last piece; then failed with this final code
  // (0: done); the challenge answered wrong on purpose is never accepted when false.
  int busyPolls = 2;
  uint8_t finalError = 0;
  bool acceptsResponses = true;
  std::optional<uint8_t> refusedFeatures;  // a subcommand the drive aborts

  // What the drive took.
  bool authorized = false;
  std::vector<uint8_t> phyBlock;
  std::vector<uint8_t> infoBlock;
  std::vector<uint8_t> runningImage;
  int imagesTaken = 0;
  std::vector<std::pair<uint32_t, uint16_t>> pieces;  // LBA value and sector count as sent
  int statusPolls = 0;

 private:
  std::optional<AtaResult> OnCommand(const AtaCommand& c);
  void Assemble();

  SataDrive* sata_ = nullptr;
  std::array<uint8_t, 32> expected_{};
  std::map<uint32_t, std::vector<uint8_t>> received_;
  uint32_t pieceCount_ = 0;
  int busyLeft_ = -1;  // -1: no update running
  uint8_t state_ = 0;
  std::vector<uint8_t> assembled_;
};

}  // namespace sim
