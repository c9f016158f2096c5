// The maker's vendor requests: a request exchange pairs one 0xFD write (header sector and data)
// with one 0xFC read (answer data and a status sector) carrying the same tag, sent with
// AtaCommandByPort on every transport. The builders fill a request and exchange it; the direct
// vendor commands use the same opcodes without a tag, a code in LBA 47:32 selecting what they
// read or write. Results: 1 success, 0 failure.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

constexpr uint8_t kVendorKindToDrive = 1;    // data goes with the request
constexpr uint8_t kVendorKindFromDrive = 2;  // data comes back with the answer
constexpr uint32_t kVendorHeaderSize = 24;
constexpr uint32_t kVendorStatusSize = 512;

struct VendorRequest {
  uint8_t kind = kVendorKindFromDrive;
  uint8_t header[kVendorHeaderSize] = {};  // the start of the header sector
};

// data may be null; status is 512 bytes or null. Kind 2 copies the answer's data sectors to
// data, up to length bytes. A request whose sectors do not fit the 16-bit count is refused.
int VendorRequestExchange(DeviceRef dev, const VendorRequest& request, void* data, uint32_t length,
                          void* status);
// The two halves (LBA 47:32 = 0x0050, the tag in LBA 31:0).
int VendorRequestWrite(DeviceRef dev, uint32_t tag, void* buffer, uint16_t count, uint16_t features,
                       uint8_t device, uint8_t timeout, uint32_t tries);
int VendorRequestRead(DeviceRef dev, uint32_t tag, void* buffer, uint16_t count, uint16_t features,
                      uint8_t device, uint8_t timeout, uint32_t tries);
// The tag of the next exchange, 0 to 32767, from the exchange's own generator.
uint32_t NextVendorTag();

// Request builders. p5 is a five-byte parameter; 16- and 32-bit values go little-endian.
int QueryFlashId(DeviceRef dev, void* data, uint32_t length, void* status);
int ReadAu(DeviceRef dev, void* data, uint32_t length, const uint8_t p5[5],
           const uint8_t param16[16], void* status);
int ReadAu12(DeviceRef dev, void* data, uint32_t length, const uint8_t p5[5],
             const uint8_t param12[12], void* status);
// Copies min(wanted, 512) bytes of the answer's sector.
int QueryFlashParam(DeviceRef dev, void* data, uint32_t wanted, void* status);
int WriteCode(DeviceRef dev, uint32_t value, void* data, uint32_t length, uint8_t byteA,
              void* status, uint8_t byteB);
int QueryUpdateStatus(DeviceRef dev, void* data, uint32_t length, uint8_t byte);
int VendorRequestSub02(DeviceRef dev, const uint8_t p5[5], uint16_t a, uint16_t b, uint8_t c,
                       void* status);
int VendorRequestSub04(DeviceRef dev, void* data, uint32_t length, const uint8_t p5[5],
                       const uint8_t param18[18], void* status);
int VendorRequestSub06(DeviceRef dev, const uint8_t p5[5], uint16_t a, uint16_t b, uint16_t c,
                       uint8_t d, void* data, uint32_t length, void* status);
int VendorRequestSub07(DeviceRef dev, const uint8_t p5[5], uint16_t a, uint16_t b, uint16_t c,
                       uint8_t d, uint8_t e, void* status);
int VendorRequestSub0C(DeviceRef dev, const uint8_t p5[5], const uint8_t param7[7], void* status);
// output: 288 bytes, or null.
int VendorRequestSub0D(DeviceRef dev, uint8_t byte, void* output);
int VendorRequestSub0D4(DeviceRef dev, void* output4);
int VendorRequestSub0E(DeviceRef dev, void* status);
int VendorRequestSub0F(DeviceRef dev, void* data, uint32_t length, uint16_t a, uint8_t b,
                       void* status);
int VendorRequestSub14(DeviceRef dev, uint16_t a, uint16_t b, uint16_t c, uint8_t d, uint8_t e);
int VendorRequestSub15(DeviceRef dev, uint16_t a, uint16_t b, uint8_t c, uint8_t d);
int VendorRequestSub16(DeviceRef dev, void* data, uint32_t length);
// Copies min(wanted, 512) bytes of the answer's sector when output is not null.
int VendorRequestSub17(DeviceRef dev, void* output, uint32_t wanted);
int VendorRequestSub18(DeviceRef dev, const uint8_t p5[5], uint16_t a, uint16_t b, uint16_t c,
                       uint16_t d, uint8_t e, void* data, uint32_t length, void* status);
int VendorRequestSub21(DeviceRef dev, void* data, uint32_t length, void* status);
int VendorRequestSub22(DeviceRef dev, void* data, uint32_t length);

// Sends a file in pieces of 0xC000 bytes with WriteCode; *errorCode receives the system's
// error when the file cannot be opened or read.
constexpr uint32_t kWriteCodeFilePiece = 0xC000;
int WriteCodeFile(DeviceRef dev, const wchar_t* fileName, uint32_t value, uint8_t byteA,
                  uint32_t* errorCode);

// Direct vendor commands (no tag). The reads copy the requested length.
int ReadPrivateArea(DeviceRef dev, void* data, uint32_t length);
// At most 127 sectors: a longer length is refused and nothing is sent.
constexpr uint32_t kSetFwReverMaxSectors = 127;
int SetFwRever(DeviceRef dev, const void* data, uint32_t length);
int ReadSpiCode(DeviceRef dev, void* data, uint32_t length);
int VendorRead52(DeviceRef dev, void* data, uint32_t length);
int VendorReadA4(DeviceRef dev, uint32_t value);
int VendorRead60(DeviceRef dev);
int VendorReadE2(DeviceRef dev);
// True when the drive's sector begins with "Prepare RebuildBIT" (any case).
bool CheckPrepareRebuild(DeviceRef dev);
