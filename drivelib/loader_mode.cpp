#include "drivelib/loader_mode.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/key_settings.h"
#include "drivelib/sat_command_builders.h"
#include "drivelib/tea_cipher.h"
#include "drivelib/vendor_command_sectors.h"
#include "drivelib/vendor_sector_transport.h"
#include "platform/device_io.h"

namespace {

constexpr uint32_t kSector = 512;
// The most sectors a command's count byte carries; a larger count is refused before a buffer
// of its size is made.
constexpr uint32_t kMaxCountByte = 0xFF;

// SET FEATURES subcommand and values of the vendor-command enable.
constexpr uint8_t kVendorEnableFeature = 0xDA;
constexpr uint8_t kVendorEnable = 0x41;
constexpr uint8_t kVendorDisable = 0x46;

// IDENTIFY: the model text (words 27-46) and the word that picks the classification.
constexpr size_t kModelAt = 54;
constexpr size_t kModelBytes = 40;
constexpr size_t kModelBufferBytes = 80;
constexpr size_t kClassWordAt = 472;  // word 236
constexpr uint8_t kClassBits = 0x03;

// The information sector.
constexpr size_t kInfoCipheredBytes = 64;
constexpr size_t kChallengeAt = 128;
constexpr size_t kChallengeBytes = 16;
constexpr size_t kUnlockedAt = 144;
constexpr uint32_t kUnlocked = 1;
constexpr size_t kModelKeyBytes = 16;
constexpr size_t kModelCodeBytes = 6;

struct ModelCodeKind {
  const char* code;
  uint8_t kind;
};
constexpr ModelCodeKind kModelCodes[] = {
    {"RV7716", 7},
    {"RV2731", 9},
};
constexpr uint8_t kKindByMemory = 8;
// The memory read that classifies a drive without an information sector.
constexpr uint8_t kFirmwareArea = 0;
constexpr uint32_t kFirmwareProbeSectors = 4;

// EnterMode and LeaveLoaderMode.
constexpr uint32_t kAfterRunModeMs[] = {300, 1000};
constexpr int kLoaderPolls = 10;
constexpr uint32_t kLoaderPollMs = 500;
constexpr uint8_t kRunModeLoaderAlt = 3;
constexpr uint32_t kAfterLeaveMs = 2000;
constexpr int kLeaveIdentifyTries = 11;
constexpr uint32_t kLeaveIdentifyMs = 1000;

// DownloadLoaderImage.
constexpr uint8_t kProgramArea = 1;
constexpr uint32_t kPieceBytes = 0x8000;
constexpr uint32_t kBeforeJumpMs = 1000;

// ReadRegisterBit.
constexpr uint32_t kRegisterBase = 0xF0000004;

// The model key; it is wiped when the holder goes.
struct ModelKey {
  uint8_t bytes[kModelKeyBytes] = {};
  bool valid = false;
  ModelKey() {
    std::string why;
    valid = GetDeviceKey(kLoaderModelKeyName, bytes, sizeof bytes, &why);
    if (!valid) {
      const std::string line =
          "no device key for model " + std::string(kLoaderModelKeyName) + ": " + why + "\n";
      platform::Io().DebugOutput(line.c_str());
    }
  }
  ~ModelKey() { SecureZeroMemory(bytes, sizeof bytes); }
  ModelKey(const ModelKey&) = delete;
  ModelKey& operator=(const ModelKey&) = delete;
};

bool SameCodeAnyCase(const uint8_t* text, const char* code) {
  for (size_t i = 0; i < kModelCodeBytes; ++i)
    if (std::toupper(text[i]) != std::toupper(static_cast<unsigned char>(code[i]))) return false;
  return true;
}

const ModelCodeKind* ModelCodeOf(const uint8_t* sector) {
  for (const ModelCodeKind& m : kModelCodes)
    if (SameCodeAnyCase(sector, m.code)) return &m;
  return nullptr;
}

// The model text of an IDENTIFY page in readable order, zero-terminated.
void ModelTextOf(const uint8_t* identify, char (&text)[kModelBufferBytes]) {
  std::memset(text, 0, sizeof text);
  std::memcpy(text, identify + kModelAt, kModelBytes);
  SwapAtaString(text, kModelBytes);
}

bool BeginsWith(const char* text, const char* lead) {
  return std::strncmp(text, lead, std::strlen(lead)) == 0;
}

// IDENTIFY of one sector and whether its model text begins with `lead`.
bool ModelBeginsWith(DeviceRef* dev, const char* lead) {
  uint8_t identify[kSector] = {};
  if (!IdentifyDev(dev, identify, 1)) return false;
  char text[kModelBufferBytes];
  ModelTextOf(identify, text);
  return BeginsWith(text, lead);
}

void SetKind(DeviceRef* dev, uint8_t kind) {
  dev->portType = MakePortType(AccessModeOf(dev->portType), kind);
}

}  // namespace

bool EnableVendorCmd(DeviceRef* dev, bool enable) {
  return AtaSetFeaturesDev(dev, kVendorEnableFeature, enable ? kVendorEnable : kVendorDisable) ==
         kBuilderOk;
}

bool IdentifyDev(DeviceRef* dev, uint8_t* buffer, uint32_t count) {
  if (count > kMaxCountByte) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The drive answers count sectors; the caller's buffer holds one.
  std::vector<uint8_t> answer(std::max<size_t>(size_t{count} * kSector, kSector), 0);
  if (AtaIdentifyDev(dev, answer.data(), count) != kBuilderOk) return false;
  std::memcpy(buffer, answer.data(), kSector);
  return true;
}

void SwapAtaString(char* text, uint32_t length) {
  for (uint32_t i = 0; i + 1 < length; i += 2) std::swap(text[i], text[i + 1]);
}

bool IsLoaderMode(DeviceRef* dev) { return ModelBeginsWith(dev, kLoaderModelText); }
bool IsGdpMode(DeviceRef* dev) { return ModelBeginsWith(dev, kGdpModelText); }

int DetectControllerKind(DeviceRef* dev) {
  uint8_t identify[kSector] = {};
  if (!IdentifyDev(dev, identify, 1)) return kDetectNone;
  char text[kModelBufferBytes];
  ModelTextOf(identify, text);
  if (BeginsWith(text, kLoaderModelText)) return kDetectLoaderState;
  if (BeginsWith(text, kGdpModelText)) return kDetectGdpState;
  if (!EnableVendorCmd(dev, true)) return kDetectNone;
  uint8_t kind;
  if (identify[kClassWordAt] & kClassBits) {
    uint8_t info[kSector] = {};
    if (ReadVendorInfoSata(dev, info, 1, sizeof info) != kVendorInfoKnownModel) return kDetectNone;
    const ModelCodeKind* model = ModelCodeOf(info);
    if (!model) return kDetectNone;
    kind = model->kind;
  } else {
    std::vector<uint8_t> firmware(kFirmwareProbeSectors * kSector);
    if (VendorMemRead(dev, kFirmwareArea, 0, firmware.data(), kFirmwareProbeSectors) != kBuilderOk)
      return kDetectNone;
    kind = kKindByMemory;
  }
  SetKind(dev, kind);
  return kDetectClassified;
}

int ReadVendorInfoSata(DeviceRef* dev, void* buffer, uint32_t count, size_t bufferBytes) {
  if (!buffer || bufferBytes < kSector || count > kVendorSectorMaxCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kVendorInfoFailed;
  }
  const ModelKey key;
  if (!key.valid) {
    SetLastError(ERROR_NOT_FOUND);
    return kVendorInfoFailed;
  }
  if (!EnableVendorCmd(dev, true)) return kVendorInfoFailed;
  // The drive answers count sectors into a buffer of their size; the caller gets what fits.
  std::vector<uint8_t> answer(std::max<size_t>(size_t{count} * kSector, kSector), 0);
  if (VendorCmd51Read(dev, answer.data(), count) != kBuilderOk) return kVendorInfoFailed;
  TeaDecrypt(answer.data(), kInfoCipheredBytes, key.bytes);
  std::memcpy(buffer, answer.data(), std::min(answer.size(), bufferBytes));
  return ModelCodeOf(answer.data()) ? kVendorInfoKnownModel : kVendorInfoFailed;
}

int AuthorizeDev(DeviceRef* dev) {
  uint8_t info[kSector] = {};
  if (ReadVendorInfoSata(dev, info, 1, sizeof info) != kVendorInfoKnownModel)
    return kAuthorizeTransportFailed;
  uint8_t response[kSector] = {};
  std::memcpy(response, info + kChallengeAt, kChallengeBytes);
  {
    const ModelKey key;
    if (!key.valid) return kAuthorizeTransportFailed;
    TeaEncrypt(response, kChallengeBytes, key.bytes);
  }
  if (WriteAuthResponse(dev, response, 1) != kBuilderOk) return kAuthorizeTransportFailed;
  std::memset(info, 0, sizeof info);
  if (ReadVendorInfoSata(dev, info, 1, sizeof info) != kVendorInfoKnownModel)
    return kAuthorizeTransportFailed;
  return GetLe32(info + kUnlockedAt) == kUnlocked ? kAuthorizeUnlocked : kAuthorizeRefused;
}

bool EnterMode(DeviceRef* dev, uint8_t mode) {
  if (!EnableVendorCmd(dev, true)) return false;
  if (SetRunMode(dev, mode) != kBuilderOk) return false;
  for (uint32_t ms : kAfterRunModeMs) platform::Pause(ms);
  if (mode != kRunModeLoader && mode != kRunModeLoaderAlt) return true;
  for (int poll = 0; poll < kLoaderPolls; ++poll) {
    if (IsLoaderMode(dev)) return EnableVendorCmd(dev, true);  // the state change dropped it
    platform::Pause(kLoaderPollMs);
  }
  return false;
}

bool LeaveLoaderMode(DeviceRef* dev, uint8_t* identify) {
  if (!IsLoaderMode(dev) && !IsGdpMode(dev)) return IdentifyDev(dev, identify, 1);
  EnterMode(dev, kRunModeNormal);
  platform::Pause(kAfterLeaveMs);
  for (int attempt = 0; attempt < kLeaveIdentifyTries; ++attempt) {
    if (IdentifyDev(dev, identify, 1)) {
      EnableVendorCmd(dev, true);
      return true;
    }
    platform::Pause(kLeaveIdentifyMs);
  }
  return false;
}

bool DownloadLoaderImage(DeviceRef* dev, const uint8_t* image, size_t length) {
  if (!IsLoaderMode(dev) && !EnterMode(dev, kRunModeLoader)) return false;
  std::vector<uint8_t> program(kLoaderImageBytes, kLoaderImageFill);
  if (image) std::copy_n(image, std::min<size_t>(length, kLoaderImageBytes), program.begin());
  for (uint32_t at = 0; at < kLoaderImageBytes; at += kPieceBytes) {
    const uint32_t bytes = std::min(kPieceBytes, kLoaderImageBytes - at);
    if (!WriteLoaderMemory(dev, program.data() + at, bytes / kSector, at)) return false;
  }
  platform::Pause(kBeforeJumpMs);
  return VA_JumpToPRAM(dev) == kBuilderOk;
}

bool WriteLoaderMemory(DeviceRef* dev, void* data, uint32_t count, uint32_t address) {
  return VendorMemWrite(dev, kProgramArea, address, data, count) == kBuilderOk;
}

uint8_t ReadRegisterBit(DeviceRef* dev, uint8_t bit) {
  uint8_t value = 0;
  if (ReadVendorByte(dev, kRegisterBase + bit / 8u, &value) != kBuilderOk) return 0;
  return static_cast<uint8_t>(value & (1u << (bit % 8u)));
}
