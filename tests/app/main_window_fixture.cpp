/*
 * Runs the whole program inside the test process, with its system actions scripted and its
 * registry key, settings and driver folder under the test's control. SetUp puts the scripted
 * actions in place, removes the key and copies the definition file beside the simulated program;
 * helper methods then shape the machine a test needs. Run registers a callback for each of the two
 * windows and then enters RunProgram, so the test's script executes inside the program's own
 * message loops. TearDown puts the earlier actions back and removes the key again.
 */
#include "tests/app/main_window_fixture.h"

#include <cstdio>
#include <cwchar>
#include <filesystem>

#include "app/start_up.h"
#include "app/terms_window.h"
#include "drives/run_log.h"
#include "drives/trace_log.h"

namespace {

// The order ties these names to positions in RegistryValues: {1, 6, 8, 1} stores 6 under
// VER_Major_OFL, and ReadRegistry returns it at index 1.
constexpr const wchar_t* kValueNames[4] = {L"UseSum", L"VER_Major_OFL", L"VER_Release_OFL",
                                           L"VER_Build_OFL"};

std::wstring TestProgramDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  // Keeps the last backslash so that a file name can be appended directly: C:\t\a.exe is cut to
  // its first five characters.
  dir.resize(dir.rfind(L'\\') + 1);
  return dir;
}

}  // namespace

int ScriptedActions::ShowMessage(HWND owner, const wchar_t* text, const wchar_t* caption,
                                 UINT flags, WORD language) {
  // Recorded before the callback and the answer, so onMessage can already inspect boxes. A null
  // text or caption becomes empty, since a wstring cannot be built from null.
  boxes.push_back(
      {owner, text != nullptr ? text : L"", caption != nullptr ? caption : L"", flags, language});
  if (onMessage) onMessage(boxes.back());
  if (answers.empty()) return IDOK;
  const int answer = answers.front();
  answers.pop_front();
  return answer;
}

bool ScriptedActions::RequestExitWindows(UINT flags, DWORD reason) {
  (void)reason;
  exitRequests.push_back(flags);
  return true;
}

uint32_t ScriptedActions::WaitForProcess(HANDLE process, uint32_t timeoutMs) {
  waitsAsked.push_back(timeoutMs);
  // The program's time-out is recorded uncut, but the real wait is the smaller of the two: 60000
  // asked under a cap of 10000 lasts at most 10000 ms. A queued cap serves one wait only.
  uint32_t cap = realWaitCapMs;
  if (!realWaitCaps.empty()) {
    cap = realWaitCaps.front();
    realWaitCaps.pop_front();
  }
  return WaitForSingleObject(process, timeoutMs < cap ? timeoutMs : cap);
}

bool ScriptedActions::ShellOpen(HWND owner, const wchar_t* target) {
  (void)owner;
  opened.push_back(target);
  return true;
}

bool ScriptedActions::ChooseFile(HWND owner, const wchar_t* filter, std::wstring& path) {
  (void)owner;
  std::wstring shown;
  // The filter is a run of null-terminated strings closed by an empty one; the pair "Bin" and
  // "*.bin" is recorded as "Bin|*.bin|".
  for (const wchar_t* p = filter; p != nullptr && *p != 0; p += std::wcslen(p) + 1) {
    shown += p;
    shown += L'|';
  }
  fileFilters.push_back(shown);
  if (fileChoices.empty()) return false;
  std::optional<std::wstring> choice = fileChoices.front();
  fileChoices.pop_front();
  // A scripted cancel uses up its entry and leaves the caller's path untouched.
  if (!choice) return false;
  path = *choice;
  return true;
}

void MainWindowTest::SetUp() {
  DiscoveryTest::SetUp();
  CloseRunLog();  // the program opens it itself
  previousActions_ = InstallSystemActions(&actions_);
  DeleteRegistry();
  sataAdapter_ = AddAdapter(discovery::kBusSata);
  ASSERT_TRUE(CopyFileW((TestProgramDir() + L"Smart.def").c_str(),
                        (ExeDir() + L"Smart.def").c_str(), FALSE))
      << GetLastError();
}

void MainWindowTest::TearDown() {
  // A stub left running is let go.
  if (HANDLE release = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"TovikInstallerStubRelease")) {
    SetEvent(release);
    CloseHandle(release);
  }
  // actions_ is a member of the fixture, so it must be uninstalled before the fixture is
  // destroyed.
  InstallSystemActions(previousActions_);
  DeleteRegistry();
  DiscoveryTest::TearDown();
}

void MainWindowTest::MarkAccepted() { WriteRegistry({1, 6, 8, 1}); }

void MainWindowTest::WriteRegistry(const RegistryValues& values) {
  HKEY key = nullptr;
  // Writing, reading and deleting all name the 32-bit view, so they reach the same key whatever
  // the bitness of the test.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SSD Tovik", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (size_t i = 0; i < values.size() && i < 4; ++i) {
    // A nullopt is skipped, not erased: a value already stored under that name stays. Call
    // DeleteRegistry first when it has to be missing.
    if (!values[i]) continue;
    const DWORD value = *values[i];
    RegSetValueExW(key, kValueNames[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof(value));
  }
  RegCloseKey(key);
}

RegistryValues MainWindowTest::ReadRegistry() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\SSD Tovik", 0, KEY_READ | KEY_WOW64_32KEY,
                    &key) != ERROR_SUCCESS) {
    return {};
  }
  // An existing key yields four entries even if it holds no values, which tells it apart from a
  // missing key with its empty vector.
  RegistryValues values;
  for (const wchar_t* name : kValueNames) {
    DWORD value = 0, size = sizeof(value);
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
        ERROR_SUCCESS) {
      values.push_back(value);
    } else {
      values.push_back(std::nullopt);
    }
  }
  RegCloseKey(key);
  return values;
}

void MainWindowTest::DeleteRegistry() {
  RegDeleteKeyExW(HKEY_CURRENT_USER, L"Software\\SSD Tovik", KEY_WOW64_32KEY, 0);
}

void MainWindowTest::WriteIni(const std::string& text) {
  WriteBytes(ExeDir() + L"SSDWrenlow.ini", text);
}

void MainWindowTest::InstallStub(const std::string& install, const std::string& uninstall) {
  const std::wstring driver = ExeDir() + L"Driver\\";
  CreateDirectoryW(driver.c_str(), nullptr);
  ASSERT_TRUE(CopyFileW((TestProgramDir() + L"installer_stub.exe").c_str(),
                        (driver + L"installer.exe").c_str(), FALSE))
      << GetLastError();
  WriteBytes(driver + L"installer_stub.txt", install + " " + uninstall + "\n");
}

std::vector<std::string> MainWindowTest::InstallerCalls() {
  std::vector<std::string> calls;
  std::string text = ReadText(ExeDir() + L"Driver\\installer_calls.txt");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts, while a final newline adds no empty entry.
    if (end == std::string::npos) end = text.size();
    calls.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return calls;
}

std::shared_ptr<sim::SataDrive> MainWindowTest::AddDisk(int number, const std::string& model) {
  return AddSataDisk(number, sataAdapter_, model);
}

int MainWindowTest::Run(const MainScript& script, TermsAnswer terms,
                        const std::function<void()>& onTerms) {
  // Reset here so that a test calling Run several times sees the flags of its latest run.
  termsShown_ = false;
  mainShown_ = false;
  // A watch whose window never shows stays with the driver; once this run is over it must not
  // act on a later test's window.
  struct RunState {
    bool active = true;
    MainWindowTest* test;
    const MainScript* script;
    TermsAnswer terms;
    const std::function<void()>* onTerms;
  };
  // The callbacks share ownership because they can outlive this call. The script and onTerms
  // pointers refer to Run's own arguments, however, so active must be checked before either is
  // followed.
  auto state = std::make_shared<RunState>(RunState{true, this, &script, terms, &onTerms});
  uidriver::WhenWindowShown(L"UILoginFrame", [state](HWND window) {
    if (!state->active) return;
    state->test->termsShown_ = true;
    CSoftWareServiceWnd* self = CSoftWareServiceWnd::FromHandle(window);
    if (self == nullptr) return;
    if (*state->onTerms) (*state->onTerms)();
    uidriver::UiDriver driver(self->PaintManager());
    if (state->terms == TermsAnswer::kAccept) {
      EXPECT_TRUE(driver.Click(L"acceptbtn"));
    }
    if (state->terms == TermsAnswer::kRefuse) {
      EXPECT_TRUE(driver.Click(L"refusebtn"));
    }
    if (state->terms == TermsAnswer::kSystemClose) {
      // Posted rather than sent, so this callback returns before the close is handled.
      PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    // With kNone the terms window is unexpected: the test fails, and the window is destroyed so
    // that the run does not wait for an answer.
    if (state->terms == TermsAnswer::kNone) {
      ADD_FAILURE() << "the terms window showed";
      DestroyWindow(window);
    }
  });
  uidriver::WhenWindowShown(L"UIMainFrame", [state](HWND window) {
    if (!state->active) return;
    state->test->mainShown_ = true;
    CTesparinWnd* self = CTesparinWnd::FromHandle(window);
    if (self == nullptr) return;
    uidriver::UiDriver driver(self->PaintManager());
    if (*state->script) (*state->script)(*self, driver);
    // The script may have closed the window itself. A failed ASSERT inside the script returns only
    // from the script, so the window is still destroyed here.
    if (IsWindow(window)) DestroyWindow(window);
  });
  const int result = RunProgram(GetModuleHandleW(nullptr));
  // Cleared before the last pump, so that a window message still queued cannot start the script
  // again.
  state->active = false;
  uidriver::UiDriver::PumpPending();
  return result;
}
