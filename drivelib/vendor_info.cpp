/*
 * Reads a drive's information sector, deciphers it, tests its model code, and answers the drive's
 * challenge so that the drive marks itself authorized. There are two parallel paths: one takes a
 * port-based DeviceRef and picks ranges and code lists by controller kind and access mode, the
 * other takes a DeviceRef pointer and uses a fixed key and list. Authorization runs in a strict
 * order on both: read the sector, encipher its challenge under the model's key, write that back,
 * then read again. Nothing is kept between calls.
 */
#include "drivelib/vendor_info.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivelib/device_commands.h"
#include "drivelib/dispatch.h"
#include "drivelib/key_settings.h"
#include "drivelib/tea_cipher.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kVendorRead = 0xFC;
constexpr uint8_t kVendorWrite = 0xFD;
// The by-port commands select the request with this 16-bit code and a constant feature value,
// while the DeviceRef pointer commands below pass a code of 0 and select it with the feature
// value, 0xA1 or 0xA5.
constexpr uint16_t kCodeInfo = 0x00A1;
constexpr uint16_t kCodeResponse = 0x00A5;
constexpr uint16_t kFeatures = 0xD0;
constexpr uint8_t kDevice = 0xE0;
constexpr uint8_t kTimeout = 10;
constexpr uint32_t kTries = 4;
constexpr uint16_t kDevInfoFeatures = 0xA1;
constexpr uint16_t kDevResponseFeatures = 0xA5;

struct Range {
  uint32_t from, to;  // [from, to)
};
// Each range is a multiple of 8 bytes, the TEA block size (64, 32 and 32). None of them touches
// bytes 128-143, 144 or 156, so the key, the authorized mark and the cipher flag can be read
// whether or not the sector has been deciphered.
constexpr Range kModelRange{0, 64};
constexpr Range kKind5Range{176, 208};
constexpr Range kFieldRange{400, 432};

// Controller kinds and the ranges their sector enciphers besides bytes 0-63.
struct CipherRow {
  uint8_t kind;
  Range second;
};
constexpr CipherRow kCipherRows[] = {
    {5, kKind5Range}, {10, kFieldRange}, {11, kFieldRange}, {12, kFieldRange}, {14, kFieldRange},
};

// The accepted model codes by access mode; the order is also the key order of AuthorizeByPort.
// "RV8390_F" is found by its prefix "RV8390" and shares that key.
constexpr const char* kSataCodes[] = {"RV3481"};
// The first match wins, so the longer "RV8390_F" has to stand before "RV8390" to be found at all.
constexpr const char* kNvmeSideCodes[] = {"RV3495", "TambroPlus", "RV6608XT", "RV8390_F",
                                          "RV8390", "RV6129",     "RV8394"};
constexpr const char* kNvmeSideKeyOrder[] = {"RV3495", "TambroPlus", "RV6608XT",
                                             "RV8390", "RV6129",     "RV8394"};
constexpr const char* kDevCodes[] = {"RV7716", "RV2731"};
constexpr char kDevInfoKey[] = "RV7716";

// Compares only the code's own length and ignores case, so the sector text needs no terminator and
// may go on after the code: "rv8394-X" matches "RV8394".
bool BeginsWith(const uint8_t* sector, const char* code) {
  return _strnicmp(reinterpret_cast<const char*>(sector), code, std::strlen(code)) == 0;
}

template <size_t N>
const char* FirstCodeOf(const uint8_t* sector, const char* const (&codes)[N]) {
  for (const char* code : codes)
    if (BeginsWith(sector, code)) return code;
  return nullptr;
}

void Decipher(uint8_t* sector, Range r, const uint8_t* key) {
  TeaDecrypt(sector + r.from, r.to - r.from, key);
}

// Deciphers a whole sector in place by the table of the controller kind.
void DecipherInfo(uint8_t* sector, uint8_t kind) {
  uint8_t key[kVendorInfoKeySize];
  std::memcpy(key, sector + kVendorInfoKeyOffset, sizeof key);
  for (const CipherRow& row : kCipherRows) {
    // A kind found in the table is deciphered unconditionally and the flag at byte 156 is not
    // consulted. For kind 5 that means bytes 0-63 and 176-207; only kinds outside the table fall
    // through to the flag test.
    if (row.kind != kind) continue;
    Decipher(sector, kModelRange, key);
    Decipher(sector, row.second, key);
    return;
  }
  if (sector[kVendorInfoCipherFlag] != 0) {
    Decipher(sector, kModelRange, key);
    Decipher(sector, kFieldRange, key);
  }
}

bool ModelAccepted(const uint8_t* sector, uint8_t mode) {
  if (mode == MODE_SAT || mode == MODE_ATA) return FirstCodeOf(sector, kSataCodes) != nullptr;
  if (IsNvmeSideMode(mode)) return FirstCodeOf(sector, kNvmeSideCodes) != nullptr;
  return true;  // no check for the modes without a code list
}

// The key of a model code; a missing one leaves a debug line naming the code, not a value.
bool ModelKey(const char* code, uint8_t key[kVendorInfoKeySize]) {
  std::string why;
  if (GetDeviceKey(code, key, kVendorInfoKeySize, &why)) return true;
  std::string line = "no device key for model " + std::string(code) + ": " + why + "\n";
  platform::Io().DebugOutput(line.c_str());
  SetLastError(ERROR_NOT_FOUND);
  return false;
}

// The 512-byte response: the challenge enciphered under the model's key, the rest zero.
void BuildResponse(const uint8_t* info, const uint8_t key[kVendorInfoKeySize],
                   uint8_t response[kSector]) {
  std::memset(response, 0, kSector);
  // The challenge is the same 16 bytes that serve as the sector's own key on the by-port path.
  std::memcpy(response, info + kVendorInfoKeyOffset, kVendorInfoKeySize);
  TeaEncrypt(response, kVendorInfoKeySize, key);
}

// The sector is cleared before the read. Bytes 0-63 are then deciphered under the configured key
// of one fixed model, not under the 16 bytes at offset 128, and that holds for both codes in the
// list. If the key is missing, the sector stays as the drive sent it.
int ReadDevInfoWhole(DeviceRef* dev, uint8_t sector[kSector]) {
  std::memset(sector, 0, kSector);
  if (!AtaCommandDev(dev, kVendorRead, 0, 0, sector, kSector, DIR_DEV_FROM_DRIVE, kDevInfoFeatures,
                     0, kTimeout, kTries))
    return 0;
  uint8_t key[kVendorInfoKeySize];
  if (!ModelKey(kDevInfoKey, key)) return 0;
  Decipher(sector, kModelRange, key);
  return FirstCodeOf(sector, kDevCodes) ? 1 : 0;
}

}  // namespace

int ReadVendorInfo(DeviceRef dev, void* sector, uint32_t length) {
  const uint32_t sectors = (length + kSector - 1) / kSector;
  // A length so close to the 32-bit limit that the rounding sum wraps also comes out as 0 sectors,
  // and is refused here together with a real length of 0.
  if (!sector || sectors == 0 || sectors > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The sector is read and deciphered whole, so that a short caller's buffer still gets the
  // deciphered bytes it holds and nothing beyond its length is written.
  std::vector<uint8_t> buffer(static_cast<size_t>(sectors) * kSector, 0);
  if (!AtaCommandByPort(dev, kVendorRead, kCodeInfo, 0, buffer.data(),
                        static_cast<uint16_t>(sectors), DIR_BYPORT_FROM_DRIVE, kFeatures, kDevice,
                        kTimeout, kTries))
    return 0;
  DecipherInfo(buffer.data(), ControllerKindOf(dev.portType));
  // The copy comes before the model test, so after a result of 0 for an unknown model the caller
  // still holds the deciphered sector.
  std::memcpy(sector, buffer.data(), length);
  return ModelAccepted(buffer.data(), AccessModeOf(dev.portType)) ? 1 : 0;
}

int AuthorizeByPort(DeviceRef dev) {
  uint8_t info[kSector] = {};
  if (!ReadVendorInfo(dev, info, kSector)) return 0;
  const uint8_t mode = AccessModeOf(dev.portType);
  const char* code = nullptr;
  if (mode == MODE_SAT || mode == MODE_ATA)
    code = FirstCodeOf(info, kSataCodes);
  else if (IsNvmeSideMode(mode))
    code = FirstCodeOf(info, kNvmeSideKeyOrder);
  // Modes without a code list pass ReadVendorInfo but end here, because no code means no key to
  // answer with.
  if (!code) return 0;
  uint8_t key[kVendorInfoKeySize];
  if (!ModelKey(code, key)) return 0;
  uint8_t response[kSector];
  BuildResponse(info, key, response);
  if (!AtaCommandByPort(dev, kVendorWrite, kCodeResponse, 0, response, 1, DIR_BYPORT_TO_DRIVE,
                        kFeatures, kDevice, kTimeout, kTries))
    return 0;
  uint8_t after[kSector] = {};
  // A carried write says nothing about whether the response was right, so the sector is read
  // afresh and byte 144 decides.
  if (!ReadVendorInfo(dev, after, kSector)) return 0;
  return after[kVendorInfoAuthorized] == 1 ? 1 : 0;
}

int ReadVendorInfoDev(DeviceRef* dev, void* sector, uint32_t length) {
  uint8_t whole[kSector];
  if (!sector) return 0;
  int result = ReadDevInfoWhole(dev, whole);
  // The copy is made on failure too, so the result has to be tested before the bytes are used.
  std::memcpy(sector, whole, length < kSector ? length : kSector);
  return result;
}

int AuthorizeDevA5(DeviceRef* dev, uint8_t lbaByte) {
  uint8_t info[kSector];
  if (!ReadDevInfoWhole(dev, info)) return 0;
  // The response uses the key of the code actually found, which may differ from the key that
  // deciphered the sector.
  const char* code = FirstCodeOf(info, kDevCodes);
  uint8_t key[kVendorInfoKeySize];
  if (!code || !ModelKey(code, key)) return 0;
  uint8_t response[kSector];
  BuildResponse(info, key, response);
  if (!AtaCommandDev(dev, kVendorWrite, 0, lbaByte, response, kSector, DIR_DEV_TO_DRIVE,
                     kDevResponseFeatures, 0, kTimeout, kTries))
    return 0;
  uint8_t after[kSector];
  if (!ReadDevInfoWhole(dev, after)) return 0;
  return after[kVendorInfoAuthorized] == 1 ? 1 : 0;
}
