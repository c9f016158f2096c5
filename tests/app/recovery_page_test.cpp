// The data recovery page through the real main window: the family's entries, the disk lists
// and the start rule, the refused targets, the elapsed time, the auto-detect, and the start
// (a double click, a thread that cannot start, the entry path of a run).
#include "app/recovery_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/recovery_context.h"
#include "drivelib/key_settings.h"
#include "sim/byte_order.h"
#include "sim/loader_drive.h"
#include "tests/app/recovery_page_fixture.h"
#include "uikit/combo.h"
#include "uikit/list.h"

namespace {

constexpr wchar_t kConfirmText[] =
    L"Data recovery will ERASE and FORMAT Target disk, Are you sure to continue.";
// What the T47 engine says of an entry folder without its loader files.
constexpr wchar_t kT47NoLoaderText[] = L"DownloadFWCode_Proc err!";
constexpr wchar_t kRefusedTargetText[] =
    L"Can not recover data to this drive, because it contains Windows system, this program or "
    L"the temporary folder";

std::vector<std::wstring> Sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::wstring> Items(uidriver::UiDriver& driver, const wchar_t* combo) {
  std::vector<std::wstring> items;
  for (int i = 0; i < driver.ItemCount(combo); ++i) items.push_back(driver.ItemText(combo, i));
  return items;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

class RecoveryPage : public RecoveryPageTest {
 protected:
  size_t BoxesWith(const std::wstring& text) const {
    return static_cast<size_t>(std::count_if(actions_.boxes.begin(), actions_.boxes.end(),
                                             [&](const auto& box) { return box.text == text; }));
  }
};

// T47 lists its sub-folders and shows the auto-detect; every other family lists files and
// folders and hides it. Names that begin with dots are entries like any other.
TEST_F(RecoveryPage, EachFamilyListsItsFolder) {
  const wchar_t* families[] = {L"W310", L"T47", L"W64", L"T8", L"W905"};
  for (const wchar_t* family : families) {
    AddFolderEntry(family, std::wstring(family) + L"_Loader");
    AddFolderEntry(family, L"..twodots");
    AddFileEntry(family, std::wstring(family) + L"_image.bin");
    AddFileEntry(family, L".hidden.bin");
  }
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    EXPECT_EQ(Items(driver, L"SrcDriveTypeCombo"),
              (std::vector<std::wstring>{L"W310", L"T47", L"W64", L"T8", L"W905"}));
    for (const wchar_t* family : families) {
      SCOPED_TRACE(discovery::Narrow(family));
      ChooseFamily(driver, family);
      const std::wstring code = family;
      const bool t47 = code == L"T47";
      EXPECT_EQ(driver.IsVisible(L"AutoRcBtn"), t47);
      std::vector<std::wstring> expected = {code + L"_Loader", L"..twodots"};
      if (!t47) {
        expected.push_back(code + L"_image.bin");
        expected.push_back(L".hidden.bin");
      }
      EXPECT_EQ(Sorted(Rows(driver)), Sorted(expected));
    }
  });
  EXPECT_TRUE(mainShown_);
}

// The folder "BinFiles\" is made when the page first lists a family; a family without its
// folder lists nothing.
TEST_F(RecoveryPage, MissingFoldersListNothing) {
  const std::wstring binFiles = ExeDir() + L"BinFiles";
  ASSERT_FALSE(Exists(binFiles));
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"W905");
    EXPECT_EQ(driver.ItemCount(L"ListSrcType"), 0);
    EXPECT_TRUE(Exists(binFiles));
  });
}

TEST_F(RecoveryPage, AFolderOf300EntriesFills255Rows) {
  for (int i = 0; i < 300; ++i) AddFileEntry(L"W64", L"entry" + std::to_wstring(i) + L".bin");
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"W64");
    EXPECT_EQ(driver.ItemCount(L"ListSrcType"), 255);
    const std::vector<std::wstring> rows = Rows(driver);
    EXPECT_EQ(std::set<std::wstring>(rows.begin(), rows.end()).size(), 255u);
  });
}

// The source list holds every disk, the target list every disk a recovery may write to, so the
// same position stands for different disks in the two: the rule compares the disks.
TEST_F(RecoveryPage, StartButtonRule) {
  AddDisk(0, "Vunko Sys")->capacitySectors = 4096;  // holds the system volume: no target
  AddDisk(1, "Vunko A")->capacitySectors = 4096;
  AddDisk(2, "Vunko B")->capacitySectors = 4096;
  AddDisk(3, "Vunko C")->capacitySectors = 4095;
  AddDisk(4, "Vunko D")->capacitySectors = 8192;
  AddVolume({L"C:\\"}, {0});
  AddFileEntry(L"W64", L"recovery.bin");
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ASSERT_EQ(driver.ItemCount(L"DataRcDriveCombo"), 5);
    ASSERT_EQ(driver.ItemCount(L"DataRcDriveComboTgt"), 4);
    EXPECT_EQ(driver.CurSel(L"DataRcDriveCombo"), -1);
    EXPECT_EQ(driver.CurSel(L"DataRcDriveComboTgt"), -1);
    ChooseFamily(driver, L"W64");
    ChooseDisks(driver, L"Vunko A", L"Vunko B");
    EXPECT_FALSE(driver.IsEnabled(L"StartRcBtn")) << "no entry chosen";
    ChooseEntry(driver, L"recovery.bin");
    const struct {
      const wchar_t* source;
      const wchar_t* target;
      bool enabled;
    } cases[] = {
        {L"Vunko A", L"Vunko A", false},  // the same disk at different positions
        {L"Vunko A", L"Vunko B", true},   // equal sizes, the same position in both lists
        {L"Vunko A", L"Vunko C", false},  // one sector smaller
        {L"Vunko C", L"Vunko D", true},   // larger
        {L"Vunko D", L"Vunko A", false},  // smaller
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(discovery::Narrow(c.source) + " onto " + discovery::Narrow(c.target));
      ChooseDisks(driver, c.source, c.target);
      EXPECT_EQ(driver.IsEnabled(L"StartRcBtn"), c.enabled);
    }
    // Another family lists its own (empty) folder: nothing is chosen.
    ChooseFamily(driver, L"T8");
    EXPECT_FALSE(driver.IsEnabled(L"StartRcBtn"));
  });
}

// A disk that holds the system volume, the program's folder or the temporary folder is offered
// as a source only; one that came to hold one after the lists were filled is refused at the
// start, before the question, with nothing sent to either disk.
TEST_F(RecoveryPage, TargetsHoldingTheSystemOrTheProgramsFolders) {
  const wchar_t program = ExeDir()[0];
  const wchar_t temp = program == L'T' ? L'U' : L'T';
  Tree().SetSystemDirectory(L"G:\\Windows\\system32");
  AddDisk(0, "Vunko Sys");
  AddDisk(1, "Vunko Prog");
  AddDisk(2, "Vunko Temp");
  AddDisk(3, "Vunko Free");
  AddDisk(4, "Vunko Src");
  AddVolume({L"G:\\"}, {0});
  AddVolume({std::wstring(1, program) + L":\\"}, {1});
  AddVolume({std::wstring(1, temp) + L":\\"}, {2});
  AddFileEntry(L"W64", L"recovery.bin");
  wchar_t previousTmp[MAX_PATH] = {};
  const bool hadTmp = GetEnvironmentVariableW(L"TMP", previousTmp, MAX_PATH) > 0;
  SetEnvironmentVariableW(L"TMP", (std::wstring(1, temp) + L":\\Temp\\").c_str());
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    EXPECT_EQ(driver.ItemCount(L"DataRcDriveCombo"), 5);
    std::vector<std::wstring> targets = Items(driver, L"DataRcDriveComboTgt");
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].rfind(L"Vunko Free", 0), 0u);
    EXPECT_EQ(targets[1].rfind(L"Vunko Src", 0), 0u);

    ChooseFamily(driver, L"W64");
    ChooseDisks(driver, L"Vunko Src", L"Vunko Free");
    ChooseEntry(driver, L"recovery.bin");
    ASSERT_TRUE(driver.IsEnabled(L"StartRcBtn"));
    for (DiskRecord* disk : window.Disks()) {
      if (disk != nullptr && std::strncmp(disk->model, "Vunko Free", 10) == 0) {
        disk->containsSystem = 1;
      }
    }
    io_->ClearJournal();
    ASSERT_TRUE(driver.Click(L"StartRcBtn"));
    uidriver::UiDriver::PumpPending();
    EXPECT_FALSE(window.recovery.Busy());
    EXPECT_EQ(window.Workers().Count(), 0u);
    EXPECT_TRUE(io_->Journal().empty());
  });
  SetEnvironmentVariableW(L"TMP", hadTmp ? previousTmp : nullptr);
  ASSERT_EQ(actions_.boxes.size(), 1u);
  EXPECT_EQ(actions_.boxes[0].text, kRefusedTargetText);
  EXPECT_EQ(actions_.boxes[0].caption, L"Warning");
  EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONWARNING));
}

// Hours are not limited to two digits.
TEST_F(RecoveryPage, ElapsedTimeTexts) {
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    window.recovery.window = &window;
    const struct {
      uint32_t seconds;
      const wchar_t* text;
    } cases[] = {
        {0, L"00:00:00"},
        {59, L"00:00:59"},
        {3725, L"01:02:05"},
        {100 * 3600 + 61, L"100:01:01"},
    };
    for (const auto& c : cases) {
      ShowRecoveryTime(c.seconds, window.recovery);
      EXPECT_EQ(driver.Text(L"LabelRcUsedTime"), c.text) << c.seconds;
    }
  });
}

// The auto-detect of T47 on a simulated failed drive: the name the recovery settings give for
// the drive's family selects the entries that begin with it.
class RecoveryAutoDetect : public RecoveryPage {
 protected:
  void SetUp() override {
    RecoveryPage::SetUp();
    UseDeviceKeysText("RV7716 = 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n");
    CreateDirectoryW(LogDir().c_str(), nullptr);  // the program may have made it
    WriteBytes(LogDir() + L"config.ini",
               "[Config]\r\nDbglog=0\r\n[FWBIN]\r\nSIMFAMILY=SimLoaderA\r\n");
    const std::vector<uint8_t> image = sim::TestLoaderImage(sim::kDetectionLoader);
    std::string tag(144, '\0');
    std::memcpy(tag.data(), "MAS09_FWTAG_V01", 15);
    tag[15] = 1;
    sim::PutLe32(reinterpret_cast<uint8_t*>(&tag[20]), static_cast<uint32_t>(image.size()));
    AddFileEntry(L"T47", L"Autodetect.bin", tag);
    AddFileEntry(L"T47", L"Autodetect_New.bin", std::string(image.begin(), image.end()));
    auto drive = AddDisk(5, "FAILED DRIVE");
    drive->capacitySectors = 0x200000;
    controller_ = sim::LoaderDrive::Attach(drive, 7);
    drive->SetModel("FAILED DRIVE");
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    RecoveryPage::TearDown();
  }

  std::shared_ptr<sim::LoaderDrive> controller_;
};

TEST_F(RecoveryAutoDetect, ANameThatMatchesNoEntryIsNamed) {
  AddFolderEntry(L"T47", L"OtherLoader");
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"T47");
    ASSERT_TRUE(driver.SelectItem(L"DataRcDriveCombo",
                                  ItemOf(driver, L"DataRcDriveCombo", L"FAILED DRIVE")))
        << ::testing::PrintToString(Items(driver, L"DataRcDriveCombo"));
    ASSERT_TRUE(driver.Click(L"AutoRcBtn"));
    EXPECT_EQ(driver.CurSel(L"ListSrcType"), -1);
  });
  EXPECT_EQ(controller_->runningLoader, sim::kDetectionLoader);
  ASSERT_EQ(actions_.boxes.size(), 1u);
  EXPECT_EQ(actions_.boxes[0].text, L"can not find SimLoaderA.bin");
  EXPECT_EQ(actions_.boxes[0].caption, L"Error");
  EXPECT_EQ(actions_.boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
}

// A kept object of another family (here a W64 run's) is not asked: the T47 auto-detect makes
// its own and finds the entry.
TEST_F(RecoveryAutoDetect, AnotherFamilysObjectIsNotReused) {
  AddFolderEntry(L"T47", L"OtherLoader");
  AddFolderEntry(L"T47", L"SimLoaderA_v2");
  AddFileEntry(L"W64", L"recovery.bin");
  AddDisk(1, "Vunko A")->capacitySectors = 4096;
  AddDisk(2, "Vunko B")->capacitySectors = 4096;
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"W64");
    ChooseDisks(driver, L"Vunko A", L"Vunko B");
    ChooseEntry(driver, L"recovery.bin");
    RunRecoveryToEnd(window, driver);
    ASSERT_NE(window.recovery.Command(), nullptr);
    const size_t boxesAfterRun = actions_.boxes.size();

    ChooseFamily(driver, L"T47");
    ASSERT_TRUE(driver.SelectItem(L"DataRcDriveCombo",
                                  ItemOf(driver, L"DataRcDriveCombo", L"FAILED DRIVE")));
    ASSERT_TRUE(driver.Click(L"AutoRcBtn"));
    EXPECT_EQ(actions_.boxes.size(), boxesAfterRun);
    EXPECT_EQ(driver.CurSel(L"ListSrcType"), RowOf(driver, L"SimLoaderA_v2"));
  });
  EXPECT_EQ(controller_->runningLoader, sim::kDetectionLoader);
}

// A second click on "StartRcBtn" before the worker has taken the controls finds the run set
// up: one question, one run.
TEST_F(RecoveryPage, DoubleClickStartsOneRun) {
  AddDisk(1, "Vunko A")->capacitySectors = 4096;
  AddDisk(2, "Vunko B")->capacitySectors = 4096;
  AddFolderEntry(L"T47", L"Loader");
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"T47");
    ChooseDisks(driver, L"Vunko A", L"Vunko B");
    ChooseEntry(driver, L"Loader");
    io_->ClearJournal();
    ASSERT_TRUE(driver.Click(L"StartRcBtn"));
    EXPECT_TRUE(window.recovery.Busy());
    // The worker locks the controls on this thread, so the button may still take a click.
    ASSERT_TRUE(driver.IsEnabled(L"StartRcBtn"));
    ASSERT_TRUE(driver.Click(L"StartRcBtn"));
    ASSERT_TRUE(uidriver::UiDriver::PumpUntil(
        [&] { return !window.recovery.Busy() && driver.IsEnabled(L"Refresh"); }));
    EXPECT_TRUE(driver.IsEnabled(L"StartRcBtn"));
    EXPECT_FALSE(driver.IsEnabled(L"StopRcBtn"));
    EXPECT_TRUE(driver.IsEnabled(L"DataRcDriveCombo"));
    EXPECT_TRUE(driver.IsEnabled(L"ListSrcType"));
  });
  EXPECT_EQ(BoxesWith(kConfirmText), 1u);
  // The engine's text reaches the "Error" box.
  ASSERT_EQ(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[1].text, kT47NoLoaderText);
  EXPECT_EQ(actions_.boxes[1].caption, L"Error");
  EXPECT_EQ(actions_.boxes[1].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_EQ(actions_.boxes[1].owner, nullptr);
  EXPECT_EQ(actions_.boxes[1].language, 1033);
  const std::string log = LoggedLines();
  EXPECT_EQ(CountOf(log, "Data Recovery start...\n"), 1u) << log;
  EXPECT_NE(log.find("Data recovery: src disk(Vunko A:PHY1)-->tgt disk(Vunko B:PHY2)\n"),
            std::string::npos)
      << log;
}

// A worker that cannot be started leaves the page idle; the next start runs.
TEST_F(RecoveryPage, AFailedThreadStartClearsTheRun) {
  AddDisk(1, "Vunko A")->capacitySectors = 4096;
  AddDisk(2, "Vunko B")->capacitySectors = 4096;
  AddFolderEntry(L"T47", L"Loader");
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"T47");
    ChooseDisks(driver, L"Vunko A", L"Vunko B");
    ChooseEntry(driver, L"Loader");
    WorkerThreads::FailStartsForTests(1);
    ASSERT_TRUE(driver.Click(L"StartRcBtn"));
    EXPECT_FALSE(window.recovery.Busy());
    EXPECT_EQ(window.recovery.running.load(), 0u);
    EXPECT_EQ(window.Workers().Count(), 0u);
    EXPECT_TRUE(driver.IsEnabled(L"StartRcBtn"));
    RunRecoveryToEnd(window, driver);
  });
  WorkerThreads::FailStartsForTests(0);
  EXPECT_EQ(BoxesWith(kConfirmText), 2u);
  EXPECT_EQ(BoxesWith(kT47NoLoaderText), 1u);
}

// The entry path is built from one of the codes and a listed name, whatever else the family
// entry's text holds.
TEST_F(RecoveryPage, EntryPathStaysInTheFamilysFolder) {
  AddDisk(1, "Vunko A")->capacitySectors = 4096;
  AddDisk(2, "Vunko B")->capacitySectors = 4096;
  AddFolderEntry(L"T47", L"Loader");
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    auto* families = Find<uikit::ComboBox>(window, L"SrcDriveTypeCombo");
    auto* crafted = new uikit::ListLabelElement();
    families->Add(crafted);
    crafted->SetText(L"T47\\..\\..\\Logs");
    ChooseFamily(driver, L"T47\\..");
    EXPECT_EQ(Rows(driver), std::vector<std::wstring>{L"Loader"});
    ChooseDisks(driver, L"Vunko A", L"Vunko B");
    ChooseEntry(driver, L"Loader");
    RunRecoveryToEnd(window, driver);
    EXPECT_EQ(window.recovery.entryPath, ExeDir() + L"BinFiles\\T47\\Loader");
    EXPECT_EQ(window.recovery.entryName, L"Loader");
    EXPECT_EQ(window.recovery.familyCode, L"T47");
  });
  EXPECT_EQ(BoxesWith(kT47NoLoaderText), 1u);
}

}  // namespace
