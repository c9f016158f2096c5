// The main window's notification dispatch: by type, then by the sender's name, in the order of
// the tables below; the tab look and the disk refresh that the dispatch uses.
#include <cwchar>
#include <string>

#include "app/firmware_update_page.h"
#include "app/main_window.h"
#include "app/program_settings.h"
#include "app/system_actions.h"
#include "app/terms_window.h"
#include "drives/run_log.h"
#include "uikit/button.h"
#include "uikit/combo.h"
#include "uikit/container.h"
#include "uikit/control.h"
#include "uikit/label.h"

namespace {

// Pages of "tabswitch".
enum Page : int {
  // The values are passed to SelectItem and compared with CurSel, so each must equal the index of
  // its page inside "tabswitch".
  kPageDiskInfo = 0,
  kPageSmart = 1,
  kPageMigration = 2,
  kPageErase = 3,
  kPageFirmware = 4,
  kPageAbout = 5,
};

// One tab's look: the option whose text is coloured, the control that carries its icon, and the
// stem that "selected.png" or "normal.png" completes, so "disk_" becomes "disk_selected.png" on
// the chosen tab.
struct TabEntry {
  const wchar_t* option;
  const wchar_t* icon;
  const wchar_t* stem;
  int page;  // the page that selects it; -1 none
};

// A row with page -1 stays in the normal look, because ShowTabLook tests for page >= 0 before it
// compares.
constexpr TabEntry kTabEntries[] = {
    {L"tabdiskinfo", L"DiskInfo", L"disk_", kPageDiskInfo},
    {L"tabsmart", L"Smart", L"smart_", kPageSmart},
    {L"tabfirmwareupadte", L"FwUpdate", L"update_", kPageFirmware},
    {L"tabdatamigration", L"DataMigration", L"dm_", kPageMigration},
    {L"tablifespan", L"LifeSpan", L"life_", -1},
    {L"tabSecurityErase", L"SecurityErase", L"erase_", kPageErase},
    {L"tababoutus", L"AboutUs", L"aboutus_", kPageAbout},
    {L"tabdatarecovery", L"DataRecovery", L"dm_", -1},
};

constexpr DWORD kSelectedTabColor = 0xFFFFFF;
constexpr DWORD kNormalTabColor = 0xB3B6BA;

using Action = void (*)(CTesparinWnd&);

// The action is a plain function pointer, so a lambda in the table can capture nothing and must
// take what it needs from the window it is given.
struct NamedAction {
  const wchar_t* name;
  Action action;
};

// "click", after the close and minimize buttons.
const NamedAction kClickActions[] = {
    {L"selectbtn", [](CTesparinWnd& w) { w.ChooseFwFile(); }},
    {L"fwupdatebtn", StartFirmwareUpdate},
    {L"Refresh", [](CTesparinWnd& w) { RefreshDisks(&w); }},
    {L"ButtonStart", [](CTesparinWnd& w) { w.StartMigration(); }},
    {L"StartRcBtn", [](CTesparinWnd& w) { StartRecovery(&w); }},
    {L"AutoRcBtn", [](CTesparinWnd& w) { OnAutoRecovery(&w); }},
    {L"ButtonCancel", [](CTesparinWnd& w) { CancelMigration(w.migration); }},
    {L"StopRcBtn", [](CTesparinWnd& w) { StopRecovery(w.recovery); }},
    {L"btnSE",
     [](CTesparinWnd& w) {
       w.eraseKind = ERASE_NORMAL;
       w.ShowEraseKind(ERASE_NORMAL);
     }},
    {L"btnESE",
     [](CTesparinWnd& w) {
       w.eraseKind = ERASE_ENHANCED;
       w.ShowEraseKind(ERASE_ENHANCED);
     }},
    {L"RWCheckbox", [](CTesparinWnd& w) { w.ToggleRwCheck(); }},
    {L"StartErase", [](CTesparinWnd& w) { w.StartSecureErase(); }},
    {L"WebLinkBtn",
     [](CTesparinWnd& w) {
       // Only a web address goes to the shell: anything else there would run as a program.
       if (IsWebAddress(WebAddress())) {
         Actions().ShellOpen(w.GetHWND(), WebAddress().c_str());
       } else {
         LogMessage(LOG_ERROR, "web address refused: %S\n", WebAddress().c_str());
       }
     }},
    {L"SoftwareServiceBtn", [](CTesparinWnd& w) { ShowTermsWindow(w.GetHWND()); }},
    {L"PrivacyPolicyBtn", [](CTesparinWnd& w) { ShowPrivacyWindow(w.GetHWND()); }},
    {L"FilePathBtn", [](CTesparinWnd&) { Actions().ChooseFolder(); }},
};

// A combo's own text becomes the text of its selected entry.
void ShowSelectedText(uikit::Control* sender) {
  // The cast gives null for a sender that is no combo, and the text then stays as it is.
  auto* combo = dynamic_cast<uikit::ComboBox*>(sender);
  if (combo != nullptr) combo->SetText(combo->ItemText(combo->GetCurSel()));
}

// Gives -1 when the tab layout is absent or of another type. No Page has that value, so the switch
// in OnItemSelect then falls to its default.
int CurrentPage(CTesparinWnd& w) {
  auto* tabs = dynamic_cast<uikit::TabLayout*>(w.PaintManager().FindControl(L"tabswitch"));
  return tabs != nullptr ? tabs->CurSel() : -1;
}

}  // namespace

void CTesparinWnd::Notify(uikit::Notification& msg) {
  // The click, itemselect and selectchanged handlers read the sender's name without a test of
  // their own, so a notification without a sender has to end here.
  if (msg.sender == nullptr) return;
  if (msg.type == L"click") {
    OnClick(msg.sender);
  } else if (msg.type == L"itemselect") {
    OnItemSelect(msg.sender);
  } else if (msg.type == L"selectchanged") {
    OnSelectChanged(msg.sender);
  } else if (msg.type == L"link") {
    OnLink(msg.sender);
  }
}

void CTesparinWnd::OnClick(uikit::Control* sender) {
  // The close and minimize buttons are recognised by pointer, before any name is compared.
  if (sender == closeButton_) {
    // The order matters: the first refusal ends the close before any work is touched, and SC_CLOSE
    // goes out only after the migration was told to cancel and the recovery has ended. Either
    // refusal leaves the window open.
    if (RefuseClose()) return;
    // A running migration is cancelled and given two seconds to end; a running recovery is
    // finished and waited for until its worker has ended.
    if (migration.running.load() != 0) {
      CancelMigration(migration);
      PauseServingUi(2000);
    }
    if (!EndRecoveryBeforeClose()) return;
    // Posted rather than sent, so the window handles the close after this click handler has
    // returned and not while the button's own notification is still on the stack.
    PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
    return;
  }
  if (sender == minButton_) {
    SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    return;
  }
  const std::wstring& name = sender->Name();
  // Names are compared exactly and the first match ends the search; a button without a row does
  // nothing here.
  for (const NamedAction& entry : kClickActions) {
    if (name == entry.name) {
      entry.action(*this);
      return;
    }
  }
}

void CTesparinWnd::OnItemSelect(uikit::Control* sender) {
  const std::wstring& name = sender->Name();
  if (name == L"drivecombo") {
    // Several pages share this one selector, so what a new choice sets off depends on the page in
    // front.
    switch (CurrentPage(*this)) {
      case kPageDiskInfo:
        ShowDiskInfo();
        break;
      case kPageSmart:
        // The message is posted, so this refresh starts after the notification has returned,
        // unlike the direct calls in the other cases.
        PostMessage(kRefreshSmartMessage);
        break;
      case kPageFirmware:
        UpdateFwPage();
        break;
      case kPageErase:
        ResetEraseProgress();
        break;
      default:  // the migration page keeps the selector disabled; about: nothing
        break;
    }
  }
  // The tests from here on are separate and not an else chain, because one name may need several
  // steps: "DataRcDriveCombo" updates the start button and then its own text, "SrcDriveCombo" its
  // text and then the migration's source.
  if (name == L"DataRcDriveComboTgt") UpdateRecoveryStartButton(this);
  if (name == L"SrcDriveTypeCombo") {
    // The types are filled in first, so that the start button is updated against the new list and
    // not the old one.
    FillRecoverySourceTypes(this);
    UpdateRecoveryStartButton(this);
  }
  if (name == L"DataRcDriveCombo") UpdateRecoveryStartButton(this);
  if (name == L"ListTgtDriver" || name == L"ListSrcType") UpdateRecoveryStartButton(this);
  if (name == L"DataRcDriveCombo" || name == L"TgtDriveCombo" || name == L"SrcDriveCombo") {
    ShowSelectedText(sender);
  }
  if (name == L"SrcDriveCombo") OnMigrationSourceChanged();
  if (name == L"TgtDriveCombo") OnMigrationTargetChanged();
}

void CTesparinWnd::ShowPage(int page) {
  if (auto* tabs = dynamic_cast<uikit::TabLayout*>(paintManager_.FindControl(L"tabswitch"))) {
    tabs->SelectItem(page);
  }
}

// Each tab's branch brings three things into step: the page in front, whether the drive selector
// is enabled, and the tab look. A new tab needs all three, or it keeps what the previous tab left
// behind.
void CTesparinWnd::OnSelectChanged(uikit::Control* sender) {
  const std::wstring& name = sender->Name();
  if (name == L"tabdiskinfo") {
    ShowPage(kPageDiskInfo);
    ShowDiskInfo();
    EnableDriveList(this, true);
    ShowTabLook(kPageDiskInfo, this);
  } else if (name == L"tabsmart") {
    ShowPage(kPageSmart);
    PostMessage(kRefreshSmartMessage);
    EnableDriveList(this, true);
    ShowTabLook(kPageSmart, this);
  } else if (name == L"tabfirmwareupadte") {
    ShowPage(kPageFirmware);
    UpdateFwPage();
    EnableDriveList(this, true);
    ShowTabLook(kPageFirmware, this);
  } else if (name == L"tabdatamigration") {
    // The migration takes its disks from "SrcDriveCombo" and "TgtDriveCombo", so the common
    // selector is switched off for this page; the other tabs switch it on again.
    EnableDriveList(this, false);
    ShowPage(kPageMigration);
    ShowMigrationPage();
    ShowTabLook(kPageMigration, this);
  } else if (name == L"tabSecurityErase") {
    EnableDriveList(this, true);
    ShowPage(kPageErase);
    ResetEraseProgress();
    ShowTabLook(kPageErase, this);
  } else if (name == L"tababoutus") {
    EnableDriveList(this, true);
    ShowPage(kPageAbout);
    ShowTabLook(kPageAbout, this);
  } else if (name.size() == 7 && name.compare(0, 6, L"Option") == 0 && name[6] >= L'1' &&
             name[6] <= L'8') {
    // The digit becomes a zero-based index: "Option1" gives 0 and "Option8" gives 7. The length
    // test keeps out "Option10", and the range test "Option0" and "Option9".
    ShowPartition(name[6] - L'1');
  }
}

void CTesparinWnd::OnLink(uikit::Control* sender) {
  auto* text = dynamic_cast<uikit::TextBlock*>(sender);
  if (text == nullptr || text->LinkCount() == 0) return;
  // The text's first link is taken; the count was tested above, so index 0 exists.
  const std::wstring target = text->LinkTarget(0);
  // A link opens a web page; any other target (a program, a file) is not run.
  if (!IsWebAddress(target)) {
    LogMessage(LOG_ERROR, "link target refused: %S\n", target.c_str());
    return;
  }
  Actions().ShellOpen(nullptr, target.c_str());
}

// Sets every tab in the table and not just the new one, so the tab selected before loses its look
// without having to be remembered. For kPageSmart, "Smart" gets "smart_selected.png" and
// "DiskInfo" gets "disk_normal.png". Controls that are not found are passed over.
void ShowTabLook(int page, CTesparinWnd* window) {
  uikit::WindowHost& host = window->PaintManager();
  for (const TabEntry& entry : kTabEntries) {
    const bool selected = entry.page >= 0 && entry.page == page;
    if (uikit::Control* option = host.FindControl(entry.option)) {
      option->SetTextColor(selected ? kSelectedTabColor : kNormalTabColor);
    }
    if (uikit::Control* icon = host.FindControl(entry.icon)) {
      icon->SetBkImage(std::wstring(entry.stem) + (selected ? L"selected.png" : L"normal.png"));
    }
  }
}

void EnableDriveList(CTesparinWnd* window, bool enable) {
  if (uikit::Control* combo = window->PaintManager().FindControl(L"drivecombo")) {
    combo->SetEnabled(enable);
  }
}

void RefreshDisks(CTesparinWnd* window) { window->RefreshDisks(); }

void CTesparinWnd::RefreshDisks() {
  // Every page reads the array on this thread, so it is never rebuilt under one of them. The
  // migration's disks are chosen again from the new array.
  if (migration.running.load() == 0) {
    // A running migration keeps its two disks. Otherwise both are cleared before the array is
    // rebuilt, so that no choice made from the old array outlives it.
    migration.source.reset();
    migration.target.reset();
  }
  // The array comes first, since the lists below are to show the new drives.
  PhyDisk(disks_);
  FillDriveList();
  FillSourceDriveList();
  FillTargetDriveList();
  FillRecoveryDiskLists();
}
