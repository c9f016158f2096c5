#include "drivelib/loader_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/recovery_reads.h"
#include "loader_drive_fixture.h"
#include "sim/byte_order.h"
#include "sim/tea.h"

namespace {

constexpr uint8_t kSetFeatures = 0xEF, kIdentify = 0xEC;
constexpr uint8_t kSectorWrite = 0x88, kSectorRead = 0x86;

using State = sim::ControllerState;

// ---- classification ----

struct DetectCase {
  const char* name;
  uint8_t kind;                                 // the simulated drive's kind
  std::function<void(LoaderDriveTest&)> setUp;  // what differs from the plain drive
  int result;
  uint8_t classified;             // the kind in the reference afterwards
  std::vector<uint8_t> subcodes;  // the vendor command sectors sent
};

class DetectControllerKindTest : public LoaderDriveTest,
                                 public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectControllerKindTest, ClassifiesByStateAndWord236) {
  const DetectCase& c = GetParam();
  UseKind(c.kind);
  if (c.setUp) c.setUp(*this);
  machine->ClearJournal();
  ref.portType = MakePortType(MODE_SAT, 0x55);  // a kind left from before must not stay
  const int result = DetectControllerKind(&ref);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(ControllerKindOf(ref.portType), c.result == kDetectClassified ? c.classified : 0x55);
  EXPECT_EQ(AccessModeOf(ref.portType), MODE_SAT);
  EXPECT_EQ(Subcodes(), c.subcodes);
  if (c.result == kDetectLoaderState || c.result == kDetectGdpState) {
    // Recognised from IDENTIFY alone: no enable, no vendor command.
    EXPECT_EQ(CommandOpcodes(), std::vector<uint8_t>{kIdentify});
  }
}

void InLoaderState(LoaderDriveTest& t) { t.controller->state = State::Loader; }

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectControllerKindTest,
    ::testing::Values(
        DetectCase{"LoaderState", 7, InLoaderState, kDetectLoaderState, 0, {}},
        DetectCase{"GdpStateWithMoreText",
                   9,
                   [](LoaderDriveTest& t) {
                     t.controller->state = State::Gdp;
                     t.controller->gdpModel = "Maxiotek GDP 2.0 BOOT";
                   },
                   kDetectGdpState,
                   0,
                   {}},
        DetectCase{"GdpTextNotAtTheStart",
                   7,
                   [](LoaderDriveTest& t) { t.drive->SetModel("X Maxiotek GDP"); },
                   kDetectClassified,
                   7,
                   {0x51}},
        DetectCase{"Kind7ByInformationSector", 7, nullptr, kDetectClassified, 7, {0x51}},
        DetectCase{"Kind9ByInformationSector", 9, nullptr, kDetectClassified, 9, {0x51}},
        DetectCase{"LowerCaseModelCodeIsKind7",
                   7,
                   [](LoaderDriveTest& t) { std::memcpy(t.controller->info.data(), "rv7716", 6); },
                   kDetectClassified,
                   7,
                   {0x51}},
        DetectCase{"Word236Is2",
                   8,
                   [](LoaderDriveTest& t) { t.drive->identify[236] = 0x0002; },
                   kDetectNone,
                   0,
                   {0x51}},  // kind 8 has no model code in its sector
        DetectCase{"Word236Is4ByMemoryRead",
                   7,
                   [](LoaderDriveTest& t) { t.drive->identify[236] = 0x0004; },
                   kDetectClassified,
                   8,
                   {0x86}},
        DetectCase{"Kind8ByMemoryRead", 8, nullptr, kDetectClassified, 8, {0x86}},
        DetectCase{"UnknownModelCode",
                   7,
                   [](LoaderDriveTest& t) { std::memcpy(t.controller->info.data(), "RV3481", 6); },
                   kDetectNone,
                   0,
                   {0x51}},
        DetectCase{"EnableRefused",
                   7,
                   [](LoaderDriveTest& t) { t.FailAta(kSetFeatures, 0, 100); },
                   kDetectNone,
                   0,
                   {}},
        DetectCase{"IdentifyFails",
                   7,
                   [](LoaderDriveTest& t) { t.FailAta(kIdentify, 0, 100); },
                   kDetectNone,
                   0,
                   {}},
        DetectCase{"MemoryReadRefused",
                   8,
                   [](LoaderDriveTest& t) { t.controller->sectors->refusedAddress = 0x86; },
                   kDetectNone,
                   0,
                   {0x86}},
        DetectCase{"WrongModelKey",
                   7,
                   [](LoaderDriveTest& t) { t.controller->modelKey[0] ^= 1; },
                   kDetectNone,
                   0,
                   {0x51}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderDriveTest, DetectReadsFourSectorsOfArea0AtAddress0) {
  UseKind(8);
  machine->ClearJournal();
  ASSERT_EQ(DetectControllerKind(&ref), kDetectClassified);
  ASSERT_EQ(controller->sectors->requests.size(), 1u);
  const sim::VendorSectorRequest& r = controller->sectors->requests[0];
  EXPECT_EQ(r.sector[3], 0);                  // area 0
  EXPECT_EQ(sim::GetBe32(&r.sector[4]), 0u);  // address 0
  EXPECT_EQ(r.dataSectors, 4u);
  // The enable came before the first vendor command.
  EXPECT_EQ(CommandOpcodes(),
            (std::vector<uint8_t>{kIdentify, kSetFeatures, kSectorWrite, kSectorRead}));
}

// ---- the information sector ----

TEST_F(LoaderDriveTest, ReadVendorInfoSataDeciphersBytes0To63IntoTheBuffer) {
  std::vector<uint8_t> buffer(512, 0xEE);
  ASSERT_EQ(ReadVendorInfoSata(&ref, buffer.data(), 1, buffer.size()), kVendorInfoKnownModel);
  EXPECT_EQ(buffer, std::vector<uint8_t>(controller->info.begin(), controller->info.end()));
  // What travelled was enciphered.
  const sim::VendorSectorRequest& r = controller->sectors->requests.back();
  EXPECT_EQ(r.subcode, 0x51);
  EXPECT_NE(std::vector<uint8_t>(r.dataIn.begin(), r.dataIn.begin() + 64),
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + 64));
  EXPECT_EQ(controller->enables, 1);
}

TEST_F(LoaderDriveTest, ReadVendorInfoSataNeverWritesPastTheBuffer) {
  // Two sectors asked for a 512-byte buffer: the drive answers both, the caller gets one.
  std::vector<uint8_t> memory(1024, 0xEE);
  ASSERT_EQ(ReadVendorInfoSata(&ref, memory.data(), 2, 512), kVendorInfoKnownModel);
  EXPECT_EQ(controller->sectors->requests.back().dataSectors, 2u);
  EXPECT_TRUE(std::all_of(memory.begin() + 512, memory.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + 6),
            (std::vector<uint8_t>{'R', 'V', '7', '7', '1', '6'}));
}

TEST_F(LoaderDriveTest, ReadVendorInfoSataRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    size_t bufferBytes;
    uint32_t count;
    bool sends;  // whether anything reaches the drive
  };
  const Case cases[] = {
      {"buffer under a sector", [] {}, 511, 1, false},
      {"count past the count byte", [] {}, 512, 0x10000, false},
      {"no model key", [] { UseDeviceKeysText("RV2731 = 00112233445566778899AABBCCDDEEFF\n"); },
       512, 1, false},
      {"model key of another length", [] { UseDeviceKeysText("RV7716 = 0011\n"); }, 512, 1, false},
      {"enable refused", [this] { FailAta(kSetFeatures, 0, 100); }, 512, 1, true},
      {"0x51 refused", [this] { controller->sectors->refusedAddress = 0x51; }, 512, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseKind(7);
    UseDeviceKeysText(kTestModelKeys);
    c.setUp();
    machine->ClearJournal();
    std::vector<uint8_t> buffer(512, 0xEE);
    EXPECT_EQ(ReadVendorInfoSata(&ref, buffer.data(), c.count, c.bufferBytes), kVendorInfoFailed);
    EXPECT_EQ(!AtaCommands().empty(), c.sends);
  }
}

TEST_F(LoaderDriveTest, IdentifyDevKeepsToItsSector) {
  std::vector<uint8_t> memory(1024, 0xEE);
  ASSERT_TRUE(IdentifyDev(&ref, memory.data(), 1));
  const std::array<uint8_t, 512> page = drive->IdentifyBytes();
  EXPECT_TRUE(std::equal(page.begin(), page.end(), memory.begin()));
  // Two sectors asked for: the drive refuses the count and nothing lands past the sector.
  std::fill(memory.begin(), memory.end(), 0xEE);
  EXPECT_FALSE(IdentifyDev(&ref, memory.data(), 2));
  EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t b) { return b == 0xEE; }));
  // A count no command carries is refused before anything is sent.
  machine->ClearJournal();
  EXPECT_FALSE(IdentifyDev(&ref, memory.data(), 0xFFFFFFFF));
  EXPECT_TRUE(AtaCommands().empty());
}

TEST(SwapAtaString, SwapsEveryWordAndLeavesAnOddByte) {
  char text[] = "eGenir";
  SwapAtaString(text, 6);
  EXPECT_STREQ(text, "Generi");
  char odd[] = "baX";
  SwapAtaString(odd, 3);
  EXPECT_STREQ(odd, "abX");
}

// ---- the unlock ----

TEST_F(LoaderDriveTest, AuthorizeDevResults) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::function<void()> setUp;
    int result;
    std::vector<uint8_t> subcodes;
  };
  const Case cases[] = {
      {"unlocked", 7, [] {}, kAuthorizeUnlocked, {0x51, 0x52, 0x51}},
      {"kind 9 unlocked", 9, [] {}, kAuthorizeUnlocked, {0x51, 0x52, 0x51}},
      {"refused: 2 at byte 144",
       7,
       [this] { controller->acceptsResponses = false; },
       kAuthorizeRefused,
       {0x51, 0x52, 0x51}},
      {"response write refused",
       7,
       [this] { controller->sectors->refusedAddress = 0x52; },
       kAuthorizeTransportFailed,
       {0x51, 0x52}},
      {"information read refused",
       7,
       [this] { controller->sectors->refusedAddress = 0x51; },
       kAuthorizeTransportFailed,
       {0x51}},
      {"re-read refused",
       7,
       [this] { FailAta(kSectorRead, 1, 100); },
       kAuthorizeTransportFailed,
       {0x51, 0x52, 0x51}},
      {"kind 8: no model code", 8, [] {}, kAuthorizeTransportFailed, {0x51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseKind(c.kind);
    machine->ClearFaults();
    c.setUp();
    EXPECT_EQ(AuthorizeDev(&ref), c.result);
    EXPECT_EQ(Subcodes(), c.subcodes);
  }
}

TEST_F(LoaderDriveTest, AuthorizeDevSendsTheEncipheredChallengeInAZeroSector) {
  ASSERT_EQ(AuthorizeDev(&ref), kAuthorizeUnlocked);
  ASSERT_EQ(controller->responses.size(), 1u);
  std::vector<uint8_t> expected(512, 0);
  std::copy_n(controller->info.begin() + 128, 16, expected.begin());
  sim::TeaEncipher(expected.data(), 16, controller->modelKey.data());
  EXPECT_EQ(controller->responses[0], expected);
  EXPECT_TRUE(controller->Unlocked());
}

// ---- moving between the states ----

struct EnterCase {
  const char* name;
  uint8_t mode;
  int pollsBeforeChange;
  bool result;
  std::vector<uint32_t> sleeps;
  int identifies;
  State state;  // afterwards
};

std::vector<uint32_t> Sleeps(std::vector<uint32_t> head, int polls) {
  for (int i = 0; i < polls; ++i) head.push_back(500);
  return head;
}

TEST_F(LoaderDriveTest, EnterModePollsAndWaitsOnTheClock) {
  const EnterCase cases[] = {
      {"mode 2: no polling", 2, 0, true, {300, 1000}, 0, State::Normal},
      {"mode 0: no polling", 0, 0, true, {300, 1000}, 0, State::Normal},
      {"mode 1, first poll hits", 1, 0, true, {300, 1000}, 1, State::Loader},
      {"mode 3 after 3 misses", 3, 3, true, Sleeps({300, 1000}, 3), 4, State::Loader},
      {"mode 1 after 9 misses", 1, 9, true, Sleeps({300, 1000}, 9), 10, State::Loader},
      {"mode 1 never", 1, 10, false, Sleeps({300, 1000}, 10), 10, State::Normal},
  };
  for (const EnterCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseKind(7);
    controller->pollsBeforeChange = c.pollsBeforeChange;
    machine->ClearJournal();
    const size_t before = machine->Sleeps().size();
    EXPECT_EQ(EnterMode(&ref, c.mode), c.result);
    EXPECT_EQ(WaitsSince(before), c.sleeps);
    const std::vector<uint8_t> opcodes = CommandOpcodes();
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), kIdentify), c.identifies);
    EXPECT_EQ(controller->state, c.state);
    ASSERT_EQ(controller->runModes, std::vector<uint8_t>{c.mode});
    EXPECT_EQ(controller->sectors->requests.at(0).sector[3], c.mode);
    // The enable before 0x83, and again once the loader answered: the state change lost it.
    const int enables = c.result && (c.mode == 1 || c.mode == 3) ? 2 : 1;
    EXPECT_EQ(controller->enables, enables);
    if (c.state == State::Loader) {
      EXPECT_TRUE(controller->vendorEnabled);
    }
  }
}

TEST_F(LoaderDriveTest, EnterModeStopsAtARefusal) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::vector<uint8_t> subcodes;
  };
  const Case cases[] = {
      {"enable refused", [this] { FailAta(kSetFeatures, 0, 100); }, {}},
      {"run mode refused", [this] { controller->sectors->refusedAddress = 0xFF; }, {}},
      {"enable after the change refused", [this] { FailAta(kSetFeatures, 1, 100); }, {0x83}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseKind(7);
    machine->ClearFaults();
    c.setUp();
    EXPECT_FALSE(EnterMode(&ref, 1));
    EXPECT_EQ(Subcodes(), c.subcodes);
  }
}

TEST_F(LoaderDriveTest, LeaveLoaderModeFromEachState) {
  struct Case {
    const char* name;
    State from;
    bool sendsMode0;
  };
  const Case cases[] = {
      {"normal: IDENTIFY only", State::Normal, false},
      {"loader", State::Loader, true},
      {"GDP", State::Gdp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseKind(9);
    controller->state = c.from;
    controller->vendorEnabled = c.from != State::Normal;
    machine->ClearJournal();
    const size_t sleptBefore = machine->Sleeps().size();
    std::vector<uint8_t> identify(512, 0xEE);
    EXPECT_TRUE(LeaveLoaderMode(&ref, identify.data()));
    const std::array<uint8_t, 512> page = drive->IdentifyBytes();
    EXPECT_TRUE(std::equal(page.begin(), page.end(), identify.begin()));
    EXPECT_EQ(controller->state, State::Normal);
    const std::vector<uint32_t> slept = WaitsSince(sleptBefore);
    if (c.sendsMode0) {
      EXPECT_EQ(controller->runModes, std::vector<uint8_t>{0});
      EXPECT_EQ(slept, (std::vector<uint32_t>{300, 1000, 2000}));
      EXPECT_TRUE(controller->vendorEnabled);  // sent again once the drive answered
    } else {
      EXPECT_TRUE(controller->runModes.empty());
      EXPECT_TRUE(slept.empty());
      EXPECT_EQ(CommandOpcodes(), (std::vector<uint8_t>{kIdentify, kIdentify, kIdentify}));
    }
  }
}

TEST_F(LoaderDriveTest, LeaveLoaderModeGivesUpAfter11Identifies) {
  controller->state = State::Loader;
  controller->vendorEnabled = true;
  FailAta(kIdentify, 1, 1000);  // the drive answers the first IDENTIFY only
  std::vector<uint8_t> identify(512, 0);
  EXPECT_FALSE(LeaveLoaderMode(&ref, identify.data()));
  const std::vector<uint32_t> sleeps = machine->Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000u), 1);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1000u), 1 + 11);  // EnterMode's and 11 waits
}

// ---- the loader image ----

TEST_F(LoaderDriveTest, DownloadLoaderImageWritesEightPiecesAndJumps) {
  struct Case {
    const char* name;
    size_t imageBytes;
    State from;
  };
  const Case cases[] = {
      {"0x1000 bytes in the loader state", 0x1000, State::Loader},
      {"0x1000 bytes from normal operation", 0x1000, State::Normal},
      {"larger than program memory", 0x3C000 + 0x2000, State::Loader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseKind(7);
    controller->state = c.from;
    controller->vendorEnabled = c.from == State::Loader;
    const std::vector<uint8_t> image = sim::TestLoaderImage(sim::kDetectionLoader, c.imageBytes);
    const size_t sleptBefore = machine->Sleeps().size();
    ASSERT_TRUE(DownloadLoaderImage(&ref, image.data(), image.size()));

    std::vector<uint8_t> expected(0x3C000, 0x66);
    std::copy_n(image.begin(), std::min<size_t>(image.size(), expected.size()), expected.begin());
    EXPECT_EQ(controller->sectors->Memory(1, 0, 0x3C000 + 0x2000), [&] {
      std::vector<uint8_t> e = expected;
      e.resize(0x3C000 + 0x2000, 0);  // nothing past program memory
      return e;
    }());
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // address, sectors
    std::vector<uint8_t> subcodes;
    for (const sim::VendorSectorRequest& r : controller->sectors->requests) {
      if (r.subcode == 0x87) {
        EXPECT_EQ(r.sector[3], 1);  // program memory
        pieces.emplace_back(sim::GetBe32(&r.sector[4]), r.dataSectors);
      }
      if (r.subcode == 0x87 || r.subcode == 0x82) subcodes.push_back(r.subcode);
    }
    const std::vector<std::pair<uint32_t, uint32_t>> eight = {
        {0x00000, 64}, {0x08000, 64}, {0x10000, 64}, {0x18000, 64},
        {0x20000, 64}, {0x28000, 64}, {0x30000, 64}, {0x38000, 32}};
    EXPECT_EQ(pieces, eight);
    EXPECT_EQ(subcodes.back(), 0x82);
    // A second before the jump; from normal operation EnterMode's waits come first.
    EXPECT_EQ(WaitsSince(sleptBefore), c.from == State::Normal
                                           ? (std::vector<uint32_t>{300, 1000, 1000})
                                           : (std::vector<uint32_t>{1000}));
    EXPECT_EQ(controller->state, State::Running);
    EXPECT_EQ(controller->runningLoader, sim::kDetectionLoader);
    EXPECT_EQ(controller->runModes.size(), c.from == State::Normal ? 1u : 0u);
  }
}

TEST_F(LoaderDriveTest, DownloadLoaderImageStopsAtTheFirstFailedPiece) {
  controller->state = State::Loader;
  controller->vendorEnabled = true;
  // The third piece's request sector is the fifth vendor write.
  FailAta(kSectorWrite, 4, 100);
  const std::vector<uint8_t> image = sim::TestLoaderImage("Recovery", 0x1000);
  EXPECT_FALSE(DownloadLoaderImage(&ref, image.data(), image.size()));
  EXPECT_EQ(Subcodes(), (std::vector<uint8_t>{0x87, 0x87}));
  EXPECT_EQ(controller->sectors->jumps, 0);
  EXPECT_EQ(controller->state, State::Loader);
}

TEST_F(LoaderDriveTest, DownloadLoaderImageNeedsTheLoaderState) {
  controller->pollsBeforeChange = 100;
  const std::vector<uint8_t> image = sim::TestLoaderImage("Recovery", 0x1000);
  EXPECT_FALSE(DownloadLoaderImage(&ref, image.data(), image.size()));
  EXPECT_EQ(Subcodes(), std::vector<uint8_t>{0x83});
}

// ---- registers ----

TEST_F(LoaderDriveTest, ReadRegisterBitReadsTheByteOfTheBit) {
  struct Case {
    uint8_t bit;
    uint32_t address;
    uint8_t value;
    uint8_t result;
  };
  const Case cases[] = {
      {13, 0xF0000005, 0x20, 0x20},  {13, 0xF0000005, 0xDF, 0x00}, {0, 0xF0000004, 0x01, 0x01},
      {255, 0xF0000023, 0x80, 0x80}, {7, 0xF0000004, 0x7F, 0x00},
  };
  controller->vendorEnabled = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    controller->sectors->registers.clear();
    controller->sectors->registers[c.address] = c.value;
    EXPECT_EQ(ReadRegisterBit(&ref, c.bit), c.result);
    EXPECT_EQ(sim::GetBe32(&controller->sectors->requests.back().sector[3]), c.address);
  }
  controller->vendorEnabled = false;  // the drive refuses: the bit reads clear
  controller->sectors->registers[0xF0000005] = 0xFF;
  EXPECT_EQ(ReadRegisterBit(&ref, 13), 0);
}

}  // namespace

namespace {

// The whole path on a disk reached by native ATA pass-through: the vendor command sectors go as
// DMA task files, the rest as the CDBs turned into task files.
TEST_F(LoaderDriveTest, TheLoaderPathWorksOnNativeAta) {
  ref = MakeDeviceRef(disk.Get(), MakePortType(MODE_ATA));
  controller->pollsBeforeChange = 2;
  ASSERT_EQ(DetectControllerKind(&ref), kDetectClassified);
  EXPECT_EQ(ControllerKindOf(ref.portType), 7);
  EXPECT_EQ(AccessModeOf(ref.portType), MODE_ATA);
  EXPECT_EQ(AuthorizeDev(&ref), kAuthorizeUnlocked);
  const std::vector<uint8_t> image = sim::TestLoaderImage(sim::kDetectionLoader, 0x1000);
  ASSERT_TRUE(DownloadLoaderImage(&ref, image.data(), image.size()));
  EXPECT_EQ(controller->runningLoader, sim::kDetectionLoader);
  EXPECT_EQ(controller->sectors->Memory(1, 0, 0x1000), image);
  ASSERT_TRUE(EnableVendorCmd(&ref, true));
  EXPECT_TRUE(controller->vendorEnabled);
  // The loader's out-of-step answer is caught up on this carrier too.
  controller->count = 9;
  ref.sequence = 0;
  std::vector<uint8_t> status(512, 0);
  ASSERT_EQ(ReadSrcStatus(&ref, status.data(), 512), 1);
  EXPECT_EQ(ref.sequence, 2u);
  EXPECT_EQ(sim::GetLe32(&status[4]), 2u);
  ASSERT_EQ(controller->loaderCommands.size(), 3u);
  EXPECT_EQ(controller->loaderCommands[1].features, 0xF4);
  EXPECT_EQ(controller->loaderCommands[1].lba, 0x0001'00000001ull);
}

}  // namespace
