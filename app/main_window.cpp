#include "app/main_window.h"

#include <cstring>
#include <cwchar>

#include "app/driver_installer.h"
#include "app/pages.h"
#include "app/system_actions.h"
#include "drivelib/text_format.h"
#include "drives/message_boxes.h"
#include "drives/program_paths.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "uikit/control.h"
#include "uikit/layout_builder.h"
#include "uikit/skin_store.h"
#include "uikit/ui_thread.h"

namespace {

constexpr wchar_t kSelfProperty[] = L"CTesparinWnd";
constexpr wchar_t kZipResourceName[] = L"pemrikoXml";
constexpr int kSkinResourceId = 148;
constexpr int kZipResourceType = 4;  // the skin archive is a resource of type "ZIP"
constexpr wchar_t kZipTypeName[] = L"ZIP";
constexpr uint32_t kSkinFileString = 1;
constexpr wchar_t kVersionText[] = L"6.0.8.1";
constexpr WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 1033
static_assert(kEnglish == 1033);

// The system's pop-ups that the closer ends, and how long it lets one take to close: a window
// of another process that does not answer must not hold the timer thread.
constexpr wchar_t kPopupClass[] = L"#32770";
constexpr wchar_t kPopupTitle[] = L"Microsoft Windows";
constexpr DWORD kPopupPeriodMs = 1000;
constexpr UINT kPopupCloseTimeoutMs = 2000;

constexpr wchar_t kRebootNotice[] =
    L"Reboot your computer and restart this tool to continue.\n\nSelect \"OK\" to Reboot now.";

// What the user is told when the window refuses to close.
constexpr wchar_t kBusyFirmwareText[] =
    L"A firmware update is running. Closing SSD Tovik now could leave the drive unusable.\n\n"
    L"Please wait until the update has finished.";
constexpr wchar_t kBusyEraseText[] =
    L"A secure erase is running. Closing SSD Tovik now could leave the drive unusable.\n\n"
    L"Please wait until the erase has finished.";
constexpr wchar_t kBusyCaption[] = L"Notice";
constexpr wchar_t kRecoveryEndingText[] =
    L"Stopping the data recovery: the window closes once the part in hand is done.";

void CALLBACK ClosePopupTimerProc(void* context, BOOLEAN timerFired) {
  (void)context;
  (void)timerFired;
  HWND popup = FindWindowW(kPopupClass, kPopupTitle);
  if (popup == nullptr) return;
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(popup, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kPopupCloseTimeoutMs,
                      &ignored);
}

const wchar_t* BusyText(uint32_t guards) {
  return (guards & GUARD_FIRMWARE_UPDATE) != 0 ? kBusyFirmwareText : kBusyEraseText;
}

}  // namespace

CTesparinWnd::CTesparinWnd() {
  // The boxes the command sets show themselves from a recovery's worker go where the window's
  // own go.
  InstallMessageBoxFunction(
      [](const wchar_t* text, const wchar_t* caption, uint32_t flags, uint16_t language) {
        return Actions().ShowMessage(nullptr, text, caption, flags, language);
      });
}

CTesparinWnd::~CTesparinWnd() {
  workers_.JoinAll();
  if (popupTimer_ != nullptr) DeleteTimerQueueTimer(nullptr, popupTimer_, INVALID_HANDLE_VALUE);
  FreeDiskList(disks_);
}

const wchar_t* CTesparinWnd::GetWindowClassName() const { return L"UIMainFrame"; }

UINT CTesparinWnd::GetClassStyle() const { return CS_DBLCLKS; }

std::wstring CTesparinWnd::SkinFileName() const { return LoadResString(kSkinFileString); }
std::wstring CTesparinWnd::SkinFolder() const { return std::wstring(); }
std::wstring CTesparinWnd::ZipResourceName() const { return kZipResourceName; }
bool CTesparinWnd::IsAltSkinPath() const { return false; }
std::wstring CTesparinWnd::SkinZipFileName() const { return std::wstring(); }
int CTesparinWnd::SkinResourceId() const { return kSkinResourceId; }
int CTesparinWnd::SkinResourceType() const { return kZipResourceType; }

CTesparinWnd* CTesparinWnd::FromHandle(HWND window) {
  if (window == nullptr) return nullptr;
  return static_cast<CTesparinWnd*>(GetPropW(window, kSelfProperty));
}

LRESULT CTesparinWnd::OnCreate() {
  HWND window = GetHWND();
  SetPropW(window, kSelfProperty, this);

  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  style &= ~static_cast<LONG_PTR>(WS_CAPTION);
  style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  SetWindowLongPtrW(window, GWL_STYLE, style);
  RECT client;
  GetClientRect(window, &client);
  SetWindowPos(window, nullptr, client.left, client.top, client.right - client.left,
               client.bottom - client.top, SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOACTIVATE);

  paintManager_.Init(window);
  uikit::SetUseAltSkinFolder(IsAltSkinPath());
  uikit::SetResourcePath(GetExeDir() + SkinFolder());

  // A skin that is missing or does not build leaves nothing to show: both end the program the
  // same way, with the message and exit code of a failed build.
  auto failedBuild = [this] {
    Actions().ShowMessage(GetHWND(), L"load resource file error", L"Duilib", MB_OK | MB_ICONERROR,
                          kEnglish);
    Actions().EndProcess(1);
    return static_cast<LRESULT>(-1);
  };
  skinCopy_ = nullptr;
  if (SkinResourceType() != kZipResourceType) return failedBuild();
  HMODULE module = uikit::Instance();
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(SkinResourceId()), kZipTypeName);
  HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  const DWORD size = resource != nullptr ? SizeofResource(module, resource) : 0;
  if (bytes == nullptr || size == 0) return failedBuild();
  skinCopy_ = new uint8_t[size];
  std::memcpy(skinCopy_, bytes, size);
  // The kit keeps the first archive it is given for the process and reads it until the end; a
  // copy it did not take serves nothing.
  if (!uikit::SetSkinArchive(skinCopy_, size)) {
    delete[] skinCopy_;
    skinCopy_ = nullptr;
  }

  CDialogBuilderCallbackEx callback(paintManager_);
  uikit::LayoutBuilder builder;
  uikit::Control* root = builder.Create(SkinFileName(), &callback, &paintManager_, nullptr);
  if (root == nullptr) return failedBuild();
  paintManager_.AttachRoot(root);
  paintManager_.AddNotifier(this);
  OnWindowInit();
  return 0;
}

void CTesparinWnd::OnWindowInit() {
  eraseKind = ERASE_NORMAL;
  rwCheck = 0;
  closeButton_ = paintManager_.FindControl(L"closebtn");
  minButton_ = paintManager_.FindControl(L"minbtn");
  fwUpdateBusy = 0;

  if (popupTimer_ != nullptr) {
    DeleteTimerQueueTimer(nullptr, popupTimer_, INVALID_HANDLE_VALUE);
    popupTimer_ = nullptr;
  }
  if (!CreateTimerQueueTimer(&popupTimer_, nullptr, ClosePopupTimerProc, this, kPopupPeriodMs,
                             kPopupPeriodMs, WT_EXECUTEDEFAULT)) {
    popupTimer_ = nullptr;
  }

  OpenRunLog();
  if (RunDriverInstaller(0) == 1) {
    const int answer = Actions().ShowMessage(GetHWND(), kRebootNotice, L"Notice", MB_OK, kEnglish);
    if (answer == IDOK) {
      PowerOffOrReboot(1);
      return;
    }
  }
  PhyDisk(disks_);
  FillDriveList();
  UpdateFwPage();
  ShowVersion();
  FillRecoveryDiskLists();
}

void CTesparinWnd::ShowVersion() {
  if (uikit::Control* label = paintManager_.FindControl(L"version")) {
    wchar_t text[32];
    FormatWide(text, std::size(text), L"%s", kVersionText);
    label->SetText(text);
  }
}

LRESULT CTesparinWnd::PassOn(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (paintManager_.MessageHandler(message, wParam, lParam, result)) return result;
  return CallDefault(message, wParam, lParam);
}

LRESULT CTesparinWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      return OnCreate();
    case WM_DESTROY:
      // No worker may outlive the window object; they are joined while messages are served
      // (a worker may be handing the UI thread its last control change). A close that comes
      // in meanwhile finds the window already going.
      destroying_ = true;
      if (migration.running.load() != 0) CancelMigration(migration);
      if (recovery.Busy()) FinishRecovery(recovery);
      workers_.JoinAll();
      RemovePropW(GetHWND(), kSelfProperty);
      PostQuitMessage(0);
      return PassOn(message, wParam, lParam);
    case WM_CLOSE:
      if (destroying_ || RefuseClose() || !EndRecoveryBeforeClose()) return 0;
      return PassOn(message, wParam, lParam);
    case WM_QUERYENDSESSION:
      // The session may not end under a running firmware update or erase; the system shows
      // the reason set with the guard.
      if (closeGuards_.load() != 0) return FALSE;
      return PassOn(message, wParam, lParam);
    case WM_SIZE:
      OnSize();
      return PassOn(message, wParam, lParam);
    case WM_GETMINMAXINFO:
      OnGetMinMaxInfo(lParam);
      return PassOn(message, wParam, lParam);
    case WM_NCHITTEST:
      return OnNcHitTest(lParam);
    case WM_NCACTIVATE:
      if (IsIconic(GetHWND())) return PassOn(message, wParam, lParam);
      return wParam == 0 ? 1 : 0;
    case WM_NCCALCSIZE:
    case WM_NCPAINT:
    case WM_NCLBUTTONDBLCLK:
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        if (destroying_ || RefuseClose()) return 0;
        return PassOn(message, wParam, lParam);
      }
      return OnSysCommand(wParam, lParam);
    case kRefreshSmartMessage:
      RefreshSmart();
      return 0;
    default:
      return PassOn(message, wParam, lParam);
  }
}

LRESULT CTesparinWnd::OnNcHitTest(LPARAM lParam) {
  HWND window = GetHWND();
  POINT point = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  ScreenToClient(window, &point);
  RECT client;
  GetClientRect(window, &client);
  const RECT& caption = paintManager_.CaptionRect();
  if (point.x >= client.left + caption.left && point.x < client.right - caption.right &&
      point.y >= caption.top && point.y < caption.bottom) {
    uikit::Control* control = paintManager_.FindControl(point);
    if (control == nullptr) return HTCLIENT;
    if (std::wcscmp(control->ClassName(), L"ButtonUI") == 0 ||
        std::wcscmp(control->ClassName(), L"ComboUI") == 0) {
      return HTCLIENT;
    }
    return HTCAPTION;
  }
  return HTCLIENT;
}

void CTesparinWnd::OnSize() {
  const SIZE corner = paintManager_.RoundCorner();
  HWND window = GetHWND();
  if (IsIconic(window) || (corner.cx == 0 && corner.cy == 0)) return;
  RECT rect;
  GetWindowRect(window, &rect);
  OffsetRect(&rect, -rect.left, -rect.top);
  rect.right += 1;
  rect.bottom += 1;
  HRGN region =
      CreateRoundRectRgn(rect.left, rect.top, rect.right, rect.bottom, corner.cx, corner.cy);
  // The window owns the region once it is set.
  if (SetWindowRgn(window, region, TRUE) == 0) DeleteObject(region);
}

void CTesparinWnd::OnGetMinMaxInfo(LPARAM lParam) {
  auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(GetHWND(), MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT work = monitor.rcWork;
  OffsetRect(&work, -monitor.rcMonitor.left, -monitor.rcMonitor.top);
  info->ptMaxPosition.x = work.left;
  info->ptMaxPosition.y = work.top;
  info->ptMaxSize.x = work.right;
  info->ptMaxSize.y = work.bottom;
}

LRESULT CTesparinWnd::OnSysCommand(WPARAM wParam, LPARAM lParam) {
  HWND window = GetHWND();
  const bool wasZoomed = IsZoomed(window) != FALSE;
  const LRESULT result = CallDefault(WM_SYSCOMMAND, wParam, lParam);
  if (!IsWindow(window)) return result;
  const bool zoomed = IsZoomed(window) != FALSE;
  if (zoomed != wasZoomed) {
    uikit::Control* maxButton = paintManager_.FindControl(L"maxbtn");
    uikit::Control* restoreButton = paintManager_.FindControl(L"restorebtn");
    if (maxButton != nullptr) maxButton->SetVisible(!zoomed);
    if (restoreButton != nullptr) restoreButton->SetVisible(zoomed);
  }
  return result;
}

void CTesparinWnd::SetCloseGuard(CloseGuard guard, bool on) {
  const uint32_t guards = on ? (closeGuards_.fetch_or(guard) | guard)
                             : (closeGuards_.fetch_and(~static_cast<uint32_t>(guard)) & ~guard);
  // The reason the system shows when the session end is refused; set on the window's thread.
  auto showReason = [this, guards] {
    if (GetHWND() == nullptr) return;
    if (guards != 0) {
      ShutdownBlockReasonCreate(GetHWND(), BusyText(guards));
    } else {
      ShutdownBlockReasonDestroy(GetHWND());
    }
  };
  if (uikit::IsUiThread()) {
    showReason();
  } else {
    PostUi(uiWork_, showReason);
  }
}

bool CTesparinWnd::EndRecoveryBeforeClose() {
  if (waitingForRecovery_) return false;
  if (!recovery.Busy()) return true;
  // The engine notices the stop before its next chunk; the one in hand may take as long as a
  // read's time-out times its tries, so the wait has no fixed end.
  waitingForRecovery_ = true;  // from here the engine's own status texts are not shown
  FinishRecovery(recovery);
  if (uikit::Control* status = paintManager_.FindControl(L"RecoveryStatus")) {
    status->SetText(kRecoveryEndingText);
  }
  LogMessage(LOG_INFO, "Data recovery: waiting for the recovery to end before closing\n");
  WaitForWorker(recovery.IdleEvent(), INFINITE);
  waitingForRecovery_ = false;
  return true;
}

bool CTesparinWnd::RefuseClose() {
  const uint32_t guards = closeGuards_.load();
  if (guards == 0) return false;
  Actions().ShowMessage(GetHWND(), BusyText(guards), kBusyCaption, MB_OK | MB_ICONWARNING,
                        kEnglish);
  return true;
}

void CTesparinWnd::OnFinalMessage(HWND window) {
  (void)window;
  delete this;
}

const wchar_t* CTesparinWnd::GetItemText(uikit::Control* list, int row, int column) {
  static const wchar_t kEmpty[] = L"";
  if (list != nullptr && list->Name() == L"ListSrcType") {
    if (row < 0 || row >= kRecoverySourceTypes || column != 0) return kEmpty;
    return recoverySourceTypes[row].c_str();
  }
  if (row < 0 || row >= kSmartRows || column < 0 || column >= kSmartColumns) return kEmpty;
  return smartColumns_[column][row].c_str();
}

void CTesparinWnd::RequestRefreshDisks() {
  if (uikit::IsUiThread()) {
    RefreshDisks();
    return;
  }
  PostUi(uiWork_, [this] { RefreshDisks(); });
}
