/*
 * Sends NVMe reads, pass-through commands and firmware requests to a Windows storage device by
 * device-control calls. Identify, log-page and feature reads meet in StorageQueryNvme, which
 * checks the descriptor the system wrote over the query before any data is copied out. Other
 * commands start as an NvmeCommand, are wrapped by BuildProtocolCommand as a CommandLayout
 * prescribes, and succeed only if the system accepts the request and the returned status says
 * success. The vendor members go through the second form, while the firmware functions fill small
 * structures of their own. No state is kept between calls; a command's request and answer share
 * one buffer, which is why each retry builds the request again.
 */
#include "drivelib/nvme_storage_transport.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "drivelib/nvme_member_commands.h"

namespace {

constexpr uint32_t kQueryProperty = 0x002D1400;
constexpr uint32_t kProtocolCommand = 0x002DD3C0;
constexpr uint32_t kFirmwareGetInfo = 0x002D1C00;
constexpr uint32_t kFirmwareDownload = 0x002DDC04;
constexpr uint32_t kFirmwareActivate = 0x002DDC08;
// The codes are written out as numbers, and the build stops if the Windows headers disagree with
// one of them.
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == kQueryProperty);
static_assert(IOCTL_STORAGE_PROTOCOL_COMMAND == kProtocolCommand);
static_assert(IOCTL_STORAGE_FIRMWARE_GET_INFO == kFirmwareGetInfo);
static_assert(IOCTL_STORAGE_FIRMWARE_DOWNLOAD == kFirmwareDownload);
static_assert(IOCTL_STORAGE_FIRMWARE_ACTIVATE == kFirmwareActivate);

constexpr uint32_t kProtocolNvme = 3;
static_assert(ProtocolTypeNvme == kProtocolNvme);
// Ties the numbers that the header spells out for callers to the system's own enumerations.
static_assert(StorageAdapterProtocolSpecificProperty == kAdapterProtocolProperty);
static_assert(NVMeDataTypeIdentify == kNvmeDataIdentify &&
              NVMeDataTypeLogPage == kNvmeDataLogPage && NVMeDataTypeFeature == kNvmeDataFeature);

#pragma pack(push, 1)

// The property query with its protocol-specific part; the data area follows at byte 48.
struct ProtocolQuery {
  // The property id and query type take bytes 0 to 7, so the protocol-specific part, from which
  // dataOffset is counted, begins at byte 8.
  uint32_t propertyId;
  uint32_t queryType;
  uint32_t protocolType;
  uint32_t dataType;
  uint32_t requestValue;
  uint32_t requestSubValue;
  uint32_t dataOffset;  // counted from protocolType
  uint32_t dataLength;
  // Stays zero in the queries built here.
  uint32_t further[4];
};
static_assert(sizeof(ProtocolQuery) == 48);
static_assert(offsetof(ProtocolQuery, protocolType) == 8);
static_assert(offsetof(ProtocolQuery, dataType) == 12);
static_assert(offsetof(ProtocolQuery, requestValue) == 16);
static_assert(offsetof(ProtocolQuery, requestSubValue) == 20);
static_assert(offsetof(ProtocolQuery, dataOffset) == 24);
static_assert(offsetof(ProtocolQuery, dataLength) == 28);

// The answer written over the query: the protocol data descriptor.
struct ProtocolAnswer {
  // Version and size both have to read 48, the size of this structure, before the rest of the
  // answer is used.
  uint32_t version;
  uint32_t size;
  uint32_t protocolType;
  uint32_t dataType;
  uint32_t requestValue;
  uint32_t requestSubValue;
  uint32_t dataOffset;  // counted from protocolType
  uint32_t dataLength;
  uint32_t further[4];
};
static_assert(sizeof(ProtocolAnswer) == 48);
// The layout must match the system's descriptor byte for byte, because the answer is copied raw
// from the buffer into this structure.
static_assert(sizeof(ProtocolAnswer) == sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR));
static_assert(offsetof(ProtocolAnswer, dataOffset) ==
              offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData.ProtocolDataOffset));
static_assert(offsetof(ProtocolAnswer, dataLength) ==
              offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData.ProtocolDataLength));
// Equals 8. A position inside the buffer is this base plus the descriptor's dataOffset; leaving it
// out would read 8 bytes too early.
constexpr uint32_t kAnswerBase = offsetof(ProtocolAnswer, protocolType);

// The fixed part of the storage protocol command; the NVMe command starts at `command`.
struct ProtocolCommandHeader {
  uint32_t version;
  uint32_t length;
  uint32_t protocolType;
  uint32_t flags;
  // Filled in by the system. A device-control call can succeed while this field reports that the
  // command failed, so both are checked.
  uint32_t returnStatus;
  uint32_t errorCode;
  uint32_t commandLength;
  uint32_t errorInfoLength;
  // The two lengths tell the system the direction: the one for the unused direction is 0.
  uint32_t toDeviceLength;
  uint32_t fromDeviceLength;
  uint32_t timeoutSeconds;
  uint32_t errorInfoOffset;
  uint32_t toDeviceOffset;
  uint32_t fromDeviceOffset;
  uint32_t commandKind;
  uint8_t reservedAndReturned[20];
  // Only marks where the command begins. The real command takes 64 bytes, from 80 to 143, so these
  // four bytes count in the structure's size of 84 but not in the space the command needs.
  uint8_t command[4];
};
static_assert(sizeof(ProtocolCommandHeader) == 84);
static_assert(offsetof(ProtocolCommandHeader, returnStatus) == 16);
static_assert(offsetof(ProtocolCommandHeader, commandLength) == 24);
static_assert(offsetof(ProtocolCommandHeader, errorInfoLength) == 28);
static_assert(offsetof(ProtocolCommandHeader, toDeviceLength) == 32);
static_assert(offsetof(ProtocolCommandHeader, fromDeviceLength) == 36);
static_assert(offsetof(ProtocolCommandHeader, timeoutSeconds) == 40);
static_assert(offsetof(ProtocolCommandHeader, errorInfoOffset) == 44);
static_assert(offsetof(ProtocolCommandHeader, toDeviceOffset) == 48);
static_assert(offsetof(ProtocolCommandHeader, fromDeviceOffset) == 52);
static_assert(offsetof(ProtocolCommandHeader, commandKind) == 56);
static_assert(offsetof(ProtocolCommandHeader, command) == 80);

struct FirmwareInfoQuery {
  uint32_t version;
  uint32_t size;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(FirmwareInfoQuery) == 16);

// The download request; the piece starts at `image` (the system's structure counts one byte of
// it, hence a request of 39 bytes plus the piece).
struct FirmwareDownloadHeader {
  uint32_t version;
  uint32_t size;
  uint32_t flags;
  uint8_t slot;
  uint8_t reserved[3];
  uint64_t offset;
  uint64_t pieceLength;
  // Pads the structure to 40 bytes, the number sent as the version, while the piece itself starts
  // at byte 32.
  uint8_t image[8];
};
static_assert(sizeof(FirmwareDownloadHeader) == 40);
static_assert(offsetof(FirmwareDownloadHeader, slot) == 12);
static_assert(offsetof(FirmwareDownloadHeader, offset) == 16);
static_assert(offsetof(FirmwareDownloadHeader, pieceLength) == 24);
static_assert(offsetof(FirmwareDownloadHeader, image) == 32);
// Equals 39. A piece of 4096 bytes makes a request of 4135 bytes: 32 of header, the piece, and 7
// zero bytes at the end.
constexpr uint32_t kDownloadFixedBytes = sizeof(FirmwareDownloadHeader) - 1;

struct FirmwareActivateRequest {
  uint32_t version;
  uint32_t size;
  uint32_t flags;
  uint8_t slot;
  // Takes the bits of the commit value above the slot and the action, lowest byte first.
  uint8_t commitBits[3];
};
static_assert(sizeof(FirmwareActivateRequest) == 16);
static_assert(offsetof(FirmwareActivateRequest, slot) == 12);

#pragma pack(pop)

// The query and the answer are both 48 bytes long, so this one size places the data area for
// sending and for receiving.
constexpr uint32_t kDescriptorSize = sizeof(ProtocolAnswer);

constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kAdapterRequest = 0x80000000;
// Compared with returnStatus after the call; success is 1 here, so a field left at zero counts as
// failure.
constexpr uint32_t kStatusSuccess = 1;
constexpr uint32_t kCommandKindAdmin = 1;
constexpr uint32_t kCommandKindNvm = 2;
constexpr uint32_t kNvmeCommandBytes = sizeof(NvmeCommand);

// First form: error information area at 144, data at 208.
constexpr uint32_t kErrorInfoOffset = 144;
constexpr uint32_t kErrorInfoLength = 64;
constexpr uint32_t kFirstFormDataOffset = 208;
// Second form: data at 144, no error area.
constexpr uint32_t kSecondFormDataOffset = 144;
// Both forms put the areas right behind the 64-byte command.
static_assert(kErrorInfoOffset == offsetof(ProtocolCommandHeader, command) + kNvmeCommandBytes);
// The areas must follow one another without a gap or an overlap: 80 + 64 = 144 for the error area,
// and 144 + 64 = 208 for the data.
static_assert(kFirstFormDataOffset == kErrorInfoOffset + kErrorInfoLength);
static_assert(kSecondFormDataOffset ==
              offsetof(ProtocolCommandHeader, command) + kNvmeCommandBytes);
constexpr uint8_t kSecondFormTimeout = 10;
constexpr uint32_t kSecondFormAttempts = 3;
constexpr uint32_t kSecondFormPauseMs = 1000;

constexpr uint32_t kTransferUnit = 4096;
constexpr uint32_t kIdentifyLength = 4096;

constexpr uint32_t kFirmwareRequestFlagController = 1;
constexpr uint32_t kFirmwareSwitchToExisting = 0x80000000;
// The version fields of the firmware requests carry structure sizes: 16, 40 and 16 bytes.
constexpr uint32_t kFirmwareInfoVersion = 16;
constexpr uint32_t kFirmwareDownloadVersion = 40;
constexpr uint32_t kFirmwareActivateVersion = 16;

// Members' fixed values.
constexpr uint8_t kMemberTimeout = 30;
constexpr uint8_t kOpVendorC1 = 0xC1;
constexpr uint8_t kOpVendorC2 = 0xC2;
constexpr uint8_t kOpVendorRead = 0xFE;
constexpr uint8_t kOpVendorWrite = 0xFD;
// With this subcode VendorC1_NVME sends the caller's request sector; with other subcodes it sends
// the caller's data.
constexpr uint8_t kVendorSectorSubcode = 0xFF;
constexpr uint16_t kVendorRequestCode = 0x50;
constexpr uint32_t kVendorRequestTries = 4;
constexpr uint32_t kSector = 512;

constexpr uint8_t kDirNone = 0;
constexpr uint8_t kDirToDrive = 1;
constexpr uint8_t kDirFromDrive = 2;

// Rounds up to a multiple of unit: 1 and 4096 give 4096, 4097 gives 8192, and 0 stays 0. The sum
// is formed in 64 bits so that adding unit - 1 cannot wrap.
uint32_t RoundUp(uint32_t length, uint32_t unit) {
  return static_cast<uint32_t>((static_cast<uint64_t>(length) + unit - 1) / unit * unit);
}

// Makes a refusal look like a failed request to the caller: the result is 0 and the reason is in
// the system's last error.
int Refuse(uint32_t error) {
  SetLastError(error);
  return 0;
}

// Adds in 64 bits, since two large 32-bit values from the answer could wrap to a small sum and
// pass. With offset 40 and length 4096 the end is 8 + 40 + 4096 = 4144, which just fits a 48 +
// 4096 byte buffer.
bool AnswerFits(const ProtocolAnswer& answer, uint32_t bufferSize) {
  uint64_t end = uint64_t{kAnswerBase} + answer.dataOffset + answer.dataLength;
  return end <= bufferSize;
}

// The values in which the two forms of the storage protocol command differ.
struct CommandLayout {
  uint32_t dataOffset;
  uint32_t transfer;  // size of the data area
  uint32_t errorInfoLength, errorInfoOffset;
  uint32_t toDeviceLength, fromDeviceLength;
  uint32_t toDeviceOffset, fromDeviceOffset;
  uint32_t timeout;
  uint32_t commandKind;
};

// A zeroed request with the fixed part, the command and the outgoing data (`dataLength` bytes,
// zero-padded to the data area).
std::vector<uint8_t> BuildProtocolCommand(const CommandLayout& layout, const NvmeCommand& command,
                                          uint8_t commandLength, const void* data,
                                          uint32_t dataLength) {
  // Both callers limit dataLength beforehand, so this sum cannot wrap. A first-form transfer of
  // 512 bytes gives 208 + 4096 = 4304 bytes.
  std::vector<uint8_t> request(layout.dataOffset + layout.transfer, 0);
  ProtocolCommandHeader header;
  std::memset(&header, 0, sizeof header);
  header.version = kProtocolVersion;
  // The length is that of the fixed structure, 84, and not that of the whole request.
  header.length = sizeof(ProtocolCommandHeader);
  header.protocolType = kProtocolNvme;
  header.flags = kAdapterRequest;
  header.commandLength = kNvmeCommandBytes;
  header.errorInfoLength = layout.errorInfoLength;
  header.toDeviceLength = layout.toDeviceLength;
  header.fromDeviceLength = layout.fromDeviceLength;
  header.timeoutSeconds = layout.timeout;
  header.errorInfoOffset = layout.errorInfoOffset;
  header.toDeviceOffset = layout.toDeviceOffset;
  header.fromDeviceOffset = layout.fromDeviceOffset;
  header.commandKind = layout.commandKind;
  // Stops at byte 80, where the command area begins; the command is copied in separately.
  std::memcpy(request.data(), &header, offsetof(ProtocolCommandHeader, command));
  // The command area holds 64 bytes; a longer command would run into the areas behind it.
  size_t commandBytes = std::min<size_t>(commandLength, kNvmeCommandBytes);
  // A shorter command leaves zeros up to byte 64, and the header announces 64 bytes in either
  // case.
  std::memcpy(request.data() + offsetof(ProtocolCommandHeader, command), &command, commandBytes);
  // Needs a data area of at least dataLength bytes. Both callers ensure this, as they never make
  // the transfer smaller than the data they pass on.
  if (data && dataLength) std::memcpy(request.data() + layout.dataOffset, data, dataLength);
  return request;
}

// Reads the first 80 bytes of the buffer, so it means something only after SendInPlace has
// succeeded; before that the field holds the zero it was built with.
uint32_t ReturnStatusOf(const std::vector<uint8_t>& request) {
  ProtocolCommandHeader header;
  std::memcpy(&header, request.data(), offsetof(ProtocolCommandHeader, command));
  return header.returnStatus;
}

// Passes one buffer as both input and output, so the answer overwrites the request. A buffer must
// not be sent a second time without being rebuilt. The returned byte count is not handed on.
bool SendInPlace(DevHandle handle, uint32_t code, std::vector<uint8_t>& buffer) {
  uint32_t returned = 0;
  uint32_t size = static_cast<uint32_t>(buffer.size());
  return platform::DeviceControl(handle, code, buffer.data(), size, buffer.data(), size, &returned);
}

// Log page and feature reads: a buffer in whole transfer units, zero past the answer.
int QueryIntoCaller(DevHandle handle, void* out, uint32_t length, uint32_t dataType,
                    uint32_t requestValue, uint32_t requestSubValue) {
  // The caller receives all `length` bytes even when the drive returns fewer: if 512 are asked for
  // and 100 arrive, the other 412 are zero. On failure out is not touched. The query itself still
  // asks for `length`, not for the rounded size.
  std::vector<uint8_t> buffer(RoundUp(length, kTransferUnit), 0);
  if (!StorageQueryNvme(handle, buffer.data(), length, dataType, kAdapterProtocolProperty,
                        requestValue, requestSubValue))
    return 0;
  if (out && length) std::memcpy(out, buffer.data(), length);
  return 1;
}

}  // namespace

int StorageQueryNvme(DevHandle handle, void* out, uint32_t length, uint32_t dataType,
                     uint32_t propertyId, uint32_t requestValue, uint32_t requestSubValue) {
  // Keeps the addition on the next line from wrapping to a buffer smaller than the query.
  if (length > UINT32_MAX - kDescriptorSize) return Refuse(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> buffer(kDescriptorSize + length, 0);
  ProtocolQuery query;
  std::memset(&query, 0, sizeof query);
  query.propertyId = propertyId;
  query.queryType = 0;  // standard query
  query.protocolType = kProtocolNvme;
  query.dataType = dataType;
  query.requestValue = requestValue;
  query.requestSubValue = requestSubValue;
  // Gives 48 - 8 = 40, which puts the data at byte 48 of the buffer, right behind the query.
  query.dataOffset = kDescriptorSize - kAnswerBase;
  query.dataLength = length;
  std::memcpy(buffer.data(), &query, sizeof query);
  if (!SendInPlace(handle, kQueryProperty, buffer)) return 0;

  ProtocolAnswer answer;
  std::memcpy(&answer, buffer.data(), sizeof answer);
  if (answer.version != kDescriptorSize || answer.size != kDescriptorSize) return 0;
  // The stack's offset and length are its word about our own buffer: never read outside it.
  if (!AnswerFits(answer, static_cast<uint32_t>(buffer.size()))) return Refuse(ERROR_INVALID_DATA);
  // A longer answer is cut to what the caller asked for. A shorter one leaves the rest of out as
  // it was, which is why the members of this file pass zeroed buffers.
  uint32_t take = std::min(answer.dataLength, length);
  if (out && take) std::memcpy(out, buffer.data() + kAnswerBase + answer.dataOffset, take);
  return 1;
}

// Reads into a zeroed local page first, so out gets a full 4096 bytes, zero past a short answer,
// or nothing at all on failure. out must have room for the whole page whenever it is given.
int IdentifyDevice_NVME(DevHandle handle, void* out, uint32_t cns, uint32_t nsid) {
  std::vector<uint8_t> page(kIdentifyLength, 0);
  if (!StorageQueryNvme(handle, page.data(), kIdentifyLength, kNvmeDataIdentify,
                        kAdapterProtocolProperty, cns & 3, nsid))
    return 0;
  if (out) std::memcpy(out, page.data(), kIdentifyLength);
  return 1;
}

int GetLogPage_NVME(DevHandle handle, void* out, uint32_t length, uint8_t logId,
                    uint32_t requestSubValue, ErrorText /*errorText*/) {
  // The log id travels as the request value; the meaning of the sub-value depends on the log.
  return QueryIntoCaller(handle, out, length, kNvmeDataLogPage, logId, requestSubValue);
}

int GetFeatures_NVME(DevHandle handle, void* out, uint32_t length, uint32_t requestValue,
                     uint32_t requestSubValue) {
  return QueryIntoCaller(handle, out, length, kNvmeDataFeature, requestValue, requestSubValue);
}

// Retries both when the system rejects the request and when the command comes back with a status
// other than success. Data reaches the caller only after a successful attempt.
int NvmeCommand_NVME(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                     uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                     uint32_t tries, NvmeCompletion* /*completion*/) {
  if (platform::IsNoHandle(handle)) return Refuse(ERROR_INVALID_HANDLE);
  if (!command || (dataLength && !data)) return Refuse(ERROR_INVALID_PARAMETER);
  // Leaves room for rounding up to the next 4096 bytes and for the 208 bytes in front of the data,
  // so neither the transfer nor the request size can wrap.
  if (dataLength > UINT32_MAX - kTransferUnit - kFirstFormDataOffset)
    return Refuse(ERROR_INVALID_PARAMETER);
  const uint32_t transfer = RoundUp(dataLength, kTransferUnit);

  const bool toDrive = direction == kDirToDrive, fromDrive = direction == kDirFromDrive;
  CommandLayout layout{};
  layout.dataOffset = kFirstFormDataOffset;
  layout.transfer = transfer;
  layout.errorInfoLength = kErrorInfoLength;
  layout.errorInfoOffset = kErrorInfoOffset;
  // Announces the rounded size: a write of 512 bytes goes out as 4096, with zeros behind the
  // caller's data. A direction other than 1 or 2 announces no transfer either way.
  layout.toDeviceLength = toDrive ? transfer : 0;
  layout.fromDeviceLength = fromDrive ? transfer : 0;
  layout.toDeviceOffset = toDrive ? kFirstFormDataOffset : 0;
  layout.fromDeviceOffset = fromDrive ? kFirstFormDataOffset : 0;
  layout.timeout = timeout;
  // Queue 0 is the admin queue; any other number selects the I/O command set, and the number
  // itself is not passed on.
  layout.commandKind = queue == 0 ? kCommandKindAdmin : kCommandKindNvm;
  // Zero tries still means one attempt.
  const uint32_t attempts = tries ? tries : 1;
  int result = 0;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // Built inside the loop because the previous attempt's answer was written over the request.
    std::vector<uint8_t> request = BuildProtocolCommand(
        layout, *command, commandLength, toDrive ? data : nullptr, toDrive ? dataLength : 0);
    // The status is looked at only if the call itself succeeded.
    result =
        SendInPlace(handle, kProtocolCommand, request) && ReturnStatusOf(request) == kStatusSuccess;
    if (!result) continue;
    // Copies what the caller asked for and not the rounded transfer, which could run past the end
    // of the caller's buffer.
    if (fromDrive && dataLength)
      std::memcpy(data, request.data() + kFirstFormDataOffset, dataLength);
    break;
  }
  return result;
}

// Differs from the first form in what it repeats: only a request the system rejects is sent again,
// while a command that was accepted but failed ends the loop at once with 0. The queue is ignored
// as well, so each command goes out as an admin command.
int NvmeCommand_NVME2(DevHandle handle, NvmeCommand* command, uint8_t commandLength, void* data,
                      uint32_t dataLength, uint8_t direction, uint8_t /*queue*/,
                      uint8_t /*timeout*/, uint32_t /*tries*/, NvmeCompletion* /*completion*/) {
  if (!command || (dataLength && !data)) return Refuse(ERROR_INVALID_PARAMETER);
  if (dataLength > UINT32_MAX - kSecondFormDataOffset) return Refuse(ERROR_INVALID_PARAMETER);
  const bool toDrive = direction == kDirToDrive, fromDrive = direction == kDirFromDrive;
  // Short transfers go in one whole unit; a command without data has no data area.
  uint32_t transfer = 0;
  // Only short transfers grow: 512 becomes 4096, but 5000 stays 5000, where the first form would
  // make it 8192.
  if (direction != kDirNone && dataLength)
    transfer = dataLength < kTransferUnit ? kTransferUnit : dataLength;

  CommandLayout layout{};
  layout.dataOffset = kSecondFormDataOffset;
  layout.transfer = transfer;
  layout.toDeviceLength = toDrive ? transfer : 0;
  // A read announces the exact length, although its data area is at least 4096 bytes; a write
  // announces the whole area including the zero padding.
  layout.fromDeviceLength = fromDrive ? dataLength : 0;
  // Both offsets are set whatever the direction; the lengths alone say which one is in use.
  layout.toDeviceOffset = kSecondFormDataOffset;
  layout.fromDeviceOffset = kSecondFormDataOffset;
  layout.timeout = kSecondFormTimeout;
  layout.commandKind = kCommandKindAdmin;
  int result = 0;
  for (uint32_t attempt = 0; attempt < kSecondFormAttempts; ++attempt) {
    std::vector<uint8_t> request = BuildProtocolCommand(
        layout, *command, commandLength, toDrive ? data : nullptr, toDrive ? dataLength : 0);
    if (!SendInPlace(handle, kProtocolCommand, request)) {
      // No pause follows the last attempt, so three rejected requests cost two pauses, 2000 ms in
      // all.
      if (attempt + 1 < kSecondFormAttempts) platform::Pause(kSecondFormPauseMs);
      continue;
    }
    result = ReturnStatusOf(request) == kStatusSuccess;
    if (result && fromDrive && dataLength)
      std::memcpy(data, request.data() + kSecondFormDataOffset, dataLength);
    break;
  }
  return result;
}

int AtaCommand_NVME(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                    void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                    uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion) {
  // The register values are packed into the command by the shared builder; this function only adds
  // the transport. data must hold byteLength bytes, and a null pointer with a nonzero length is
  // refused further down.
  NvmeCommand c = nvme_member::AtaCarriedCommand(command, lba4732, lba310, byteLength, nsid);
  return NvmeCommand_NVME(handle, &c, kNvmeCommandBytes, data, byteLength, direction, queue,
                          timeout, tries, completion);
}

int AtaCommand_NVME2(DevHandle handle, uint8_t command, uint16_t lba4732, uint32_t lba310,
                     void* data, uint32_t byteLength, uint8_t direction, uint16_t nsid,
                     uint8_t queue, uint8_t timeout, uint32_t tries, NvmeCompletion* completion) {
  NvmeCommand c = nvme_member::AtaCarriedCommand(command, lba4732, lba310, byteLength, nsid);
  // Queue, time-out and tries are handed over only to fit the common signature; the second form
  // applies its own values.
  return NvmeCommand_NVME2(handle, &c, kNvmeCommandBytes, data, byteLength, direction, queue,
                           timeout, tries, completion);
}

// Sends one of two things, chosen by the subcode: `sectors` sectors from data, or the single
// request sector. In the second case data is not read, though `sectors` still goes into the
// command.
int VendorC1_NVME(DevHandle handle, const void* sector, uint32_t sectorLength, void* data,
                  uint32_t sectors, uint8_t subcode) {
  NvmeCommand c = nvme_member::VendorSectorCommand(kOpVendorC1, sectors, subcode);
  if (subcode != kVendorSectorSubcode)
    return NvmeCommand_NVME2(handle, &c, kNvmeCommandBytes, data, sectors * kSector, kDirToDrive, 0,
                             kMemberTimeout, 1, nullptr);
  // The request sector travels alone, in one zero-padded sector.
  uint8_t block[kSector] = {};
  // A request sector longer than 512 bytes is cut, a shorter one is zero-padded, and a null
  // pointer sends a block of zeros.
  if (sector) std::memcpy(block, sector, std::min(sectorLength, kSector));
  return NvmeCommand_NVME2(handle, &c, kNvmeCommandBytes, block, kSector, kDirToDrive, 0,
                           kMemberTimeout, 1, nullptr);
}

// The read counterpart of VendorC1_NVME: data must have room for sectors * 512 bytes, so 8 sectors
// fill 4096. The request sector is accepted for the common signature and not sent.
int VendorC2_NVME(DevHandle handle, const void* /*sector*/, uint32_t /*sectorLength*/, void* data,
                  uint32_t sectors, uint8_t subcode) {
  NvmeCommand c = nvme_member::VendorSectorCommand(kOpVendorC2, sectors, subcode);
  return NvmeCommand_NVME2(handle, &c, kNvmeCommandBytes, data, sectors * kSector, kDirFromDrive, 0,
                           kMemberTimeout, 1, nullptr);
}

int VendorReqRead_NVME(DevHandle handle, uint32_t tag, void* data, uint32_t length) {
  // The fixed request code takes the place of the upper LBA part and the tag that of the lower 32
  // bits. Namespace and queue are 0.
  return AtaCommand_NVME2(handle, kOpVendorRead, kVendorRequestCode, tag, data, length,
                          kDirFromDrive, 0, 0, kMemberTimeout, kVendorRequestTries, nullptr);
}

int VendorReqWrite_NVME(DevHandle handle, uint32_t tag, void* data, uint32_t length) {
  // Same register layout as the read; only the opcode and the direction change.
  return AtaCommand_NVME2(handle, kOpVendorWrite, kVendorRequestCode, tag, data, length,
                          kDirToDrive, 0, 0, kMemberTimeout, kVendorRequestTries, nullptr);
}

int VendorC1Zero_NVME(DevHandle handle) {
  NvmeCommand c = nvme_member::VendorZeroCommand();
  uint8_t block[kSector] = {};
  // The 512 zero bytes are below the transfer unit, so the second form sends a zeroed area of 4096
  // bytes.
  return NvmeCommand_NVME2(handle, &c, kNvmeCommandBytes, block, kSector, kDirToDrive, 0,
                           kMemberTimeout, 1, nullptr);
}

// Unlike the other requests, the query and the answer use separate buffers. The answer lands in
// out exactly as the system wrote it, and parsing it is left to the caller.
int FwGetInfo_NVME(DevHandle handle, void* out, uint32_t outLength) {
  if (platform::IsNoHandle(handle)) return Refuse(ERROR_INVALID_HANDLE);
  if (!out) return Refuse(ERROR_INVALID_PARAMETER);
  FirmwareInfoQuery query{kFirmwareInfoVersion, sizeof(FirmwareInfoQuery),
                          kFirmwareRequestFlagController, 0};
  uint32_t returned = 0;
  return platform::DeviceControl(handle, kFirmwareGetInfo, &query, sizeof query, out, outLength,
                                 &returned);
}

int FwImageDownload_NVME(DevHandle handle, const void* piece, uint32_t length, uint32_t offset,
                         uint8_t slot) {
  if (platform::IsNoHandle(handle)) return Refuse(ERROR_INVALID_HANDLE);
  if (!piece) return Refuse(ERROR_INVALID_PARAMETER);
  // Keeps 39 + length within 32 bits, since that sum is both the buffer size and the size field.
  if (length > UINT32_MAX - kDownloadFixedBytes) return Refuse(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> request(kDownloadFixedBytes + length, 0);
  FirmwareDownloadHeader header;
  std::memset(&header, 0, sizeof header);
  header.version = kFirmwareDownloadVersion;
  header.size = kDownloadFixedBytes + length;
  header.flags = kFirmwareRequestFlagController;
  header.slot = slot;
  header.offset = offset;
  header.pieceLength = length;
  std::memcpy(request.data(), &header, offsetof(FirmwareDownloadHeader, image));
  // The piece begins at byte 32, over the structure's trailing bytes. pieceLength holds the exact
  // length, so the zero bytes behind the piece do not count as image data.
  if (length) std::memcpy(request.data() + offsetof(FirmwareDownloadHeader, image), piece, length);
  return SendInPlace(handle, kFirmwareDownload, request);
}

int NVMeFwActive_NVME(DevHandle handle, uint32_t commit, uint32_t /*second*/, void* requestCopy) {
  if (platform::IsNoHandle(handle)) return Refuse(ERROR_INVALID_HANDLE);
  FirmwareActivateRequest request;
  std::memset(&request, 0, sizeof request);
  request.version = kFirmwareActivateVersion;
  request.size = sizeof request;
  // Commit action 1 stores the downloaded image for the next reset; every other action asks
  // the stack to switch to the image in the slot.
  bool replaceAtReset = ((commit >> 3) & 3) == 1;
  // The action is read from bits 4:3. Commit value 0x0A is action 1 with slot 2 and gives flags 1;
  // 0x12 is action 2 with slot 2 and gives 0x80000001.
  request.flags = replaceAtReset ? kFirmwareRequestFlagController
                                 : kFirmwareSwitchToExisting | kFirmwareRequestFlagController;
  request.slot = static_cast<uint8_t>(commit & 7);
  // Bits 12:5, 20:13 and 28:21 of the commit value go into the three bytes after the slot. For
  // 0x2A the slot is 2, the action 1, and the first of these bytes is 1.
  request.commitBits[0] = static_cast<uint8_t>(commit >> 5);
  request.commitBits[1] = static_cast<uint8_t>(commit >> 13);
  request.commitBits[2] = static_cast<uint8_t>(commit >> 21);
  uint32_t returned = 0;
  // The request doubles as the output buffer, so whatever the system writes back replaces the
  // fields set above.
  int result = platform::DeviceControl(handle, kFirmwareActivate, &request, sizeof request,
                                       &request, sizeof request, &returned);
  // Copied after a failure too, so the caller can look at the request in either case; requestCopy
  // must have room for 16 bytes.
  if (requestCopy) std::memcpy(requestCopy, &request, sizeof request);
  return result;
}
