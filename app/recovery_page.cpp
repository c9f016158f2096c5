// The data recovery page: what its controls show, when "StartRcBtn" may be pressed, the
// auto-detect, the confirmed start and the worker that runs the controller.
#include "app/recovery_page.h"

#include <windows.h>

#include <string>

#include "app/main_window.h"
#include "app/migration_engine.h"
#include "app/recovery_context.h"
#include "app/system_actions.h"
#include "drivelib/text_format.h"
#include "drives/disk_helpers.h"
#include "drives/disk_records.h"
#include "drives/program_paths.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "uikit/combo.h"
#include "uikit/control.h"
#include "uikit/list.h"
#include "uikit/ui_thread.h"

namespace {

// Turns the choices in the source, target, family and entry lists into one recovery run. Filling
// the entry list also stores each name in window->recoverySourceTypes under its row number, and
// the auto-detect and the worker later find names by that number. The start marks window->recovery
// before it launches the worker. The worker copies the choices on the UI thread, runs the
// controller on its own thread, and goes back to the UI thread to unlock the controls.
constexpr WORD kEnglish = 1033;
constexpr uint32_t kConfirmText = 163;
constexpr wchar_t kRefusedTargetText[] =
    L"Can not recover data to this drive, because it contains Windows system, this program or "
    L"the temporary folder";

// Null both when no control has the name and when it is of another class, so one null test by the
// caller covers both.
template <typename T>
T* Find(CTesparinWnd* window, const wchar_t* name) {
  return dynamic_cast<T*>(window->PaintManager().FindControl(name));
}

void SetEnabled(CTesparinWnd* window, const wchar_t* name, bool enable) {
  if (uikit::Control* control = window->PaintManager().FindControl(name)) {
    control->SetEnabled(enable);
  }
}

int Message(CTesparinWnd* window, const std::wstring& text, const wchar_t* caption, UINT flags) {
  return Actions().ShowMessage(window->GetHWND(), text.c_str(), caption, flags, kEnglish);
}

// The record of the item selected in a disk combo; null without one.
const DiskRecord* SelectedDisk(CTesparinWnd* window, const wchar_t* combo) {
  const int slot = window->SelectedSlot(combo);
  return slot >= 0 ? window->Disks()[slot] : nullptr;
}

// The temporary folder, where a recovery keeps its map files; empty when there is none.
std::wstring TempFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  // GetTempPathW returns 0 on failure and the needed size when the buffer is too small, so a count
  // above MAX_PATH means the buffer holds no usable path.
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  return n == 0 || n > MAX_PATH ? std::wstring() : std::wstring(temp);
}

// A listed name that names an entry of the family folder itself: a path piece, a drive or a
// stream would lead the entry path out of "BinFiles\<family>\".
bool IsPlainEntryName(const std::wstring& name) {
  // "disk.bin" passes, while "..", "sub\disk.bin" and "D:disk.bin" do not.
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(L"\\/:") == std::wstring::npos;
}

}  // namespace

// One hit is enough to refuse. The start button's rule and StartRecovery both ask here, so a new
// kind of refused disk needs adding in this place only.
bool IsRefusedRecoveryTarget(const DiskRecord& disk) {
  return MigrationDiskOf(disk).containsSystem || DiskHoldsPath(disk, GetExeDir().c_str()) ||
         DiskHoldsPath(disk, TempFolder().c_str());
}

void FillRecoverySourceTypes(CTesparinWnd* window) {
  auto* list = Find<uikit::ListView>(window, L"ListSrcType");
  auto* families = Find<uikit::ComboBox>(window, L"SrcDriveTypeCombo");
  if (list == nullptr || families == nullptr) return;
  // Cleared before the family is looked at, so that no selection, an unknown family or a missing
  // folder leaves an empty list rather than the last family's rows.
  list->RemoveAllRows();
  list->SetTextCallback(window);

  const std::wstring binFiles = GetBinFilesDir();
  if (GetFileAttributesW(binFiles.c_str()) == INVALID_FILE_ATTRIBUTES) {
    CreateDirectoryW(binFiles.c_str(), nullptr);
  }

  const int selected = families->GetCurSel();
  if (selected < 0) return;
  const std::wstring text = families->ItemText(selected);
  // A search from position 0 backwards can match only at the start, so this is a prefix test: "T47
  // x" counts, "x T47" does not.
  const bool t47 = text.rfind(L"T47", 0) == 0;
  if (uikit::Control* autoButton = window->PaintManager().FindControl(L"AutoRcBtn")) {
    autoButton->SetVisible(t47);
  }
  // Only a folder named by one of the codes is listed, whatever else the entry's text holds.
  const std::optional<RecoveryFamily> family = RecoveryFamilyOf(text);
  if (!family) return;

  // The family code is joined directly to binFiles, which therefore has to end in a backslash.
  const std::wstring pattern = binFiles + RecoveryFamilyCode(*family) + L"\\*.*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  int rows = 0;
  do {
    // In a do-while, continue jumps to the condition, so a skipped entry still moves the search on
    // and takes no row number.
    const std::wstring name = found.cFileName;
    // "." and ".." by name: where the folder gives no "." first, the first entry is a real one.
    if (name == L"." || name == L"..") continue;
    const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // For kT47 an entry is a folder, so loose files are left out; the other families list files
    // and folders alike.
    if (*family == RecoveryFamily::kT47 && !folder) continue;
    // The name's index must equal the row's index, as the later lookups go by row. The loop
    // condition stops at 255 rows, so 254 is the highest index written.
    window->recoverySourceTypes[rows] = name;
    list->AddRow(new uikit::ListTextElement());
    ++rows;
  } while (rows < kRecoverySourceTypes && FindNextFileW(search, &found));
  FindClose(search);
}

void UpdateRecoveryStartButton(CTesparinWnd* window) {
  auto* targets = Find<uikit::ComboBox>(window, L"DataRcDriveComboTgt");
  auto* sources = Find<uikit::ComboBox>(window, L"DataRcDriveCombo");
  uikit::Control* start = window->PaintManager().FindControl(L"StartRcBtn");
  if (start == nullptr) return;
  auto* entries = Find<uikit::ListView>(window, L"ListSrcType");
  // The null tests stand before the calls on the same pointers, and the records are looked up only
  // once both combos have a selection.
  bool enable = entries != nullptr && entries->RowCount() > 0 && entries->GetCurSel() >= 0 &&
                sources != nullptr && targets != nullptr && sources->Count() > 0 &&
                targets->Count() > 0 && sources->GetCurSel() >= 0 && targets->GetCurSel() >= 0;
  if (enable) {
    // A target of equal size is accepted: 500 GB to 500 GB passes, 500 GB to 480 GB leaves the
    // button off.
    const DiskRecord* source = SelectedDisk(window, L"DataRcDriveCombo");
    const DiskRecord* target = SelectedDisk(window, L"DataRcDriveComboTgt");
    // The two are compared as disks: the two lists hold different disks at a position.
    enable = source != nullptr && target != nullptr && source->driveNumber != target->driveNumber &&
             target->capacity >= source->capacity && !IsRefusedRecoveryTarget(*target) &&
             !window->recovery.Busy();
  }
  start->SetEnabled(enable);
}

void OnAutoRecovery(CTesparinWnd* window) {
  RecoveryContext& context = window->recovery;
  auto* sources = Find<uikit::ComboBox>(window, L"DataRcDriveCombo");
  auto* entries = Find<uikit::ListView>(window, L"ListSrcType");
  auto* families = Find<uikit::ComboBox>(window, L"SrcDriveTypeCombo");
  int32_t detected = 0;
  std::wstring name;
  if (sources != nullptr && sources->GetCurSel() >= 0 && families != nullptr &&
      families->GetCurSel() >= 0) {
    const DiskRecord* disk = SelectedDisk(window, L"DataRcDriveCombo");
    const std::optional<RecoveryFamily> family =
        RecoveryFamilyOf(families->ItemText(families->GetCurSel()));
    // A run in progress keeps the source it was set up with.
    if (disk != nullptr && !context.Busy()) context.SetSource(RecoveryDisk(*disk));
    if (disk != nullptr && family) {
      const std::wstring code = RecoveryFamilyCode(*family);
      const std::wstring folder = GetExeDir() + L"BinFiles\\" + code + L"\\";
      detected = AutoDetectRecoverySource(context, code, folder, name, window);
    }
  }
  // Detection counts only with both a nonzero result and a name; otherwise the context's status
  // text at the end explains the failure.
  if (detected != 0 && !name.empty()) {
    bool matched = false;
    for (int row = 0; entries != nullptr && row < entries->RowCount(); ++row) {
      // The detected name carries no extension, so the row is matched by its beginning: "A1" finds
      // the row "A1.bin".
      if (window->recoverySourceTypes[row].rfind(name, 0) == 0) {
        entries->SelectItem(row, true);
        matched = true;
      }
    }
    if (!matched) {
      wchar_t text[400];
      FormatWide(text, std::size(text), L"can not find %s.bin", name.c_str());
      Message(window, text, L"Error", MB_OK | MB_ICONERROR);
    }
    return;
  }
  Message(window, GetRecoveryStatus(context), L"Error", MB_OK | MB_ICONERROR);
}

void StartRecovery(CTesparinWnd* window) {
  RecoveryContext& context = window->recovery;
  if (context.Busy()) return;
  // The target is tested again here, apart from the button's rule. A missing target is let
  // through, and the worker then ends without running the controller.
  const DiskRecord* target = SelectedDisk(window, L"DataRcDriveComboTgt");
  if (target != nullptr && IsRefusedRecoveryTarget(*target)) {
    Message(window, kRefusedTargetText, L"Warning", MB_OK | MB_ICONWARNING);
    return;
  }
  if (Message(window, LoadResString(kConfirmText), L"Warning", MB_OKCANCEL | MB_ICONWARNING) ==
      IDCANCEL) {
    return;
  }
  // Marked here, before the worker exists: a second click meanwhile finds the run set up.
  context.running.store(1);
  context.MarkWorkerStarting();
  // The worker keeps the bare window pointer, so the window has to outlive it.
  if (!window->Workers().Start([window] { RecoveryThread(window); })) {
    LogMessage(LOG_ERROR, "Data recovery: the worker did not start(%d)\n",
               static_cast<int>(GetLastError()));
    // No worker exists to clear the two marks, so both are taken back here; otherwise the page
    // would stay set up for a run that never comes.
    context.running.store(0);
    context.MarkWorkerEnded();
  }
}

// Leaves "StopRcBtn" as the one enabled control of this group, so the selections cannot change
// under a run. The end of RecoveryThread reverses it.
void LockRecoveryControls(CTesparinWnd* window) {
  SetEnabled(window, L"StartRcBtn", false);
  SetEnabled(window, L"StopRcBtn", true);
  SetEnabled(window, L"DataRcDriveCombo", false);
  SetEnabled(window, L"DataRcDriveComboTgt", false);
  SetEnabled(window, L"SrcDriveTypeCombo", false);
  SetEnabled(window, L"ListSrcType", false);
}

uint32_t RecoveryThread(CTesparinWnd* window) {
  RecoveryContext& context = window->recovery;
  bool chosen = false;
  std::wstring code;
  std::wstring entryName;
  uint32_t readBack = 0;
  // The controls and the disk array belong to the UI thread: the choice and copies of the two
  // records are taken there.
  RunUi(window->UiWork(), [&] {
    auto* targets = Find<uikit::ComboBox>(window, L"DataRcDriveComboTgt");
    auto* sources = Find<uikit::ComboBox>(window, L"DataRcDriveCombo");
    auto* entries = Find<uikit::ListView>(window, L"ListSrcType");
    auto* families = Find<uikit::ComboBox>(window, L"SrcDriveTypeCombo");
    SetEnabled(window, L"Refresh", false);
    // Locked before the checks, as the unlocking at the end happens on each path, including a
    // choice that turns out incomplete.
    LockRecoveryControls(window);
    if (targets == nullptr || sources == nullptr || entries == nullptr || families == nullptr ||
        targets->GetCurSel() < 0 || sources->GetCurSel() < 0 || entries->RowCount() == 0 ||
        entries->GetCurSel() < 0 || families->GetCurSel() < 0) {
      return;
    }
    const DiskRecord* source = SelectedDisk(window, L"DataRcDriveCombo");
    const DiskRecord* target = SelectedDisk(window, L"DataRcDriveComboTgt");
    const int row = entries->GetCurSel();
    if (source == nullptr || target == nullptr || row >= kRecoverySourceTypes) return;
    entryName = window->recoverySourceTypes[row];
    if (!IsPlainEntryName(entryName)) return;
    const std::wstring family = families->ItemText(families->GetCurSel());
    // An entry outside the codes gets no command object; its run fails with the status text.
    const std::optional<RecoveryFamily> known = RecoveryFamilyOf(family);
    code = known ? RecoveryFamilyCode(*known) : family;
    context.SetDisks(RecoveryDisk(*source), RecoveryDisk(*target));
    readBack = window->rwCheck;
    // Set last, so that every return above counts as no choice.
    chosen = true;
  });
  if (chosen) {
    std::wstring entryPath;
    // A path is built only from a known family code and a name already found plain; for any other
    // family text it stays empty.
    if (RecoveryFamilyOf(code)) entryPath = GetExeDir() + L"BinFiles\\" + code + L"\\" + entryName;
    // The command must be selected before DoRecovery runs it, and FinishRecovery closes the run.
    // All three work on the worker thread with the copied records.
    SelectRecoveryCommand(context, code, entryPath, entryName, readBack);
    DoRecovery(window);
    FinishRecovery(context);
  } else {
    // Nothing was selected or run, so FinishRecovery is passed over and the mark from
    // StartRecovery is cleared directly.
    context.running.store(0);
  }
  RunUi(window->UiWork(), [window] {
    for (const wchar_t* name : {L"Refresh", L"StartRcBtn", L"DataRcDriveCombo",
                                L"DataRcDriveComboTgt", L"SrcDriveTypeCombo", L"ListSrcType"}) {
      SetEnabled(window, name, true);
    }
    SetEnabled(window, L"StopRcBtn", false);
  });
  // Comes after the controls are unlocked, as the last use of the window, so the context shows a
  // worker for as long as this thread still touches the page.
  context.MarkWorkerEnded();
  return 1;
}
