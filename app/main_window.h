// The program's main window: built from the skin with its pages, it owns the disk array and
// the state the pages and their workers share, serves the notifications of its controls
// (notify_dispatch.cpp) and the list text callback, and runs the start work when it is created.
// The object deletes itself once its window is gone, after its worker threads have ended.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/migration_engine.h"
#include "app/recovery_context.h"
#include "app/recovery_page.h"
#include "app/ui_post.h"
#include "app/worker_threads.h"
#include "drives/disk_records.h"
#include "drives/progress_target.h"
#include "uikit/kit_types.h"
#include "uikit/window.h"
#include "uikit/window_host.h"

constexpr UINT kRefreshSmartMessage = WM_USER + 1;
constexpr int kSmartColumns = 7;
constexpr int kSmartRows = 255;

// The long operations during which the window must not close: cutting them off can leave the
// drive unusable. Their workers set and clear their bit.
enum CloseGuard : uint32_t {
  GUARD_FIRMWARE_UPDATE = 1,
  GUARD_SECURE_ERASE = 2,
};

enum ProgressKind : uint8_t {
  PROGRESS_FW = 0,
  PROGRESS_SE = 2,
  PROGRESS_RC = 3,
};

enum EraseKind : uint32_t {
  ERASE_NORMAL = 0,
  ERASE_ENHANCED = 1,
};

class CTesparinWnd : public uikit::Window,
                     public uikit::NotifyListener,
                     public uikit::ListTextSource,
                     public ProgressTarget {
 public:
  CTesparinWnd();
  ~CTesparinWnd() override;

  const wchar_t* GetWindowClassName() const override;  // "UIMainFrame"
  UINT GetClassStyle() const override;                 // CS_DBLCLKS

  // Where the skin comes from.
  std::wstring SkinFileName() const;  // string 1
  std::wstring SkinFolder() const;    // empty
  std::wstring ZipResourceName() const;
  bool IsAltSkinPath() const;
  std::wstring SkinZipFileName() const;
  int SkinResourceId() const;    // 148
  int SkinResourceType() const;  // 4: a resource of type "ZIP"

  void Notify(uikit::Notification& msg) override;
  const wchar_t* GetItemText(uikit::Control* list, int row, int column) override;

  uikit::WindowHost& PaintManager() { return paintManager_; }
  // The window object behind a handle of this class; null for any other window.
  static CTesparinWnd* FromHandle(HWND window);

  // Drive lists and the information page (drive_lists.cpp, disk_info_page.cpp).
  void FillDriveList();
  void FillSourceDriveList();
  void FillTargetDriveList();
  // The recovery page's disk combos: every disk as a source, as a target every disk a recovery
  // may write to; nothing selected, so that the user picks both.
  void FillRecoveryDiskLists();
  void UpdateFwPage();
  void ShowDiskInfo();
  void ShowPartition(int index);
  void ShowDiskUsage(uint64_t total, uint64_t free, bool partitionLevel);
  // The disk slot of the item selected in a selector: -1 without selection, -2 without the
  // selector. Each item carries the slot of its disk.
  int SelectedSlot(const wchar_t* selector) const;

  // Firmware update page (firmware_update_page.cpp). FwUpdateThread runs on its own worker.
  void ChooseFwFile();
  uint32_t FwUpdateThread();
  void UpdateFirmware();
  // Locks the drive selector, the tabs, the erase page's controls and "closebtn" while a long
  // operation runs (the firmware update and the secure erase); UI thread only.
  void EnableMainControls(bool enable);
  // What the command sets report, shown on the page's bars (any thread).
  void SetProgressRange(uint8_t kind, int low, int high) override;
  void SetProgressValue(uint8_t kind, int percent) override;
  void SetRecoveryStatusText(const std::wstring& text) override;

  // S.M.A.R.T. page (smart_page.cpp).
  void RefreshSmart();

  // Data migration page (migration_page.cpp).
  void ShowMigrationPage();
  void OnMigrationSourceChanged();
  void OnMigrationTargetChanged();
  void StartMigration();
  void EnableMigrationControls(bool enable);
  static void MigrationThread(CTesparinWnd* window);
  int DoMigration();
  void ShowMigrationResult(int success);

  // Secure erase page (secure_erase_page.cpp).
  void StartSecureErase();  // the "StartErase" click: one erase at a time
  static void SecureEraseThread(CTesparinWnd* window);
  void SecureErase();
  void ShowEraseCountdown(uint32_t seconds);
  static void CALLBACK EraseTimerProc(void* window, BOOLEAN timerFired);
  void ResetEraseProgress();
  void ShowEraseKind(EraseKind kind);
  void ToggleRwCheck();

  // Re-enumerates and refills the selectors; UI thread only. A worker asks for it with
  // RequestRefreshDisks, which runs it on the UI thread.
  void RefreshDisks();
  void RequestRefreshDisks();

  // The close guard (see CloseGuard): set while the operation runs, from any thread.
  void SetCloseGuard(CloseGuard guard, bool on);
  uint32_t CloseGuards() const { return closeGuards_.load(); }

  // The window's hand-over to the UI thread and its worker threads.
  UiWorkOwner& UiWork() { return uiWork_; }
  WorkerThreads& Workers() { return workers_; }

  DiskArray& Disks() { return disks_; }

  // Shared state of the pages and their workers.
  std::atomic<uint32_t> fwUpdateBusy{0};
  std::atomic<int32_t> eraseCountdown{0};
  MigrationContext migration;
  std::atomic<uint32_t> eraseBusy{0};  // set from the "StartErase" click until the erase ends
  RecoveryContext recovery;
  std::wstring recoverySourceTypes[kRecoverySourceTypes];
  uint32_t rwCheck = 0;
  EraseKind eraseKind = ERASE_NORMAL;
  std::wstring fwPackagePath;

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(HWND window) override;

 private:
  LRESULT OnCreate();
  void OnWindowInit();
  void ShowVersion();
  LRESULT OnNcHitTest(LPARAM lParam);
  void OnSize();
  void OnGetMinMaxInfo(LPARAM lParam);
  LRESULT OnSysCommand(WPARAM wParam, LPARAM lParam);
  // True (and the user told why) while a guarded operation runs.
  bool RefuseClose();
  // A running recovery is finished and waited for (serving the window) until its worker has
  // ended the step in hand; false when such a wait is already under way.
  bool EndRecoveryBeforeClose();
  LRESULT PassOn(UINT message, WPARAM wParam, LPARAM lParam);

  // Dispatch (notify_dispatch.cpp).
  void OnClick(uikit::Control* sender);
  void OnItemSelect(uikit::Control* sender);
  void OnSelectChanged(uikit::Control* sender);
  void OnLink(uikit::Control* sender);
  void ShowPage(int page);
  void FillSelector(const wchar_t* name, bool makersOnly);
  void FillSelector(const wchar_t* name, bool (*offered)(const DiskRecord& disk));
  void FillAndSelectFirst(const wchar_t* name, bool makersOnly);

  uikit::WindowHost paintManager_;
  HANDLE popupTimer_ = nullptr;
  uint8_t* skinCopy_ = nullptr;
  DiskArray disks_ = {};
  uikit::Control* closeButton_ = nullptr;
  uikit::Control* minButton_ = nullptr;
  std::wstring smartColumns_[kSmartColumns][kSmartRows];
  std::atomic<uint32_t> closeGuards_{0};
  bool destroying_ = false;
  std::atomic<bool> waitingForRecovery_{false};
  UiWorkOwner uiWork_;
  WorkerThreads workers_;
};

// The tab entries' look for the selected page: text colour and icon of each tab.
void ShowTabLook(int page, CTesparinWnd* window);
// Enables or disables "drivecombo" when it exists.
void EnableDriveList(CTesparinWnd* window, bool enable);
void RefreshDisks(CTesparinWnd* window);

// True for models that hold the maker's word ("Vunko" or "VUNKO", a whole blank-separated word
// anywhere in the first 40 characters).
bool IsMakersModel(const char* model);
