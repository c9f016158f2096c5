// The main controls a long operation locks: the drive selector, the tabs, the erase page and
// its start button, the erase kind not chosen, and "closebtn".
#include "app/main_window.h"
#include "uikit/control.h"

namespace {

constexpr const wchar_t* kLockedControls[] = {
    L"drivecombo",        L"tabdiskinfo",      L"tabsmart",
    L"tabfirmwareupadte", L"tabdatamigration", L"tablifespan",
    L"tabSecurityErase",  L"SecurityErase",    L"StartErase",
};

}  // namespace

void CTesparinWnd::EnableMainControls(bool enable) {
  for (const wchar_t* name : kLockedControls) {
    if (uikit::Control* control = paintManager_.FindControl(name)) control->SetEnabled(enable);
  }
  const wchar_t* otherKind = eraseKind == ERASE_NORMAL ? L"btnESE" : L"btnSE";
  if (uikit::Control* control = paintManager_.FindControl(otherKind)) control->SetEnabled(enable);
  if (closeButton_ != nullptr) closeButton_->SetEnabled(enable);
}
