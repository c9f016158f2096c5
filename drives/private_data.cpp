// The private data a kind-1 drive keeps in its flash: where it lies (the private area), how it
// is read (by allocation units of the flash geometry), and what it tells (SPI code or not).
#include <cstring>
#include <string>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/vendor_requests.h"
#include "drives/private_cmd_3481.h"
#include "drives/run_log.h"

namespace {

constexpr uint32_t kPrivateAreaSize = 16856;
constexpr size_t kAreaMarkAt = 4;
constexpr char kAreaMark[] = "RIIt";
constexpr size_t kKind1BlockWordAt = 24;
constexpr size_t kKind1BlockWhen4 = 16785;
constexpr size_t kKind1Block = 4497;
constexpr size_t kKind2Block = 421;

constexpr uint32_t kWanted = 51816;  // bytes of private data to collect
constexpr char kDataMark[] = "DIRP";
constexpr uint32_t kMagic = 0x763B5E04;

// Where the magic word and the path text lie, by kind.
struct LayoutRow {
  uint8_t kind;
  size_t magicAt;
  size_t pathAt;
};
constexpr LayoutRow kKind1Layout = {1, 6168, 6216};
constexpr LayoutRow kKind2Layout = {2, 16, 64};

// The largest unit the vendor exchange can carry in one read (its sector count is 16 bits,
// one sector of which is the status).
constexpr uint32_t kMaxUnit = (0xFFFFu - 1u) * 512u;

constexpr uint8_t kP5[5] = {0, 0, 1, 0, 0};

}  // namespace

int CPrivateCMD3481::ReadPrivateData(const uint8_t flashParam[512], uint8_t* spiFlag,
                                     DeviceRef dev) {
  LogMessage(LOG_INFO, "ReadPrivateData() start...\n");
  const uint8_t kind = ControllerKindOf(dev.portType);
  std::vector<uint8_t> area(kPrivateAreaSize, 0);
  if (!ReadPrivateArea(dev, area.data(), kPrivateAreaSize) ||
      std::memcmp(area.data() + kAreaMarkAt, kAreaMark, 4) != 0) {
    LogMessage(LOG_ERROR, "Error:Read private data(IIR) error\n");
    return 0;
  }
  uint16_t block = 1;
  if (kind == 1) {
    block = GetLe16(&area[kKind1BlockWordAt]) == 4 ? area[kKind1BlockWhen4] : area[kKind1Block];
  } else if (kind == 2) {
    block = area[kKind2Block];
  }

  // The flash geometry: A when byte 32 is set, else B; kind 2 has its own.
  bool twelve = false;
  uint32_t unit, step;
  if (kind == 2) {
    unit = uint32_t{GetLe16(flashParam + 24)} * GetLe16(flashParam + 6);
    step = GetLe16(flashParam + 6);
  } else if (flashParam[32] != 0) {
    unit = uint32_t{GetLe16(flashParam + 20)} * GetLe16(flashParam + 2);
    step = GetLe16(flashParam + 2);
  } else {
    unit = uint32_t{GetLe16(flashParam + 12)} * GetLe16(flashParam + 6);
    step = GetLe16(flashParam + 6);
    twelve = true;
  }
  // A geometry of no bytes would divide by zero, one past the exchange's reach cannot be read.
  if (unit == 0 || unit > kMaxUnit) {
    LogMessage(LOG_ERROR, "Error:Private data not right.\n");
    return 0;
  }
  const uint32_t reads = (unit + kWanted - 1) / unit;
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(reads) * unit);
  std::vector<uint8_t> piece(unit);
  for (uint32_t i = 0; i < reads; ++i) {
    const uint32_t index = i * step;
    uint8_t status[512] = {};
    std::fill(piece.begin(), piece.end(), 0);
    int ok;
    if (twelve) {
      uint8_t p12[12] = {};
      PutLe16(p12, block);
      PutLe16(p12 + 2, static_cast<uint16_t>(index));
      PutLe16(p12 + 4, static_cast<uint16_t>(step));
      p12[6] = p12[7] = p12[8] = 1;
      ok = ReadAu12(dev, piece.data(), unit, kP5, p12, status);
    } else {
      uint8_t p16[16] = {};
      PutLe16(p16, block);
      PutLe32(p16 + 2, index);
      PutLe16(p16 + 6, static_cast<uint16_t>(step));
      p16[8] = p16[9] = p16[10] = 1;
      ok = ReadAu(dev, piece.data(), unit, kP5, p16, status);
    }
    if (!ok) {
      LogMessage(LOG_ERROR, "Error::Read Private data (read Au) error!\n");
      return 0;
    }
    if (i == 0 && (unit < 4 || std::memcmp(piece.data(), kDataMark, 4) != 0)) {
      LogMessage(LOG_ERROR, "Error:read private data error, no private data.\n");
      return 0;
    }
    data.insert(data.end(), piece.begin(), piece.end());
  }

  const LayoutRow& layout = kind == 2 ? kKind2Layout : kKind1Layout;
  if (data.size() < layout.pathAt || GetLe32(&data[layout.magicAt]) != kMagic) {
    LogMessage(LOG_ERROR, "Error:Private data not right.\n");
    return 0;
  }
  // The path ends at its terminator or with the data collected.
  const char* path = reinterpret_cast<const char*>(&data[layout.pathAt]);
  const std::string text(path, strnlen(path, data.size() - layout.pathAt));
  const size_t last = text.rfind('\\');
  std::string folder;
  if (last != std::string::npos) {
    const size_t before = last == 0 ? std::string::npos : text.rfind('\\', last - 1);
    folder = text.substr(before == std::string::npos ? 0 : before + 1,
                         last - (before == std::string::npos ? 0 : before + 1));
  }
  *spiFlag = folder.find("_SPI") != std::string::npos ? 1 : 0;
  return 1;
}
