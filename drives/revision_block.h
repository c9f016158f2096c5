// The revision write of the command sets that keep the firmware revision in a block of the
// vendor information sector: authorize, read the sector, write its revision block back with the
// new revision in it, and read it again to see that the drive kept it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivelib/port.h"

struct RevisionBlockLayout {
  size_t blockAt;              // offset of the 132-byte revision block in the information sector
  const char* authorizeError;  // the command set's own log line for a refused authorization
  uint32_t pauseMs;            // a pause before the authorization (0: none)
};

// 1 when the drive reports the new revision (8 characters at byte 20 of the block), else 0; each
// failure is logged with its command set's line.
int WriteRevisionBlock(const char* revision, DeviceRef dev, const RevisionBlockLayout& layout);
