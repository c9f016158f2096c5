// A failed drive of family T47 (controller kind 7 behind its loader) rebuilt through the real
// recovery page: the entry is the loader's sub-folder holding its tag and data files; the run
// rebuilds the target page by page from the generated flash, with and without the read-back
// check. A failure reaches the "Error" box with the engine's text, a stop asked on the page
// ends as stopped, and the auto-detect picks the entry the run then uses.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/recovery_context.h"
#include "drivelib/key_settings.h"
#include "sim/byte_order.h"
#include "sim/loader_drive.h"
#include "sim/node_flash.h"
#include "tests/app/recovery_page_fixture.h"
#include "uikit/ui_thread.h"

namespace {

constexpr char kKeys[] = "RV7716 = 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n";
constexpr uint8_t kMarker = 0xA5;
// 1025 pages, the last one partial; the target a little larger.
constexpr uint64_t kSourceSectors = 0x2003;
constexpr uint64_t kTargetSectors = 0x2100;
constexpr int kSourceNumber = 5, kTargetNumber = 6;
constexpr wchar_t kLoader[] = L"SimLoaderA";
constexpr wchar_t kFinishText[] = L"Data Recovery Finish!";
constexpr wchar_t kStopText[] = L"Data Recovery Stop!";
constexpr wchar_t kIncomplete[] = L"The Recovery Data May Incomplete!";

// The generated flash with a hook before each page read: a test acts from there as a user
// would while the data phase runs.
class HookedFlash : public sim::NodeFlash {
 public:
  std::function<void(uint32_t faa)> onPage;

 protected:
  bool FlashPage(uint32_t faa, uint8_t* state, uint8_t* page) override {
    if (onPage) onPage(faa);
    return sim::NodeFlash::FlashPage(faa, state, page);
  }
};

// A loader as its two files: the tag (one segment) and the data.
void WriteLoaderFiles(const std::wstring& folder, const std::string& name,
                      const std::vector<uint8_t>& image,
                      const std::function<void(const std::wstring&, const std::string&)>& write) {
  std::string tag(144, '\0');
  std::memcpy(tag.data(), "MAS09_FWTAG_V01", 15);
  tag[15] = 1;
  sim::PutLe32(reinterpret_cast<uint8_t*>(&tag[20]), static_cast<uint32_t>(image.size()));
  const std::wstring wide(name.begin(), name.end());
  write(folder + wide + L".bin", tag);
  write(folder + wide + L"_New.bin", std::string(image.begin(), image.end()));
}

// Copies of the kinds a failed drive holds: a consecutive block, a scattered one, stale copies
// met last, equal serial numbers (the later wins), skip slots, a page past the source's last.
void WriteFlash(sim::NodeFlashBuilder& b) {
  for (uint32_t laa = 0; laa < 300; ++laa) {
    b.Write(3, laa, 10);
    if (laa % 37 == 0) b.Skip(3, laa % 2 == 0);
  }
  for (uint32_t i = 0; i < 200; ++i) b.Write(7, (i * 97) % 1025, 20);
  b.Write(7, 1024, 21);                                          // the partial last page
  for (uint32_t laa = 5; laa < 15; ++laa) b.Write(1, laa, 5);    // stale, met last
  for (uint32_t laa = 20; laa < 25; ++laa) b.Write(1, laa, 10);  // equal: the later wins
  b.Write(1, 1025, 1);                                           // past the last page
}

class T47Page : public RecoveryPageTest {
 protected:
  void SetUp() override {
    RecoveryPageTest::SetUp();
    UseDeviceKeysText(kKeys);
    CreateDirectoryW(LogDir().c_str(), nullptr);
    WriteBytes(LogDir() + L"config.ini",
               "[Config]\r\nDbglog=0\r\n[FWBIN]\r\nSIMFAMILY=SimLoaderA\r\n");
    const auto write = [this](const std::wstring& path, const std::string& bytes) {
      WriteBytes(path, bytes);
    };
    AddFolderEntry(L"T47", L"OtherLoader");
    AddFolderEntry(L"T47", kLoader);
    WriteLoaderFiles(FamilyFolder(L"T47") + kLoader + L"\\", "SimLoaderA",
                     sim::TestLoaderImage("SimLoaderA"), write);
    WriteLoaderFiles(FamilyFolder(L"T47"), "Autodetect",
                     sim::TestLoaderImage(sim::kDetectionLoader), write);

    source_ = AddDisk(kSourceNumber, "FAILED DRIVE");
    source_->capacitySectors = kSourceSectors;
    controller_ = sim::LoaderDrive::Attach(source_, 7);
    source_->SetModel("FAILED DRIVE");
    controller_->flash = flash_;
    target_ = AddDisk(kTargetNumber, "Vunko T");
    target_->capacitySectors = kTargetSectors;
    for (uint64_t s = 0; s < kTargetSectors; ++s) target_->FillSector(s, kMarker);
    builder_ = std::make_unique<sim::NodeFlashBuilder>(*flash_, kSourceSectors, 7);
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    RecoveryPageTest::TearDown();
  }

  // The family, both disks and the loader's entry chosen, ready to start.
  static void Choose(uidriver::UiDriver& driver, bool readBack) {
    ChooseFamily(driver, L"T47");
    ChooseDisks(driver, L"FAILED DRIVE", L"Vunko T");
    ChooseEntry(driver, kLoader);
    if (readBack) {
      ASSERT_TRUE(driver.Click(L"RWCheckbox"));
    }
    ASSERT_TRUE(driver.IsEnabled(L"StartRcBtn"));
  }

  // The first sector of the target that differs from the generator's image, or -1.
  int64_t FirstDifference() const {
    const std::vector<uint8_t> want = builder_->Expected(0, kTargetSectors, kMarker);
    const std::vector<uint8_t> have = target_->Sectors(0, kTargetSectors);
    for (uint64_t s = 0; s < kTargetSectors; ++s)
      if (std::memcmp(&want[s * 512], &have[s * 512], 512) != 0) return static_cast<int64_t>(s);
    return -1;
  }

  // READ(10) on the target: the self-test's and the read-back's.
  size_t TargetReads() {
    const std::wstring path = L"\\\\.\\physicaldrive" + std::to_wstring(kTargetNumber);
    size_t reads = 0;
    for (const sim::JournalEntry& e : io_->Journal())
      if (_wcsicmp(e.target.c_str(), path.c_str()) == 0 && !e.cdb.empty() && e.cdb[0] == 0x28)
        ++reads;
    return reads;
  }

  // "data_%x.dat" map files left in "Logs\" (the dump "data_buffer.dat" stays).
  std::vector<std::wstring> MapFilesLeft() const {
    std::vector<std::wstring> left;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((LogDir() + L"data_*.dat").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return left;
    do {
      if (std::wstring(found.cFileName) != L"data_buffer.dat") left.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return left;
  }

  const ScriptedActions::Box* LastBox() const {
    return actions_.boxes.empty() ? nullptr : &actions_.boxes.back();
  }

  std::shared_ptr<HookedFlash> flash_ = std::make_shared<HookedFlash>();
  std::unique_ptr<sim::NodeFlashBuilder> builder_;
  std::shared_ptr<sim::LoaderDrive> controller_;
  std::shared_ptr<sim::SataDrive> source_;
  std::shared_ptr<sim::SataDrive> target_;
};

// The family lists its sub-folders only: the loader's entry, not the files beside it.
TEST_F(T47Page, ListsTheLoaderFolders) {
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"T47");
    std::vector<std::wstring> rows = Rows(driver);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::wstring>{L"OtherLoader", kLoader}));
    EXPECT_TRUE(driver.IsVisible(L"AutoRcBtn"));
  });
}

class T47PageRun : public T47Page, public ::testing::WithParamInterface<bool> {};

// Started on the page: the target holds per page the newest copy, zeros where none, the marker
// past the source; the page past the last one is counted, and the run says what may be missing
// before "Data Recovery Finish!". The read-back reads the written chunks when it is on.
TEST_P(T47PageRun, RebuildsTheTarget) {
  const bool readBack = GetParam();
  WriteFlash(*builder_);
  builder_->Finish();
  std::wstring status;
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    Choose(driver, readBack);
    io_->ClearJournal();
    RunRecoveryToEnd(window, driver);
    status = driver.Text(L"RecoveryStatus");
    EXPECT_EQ(driver.ProgressValue(L"ProgressCtrlRc"), 100);
    EXPECT_TRUE(driver.IsEnabled(L"StartRcBtn"));
  });
  EXPECT_EQ(controller_->runningLoader, "SimLoaderA");
  EXPECT_EQ(FirstDifference(), -1);
  const std::wstring end =
      std::wstring(kIncomplete) + L" Pages beyond the capacity: 1, unreadable copies: 0";
  EXPECT_EQ(status, end);
  ASSERT_GE(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[actions_.boxes.size() - 2].text, end);
  EXPECT_EQ(LastBox()->text, kFinishText);
  EXPECT_EQ(LastBox()->caption, L"Info");
  const size_t reads = TargetReads();  // the self-test reads once
  if (readBack) {
    EXPECT_GT(reads, 1u);
  } else {
    EXPECT_EQ(reads, 1u);
  }
  EXPECT_TRUE(MapFilesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(ReadBack, T47PageRun, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "On" : "Off");
                         });

// A failure on the way shows the engine's text in the "Error" box; no map file is left.
struct FailureCase {
  const char* name;
  void (*arrange)(sim::NodeFlashBuilder& b, sim::NodeFlash& flash);
  const wchar_t* text;
};
const FailureCase kFailures[] = {
    {"FlashRead",
     [](sim::NodeFlashBuilder& b, sim::NodeFlash& flash) {
       b.Write(2, 40, 1);
       flash.failingFaas.insert(b.Write(2, 41, 1));
     },
     L"读取源盘数据失败"},
    {"SubInformationStatus",
     [](sim::NodeFlashBuilder&, sim::NodeFlash& flash) { flash.subInfoStatus = 1; },
     L"Read SubInfoHead Status Err!"},
};

class T47PageFailure : public T47Page, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(T47PageFailure, ShowsItsText) {
  const FailureCase& c = GetParam();
  c.arrange(*builder_, *flash_);
  builder_->Finish();
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    Choose(driver, true);
    RunRecoveryToEnd(window, driver);
    EXPECT_TRUE(driver.IsEnabled(L"StartRcBtn"));
  });
  ASSERT_NE(LastBox(), nullptr);
  EXPECT_EQ(LastBox()->text, c.text);
  EXPECT_EQ(LastBox()->caption, L"Error");
  EXPECT_EQ(LastBox()->flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_TRUE(MapFilesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(Engine, T47PageFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// "StopRcBtn" clicked and confirmed in each phase of the run: while the loader goes to the
// drive (its first command in loader mode), at the source check (the first IDENTIFY the running
// loader answers), between two blocks of the map building (when the first block's last buffer
// warns) or in the data phase (at the 20th page read of the first batch). The engine ends with
// 0, through its step's text in the first two phases; the page takes any of them as a stop.
enum class StopAt { Loader, SourceCheck, BetweenBlocks, DataPhase };
struct StopCase {
  const char* name;
  StopAt at;
};
const StopCase kStops[] = {
    {"Loader", StopAt::Loader},
    {"SourceCheck", StopAt::SourceCheck},
    {"BetweenBlocks", StopAt::BetweenBlocks},
    {"DataPhase", StopAt::DataPhase},
};

class T47PageStop : public T47Page, public ::testing::WithParamInterface<StopCase> {};

TEST_P(T47PageStop, EndsAsStopped) {
  const StopAt at = GetParam().at;
  WriteFlash(*builder_);
  builder_->Finish();
  // The first block's last buffer says the data may be incomplete.
  for (auto& [page, n] : flash_->buffers[3])
    if (n.last) n.status = 0x11;
  uidriver::UiDriver* page = nullptr;
  std::atomic<int> pages{0}, stops{0};
  auto stop = [&] {
    if (stops.exchange(1) != 0) return;
    uikit::RunOnUiThread([&] { EXPECT_TRUE(page->Click(L"StopRcBtn")); });
  };
  // The source sees each command before its controller does.
  const auto controller = source_->preempt;
  source_->preempt = [&](const sim::AtaCommand& c) {
    if (at == StopAt::Loader && controller_->state == sim::ControllerState::Loader) stop();
    if (at == StopAt::SourceCheck && c.command == 0xEC &&
        controller_->state == sim::ControllerState::Running)
      stop();
    return controller(c);
  };
  actions_.onMessage = [&](const ScriptedActions::Box& box) {
    if (at == StopAt::BetweenBlocks && box.text == kIncomplete) stop();
  };
  flash_->onPage = [&](uint32_t) {
    if (at == StopAt::DataPhase && ++pages == 20) stop();
  };
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    page = &driver;
    ShowRecoveryPage(window);
    Choose(driver, false);
    RunRecoveryToEnd(window, driver);
  });
  source_->preempt = controller;
  actions_.onMessage = nullptr;
  flash_->onPage = nullptr;
  EXPECT_EQ(stops.load(), 1);
  if (at == StopAt::DataPhase) {
    // The stop is seen once the batch in hand is read: the first 100 pages, nothing after.
    EXPECT_EQ(pages.load(), 100) << "pages read after the batch in hand";
  } else {
    EXPECT_TRUE(flash_->faaReads.empty()) << "no page read after the stop";
  }
  if (at == StopAt::Loader || at == StopAt::SourceCheck) {
    EXPECT_EQ(flash_->subInfoReads, 0u) << "no map building after the stop";
  }
  ASSERT_NE(LastBox(), nullptr);
  EXPECT_EQ(LastBox()->text, kStopText);
  EXPECT_EQ(LastBox()->caption, L"warning");
  EXPECT_TRUE(MapFilesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(Phase, T47PageStop, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

// The auto-detect runs the detection loader, selects the entry the recovery settings name, and
// the run started then loads that entry's loader and rebuilds the target.
TEST_F(T47Page, AutoDetectSelectsTheEntryTheRunUses) {
  WriteFlash(*builder_);
  builder_->Finish();
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ShowRecoveryPage(window);
    ChooseFamily(driver, L"T47");
    ChooseDisks(driver, L"FAILED DRIVE", L"Vunko T");
    ASSERT_TRUE(driver.Click(L"AutoRcBtn"));
    EXPECT_EQ(controller_->runningLoader, sim::kDetectionLoader);
    ASSERT_EQ(driver.CurSel(L"ListSrcType"), RowOf(driver, kLoader));
    ASSERT_TRUE(driver.IsEnabled(L"StartRcBtn"));
    RunRecoveryToEnd(window, driver);
  });
  EXPECT_EQ(controller_->runningLoader, "SimLoaderA");
  EXPECT_EQ(FirstDifference(), -1);
  ASSERT_NE(LastBox(), nullptr);
  EXPECT_EQ(LastBox()->text, kFinishText);
}

}  // namespace
