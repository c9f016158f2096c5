// The program on the simulated machine, for trying it out and for the end-to-end test: the same
// start-up, windows and drive services as the product, with the default simulated machine in
// place of the real device layer. Unlike the product it reads one option:
//   --screenshot PATH   once the main window shows its drive list, save it as a PNG at PATH,
//                       print the path and close the window.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "app/main_window.h"
#include "app/start_up.h"
#include "platform/device_io.h"
#include "sim/machine.h"
#include "sim/sample_machines.h"
#include "tests/uidriver/ui_driver.h"
#include "uikit/combo.h"

namespace {

std::wstring ScreenshotPath(const wchar_t* commandLine) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(commandLine, &count);
  std::wstring path;
  for (int i = 1; args != nullptr && i + 1 < count; ++i) {
    if (std::wstring(args[i]) == L"--screenshot") path = args[i + 1];
  }
  if (args != nullptr) LocalFree(args);
  return path;
}

void SaveWhenShown(const std::wstring& path) {
  uidriver::WhenWindowShown(L"UIMainFrame", [path](HWND window) {
    CTesparinWnd* main = CTesparinWnd::FromHandle(window);
    if (main == nullptr) return;
    uidriver::UiDriver driver(main->PaintManager());
    uidriver::UiDriver::PumpUntil([&] { return driver.ItemCount(L"drivecombo") > 0; }, 10000);
    if (driver.SaveScreenshot(path)) {
      std::printf("screenshot: %ls\n", path.c_str());
    } else {
      std::printf("no screenshot could be taken\n");
    }
    std::fflush(stdout);
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
  (void)previous;
  (void)commandLine;
  (void)show;
  sim::ScopedMachine machine;
  sim::BuildDefaultMachine(*machine);
  platform::Io().DebugOutput(sim::kSimulatorMarker);
  const std::wstring screenshot = ScreenshotPath(GetCommandLineW());
  if (!screenshot.empty()) SaveWhenShown(screenshot);
  return RunProgram(instance);
}
