// The S.M.A.R.T. page: the attribute table of the chosen disk as rows of "ListSmart", whose
// cell texts the main window serves from its seven column arrays.
#include <memory>

#include "app/main_window.h"
#include "app/system_actions.h"
#include "drivelib/text_format.h"
#include "drives/run_log.h"
#include "drives/smart_data.h"
#include "drives/text_helpers.h"
#include "uikit/list.h"

namespace {
constexpr uint32_t kReadErrorText = 73;
constexpr WORD kEnglish = 1033;
}  // namespace

// Works in three stages: empty the list, read the disk, then fill smartColumns_ and add one bare
// row per filled index, so that list and arrays stay in step.
void CTesparinWnd::RefreshSmart() {
  auto* list = dynamic_cast<uikit::ListView*>(paintManager_.FindControl(L"ListSmart"));
  if (list == nullptr) return;
  list->RemoveAllRows();
  const int slot = SelectedSlot(L"drivecombo");
  if (slot < 0 || disks_[slot] == nullptr) return;

  auto smart = std::make_unique<SmartData>();
  if (smart->ReadSmart(disks_[slot]) == 0) {
    // Taken before anything else, since loading the text and showing the box may change the
    // thread's last error.
    const int error = static_cast<int>(GetLastError());
    wchar_t text[300];
    FormatWide(text, std::size(text), L"%s Error:%d", LoadResString(kReadErrorText).c_str(), error);
    Actions().ShowMessage(GetHWND(), text, L"Error", MB_OK | MB_ICONERROR, kEnglish);
    LogMessage(LOG_ERROR, "Read S.M.A.R.T error, Error = %d\n", error);
    return;
  }
  // A disk with more attributes may have been shown before; its texts must not stay behind the new
  // rows.
  for (auto& column : smartColumns_) {
    for (std::wstring& text : column) text.clear();
  }
  list->SetTextCallback(this);
  int row = 0;
  for (int i = 0; i < smart->count && row < kSmartRows; ++i) {
    const SmartAttribute& attribute = smart->attributes[i];
    // Unnamed entries take no row, so i and row drift apart: with entries 0 and 2 named and 1 not,
    // entry 2 lands in row 1.
    if (attribute.name[0] == L'\0') continue;
    wchar_t text[160];
    // At least two hex digits: id 5 gives 05, id 194 gives C2.
    FormatWide(text, std::size(text), L"%02X", attribute.id);
    smartColumns_[0][row] = text;
    FormatWide(text, std::size(text), L"%s", attribute.name);
    smartColumns_[1][row] = text;
    FormatWide(text, std::size(text), L"%d", static_cast<int>(attribute.threshold));
    smartColumns_[2][row] = text;
    FormatWide(text, std::size(text), L"%d", attribute.current);
    smartColumns_[3][row] = text;
    FormatWide(text, std::size(text), L"%d", attribute.worst);
    smartColumns_[4][row] = text;
    FormatWide(text, std::size(text), L"%I64d", static_cast<long long>(attribute.raw));
    smartColumns_[5][row] = text;
    smartColumns_[6][row] = L"OK";
    list->AddRow(new uikit::ListTextElement());
    ++row;
  }
}
