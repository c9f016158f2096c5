// The program run in the test's own process over a simulated machine: the program "lives" in
// a fresh folder (with "Smart.def" and, when a test asks, a driver installer that is a real
// program of the tests), the system's actions are scripted and recorded, and the registry key
// of the program is removed before and after each test. Run() goes through the whole start-up
// and hands the test the main window (and the terms window, when it shows) inside the loops.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/system_actions.h"
#include "tests/drives/discovery_fixture.h"
#include "tests/uidriver/ui_driver.h"

// Records every action; message boxes answer from a script (IDOK when it runs out).
class ScriptedActions final : public SystemActions {
 public:
  struct Box {
    HWND owner;
    std::wstring text, caption;
    UINT flags;
    WORD language;
  };
  int ShowMessage(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags,
                  WORD language) override;
  bool RequestExitWindows(UINT flags, DWORD reason) override;
  uint32_t WaitForProcess(HANDLE process, uint32_t timeoutMs) override;
  bool ShellOpen(HWND owner, const wchar_t* target) override;
  bool ChooseFile(HWND owner, const wchar_t* filter, std::wstring& path) override;
  void ChooseFolder() override { ++folderChoosers; }
  void EndProcess(UINT exitCode) override { endCodes.push_back(exitCode); }

  std::deque<int> answers;
  std::vector<Box> boxes;
  std::vector<UINT> exitRequests;
  std::vector<uint32_t> waitsAsked;   // the time-outs the program asked for
  uint32_t realWaitCapMs = 10000;     // how long a wait really lasts at most
  std::deque<uint32_t> realWaitCaps;  // the caps of the next waits, in order, before the above
  std::vector<std::wstring> opened;
  // The file chooser's answers in order: a path, or nullopt for a cancelled dialog (cancelled
  // when none is left); the filters it was shown with (up to their double terminator).
  std::deque<std::optional<std::wstring>> fileChoices;
  std::vector<std::wstring> fileFilters;
  // Runs before a message box is answered, on the thread that shows it.
  std::function<void(const Box&)> onMessage;
  int folderChoosers = 0;
  std::vector<UINT> endCodes;
};

// The four registry values; nullopt: missing.
using RegistryValues = std::vector<std::optional<DWORD>>;

// How the terms window is answered: a button, or a close from the system menu (Alt+F4, the
// taskbar), which is a refusal too.
enum class TermsAnswer { kNone, kAccept, kRefuse, kSystemClose };

class MainWindowTest : public DiscoveryTest {
 protected:
  using MainScript = std::function<void(CTesparinWnd& window, uidriver::UiDriver& driver)>;

  void SetUp() override;
  void TearDown() override;

  // The program as a first start after acceptance: the registry holds 1, 6, 8, 1.
  static void MarkAccepted();
  static void WriteRegistry(const RegistryValues& values);  // creates the key
  static RegistryValues ReadRegistry();                     // empty when the key is missing
  static void DeleteRegistry();

  void WriteIni(const std::string& text);
  // Puts the installer program under "Driver\" with what it does for install and uninstall.
  void InstallStub(const std::string& install, const std::string& uninstall = "0");
  std::vector<std::string> InstallerCalls();

  // Runs the program; script acts on the main window (it is closed afterwards if the script
  // left it open). terms answers the terms window if it shows; onTerms runs before the answer.
  int Run(const MainScript& script, TermsAnswer terms = TermsAnswer::kNone,
          const std::function<void()>& onTerms = nullptr);

  // A maker's SATA disk on the fixture's SATA adapter, with the serial "SN<number>".
  std::shared_ptr<sim::SataDrive> AddDisk(int number, const std::string& model);
  int sataAdapter_ = -1;

  ScriptedActions actions_;
  bool termsShown_ = false;
  bool mainShown_ = false;

 private:
  SystemActions* previousActions_ = nullptr;
};

// Finds a control by name through the window's host.
template <typename T>
T* Find(CTesparinWnd& window, const wchar_t* name) {
  return dynamic_cast<T*>(window.PaintManager().FindControl(name));
}
