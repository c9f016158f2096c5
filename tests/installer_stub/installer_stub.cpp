// Stands in for "Driver\installer.exe" in the tests: a real program that the main window starts.
// "installer_stub.txt" beside it says what it does for "install" and for "uninstall": an exit
// code, or "hang" (it then runs until the test sets the event "TovikInstallerStubRelease", at
// most a minute). Each call appends its argument to "installer_calls.txt" beside it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring Beside(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  dir.resize(dir.rfind(L'\\') + 1);
  return dir + name;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string argument = argc > 1 ? argv[1] : "";
  if (FILE* calls = _wfopen(Beside(L"installer_calls.txt").c_str(), L"a")) {
    std::fprintf(calls, "%s\n", argument.c_str());
    std::fclose(calls);
  }
  char install[32] = "0", uninstall[32] = "0";
  if (FILE* plan = _wfopen(Beside(L"installer_stub.txt").c_str(), L"r")) {
    if (std::fscanf(plan, "%31s %31s", install, uninstall) < 1) install[0] = '0';
    std::fclose(plan);
  }
  const char* behaviour = argument == "uninstall" ? uninstall : install;
  if (std::strcmp(behaviour, "hang") == 0) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"TovikInstallerStubRelease");
    WaitForSingleObject(release, 60000);
    return 0;
  }
  return std::atoi(behaviour);
}
