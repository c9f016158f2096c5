// The data recovery page: the family's entries, the source and target disk lists, the start
// button's rule, the auto-detect, the confirmed start and the recovery worker. The controller
// behind it is in recovery_context.h.
#pragma once

#include <cstdint>

struct DiskRecord;
class CTesparinWnd;

constexpr int kRecoverySourceTypes = 255;

void FillRecoverySourceTypes(CTesparinWnd* window);
void UpdateRecoveryStartButton(CTesparinWnd* window);
void OnAutoRecovery(CTesparinWnd* window);
void StartRecovery(CTesparinWnd* window);
uint32_t RecoveryThread(CTesparinWnd* window);
void LockRecoveryControls(CTesparinWnd* window);

// True for a disk a recovery must not write to: it holds the system volume, the program's
// folder or the temporary folder (where a recovery keeps its map files).
bool IsRefusedRecoveryTarget(const DiskRecord& disk);
