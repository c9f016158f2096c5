// The loader download of the kind 7-9 command set: the tag file's segment table, the data
// file's bytes written to program memory in 4096-byte pieces, the jump into them; and the probe
// of the state a source drive is in.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "drivelib/loader_mode.h"
#include "drivelib/sat_command_builders.h"
#include "drivelib/vendor_command_sectors.h"
#include "drives/private_cmd_7716.h"
#include "drives/run_log.h"
#include "platform/device_io.h"

namespace {

constexpr char kTagMagic[] = "MAS09_FWTAG_V01";
constexpr size_t kTagMagicBytes = 15;
constexpr size_t kTagBytes = 144;
constexpr size_t kMaxSegments = 16;
constexpr size_t kSegmentTableAt = 16;
constexpr uint32_t kPieceBytes = 4096;
constexpr uint32_t kSector = 512;
constexpr uint8_t kProgramArea = 1;
constexpr uint32_t kAfterJumpMs = 500;
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
// A loader larger than this is no loader: the file is refused before it is read whole.
constexpr int64_t kDataFileMax = 64 << 20;

struct Segment {
  uint32_t address;
  uint32_t length;
  uint64_t dataAt;
};

uint32_t Le32(const uint8_t* b) {
  return b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// The tag file's first 144 bytes (those past a shorter file's end read as 0xFF).
bool ReadTag(const std::wstring& path, uint8_t* tag) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  for (size_t i = 0; i < kTagBytes; ++i) {
    const int c = std::fgetc(f);
    tag[i] = c == EOF ? 0xFF : static_cast<uint8_t>(c);
  }
  std::fclose(f);
  return true;
}

// The whole data file, read-only; one above 64 MiB is refused unread.
bool ReadData(const std::wstring& path, std::vector<uint8_t>* data) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  bool ok = _fseeki64(f, 0, SEEK_END) == 0;
  const int64_t size = ok ? _ftelli64(f) : -1;
  ok = ok && size >= 0 && size <= kDataFileMax && _fseeki64(f, 0, SEEK_SET) == 0;
  if (ok) {
    data->assign(static_cast<size_t>(size), 0);
    ok = std::fread(data->data(), 1, data->size(), f) == data->size();
  }
  std::fclose(f);
  return ok;
}

}  // namespace

void CPrivateCMD7716::SetLoaderFiles(const std::wstring& tagPath, const std::wstring& dataPath) {
  tagPath_ = tagPath;
  dataPath_ = dataPath;
}

int CPrivateCMD7716::DownloadFWCode(DeviceRef dev) {
  uint8_t tag[kTagBytes];
  if (!ReadTag(tagPath_, tag)) return 0;
  if (std::memcmp(tag, kTagMagic, kTagMagicBytes) != 0) return 0;
  const size_t count = tag[kTagMagicBytes];
  // The table holds 16 entries; a longer count would read segments that are not there.
  if (count > kMaxSegments) return 0;
  std::vector<uint8_t> data;
  if (!ReadData(dataPath_, &data)) return 0;

  // Every segment must lie inside the data file and the controller's 32-bit address space,
  // before anything goes to the drive.
  std::vector<Segment> segments;
  uint64_t dataAt = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = tag + kSegmentTableAt + 8 * i;
    const Segment s{Le32(entry), Le32(entry + 4), dataAt};
    if (s.dataAt + s.length > data.size() || uint64_t{s.address} + s.length > kAddressSpace)
      return 0;
    segments.push_back(s);
    dataAt += s.length;
  }
  // A partial last piece takes the bytes that follow; past the file's end they are zero.
  data.resize(data.size() + kPieceBytes, 0);

  if (!IsLoaderMode(&dev) && !EnterMode(&dev, kRunModeLoader)) return 0;
  int result = 1;
  for (const Segment& s : segments) {
    const uint32_t whole = s.length / kPieceBytes;
    for (uint32_t j = 0; j < whole && result; ++j)
      if (VendorMemWrite(&dev, kProgramArea, s.address + kPieceBytes * j,
                         data.data() + s.dataAt + uint64_t{kPieceBytes} * j,
                         kPieceBytes / kSector) != kBuilderOk)
        result = 0;
    const uint32_t rest = s.length % kPieceBytes;
    if (result && rest != 0 &&
        VendorMemWrite(&dev, kProgramArea, s.address + kPieceBytes * whole,
                       data.data() + s.dataAt + uint64_t{kPieceBytes} * whole,
                       (rest + kSector - 1) / kSector) != kBuilderOk)
      result = 0;
    if (!result) break;
  }
  if (VA_JumpToPRAM(&dev) != kBuilderOk) {
    LogMessage(LOG_INFO, "FAILED(VA_JumpToPRAM)\r\n");
    return 0;
  }
  platform::Pause(kAfterJumpMs);
  LogMessage(LOG_INFO, "Success(VA_JumpToPRAM) Port\r\n");
  EnableVendorCmd(&dev, true);
  return result;
}

int ProbeLoaderState(DeviceRef dev) {
  EnableVendorCmd(&dev, true);
  uint8_t identify[kSector] = {};
  if (AtaIdentifyDev(&dev, identify, 1) != kBuilderOk) return 0;
  char model[40];
  std::memcpy(model, identify + 2 * 27, sizeof model);
  SwapAtaString(model, sizeof model);
  if (std::memcmp(model, kLoaderModelText, std::strlen(kLoaderModelText)) == 0) return 1;
  if (std::memcmp(model, kGdpModelText, std::strlen(kGdpModelText)) == 0) return 2;
  const uint8_t low236 = identify[2 * 236];
  uint8_t answer[kSector] = {};
  if (low236 == 1 || low236 == 3)
    return ReadVendorInfoSata(&dev, answer, 1, sizeof answer) == kVendorInfoKnownModel ? 3 : 0;
  uint8_t memory[4 * kSector] = {};
  return VendorMemRead(&dev, 0, 0, memory, 4) == kBuilderOk ? 3 : 0;
}
