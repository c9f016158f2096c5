/*
 * Forwards requests to Win32 (the folder chooser by way of BrowseFolder) through one stateless
 * object, unless another SystemActions is installed in its place. Callers reach the one in force
 * through an atomic pointer that is never null, so a swap takes effect at the next call to
 * Actions().
 */
#include "app/system_actions.h"

#include <commdlg.h>
#include <shellapi.h>

#include <atomic>

#include "app/terms_window.h"

namespace {

class SystemSystemActions final : public SystemActions {
 public:
  int ShowMessage(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags,
                  WORD language) override {
    return MessageBoxExW(owner, text, caption, flags, language);
  }
  bool RequestExitWindows(UINT flags, DWORD reason) override {
    return ExitWindowsEx(flags, reason) != FALSE;
  }
  uint32_t WaitForProcess(HANDLE process, uint32_t timeoutMs) override {
    return WaitForSingleObject(process, timeoutMs);
  }
  bool ShellOpen(HWND owner, const wchar_t* target) override {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(owner, L"open", target, nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; 32 and below are error codes.
    return result > 32;
  }
  bool ChooseFile(HWND owner, const wchar_t* filter, std::wstring& path) override {
    wchar_t chosen[MAX_PATH] = L"";
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = filter;
    dialog.lpstrFile = chosen;
    dialog.nMaxFile = MAX_PATH;
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    // On cancel or failure, path keeps what the caller had in it.
    if (!GetOpenFileNameW(&dialog)) return false;
    path = chosen;
    return true;
  }
  void ChooseFolder() override { BrowseFolder(); }
  void EndProcess(UINT exitCode) override { ExitProcess(exitCode); }
};

SystemSystemActions g_system;
std::atomic<SystemActions*> g_actions{&g_system};

}  // namespace

SystemActions& Actions() { return *g_actions.load(); }

// Takes no ownership: the installed object must outlive its use. Passing the returned pointer back
// in restores the previous state.
SystemActions* InstallSystemActions(SystemActions* actions) {
  return g_actions.exchange(actions != nullptr ? actions : &g_system);
}
