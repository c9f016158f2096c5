/*
 * Derives the program's folders from the module path on each call, so a path with no backslash
 * makes the log folder relative.
 */
#include "drives/program_paths.h"

#include "platform/device_io.h"

namespace {
constexpr uint32_t kModulePathCapacity = 260;
}

std::wstring GetExeDir() {
  wchar_t path[kModulePathCapacity] = {};
  platform::Io().ModulePath(path, kModulePathCapacity);
  std::wstring dir(path);
  size_t slash = dir.rfind(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  dir.resize(slash + 1);
  return dir;
}

std::wstring GetLogDir() { return GetExeDir() + L"Logs\\"; }
