/*
 * Passes message boxes through one atomic function pointer, which starts at the system's box, so a
 * replacement can be installed, and the former function handed back, while another thread shows a
 * box.
 */
#include "drives/message_boxes.h"

#include <windows.h>

#include <atomic>

namespace {

int SystemBox(const wchar_t* text, const wchar_t* caption, uint32_t flags, uint16_t language) {
  return MessageBoxExW(nullptr, text, caption, flags, language);
}

std::atomic<MessageBoxFunction> g_box{&SystemBox};

}  // namespace

int ShowOwnerlessBox(const wchar_t* text, const wchar_t* caption, uint32_t flags,
                     uint16_t language) {
  return g_box.load()(text, caption, flags, language);
}

MessageBoxFunction InstallMessageBoxFunction(MessageBoxFunction function) {
  return g_box.exchange(function ? function : &SystemBox);
}
