// Members of the NVMe transports that are not built yet: each sends nothing and fails. The
// storage-stack transport (MODE_NVME) lives in nvme_storage_transport.cpp, the miniport
// transports (MODE_NVME_MINI, MODE_RST) in nvme_miniport_transport.cpp, the USB bridges
// (MODE_BRIDGE_A/B/C) in usb_bridge_transport.cpp.
#include "drivelib/nvme_members.h"

#include <windows.h>

namespace {
int NotBuilt() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}
}  // namespace

// Intel RST activates firmware with a request of its own, which is not built yet.
int NVMeFwActive_ISRT(DevHandle, uint32_t, uint32_t, void*) { return NotBuilt(); }

int DownloadScanCode_NVME(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t) {
  return NotBuilt();
}
int DownloadScanCode_NVME_MINI(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t) {
  return NotBuilt();
}
int DownloadScanCode_BRIDGE_C(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t) {
  return NotBuilt();
}
int NVDownloadCode_ISRT(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t) {
  return NotBuilt();
}
int DownloadScanCode_BRIDGE_B(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t) {
  return NotBuilt();
}
int DownloadScanCode_BRIDGE_A(DevHandle, const void*, uint32_t, ErrorText, int, uint32_t) {
  return NotBuilt();
}
