// A disk handle's own requests: ReadFile/WriteFile/SetFilePointerEx on raw sectors and the
// disk-class controls without buffers.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/machine_state.h"
#include "sim/windows_layouts.h"

namespace sim {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint16_t kChunkSectors = 0x8000;  // sectors per drive command of one file request
constexpr uint8_t kReadDmaExt = 0x25, kWriteDmaExt = 0x35;
constexpr uint8_t kDeviceLba = 0x40;

// The disk class driver gives each command it sends this long.
constexpr uint32_t kDiskCommandTimeoutSeconds = 10;

bool Aligned(int64_t position, uint32_t size) {
  return position % kSector == 0 && size % kSector == 0;
}

// Runs the request through the drive in chunks, as the class driver splits it; stops at the
// first chunk the drive ends with ERR (the chunks before it have been done) or that times out.
Outcome Transfer(SataDrive& drive, uint8_t command, uint64_t lba, uint32_t sectors, uint8_t* data) {
  while (sectors > 0) {
    uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(sectors, kChunkSectors));
    AtaCommand c;
    c.command = command;
    c.count = n;
    c.lba = lba;
    c.device = kDeviceLba;
    c.ext = true;
    c.timeoutSeconds = kDiskCommandTimeoutSeconds;
    if (command == kReadDmaExt) {
      c.phase = DataPhase::In;
      c.dataInLength = n * kSector;
    } else {
      c.phase = DataPhase::Out;
      c.dataOut.assign(data, data + n * kSector);
    }
    AtaResult r = drive.Execute(c);
    if (r.timedOut) return Outcome::Refused(ERROR_SEM_TIMEOUT);
    if (r.status & 0x01) return Outcome::Refused(kErrorIoDevice);
    if (command == kReadDmaExt) std::memcpy(data, r.dataIn.data(), n * kSector);
    data += n * kSector;
    lba += n;
    sectors -= n;
  }
  return Outcome::Done();
}

// The checks a file request on a disk passes before it reaches the drive, as the disk class
// driver makes them: whole sectors at a sector position, starting no further than the end.
Outcome CheckFileRequest(const SimHandle& h, const SataDrive& drive, const void* buffer,
                         uint32_t size) {
  if (!buffer && size != 0) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (!Aligned(h.position, size)) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (static_cast<uint64_t>(h.position) / kSector > drive.capacitySectors)
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  return Outcome::Done();
}

// A request that runs past the last sector: the drive refuses the sectors it does not have.
bool PastTheEnd(const SataDrive& drive, uint64_t first, uint32_t size) {
  return first + size / kSector > drive.capacitySectors;
}

FaultTarget FileRequestTarget(RequestKind kind, const SimHandle& h, uint64_t first, uint32_t size) {
  FaultTarget t{kind};
  t.dataIn = kind == RequestKind::Read;
  t.target = h.path;
  t.sectors = std::make_pair(first, uint64_t{size / kSector});
  return t;
}

}  // namespace

Outcome DiskControl(MachineState& m, SimDisk& disk, uint32_t code, const ControlCall& call,
                    JournalEntry& e) {
  if (call.inSize != 0 || call.outSize != 0) return Outcome::Refused(ERROR_INVALID_PARAMETER);
  if (auto fault = m.TakeFault({e.kind})) return FaultRefusal(*fault);
  if (code == kIoctlDiskDeleteDriveLayout) {
    // The layout goes with the boot signature of sector 0, which the drive loses too.
    SataDrive& drive = *disk.drive;
    std::array<uint8_t, 512> first = drive.Sector(0);
    if (first[510] == 0x55 && first[511] == 0xAA && !drive.locked) {
      first[510] = first[511] = 0;
      drive.SetSector(0, first);
    }
    ++drive.layoutDeleted;
  }
  if (code == kIoctlDiskUpdateProperties) ++disk.drive->propertiesUpdated;
  return Outcome::Done();
}

Outcome ReadDisk(MachineState& m, SimHandle& h, void* buffer, uint32_t size, uint32_t* done,
                 JournalEntry& e) {
  SataDrive& drive = *m.FindDisk(h.disk)->drive;
  e.lba = static_cast<uint64_t>(h.position) / kSector;
  Outcome o = CheckFileRequest(h, drive, buffer, size);
  if (!o.ok) return o;
  auto fault = m.TakeFault(FileRequestTarget(RequestKind::Read, h, e.lba, size));
  if (fault && fault->type == Fault::Type::FailRequest) return FaultRefusal(*fault);
  // At the end of the disk a read finds nothing more, like one at the end of a file.
  if (e.lba == drive.capacitySectors) return Outcome::Done();
  if (PastTheEnd(drive, e.lba, size)) return Outcome::Refused(ERROR_SECTOR_NOT_FOUND);
  std::vector<uint8_t> data(size);
  o = Transfer(drive, kReadDmaExt, e.lba, size / kSector, data.data());
  if (!o.ok) return o;
  uint32_t moved = fault ? std::min(size, fault->bytes) : size;
  std::copy_n(data.begin(), moved, static_cast<uint8_t*>(buffer));
  h.position += moved;
  if (done) *done = moved;
  e.dataReturned = moved;
  return Outcome::Done();
}

Outcome WriteDisk(MachineState& m, SimHandle& h, const void* buffer, uint32_t size, uint32_t* done,
                  JournalEntry& e) {
  SataDrive& drive = *m.FindDisk(h.disk)->drive;
  e.lba = static_cast<uint64_t>(h.position) / kSector;
  Outcome o = CheckFileRequest(h, drive, buffer, size);
  if (!o.ok) return o;
  if (auto fault = m.TakeFault(FileRequestTarget(RequestKind::Write, h, e.lba, size)))
    return FaultRefusal(*fault);
  if (PastTheEnd(drive, e.lba, size)) return Outcome::Refused(ERROR_SECTOR_NOT_FOUND);
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  if (m.keepTransferData) e.dataOut.assign(bytes, bytes + size);
  std::vector<uint8_t> data(bytes, bytes + size);
  o = Transfer(drive, kWriteDmaExt, e.lba, size / kSector, data.data());
  if (!o.ok) return o;
  h.position += size;
  if (done) *done = size;
  return Outcome::Done();
}

Outcome SeekDisk(MachineState& m, SimHandle& h, int64_t distance, int64_t* newPosition,
                 uint32_t method, JournalEntry& e) {
  const SataDrive& drive = *m.FindDisk(h.disk)->drive;
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = h.position;
  } else if (method == FILE_END) {
    base = static_cast<int64_t>(drive.capacitySectors * kSector);
  } else if (method != FILE_BEGIN) {
    return Outcome::Refused(ERROR_INVALID_PARAMETER);
  }
  if (base + distance < 0) return Outcome::Refused(ERROR_NEGATIVE_SEEK);
  if (auto fault = m.TakeFault({e.kind})) return FaultRefusal(*fault);
  h.position = base + distance;
  if (newPosition) *newPosition = h.position;
  return Outcome::Done();
}

}  // namespace sim
