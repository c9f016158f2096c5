// The three drive selectors and the firmware page's support state. Every item carries the slot
// of its disk (its user data), so that a page shows the disk of the chosen item even where the
// maker's drives of the lists and those at the front of the array differ.
#include <cstring>
#include <cwchar>
#include <string>

#include "app/main_window.h"
#include "drivelib/text_format.h"
#include "drives/text_helpers.h"
#include "uikit/combo.h"
#include "uikit/list.h"

namespace {

constexpr uint32_t kSupportedText = 74;
constexpr uint32_t kUnsupportedText = 75;
constexpr double kSectorsPerGb = 2097152.0;  // 2^21 sectors of 512 bytes

std::wstring ItemText(const DiskRecord& disk) {
  wchar_t text[128];
  FormatWide(text, std::size(text), L"%S (%.02f GB)", disk.model,
             static_cast<double>(disk.capacity) / kSectorsPerGb);
  return text;
}

}  // namespace

bool IsMakersModel(const char* model) {
  if (model == nullptr) return false;
  const size_t length = strnlen(model, 40);
  size_t i = 0;
  while (i < length) {
    while (i < length && model[i] == ' ') ++i;
    size_t end = i;
    while (end < length && model[end] != ' ') ++end;
    const std::string word(model + i, end - i);
    if (word == "Vunko" || word == "VUNKO") return true;
    i = end;
  }
  return false;
}

int CTesparinWnd::SelectedSlot(const wchar_t* selector) const {
  auto* combo = dynamic_cast<uikit::ComboBox*>(paintManager_.FindControl(selector));
  if (combo == nullptr) return -2;
  const int position = combo->GetCurSel();
  if (position < 0) return -1;
  uikit::Control* item = combo->ItemAt(position);
  if (item == nullptr || item->UserData().empty()) return -1;
  const int slot = _wtoi(item->UserData().c_str());
  return slot >= 0 && slot < kMaxDisks ? slot : -1;
}

void CTesparinWnd::FillSelector(const wchar_t* name, bool makersOnly) {
  bool (*const makers)(const DiskRecord&) = [](const DiskRecord& disk) {
    return IsMakersModel(disk.model);
  };
  bool (*const every)(const DiskRecord&) = [](const DiskRecord&) { return true; };
  FillSelector(name, makersOnly ? makers : every);
}

void CTesparinWnd::FillSelector(const wchar_t* name, bool (*offered)(const DiskRecord& disk)) {
  auto* combo = dynamic_cast<uikit::ComboBox*>(paintManager_.FindControl(name));
  if (combo == nullptr) return;
  combo->RemoveAll();
  for (int slot = 0; slot < kMaxDisks; ++slot) {
    const DiskRecord* disk = disks_[slot];
    if (disk == nullptr || !offered(*disk)) continue;
    auto* item = new uikit::ListLabelElement();
    combo->Add(item);
    item->SetText(ItemText(*disk));
    item->SetUserData(std::to_wstring(slot));
  }
}

// Fills a selector and selects its first entry; an empty one shows the empty information page
// and clears the S.M.A.R.T. list instead.
void CTesparinWnd::FillAndSelectFirst(const wchar_t* name, bool makersOnly) {
  FillSelector(name, makersOnly);
  auto* combo = dynamic_cast<uikit::ComboBox*>(paintManager_.FindControl(name));
  if (combo == nullptr) return;
  if (combo->Count() > 0) {
    combo->SelectItem(0, true);
    combo->SetText(combo->ItemText(0));
    return;
  }
  ShowDiskInfo();
  if (auto* list = dynamic_cast<uikit::ListView*>(paintManager_.FindControl(L"ListSmart"))) {
    list->RemoveAllRows();
  }
}

void CTesparinWnd::FillDriveList() { FillAndSelectFirst(L"drivecombo", true); }

void CTesparinWnd::FillSourceDriveList() { FillAndSelectFirst(L"SrcDriveCombo", false); }

void CTesparinWnd::FillTargetDriveList() {
  FillSelector(L"TgtDriveCombo", true);
  auto* combo = dynamic_cast<uikit::ComboBox*>(paintManager_.FindControl(L"TgtDriveCombo"));
  if (combo == nullptr) return;
  if (combo->Count() > 0) {
    // The second entry, so that source and target differ at first; the migration page keeps
    // its running target when it arrives.
    const int position = 1;
    combo->SelectItem(position, true);
    if (position < combo->Count()) combo->SetText(combo->ItemText(position));
  }
  OnMigrationTargetChanged();
}

void CTesparinWnd::FillRecoveryDiskLists() {
  FillSelector(L"DataRcDriveCombo", false);
  FillSelector(L"DataRcDriveComboTgt",
               [](const DiskRecord& disk) { return !IsRefusedRecoveryTarget(disk); });
  UpdateRecoveryStartButton(this);
}

void CTesparinWnd::UpdateFwPage() {
  const int slot = SelectedSlot(L"drivecombo");
  if (slot < -1 || slot == -1) return;
  const DiskRecord* disk = disks_[slot];
  uikit::Control* image = paintManager_.FindControl(L"ControlRightWrongImg");
  const bool supported = disk != nullptr && disk->supported != 0;
  if (image != nullptr) image->SetBkImage(supported ? L"right.png" : L"error.png");
  for (const wchar_t* name : {L"selectbtn", L"fwupdatebtn", L"EditFwPath"}) {
    if (uikit::Control* control = paintManager_.FindControl(name)) control->SetEnabled(supported);
  }
  if (uikit::Control* text = paintManager_.FindControl(L"LabelSportText")) {
    text->SetText(LoadResString(supported ? kSupportedText : kUnsupportedText));
  }
  if (disk != nullptr) {
    if (uikit::Control* version = paintManager_.FindControl(L"LabelFwVer")) {
      wchar_t text[32];
      FormatWide(text, std::size(text), L"FW: %S", disk->firmware);
      version->SetText(text);
    }
  }
}
