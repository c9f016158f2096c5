// What the program asks of the system that must not happen for real under test: message boxes,
// the request to shut down or restart, the shell's "open", the file and folder choosers, the
// wait for an outside process and the end of the process. Production forwards each to Win32;
// tests install their own with InstallSystemActions.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class SystemActions {
 public:
  virtual ~SystemActions() = default;

  // MessageBoxExW: the button pressed (IDOK, IDYES, ...), 0 when the box could not be shown.
  virtual int ShowMessage(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags,
                          WORD language) = 0;
  // ExitWindowsEx, once the caller holds the shutdown privilege.
  virtual bool RequestExitWindows(UINT flags, DWORD reason) = 0;
  // WaitForSingleObject on a process the program started.
  virtual uint32_t WaitForProcess(HANDLE process, uint32_t timeoutMs) = 0;
  // ShellExecuteW with the "open" verb, shown normally; true when the shell took it.
  virtual bool ShellOpen(HWND owner, const wchar_t* target) = 0;
  // The file-open dialog with a filter ("Firmware\0*.pkg\0\0"); false when cancelled.
  virtual bool ChooseFile(HWND owner, const wchar_t* filter, std::wstring& path) = 0;
  // The system's folder chooser.
  virtual void ChooseFolder() = 0;
  // ExitProcess; a test's version records the code and returns.
  virtual void EndProcess(UINT exitCode) = 0;
};

// The actions in force: the system's unless a test installed others.
SystemActions& Actions();
// Installs actions (null restores the system's); returns the ones replaced.
SystemActions* InstallSystemActions(SystemActions* actions);
