#include "drivelib/usb_bridge_direct.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drivelib/bridge_direct_request.h"
#include "drivelib/byte_order.h"
#include "drivelib/text_format.h"

namespace {

// Directions of the calls (0 is no data).
constexpr uint8_t kDirToDrive = 1;
constexpr uint8_t kDirFromDrive = 2;

constexpr uint32_t kCommandBytes = sizeof(NvmeCommand);
constexpr uint32_t kCompletionBytes = sizeof(NvmeCompletion);
constexpr uint8_t kOpGetFeatures = 0x0A;
// The one opcode whose data phase may fail without ending the command.
constexpr uint8_t kOpDataPhaseOptional = 0xF7;
constexpr uint32_t kAllNamespaces = 0xFFFFFFFF;

using Cdb = std::array<uint8_t, kBridgeDirectCdbLength>;

// The data direction of a data phase: none unspecified, from the drive in, to the drive out.
uint8_t DataDirectionOf(uint8_t direction) {
  return direction == kDirFromDrive ? kDirectDataFromDevice
         : direction == kDirToDrive ? kDirectDataToDevice
                                    : kDirectDataUnspecified;
}

// A request that went through but failed at the target or the drive: -4 with ERROR_IO_DEVICE
// in the status word, as the system would leave it for a failed device request.
int DeviceFailure() {
  GetBridgeStatus()->store(ERROR_IO_DEVICE);
  return kBridgeDirectFailed;
}

// One request of a direct command: 1 when it went through with a status other than CHECK
// CONDITION, else -4 (CHECK CONDITION stored in `scsiStatus` when given). A request that
// failed counts as sent when `failureAccepted`.
int SendPhase(DevHandle handle, const Cdb& cdb, uint8_t dataDirection, void* data, uint32_t length,
              uint8_t* scsiStatus, bool failureAccepted = false) {
  uint8_t status = 0;
  int sent = SendBridgeDirect(handle, cdb.data(), dataDirection, data, length, &status);
  if (sent != 1) return failureAccepted ? 1 : sent;
  if (status == kScsiStatusCheckCondition) {
    if (scsiStatus) *scsiStatus = status;
    return DeviceFailure();
  }
  return 1;
}

// The data phase: the caller's buffer is zeroed first unless it goes to the drive; a failed
// request is accepted for opcode 0xF7, a CHECK CONDITION never is.
int SendDataPhase(DevHandle handle, const Cdb& cdb, uint8_t direction, uint8_t opcode, void* data,
                  uint32_t length, uint8_t* scsiStatus) {
  if (direction != kDirToDrive && data && length) std::memset(data, 0, length);
  return SendPhase(handle, cdb, DataDirectionOf(direction), data, length, scsiStatus,
                   opcode == kOpDataPhaseOptional);
}

// Status field of a completion entry (bits 31:17 of DW3): code and code type.
bool CompletionSucceeded(const uint8_t* completion) {
  return (GetLe32(completion + 12) >> 17) == 0;
}

// Get Features answers in the completion's DW0; it goes to the caller's data, bounded.
void HandOnFeatureValue(uint8_t opcode, const uint8_t* dw0, void* data, uint32_t length) {
  if (opcode != kOpGetFeatures || !data) return;
  std::memcpy(data, dw0, std::min<uint32_t>(4, length));
}

bool RefusesArguments(DevHandle handle, uint8_t direction, const NvmeCommand* command,
                      const void* data, uint32_t length) {
  if (platform::IsNoHandle(handle) || !command || direction > kDirFromDrive || (length && !data)) {
    GetBridgeStatus()->store(ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  return false;
}

// ---- bridge C ----
namespace bridge_c {
constexpr uint8_t kOp = 0xA1;
constexpr uint8_t kAdmin = 0x80;
constexpr uint8_t kPhaseRequest = 0x00;
constexpr uint8_t kPhaseNoData = 0x01;
constexpr uint8_t kPhaseDataIn = 0x02;
constexpr uint8_t kPhaseDataOut = 0x03;
constexpr uint8_t kPhaseAnswer = 0x0F;
constexpr uint32_t kBlockBytes = 512;
constexpr uint8_t kMark[4] = {'N', 'V', 'M', 'E'};
constexpr size_t kCommandAt = 8;     // request block: the whole submission entry
constexpr size_t kCompletionAt = 8;  // answer block: the completion entry
static_assert(kCommandAt + kCommandBytes <= kBlockBytes);

Cdb PhaseCdb(uint8_t phase, uint32_t length) {
  Cdb cdb{};
  cdb[0] = kOp;
  cdb[1] = kAdmin | phase;
  cdb[3] = static_cast<uint8_t>(length >> 16);
  cdb[4] = static_cast<uint8_t>(length >> 8);
  cdb[5] = static_cast<uint8_t>(length);
  return cdb;
}

uint8_t DataPhaseOf(uint8_t direction) {
  return direction == kDirFromDrive ? kPhaseDataIn
         : direction == kDirToDrive ? kPhaseDataOut
                                    : kPhaseNoData;
}
}  // namespace bridge_c

// ---- bridge B ----
namespace bridge_b {
constexpr uint8_t kOut = 0xEA;
constexpr uint8_t kIn = 0xEB;
constexpr uint8_t kSignature = 0x5A;
constexpr uint8_t kPhaseCommand = 0x80;
constexpr uint8_t kPhaseData = 0x81;
constexpr uint8_t kPhaseCompletion = 0x82;
constexpr uint8_t kSerialNumber = 0x02;
constexpr uint32_t kSerialBytes = 16;

// Byte 3 the queue selector (the admin queue), byte 4 the direction indicator, bytes 10-13 the
// phase's length.
Cdb PhaseCdb(uint8_t opcode, uint8_t phase, uint8_t direction, uint32_t length) {
  Cdb cdb{};
  cdb[0] = opcode;
  cdb[1] = kSignature;
  cdb[2] = phase;
  cdb[4] = direction == kDirFromDrive ? 1 : direction == kDirToDrive ? 2 : 0;
  PutBe32(cdb.data() + 10, length);
  return cdb;
}
}  // namespace bridge_b

// ---- bridge D ----
namespace bridge_d {
constexpr uint8_t kOp = 0xE6;
constexpr uint8_t kAllNamespacesByte = 0x7F;
constexpr uint32_t kAllNamespacesTransfer = 512;
}  // namespace bridge_d

// ---- identification ----
constexpr uint8_t kInquiry[6] = {0x12, 0x00, 0x00, 0x00, 0x26, 0x00};
constexpr uint32_t kInquiryTransfer = 4096;
constexpr size_t kChipCodeAt = 36;
constexpr uint8_t kChipBridgeB[2] = {0x60, 0x23};
constexpr uint8_t kChipZeroFive[2] = {'0', '5'};
constexpr int kChipIsBridgeB = 0;
constexpr int kChipZeroFiveResult = 1;
constexpr int kChipUnknown = 255;

}  // namespace

int NvmeCommandDirect_BRIDGE_C(DevHandle handle, uint8_t direction, NvmeCommand* command,
                               void* data, uint32_t length, uint8_t* scsiStatus) {
  using namespace bridge_c;
  if (RefusesArguments(handle, direction, command, data, length)) return kBridgeDirectFailed;
  const uint8_t opcode = command->opcode;
  std::array<uint8_t, kBlockBytes> block{};
  std::memcpy(block.data(), kMark, sizeof kMark);
  std::memcpy(block.data() + kCommandAt, command, kCommandBytes);
  int r = SendPhase(handle, PhaseCdb(kPhaseRequest, kBlockBytes), kDirectDataToDevice, block.data(),
                    kBlockBytes, scsiStatus);
  if (r != 1) return r;
  r = SendDataPhase(handle, PhaseCdb(DataPhaseOf(direction), length), direction, opcode, data,
                    length, scsiStatus);
  if (r != 1) return r;
  block.fill(0);
  r = SendPhase(handle, PhaseCdb(kPhaseAnswer, kBlockBytes), kDirectDataFromDevice, block.data(),
                kBlockBytes, scsiStatus);
  if (r != 1) return r;
  const uint8_t* completion = block.data() + kCompletionAt;
  if (std::memcmp(block.data(), kMark, sizeof kMark) != 0 || !CompletionSucceeded(completion))
    return DeviceFailure();
  HandOnFeatureValue(opcode, completion, data, length);
  return 1;
}

int NvmeCommandDirect_BRIDGE_B(DevHandle handle, uint8_t direction, NvmeCommand* command,
                               void* data, uint32_t length, uint8_t* scsiStatus) {
  using namespace bridge_b;
  if (RefusesArguments(handle, direction, command, data, length)) return kBridgeDirectFailed;
  const uint8_t opcode = command->opcode;
  std::array<uint8_t, kCommandBytes> entry{};
  std::memcpy(entry.data(), command, kCommandBytes);
  int r = SendPhase(handle, PhaseCdb(kOut, kPhaseCommand, direction, kCommandBytes),
                    kDirectDataToDevice, entry.data(), kCommandBytes, scsiStatus);
  if (r != 1) return r;
  r = SendDataPhase(handle,
                    PhaseCdb(direction == kDirToDrive ? kOut : kIn, kPhaseData, direction, length),
                    direction, opcode, data, length, scsiStatus);
  if (r != 1) return r;
  std::array<uint8_t, kCompletionBytes> completion{};
  r = SendPhase(handle, PhaseCdb(kIn, kPhaseCompletion, direction, kCompletionBytes),
                kDirectDataFromDevice, completion.data(), kCompletionBytes, scsiStatus);
  if (r != 1) return r;
  // The completion takes the place of the command's first 16 bytes, as the caller asked.
  std::memcpy(command, completion.data(), kCompletionBytes);
  if (!CompletionSucceeded(completion.data())) return DeviceFailure();
  HandOnFeatureValue(opcode, completion.data(), data, length);
  return 1;
}

int NvmeCommand_BRIDGE_D(DevHandle handle, uint8_t direction, NvmeCommand* command, void* data,
                         uint32_t length, uint8_t* scsiStatus) {
  using namespace bridge_d;
  if (RefusesArguments(handle, direction, command, data, length)) return kBridgeDirectFailed;
  const bool allNamespaces = command->nsid == kAllNamespaces;
  Cdb cdb{};
  cdb[0] = kOp;
  cdb[1] = command->opcode;
  cdb[3] = static_cast<uint8_t>(command->cdw10);
  cdb[7] = allNamespaces ? kAllNamespacesByte : static_cast<uint8_t>(command->nsid);
  if (!allNamespaces)
    return SendPhase(handle, cdb, DataDirectionOf(direction), data, length, scsiStatus);

  // The bridge moves 512 bytes for all namespaces; they pass through a buffer of that size so
  // that a shorter caller's buffer is neither overrun nor read past its end.
  std::vector<uint8_t> transfer(kAllNamespacesTransfer, 0);
  const uint32_t kept = std::min(length, kAllNamespacesTransfer);
  if (direction == kDirToDrive && kept) std::memcpy(transfer.data(), data, kept);
  int r = SendPhase(handle, cdb, DataDirectionOf(direction), transfer.data(),
                    kAllNamespacesTransfer, scsiStatus);
  if (r == 1 && direction == kDirFromDrive && kept) std::memcpy(data, transfer.data(), kept);
  return r;
}

int ReadUsbSerial_BRIDGE_B(DevHandle handle, wchar_t* serial) {
  using namespace bridge_b;
  if (serial) serial[0] = L'\0';
  std::array<uint8_t, kSerialBytes> text{};
  Cdb cdb{};
  cdb[0] = kIn;
  cdb[1] = kSignature;
  cdb[2] = kSerialNumber;
  PutBe32(cdb.data() + 10, kSerialBytes);
  int r = SendBridgeDirect(handle, cdb.data(), kDirectDataFromDevice, text.data(), kSerialBytes);
  if (r != 1 || !serial) return r;
  // At most 16 characters, up to the first zero byte; each byte becomes one wide character.
  size_t n = 0;
  while (n < kSerialBytes && n + 1 < kUsbSerialChars && text[n]) {
    serial[n] = static_cast<wchar_t>(text[n]);
    ++n;
  }
  serial[n] = L'\0';
  return 1;
}

int IdentifyBridgeChip(DevHandle handle, wchar_t* serial) {
  std::vector<uint8_t> inquiry(kInquiryTransfer, 0);
  Cdb cdb{};
  std::memcpy(cdb.data(), kInquiry, sizeof kInquiry);
  uint8_t status = 0;
  if (SendBridgeDirect(handle, cdb.data(), kDirectDataFromDevice, inquiry.data(), kInquiryTransfer,
                       &status) != 1 ||
      status == kScsiStatusCheckCondition)
    return kChipUnknown;
  const uint8_t* code = inquiry.data() + kChipCodeAt;
  if (std::memcmp(code, kChipZeroFive, 2) == 0) return kChipZeroFiveResult;
  if (std::memcmp(code, kChipBridgeB, 2) != 0) return kChipUnknown;

  wchar_t own[kUsbSerialChars] = {};
  ReadUsbSerial_BRIDGE_B(handle, own);
  if (serial) {
    std::wmemcpy(serial, own, kUsbSerialChars);
    serial[kUsbSerialChars - 1] = L'\0';
  } else {
    char line[kUsbSerialChars + 32];
    FormatText(line, sizeof line, "USB SN is :%S\n", own);
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
  return kChipIsBridgeB;
}
