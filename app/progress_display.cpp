/*
 * Shows progress and status texts for work on any thread. Each setter packs its values into a
 * function that looks the control up by name when it runs: at once on the UI thread, otherwise
 * posted under a slot, where a newer value takes the place of one still waiting.
 */
#include "app/progress_display.h"

#include "drivelib/text_format.h"
#include "uikit/progress.h"
#include "uikit/ui_thread.h"

namespace {

// Slots of the coalesced hand-over: one per bar and label.
enum UiSlot : int { kSlotFwBar, kSlotEraseBar, kSlotRecoveryBar, kSlotTips, kSlotStatus };

const wchar_t* BarOf(uint8_t kind) {
  if (kind == PROGRESS_FW) return L"ProgressUpdateFW";
  if (kind == PROGRESS_SE) return L"ProgressSE";
  return L"ProgressCtrlRc";
}

// Must tell the kinds apart just as BarOf does: two bars on one slot would push out each other's
// values.
int SlotOf(uint8_t kind) {
  if (kind == PROGRESS_FW) return kSlotFwBar;
  if (kind == PROGRESS_SE) return kSlotEraseBar;
  return kSlotRecoveryBar;
}

void OnUiThread(CTesparinWnd* window, int slot, std::function<void()> fn) {
  if (uikit::IsUiThread()) {
    fn();
  } else {
    PostLatestUi(window->UiWork(), slot, std::move(fn));
  }
}

void SetLabel(CTesparinWnd* window, int slot, const wchar_t* name, std::wstring text) {
  OnUiThread(window, slot, [window, name, text = std::move(text)] {
    if (uikit::Control* label = window->PaintManager().FindControl(name)) label->SetText(text);
  });
}

}  // namespace

void SetProgress(int percent, uint8_t kind, CTesparinWnd* window) {
  const wchar_t* name = BarOf(kind);
  OnUiThread(window, SlotOf(kind), [window, name, percent] {
    auto* bar = dynamic_cast<uikit::ProgressBar*>(window->PaintManager().FindControl(name));
    if (bar == nullptr) return;
    bar->SetValue(percent);
    // Enough for any int: sign, ten digits, percent sign and terminator make 13.
    wchar_t text[16];
    FormatWide(text, std::size(text), L"%d%%", percent);
    bar->SetText(text);
  });
}

void SetTipsText(CTesparinWnd* window, std::wstring text) {
  SetLabel(window, kSlotTips, L"LabelTips", std::move(text));
}

void SetRecoveryStatus(CTesparinWnd* window, std::wstring text) {
  SetLabel(window, kSlotStatus, L"RecoveryStatus", std::move(text));
}
