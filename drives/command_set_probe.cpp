#include "drives/command_set_probe.h"

int ProbeCommandSet(DiskRecord&, DeviceRef&) { return 0; }
