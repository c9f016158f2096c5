/*
 * Makes the main window's pages while its layout is being built: the callback looks a tag up in
 * one table and calls the maker beside it, and the page's constructor builds its own layout and
 * adds the result as a child. A new page needs a class with its string id and a row here.
 */
#include "app/pages.h"

#include <cwchar>

#include "drives/text_helpers.h"
#include "uikit/layout_builder.h"

namespace {

template <typename Page>
uikit::Control* MakePage() {
  return new Page();
}

struct PageTag {
  const wchar_t* tag;
  uikit::Control* (*make)();
};

// In the order the tags are compared.
constexpr PageTag kPageTags[] = {
    {L"tabdiskinfo", MakePage<CDiskInfoUI>},
    {L"tabsmart", MakePage<CSmartUI>},
    {L"tabfirmwareupadte", MakePage<CFwUpdateUI>},
    {L"tabdatamigration", MakePage<CDataMigrationUI>},
    {L"tablifespan", MakePage<CLifeSpanUI>},
    {L"tabSecurityErase", MakePage<CSecurityEarse>},
    {L"tababoutus", MakePage<CAboutUsUI>},
    {L"tabdatarecovery", MakePage<CDataRecoveryUI>},
    {L"tabdatarecovery_next", MakePage<CDataRecoveryNextUI>},
};

}  // namespace

CPageUI::CPageUI(uint32_t skinFileString) {
  uikit::LayoutBuilder builder;
  if (uikit::Control* root = builder.Create(LoadResString(skinFileString))) Add(root);
}

CPageUI::~CPageUI() = default;

uikit::Control* CDialogBuilderCallbackEx::CreateControl(const wchar_t* tag) {
  (void)paintManager_;
  if (tag == nullptr) return nullptr;
  for (const PageTag& page : kPageTags) {
    // The whole tag must match, so "tabdatarecovery" does not catch "tabdatarecovery_next".
    if (std::wcscmp(tag, page.tag) == 0) return page.make();
  }
  return nullptr;
}
