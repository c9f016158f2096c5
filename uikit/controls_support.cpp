/*
 * Draws a single line of cell text and then puts the device context's settings back, and moves a
 * message hook from one host window to another.
 */
#include "uikit/controls_support.h"

#include "uikit/control.h"
#include "uikit/window_host.h"

namespace uikit {

void DrawCellText(HDC dc, const RECT& rect, std::wstring_view text, HFONT font, DWORD argb,
                  UINT align) {
  if (text.empty() || rect.right <= rect.left || rect.bottom <= rect.top) return;
  HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldColor = SetTextColor(dc, ToColorRef(argb));
  RECT area = rect;
  DrawTextW(dc, text.data(), static_cast<int>(text.size()), &area,
            align | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  SetTextColor(dc, oldColor);
  SetBkMode(dc, oldMode);
  if (oldFont) SelectObject(dc, oldFont);
}

void HostMessageHook::Attach(WindowHost* host) {
  // Attaching to the same host again must not register the filter twice. Detach passes null, so it
  // stops after the removal.
  if (host == host_) return;
  if (host_) host_->RemoveMessageFilter(this);
  host_ = host;
  if (host_) host_->AddMessageFilter(this);
}

}  // namespace uikit
