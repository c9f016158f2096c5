// The main window's pages: one container class per custom tag of the skin, each building its
// own layout file (named by a string) as its only child, and the builder callback that makes
// them while the main layout is built.
#pragma once

#include <cstdint>

#include "uikit/container.h"
#include "uikit/kit_types.h"

namespace uikit {
class WindowHost;
}

// A page: its string id names the layout file it builds; an unreadable file leaves it empty.
class CPageUI : public uikit::Container {
 public:
  explicit CPageUI(uint32_t skinFileString);
  ~CPageUI() override;
};

class CDiskInfoUI : public CPageUI {
 public:
  CDiskInfoUI() : CPageUI(2) {}
};
class CSmartUI : public CPageUI {
 public:
  CSmartUI() : CPageUI(3) {}
};
class CFwUpdateUI : public CPageUI {
 public:
  CFwUpdateUI() : CPageUI(4) {}
};
class CLifeSpanUI : public CPageUI {
 public:
  CLifeSpanUI() : CPageUI(5) {}
};
class CSecurityEarse : public CPageUI {
 public:
  CSecurityEarse() : CPageUI(6) {}
};
class CDataMigrationUI : public CPageUI {
 public:
  CDataMigrationUI() : CPageUI(7) {}
};
class CAboutUsUI : public CPageUI {
 public:
  CAboutUsUI() : CPageUI(8) {}
};
class CDataRecoveryUI : public CPageUI {
 public:
  CDataRecoveryUI() : CPageUI(10) {}
};
class CDataRecoveryNextUI : public CPageUI {
 public:
  CDataRecoveryNextUI() : CPageUI(11) {}
};

class CDialogBuilderCallbackEx : public uikit::BuilderCallback {
 public:
  explicit CDialogBuilderCallbackEx(uikit::WindowHost& paintManager)
      : paintManager_(paintManager) {}
  virtual ~CDialogBuilderCallbackEx() = default;

  // A new page for a page tag (exact, case-sensitive compare), null for any other tag.
  uikit::Control* CreateControl(const wchar_t* tag) override;

 private:
  uikit::WindowHost& paintManager_;
};
