// The firmware update page over the simulated drives of kinds 10 to 12 and 14, driven as a user
// drives it: the drive is recognised at enumeration, the update runs through the page, and the
// result's message (the power-off question, or the update's success when the image runs now)
// comes up while the drive holds the package's image.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tests/app/main_window_fixture.h"
#include "tests/drives/maker_drives_8390.h"

namespace {

constexpr wchar_t kPowerOffQuestion[] =
    L"Firmware update successfully. New firmware will take effect after Powering off and Restart "
    L"computer.Select \"YES\" to POWER OFF now, \"NO\" to POWER OFF later.";

class FirmwarePageNvmeKinds : public MakerDrives8390<MainWindowTest> {
 protected:
  void SetUp() override {
    MakerDrives8390<MainWindowTest>::SetUp();
    MarkAccepted();
  }
  void RunUpdate(CTesparinWnd& w, uidriver::UiDriver& driver, const std::wstring& package) {
    ASSERT_TRUE(driver.SelectOption(L"tabfirmwareupadte"));
    uidriver::UiDriver::PumpPending();
    actions_.fileChoices.push_back(package);
    ASSERT_TRUE(driver.Click(L"selectbtn"));
    uidriver::UiDriver::PumpPending();
    const size_t before = w.Workers().Count();
    ASSERT_TRUE(driver.Click(L"fwupdatebtn"));
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil(
        [&] { return w.Workers().Count() > before && w.fwUpdateBusy.load() == 0; }, 30000));
    uidriver::UiDriver::PumpPending();
  }
};

struct PageCase {
  uint8_t kind;
  bool download;
  bool twoPasses;
};
std::ostream& operator<<(std::ostream& os, const PageCase& c) {
  return os << "kind " << int(c.kind) << (c.download ? ", download" : "")
            << (c.twoPasses ? ", two passes" : "");
}

class FirmwarePageNvmeKindUpdates : public FirmwarePageNvmeKinds,
                                    public testing::WithParamInterface<PageCase> {};

// Each kind by the path its package names: a code write asks whether to power off; kind 14's
// two passes by the download path end with the image running and say so.
TEST_P(FirmwarePageNvmeKindUpdates, DriveTakesThePackageAndThePageTellsTheResult) {
  const PageCase row = GetParam();
  const maker8390::Traits& t = maker8390::TraitsOf(row.kind);
  auto drive = AddNvmeMaker(0, row.kind, MODE_NVME);
  maker8390::Package p = maker8390::PackageFor(row.kind);
  p.entries[0].downloadPath = row.download ? 1 : 0;
  if (row.twoPasses) {
    FwPackageEntry second = p.entries[0];
    std::memcpy(second.versions + 8, "V4.1.0.0", 8);
    p.entries[0].secondPass = 1;
    p.entries.push_back(second);
    p.images = {sim::MakerNvmeImage(t.model, "V4.1.0.0", "R8394M01", 30001), p.images[0]};
  }
  const std::wstring package = WritePackage8390(p);
  actions_.answers = {IDNO};
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    RunUpdate(w, driver, package);
    ASSERT_EQ(actions_.boxes.size(), 1u);
    const ScriptedActions::Box& box = actions_.boxes[0];
    EXPECT_EQ(box.caption, L"Firmware Update");
    if (row.download) {
      EXPECT_EQ(box.text, L"Firmware update successfully.");
      EXPECT_EQ(box.flags, static_cast<UINT>(MB_OK));
    } else {
      EXPECT_EQ(box.text, kPowerOffQuestion);
      EXPECT_EQ(box.flags, static_cast<UINT>(MB_YESNO));
    }
  });
  EXPECT_EQ(drive->Version().substr(0, 8), t.newVersion);
  EXPECT_EQ(drive->Revision(), t.newRevision);
  EXPECT_EQ(drive->runningImage, p.images.back());
  EXPECT_TRUE(actions_.exitRequests.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FirmwarePageNvmeKindUpdates,
                         testing::Values(PageCase{10, false, false}, PageCase{11, true, false},
                                         PageCase{12, false, false}, PageCase{14, true, true},
                                         PageCase{14, false, false}));

}  // namespace
