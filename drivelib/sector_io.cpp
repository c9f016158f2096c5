/*
 * Sends SCSI commands to Windows drives through the pass-through IOCTLs and builds sector
 * transfers, capacity queries and volume operations on top. The SCSI senders and sector functions
 * meet in Send, which checks the arguments and picks SendBuffered or SendDirect; both repeat the
 * request until one attempt passes AttemptSucceeded or the tries run out. The sector functions
 * choose the command form and build the CDB before that. Functions taking a DeviceRef use the ATA
 * transport when the port maps to MODE_ATA, and SCSI otherwise. No state is kept between calls,
 * and a failed SCSI send returns 0.
 */
#include "drivelib/sector_io.h"

#include <windows.h>
// The storage structures need the Windows types first.
#include <ntddscsi.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "drivelib/ata_transport.h"
#include "drivelib/byte_order.h"

namespace {

// Buffered request: the structure, the sense area and the data area in one buffer.
struct BufferedRequest {
  SCSI_PASS_THROUGH spt;
  // In a 32-bit build this pads the 44-byte structure to 48, where the sense area starts. The
  // offsets handed to the driver come from offsetof, so they follow a change of layout.
  ULONG filler;
  UCHAR sense[32];
  // Holds 0x10800 bytes, more than the 0x10000 that Send lets onto this route, so the copies in
  // SendBuffered stay inside it.
  UCHAR data[kScsiBufferedData];
};

// Direct request: the structure and the sense area; the data stays in the caller's buffer.
struct DirectRequest {
  SCSI_PASS_THROUGH_DIRECT sptd;
  ULONG filler;
  UCHAR sense[32];
};

#if defined(__i386__)
// The 32-bit layout adds up as 44 + 4 = 48 for the sense area, 48 + 32 = 80 for the data and 80 +
// 0x10800 = 0x10850 in total. The checks are limited to i386 because pointer-sized members make
// the structures larger in a 64-bit build.
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 28);
static_assert(offsetof(BufferedRequest, sense) == 48);
static_assert(offsetof(BufferedRequest, data) == 80);
static_assert(sizeof(BufferedRequest) == 0x10850);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 28);
static_assert(offsetof(DirectRequest, sense) == 48);
static_assert(sizeof(DirectRequest) == 80);
#endif
// Control codes pack device type, access, function and method: here (4 << 16) | (3 << 14) | (0x401
// << 2) | 0 = 0x4D004.
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x4D004);
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x4D014);
static_assert(FSCTL_LOCK_VOLUME == 0x90018);
static_assert(FSCTL_UNLOCK_VOLUME == 0x9001C);
static_assert(FSCTL_DISMOUNT_VOLUME == 0x90020);

constexpr uint8_t kCdbMax = 16;

// Returns true when the request must not be sent. A null data pointer passes only with length 0,
// and the CDB limit of 16 matches the Cdb array both senders copy into. The last error is set so
// that the caller finds a reason, as after a failed system call.
bool Refused(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, const void* data,
             uint32_t length) {
  if (platform::IsNoHandle(handle) || !cdb || cdbLength == 0 || cdbLength > kCdbMax ||
      (!data && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  return false;
}

// An attempt succeeds when the request went through, the target answered GOOD and the sense
// data carry no error.
bool AttemptSucceeded(bool requestOk, UCHAR scsiStatus, const UCHAR* sense) {
  // All three checks are needed: the IOCTL can go through while the target reports an error. Any
  // nonzero sense code counts as failure, even a recovered error (sense key 1) under GOOD status.
  return requestOk && scsiStatus == 0 && GetSenseCode(sense) == 0;
}

// Expects arguments already passed by Refused and a length within the data area; Send ensures
// both. On a read the caller's buffer is written only after a successful attempt, so a failed call
// leaves it unchanged. The request lives on the heap because it takes over 64 KB.
int SendBuffered(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                 uint32_t length, bool dataIn, uint32_t timeout, uint32_t tries) {
  auto request = std::make_unique<BufferedRequest>();
  if (tries == 0) tries = 1;
  for (uint32_t attempt = 0; attempt < tries; ++attempt) {
    // Each attempt starts from zero, since the driver returns status, sense and data in this same
    // buffer. Stale sense bytes from the previous try would make a good attempt look failed.
    std::memset(request.get(), 0, sizeof *request);
    SCSI_PASS_THROUGH& spt = request->spt;
    spt.Length = sizeof spt;
    spt.CdbLength = cdbLength;
    spt.SenseInfoLength = kSenseInfoLength;
    spt.DataIn = (dataIn && length != 0) ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    spt.DataTransferLength = length;
    spt.TimeOutValue = timeout;
    spt.DataBufferOffset = offsetof(BufferedRequest, data);
    spt.SenseInfoOffset = offsetof(BufferedRequest, sense);
    std::memcpy(spt.Cdb, cdb, cdbLength);
    if (!dataIn && length) std::memcpy(request->data, data, length);
    uint32_t returned = 0;
    // The output size covers the headers, the sense area and the length bytes in use, so a short
    // command does not have the whole data area copied back.
    bool ok = platform::DeviceControl(
        handle, IOCTL_SCSI_PASS_THROUGH, request.get(), sizeof *request, request.get(),
        static_cast<uint32_t>(offsetof(BufferedRequest, data)) + length, &returned);
    if (AttemptSucceeded(ok, spt.ScsiStatus, request->sense)) {
      if (dataIn && length) std::memcpy(data, request->data, length);
      return 1;
    }
  }
  return 0;
}

// Hands the driver the caller's own buffer, so length is not bound by the buffered data area.
// Unlike the buffered route, a failed read may already have changed that buffer, and the buffer
// must stay valid throughout the call.
int SendDirect(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t length,
               bool dataIn, uint32_t timeout, uint32_t tries) {
  DirectRequest request;
  if (tries == 0) tries = 1;
  for (uint32_t attempt = 0; attempt < tries; ++attempt) {
    std::memset(&request, 0, sizeof request);
    SCSI_PASS_THROUGH_DIRECT& sptd = request.sptd;
    sptd.Length = sizeof sptd;
    sptd.CdbLength = cdbLength;
    sptd.SenseInfoLength = kSenseInfoLength;
    sptd.DataIn = (dataIn && length != 0) ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    sptd.DataTransferLength = length;
    sptd.TimeOutValue = timeout;
    sptd.DataBuffer = data;
    sptd.SenseInfoOffset = offsetof(DirectRequest, sense);
    std::memcpy(sptd.Cdb, cdb, cdbLength);
    uint32_t returned = 0;
    bool ok = platform::DeviceControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request,
                                      sizeof request, &request, sizeof request, &returned);
    if (AttemptSucceeded(ok, sptd.ScsiStatus, request.sense)) return 1;
    // The last digit tells the causes apart: 0 means the request went through but status or sense
    // reported an error, 1 means the IOCTL itself failed. The line is written after the final
    // failed try as well.
    if (ok)
      platform::Io().DebugOutput(dataIn ? L"r1 retry 0\n" : L"w1 retry 0\n");
    else
      platform::Io().DebugOutput(dataIn ? L"r1 retry 1\n" : L"w1 retry 1\n");
  }
  return 0;
}

// The common gate of the senders. A length above 0x10000 goes direct even if the caller asked for
// buffering, because the buffered data area could not hold every larger size.
int Send(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t length,
         bool dataIn, uint32_t timeout, uint32_t tries, bool direct) {
  if (Refused(handle, cdb, cdbLength, data, length)) return 0;
  if (direct || length > kScsiBufferedMax)
    return SendDirect(handle, cdb, cdbLength, data, length, dataIn, timeout, tries);
  return SendBuffered(handle, cdb, cdbLength, data, length, dataIn, timeout, tries);
}

// Leaves the flag, group and control bytes zero. LBA 0x00012345 with count 8 gives 00 01 23 45 in
// bytes 2-5 and 00 08 in bytes 7-8.
void BuildReadWrite10(uint8_t cdb[10], uint8_t opcode, uint32_t lba, uint16_t count) {
  std::memset(cdb, 0, 10);
  cdb[0] = opcode;
  PutBe32(cdb + 2, lba);
  PutBe16(cdb + 7, count);
}

// Takes a sector as 512 bytes, so data must hold count * 512; the largest count, 65535, gives
// 33553920 bytes, which fits 32 bits. Opcode 0x28 is the read, and any other value is sent as a
// write. The limit of 128 sectors equals the 0x10000 bytes at which Send switches to direct.
int SectorTransfer(DevHandle handle, uint8_t opcode, uint32_t lba, void* data, uint16_t count,
                   int direct, uint8_t timeout, uint32_t tries) {
  uint8_t cdb[10];
  BuildReadWrite10(cdb, opcode, lba, count);
  bool dataIn = opcode == 0x28;
  return Send(handle, cdb, 10, data, static_cast<uint32_t>(count) * 512, dataIn, timeout, tries,
              direct || count > kSectorsBufferedMax);
}

// READ(16)/WRITE(16): the LBA in bytes 2-9, the count in 10-13, big-endian.
int SectorTransfer16(DevHandle handle, uint8_t opcode, uint64_t lba, void* data, uint16_t count,
                     int direct, uint8_t timeout, uint32_t tries) {
  uint8_t cdb[16] = {};
  cdb[0] = opcode;
  // The high half goes first: LBA 0x123456789 puts 00 00 00 01 in bytes 2-5 and 23 45 67 89 in
  // bytes 6-9.
  PutBe32(cdb + 2, static_cast<uint32_t>(lba >> 32));
  PutBe32(cdb + 6, static_cast<uint32_t>(lba));
  PutBe32(cdb + 10, count);
  bool dataIn = opcode == 0x88;
  return Send(handle, cdb, 16, data, static_cast<uint32_t>(count) * 512, dataIn, timeout, tries,
              direct || count > kSectorsBufferedMax);
}

// Whether a range lies wholly below 2^32, where the 10-byte commands reach it.
bool Fits32(uint64_t lba, uint16_t count) { return lba + count <= (uint64_t{1} << 32); }

int VolumeControl(DevHandle volume, uint32_t code) {
  uint32_t returned = 0;
  return platform::DeviceControl(volume, code, nullptr, 0, nullptr, 0, &returned) ? 1 : 0;
}

}  // namespace

// Descriptor format keeps key, ASC and ASCQ in bytes 1-3, fixed format in bytes 2, 12 and 13.
// Fixed data with key 5, ASC 0x20 and ASCQ 0 gives 0x052000, and so does descriptor data 72 05 20
// 00. A zeroed buffer gives 0, which AttemptSucceeded relies on when no sense data arrive. At
// least 14 bytes must be readable.
uint32_t GetSenseCode(const uint8_t* sense) {
  uint8_t responseCode = sense[0] & 0x7F;
  if (responseCode == 0x72 || responseCode == 0x73)  // descriptor format
    return (static_cast<uint32_t>(sense[1] & 0x0F) << 16) | (static_cast<uint32_t>(sense[2]) << 8) |
           sense[3];
  return (static_cast<uint32_t>(sense[2] & 0x0F) << 16) | (static_cast<uint32_t>(sense[12]) << 8) |
         sense[13];
}

int ScsiPassThroughOut(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                       uint32_t length, uint8_t timeout, uint32_t tries) {
  return Send(handle, cdb, cdbLength, data, length, false, timeout, tries, false);
}

int ScsiPassThroughIn(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                      uint32_t length, uint8_t timeout, uint32_t tries) {
  return Send(handle, cdb, cdbLength, data, length, true, timeout, tries, false);
}

int ScsiPassThroughDirectOut(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                             uint32_t length, uint8_t timeout, uint32_t tries) {
  return Send(handle, cdb, cdbLength, data, length, false, timeout, tries, true);
}

int ScsiPassThroughDirectIn(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                            uint32_t length, uint8_t timeout, uint32_t tries) {
  return Send(handle, cdb, cdbLength, data, length, true, timeout, tries, true);
}

// Takes the time-out in 32 bits, where the other senders stop at 255 seconds. The route still
// follows the length.
int ScsiPassThroughTimed(DevHandle handle, const uint8_t* cdb, uint8_t cdbLength, void* data,
                         uint32_t length, bool dataIn, uint32_t timeoutSeconds, uint32_t tries) {
  return Send(handle, cdb, cdbLength, data, length, dataIn, timeoutSeconds, tries, false);
}

int WriteSectors(DevHandle handle, uint32_t lba, void* data, uint16_t count, int direct,
                 uint8_t timeout, uint32_t tries) {
  return SectorTransfer(handle, 0x2A, lba, data, count, direct, timeout, tries);
}

int ReadSectors(DevHandle handle, uint32_t lba, void* data, uint16_t count, int direct,
                uint8_t timeout, uint32_t tries) {
  return SectorTransfer(handle, 0x28, lba, data, count, direct, timeout, tries);
}

int ScsiWriteSectors(DevHandle handle, uint32_t lba, void* data, uint16_t count, int direct,
                     uint8_t timeout, uint32_t tries) {
  return WriteSectors(handle, lba, data, count, direct, timeout, tries);
}

int ScsiReadSectors(DevHandle handle, uint32_t lba, void* data, uint16_t count, int direct,
                    uint8_t timeout, uint32_t tries) {
  return ReadSectors(handle, lba, data, count, direct, timeout, tries);
}

// On the SCSI path each attempt gets 10 seconds, with up to 4 tries, and more than 128 sectors go
// direct.
int WriteSectorsDev(DeviceRef* dev, uint32_t lba, void* data, uint16_t count) {
  if (AccessModeOf(dev->portType) == MODE_ATA) return WriteDmaExt(dev->handle, lba, data, count);
  return ScsiWriteSectors(dev->handle, lba, data, count, 0, 10, 4);
}

int ReadSectorsDev(DeviceRef* dev, uint32_t lba, void* data, uint16_t count) {
  if (AccessModeOf(dev->portType) == MODE_ATA) return ReadDmaExt(dev->handle, lba, data, count);
  return ScsiReadSectors(dev->handle, lba, data, count, 0, 10, 4);
}

int WriteSectors64(DevHandle handle, uint64_t lba, void* data, uint16_t count, int direct,
                   uint8_t timeout, uint32_t tries) {
  // The end of the range decides, not its start: LBA 0xFFFFFFFF with count 1 ends at 2^32 and
  // still uses the 10-byte command, while count 2 needs the 16-byte one.
  if (Fits32(lba, count))
    return WriteSectors(handle, static_cast<uint32_t>(lba), data, count, direct, timeout, tries);
  return SectorTransfer16(handle, 0x8A, lba, data, count, direct, timeout, tries);
}

int ReadSectors64(DevHandle handle, uint64_t lba, void* data, uint16_t count, int direct,
                  uint8_t timeout, uint32_t tries) {
  if (Fits32(lba, count))
    return ReadSectors(handle, static_cast<uint32_t>(lba), data, count, direct, timeout, tries);
  return SectorTransfer16(handle, 0x88, lba, data, count, direct, timeout, tries);
}

int WriteSectorsDev64(DeviceRef* dev, uint64_t lba, void* data, uint16_t count) {
  if (AccessModeOf(dev->portType) == MODE_ATA) return WriteDmaExt64(dev->handle, lba, data, count);
  return WriteSectors64(dev->handle, lba, data, count, 0, 10, 4);
}

int ReadSectorsDev64(DeviceRef* dev, uint64_t lba, void* data, uint16_t count) {
  if (AccessModeOf(dev->portType) == MODE_ATA) return ReadDmaExt64(dev->handle, lba, data, count);
  return ReadSectors64(dev->handle, lba, data, count, 0, 10, 4);
}

// Either output may be null, and on failure neither is written.
int ReadCapacity(DevHandle handle, uint32_t* sectors, uint32_t* blockLength) {
  uint8_t cdb[10] = {0x25};
  uint8_t answer[8] = {};
  if (!ScsiPassThroughIn(handle, cdb, 10, answer, sizeof answer, 10, 4)) return 0;
  // The device answers with the address of its last sector, so a last LBA of 0xFFFF means 65536
  // sectors.
  if (sectors) *sectors = GetBe32(answer) + 1;
  if (blockLength) *blockLength = GetBe32(answer + 4);
  return 1;
}

// Opcode 0x00 with no data, so an all-zero CDB is the whole command. It gets a single try, and a
// drive that is not ready is reported without repeats.
int TestUnitReady(DevHandle handle) {
  uint8_t cdb[16] = {};
  return ScsiPassThroughOut(handle, cdb, 16, nullptr, 0, 10, 1);
}

// A volume lock belongs to the handle that took it, so dismount and unlock through the same
// handle.
int LockVolume(DevHandle volume) { return VolumeControl(volume, FSCTL_LOCK_VOLUME); }
int UnlockVolume(DevHandle volume) { return VolumeControl(volume, FSCTL_UNLOCK_VOLUME); }
int DismountVolume(DevHandle volume) { return VolumeControl(volume, FSCTL_DISMOUNT_VOLUME); }

// Removes the letter's mount point and sets it again on the same volume. The volume name must be
// read first, because the letter no longer leads to it once the mount point is deleted.
int RemountDriveLetter(wchar_t letter) {
  wchar_t mountPoint[4] = {letter, L':', L'\\', L'\0'};
  wchar_t volumeName[MAX_PATH] = {};
  platform::DeviceIo& io = platform::Io();
  if (!io.VolumeNameOfMountPoint(mountPoint, volumeName, MAX_PATH)) return 0;
  if (!io.DeleteMountPoint(mountPoint)) return 0;
  return io.SetMountPoint(mountPoint, volumeName) ? 1 : 0;
}
