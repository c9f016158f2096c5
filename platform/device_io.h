// The one seam through which the program reaches devices, the clock and the debugger output.
//
// Production forwards every call to Win32 (SystemDeviceIo). Tests install a simulated machine
// in its place with InstallDeviceIo. The calls keep Win32's contract: a failed call returns
// false (or kInvalidHandle) and leaves the reason in the thread's last error (GetLastError).
#pragma once

#include <cstdint>

namespace platform {

using Handle = void*;  // a Win32 HANDLE
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));

// Local wall-clock time, as the logs print it.
struct LocalTime {
  int year, month, day, hour, minute, second;
};

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;

  // CreateFileW on a device or file path; kInvalidHandle on failure.
  virtual Handle Open(const wchar_t* path, uint32_t access, uint32_t share, uint32_t creation,
                      uint32_t flags) = 0;
  virtual bool Close(Handle h) = 0;
  // DeviceIoControl without overlapped I/O.
  virtual bool Control(Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
                       uint32_t outSize, uint32_t* returned) = 0;
  virtual bool Read(Handle h, void* buffer, uint32_t size, uint32_t* done) = 0;
  virtual bool Write(Handle h, const void* buffer, uint32_t size, uint32_t* done) = 0;
  // SetFilePointerEx; method is FILE_BEGIN, FILE_CURRENT or FILE_END.
  virtual bool Seek(Handle h, int64_t distance, int64_t* newPosition, uint32_t method) = 0;

  virtual void Sleep(uint32_t milliseconds) = 0;
  virtual LocalTime Now() = 0;
  // Seconds since 1 January 1970.
  virtual int64_t UnixTime() = 0;
  // Milliseconds of a steady clock (GetTickCount64), for measuring how long work takes and for
  // time limits.
  virtual uint64_t TickMilliseconds();
  // OutputDebugString.
  virtual void DebugOutput(const char* text) = 0;
  virtual void DebugOutput(const wchar_t* text) = 0;
  // The program file's full path (GetModuleFileNameW of the exe).
  virtual void ModulePath(wchar_t* path, uint32_t capacity) = 0;
  // CancelIoEx(h, nullptr): cancels the handle's pending I/O, whichever thread issued it. A
  // device I/O without requests of its own to cancel keeps this default, which refuses with
  // ERROR_NOT_SUPPORTED.
  virtual bool CancelIo(Handle h);

  // Volume mount points ("E:\\"): GetVolumeNameForVolumeMountPointW, DeleteVolumeMountPointW,
  // SetVolumeMountPointW.
  virtual bool VolumeNameOfMountPoint(const wchar_t* mountPoint, wchar_t* name,
                                      uint32_t capacity) = 0;
  virtual bool DeleteMountPoint(const wchar_t* mountPoint) = 0;
  virtual bool SetMountPoint(const wchar_t* mountPoint, const wchar_t* volumeName) = 0;
};

// The device I/O in force; SystemDeviceIo unless a test installed another.
DeviceIo& Io();
// Installs io (null restores the system's); returns the one it replaces.
DeviceIo* InstallDeviceIo(DeviceIo* io);
// The production implementation, forwarding to Win32.
DeviceIo& SystemDeviceIo();

// Short forms for the callers above the seam.
inline Handle OpenDevice(const wchar_t* path, uint32_t access, uint32_t share, uint32_t creation,
                         uint32_t flags = 0) {
  return Io().Open(path, access, share, creation, flags);
}
inline bool CloseDevice(Handle h) { return Io().Close(h); }
inline bool DeviceControl(Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
                          uint32_t outSize, uint32_t* returned) {
  return Io().Control(h, code, in, inSize, out, outSize, returned);
}
inline bool ReadDevice(Handle h, void* buffer, uint32_t size, uint32_t* done) {
  return Io().Read(h, buffer, size, done);
}
inline bool WriteDevice(Handle h, const void* buffer, uint32_t size, uint32_t* done) {
  return Io().Write(h, buffer, size, done);
}
inline bool SeekDevice(Handle h, int64_t distance, int64_t* newPosition, uint32_t method) {
  return Io().Seek(h, distance, newPosition, method);
}
inline void Pause(uint32_t milliseconds) { Io().Sleep(milliseconds); }
inline uint64_t TickMilliseconds() { return Io().TickMilliseconds(); }
inline bool CancelDeviceIo(Handle h) { return Io().CancelIo(h); }

// True for the two values that stand for "no handle".
inline bool IsNoHandle(Handle h) { return h == nullptr || h == kInvalidHandle; }

}  // namespace platform
