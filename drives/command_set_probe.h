// The vendor command-set probe: run on each of the maker's drives while its handle is open.
#pragma once

#include "drivelib/port.h"

struct DiskRecord;

// Sets the record's supported flag, controller kind and command object when a command set
// answers; nonzero when one did. No command set answers yet.
int ProbeCommandSet(DiskRecord& record, DeviceRef& dev);
