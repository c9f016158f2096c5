// The two process-level operations beside start-up: running the driver installer shipped under
// "Driver\" and asking the system to shut down or restart.
#pragma once

#include <cstdint>

// The installer's wait: at most this long, then the code of a still-running process (259).
constexpr uint32_t kInstallerWaitMs = 15000;

// Runs "Driver\installer.exe" hidden with "install" (uninstall 0) or "uninstall" (any other
// value) and waits for it. Returns its exit code, -1 when the file is missing, or the system
// error code when it cannot be started or its code read. Logged either way.
int RunDriverInstaller(int uninstall);
// Forced shut-down (reboot 0) or restart (any other value); 1 when the system took the request.
int PowerOffOrReboot(int reboot);
