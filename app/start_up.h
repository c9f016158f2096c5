// The program from start to end, as the entry function runs it: the kit set up, one copy only,
// the settings, the acceptance of the terms, the main window and its message loop, and the
// shutdown work. The product's wWinMain calls it; so does the simulated-machine build.
#pragma once

#include <windows.h>

constexpr wchar_t kInstanceMutexName[] = L"SSD Wrenlow";
constexpr wchar_t kRegistryKey[] = L"Software\\SSD Tovik";
constexpr wchar_t kMainWindowTitle[] = L"Vunko SSD Tovik-Update";

// Returns 0 on every path (the process ends with 1 only when the main window's skin fails).
int RunProgram(HINSTANCE instance);
