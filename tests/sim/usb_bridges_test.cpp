// The bridge chips' phase state machines, driven with hand-built SCSI requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "tests/sim/sim_requests.h"

namespace {

using simtest::BufferedScsi;
using simtest::SenseCode;

// Sense key, additional code and qualifier in one number, as SenseCode is compared below. The
// three refusals share key 5, illegal request; code 0x2C is a command sequence error, 0x24 an
// invalid field, 0x20 an invalid opcode.
constexpr uint32_t kGood = 0;
constexpr uint32_t kSequenceError = 0x052C00;
constexpr uint32_t kInvalidField = 0x052400;
constexpr uint32_t kInvalidOpcode = 0x052000;

// One request: the CDB, its direction, its length; the data to the device, zero-padded.
struct Step {
  // Sent at its own size: 16 bytes for bridges A and B, 12 for C, 10 for the plain read in the
  // last case.
  std::vector<uint8_t> cdb;
  uint8_t dataIn;
  uint32_t length;
  // May be shorter than length but must not be longer, because it is copied whole into a data area
  // of that length.
  std::vector<uint8_t> out = {};
};

// An NVMe submission entry: byte 0 is the opcode, 0x06 for Identify, and CDW10 starts at byte 40.
// CNS 1 asks for the controller's page, which is 4096 bytes.
std::vector<uint8_t> Identify64() {
  std::vector<uint8_t> entry(64, 0);
  entry[0] = 0x06;
  entry[40] = 1;  // CNS 1
  return entry;
}
// Bridge C takes the command inside a marked 512-byte block. The entry starts at byte 8, so CDW10,
// at 40 within the entry, lands at 8 + 40 = 48.
std::vector<uint8_t> IdentifyBlock() {
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), "NVME", 4);
  block[8] = 0x06;
  block[48] = 1;
  return block;
}

// Bridge A: identify of 4096 bytes.
const Step kACommand{
    {0xE5, 0, 0x40, 0xF7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 64, Identify64()};
// Byte 3 tells bridge A's phases apart: 0xF7 command, 0xF8 data, 0xF9 completion.
const Step kAData{{0xE4, 0, 0x10, 0xF8, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 4096};
const Step kACompletion{{0xE4, 0x10, 0x10, 0xF9, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 16};
// Bridge B.
const Step kBCommand{
    {0xEA, 0x5A, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0}, 0, 64, Identify64()};
// Byte 2 is the phase: 0x80 command, 0x81 data, 0x82 completion. Bytes 12-13 carry the length,
// high byte first: 0x10 0x00 is 4096, and the command's 0x00 0x40 is 64. They have to agree with
// the transfer length of the request.
const Step kBData{{0xEB, 0x5A, 0x81, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 1, 4096};
const Step kBCompletion{{0xEB, 0x5A, 0x82, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 1, 16};
// Bridge C.
const Step kCRequest{{0xA1, 0x80, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, 0, 512, IdentifyBlock()};
// The low half of byte 1 is the phase (0 command, 2 data, 0xF answer) and its top bit the admin
// flag, which must stay the same through the exchange. Bytes 4-5 hold the length: 0x10 0x00 is
// 4096, 0x02 0x00 is 512.
const Step kCData{{0xA1, 0x82, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, 1, 4096};
const Step kCAnswer{{0xA1, 0x8F, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, 1, 512};

// Works on a copy, so the shared constants stay as they are for the other cases. An index past the
// CDB throws instead of writing outside it.
Step With(Step s, size_t at, uint8_t value) {
  s.cdb.at(at) = value;
  return s;
}
// Changes the transfer length alone. The CDB goes on announcing the old one, and that disagreement
// is what the length cases test.
Step Length(Step s, uint32_t length) {
  s.length = length;
  return s;
}
// Changes the direction of the request while the CDB still names the same phase.
Step Direction(Step s, uint8_t dataIn) {
  s.dataIn = dataIn;
  return s;
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
struct Case {
  const char* name;
  sim::UsbBridge bridge;
  // Needs at least one step, since the last one is taken with back().
  std::vector<Step> steps;  // all but the last answer GOOD
  uint32_t last;            // the sense code of the last step (0: GOOD)
};

// The machine is a member, so each case starts with a new one and no phase left pending by
// another.
class UsbBridgeChipTest : public ::testing::TestWithParam<Case> {
 protected:
  sim::ScopedMachine machine;

  // Sends one step and reduces the outcome to 0 or a sense code. With dataIn given, the whole data
  // area is copied out, whatever the outcome.
  uint32_t Send(platform::Handle disk, const Step& s, std::vector<uint8_t>* dataIn = nullptr) {
    BufferedScsi request(s.cdb, s.dataIn, s.length);
    std::copy(s.out.begin(), s.out.end(), request.Data());
    // A refused phase is still a delivered request, so this must hold for the failing steps too.
    EXPECT_TRUE(request.Send(*machine, disk));
    if (dataIn) dataIn->assign(request.Data(), request.Data() + s.length);
    return request.Spt().ScsiStatus == 0 ? kGood : SenseCode(request.Sense());
  }
};

// Plays the steps through one handle. The leading ones must all pass, which shows that the last
// step alone causes the expected answer.
TEST_P(UsbBridgeChipTest, KeepsItsPhases) {
  const Case& c = GetParam();
  machine->AddNvmeDisk(0, {.storageStack = false, .usbBridge = c.bridge});
  platform::Handle disk = machine->Open(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  // Written as i + 1 < size so that the last step is left for the check below.
  for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(Send(disk, c.steps[i]), kGood);
  }
  EXPECT_EQ(Send(disk, c.steps.back()), c.last);
  machine->Close(disk);
}

using sim::UsbBridge;
// The expected code tells what kind of rule was broken. A phase out of turn is a sequence error; a
// phase in turn that disagrees with its command or its own length is an invalid field; a CDB the
// bridge does not take as its own, such as B's without 0x5A in byte 1, is an invalid opcode. In
// "ACompletionTwice" the first completion ends the exchange, so the second finds nothing to
// complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbBridgeChipTest,
    ::testing::Values(
        Case{"AInOrder", UsbBridge::A, {kACommand, kAData, kACompletion}, kGood},
        Case{"ADataFirst", UsbBridge::A, {kAData}, kSequenceError},
        Case{"ACompletionWithoutData", UsbBridge::A, {kACommand, kACompletion}, kSequenceError},
        Case{"ACompletionTwice",
             UsbBridge::A,
             {kACommand, kAData, kACompletion, kACompletion},
             kSequenceError},
        Case{"ADataShorterThanAnnounced",
             UsbBridge::A,
             {kACommand, Length(kAData, 512)},
             kInvalidField},
        Case{
            "ADataOutForAnInPhase", UsbBridge::A, {kACommand, Direction(kAData, 0)}, kInvalidField},
        Case{"ACompletionLengthChanged",
             UsbBridge::A,
             {kACommand, kAData, With(kACompletion, 2, 0x02)},
             kInvalidField},
        Case{"ACommandOf4096", UsbBridge::A, {Length(kACommand, 4096)}, kInvalidField},
        Case{"BInOrder", UsbBridge::B, {kBCommand, kBData, kBCompletion}, kGood},
        Case{"BDataFirst", UsbBridge::B, {kBData}, kSequenceError},
        Case{"BDataAgainstTheAnnouncedDirection",
             UsbBridge::B,
             {With(kBCommand, 4, 2), kBData},
             kInvalidField},
        Case{"BDataLengthNotTheTransfer",
             UsbBridge::B,
             {kBCommand, Length(kBData, 512)},
             kInvalidField},
        Case{"BCompletionOf512",
             UsbBridge::B,
             {kBCommand, kBData, Length(kBCompletion, 512)},
             kInvalidField},
        Case{"BWithoutSignature", UsbBridge::B, {With(kBCommand, 1, 0x00)}, kInvalidOpcode},
        Case{"CInOrder", UsbBridge::C, {kCRequest, kCData, kCAnswer}, kGood},
        Case{"CAnswerFirst", UsbBridge::C, {kCAnswer}, kSequenceError},
        Case{"CBlockWithoutMark",
             UsbBridge::C,
             {Step{kCRequest.cdb, 0, 512, std::vector<uint8_t>(512, 0)}},
             kInvalidField},
        Case{"CAdminFlagChanged", UsbBridge::C, {kCRequest, With(kCData, 1, 0x02)}, kInvalidField},
        Case{"CDataLengthNotTheTransfer",
             UsbBridge::C,
             {kCRequest, Length(kCData, 512)},
             kInvalidField},
        Case{"OtherCdbsAreNotTheBridges",
             UsbBridge::C,
             {Step{{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1, 512}},
             kInvalidOpcode}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A refused phase leaves the command pending; the right phase then completes it.
TEST(UsbBridgeChip, CompletionCarriesTheControllersAnswer) {
  sim::ScopedMachine machine;
  auto controller = machine->AddNvmeDisk(0, {.storageStack = false, .usbBridge = UsbBridge::B});
  controller->SetModel("Chip B");
  platform::Handle disk = machine->Open(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  // Returns the raw SCSI status rather than a sense code: 0 is GOOD, 2 is CHECK CONDITION.
  auto send = [&](const Step& s, std::vector<uint8_t>* in) {
    BufferedScsi request(s.cdb, s.dataIn, s.length);
    std::copy(s.out.begin(), s.out.end(), request.Data());
    EXPECT_TRUE(request.Send(*machine, disk));
    if (in) in->assign(request.Data(), request.Data() + s.length);
    return request.Spt().ScsiStatus;
  };
  std::vector<uint8_t> page, completion;
  EXPECT_EQ(send(kBCommand, nullptr), 0);
  EXPECT_EQ(send(kBCompletion, nullptr), 2);  // too early
  EXPECT_EQ(send(kBData, &page), 0);
  EXPECT_EQ(send(kBCompletion, &completion), 0);
  // The page has to be the one of this very controller, with the model set above in it.
  auto expected = controller->IdentifyControllerBytes();
  EXPECT_EQ(page, std::vector<uint8_t>(expected.begin(), expected.end()));
  // A 16-byte NVMe completion entry. Bytes 14-15 hold the phase tag in bit 0 and the status above
  // it, so a 1 here means success with the phase tag set.
  EXPECT_EQ(completion, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  auto journal = machine->Journal(sim::RequestKind::ScsiPassThrough);
  // The refused completion is journalled as well: command, early completion, data, completion.
  ASSERT_EQ(journal.size(), 4u);
  // Entry 2 is the data phase, and the NVMe command is recorded there, with the data length known.
  // Direction 2 matches the low two bits of opcode 0x06, controller to host.
  EXPECT_TRUE(journal[2].nvmeCommand);
  EXPECT_EQ(journal[2].nvmeOpcode, 0x06);
  EXPECT_EQ(journal[2].cdw10, 1u);
  EXPECT_EQ(journal[2].nvmeDirection, 2);
  EXPECT_EQ(journal[2].nvmeDataLength, 4096u);
  machine->Close(disk);
}

}  // namespace
