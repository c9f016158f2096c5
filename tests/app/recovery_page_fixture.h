// The data recovery page through the real main window: the shipped skin has no layout for the
// page, so the tests give the window a main layout with the recovery page in "tabswitch" and
// a page layout with its controls. Helpers fill the family folders under "BinFiles\" and pick
// families, entries and disks as a user does.
#pragma once

#include <string>

#include "tests/app/main_window_fixture.h"

class RecoveryPageTest : public MainWindowTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Shows the recovery page (no tab option leads to it).
  static void ShowRecoveryPage(CTesparinWnd& window);

  // "BinFiles\<family>\" beside the program, made when missing.
  std::wstring FamilyFolder(const std::wstring& family);
  // An entry of the family's folder: a sub-folder or a file holding `bytes`.
  void AddFolderEntry(const std::wstring& family, const std::wstring& name);
  void AddFileEntry(const std::wstring& family, const std::wstring& name,
                    const std::string& bytes = "entry");

  // Position of the first item or row whose text begins with text; -1 when none.
  static int ItemOf(uidriver::UiDriver& driver, const wchar_t* combo, const std::wstring& text);
  static int RowOf(uidriver::UiDriver& driver, const std::wstring& text);
  // The item of a disk combo whose disk has that drive number; -1 when none.
  static int ItemOfDisk(CTesparinWnd& window, const wchar_t* combo, int number);
  // Selects the family entry, then the disks (by the start of their item texts) and the entry.
  static void ChooseFamily(uidriver::UiDriver& driver, const std::wstring& family);
  static void ChooseDisks(uidriver::UiDriver& driver, const std::wstring& source,
                          const std::wstring& target);
  static void ChooseEntry(uidriver::UiDriver& driver, const std::wstring& entry);
  // The page shown; the family, the two disks by drive number and the entry chosen; the
  // read-back check ticked when asked.
  static void ChooseForRun(CTesparinWnd& window, uidriver::UiDriver& driver,
                           const std::wstring& family, int source, int target,
                           const std::wstring& entry, bool readBack);

  // The rows of "ListSrcType" as shown.
  static std::vector<std::wstring> Rows(uidriver::UiDriver& driver);

  // Clicks "StartRcBtn" and waits until the recovery worker has ended.
  static void RunRecoveryToEnd(CTesparinWnd& window, uidriver::UiDriver& driver,
                               DWORD timeoutMs = 20000);
};
