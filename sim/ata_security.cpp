// The ATA security feature set of the simulated drive: a user and a master password, the
// locked and frozen states, the erase that must directly follow ERASE PREPARE and takes its
// time on the clock, and the password attempt counter.
#include <algorithm>
#include <array>

#include "sim/byte_order.h"
#include "sim/drive_commands.h"

namespace sim {
namespace {

constexpr uint16_t kIdentifierMaster = 0x0001;  // word 0 bit 0
constexpr uint16_t kEnhancedErase = 0x0002;     // word 0 bit 1 (ERASE UNIT)
constexpr uint16_t kLevelMaximum = 0x0100;      // word 0 bit 8 (SET PASSWORD)

struct PasswordBlock {
  uint16_t control = 0;
  std::array<uint8_t, 32> password{};
};

PasswordBlock ParseBlock(const AtaCommand& c) {
  PasswordBlock b;
  b.control = GetLe16(c.dataOut.data());
  std::copy_n(c.dataOut.begin() + 2, b.password.size(), b.password.begin());
  return b;
}

AtaResult Ok() { return AtaResult{}; }
AtaResult Abort() { return DriveCommands::Fail(kErrorAbort); }

// The master password cannot stand in for the user's at level Maximum.
bool Matches(const SataDrive& d, const PasswordBlock& b) {
  if (b.control & kIdentifierMaster)
    return d.level == SecurityLevel::High && b.password == d.masterPassword;
  return b.password == d.userPassword;
}

}  // namespace

uint16_t DriveCommands::SecurityWord(const SataDrive& d) {
  if (!d.securitySupported) return 0;
  uint16_t w = 0x0001;
  if (d.securityEnabled) w |= 0x0002;
  if (d.locked) w |= 0x0004;
  if (d.frozen) w |= 0x0008;
  if (d.unlockAttemptsLeft_ == 0) w |= 0x0010;
  if (d.enhancedEraseSupported) w |= 0x0020;
  if (d.level == SecurityLevel::Maximum) w |= 0x0100;
  return w;
}

AtaResult DriveCommands::SecuritySetPassword(SataDrive& d, const AtaCommand& c) {
  if (!d.securitySupported || d.frozen || d.locked) return Abort();
  PasswordBlock b = ParseBlock(c);
  if (b.control & kIdentifierMaster) {
    // A master password changes neither the level nor whether security is enabled.
    d.masterPassword = b.password;
    return Ok();
  }
  d.userPassword = b.password;
  d.level = (b.control & kLevelMaximum) ? SecurityLevel::Maximum : SecurityLevel::High;
  d.securityEnabled = true;
  return Ok();
}

AtaResult DriveCommands::SecurityUnlock(SataDrive& d, const AtaCommand& c) {
  if (!d.securitySupported || d.frozen || d.unlockAttemptsLeft_ == 0) return Abort();
  if (!d.securityEnabled) return Ok();
  if (!Matches(d, ParseBlock(c))) {
    --d.unlockAttemptsLeft_;
    return Abort();
  }
  d.locked = false;
  return Ok();
}

AtaResult DriveCommands::SecurityErasePrepare(SataDrive& d, const AtaCommand&) {
  if (!d.securitySupported || d.frozen) return Abort();
  d.erasePrepared_ = true;
  return Ok();
}

AtaResult DriveCommands::SecurityEraseUnit(SataDrive& d, const AtaCommand& c) {
  if (!d.securitySupported || d.frozen || !d.lastWasErasePrepare_) return Abort();
  if (d.unlockAttemptsLeft_ == 0 || !d.securityEnabled) return Abort();
  PasswordBlock b = ParseBlock(c);
  bool enhanced = b.control & kEnhancedErase;
  if (enhanced && !d.enhancedEraseSupported) return Abort();
  // Either password erases, at both levels.
  bool match = (b.control & kIdentifierMaster) ? b.password == d.masterPassword
                                               : b.password == d.userPassword;
  if (!match) {
    --d.unlockAttemptsLeft_;
    return Abort();
  }
  d.lastEraseEnhanced = enhanced;
  d.lastEraseTimeout = c.timeoutSeconds;
  uint64_t takes = uint64_t{enhanced ? d.enhancedEraseSeconds : d.eraseSeconds} * 1000;
  uint64_t allowed = uint64_t{c.timeoutSeconds} * 1000;
  if (c.timeoutSeconds != 0 && allowed < takes) {
    // The host gives up; the drive does not, and stays busy until the erase is done.
    d.eraseEndsAt_ = d.clock->milliseconds + takes;
    d.clock->milliseconds += allowed;
    AtaResult r;
    r.timedOut = true;
    return r;
  }
  d.clock->milliseconds += takes;
  d.CompleteErase();
  return Ok();
}

AtaResult DriveCommands::SecurityFreezeLock(SataDrive& d, const AtaCommand&) {
  if (!d.securitySupported || d.locked) return Abort();
  d.frozen = true;
  return Ok();
}

AtaResult DriveCommands::SecurityDisablePassword(SataDrive& d, const AtaCommand& c) {
  if (!d.securitySupported || d.frozen || d.locked) return Abort();
  if (!d.securityEnabled) return Ok();
  if (!Matches(d, ParseBlock(c))) return Abort();
  d.securityEnabled = false;
  d.userPassword.fill(0);
  return Ok();
}

// Units of 2 minutes in bits 7:0, or in bits 14:0 when bit 15 is set.
uint32_t SataDrive::AnnouncedEraseSeconds(uint16_t word) {
  uint32_t units = (word & 0x8000) ? (word & 0x7FFF) : (word & 0xFF);
  return units * 120;
}

void SataDrive::TakeAnnouncedEraseTimes() {
  eraseSeconds = AnnouncedEraseSeconds(eraseMinutes);
  enhancedEraseSeconds = AnnouncedEraseSeconds(enhancedEraseMinutes);
}

bool SataDrive::Erasing() const { return eraseEndsAt_ && clock->milliseconds < *eraseEndsAt_; }

void SataDrive::CatchUp() {
  if (eraseEndsAt_ && clock->milliseconds >= *eraseEndsAt_) CompleteErase();
}

bool SataDrive::WaitForErase(uint32_t timeoutSeconds) {
  if (!eraseEndsAt_) return true;
  uint64_t now = clock->milliseconds;
  if (now < *eraseEndsAt_) {
    uint64_t allowed = uint64_t{timeoutSeconds} * 1000;
    if (timeoutSeconds != 0 && now + allowed < *eraseEndsAt_) {
      clock->milliseconds = now + allowed;
      return false;
    }
    clock->milliseconds = *eraseEndsAt_;
  }
  CompleteErase();
  return true;
}

// The end of an erase: the medium reads the pattern, and security is disabled (no user
// password, not locked, not frozen); the master password stays.
void SataDrive::CompleteErase() {
  eraseEndsAt_.reset();
  ClearMedium(erasePattern);
  securityEnabled = false;
  locked = false;
  frozen = false;
  userPassword.fill(0);
  ++erasesDone;
}

}  // namespace sim
