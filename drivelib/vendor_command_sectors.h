// The maker's vendor commands as request sectors: a zeroed 512-byte sector that begins
// FF E5 <subcode> and carries the request's parameters at fixed places (values of more than one
// byte big-endian), sent with SendVendorCommand together with its data phase, if any.
//
// Header forms, by the device reference's access mode:
//   - most requests begin FF E5 <subcode>;
//   - some begin FF 04 <subcode> in MODE_SAT (FF E5 elsewhere);
//   - some leave bytes 0-2 zero in MODE_SAT (the parameters are written all the same).
//
// Every builder takes the device reference first, then its parameters, its data buffer and its
// sector count where it has them. Results: 1 when the request sector and its data phase were
// carried, 2 when either failed; some return 3 for an answer without its 0xE5 mark. No output
// is written after a failure. A builder that reads into a buffer of its own and drops it
// (a "probe") needs no buffer from the caller. A data count of 0 sends only the request sector.
//
// The builders named by subcode (VendorCmdXX...) are the library's interface for requests that
// the system itself does not send; their parameters mean what the controller's firmware defines.
#pragma once

#include <cstdint>

#include "drivelib/port.h"

constexpr int kVendorAnswerUnmarked = 3;
constexpr uint32_t kDeviceInfoBlockBytes = 76;

// ---- the requests the system sends ----
int VA_JumpToPRAM(DeviceRef* dev);             // 0x82: start the code in program memory
int SetRunMode(DeviceRef* dev, uint8_t mode);  // 0x83
// 0x84: the byte at a drive address (the answer's byte 0).
int ReadVendorByte(DeviceRef* dev, uint32_t address, uint8_t* value);
// 0x86 / 0x87: count sectors of a memory area at an address.
int VendorMemRead(DeviceRef* dev, uint8_t area, uint32_t address, void* data, uint32_t count);
int VendorMemWrite(DeviceRef* dev, uint8_t area, uint32_t address, void* data, uint32_t count);
// 0x33: a 76-byte block in bytes 4-79 and a parameter byte; no data phase.
int VC_SYS_SetDeviceInfo(DeviceRef* dev, const uint8_t* block, uint8_t parameter);
int WriteAuthResponse(DeviceRef* dev, void* data, uint32_t count);  // 0x52

// 0x00, one sector read into a buffer of its own. In MODE_SAT *first is the answer's byte 0
// (*second is left alone); elsewhere the answer's byte 0 must be 0xE5 (else 3) and the outputs
// are its bytes 1 and 2. Null outputs are skipped.
int ReadVendorStatus(DeviceRef* dev, uint8_t* first, uint8_t* second);
int ReadVendorStatusByte(DeviceRef* dev, uint8_t* first);
// Any subcode, no parameters, no data.
int SendVendorSubcode(DeviceRef* dev, uint8_t subcode);

// 0x51 without the enable and the deciphering of the information read.
int VendorCmd51Read(DeviceRef* dev, void* data, uint32_t count);

// ---- requests by subcode ----
// Suffixes: Read (count sectors from the drive), Write (count sectors to the drive), Send (no
// data), ReadOne (one sector into the caller's 512 bytes), Probe (one sector read and dropped),
// ReadByte (one byte of the answer). "E5" marks the twin of a request that keeps FF E5 in every
// mode.
int VendorCmd00Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint32_t d12, void* data,
                    uint32_t count);
int VendorCmd01Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint32_t d12, void* data,
                    uint32_t count);
int VendorCmd01Send(DeviceRef* dev, uint8_t b3);
int VendorCmd02Probe(DeviceRef* dev, uint8_t b3);
int VendorCmd02Send(DeviceRef* dev);
int VendorCmd03Send(DeviceRef* dev, uint8_t b3);
int VendorCmd03Read(DeviceRef* dev, uint32_t d3, void* data, uint32_t count);
int VendorCmd04Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                    uint8_t b10, uint32_t d12, void* data, uint32_t count);
int VendorCmd05Read(DeviceRef* dev, void* data, uint32_t count);
// The data phase begins with the request sector's first 12 bytes in place of the data's own;
// the caller's buffer is left as it was.
int VendorCmd05Write(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count);
int VendorCmd06Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd06ReadE5(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd07Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd08Write(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data, uint32_t count);
int VendorCmd09Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                    uint8_t b10, uint8_t b11, uint32_t d12, void* data, uint32_t count);
int VendorCmd0AProbe(DeviceRef* dev, uint8_t b3);
int VendorCmd0BRead(DeviceRef* dev, uint32_t d3, uint32_t d7, void* data, uint32_t count);
int VendorCmd0BReadE5(DeviceRef* dev, uint32_t d3, uint32_t d7, void* data, uint32_t count);
int VendorCmd0CWrite(DeviceRef* dev, uint32_t d3, uint32_t d7, void* data, uint32_t count);
int VendorCmd0DRead(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                    uint8_t b10, uint8_t b11, uint32_t d12, void* data, uint32_t count);
int VendorCmd0EWrite(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd0FReadByte(DeviceRef* dev, uint8_t* value);  // the answer's byte 0
int VendorCmd0FSend(DeviceRef* dev);
// Takes a length in bytes: length / 512 sectors.
int VendorCmd10Read(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data, uint32_t length);
int VendorCmd11Write(DeviceRef* dev, void* data32);  // 32 sectors
// The answer's byte 1 when its byte 0 is 1, else 0xFF.
int VendorCmd21ReadByte(DeviceRef* dev, uint8_t b3, uint16_t w4, uint8_t b6, uint8_t* value);
int VendorCmd21Read(DeviceRef* dev, uint32_t d3, void* data, uint32_t count);
int VendorCmd22Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd23Read(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count);
int VendorCmd24Write(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count);
int VendorCmd25Write(DeviceRef* dev, uint32_t d4, uint32_t d8, void* data, uint32_t count);
int VendorCmd27Probe(DeviceRef* dev, uint8_t b3, uint8_t b4);
int VendorCmd28Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd30Read(DeviceRef* dev, void* data8);  // 8 sectors
int VendorCmd31Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd31Send(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5);
int VendorCmd32Write(DeviceRef* dev, uint8_t b3, void* data, uint32_t count);
int VendorCmd34Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd34ReadAt(DeviceRef* dev, uint32_t d3, void* data, uint32_t count);
int VendorCmd35Write(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                     uint8_t b10, uint8_t b11, uint32_t d12, uint8_t b16, void* data,
                     uint32_t count);
int VendorCmd36Read(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data, uint32_t count);
int VendorCmd36ReadOne(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data);
int VendorCmd39Send(DeviceRef* dev, uint8_t b3);
int VendorCmd3AProbe(DeviceRef* dev, uint8_t b3, uint8_t b4);
int VendorCmd3BRead(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd3DWrite(DeviceRef* dev, void* data);  // 1 sector
int VendorCmd3EWrite(DeviceRef* dev, void* data);  // 1 sector; carries 10 in bytes 3-6
int VendorCmd40Send(DeviceRef* dev, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6);
int VendorCmd40SendBare(DeviceRef* dev);
int VendorCmd41Write(DeviceRef* dev, void* data32);  // 32 sectors
int VendorCmd41Read(DeviceRef* dev, void* data8);    // 8 sectors
int VendorCmd42ReadOne(DeviceRef* dev, void* data);
int VendorCmd42Or43Send(DeviceRef* dev, bool use42);
int VendorCmd45Read(DeviceRef* dev, uint8_t b3, void* data, uint32_t count);
int VendorCmd46Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd47Probe(DeviceRef* dev, uint8_t b3);
int VendorCmd48Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd4ARead(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd4BRead(DeviceRef* dev, uint8_t b3, uint8_t b4, uint8_t b5, void* data, uint32_t count);
int VendorCmd4CReadOne(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data);
int VendorCmd4DReadOne(DeviceRef* dev, void* data);
int VendorCmd4EWrite(DeviceRef* dev, uint16_t w3, uint16_t w5, uint32_t d7, uint8_t b11, void* data,
                     uint32_t count);
int VendorCmd4FReadOne(DeviceRef* dev, void* data);
int VendorCmd50Probe(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5);
int VendorCmd50Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd53Read(DeviceRef* dev, uint32_t d3, void* data, uint32_t count);
int VendorCmd80Read(DeviceRef* dev, void* data, uint32_t count);
int VendorCmd81Send(DeviceRef* dev);  // carries 1 in byte 3
int VendorCmd85Send(DeviceRef* dev, uint32_t d3, uint8_t b7);
int VendorCmd88Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, void* data,
                    uint32_t count);
int VendorCmd89Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                    uint8_t b10, uint8_t b11, uint32_t d12, void* data, uint32_t count);
int VendorCmd8AWrite(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                     uint8_t b10, uint8_t b11, uint32_t d12, uint8_t b16, void* data,
                     uint32_t count);
int VendorCmd8BSend(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint8_t b7, uint8_t b8);
int VendorCmd8CRead(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count);
int VendorCmd8DWrite(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count);
// One sector into the caller's buffer; 3 when its byte 0 is not 0xE5.
int VendorCmd8EReadOne(DeviceRef* dev, void* data);

// ---- ATA log commands (ATA PASS-THROUGH(16), 48-bit) ----
// count sectors of a log page; the DMA flag picks READ/WRITE LOG DMA EXT over READ/WRITE LOG
// EXT. 1 success, 2 failure.
int ReadLogExtDev(DeviceRef* dev, void* data, uint16_t count, uint8_t logAddress, uint16_t page,
                  bool dma);
int WriteLogExtDev(DeviceRef* dev, void* data, uint16_t count, uint8_t logAddress, uint16_t page,
                   bool dma);
