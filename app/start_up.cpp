#include "app/start_up.h"

#include <objbase.h>

#include <cstdint>

#include "app/driver_installer.h"
#include "app/main_window.h"
#include "app/program_settings.h"
#include "app/system_actions.h"
#include "app/terms_window.h"
#include "drives/program_paths.h"
#include "drives/run_log.h"
#include "uikit/skin_store.h"
#include "uikit/window.h"

namespace {

constexpr DWORD kWindowStyle = WS_VISIBLE | WS_OVERLAPPEDWINDOW;
constexpr int kWindowWidth = 1027;
constexpr int kWindowHeight = 727;
constexpr UINT kIconId = 119;
constexpr uint32_t kVersion[3] = {6, 8, 1};  // of "6.0.8.1": major, release, build

constexpr const wchar_t* kValueNames[4] = {L"UseSum", L"VER_Major_OFL", L"VER_Release_OFL",
                                           L"VER_Build_OFL"};

void RegistryFailed() {
  Actions().ShowMessage(nullptr, L"Fail to modify the registry!", L"Warning", MB_OK, 0);
}

// The acceptance check: the four values as they stand after reading (preset 1, 6, 8, 1) and
// whether the terms must be shown. False when writing the count back failed.
bool CheckAcceptance(uint32_t (&values)[4], bool& showTerms) {
  values[0] = 1;
  values[1] = kVersion[0];
  values[2] = kVersion[1];
  values[3] = kVersion[2];
  showTerms = true;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_READ | KEY_SET_VALUE | KEY_WOW64_32KEY,
                    &key) != ERROR_SUCCESS) {
    return true;
  }
  int read = 0;
  for (; read < 4; ++read) {
    DWORD value = 0, size = sizeof(value), type = 0;
    if (RegQueryValueExW(key, kValueNames[read], nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS) {
      break;
    }
    values[read] = value;
  }
  bool ok = true;
  if (read == 4) {
    values[0] += 1;
    showTerms = false;
    if (values[1] != kVersion[0] || values[2] != kVersion[1] || values[3] != kVersion[2]) {
      values[1] = kVersion[0];
      values[2] = kVersion[1];
      values[3] = kVersion[2];
      showTerms = true;
    }
    const DWORD count = values[0];
    if (RegSetValueExW(key, kValueNames[0], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count),
                       sizeof(count)) != ERROR_SUCCESS) {
      RegistryFailed();
      ok = false;
    }
  }
  RegCloseKey(key);
  return ok;
}

// Writes the four values after an acceptance; false when a write failed. A "Software" key that
// does not open or a subkey that cannot be made writes nothing and is no failure.
bool WriteAcceptance(const uint32_t (&values)[4]) {
  HKEY software = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ | KEY_WOW64_32KEY, &software) !=
      ERROR_SUCCESS) {
    return true;
  }
  HKEY key = nullptr;
  const LSTATUS created =
      RegCreateKeyExW(software, L"SSD Tovik", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr);
  RegCloseKey(software);
  if (created != ERROR_SUCCESS) return true;
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    const DWORD value = values[i];
    ok = RegSetValueExW(key, kValueNames[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value)) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (!ok) RegistryFailed();
  return ok;
}

// The terms window at first start; its result 0 is a refusal.
UINT AskForAcceptance() {
  auto* terms = new CSoftWareServiceWnd();
  if (terms->Create(nullptr, L"FirstLog", kWindowStyle, 0, 0, 0, kWindowWidth, kWindowHeight) ==
      nullptr) {
    delete terms;
    return 0;
  }
  terms->CenterWindow();
  terms->ShowWindow(true);
  return terms->ShowModal();
}

// The steps of the run between the mutex and the shutdown; false ends the program at once.
bool Run() {
  ReadProgramSettings(GetExeDir() + kIniFileName);

  uint32_t values[4];
  bool showTerms = true;
  if (!CheckAcceptance(values, showTerms)) return false;
  if (showTerms) {
    if (AskForAcceptance() == 0) return false;
    if (!WriteAcceptance(values)) return false;
  }

  auto* window = new CTesparinWnd();
  if (window->Create(nullptr, kMainWindowTitle, kWindowStyle, 0, 0, 0, kWindowWidth,
                     kWindowHeight) == nullptr) {
    // A window whose creation failed is already destroyed (and its object deleted); the quit
    // it posted on the way is not for a later loop.
    MSG quit;
    PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    return true;
  }
  window->SetIcon(kIconId);
  window->CenterWindow();
  window->ShowWindow(true);
  uikit::RunMessageLoop();
  return true;
}

}  // namespace

int RunProgram(HINSTANCE instance) {
  uikit::SetInstance(instance);
  uikit::SetResourcePath(GetExeDir());
  if (FAILED(CoInitialize(nullptr))) return 0;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutexName);
  if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    CoUninitialize();
    return 0;
  }
  const bool ran = Run();
  if (ran) {
    uikit::ReleaseSkinArchive();
    CoUninitialize();
    RunDriverInstaller(1);
    CloseRunLog();
  } else {
    CoUninitialize();
  }
  if (mutex != nullptr) CloseHandle(mutex);
  return 0;
}
