// A SATA drive as its datasheet describes it: identify page, S.M.A.R.T., a sector store,
// DOWNLOAD MICROCODE, the ATA security feature set and the maker's vendor opcodes 0xFC/0xFD.
// It answers ATA register commands; the front ends (native pass-through, SAT) live in the
// machine and hand it decoded commands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sparse_file_medium.h"

namespace sim {

// The data phase a command has, as the ATA standard gives it.
enum class DataPhase { None, In, Out };

struct AtaCommand {
  uint8_t command = 0;
  uint16_t features = 0;
  uint16_t count = 0;      // 16 bits for 48-bit commands, else 8
  uint64_t lba = 0;        // 48 bits for 48-bit commands, else 28
  uint8_t device = 0;
  bool ext = false;        // issued as a 48-bit command
  DataPhase phase = DataPhase::None;
  std::vector<uint8_t> dataOut;   // data-out payload
  uint32_t dataInLength = 0;      // bytes the host expects to read
  uint32_t timeoutSeconds = 0;
};

struct AtaResult {
  uint8_t status = 0x50;   // DRDY | DSC; ERR is bit 0
  uint8_t error = 0;
  std::vector<uint8_t> dataIn;
  // Returned register image (count, LBA) for commands that return registers.
  uint16_t count = 0;
  uint64_t lba = 0;
  // The host's time-out ran out before the drive ended the command (the drive was busy, or the
  // command takes longer); the port driver fails the request with ERROR_SEM_TIMEOUT.
  bool timedOut = false;
};

// The simulated clock a drive's timed commands run on, in milliseconds. The machine shares one
// among its drives and advances it with every Sleep and every command that keeps its caller
// waiting.
struct SimClock {
  uint64_t milliseconds = 0;
};

// A received DOWNLOAD MICROCODE command.
struct MicrocodeCommand {
  uint8_t mode = 0;        // features: 3 download with offsets, 0x0F activate
  uint16_t blocks = 0;
  uint32_t offsetBlocks = 0;
  uint32_t bytes = 0;
};

// A recorded vendor opcode (0xFC reads, 0xFD writes).
struct VendorCommand {
  uint8_t command = 0;
  uint16_t features = 0;
  uint16_t count = 0;
  uint64_t lba = 0;
  uint8_t device = 0;
  std::vector<uint8_t> data;  // data written (0xFD)
};

enum class SecurityLevel { High, Maximum };

class VendorPersonality;  // sim/vendor_requests.h
class VendorSectorPersonality;  // sim/vendor_command_sectors.h

class SataDrive {
 public:
  SataDrive();

  // Identify page (256 words). Word 128 (security) is kept by the security state machine.
  std::array<uint16_t, 256> identify{};
  void SetIdentifyString(int firstWord, int words, const std::string& text);  // ATA byte order
  void SetModel(const std::string& model) { SetIdentifyString(27, 20, model); }
  void SetSerial(const std::string& serial) { SetIdentifyString(10, 10, serial); }
  void SetFirmware(const std::string& fw) { SetIdentifyString(23, 4, fw); }
  uint64_t capacitySectors = 0x100000;  // 512 MiB; also words 60/61 and (48-bit) 100-103

  // S.M.A.R.T.
  std::array<uint8_t, 512> smartData{};
  std::array<uint8_t, 512> smartThresholds{};
  bool smartEnabled = true;
  // Runs a non-data command that the host sent with a data-in phase and moves no data, as many
  // drives and host adapters do; off, the drive aborts it like any other phase mismatch.
  bool runsNonDataSentAsDataIn = false;

  // Sectors (absent sectors read as zero, or as the erase pattern after an erase). They live in
  // this map unless the drive has a sparse file for them (UseSparseFile); Sector, SetSector and
  // FillSector reach whichever holds them.
  std::map<uint64_t, std::array<uint8_t, 512>> sectors;
  std::array<uint8_t, 512> Sector(uint64_t lba) const;
  void SetSector(uint64_t lba, const std::array<uint8_t, 512>& data);
  void FillSector(uint64_t lba, uint8_t byte);
  // Whole runs of sectors, for set-up and for comparing disks (the size a multiple of 512).
  std::vector<uint8_t> Sectors(uint64_t lba, uint64_t count) const;
  void SetSectors(uint64_t lba, const std::vector<uint8_t>& data);
  // Moves the sectors into a sparse file of capacitySectors sectors in `folder` (empty: the
  // temp folder), every sector reading zero; false when the host refuses the file. Set the
  // capacity first. DropMedium removes the file and goes back to the (empty) map.
  bool UseSparseFile(const std::wstring& folder = {});
  void DropMedium();
  // Every sector reads `byte` afterwards, as after an erase to that pattern (a target disk
  // filled with a marker before a copy).
  void FillMedium(uint8_t byte) { ClearMedium(byte); }
  const SparseFileMedium* Medium() const { return medium_.get(); }

  // DOWNLOAD MICROCODE receiver: the commands as received and the image assembled by offset;
  // activation makes the assembled image the one the drive runs.
  std::vector<MicrocodeCommand> microcodeCommands;
  std::vector<uint8_t> microcodeImage;
  std::vector<uint8_t> activeMicrocode;
  int activations = 0;

  // ATA security (identify word 128 follows this state).
  bool securitySupported = true;
  bool enhancedEraseSupported = true;
  bool securityEnabled = false;
  bool locked = false;
  bool frozen = false;
  SecurityLevel level = SecurityLevel::High;
  std::array<uint8_t, 32> userPassword{};
  std::array<uint8_t, 32> masterPassword{};
  // Words 89 and 90 as announced: the erase time in units of 2 minutes, in bits 7:0, or in bits
  // 14:0 when bit 15 is set.
  uint16_t eraseMinutes = 2;          // word 89
  uint16_t enhancedEraseMinutes = 4;  // word 90
  // How long SECURITY ERASE UNIT takes on the clock, normal and enhanced, in seconds (0: no
  // time, the default). An erase that outlasts the host's time-out goes on after the command
  // failed; commands sent meanwhile wait for it. TakeAnnouncedEraseTimes sets both to the
  // times words 89 and 90 announce.
  uint32_t eraseSeconds = 0;
  uint32_t enhancedEraseSeconds = 0;
  void TakeAnnouncedEraseTimes();
  static uint32_t AnnouncedEraseSeconds(uint16_t word);
  bool Erasing() const;
  // Completes an erase whose time on the clock has passed (the machine calls it when its clock
  // moves; a command sent to the drive does it too).
  void CatchUp();
  std::shared_ptr<SimClock> clock = std::make_shared<SimClock>();
  int erasesDone = 0;                 // erases completed
  bool lastEraseEnhanced = false;     // of the last erase started
  uint32_t lastEraseTimeout = 0;      // time-out the host gave the last erase started, seconds
  uint8_t erasePattern = 0x00;        // what sectors read after an erase

  // Vendor opcodes: every 0xFC/0xFD recorded; 0xFC answers with vendorReadData (zero-padded).
  std::vector<VendorCommand> vendorCommands;
  std::vector<uint8_t> vendorReadData;
  // The maker's vendor personality; when set, it answers the vendor opcodes instead.
  std::shared_ptr<VendorPersonality> vendor;
  // The vendor command sectors (0x86 / 0x88); without it the drive aborts them.
  std::shared_ptr<VendorSectorPersonality> vendorSectors;
  // A controller personality that sees every command before the drive's own table (after the
  // record above) and answers those it takes; none: the table runs.
  std::function<std::optional<AtaResult>(const AtaCommand&)> preempt;

  // Executes one command. While an erase runs the command waits for it as long as its
  // time-out allows (0: no limit), and ends timed out, unseen by the drive, when that is too
  // short. The data phase the caller declared must match the command's (DataPhaseOf); a
  // mismatch aborts the command.
  AtaResult Execute(const AtaCommand& cmd);

  // The data phase the standard gives a command (vendor 0xFC in, 0xFD out, unknown: None).
  static DataPhase DataPhaseOf(uint8_t command, uint16_t features);
  // True for the commands that the standard defines as 48-bit (the EXT forms).
  static bool IsExtCommand(uint8_t command);

  // The identify page as the drive returns it (512 bytes): words 60/61 and 100-103 from
  // capacitySectors, 82/85 security and 85 S.M.A.R.T. bits, 89/90, 128 from the state, and the
  // integrity word 255.
  std::array<uint8_t, 512> IdentifyBytes() const;

  // General purpose logs by log address (READ / WRITE LOG (DMA) EXT), 512-byte pages; a log
  // not here is aborted.
  std::map<uint8_t, std::vector<uint8_t>> logs;

  // Disk-level requests the machine received for this disk.
  int layoutDeleted = 0;      // IOCTL_DISK_DELETE_DRIVE_LAYOUT
  int propertiesUpdated = 0;  // IOCTL_DISK_UPDATE_PROPERTIES

 private:
  friend struct DriveCommands;
  bool erasePrepared_ = false;
  bool lastWasErasePrepare_ = false;  // the command being executed follows ERASE PREPARE
  uint8_t unwrittenByte_ = 0x00;      // what sectors never written since the last erase hold
  int unlockAttemptsLeft_ = 5;        // wrong passwords until the attempt counter expires
  std::unique_ptr<SparseFileMedium> medium_;
  std::optional<uint64_t> eraseEndsAt_;  // clock time at which the running erase completes

  // The medium, whichever holds the sectors. False when the host fails a file request.
  bool ReadMedium(uint64_t lba, uint64_t count, uint8_t* out) const;
  bool WriteMedium(uint64_t lba, uint64_t count, const uint8_t* data);
  void ClearMedium(uint8_t fill);
  // Lets the clock run to the end of a running erase when the time-out allows; false when it
  // does not (the clock then stands at the time-out).
  bool WaitForErase(uint32_t timeoutSeconds);
  void CompleteErase();
};

}  // namespace sim
