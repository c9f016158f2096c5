// The simulated-machine program started as a user starts it (its own process, on the display),
// its tabs clicked through with the mouse, a screenshot of each page saved under screenshots/
// of the working folder; and the program files checked for the simulator.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/uidriver/png_file.h"

namespace {

std::wstring ProgramDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  dir.resize(dir.rfind(L'\\') + 1);
  return dir;
}

std::string ReadFile(const std::wstring& path) {
  std::string bytes;
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, got);
    fclose(f);
  }
  return bytes;
}

// The window as the screen shows it, 0x00RRGGBB top to bottom; empty on failure.
std::vector<uint32_t> CaptureWindow(HWND window, int& width, int& height) {
  RECT r;
  if (!GetWindowRect(window, &r)) return {};
  width = r.right - r.left;
  height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  std::vector<uint32_t> pixels;
  if (dib != nullptr) {
    HGDIOBJ old = SelectObject(memory, dib);
    if (BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY)) {
      GdiFlush();
      const auto* p = static_cast<const uint32_t*>(bits);
      pixels.assign(p, p + static_cast<size_t>(width) * height);
      for (uint32_t& px : pixels) px &= 0xFFFFFF;
    }
    SelectObject(memory, old);
    DeleteObject(dib);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return pixels;
}

// Waits until two captures a while apart agree (the page has been drawn and shown).
std::vector<uint32_t> SettledCapture(HWND window, int& width, int& height) {
  std::vector<uint32_t> previous = CaptureWindow(window, width, height);
  for (int i = 0; i < 40; ++i) {
    Sleep(250);
    std::vector<uint32_t> now = CaptureWindow(window, width, height);
    if (!now.empty() && now == previous) return now;
    previous = std::move(now);
  }
  return previous;
}

void ClickAt(HWND window, int x, int y) {
  const LPARAM at = MAKELPARAM(x, y);
  PostMessageW(window, WM_MOUSEMOVE, 0, at);
  PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(window, WM_LBUTTONUP, 0, at);
}

void MarkTermsAccepted() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SSD Tovik", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD values[4] = {1, 6, 8, 1};
  const wchar_t* names[4] = {L"UseSum", L"VER_Major_OFL", L"VER_Release_OFL", L"VER_Build_OFL"};
  for (int i = 0; i < 4; ++i) {
    RegSetValueExW(key, names[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&values[i]),
                   sizeof(DWORD));
  }
  RegCloseKey(key);
}

struct Tab {
  const char* shot;
  int row;  // in the navigation column, from the top
};

// The tab options: 200 pixels wide, 48 high, from 16 pixels below the 90-pixel caption strip.
constexpr Tab kTabs[] = {
    {"smart", 1},       {"fwupdate", 2}, {"datamigration", 3},
    {"secureerase", 4}, {"about", 5},    {"diskinfo", 0},
};
POINT TabPoint(int row) { return {100, 90 + 16 + 48 * row + 24}; }

TEST(EndToEnd, SimulatedProgramShowsEveryTab) {
  MarkTermsAccepted();
  const std::wstring program = ProgramDir() + L"tovik_sim.exe";
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                             nullptr, ProgramDir().c_str(), &startup, &process))
      << GetLastError();
  CloseHandle(process.hThread);

  HWND window = nullptr;
  for (int i = 0; i < 300 && window == nullptr; ++i) {
    HWND found = FindWindowW(L"UIMainFrame", L"Vunko SSD Tovik-Update");
    if (found != nullptr && IsWindowVisible(found)) window = found;
    if (window == nullptr) Sleep(100);
  }
  ASSERT_NE(window, nullptr) << "the main window did not show";

  CreateDirectoryW((ProgramDir() + L"screenshots").c_str(), nullptr);
  std::vector<std::vector<uint32_t>> pages;
  int width = 0, height = 0;
  for (const Tab& tab : kTabs) {
    SCOPED_TRACE(tab.shot);
    const POINT at = TabPoint(tab.row);
    ClickAt(window, at.x, at.y);
    std::vector<uint32_t> pixels = SettledCapture(window, width, height);
    ASSERT_FALSE(pixels.empty());
    std::wstring name = ProgramDir() + L"screenshots\\end_to_end_";
    for (const char* c = tab.shot; *c != '\0'; ++c) name += static_cast<wchar_t>(*c);
    name += L".png";
    EXPECT_TRUE(uidriver::WriteFileBytes(
        name, uidriver::EncodePng(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                  pixels.data())));
    pages.push_back(std::move(pixels));
  }
  // Every tab shows a page of its own.
  for (size_t a = 0; a < pages.size(); ++a) {
    for (size_t b = a + 1; b < pages.size(); ++b) {
      EXPECT_NE(pages[a], pages[b]) << kTabs[a].shot << " looks like " << kTabs[b].shot;
    }
  }

  // The close button at the right of the caption strip ends the program.
  RECT client;
  GetClientRect(window, &client);
  ClickAt(window, client.right - 30, 24);
  const DWORD ended = WaitForSingleObject(process.hProcess, 20000);
  EXPECT_EQ(ended, WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  if (ended != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  RegDeleteKeyExW(HKEY_CURRENT_USER, L"Software\\SSD Tovik", KEY_WOW64_32KEY, 0);
  std::printf("screenshots of the pages: %ls\n", (ProgramDir() + L"screenshots").c_str());
}

// The product never carries the simulated machine; the simulated-machine program shows that
// the markers looked for are there when it is linked.
TEST(ProgramFiles, OnlyTheSimulatedProgramHoldsTheSimulator) {
  const std::string markers[] = {"SSD Tovik simulated machine", "N3sim7MachineE"};
  const std::string product = ReadFile(ProgramDir() + L"..\\SSDTovik.exe");
  const std::string simulated = ReadFile(ProgramDir() + L"tovik_sim.exe");
  ASSERT_FALSE(product.empty());
  ASSERT_FALSE(simulated.empty());
  for (const std::string& marker : markers) {
    EXPECT_EQ(product.find(marker), std::string::npos) << marker;
    EXPECT_NE(simulated.find(marker), std::string::npos) << marker;
  }
}

}  // namespace
