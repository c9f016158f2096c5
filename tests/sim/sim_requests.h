// Requests built by hand for the sim's own tests, and a fixture with disk 0 open.
#pragma once

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
// clang-format on

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/machine.h"

namespace simtest {

// Builds pass-through requests field by field and sends them to the simulated machine.
// MachineFixture owns a machine with one disk and an open handle; a test constructs a request, may
// alter its fields, calls Send and reads the results from the same object, because Send hands one
// structure in as both input and output. Last gives the journal's newest record, and SenseCode
// reduces the sense bytes to one comparable value.
constexpr uint32_t kAtaPassThroughDirect = 0x4D030;
constexpr uint32_t kScsiPassThrough = 0x4D004;
constexpr uint32_t kScsiPassThroughDirect = 0x4D014;

using TaskFile =
    std::array<uint8_t, 8>;  // features, count, LBA 7:0, 15:8, 23:16, device, command, 0

class MachineFixture : public ::testing::Test {
 protected:
  // Members are initialised in this order, and both the drive and Open need the machine. The
  // destructor body closes the handle before any member is destroyed.
  sim::ScopedMachine machine;
  std::shared_ptr<sim::SataDrive> drive = machine->AddSataDisk(0);
  platform::Handle disk = Open(L"\\\\.\\PhysicalDrive0");

  ~MachineFixture() override {
    if (!platform::IsNoHandle(disk)) machine->Close(disk);
  }
  platform::Handle Open(const wchar_t* path, uint32_t access = GENERIC_READ | GENERIC_WRITE) {
    return machine->Open(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  }
  sim::JournalEntry Last() {
    auto j = machine->Journal();
    // An empty journal yields a default entry, since back() on an empty vector is undefined.
    return j.empty() ? sim::JournalEntry{} : j.back();
  }
};

// ATA_PASS_THROUGH_DIRECT with every field set explicitly.
struct AtaRequest {
  ATA_PASS_THROUGH_DIRECT apt;
  // apt.DataBuffer points into this vector; replacing or resizing it means setting the pointer
  // again.
  std::vector<uint8_t> data;

  AtaRequest(uint16_t flags, uint32_t length, TaskFile current, TaskFile previous = {})
      : data(length) {
    std::memset(&apt, 0, sizeof apt);
    apt.Length = sizeof apt;
    apt.AtaFlags = flags;
    apt.DataTransferLength = length;
    apt.TimeOutValue = 10;
    apt.DataBuffer = length ? data.data() : nullptr;
    std::memcpy(apt.CurrentTaskFile, current.data(), 8);
    std::memcpy(apt.PreviousTaskFile, previous.data(), 8);
  }
  bool Send(sim::Machine& m, platform::Handle h, uint32_t* returned = nullptr) {
    uint32_t got = 0;
    bool ok = m.Control(h, kAtaPassThroughDirect, &apt, sizeof apt, &apt, sizeof apt, &got);
    if (returned) *returned = got;
    return ok;
  }
  // After Send the task file holds output registers: index 6, the command on the way in, is now
  // the status, and index 0 is the error.
  uint8_t Status() const { return apt.CurrentTaskFile[6]; }
  uint8_t Error() const { return apt.CurrentTaskFile[0]; }
};

// The buffered request: SCSI_PASS_THROUGH, a 32-byte sense area, then the data area.
struct BufferedScsi {
  // Rounded up to a multiple of 8: a 44-byte structure puts the sense at 48, a 56-byte one at 56.
  static constexpr uint32_t kSenseOffset = (sizeof(SCSI_PASS_THROUGH) + 7) & ~7u;
  static constexpr uint32_t kDataOffset = kSenseOffset + 32;
  std::vector<uint8_t> buffer;

  BufferedScsi(std::vector<uint8_t> cdb, uint8_t dataIn, uint32_t length)
      : buffer(kDataOffset + length, 0) {
    SCSI_PASS_THROUGH& s = Spt();
    s.Length = sizeof(SCSI_PASS_THROUGH);
    s.CdbLength = static_cast<UCHAR>(cdb.size());
    s.SenseInfoLength = 24;
    s.DataIn = dataIn;
    s.DataTransferLength = length;
    s.TimeOutValue = 10;
    s.DataBufferOffset = kDataOffset;
    s.SenseInfoOffset = kSenseOffset;
    // At most 16 bytes are copied, while CdbLength keeps the size given.
    std::memcpy(s.Cdb, cdb.data(), std::min<size_t>(cdb.size(), 16));
  }
  SCSI_PASS_THROUGH& Spt() { return *reinterpret_cast<SCSI_PASS_THROUGH*>(buffer.data()); }
  uint8_t* Data() { return buffer.data() + kDataOffset; }
  std::vector<uint8_t> Sense() const {
    return {buffer.begin() + kSenseOffset, buffer.begin() + kSenseOffset + 24};
  }
  bool Send(sim::Machine& m, platform::Handle h, uint32_t* returned = nullptr) {
    uint32_t got = 0, size = static_cast<uint32_t>(buffer.size());
    bool ok = m.Control(h, kScsiPassThrough, buffer.data(), size, buffer.data(), size, &got);
    if (returned) *returned = got;
    return ok;
  }
};

// The direct request: SCSI_PASS_THROUGH_DIRECT and its sense area; the data stays outside.
struct DirectScsi {
  struct Request {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[32];
  } request;
  std::vector<uint8_t> data;

  DirectScsi(std::vector<uint8_t> cdb, uint8_t dataIn, uint32_t length) : data(length) {
    std::memset(&request, 0, sizeof request);
    SCSI_PASS_THROUGH_DIRECT& s = request.sptd;
    s.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    s.CdbLength = static_cast<UCHAR>(cdb.size());
    s.SenseInfoLength = 24;
    s.DataIn = dataIn;
    s.DataTransferLength = length;
    s.TimeOutValue = 10;
    s.DataBuffer = length ? data.data() : nullptr;
    // Measured from the start of Request, the buffer that Send passes.
    s.SenseInfoOffset = offsetof(Request, sense);
    std::memcpy(s.Cdb, cdb.data(), std::min<size_t>(cdb.size(), 16));
  }
  std::vector<uint8_t> Sense() const { return {request.sense, request.sense + 24}; }
  bool Send(sim::Machine& m, platform::Handle h, uint32_t* returned = nullptr) {
    uint32_t got = 0;
    bool ok = m.Control(h, kScsiPassThroughDirect, &request, sizeof request, &request,
                        sizeof request, &got);
    if (returned) *returned = got;
    return ok;
  }
};

// Sense key, ASC and ASCQ as one value (0x052400), from either sense format.
inline uint32_t SenseCode(const std::vector<uint8_t>& s) {
  // Fixed format needs 14 bytes to reach ASCQ, descriptor format only 4; shorter input gives 0.
  // The 0x7F mask drops the VALID bit, and 0x72 or above means descriptor. Fixed sense with 0x05
  // at byte 2, 0x24 at 12 and 0x00 at 13 gives 0x052400.
  if (s.size() < 14 && !(s.size() >= 4 && (s[0] & 0x7F) >= 0x72)) return 0;
  if ((s[0] & 0x7F) >= 0x72) return (s[1] & 0x0Fu) << 16 | s[2] << 8 | s[3];
  return (s[2] & 0x0Fu) << 16 | s[12] << 8 | s[13];
}

inline std::array<uint8_t, 512> Filled(uint8_t byte) {
  std::array<uint8_t, 512> a;
  a.fill(byte);
  return a;
}

}  // namespace simtest
