// Times the program's start-up: from starting the process until the main window shows with its
// drive list filled, for the default simulated machine and for one of 16 disks with 32 volumes
// each, beside the time Wine (or Windows) takes to start and end an empty program. Run by hand
// from the build folder, with the program built (tovik_sim.exe under tests/):
//   WINEPREFIX=$PWD/build/x86_64/wineprefix /usr/lib/wine/wine64
//   build/x86_64/bench/startup_bench.exe
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 15;
constexpr wchar_t kReadyEvent[] = L"TovikStartupBenchReady";

std::wstring ProgramDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  dir.resize(dir.rfind(L'\\') + 1);
  return dir;
}

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

// One start: until the ready event is set (ready) or the process ends; -1 on failure.
double TimeStart(const std::wstring& program, const std::wstring& arguments, HANDLE ready) {
  std::wstring line = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  if (ready != nullptr) ResetEvent(ready);
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      ProgramDir().c_str(), &startup, &process)) {
    return -1;
  }
  HANDLE waitFor = ready != nullptr ? ready : process.hProcess;
  const bool done = WaitForSingleObject(waitFor, 60000) == WAIT_OBJECT_0;
  QueryPerformanceCounter(&end);
  WaitForSingleObject(process.hProcess, 60000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return done ? Milliseconds(start, end) : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

void Report(const char* label, const std::wstring& program, const std::wstring& arguments,
            HANDLE ready) {
  TimeStart(program, arguments, ready);  // warm-up: files cached, server up
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(TimeStart(program, arguments, ready));
  const auto [low, high] = std::minmax_element(runs.begin(), runs.end());
  std::printf("%-44s median %7.1f ms (min %.1f, max %.1f, %d runs)\n", label, Median(runs), *low,
              *high, kRuns);
}

void MarkTermsAccepted() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SSD Tovik", 0, nullptr, 0,
                      KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD values[4] = {1, 6, 8, 1};
  const wchar_t* names[4] = {L"UseSum", L"VER_Major_OFL", L"VER_Release_OFL", L"VER_Build_OFL"};
  for (int i = 0; i < 4; ++i) {
    RegSetValueExW(key, names[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&values[i]),
                   sizeof(DWORD));
  }
  RegCloseKey(key);
}

}  // namespace

int main() {
  MarkTermsAccepted();
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kReadyEvent);
  const std::wstring simulated = ProgramDir() + L"..\\tests\\tovik_sim.exe";
  const std::wstring event = std::wstring(L"--ready-event ") + kReadyEvent;
  Report("empty program (start and end)", ProgramDir() + L"empty_program.exe", L"", nullptr);
  Report("start-up, default machine", simulated, event, ready);
  Report("start-up, 16 disks x 32 volumes", simulated, L"--machine large " + event, ready);
  CloseHandle(ready);
  return 0;
}
