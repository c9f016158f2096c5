#include "drivelib/vendor_sector_transport.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "drivelib/byte_order.h"
#include "drivelib/device_commands.h"
#include "drivelib/nvme_miniport_transport.h"
#include "drivelib/nvme_storage_transport.h"
#include "drivelib/sat_command_builders.h"
#include "drivelib/usb_bridge_transport.h"

namespace {

constexpr uint32_t kPauseBeforeRequestMs = 50;
constexpr int kToDrive = 0;
constexpr int kFromDrive = 1;
constexpr size_t kSubcodeAt = 2;

// The SATA vendor CDBs: A1 <protocol> <transfer> 00 <count> <address> 34 12 E0 <command> 00 00.
struct VendorCdb {
  uint8_t protocol;  // byte 1: protocol << 1
  uint8_t transfer;  // byte 2: T_DIR, BYT_BLOK, T_LENGTH 2 (the count field)
  uint8_t command;   // byte 9
};
constexpr VendorCdb kVendorWriteCdb{0x16, 0x06, 0x88};  // protocol 11, UDMA data-out
constexpr VendorCdb kVendorReadCdb{0x14, 0x0E, 0x86};   // protocol 10, UDMA data-in
constexpr uint8_t kAtaPassThrough12 = 0xA1;
constexpr uint8_t kAddressMid = 0x34, kAddressHigh = 0x12;  // LBA 15:8 and 23:16
constexpr uint8_t kDeviceLba = 0xE0;
constexpr uint8_t kCdbLength = 12;

int Refuse() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

int SendVendorCdb(const VendorCdb& form, DeviceRef* dev, int direction, void* data, uint32_t count,
                  int ext48, uint8_t address) {
  // The count byte of the CDB is all the drive sees of the count: a larger one would ask the
  // drive for fewer sectors than the transfer moves.
  if (count > kVendorSectorMaxCount || (!data && count != 0)) {
    Refuse();
    return kBuilderFailed;
  }
  // A 16-byte zeroed area: with the 48-bit flag set the native translation reads the CDB as
  // ATA PASS-THROUGH(16), and must not read past it. Only the first 12 bytes go out.
  uint8_t cdb[16] = {
      kAtaPassThrough12, form.protocol, form.transfer, 0,          static_cast<uint8_t>(count),
      address,           kAddressMid,   kAddressHigh,  kDeviceLba, form.command};
  return SendCdbDev(dev, direction, cdb, kCdbLength, data, (count & 0xFFFFFFu) * kVendorSectorBytes,
                    ext48) == 1
             ? kBuilderOk
             : kBuilderFailed;
}

// The NVMe-side members, one row per mode that carries vendor command sectors.
using VendorSectorMember = int (*)(DevHandle, const void*, uint32_t, void*, uint32_t, uint8_t);
using VendorZeroMember = int (*)(DevHandle);
struct VendorCarrierRow {
  uint8_t mode;
  VendorSectorMember c1;
  VendorSectorMember c2;
  VendorZeroMember zero;
};
constexpr VendorCarrierRow kVendorCarriers[] = {
    {MODE_NVME, VendorC1_NVME, VendorC2_NVME, VendorC1Zero_NVME},
    {MODE_NVME_MINI, VendorC1_NVME_MINI, VendorC2_NVME_MINI, VendorC1Zero_NVME_MINI},
    {MODE_BRIDGE_C, VendorC1_BRIDGE_C, VendorC2_BRIDGE_C, VendorC1Zero_BRIDGE_C},
    {MODE_RST, VendorC1_ISRT, VendorC2_ISRT, VendorC1Zero_ISRT},
};

const VendorCarrierRow* CarrierOf(const DeviceRef* dev) {
  for (const VendorCarrierRow& row : kVendorCarriers)
    if (row.mode == AccessModeOf(dev->portType)) return &row;
  return nullptr;
}

// The members take the data length as sectors x 512 in 32 bits.
bool CountFitsNvme(uint32_t count) { return count <= UINT32_MAX / kVendorSectorBytes; }

int Carry(VendorSectorMember VendorCarrierRow::*member, DeviceRef* dev, const void* sector,
          uint32_t sectorLength, void* data, uint32_t count, uint8_t address) {
  const VendorCarrierRow* row = CarrierOf(dev);
  if (!row) return 0;
  if (!CountFitsNvme(count)) return Refuse();
  return (row->*member)(dev->handle, sector, sectorLength, data, count, address);
}

uint8_t SubcodeOf(const void* sector, uint32_t sectorLength) {
  if (!sector || sectorLength <= kSubcodeAt) return 0;  // the zeroed block's byte
  return static_cast<const uint8_t*>(sector)[kSubcodeAt];
}

// A request sector of the NVMe side: FF E5 <subcode>, the rest zero until filled.
struct NvmeRequestSector {
  uint8_t bytes[kVendorSectorBytes] = {0xFF, 0xE5};
  explicit NvmeRequestSector(uint8_t subcode) { bytes[kSubcodeAt] = subcode; }
};

}  // namespace

int VendorSectorWrite(DeviceRef* dev, void* data, uint32_t count, int ext48, uint8_t address) {
  return SendVendorCdb(kVendorWriteCdb, dev, kToDrive, data, count, ext48, address);
}

int VendorSectorRead(DeviceRef* dev, void* data, uint32_t count, int ext48, uint8_t address) {
  return SendVendorCdb(kVendorReadCdb, dev, kFromDrive, data, count, ext48, address);
}

bool SendVendorCommand(DeviceRef* dev, int direction, const uint8_t* sector, void* data,
                       uint32_t count, int ext48) {
  // An NVMe-side disk takes the same sectors as vendor admin commands; the SATA CDBs would
  // reach its bridge or driver as something else.
  const bool nvme = IsNvmeSideMode(AccessModeOf(dev->portType));
  // Refused here, before the request sector: a drive must not be left waiting for a data
  // phase that will not come.
  if (!sector || (!data && count != 0) || (!nvme && count > kVendorSectorMaxCount)) return Refuse();
  platform::Pause(kPauseBeforeRequestMs);
  if (nvme)
    return SendVendorCommandNvme(dev, sector, kVendorSectorBytes, data, count, direction) == 1;
  uint8_t request[kVendorSectorBytes];
  std::memcpy(request, sector, sizeof request);
  int result = VendorSectorWrite(dev, request, 1, ext48, kVendorRequestAddress);
  if (result == kBuilderOk && count != 0) {
    result = direction ? VendorSectorRead(dev, data, count, ext48, sector[kSubcodeAt])
                       : VendorSectorWrite(dev, data, count, ext48, sector[kSubcodeAt]);
  }
  return result == kBuilderOk;
}

int SendVendorCommandNvme(DeviceRef* dev, const void* sector, uint32_t sectorLength, void* data,
                          uint32_t count, int direction) {
  if (!CarrierOf(dev)) return 0;
  if (!data && count != 0) return Refuse();
  if (!CountFitsNvme(count)) return Refuse();
  if (VendorC1ByDev(dev, sector, sectorLength, nullptr, 1, kVendorRequestAddress) != 1) return 0;
  if (count == 0) return 1;
  const uint8_t address = SubcodeOf(sector, sectorLength);
  const int result = direction ? VendorC2ByDev(dev, sector, sectorLength, data, count, address)
                               : VendorC1ByDev(dev, sector, sectorLength, data, count, address);
  return result == 1 ? 1 : 0;
}

int VendorC1ByDev(DeviceRef* dev, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t count, uint8_t address) {
  return Carry(&VendorCarrierRow::c1, dev, sector, sectorLength, data, count, address);
}

int VendorC2ByDev(DeviceRef* dev, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t count, uint8_t address) {
  return Carry(&VendorCarrierRow::c2, dev, sector, sectorLength, data, count, address);
}

int VendorC1ZeroByDev(DeviceRef* dev) {
  const VendorCarrierRow* row = CarrierOf(dev);
  return row ? row->zero(dev->handle) : 0;
}

int ResetBridge(DeviceRef* dev, uint8_t kind) {
  switch (AccessModeOf(dev->portType)) {
    case MODE_BRIDGE_C:
      return ResetBridge_BRIDGE_C(dev->handle2, kind);
    case MODE_BRIDGE_B:
      return ResetBridge_BRIDGE_B(dev->handle2, kind);
    default:
      return 0;
  }
}

int VcDownloadChunk(DeviceRef* dev, void* data, uint32_t count, uint32_t wordCountMinus1,
                    uint32_t wordOffset) {
  constexpr uint8_t kSubcode = 0x44;
  NvmeRequestSector s(kSubcode);
  PutBe32(s.bytes + 3, wordCountMinus1);
  PutBe32(s.bytes + 7, wordOffset);
  return SendVendorCommandNvme(dev, s.bytes, kVendorSectorBytes, data, count, kToDrive);
}

int VcFwCommit(DeviceRef* dev, uint32_t count, uint8_t first, uint8_t second) {
  constexpr uint8_t kSubcode = 0x45;
  constexpr uint32_t kLength = 16;
  NvmeRequestSector s(kSubcode);
  s.bytes[3] = first;
  s.bytes[4] = second;
  return SendVendorCommandNvme(dev, s.bytes, kLength, nullptr, count, kToDrive);
}

int VendorSectorNvme40(DeviceRef* dev) {
  constexpr uint8_t kSubcode = 0x40;
  constexpr uint32_t kLength = 12;
  NvmeRequestSector s(kSubcode);
  uint8_t zero[kVendorSectorBytes] = {};
  return SendVendorCommandNvme(dev, s.bytes, kLength, zero, 1, kToDrive);
}

int VendorSectorNvme42(DeviceRef* dev) {
  constexpr uint8_t kSubcode = 0x42;
  constexpr uint32_t kLength = 16;
  NvmeRequestSector s(kSubcode);
  uint8_t zero[kVendorSectorBytes] = {};
  return SendVendorCommandNvme(dev, s.bytes, kLength, zero, 1, kToDrive);
}
