/*
 * Carries vendor requests to a drive in two ways. An exchange writes a header sector, with any
 * outgoing data behind it, and then reads back an answer whose last sector is the status; a random
 * tag in the low LBA bits ties the two halves together. A direct read is a single command selected
 * by a code, with no header or status. Most functions here only fill in header fields for one
 * subcode and pass them to the shared exchange. Buffers are handled in whole 512-byte sectors
 * internally, while callers give byte lengths. The tag generator is the only state kept between
 * calls, and a lock guards it.
 */
#include "drivelib/vendor_requests.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "drivelib/dispatch.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kVendorWrite = 0xFD;
constexpr uint8_t kVendorRead = 0xFC;
constexpr uint16_t kExchangeCode = 0x0050;  // LBA 47:32 of both halves
constexpr uint16_t kVendorFeatures = 0xD0;
constexpr uint8_t kVendorDevice = 0xE0;
constexpr uint8_t kExchangeTimeout = 30;
constexpr uint32_t kExchangeTries = 1;
constexpr uint8_t kDirectTimeout = 10;
constexpr uint32_t kDirectTries = 4;
constexpr uint32_t kMaxSectors = 0xFFFF;
constexpr uint32_t kTagMax = 32767;

// Rounds up to whole sectors: 0 gives 0, 1 gives 1, 512 gives 1 and 513 gives 2.
uint32_t SectorsOf(uint32_t length) { return (length + kSector - 1) / kSector; }

// The header sector's first bytes, written field by field at the offsets the subcode gives.
class Header {
 public:
  Header(uint8_t kind, uint8_t subcode) {
    request_.kind = kind;
    request_.header[0] = subcode;
  }
  Header& Byte(int at, uint8_t v) {
    request_.header[at] = v;
    return *this;
  }
  // The low byte goes first: 0x1234 at offset 6 puts 0x34 in byte 6 and 0x12 in byte 7. The vendor
  // command sectors sent elsewhere in the library are big-endian, so their layouts can't be reused
  // here.
  Header& Le16(int at, uint16_t v) {
    request_.header[at] = static_cast<uint8_t>(v);
    request_.header[at + 1] = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  Header& Le32(int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) request_.header[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Header& Bytes(int at, const uint8_t* p, size_t n) {
    // A null pointer leaves the field as it was, which lets callers omit a parameter block.
    if (p) std::memcpy(request_.header + at, p, n);
    return *this;
  }
  // The five bytes fill header bytes 1-5, right after the subcode, so the builders that use them
  // place their next field at byte 6.
  Header& P5(const uint8_t* p5) { return Bytes(1, p5, 5); }
  const VendorRequest& Request() const { return request_; }

 private:
  VendorRequest request_;
};

int Exchange(DeviceRef dev, const Header& h, void* data, uint32_t length, void* status) {
  return VendorRequestExchange(dev, h.Request(), data, length, status);
}

// A kind 2 request whose answer's one data sector goes into a scratch sector, of which the
// first `wanted` bytes (at most the sector) are copied out.
int ExchangeIntoScratch(DeviceRef dev, const Header& h, void* output, uint32_t wanted,
                        void* status) {
  uint8_t scratch[kSector] = {};
  int ok = Exchange(dev, h, scratch, kSector, status);
  // The output is written only after a successful exchange, so on failure it keeps its old
  // content.
  if (ok && output) std::memcpy(output, scratch, wanted < kSector ? wanted : kSector);
  return ok;
}

// A direct vendor read of `sectors` sectors, of which `length` bytes are copied out.
int DirectRead(DeviceRef dev, uint16_t code, uint32_t lba310, void* data, uint32_t length,
               uint32_t sectors) {
  // The sector count is passed on in 16 bits, so a larger one would be cut. A null buffer is
  // allowed only with length 0, which means the data is read and dropped.
  if (sectors > kMaxSectors || (!data && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The bounce buffer lets the drive deliver whole sectors while the caller gets exactly its
  // length. The sector count passed in must therefore cover that length; a count of 0 sends the
  // command with no buffer.
  std::vector<uint8_t> bounce(static_cast<size_t>(sectors) * kSector, 0);
  int ok =
      AtaCommandByPort(dev, kVendorRead, code, lba310, bounce.empty() ? nullptr : bounce.data(),
                       static_cast<uint16_t>(sectors), DIR_BYPORT_FROM_DRIVE, kVendorFeatures,
                       kVendorDevice, kDirectTimeout, kDirectTries);
  if (ok && length) std::memcpy(data, bounce.data(), length);
  return ok;
}

// 1 gives 8, 8 stays 8, 9 gives 16 and 0 stays 0. Counts from 65529 up round to 65536 or more,
// which DirectRead refuses.
uint32_t RoundUpToEight(uint32_t sectors) { return (sectors + 7) / 8 * 8; }

// The lock covers both the seeded flag and the generator, as drawing a number also changes the
// generator's state.
struct TagSource {
  std::mutex lock;
  bool seeded = false;
  std::minstd_rand generator;
};

TagSource& Tags() {
  static TagSource tags;
  return tags;
}

constexpr uint8_t kFlashIdDirectKinds[] = {10, 11};

bool ReadsFlashIdDirectly(PortType port) {
  for (uint8_t k : kFlashIdDirectKinds)
    if (ControllerKindOf(port) == k) return true;
  return false;
}

constexpr uint16_t kCodeFlashId = 0x00B1;
constexpr uint16_t kCodePrivateArea = 0x00A3;
constexpr uint32_t kPrivateAreaLba = 0x20000000;
constexpr uint16_t kCodeFwRever = 0x00C3;
constexpr uint16_t kCodeSpiCode = 0x00D2;
constexpr uint32_t kSpiCodeLba = 1024;
constexpr uint16_t kCode52 = 0x0052;
constexpr uint16_t kCodeA4 = 0x00A4;
constexpr uint16_t kCode60 = 0x0060;
constexpr uint16_t kCodeE2 = 0x00E2;
constexpr uint16_t kCodePrepareRebuild = 0x00E0;
constexpr char kPrepareRebuildMark[] = "Prepare RebuildBIT";

}  // namespace

// Returns a number from 0 to 32767, both included. Tags are random and not reserved, so two calls
// can return the same one.
uint32_t NextVendorTag() {
  // The exchange's own generator, seeded once from the clock: other users of the runtime's
  // generator are left alone, and two exchanges in one second draw different tags.
  TagSource& t = Tags();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.seeded) {
    // Seeding happens under the lock and only on the first draw, so concurrent first callers can't
    // restart the sequence.
    t.generator.seed(static_cast<uint32_t>(platform::Io().UnixTime()));
    t.seeded = true;
  }
  return std::uniform_int_distribution<uint32_t>(0, kTagMax)(t.generator);
}

int VendorRequestWrite(DeviceRef dev, uint32_t tag, void* buffer, uint16_t count, uint16_t features,
                       uint8_t device, uint8_t timeout, uint32_t tries) {
  // The tag travels as LBA 31:0. The read half has to repeat the same tag and the same exchange
  // code, so a caller using the halves separately must keep the tag.
  return AtaCommandByPort(dev, kVendorWrite, kExchangeCode, tag, buffer, count, DIR_BYPORT_TO_DRIVE,
                          features, device, timeout, tries);
}

int VendorRequestRead(DeviceRef dev, uint32_t tag, void* buffer, uint16_t count, uint16_t features,
                      uint8_t device, uint8_t timeout, uint32_t tries) {
  return AtaCommandByPort(dev, kVendorRead, kExchangeCode, tag, buffer, count,
                          DIR_BYPORT_FROM_DRIVE, features, device, timeout, tries);
}

// The write comes first and the read fetches its outcome. With 1000 bytes from the drive, n is 2:
// one header sector is written and three sectors are read, the data from offset 0 and the status
// from offset 1024. With 1000 bytes to the drive, three sectors are written, the last padded with
// 24 zero bytes, and one status sector is read. A failure of either half returns 0 and leaves the
// caller's data and status untouched.
int VendorRequestExchange(DeviceRef dev, const VendorRequest& request, void* data, uint32_t length,
                          void* status) {
  if (dev.handle == platform::kInvalidHandle) return 0;
  const uint32_t n = SectorsOf(length);
  // One sector beyond the data is needed for the header or the status, and the total must fit a
  // 16-bit count, so at most 65534 data sectors pass.
  if (n + 1 > kMaxSectors) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool toDrive = request.kind == kVendorKindToDrive;
  const uint32_t writeSectors = toDrive ? n + 1 : 1;
  const uint32_t readSectors = toDrive ? 1 : n + 1;
  std::vector<uint8_t> out(static_cast<size_t>(writeSectors) * kSector, 0);
  // A null data pointer with a nonzero length is valid: the sectors are still sent, filled with
  // zeros.
  if (toDrive && data && length) std::memcpy(out.data() + kSector, data, length);
  std::memcpy(out.data(), request.header, kVendorHeaderSize);

  const uint32_t tag = NextVendorTag();
  if (!VendorRequestWrite(dev, tag, out.data(), static_cast<uint16_t>(writeSectors),
                          kVendorFeatures, kVendorDevice, kExchangeTimeout, kExchangeTries))
    return 0;
  std::vector<uint8_t> answer(static_cast<size_t>(readSectors) * kSector, 0);
  int ok = VendorRequestRead(dev, tag, answer.data(), static_cast<uint16_t>(readSectors),
                             kVendorFeatures, kVendorDevice, kExchangeTimeout, kExchangeTries);
  if (!ok) return 0;
  // The answer's data sectors are whole, the caller's buffer only as long as it said.
  if (!toDrive && data && length) std::memcpy(data, answer.data(), length);
  // The status is the start of the last sector read, whatever the data length. For requests to the
  // drive, that is the only sector.
  if (status) std::memcpy(status, answer.data() + answer.size() - kSector, kVendorStatusSize);
  return ok;
}

int QueryFlashId(DeviceRef dev, void* data, uint32_t length, void* status) {
  // Controller kinds 10 and 11 get the ID with one direct read, which has no status sector, so the
  // caller's status buffer is not written on that path. The other kinds go through the exchange
  // with subcode 0x01.
  if (ReadsFlashIdDirectly(dev.portType))
    return DirectRead(dev, kCodeFlashId, 0, data, length, SectorsOf(length));
  return Exchange(dev, Header(kVendorKindFromDrive, 0x01), data, length, status);
}

int ReadAu(DeviceRef dev, void* data, uint32_t length, const uint8_t p5[5],
           const uint8_t param16[16], void* status) {
  // The parameter block fills header bytes 6-21. The 12-byte form below uses the same subcode and
  // fills only bytes 6-17.
  return Exchange(dev, Header(kVendorKindFromDrive, 0x03).P5(p5).Bytes(6, param16, 16), data,
                  length, status);
}

int ReadAu12(DeviceRef dev, void* data, uint32_t length, const uint8_t p5[5],
             const uint8_t param12[12], void* status) {
  return Exchange(dev, Header(kVendorKindFromDrive, 0x03).P5(p5).Bytes(6, param12, 12), data,
                  length, status);
}

int QueryFlashParam(DeviceRef dev, void* data, uint32_t wanted, void* status) {
  return ExchangeIntoScratch(dev, Header(kVendorKindFromDrive, 0x05), data, wanted, status);
}

// Header bytes 1 and 2 take byteA and byteB, and bytes 4-7 take the value, low byte first. The
// data follows in the sectors after the header, zero-padded to a whole sector.
int WriteCode(DeviceRef dev, uint32_t value, void* data, uint32_t length, uint8_t byteA,
              void* status, uint8_t byteB) {
  return Exchange(dev,
                  Header(kVendorKindToDrive, 0x20).Byte(1, byteA).Byte(2, byteB).Le32(4, value),
                  data, length, status);
}

int QueryUpdateStatus(DeviceRef dev, void* data, uint32_t length, uint8_t byte) {
  return Exchange(dev, Header(kVendorKindFromDrive, 0x23).Byte(1, byte), data, length, nullptr);
}

int VendorRequestSub02(DeviceRef dev, const uint8_t p5[5], uint16_t a, uint16_t b, uint8_t c,
                       void* status) {
  // With length 0, a request of either kind costs one header sector written and one status sector
  // read.
  return Exchange(dev, Header(kVendorKindToDrive, 0x02).P5(p5).Le16(6, a).Le16(8, b).Byte(10, c),
                  nullptr, 0, status);
}

int VendorRequestSub04(DeviceRef dev, void* data, uint32_t length, const uint8_t p5[5],
                       const uint8_t param18[18], void* status) {
  return Exchange(dev, Header(kVendorKindToDrive, 0x04).P5(p5).Bytes(6, param18, 18), data, length,
                  status);
}

int VendorRequestSub06(DeviceRef dev, const uint8_t p5[5], uint16_t a, uint16_t b, uint16_t c,
                       uint8_t d, void* data, uint32_t length, void* status) {
  Header h(kVendorKindToDrive, 0x06);
  h.P5(p5).Le16(6, a).Le16(8, b).Le16(10, c).Byte(12, d);
  // Without data the request still carries one zero sector.
  return data ? Exchange(dev, h, data, length, status) : Exchange(dev, h, nullptr, kSector, status);
}

int VendorRequestSub07(DeviceRef dev, const uint8_t p5[5], uint16_t a, uint16_t b, uint16_t c,
                       uint8_t d, uint8_t e, void* status) {
  // The fields lie without gaps: the five bytes at 1-5, three 16-bit values at 6-11, then d at 12
  // and e at 13.
  return Exchange(dev,
                  Header(kVendorKindFromDrive, 0x07)
                      .P5(p5)
                      .Le16(6, a)
                      .Le16(8, b)
                      .Le16(10, c)
                      .Byte(12, d)
                      .Byte(13, e),
                  nullptr, 0, status);
}

int VendorRequestSub0C(DeviceRef dev, const uint8_t p5[5], const uint8_t param7[7], void* status) {
  return Exchange(dev, Header(kVendorKindFromDrive, 0x0C).P5(p5).Bytes(6, param7, 7), nullptr, 0,
                  status);
}

int VendorRequestSub0D(DeviceRef dev, uint8_t byte, void* output) {
  constexpr uint32_t kOutput = 288;
  // Only the first 288 bytes of the answer's data sector reach the output, so the caller's buffer
  // must hold that many.
  return ExchangeIntoScratch(dev, Header(kVendorKindFromDrive, 0x0D).Byte(1, byte), output, kOutput,
                             nullptr);
}

int VendorRequestSub0D4(DeviceRef dev, void* output4) {
  // This is the same subcode with parameter byte 0, but it copies just 4 bytes, for callers with a
  // small buffer.
  return ExchangeIntoScratch(dev, Header(kVendorKindFromDrive, 0x0D).Byte(1, 0), output4, 4,
                             nullptr);
}

int VendorRequestSub0E(DeviceRef dev, void* status) {
  return Exchange(dev, Header(kVendorKindFromDrive, 0x0E), nullptr, 0, status);
}

int VendorRequestSub0F(DeviceRef dev, void* data, uint32_t length, uint16_t a, uint8_t b,
                       void* status) {
  return Exchange(dev, Header(kVendorKindFromDrive, 0x0F).Byte(1, b).Le16(2, a), data, length,
                  status);
}

int VendorRequestSub14(DeviceRef dev, uint16_t a, uint16_t b, uint16_t c, uint8_t d, uint8_t e) {
  // The order in the header differs from the parameter list: b goes to bytes 4-5 and a to bytes
  // 6-7. c is widened to 32 bits at bytes 8-11, so bytes 10 and 11 are zero.
  return Exchange(dev,
                  Header(kVendorKindFromDrive, 0x14)
                      .Byte(3, 1)
                      .Le16(4, b)
                      .Le16(6, a)
                      .Le32(8, c)
                      .Byte(12, d)
                      .Byte(13, e),
                  nullptr, 0, nullptr);
}

int VendorRequestSub15(DeviceRef dev, uint16_t a, uint16_t b, uint8_t c, uint8_t d) {
  // As in the request above, b precedes a. Here the two single bytes follow at offsets 9 and 10.
  return Exchange(
      dev,
      Header(kVendorKindFromDrive, 0x15).Byte(3, 1).Le16(4, b).Le16(6, a).Byte(9, c).Byte(10, d),
      nullptr, 0, nullptr);
}

int VendorRequestSub16(DeviceRef dev, void* data, uint32_t length) {
  return Exchange(dev, Header(kVendorKindToDrive, 0x16), data, length, nullptr);
}

int VendorRequestSub17(DeviceRef dev, void* output, uint32_t wanted) {
  // The request asks for 12 bytes, which the answer carries in one whole sector.
  return ExchangeIntoScratch(dev, Header(kVendorKindFromDrive, 0x17), output, wanted, nullptr);
}

int VendorRequestSub18(DeviceRef dev, const uint8_t p5[5], uint16_t a, uint16_t b, uint16_t c,
                       uint16_t d, uint8_t e, void* data, uint32_t length, void* status) {
  Header h(kVendorKindToDrive, 0x18);
  h.P5(p5).Le16(6, a).Le16(8, b).Le16(10, c).Le16(12, d).Byte(14, e);
  // A null data pointer makes the length argument irrelevant: one zero sector is sent, as with
  // subcode 0x06.
  return data ? Exchange(dev, h, data, length, status) : Exchange(dev, h, nullptr, kSector, status);
}

int VendorRequestSub21(DeviceRef dev, void* data, uint32_t length, void* status) {
  return Exchange(dev, Header(kVendorKindFromDrive, 0x21), data, length, status);
}

int VendorRequestSub22(DeviceRef dev, void* data, uint32_t length) {
  return Exchange(dev, Header(kVendorKindFromDrive, 0x22), data, length, nullptr);
}

// Sends a file to the drive in pieces, each as its own WriteCode exchange with the same value and
// byteA. A file of two full pieces and 100 bytes takes three exchanges, the last with 100 bytes.
// Pieces already sent stay sent when a later one fails. An empty file sends nothing and returns 1.
// errorCode is written only when opening or reading the file fails, so a failed exchange leaves it
// unchanged.
int WriteCodeFile(DeviceRef dev, const wchar_t* fileName, uint32_t value, uint8_t byteA,
                  uint32_t* errorCode) {
  constexpr uint32_t kPauseMs = 1000;
  platform::Pause(kPauseMs);
  DevHandle file = platform::OpenDevice(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        OPEN_EXISTING);
  if (file == platform::kInvalidHandle) {
    if (errorCode) *errorCode = GetLastError();
    return 0;
  }
  std::vector<uint8_t> piece(kWriteCodeFilePiece);
  int result = 1;
  for (;;) {
    // Fill the piece completely, or up to the end of the file.
    uint32_t filled = 0;
    bool readError = false;
    // A read may return fewer bytes than asked, so the loop goes on until the piece is full;
    // otherwise a short read would look like the end of the file.
    while (filled < kWriteCodeFilePiece) {
      uint32_t done = 0;
      if (!platform::ReadDevice(file, piece.data() + filled, kWriteCodeFilePiece - filled, &done)) {
        readError = true;
        break;
      }
      // A successful read of 0 bytes marks the end of the file.
      if (done == 0) break;
      filled += done;
    }
    if (readError) {
      // The error is fetched before CloseDevice runs, as a later system call could replace it.
      if (errorCode) *errorCode = GetLastError();
      result = 0;
      break;
    }
    // Reached when the file length is an exact multiple of the piece size: the last full piece has
    // been sent and nothing remains.
    if (filled == 0) break;
    if (!WriteCode(dev, value, piece.data(), filled, byteA, nullptr, 0)) {
      result = 0;
      break;
    }
    // A partly filled piece can only be the last one, so no further read is needed.
    if (filled < kWriteCodeFilePiece) break;
  }
  platform::CloseDevice(file);
  return result;
}

int ReadPrivateArea(DeviceRef dev, void* data, uint32_t length) {
  // The count sent is a multiple of 8 sectors, but only the requested length is copied out: 5000
  // bytes are 10 sectors, so 16 are read.
  return DirectRead(dev, kCodePrivateArea, kPrivateAreaLba, data, length,
                    RoundUpToEight(SectorsOf(length)));
}

int SetFwRever(DeviceRef dev, const void* data, uint32_t length) {
  const uint32_t sectors = SectorsOf(length);
  // The drive takes the count in 7 bits: a longer revision block would be cut, so refuse it.
  if (sectors > kSetFwReverMaxSectors || (!data && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Whole sectors, zero-padded, instead of sending bytes past the caller's buffer.
  std::vector<uint8_t> out(static_cast<size_t>(sectors) * kSector, 0);
  if (length) std::memcpy(out.data(), data, length);
  // With length 0 the command is still sent, with a count of 0 and no buffer.
  return AtaCommandByPort(dev, kVendorWrite, kCodeFwRever, 0, out.empty() ? nullptr : out.data(),
                          static_cast<uint16_t>(sectors), DIR_BYPORT_TO_DRIVE, kVendorFeatures,
                          kVendorDevice, kDirectTimeout, kDirectTries);
}

int ReadSpiCode(DeviceRef dev, void* data, uint32_t length) {
  return DirectRead(dev, kCodeSpiCode, kSpiCodeLba, data, length, SectorsOf(length));
}

int VendorRead52(DeviceRef dev, void* data, uint32_t length) {
  return DirectRead(dev, kCode52, 0, data, length, RoundUpToEight(SectorsOf(length)));
}

int VendorReadA4(DeviceRef dev, uint32_t value) {
  // The sector read is dropped; the result tells only whether the command was carried. The value
  // goes out as LBA 31:0.
  return DirectRead(dev, kCodeA4, value, nullptr, 0, 1);
}

int VendorRead60(DeviceRef dev) { return DirectRead(dev, kCode60, 0, nullptr, 0, 1); }

int VendorReadE2(DeviceRef dev) { return DirectRead(dev, kCodeE2, 0, nullptr, 0, 1); }

bool CheckPrepareRebuild(DeviceRef dev) {
  uint8_t sector[kSector] = {};
  // A failed read gives the same false as a missing mark, so callers can't tell the two apart from
  // the result.
  if (!DirectRead(dev, kCodePrepareRebuild, 0, sector, kSector, 1)) return false;
  // The terminating zero is left out, so 18 characters are compared, ignoring case, and the sector
  // may hold anything after them.
  const size_t n = sizeof kPrepareRebuildMark - 1;
  return _strnicmp(reinterpret_cast<const char*>(sector), kPrepareRebuildMark, n) == 0;
}
