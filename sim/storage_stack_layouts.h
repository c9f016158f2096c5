// The storage stack's NVMe requests as the simulated stornvme reads them: control codes and the
// byte offsets of the query, the protocol command and the firmware requests. The SDK lacks the
// protocol command and the firmware structures, so their offsets are written out here; where
// the SDK has a structure or a code, the build holds ours against it.
#pragma once

// clang-format off
#include <windows.h>
#include <winioctl.h>
// clang-format on

#include <cstddef>
#include <cstdint>

namespace sim::storage_stack {

constexpr uint32_t kIoctlQueryProperty = 0x002D1400;
constexpr uint32_t kIoctlProtocolCommand = 0x002DD3C0;
constexpr uint32_t kIoctlFirmwareGetInfo = 0x002D1C00;
constexpr uint32_t kIoctlFirmwareDownload = 0x002DDC04;
constexpr uint32_t kIoctlFirmwareActivate = 0x002DDC08;
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == kIoctlQueryProperty);
static_assert(IOCTL_STORAGE_PROTOCOL_COMMAND == kIoctlProtocolCommand);
static_assert(IOCTL_STORAGE_FIRMWARE_GET_INFO == kIoctlFirmwareGetInfo);
static_assert(IOCTL_STORAGE_FIRMWARE_DOWNLOAD == kIoctlFirmwareDownload);
static_assert(IOCTL_STORAGE_FIRMWARE_ACTIVATE == kIoctlFirmwareActivate);

constexpr uint32_t kProtocolNvme = 3;
static_assert(ProtocolTypeNvme == kProtocolNvme);

// Property query: property identifier and query type, then the protocol-specific data.
namespace query {
constexpr uint32_t kPropertyId = 0, kQueryType = 4;
constexpr uint32_t kSpecific = 8;  // protocol-specific data; the data offset counts from here
constexpr uint32_t kProtocolType = 8, kDataType = 12, kRequestValue = 16, kRequestSubValue = 20;
constexpr uint32_t kDataOffset = 24, kDataLength = 28, kFixedReturn = 32, kRequestSubValue2 = 36;
constexpr uint32_t kSpecificSize = 40;
constexpr uint32_t kDescriptorSize = 48;  // answer: version and size, then the specific data
constexpr uint32_t kAdapterProperty = 49, kDeviceProperty = 50;
constexpr uint32_t kStandardQuery = 0, kExistsQuery = 1;
constexpr uint32_t kIdentify = 1, kLogPage = 2, kFeature = 3;
static_assert(StorageAdapterProtocolSpecificProperty == kAdapterProperty);
static_assert(StorageDeviceProtocolSpecificProperty == kDeviceProperty);
static_assert(NVMeDataTypeIdentify == kIdentify && NVMeDataTypeLogPage == kLogPage &&
              NVMeDataTypeFeature == kFeature);
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == kSpecificSize);
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == kDescriptorSize);
static_assert(offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) == kSpecific);
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) == kSpecific);
static_assert(kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset) ==
              kDataOffset);
static_assert(kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataLength) ==
              kDataLength);
static_assert(kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData) ==
              kFixedReturn);
static_assert(kSpecific + offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataRequestSubValue2) ==
              kRequestSubValue2);
}  // namespace query

// Protocol command: an 84-byte fixed part whose last bytes begin the command.
namespace command {
constexpr uint32_t kVersion = 0, kLength = 4, kProtocolType = 8, kFlags = 12;
constexpr uint32_t kReturnStatus = 16, kErrorCode = 20, kCommandLength = 24;
constexpr uint32_t kErrorInfoLength = 28, kToDeviceLength = 32, kFromDeviceLength = 36;
constexpr uint32_t kTimeOut = 40, kErrorInfoOffset = 44, kToDeviceOffset = 48;
constexpr uint32_t kFromDeviceOffset = 52, kCommandSpecific = 56, kFixedReturn = 64;
constexpr uint32_t kCommand = 80;
constexpr uint32_t kFixedSize = 84;
constexpr uint32_t kStructureVersion = 1;
constexpr uint32_t kFlagAdapterRequest = 0x80000000;
constexpr uint32_t kNvmeCommandLength = 64;
constexpr uint32_t kAdminCommand = 1, kNvmCommand = 2;
// ReturnStatus values.
constexpr uint32_t kStatusSuccess = 1, kStatusError = 2;
}  // namespace command

// Firmware requests: information query and answer, download, activate.
namespace firmware {
constexpr uint32_t kVersion = 0, kSize = 4, kFlags = 8;
constexpr uint32_t kFlagController = 0x1, kFlagLastSegment = 0x2, kFlagFirstSegment = 0x4;
constexpr uint32_t kFlagSwitchToExisting = 0x80000000;
constexpr uint32_t kQuerySize = 16;
// Information answer.
constexpr uint32_t kSupportUpgrade = 8, kSlotCount = 9, kActiveSlot = 10, kPendingSlot = 11;
constexpr uint32_t kFirmwareShared = 12, kPayloadAlignment = 16, kPayloadMaxSize = 20;
constexpr uint32_t kSlots = 24, kSlotEntrySize = 32;
constexpr uint32_t kSlotNumber = 8, kSlotReadOnly = 9, kSlotRevision = 16, kRevisionBytes = 16;
constexpr uint32_t kInfoVersion = kSlots + kSlotEntrySize;  // the structure with one slot
constexpr uint8_t kNoSlot = 0xFF;
// Download: slot, offset and length of the piece, then the piece.
constexpr uint32_t kDownloadSlot = 12, kDownloadOffset = 16, kDownloadLength = 24;
constexpr uint32_t kDownloadImage = 32;
constexpr uint32_t kDownloadVersion = 40;
// Activate.
constexpr uint32_t kActivateSlot = 12;
constexpr uint32_t kActivateSize = 16;
}  // namespace firmware

}  // namespace sim::storage_stack
