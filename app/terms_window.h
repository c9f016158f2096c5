// The terms-of-use and privacy window: a small modal kit window built from the terms layout of
// the skin. Its window name picks the mode: "FirstLog" (first start: accept or refuse),
// "SoftwareService" (the terms, read and confirm) or any other name (the privacy policy). In
// both terms modes every occurrence of the privacy policy's title in the text is a link that
// opens the privacy window on top. The object deletes itself when its window is gone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "uikit/kit_types.h"
#include "uikit/window.h"
#include "uikit/window_host.h"

class CSoftWareServiceWnd : public uikit::Window,
                            public uikit::NotifyListener,
                            public uikit::MessageFilter {
 public:
  CSoftWareServiceWnd();
  ~CSoftWareServiceWnd() override;

  const wchar_t* GetWindowClassName() const override;  // "UILoginFrame"
  UINT GetClassStyle() const override;                 // 0x80B

  void Notify(uikit::Notification& msg) override;
  LRESULT MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;

  // Where the skin comes from.
  std::wstring SkinFileName() const;     // string 9
  std::wstring SkinFolder() const;       // empty
  std::wstring ZipResourceName() const;  // "pemrikoXml"

  uikit::WindowHost& PaintManager() { return paintManager_; }
  // The window object behind a handle of this class; null for any other window.
  static CSoftWareServiceWnd* FromHandle(HWND window);

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(HWND window) override;

 private:
  LRESULT OnCreate();
  LRESULT OnNcHitTest(LPARAM lParam);
  void ShowTermsText();
  void ShowFirstRunTerms();
  void ShowPrivacyText();
  void FillWindow(uint32_t titleId, uint32_t textId, bool withLinks, bool confirmOnly,
                  bool echoText);

  uikit::WindowHost paintManager_;
  uint8_t* skinCopy_ = nullptr;  // the skin archive; once the kit keeps it, never released
};

// The text resource (type "FILE") of that id in the thread's language, converted from the
// thread's ANSI code page (that of the thread's locale); empty when it is missing or empty. Read
// with its own size, however long; a zero byte ends it.
std::wstring LoadTextResource(HMODULE module, uint32_t id);
// size bytes of 8-bit text in that code page as wide text; a zero byte ends the text, and text
// the code page cannot convert gives an empty text.
std::wstring WidenText(const char* bytes, size_t size, uint32_t codePage);

// The about page's actions (the main window calls them with its own window as owner): the terms
// of use and the privacy policy, each in a modal window owned by owner.
void ShowTermsWindow(HWND owner);
void ShowPrivacyWindow(HWND owner);
// The system's folder chooser with default settings (no owner, no title); the chosen folder is
// not used.
void BrowseFolder();
