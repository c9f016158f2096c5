// A simulated machine's device I/O with a hook after each write that reached it, and one
// before each device control: a test acts between two chunks of a copy or two commands (a
// cancel, a click) as a user would while the operation runs.
#pragma once

#include <windows.h>

#include <functional>

#include "sim/machine.h"

namespace apptest {

// Installed in the machine's place for the lifetime of the object.
class WriteHook final : public platform::DeviceIo {
 public:
  WriteHook(sim::Machine& machine, std::function<void(int writes)> after)
      : m_(machine), after_(std::move(after)) {
    previous_ = platform::InstallDeviceIo(this);
  }
  ~WriteHook() override { platform::InstallDeviceIo(previous_); }

  platform::Handle Open(const wchar_t* p, uint32_t a, uint32_t s, uint32_t c, uint32_t f) override {
    return m_.Open(p, a, s, c, f);
  }
  bool Close(platform::Handle h) override { return m_.Close(h); }
  void BeforeControl(std::function<void()> fn) { beforeControl_ = std::move(fn); }

  bool Control(platform::Handle h, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t outSize, uint32_t* returned) override {
    if (beforeControl_) beforeControl_();
    return m_.Control(h, code, in, inSize, out, outSize, returned);
  }
  bool Read(platform::Handle h, void* b, uint32_t n, uint32_t* done) override {
    return m_.Read(h, b, n, done);
  }
  bool Write(platform::Handle h, const void* b, uint32_t n, uint32_t* done) override {
    const bool ok = m_.Write(h, b, n, done);
    const DWORD error = GetLastError();
    after_(++writes_);
    SetLastError(error);
    return ok;
  }
  bool Seek(platform::Handle h, int64_t d, int64_t* at, uint32_t method) override {
    return m_.Seek(h, d, at, method);
  }
  void Sleep(uint32_t ms) override { m_.Sleep(ms); }
  platform::LocalTime Now() override { return m_.Now(); }
  int64_t UnixTime() override { return m_.UnixTime(); }
  uint64_t TickMilliseconds() override { return m_.TickMilliseconds(); }
  void DebugOutput(const char* t) override { m_.DebugOutput(t); }
  void DebugOutput(const wchar_t* t) override { m_.DebugOutput(t); }
  void ModulePath(wchar_t* p, uint32_t c) override { m_.ModulePath(p, c); }
  bool VolumeNameOfMountPoint(const wchar_t* mp, wchar_t* n, uint32_t c) override {
    return m_.VolumeNameOfMountPoint(mp, n, c);
  }
  bool DeleteMountPoint(const wchar_t* mp) override { return m_.DeleteMountPoint(mp); }
  bool SetMountPoint(const wchar_t* mp, const wchar_t* v) override {
    return m_.SetMountPoint(mp, v);
  }

 private:
  sim::Machine& m_;
  std::function<void(int)> after_;
  std::function<void()> beforeControl_;
  int writes_ = 0;
  platform::DeviceIo* previous_ = nullptr;
};

}  // namespace apptest
