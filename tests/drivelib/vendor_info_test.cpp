#include "drivelib/vendor_info.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "drivelib/device_commands.h"
#include "sim/tea.h"
#include "vendor_fixture.h"

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
const Ranges kModelAnd400 = {{0, 64}, {400, 432}};

class VendorInfoTest : public VendorDriveTest {
 protected:
  void HoldInfo(const std::string& model, uint8_t cipherFlag, Ranges ranges) {
    vendor->info = InfoSector(model);
    vendor->info[156] = cipherFlag;
    vendor->cipheredRanges = std::move(ranges);
  }
  std::array<uint8_t, 512> Plain() const {
    std::array<uint8_t, 512> s = vendor->info;
    s[144] = vendor->authorized ? 1 : 0;
    return s;
  }
};

// The library deciphers exactly the ranges a drive of each controller kind enciphers.
TEST_F(VendorInfoTest, DecipherRangesPerKind) {
  struct Row {
    uint8_t kind, flag;
    Ranges ranges;
  } rows[] = {
      {5, 0, {{0, 64}, {176, 208}}},
      {5, 1, {{0, 64}, {176, 208}}},  // byte 156 is not looked at for kind 5
      {10, 0, kModelAnd400},
      {11, 0, kModelAnd400},
      {12, 0, kModelAnd400},
      {14, 0, kModelAnd400},
      {1, 1, kModelAnd400},
      {3, 7, kModelAnd400},
      {3, 0, {}},  // a plain sector, compared as received
      {0, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << int(row.kind) << " byte 156 = " << int(row.flag));
    HoldInfo("RV3481", row.flag, row.ranges);
    std::array<uint8_t, 512> sector{};
    EXPECT_EQ(ReadVendorInfo(Ref(MODE_ATA, row.kind), sector.data(), 512), 1);
    EXPECT_EQ(sector, Plain());
  }
  auto reqs = VendorRequests();
  ASSERT_FALSE(reqs.empty());
  const sim::JournalEntry& e = reqs.back();
  EXPECT_EQ(e.command, 0xFC);
  EXPECT_EQ(e.lba, 0x00A100000000ull);
  EXPECT_EQ(e.count, 1);
  EXPECT_EQ(e.features, 0xD0);
  EXPECT_EQ(e.device, 0xE0);
}

// A short buffer gets its share of the deciphered sector and nothing past its length.
TEST_F(VendorInfoTest, ShortBufferGetsDecipheredBytesOnly) {
  HoldInfo("RV3481", 0, {{0, 64}, {176, 208}});
  std::vector<uint8_t> buffer(512, 0xEE);
  EXPECT_EQ(ReadVendorInfo(Ref(MODE_SAT, 5), buffer.data(), 100), 1);
  std::vector<uint8_t> want(512, 0xEE);
  std::copy_n(Plain().begin(), 100, want.begin());
  EXPECT_EQ(buffer, want);
}

// SATA modes accept "RV3481" only, compared as a prefix without regard to case.
TEST_F(VendorInfoTest, AcceptedModelCodesOnSata) {
  struct Row {
    const char* model;
    int expected;
  } rows[] = {
      {"RV3481", 1}, {"rv3481", 1}, {"Rv3481-2T", 1}, {"RV348", 0}, {"RV3495", 0}, {"XRV3481", 0},
  };
  for (uint8_t mode : {MODE_SAT, MODE_ATA}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.model << ", mode " << int(mode));
      HoldInfo(row.model, 0, {});
      std::array<uint8_t, 512> sector{};
      EXPECT_EQ(ReadVendorInfo(Ref(mode, 1), sector.data(), 512), row.expected);
    }
  }
}

// Modes without a transport fail the read, and so the authorization, with nothing sent.
TEST_F(VendorInfoTest, NoTransportModes) {
  HoldInfo("RV3481", 0, {});
  for (uint8_t mode : {uint8_t{MODE_NONE}, uint8_t{9}, uint8_t{200}}) {
    std::array<uint8_t, 512> sector{};
    EXPECT_EQ(ReadVendorInfo(Ref(mode), sector.data(), 512), 0);
    EXPECT_EQ(AuthorizeByPort(Ref(mode)), 0);
  }
  EXPECT_TRUE(Requests().empty());
}

// Challenge and response: the drive's 16 bytes at 128 enciphered under the model's key, sent
// with code 0x00A5; the drive's byte 144 decides.
TEST_F(VendorInfoTest, AuthorizeByPortOnSata) {
  struct Row {
    const char* what;
    const char* keys;  // null: the fixture's keys
    bool driveAccepts;
    int expected;
    size_t requests;
  } rows[] = {
      {"right key", nullptr, true, 1, 3},
      {"drive does not set byte 144", nullptr, false, 0, 3},
      {"wrong key", "RV3481 = 00000000000000000000000000000001\n", true, 0, 3},
      {"missing key", "RV3495 = 202122232425262728292A2B2C2D2E2F\n", true, 0, 1},
  };
  for (uint8_t mode : {MODE_ATA, MODE_SAT}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.what << ", mode " << int(mode));
      machine->ClearJournal();
      UseDeviceKeysText(row.keys ? row.keys : kTestDeviceKeys);
      HoldInfo("RV3481", 1, kModelAnd400);
      vendor->authorized = false;
      vendor->acceptsResponses = row.driveAccepts;
      vendor->modelKey = TestKey(0x10);
      size_t responses = vendor->responses.size();
      EXPECT_EQ(AuthorizeByPort(Ref(mode, 1)), row.expected);
      auto reqs = VendorRequests();
      ASSERT_EQ(reqs.size(), row.requests);
      for (const sim::JournalEntry& e : reqs) EXPECT_TRUE(e.accepted);
      if (row.requests == 1) {
        EXPECT_EQ(vendor->responses.size(), responses);
        continue;
      }
      const sim::JournalEntry& w = reqs[1];
      EXPECT_EQ(w.command, 0xFD);
      EXPECT_EQ(w.lba, 0x00A500000000ull);
      EXPECT_EQ(w.count, 1);
      EXPECT_EQ(w.features, 0xD0);
      EXPECT_EQ(w.device, 0xE0);
      EXPECT_EQ(reqs[2].lba, 0x00A100000000ull);
      ASSERT_EQ(vendor->responses.size(), responses + 1);
      EXPECT_EQ(vendor->responses.back().accepted, row.driveAccepts && !row.keys);
    }
  }
}

// A missing key is reported by model code in the debug output, never as a value.
TEST_F(VendorInfoTest, MissingKeyNamesTheModelCode) {
  UseDeviceKeysText("RV3495 = 202122232425262728292A2B2C2D2E2F\n");
  HoldInfo("RV3481", 0, {});
  EXPECT_EQ(AuthorizeByPort(Ref(MODE_ATA, 1)), 0);
  bool named = false;
  for (const std::string& line : machine->DebugLines()) {
    if (line.find("RV3481") != std::string::npos) named = true;
    EXPECT_EQ(line.find("2021222324"), std::string::npos) << "no key value in " << line;
  }
  EXPECT_TRUE(named);
}

// An NVMe-side disk that answers the information read through NVMe opcode 0xFE.
class VendorInfoNvmeTest : public ::testing::Test {
 protected:
  sim::ScopedMachine machine;
  std::shared_ptr<sim::NvmeController> nvme = machine->AddNvmeDisk(1);
  platform::UniqueHandle disk{
      platform::OpenDevice(L"\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)};
  std::array<uint8_t, 512> info{};

  void SetUp() override {
    ASSERT_TRUE(disk.Valid());
    UseDeviceKeysText(kTestDeviceKeys);
    nvme->vendorResponder = [this](const sim::NvmeVendorCommand& c) {
      if (c.opcode == 0xFE && c.cdw15 == 0xA1)
        return std::vector<uint8_t>(info.begin(), info.end());
      return std::vector<uint8_t>{};
    };
  }
  void TearDown() override { UseDeviceKeysText(nullptr); }
  DeviceRef Ref(uint8_t mode = MODE_NVME) { return MakeDeviceRef(disk.Get(), MakePortType(mode)); }
};

TEST_F(VendorInfoNvmeTest, AcceptedModelCodes) {
  struct Row {
    const char* model;
    int expected;
  } rows[] = {
      {"RV3495", 1},   {"TambroPlus", 1}, {"tambroplus X", 1}, {"RV6608XT", 1},
      {"RV8390_F", 1}, {"RV8390", 1},     {"RV6129", 1},       {"RV8394", 1},
      {"RV3481", 0},   {"RV6608", 0},     {"RV7716", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    info = InfoSector(row.model);
    std::array<uint8_t, 512> sector{};
    EXPECT_EQ(ReadVendorInfo(Ref(), sector.data(), 512), row.expected);
    EXPECT_EQ(sector, info);
  }
  ASSERT_FALSE(nvme->vendorCommands.empty());
  EXPECT_EQ(nvme->vendorCommands.back().opcode, 0xFE);
  EXPECT_EQ(nvme->vendorCommands.back().cdw15, 0xA1u);
  EXPECT_EQ(nvme->vendorCommands.back().cdw10, 128u);
}

// "RV8390_F" shares the key of "RV8390"; each code takes its own key.
TEST_F(VendorInfoNvmeTest, ResponseUnderTheModelsKey) {
  struct Row {
    const char* model;
    uint8_t keyFirst;
  } rows[] = {
      {"RV8390_F", 0x50}, {"RV8390", 0x50}, {"RV3495", 0x20}, {"TambroPlus", 0x30},
      {"RV6608XT", 0x40}, {"RV6129", 0x60}, {"RV8394", 0x70},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    info = InfoSector(row.model);
    nvme->vendorCommands.clear();
    // The disk never sets byte 144, so the result is 0 with every command sent.
    EXPECT_EQ(AuthorizeByPort(Ref()), 0);
    ASSERT_EQ(nvme->vendorCommands.size(), 3u);
    const sim::NvmeVendorCommand& w = nvme->vendorCommands[1];
    EXPECT_EQ(w.opcode, 0xFD);
    EXPECT_EQ(w.cdw15, 0xA5u);
    std::array<uint8_t, 512> want{};
    std::copy_n(info.begin() + 128, 16, want.begin());
    sim::TeaEncipher(want.data(), 16, TestKey(row.keyFirst).data());
    ASSERT_GE(w.data.size(), 512u);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), w.data.begin()));
  }
}

// The information read on a device reference: features 0xA1 on LBA 0, bytes 0-63 under the
// key of "RV7716"; "RV7716" and "RV2731" accepted. The response goes with features 0xA5 and
// the caller's byte in LBA 31:0, enciphered under the drive's own model key.
TEST_F(VendorInfoTest, ReadAndAuthorizeOnDeviceReference) {
  struct Row {
    const char* model;
    uint8_t modelKey;
    int expected;
  } rows[] = {
      {"RV7716", 0x80, 1},
      {"rv2731", 0x90, 1},
      {"RV3481", 0x10, 0},
  };
  for (uint8_t mode : {MODE_ATA, MODE_SAT}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.model << ", mode " << int(mode));
      machine->ClearJournal();
      HoldInfo(row.model, 0, {});
      vendor->authorized = false;
      vendor->devInfoKey = TestKey(0x80);
      vendor->modelKey = TestKey(row.modelKey);
      DeviceRef ref = Ref(mode);
      std::vector<uint8_t> sector(512, 0xEE);
      EXPECT_EQ(ReadVendorInfoDev(&ref, sector.data(), 512), row.expected);
      EXPECT_TRUE(std::equal(sector.begin(), sector.begin() + 64, vendor->info.begin()));
      auto reqs = VendorRequests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].command, 0xFC);
      EXPECT_EQ(reqs[0].features, 0xA1);
      EXPECT_EQ(reqs[0].lba, 0u);
      EXPECT_EQ(reqs[0].count, 1);

      machine->ClearJournal();
      EXPECT_EQ(AuthorizeDevA5(&ref, 0x37), row.expected);
      reqs = VendorRequests();
      if (!row.expected) {
        EXPECT_EQ(reqs.size(), 1u) << "a refused model gets no response";
        continue;
      }
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[1].command, 0xFD);
      EXPECT_EQ(reqs[1].features, 0xA5);
      EXPECT_EQ(reqs[1].lba, 0x37u);
      EXPECT_EQ(reqs[1].count, 1);
      ASSERT_FALSE(vendor->responses.empty());
      EXPECT_TRUE(vendor->responses.back().devForm);
      EXPECT_TRUE(vendor->responses.back().accepted);
      EXPECT_TRUE(vendor->authorized);
    }
  }
  // Without the information key nothing is deciphered or accepted.
  UseDeviceKeysText("RV2731 = 909192939495969798999A9B9C9D9E9F\n");
  HoldInfo("RV2731", 0, {});
  DeviceRef ref = Ref(MODE_ATA);
  std::array<uint8_t, 512> sector{};
  EXPECT_EQ(ReadVendorInfoDev(&ref, sector.data(), 512), 0);
  EXPECT_EQ(AuthorizeDevA5(&ref, 1), 0);
}

}  // namespace
