// What the enclosures answer besides their chips' phases (INQUIRY, bridge B's serial number)
// and bridge D's one-CDB protocol, driven with hand-built direct requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/machine.h"
#include "tests/sim/sim_requests.h"

namespace {

using sim::UsbBridge;
using simtest::DirectScsi;
using simtest::SenseCode;

// Answers are compared as one number: 0 for GOOD, otherwise sense key, additional code and
// qualifier, one byte each. 0x052400 is key 5, code 0x24, qualifier 0: an illegal request with an
// invalid field in the CDB.
constexpr uint32_t kGood = 0;
constexpr uint32_t kInvalidField = 0x052400;
constexpr uint32_t kInvalidOpcode = 0x052000;
constexpr uint32_t kAborted = 0x0B0000;

// Rows for refusals stop after the answer, so their dataHead stays empty and returned stays 0; the
// test reads neither for them.
struct Case {
  const char* name;
  UsbBridge bridge;
  std::vector<uint8_t> cdb;  // padded to 16 bytes
  // The SCSI pass-through direction: 1 from the device, 0 to the device, 2 unspecified.
  uint8_t dataIn;
  uint32_t length;
  uint32_t answer;                // sense code, 0 for GOOD
  std::vector<uint8_t> dataHead;  // the first bytes that came back, when GOOD
  uint32_t returned = 0;          // the transfer length reported back, when GOOD
};

// Lets the rows give just the leading bytes; a 6-byte INQUIRY gets ten zero bytes behind it.
std::vector<uint8_t> Cdb16(std::vector<uint8_t> cdb) {
  cdb.resize(16, 0);
  return cdb;
}

TEST(UsbEnclosureRequests, AnswersAsTheChipDoes) {
  // Several rows are pairs that differ in one thing. The two for all namespaces send the same CDB,
  // and the length alone decides: 512 is answered, 4096 refused. In the first row byte 4 allows
  // 0x26 = 38 bytes while the buffer offers 4096, so 38 comes back.
  const Case cases[] = {
      {"INQUIRY, 38 bytes with the chip's bytes",
       UsbBridge::B,
       {0x12, 0, 0, 0, 0x26, 0},
       1,
       4096,
       kGood,
       {0x00, 0x00, 0x06, 0x02, 34},  // additional length: 39 - 5
       38},
      {"INQUIRY, a vital product data page",
       UsbBridge::B,
       {0x12, 1, 0x80, 0, 0x26, 0},
       1,
       4096,
       kInvalidField},
      {"INQUIRY, data to the device", UsbBridge::C, {0x12, 0, 0, 0, 0x26, 0}, 0, 38, kInvalidField},
      {"B serial number",
       UsbBridge::B,
       {0xEB, 0x5A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},
       1,
       16,
       kGood,
       {'U', 'S', 'B', '-', '7'},
       16},
      {"B serial number of 8 bytes",
       UsbBridge::B,
       {0xEB, 0x5A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08},
       1,
       8,
       kInvalidField},
      {"C has no serial request",
       UsbBridge::C,
       {0xEB, 0x5A, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},
       1,
       16,
       kInvalidOpcode},
      {"D identify", UsbBridge::D, {0xE6, 0x06, 0, 0x01}, 1, 4096, kGood, {0x5E, 0x1D}, 4096},
      {"D log page for all namespaces",
       UsbBridge::D,
       {0xE6, 0x02, 0, 0x02, 0, 0, 0, 0x7F},
       1,
       512,
       kGood,
       {0x00, 0x36, 0x01},
       512},
      {"D all namespaces with more than 512 bytes",
       UsbBridge::D,
       {0xE6, 0x02, 0, 0x02, 0, 0, 0, 0x7F},
       1,
       4096,
       kInvalidField},
      {"D data without a direction", UsbBridge::D, {0xE6, 0x06, 0, 0x01}, 2, 4096, kInvalidField},
      {"D a byte it does not use", UsbBridge::D, {0xE6, 0x06, 0x01, 0x01}, 1, 4096, kInvalidField},
      {"D the drive refuses", UsbBridge::D, {0xE6, 0x02, 0, 0x7E, 0, 0, 0, 0x7F}, 1, 512, kAborted},
      {"D another opcode", UsbBridge::D, {0xE5, 0, 0x40, 0xF7}, 0, 64, kInvalidOpcode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each row, so no drive or handle of an earlier row can influence the
    // answer.
    sim::ScopedMachine machine;
    // The serial is set whatever the bridge is, so bridge C's refusal of the serial request cannot
    // come from a missing serial.
    auto drive = machine->AddNvmeDisk(0, {.storageStack = false,
                                          .usbBridge = c.bridge,
                                          .inquiryVendorBytes = {0x60, 0x23, 0x01},
                                          .usbSerial = "USB-7"});
    // Marks the controller's identify page; the "D identify" row expects these two bytes at the
    // head of its data.
    drive->identifyController[0] = 0x5E;
    drive->identifyController[1] = 0x1D;
    platform::Handle disk = machine->Open(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    DirectScsi request(Cdb16(c.cdb), c.dataIn, c.length);
    // Sending has to succeed for the refused rows too: a refusal travels in the SCSI status and
    // the sense data, not in the result of the call.
    ASSERT_TRUE(request.Send(*machine, disk));
    uint32_t answer = request.request.sptd.ScsiStatus == 0 ? kGood : SenseCode(request.Sense());
    EXPECT_EQ(answer, c.answer);
    if (c.answer == kGood) {
      // The length field is read again after the call, when it holds what was transferred and no
      // longer what was asked for.
      EXPECT_EQ(request.request.sptd.DataTransferLength, c.returned);
      // Just the first dataHead.size() bytes are compared; what follows them is not checked.
      EXPECT_EQ(
          std::vector<uint8_t>(request.data.begin(), request.data.begin() + c.dataHead.size()),
          c.dataHead);
    }
    machine->Close(disk);
  }
}

}  // namespace
