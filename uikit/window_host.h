// The window side of the kit: one per kit window. It holds the control tree, lays it out,
// paints it double-buffered, turns mouse and keyboard messages into control events, and keeps
// the window's skin settings (caption strip, round corners, min/max size, fonts, default
// attributes) and its notifiers and message filters.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uikit/kit_types.h"

namespace uikit {

class Control;
class Image;

class WindowHost {
 public:
  WindowHost();
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Binds to the window (before the tree is attached).
  void Init(HWND window);
  HWND Window() const { return window_; }

  // Takes ownership of the tree (the earlier tree is deleted), sets its host, lays it out and
  // sends "windowinit" once the window first paints. False for null.
  bool AttachRoot(Control* root);
  Control* Root() const { return root_.get(); }

  // Lookups in the attached tree.
  Control* FindControl(std::wstring_view name) const;
  Control* FindControl(POINT clientPoint) const;

  // Notifiers and filters are not owned; remove them before they go away.
  void AddNotifier(NotifyListener* listener);
  void RemoveNotifier(NotifyListener* listener);
  void AddMessageFilter(MessageFilter* filter);
  void RemoveMessageFilter(MessageFilter* filter);
  // Delivers at once to every notifier, in the order they were added.
  void SendNotify(Control* sender, std::wstring_view type, WPARAM wParam = 0, LPARAM lParam = 0);

  // The window procedure's hook: filters first, then the kit's own handling. True when the
  // message was handled; result is then its result.
  bool MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

  // Skin settings of the window (from the layout's window element).
  const RECT& CaptionRect() const { return caption_; }  // right: from the client's right edge
  void SetCaptionRect(const RECT& rect) { caption_ = rect; }
  SIZE RoundCorner() const { return roundCorner_; }
  void SetRoundCorner(SIZE size) { roundCorner_ = size; }
  SIZE InitSize() const { return initSize_; }
  // The client size the layout gives the window; the window takes it whatever size it was
  // created with, once it is bound and the size is known (later calls resize it again).
  void SetInitSize(SIZE size);
  SIZE MinInfo() const { return minInfo_; }
  void SetMinInfo(SIZE size) { minInfo_ = size; }
  SIZE MaxInfo() const { return maxInfo_; }
  void SetMaxInfo(SIZE size) { maxInfo_ = size; }
  DWORD BkColor() const { return bkColor_; }
  void SetBkColor(DWORD argb) { bkColor_ = argb; }

  // Fonts by skin id; -1 (or an unknown id) gives the default font.
  void AddFont(int id, std::wstring_view face, int size, bool bold, bool underline, bool italic,
               bool isDefault);
  HFONT GetFont(int id) const;
  // Default attribute lists by control tag ("Button").
  void SetDefaultAttributes(std::wstring_view tag, std::wstring_view list);
  const std::wstring* DefaultAttributes(std::wstring_view tag) const;

  // Pictures of the skin by member name (case ignored), decoded once and kept; null when
  // missing or not decodable.
  const Image* GetImage(std::wstring_view member);

  // Focus, capture and timers of controls.
  Control* Focus() const { return focus_; }
  void SetFocus(Control* control);
  void SetCapture(Control* control);
  void ReleaseCapture();
  bool SetTimer(Control* control, UINT id, UINT elapseMs);
  void KillTimer(Control* control, UINT id);

  // Repaint / relayout requests from controls.
  void Invalidate(const RECT& rect);
  void NeedUpdate();
  // Lays out at once when a layout is pending (the test driver calls it before reading rects).
  void UpdateLayout();

  // Paints the whole tree into a 32-bit top-down DIB of the client size (what the window
  // shows, without child windows). The caller deletes the bitmap.
  HBITMAP RenderToBitmap();

  // A control is going away: forget every reference to it (focus, capture, hot, timers).
  void ForgetControl(Control* control);

 private:
  // Background and tree into dc (client coordinates), limited to area.
  void PaintInto(HDC dc, const RECT& area);
  // Gives the bound window the layout's client size.
  void ApplyInitSize();
  // Keeps the window within mininfo / maxinfo once the skin has given them.
  void ApplySizeLimits();
  // The tooltip follows the control under the mouse (nothing for controls without one).
  void UpdateToolTip(Control* hot);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  HWND window_ = nullptr;
  std::unique_ptr<Control> root_;
  Control* focus_ = nullptr;
  RECT caption_ = {0, 0, 0, 0};
  SIZE roundCorner_ = {0, 0};
  SIZE initSize_ = {0, 0};
  bool initSizeApplied_ = false;  // to the bound window
  SIZE minInfo_ = {0, 0};
  SIZE maxInfo_ = {0, 0};
  DWORD bkColor_ = 0;
};

}  // namespace uikit
