// The product's entry function.
#include <windows.h>

#include "app/start_up.h"

// Only the instance is passed on; the result of RunProgram becomes the exit code.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show) {
  (void)previous;
  (void)commandLine;
  (void)show;
  return RunProgram(instance);
}
