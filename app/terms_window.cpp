/*
 * Shows a text resource in a modal skinned window and reports the choice as the modal result: 1
 * for confirmed or accepted, 0 for refused or dismissed. WM_CREATE leads to OnCreate, which loads
 * the skin, builds the controls and picks the text by the window's name, so the right name must
 * already be passed to Create. After that, clicks arrive in Notify and Enter in MessageHandler,
 * and both end in Close. The object deletes itself after its last window message, so it must come
 * from new.
 */
#include "app/terms_window.h"

#include <shlobj.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "drives/program_paths.h"
#include "drives/text_helpers.h"
#include "platform/device_io.h"
#include "uikit/control.h"
#include "uikit/layout_builder.h"
#include "uikit/rich_edit.h"
#include "uikit/skin_store.h"

namespace {

constexpr UINT kClassStyle = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_SAVEBITS;
// The four flags are 1, 2, 8 and 0x800, which add up to 0x80B.
static_assert(kClassStyle == 0x80B);

constexpr wchar_t kSelfProperty[] = L"CSoftWareServiceWnd";
constexpr wchar_t kZipResourceName[] = L"pemrikoXml";
constexpr WORD kSkinResourceId = 148;
constexpr wchar_t kSkinResourceType[] = L"ZIP";
constexpr wchar_t kTextResourceType[] = L"FILE";

constexpr uint32_t kSkinFileString = 9;
constexpr uint32_t kTermsTitleString = 76;
constexpr uint32_t kPrivacyTitleString = 77;  // also the link word of the terms
constexpr uint32_t kTermsText = 155;
constexpr uint32_t kPrivacyText = 153;

constexpr wchar_t kTermsModeName[] = L"SoftwareService";
constexpr wchar_t kFirstRunModeName[] = L"FirstLog";

// The style of the windows opened from the about page and from a link.
constexpr DWORD kPopupStyle =
    WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;

void ShowModalServiceWindow(HWND owner, const wchar_t* name) {
  auto* window = new CSoftWareServiceWnd();
  if (window->Create(owner, name, kPopupStyle, 0, 0, 0, 0, 0) == nullptr) {
    delete window;
    return;
  }
  window->CenterWindow();
  window->ShowModal();
}

}  // namespace

std::wstring WidenText(const char* bytes, size_t size, uint32_t codePage) {
  if (bytes == nullptr || size == 0) return std::wstring();
  // A zero byte ends the text, as in a zero-filled copy.
  const size_t length = strnlen(bytes, size);
  // MultiByteToWideChar takes its length as an int and treats 0 as an error, so both cases end
  // here. The bytes "ab", 0, "cd" with size 5 give length 2 and go on.
  if (length == 0 || length > static_cast<size_t>(INT_MAX)) return std::wstring();
  const int count = static_cast<int>(length);
  const int wide = MultiByteToWideChar(codePage, 0, bytes, count, nullptr, 0);
  if (wide <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(wide), L'\0');
  if (MultiByteToWideChar(codePage, 0, bytes, count, text.data(), wide) != wide) {
    return std::wstring();
  }
  return text;
}

std::wstring LoadTextResource(HMODULE module, uint32_t id) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), kTextResourceType);
  if (resource == nullptr) return std::wstring();
  // Resource data need not end in a zero byte, so its size has to travel with the pointer.
  const DWORD size = SizeofResource(module, resource);
  HGLOBAL loaded = LoadResource(module, resource);
  const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr) return std::wstring();
  // The copy of the thread's language is written in that language's code page, which need not
  // be the system's.
  return WidenText(bytes, size, CP_THREAD_ACP);
}

// Closed other than by its buttons (the system menu, Alt+F4, the taskbar): nothing accepted.
CSoftWareServiceWnd::CSoftWareServiceWnd() { SetDismissResult(0); }

CSoftWareServiceWnd::~CSoftWareServiceWnd() = default;

const wchar_t* CSoftWareServiceWnd::GetWindowClassName() const { return L"UILoginFrame"; }

UINT CSoftWareServiceWnd::GetClassStyle() const { return kClassStyle; }

std::wstring CSoftWareServiceWnd::SkinFileName() const { return LoadResString(kSkinFileString); }

std::wstring CSoftWareServiceWnd::SkinFolder() const { return std::wstring(); }

std::wstring CSoftWareServiceWnd::ZipResourceName() const { return kZipResourceName; }

CSoftWareServiceWnd* CSoftWareServiceWnd::FromHandle(HWND window) {
  if (window == nullptr) return nullptr;
  // The property exists from OnCreate until WM_DESTROY, so the lookup also gives null before and
  // after that span.
  return static_cast<CSoftWareServiceWnd*>(GetPropW(window, kSelfProperty));
}

LRESULT CSoftWareServiceWnd::OnCreate() {
  HWND window = GetHWND();
  SetPropW(window, kSelfProperty, this);

  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  // Dropping the caption goes with the empty non-client area that HandleMessage sets up;
  // OnNcHitTest then makes the window movable by its skin.
  style &= ~static_cast<LONG_PTR>(WS_CAPTION);
  style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  SetWindowLongPtrW(window, GWL_STYLE, style);

  paintManager_.Init(window);
  paintManager_.AddMessageFilter(this);

  const std::wstring programFolder = GetExeDir();
  uikit::SetResourcePath(programFolder + SkinFolder());
  if (uikit::UseAltSkinFolder()) uikit::SetAltSkinFolder(programFolder + ZipResourceName());

  HMODULE module = uikit::Instance();
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(kSkinResourceId), kSkinResourceType);
  if (resource == nullptr) return 0;
  HGLOBAL loaded = LoadResource(module, resource);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(module, resource);
  if (bytes == nullptr || size == 0) return 0;
  // Once the kit accepts this copy it goes on using it after the window is gone, so the destructor
  // must not free it.
  skinCopy_ = new uint8_t[size];
  std::memcpy(skinCopy_, bytes, size);
  // The kit keeps the first archive for the process and ignores later ones; a copy it did not
  // take serves nothing.
  if (!uikit::SetSkinArchive(skinCopy_, size)) {
    delete[] skinCopy_;
    skinCopy_ = nullptr;
  }

  // The terms layout has no tags of its own, so the builder needs no callback.
  uikit::LayoutBuilder builder;
  uikit::Control* root = builder.Create(SkinFileName(), nullptr, &paintManager_, nullptr);
  if (root == nullptr) {
    MessageBoxExW(window, L"load resource file error", L"Duilib", MB_OK | MB_ICONERROR,
                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ExitProcess(1);
  }
  paintManager_.AttachRoot(root);
  paintManager_.AddNotifier(this);

  wchar_t name[64] = L"";
  GetWindowTextW(window, name, static_cast<int>(std::size(name)));
  if (std::wcscmp(name, kTermsModeName) == 0) {
    ShowTermsText();
  } else if (std::wcscmp(name, kFirstRunModeName) == 0) {
    ShowFirstRunTerms();
  } else {
    ShowPrivacyText();
  }
  return 0;
}

void CSoftWareServiceWnd::ShowTermsText() {
  // The flags are withLinks, confirmOnly and echoText: links on, okbtn alone, and the text also
  // sent to the debug output.
  FillWindow(kTermsTitleString, kTermsText, true, true, true);
}

void CSoftWareServiceWnd::ShowFirstRunTerms() {
  // With confirmOnly false, acceptbtn and refusebtn appear in place of okbtn, which gives
  // AskForAcceptance its choice of 1 or 0.
  FillWindow(kTermsTitleString, kTermsText, true, false, false);
}

void CSoftWareServiceWnd::ShowPrivacyText() {
  FillWindow(kPrivacyTitleString, kPrivacyText, false, true, false);
}

// Controls are looked up by name, and one that the layout lacks is skipped, so the others are
// still filled.
void CSoftWareServiceWnd::FillWindow(uint32_t titleId, uint32_t textId, bool withLinks,
                                     bool confirmOnly, bool echoText) {
  uikit::Control* title = paintManager_.FindControl(L"labCopyrightText");
  auto* text = dynamic_cast<uikit::RichEdit*>(paintManager_.FindControl(L"ServiceText"));
  uikit::Control* ok = paintManager_.FindControl(L"okbtn");
  uikit::Control* accept = paintManager_.FindControl(L"acceptbtn");
  uikit::Control* refuse = paintManager_.FindControl(L"refusebtn");

  if (title != nullptr) title->SetText(LoadResString(titleId));
  const std::wstring content = LoadTextResource(uikit::Instance(), textId);
  if (echoText) platform::Io().DebugOutput(content.c_str());
  if (text != nullptr) {
    if (withLinks) {
      text->SetLinkText(content, LoadResString(kPrivacyTitleString));
    } else {
      text->SetText(content);
    }
    text->SetReadOnly(true);
    // Appending leaves the view at the end of the text; the reader starts at its beginning.
    if (text->EditWindow() != nullptr) ::SendMessageW(text->EditWindow(), WM_VSCROLL, SB_TOP, 0);
  }
  if (ok != nullptr) ok->SetVisible(confirmOnly);
  if (accept != nullptr) accept->SetVisible(!confirmOnly);
  if (refuse != nullptr) refuse->SetVisible(!confirmOnly);
}

// okbtn and acceptbtn both give 1, and FillWindow shows only one of them, so a caller need only
// tell 0 from 1.
void CSoftWareServiceWnd::Notify(uikit::Notification& msg) {
  if (msg.type == L"click" && msg.sender != nullptr) {
    const std::wstring& name = msg.sender->Name();
    if (name == L"okbtn") {
      Close(1);
    } else if (name == L"refusebtn") {
      Close(0);
    } else if (name == L"acceptbtn") {
      Close(1);
    }
  } else if (msg.type == L"richeditlinkclick") {
    ShowModalServiceWindow(GetHWND(), L"");
  }
}

LRESULT CSoftWareServiceWnd::MessageHandler(UINT message, WPARAM wParam, LPARAM lParam,
                                            bool& handled) {
  (void)lParam;
  // Enter gives the same result as okbtn or acceptbtn, whichever mode is showing. Other messages
  // leave handled as it came.
  if (message == WM_KEYDOWN && wParam == VK_RETURN) {
    Close(1);
    handled = true;
    return 0;
  }
  return 0;
}

// A case that returns settles the message here. One that breaks passes it to paintManager_ and, if
// that declines, to the default procedure.
LRESULT CSoftWareServiceWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      return OnCreate();
    // Answering 0 to WM_NCCALCSIZE makes the whole window client area, and to WM_NCPAINT keeps the
    // system from drawing a frame over the skin.
    case WM_NCCALCSIZE:
    case WM_NCPAINT:
      return 0;
    case WM_NCHITTEST:
      return OnNcHitTest(lParam);
    case WM_NCACTIVATE:
      // A nonzero answer lets deactivation go ahead, and skipping the default procedure keeps it
      // from painting a system title bar. A minimized window takes the default route.
      if (!IsIconic(GetHWND())) return wParam == 0 ? 1 : 0;
      break;
    case WM_DESTROY:
      RemovePropW(GetHWND(), kSelfProperty);
      break;
    default:
      break;
  }
  LRESULT result = 0;
  if (paintManager_.MessageHandler(message, wParam, lParam, result)) return result;
  return CallDefault(message, wParam, lParam);
}

LRESULT CSoftWareServiceWnd::OnNcHitTest(LPARAM lParam) {
  HWND window = GetHWND();
  // Screen coordinates are signed: on a monitor left of the primary one, a low word of 0xFFF6
  // means -10, not 65526.
  POINT point = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  ScreenToClient(window, &point);
  RECT client;
  GetClientRect(window, &client);
  const RECT& caption = paintManager_.CaptionRect();
  // left and right are insets from the client's sides, while top and bottom are positions measured
  // from its top. In a client 400 wide with left 10 and right 40, x from 10 to 359 counts as
  // caption.
  if (point.x >= client.left + caption.left && point.x < client.right - caption.right &&
      point.y >= caption.top && point.y < caption.bottom) {
    uikit::Control* control = paintManager_.FindControl(point);
    // Buttons within the caption stay client area; reported as HTCAPTION, they would drag the
    // window instead of taking the click.
    if (control != nullptr && std::wcscmp(control->ClassName(), L"ButtonUI") != 0) {
      return HTCAPTION;
    }
  }
  return HTCLIENT;
}

void CSoftWareServiceWnd::OnFinalMessage(HWND window) {
  (void)window;
  // No member may be touched after this.
  delete this;
}

void ShowTermsWindow(HWND owner) { ShowModalServiceWindow(owner, kTermsModeName); }

void ShowPrivacyWindow(HWND owner) { ShowModalServiceWindow(owner, L""); }

void BrowseFolder() {
  BROWSEINFOW info = {};
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (chosen == nullptr) return;
  wchar_t path[MAX_PATH] = L"";
  SHGetPathFromIDListW(chosen, path);
  // The shell allocated the id list, and freeing it falls to the caller.
  CoTaskMemFree(chosen);
}
