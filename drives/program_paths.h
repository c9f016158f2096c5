// The program's own folders: where the exe lives and the "Logs\" folder beside it.
#pragma once

#include <string>

// The program file's folder with its trailing backslash; empty when the module path has none.
std::wstring GetExeDir();
// GetExeDir() + "Logs\".
std::wstring GetLogDir();
