// The general purpose logs of the SATA drive: READ LOG EXT / READ LOG DMA EXT and WRITE LOG EXT /
// WRITE LOG DMA EXT, the log address in LBA 7:0 and the page number in LBA 15:8 (bits 7:0) and
// LBA 39:32 (bits 15:8), as the ATA command set gives them.
#pragma once

#include "sim/sata_drive.h"

namespace sim {

// Reads count pages of the log from the page number on (pages past the log's end read as
// zeros); a log the drive does not hold is aborted.
AtaResult ReadGeneralLog(SataDrive& drive, const AtaCommand& c);
// Writes count pages into a log the drive holds; others are aborted.
AtaResult WriteGeneralLog(SataDrive& drive, const AtaCommand& c);

}  // namespace sim
