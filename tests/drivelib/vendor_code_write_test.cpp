#include "drivelib/vendor_code_write.h"

#include <gtest/gtest.h>

#include <vector>

#include "nvme_drives_fixture.h"

namespace {

using VendorCodeWriteTest = NvmeDrivesTest;

// The 0xC1 code-write descriptor reaches every transport's drive with the data.
TEST_F(VendorCodeWriteTest, CodeWriteDescriptorOnEveryTransport) {
  struct Row {
    uint32_t length;
    uint16_t sectorOffset;
    uint8_t codeType, flag;
    uint32_t cdw10, cdw13;
  } rows[] = {
      {4096, 16, 2, 1, 1024, 16u | 2u << 16 | 1u << 31},
      {512, 0xFFFF, 7, 0, 128, 0xFFFFu | 7u << 16},
      {65536, 128, 0x0A, 0x03, 16384, 128u | 2u << 16 | 1u << 31},  // only 3 and 1 bits go
  };
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.length);
      C(t).vendorCommands.clear();
      std::vector<uint8_t> data = Pattern(row.length, 4);
      ASSERT_EQ(WriteCodeNvme(Ref(t), data.data(), row.length, row.sectorOffset, row.codeType,
                              row.flag, 0x12345678, ErrorText()),
                1);
      ASSERT_EQ(C(t).vendorCommands.size(), 1u);
      const sim::NvmeVendorCommand& v = C(t).vendorCommands[0];
      EXPECT_EQ(v.opcode, 0xC1);
      EXPECT_EQ(v.cdw10, row.cdw10);
      EXPECT_EQ(v.cdw11, 0u);
      EXPECT_EQ(v.cdw12, 0x80000088u);
      EXPECT_EQ(v.cdw13, row.cdw13);
      EXPECT_EQ(v.cdw14, 0u);
      EXPECT_EQ(v.cdw15, 0u);
      // The storage stack's first form carries whole 4096-byte units, zero-filled.
      std::vector<uint8_t> carried = data;
      if (t.mode == MODE_NVME) carried.resize((row.length + 4095) / 4096 * 4096, 0);
      EXPECT_EQ(v.data, carried);
    }
  }
  // Other modes send nothing.
  C(kTransports[0]).vendorCommands.clear();
  for (uint8_t mode : {MODE_SAT, MODE_ATA, MODE_NONE}) {
    uint8_t block[512] = {};
    EXPECT_EQ(WriteCodeNvme(MakeDeviceRef(handles[1].Get(), MakePortType(mode)), block, 512, 0, 0,
                            0, 0, ErrorText()),
              0);
  }
  EXPECT_TRUE(C(kTransports[0]).vendorCommands.empty());
}

// Four attempts on the storage stack, "NvmeMini" and Intel RST, one on the bridges.
TEST_F(VendorCodeWriteTest, CodeWriteAttempts) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    C(t).commandFaults = {{.opcode = 0xC1, .times = 3}};
    std::vector<uint8_t> data = Pattern(512, 1);
    const bool bridge =
        t.mode == MODE_BRIDGE_A || t.mode == MODE_BRIDGE_B || t.mode == MODE_BRIDGE_C;
    EXPECT_EQ(WriteCodeNvme(Ref(t), data.data(), 512, 0, 1, 0, 0, ErrorText()), bridge ? 0 : 1);
    // Intel RST, too, takes a failed completion as a failed attempt and tries again.
    EXPECT_EQ(C(t).commandFaults[0].seen, bridge ? 1u : 4u);
  }
}

// 0xDD chunks: CDW10 dwords - 1, CDW11 the byte offset in dwords; the drive assembles them.
TEST_F(VendorCodeWriteTest, CodeChunksAssembleByOffset) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    std::vector<uint8_t> image = Pattern(12288, 8);
    for (uint32_t offset : {8192u, 0u, 4096u}) {
      ASSERT_EQ(VcDownloadCode(Ref(t), image.data() + offset, 4096, offset, ErrorText()), 1);
    }
    const auto& sent = C(t).vendorCommands;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].opcode, 0xDD);
    EXPECT_EQ(sent[0].cdw10, 1023u);
    EXPECT_EQ(sent[0].cdw11, 2048u);
    EXPECT_EQ(sent[1].cdw11, 0u);
    EXPECT_EQ(sent[2].cdw11, 1024u);
    EXPECT_EQ(C(t).vendorCodeImage, image);

    // A chunk of no bytes would ask for 16 GiB (CDW10 0xFFFFFFFF): refused, nothing sent.
    EXPECT_EQ(VcDownloadCode(Ref(t), image.data(), 0, 0, ErrorText()), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(C(t).vendorCommands.size(), 3u);

    ASSERT_EQ(VcCommandDC(Ref(t), 0x11223344, 0x55667788, ErrorText()), 1);
    ASSERT_EQ(C(t).vendorCommands.size(), 4u);
    EXPECT_EQ(C(t).vendorCommands[3].opcode, 0xDC);
    EXPECT_EQ(C(t).vendorCommands[3].cdw10, 0x11223344u);
    EXPECT_EQ(C(t).vendorCommands[3].cdw11, 0x55667788u);
    EXPECT_TRUE(C(t).vendorCommands[3].data.empty());
  }
}

}  // namespace
