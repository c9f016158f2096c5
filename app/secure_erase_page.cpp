// The secure erase page: the refusals, the confirmation with the announced time, the ATA
// security erase on its own worker with a countdown, and the page's option images.
#include "app/secure_erase_page.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <winioctl.h>
// clang-format on

#include <cstring>
#include <cwchar>
#include <string>

#include "app/progress_display.h"
#include "app/system_actions.h"
#include "drivelib/dispatch.h"
#include "drivelib/text_format.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "platform/unique_handle.h"
#include "uikit/progress.h"
#include "uikit/ui_thread.h"

namespace {

// Erases the selected disk with the ATA security commands on a worker thread. The worker copies
// what it needs from the disk record on the UI thread, refuses or asks for confirmation, then sets
// a random password, prepares and erases. Meanwhile a timer lowers eraseCountdown once a second
// and posts the display to the UI thread. The timer is removed before the final countdown is
// posted, and the disk array is rebuilt before the result is told. eraseBusy lets in one erase at
// a time, from the start until the controls are enabled again.
constexpr WORD kEnglish = 1033;

constexpr uint32_t kNoEraseText = 53;
constexpr uint32_t kNoEnhancedEraseText = 54;
constexpr uint32_t kPasswordSetText = 65;
constexpr uint32_t kLockedText = 66;
constexpr uint32_t kSystemDriveText = 67;
constexpr uint32_t kFailedText = 68;
constexpr uint32_t kFinishedText = 69;
constexpr uint32_t kEraseCaption = 70;
constexpr uint32_t kConfirmText = 71;
constexpr uint32_t kConfirmCaption = 72;
constexpr uint32_t kOpenErrorCaption = 162;
constexpr uint32_t kTimeText = 167;

constexpr uint32_t kSecondsPerUnit = 120;  // the identify words count units of 2 minutes
// What the erase command is given beyond the announced time.
constexpr uint32_t kEraseMarginSeconds = 30 * 60;
constexpr DWORD kCountdownPeriodMs = 1000;

constexpr uint16_t kLevelMaximum = 0x0100;   // word 0 bit 8 of SET PASSWORD
constexpr uint16_t kEnhancedErase = 0x0002;  // word 0 bit 1 of ERASE UNIT
// The password follows the 16-bit control word, so it begins at byte 2 of the block.
constexpr size_t kPasswordOffset = 2;

// Slot of the coalesced hand-over for the countdown.
constexpr int kSlotEraseCountdown = 22;

// Told with "Secure Erase Failed" when the drive is not left as it was found.
constexpr wchar_t kPasswordLeftNote[] =
    L"\n\nThe drive's security password could not be cleared again. The drive may be locked "
    L"after its next start.";
constexpr wchar_t kStillErasingNote[] =
    L"\n\nThe drive did not finish the erase in the time it was given and may still be "
    L"erasing. Leave it powered until it has finished.";

// The rules capture nothing, so they convert to plain function pointers and the table can be
// constexpr.
struct RefusalRule {
  bool (*applies)(const DiskRecord&, EraseKind);
  uint32_t text;
};

// Either sign is enough: a volume marked as system, or the flag on the disk itself. Empty volume
// slots are skipped.
bool HasSystemVolume(const DiskRecord& disk) {
  for (const VolumeRecord* volume : disk.volumes) {
    if (volume != nullptr && volume->systemVolume != 0) return true;
  }
  return disk.containsSystem != 0;
}

// The order decides the message, because the first rule that applies wins. A drive with a password
// set that is also frozen gets kPasswordSetText, not kLockedText.
constexpr RefusalRule kRefusals[] = {
    {[](const DiskRecord& d, EraseKind k) {
       return k == ERASE_ENHANCED && d.enhancedEraseSupported == 0;
     },
     kNoEnhancedEraseText},
    {[](const DiskRecord& d, EraseKind k) { return k == ERASE_NORMAL && d.securitySupported == 0; },
     kNoEraseText},
    {[](const DiskRecord& d, EraseKind) { return d.securityEnabled != 0; }, kPasswordSetText},
    {[](const DiskRecord& d, EraseKind) { return d.securityLocked != 0 || d.securityFrozen != 0; },
     kLockedText},
    {[](const DiskRecord& d, EraseKind) { return HasSystemVolume(d); }, kSystemDriveText},
};

// What the erase needs of the selected record, taken on the UI thread.
struct EraseDrive {
  // Stays false when no disk is selected, and the erase then ends without a message.
  bool found = false;
  bool inRecovery = false;
  uint32_t refusal = 0;
  uint32_t units = 0;
  int32_t driveNumber = 0;
  uint8_t accessMode = 0;
  uint8_t controllerKind = 0;
  std::wstring devicePath;
  char model[41] = {};
};

// The low byte goes first, as ATA words are little-endian: 0x0100 is stored as 00 01.
void SetBlockWord0(EraseBlock& block, uint16_t value) {
  block[0] = static_cast<uint8_t>(value);
  block[1] = static_cast<uint8_t>(value >> 8);
}

EraseBlock PasswordBlock(const ErasePassword& password, uint16_t word0) {
  // Zeroed first, so everything outside word 0 and the password is sent as zero.
  EraseBlock block{};
  SetBlockWord0(block, word0);
  std::memcpy(block.data() + kPasswordOffset, password.data(), password.size());
  return block;
}

// SecureZeroMemory is used because a plain memset of a buffer that is not read again may be
// optimized away.
void Wipe(void* data, size_t size) { SecureZeroMemory(data, size); }

std::wstring FormatError(const wchar_t* format, DWORD error) {
  wchar_t text[128];
  FormatWide(text, std::size(text), format, static_cast<int>(error));
  return text;
}

}  // namespace

// Returns the string id of the message to show, or 0 when no rule applies and the erase may go on
// to the confirmation.
uint32_t EraseRefusal(const DiskRecord& disk, EraseKind kind) {
  for (const RefusalRule& rule : kRefusals) {
    if (rule.applies(disk, kind)) return rule.text;
  }
  return 0;
}

uint32_t EraseTimeUnits(const DiskRecord& disk, EraseKind kind) {
  uint16_t word = kind == ERASE_ENHANCED ? disk.enhancedEraseTime : disk.normalEraseTime;
  // A time of 0 means the drive gives none; 2 units, or 4 minutes, are assumed.
  if (word == 0) word = 2;
  // Bit 15 selects the long format with a 15-bit count; without it only the low byte counts. So
  // 0x8100 gives 256 units and 0x001E gives 30.
  return (word & 0x8000) != 0 ? (word & 0x7FFFu) : (word & 0xFFu);
}

uint32_t EraseTimeoutSeconds(uint32_t units) {
  // 30 units give 30 * 120 + 1800 = 5400 seconds. The largest count, 32767, gives 3933840, well
  // inside 32 bits.
  return units * kSecondsPerUnit + kEraseMarginSeconds;
}

bool MakeErasePassword(ErasePassword& password) {
  // The null algorithm handle is valid only together with the system-preferred flag. The result is
  // an NTSTATUS, where a negative value is a failure.
  return BCryptGenRandom(nullptr, password.data(), static_cast<ULONG>(password.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

EraseBlock SetPasswordBlock(const ErasePassword& password) {
  return PasswordBlock(password, kLevelMaximum);  // the user password (bit 0 clear)
}

EraseBlock EraseUnitBlock(const ErasePassword& password, EraseKind kind) {
  return PasswordBlock(password, kind == ERASE_ENHANCED ? kEnhancedErase : 0);
}

// Word 0 is zero, which names the user password, the same one SetPasswordBlock sets; the drive
// compares the two.
EraseBlock DisablePasswordBlock(const ErasePassword& password) {
  return PasswordBlock(password, 0);
}

void CTesparinWnd::StartSecureErase() {
  // The exchange tests and sets in one step, so two quick starts cannot both pass. The worker
  // releases the flag, or the next line does when no worker started.
  if (eraseBusy.exchange(1) != 0) return;  // one erase at a time
  if (!workers_.Start([this] { SecureEraseThread(this); })) eraseBusy = 0;
}

void CTesparinWnd::SecureEraseThread(CTesparinWnd* window) {
  // Held for the whole of SecureErase, including its message boxes, and dropped on each of its
  // early returns, since those come back here.
  window->SetCloseGuard(GUARD_SECURE_ERASE, true);
  PostUi(window->UiWork(), [window] {
    if (uikit::Control* refresh = window->PaintManager().FindControl(L"Refresh")) {
      refresh->SetEnabled(false);
    }
    window->EnableMainControls(false);
  });
  window->SecureErase();
  window->SetCloseGuard(GUARD_SECURE_ERASE, false);
  const bool posted = PostUi(window->UiWork(), [window] {
    if (uikit::Control* refresh = window->PaintManager().FindControl(L"Refresh")) {
      refresh->SetEnabled(true);
    }
    window->EnableMainControls(true);
    // Cleared after the controls are enabled, in the same UI step, so a new erase cannot begin and
    // then have its disabled controls switched on by this one.
    window->eraseBusy = 0;
  });
  // When the post fails the lambda will not run, and without this line no further erase could be
  // started.
  if (!posted) window->eraseBusy = 0;
}

void CTesparinWnd::SecureErase() {
  EraseDrive drive;
  int slot = -1;
  EraseKind kind = ERASE_NORMAL;
  // The record is read only inside this call, since the array may be rebuilt later; the rest of
  // the method works on the copy. The slot is kept for looking up the disk again after the
  // rebuild.
  const bool asked = RunUi(uiWork_, [&] {
    kind = eraseKind;  // set by the UI thread's dispatch
    slot = SelectedSlot(L"drivecombo");
    if (slot < 0 || disks_[slot] == nullptr) return;
    const DiskRecord& disk = *disks_[slot];
    drive.found = true;
    drive.inRecovery = recovery.UsesDisk(disk.driveNumber);
    drive.refusal = EraseRefusal(disk, kind);
    drive.units = EraseTimeUnits(disk, kind);
    drive.driveNumber = disk.driveNumber;
    drive.accessMode = disk.accessMode;
    drive.controllerKind = disk.controllerKind;
    drive.devicePath = disk.devicePath;
    // Copies the full 41 bytes, so the record's model field must be at least that long.
    std::memcpy(drive.model, disk.model, sizeof drive.model);
  });
  if (!asked || !drive.found) return;
  const std::wstring caption = LoadResString(kEraseCaption);
  HWND owner = GetHWND();

  if (drive.inRecovery) {
    Actions().ShowMessage(owner, kDiskInRecoveryText, caption.c_str(), MB_OK | MB_ICONWARNING,
                          kEnglish);
    return;
  }
  if (drive.refusal != 0) {
    Actions().ShowMessage(owner, LoadResString(drive.refusal).c_str(), caption.c_str(),
                          MB_OK | MB_ICONWARNING, 0);
    return;
  }

  // The announced time without the margin: 30 units give 3600 seconds, and the caption says 60
  // minutes.
  const uint32_t countdown = drive.units * kSecondsPerUnit;
  eraseCountdown = static_cast<int32_t>(countdown);
  wchar_t confirmCaption[160];
  FormatWide(confirmCaption, std::size(confirmCaption), LoadResString(kConfirmCaption).c_str(),
             static_cast<int>(countdown / 60));
  // Only an explicit yes goes on; closing the box or a failure to show it ends here, before the
  // disk is opened.
  if (Actions().ShowMessage(owner, LoadResString(kConfirmText).c_str(), confirmCaption,
                            MB_YESNO | MB_ICONQUESTION, 0) != IDYES) {
    return;
  }

  std::wstring path;
  // The access mode decides how the disk is opened: by drive number for three modes, by the stored
  // device path for MODE_NVME_MINI. Any other mode leaves the path empty and ends in the open
  // error below.
  if (drive.accessMode == MODE_SAT || drive.accessMode == MODE_ATA ||
      drive.accessMode == MODE_NVME) {
    wchar_t text[64];
    FormatWide(text, std::size(text), L"\\\\.\\physicaldrive%d", drive.driveNumber);
    path = text;
  } else if (drive.accessMode == MODE_NVME_MINI) {
    path = drive.devicePath;
  }
  platform::UniqueHandle disk;
  if (!path.empty()) {
    disk.Reset(platform::OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  } else {
    SetLastError(ERROR_PATH_NOT_FOUND);  // what opening an empty path gives
  }
  if (!disk) {
    const DWORD error = GetLastError();
    LogMessage(LOG_ERROR, "Error:%d Open %S error.\n", static_cast<int>(error), path.c_str());
    Actions().ShowMessage(owner, FormatError(L"Secure erase:Open disk error(%d)", error).c_str(),
                          LoadResString(kOpenErrorCaption).c_str(), MB_OK | MB_ICONERROR, kEnglish);
    return;
  }

  LogMessage(LOG_INFO, "Execute Secure erase to Disk %s.\n", drive.model);
  PostUi(uiWork_, [this, countdown] {
    if (auto* bar = dynamic_cast<uikit::ProgressBar*>(paintManager_.FindControl(L"ProgressSE"))) {
      // The bar's range becomes the countdown in seconds, so that ShowEraseCountdown can place the
      // remaining time on it directly. ResetEraseProgress puts 0 to 100 back.
      bar->SetMinValue(0);
      bar->SetMaxValue(static_cast<int>(countdown));
    }
  });
  HANDLE timer = nullptr;
  // The countdown is only for display, so the erase goes on without it when the timer cannot be
  // made; the null handle then skips the deletion.
  if (!CreateTimerQueueTimer(&timer, nullptr, EraseTimerProc, this, kCountdownPeriodMs,
                             kCountdownPeriodMs, WT_EXECUTEDEFAULT)) {
    LogMessage(LOG_ERROR, "Create Timer error, error(%d)", static_cast<int>(GetLastError()));
    timer = nullptr;
  }

  const DeviceRef dev =
      MakeDeviceRef(disk.Get(), MakePortType(drive.accessMode, drive.controllerKind));
  // Also carries the outcome: still empty after the commands means the erase succeeded. The note
  // is set only together with an error.
  std::wstring errorText;
  std::wstring note;
  ErasePassword password{};
  if (!MakeErasePassword(password)) {
    errorText = FormatError(L"Secure erase:password could not be made(%d)", GetLastError());
  } else {
    EraseBlock block = SetPasswordBlock(password);
    if (!SecuritySetPassword(dev, block.data(), static_cast<uint32_t>(block.size()))) {
      errorText = FormatError(L"Secure erase:set password command error(%d)", GetLastError());
    } else {
      // From here the drive holds the new password, so each failure below has to decide whether to
      // clear it. When setting it failed there is nothing to undo.
      bool mayStillErase = false;
      // ATA requires the prepare command directly before the erase unit command, so no other
      // command may be put between the two.
      if (!SecurityErasePrepare(dev)) {
        errorText =
            FormatError(L"Secure erase:Secure erase prepare command error(%d)", GetLastError());
      } else {
        // Must carry the password just set, or the drive rejects the erase.
        block = EraseUnitBlock(password, kind);
        if (!SecurityEraseUnit(dev, block.data(), static_cast<uint32_t>(block.size()),
                               EraseTimeoutSeconds(drive.units))) {
          const DWORD error = GetLastError();
          errorText = FormatError(L"Secure erase:Secure erase command error(%d)", error);
          // A drive still erasing is left alone: a command now would cut into the erase, and
          // the erase clears the password itself when it completes.
          mayStillErase = error == ERROR_SEM_TIMEOUT;
        }
      }
      // There are three ends. Success needs no clean-up, as a completed erase removes the
      // password. A timeout only warns the user. Any other failure, a failed prepare included, has
      // the password disabled.
      if (!errorText.empty() && mayStillErase) {
        note = kStillErasingNote;
      } else if (!errorText.empty()) {
        // The drive must not keep a password nobody knows.
        block = DisablePasswordBlock(password);
        if (!SecurityDisablePassword(dev, block.data(), static_cast<uint32_t>(block.size()))) {
          // Appended to the first error, so the log shows both the failed erase and the failed
          // clean-up.
          errorText += FormatError(L"; disable password command error(%d)", GetLastError());
          note = kPasswordLeftNote;
        }
      }
    }
    // The block holds its own copy of the password, so it is wiped as well as the password itself.
    Wipe(block.data(), block.size());
  }
  Wipe(password.data(), password.size());

  // Waits for a callback that is running, so that none comes after the last countdown.
  if (timer != nullptr) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  eraseCountdown = 0;
  // Uses the timer's slot, so it replaces a countdown still pending there and the display ends at
  // 0.
  PostLatestUi(uiWork_, kSlotEraseCountdown, [this] { ShowEraseCountdown(0); });

  uint32_t returned = 0;
  // Makes Windows drop its cached partition data for the disk, which the erase has made stale. It
  // needs the handle still open, and a failure is only logged.
  if (!platform::DeviceControl(disk.Get(), IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0,
                               &returned)) {
    LogMessage(LOG_ERROR, "Secure Erase: Update disk error(%d)", static_cast<int>(GetLastError()));
  }
  disk.Reset();

  // The array is rebuilt on the UI thread, where every page reads it; the selectors stay.
  std::string modelNow;
  RunUi(uiWork_, [&] {
    PhyDisk(disks_);
    // The rebuild may leave this slot empty; modelNow then stays empty and the success line is not
    // logged.
    if (slot >= 0 && disks_[slot] != nullptr) modelNow = disks_[slot]->model;
  });

  if (errorText.empty()) {
    Actions().ShowMessage(owner, LoadResString(kFinishedText).c_str(), caption.c_str(),
                          MB_OK | MB_ICONINFORMATION, kEnglish);
    if (!modelNow.empty()) {
      LogMessage(LOG_INFO, "Execute Security erase to Disk %s successfully.\n", modelNow.c_str());
    }
  } else {
    const std::wstring text = LoadResString(kFailedText) + note;
    Actions().ShowMessage(owner, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR, kEnglish);
    // The text is passed as an argument, not as the format; %S prints a wide string from a narrow
    // format.
    LogMessage(LOG_ERROR, "%S", errorText.c_str());
  }
}

void CTesparinWnd::ShowEraseCountdown(uint32_t seconds) {
  if (uikit::Control* label = paintManager_.FindControl(L"SeTimeRemain")) {
    wchar_t text[64];
    // 3725 seconds show as 01:02:05.
    FormatWide(text, std::size(text), L"%s: %02d:%02d:%02d", LoadResString(kTimeText).c_str(),
               static_cast<int>(seconds / 3600), static_cast<int>(seconds % 3600 / 60),
               static_cast<int>(seconds % 60));
    label->SetText(text);
  }
  auto* bar = dynamic_cast<uikit::ProgressBar*>(paintManager_.FindControl(L"ProgressSE"));
  // An empty range would divide by zero below.
  if (bar == nullptr || bar->MaxValue() <= bar->MinValue()) return;
  const uint32_t range = static_cast<uint32_t>(bar->MaxValue() - bar->MinValue());
  // The bar shows time passed: with a range of 3600 and 900 seconds left it stands at 2700 and
  // reads 100 - 90000 / 3600 = 75%. The seconds must not exceed the range.
  bar->SetValue(bar->MaxValue() - static_cast<int>(seconds));
  wchar_t percent[16];
  FormatWide(percent, std::size(percent), L"%d%%", static_cast<int>(100u - seconds * 100u / range));
  bar->SetText(percent);
}

void CALLBACK CTesparinWnd::EraseTimerProc(void* window, BOOLEAN timerFired) {
  (void)timerFired;
  auto* self = static_cast<CTesparinWnd*>(window);
  // The countdown stops at 0 when the erase takes longer than the drive said.
  int32_t left = self->eraseCountdown.load();
  // A failed exchange reloads left, so the loop retries with the current value. Once it ends, left
  // is the value before this tick: 1 gives 0, and 0 stays 0.
  while (left > 0 && !self->eraseCountdown.compare_exchange_weak(left, left - 1)) {
  }
  const uint32_t now = left > 0 ? static_cast<uint32_t>(left - 1) : 0;
  // The callback runs on a thread-pool thread, so the controls are reached only through the UI
  // hand-over.
  PostLatestUi(self->UiWork(), kSlotEraseCountdown, [self, now] { self->ShowEraseCountdown(now); });
}

void CTesparinWnd::ResetEraseProgress() {
  if (auto* bar = dynamic_cast<uikit::ProgressBar*>(paintManager_.FindControl(L"ProgressSE"))) {
    // An erase leaves the range in seconds, so it is set back before SetProgress gets a value.
    bar->SetMinValue(0);
    bar->SetMaxValue(100);
  }
  SetProgress(0, PROGRESS_SE, this);
}

void CTesparinWnd::ShowEraseKind(EraseKind kind) {
  // Any other kind leaves both images as they are; otherwise exactly one of the two is shown as
  // selected.
  if (kind != ERASE_NORMAL && kind != ERASE_ENHANCED) return;
  const bool normal = kind == ERASE_NORMAL;
  if (uikit::Control* button = paintManager_.FindControl(L"btnSE")) {
    button->SetNormalImage(normal ? L"btn_radio_selected.png" : L"btn_radio_normal.png");
  }
  if (uikit::Control* button = paintManager_.FindControl(L"btnESE")) {
    button->SetNormalImage(normal ? L"btn_radio_normal.png" : L"btn_radio_selected.png");
  }
}

void CTesparinWnd::ToggleRwCheck() {
  // Turns any nonzero value into 0 and 0 into 1. RecoveryThread copies this flag when a run
  // starts, so a later toggle does not affect that run.
  rwCheck = rwCheck == 0 ? 1 : 0;
  if (uikit::Control* box = paintManager_.FindControl(L"RWCheckbox")) {
    box->SetNormalImage(rwCheck != 0 ? L"btn_radio_selected.png" : L"btn_radio_normal.png");
  }
}
