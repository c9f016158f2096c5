// Start-up and shutdown of the program in the test's process: the acceptance check against the
// registry, one copy only, the ini settings, the driver installer with its restart prompt and
// its time-out, and a skin that cannot be loaded.
#include "app/start_up.h"

#include <gtest/gtest.h>

#include "app/driver_installer.h"
#include "app/program_settings.h"
#include "drives/trace_log.h"
#include "tests/app/main_window_fixture.h"
#include "uikit/skin_store.h"

namespace {

std::string Show(const RegistryValues& values) {
  if (values.empty()) return "no key";
  std::string text;
  for (const auto& v : values) text += (v ? std::to_string(*v) : std::string("-")) + " ";
  return text;
}

struct AcceptanceCase {
  const char* label;
  RegistryValues before;      // empty: no key
  TermsAnswer answer;         // kNone: the terms must not show
  RegistryValues whileAsked;  // the values while the terms window shows (empty: not checked)
  RegistryValues after;
  bool mainWindow;
};

class StartUpTest : public MainWindowTest {};

TEST_F(StartUpTest, AcceptanceFollowsTheRegistryValues) {
  const AcceptanceCase cases[] = {
      {"no key, accepted", {}, TermsAnswer::kAccept, {}, {1, 6, 8, 1}, true},
      {"no key, refused: nothing written", {}, TermsAnswer::kRefuse, {}, {}, false},
      {"no key, closed from the system menu: a refusal", {}, TermsAnswer::kSystemClose, {}, {},
       false},
      {"accepted before: the count grows",
       {41, 6, 8, 1},
       TermsAnswer::kNone,
       {},
       {42, 6, 8, 1},
       true},
      {"older version, accepted",
       {5, 6, 7, 0},
       TermsAnswer::kAccept,
       {6, 6, 7, 0},
       {6, 6, 8, 1},
       true},
      {"older version, refused: asked again next time",
       {5, 6, 7, 0},
       TermsAnswer::kRefuse,
       {6, 6, 7, 0},
       {6, 6, 7, 0},
       false},
      {"values missing from the third on",
       {9, 5, std::nullopt, std::nullopt},
       TermsAnswer::kAccept,
       {},
       {9, 5, 8, 1},
       true},
  };
  for (const AcceptanceCase& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteRegistry();
    if (!c.before.empty()) WriteRegistry(c.before);
    RegistryValues seenWhileAsked;
    EXPECT_EQ(Run(nullptr, c.answer, [&] { seenWhileAsked = ReadRegistry(); }), 0);
    EXPECT_EQ(termsShown_, c.answer != TermsAnswer::kNone);
    EXPECT_EQ(mainShown_, c.mainWindow);
    if (!c.whileAsked.empty()) {
      EXPECT_EQ(Show(seenWhileAsked), Show(c.whileAsked));
    }
    EXPECT_EQ(Show(ReadRegistry()), Show(c.after));
    EXPECT_TRUE(actions_.boxes.empty());
  }
  // The partial values written at acceptance make the next start ask once more.
  DeleteRegistry();
  WriteRegistry({9, 5, 8, 1});
  Run(nullptr, TermsAnswer::kAccept);
  EXPECT_TRUE(termsShown_);
  EXPECT_EQ(Show(ReadRegistry()), Show({10, 6, 8, 1}));
}

TEST_F(StartUpTest, SecondCopyEndsSilently) {
  MarkAccepted();
  HANDLE first = CreateMutexW(nullptr, FALSE, kInstanceMutexName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Run(nullptr), 0);
  CloseHandle(first);
  EXPECT_FALSE(termsShown_);
  EXPECT_FALSE(mainShown_);
  EXPECT_TRUE(actions_.boxes.empty());
  EXPECT_EQ(Show(ReadRegistry()), Show({1, 6, 8, 1}));  // not even counted
}

TEST_F(StartUpTest, IniSettingsAndTheirDefaults) {
  const struct {
    const char* ini;  // null: no file
    int traceLevel;
    int rcFiles;
  } cases[] = {
      {nullptr, 0, 32},
      {"[Config]\r\nLogTrace=258\r\nRcFileCnt=7\r\n", 2, 7},
      {"[Other]\r\nLogTrace=3\r\n", 0, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini != nullptr ? c.ini : "no ini file");
    DeleteFileW((ExeDir() + L"SSDWrenlow.ini").c_str());
    if (c.ini != nullptr) WriteIni(c.ini);
    MarkAccepted();
    SetTraceLevel(9);
    Run(nullptr);
    EXPECT_EQ(TraceLevel(), c.traceLevel);
    EXPECT_EQ(RcFileCount(), c.rcFiles);
    SetTraceLevel(0);
  }
}

// Exit code 1 after "install" asks for a restart; after OK the restart is requested and no
// disk is enumerated. Other codes are only logged.
TEST_F(StartUpTest, InstallerAskingForARestart) {
  AddDisk(0, "Vunko SSD 512GB");
  const struct {
    const char* label;
    std::string install;
    int answer;
    bool restart;
    int listed;
  } cases[] = {
      {"exit code 1, OK", "1", IDOK, true, 0},
      {"exit code 1, the box failed", "1", 0, false, 1},
      {"exit code 0", "0", IDOK, false, 1},
      {"exit code 2", "2", IDOK, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MarkAccepted();
    InstallStub(c.install);
    DeleteFileW((ExeDir() + L"Driver\\installer_calls.txt").c_str());
    actions_ = ScriptedActions();
    actions_.answers = {c.answer};
    int listed = -1;
    Run([&](CTesparinWnd&, uidriver::UiDriver& driver) {
      listed = driver.ItemCount(L"drivecombo");
    });
    EXPECT_EQ(listed, c.listed);
    const bool asked = c.install == "1";
    ASSERT_EQ(actions_.boxes.size(), asked ? 1u : 0u);
    if (asked) {
      EXPECT_EQ(actions_.boxes[0].text,
                L"Reboot your computer and restart this tool to continue.\n\nSelect \"OK\" to "
                L"Reboot now.");
      EXPECT_EQ(actions_.boxes[0].caption, L"Notice");
      EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OK));
      EXPECT_EQ(actions_.boxes[0].language, 1033);
      EXPECT_NE(actions_.boxes[0].owner, nullptr);
    }
    if (c.restart) {
      EXPECT_EQ(actions_.exitRequests, std::vector<UINT>{EWX_REBOOT | EWX_FORCE});
    } else {
      EXPECT_TRUE(actions_.exitRequests.empty());
    }
    EXPECT_EQ(InstallerCalls(), (std::vector<std::string>{"install", "uninstall"}));
    EXPECT_EQ(actions_.waitsAsked, (std::vector<uint32_t>{15000, 15000}));
  }
}

TEST_F(StartUpTest, InstallerOutlivingItsWaitIsLoggedAs259) {
  MarkAccepted();
  AddDisk(0, "Vunko SSD 512GB");
  InstallStub("hang");
  // Only the install's wait is cut short; the uninstall that follows may take its time to start.
  actions_.realWaitCaps = {300};
  int listed = -1;
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) { listed = driver.ItemCount(L"drivecombo"); });
  EXPECT_EQ(listed, 1);  // start-up goes on
  EXPECT_TRUE(actions_.boxes.empty());
  EXPECT_EQ(actions_.waitsAsked.front(), 15000u);
  const std::string log = LoggedLines();
  EXPECT_NE(log.find("install driver finish, exit code 259.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("install driver finish, exit code 0.\n"), std::string::npos) << log;
}

TEST_F(StartUpTest, MissingInstallerIsLoggedAndIgnored) {
  MarkAccepted();
  AddDisk(0, "Vunko SSD 512GB");
  EXPECT_EQ(RunDriverInstaller(0), -1);
  int listed = -1;
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) { listed = driver.ItemCount(L"drivecombo"); });
  EXPECT_EQ(listed, 1);
  const std::string log = LoggedLines();
  EXPECT_NE(log.find("Driver\\installer.exe is not exist.\n"), std::string::npos) << log;
  EXPECT_TRUE(actions_.waitsAsked.empty());
}

// A program whose skin resource is missing ends as a failed build does, not as an empty window.
TEST_F(StartUpTest, MissingSkinEndsWithTheFailedBuildExitCode) {
  MarkAccepted();
  uikit::SetInstance(GetModuleHandleW(L"kernel32.dll"));
  auto* window = new CTesparinWnd();
  HWND created = window->Create(nullptr, kMainWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 0, 1027, 727);
  uikit::SetInstance(GetModuleHandleW(nullptr));
  EXPECT_EQ(created, nullptr);
  MSG quit;
  PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  ASSERT_EQ(actions_.boxes.size(), 1u);
  EXPECT_EQ(actions_.boxes[0].text, L"load resource file error");
  EXPECT_EQ(actions_.boxes[0].caption, L"Duilib");
  EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_EQ(actions_.boxes[0].language, 1033);
  EXPECT_EQ(actions_.endCodes, std::vector<UINT>{1});
}

}  // namespace
