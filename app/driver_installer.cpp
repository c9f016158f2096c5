/*
 * Starts the installer executable beside the program and folds its outcome into one int, and
 * separately asks Windows for a forced shut-down or restart. Waiting and the exit request go
 * through Actions(), while process creation and the privilege change call the system directly. The
 * two functions share no state, so callers set the order: the window's start-up installs and
 * restarts on result 1, and a firmware update uninstalls before powering off.
 */
#include "app/driver_installer.h"

#include <windows.h>

#include <string>

#include "app/system_actions.h"
#include "drivelib/text_format.h"
#include "drives/program_paths.h"
#include "drives/run_log.h"

int RunDriverInstaller(int uninstall) {
  const std::wstring path = GetExeDir() + L"Driver\\installer.exe";
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    LogMessage(LOG_ERROR, "%S is not exist.\n", path.c_str());
    return -1;
  }
  // CreateProcessW may write into the command line, so it needs a writable buffer; the quotes keep
  // a path with spaces in one piece.
  wchar_t commandLine[MAX_PATH + 32];
  FormatWide(commandLine, std::size(commandLine),
             uninstall == 0 ? L"\"%s\" install" : L"\"%s\" uninstall", path.c_str());

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process = {};
  int result;
  if (CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    Actions().WaitForProcess(process.hProcess, kInstallerWaitMs);
    DWORD code = 0;
    // A process still running after the wait reads as STILL_ACTIVE (259), returned like any code.
    result = GetExitCodeProcess(process.hProcess, &code) ? static_cast<int>(code)
                                                         : static_cast<int>(GetLastError());
    CloseHandle(process.hProcess);
  } else {
    result = static_cast<int>(GetLastError());
  }
  LogMessage(LOG_ERROR, "install driver finish, exit code %d.\n", result);
  return result;
}

int PowerOffOrReboot(int reboot) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return 0;
  }
  TOKEN_PRIVILEGES privileges = {};
  LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid);
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges can succeed without granting the privilege and tells so only through the
  // last error, which is therefore cleared first and read before CloseHandle.
  SetLastError(ERROR_SUCCESS);
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (error != ERROR_SUCCESS) return 0;
  const UINT flags = (reboot == 0 ? EWX_SHUTDOWN : EWX_REBOOT) | EWX_FORCE;
  return Actions().RequestExitWindows(flags, 0) ? 1 : 0;
}
