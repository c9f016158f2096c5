/*
 * Builds firmware requests for the Intel RST driver in one byte buffer and sends them to the SCSI
 * controller rather than to the disk. MakeRequest looks up the disk's SCSI address and fills the
 * fixed part, the public function adds its own data from byte 56 on, and Send opens the
 * controller, issues the request and closes it again. The driver answers into the same buffer, so
 * return codes and data are read from there afterwards. The disk handle serves only to find the
 * address, and nothing is kept between calls.
 */
#include "drivelib/rst_firmware_requests.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

#include <cstring>
#include <iterator>
#include <vector>

#include "drivelib/nvme_miniport_transport.h"
#include "drivelib/text_format.h"
#include "platform/unique_handle.h"

namespace {

constexpr uint32_t kIoctlScsiMiniport = 0x0004D008;
// Stops the build if the spelled-out value and the Windows header ever disagree.
static_assert(IOCTL_SCSI_MINIPORT == kIoctlScsiMiniport);

#pragma pack(push, 1)

// SRB_IO_CONTROL, then the address of the disk and the request block.
struct IntelFwRequest {
  // The first seven fields, 28 bytes, are the SRB_IO_CONTROL header; the address of the disk
  // starts at byte 28. Packing keeps the compiler from adding gaps, and the asserts below pin the
  // offsets that the driver relies on.
  uint32_t headerLength;
  char signature[8];
  uint32_t timeout;
  uint32_t controlCode;
  uint32_t returnCode;
  uint32_t length;  // bytes after the 28-byte header
  uint8_t version;
  uint8_t pathId;
  uint8_t targetId;
  uint8_t lun;
  uint32_t blockVersion;
  uint32_t blockSize;
  uint32_t function;
  uint32_t flags;
  uint32_t dataOffset;
  uint32_t dataLength;
};
static_assert(sizeof(IntelFwRequest) == kRstFwRequestFixed);
static_assert(offsetof(IntelFwRequest, signature) == 4);
static_assert(offsetof(IntelFwRequest, timeout) == 12);
static_assert(offsetof(IntelFwRequest, controlCode) == 16);
static_assert(offsetof(IntelFwRequest, returnCode) == 20);
static_assert(offsetof(IntelFwRequest, length) == 24);
static_assert(offsetof(IntelFwRequest, version) == 28);
static_assert(offsetof(IntelFwRequest, pathId) == 29);
static_assert(offsetof(IntelFwRequest, targetId) == 30);
static_assert(offsetof(IntelFwRequest, lun) == 31);
static_assert(offsetof(IntelFwRequest, blockVersion) == 32);
static_assert(offsetof(IntelFwRequest, blockSize) == 36);
static_assert(offsetof(IntelFwRequest, function) == 40);
static_assert(offsetof(IntelFwRequest, flags) == 44);
static_assert(offsetof(IntelFwRequest, dataOffset) == 48);
static_assert(offsetof(IntelFwRequest, dataLength) == 52);

// Sits at byte 56 of a download request and ends at byte 88, where the piece itself begins.
struct IntelFwDownload {
  uint32_t version;
  uint32_t size;
  uint64_t offset;
  uint64_t pieceLength;
  uint8_t slot;
  uint8_t zero[3];
  uint32_t imageLength;
};
static_assert(sizeof(IntelFwDownload) == kRstFwDownloadFixed - kRstFwRequestFixed);
static_assert(offsetof(IntelFwDownload, offset) == 8);
static_assert(offsetof(IntelFwDownload, pieceLength) == 16);
static_assert(offsetof(IntelFwDownload, slot) == 24);
static_assert(offsetof(IntelFwDownload, imageLength) == 28);

// Sits at byte 56 of an activate request, which ends with it at byte 68.
struct IntelFwActivate {
  uint32_t version;
  uint32_t size;
  uint32_t slot;
};
static_assert(sizeof(IntelFwActivate) == kRstFwActivateSize - kRstFwRequestFixed);

#pragma pack(pop)

// Eight characters with the trailing space and no terminator: copy it by size, not as a C string.
constexpr char kSignature[8] = {'I', 'n', 't', 'e', 'l', 'F', 'w', ' '};
constexpr uint32_t kTimeout = 30;
constexpr uint32_t kControlCode = 0xF0000040;
constexpr uint8_t kVersion = 1;
constexpr uint32_t kBlockVersion = 1;
constexpr uint32_t kBlockSize = 28;
constexpr uint32_t kFlagController = 1;
constexpr uint32_t kFunctionInfo = 1;
constexpr uint32_t kFunctionDownload = 2;
constexpr uint32_t kFunctionActivate = 3;
constexpr uint32_t kDownloadVersion = 2;
constexpr uint32_t kDownloadSize = 32;
constexpr uint8_t kAnySlot = 0xFF;
constexpr uint32_t kActivateVersion = 1;
constexpr uint32_t kActivateSize = 12;

// A request buffer of `size` bytes, zeroed, with the fixed part filled for `function`.
bool MakeRequest(DevHandle disk, uint32_t function, uint32_t size, std::vector<uint8_t>& buffer,
                 uint8_t* port) {
  uint8_t pathId = 0, targetId = 0, lun = 0;
  // Comes first because the address goes into the request and the port number names the controller
  // to open; on failure the buffer is left as it was.
  if (!GetScsiAddress(disk, port, &pathId, &targetId, &lun)) return false;
  buffer.assign(size, 0);
  IntelFwRequest r{};
  r.headerLength = 28;
  std::memcpy(r.signature, kSignature, sizeof r.signature);
  r.timeout = kTimeout;
  r.controlCode = kControlCode;
  // Counts everything after the header, while dataLength below counts only what follows the fixed
  // part. A 4096-byte download piece gives size 4184, length 4156 and dataLength 4128.
  r.length = size - 28;
  r.version = kVersion;
  r.pathId = pathId;
  r.targetId = targetId;
  r.lun = lun;
  r.blockVersion = kBlockVersion;
  r.blockSize = kBlockSize;
  r.function = function;
  r.flags = kFlagController;
  // Measured from the start of the buffer, header included.
  r.dataOffset = kRstFwRequestFixed;
  r.dataLength = size - kRstFwRequestFixed;
  std::memcpy(buffer.data(), &r, sizeof r);
  return true;
}

// Sends the request once, in and out in place, to the controller "\\.\Scsi<port>:".
// *opened tells a controller that did not open apart from a failed request.
bool Send(uint8_t port, std::vector<uint8_t>& buffer, bool* opened) {
  // The longest name, for port 255, takes 12 characters and a terminator.
  wchar_t path[32];
  FormatWide(path, std::size(path), L"\\\\.\\Scsi%d:", port);
  platform::UniqueHandle controller(platform::OpenDevice(
      path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  *opened = controller.Valid();
  if (!*opened) return false;
  uint32_t returned = 0;
  const uint32_t size = static_cast<uint32_t>(buffer.size());
  bool ok = platform::DeviceControl(controller.Get(), kIoctlScsiMiniport, buffer.data(), size,
                                    buffer.data(), size, &returned);
  // Taken before the controller is closed and put back after it, since closing may change the last
  // error that FwGetInfo_ISRT prints.
  const uint32_t error = GetLastError();
  controller = platform::UniqueHandle();
  SetLastError(error);
  return ok;
}

uint32_t ReturnCodeOf(const std::vector<uint8_t>& buffer) {
  uint32_t code;
  // Copied out because the byte buffer is not an object of the request type.
  std::memcpy(&code, buffer.data() + offsetof(IntelFwRequest, returnCode), sizeof code);
  return code;
}

// The activate request's return codes and what they mean.
struct ActivateAnswer {
  // One row per known code. withCode marks a message that holds a %d for the code; the other
  // messages are printed as plain text.
  uint32_t code;
  int result;
  const char* message;
  bool withCode;
};
// Codes 0 and 32 count as success, 32 with a reboot still to come. A code without a row, such as
// 5, gets kUnexpectedAnswer.
constexpr ActivateAnswer kActivateAnswers[] = {
    {0, 1, "NVMeFwActive_ISRT - firmware activate succeeded", false},
    {32, 1, "NVMeFwActive_ISRT - firmware activate succeeded. PLEASE REBOOT COMPUTER", false},
    {1, 0, "FirmwareUpgrade - firmware activate, error returned.", false},
    {16, 0, "FirmwareUpgrade - firmware activate, error returned.", false},
    {2, 0, "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode %d.",
     true},
    {3, 0, "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode %d.",
     true},
    {4, 0, "NVMeFwActive_ISRT - firmware activate parameter error. srbControl->ReturnCode %d.",
     true},
    {6, 0, "FirmwareUpgrade - firmware activate, slot number invalid.", false},
    {7, 0, "FirmwareUpgrade - firmware activate, invalid firmware image.", false},
};
// Its code field is a filler that is not compared; the message prints the code actually received.
constexpr ActivateAnswer kUnexpectedAnswer{
    0, 0, "FirmwareUpgrade - firmware activate, unexpected error. srbControl->ReturnCode %d.",
    true};

}  // namespace

int FwGetInfo_ISRT(DevHandle handle, void* answer, uint32_t length, ErrorText errorText) {
  // The upper limit keeps 56 + length from wrapping: a wrapped size would give a small buffer and
  // let the copy at the end run past it. A length of 0 is accepted if answer is not null.
  if (!answer || length > UINT32_MAX - kRstFwRequestFixed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<uint8_t> buffer;
  uint8_t port = 0;
  if (!MakeRequest(handle, kFunctionInfo, kRstFwRequestFixed + length, buffer, &port)) return 0;
  bool opened = false;
  if (!Send(port, buffer, &opened)) {
    // A controller that did not open gives 0 without a message; the reason stays in the last
    // error.
    if (opened)
      errorText.Print("Get Firmware Information Failed: 0x%X",
                      static_cast<unsigned>(GetLastError()));
    return 0;
  }
  // The answer's data starts right after the 56-byte fixed part, and the buffer was sized to hold
  // length bytes there.
  std::memcpy(answer, buffer.data() + kRstFwRequestFixed, length);
  return 1;
}

int FwImageDownload_ISRT(DevHandle handle, const void* piece, uint32_t length, uint32_t offset,
                         uint32_t imageLength) {
  // A null piece is accepted with length 0. The limit is lower than in FwGetInfo_ISRT because 88
  // bytes come before the piece.
  if ((!piece && length) || length > UINT32_MAX - kRstFwDownloadFixed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<uint8_t> buffer;
  uint8_t port = 0;
  if (!MakeRequest(handle, kFunctionDownload, kRstFwDownloadFixed + length, buffer, &port))
    return 0;
  IntelFwDownload d{};
  d.version = kDownloadVersion;
  d.size = kDownloadSize;
  d.offset = offset;
  d.pieceLength = length;
  d.slot = kAnySlot;
  d.imageLength = imageLength;
  // The piece header has to follow MakeRequest, which zeroes the buffer and leaves this area for
  // the caller to fill.
  std::memcpy(buffer.data() + kRstFwRequestFixed, &d, sizeof d);
  if (length) std::memcpy(buffer.data() + kRstFwDownloadFixed, piece, length);
  bool opened = false;
  if (!Send(port, buffer, &opened)) return 0;
  // A successful DeviceControl means that the driver took the request; its verdict is in the
  // return code. Here 32 is a failure, unlike in activation. The last error is set because the
  // successful call left no useful one.
  if (ReturnCodeOf(buffer) != kRstFwSuccess) {
    SetLastError(ERROR_IO_DEVICE);
    return 0;
  }
  return 1;
}

int NVMeFwActive_ISRT(DevHandle handle, uint32_t slot, ErrorText errorText) {
  std::vector<uint8_t> buffer;
  uint8_t port = 0;
  if (!MakeRequest(handle, kFunctionActivate, kRstFwActivateSize, buffer, &port)) return 0;
  // Values in field order: version, size, slot.
  IntelFwActivate a{kActivateVersion, kActivateSize, slot};
  std::memcpy(buffer.data() + kRstFwRequestFixed, &a, sizeof a);
  bool opened = false;
  if (!Send(port, buffer, &opened)) return 0;
  const uint32_t code = ReturnCodeOf(buffer);
  // Starts from the fallback, so a code that no row matches still has a message and the result 0.
  const ActivateAnswer* answer = &kUnexpectedAnswer;
  for (const ActivateAnswer& row : kActivateAnswers)
    if (row.code == code) answer = &row;
  if (answer->withCode)
    errorText.Print(answer->message, static_cast<int>(code));
  else
    errorText.Print("%s", answer->message);
  // The request itself went through, so a refusal needs a last error of its own.
  if (!answer->result) SetLastError(ERROR_IO_DEVICE);
  return answer->result;
}

// The commit value is not read: activation runs the same way whatever it holds. The empty
// ErrorText drops the wording, leaving the caller the result and the last error.
int NVMeFwActive_ISRT(DevHandle handle, uint32_t /*commit*/, uint32_t slot, void* /*unused*/) {
  return NVMeFwActive_ISRT(handle, slot, ErrorText());
}
