/*
 * Sends ATA register commands to a disk by two routes that take nearly the same arguments. The
 * native route classifies the opcode, builds one or two register images, issues a single
 * pass-through request and, for selected opcodes, turns an ERR status into a failure. The SAT
 * route packs the same registers into a 16-byte CDB, looks up the protocol by opcode and
 * direction, and leaves sending and retries to the SCSI pass-through functions. The exported
 * functions are thin entry points that differ in how direction, time-out and LBA width are given.
 * No state is kept between calls; the opcode tables are constant.
 */
#include "drivelib/ata_transport.h"

#include <windows.h>
// The storage structures need the Windows types first.
#include <ntddscsi.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>

#include "drivelib/sector_io.h"

#if defined(__i386__)
// The native request as the 32-bit system lays it out.
static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == 40);
// With 4-byte pointers the fields before DataBuffer take 2 + 2 + 4 + 4 + 4 + 4 = 20 bytes, the
// pointer ends at 24, and the two 8-byte register arrays fill the rest up to 40. A 64-bit build
// has other offsets, hence the condition around these checks.
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer) == 20);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, PreviousTaskFile) == 24);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == 32);
#endif
// The value is device type 4 << 16, read and write access 3 << 14, function 0x40C << 2 and
// buffered method 0. The access bits mean the handle must have been opened for both reading and
// writing.
static_assert(IOCTL_ATA_PASS_THROUGH_DIRECT == 0x4D030);

namespace {

// Commands that the native transport sends as 48-bit or as DMA commands; all others are
// 28-bit PIO.
struct NativeClass {
  uint8_t command;
  // Decides whether a previous task file is built and sent; without one the high register bytes
  // are not transmitted.
  bool ext;
  bool dma;
};
constexpr NativeClass kNativeClasses[] = {
    // 48-bit PIO
    {0x24, true, false},
    {0x2F, true, false},
    {0x34, true, false},
    {0x3F, true, false},
    {0xEA, true, false},
    {0xFC, true, false},
    {0xFD, true, false},
    // 48-bit DMA
    {0x25, true, true},
    {0x35, true, true},
    {0x3D, true, true},
    {0x47, true, true},
    {0x57, true, true},
    // 28-bit DMA
    {0xC8, false, true},
    {0xCA, false, true},
    {0xE9, false, true},
    {0xEB, false, true},
};

// An opcode missing from the table falls back to 28-bit PIO: 0xEC and 0x92, for example, both come
// back with ext and dma false. A new 48-bit or DMA opcode therefore needs a table entry before the
// native route can send it correctly.
NativeClass NativeClassOf(uint8_t command) {
  for (const NativeClass& c : kNativeClasses)
    if (c.command == command) return c;
  return {command, false, false};
}

// Standard commands whose returned status is examined on the native transport: ERR set means
// the drive refused or failed the command, although the request itself went through. The
// vendor opcodes answer in a status of their own and are judged by the request alone.
constexpr uint8_t kStatusCheckedCommands[] = {
    0xEC,                                // IDENTIFY DEVICE
    0xB0,                                // S.M.A.R.T.
    0x92,                                // DOWNLOAD MICROCODE
    0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6,  // security feature set
    0xC8, 0xCA, 0x25, 0x35,              // READ/WRITE DMA (EXT)
};

bool StatusIsChecked(uint8_t command) {
  for (uint8_t c : kStatusCheckedCommands)
    if (c == command) return true;
  return false;
}

// Both task files are input and output: on success they are overwritten with the registers the
// drive returned, on failure they keep what the caller built. A non-null previous is what makes
// the request a 48-bit one, so it must be null for 28-bit commands.
int SendNative(DevHandle handle, AtaTaskFile* current, AtaTaskFile* previous, void* buffer,
               uint32_t length, bool dma, uint32_t timeout, bool dataIn) {
  ATA_PASS_THROUGH_DIRECT apt;
  std::memset(&apt, 0, sizeof apt);
  apt.Length = sizeof apt;
  USHORT flags = 0;
  // A zero length sets neither direction flag, which makes the request a non-data command whatever
  // dataIn says.
  if (length != 0) flags |= dataIn ? ATA_FLAGS_DATA_IN : ATA_FLAGS_DATA_OUT;
  if (previous) flags |= ATA_FLAGS_48BIT_COMMAND;
  if (dma) flags |= ATA_FLAGS_USE_DMA;
  apt.AtaFlags = flags;
  apt.DataTransferLength = length;
  apt.TimeOutValue = timeout;
  apt.DataBuffer = buffer;
  if (previous) std::memcpy(apt.PreviousTaskFile, previous, sizeof(AtaTaskFile));
  std::memcpy(apt.CurrentTaskFile, current, sizeof(AtaTaskFile));
  uint32_t returned = 0;
  // The same structure serves as input and output buffer because the drive's registers come back
  // in its task file arrays. The sector data does not pass through it; it moves directly through
  // DataBuffer.
  bool ok = platform::DeviceControl(handle, IOCTL_ATA_PASS_THROUGH_DIRECT, &apt, sizeof apt, &apt,
                                    sizeof apt, &returned);
  if (!ok) return 0;
  // Hand the returned registers (status, error) back to the caller.
  std::memcpy(current, apt.CurrentTaskFile, sizeof(AtaTaskFile));
  if (previous) std::memcpy(previous, apt.PreviousTaskFile, sizeof(AtaTaskFile));
  return 1;
}

// The native command: classify, build, send once; the returned status decides for the
// standard commands.
int NativeCommand(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                  uint16_t count, bool fromDrive, uint16_t features, uint8_t device,
                  uint32_t timeout) {
  NativeClass cls = NativeClassOf(command);
  AtaTaskFile current, previous;
  // For a 28-bit command the null previous drops count 15:8, features 15:8 and every LBA bit above
  // 23. A count of 256 then leaves 0 in the count register, which a 28-bit read or write takes as
  // 256 sectors, matching the 131,072 bytes computed below.
  BuildTaskFiles(command, lba4732, lba310, count, &current, cls.ext ? &previous : nullptr, features,
                 device);
  uint32_t length = static_cast<uint32_t>(count) * 512;
  // A count of 0 takes the data-in path even for a command directed to the drive; the length is 0
  // as well, so no direction flag is set and the choice has no effect.
  int ok = (fromDrive || count == 0)
               ? AtaPtDirectIn(handle, &current, cls.ext ? &previous : nullptr, data, length,
                               cls.dma, timeout)
               : AtaPtDirectOut(handle, &current, cls.ext ? &previous : nullptr, data, length,
                                cls.dma, timeout);
  // After a successful request current.command holds the returned status, no longer the opcode, so
  // the lookup uses the untouched parameter. A status of 0x51 has ERR set and fails; 0x50 passes.
  if (ok && StatusIsChecked(command) && (current.command & ATA_STATUS_ERR)) {
    // The request itself succeeded, so the last error has to be set here for a caller that reads
    // GetLastError after the 0 result.
    SetLastError(ERROR_IO_DEVICE);
    return 0;
  }
  return ok;
}

constexpr uint64_t kLba48Limit = uint64_t{1} << 48;

int DmaExt(DevHandle handle, uint8_t command, uint64_t lba, void* data, uint16_t count,
           bool fromDrive) {
  // A count of 0 means 65,536 sectors to a 48-bit command: never send it with no buffer. A
  // range past 48 bits cannot be addressed at all: refused rather than sent wrapped.
  if (count == 0 || lba >= kLba48Limit || kLba48Limit - lba < count) {
    // The limit test on lba runs before the subtraction, which therefore cannot wrap. With lba =
    // 2^48 - 8, a count of 8 ends exactly at the limit and is accepted, while 9 is refused.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  AtaTaskFile current, previous;
  // The casts split the address into bits 47:32 and bits 31:0, the two parts BuildTaskFiles
  // expects.
  BuildTaskFiles(command, static_cast<uint16_t>(lba >> 32), static_cast<uint32_t>(lba), count,
                 &current, &previous, 0, 0);
  uint32_t length = static_cast<uint32_t>(count) * 512;
  int ok = fromDrive
               ? AtaPtDirectIn(handle, &current, &previous, data, length, true, kNativeAtaTimeout)
               : AtaPtDirectOut(handle, &current, &previous, data, length, true, kNativeAtaTimeout);
  if (ok && (current.command & ATA_STATUS_ERR)) {
    SetLastError(ERROR_IO_DEVICE);
    return 0;
  }
  return ok;
}

// ATA PASS-THROUGH(16) with the registers laid out (protocol and transfer bits not yet set).
void BuildSatCdb(uint8_t cdb[16], uint8_t command, uint16_t lba4732, uint32_t lba310,
                 uint16_t count, uint16_t features, uint8_t device) {
  // Clearing first matters: byte 2 and the protocol bits of byte 1 are filled in later by SatSend,
  // and bytes not assigned on the chosen branch must go out as 0.
  std::memset(cdb, 0, 16);
  cdb[0] = 0x85;
  cdb[1] = 0x01;  // EXTEND
  cdb[3] = static_cast<uint8_t>(features >> 8);
  cdb[4] = static_cast<uint8_t>(features);
  if (command == ATA_CMD_DOWNLOAD_MICROCODE) {
    // Block count 15:0 in count and LBA 7:0, the buffer offset (blocks) in LBA 23:8 and 31:24.
    cdb[6] = static_cast<uint8_t>(count);
    cdb[8] = static_cast<uint8_t>(count >> 8);
    // A buffer offset of 0x0140 blocks puts 0x40 here and 0x01 in byte 12. lba4732 is not used on
    // this branch.
    cdb[10] = static_cast<uint8_t>(lba310);
    cdb[12] = static_cast<uint8_t>(lba310 >> 8);
    cdb[7] = static_cast<uint8_t>(lba310 >> 16);
  } else {
    // The CDB pairs the high and low byte of each register, so the LBA bytes are not in ascending
    // order. LBA 0x0123456789AB gives bytes 7 to 12 as 45 AB 23 89 01 67.
    cdb[5] = static_cast<uint8_t>(count >> 8);
    cdb[6] = static_cast<uint8_t>(count);
    cdb[7] = static_cast<uint8_t>(lba310 >> 24);
    cdb[8] = static_cast<uint8_t>(lba310);
    cdb[9] = static_cast<uint8_t>(lba4732);
    cdb[10] = static_cast<uint8_t>(lba310 >> 8);
    cdb[11] = static_cast<uint8_t>(lba4732 >> 8);
    cdb[12] = static_cast<uint8_t>(lba310 >> 16);
  }
  cdb[13] = device;
  cdb[14] = command;
}

// These bits combine in CDB byte 2: 0x0E for data-in, 0x06 for data-out and 0x04 without data.
// BYT_BLOK makes the transfer length count blocks instead of bytes.
constexpr uint8_t kSatBytBlok = 0x04;
constexpr uint8_t kSatTDirIn = 0x08;
constexpr uint8_t kSatTLengthCount = 0x02;  // length in the sector count field
constexpr uint8_t kSatNonData = 3;

int SatSend(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
            uint16_t count, bool fromDrive, uint16_t features, uint8_t device, uint32_t timeout,
            uint32_t tries, bool wideTimeout) {
  uint8_t cdb[16];
  BuildSatCdb(cdb, command, lba4732, lba310, count, features, device);
  uint32_t length = static_cast<uint32_t>(count) * 512;
  bool dataIn;
  uint8_t protocol;
  if (count == 0) {
    // The protocol is fixed here without a table lookup, because a command sent without data may
    // be listed only under a data direction. 0x92 is one: asking for it with direction 2 would
    // return the default, 4.
    protocol = kSatNonData;
    cdb[2] = kSatBytBlok;
    dataIn = true;
  } else if (fromDrive) {
    protocol = SatProtocolOf(command, 1);
    cdb[2] = kSatBytBlok | kSatTLengthCount | kSatTDirIn;
    dataIn = true;
  } else {
    protocol = SatProtocolOf(command, 0);
    cdb[2] = kSatBytBlok | kSatTLengthCount;
    dataIn = false;
  }
  // The protocol occupies bits 4:1, above the EXTEND bit already set. Command 0x25 from the drive
  // has protocol 10, so the byte becomes 0x14 | 0x01 = 0x15.
  cdb[1] = static_cast<uint8_t>(cdb[1] | (protocol << 1));
  if (wideTimeout)
    return ScsiPassThroughTimed(handle, cdb, 16, data, length, dataIn, timeout, tries);
  // The callers that reach this line pass a time-out that was 8 bits wide already, so nothing is
  // cut off. A longer one must take the timed path: 300 seconds would become 44 here.
  uint8_t t = static_cast<uint8_t>(timeout);
  return dataIn ? ScsiPassThroughIn(handle, cdb, 16, data, length, t, tries)
                : ScsiPassThroughOut(handle, cdb, 16, data, length, t, tries);
}

struct SatProtocolRow {
  uint8_t direction;  // 0 data-out, 1 data-in, 2 non-data
  uint8_t protocol;
  uint8_t commands[9];
  // Number of valid entries in commands. The unused tail is zero-filled, and without this bound
  // opcode 0x00 would match it.
  uint8_t count;
};
constexpr SatProtocolRow kSatProtocols[] = {
    {0, 11, {0x06, 0x35, 0x3D, 0x57, 0xCA, 0xEB}, 6},                   // UDMA data-out
    {0, 5, {0x30, 0x34, 0x3F, 0x92, 0xE8, 0xF1, 0xF4, 0xF6, 0xFD}, 9},  // PIO data-out
    {0, 12, {0x61, 0x64}, 2},                                           // FPDMA
    {1, 4, {0x20, 0x24, 0x2F, 0xE4, 0xEC, 0xFC}, 6},                    // PIO data-in
    {1, 10, {0x25, 0x47, 0xC8, 0xE9}, 4},                               // UDMA data-in
    {1, 12, {0x60, 0x65}, 2},                                           // FPDMA
    {2, 3, {0x37, 0xB0, 0xE7, 0xEA, 0xF9}, 5},                          // non-data
};
// Also serves opcodes listed only under another direction: 0xB0 yields 3 as a non-data command,
// but 4 when it reads data.
constexpr uint8_t kSatDefaultProtocol = 4;  // PIO data-in

}  // namespace

// The opcode alone does not settle the protocol, so rows of another direction are skipped. Several
// rows share a direction, and the search goes on through all of them before it falls back to the
// default.
uint8_t SatProtocolOf(uint8_t command, uint8_t direction) {
  for (const SatProtocolRow& row : kSatProtocols) {
    if (row.direction != direction) continue;
    for (uint8_t i = 0; i < row.count; ++i)
      if (row.commands[i] == command) return row.protocol;
  }
  return kSatDefaultProtocol;
}

int AtaPtDirectIn(DevHandle handle, AtaTaskFile* current, AtaTaskFile* previous, void* buffer,
                  uint32_t length, bool dma, uint32_t timeout) {
  return SendNative(handle, current, previous, buffer, length, dma, timeout, true);
}

int AtaPtDirectOut(DevHandle handle, AtaTaskFile* current, AtaTaskFile* previous, void* buffer,
                   uint32_t length, bool dma, uint32_t timeout) {
  return SendNative(handle, current, previous, buffer, length, dma, timeout, false);
}

// Spreads the registers over two images, low bytes in current and high bytes in previous. LBA
// 0x0123456789AB, passed as 0x0123 and 0x456789AB, gives AB 89 67 in current and 45 23 01 in
// previous. With previous null the high bytes are dropped silently, so a caller has to keep its
// values within the 28-bit registers.
void BuildTaskFiles(uint8_t command, uint16_t lba4732, uint32_t lba310, uint16_t count,
                    AtaTaskFile* current, AtaTaskFile* previous, uint16_t features,
                    uint8_t device) {
  std::memset(current, 0, sizeof *current);
  current->features = static_cast<uint8_t>(features);
  current->count = static_cast<uint8_t>(count);
  if (command == ATA_CMD_DOWNLOAD_MICROCODE) {
    // The 16-bit block count continues in LBA 7:0 and the buffer offset follows it: 32 blocks at
    // offset 0x0140 give count 0x20, lbaLow 0, lbaMid 0x40 and lbaHigh 0x01. Only offset bits 15:0
    // fit, a limit AtaDownloadMicrocode checks before its first chunk.
    current->lbaLow = static_cast<uint8_t>(count >> 8);
    current->lbaMid = static_cast<uint8_t>(lba310);
    current->lbaHigh = static_cast<uint8_t>(lba310 >> 8);
  } else {
    current->lbaLow = static_cast<uint8_t>(lba310);
    current->lbaMid = static_cast<uint8_t>(lba310 >> 8);
    current->lbaHigh = static_cast<uint8_t>(lba310 >> 16);
  }
  current->device = device;
  current->command = command;
  if (previous) {
    std::memset(previous, 0, sizeof *previous);
    previous->features = static_cast<uint8_t>(features >> 8);
    previous->count = static_cast<uint8_t>(count >> 8);
    previous->lbaLow = static_cast<uint8_t>(lba310 >> 24);
    previous->lbaMid = static_cast<uint8_t>(lba4732);
    previous->lbaHigh = static_cast<uint8_t>(lba4732 >> 8);
  }
}

int AtaPtCommand(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                 uint16_t count, uint8_t direction, uint16_t features, uint8_t device,
                 uint8_t /*timeout*/, uint32_t /*tries*/) {
  // The caller's time-out and number of tries are ignored: the command goes out once with the
  // fixed native time-out. Any direction value other than the one compared here counts as to the
  // drive.
  return NativeCommand(handle, command, lba4732, lba310, data, count,
                       direction == DIR_BYPORT_FROM_DRIVE, features, device, kNativeAtaTimeout);
}

int AtaPtCommandDev(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                    void* data, uint16_t count, uint8_t direction, uint16_t features,
                    uint8_t device, uint8_t /*timeout*/, uint32_t /*tries*/) {
  // Differs from AtaPtCommand only in the direction code it compares with; passing a code of the
  // other numbering would reverse the transfer.
  return NativeCommand(handle, command, lba4732, lba310, data, count,
                       direction == DIR_DEV_FROM_DRIVE, features, device, kNativeAtaTimeout);
}

int AtaPtCommandTimed(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                      void* data, uint16_t count, bool fromDrive, uint16_t features, uint8_t device,
                      uint32_t timeoutSeconds) {
  return NativeCommand(handle, command, lba4732, lba310, data, count, fromDrive, features, device,
                       timeoutSeconds);
}

int ReadDmaExt(DevHandle handle, uint32_t lba, void* data, uint16_t count) {
  // The 32-bit address is widened, so bits 47:32 go out as 0 and the highest starting sector is
  // 0xFFFFFFFF. Larger addresses need ReadDmaExt64.
  return DmaExt(handle, 0x25, lba, data, count, true);
}

int WriteDmaExt(DevHandle handle, uint32_t lba, void* data, uint16_t count) {
  return DmaExt(handle, 0x35, lba, data, count, false);
}

int ReadDmaExt64(DevHandle handle, uint64_t lba, void* data, uint16_t count) {
  return DmaExt(handle, 0x25, lba, data, count, true);
}

int WriteDmaExt64(DevHandle handle, uint64_t lba, void* data, uint16_t count) {
  return DmaExt(handle, 0x35, lba, data, count, false);
}

int SatCommand(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
               uint16_t count, uint8_t direction, uint16_t features, uint8_t device,
               uint8_t timeout, uint32_t tries) {
  // Unlike the native counterpart, this passes the caller's time-out and tries on to the SCSI
  // layer.
  return SatSend(handle, command, lba4732, lba310, data, count, direction == DIR_BYPORT_FROM_DRIVE,
                 features, device, timeout, tries, false);
}

int SatCommandDev(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                  uint16_t count, uint8_t direction, uint16_t features, uint8_t device,
                  uint8_t timeout, uint32_t tries) {
  return SatSend(handle, command, lba4732, lba310, data, count, direction == DIR_DEV_FROM_DRIVE,
                 features, device, timeout, tries, false);
}

int SatCommandTimed(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                    void* data, uint16_t count, bool fromDrive, uint16_t features, uint8_t device,
                    uint32_t timeoutSeconds, uint32_t tries) {
  // The final true selects the sender that takes the time-out in its full 32 bits.
  return SatSend(handle, command, lba4732, lba310, data, count, fromDrive, features, device,
                 timeoutSeconds, tries, true);
}
