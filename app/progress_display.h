// How long-running work reports to the screen: a progress bar with its percentage and the two
// status labels. Callable from any thread; the change itself is made on the UI thread, and of
// the values a fast worker sends to one bar only the latest is shown.
#pragma once

#include <string>

#include "app/main_window.h"

void SetProgress(int percent, uint8_t kind, CTesparinWnd* window);
void SetTipsText(CTesparinWnd* window, std::wstring text);
void SetRecoveryStatus(CTesparinWnd* window, std::wstring text);
