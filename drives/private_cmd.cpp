#include "drives/private_cmd.h"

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
