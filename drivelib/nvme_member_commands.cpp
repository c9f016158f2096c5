/*
 * Builds admin commands as plain values: a zeroed NvmeCommand gets its opcode and the dwords the
 * command needs, and nothing is sent. Buffer, direction, queue and timeout are added by the caller
 * when it hands the command to a transport. A byte length given here must therefore match the
 * length of that transfer.
 */
#include "drivelib/nvme_member_commands.h"

namespace nvme_member {
namespace {

constexpr uint32_t kAllNamespaces = 0xFFFFFFFF;
constexpr uint8_t kLogFirmwareSlots = 3;
constexpr uint32_t kVendorCarrier = 0x00123400;
constexpr uint32_t kVendorZeroCarrier = 0x00AE34FF;
constexpr uint32_t kSector = 512;

NvmeCommand Command(uint8_t opcode) {
  NvmeCommand c{};
  c.opcode = opcode;
  return c;
}

}  // namespace

NvmeCommand IdentifyCommand(uint32_t cns) {
  NvmeCommand c = Command(kOpIdentify);
  c.cdw10 = cns & 0xFF;
  return c;
}

NvmeCommand LogPageCommand(uint8_t logId, uint32_t length) {
  NvmeCommand c = Command(kOpGetLogPage);
  c.nsid = kAllNamespaces;
  // The count is in dwords and zero-based, so lengths run from 4 to 16384 bytes: 512 gives 127,
  // and 16384 gives 0xFFF, the most that twelve bits hold.
  c.cdw10 = logId | (((length / 4 - 1) & 0xFFF) << 16);
  return c;
}

NvmeCommand GetFeaturesCommand(uint32_t cdw10, uint32_t cdw11) {
  NvmeCommand c = Command(kOpGetFeatures);
  c.cdw10 = cdw10;
  c.cdw11 = cdw11;
  return c;
}

NvmeCommand FirmwareSlotLogCommand() {
  NvmeCommand c = Command(kOpGetLogPage);
  c.cdw10 = kLogFirmwareSlots;
  return c;
}

NvmeCommand FirmwareDownloadCommand(uint32_t length, uint32_t offset) {
  NvmeCommand c = Command(kOpFirmwareDownload);
  // Length and offset must be multiples of 4: a 0x4000-byte piece at offset 0x8000 gives CDW10
  // 0xFFF (zero-based) and CDW11 0x2000.
  c.cdw10 = length / 4 - 1;
  c.cdw11 = offset / 4;
  return c;
}

NvmeCommand FirmwareCommitCommand(uint32_t cdw10, uint32_t cdw11) {
  NvmeCommand c = Command(kOpFirmwareCommit);
  c.cdw10 = cdw10;
  c.cdw11 = cdw11;
  return c;
}

NvmeCommand VendorSectorCommand(uint8_t opcode, uint32_t sectors, uint8_t subcode) {
  NvmeCommand c = Command(opcode);
  c.cdw10 = sectors * (kSector / 4);
  c.cdw14 = kVendorCarrier | subcode;
  c.cdw15 = sectors;
  return c;
}

NvmeCommand VendorZeroCommand() {
  NvmeCommand c = Command(kOpVendorC1);
  c.cdw14 = kVendorZeroCarrier;
  c.cdw15 = 1;
  return c;
}

NvmeCommand AtaCarriedCommand(uint8_t command, uint16_t lba4732, uint32_t lba310,
                              uint32_t byteLength, uint16_t nsid) {
  NvmeCommand c = Command(command);
  c.nsid = nsid;
  c.cdw10 = byteLength / 4;
  c.cdw14 = lba310;
  c.cdw15 = lba4732;
  return c;
}

}  // namespace nvme_member
