/*
 * Supplies the results of a command set that overrides nothing, none of which sends the drive a
 * command, and cleans identify text in place by swapping, then trimming the tail, then the head.
 */
#include "drives/private_cmd.h"

#include <cstring>
#include <utility>

uint8_t CPrivateCmd::UpdateFw(DeviceRef, const wchar_t*, const char*, ProgressTarget*, int) {
  // Reporting "done" here would have the user power off for an update that never happened.
  return FW_UPDATE_NOT_BUILT;
}

int32_t CPrivateCmd::DataRecover(const wchar_t*, const wchar_t*, const DiskRecord&,
                                 const DiskRecord&, uint32_t, ProgressTarget*) {
  return 1;
}

int32_t CPrivateCmd::PrepareSource(const wchar_t*, const DiskRecord&, std::wstring&,
                                   ProgressTarget*) {
  return 1;
}

void SwapAndTrimAtaString(char* buffer, size_t length) {
  if (buffer == nullptr) return;
  // Written as i + 1 < length so that length 0 cannot wrap.
  for (size_t i = 0; i + 1 < length; i += 2) std::swap(buffer[i], buffer[i + 1]);
  size_t end = length;
  while (end > 0 && (buffer[end - 1] == ' ' || buffer[end - 1] == '\0')) buffer[--end] = '\0';
  size_t start = 0;
  while (start < end && buffer[start] == ' ') ++start;
  if (start > 0) {
    // The ranges can overlap, hence memmove: "  AB" has start 2 and end 4.
    std::memmove(buffer, buffer + start, end - start);
    std::memset(buffer + (end - start), 0, start);
  }
}
