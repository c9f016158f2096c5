// The drive selectors and the disk information page over simulated machines: which disks are
// listed, that every item shows its own disk, the usage images, the partition buttons, the
// interface texts, health and temperature, and the firmware page's support state.
#include <gtest/gtest.h>

#include "tests/app/main_window_fixture.h"

namespace {

// Capacities in the tests are binary, matching the page's "GB" texts: 512 MiB shows as 0.50 GB.
constexpr uint64_t kGiB = 1ull << 30;

// Adds sized volumes and NVMe disks to the main window fixture. Tests describe the machine first
// and then read the window's controls inside Run.
class DiskInfoPage : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    MarkAccepted();
  }

  // A volume on disk with total and free space in 4 KiB clusters.
  void AddSizedVolume(wchar_t letter, int disk, uint32_t totalClusters, uint32_t freeClusters,
                      const wchar_t* fileSystem = L"NTFS") {
    sim::VolumeSetup setup;
    setup.totalClusters = totalClusters;
    setup.freeClusters = freeClusters;
    setup.fileSystem = fileSystem;
    // The question mark is only a place for the letter: 'C' gives the mount point "C:\".
    std::wstring mount = L"?:\\";
    mount[0] = letter;
    AddVolume({mount}, {disk}, setup);
  }

  // A maker's NVMe disk behind the storage stack with a temperature in degrees Celsius.
  void AddNvme(int number, const std::string& model, int celsius) {
    // The adapter is created by the first NVMe disk and shared by the later ones, so tests without
    // NVMe disks get none.
    if (nvmeAdapter_ < 0) nvmeAdapter_ = AddAdapter(discovery::kBusNvme);
    auto controller = io_->AddNvmeDisk(number);
    controller->SetModel(model);
    controller->SetSerial("NV" + std::to_string(number));
    // The health log holds whole kelvins, so 273 is added without the fraction: 49 degrees become
    // 322 and -10 become 263.
    controller->health.temperatureKelvin = static_cast<uint16_t>(273 + celsius);
    Tree().PlaceDisk(number, {.adapter = nvmeAdapter_,
                              .interfacePath = discovery::DiskInterfacePath(number),
                              .capacityBytes = 256 * kGiB});
  }
  // Negative until AddNvme has created the adapter; afterwards its index, reused for each further
  // disk.
  int nvmeAdapter_ = -1;
};

// Reads the items in list order, so comparing the result checks the order as well as the texts.
std::vector<std::wstring> Items(uidriver::UiDriver& driver, const wchar_t* combo) {
  std::vector<std::wstring> items;
  for (int i = 0; i < driver.ItemCount(combo); ++i) items.push_back(driver.ItemText(combo, i));
  return items;
}

TEST_F(DiskInfoPage, NoDiskShowsPlaceholdersAndEmptyLists) {
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.Click(L"Refresh"));
    uidriver::UiDriver::PumpPending();
    for (const wchar_t* list : {L"drivecombo", L"SrcDriveCombo", L"TgtDriveCombo"}) {
      EXPECT_EQ(driver.ItemCount(list), 0) << testing::PrintToString(std::wstring(list));
    }
    for (const wchar_t* name : {L"TextSN", L"TextFW", L"TextCap", L"TextUnallocated", L"LabelFS",
                                L"labInterface", L"labTransMode", L"HealthImgLab"}) {
      EXPECT_EQ(driver.Text(name), L"Unknown") << testing::PrintToString(std::wstring(name));
    }
    // Without a disk the page uses the same images as for a nearly empty one, so the texts above
    // are what tell the two apart.
    EXPECT_EQ(driver.BkImage(L"ControlDiskImg"), L"disk_cap_0.png");
    EXPECT_EQ(driver.BkImage(L"ControlLDiskImg"), L"log_disk_cap_0.png");
    for (const wchar_t* name :
         {L"LabelFreeCap", L"LabelUsedCap", L"LabelLFreeCap", L"LabelLUsedCap"}) {
      EXPECT_EQ(driver.Text(name), L"0.00 GB") << testing::PrintToString(std::wstring(name));
    }
    EXPECT_EQ(driver.ItemCount(L"ListSmart"), 0);
    EXPECT_EQ(driver.BkImage(L"HealthImgLab"), L"diskStatusUnknown.png");
  });
  EXPECT_TRUE(mainShown_);
}

// The maker's word counts anywhere in the model as a whole word in one of its two spellings;
// an item shows its own disk even where the array holds another disk at the item's position.
TEST_F(DiskInfoPage, MakersWordAnywhereAndEveryItemShowsItsOwnDisk) {
  AddDisk(0, "Vunko Alpha 512GB");
  AddDisk(1, "Other Disk 1TB");
  AddDisk(2, "Backup Disk VUNKO");  // listed, but not put before the others
  AddDisk(3, "vunko lower case");
  AddDisk(4, "VunkoX Longer Word");
  Run([](CTesparinWnd& window, uidriver::UiDriver& driver) {
    // Disks 3 and 4 are left out for their lower-case spelling and for the longer word. The size
    // in brackets comes from the simulated capacity, not from the "512GB" in the model.
    EXPECT_EQ(Items(driver, L"drivecombo"),
              (std::vector<std::wstring>{L"Vunko Alpha 512GB (0.50 GB)",
                                         L"Backup Disk VUNKO (0.50 GB)"}));
    EXPECT_EQ(driver.Text(L"drivecombo"), L"Vunko Alpha 512GB (0.50 GB)");
    EXPECT_EQ(driver.Text(L"TextSN"), L"SN0");
    ASSERT_TRUE(driver.SelectItem(L"drivecombo", 1));
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(driver.Text(L"TextSN"), L"SN2");
    // Item 1 stands for disk 2, because disk 1 is not in this list. Using the item number as an
    // index would show SN1 here.
    EXPECT_EQ(window.SelectedSlot(L"drivecombo"), 2);
    ASSERT_TRUE(driver.Click(L"Refresh"));
    uidriver::UiDriver::PumpPending();
    // The source list takes disks of any maker, while the target list must match the filtered one.
    EXPECT_EQ(driver.ItemCount(L"SrcDriveCombo"), 5);
    EXPECT_EQ(Items(driver, L"TgtDriveCombo"), Items(driver, L"drivecombo"));
  });
}

// The free share goes up to the next multiple of 5 and the image shows the rest: 1 % free becomes
// 5 and gives 95, and 97 % becomes 100 and gives 0. The volume covers 100000 of the disk's 131072
// clusters, yet both images agree, so unallocated space must not count as free.
TEST_F(DiskInfoPage, UsageImagesRoundTheFreeShareUp) {
  const struct {
    uint32_t freeClusters;  // of 100000
    const wchar_t* disk;
    const wchar_t* partition;
  } cases[] = {
      {97000, L"disk_cap_0.png", L"log_disk_cap_0.png"},
      {0, L"disk_cap_100.png", L"log_disk_cap_100.png"},
      {1000, L"disk_cap_95.png", L"log_disk_cap_95.png"},
      {50000, L"disk_cap_50.png", L"log_disk_cap_50.png"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string model = "Vunko Usage ?";
    // The last character becomes the case number, which keeps the models distinct and works for up
    // to ten cases.
    model.back() = static_cast<char>('0' + i);
    AddDisk(static_cast<int>(i), model);
    AddSizedVolume(static_cast<wchar_t>(L'C' + i), static_cast<int>(i), 100000,
                   cases[i].freeClusters);
  }
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(testing::Message() << "free clusters " << cases[i].freeClusters);
      // All models carry the maker's word, so item i is disk i.
      driver.SelectItem(L"drivecombo", static_cast<int>(i));
      uidriver::UiDriver::PumpPending();
      EXPECT_EQ(driver.BkImage(L"ControlDiskImg"), cases[i].disk);
      EXPECT_EQ(driver.BkImage(L"ControlLDiskImg"), cases[i].partition);
    }
  });
}

TEST_F(DiskInfoPage, SizesOfTheDiskAndItsVolume) {
  AddDisk(0, "Vunko Sizes");                        // 512 MiB
  AddSizedVolume(L'C', 0, 65536, 16384, L"FAT32");  // 256 MiB, a quarter free
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    // The disk's 512 MiB less the volume's 256 leave 0.25 GB unallocated. Of the volume, 64 MiB
    // are free (0.0625, shown as 0.06) and 192 used (0.1875, shown as 0.19). With a single volume
    // the disk and partition labels must agree.
    EXPECT_EQ(driver.Text(L"TextCap"), L"0.50 GB");
    EXPECT_EQ(driver.Text(L"TextUnallocated"), L"0.25 GB");
    EXPECT_EQ(driver.Text(L"LabelFreeCap"), L"0.06 GB");
    EXPECT_EQ(driver.Text(L"LabelUsedCap"), L"0.19 GB");
    EXPECT_EQ(driver.Text(L"LabelLFreeCap"), L"0.06 GB");
    EXPECT_EQ(driver.Text(L"LabelLUsedCap"), L"0.19 GB");
    EXPECT_EQ(driver.Text(L"LabelFS"), L"FAT32");
    EXPECT_EQ(driver.Text(L"TextFW"), L"FW01");
  });
}

TEST_F(DiskInfoPage, NineVolumesGetEightButtons) {
  AddDisk(0, "Vunko Many Volumes");
  // The volumes run from C to K, each with a different free share. Only E has another file system,
  // so the page's texts show which volume it took.
  for (int v = 0; v < 9; ++v) {
    AddSizedVolume(static_cast<wchar_t>(L'C' + v), 0, 1000, static_cast<uint32_t>(100 * v),
                   v == 2 ? L"exFAT" : L"NTFS");
  }
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    for (int b = 1; b <= 8; ++b) {
      const std::wstring name = L"Option" + std::to_wstring(b);
      SCOPED_TRACE(testing::PrintToString(name));
      EXPECT_TRUE(driver.IsVisible(name));
      std::wstring letter = L"?:";
      letter[0] = static_cast<wchar_t>(L'C' + b - 1);
      EXPECT_EQ(driver.Text(name), letter);
    }
    // The ninth volume, K, has no control at all rather than a hidden one.
    EXPECT_FALSE(driver.Exists(L"Option9"));
    EXPECT_TRUE(driver.IsSelected(L"Option1"));
    // The third button is E, with 200 of 1000 clusters free.
    ASSERT_TRUE(driver.SelectOption(L"Option3"));
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(driver.Text(L"LabelFS"), L"exFAT");
    EXPECT_EQ(driver.BkImage(L"ControlLDiskImg"), L"log_disk_cap_80.png");  // 20 % free
  });
}

TEST_F(DiskInfoPage, InterfaceTextFollowsTheAccessMode) {
  const int usb = AddAdapter(discovery::kBusUsb);
  const int raid = AddAdapter(discovery::kBusRaid);
  AddDisk(0, "Vunko On Sata");  // native ATA pass-through: mode 1
  AddSataDisk(1, usb, "Vunko Behind Usb");
  AddNvme(2, "Vunko On Nvme", 30);
  // This disk is reachable through its USB bridge alone, as the storage stack is switched off. It
  // is the one case where the link texts must read "Unknown".
  auto bridged = io_->AddNvmeDisk(3, {.storageStack = false, .usbBridge = sim::UsbBridge::C});
  bridged->SetModel("Vunko Bridged");
  Tree().PlaceDisk(3, {.adapter = usb, .interfacePath = discovery::DiskInterfacePath(3)});
  // Here the disk answers neither through the storage stack nor through a bridge. The interface is
  // expected as "Unknown" while the link texts are still shown, so the two labels are checked
  // separately.
  auto rst = io_->AddNvmeDisk(4, {.storageStack = false, .rst = true, .scsiPort = 2, .pathId = 1});
  rst->SetModel("Vunko Behind Rst");
  Tree().PlaceDisk(4, {.adapter = raid, .interfacePath = discovery::DiskInterfacePath(4)});
  const struct {
    const wchar_t* model;
    const wchar_t* interfaceText;
    bool modeText;  // the link texts are shown
  } cases[] = {
      {L"Vunko On Sata", L"Serial ATA", true},  {L"Vunko Behind Usb", L"USB(Serial ATA)", true},
      {L"Vunko On Nvme", L"NVM Express", true}, {L"Vunko Bridged", L"USB(NVMe)", false},
      {L"Vunko Behind Rst", L"Unknown", true},
  };
  Run([&](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ASSERT_EQ(driver.ItemCount(L"drivecombo"), static_cast<int>(std::size(cases)));
    // Cases are matched by model instead of by position, so the check does not depend on the order
    // in which the page lists the disks.
    for (int item = 0; item < driver.ItemCount(L"drivecombo"); ++item) {
      driver.SelectItem(L"drivecombo", item);
      uidriver::UiDriver::PumpPending();
      const std::wstring text = driver.ItemText(L"drivecombo", item);
      for (const auto& c : cases) {
        // Position 0 makes this a prefix test; the item text goes on with the capacity after the
        // model.
        if (text.rfind(c.model, 0) != 0) continue;
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(driver.Text(L"labInterface"), c.interfaceText);
        // The record is found through the selected slot, since the item number need not be the
        // disk's index. The expected text is built from that record, so the test checks the label
        // and not the link values themselves.
        const DiskRecord* disk = window.Disks()[window.SelectedSlot(L"drivecombo")];
        const std::wstring links = std::wstring(disk->transferMode) + L"/" + disk->supportedMode;
        EXPECT_EQ(driver.Text(L"labTransMode"), c.modeText ? links : L"Unknown");
      }
    }
  });
}

// The values sit on both sides of the limits: 49 is still good, 50 to 54 ask for caution and 55 is
// bad. Zero degrees shows dashes instead of a number, while a negative value keeps its sign.
TEST_F(DiskInfoPage, TemperatureTextAndImage) {
  const struct {
    int celsius;
    const wchar_t* text;
    const wchar_t* image;
  } cases[] = {
      {0, L"--\u00B0C", L"TemperatureGood.png"},     {49, L"49\u00B0C", L"TemperatureGood.png"},
      {50, L"50\u00B0C", L"TemperatureCaution.png"}, {54, L"54\u00B0C", L"TemperatureCaution.png"},
      {55, L"55\u00B0C", L"TemperatureBad.png"},     {-10, L"-10\u00B0C", L"TemperatureGood.png"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string model = "Vunko Temperature ?";
    model.back() = static_cast<char>('0' + i);
    AddNvme(static_cast<int>(i), model, cases[i].celsius);
  }
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) {
    // Stops the test if a disk is missing, because the loop takes item i for case i.
    ASSERT_EQ(driver.ItemCount(L"drivecombo"), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(testing::Message() << cases[i].celsius << " C");
      driver.SelectItem(L"drivecombo", static_cast<int>(i));
      uidriver::UiDriver::PumpPending();
      EXPECT_EQ(driver.Text(L"TemperatureImgLab"), cases[i].text);
      EXPECT_EQ(driver.BkImage(L"TemperatureImgLab"), cases[i].image);
    }
  });
}

// A failed read keeps the texts the labels had and logs why.
TEST_F(DiskInfoPage, FailedHealthReadIsLoggedAndKeepsTheLabels) {
  AddDisk(0, "Vunko Readable");
  auto second = AddDisk(1, "Vunko Unreadable");
  // The attribute table starts at byte 2 with 12 bytes per entry, and the raw value begins 5 bytes
  // into an entry. The sixth entry's raw value is therefore at 2 + 60 + 5 = 67.
  second->smartData[2 + 5 * 12 + 5] = 45;  // attribute 194: 45 degrees
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) {
    EXPECT_EQ(driver.Text(L"TemperatureImgLab"), L"33\u00B0C");
    // The fault is added only after the first disk was read, so its 33 degrees are on the label.
    // 0xB0 is the SMART command, so identification still works, and the high count makes repeated
    // attempts fail too.
    io_->AddFault({.type = sim::Fault::Type::AtaError, .times = 1000, .onlyCommand = 0xB0});
    driver.SelectItem(L"drivecombo", 1);
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(driver.Text(L"TextSN"), L"SN1");
    // The second disk holds 45 degrees, so 33 can only be left over from the first. The serial
    // number above shows that the selection itself did change.
    EXPECT_EQ(driver.Text(L"TemperatureImgLab"), L"33\u00B0C");
    EXPECT_EQ(driver.Text(L"labInterface"), L"Serial ATA");
  });
  const std::string log = LoggedLines();
  // Only the start of the line is checked, leaving the error code open.
  EXPECT_NE(log.find("Get Health information error, errcode = "), std::string::npos) << log;
}

TEST_F(DiskInfoPage, OneMakersDriveIsTheSelectedTarget) {
  AddDisk(0, "Other Source Disk");
  AddDisk(1, "Vunko Only One");
  Run([](CTesparinWnd&, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.Click(L"Refresh"));
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(driver.ItemCount(L"TgtDriveCombo"), 1);
    // With a single candidate the target is preselected, without a click in the list.
    EXPECT_EQ(driver.CurSel(L"TgtDriveCombo"), 0);
    EXPECT_EQ(driver.Text(L"TgtDriveCombo"), driver.ItemText(L"TgtDriveCombo", 0));
    // The source list offers the maker's own drive too, next to the other disk.
    EXPECT_EQ(driver.ItemCount(L"SrcDriveCombo"), 2);
  });
}

TEST_F(DiskInfoPage, FirmwarePageShowsTheSupportState) {
  AddDisk(0, "Vunko Firmware");
  Run([](CTesparinWnd& window, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabfirmwareupadte"));
    uidriver::UiDriver::PumpPending();
    // No command set has been matched for the simulated disk, so the page starts in its
    // unsupported state with the controls disabled.
    EXPECT_EQ(driver.BkImage(L"ControlRightWrongImg"), L"error.png");
    EXPECT_EQ(driver.Text(L"LabelSportText"),
              L"SSD Tovik does not support firmware updates for your currently selected drive.");
    EXPECT_EQ(driver.Text(L"LabelFwVer"), L"FW: FW01");
    for (const wchar_t* name : {L"selectbtn", L"fwupdatebtn", L"EditFwPath"}) {
      EXPECT_FALSE(driver.IsEnabled(name));
    }
    // The record is changed directly and the page refreshed by hand, so the supported state is
    // tested without a drive that really takes updates. Index 0 is the test's one disk.
    window.Disks()[0]->supported = 1;  // as a matched command set marks it
    window.UpdateFwPage();
    EXPECT_EQ(driver.BkImage(L"ControlRightWrongImg"), L"right.png");
    EXPECT_EQ(driver.Text(L"LabelSportText"),
              L"SSD Tovik support firmware updates for your currently selected drive");
    // The same three controls are checked again, so the refresh must also enable what the first
    // state had disabled.
    for (const wchar_t* name : {L"selectbtn", L"fwupdatebtn", L"EditFwPath"}) {
      EXPECT_TRUE(driver.IsEnabled(name));
    }
  });
}

}  // namespace
