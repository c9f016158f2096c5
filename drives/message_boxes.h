// The message boxes the drive services show themselves, on a worker thread and without an owner
// window. They go through one replaceable function, so that tests see them instead of a box that
// waits for a click.
#pragma once

#include <cstdint>

// MessageBoxExW's arguments without the owner; the button pressed, 0 when none was shown.
using MessageBoxFunction = int (*)(const wchar_t* text, const wchar_t* caption, uint32_t flags,
                                   uint16_t language);

int ShowOwnerlessBox(const wchar_t* text, const wchar_t* caption, uint32_t flags,
                     uint16_t language);
// Replaces the function (null: the system's box again); returns the one before.
MessageBoxFunction InstallMessageBoxFunction(MessageBoxFunction function);
