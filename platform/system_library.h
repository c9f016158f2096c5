// System libraries loaded at run time, from the system folder only: an elevated program must not
// load a copy planted beside it or in the current folder.
#pragma once

#include <cstdint>

namespace platform {

using Module = void*;  // an HMODULE

// LoadLibrary of "<system folder>\<name>"; null when it does not load (the last error says why).
Module LoadSystemLibrary(const wchar_t* name);
void FreeSystemLibrary(Module module);
// GetProcAddress; null when missing.
void* FindLibraryFunction(Module module, const char* name);

// Owns one loaded system library.
class SystemLibrary {
 public:
  explicit SystemLibrary(const wchar_t* name) : module_(LoadSystemLibrary(name)) {}
  ~SystemLibrary() { FreeSystemLibrary(module_); }
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;
  explicit operator bool() const { return module_ != nullptr; }
  Module Get() const { return module_; }
  // The function `name` as a pointer of type F; null when missing.
  template <typename F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(FindLibraryFunction(module_, name));
  }

 private:
  Module module_;
};

}  // namespace platform
