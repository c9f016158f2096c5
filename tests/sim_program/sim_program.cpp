// The program on the simulated machine, for trying it out and for the end-to-end test: the same
// start-up, windows and drive services as the product, with the default simulated machine in
// place of the real device layer. Unlike the product it reads options:
//   --screenshot PATH   once the main window shows its drive list, save it as a PNG at PATH,
//                       print the path and close the window;
//   --machine large     16 disks of 32 volumes each instead of the default machine;
//   --ready-event NAME  once the main window shows its drive list, set the named event and
//                       close the window (the start-up benchmark).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/main_window.h"
#include "app/start_up.h"
#include "platform/device_io.h"
#include "sim/machine.h"
#include "sim/sample_machines.h"
#include "tests/uidriver/ui_driver.h"
#include "uikit/combo.h"

namespace {

// The value that follows option in the command line; empty when absent.
std::wstring OptionValue(const wchar_t* option) {
  for (int i = 1; __wargv != nullptr && i + 1 < __argc; ++i) {
    if (std::wstring(__wargv[i]) == option) return __wargv[i + 1];
  }
  return std::wstring();
}

// Runs done on the main window once it shows with its drive list filled.
void WhenListed(std::function<void(HWND, uidriver::UiDriver&)> done) {
  uidriver::WhenWindowShown(L"UIMainFrame", [done](HWND window) {
    CTesparinWnd* main = CTesparinWnd::FromHandle(window);
    if (main == nullptr) return;
    uidriver::UiDriver driver(main->PaintManager());
    uidriver::UiDriver::PumpUntil([&] { return driver.ItemCount(L"drivecombo") > 0; }, 10000);
    done(window, driver);
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
}

void SaveWhenShown(const std::wstring& path) {
  WhenListed([path](HWND, uidriver::UiDriver& driver) {
    if (driver.SaveScreenshot(path)) {
      std::printf("screenshot: %ls\n", path.c_str());
    } else {
      std::printf("no screenshot could be taken\n");
    }
    std::fflush(stdout);
  });
}

void SignalWhenShown(const std::wstring& name) {
  WhenListed([name](HWND, uidriver::UiDriver&) {
    if (HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
      SetEvent(ready);
      CloseHandle(ready);
    }
  });
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
  (void)previous;
  (void)commandLine;
  (void)show;
  sim::ScopedMachine machine;
  if (OptionValue(L"--machine") == L"large") {
    sim::BuildLargeMachine(*machine, 16, 32);
  } else {
    sim::BuildDefaultMachine(*machine);
  }
  platform::Io().DebugOutput(sim::kSimulatorMarker);
  const std::wstring screenshot = OptionValue(L"--screenshot");
  if (!screenshot.empty()) SaveWhenShown(screenshot);
  const std::wstring ready = OptionValue(L"--ready-event");
  if (!ready.empty()) SignalWhenShown(ready);
  return RunProgram(instance);
}
