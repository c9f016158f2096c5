/*
 * Turns disk requests into SCSI command blocks and hands them to SendCdbDev through one local
 * Send, which folds the outcome into kBuilderOk or kBuilderFailed. ATA commands with 28-bit
 * registers pass through SendPt12, the 48-bit ones fill a 16-byte block themselves, and the DMA
 * read and write choose between plain SCSI and ATA by the access mode in the DeviceRef. A sector
 * count may serve twice, in the command block and as the size of the data phase, and the two have
 * to agree. Nothing is remembered between calls, so any order that ATA demands is up to the
 * caller.
 */
#include "drivelib/sat_command_builders.h"

#include <windows.h>

#include <cstring>

#include "drivelib/byte_order.h"
#include "drivelib/device_commands.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kAtaPassThrough12 = 0xA1;
constexpr uint8_t kAtaPassThrough16 = 0x85;
// These follow the device-object convention, where 1 is from the drive, because the DeviceRef goes
// by address.
constexpr int kFromDrive = 1;
constexpr int kToDrive = 0;

// Byte 1 (protocol << 1) and byte 2 (transfer bits) of the CDBs below.
constexpr uint8_t kNonData = 0x06;   // protocol 3
constexpr uint8_t kPioIn = 0x08;     // protocol 4
constexpr uint8_t kPioOut = 0x0A;    // protocol 5
constexpr uint8_t kUdmaIn = 0x14;    // protocol 10
constexpr uint8_t kUdmaOut = 0x16;   // protocol 11
constexpr uint8_t kResponse = 0x1E;  // protocol 15, return response information
constexpr uint8_t kBlocksIn = 0x0E;  // T_DIR in, BYT_BLOK, length in the count field
// The value above with the direction bit 0x08 clear.
constexpr uint8_t kBlocksOut = 0x06;
constexpr uint8_t kDeviceLba = 0xE0;
// ATA requires this pair in LBA mid and high for every SMART command; a drive aborts one without
// it.
constexpr uint8_t kSmartLbaMid = 0x4F, kSmartLbaHigh = 0xC2;

// The data length of a builder: the sector count taken to 24 bits, in bytes.
uint32_t BytesOf(uint32_t count) { return (count & 0xFFFFFFu) * kSector; }

// A CDB whose count field holds fewer bits than the caller's count would announce fewer
// sectors than the data phase moves: such a request is refused before anything is sent.
bool CountFits(uint32_t count, uint32_t limit) {
  // 256 against the limit 255 is refused: cast to a byte it would be 0, while the data phase would
  // still move 131072 bytes. A count of 0 passes.
  if (count <= limit) return true;
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}
// The limits of a one-byte count, as in the 12-byte pass-through, and of a two-byte count, as in
// READ(10), WRITE(10) and the 48-bit commands.
constexpr uint32_t kByteCount = 0xFF, kWordCount = 0xFFFF;

// Any result other than 1 becomes kBuilderFailed. ext48 is passed as 1 by the 48-bit commands and
// stays 0 for the rest, except where ReturnResponseInfoDev lets its caller choose.
int Send(DeviceRef* dev, const uint8_t* cdb, uint8_t length, int direction, void* data,
         uint32_t bytes, int ext48 = 0) {
  return SendCdbDev(dev, direction, cdb, length, data, bytes, ext48) == 1 ? kBuilderOk
                                                                          : kBuilderFailed;
}

// ATA PASS-THROUGH(12): protocol, transfer bits, features, count, LBA 7:0, 15:8, 23:16, device,
// command.
struct Pt12 {
  // The builders fill this by position, so changing the field order would silently move values
  // into other registers.
  uint8_t protocol, transfer, features, count, lbaLow, lbaMid, lbaHigh, device, command;
};

int SendPt12(DeviceRef* dev, const Pt12& r, int direction, void* data, uint32_t bytes) {
  const uint8_t cdb[12] = {kAtaPassThrough12, r.protocol, r.transfer, r.features, r.count, r.lbaLow,
                           r.lbaMid,          r.lbaHigh,  r.device,   r.command,  0,       0};
  return Send(dev, cdb, 12, direction, data, bytes);
}

// Without a data phase the direction has no meaning; the transfer byte 0 says that no length is
// given.
int NonData12(DeviceRef* dev, uint8_t features, uint8_t count, uint8_t lbaMid, uint8_t lbaHigh,
              uint8_t device, uint8_t command) {
  return SendPt12(dev, {kNonData, 0, features, count, 0, lbaMid, lbaHigh, device, command},
                  kToDrive, nullptr, 0);
}

// ATA PASS-THROUGH(16) with the 48-bit LBA in its byte pairs: 7 = 31:24, 8 = 7:0, 9 = 39:32,
// 10 = 15:8, 11 = 47:40, 12 = 23:16.
void PutLba48(uint8_t* cdb, uint64_t lba) {
  // Each pair holds the high-order byte first, then the low-order one. LBA 0x010203040506 gives
  // bytes 7 to 12 as 03 06 02 05 01 04. Bits above 47 are dropped.
  cdb[7] = static_cast<uint8_t>(lba >> 24);
  cdb[8] = static_cast<uint8_t>(lba);
  cdb[9] = static_cast<uint8_t>(lba >> 32);
  cdb[10] = static_cast<uint8_t>(lba >> 8);
  cdb[11] = static_cast<uint8_t>(lba >> 40);
  cdb[12] = static_cast<uint8_t>(lba >> 16);
}

// LBA bits 27:24 share the device register with its fixed bits: 0x0A000000 gives 0xEA. Bits 31:28
// are dropped without an error, so the caller keeps the address below 2^28.
uint8_t DeviceWithLba28(uint32_t lba) {
  return static_cast<uint8_t>(kDeviceLba | ((lba >> 24) & 0x0F));
}

// The plain SCSI commands go out in a 12-byte CDB whatever their opcode's own length (READ(10),
// WRITE(10), READ CAPACITY(10), INQUIRY): the bytes past it are zero, and the port drivers pass
// such a CDB on as they do for every vendor and SAT command of 12 bytes.
constexpr uint8_t kPlainCdbLength = 12;

// The record is optional: a null pointer is accepted.
void PutDmaFailure(DmaFailureRecord* failure, uint32_t kind, uint32_t lba) {
  if (failure) *failure = {kind, lba};
}

}  // namespace

int AtaIdentifyDev(DeviceRef* dev, void* data, uint32_t count) {
  // After this check the count fits its byte, so the shifted parts below put zeros in the three
  // LBA registers.
  if (!CountFits(count, kByteCount)) return kBuilderFailed;
  return SendPt12(
      dev,
      {kPioIn, kBlocksIn, 0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
       static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24), kDeviceLba, 0xEC},
      kFromDrive, data, BytesOf(count));
}

// The low byte of value goes to the count register and the other three to LBA low, mid and high:
// 0x00000146 gives count 0x46 and LBA low 0x01. What they mean depends on the feature.
int AtaSetFeaturesDev(DeviceRef* dev, uint8_t features, uint32_t value) {
  return SendPt12(
      dev,
      {kNonData, 0, features, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24), kDeviceLba, 0xEF},
      kToDrive, nullptr, 0);
}

// Both numbers are in 512-byte blocks, split over registers that otherwise hold the count and LBA.
// 128 blocks at offset 0x0180 give count 0x80, LBA low 0, mid 0x80, high 0x01 and 65536 bytes of
// data. Features 0x03 is the download in pieces with offsets.
int VC_STD_DownloadMicroCode(DeviceRef* dev, void* data, uint16_t blocks, uint16_t offsetBlocks) {
  return SendPt12(dev,
                  {kPioOut, kBlocksOut, 0x03, static_cast<uint8_t>(blocks),
                   static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(offsetBlocks),
                   static_cast<uint8_t>(offsetBlocks >> 8), kDeviceLba, 0x92},
                  kToDrive, data, static_cast<uint32_t>(blocks) * kSector);
}

// The command block announces one sector whatever the count, which sizes the data phase alone; a
// count of 1 makes both 512 bytes.
int SecuritySetPasswordDev(DeviceRef* dev, void* data, uint32_t count) {
  return SendPt12(dev, {kPioOut, kBlocksOut, 0, 1, 0, 0, 0, kDeviceLba, 0xF1}, kToDrive, data,
                  BytesOf(count));
}

// ATA wants this directly before SecurityEraseUnitDev: with another command in between, the drive
// aborts the erase.
int SecurityErasePrepareDev(DeviceRef* dev) { return NonData12(dev, 0, 0, 0, 0, kDeviceLba, 0xF3); }

// The sector carries the password, and as in SecuritySetPasswordDev a count of 1 matches the one
// announced sector.
int SecurityEraseUnitDev(DeviceRef* dev, void* data, uint32_t count) {
  return SendPt12(dev, {kPioOut, kBlocksOut, 0, 1, 0, 0, 0, kDeviceLba, 0xF4}, kToDrive, data,
                  BytesOf(count));
}

// SMART commands share the opcode 0xB0, and the features value selects the operation. This one
// sets the device register to 0xA0, where the other SMART builders leave it 0.
int SmartVendorReadDev(DeviceRef* dev, void* data, uint32_t count) {
  if (!CountFits(count, kByteCount)) return kBuilderFailed;
  return SendPt12(dev,
                  {kPioIn, kBlocksIn, 0xE0, static_cast<uint8_t>(count), 0, kSmartLbaMid,
                   kSmartLbaHigh, 0xA0, 0xB0},
                  kFromDrive, data, BytesOf(count));
}

int SmartReadDataDev(DeviceRef* dev, void* data, uint32_t count) {
  if (!CountFits(count, kByteCount)) return kBuilderFailed;
  return SendPt12(dev,
                  {kPioIn, kBlocksIn, 0xD0, static_cast<uint8_t>(count), 0, kSmartLbaMid,
                   kSmartLbaHigh, 0, 0xB0},
                  kFromDrive, data, BytesOf(count));
}

int SmartReadThresholdsDev(DeviceRef* dev, void* data, uint32_t count) {
  if (!CountFits(count, kByteCount)) return kBuilderFailed;
  return SendPt12(dev,
                  {kPioIn, kBlocksIn, 0xD1, static_cast<uint8_t>(count), 0, kSmartLbaMid,
                   kSmartLbaHigh, 0, 0xB0},
                  kFromDrive, data, BytesOf(count));
}

// The count register holds 1, but with the transfer byte 0 it announces no data.
int SmartEnableDev(DeviceRef* dev) {
  return SendPt12(dev, {kNonData, 0, 0xD8, 1, 0, kSmartLbaMid, kSmartLbaHigh, 0, 0xB0}, kToDrive,
                  nullptr, 0);
}

// The log address travels in LBA low, the register that the other SMART reads leave 0; mid and
// high are taken by the SMART key.
int SmartReadLogDev(DeviceRef* dev, void* data, uint32_t count, uint8_t logAddress) {
  if (!CountFits(count, kByteCount)) return kBuilderFailed;
  return SendPt12(dev,
                  {kPioIn, kBlocksIn, 0xD5, static_cast<uint8_t>(count), logAddress, kSmartLbaMid,
                   kSmartLbaHigh, 0, 0xB0},
                  kFromDrive, data, BytesOf(count));
}

// Register use matches SmartReadLogDev; the protocol, transfer bits and direction have to turn
// round together.
int SmartWriteLogDev(DeviceRef* dev, void* data, uint32_t count, uint8_t logAddress) {
  if (!CountFits(count, kByteCount)) return kBuilderFailed;
  return SendPt12(dev,
                  {kPioOut, kBlocksOut, 0xD6, static_cast<uint8_t>(count), logAddress, kSmartLbaMid,
                   kSmartLbaHigh, 0, 0xB0},
                  kToDrive, data, BytesOf(count));
}

int FlushCacheDev(DeviceRef* dev) { return NonData12(dev, 0, 0, 0, 0, kDeviceLba, 0xE7); }
int StandbyDev(DeviceRef* dev) { return NonData12(dev, 0, 0, 0, 0, kDeviceLba, 0xE2); }
int StandbyImmediateDev(DeviceRef* dev) { return NonData12(dev, 0, 0, 0, 0, kDeviceLba, 0xE0); }
// The drive reports the address in its registers, not as data, so the result here tells only
// whether the command succeeded.
int ReadNativeMaxDev(DeviceRef* dev) { return NonData12(dev, 0, 0, 0, 0, 0, 0xF8); }

// Carries 28 address bits; a larger LBA loses its upper bits, so it belongs in
// SetMaxAddressExtDev. Count 1 asks the drive to keep the limit over a power cycle. ATA expects a
// READ NATIVE MAX ADDRESS directly before this command.
int SetMaxAddressDev(DeviceRef* dev, uint64_t lba) {
  const uint32_t l = static_cast<uint32_t>(lba);
  return SendPt12(dev,
                  {kNonData, 0, 0, 1, static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8),
                   static_cast<uint8_t>(l >> 16), DeviceWithLba28(l), 0xF9},
                  kToDrive, nullptr, 0);
}

int ReadNativeMaxExtDev(DeviceRef* dev) {
  uint8_t cdb[16] = {kAtaPassThrough16, kNonData};
  cdb[14] = 0x27;
  return Send(dev, cdb, 16, kToDrive, nullptr, 0, 1);
}

int SetMaxAddressExtDev(DeviceRef* dev, uint64_t lba) {
  // Bit 0 of byte 1 marks a 48-bit command, which makes the high-order byte of each register pair
  // count.
  uint8_t cdb[16] = {kAtaPassThrough16, kNonData | 0x01};
  // The low count byte; as in SetMaxAddressDev, 1 keeps the limit over a power cycle.
  cdb[6] = 1;
  PutLba48(cdb, lba);
  cdb[13] = kDeviceLba;
  cdb[14] = 0x37;
  return Send(dev, cdb, 16, kToDrive, nullptr, 0, 1);
}

int ReadDmaExtDev(DeviceRef* dev, void* data, uint64_t lba, uint32_t count) {
  if (!CountFits(count, kWordCount)) return kBuilderFailed;
  uint8_t cdb[16] = {kAtaPassThrough16, kUdmaIn | 0x01, kBlocksIn};
  // The sector count is a pair like the LBA bytes: 0x0180 sectors give 01 in byte 5 and 80 in byte
  // 6.
  cdb[5] = static_cast<uint8_t>(count >> 8);
  cdb[6] = static_cast<uint8_t>(count);
  PutLba48(cdb, lba);
  cdb[13] = kDeviceLba;
  cdb[14] = 0x25;
  return Send(dev, cdb, 16, kFromDrive, data, BytesOf(count), 1);
}

int ReadDmaDev(DeviceRef* dev, void* data, uint32_t count, uint32_t lba,
               DmaFailureRecord* failure) {
  int result;
  // SAT mode sends READ(10), with a 32-bit LBA and up to 65535 sectors. Other modes send READ DMA
  // with a 28-bit LBA and up to 255, so the limit must be chosen before the count is checked.
  const bool sat = AccessModeOf(dev->portType) == MODE_SAT;
  if (!CountFits(count, sat ? kWordCount : kByteCount)) {
    // A refused count is recorded too, but the data buffer stays untouched since nothing was sent.
    PutDmaFailure(failure, kDmaFailureRead, lba);
    return kBuilderFailed;
  }
  if (sat) {
    uint8_t cdb[12] = {0x28};
    PutBe32(cdb + 2, lba);
    PutBe16(cdb + 7, static_cast<uint16_t>(count));
    result = Send(dev, cdb, kPlainCdbLength, kFromDrive, data, BytesOf(count));
  } else {
    result = SendPt12(dev,
                      {kUdmaIn, kBlocksIn, 0, static_cast<uint8_t>(count),
                       static_cast<uint8_t>(lba), static_cast<uint8_t>(lba >> 8),
                       static_cast<uint8_t>(lba >> 16), DeviceWithLba28(lba), 0xC8},
                      kFromDrive, data, BytesOf(count));
  }
  if (result != kBuilderOk) {
    PutDmaFailure(failure, kDmaFailureRead, lba);
    // The read target holds nothing of the caller's: the record goes there too.
    if (data && BytesOf(count) >= 8) {
      // Kind at byte 0 and LBA at byte 4, both little-endian. After a failure the start of the
      // buffer is therefore not disk data.
      PutLe32(static_cast<uint8_t*>(data), kDmaFailureRead);
      PutLe32(static_cast<uint8_t*>(data) + 4, lba);
    }
  }
  return result;
}

int WriteDmaDev(DeviceRef* dev, void* data, uint32_t count, uint32_t lba,
                DmaFailureRecord* failure) {
  int result;
  // The same choice as in ReadDmaDev: WRITE(10) in SAT mode, otherwise WRITE DMA, each with its
  // own limit.
  const bool sat = AccessModeOf(dev->portType) == MODE_SAT;
  if (!CountFits(count, sat ? kWordCount : kByteCount)) {
    PutDmaFailure(failure, kDmaFailureWrite, lba);
    return kBuilderFailed;
  }
  if (sat) {
    uint8_t cdb[12] = {0x2A};
    PutBe32(cdb + 2, lba);
    PutBe16(cdb + 7, static_cast<uint16_t>(count));
    result = Send(dev, cdb, kPlainCdbLength, kToDrive, data, BytesOf(count));
  } else {
    result = SendPt12(dev,
                      {kUdmaOut, kBlocksOut, 0, static_cast<uint8_t>(count),
                       static_cast<uint8_t>(lba), static_cast<uint8_t>(lba >> 8),
                       static_cast<uint8_t>(lba >> 16), DeviceWithLba28(lba), 0xCA},
                      kToDrive, data, BytesOf(count));
  }
  // The caller's data is the user's: the failure record goes apart, never over it.
  if (result != kBuilderOk) PutDmaFailure(failure, kDmaFailureWrite, lba);
  return result;
}

// The count is not part of the command block and only sizes the buffer. READ CAPACITY(10) answers
// with 8 bytes, so one sector is ample.
int ReadCapacityDev(DeviceRef* dev, void* data, uint32_t count) {
  const uint8_t cdb[12] = {0x25};
  return Send(dev, cdb, kPlainCdbLength, kFromDrive, data, BytesOf(count));
}

int InquiryDev(DeviceRef* dev, void* data) {
  // The same 40 goes into the command block and the data phase, so data must hold at least 40
  // bytes.
  constexpr uint8_t kInquiryLength = 40;
  const uint8_t cdb[12] = {0x12, 0, 0, 0, kInquiryLength, 0};
  return Send(dev, cdb, kPlainCdbLength, kFromDrive, data, kInquiryLength);
}

// Protocol 15 starts no ATA command: it asks for the register results of an earlier one, so it
// belongs right after the command in question.
int ReturnResponseInfoDev(DeviceRef* dev, void* data, uint32_t count, int ext48) {
  const uint8_t cdb[12] = {kAtaPassThrough12, kResponse, kBlocksIn};
  return Send(dev, cdb, 12, kFromDrive, data, BytesOf(count), ext48);
}
