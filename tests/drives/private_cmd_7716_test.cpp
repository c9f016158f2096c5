// The command set of kinds 7, 8 and 9 on the simulated controller: the probe's device check and
// the firmware update by DOWNLOAD MICROCODE (entry choice, the image as the drive must take it,
// the D1 command, the reported revision), each failure with its code.
#include "drives/private_cmd_7716.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/key_settings.h"
#include "drivelib/port.h"
#include "drives/command_set_probe.h"
#include "drives/disk_records.h"
#include "drives/run_log.h"
#include "platform/unique_handle.h"
#include "sim/byte_order.h"
#include "sim/loader_drive.h"
#include "tests/drives/drive_services_fixture.h"
#include "tests/drives/loader_firmware.h"
#include "tests/drives/maker_drives.h"
#include "tests/drives/package_builder.h"

namespace {

using loaderfw::EntryFor;
using loaderfw::ImageFor;
using loaderfw::KindCase;
using loaderfw::kKeys;
using loaderfw::kKinds;
using loaderfw::kNewRevision;
using loaderfw::Prepared;

class Update7716 : public DriveServicesTest {
 public:  // the case tables arrange the drive through the fixture
  std::shared_ptr<sim::SataDrive> drive;
  std::shared_ptr<sim::LoaderDrive> controller;
  RecordedProgress progress;

  void SetUp() override {
    DriveServicesTest::SetUp();
    UseDeviceKeysText(kKeys);
    OpenRunLog();
  }
  void TearDown() override {
    UseDeviceKeysText(nullptr);
    DriveServicesTest::TearDown();
  }

 public:
  void AddDrive(const KindCase& k, int number = 0) {
    drive = io_->AddSataDisk(number);
    controller = sim::LoaderDrive::Attach(drive, k.kind);
    drive->identify[238] = k.d1 ? 0x8000 : 0;
  }
  std::wstring WritePackage(const std::vector<FwPackageEntry>& entries,
                            const std::vector<std::vector<uint8_t>>& images) {
    PackageBuilder b;
    for (size_t i = 0; i < entries.size(); ++i) {
      b.AddEntry() = entries[i];
      if (i < images.size() && !images[i].empty()) b.AddImage(i, 0, images[i]);
    }
    const std::vector<uint8_t> file = b.File(maker::kPackageKey);
    const std::wstring path = ExeDir() + L"update.pkg";
    WriteBytes(path, std::string(file.begin(), file.end()));
    return path;
  }
  DeviceRef Ref(platform::UniqueHandle& disk, uint8_t kind, int number = 0) {
    disk.Reset(platform::OpenDevice((L"\\\\.\\PhysicalDrive" + std::to_wstring(number)).c_str(),
                                    GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_TRUE(disk.Valid());
    return MakeDeviceRef(disk.Get(), MakePortType(MODE_SAT, kind));
  }
  uint8_t Update(uint8_t kind, const std::wstring& package) {
    platform::UniqueHandle disk;
    CPrivateCMD7716 command;
    progress = {};
    return command.UpdateFw(Ref(disk, kind), package.c_str(), "R0000001", &progress, 0);
  }
  // The run log's text, all of it.
  std::string Logged() {
    CloseRunLog();
    std::string all;
    for (const std::wstring& name : Names(LogDir(), L"*.log")) all += ReadText(LogDir() + name);
    return all;
  }
  // The D1 command as the drive must get it: one zero sector, LBA 0.
  bool D1Sent() const {
    for (const sim::VendorCommand& c : drive->vendorCommands) {
      if (c.command != 0xFD || (c.features & 0xFF) != 0xD1) continue;
      EXPECT_EQ(c.data, std::vector<uint8_t>(512, 0));
      EXPECT_EQ(c.lba, 0u);
      return true;
    }
    return false;
  }
  std::string Revision() const {
    std::string r;
    for (int w = 23; w < 27; ++w) {
      r += static_cast<char>(drive->identify[w] >> 8);
      r += static_cast<char>(drive->identify[w] & 0xFF);
    }
    return r;
  }
};

// Each kind takes the image it fits: after a power cycle the drive runs it (checksum right, the
// kind-7 region unscrambled to the package's bytes), reports its version, name and revision;
// the result says whether the drive takes D1 (255) or needs a power cycle (0).
TEST_F(Update7716, EachKindTakesThePreparedImage) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    AddDrive(k);
    const std::vector<uint8_t> image = ImageFor(k);
    EXPECT_EQ(Update(k.kind, WritePackage({EntryFor(k)}, {image})), k.d1 ? 255 : 0);
    EXPECT_EQ(D1Sent(), k.d1);
    // The revision set reports at once; the image runs after the power cycle.
    EXPECT_EQ(Revision(), "V1.0    ");
    ASSERT_TRUE(controller->PowerCycle());
    const std::vector<uint8_t> want = Prepared(image);
    ASSERT_EQ(controller->heldImage.size(), want.size());
    // The checksum byte of a kind-7 image is the sum of the scrambled bytes; the drive took it.
    const size_t compared = k.kind == 7 ? want.size() - 1 : want.size();
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<ptrdiff_t>(compared),
                           controller->heldImage.begin()));
    EXPECT_EQ(Revision(), std::string("V1.0\0\0\0\0", 8));
    const std::vector<uint8_t> info = controller->FirmwareInformation();
    const size_t at = k.kind == 8 ? 4816 : 5392;
    EXPECT_TRUE(std::equal(info.begin(), info.end(), image.begin() + static_cast<ptrdiff_t>(at)));
    // The device information carries the revision with blanks for the NUL bytes.
    EXPECT_EQ(std::string(controller->sectors->deviceInfo.begin() + 20,
                          controller->sectors->deviceInfo.begin() + 28),
              "1V0.    ");
    EXPECT_EQ(progress.values.back(), 100);
  }
}

// The pieces: at most 8 sectors a call with its offset, the last sector of an image that is
// not a multiple of 512 zero-padded, progress below 90 after each call.
TEST_F(Update7716, MicrocodeGoesInPiecesOfEightSectors) {
  AddDrive(kKinds[1]);
  struct Case {
    uint32_t length;
    std::vector<std::pair<uint16_t, uint32_t>> calls;  // blocks, offset
    std::vector<int> progress;
  };
  const Case cases[] = {
      {4097, {{8, 0}, {1, 8}}, {88}},
      {4096, {{8, 0}}, {}},
      {512 * 17, {{8, 0}, {8, 8}, {1, 16}}, {47}},
      {0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    drive->microcodeCommands.clear();
    drive->microcodeImage.clear();
    std::vector<uint8_t> image(c.length);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i + 1);
    platform::UniqueHandle disk;
    progress = {};
    EXPECT_EQ(CPrivateCMD7716::DownloadMicroCode(c.length, Ref(disk, 8), image.data(), &progress),
              1);
    ASSERT_EQ(drive->microcodeCommands.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(drive->microcodeCommands[i].mode, 3);
      EXPECT_EQ(drive->microcodeCommands[i].blocks, c.calls[i].first);
      EXPECT_EQ(drive->microcodeCommands[i].offsetBlocks, c.calls[i].second);
    }
    EXPECT_EQ(progress.values, c.progress);
    ASSERT_EQ(drive->microcodeImage.size(), (c.length + 511) / 512 * 512);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), drive->microcodeImage.begin()));
    for (size_t i = c.length; i < drive->microcodeImage.size(); ++i)
      ASSERT_EQ(drive->microcodeImage[i], 0) << i;
  }
}

// A length whose sector count the 16-bit count cannot hold (at 32 MiB it would wrap to 0 and
// "succeed" at once) is refused with nothing sent.
TEST_F(Update7716, MicrocodeOverTheSectorCountIsRefused) {
  AddDrive(kKinds[1]);
  const std::vector<uint8_t> image(32u << 20, 0x11);
  for (uint32_t length : {65535u * 512 + 1, 32u << 20}) {
    SCOPED_TRACE(length);
    platform::UniqueHandle disk;
    EXPECT_EQ(CPrivateCMD7716::DownloadMicroCode(length, Ref(disk, 8), image.data(), nullptr), 0);
    EXPECT_TRUE(drive->microcodeCommands.empty());
  }
}

// A failing call logs which of the two messages fits: more than 8 sectors left, or the last.
TEST_F(Update7716, FailedPieceNamesFirstOrLastRun) {
  struct Case {
    uint32_t skip;
    const char* line;
  };
  const Case cases[] = {
      {0, "FAILED(VC_STD_DownloadMicroCode), dwBufferOffset = 0\r\n"},
      {1, "FAILED(LAST_RUN(VC_STD_DownloadMicroCode)[0]), dwBufferOffset = 4096\r\n"},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    AddDrive(kKinds[1], number);
    OpenRunLog();
    controller->Refuse(0x92, c.skip);
    std::vector<uint8_t> image(512 * 9, 0x11);
    platform::UniqueHandle disk;
    EXPECT_EQ(
        CPrivateCMD7716::DownloadMicroCode(512 * 9, Ref(disk, 8, number++), image.data(), nullptr),
        0);
    EXPECT_NE(Logged().find(c.line), std::string::npos) << c.line;
  }
}

// The entry choice: the first fitting entry wins; versions compare without blanks, tabs and
// case; a drive with an empty name fits nothing.
TEST_F(Update7716, EntryChoice) {
  const KindCase& k = kKinds[2];
  AddDrive(k);
  FwPackageEntry wrongModel = EntryFor(k);
  std::memcpy(wrongModel.modelCode, "RV7716", 6);
  FwPackageEntry blanks = EntryFor(k);
  std::memset(blanks.versions, 0, sizeof blanks.versions);
  std::memcpy(blanks.versions, " sim9.0\t", 8);
  controller->SetFirmwareInformation("RV2731_SIM9.0_SIMFW9A9");
  FwPackageEntry second = EntryFor(k);
  second.revisionToSet[0] = 'X';
  std::vector<uint8_t> image = ImageFor(k);
  EXPECT_EQ(Update(9, WritePackage({wrongModel, blanks, second}, {image, image, image})), 0);
  ASSERT_TRUE(controller->PowerCycle());
  EXPECT_EQ(Revision().substr(0, 4), "V1.0");  // the second entry's, not the third's

  // Kind 8 whose name bytes are zero has no name: nothing fits.
  AddDrive(kKinds[1], 1);
  std::vector<uint8_t> block = controller->FirmwareInformation();
  std::fill(block.begin() + 53, block.begin() + 61, 0);
  controller->SetFirmwareInformation(std::string(block.begin(), block.begin() + 53));
  platform::UniqueHandle disk;
  CPrivateCMD7716 command;
  EXPECT_EQ(command.UpdateFw(Ref(disk, 8, 1),
                             WritePackage({EntryFor(kKinds[1])}, {ImageFor(kKinds[1])}).c_str(),
                             "R0000001", nullptr, 1),
            8);
}

// Every failure gives its code; those found in the package are found before anything is
// written to the drive (no D1, no microcode).
TEST_F(Update7716, FailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    uint8_t kind;
    uint8_t result;
    bool sendsNothing;
    const char* logLine;
    void (*arrange)(Update7716& t, FwPackageEntry& e, std::vector<uint8_t>& image);
  };
  const Case cases[] = {
      {"identify refused", 7, 6, true, "Error:0 Read IDD information error.\n",
       [](Update7716& t, FwPackageEntry&, std::vector<uint8_t>&) { t.controller->Refuse(0xEC); }},
      {"firmware information unread", 7, 6, true, "Error:0 Read fw information error.\n",
       [](Update7716& t, FwPackageEntry&, std::vector<uint8_t>&) { t.controller->Refuse(0x86); }},
      {"firmware information flag", 9, 6, true, "Error:0 fw information flag error.\n",
       [](Update7716& t, FwPackageEntry&, std::vector<uint8_t>&) {
         t.controller->SetFirmwareInformation("RV7716_SIM9.0.9_SIMFW9A9");
       }},
      {"no entry fits", 7, 8, true,
       "Error: 8 update file can not update current fw(Current fname=SIMFW7A7 "
       "ver=SIM1.0.7,fwRever=R0000001).\n",
       [](Update7716&, FwPackageEntry& e, std::vector<uint8_t>&) { e.versionCount = 1; }},
      {"image block of another model", 7, 1, true, "Error:0 fw information flag error.\n",
       [](Update7716&, FwPackageEntry&, std::vector<uint8_t>& image) {
         std::memcpy(&image[5392], "RV2731", 6);
       }},
      {"image block of another name", 8, 1, true, "Error:0 fw code information flag error.\n",
       [](Update7716&, FwPackageEntry&, std::vector<uint8_t>& image) { image[4816 + 60] = 'Z'; }},
      {"RV7716 image under 130 KiB", 7, 1, true, "fw image length error",
       [](Update7716&, FwPackageEntry&, std::vector<uint8_t>& image) {
         image.resize(128 * 1024 + 2047);
       }},
      {"image shorter than its block", 9, 1, true, "fw image length error",
       [](Update7716&, FwPackageEntry&, std::vector<uint8_t>& image) { image.resize(5400); }},
      {"scrambling settings missing", 7, 1, true, "RV7716SeedAt",
       [](Update7716&, FwPackageEntry&, std::vector<uint8_t>&) {
         UseDeviceKeysText(
             "RV7716 = 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n"
             "PackageDes = 13 34 57 79 9B BC DF F1\n");
       }},
      {"D1 refused", 7, 9, false, "Error:Send D1 cmd error.\n",
       [](Update7716& t, FwPackageEntry&, std::vector<uint8_t>&) { t.controller->Refuse(0xFD); }},
      {"microcode refused", 9, 5, false, "Error:Update code 0 error.\n",
       [](Update7716& t, FwPackageEntry&, std::vector<uint8_t>&) { t.controller->Refuse(0x92); }},
      {"device information refused", 9, 9, false, "VC_SYS_SetDeviceInfo error, errcode=",
       [](Update7716& t, FwPackageEntry&, std::vector<uint8_t>&) {
         t.controller->Refuse(0x88, 1);
       }},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDeviceKeysText(kKeys);
    const KindCase* k = nullptr;
    for (const KindCase& row : kKinds)
      if (row.kind == c.kind) k = &row;
    AddDrive(*k, number);
    FwPackageEntry entry = EntryFor(*k);
    std::vector<uint8_t> image = ImageFor(*k);
    c.arrange(*this, entry, image);
    const std::wstring package = WritePackage({entry}, {image});
    platform::UniqueHandle disk;
    CPrivateCMD7716 command;
    EXPECT_EQ(
        command.UpdateFw(Ref(disk, c.kind, number), package.c_str(), "R0000001", nullptr, number),
        c.result);
    ++number;
    EXPECT_NE(Logged().find(c.logLine), std::string::npos) << c.logLine;
    OpenRunLog();
    if (c.sendsNothing) {
      EXPECT_FALSE(D1Sent());
      EXPECT_TRUE(drive->microcodeCommands.empty());
      EXPECT_EQ(controller->sectors->deviceInfoWrites, 0);
    }
  }
}

TEST_F(Update7716, PackageReaderResultsPassThrough) {
  AddDrive(kKinds[0]);
  EXPECT_EQ(Update(7, ExeDir() + L"missing.pkg"), 2);
  WriteBytes(ExeDir() + L"garbage.pkg", std::string(64, 'x'));
  EXPECT_EQ(Update(7, ExeDir() + L"garbage.pkg"), 1);
  EXPECT_TRUE(drive->microcodeCommands.empty());
}

// The scrambling pass on a region of zeros: word 0 becomes the seed, every other the mask.
TEST_F(Update7716, ScramblingPassOverZeros) {
  ScrambleSettings s;
  ASSERT_TRUE(GetScrambleSettings(&s, nullptr));
  std::vector<uint8_t> image(130 * 1024, 0);
  const uint32_t seed = 0x12345678;
  sim::PutLe32(&image[0x100], seed);
  ScrambleImage(image.data(), s);
  const uint32_t mask = (seed << 5) ^ (seed >> 3) ^ (seed << 11) ^ 0x5A17C3E9;
  EXPECT_EQ(sim::GetLe32(&image[128 * 1024]), seed);
  for (uint32_t i = 1; i < 512; ++i) ASSERT_EQ(sim::GetLe32(&image[128 * 1024 + 4 * i]), mask);

  // Settings that would put the seed in the revision stamp or past 128 KiB are refused.
  for (const char* at : {"00 00 10 8C", "00 00 10 90", "00 02 00 00", "00 00 01 01"}) {
    SCOPED_TRACE(at);
    UseDeviceKeysText((std::string("RV7716SeedAt = ") + at +
                       "\nRV7716Shifts = 05 03 0B\nRV7716Constant = 5A 17 C3 E9\n")
                          .c_str());
    std::string why;
    EXPECT_FALSE(GetScrambleSettings(&s, &why));
    EXPECT_FALSE(why.empty());
  }
}

// The probe gives kinds 7, 8 and 9 their kind, also a kind-7 drive that refuses the unlock;
// access modes this class does not speak are refused with nothing sent.
TEST_F(Update7716, ProbeGivesTheKind) {
  struct Case {
    uint8_t kind;
    bool refusesUnlock;
  };
  const Case cases[] = {{7, false}, {7, true}, {8, false}, {9, false}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(number);
    AddDrive(kKinds[c.kind - 7], number);
    controller->acceptsResponses = !c.refusesUnlock;
    platform::UniqueHandle disk;
    DeviceRef dev = Ref(disk, 0, number);
    DiskRecord record{};
    record.driveNumber = number;
    EXPECT_EQ(ProbeCommandSet(record, dev), 1);
    EXPECT_EQ(record.controllerKind, c.kind);
    ASSERT_NE(dynamic_cast<CPrivateCMD7716*>(record.command), nullptr);
    EXPECT_EQ(static_cast<CPrivateCMD7716*>(record.command)->Kind(), c.kind);
    EXPECT_EQ(controller->Unlocked(), c.kind != 8 && !c.refusesUnlock);
    delete record.command;
    ++number;
  }
  for (uint8_t mode : {2, 3, 4, 7, 8}) {
    AddDrive(kKinds[0], number);
    platform::UniqueHandle disk;
    DeviceRef dev = Ref(disk, 0, number);
    dev.portType = MakePortType(mode);
    DiskRecord record{};
    CPrivateCMD7716 command;
    const size_t before = drive->vendorCommands.size();
    EXPECT_EQ(command.IsRightDevice(dev, record), 0);
    EXPECT_EQ(controller->enables, 0);
    EXPECT_EQ(drive->vendorCommands.size(), before);
    ++number;
  }
}

TEST_F(Update7716, ErrorTextAndRecoveryNotBuilt) {
  CPrivateCMD7716 command;
  EXPECT_EQ(command.GetErrorText(), L"UnKnow Err Type!");
  EXPECT_EQ(command.GetErrorText(), L"UnKnow Err Type!");
  DiskRecord a{}, b{};
  CPrivateCMD7716 recovery(1);
  EXPECT_EQ(recovery.DataRecover(L"", L"", a, b, 1, nullptr), 0);
  EXPECT_NE(recovery.GetErrorText(), L"UnKnow Err Type!");
  EXPECT_FALSE(recovery.GetErrorText().empty());
}

}  // namespace
