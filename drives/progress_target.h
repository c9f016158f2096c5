// Where a vendor command set reports the progress of a long operation: the window that runs
// it. The program's main window is one; tests record what they are told.
#pragma once

#include <cstdint>
#include <string>

class ProgressTarget {
 public:
  virtual ~ProgressTarget() = default;
  // kind: the bar (0 the firmware update, 2 the secure erase, 3 the recovery).
  virtual void SetProgressRange(uint8_t kind, int low, int high) = 0;
  virtual void SetProgressValue(uint8_t kind, int percent) = 0;
  // The recovery's status label ("Running", "Finish", ...). A target without one ignores it.
  virtual void SetRecoveryStatusText(const std::wstring& text) { (void)text; }
};
