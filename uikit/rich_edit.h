// The rich-edit control: a windowed rich edit child (the system's rich edit class) kept over the
// control's rectangle, with plain and rich text, read-only mode, and clickable link runs that
// the control records by character range; a left click on one sends "richeditlinkclick".
#pragma once

#include <string>
#include <vector>

#include "uikit/control.h"

namespace uikit {

struct LinkRecord {
  int32_t first = 0;  // first character position
  int32_t end = 0;    // one past the last character
  std::wstring data;
};

class RichEdit : public Control, public MessageFilter {
 public:
  RichEdit();
  ~RichEdit() override;
  const wchar_t* ClassName() const override;  // "RichEditUI"

  std::wstring Text() const override;
  void SetText(std::wstring_view text) override;  // plain, replaces the content
  // Appends plain text at the end of the content.
  void AppendText(std::wstring_view text, bool canUndo);
  int TextLength() const;
  bool IsReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);
  bool IsRich() const { return rich_; }
  void SetRich(bool rich);

  // Links (see the .cpp for the exact steps). They need the child window, which exists once the
  // tree is attached to a window; in plain-text mode (rich="false") nothing is built. A click
  // on a link sends "richeditlinkclick" with lParam = the link's data as a const wchar_t*,
  // valid while the notification is handled.
  void SetLinkText(std::wstring_view text, std::wstring_view word);
  void InsertLink(std::wstring_view text, std::wstring_view color, std::wstring_view data,
                  bool underline, bool canUndo);
  bool HitTestLink(POINT point, std::wstring& data);  // point: the window's client coordinates
  const std::vector<LinkRecord>& Links() const { return links_; }

  void SetHost(WindowHost* host, Control* parent, bool init) override;
  void SetPos(const RECT& rect) override;
  void SetVisible(bool visible) override;
  void SetEnabled(bool enabled) override;
  void SetAttribute(std::wstring_view name, std::wstring_view value) override;
  void DoEvent(Event& event) override;
  void DoPaint(HDC dc, const RECT& clip) override;
  LRESULT MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

  HWND EditWindow() const { return edit_; }

 private:
  static LRESULT CALLBACK EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CreateEditWindow();
  void ApplyLook();  // font, text and background colours of the control to the child
  void SyncVisibility();
  RECT TextArea() const;  // the rectangle less border and text padding: where the child lies
  bool SetLinkCursor(POINT point);  // the hand over a link; false elsewhere

  WindowHost* filterHost_ = nullptr;  // the window whose messages this control filters
  HWND edit_ = nullptr;
  WNDPROC previousProc_ = nullptr;
  std::vector<LinkRecord> links_;
  bool rich_ = true;
  bool readOnly_ = false;
  bool multiline_ = true;
  bool vscroll_ = false;
  bool wantReturn_ = false;
  std::wstring pendingText_;  // text set before the child window exists
};

}  // namespace uikit
