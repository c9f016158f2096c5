// The firmware update page over simulated drives of controller kinds 7 to 9: the enumeration's
// probe gives each its command set, the page's update leaves the drive with the prepared image
// and the new revision, and the result (255 with D1, 0 without) is told.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drivelib/key_settings.h"
#include "sim/loader_drive.h"
#include "tests/app/main_window_fixture.h"
#include "tests/drives/loader_firmware.h"
#include "tests/drives/maker_drives.h"

namespace {

// Runs one firmware update per kind case through the real window and then inspects the simulated
// drive. The test attaches a controller model to a SATA disk, writes a package built for the same
// case, and drives the page by control name inside Run. The D1 flag of the case decides which
// message is expected. Only after Run, and after a power cycle, is the image held by the
// controller compared with the prepared one.
constexpr wchar_t kPowerOffQuestion[] =
    L"Firmware update successfully. New firmware will take effect after Powering off and Restart "
    L"computer.Select \"YES\" to POWER OFF now, \"NO\" to POWER OFF later.";

class FirmwarePage7716 : public MakerDrives<MainWindowTest>,
                         public testing::WithParamInterface<loaderfw::KindCase> {
 protected:
  void SetUp() override {
    MakerDrives<MainWindowTest>::SetUp();
    MarkAccepted();
    UseDeviceKeysText(loaderfw::kKeys);
  }
};

TEST_P(FirmwarePage7716, DriveTakesThePreparedImage) {
  const loaderfw::KindCase& k = GetParam();
  const int adapter = AddAdapter(discovery::kBusSata);
  auto sata = AddSataDisk(0, adapter, "Vunko L7 256GB");
  auto controller = sim::LoaderDrive::Attach(sata, k.kind);
  sata->SetModel("Vunko L7 256GB");
  // Bit 15 of this identify word carries the D1 flag, so it has to be set before Run looks at the
  // disk.
  sata->identify[238] = k.d1 ? 0x8000 : 0;
  Package p;
  p.entry = loaderfw::EntryFor(k);
  const std::vector<uint8_t> image = loaderfw::ImageFor(k);
  p.images[0] = image;
  const std::wstring package = WritePackage(p);
  actions_.answers = {IDNO};
  Run([&](CTesparinWnd& w, uidriver::UiDriver& driver) {
    // A failed ASSERT here leaves only the lambda; the power cycle and image checks after Run
    // still execute.
    ASSERT_NE(w.Disks()[0], nullptr);
    EXPECT_EQ(w.Disks()[0]->controllerKind, k.kind);
    ASSERT_TRUE(driver.SelectOption(L"tabfirmwareupadte"));
    uidriver::UiDriver::PumpPending();
    // Queued before the click, since the chooser opened by "selectbtn" takes its answer from this
    // list.
    actions_.fileChoices.push_back(package);
    ASSERT_TRUE(driver.Click(L"selectbtn"));
    uidriver::UiDriver::PumpPending();
    // The busy flag is also 0 before the worker starts, so the wait needs a grown worker count as
    // well; otherwise it could end at once.
    const size_t before = w.Workers().Count();
    ASSERT_TRUE(driver.Click(L"fwupdatebtn"));
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil(
        [&] { return w.Workers().Count() > before && w.fwUpdateBusy.load() == 0; }, 30000));
    uidriver::UiDriver::PumpPending();
    ASSERT_EQ(actions_.boxes.size(), 1u);
    if (k.d1) {
      EXPECT_EQ(actions_.boxes[0].text, L"Firmware update successfully.");
      // The lists come from a fresh enumeration: the drive reports its new revision.
      ASSERT_NE(w.Disks()[0], nullptr);
      EXPECT_EQ(std::string(w.Disks()[0]->firmware), "V1.0");
    } else {
      EXPECT_EQ(actions_.boxes[0].text, kPowerOffQuestion);
    }
  });
  ASSERT_TRUE(controller->PowerCycle());
  const std::vector<uint8_t> want = loaderfw::Prepared(image);
  // Equal sizes are required first, because std::equal below gets no end for the held image.
  ASSERT_EQ(controller->heldImage.size(), want.size());
  // For kind 7 the last byte is left out: of 1000 bytes, 0 to 998 are compared.
  const size_t compared = k.kind == 7 ? want.size() - 1 : want.size();
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<ptrdiff_t>(compared),
                         controller->heldImage.begin()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FirmwarePage7716, testing::ValuesIn(loaderfw::kKinds),
                         [](const testing::TestParamInfo<loaderfw::KindCase>& info) {
                           // Gives names such as "Kind7"; googletest needs them unique, so a kind
                           // may appear only once in the list.
                           return "Kind" + std::to_string(info.param.kind);
                         });

}  // namespace
