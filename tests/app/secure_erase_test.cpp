// The secure erase over a simulated SATA drive: the refusals in their order, the announced
// time and the erase's time-out, the countdown's text and bar, the whole erase with what the
// drive was sent, each command's failure with the drive's state afterwards (no password left
// behind), the open error of a bridge disk, and one erase at a time with the window kept open.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/secure_erase_page.h"
#include "drives/run_log.h"
#include "tests/app/main_window_fixture.h"
#include "tests/app/write_hook.h"
#include "uikit/progress.h"
#include "uikit/ui_thread.h"

namespace {

using sim::Fault;
using sim::RequestKind;

// Checks the secure erase at two levels: the rule functions are called directly with made-up disk
// records, and the rest is driven through the window by clicks. A window test first scripts the
// box answers and faults, then lets Erase start the work and wait for its end, and afterwards
// compares the message boxes, the log, the journal of sent commands and the simulated drive's own
// state. The fixture's drive, scripted actions and simulated I/O are shared by the window and the
// test body, so loops that run several erases must reset them between cases.
constexpr uint8_t kSetPassword = 0xF1, kPrepare = 0xF3, kEraseUnit = 0xF4, kDisable = 0xF6;
constexpr const wchar_t* kFailed = L"Secure Erase Failed";

// The first five arguments have the same type, so a swapped pair compiles without complaint. The
// order is supported, enhanced, enabled, locked, frozen.
DiskRecord Record(uint32_t supported, uint32_t enhanced, uint32_t enabled, uint32_t locked,
                  uint32_t frozen, bool systemVolume) {
  DiskRecord d;
  d.securitySupported = supported;
  d.enhancedEraseSupported = enhanced;
  d.securityEnabled = enabled;
  d.securityLocked = locked;
  d.securityFrozen = frozen;
  d.containsSystem = systemVolume ? 1 : 0;
  return d;
}

TEST(EraseRules, RefusalsInTheirOrder) {
  // Rows that set several flags at once pin which check wins: missing support (53 or 54) comes
  // before an existing password (65), then frozen or locked (66), then the system volume (67). The
  // row "enhanced before the password" has every later reason set as well and must still give 54.
  const struct {
    const char* label;
    DiskRecord disk;
    EraseKind kind;
    uint32_t refusal;
  } cases[] = {
      {"enhanced without enhanced support", Record(1, 0, 0, 0, 0, false), ERASE_ENHANCED, 54},
      {"normal with it", Record(1, 0, 0, 0, 0, false), ERASE_NORMAL, 0},
      {"normal without security", Record(0, 1, 0, 0, 0, false), ERASE_NORMAL, 53},
      {"enhanced before the password", Record(1, 0, 1, 1, 1, true), ERASE_ENHANCED, 54},
      {"a password before frozen and locked", Record(1, 1, 1, 1, 1, true), ERASE_NORMAL, 65},
      {"frozen", Record(1, 1, 0, 0, 1, false), ERASE_NORMAL, 66},
      {"locked", Record(1, 1, 0, 1, 0, false), ERASE_ENHANCED, 66},
      {"frozen before the system", Record(1, 1, 0, 0, 1, true), ERASE_NORMAL, 66},
      {"the system volume", Record(1, 1, 0, 0, 0, true), ERASE_NORMAL, 67},
      {"nothing against it", Record(1, 1, 0, 0, 0, false), ERASE_ENHANCED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EraseRefusal(c.disk, c.kind), c.refusal);
  }
}

// The identify word's time in units of 2 minutes; the erase waits the announced time and half
// an hour more.
TEST(EraseRules, AnnouncedTimeAndTimeout) {
  const struct {
    uint16_t word89, word90;
    EraseKind kind;
    uint32_t minutes;
  } cases[] = {
      {0x0000, 0x0000, ERASE_NORMAL, 4},   // 0 counts as 2
      {0x8005, 0x0000, ERASE_NORMAL, 10},  // bits 14:0 with bit 15 set
      {0x00FF, 0x0000, ERASE_NORMAL, 510},
      {0x1234, 0x0000, ERASE_NORMAL, 104},    // bits 7:0 without bit 15
      {0x0001, 0x80C8, ERASE_ENHANCED, 400},  // word 90 for the enhanced erase
      {0x0001, 0x7FFF, ERASE_ENHANCED, 510},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word89 << " " << c.word90);
    DiskRecord disk;
    disk.normalEraseTime = c.word89;
    disk.enhancedEraseTime = c.word90;
    // Bit 15 selects the width of the time field. 0x8005 has it set, so the low 15 bits give 5
    // units, which is 5 * 120 / 60 = 10 minutes. 0x1234 has it clear, so only 0x34 = 52 counts,
    // giving 104 minutes.
    const uint32_t units = EraseTimeUnits(disk, c.kind);
    EXPECT_EQ(units * 120 / 60, c.minutes);
    // For 5 units this is 10 * 60 + 1800 = 2400 seconds.
    EXPECT_EQ(EraseTimeoutSeconds(units), c.minutes * 60 + 1800);
  }
}

TEST(EraseRules, PasswordIsFreshForEachErase) {
  // Both buffers start out equal, so a generator that reported success without writing anything
  // would fail the comparison below.
  ErasePassword first{}, second{};
  ASSERT_TRUE(MakeErasePassword(first));
  ASSERT_TRUE(MakeErasePassword(second));
  EXPECT_NE(first, second);
  EXPECT_NE(first, ErasePassword{});
}

class SecureErase : public MainWindowTest {
 protected:
  // The base fixture has to be set up before disks can be added. The volume on disk 0 is D:, which
  // keeps it from being refused as the system disk, and sector 5 gets a known filling so that a
  // later test can see it overwritten.
  void SetUp() override {
    MainWindowTest::SetUp();
    MarkAccepted();
    drive_ = AddDisk(0, "Vunko A");
    AddVolume({L"D:\\"}, {0});
    drive_->FillSector(5, 0x5A);
  }

  // Clicks "StartErase" on the erase page and waits until the erase has ended.
  static void Erase(CTesparinWnd& window, uidriver::UiDriver& driver) {
    // A fatal assertion in this helper ends only the helper, so the caller's own checks still run
    // afterwards. Refused and declined erases come through here too; for them the wait needs only
    // to find eraseBusy at 0.
    ASSERT_TRUE(driver.SelectOption(L"tabSecurityErase"));
    ASSERT_TRUE(driver.Click(L"StartErase"));
    ASSERT_TRUE(uidriver::UiDriver::PumpUntil([&] { return window.eraseBusy.load() == 0; }, 20000));
  }

  // The security commands the drive was sent, a command repeated by the transport once.
  std::vector<uint8_t> SecurityCommands() {
    std::vector<uint8_t> commands;
    for (const sim::JournalEntry& e : io_->Journal()) {
      // The range also lets through the codes between the four named ones, so an unexpected
      // security command would show up in the comparison. Only neighbouring repeats are merged: F1
      // F1 F3 becomes F1 F3, while F1 F3 F1 stays as it is.
      if (!e.ataCommand || e.command < kSetPassword || e.command > kDisable) continue;
      if (commands.empty() || commands.back() != e.command) commands.push_back(e.command);
    }
    return commands;
  }

  // Unlike SecurityCommands this keeps repeats, together with each entry's data and time-out, so a
  // size of 1 proves that the command went out a single time.
  std::vector<sim::JournalEntry> Sent(uint8_t command) {
    std::vector<sim::JournalEntry> sent;
    for (const sim::JournalEntry& e : io_->Journal()) {
      if (e.ataCommand && e.command == command) sent.push_back(e);
    }
    return sent;
  }

  std::shared_ptr<sim::SataDrive> drive_;
};

TEST_F(SecureErase, CountdownTextAndBar) {
  Run([](CTesparinWnd& window, uidriver::UiDriver& driver) {
    auto* bar = Find<uikit::ProgressBar>(window, L"ProgressSE");
    ASSERT_NE(bar, nullptr);
    // 240 seconds is an announced time of 4 minutes. The bar shows elapsed time, so 60 seconds
    // left means 240 - 60 = 180, or 75%.
    bar->SetMaxValue(240);
    const struct {
      uint32_t seconds;
      const wchar_t* text;
      int value;
      const wchar_t* percent;
    } cases[] = {
        {240, L"Time: 00:04:00", 0, L"0%"},
        {60, L"Time: 00:01:00", 180, L"75%"},
        {0, L"Time: 00:00:00", 240, L"100%"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.seconds);
      window.ShowEraseCountdown(c.seconds);
      EXPECT_EQ(driver.Text(L"SeTimeRemain"), c.text);
      EXPECT_EQ(driver.ProgressValue(L"ProgressSE"), c.value);
      EXPECT_EQ(driver.Text(L"ProgressSE"), c.percent);
    }
    // The timer's tick counts down and stops at 0 when the erase takes longer than announced.
    window.eraseCountdown = 2;
    for (const wchar_t* text : {L"Time: 00:00:01", L"Time: 00:00:00", L"Time: 00:00:00"}) {
      // The timer's callback is called by hand, which keeps the test independent of real seconds.
      // The pending messages are pumped before the text is read, so an update handed to the UI
      // thread has arrived. Starting from 2, the three ticks give 1, 0 and 0 again; an unsigned
      // count going below 0 would wrap to a huge time.
      CTesparinWnd::EraseTimerProc(&window, TRUE);
      uidriver::UiDriver::PumpPending();
      EXPECT_EQ(driver.Text(L"SeTimeRemain"), text);
    }
    EXPECT_EQ(window.eraseCountdown.load(), 0);
    EXPECT_EQ(driver.Text(L"ProgressSE"), L"100%");
    window.ShowEraseCountdown(3 * 3600 + 5);
    EXPECT_EQ(driver.Text(L"SeTimeRemain"), L"Time: 03:00:05");
    ASSERT_TRUE(driver.SelectOption(L"tabSecurityErase"));  // resets the bar
    EXPECT_EQ(bar->MaxValue(), 100);
    EXPECT_EQ(driver.ProgressValue(L"ProgressSE"), 0);
    EXPECT_EQ(driver.Text(L"ProgressSE"), L"0%");
  });
}

TEST_F(SecureErase, ErasesWithAFreshPasswordAndRebuildsTheDisks) {
  actions_.answers = {IDYES};
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    // Kept for comparing addresses only. The list is rebuilt after a successful erase, so the old
    // record must not be read through this pointer.
    const DiskRecord* before = window.Disks()[0];
    Erase(window, driver);
    EXPECT_NE(window.Disks()[0], before);
    EXPECT_EQ(driver.Text(L"SeTimeRemain"), L"Time: 00:00:00");
    EXPECT_EQ(driver.ProgressValue(L"ProgressSE"), 240);
    EXPECT_EQ(driver.Text(L"ProgressSE"), L"100%");
    for (const wchar_t* name : {L"StartErase", L"closebtn", L"Refresh", L"drivecombo"}) {
      EXPECT_TRUE(driver.IsEnabled(name)) << discovery::Narrow(name);
    }
    // The guard that refuses closing during an erase has to be released at the end, or the window
    // could not be closed any more.
    EXPECT_EQ(window.CloseGuards(), 0u);
  });
  ASSERT_EQ(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[0].caption, L"Secure Erase--Time required: about 4 minutes");
  EXPECT_EQ(actions_.boxes[0].text,
            L"Are you sure to erase data on the drive? As mentioned before, the removed data "
            L"cannot be recovered. Continue to Erase?\"");
  EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
  EXPECT_EQ(actions_.boxes[1].text, L"Data erase finished successfully");
  EXPECT_EQ(actions_.boxes[1].caption, L"Secure Erase");
  EXPECT_EQ(actions_.boxes[1].flags, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(actions_.boxes[1].language, 1033);

  // No disable command is expected here: a completed erase removes the password itself, which the
  // check of securityEnabled below confirms.
  EXPECT_EQ(SecurityCommands(), (std::vector<uint8_t>{kSetPassword, kPrepare, kEraseUnit}));
  const auto set = Sent(kSetPassword), erase = Sent(kEraseUnit);
  ASSERT_EQ(set.size(), 1u);
  ASSERT_EQ(erase.size(), 1u);
  // The sizes are asserted before the password is cut out at fixed offsets, since a shorter block
  // would be read past its end.
  ASSERT_EQ(set[0].dataOut.size(), 512u);
  ASSERT_EQ(erase[0].dataOut.size(), 512u);
  EXPECT_EQ(set[0].dataOut[0], 0x00);
  EXPECT_EQ(set[0].dataOut[1], 0x01);    // level Maximum
  EXPECT_EQ(erase[0].dataOut[0], 0x00);  // normal erase with the user password
  EXPECT_EQ(erase[0].dataOut[1], 0x00);
  // The 32 password bytes follow the two control bytes, at offsets 2 to 33. The erase command must
  // carry the same bytes as the set command, or the drive would reject it.
  const std::vector<uint8_t> password(set[0].dataOut.begin() + 2, set[0].dataOut.begin() + 34);
  EXPECT_TRUE(std::equal(password.begin(), password.end(), erase[0].dataOut.begin() + 2));
  EXPECT_NE(password, std::vector<uint8_t>(32, 0));
  // 2 units of 120 seconds plus the half hour make 2040 seconds.
  EXPECT_EQ(erase[0].timeOutValue, 240u + 1800u);
  EXPECT_EQ(drive_->level, sim::SecurityLevel::Maximum);
  EXPECT_EQ(drive_->erasesDone, 1);
  EXPECT_FALSE(drive_->securityEnabled);
  // SetUp filled this sector with 0x5A, so finding the erase pattern shows that the data was
  // replaced.
  EXPECT_EQ(drive_->Sector(5)[0], drive_->erasePattern);
  EXPECT_EQ(drive_->propertiesUpdated, 1);

  const std::string log = LoggedLines();
  EXPECT_NE(log.find("Execute Secure erase to Disk Vunko A.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Execute Security erase to Disk Vunko A successfully.\n"), std::string::npos);
}

// A failed disk-properties update after the erase is only logged.
TEST_F(SecureErase, FailedPropertiesUpdateIsOnlyLogged) {
  Fault fault;
  fault.error = ERROR_NOT_READY;
  // Limiting the fault to this request leaves the security commands untouched. ERROR_NOT_READY is
  // 21, the number expected in the log line.
  fault.onlyKind = RequestKind::UpdateDiskProperties;
  io_->AddFault(fault);
  actions_.answers = {IDYES};
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) { Erase(window, driver); });
  ASSERT_EQ(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[1].text, L"Data erase finished successfully");
  EXPECT_EQ(drive_->erasesDone, 1);
  EXPECT_NE(LoggedLines().find("Secure Erase: Update disk error(21)"), std::string::npos);
}

// A failure at each step: what was sent, the message, and the drive never left with a password
// nobody knows unless the user is told.
TEST_F(SecureErase, FailureAtEachStep) {
  struct Case {
    const char* step;
    std::vector<uint8_t> failing;  // commands the drive refuses
    uint32_t extraEraseSeconds;    // beyond the time-out the erase is given
    std::vector<uint8_t> sent;
    bool passwordLeft;
    std::wstring note;
    const char* logged;
  };
  // From the prepare step on, a refused command must be followed by a disable command, because the
  // password is already set by then. When setting it fails there is nothing to clear, and after a
  // time-out no disable is sent.
  const Case cases[] = {
      {"set password",
       {kSetPassword},
       0,
       {kSetPassword},
       false,
       L"",
       "Secure erase:set password command error("},
      {"erase prepare",
       {kPrepare},
       0,
       {kSetPassword, kPrepare, kDisable},
       false,
       L"",
       "Secure erase:Secure erase prepare command error("},
      {"erase unit",
       {kEraseUnit},
       0,
       {kSetPassword, kPrepare, kEraseUnit, kDisable},
       false,
       L"",
       "Secure erase:Secure erase command error("},
      {"erase unit and disable password",
       {kEraseUnit, kDisable},
       0,
       {kSetPassword, kPrepare, kEraseUnit, kDisable},
       true,
       L"\n\nThe drive's security password could not be cleared again. The drive may be locked "
       L"after its next start.",
       "; disable password command error("},
      // Last: the drive goes on erasing after the host gave up.
      {"erase unit timed out",
       {},
       600,
       {kSetPassword, kPrepare, kEraseUnit},
       true,
       L"\n\nThe drive did not finish the erase in the time it was given and may still be "
       L"erasing. Leave it powered until it has finished.",
       "Secure erase:Secure erase command error(121)"},
  };
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.step);
      // All cases share one window and one drive, so faults, journal, boxes and log are reset
      // here. Leftovers would mislead the checks: the text logged for "erase unit" is also the
      // beginning of what the timed-out case looks for.
      io_->ClearFaults();
      for (uint8_t command : c.failing) {
        Fault fault;
        fault.type = Fault::Type::AtaError;
        fault.onlyCommand = command;
        // More than one refusal is needed, because a command repeated by the transport must be
        // refused as well.
        fault.times = 8;
        io_->AddFault(fault);
      }
      // For the last case this is 240 + 1800 + 600 = 2640 seconds against a time-out of 2040, so
      // the host gives up first and logs error 121, ERROR_SEM_TIMEOUT.
      drive_->eraseSeconds = c.extraEraseSeconds == 0 ? 0 : 240 + 1800 + c.extraEraseSeconds;
      io_->ClearJournal();
      actions_.boxes.clear();
      actions_.answers = {IDYES};
      // The log is closed before its files are deleted and opened again afterwards, so LoggedLines
      // returns this case's lines only.
      CloseRunLog();
      for (const std::wstring& log : Names(LogDir(), L"*.log")) {
        DeleteFileW((LogDir() + log).c_str());
      }
      OpenRunLog();

      Erase(window, driver);
      EXPECT_EQ(SecurityCommands(), c.sent);
      EXPECT_EQ(drive_->securityEnabled, c.passwordLeft);
      // The counter is not reset between cases, so it has to stay at 0 through the whole loop.
      EXPECT_EQ(drive_->erasesDone, 0);
      ASSERT_EQ(actions_.boxes.size(), 2u);
      EXPECT_EQ(actions_.boxes[1].text, kFailed + c.note);
      EXPECT_EQ(actions_.boxes[1].caption, L"Secure Erase");
      EXPECT_EQ(actions_.boxes[1].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
      const std::string log = LoggedLines();
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_EQ(driver.Text(L"SeTimeRemain"), L"Time: 00:00:00");
      // The next case starts from a drive without password, listed again.
      drive_->securityEnabled = false;
      drive_->userPassword.fill(0);
      // Lists the drive anew, since a record still marked as having a password would be refused
      // with 65 before any command was sent.
      ASSERT_TRUE(driver.Click(L"Refresh"));
    }
  });
}

TEST_F(SecureErase, RefusalsAndADeclinedConfirmationSendNothing) {
  auto frozen = AddDisk(1, "Vunko Frozen");
  frozen->frozen = true;
  auto noEnhanced = AddDisk(2, "Vunko Plain");
  noEnhanced->enhancedEraseSupported = false;
  AddDisk(3, "Vunko System");
  // The C: volume is what makes disk 3 the system disk.
  AddVolume({L"C:\\"}, {3});
  const struct {
    const char* label;
    int position;
    const wchar_t* kind;
    std::wstring text;
  } cases[] = {
      {"frozen", 1, L"btnSE", L"Can not erase data on the drive, because the drive is locked"},
      {"enhanced unsupported", 2, L"btnESE",
       L"This drive dose not support ENHANCED SECURITY ERASE command."},
      {"system drive", 3, L"btnSE",
       L"Can not erase data on this drive, because it contains Windows system"},
      {"declined", 0, L"btnSE",
       L"Are you sure to erase data on the drive? As mentioned before, the removed data cannot "
       L"be recovered. Continue to Erase?\""},
  };
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabSecurityErase"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      actions_.boxes.clear();
      // Matters only in the "declined" row; the refusals end before the question is asked.
      actions_.answers = {IDNO};
      ASSERT_TRUE(driver.SelectItem(L"drivecombo", c.position));
      ASSERT_TRUE(driver.Click(c.kind));
      Erase(window, driver);
      // A single box means that the erase ended at the refusal or the question, with no result box
      // after it.
      ASSERT_EQ(actions_.boxes.size(), 1u);
      EXPECT_EQ(actions_.boxes[0].text, c.text);
    }
    // The second row had chosen the enhanced erase, so these images also show that the later
    // clicks moved the choice back to normal.
    EXPECT_EQ(driver.NormalImage(L"btnSE"), L"btn_radio_selected.png");
    EXPECT_EQ(driver.NormalImage(L"btnESE"), L"btn_radio_normal.png");
  });
  EXPECT_TRUE(SecurityCommands().empty());
}

// A disk behind one of the USB-to-NVMe bridges is not opened by this path.
TEST_F(SecureErase, BridgeDiskShowsTheOpenError) {
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    for (uint8_t mode : {MODE_BRIDGE_C, MODE_BRIDGE_B, MODE_BRIDGE_A}) {
      SCOPED_TRACE(int(mode));
      actions_.boxes.clear();
      actions_.answers = {IDYES};
      // The mode is written straight into the listed record. It stays in force because a failed
      // open does not rebuild the list, which the pointer comparison below checks.
      window.Disks()[0]->accessMode = mode;
      const DiskRecord* before = window.Disks()[0];
      Erase(window, driver);
      EXPECT_EQ(window.Disks()[0], before);  // not enumerated again
      ASSERT_EQ(actions_.boxes.size(), 2u);
      EXPECT_EQ(actions_.boxes[1].text, L"Secure erase:Open disk error(3)");
      EXPECT_EQ(actions_.boxes[1].caption, L"Security erase Error");
      EXPECT_EQ(actions_.boxes[1].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
      EXPECT_EQ(actions_.boxes[1].language, 1033);
    }
  });
  EXPECT_TRUE(SecurityCommands().empty());
  EXPECT_NE(LoggedLines().find("Error:3 Open  error.\n"), std::string::npos);
}

// While the erase runs, "StartErase" starts no second one and the window does not close.
TEST_F(SecureErase, OneEraseAtATimeAndTheWindowStaysOpen) {
  actions_.answers = {IDYES};
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    bool acted = false;
    apptest::WriteHook hook(*io_, [](int) {});
    hook.BeforeControl([&] {
      // Requests from the UI thread are passed over, so the body runs from the erase's worker
      // while the erase is under way. The flag is set before the switch to the UI thread, so
      // control requests made meanwhile do not run it again.
      if (acted || uikit::IsUiThread()) return;
      acted = true;
      uikit::RunOnUiThread([&] {
        EXPECT_NE(window.CloseGuards(), 0u);
        window.StartSecureErase();
        // SendMessage returns only after WM_CLOSE has been handled, so the next line sees its
        // outcome.
        window.SendMessage(WM_CLOSE, 0, 0);
        EXPECT_TRUE(IsWindow(window.GetHWND()));
      });
    });
    Erase(window, driver);
    EXPECT_TRUE(acted);
    EXPECT_EQ(window.Workers().Count(), 1u);
  });
  // The confirmation, the refused close and the result. A second erase would have added a
  // confirmation of its own.
  ASSERT_EQ(actions_.boxes.size(), 3u);
  EXPECT_EQ(actions_.boxes[1].caption, L"Notice");  // the refused close
  EXPECT_EQ(actions_.boxes[2].text, L"Data erase finished successfully");
  EXPECT_EQ(drive_->erasesDone, 1);
}

}  // namespace
