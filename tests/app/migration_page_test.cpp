// The data migration page over simulated machines: the disk texts, the start rule of
// "ButtonStart", the confirmation, a whole run with its result, a run cancelled, changed and
// clicked again while it copies, and a target that holds the running system.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/app/main_window_fixture.h"
#include "tests/app/write_hook.h"
#include "uikit/ui_thread.h"

namespace {

constexpr uint64_t kSmallDisk = 2048;  // sectors: 16 chunks

// Drives the page by its control names inside the real main window. The tests set up disks and
// volumes first, act in the function given to Run, and check the message boxes and the disks after
// Run has returned and the window is gone.
class MigrationPage : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    MarkAccepted();
  }

  std::shared_ptr<sim::SataDrive> AddSizedDisk(int number, const std::string& model,
                                               uint64_t sectors, bool patterned = false) {
    auto drive = AddDisk(number, model);
    drive->capacitySectors = sectors;
    if (patterned) {
      std::vector<uint8_t> bytes(sectors * 512);
      for (size_t i = 0; i < bytes.size(); ++i) {
        // 512 * 13 is a multiple of 256, so only i / 512 and the disk number tell sectors apart.
        // The same sector on disks 0 and 1 differs by one in each byte, which lets a copy from the
        // wrong source be noticed.
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 512 + number);
      }
      drive->SetSectors(0, bytes);
    }
    return drive;
  }

  // The position of the item whose text begins with the model; -1 when none.
  static int ItemOf(uidriver::UiDriver& driver, const wchar_t* combo, const std::wstring& model) {
    // rfind with position 0 matches only at the start of the text. The first match wins, so no
    // model in a test may be the beginning of another.
    for (int i = 0; i < driver.ItemCount(combo); ++i) {
      if (driver.ItemText(combo, i).rfind(model, 0) == 0) return i;
    }
    return -1;
  }

  // A failed ASSERT in here returns from this helper only; the test that called it goes on, with
  // the failure recorded.
  static void Choose(uidriver::UiDriver& driver, const std::wstring& source,
                     const std::wstring& target) {
    ASSERT_TRUE(driver.SelectItem(L"SrcDriveCombo", ItemOf(driver, L"SrcDriveCombo", source)));
    ASSERT_TRUE(driver.SelectItem(L"TgtDriveCombo", ItemOf(driver, L"TgtDriveCombo", target)));
  }

  // Clicks "ButtonStart" and waits until the run has ended and the page is idle again.
  static void RunMigration(CTesparinWnd& window, uidriver::UiDriver& driver) {
    // The confirmation is answered through actions_, so the click needs no user.
    ASSERT_TRUE(driver.Click(L"ButtonStart"));
    // Both conditions are needed: the running flag can be 0 while the page still has the result to
    // show, and "Refresh" is enabled again only when the page is idle. Messages are pumped
    // meanwhile, because the copy hands work to this thread.
    ASSERT_TRUE(uidriver::UiDriver::PumpUntil(
        [&] { return window.migration.running.load() == 0 && driver.IsEnabled(L"Refresh"); },
        20000));
  }
};

// Start needs two different disks, a volume on the source and a target no smaller than the source.
// Each case breaks at most one of these.
TEST_F(MigrationPage, StartRuleAndDiskTexts) {
  AddSizedDisk(0, "Vunko A", 4096);
  AddSizedDisk(1, "Vunko B", 4096);
  AddSizedDisk(2, "Vunko C", 4095);
  AddSizedDisk(3, "Vunko D", 8192);  // no volume
  // Two volumes on disk 0 make the letters join to "D:E:". Disk 3 gets none, so as a source it
  // shows "Unknown" and its label has no colon after the model.
  AddVolume({L"D:\\"}, {0});
  AddVolume({L"E:\\"}, {0});
  AddVolume({L"F:\\"}, {1});
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    const struct {
      const wchar_t* source;
      const wchar_t* target;
      bool startEnabled;
      const wchar_t* sourceText;
      const wchar_t* letters;
    } cases[] = {
        {L"Vunko A", L"Vunko A", false, L"Vunko A:", L"D:E:"},    // the same disk
        {L"Vunko A", L"Vunko B", true, L"Vunko A:", L"D:E:"},     // of equal size
        {L"Vunko A", L"Vunko C", false, L"Vunko A:", L"D:E:"},    // one sector smaller
        {L"Vunko A", L"Vunko D", true, L"Vunko A:", L"D:E:"},     // larger
        {L"Vunko D", L"Vunko A", false, L"Vunko D", L"Unknown"},  // a source without volume
        {L"Vunko B", L"Vunko D", true, L"Vunko B:", L"F:"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << discovery::Narrow(c.source) << " onto " << discovery::Narrow(c.target));
      Choose(driver, c.source, c.target);
      EXPECT_EQ(driver.IsEnabled(L"ButtonStart"), c.startEnabled);
      EXPECT_EQ(driver.Text(L"LabelSrcDisk"), c.sourceText);
      EXPECT_EQ(driver.Text(L"LabelOSDrive"), c.letters);
      EXPECT_EQ(driver.Text(L"LabelTgtDisk"), c.target);
    }
    // 4095 and 8192 sectors are about 2 and 4 MB, which two decimals of a GB show as 0.00.
    Choose(driver, L"Vunko C", L"Vunko D");
    EXPECT_EQ(driver.Text(L"LabelSrcCap"), L"0.00 GB");
    EXPECT_EQ(driver.Text(L"LabelTgtCap"), L"0.00 GB");
  });
  EXPECT_TRUE(mainShown_);
}

// Disks of 2 TiB and more keep their whole sector count (identify's 48-bit count) in the texts
// and the start rule.
TEST_F(MigrationPage, DisksBeyond2TiB) {
  constexpr uint64_t kBeyond32Bits = (1ull << 32) + 104;
  AddSizedDisk(0, "Vunko A", kBeyond32Bits);
  // One sector less than the source, which must be enough to keep the start disabled.
  AddSizedDisk(1, "Vunko B", kBeyond32Bits - 1);
  AddSizedDisk(2, "Vunko C", kBeyond32Bits);
  AddVolume({L"D:\\"}, {0});
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    Choose(driver, L"Vunko A", L"Vunko B");
    EXPECT_FALSE(driver.IsEnabled(L"ButtonStart"));
    // The label catches a lost upper half: 104 sectors, the low 32 bits of the count, would read
    // 0.00 GB.
    EXPECT_EQ(driver.Text(L"LabelSrcCap"), L"2048.00 GB");
    Choose(driver, L"Vunko A", L"Vunko C");
    EXPECT_TRUE(driver.IsEnabled(L"ButtonStart"));
  });
}

TEST_F(MigrationPage, WithoutTargetItemsTheTargetIsUnknown) {
  // This disk can be a source but is not offered as a target, so the target combo stays empty
  // although a disk is present.
  AddSizedDisk(0, "Other Disk", 4096);
  AddVolume({L"D:\\"}, {0});
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    EXPECT_EQ(driver.ItemCount(L"TgtDriveCombo"), 0);
    EXPECT_EQ(driver.Text(L"LabelTgtDisk"), L"No Target Disk");
    EXPECT_EQ(driver.Text(L"LabelTgtCap"), L"Unknown");
    EXPECT_FALSE(driver.IsEnabled(L"ButtonStart"));
  });
}

TEST_F(MigrationPage, CancelledConfirmationStartsNothing) {
  AddSizedDisk(0, "Vunko A", kSmallDisk, true);
  auto target = AddSizedDisk(1, "Vunko B", kSmallDisk);
  AddVolume({L"D:\\"}, {0});
  // The answer is queued before Run, since the box is asked for during the click.
  actions_.answers = {IDCANCEL};
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    Choose(driver, L"Vunko A", L"Vunko B");
    ASSERT_TRUE(driver.Click(L"ButtonStart"));
    // Handles whatever the click has posted, so that a run started late would be seen by the
    // checks below.
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(window.migration.running.load(), 0u);
    // In DuringARun the count is 1 even after the run has ended, so 0 here means that no worker
    // was started, not that one has finished.
    EXPECT_EQ(window.Workers().Count(), 0u);
    EXPECT_TRUE(driver.IsEnabled(L"ButtonStart"));
  });
  ASSERT_EQ(actions_.boxes.size(), 1u);
  EXPECT_EQ(actions_.boxes[0].text,
            L"Data migration will ERASE and FORMAT Target disk, Are you sure to continue.");
  EXPECT_EQ(actions_.boxes[0].caption, L"Warning");
  EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OKCANCEL | MB_ICONWARNING));
  // The box warns of erasing, so a refusal has to leave the target's layout alone.
  EXPECT_EQ(target->layoutDeleted, 0);
}

TEST_F(MigrationPage, WholeRunCopiesTheSourceAndSaysSo) {
  auto source = AddSizedDisk(0, "Vunko A", kSmallDisk, true);
  auto target = AddSizedDisk(1, "Vunko B", kSmallDisk);
  AddVolume({L"D:\\"}, {0});
  // The read and the write of a chunk take 500 ms each. The 16 chunks therefore add up to the 16
  // seconds expected in "LabelUsedTime".
  io_->SetFileRequestMilliseconds(500);  // a chunk takes a second
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    Choose(driver, L"Vunko A", L"Vunko B");
    RunMigration(window, driver);
    EXPECT_EQ(driver.ProgressValue(L"ProgressCtrl"), 100);
    EXPECT_EQ(driver.Text(L"ProgressCtrl"), L"100%");
    // 2048 sectors are fewer than the 10240 between two estimates, so the times shown come from
    // the one estimate at the end of the copy.
    EXPECT_EQ(driver.Text(L"LabelUsedTime"), L"00:00:16");
    EXPECT_EQ(driver.Text(L"LabelRemaintime"), L"00:00:00");
    EXPECT_EQ(driver.Text(L"LabelTips"), L"Not Started");
    EXPECT_TRUE(driver.IsEnabled(L"ButtonStart"));
    EXPECT_FALSE(driver.IsEnabled(L"ButtonCancel"));
    EXPECT_TRUE(driver.IsEnabled(L"TgtDriveCombo"));
    // The context is back to 0 while the label keeps the time of the finished run.
    EXPECT_EQ(window.migration.usedSeconds.load(), 0u);
  });
  // The first box is the confirmation, the second the result.
  ASSERT_EQ(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[1].text, L"Data migrate successful, please remove target disk.");
  EXPECT_EQ(actions_.boxes[1].caption, L"Prompt");
  EXPECT_EQ(actions_.boxes[1].flags, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(actions_.boxes[1].language, 1033);
  EXPECT_EQ(target->layoutDeleted, 1);
  for (uint64_t lba = 0; lba < kSmallDisk; ++lba) {
    ASSERT_EQ(target->Sector(lba), source->Sector(lba)) << "sector " << lba;
  }
  const std::string log = LoggedLines();
  EXPECT_NE(log.find("Data migration: src disk(Vunko A:PHY0)-->tgt disk(Vunko B:PHY1)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Migiration MSG:Data migrate successful, please remove target disk. \n"),
            std::string::npos);
}

// While the copy runs: another source changes the labels but not the run, a second start is
// refused, and "ButtonCancel" ends the run with the cancel's message.
TEST_F(MigrationPage, DuringARun) {
  auto source = AddSizedDisk(0, "Vunko A", kSmallDisk, true);
  // The second disk has a pattern of its own, so that the comparison at the end fails if the run
  // follows the changed selection.
  AddSizedDisk(1, "Vunko B", kSmallDisk, true);
  auto target = AddSizedDisk(2, "Vunko C", kSmallDisk);
  AddVolume({L"D:\\"}, {0});
  AddVolume({L"E:\\"}, {1});
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    Choose(driver, L"Vunko A", L"Vunko C");
    int sourceDuringRun = -1;
    std::wstring labelDuringRun;
    // The hook runs on the copying thread, while controls may be touched on the UI thread only.
    // The inner function refers to writes, a parameter of the hook, so it must have finished
    // before the hook returns.
    apptest::WriteHook hook(*io_, [&](int writes) {
      uikit::RunOnUiThread([&] {
        if (writes == 1) {
          EXPECT_FALSE(driver.IsEnabled(L"ButtonStart"));
          EXPECT_TRUE(driver.IsEnabled(L"ButtonCancel"));
          EXPECT_FALSE(driver.IsEnabled(L"Refresh"));
          EXPECT_TRUE(
              driver.SelectItem(L"SrcDriveCombo", ItemOf(driver, L"SrcDriveCombo", L"Vunko B")));
          labelDuringRun = driver.Text(L"LabelSrcDisk");
          // The run's own source must still be disk 0 although the label has changed to the other
          // disk.
          sourceDuringRun = window.migration.source->driveNumber;
        }
        // Called directly because the button is disabled by now. A start that was not refused
        // would add a worker and a third message box.
        if (writes == 2) window.StartMigration();
        if (writes == 3) {
          // Clicked at the third write, so three chunks are complete and no fourth follows.
          EXPECT_TRUE(driver.Click(L"ButtonCancel"));
        }
      });
    });
    RunMigration(window, driver);
    EXPECT_EQ(labelDuringRun, L"Vunko B:");
    EXPECT_EQ(sourceDuringRun, 0);
    EXPECT_EQ(window.Workers().Count(), 1u);
  });
  ASSERT_EQ(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[1].text, L"Data Migration Canceled");
  EXPECT_EQ(actions_.boxes[1].caption, L"Error");
  EXPECT_EQ(actions_.boxes[1].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
  // The journal is not filtered by disk here: three writes in all means that no other disk was
  // written to either.
  EXPECT_EQ(io_->Journal(sim::RequestKind::Write).size(), 3u);
  for (uint64_t lba = 0; lba < 3 * 128; ++lba) {
    ASSERT_EQ(target->Sector(lba), source->Sector(lba)) << "sector " << lba;
  }
}

// The window closed during a copy cancels it instead of waiting for the whole disk: the first
// chunk waits (five seconds at most) for the cancel that the window's end must make.
TEST_F(MigrationPage, ClosingTheWindowCancelsTheCopy) {
  AddSizedDisk(0, "Vunko A", kSmallDisk);
  AddSizedDisk(1, "Vunko B", kSmallDisk);
  AddVolume({L"D:\\"}, {0});
  // Both values are shared between the UI thread and the copying thread, hence the atomics.
  std::atomic<int> written{0};
  std::atomic<CTesparinWnd*> self{nullptr};
  apptest::WriteHook hook(*io_, [&](int writes) {
    written = writes;
    // The window pointer is read only for the first write, and by then it has been set, because it
    // is stored before the click. 500 waits of 10 ms make the five seconds.
    for (int i = 0; writes == 1 && i < 500 && self.load()->migration.running.load() != 0; ++i) {
      Sleep(10);
    }
  });
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    self = &window;
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    Choose(driver, L"Vunko A", L"Vunko B");
    ASSERT_TRUE(driver.Click(L"ButtonStart"));
    // Returns as soon as the first chunk is written, so the window is closed while the hook still
    // holds the copy.
    ASSERT_TRUE(uidriver::UiDriver::PumpUntil([&] { return written.load() > 0; }));
  });  // the window is destroyed here
  // A cancel that came too late would let a second chunk through and make this 2.
  EXPECT_EQ(written.load(), 1);
  ASSERT_EQ(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[1].text, L"Data Migration Canceled");
}

TEST_F(MigrationPage, TargetHoldingTheSystemIsRefused) {
  AddSizedDisk(0, "Vunko A", kSmallDisk, true);
  auto target = AddSizedDisk(1, "Vunko B", kSmallDisk);
  AddVolume({L"D:\\"}, {0});
  // The volume C: on disk 1 is what sets this target apart from those of the other tests.
  AddVolume({L"C:\\"}, {1});
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabdatamigration"));
    Choose(driver, L"Vunko A", L"Vunko B");
    ASSERT_TRUE(driver.Click(L"ButtonStart"));
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(window.Workers().Count(), 0u);
  });
  // The refusal takes the place of the confirmation: the user is not asked about erasing a disk
  // that will not be used.
  ASSERT_EQ(actions_.boxes.size(), 1u);
  EXPECT_EQ(actions_.boxes[0].text,
            L"Can not migrate data to this drive, because it contains Windows system");
  EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONWARNING));
  EXPECT_EQ(target->layoutDeleted, 0);
}

}  // namespace
