// Ready-made simulated machines for trying the program out, for its end-to-end test and for the
// start-up benchmark, built into a machine the caller installed.
#pragma once

#include "sim/machine.h"

namespace sim {

// A text every program built with the simulated machine carries (and the product never does).
extern const char kSimulatorMarker[];

// The default machine: the maker's SATA drive (with the system volume, letters C: and D:, and
// E:), the maker's NVMe drive (F:), another maker's SATA disk (G:) and a USB-bridged NVMe disk
// of the maker whose model ends in the maker's word (H:).
void BuildDefaultMachine(Machine& machine);
// disks SATA disks of the maker with volumes volumes each (for the benchmark: 16 x 32).
void BuildLargeMachine(Machine& machine, int disks, int volumesPerDisk);

}  // namespace sim
