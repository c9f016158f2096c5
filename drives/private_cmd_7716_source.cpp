// The recovery source of the kind 7-9 command set: the auto-detect (the detection loader put
// into the failed drive, its identify and the family its status sector names, looked up in the
// recovery settings) and the check a run makes of its source (identify retried for 3 minutes,
// capacity against the target, the ready state).
#include <windows.h>

#include <cstring>
#include <string>

#include "drivelib/recovery_reads.h"
#include "drives/disk_records.h"
#include "drives/identify.h"
#include "drives/private_cmd_7716.h"
#include "drives/run_log.h"
#include "platform/device_io.h"

namespace {

constexpr uint32_t kStatusBytes = 512;
constexpr size_t kFamilyAt = 8;
constexpr uint8_t kStatusReady = 0;
constexpr uint64_t kIdentifyLimitMinutes = 3;
constexpr int kRetryPauses = 5;
constexpr uint32_t kRetryPauseMs = 1000;

struct StatusText {
  uint8_t status;
  const wchar_t* text;
};
constexpr StatusText kStatusTexts[] = {
    {0x11, L"Flash Mask Err!"},
    {0x12, L"Cap Mask Err!"},
    {0x13, L"Bin Mask Err!"},
};

// The family name of a status sector: a text in the ANSI code page, ended by its terminator or
// by the sector.
std::wstring FamilyOf(const uint8_t* status) {
  const char* text = reinterpret_cast<const char*>(status + kFamilyAt);
  const int length = static_cast<int>(strnlen(text, kStatusBytes - kFamilyAt));
  if (length == 0) return {};
  const int wide = MultiByteToWideChar(CP_THREAD_ACP, 0, text, length, nullptr, 0);
  std::wstring out(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
  if (wide > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, text, length, out.data(), wide);
  return out;
}

uint64_t ElapsedMinutes(uint64_t t0) {
  return ((platform::TickMilliseconds() - t0) / 1000 % 3600) / 60;
}

}  // namespace

int32_t CPrivateCMD7716::PrepareSource(const wchar_t* familyFolder, const DiskRecord& source,
                                       std::wstring& name, ProgressTarget*) {
  auto fail = [this](const std::wstring& text) {
    errorText_ = text;
    ReleaseRcResources();
    return 0;
  };
  // A handle an earlier auto-detect left open is closed before the source is opened again.
  CloseSource();
  const std::wstring path = L"\\\\.\\physicaldrive" + std::to_wstring(source.driveNumber);
  const platform::Handle h =
      platform::OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (platform::IsNoHandle(h)) return fail(L"Open source disk error");
  source_ = DeviceRef{h, h, MakePortType(source.accessMode, source.controllerKind), 0};

  const std::wstring folder = familyFolder ? familyFolder : L"";
  SetLoaderFiles(folder + L"Autodetect.bin", folder + L"Autodetect_New.bin");
  ProbeLoaderState(source_);
  if (!DownloadFWCode(source_)) return fail(L"DownloadFWCode_Proc err!");
  sourceRecord_ = source;
  if (!IdentifySataDisk(source_, sourceRecord_)) return fail(L"IdentifySataDisk Fail !");
  uint8_t status[kStatusBytes] = {};
  if (ReadSrcStatus(&source_, status, kStatusBytes) != 1) return fail(L"Get SrcDisk Status!");

  const std::wstring key = L"FWBIN." + FamilyOf(status);
  wchar_t found[260] = {};
  settings_.GetString(key.c_str(), found, std::size(found), L"");
  name = found;
  if (name.empty()) return fail(L"Can not find  " + key + L" ");
  return 1;
}

int CPrivateCMD7716::CheckSourceDisk(DeviceRef& dev, DiskRecord& source, const DiskRecord& target,
                                     uint8_t* status, size_t statusBytes) {
  if (!status || statusBytes < kStatusBytes) {
    errorText_ = L"Read SrcDisk Status CMD Err!";
    return 0;
  }
  const uint64_t t0 = platform::TickMilliseconds();
  bool identified = false;
  while (ElapsedMinutes(t0) < kIdentifyLimitMinutes) {
    if (IdentifySataDisk(dev, source)) {
      identified = true;
      break;
    }
    for (int i = 0; i < kRetryPauses; ++i) platform::Pause(kRetryPauseMs);
    if (!running_.load()) break;
  }
  LogMessage(LOG_INFO, "Identify UsedTime:%d\n", static_cast<int>(ElapsedMinutes(t0)));
  if (!identified) {
    errorText_ = L"IdentifySataDisk Fail !";
    return 0;
  }
  if (source.capacity > target.capacity) {
    errorText_ = L"Please make sure your SrcDisk cap  >  TagetDisk cap !";
    return 0;
  }
  if (ReadSrcStatus(&dev, status, kStatusBytes) != 1 || !running_.load()) {
    errorText_ = L"Read SrcDisk Status CMD Err!";
    return 0;
  }
  if (status[0] == kStatusReady) return 1;
  errorText_ = L"SrcDisk Status Unkown!";
  for (const StatusText& s : kStatusTexts)
    if (s.status == status[0]) errorText_ = s.text;
  return 0;
}
