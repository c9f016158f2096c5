// The SATA controllers of kinds 7, 8 and 9 with their loader state, on top of a SataDrive:
//  - IDENTIFY per state: normal operation (the drive's own page, words 236 and 238 of the
//    kind), the loader state ("Generi Loader SATA Device") and the GDP state ("Maxiotek GDP...");
//  - the vendor-command enable (SET FEATURES 0xDA, count 0x41 enable, 0x46 disable): the vendor
//    command sectors are aborted until it was sent, and it is lost on every state change;
//  - on the vendor command sectors: the information sector (0x51) as the drive sends it, bytes
//    0-63 enciphered under the model key, with its challenge at 128-143 and the unlocked word at
//    144; the unlock response (0x52); run modes (0x83) whose state change the drive makes only
//    after a settable number of IDENTIFY polls; memory area 0 holding the kind's firmware
//    information; area 1 (program memory) and the jump into it (0x82); the device information
//    (0x33), whose revision the drive reports at once;
//  - DOWNLOAD MICROCODE assembled by offset; a power cycle checks and takes the image;
//  - after a jump in the loader state, the loader it was given: test loaders are images that
//    begin "SIMLDR" and the loader's name (TestLoaderImage). A running loader answers IDENTIFY
//    for the failed drive (the drive's own page) and the vendor opcodes 0xFC / 0xFD by features
//    (0xF0 sub-information, 0xF1 node data, 0xF2 request and answer, 0xF3 the source's status
//    sector with its family name, 0xF4 resynchronise); it counts every command but the
//    resynchronisation and echoes its count at byte 4 of every answer. Drift, lost
//    resynchronisations, a wrong echo and failed commands are injectable. A jump to anything
//    else leaves a controller that aborts every command.
// It decodes every command from the registers and bytes itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/sata_drive.h"
#include "sim/vendor_command_sectors.h"

namespace sim {

class NodeFlash;  // sim/node_flash.h

enum class ControllerState { Normal, Loader, Gdp, Running };

// A test loader image: "SIMLDR", the name, a zero byte, then filler up to `size` bytes.
std::vector<uint8_t> TestLoaderImage(const std::string& name, size_t size = 0x1000);
inline constexpr char kDetectionLoader[] = "Autodetect";

// One command the running loader received.
struct LoaderCommand {
  uint8_t command = 0;  // 0xFC or 0xFD
  uint16_t features = 0;
  uint64_t lba = 0;
  uint32_t bytes = 0;
  uint32_t countAfter = 0;  // the loader's count once the command was taken
  bool failed = false;
  std::vector<uint8_t> dataOut;
};

class LoaderDrive {
 public:
  // A drive of `kind` (7, 8 or 9) on `drive`; it takes the drive's vendor command sectors and
  // sees its commands first. The drive keeps the controller alive.
  static std::shared_ptr<LoaderDrive> Attach(const std::shared_ptr<SataDrive>& drive, uint8_t kind);

  uint8_t kind = 7;
  ControllerState state = ControllerState::Normal;
  std::string gdpModel = "Maxiotek GDP SATA Device";
  bool vendorEnabled = false;
  int enables = 0;  // SET FEATURES 0xDA with 0x41 taken

  // --- information sector and unlock ---
  std::array<uint8_t, 512> info{};  // plain: model code at 0, challenge at 128-143
  std::array<uint8_t, 16>
      modelKey{};                // the key bytes 0-63 go out under, responses are checked with
  bool acceptsResponses = true;  // false: a right response leaves the drive locked
  uint32_t refusedValue = 2;     // what byte 144 holds after a refused response
  std::vector<std::vector<uint8_t>> responses;  // 0x52 data as received
  bool Unlocked() const;
  // The sector as 0x51 answers it.
  std::array<uint8_t, 512> InfoAsSent() const;

  // --- state changes ---
  int pollsBeforeChange = 0;      // IDENTIFY commands answered in the old state after 0x83
  std::vector<uint8_t> runModes;  // 0x83 modes in order
  std::optional<ControllerState> pendingState;

  // --- firmware information (memory area 0) ---
  void SetFirmwareInformation(const std::string& text);
  // The 64 bytes of the firmware information block as area 0 holds them.
  std::vector<uint8_t> FirmwareInformation() const;

  // --- firmware update ---
  // The drive's firmware images carry their length at byte 4096 (32-bit little-endian); the
  // byte at length - 1 makes the sum of bytes 0 to length - 3 zero. A kind-7 image comes
  // scrambled over the 2 KiB behind its first 128 KiB: the mask is (seed << a) ^ (seed >> b) ^
  // (seed << c) ^ constant, the seed the word at scrambleSeedAt.
  uint32_t scrambleSeedAt = 0x100;
  std::array<uint8_t, 3> scrambleShifts = {5, 3, 11};
  uint32_t scrambleConstant = 0x5A17C3E9;
  // A power cycle: the image DOWNLOAD MICROCODE assembled is checked and (kind 7) unscrambled;
  // a sound one becomes the firmware: its information block goes to area 0, its revision
  // stamp (bytes 4238-4245) to IDENTIFY words 23-26. The controller starts in normal operation.
  // True when an image was taken.
  bool PowerCycle();
  std::vector<uint8_t> heldImage;  // the firmware taken, unscrambled
  int imagesTaken = 0;
  int imagesRejected = 0;

  // --- the running loader ---
  std::string runningLoader;  // name from its image; empty: the jump ran no loader
  uint32_t count = 0;         // the loader's command count
  uint32_t commandsReceived = 0;
  int32_t echoOffset = 0;  // added to the echo of every read (not of the resynchronisation)
  std::map<uint32_t, int32_t> driftAt;  // the count jumps by this at the nth command received
  std::set<uint32_t> failedCommands;    // the nth command received is aborted (it still counts)
  uint32_t lostResyncs = 0;             // resynchronisations ignored before one is taken
  uint8_t sourceStatus = 0;
  std::string familyName = "SIMFAMILY";
  std::vector<uint8_t> faaRequest;
  std::vector<LoaderCommand> loaderCommands;

  // The flash the running loader reads (sub-information, node buffers, pages by flash address);
  // none: those reads answer a fixed pattern.
  std::shared_ptr<NodeFlash> flash;

  std::shared_ptr<VendorSectorPersonality> sectors = std::make_shared<VendorSectorPersonality>();

  // Injected: after `skip` commands of this ATA opcode, the next `times` ones are aborted
  // unseen.
  void Refuse(uint8_t command, uint32_t skip = 0, uint32_t times = UINT32_MAX);

 private:
  struct Refusal {
    uint8_t command;
    uint32_t skip;
    uint32_t times;
  };
  std::vector<Refusal> refusals_;
  explicit LoaderDrive(SataDrive& drive, uint8_t kind);
  std::optional<AtaResult> Take(const AtaCommand& c);
  AtaResult Identify(const AtaCommand& c);
  AtaResult SetFeatures(const AtaCommand& c);
  AtaResult VendorSector(const AtaCommand& c);
  AtaResult LoaderOpcode(const AtaCommand& c);
  void ChangeState(ControllerState next);
  void Jump();
  SataDrive& drive_;
};

}  // namespace sim
