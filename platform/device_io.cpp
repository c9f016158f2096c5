/*
 * Forwards device, clock, debugger and mount-point calls to Win32 and decides which implementation
 * callers reach. Io() reads one atomic pointer on each call and falls back to a function-local
 * static when it is null, so nothing has to be set up first. InstallDeviceIo swaps that pointer
 * without taking ownership, so an installed object must outlive its use.
 */
#include "platform/device_io.h"

#include <windows.h>

#include <atomic>
#include <ctime>

namespace platform {
namespace {

class Win32DeviceIo final : public DeviceIo {
 public:
  Handle Open(const wchar_t* path, uint32_t access, uint32_t share, uint32_t creation,
              uint32_t flags) override {
    return CreateFileW(path, access, share, nullptr, creation, flags, nullptr);
  }
  bool Close(Handle h) override { return CloseHandle(h) != FALSE; }
  bool Control(Handle h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
               uint32_t* returned) override {
    // Without an OVERLAPPED, Win32 requires a non-null count pointer, so a local takes the count
    // and callers may pass null. It is copied out on failure too.
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, code, in, inSize, out, outSize, &got, nullptr);
    if (returned) *returned = got;
    return ok != FALSE;
  }
  bool Read(Handle h, void* buffer, uint32_t size, uint32_t* done) override {
    DWORD got = 0;
    BOOL ok = ReadFile(h, buffer, size, &got, nullptr);
    if (done) *done = got;
    return ok != FALSE;
  }
  bool Write(Handle h, const void* buffer, uint32_t size, uint32_t* done) override {
    DWORD put = 0;
    BOOL ok = WriteFile(h, buffer, size, &put, nullptr);
    if (done) *done = put;
    return ok != FALSE;
  }
  bool Seek(Handle h, int64_t distance, int64_t* newPosition, uint32_t method) override {
    LARGE_INTEGER to, at;
    to.QuadPart = distance;
    BOOL ok = SetFilePointerEx(h, to, &at, method);
    // Written on success only; after a failed seek `at` may hold no value.
    if (ok && newPosition) *newPosition = at.QuadPart;
    return ok != FALSE;
  }
  void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }
  LocalTime Now() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  }
  int64_t UnixTime() override { return static_cast<int64_t>(time(nullptr)); }
  void DebugOutput(const char* text) override { OutputDebugStringA(text); }
  void DebugOutput(const wchar_t* text) override { OutputDebugStringW(text); }
  void ModulePath(wchar_t* path, uint32_t capacity) override {
    if (capacity == 0) return;
    DWORD n = GetModuleFileNameW(nullptr, path, capacity);
    // A truncated path makes the call return the capacity itself: 260 for a 260-character buffer,
    // clamped to 259 so the terminator stays inside. A failure returns 0 and yields an empty
    // string.
    if (n >= capacity) n = capacity - 1;
    path[n] = L'\0';
  }
  bool CancelIo(Handle h) override { return CancelIoEx(h, nullptr) != FALSE; }
  bool VolumeNameOfMountPoint(const wchar_t* mountPoint, wchar_t* name,
                              uint32_t capacity) override {
    return GetVolumeNameForVolumeMountPointW(mountPoint, name, capacity) != FALSE;
  }
  bool DeleteMountPoint(const wchar_t* mountPoint) override {
    return DeleteVolumeMountPointW(mountPoint) != FALSE;
  }
  bool SetMountPoint(const wchar_t* mountPoint, const wchar_t* volumeName) override {
    return SetVolumeMountPointW(mountPoint, volumeName) != FALSE;
  }
};

std::atomic<DeviceIo*> g_installed{nullptr};

}  // namespace

bool DeviceIo::CancelIo(Handle) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

uint64_t DeviceIo::TickMilliseconds() { return GetTickCount64(); }

DeviceIo& SystemDeviceIo() {
  static Win32DeviceIo io;
  return io;
}

DeviceIo& Io() {
  // Acquire pairs with the release half of the exchange in InstallDeviceIo, so a thread that sees
  // a new pointer also sees the object as it was built before installing.
  DeviceIo* io = g_installed.load(std::memory_order_acquire);
  return io ? *io : SystemDeviceIo();
}

DeviceIo* InstallDeviceIo(DeviceIo* io) {
  return g_installed.exchange(io, std::memory_order_acq_rel);
}

}  // namespace platform
