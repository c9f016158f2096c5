// The data migration page: the source and target disks with their texts, the start rule of
// "ButtonStart", the confirmation, and the worker that runs the migration engine.
#include <cwchar>
#include <string>

#include "app/main_window.h"
#include "app/migration_engine.h"
#include "app/system_actions.h"
#include "drivelib/text_format.h"
#include "drives/run_log.h"
#include "drives/text_helpers.h"
#include "uikit/combo.h"
#include "uikit/control.h"
#include "uikit/ui_thread.h"

namespace {

constexpr WORD kEnglish = 1033;
constexpr uint32_t kUnknownText = 55;
constexpr uint32_t kConfirmText = 160;
constexpr uint32_t kSuccessText = 161;
constexpr uint32_t kPromptCaption = 172;
constexpr wchar_t kWarningCaption[] = L"Warning";
constexpr wchar_t kErrorCaption[] = L"Error";
constexpr wchar_t kNoTargetText[] = L"No Target Disk";
// Copying onto the disk of the running system would destroy it while it runs.
constexpr wchar_t kSystemTargetText[] =
    L"Can not migrate data to this drive, because it contains Windows system";
constexpr double kSectorsPerGb = 2097152.0;  // 2^21 sectors of 512 bytes
// Logged in place of a drive number when no disk was chosen.
constexpr int kAbsentDriveNumber = 65535;

// Divides by 2^21 sectors, so a disk of 1953525168 sectors reads 931.51 GB.
std::wstring CapacityText(uint64_t sectors) {
  wchar_t text[48];
  FormatWide(text, std::size(text), L"%.02f GB", static_cast<double>(sectors) / kSectorsPerGb);
  return text;
}

std::wstring ModelText(const char* model, bool colon) {
  wchar_t text[64];
  FormatWide(text, std::size(text), colon ? L"%S:" : L"%S", model);
  return text;
}

// "ButtonStart" may be pressed for two different disks, a target not smaller than the source
// and a source with at least one volume.
bool StartRule(const MigrationDisk& source, const MigrationDisk& target) {
  // Equal capacities pass. The system volume is not tested here; StartMigration and the copy
  // itself refuse such a target.
  return source.driveNumber != target.driveNumber && target.capacity >= source.capacity &&
         source.hasVolume;
}

void SetText(CTesparinWnd& window, const wchar_t* name, const std::wstring& text) {
  if (uikit::Control* control = window.PaintManager().FindControl(name)) control->SetText(text);
}

void SetEnabled(CTesparinWnd& window, const wchar_t* name, bool enable) {
  if (uikit::Control* control = window.PaintManager().FindControl(name)) {
    control->SetEnabled(enable);
  }
}

uikit::ComboBox* Combo(CTesparinWnd& window, const wchar_t* name) {
  return dynamic_cast<uikit::ComboBox*>(window.PaintManager().FindControl(name));
}

}  // namespace

// The source is settled first, since OnMigrationTargetChanged applies the start rule against the
// source that OnMigrationSourceChanged stores.
void CTesparinWnd::ShowMigrationPage() {
  FillSourceDriveList();
  OnMigrationSourceChanged();
  FillTargetDriveList();
}

// Stores the selected disk as the migration's source and refreshes its labels and the start
// button. During a run only the labels follow the selection, because the stored source must stay
// the one the worker copies from. The start rule is judged on the target combo's current item,
// read afresh from the disk array.
void CTesparinWnd::OnMigrationSourceChanged() {
  uikit::ComboBox* sources = Combo(*this, L"SrcDriveCombo");
  if (sources == nullptr || sources->Count() == 0) return;
  if (sources->GetCurSel() < 0) sources->SelectItem(0, true);
  const int position = sources->GetCurSel();
  const int slot = SelectedSlot(L"SrcDriveCombo");
  if (slot < 0 || disks_[slot] == nullptr) return;
  const DiskRecord& disk = *disks_[slot];
  const MigrationDisk source = MigrationDiskOf(disk);
  const bool running = migration.running.load() != 0;

  // Joins the letters of the volumes in slot order, so C and D give "C:D:". Without a volume in
  // the first slot the label gets the unknown text instead.
  std::wstring letters;
  if (source.hasVolume) {
    for (const VolumeRecord* volume : disk.volumes) {
      if (volume == nullptr) continue;
      wchar_t letter[4];
      FormatWide(letter, std::size(letter), L"%c:", volume->driveLetter);
      letters += letter;
    }
  }
  if (!running) SetMigrationSource(disk, migration);

  // While a run goes on, "ButtonStart" stays as the run left it.
  if (!running) {
    uikit::ComboBox* targets = Combo(*this, L"TgtDriveCombo");
    if (targets == nullptr || targets->Count() == 0) {
      SetEnabled(*this, L"ButtonStart", false);
    } else {
      const int targetSlot = SelectedSlot(L"TgtDriveCombo");
      if (targetSlot >= 0 && disks_[targetSlot] != nullptr) {
        SetEnabled(*this, L"ButtonStart", StartRule(source, MigrationDiskOf(*disks_[targetSlot])));
      }
    }
  }
  if (!source.hasVolume) letters = LoadResString(kUnknownText);
  sources->SelectItem(position, true);
  SetText(*this, L"LabelSrcDisk", ModelText(disk.model, source.hasVolume));
  SetText(*this, L"LabelOSDrive", letters);
  SetText(*this, L"LabelSrcCap", CapacityText(disk.capacity));
}

void CTesparinWnd::OnMigrationTargetChanged() {
  uikit::ComboBox* targets = Combo(*this, L"TgtDriveCombo");
  if (targets == nullptr) return;
  const int slot = targets->Count() > 0 ? SelectedSlot(L"TgtDriveCombo") : -1;
  if (slot < 0 || disks_[slot] == nullptr) {
    SetText(*this, L"LabelTgtDisk", kNoTargetText);
    SetText(*this, L"LabelTgtCap", LoadResString(kUnknownText));
    return;
  }
  const DiskRecord& disk = *disks_[slot];
  SetText(*this, L"LabelTgtDisk", ModelText(disk.model, false));
  SetText(*this, L"LabelTgtCap", CapacityText(disk.capacity));
  // The worker reads migration.target without a lock, so during a run it is left alone; the labels
  // have changed, but the disk being written has not.
  if (migration.running.load() != 0) {
    EnableMigrationControls(false);
    return;
  }
  migration.target = MigrationDiskOf(disk);
  if (migration.source) {
    SetEnabled(*this, L"ButtonStart", StartRule(*migration.source, *migration.target));
  }
}

// Refuses, asks, marks the run and starts the worker, in that order; the steps up to the
// confirmation leave the migration's state unchanged. A missing source or target is not refused
// here: the engine then fails with its own text.
void CTesparinWnd::StartMigration() {
  if (migration.running.load() != 0) return;  // one run at a time
  if ((migration.source && recovery.UsesDisk(migration.source->driveNumber)) ||
      (migration.target && recovery.UsesDisk(migration.target->driveNumber))) {
    Actions().ShowMessage(GetHWND(), kDiskInRecoveryText, kWarningCaption, MB_OK | MB_ICONWARNING,
                          kEnglish);
    return;
  }
  if (migration.target && migration.target->containsSystem) {
    Actions().ShowMessage(GetHWND(), kSystemTargetText, kWarningCaption, MB_OK | MB_ICONWARNING,
                          kEnglish);
    return;
  }
  const int answer = Actions().ShowMessage(GetHWND(), LoadResString(kConfirmText).c_str(),
                                           kWarningCaption, MB_OKCANCEL | MB_ICONWARNING, kEnglish);
  if (answer == IDCANCEL) return;
  // The run is marked before its worker starts, so that no selection made meanwhile changes
  // the disks it copies and no second click starts another.
  SetEnabled(*this, L"Refresh", false);
  SetEnabled(*this, L"ButtonStart", false);
  SetEnabled(*this, L"ButtonCancel", true);
  SetEnabled(*this, L"TgtDriveCombo", false);
  migration.usedSeconds = 0;
  migration.remainingSeconds = 0;
  // Set before Start because DoMigration checks it on entry; a worker that found 0 would end as a
  // cancelled run without copying.
  migration.running = 1;
  if (!workers_.Start([this] { MigrationThread(this); })) {
    // Without a worker MigrationThread never gets to undo the marks, so the flag, the times and
    // the controls are reset here instead.
    CancelMigration(migration);
    SetEnabled(*this, L"ButtonStart", true);
    SetEnabled(*this, L"ButtonCancel", false);
    SetEnabled(*this, L"TgtDriveCombo", true);
    SetEnabled(*this, L"Refresh", true);
  }
}

// The cancel button is the inverse of the other two. "Refresh" is not covered; StartMigration and
// MigrationThread switch it themselves.
void CTesparinWnd::EnableMigrationControls(bool enable) {
  SetEnabled(*this, L"ButtonStart", enable);
  SetEnabled(*this, L"ButtonCancel", !enable);
  SetEnabled(*this, L"TgtDriveCombo", enable);
}

// Runs on the worker. The result is shown before CancelMigration, which overwrites the status text
// the error box needs. The flag is cleared before the controls come back, otherwise a quick click
// on "ButtonStart" would be dropped by the one-run check. The controls are changed through PostUi
// because they belong to the UI thread.
void CTesparinWnd::MigrationThread(CTesparinWnd* window) {
  const int result = window->DoMigration();
  window->ShowMigrationResult(result);
  CancelMigration(window->migration);
  PostUi(window->UiWork(), [window] {
    SetEnabled(*window, L"ButtonStart", true);
    SetEnabled(*window, L"ButtonCancel", false);
    SetEnabled(*window, L"TgtDriveCombo", true);
    SetEnabled(*window, L"Refresh", true);
  });
}

int CTesparinWnd::DoMigration() {
  LogMessage(LOG_INFO, "Data Migration start...\n");
  // Gives the log line an empty model to print when a disk was not chosen; reading an empty
  // optional would be undefined.
  const MigrationDisk none{};
  const MigrationDisk& source = migration.source ? *migration.source : none;
  const MigrationDisk& target = migration.target ? *migration.target : none;
  LogMessage(LOG_DETAIL, "Data migration: src disk(%s:PHY%d)-->tgt disk(%s:PHY%d)\n", source.model,
             migration.source ? source.driveNumber : kAbsentDriveNumber, target.model,
             migration.target ? target.driveNumber : kAbsentDriveNumber);
  if (migration.running.load() != 0 && InitAndPartitionDisk(migration, this) == 0) return 0;
  // The engine returns 1 for a cancelled copy too, so the flag tells the two apart: still set
  // means success, cleared means cancelled, and the 0 makes ShowMigrationResult show the status
  // text.
  return migration.running.load() != 0 ? 1 : 0;
}

void CTesparinWnd::ShowMigrationResult(int success) {
  std::wstring text;
  if (success != 0) {
    text = LoadResString(kSuccessText);
    Actions().ShowMessage(GetHWND(), text.c_str(), LoadResString(kPromptCaption).c_str(),
                          MB_OK | MB_ICONINFORMATION, kEnglish);
  } else {
    // Holds either the failure's reason or the cancel text, so a cancelled run is also reported in
    // the error box.
    text = GetMigrationStatus(migration);
    Actions().ShowMessage(GetHWND(), text.c_str(), kErrorCaption, MB_OK | MB_ICONERROR, kEnglish);
  }
  LogMessage(LOG_DETAIL, "Migiration MSG:%S \n", text.c_str());
}
