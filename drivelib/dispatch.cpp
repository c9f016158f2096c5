/*
 * Sends one operation to a drive over the transport that the access mode in the port type selects.
 * SAT and native ATA modes have explicit branches where an operation supports them; the NVMe-side
 * modes are looked up in one constant table whose columns hold the transport functions. The public
 * lookup functions give out the same entries that the by-port functions call. A mode with no route
 * for an operation ends in NoTransport, so nothing is sent and the caller gets 0 with
 * ERROR_NOT_SUPPORTED. No state is kept between calls.
 */
#include "drivelib/dispatch.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "drivelib/ata_transport.h"
#include "drivelib/rst_firmware_requests.h"
#include "drivelib/text_format.h"

namespace {

// The members each NVMe-side mode reaches.
struct NvmeSideRow {
  uint8_t mode;
  AtaCommandMember ata;
  IdentifyMember identify;
  GetLogPageMember logPage;
  NvmeCommandMember command;
  DownloadMember download;
  FwActivateMember activate;
};
// Rows are found by their mode value, not by position, so their order is free. A new NVMe-side
// transport needs one row here; a mode without a row is refused by every lookup.
constexpr NvmeSideRow kNvmeSide[] = {
    {MODE_NVME, AtaCommand_NVME, IdentifyDevice_NVME, GetLogPage_NVME, NvmeCommand_NVME2,
     DownloadScanCode_NVME, NVMeFwActive_NVME},
    {MODE_NVME_MINI, AtaCommand_NVME_MINI, IdentifyDevice_NVME_MINI, GetLogPage_NVME_MINI,
     NvmeCommand_NVME_MINI, DownloadScanCode_NVME_MINI, NVMeFwActive_NVME_MINI},
    {MODE_BRIDGE_C, AtaCommand_BRIDGE_C, IdentifyDevice_BRIDGE_C, GetLogPage_BRIDGE_C,
     NvmeCommand_BRIDGE_C, DownloadScanCode_BRIDGE_C, NVMeFwActive_BRIDGE_C},
    {MODE_RST, AtaCommand_ISRT, IdentifyDevice_ISRT, GetLogPage_ISRT, NvmeCommand_ISRT,
     NVDownloadCode_ISRT, NVMeFwActive_ISRT},
    {MODE_BRIDGE_B, AtaCommand_BRIDGE_B, IdentifyDevice_BRIDGE_B, GetLogPage_BRIDGE_B,
     NvmeCommand_BRIDGE_B, DownloadScanCode_BRIDGE_B, NVMeFwActive_BRIDGE_B},
    {MODE_BRIDGE_A, AtaCommand_BRIDGE_A, IdentifyDevice_BRIDGE_A, GetLogPage_BRIDGE_A,
     NvmeCommand_BRIDGE_A, DownloadScanCode_BRIDGE_A, NVMeFwActive_BRIDGE_A},
};

const NvmeSideRow* NvmeSideRowFor(PortType port) {
  for (const NvmeSideRow& row : kNvmeSide)
    if (row.mode == AccessModeOf(port)) return &row;
  return nullptr;
}

// The member of one column for the port's mode; null for a mode without a transport.
template <typename Member>
Member MemberOf(PortType port, Member NvmeSideRow::*column) {
  // The pointer-to-member names the column, so this one search serves all the function types and
  // the result keeps its exact type.
  const NvmeSideRow* row = NvmeSideRowFor(port);
  return row ? row->*column : nullptr;
}

// Controller kinds whose ATA commands take the second storage-protocol form on MODE_NVME.
constexpr uint8_t kSecondFormKinds[] = {10, 11, 12, 14};

bool UsesSecondForm(uint8_t kind) {
  for (uint8_t k : kSecondFormKinds)
    if (k == kind) return true;
  return false;
}

// Replaces the caller's timeout whenever AtaCommandByPort goes through the table.
constexpr uint8_t kAtaOverNvmeTimeout = 30;
constexpr uint32_t kIdentifyNvmeAttempts = 5;
constexpr uint32_t kIdentifyNvmePauseMs = 100;

constexpr uint8_t kSecurityDevice = 0xA0;
constexpr uint32_t kSecurityTries = 4;
constexpr uint8_t kSecurityTimeout = 10;
constexpr uint32_t kEraseUnitTries = 1;

// Sets the last error and gives the 0 that callers return directly, so a refusal looks the same
// from every dispatcher.
int NoTransport() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

}  // namespace

// The controller kind matters on MODE_NVME alone: kind 12 there gives AtaCommand_NVME2 and kind 13
// gives AtaCommand_NVME, while kind 12 on MODE_RST still gives AtaCommand_ISRT.
AtaCommandMember AtaCommandMemberFor(PortType port) {
  const NvmeSideRow* row = NvmeSideRowFor(port);
  if (!row) return nullptr;
  if (row->mode == MODE_NVME && UsesSecondForm(ControllerKindOf(port))) return AtaCommand_NVME2;
  return row->ata;
}

IdentifyMember IdentifyMemberFor(PortType port) { return MemberOf(port, &NvmeSideRow::identify); }
GetLogPageMember GetLogPageMemberFor(PortType port) {
  return MemberOf(port, &NvmeSideRow::logPage);
}
NvmeCommandMember NvmeCommandMemberFor(PortType port) {
  return MemberOf(port, &NvmeSideRow::command);
}
DownloadMember DownloadMemberFor(PortType port) { return MemberOf(port, &NvmeSideRow::download); }
FwActivateMember FwActivateMemberFor(PortType port) {
  return MemberOf(port, &NvmeSideRow::activate);
}

// SAT and native ATA receive every argument unchanged. The table's members receive the opcode,
// addresses, data, direction and tries, but not the caller's timeout.
int AtaCommandByPort(DeviceRef dev, uint8_t command, uint16_t lba4732, uint32_t lba310, void* data,
                     uint16_t count, uint8_t direction, uint16_t features, uint8_t device,
                     uint8_t timeout, uint32_t tries) {
  switch (AccessModeOf(dev.portType)) {
    case MODE_SAT:
      return SatCommand(dev.handle, command, lba4732, lba310, data, count, direction, features,
                        device, timeout, tries);
    case MODE_ATA:
      return AtaPtCommand(dev.handle, command, lba4732, lba310, data, count, direction, features,
                          device, timeout, tries);
    default:
      break;
  }
  AtaCommandMember member = AtaCommandMemberFor(dev.portType);
  if (!member) return NoTransport();
  // 0xFC leaves as the NVMe vendor opcode 0xFE; features and device are not carried.
  uint8_t opcode = command == 0xFC ? 0xFE : command;
  // The count is in 512-byte sectors and the members take bytes: 8 becomes 4096, and the largest
  // count, 0xFFFF, becomes 33,553,920, which still fits 32 bits.
  return member(dev.handle, opcode, lba4732, lba310, data, static_cast<uint32_t>(count) * 512,
                direction, 0, 0, kAtaOverNvmeTimeout, tries, nullptr);
}

// On the two ATA modes this sends IDENTIFY DEVICE (0xEC) for one sector, so data must hold 512
// bytes, and cns and nsid are ignored. Only MODE_NVME is retried here; the other members are
// called once.
int IdentifyByPort(DeviceRef dev, void* data, uint32_t cns, uint32_t nsid) {
  uint8_t mode = AccessModeOf(dev.portType);
  if (mode == MODE_SAT || mode == MODE_ATA)
    return AtaCommandByPort(dev, 0xEC, 0, 0, data, 1, DIR_BYPORT_FROM_DRIVE, 0xD0, 0xE0, 10, 4);
  IdentifyMember member = IdentifyMemberFor(dev.portType);
  if (!member) return NoTransport();
  if (mode != MODE_NVME) return member(dev.handle, data, cns, nsid);
  int result = 0;
  for (uint32_t attempt = 0; attempt < kIdentifyNvmeAttempts; ++attempt) {
    result = member(dev.handle, data, cns, nsid);
    // The pause comes before the result is tested, so even a success at the first attempt costs
    // 100 ms, and five failures cost 500 ms.
    platform::Pause(kIdentifyNvmePauseMs);
    if (result) break;
  }
  return result;
}

int GetLogPageByPort(DeviceRef dev, void* data, uint32_t length, uint8_t logId, uint32_t value,
                     ErrorText errorText) {
  GetLogPageMember member = GetLogPageMemberFor(dev.portType);
  // SAT and native ATA have no row in the table, so they are refused here too, with errorText left
  // untouched.
  if (!member) return NoTransport();
  // Only the miniport transport words its own failure messages.
  ErrorText handedOn = AccessModeOf(dev.portType) == MODE_NVME_MINI ? errorText : ErrorText();
  return member(dev.handle, data, length, logId, value, handedOn);
}

int NvmeCommandByPort(DeviceRef dev, NvmeCommand* command, uint8_t commandLength, void* data,
                      uint32_t dataLength, uint8_t direction, uint8_t queue, uint8_t timeout,
                      uint32_t tries, NvmeCompletion* completion) {
  NvmeCommandMember member = NvmeCommandMemberFor(dev.portType);
  if (!member) return NoTransport();
  return member(dev.handle, command, commandLength, data, dataLength, direction, queue, timeout,
                tries, completion);
}

int DownloadCodeByPort(DeviceRef dev, const void* image, uint32_t length, ErrorText errorText,
                       int activate, uint32_t chunkSize) {
  // The ATA path gets the whole device reference and no chunkSize; the table's members get the
  // bare handle and the caller's chunkSize.
  uint8_t mode = AccessModeOf(dev.portType);
  if (mode == MODE_SAT || mode == MODE_ATA)
    return AtaDownloadMicrocode(dev, image, length, errorText, activate);
  DownloadMember member = DownloadMemberFor(dev.portType);
  if (!member) return NoTransport();
  return member(dev.handle, image, length, errorText, activate, chunkSize);
}

// The members share one signature but use the last pointer differently, so the mode decides what
// is passed in that place.
int FwActivateByPort(DeviceRef dev, uint32_t commit, uint32_t second, void* handedOn) {
  FwActivateMember member = FwActivateMemberFor(dev.portType);
  if (!member) return NoTransport();
  switch (AccessModeOf(dev.portType)) {
    case MODE_NVME_MINI: {
      // The miniport's member writes a completion where its caller's error text would be.
      NvmeCompletion completion{};
      // The completion lives on this stack frame and is dropped on return; the caller learns only
      // the result.
      return member(dev.handle, commit, second, &completion);
    }
    case MODE_RST:
      return member(dev.handle, commit, second, nullptr);
    default:
      return member(dev.handle, commit, second, handedOn);
  }
}

int FwActivateByPort(DeviceRef dev, uint32_t commit, uint32_t second, ErrorText errorText) {
  const uint8_t mode = AccessModeOf(dev.portType);
  // Handled before the table because this overload words its own text. It takes the slot from
  // second, and commit is not passed on.
  if (mode == MODE_RST) return NVMeFwActive_ISRT(dev.handle, second, errorText);
  FwActivateMember member = FwActivateMemberFor(dev.portType);
  if (!member) return NoTransport();
  uint8_t apart[16] = {};  // the activate request or the completion: not the caller's
  if (member(dev.handle, commit, second, apart)) return 1;
  // Read straight after the failed commit, before the formatting below can change the thread's
  // last error; it is put back at the end so that the caller sees the commit's own code.
  const int error = static_cast<int>(GetLastError());
  if (mode == MODE_NVME)
    errorText.Print("DownloadScanCode-->send active cmd error, errcode:%d", error);
  else
    errorText.Print("DownloadScanCode-->Send active cmd error, errcode=%d", error);
  SetLastError(static_cast<DWORD>(error));
  return 0;
}

// The length is turned into whole sectors, so a 512-byte block gives a count of 1. The mode test
// must stay ahead of the send, because AtaCommandByPort would pass the opcode on to an NVMe-side
// member.
int SecuritySetPassword(DeviceRef dev, void* block, uint32_t length) {
  if (IsNvmeSideMode(AccessModeOf(dev.portType))) return NoTransport();
  return AtaCommandByPort(dev, 0xF1, 0, 0, block, static_cast<uint16_t>(length / 512),
                          DIR_BYPORT_TO_DRIVE, 0, kSecurityDevice, kSecurityTimeout,
                          kSecurityTries);
}

// Carries no data, hence the null block and zero count. SecurityEraseUnit has to be the next
// command the drive receives.
int SecurityErasePrepare(DeviceRef dev) {
  if (IsNvmeSideMode(AccessModeOf(dev.portType))) return NoTransport();
  return AtaCommandByPort(dev, 0xF3, 0, 0, nullptr, 0, DIR_BYPORT_TO_DRIVE, 0, kSecurityDevice,
                          kSecurityTimeout, kSecurityTries);
}

// Does not go through AtaCommandByPort, whose timeout is only 8 bits wide: an erase time of 7200
// seconds would not fit. It therefore calls the timed senders itself, and the default branch
// refuses every other mode.
int SecurityEraseUnit(DeviceRef dev, void* block, uint32_t length, uint32_t timeoutSeconds) {
  uint16_t count = static_cast<uint16_t>(length / 512);
  switch (AccessModeOf(dev.portType)) {
    case MODE_SAT:
      return SatCommandTimed(dev.handle, 0xF4, 0, 0, block, count, false, 0, kSecurityDevice,
                             timeoutSeconds, kEraseUnitTries);
    case MODE_ATA:
      return AtaPtCommandTimed(dev.handle, 0xF4, 0, 0, block, count, false, 0, kSecurityDevice,
                               timeoutSeconds);
    default:
      return NoTransport();
  }
}

int SecurityDisablePassword(DeviceRef dev, void* block, uint32_t length) {
  if (IsNvmeSideMode(AccessModeOf(dev.portType))) return NoTransport();
  return AtaCommandByPort(dev, 0xF6, 0, 0, block, static_cast<uint16_t>(length / 512),
                          DIR_BYPORT_TO_DRIVE, 0, kSecurityDevice, kSecurityTimeout,
                          kSecurityTries);
}

// The path is relative to the current directory, and when the file cannot be opened the call
// returns silently. The file is opened and closed on each call, so a line is written out before
// the function returns.
void CmdTrace(const char* format, ...) {
  FILE* file = std::fopen(".\\log\\cmdtrace.txt", "a+");
  if (!file) return;
  platform::LocalTime now = platform::Io().Now();
  char line[1024];
  // n is the length of the stamp, 11 characters for "[09:05:07]" and its tab, and the message is
  // written from there into the rest of the buffer. No newline is added, so the format has to
  // bring its own.
  size_t n = FormatText(line, sizeof line, "[%02d:%02d:%02d]\t", now.hour, now.minute, now.second);
  va_list args;
  va_start(args, format);
  FormatTextV(line + n, sizeof line - n, format, args);
  va_end(args);
  std::fputs(line, file);
  std::fclose(file);
}
