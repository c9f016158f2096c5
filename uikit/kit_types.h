// The small interfaces through which the kit talks to the program: notifications from controls,
// message filters, the list text callback, the builder's callback for custom tags, and the
// events a control receives from its window.
#pragma once

#include <windows.h>

#include <string>

namespace uikit {

class Control;

// A notification sent by a control to the notifiers of its window. The type texts are the
// kit's vocabulary: "click", "selectchanged", "itemselect", "link", "dropdown", "windowinit",
// "setfocus", "killfocus", "textchanged", "return", "richeditlinkclick".
struct Notification {
  std::wstring type;
  Control* sender = nullptr;
  DWORD timestamp = 0;
  POINT point = {0, 0};
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class NotifyListener {
 public:
  virtual void Notify(Notification& msg) = 0;

 protected:
  ~NotifyListener() = default;
};

// Sees every message of the window before the controls do; handled = true stops it there.
class MessageFilter {
 public:
  virtual LRESULT MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) = 0;

 protected:
  ~MessageFilter() = default;
};

// Texts of a list's cells, asked for when a row is drawn. The pointer must stay valid until
// the next call.
class ListTextSource {
 public:
  virtual const wchar_t* GetItemText(Control* list, int row, int column) = 0;

 protected:
  ~ListTextSource() = default;
};

// Offered every tag the builder does not know; a new control (the builder takes ownership and
// applies the tag's attributes to it) or nullptr to skip the element and its subtree.
class BuilderCallback {
 public:
  virtual Control* CreateControl(const wchar_t* tag) = 0;

 protected:
  ~BuilderCallback() = default;
};

enum class EventType {
  kMouseMove,
  kMouseEnter,
  kMouseLeave,
  kMouseHover,
  kButtonDown,
  kButtonUp,
  kDoubleClick,
  kRightButtonDown,
  kScrollWheel,
  kKeyDown,
  kChar,
  kSetFocus,
  kKillFocus,
  kSetCursor,
  kTimer,
};

// What the window hands a control: mouse points are client coordinates of the window.
struct Event {
  EventType type = EventType::kMouseMove;
  Control* sender = nullptr;
  DWORD timestamp = 0;
  POINT point = {0, 0};
  WPARAM wParam = 0;  // key code, timer id, wheel delta as the window message had them
  LPARAM lParam = 0;
  WORD keyState = 0;  // MK_* flags
  wchar_t key = 0;    // kKeyDown: the virtual key; kChar: the character
};

}  // namespace uikit
