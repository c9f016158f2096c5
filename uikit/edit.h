// The one-line edit: a windowed system edit control kept over the control's rectangle.
#pragma once

#include <memory>

#include "uikit/label.h"

namespace uikit {

// A forward declaration is enough for the unique_ptr member below, but the constructor and
// destructor have to be defined where HostMessageHook is complete, since both may need to delete
// one.
class HostMessageHook;

class EditBox : public Label {
 public:
  EditBox();
  ~EditBox() override;
  const wchar_t* ClassName() const override;  // "EditUI"

  std::wstring Text() const override;  // what the edit holds now
  void SetText(std::wstring_view text) override;
  bool IsReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);
  void SetMaxChar(int count);

  void SetHost(WindowHost* host, Control* parent, bool init) override;
  void SetPos(const RECT& rect) override;
  void SetVisible(bool visible) override;
  void SetEnabled(bool enabled) override;
  void SetAttribute(std::wstring_view name, std::wstring_view value) override;
  void DoPaint(HDC dc, const RECT& clip) override;

  HWND EditWindow() const { return edit_; }

 private:
  void SyncWindow();
  void CreateEditWindow();
  RECT EditArea() const;
  LRESULT HostMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
  // Windows calls a window procedure as a plain function, so this one is static and has no this
  // pointer; the control has to be found by way of the arguments.
  static LRESULT CALLBACK EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  std::unique_ptr<HostMessageHook> hook_;
  COLORREF brushColor_ = 0;
  bool settingText_ = false;

  // Starts null, and EditWindow() hands it out unchecked, so callers must allow for a null handle.
  HWND edit_ = nullptr;
  WNDPROC previousProc_ = nullptr;
  HBRUSH brush_ = nullptr;
  bool readOnly_ = false;
  bool password_ = false;
  int maxChar_ = 255;
};

}  // namespace uikit
