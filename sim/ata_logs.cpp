/*
 * Serves log reads and writes from the byte vectors in drive.logs, one per log address. Both
 * functions find the log by address, abort if it is missing, and turn the page number into a byte
 * offset. A write past the end grows the vector, but no log is created here.
 */
#include "sim/ata_logs.h"

#include <algorithm>

#include "sim/drive_commands.h"

namespace sim {
namespace {

constexpr uint32_t kPage = 512;

uint8_t LogAddressOf(const AtaCommand& c) { return static_cast<uint8_t>(c.lba); }
uint32_t PageOf(const AtaCommand& c) {
  // LBA 0x0100000203 gives 0x02 from bits 15:8 and 0x0100 from bits 39:32, so page 0x0102.
  return static_cast<uint32_t>(((c.lba >> 8) & 0xFF) | ((c.lba >> 24) & 0xFF00));
}

}  // namespace

AtaResult ReadGeneralLog(SataDrive& drive, const AtaCommand& c) {
  auto log = drive.logs.find(LogAddressOf(c));
  if (log == drive.logs.end()) return DriveCommands::Fail(kErrorAbort);
  const size_t from = size_t{PageOf(c)} * kPage;
  AtaResult r;
  r.dataIn.assign(c.dataInLength, 0);
  if (from < log->second.size())
    std::copy_n(log->second.begin() + static_cast<ptrdiff_t>(from),
                std::min<size_t>(c.dataInLength, log->second.size() - from), r.dataIn.begin());
  return r;
}

AtaResult WriteGeneralLog(SataDrive& drive, const AtaCommand& c) {
  auto log = drive.logs.find(LogAddressOf(c));
  if (log == drive.logs.end()) return DriveCommands::Fail(kErrorAbort);
  const size_t from = size_t{PageOf(c)} * kPage;
  if (log->second.size() < from + c.dataOut.size()) log->second.resize(from + c.dataOut.size(), 0);
  std::copy(c.dataOut.begin(), c.dataOut.end(), log->second.begin() + static_cast<ptrdiff_t>(from));
  return AtaResult{};
}

}  // namespace sim
