/*
 * Carries NVMe commands to a drive through the SCSI miniport IOCTL, in one of two request layouts.
 * The "NvmeMini" layout goes out on the caller's own handle; the Intel RST layout goes to the Scsi
 * controller device found from the handle's SCSI address. The two command operations do the
 * packing, retrying and unpacking, while the members after them build a command and pass it to one
 * of these. No state is kept between calls. A result of 1 means success and 0 failure.
 */
#include "drivelib/nvme_miniport_transport.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "drivelib/nvme_member_commands.h"
#include "drivelib/text_format.h"

namespace {

constexpr uint32_t kIoctlScsiMiniport = 0x0004D008;
constexpr uint32_t kIoctlScsiGetAddress = 0x00041018;
// The written-out codes must equal the SDK's; a wrong digit stops the build instead of sending a
// different request to the driver.
static_assert(IOCTL_SCSI_MINIPORT == kIoctlScsiMiniport);
static_assert(IOCTL_SCSI_GET_ADDRESS == kIoctlScsiGetAddress);

#pragma pack(push, 1)

// Fixed-width twin of the SDK's SRB_IO_CONTROL. It opens both request layouts, which is why
// ReturnCodeOf can read the answer of either transport from the front of the buffer.
struct SrbIoControl {
  uint32_t headerLength;
  char signature[8];
  uint32_t timeout;
  uint32_t controlCode;
  uint32_t returnCode;
  uint32_t length;  // bytes after the header
};
static_assert(sizeof(SrbIoControl) == 28);
static_assert(sizeof(SrbIoControl) == sizeof(SRB_IO_CONTROL));
static_assert(offsetof(SrbIoControl, signature) == 4);
static_assert(offsetof(SrbIoControl, timeout) == 12);
static_assert(offsetof(SrbIoControl, controlCode) == 16);
static_assert(offsetof(SrbIoControl, returnCode) == 20);
static_assert(offsetof(SrbIoControl, length) == 24);

// "NvmeMini" request and answer; the data follows at 152.
struct NvmeMiniRequest {
  SrbIoControl header;
  uint8_t reserved[24];
  uint8_t command[64];
  // Sent as zeros and read back from the same offset of the answer buffer, which has the same
  // layout as the request.
  uint8_t completion[16];
  uint32_t direction;
  uint32_t queue;
  uint32_t dataLength;
  uint32_t reserved2;
  // Size of the whole answer buffer with the fixed part included: 152 + 4096 = 4248 for a
  // 4096-byte read, 153 when nothing is read.
  uint32_t outputSize;
};
// The driver finds fields by byte offset, so these asserts guard the layout. Inserting or resizing
// a field shifts what follows and has to fail here rather than on a drive.
static_assert(sizeof(NvmeMiniRequest) == 152);
static_assert(offsetof(NvmeMiniRequest, command) == 52);
static_assert(offsetof(NvmeMiniRequest, completion) == 116);
static_assert(offsetof(NvmeMiniRequest, direction) == 132);
static_assert(offsetof(NvmeMiniRequest, queue) == 136);
static_assert(offsetof(NvmeMiniRequest, dataLength) == 140);
static_assert(offsetof(NvmeMiniRequest, reserved2) == 144);
static_assert(offsetof(NvmeMiniRequest, outputSize) == 148);

// Intel RST request, used in and out; the data follows at 164.
struct RstRequest {
  SrbIoControl header;
  uint8_t version;
  uint8_t pathId;
  // Stays zero, as lun does; from the SCSI address just the path id is filled in.
  uint8_t targetId;
  uint8_t lun;
  uint8_t command[64];
  uint8_t completion[16];
  uint32_t queue;
  // Counted from the start of the buffer, not from the end of the header, so it is 164 for every
  // request built here.
  uint32_t dataOffset;
  uint32_t dataLength;
  uint8_t reserved[40];
};
static_assert(sizeof(RstRequest) == 164);
static_assert(offsetof(RstRequest, version) == 28);
static_assert(offsetof(RstRequest, pathId) == 29);
static_assert(offsetof(RstRequest, targetId) == 30);
static_assert(offsetof(RstRequest, lun) == 31);
static_assert(offsetof(RstRequest, command) == 32);
static_assert(offsetof(RstRequest, completion) == 96);
static_assert(offsetof(RstRequest, queue) == 112);
static_assert(offsetof(RstRequest, dataOffset) == 116);
static_assert(offsetof(RstRequest, dataLength) == 120);
static_assert(offsetof(RstRequest, reserved) == 124);

// Twin of the SDK's SCSI_ADDRESS; the asserts below tie its size and the four address bytes to the
// real structure.
struct ScsiAddress {
  uint32_t length;
  uint8_t portNumber;
  uint8_t pathId;
  uint8_t targetId;
  uint8_t lun;
};
static_assert(sizeof(ScsiAddress) == sizeof(SCSI_ADDRESS));
static_assert(offsetof(ScsiAddress, portNumber) == offsetof(SCSI_ADDRESS, PortNumber));
static_assert(offsetof(ScsiAddress, pathId) == offsetof(SCSI_ADDRESS, PathId));
static_assert(offsetof(ScsiAddress, targetId) == offsetof(SCSI_ADDRESS, TargetId));
static_assert(offsetof(ScsiAddress, lun) == offsetof(SCSI_ADDRESS, Lun));

#pragma pack(pop)

// Exactly eight characters with no terminating null, so both signatures must be copied by size and
// not handled as C strings.
constexpr char kMiniSignature[8] = {'N', 'v', 'm', 'e', 'M', 'i', 'n', 'i'};
constexpr char kRstSignature[8] = {'I', 'n', 't', 'e', 'l', 'N', 'v', 'm'};
constexpr uint32_t kMiniControlCode = 0xE0002000;
constexpr uint32_t kRstControlCode = 0xF0002808;
constexpr uint8_t kRstVersion = 1;
constexpr uint32_t kMiniDataOffset = sizeof(NvmeMiniRequest);
constexpr uint32_t kRstDataOffset = sizeof(RstRequest);
// A buffer without data still carries one byte past the fixed part.
constexpr uint32_t kMiniBareSize = kMiniDataOffset + 1;
// PutCommand uses this as its upper bound, so NvmeCommand must not grow beyond the 64-byte command
// area.
constexpr uint32_t kNvmeCommandBytes = sizeof(NvmeCommand);

// The direction goes into the "NvmeMini" request as it stands, and the range check there relies on
// kDirFromDrive being the largest value.
constexpr uint8_t kDirNone = 0;
constexpr uint8_t kDirToDrive = 1;
constexpr uint8_t kDirFromDrive = 2;

// Members' fixed values.
constexpr uint8_t kMemberTimeout = 30;
// Counts total sends, not repeats after the first: 4 means at most four attempts, and the first
// success ends them.
constexpr uint32_t kMemberTries = 4;
constexpr uint32_t kActivateTries = 3;
constexpr uint32_t kIdentifyLength = 4096;
constexpr uint32_t kZeroBlockLength = 4096;
constexpr uint32_t kSector = 512;
constexpr uint8_t kOpSetFeatures = 0x09;
constexpr uint8_t kOpVendorC1 = 0xC1;
constexpr uint8_t kOpVendorC2 = 0xC2;
constexpr uint8_t kOpVendorRead = 0xFE;
constexpr uint8_t kOpVendorWrite = 0xFD;
constexpr uint8_t kVendorSectorSubcode = 0xFF;
constexpr uint16_t kVendorRequestCode = 0x50;
constexpr uint32_t kVendorC8Selector = 0xC8;
constexpr uint8_t kAdminQueue = 0;
constexpr uint8_t kIoQueue = 1;

// Gives a rejected call the same result as a failed one, with the reason left in the last error.
// Nothing has been sent at that point.
int Refuse(uint32_t error) {
  SetLastError(error);
  return 0;
}

// The array reference makes the compiler reject a signature that is not eight bytes long.
// requestSize is the whole input buffer and must be at least 28.
SrbIoControl Header(const char (&signature)[8], uint8_t timeout, uint32_t controlCode,
                    uint32_t requestSize) {
  SrbIoControl h{};
  h.headerLength = sizeof(SrbIoControl);
  std::memcpy(h.signature, signature, sizeof h.signature);
  h.timeout = timeout;
  h.controlCode = controlCode;
  // Counts what follows the header, data included: a bare "NvmeMini" request of 153 bytes gives
  // 125.
  h.length = requestSize - sizeof(SrbIoControl);
  return h;
}

// The command area holds 64 bytes; a longer command would run into the fields behind it.
void PutCommand(uint8_t (&area)[64], const NvmeCommand& command, uint8_t commandLength) {
  std::memcpy(area, &command, std::min<size_t>(commandLength, kNvmeCommandBytes));
}

// Copies the header out instead of casting the byte buffer, which avoids alignment and aliasing
// trouble. The buffer must hold at least 28 bytes; both transports allocate more than that.
uint32_t ReturnCodeOf(const std::vector<uint8_t>& buffer) {
  SrbIoControl h;
  std::memcpy(&h, buffer.data(), sizeof h);
  return h.returnCode;
}

// The completion's status field: bits 31:17 of its fourth dword.
bool RstCompletionSucceeded(const std::vector<uint8_t>& buffer) {
  NvmeCompletion c;
  std::memcpy(&c, buffer.data() + offsetof(RstRequest, completion), sizeof c);
  // The shift drops the low 17 bits, which hold the command id and the phase bit and may be
  // nonzero on success: 0x00010005 gives 0 and succeeds, 0x00030005 gives 1 and fails.
  return (c.dw3 >> 17) == 0;
}

// The members of one transport, built once over its command operation.
using Transport = int (*)(DevHandle, NvmeCommand*, uint8_t, void*, uint32_t, uint8_t, uint8_t,
                          uint8_t, uint32_t, NvmeCompletion*);

// Common path for members with fixed settings: the full command size, the 30-second timeout and,
// unless told otherwise, the admin queue. The command is taken by value, so the transport gets a
// pointer to a copy that lives for the whole call.
int Send(Transport transport, DevHandle handle, NvmeCommand c, void* data, uint32_t length,
         uint8_t direction, uint32_t tries, NvmeCompletion* completion = nullptr,
         uint8_t queue = kAdminQueue) {
  return transport(handle, &c, kNvmeCommandBytes, data, length, direction, queue, kMemberTimeout,
                   tries, completion);
}

// Reads into a page of its own and copies to the caller after success, so a failure leaves out
// untouched. A null out just tests whether the drive answers; otherwise it must have room for 4096
// bytes.
int Identify(Transport transport, DevHandle handle, void* out, uint32_t cns) {
  NvmeCommand c = nvme_member::IdentifyCommand(cns);
  std::vector<uint8_t> page(kIdentifyLength, 0);
  if (!Send(transport, handle, c, page.data(), kIdentifyLength, kDirFromDrive, kMemberTries))
    return 0;
  if (out) std::memcpy(out, page.data(), kIdentifyLength);
  return 1;
}

// Buffer and length go straight to the transport, so a null out is accepted only with length 0.
// Many features answer in the completion rather than in data, hence the pass-through of that
// pointer.
int GetFeatures(Transport transport, DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                uint32_t cdw11, NvmeCompletion* completion) {
  NvmeCommand c = nvme_member::GetFeaturesCommand(cdw10, cdw11);
  return Send(transport, handle, c, out, length, kDirFromDrive, kMemberTries, completion);
}

// One opcode with two payloads, chosen by subcode: 0xFF sends the request sector and ignores data,
// any other value sends data and ignores the sector. With 8 data sectors, CDW10 is 1024 and 4096
// bytes are sent.
int VendorC1(Transport transport, DevHandle handle, const void* sector, uint32_t sectorLength,
             void* data, uint32_t sectors, uint8_t subcode) {
  NvmeCommand c = nvme_member::VendorSectorCommand(kOpVendorC1, sectors, subcode);
  if (subcode != kVendorSectorSubcode)
    return Send(transport, handle, c, data, sectors * kSector, kDirToDrive, kMemberTries);
  // The request sector travels alone, in one zero-padded sector.
  uint8_t block[kSector] = {};
  // A shorter sector keeps its zero tail (100 bytes leave 412 zeros), a longer one is cut at 512,
  // and a null one sends all zeros.
  if (sector) std::memcpy(block, sector, std::min(sectorLength, kSector));
  return Send(transport, handle, c, block, kSector, kDirToDrive, kMemberTries);
}

// The read counterpart of VendorC1. data must hold sectors x 512 bytes, and it is written only
// when the transport reports success.
int VendorC2(Transport transport, DevHandle handle, void* data, uint32_t sectors, uint8_t subcode) {
  NvmeCommand c = nvme_member::VendorSectorCommand(kOpVendorC2, sectors, subcode);
  return Send(transport, handle, c, data, sectors * kSector, kDirFromDrive, kMemberTries);
}

// Bypasses Send because queue, timeout and tries come from the caller here. The one byteLength
// sets both the dword count in CDW10 and the size of the transfer, so the two cannot disagree for
// multiples of 4.
int AtaCarried(Transport transport, DevHandle handle, uint8_t command, uint16_t lba4732,
               uint32_t lba310, void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
               uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion) {
  NvmeCommand c = nvme_member::AtaCarriedCommand(command, lba4732, lba310, byteLength, nsid);
  return transport(handle, &c, kNvmeCommandBytes, data, byteLength, direction, queue, timeout,
                   tries, completion);
}

// The payload is a real 4096-byte buffer of zeros, since the transports refuse a nonzero length
// with a null pointer.
int VendorC1Zero(Transport transport, DevHandle handle) {
  NvmeCommand c = nvme_member::VendorZeroCommand();
  std::vector<uint8_t> block(kZeroBlockLength, 0);
  return Send(transport, handle, c, block.data(), kZeroBlockLength, kDirToDrive, kMemberTries);
}

}  // namespace

// Each output pointer may be null when the caller does not need that part, and none of them is
// written on failure. NvmeCommand_ISRT uses this to find the controller behind a disk handle.
int GetScsiAddress(DevHandle disk, uint8_t* port, uint8_t* pathId, uint8_t* targetId,
                   uint8_t* lun) {
  ScsiAddress address{};
  address.length = sizeof address;
  uint32_t returned = 0;
  if (!platform::DeviceControl(disk, kIoctlScsiGetAddress, nullptr, 0, &address, sizeof address,
                               &returned))
    return 0;
  if (port) *port = address.portNumber;
  if (pathId) *pathId = address.pathId;
  if (targetId) *targetId = address.targetId;
  if (lun) *lun = address.lun;
  return 1;
}

// Uses separate input and output buffers and makes at least one attempt, even when tries is 0. An
// attempt succeeds when the IOCTL went through and the driver's return code is 0; the drive's own
// status is not part of the result and has to be read from the completion.
int NvmeCommand_NVME_MINI(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                          uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                          uint32_t tries, NvmeCompletion* completion) {
  if (platform::IsNoHandle(handle)) return Refuse(ERROR_INVALID_HANDLE);
  if (!command || (dataLength && !data)) return Refuse(ERROR_INVALID_PARAMETER);
  // Must come before the range check: without data the caller's direction has no meaning, so even
  // an out-of-range value is accepted and the bare sizes are used.
  if (dataLength == 0) direction = kDirNone;
  if (direction > kDirFromDrive) return Refuse(ERROR_INVALID_PARAMETER);
  // Keeps the 32-bit sums below from wrapping. Above 0xFFFFFF67 bytes the total would come out
  // tiny, and the later copy would run past the buffer.
  if (dataLength > UINT32_MAX - kMiniDataOffset) return Refuse(ERROR_INVALID_PARAMETER);
  // Only the side that carries data grows: writing 4096 bytes needs 4248 in and 153 out, reading
  // them needs 153 in and 4248 out.
  const uint32_t inSize = direction == kDirToDrive ? kMiniDataOffset + dataLength : kMiniBareSize;
  const uint32_t outSize =
      direction == kDirFromDrive ? kMiniDataOffset + dataLength : kMiniBareSize;
  std::vector<uint8_t> in(inSize), out(outSize);
  const uint32_t attempts = tries ? tries : 1;
  int result = 0;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // Clearing both buffers keeps the return code, completion and data of a failed attempt from
    // being taken for those of the next one.
    std::fill(in.begin(), in.end(), 0);
    std::fill(out.begin(), out.end(), 0);
    NvmeMiniRequest request{};
    request.header = Header(kMiniSignature, timeout, kMiniControlCode, inSize);
    PutCommand(request.command, *command, commandLength);
    request.direction = direction;
    request.queue = queue;
    request.dataLength = dataLength;
    request.outputSize = outSize;
    std::memcpy(in.data(), &request, sizeof request);
    if (direction == kDirToDrive) std::memcpy(in.data() + kMiniDataOffset, data, dataLength);
    uint32_t returned = 0;
    // The order of the two tests matters: the return code means something only after the IOCTL
    // itself has succeeded.
    result = platform::DeviceControl(handle, kIoctlScsiMiniport, in.data(), inSize, out.data(),
                                     outSize, &returned) &&
             ReturnCodeOf(out) == 0;
    // Skips the copies below, so after a failure on every attempt the caller's data and completion
    // are unchanged.
    if (!result) continue;
    if (direction == kDirFromDrive) std::memcpy(data, out.data() + kMiniDataOffset, dataLength);
    if (completion)
      std::memcpy(completion, out.data() + offsetof(NvmeMiniRequest, completion),
                  sizeof *completion);
    break;
  }
  return result;
}

// Uses one buffer for request and answer, and opens the controller anew for each attempt. Success
// needs the IOCTL, the driver's return code and the drive's completion status all to be good. The
// request has no direction field, so direction decides only which way data is copied here.
int NvmeCommand_ISRT(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                     uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                     uint32_t tries, NvmeCompletion* completion) {
  if (platform::IsNoHandle(handle)) return Refuse(ERROR_INVALID_HANDLE);
  if (!command || (dataLength && !data)) return Refuse(ERROR_INVALID_PARAMETER);
  if (dataLength == 0) direction = kDirNone;
  // Same wrap guard as in NvmeCommand_NVME_MINI, with the larger fixed part: the limit is
  // 0xFFFFFF5B bytes.
  if (dataLength > UINT32_MAX - kRstDataOffset) return Refuse(ERROR_INVALID_PARAMETER);
  uint8_t port = 0, pathId = 0;
  // Looked up once, outside the retry loop: without a port number there is no controller to open,
  // so a failure ends the call at once.
  if (!GetScsiAddress(handle, &port, &pathId, nullptr, nullptr)) return 0;
  // Room to spare: the longest name, with port 255, takes 12 characters and the terminating null.
  wchar_t controller[32];
  FormatWide(controller, std::size(controller), L"\\\\.\\Scsi%d:", port);

  const uint32_t size = kRstDataOffset + dataLength;
  std::vector<uint8_t> buffer(size);
  const uint32_t attempts = tries ? tries : 1;
  int result = 0;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // The answer overwrites the request in this shared buffer, so a retry has to clear it and
    // rebuild header, command and outgoing data from scratch.
    std::fill(buffer.begin(), buffer.end(), 0);
    RstRequest request{};
    request.header = Header(kRstSignature, timeout, kRstControlCode, size);
    request.version = kRstVersion;
    request.pathId = pathId;
    PutCommand(request.command, *command, commandLength);
    request.queue = queue;
    request.dataOffset = kRstDataOffset;
    request.dataLength = dataLength;
    std::memcpy(buffer.data(), &request, sizeof request);
    if (direction == kDirToDrive) std::memcpy(buffer.data() + kRstDataOffset, data, dataLength);
    // A controller that does not open still gets the request, which then fails on the
    // invalid handle; the next attempt opens it again.
    DevHandle rst = platform::OpenDevice(controller, GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    uint32_t returned = 0;
    result = platform::DeviceControl(rst, kIoctlScsiMiniport, buffer.data(), size, buffer.data(),
                                     size, &returned);
    // Closing the controller may change the last error. Saving it first and restoring it
    // afterwards lets the caller see the error that belongs to the request.
    const uint32_t error = GetLastError();
    if (!platform::IsNoHandle(rst)) platform::CloseDevice(rst);
    SetLastError(error);
    // The buffer holds no usable answer in this case, so neither completion nor return code may be
    // read from it.
    if (!result) continue;
    // A request that went through can still carry the driver's failure (its return code) or
    // the drive's (the completion's status field); either fails the attempt. The completion
    // is handed on in both cases, the data only on success.
    if (completion)
      std::memcpy(completion, buffer.data() + offsetof(RstRequest, completion), sizeof *completion);
    result = ReturnCodeOf(buffer) == 0 && RstCompletionSucceeded(buffer);
    if (!result) continue;
    // Reached only with a good completion, so a read the drive rejected leaves the caller's buffer
    // as it was, although the completion has already been filled in.
    if (direction == kDirFromDrive) std::memcpy(data, buffer.data() + kRstDataOffset, dataLength);
    break;
  }
  return result;
}

// The namespace argument is there to fit IdentifyMember and has no effect; the command goes out
// with a namespace id of 0.
int IdentifyDevice_NVME_MINI(DevHandle handle, void* out, uint32_t cns, uint32_t /*nsid*/) {
  return Identify(NvmeCommand_NVME_MINI, handle, out, cns);
}

// Same rules as the "NvmeMini" member, except that a drive status other than success also makes
// this one return 0.
int IdentifyDevice_ISRT(DevHandle handle, void* out, uint32_t cns, uint32_t /*nsid*/) {
  return Identify(NvmeCommand_ISRT, handle, out, cns);
}

// value and errorText are ignored, so CDW11 stays 0 and failures are not worded. out must hold
// length bytes, and length also sets the dword count in the command.
int GetLogPage_NVME_MINI(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                         uint32_t /*value*/, ErrorText /*errorText*/, NvmeCompletion* completion) {
  NvmeCommand c = nvme_member::LogPageCommand(logId, length);
  return Send(NvmeCommand_NVME_MINI, handle, c, out, length, kDirFromDrive, kMemberTries,
              completion);
}

// The form that fits GetLogPageMember. The added nullptr selects the seven-parameter overload, so
// this call does not recurse.
int GetLogPage_NVME_MINI(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                         uint32_t value, ErrorText errorText) {
  return GetLogPage_NVME_MINI(handle, out, length, logId, value, errorText, nullptr);
}

// Extended form for logs that need more than an id and a length: the three extra dwords are passed
// through unchanged.
int GetLogPage_ISRT(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t cdw11,
                    uint32_t cdw12, uint32_t cdw13, uint16_t x, NvmeCompletion* completion) {
  NvmeCommand c = nvme_member::LogPageCommand(logId, length);
  // Fills the bits LogPageCommand leaves free: the low byte of x goes to 15:8, its bits 11:8 go to
  // 31:28, and its top four bits are dropped. With log 2, length 512 and x 0x0A12, CDW10 becomes
  // 0xA07F1202.
  c.cdw10 |= static_cast<uint32_t>(x & 0xFF) << 8 | static_cast<uint32_t>((x >> 8) & 0xF) << 28;
  c.cdw11 = cdw11;
  c.cdw12 = cdw12;
  c.cdw13 = cdw13;
  return Send(NvmeCommand_ISRT, handle, c, out, length, kDirFromDrive, kMemberTries, completion);
}

// The form that fits GetLogPageMember; value travels as CDW11 and the remaining extras are zero.
// The nine arguments select the longer overload.
int GetLogPage_ISRT(DevHandle handle, void* out, uint32_t length, uint8_t logId, uint32_t value,
                    ErrorText /*errorText*/) {
  return GetLogPage_ISRT(handle, out, length, logId, value, 0, 0, 0, nullptr);
}

int GetFeatures_NVME_MINI(DevHandle handle, void* out, uint32_t length, uint32_t cdw10,
                          uint32_t cdw11, NvmeCompletion* completion) {
  return GetFeatures(NvmeCommand_NVME_MINI, handle, out, length, cdw10, cdw11, completion);
}

int GetFeatures_ISRT(DevHandle handle, void* out, uint32_t length, uint32_t cdw10, uint32_t cdw11,
                     NvmeCompletion* completion) {
  return GetFeatures(NvmeCommand_ISRT, handle, out, length, cdw10, cdw11, completion);
}

// nvme_member has no builder for this command, so it is put together here. Features without a data
// block take a null data and length 0, which the transport treats as no transfer.
int SetFeatures_ISRT(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* data,
                     uint32_t length) {
  NvmeCommand c{};
  c.opcode = kOpSetFeatures;
  c.cdw10 = cdw10;
  c.cdw11 = cdw11;
  return Send(NvmeCommand_ISRT, handle, c, data, length, kDirToDrive, kMemberTries, nullptr,
              kIoQueue);
}

// length sizes just the buffer and the transfer; the command's CDW10 is 3 whatever the length.
int FwSlotLog_NVME_MINI(DevHandle handle, void* out, uint32_t length) {
  NvmeCommand c = nvme_member::FirmwareSlotLogCommand();
  return Send(NvmeCommand_NVME_MINI, handle, c, out, length, kDirFromDrive, kMemberTries);
}

// Sends one piece and keeps no position, so the caller has to advance offset by the length of the
// piece before. Both must be multiples of 4. The image takes effect only through a later commit,
// see NVMeFwActive_NVME_MINI.
int FwImageDownload_NVME_MINI(DevHandle handle, const void* piece, uint32_t length,
                              uint32_t offset) {
  NvmeCommand c = nvme_member::FirmwareDownloadCommand(length, offset);
  // The transport only reads the data of a transfer to the drive.
  return Send(NvmeCommand_NVME_MINI, handle, c, const_cast<void*>(piece), length, kDirToDrive,
              kMemberTries);
}

// The untyped pointer is there to fit FwActivateMember; it must be null or point to an
// NvmeCompletion, since the answer is copied into it. No data is sent, and there are at most three
// attempts instead of four.
int NVMeFwActive_NVME_MINI(DevHandle handle, uint32_t cdw10, uint32_t cdw11, void* completion) {
  NvmeCommand c = nvme_member::FirmwareCommitCommand(cdw10, cdw11);
  return Send(NvmeCommand_NVME_MINI, handle, c, nullptr, 0, kDirNone, kActivateTries,
              static_cast<NvmeCompletion*>(completion));
}

int VendorC1_NVME_MINI(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                       uint32_t sectors, uint8_t subcode) {
  return VendorC1(NvmeCommand_NVME_MINI, handle, sector, sectorLength, data, sectors, subcode);
}

// The sector arguments are ignored and keep the parameter list equal to that of
// VendorC1_NVME_MINI, so one pointer type can serve both.
int VendorC2_NVME_MINI(DevHandle handle, const void* /*sector*/, uint32_t /*sectorLength*/,
                       void* data, uint32_t sectors, uint8_t subcode) {
  return VendorC2(NvmeCommand_NVME_MINI, handle, data, sectors, subcode);
}

int VendorC1_ISRT(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t sectors, uint8_t subcode) {
  return VendorC1(NvmeCommand_ISRT, handle, sector, sectorLength, data, sectors, subcode);
}

// As on "NvmeMini", the request sector is not used here; it goes out beforehand through
// VendorC1_ISRT with subcode 0xFF.
int VendorC2_ISRT(DevHandle handle, const void* /*sector*/, uint32_t /*sectorLength*/, void* data,
                  uint32_t sectors, uint8_t subcode) {
  return VendorC2(NvmeCommand_ISRT, handle, data, sectors, subcode);
}

// Fits AtaCommandMember. The ATA command byte becomes the NVMe opcode, and tries 0 still means one
// attempt.
int AtaCommand_NVME_MINI(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                         void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                         uint8_t queue, uint8_t timeout, uint32_t tries,
                         NvmeCompletion* completion) {
  return AtaCarried(NvmeCommand_NVME_MINI, handle, command, lba4732, lba310, data, byteLength,
                    direction, nsid, queue, timeout, tries, completion);
}

// Unlike the "NvmeMini" member, this returns 0 when the drive completes the command with an error
// status, and the completion then tells which.
int AtaCommand_ISRT(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                    void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                    uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion) {
  return AtaCarried(NvmeCommand_ISRT, handle, command, lba4732, lba310, data, byteLength, direction,
                    nsid, queue, timeout, tries, completion);
}

// tag travels as the low LBA in CDW14 and the fixed 0x50 as the high part in CDW15. A length of
// 512 gives 128 in CDW10, so length should be a multiple of 4.
int VendorReqRead_NVME_MINI(DevHandle handle, uint32_t tag, void* data, uint32_t length) {
  return AtaCommand_NVME_MINI(handle, kOpVendorRead, kVendorRequestCode, tag, data, length,
                              kDirFromDrive, 0, kAdminQueue, kMemberTimeout, kMemberTries, nullptr);
}

// Same addressing as the read, with opcode 0xFD and the data going to the drive; data is not
// modified.
int VendorReqWrite_NVME_MINI(DevHandle handle, uint32_t tag, void* data, uint32_t length) {
  return AtaCommand_NVME_MINI(handle, kOpVendorWrite, kVendorRequestCode, tag, data, length,
                              kDirToDrive, 0, kAdminQueue, kMemberTimeout, kMemberTries, nullptr);
}

// The completion is not handed back, so a driver failure and a drive error both show up simply as
// 0.
int VendorReqRead_ISRT(DevHandle handle, uint32_t tag, void* data, uint32_t length) {
  return AtaCommand_ISRT(handle, kOpVendorRead, kVendorRequestCode, tag, data, length,
                         kDirFromDrive, 0, kAdminQueue, kMemberTimeout, kMemberTries, nullptr);
}

int VendorReqWrite_ISRT(DevHandle handle, uint32_t tag, void* data, uint32_t length) {
  return AtaCommand_ISRT(handle, kOpVendorWrite, kVendorRequestCode, tag, data, length, kDirToDrive,
                         0, kAdminQueue, kMemberTimeout, kMemberTries, nullptr);
}

int VendorC1Zero_NVME_MINI(DevHandle handle) { return VendorC1Zero(NvmeCommand_NVME_MINI, handle); }

int VendorC1Zero_ISRT(DevHandle handle) { return VendorC1Zero(NvmeCommand_ISRT, handle); }

// Shares opcode 0xFE with VendorReqRead_ISRT and differs by CDW15, 0xC8 here and 0x50 there. CDW10
// is a plain dword count, not zero-based: 4096 bytes give 1024.
int VendorReadC8_ISRT(DevHandle handle, void* data, uint32_t length, uint64_t value,
                      uint32_t cdw11) {
  NvmeCommand c{};
  c.opcode = kOpVendorRead;
  c.cdw10 = length / 4;
  c.cdw11 = cdw11;
  // The 64-bit value is split low half first: 0x1122334455667788 puts 0x55667788 into CDW12 and
  // 0x11223344 into CDW13.
  c.cdw12 = static_cast<uint32_t>(value);
  c.cdw13 = static_cast<uint32_t>(value >> 32);
  c.cdw15 = kVendorC8Selector;
  return Send(NvmeCommand_ISRT, handle, c, data, length, kDirFromDrive, kMemberTries);
}
