// The simulated controllers of kinds 7 to 9, driven with hand-made ATA commands: what the
// library's tests rely on the controller to refuse and to change.
#include "sim/loader_drive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/sata_drive.h"

namespace {

using sim::AtaCommand;
using sim::ControllerState;
using sim::DataPhase;

// Bit 0 of the ATA status register, ERR. Masking with it lets a test ask about success without
// caring which other status bits are set.
constexpr uint8_t kErr = 0x01;

AtaCommand Enable() {
  AtaCommand c;
  c.command = 0xEF;
  c.features = 0xDA;
  c.count = 0x41;
  return c;
}

AtaCommand Identify() {
  AtaCommand c;
  c.command = 0xEC;
  c.phase = DataPhase::In;
  c.dataInLength = 512;
  return c;
}

// A vendor command sector without a data phase: FF E5 subcode, then `parameters` from byte 3.
AtaCommand Request(uint8_t subcode, std::vector<uint8_t> parameters = {}) {
  AtaCommand c;
  c.command = 0x88;
  c.lba = 0x1234FF;
  c.count = 1;
  c.phase = DataPhase::Out;
  c.dataOut.assign(512, 0);
  c.dataOut[0] = 0xFF;
  c.dataOut[1] = 0xE5;
  c.dataOut[2] = subcode;
  // There is no bounds check, so `parameters` may hold at most 509 bytes (3 + 509 = 512). Bytes
  // past the last parameter stay zero from the assign above.
  for (size_t i = 0; i < parameters.size(); ++i) c.dataOut[3 + i] = parameters[i];
  return c;
}

std::string ModelOf(const sim::AtaResult& r) {
  std::string text;
  // The model number fills IDENTIFY words 27 to 46, bytes 54 to 93. ATA strings keep the first
  // character of each pair in the word's high byte, so byte 55 comes before byte 54. Padding
  // spaces are cut afterwards; an all-blank field gives npos + 1 = 0 and so an empty string. The
  // caller must pass a reply of at least 94 bytes.
  for (size_t i = 54; i < 94; i += 2) {
    text += static_cast<char>(r.dataIn[i + 1]);
    text += static_cast<char>(r.dataIn[i]);
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

class LoaderDriveSim : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SataDrive> drive = std::make_shared<sim::SataDrive>();
  // Must stay declared after `drive`: members initialise in declaration order, and Attach takes
  // the drive.
  std::shared_ptr<sim::LoaderDrive> controller = sim::LoaderDrive::Attach(drive, 7);
};

TEST_F(LoaderDriveSim, VendorSectorsNeedTheEnableAndLoseItOnAStateChange) {
  EXPECT_TRUE(drive->Execute(Request(0x83, {1})).status & kErr);
  EXPECT_FALSE(drive->Execute(Enable()).status & kErr);
  // The same request that failed before Enable now passes, which shows that the enable made the
  // difference and not the sector's content.
  EXPECT_FALSE(drive->Execute(Request(0x83, {1})).status & kErr);
  EXPECT_EQ(controller->state, ControllerState::Normal);  // until IDENTIFY sees the change
  EXPECT_EQ(ModelOf(drive->Execute(Identify())), "Generi Loader SATA Device");
  EXPECT_FALSE(controller->vendorEnabled);
  EXPECT_TRUE(drive->Execute(Request(0x82)).status & kErr);
}

TEST_F(LoaderDriveSim, TheStateChangeWaitsForItsPolls) {
  // With 2 polls, the first two IDENTIFY replies still carry the old model and the third carries
  // the new one.
  controller->pollsBeforeChange = 2;
  drive->Execute(Enable());
  drive->Execute(Request(0x83, {2}));
  const std::string normal = ModelOf(drive->Execute(Identify()));
  EXPECT_EQ(ModelOf(drive->Execute(Identify())), normal);
  EXPECT_EQ(ModelOf(drive->Execute(Identify())), "Maxiotek GDP SATA Device");
  EXPECT_EQ(controller->state, ControllerState::Gdp);
}

TEST_F(LoaderDriveSim, WordsOfEachKind) {
  struct Case {
    uint8_t kind;
    uint16_t word236;
  };
  for (const Case& c : {Case{7, 0x0002}, Case{8, 0x0004}, Case{9, 0x0001}}) {
    SCOPED_TRACE(int(c.kind));
    // A new drive for each kind, because the fixture's drive already has a kind 7 controller
    // attached.
    auto d = std::make_shared<sim::SataDrive>();
    sim::LoaderDrive::Attach(d, c.kind);
    const sim::AtaResult r = d->Execute(Identify());
    // Word 236 starts at byte 2 * 236 = 472, low byte first. The shift binds tighter than the OR,
    // so bytes 04 00 give 0x0004 for kind 8.
    EXPECT_EQ(r.dataIn[472] | r.dataIn[473] << 8, c.word236);
  }
}

TEST_F(LoaderDriveSim, AJumpRunsOnlyWhatTheLoaderStateHolds) {
  // A jump in normal operation changes nothing.
  drive->Execute(Enable());
  drive->Execute(Request(0x82));
  EXPECT_EQ(controller->state, ControllerState::Normal);
  // In the loader state a jump into memory without a loader leaves a controller that answers
  // nothing.
  controller->state = ControllerState::Loader;
  drive->Execute(Request(0x82));
  EXPECT_EQ(controller->state, ControllerState::Running);
  EXPECT_TRUE(controller->runningLoader.empty());
  EXPECT_TRUE(drive->Execute(Identify()).status & kErr);
  EXPECT_TRUE(drive->Execute(Enable()).status & kErr);
}

TEST_F(LoaderDriveSim, ARunningLoaderCountsAndResynchronises) {
  controller->state = ControllerState::Loader;
  // The image has to be in memory before the jump: the jump takes the running loader's name from
  // what it finds there, and without an image the name stays empty.
  controller->sectors->SetMemory(1, 0, sim::TestLoaderImage("Recovery", 64));
  drive->Execute(Enable());
  drive->Execute(Request(0x82));
  ASSERT_EQ(controller->runningLoader, "Recovery");
  auto read = [&](uint16_t features, uint64_t lba) {
    AtaCommand c;
    c.command = 0xFC;
    c.features = features;
    c.lba = lba;
    c.count = 1;
    c.phase = DataPhase::In;
    c.dataInLength = 512;
    const sim::AtaResult r = drive->Execute(c);
    // Returns the 16-bit counter from bytes 4 and 5, or all ones when no full sector came back. A
    // 16-bit value can't reach 0xFFFFFFFF, so the two can't be confused.
    return r.dataIn.size() == 512 ? uint32_t(r.dataIn[4] | r.dataIn[5] << 8) : 0xFFFFFFFFu;
  };
  // One counter runs through all these reads, so their order matters: 1, 2, set to 40 by the LBA
  // of 0xF4, then 41. The aborted 0xF9 takes 42 without returning it, which is why the last read
  // gives 43.
  EXPECT_EQ(read(0xF0, 0), 1u);
  EXPECT_EQ(read(0xF3, 0), 2u);
  EXPECT_EQ(read(0xF4, 40), 40u);  // not counted
  EXPECT_EQ(read(0xF1, 7), 41u);
  EXPECT_EQ(read(0xF9, 0), 0xFFFFFFFFu);  // unknown: aborted, still counted
  EXPECT_EQ(read(0xF0, 0), 43u);
}

}  // namespace
