/*
 * Runs a firmware update from the button press to the result message. StartFirmwareUpdate claims
 * fwUpdateBusy and gives a worker FwUpdateThread, which raises the close guard, locks the
 * controls, calls UpdateFirmware and then undoes these steps. UpdateFirmware fetches the package
 * path and the slot on the UI thread, opens the disk, hands it to the command set's UpdateFw and
 * acts on the result code. The worker's control changes here pass through OnUi, and message boxes
 * and the file choice through Actions().
 */
#include "app/firmware_update_page.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "app/driver_installer.h"
#include "app/main_window.h"
#include "app/progress_display.h"
#include "app/system_actions.h"
#include "drivelib/text_format.h"
#include "drives/disk_helpers.h"
#include "drives/private_cmd.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "platform/unique_handle.h"
#include "uikit/combo.h"
#include "uikit/control.h"
#include "uikit/progress.h"
#include "uikit/ui_thread.h"

namespace {

constexpr uint32_t kNoPackageText = 61;
constexpr uint32_t kFailedText = 62;
constexpr uint32_t kPowerOffQuestion = 63;
constexpr uint32_t kCaptionText = 64;
constexpr uint32_t kDoneText = 79;
constexpr WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// Pairs of label and pattern, each part ended by a null; the literal's own terminator adds the
// second null that closes the list.
constexpr wchar_t kPackageFilter[] = L"File(*.pkg)\0*.pkg\0";

// Locked while a long operation runs, in this order; the erase-kind option not chosen and the
// close button follow.
constexpr const wchar_t* kMainControls[] = {
    L"drivecombo",        L"tabdiskinfo",      L"tabsmart",
    L"tabfirmwareupadte", L"tabdatamigration", L"tablifespan",
    L"tabSecurityErase",  L"SecurityErase",    L"StartErase",
};

int Message(CTesparinWnd& w, const std::wstring& text, UINT flags) {
  return Actions().ShowMessage(w.GetHWND(), text.c_str(), LoadResString(kCaptionText).c_str(),
                               flags, kEnglish);
}

void SetEnabled(CTesparinWnd& w, const wchar_t* name, bool enable) {
  if (uikit::Control* c = w.PaintManager().FindControl(name)) c->SetEnabled(enable);
}

// The call has to return only after fn has run: UpdateFirmware passes locals by reference and
// reads them right afterwards.
void OnUi(CTesparinWnd& w, const std::function<void()>& fn) { RunUi(w.UiWork(), fn); }

}  // namespace

void CTesparinWnd::ChooseFwFile() {
  std::wstring path;
  // The chooser asks for a file that exists; a cancelled choice changes nothing.
  if (!Actions().ChooseFile(nullptr, kPackageFilter, path)) return;
  fwPackagePath = path;
  if (uikit::Control* edit = paintManager_.FindControl(L"EditFwPath")) edit->SetText(path);
}

void CTesparinWnd::EnableMainControls(bool enable) {
  for (const wchar_t* name : kMainControls) SetEnabled(*this, name, enable);
  SetEnabled(*this, eraseKind == ERASE_NORMAL ? L"btnESE" : L"btnSE", enable);
  SetEnabled(*this, L"closebtn", enable);
}

void CTesparinWnd::SetProgressRange(uint8_t kind, int low, int high) {
  // A kind other than PROGRESS_FW and PROGRESS_SE falls to the "ProgressCtrlRc" bar.
  const wchar_t* name = kind == PROGRESS_FW   ? L"ProgressUpdateFW"
                        : kind == PROGRESS_SE ? L"ProgressSE"
                                              : L"ProgressCtrlRc";
  OnUi(*this, [this, name, low, high] {
    if (auto* bar = dynamic_cast<uikit::ProgressBar*>(paintManager_.FindControl(name))) {
      bar->SetMinValue(low);
      bar->SetMaxValue(high);
    }
  });
}

void CTesparinWnd::SetProgressValue(uint8_t kind, int percent) { SetProgress(percent, kind, this); }
void CTesparinWnd::SetRecoveryStatusText(const std::wstring& text) {
  // While the window waits for a stopped recovery to end, the label keeps saying so.
  if (waitingForRecovery_.load()) return;
  SetRecoveryStatus(this, text);
}

uint32_t CTesparinWnd::FwUpdateThread() {
  SetCloseGuard(GUARD_FIRMWARE_UPDATE, true);
  OnUi(*this, [this] {
    SetEnabled(*this, L"Refresh", false);
    EnableMainControls(false);
  });
  UpdateFirmware();
  OnUi(*this, [this] {
    SetEnabled(*this, L"Refresh", true);
    EnableMainControls(true);
  });
  SetCloseGuard(GUARD_FIRMWARE_UPDATE, false);
  // Cleared last: a second update let in earlier would have its controls unlocked and its close
  // guard dropped by the end of this one.
  fwUpdateBusy.store(0);
  return 0;
}

void CTesparinWnd::UpdateFirmware() {
  LogMessage(LOG_INFO, "Update firmware start...\n");
  std::wstring package;
  int slot = -1;
  OnUi(*this, [this, &package, &slot] {
    package = fwPackagePath;
    slot = SelectedSlot(L"drivecombo");
  });
  if (package.empty()) {
    Message(*this, LoadResString(kNoPackageText), MB_OK | MB_ICONERROR);
    return;
  }
  if (slot < 0) return;
  DiskRecord* disk = disks_[slot];
  // Without a command set the page keeps "fwupdatebtn" disabled; nothing to do.
  if (disk == nullptr || disk->command == nullptr) return;
  if (recovery.UsesDisk(disk->driveNumber)) {
    Message(*this, kDiskInRecoveryText, MB_OK | MB_ICONWARNING);
    return;
  }

  TouchDisk(disk->driveNumber);
  std::wstring path;
  // A MODE_NVME_MINI disk is opened by its stored device path, the others by number, so drive 1
  // becomes \\.\physicaldrive1.
  if (disk->accessMode == MODE_NVME_MINI) {
    path = disk->devicePath;
  } else {
    wchar_t name[64];
    FormatWide(name, std::size(name), L"\\\\.\\physicaldrive%d", disk->driveNumber);
    path = name;
  }
  platform::UniqueHandle handle(platform::OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     OPEN_EXISTING));
  if (!handle.Valid()) {
    // Taken at once, since logging and loading the text could replace it.
    const DWORD error = GetLastError();
    LogMessage(LOG_ERROR, "Error:%d Open \\\\.\\physicaldrive%d error.\n", static_cast<int>(error),
               disk->driveNumber);
    wchar_t text[512];
    FormatWide(text, std::size(text), L"%s, hDisk=INVALID_HANDLE_VALUE, error:%d",
               LoadResString(kFailedText).c_str(), static_cast<int>(error));
    Message(*this, text, MB_OK | MB_ICONERROR);
    return;
  }
  LogMessage(LOG_INFO, "Update firmware to Disk %s.\n", disk->model);
  OnUi(*this, [this] { SetEnabled(*this, L"Refresh", false); });

  // The ninth byte stays zero, so revision is terminated even when the firmware field uses all 8
  // characters.
  char revision[9] = {};
  std::memcpy(revision, disk->firmware, 8);
  const DeviceRef dev =
      MakeDeviceRef(handle.Get(), MakePortType(disk->accessMode, disk->controllerKind));
  const uint8_t result =
      disk->command->UpdateFw(dev, package.c_str(), revision, this, disk->driveNumber);
  // Closed before the messages, so that the disk is not held open through this handle while a box
  // waits for an answer or the disk lists are rebuilt.
  handle.Reset();
  OnUi(*this, [this] { SetEnabled(*this, L"Refresh", true); });
  LogMessage(LOG_INFO, "Update firmware end...\n");

  if (result == FW_UPDATE_POWER_OFF) {
    if (Message(*this, LoadResString(kPowerOffQuestion), MB_YESNO) == IDYES) {
      // The uninstaller is waited for, at most kInstallerWaitMs, before the shut-down is
      // requested; its result does not hold the shut-down back.
      RunDriverInstaller(1);
      PowerOffOrReboot(0);
    }
    SetProgress(0, PROGRESS_FW, this);
  } else if (result == FW_UPDATE_ACTIVE) {
    Message(*this, LoadResString(kDoneText), MB_OK);
    // The drive now reports its new firmware: the lists are rebuilt on the UI thread, where
    // every page reads them.
    RequestRefreshDisks();
    SetProgress(0, PROGRESS_FW, this);
  } else {
    wchar_t text[512];
    FormatWide(text, std::size(text), L"%s(%d)", LoadResString(kFailedText).c_str(),
               static_cast<int>(result));
    Message(*this, text, MB_OK | MB_ICONERROR);
    LogMessage(LOG_ERROR, "Error: %d, Firmware update Failed\n", static_cast<int>(result));
  }
}

void StartFirmwareUpdate(CTesparinWnd& window) {
  uint32_t idle = 0;
  // The exchange turns 0 into 1 in a single step, so one caller gets through and a press while the
  // value is 1 returns here.
  if (!window.fwUpdateBusy.compare_exchange_strong(idle, 1)) return;
  // A thread that cannot be made would leave the flag set and the button dead until restart.
  if (!window.Workers().Start([&window] { window.FwUpdateThread(); })) window.fwUpdateBusy.store(0);
}
