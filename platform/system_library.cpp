/*
 * Loads by full path under the system directory, so the loader does not search other folders for
 * the named file; freeing and lookup ignore a null module.
 */
#include "platform/system_library.h"

#include <windows.h>

#include <string>

namespace platform {

Module LoadSystemLibrary(const wchar_t* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // On success n excludes the terminator; MAX_PATH or more would mean the folder did not fit.
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(folder, n);
  path += L'\\';
  path += name;
  return LoadLibraryW(path.c_str());
}

void FreeSystemLibrary(Module module) {
  if (module) FreeLibrary(static_cast<HMODULE>(module));
}

void* FindLibraryFunction(Module module, const char* name) {
  if (!module || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace platform
