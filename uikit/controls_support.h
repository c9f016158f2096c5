// Helpers shared by the selector, list, progress and edit controls: GDI drawing and a hook
// into the messages of the host window.
#pragma once

#include <windows.h>

#include <functional>
#include <string_view>
#include <utility>

#include "uikit/kit_types.h"

namespace uikit {

constexpr BYTE AlphaOf(DWORD argb) { return static_cast<BYTE>(argb >> 24); }

// Draws one line of text, cut with an ellipsis when it does not fit; nothing leaves rect.
void DrawCellText(HDC dc, const RECT& rect, std::wstring_view text, HFONT font, DWORD argb,
                  UINT align);

// Restricts drawing to rect until the object goes away.
class ClipScope {
 public:
  ClipScope(HDC dc, const RECT& rect) : dc_(dc), saved_(SaveDC(dc)) {
    IntersectClipRect(dc, rect.left, rect.top, rect.right, rect.bottom);
  }
  ~ClipScope() { RestoreDC(dc_, saved_); }
  ClipScope(const ClipScope&) = delete;
  ClipScope& operator=(const ClipScope&) = delete;

 private:
  HDC dc_;
  int saved_;
};

class WindowHost;

// A message filter on one host window, kept for the life of the control that owns it (it is
// never removed while the host walks its filters, so the handler may do anything but delete
// its owner). The owner's Detach (or destructor) takes it off the host.
class HostMessageHook : public MessageFilter {
 public:
  using Handler = std::function<LRESULT(UINT, WPARAM, LPARAM, bool&)>;
  explicit HostMessageHook(Handler handler) : handler_(std::move(handler)) {}
  ~HostMessageHook() { Detach(); }
  HostMessageHook(const HostMessageHook&) = delete;
  HostMessageHook& operator=(const HostMessageHook&) = delete;

  // Moves the hook to host (null: off every host).
  void Attach(WindowHost* host);
  void Detach() { Attach(nullptr); }
  WindowHost* Host() const { return host_; }

  LRESULT MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    return handler_(message, wParam, lParam, handled);
  }

 private:
  Handler handler_;
  WindowHost* host_ = nullptr;
};

}  // namespace uikit
