// Controller kind 13 over its simulated drive: the information text found in log page 0xC1 and
// its fields, the probe's check, and the firmware update by the NVMe download and commit or,
// behind Intel RST, by vendor chunks and the vendor commit.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "drivelib/key_settings.h"
#include "drivelib/port.h"
#include "drives/command_set_probe.h"
#include "drives/disk_records.h"
#include "drives/private_cmd_2759.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "sim/byte_order.h"
#include "sim/kind13_drive.h"
#include "sim/machine.h"
#include "tests/drives/maker_drives.h"

namespace {

constexpr char kKeys[] = "PackageDes = 13 34 57 79 9B BC DF F1\n";
// 12 characters of version at 12-23, the name its last 8.
constexpr char kText[] = "RV2759 ctrl \tV1.20.03   JB9FW_01";
constexpr char kNewText[] = "RV2759 ctrl  V1.30.00   JB9FW_01";
// The maker text has a version of only four characters, at 16-19, here B041; the name is again the
// last 8 characters.
constexpr char kMakerText[] = "MKSSD 2759 cfg  B041 K9FW_MKS";

TEST(Kind13Info, TextIsFoundAndSplitIntoItsFields) {
  struct Row {
    const char* name;
    size_t at;
    std::string text;
    const char* version;
    const char* firmware;
  } rows[] = {
      {"controller tag at 416", 416, "RV2759xxxxxx V9.99  \t   AB12CD34", "V9.99", "AB12CD34"},
      {"controller tag starting at 495", 495, "RV2759 ctrl  V1.0        NAME0001", "V1.0",
       "NAME0001"},
      {"maker tag, 24 characters", 700, "MKSSD-abcdefghijB041NAME", "B041", "B041NAME"},
      {"text shorter than a name", 10, "MKSSD", "", "MKSSD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The zeros around the text end it: the search returns what lies between the tag and the next
    // zero byte.
    std::vector<uint8_t> page(4096, 0);
    std::memcpy(&page[row.at], row.text.data(), row.text.size());
    const std::string found = FindKind13Info(page.data(), page.size());
    EXPECT_EQ(found, row.text);
    const Kind13Info info = ParseKind13Info(found);
    // The 12 version characters are trimmed of blanks and tabs. A text that is too short for the
    // field gives an empty version, and one shorter than 8 characters is the name as a whole.
    EXPECT_EQ(info.version, row.version);
    EXPECT_EQ(info.name, row.firmware);
  }
  // The controller tag only counts from 416 to 495; the maker tag anywhere, also at the end
  // where the text runs to the page's end without a zero byte.
  std::vector<uint8_t> page(4096, 0);
  // One byte past the last accepted start, and the next line places a tag one byte before the
  // first, so both have to be passed over.
  std::memcpy(&page[496], "RV2759 late", 11);
  std::memcpy(&page[415], "RV2759", 6);
  EXPECT_EQ(FindKind13Info(page.data(), page.size()), "");
  std::memcpy(&page[4096 - 5], "MKSSD", 5);
  EXPECT_EQ(FindKind13Info(page.data(), page.size()), "MKSSD");
  // The filler covers 3995 to 4090 and joins the new tag at 3990 to the one left at 4091. The
  // first tag wins and the text runs to the page's end: 4096 - 3990 = 106.
  std::memset(&page[3995], 'a', 96);
  std::memcpy(&page[3990], "MKSSD", 5);
  EXPECT_EQ(FindKind13Info(page.data(), page.size()).size(), 106u);
}

class Kind13 : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    UseDeviceKeysText(kKeys);
  }
  void TearDown() override {
    // Takes the key text back, so that it does not carry over into later tests.
    UseDeviceKeysText(nullptr);
    DiscoveryTest::TearDown();
  }

  std::shared_ptr<sim::Kind13Drive> AddDrive(int number, uint8_t mode,
                                             const std::string& text = kText) {
    // The first drive creates the adapter and later ones share it.
    if (adapter_ < 0) adapter_ = AddAdapter(discovery::kBusNvme);
    // Behind RST the storage stack is off, so requests have to take the RST route. The path id is
    // the disk number, which keeps several drives on SCSI port 3 apart.
    auto nvme = mode == MODE_RST
                    ? io_->AddNvmeDisk(number, {.storageStack = false,
                                                .rst = true,
                                                .scsiPort = 3,
                                                .pathId = static_cast<uint8_t>(number)})
                    : io_->AddNvmeDisk(number);
    nvme->SetModel("Vunko J9 2TB");
    nvme->SetSerial("J9" + std::to_string(number));
    Tree().PlaceDisk(number, {.adapter = adapter_,
                              .interfacePath = discovery::DiskInterfacePath(number),
                              .capacityBytes = 1ull << 38});
    auto drive = sim::Kind13Drive::OnNvme(nvme);
    drive->SetInfoText(text);
    // Both vectors share ownership, so the simulated parts live as long as the fixture even if a
    // test drops the returned pointer.
    nvmes_.push_back(nvme);
    drives_.push_back(drive);
    return drive;
  }

  struct Package {
    FwPackageEntry entry{};
    std::vector<uint8_t> image;
  };
  static Package PackageFor(const std::string& newText = kNewText, const char* model = "RV2759") {
    Package p;
    // The second name is in lower case while the drive reports JB9FW_01, so the match has to
    // ignore letter case. sizeof copies the terminator too.
    const char names[] = "OTHERFW1;jb9fw_01;K9FW_MKS";
    std::memcpy(p.entry.firmwareNames, names, sizeof names);
    std::memcpy(p.entry.modelCode, model, std::strlen(model));
    // Wide items, padded with blanks and tabs, in another letter case.
    p.entry.wideVersions = 1;
    // Each version fills a slot of 16 bytes, in the same order as the three names above, so slot 1
    // at offset 16 stands beside jb9fw_01.
    std::memcpy(p.entry.versions, "V0.99           ", 16);
    std::memcpy(p.entry.versions + 16, "  v1.20.03\t     ", 16);
    std::memcpy(p.entry.versions + 32, "b041            ", 16);
    p.entry.versionCount = 3;
    // 70,300 bytes are 17 chunks of 4096 and a rest of 668, so the vendor path also has to send a
    // short last chunk.
    p.image = sim::Kind13FirmwareImage(newText, 70000 + 300);
    return p;
  }
  std::wstring Write(const Package& p) const {
    PackageBuilder b;
    b.AddEntry() = p.entry;
    // With an empty image the entry is written without one, which the failure test uses.
    if (!p.image.empty()) b.AddImage(0, 0, p.image);
    const std::vector<uint8_t> file = b.File(maker::kPackageKey);
    const std::wstring path = ExeDir() + L"update.pkg";
    WriteBytes(path, std::string(file.begin(), file.end()));
    return path;
  }
  platform::UniqueHandle Open(int number) {
    platform::UniqueHandle disk(platform::OpenDevice(
        (L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_TRUE(disk.Valid());
    return disk;
  }
  // Probes the disk as the enumeration does, then runs the probe's object's update.
  uint8_t Update(int number, uint8_t mode, const std::wstring& package, bool probe = true) {
    platform::UniqueHandle disk = Open(number);
    // Without the probe, the object is used directly. The failure rows need this, because a page
    // without a text would already be refused by the probe.
    if (!probe) {
      CPrivateCMD2759 command;
      progress_ = {};
      return command.UpdateFw(MakeDeviceRef(disk.Get(), MakePortType(mode, 13)), package.c_str(),
                              "R1300000", &progress_, number);
    }
    DiskRecord record{};
    record.driveNumber = number;
    record.accessMode = mode;
    DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(mode));
    EXPECT_EQ(ProbeCommandSet(record, dev), 1);
    EXPECT_EQ(record.controllerKind, 13);
    EXPECT_NE(dynamic_cast<CPrivateCMD2759*>(record.command), nullptr);
    progress_ = {};
    // A value no row expects, so a probe that leaves no command object cannot pass as a successful
    // update.
    uint8_t result = 0xEE;
    if (record.command)
      result = record.command->UpdateFw(MakeDeviceRef(disk.Get(), MakePortType(mode, 13)),
                                        package.c_str(), "R1300000", &progress_, number);
    // The probe hands the command object over through the record, and it has to be released here.
    delete record.command;
    return result;
  }

  int adapter_ = -1;
  std::vector<std::shared_ptr<sim::NvmeController>> nvmes_;
  std::vector<std::shared_ptr<sim::Kind13Drive>> drives_;
  RecordedProgress progress_;
};

// The probe refuses a drive whose page holds neither tag, and one in an access mode the kind is
// never reached in.
TEST_F(Kind13, ProbeRefusesWithoutAnInformationText) {
  AddDrive(0, MODE_NVME, "no tag in this text");
  platform::UniqueHandle disk = Open(0);
  DiskRecord record{};
  DeviceRef dev = MakeDeviceRef(disk.Get(), MakePortType(MODE_NVME));
  EXPECT_EQ(ProbeCommandSet(record, dev), 0);
  CPrivateCMD2759 command;
  EXPECT_FALSE(command.IsRightDevice(MakeDeviceRef(disk.Get(), MakePortType(MODE_SAT)), record));
}

// Each path ends with the drive running the package's image and reporting its text: the NVMe
// download with the immediate commit gives 255, the vendor chunks behind Intel RST give 0.
TEST_F(Kind13, EachPathLeavesTheNewImage) {
  struct Row {
    const char* name;
    uint8_t mode;
    const char* text;
    const char* newText;
    const char* model;
    uint8_t code;
  } rows[] = {
      {"controller text, NVMe", MODE_NVME, kText, kNewText, "RV2759", 255},
      {"controller text, Intel RST", MODE_RST, kText, kNewText, "RV2759", 0},
      {"maker text, NVMe", MODE_NVME, kMakerText, "MKSSD 2759 cfg  B050 K9FW_MKS", "JB2759", 255},
      {"maker text, Intel RST", MODE_RST, kMakerText, "MKSSD 2759 cfg  B050 K9FW_MKS", "jb2759", 0},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a drive of its own, since the one before already runs the new image.
    auto drive = AddDrive(number, row.mode, row.text);
    Package p = PackageFor(row.newText, row.model);
    EXPECT_EQ(Update(number, row.mode, Write(p)), row.code);
    EXPECT_EQ(drive->InfoText(), row.newText);
    EXPECT_EQ(drive->imagesTaken, 1);
    // The drive may hold padding after the image, so only the image's own length is compared.
    ASSERT_GE(drive->runningImage.size(), p.image.size());
    EXPECT_TRUE(std::equal(p.image.begin(), p.image.end(), drive->runningImage.begin()));
    EXPECT_EQ(progress_.values, (std::vector<int>{10, 40, 80, 100}));
    ++number;
  }
  EXPECT_EQ(LoggedLines().find("Error"), std::string::npos) << LoggedLines();
}

// The chunks: 4096 bytes each, the last padded to whole sectors (its sector count, word count
// and offset as sent), so that an image of a few bytes still has a data phase.
TEST_F(Kind13, ChunksCoverTheImageInWholeSectors) {
  struct Row {
    uint32_t length;
    // For 4796 bytes the second chunk holds 700, which takes 2 sectors: 1024 bytes or 256 words,
    // sent as 255, at word offset 4096 / 4 = 1024. The 8192-byte row shows that an exact multiple
    // gets no empty chunk at the end.
    std::vector<std::array<uint32_t, 3>> chunks;  // sectors, words - 1, word offset
  } rows[] = {
      {4096 + 700, {{8, 1023, 0}, {2, 255, 1024}}},
      {3, {{1, 127, 0}}},
      {8192, {{8, 1023, 0}, {8, 1023, 1024}}},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    auto drive = AddDrive(number, MODE_RST);
    std::vector<uint8_t> image(row.length);
    // Starting at 1 keeps the 3-byte image free of zeros, so its data cannot be mistaken for
    // padding.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i + 1);
    platform::UniqueHandle disk = Open(number);
    ASSERT_EQ(CPrivateCMD2759::WriteCodeChunks(
                  MakeDeviceRef(disk.Get(), MakePortType(MODE_RST, 13)), image.data(), row.length),
              1);
    std::vector<std::array<uint32_t, 3>> sent;
    // Keeps only the chunk requests, subcode 0x44. The word count and offset lie big-endian in the
    // request sector, at bytes 3 and 7.
    for (const sim::VendorSectorRequest& r : drive->sectors->requests)
      if (r.subcode == 0x44)
        sent.push_back({r.dataSectors, sim::GetBe32(&r.sector[3]), sim::GetBe32(&r.sector[7])});
    EXPECT_EQ(sent, row.chunks);
    drive->Sync();
    ASSERT_GE(drive->chunked.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), drive->chunked.begin()));
    // The rest of the last sector has to go out as zeros, not as whatever lay behind the image in
    // memory.
    for (size_t i = image.size(); i < drive->chunked.size(); ++i) EXPECT_EQ(drive->chunked[i], 0);
    ++number;
  }
}

// Selects what lies at the package path: the package as built, or 4096 bytes of 'x' written over
// it.
enum PackageFile { kWritten, kGarbage };

// Each failure: its code and line; the drive keeps its text. A commit the system answers with
// 197127 is taken for the next reset: 0, and no error line.
TEST_F(Kind13, EachFailureEndsWithItsCode) {
  struct Row {
    const char* name;
    uint8_t mode;
    // Runs after the drive and the package are set up but before the package is written, so a
    // change to the package reaches the file.
    std::function<void(sim::Kind13Drive&, sim::Machine&, Package&)> inject;
    uint8_t code;
    const char* line;  // null: no error line at all
    int file = kWritten;
  };
  const Row rows[] = {
      {"package not a package", MODE_NVME, [](auto&, auto&, auto&) {}, 1,
       "Error:1 Read Update file error.\n", kGarbage},
      {"page without a text", MODE_NVME,
       [](sim::Kind13Drive& d, auto&, auto&) { d.SetInfoText(""); }, 6,
       "Error:6 Read fw info error.\n"},
      {"text too long for the update", MODE_NVME,
       [](sim::Kind13Drive& d, auto&, auto&) { d.SetInfoText(kText + std::string(100, 'x')); }, 6,
       "Error:6 Read fw info error.\n"},
      {"no entry fits the version", MODE_NVME,
       [](auto&, auto&, Package& p) { p.entry.versions[16 + 9] = '4'; }, 8,
       "Error: 8 update file can not update current fw(Current fname=JB9FW_01 ver=V1.20.03,"
       "fwRever=R1300000).\n"},
      {"entry of another model", MODE_NVME,
       [](auto&, auto&, Package& p) { std::memcpy(p.entry.modelCode, "RV2758", 6); }, 8,
       "update file can not update current fw"},
      {"entry without an image", MODE_RST, [](auto&, auto&, Package& p) { p.image.clear(); }, 8,
       "update file can not update current fw"},
      {"image without its tag", MODE_NVME,
       [](auto&, auto&, Package& p) { std::memset(&p.image[4512], 0, 80); }, 1,
       "Error:0 fw information flag error.\n"},
      {"commit refused", MODE_NVME,
       [](auto&, sim::Machine& m, auto&) {
         sim::Fault f;
         // Limited to the activate request, so the download before it succeeds and the failure
         // belongs to the commit. ERROR_IO_DEVICE is the 1117 in the expected line.
         f.onlyKind = sim::RequestKind::StorageFirmwareActivate;
         f.error = ERROR_IO_DEVICE;
         m.AddFault(f);
       },
       5, "Error:Fw Commit error, errcode:1117.\n"},
      {"commit for the next reset", MODE_NVME,
       [](auto&, sim::Machine& m, auto&) {
         sim::Fault f;
         f.onlyKind = sim::RequestKind::StorageFirmwareActivate;
         f.error = 197127;
         m.AddFault(f);
       },
       0, nullptr},
      {"vendor chunk refused", MODE_RST,
       [](sim::Kind13Drive& d, auto&, auto&) { d.sectors->refusedAddress = 0x44; }, 5,
       "Error:VC download code error, .\n"},
      // Last: the refusal stays for the requests after it.
      {"download refused", MODE_NVME,
       [](auto&, sim::Machine& m, auto&) {
         sim::Fault f;
         f.onlyKind = sim::RequestKind::StorageFirmwareDownload;
         // The count is high enough that repeated download requests within one update are refused
         // as well.
         f.times = 100;
         m.AddFault(f);
       },
       5, "Error:download code error, "},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto drive = AddDrive(number, row.mode);
    Package p = PackageFor();
    row.inject(*drive, *io_, p);
    // The log grows over all rows, so its length is noted here and only what this row adds is
    // searched. Otherwise an earlier row's error line could satisfy this one.
    const std::string before = LoggedLines();
    OpenRunLog();
    std::wstring path = Write(p);
    if (row.file == kGarbage) WriteBytes(path, std::string(4096, 'x'));
    EXPECT_EQ(Update(number, row.mode, path, false), row.code);
    const std::string log = LoggedLines().substr(before.size());
    if (row.line)
      EXPECT_NE(log.find(row.line), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    // Holds for the commit that waits for the next reset too: the update counts as done with code
    // 0, but the drive has not taken the image yet.
    EXPECT_EQ(drive->imagesTaken, 0);
    ++number;
  }
}

}  // namespace
