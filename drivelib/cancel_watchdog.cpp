#include "drivelib/cancel_watchdog.h"

#include <windows.h>

#include <type_traits>

namespace {

constexpr uint32_t kStepMilliseconds = 1000;
constexpr int kCancelTries = 3;

static_assert(std::is_convertible_v<decltype(&CancelWatchdog), LPTHREAD_START_ROUTINE>);

std::atomic<uint32_t> g_completed{0};

}  // namespace

std::atomic<uint32_t>& WatchdogCompletionFlag() { return g_completed; }

unsigned long __stdcall CancelWatchdog(void* argument) {
  if (!argument) return 0;
  const CancelWatchdogArgs args = *static_cast<const CancelWatchdogArgs*>(argument);
  for (uint32_t waited = 0; waited < args.seconds && !g_completed.load(); ++waited)
    platform::Pause(kStepMilliseconds);
  // The flag is asked again before every try: once the request has finished, the handle's
  // next request is not this watchdog's to cancel.
  for (int attempt = 1; !g_completed.load(); ++attempt) {
    if (platform::CancelDeviceIo(args.handle) || attempt == kCancelTries) break;
    platform::Pause(kStepMilliseconds);
  }
  return 0;
}
