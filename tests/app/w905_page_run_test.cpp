// A failed kind-14 drive (family W905) rebuilt through the real recovery page, with and without
// the read-back check: the target holds the image its flash asks for, the page reports the
// copies that could not be placed, and no map file is left. A failure reaches the "Error" box
// with the engine's text; a stop asked on the page ends the run as stopped.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/recovery_context.h"
#include "drives/rc_map_files.h"
#include "drives/trace_log.h"
#include "tests/app/recovery_page_fixture.h"
#include "tests/drives/maker_drives_8390.h"
#include "tests/drives/w905_drives.h"
#include "uikit/ui_thread.h"

namespace {

using namespace w905test;

constexpr int kSourceNumber = 0, kTargetNumber = 1;
constexpr uint8_t kMarker = 0xA5;
constexpr uint64_t kTargetSectors = uint64_t{1} << 30;  // at least the source's 2^29
constexpr uint64_t kMapAus = 4 * 64;

class W905Page : public MakerDrives8390<RecoveryPageTest> {
 protected:
  // The failed source as disk 0 (four blocks: two TLC user blocks, the older one holding a
  // failed copy of logical AU 41, an SLC user block, an erased one), a file-backed target
  // holding the marker as disk 1, the recovery firmware as the family's entry "recovery.bin".
  void Prepare() {
    auto drive = AddNvmeMaker(kSourceNumber, 14, MODE_NVME);
    controllers_.back()->SetModel("INNOGRI 1TB");
    flash_ = sim::W905Drive::On(drive, controllers_.back());
    flash_->SetGeometry({.blocks = 4, .tlcAus = 64, .slcAus = 32, .auSize = 4096, .sample = 1});
    std::vector<W905Au> older = Seq(1, 64, 100);
    older[40].status = sim::kW905Failed;  // logical 41: no copy but a failed one
    flash_->blocks = {User(0, Seq(0, 64, 1u << 30)), User(0, older),
                      User(1, Seq(10, 16, 500), true), OfState(W905Block::State::Erased)};
    target_ = io_->AddFileBackedSataDisk(kTargetNumber, kTargetSectors);
    ASSERT_TRUE(target_);
    target_->SetModel("Target Disk 1TB");
    target_->SetSerial("TG1");
    target_->identify[83] |= 0x0400;  // 48-bit addressing
    target_->FillMedium(kMarker);
    Tree().PlaceDisk(kTargetNumber, {.adapter = AddAdapter(discovery::kBusSata),
                                     .interfacePath = discovery::DiskInterfacePath(kTargetNumber)});
    AddFileEntry(L"W905", L"recovery.bin", "firmware");
    io_->KeepTransferData(false);
  }

  // The page with the family, both disks and the entry chosen, ready to start.
  static void Choose(CTesparinWnd& window, uidriver::UiDriver& driver, bool readBack) {
    ChooseForRun(window, driver, L"W905", kSourceNumber, kTargetNumber, L"recovery.bin", readBack);
    ASSERT_TRUE(driver.IsEnabled(L"StartRcBtn"));
  }

  static std::wstring MapFolder() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"rc_tmp\\";
  }
  static bool MapFolderLeft() {
    return GetFileAttributesW(MapFolder().c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::shared_ptr<sim::W905Drive> flash_;
  std::shared_ptr<sim::SataDrive> target_;
};

class W905PageRun : public W905Page, public ::testing::WithParamInterface<bool> {};

TEST_P(W905PageRun, RebuildsTheTargetThroughThePage) {
  const bool readBack = GetParam();
  Prepare();
  std::wstring status;
  int progress = -1;
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    Choose(window, driver, readBack);
    RunRecoveryToEnd(window, driver);
    status = driver.Text(L"RecoveryStatus");
    progress = driver.ProgressValue(L"ProgressCtrlRc");
  });
  EXPECT_EQ(status.rfind(L"The Recovery Data May Incomplete!", 0), 0u) << discovery::Narrow(status);
  EXPECT_NE(status.find(L"read failed: 1"), std::wstring::npos);
  EXPECT_EQ(progress, 100);
  ASSERT_GE(actions_.boxes.size(), 2u);
  EXPECT_EQ(actions_.boxes[actions_.boxes.size() - 2].text, status);
  EXPECT_EQ(actions_.boxes[actions_.boxes.size() - 2].caption, L"warning");
  EXPECT_EQ(actions_.boxes.back().text, L"Data Recovery Finish!");
  for (const auto& r : flash_->reads) EXPECT_NE(r.block, 0);

  // The image: the chosen copies, zeros below the map where none (logical 0 and 41), the
  // marker past it.
  const std::map<uint32_t, W905Au> chosen = flash_->ChosenCopies();
  EXPECT_EQ(chosen.count(41), 0u);
  const std::vector<uint8_t> held = target_->Sectors(0, kMapAus * 8 + 16);
  for (uint64_t lba = 0; lba < kMapAus * 8 + 16; ++lba) {
    const uint64_t au = lba / 8;
    auto it = chosen.find(static_cast<uint32_t>(au));
    for (size_t i = 0; i < 512; ++i) {
      uint8_t want = kMarker;
      if (au < kMapAus)
        want = it == chosen.end() ? 0
                                  : sim::W905DataByte(it->second.logicalAu, it->second.counter,
                                                      it->second.copied, (lba % 8) * 512 + i);
      if (held[lba * 512 + i] != want) {
        ADD_FAILURE() << "sector " << lba << " byte " << i;
        lba = kMapAus * 8 + 16;
        break;
      }
    }
  }
  EXPECT_FALSE(MapFolderLeft());
}

INSTANTIATE_TEST_SUITE_P(ReadBack, W905PageRun, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "On" : "Off");
                         });

// A flash read failing in the block classification ends the run with the engine's text in the
// "Error" box; the page is idle again and the map files are gone.
TEST_F(W905Page, AFailedReadShowsItsText) {
  Prepare();
  flash_->readFaults.push_back({.block = 1, .mode = 0});
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    Choose(window, driver, false);
    RunRecoveryToEnd(window, driver);
    EXPECT_TRUE(driver.IsEnabled(L"StartRcBtn"));
    EXPECT_FALSE(driver.IsEnabled(L"StopRcBtn"));
  });
  ASSERT_FALSE(actions_.boxes.empty());
  const auto& box = actions_.boxes.back();
  EXPECT_EQ(box.text.rfind(L"DataRecover()-->IsTLC:Read au error, errcode=", 0), 0u)
      << discovery::Narrow(box.text);
  EXPECT_EQ(box.caption, L"Error");
  EXPECT_EQ(box.flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_FALSE(MapFolderLeft());
}

// "StopRcBtn" clicked and confirmed while the group reads run: nothing is read after the read
// in hand and the page says "Data Recovery Stop!".
TEST_F(W905Page, AStopDuringTheGroupReads) {
  Prepare();
  uidriver::UiDriver* page = nullptr;
  std::atomic<int> stops{0};
  size_t readsAtStop = 0;
  flash_->onRead = [&](uint16_t block, uint32_t au, uint8_t mode) {
    if (block != 1 || au != 24 || mode != 0 || stops++ != 0) return;
    uikit::RunOnUiThread([&] { EXPECT_TRUE(page->Click(L"StopRcBtn")); });
    readsAtStop = flash_->reads.size() + 1;
  };
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    page = &driver;
    Choose(window, driver, false);
    RunRecoveryToEnd(window, driver);
  });
  flash_->onRead = nullptr;
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(flash_->reads.size(), readsAtStop);
  ASSERT_EQ(actions_.boxes.size(), 3u);
  EXPECT_EQ(actions_.boxes[1].text, L"Do you want to stop datarecovery?");
  EXPECT_EQ(actions_.boxes[2].text, L"Data Recovery Stop!");
  EXPECT_EQ(actions_.boxes[2].caption, L"warning");
  EXPECT_FALSE(MapFolderLeft());
}

// "LogTrace" 2 in the program's ini file keeps the page's map files for inspection:
// "RcFileCnt" of them, each holding ceil(blocks x TLC AUs / files) entries of 16 bytes.
TEST_F(W905Page, TraceLevelTwoKeepsTheMapFiles) {
  Prepare();
  WriteIni("[Config]\r\nLogTrace=2\r\nRcFileCnt=5\r\n");
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    Choose(window, driver, false);
    RunRecoveryToEnd(window, driver);
  });
  DeleteFileW((ExeDir() + L"SSDWrenlow.ini").c_str());
  SetTraceLevel(0);
  SetRcFileCountSetting(32);
  ASSERT_FALSE(actions_.boxes.empty());
  EXPECT_EQ(actions_.boxes.back().text, L"Data Recovery Finish!");
  ASSERT_TRUE(MapFolderLeft());
  std::vector<std::pair<std::wstring, uint64_t>> files;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((MapFolder() + L"rc_*.tmp").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    files.emplace_back(found.cFileName, (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow);
    DeleteFileW((MapFolder() + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  RemoveDirectoryW(MapFolder().c_str());
  std::sort(files.begin(), files.end());
  const uint64_t bytes = (kMapAus + 4) / 5 * 16;
  EXPECT_EQ(files, (std::vector<std::pair<std::wstring, uint64_t>>{{L"rc_0.tmp", bytes},
                                                                   {L"rc_1.tmp", bytes},
                                                                   {L"rc_2.tmp", bytes},
                                                                   {L"rc_3.tmp", bytes},
                                                                   {L"rc_4.tmp", bytes}}));
}

}  // namespace
