// The secure erase's rules apart from its page: which drives it refuses, the time a drive
// announces for its erase, the time-out the erase command gets, and the password blocks.
#pragma once

#include <array>
#include <cstdint>

#include "app/main_window.h"

// The string id of the refusal for this drive and erase kind, tested in order; 0 when the
// erase may go on.
uint32_t EraseRefusal(const DiskRecord& disk, EraseKind kind);
// The erase time in units of 2 minutes from identify word 89 (normal) or 90 (enhanced).
uint32_t EraseTimeUnits(const DiskRecord& disk, EraseKind kind);
// How long the host waits for SECURITY ERASE UNIT: the announced time and a margin, so that a
// drive that takes a little longer than it said is not cut off.
uint32_t EraseTimeoutSeconds(uint32_t units);

using ErasePassword = std::array<uint8_t, 32>;
using EraseBlock = std::array<uint8_t, 512>;
// A fresh password from the system's random source; false when it has none to give.
bool MakeErasePassword(ErasePassword& password);
EraseBlock SetPasswordBlock(const ErasePassword& password);
EraseBlock EraseUnitBlock(const ErasePassword& password, EraseKind kind);
EraseBlock DisablePasswordBlock(const ErasePassword& password);
