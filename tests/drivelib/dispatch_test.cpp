#include "drivelib/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim_fixture.h"

using sim::RequestKind;

namespace {

class DispatchTest : public SimDiskTest {};

// Which NVMe-side member each access mode reaches.
TEST(DispatchMembers, ByAccessMode) {
  struct Row {
    uint8_t mode, kind;
    AtaCommandMember ata;
    IdentifyMember identify;
    GetLogPageMember log;
    NvmeCommandMember command;
    DownloadMember download;
    FwActivateMember activate;
  } rows[] = {
      {MODE_NVME, 0, AtaCommand_NVME, IdentifyDevice_NVME, GetLogPage_NVME, NvmeCommand_NVME2,
       DownloadScanCode_NVME, NVMeFwActive_NVME},
      {MODE_NVME, 13, AtaCommand_NVME, IdentifyDevice_NVME, GetLogPage_NVME, NvmeCommand_NVME2,
       DownloadScanCode_NVME, NVMeFwActive_NVME},
      {MODE_NVME, 10, AtaCommand_NVME2, IdentifyDevice_NVME, GetLogPage_NVME, NvmeCommand_NVME2,
       DownloadScanCode_NVME, NVMeFwActive_NVME},
      {MODE_NVME, 11, AtaCommand_NVME2, IdentifyDevice_NVME, GetLogPage_NVME, NvmeCommand_NVME2,
       DownloadScanCode_NVME, NVMeFwActive_NVME},
      {MODE_NVME, 12, AtaCommand_NVME2, IdentifyDevice_NVME, GetLogPage_NVME, NvmeCommand_NVME2,
       DownloadScanCode_NVME, NVMeFwActive_NVME},
      {MODE_NVME, 14, AtaCommand_NVME2, IdentifyDevice_NVME, GetLogPage_NVME, NvmeCommand_NVME2,
       DownloadScanCode_NVME, NVMeFwActive_NVME},
      {MODE_NVME_MINI, 10, AtaCommand_NVME_MINI, IdentifyDevice_NVME_MINI, GetLogPage_NVME_MINI,
       NvmeCommand_NVME_MINI, DownloadScanCode_NVME_MINI, NVMeFwActive_NVME_MINI},
      {MODE_BRIDGE_C, 0, AtaCommand_BRIDGE_C, IdentifyDevice_BRIDGE_C, GetLogPage_BRIDGE_C,
       NvmeCommand_BRIDGE_C, DownloadScanCode_BRIDGE_C, NVMeFwActive_BRIDGE_C},
      {MODE_RST, 0, AtaCommand_ISRT, IdentifyDevice_ISRT, GetLogPage_ISRT, NvmeCommand_ISRT,
       NVDownloadCode_ISRT, NVMeFwActive_ISRT},
      {MODE_BRIDGE_B, 0, AtaCommand_BRIDGE_B, IdentifyDevice_BRIDGE_B, GetLogPage_BRIDGE_B,
       NvmeCommand_BRIDGE_B, DownloadScanCode_BRIDGE_B, NVMeFwActive_BRIDGE_B},
      {MODE_BRIDGE_A, 0, AtaCommand_BRIDGE_A, IdentifyDevice_BRIDGE_A, GetLogPage_BRIDGE_A,
       NvmeCommand_BRIDGE_A, DownloadScanCode_BRIDGE_A, NVMeFwActive_BRIDGE_A},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << int(row.mode) << " kind " << int(row.kind));
    PortType port = MakePortType(row.mode, row.kind);
    EXPECT_EQ(AtaCommandMemberFor(port), row.ata);
    EXPECT_EQ(IdentifyMemberFor(port), row.identify);
    EXPECT_EQ(GetLogPageMemberFor(port), row.log);
    EXPECT_EQ(NvmeCommandMemberFor(port), row.command);
    EXPECT_EQ(DownloadMemberFor(port), row.download);
    EXPECT_EQ(FwActivateMemberFor(port), row.activate);
  }
  for (uint8_t mode : std::initializer_list<uint8_t>{MODE_SAT, MODE_ATA, MODE_NONE, 9, 255}) {
    PortType port = MakePortType(mode);
    EXPECT_EQ(AtaCommandMemberFor(port), nullptr);
    EXPECT_EQ(IdentifyMemberFor(port), nullptr);
    EXPECT_EQ(NvmeCommandMemberFor(port), nullptr);
  }
}

// Modes without a transport fail at once, touching neither the drive nor the buffer.
TEST_F(DispatchTest, ModesWithoutTransport) {
  for (uint8_t mode : std::initializer_list<uint8_t>{MODE_NONE, 9, 200}) {
    SCOPED_TRACE(int(mode));
    std::vector<uint8_t> buffer(4096, 0x77);
    DeviceRef dev = Ref(mode);
    EXPECT_EQ(AtaCommandByPort(dev, 0xEC, 0, 0, buffer.data(), 1, DIR_BYPORT_FROM_DRIVE, 0, 0xE0, 10, 4), 0);
    EXPECT_EQ(IdentifyByPort(dev, buffer.data(), 1, 0), 0);
    EXPECT_EQ(GetLogPageByPort(dev, buffer.data(), 512, 2, 0, ErrorText()), 0);
    NvmeCommand cmd{};
    EXPECT_EQ(NvmeCommandByPort(dev, &cmd, 64, buffer.data(), 512, 2, 0, 30, 1, nullptr), 0);
    EXPECT_EQ(DownloadCodeByPort(dev, buffer.data(), 512, ErrorText(), 1, 0), 0);
    EXPECT_EQ(FwActivateByPort(dev, 0x09, 0, nullptr), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0x77));
  }
  EXPECT_TRUE(Requests().empty());
  // The NVMe-side operations have no ATA-side transport.
  uint8_t page[512];
  EXPECT_EQ(GetLogPageByPort(Ref(MODE_ATA), page, 512, 2, 0, ErrorText()), 0);
  EXPECT_EQ(FwActivateByPort(Ref(MODE_SAT), 0x09, 0, nullptr), 0);
  EXPECT_TRUE(Requests().empty());
}

// Identify over the storage stack: up to five attempts, 100 ms after each.
TEST_F(DispatchTest, IdentifyOnStorageStackRetries) {
  std::vector<uint8_t> buffer(4096);
  EXPECT_EQ(IdentifyByPort(Ref(MODE_NVME), buffer.data(), 1, 0), 0);
  EXPECT_EQ(machine->Sleeps(), (std::vector<uint32_t>{100, 100, 100, 100, 100}));
  EXPECT_EQ(machine->SleptMilliseconds(), 500u);
  // The other NVMe-side modes make one attempt without a pause.
  for (uint8_t mode : std::initializer_list<uint8_t>{MODE_NVME_MINI, MODE_BRIDGE_C, MODE_RST, MODE_BRIDGE_B, MODE_BRIDGE_A})
    EXPECT_EQ(IdentifyByPort(Ref(mode), buffer.data(), 1, 0), 0);
  EXPECT_EQ(machine->SleptMilliseconds(), 500u);
}

// The security commands' registers, sector counts and time-outs.
TEST_F(DispatchTest, SecurityCommandRegisters) {
  uint8_t block[1024] = {};
  struct Row {
    uint8_t mode;
    uint32_t length;
    uint16_t expectedCount;
    int result;       // a SET PASSWORD without its block is the drive's to refuse
    size_t attempts;  // SAT retries the refusal, the native transport does not
  } rows[] = {{MODE_ATA, 512, 1, 1, 1}, {MODE_SAT, 512, 1, 1, 1}, {MODE_ATA, 511, 0, 0, 1},
              {MODE_SAT, 511, 0, 0, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << int(row.mode) << " length " << row.length);
    machine->ClearJournal();
    EXPECT_EQ(SecuritySetPassword(Ref(row.mode), block, row.length), row.result);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), row.attempts);
    EXPECT_EQ(reqs[0].command, 0xF1);
    EXPECT_EQ(reqs[0].count, row.expectedCount);
    EXPECT_EQ(reqs[0].device, 0xA0);
    EXPECT_EQ(reqs[0].features, 0);
    EXPECT_EQ(reqs[0].lba, 0u);
    EXPECT_EQ(reqs[0].timeOutValue, 10u);
    EXPECT_EQ(reqs[0].dataTransferLength, row.expectedCount * 512u);
  }
}

void PutWord(uint8_t* block, int word, uint16_t value) {
  block[word * 2] = static_cast<uint8_t>(value);
  block[word * 2 + 1] = static_cast<uint8_t>(value >> 8);
}

// The whole erase sequence on both transports; the erase keeps the caller's long time-out.
TEST_F(DispatchTest, SecureEraseSequence) {
  for (uint8_t mode : std::initializer_list<uint8_t>{MODE_ATA, MODE_SAT}) {
    SCOPED_TRACE(int(mode));
    machine->ClearJournal();
    drive->FillSector(5, 0xAB);
    uint8_t block[512] = {};
    PutWord(block, 0, 0x0000);  // user password, level high
    std::memcpy(block + 2, "secret", 6);
    ASSERT_EQ(SecuritySetPassword(Ref(mode), block, 512), 1);
    EXPECT_TRUE(drive->securityEnabled);
    ASSERT_EQ(SecurityErasePrepare(Ref(mode)), 1);
    PutWord(block, 0, 0x0002);  // user password, enhanced erase
    ASSERT_EQ(SecurityEraseUnit(Ref(mode), block, 512, 7200), 1);
    EXPECT_FALSE(drive->securityEnabled);
    EXPECT_TRUE(drive->lastEraseEnhanced);
    EXPECT_EQ(drive->lastEraseTimeout, 7200u);
    EXPECT_EQ(drive->Sector(5)[0], drive->erasePattern);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].command, 0xF3);
    EXPECT_EQ(reqs[1].dataTransferLength, 0u);
    EXPECT_EQ(reqs[2].command, 0xF4);
    EXPECT_EQ(reqs[2].timeOutValue, 7200u);
  }
  EXPECT_EQ(drive->erasesDone, 2);
}

// A wrong password is the drive's refusal, reported as a failure.
TEST_F(DispatchTest, EraseWithWrongPasswordFails) {
  for (uint8_t mode : std::initializer_list<uint8_t>{MODE_ATA, MODE_SAT}) {
    SCOPED_TRACE(int(mode));
    uint8_t block[512] = {};
    std::memcpy(block + 2, "right", 5);
    ASSERT_EQ(SecuritySetPassword(Ref(mode), block, 512), 1);
    ASSERT_EQ(SecurityErasePrepare(Ref(mode)), 1);
    std::memcpy(block + 2, "wrong", 5);
    EXPECT_EQ(SecurityEraseUnit(Ref(mode), block, 512, 60), 0);
    EXPECT_TRUE(drive->securityEnabled);
    EXPECT_EQ(drive->erasesDone, 0);
    std::memcpy(block + 2, "right", 5);
    ASSERT_EQ(SecurityErasePrepare(Ref(mode)), 1);
    ASSERT_EQ(SecurityEraseUnit(Ref(mode), block, 512, 60), 1);
    drive->erasesDone = 0;
  }
}

// DISABLE PASSWORD carries its block on both transports and clears the user password; a
// refused ERASE UNIT (here: no PREPARE before it) is not sent again, since a resend could
// never pass and one after a time-out would cut into a running erase.
TEST_F(DispatchTest, DisablePasswordAndEraseUnitSentOnce) {
  for (uint8_t mode : std::initializer_list<uint8_t>{MODE_ATA, MODE_SAT}) {
    SCOPED_TRACE(int(mode));
    uint8_t block[512] = {};
    std::memcpy(block + 2, "secret", 6);
    ASSERT_EQ(SecuritySetPassword(Ref(mode), block, 512), 1);
    machine->ClearJournal();
    EXPECT_EQ(SecurityEraseUnit(Ref(mode), block, 512, 60), 0);
    EXPECT_EQ(Requests().size(), 1u);
    machine->ClearJournal();
    ASSERT_EQ(SecurityDisablePassword(Ref(mode), block, 512), 1);
    EXPECT_FALSE(drive->securityEnabled);
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, 0xF6);
    EXPECT_EQ(reqs[0].count, 1);
    EXPECT_EQ(reqs[0].dataOut.size(), 512u);
  }
}

// On the NVMe-side modes the security commands would leave as vendor opcodes carrying the
// password block: they are refused and nothing is sent.
TEST_F(DispatchTest, SecurityRefusedOnNvmeSideModes) {
  uint8_t block[512] = {};
  for (uint8_t mode : std::initializer_list<uint8_t>{MODE_NVME, MODE_NVME_MINI, MODE_BRIDGE_C,
                                                     MODE_RST, MODE_BRIDGE_B, MODE_BRIDGE_A}) {
    SCOPED_TRACE(int(mode));
    EXPECT_EQ(SecuritySetPassword(Ref(mode), block, 512), 0);
    EXPECT_EQ(SecurityErasePrepare(Ref(mode)), 0);
    EXPECT_EQ(SecurityEraseUnit(Ref(mode), block, 512, 60), 0);
    EXPECT_EQ(SecurityDisablePassword(Ref(mode), block, 512), 0);
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
