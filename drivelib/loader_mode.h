// The loader mode of the SATA controllers of kinds 7, 8 and 9: the vendor-command enable, the
// two states besides normal operation (the loader state, whose IDENTIFY model text begins
// "Generi Loader SATA Device", and the GDP state, "Maxiotek GDP"), the classification into a
// kind, the vendor information sector (vendor command 0x51, bytes 0-63 enciphered with TEA under
// the RV7716 model key from the device keys), the challenge-and-response unlock, the moves into
// and out of the loader state, and the download of a whole loader image into program memory.
// Every operation takes the device reference by address and sends through the vendor command
// sectors and the device-object CDB builders; waits go through the platform seam.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivelib/port.h"

constexpr char kLoaderModelText[] = "Generi Loader SATA Device";
constexpr char kGdpModelText[] = "Maxiotek GDP";
constexpr char kLoaderModelKeyName[] = "RV7716";  // the device key the information sector needs

// DetectControllerKind's results.
constexpr int kDetectNone = 0;
constexpr int kDetectLoaderState = 1;
constexpr int kDetectGdpState = 2;
constexpr int kDetectClassified = 3;
// ReadVendorInfoSata's results.
constexpr int kVendorInfoKnownModel = 1;
constexpr int kVendorInfoFailed = 2;
// AuthorizeDev's results.
constexpr int kAuthorizeUnlocked = 1;
constexpr int kAuthorizeTransportFailed = 2;
constexpr int kAuthorizeRefused = 3;

// The run modes EnterMode takes: 0 normal operation, 1 and 3 the loader state.
constexpr uint8_t kRunModeNormal = 0;
constexpr uint8_t kRunModeLoader = 1;

// The program memory a loader image fills (memory area 1 from address 0).
constexpr uint32_t kLoaderImageBytes = 0x3C000;
constexpr uint8_t kLoaderImageFill = 0x66;

// SET FEATURES 0xDA with 0x41 (enable) or 0x46 (disable).
bool EnableVendorCmd(DeviceRef* dev, bool enable);
// IDENTIFY of `count` sectors; only the first 512 bytes reach `buffer` (512 bytes), whatever the
// count, so a count above 1 never writes past it. A count above 255 is refused unsent.
bool IdentifyDev(DeviceRef* dev, uint8_t* buffer, uint32_t count);
// Exchanges the two bytes of every 16-bit word of the first `length` bytes (an odd last byte is
// left as it is).
void SwapAtaString(char* text, uint32_t length);
bool IsLoaderMode(DeviceRef* dev);
bool IsGdpMode(DeviceRef* dev);
// 0 none, 1 loader state, 2 GDP state, 3 classified: the kind (7, 8 or 9) is then in the
// reference's controller kind byte.
int DetectControllerKind(DeviceRef* dev);
// The information sector, `count` sectors of it, read and its bytes 0-63 deciphered; the first
// `bufferBytes` bytes of the answer reach `buffer` and nothing past them. A buffer of less than
// 512 bytes, a count above 255 or a missing model key gives 2 with nothing sent. 1 when the model
// code is RV7716 or RV2731 (any case), else 2; the deciphered sector stays in the buffer either
// way.
int ReadVendorInfoSata(DeviceRef* dev, void* buffer, uint32_t count, size_t bufferBytes);
// 1 unlocked, 2 transport failure, 3 refused by the drive.
int AuthorizeDev(DeviceRef* dev);
bool EnterMode(DeviceRef* dev, uint8_t mode);
// `identify` (512 bytes) receives the drive's IDENTIFY once it answers again.
bool LeaveLoaderMode(DeviceRef* dev, uint8_t* identify);
bool DownloadLoaderImage(DeviceRef* dev, const uint8_t* image, size_t length);
// count sectors to memory area 1 at `address`.
bool WriteLoaderMemory(DeviceRef* dev, void* data, uint32_t count, uint32_t address);
// The bit's mask when register bit `bit` is set; 0 when it is clear or cannot be read.
uint8_t ReadRegisterBit(DeviceRef* dev, uint8_t bit);
