/*
 * Builds one-sector requests for a drive's vendor commands from a table of constexpr forms and
 * sends them with SendVendorCommand. Send checks at compile time that a wrapper passes as many
 * values as its form has parameters, SendForm has BuildSector lay out a zeroed sector, and
 * SendSector settles the data pointer, count and direction. The access mode of the device
 * reference decides the header bytes of some forms. No state is kept between calls, and a few
 * wrappers check or pick apart the answer afterwards. The ATA log commands at the end bypass the
 * table and go out as pass-through CDBs through SendCdbDev.
 */
#include "drivelib/vendor_command_sectors.h"

#include <cstring>
#include <vector>

#include "drivelib/byte_order.h"
#include "drivelib/device_commands.h"
#include "drivelib/sat_command_builders.h"
#include "drivelib/vendor_sector_transport.h"

namespace {

constexpr uint32_t kSector = kVendorSectorBytes;
constexpr uint8_t kMark = 0xFF;
constexpr uint8_t kMarkE5 = 0xE5;
constexpr uint8_t kMarkSat = 0x04;  // byte 1 of the second header form in MODE_SAT
constexpr size_t kSubcodeAt = 2;

// How bytes 0-2 are written.
enum class Header : uint8_t {
  E5,      // FF E5 <subcode> in every mode
  E5Or04,  // FF 04 <subcode> in MODE_SAT, else FF E5 <subcode>
  NotSat,  // FF E5 <subcode>, left zero in MODE_SAT
};

// The data phase.
enum class Data : uint8_t {
  None,
  In,         // sectors from the drive into the caller's buffer
  Out,        // sectors of the caller's buffer to the drive
  InDropped,  // one sector read into the builder's own buffer
};

// A parameter: `bytes` (1, 2 or 4) big-endian at `at`.
struct Field {
  uint8_t at = 0;
  // A width of 0 marks an unused entry: ParamCount stops there, and Put writes nothing for it.
  uint8_t bytes = 0;
};
constexpr Field B(uint8_t at) { return {at, 1}; }
constexpr Field W(uint8_t at) { return {at, 2}; }
constexpr Field D(uint8_t at) { return {at, 4}; }

constexpr size_t kMaxParams = 9;

// One request form: a row of the request table.
struct Form {
  uint8_t subcode;
  Header header;
  Field params[kMaxParams];  // in the order the builder takes them; unused entries empty
  Data data;
  uint8_t sectors = 0;  // a fixed sector count of the data phase; 0: the caller's
  // Written after the caller's values, so it must not overlap one of the parameters.
  Field fixed = {};     // a parameter the request always carries
  uint32_t fixedValue = 0;
  bool headerLeadsData = false;  // the data phase begins with the sector's first 12 bytes
};

// Counts up to the first empty entry, so used entries must be contiguous from the start. The bound
// on n matters for k35Write and k8AWrite, which fill all nine entries and have no empty one to
// stop at.
constexpr size_t ParamCount(const Form& f) {
  size_t n = 0;
  while (n < kMaxParams && f.params[n].bytes != 0) ++n;
  return n;
}

using H = Header;
using X = Data;

// clang-format off
//                  subcode header     parameters                                               data
constexpr Form k00Read{0x00, H::E5,     {B(3), B(4), D(12)},                                     X::In};
constexpr Form k00Status{0x00, H::E5Or04, {},                                                    X::In, 1};
constexpr Form k01Read{0x01, H::E5,     {B(3), B(4), D(12)},                                     X::In};
constexpr Form k01Send{0x01, H::E5Or04, {B(3)},                                                  X::None};
constexpr Form k02Probe{0x02, H::E5Or04, {B(3)},                                                 X::InDropped};
constexpr Form k02Send{0x02, H::E5,     {},                                                      X::None};
constexpr Form k03Send{0x03, H::E5Or04, {B(3)},                                                  X::None};
constexpr Form k03Read{0x03, H::E5,     {D(3)},                                                  X::In};
constexpr Form k04Read{0x04, H::E5,     {B(3), B(4), W(5), W(7), B(9), B(10), D(12)},            X::In};
constexpr Form k05Read{0x05, H::E5,     {},                                                      X::In};
// The trailing true sets headerLeadsData. The 0, {} and 0 before it mean no fixed count and no
// fixed parameter; they are needed because the initialisers are positional.
constexpr Form k05Write{0x05, H::E5,    {B(3), D(4)},                                            X::Out, 0, {}, 0, true};
constexpr Form k06Read{0x06, H::E5Or04, {},                                                      X::In};
constexpr Form k06ReadE5{0x06, H::E5,   {},                                                      X::In};
constexpr Form k07Read{0x07, H::E5Or04, {},                                                      X::In};
constexpr Form k08Write{0x08, H::E5Or04, {B(3), B(4)},                                           X::Out};
constexpr Form k09Read{0x09, H::E5Or04, {B(3), B(4), W(5), W(7), B(9), B(10), B(11), D(12)},     X::In};
constexpr Form k0AProbe{0x0A, H::NotSat, {B(3)},                                                 X::InDropped};
constexpr Form k0BRead{0x0B, H::NotSat, {D(3), D(7)},                                            X::In};
constexpr Form k0BReadE5{0x0B, H::E5,   {D(3), D(7)},                                            X::In};
constexpr Form k0CWrite{0x0C, H::NotSat, {D(3), D(7)},                                           X::Out};
constexpr Form k0DRead{0x0D, H::E5Or04, {B(3), B(4), W(5), W(7), B(9), B(10), B(11), D(12)},     X::In};
constexpr Form k0EWrite{0x0E, H::E5Or04, {},                                                     X::Out};
constexpr Form k0FReadByte{0x0F, H::E5, {},                                                      X::In, 1};
constexpr Form k0FSend{0x0F, H::E5,     {},                                                      X::None};
constexpr Form k10Read{0x10, H::E5,     {B(3), B(4)},                                            X::In};
constexpr Form k11Write{0x11, H::E5,    {},                                                      X::Out, 32};
constexpr Form k21ReadByte{0x21, H::E5, {B(3), W(4), B(6)},                                      X::In, 1};
constexpr Form k21Read{0x21, H::E5,     {D(3)},                                                  X::In};
constexpr Form k22Read{0x22, H::E5,     {},                                                      X::In};
constexpr Form k23Read{0x23, H::E5,     {B(3), D(4)},                                            X::In};
constexpr Form k24Write{0x24, H::E5,    {B(3), D(4)},                                            X::Out};
// Byte 3 goes out as a fixed 0, so the caller's parameters start at byte 4.
constexpr Form k25Write{0x25, H::E5,    {D(4), D(8)},                                            X::Out, 0, B(3), 0};
constexpr Form k27Probe{0x27, H::E5,    {B(3), B(4)},                                            X::InDropped};
constexpr Form k28Read{0x28, H::E5,     {},                                                      X::In};
constexpr Form k30Read{0x30, H::E5,     {},                                                      X::In, 8};
constexpr Form k31Read{0x31, H::E5,     {},                                                      X::In};
constexpr Form k31Send{0x31, H::E5,     {B(3), B(4), W(5)},                                      X::None};
constexpr Form k32Write{0x32, H::E5,    {B(3)},                                                  X::Out};
constexpr Form k33Send{0x33, H::E5,     {B(3)},                                                  X::None};
constexpr Form k34Read{0x34, H::E5,     {},                                                      X::In};
constexpr Form k34ReadAt{0x34, H::E5,   {D(3)},                                                  X::In};
constexpr Form k35Write{0x35, H::E5,    {B(3), B(4), W(5), W(7), B(9), B(10), B(11), D(12), B(16)}, X::Out};
constexpr Form k36Read{0x36, H::E5,     {B(3), B(4)},                                            X::In};
constexpr Form k36ReadOne{0x36, H::NotSat, {B(3), B(4)},                                         X::In, 1};
constexpr Form k39Send{0x39, H::E5Or04, {B(3)},                                                  X::None};
constexpr Form k3AProbe{0x3A, H::E5,    {B(3), B(4)},                                            X::InDropped};
constexpr Form k3BRead{0x3B, H::E5,     {},                                                      X::In};
constexpr Form k3DWrite{0x3D, H::E5,    {},                                                      X::Out, 1};
// The fixed 10 goes big-endian into bytes 3-6 as 00 00 00 0A.
constexpr Form k3EWrite{0x3E, H::E5,    {},                                                      X::Out, 1, D(3), 10};
constexpr Form k40Send{0x40, H::E5,     {B(3), B(4), B(5), B(6)},                                X::None};
constexpr Form k40SendBare{0x40, H::E5, {},                                                      X::None};
constexpr Form k41Write{0x41, H::E5,    {},                                                      X::Out, 32};
constexpr Form k41Read{0x41, H::E5,     {},                                                      X::In, 8};
constexpr Form k42ReadOne{0x42, H::E5,  {},                                                      X::In, 1};
constexpr Form k42Send{0x42, H::E5,     {},                                                      X::None};
constexpr Form k43Send{0x43, H::E5,     {},                                                      X::None};
constexpr Form k45Read{0x45, H::E5,     {B(3)},                                                  X::In};
constexpr Form k46Read{0x46, H::E5,     {},                                                      X::In};
constexpr Form k47Probe{0x47, H::E5,    {B(3)},                                                  X::InDropped};
constexpr Form k48Read{0x48, H::E5,     {},                                                      X::In};
constexpr Form k4ARead{0x4A, H::E5,     {},                                                      X::In};
constexpr Form k4BRead{0x4B, H::E5,     {B(3), B(4), B(5)},                                      X::In};
constexpr Form k4CReadOne{0x4C, H::E5,  {B(3), B(4)},                                            X::In, 1};
constexpr Form k4DReadOne{0x4D, H::E5,  {},                                                      X::In, 1};
constexpr Form k4EWrite{0x4E, H::E5,    {W(3), W(5), D(7), B(11)},                               X::Out};
constexpr Form k4FReadOne{0x4F, H::E5,  {},                                                      X::In, 1};
constexpr Form k50Probe{0x50, H::E5,    {B(3), B(4), W(5)},                                      X::InDropped};
constexpr Form k50Read{0x50, H::E5,     {},                                                      X::In};
constexpr Form k51Read{0x51, H::E5,     {},                                                      X::In};
constexpr Form k52Write{0x52, H::E5,    {},                                                      X::Out};
constexpr Form k53Read{0x53, H::E5,     {D(3)},                                                  X::In};
constexpr Form k80Read{0x80, H::E5,     {},                                                      X::In};
constexpr Form k81Send{0x81, H::E5,     {},                                                      X::None, 0, B(3), 1};
constexpr Form k82Send{0x82, H::E5,     {},                                                      X::None};
constexpr Form k83Send{0x83, H::E5,     {B(3)},                                                  X::None};
constexpr Form k84ReadByte{0x84, H::E5, {D(3)},                                                  X::In, 1};
constexpr Form k85Send{0x85, H::E5,     {D(3), B(7)},                                            X::None};
constexpr Form k86Read{0x86, H::E5,     {B(3), D(4)},                                            X::In};
constexpr Form k87Write{0x87, H::E5,    {B(3), D(4)},                                            X::Out};
constexpr Form k88Read{0x88, H::E5Or04, {B(3), B(4), B(5), B(6)},                                X::In};
constexpr Form k89Read{0x89, H::E5Or04, {B(3), B(4), W(5), W(7), B(9), B(10), B(11), D(12)},     X::In};
constexpr Form k8AWrite{0x8A, H::E5,    {B(3), B(4), W(5), W(7), B(9), B(10), B(11), D(12), B(16)}, X::Out};
constexpr Form k8BSend{0x8B, H::E5Or04, {B(3), B(4), W(5), B(7), B(8)},                          X::None};
constexpr Form k8CRead{0x8C, H::E5,     {B(3), D(4)},                                            X::In};
constexpr Form k8DWrite{0x8D, H::E5,    {B(3), D(4)},                                            X::Out};
constexpr Form k8EReadOne{0x8E, H::NotSat, {},                                                   X::In, 1};
// clang-format on

void Put(uint8_t* sector, Field f, uint32_t value) {
  // Most significant byte first, written singly so that fields may start at odd offsets: a W(5) of
  // 0x1234 puts 12 at byte 5 and 34 at byte 6. Bits above the field's width are dropped.
  for (uint8_t i = 0; i < f.bytes; ++i)
    sector[f.at + i] = static_cast<uint8_t>(value >> (8 * (f.bytes - 1 - i)));
}

// The request sector of a form for the reference's access mode.
void BuildSector(const DeviceRef* dev, const Form& f, uint8_t subcode, const uint32_t* values,
                 uint8_t* sector) {
  // Bytes that no field covers must go out as zero, and the callers pass an uninitialised stack
  // array.
  std::memset(sector, 0, kSector);
  const bool sat = AccessModeOf(dev->portType) == MODE_SAT;
  // This decides on bytes 0-2 alone. The parameters below are written in either case, so a NotSat
  // form in MODE_SAT still carries them behind three zero bytes.
  if (!(f.header == Header::NotSat && sat)) {
    sector[0] = kMark;
    // The comparison and && bind before ?:, so 04 is chosen only for an E5Or04 form in MODE_SAT.
    // k01Send with b3 = 7 starts FF 04 01 07 there and FF E5 01 07 elsewhere.
    sector[1] = f.header == Header::E5Or04 && sat ? kMarkSat : kMarkE5;
    sector[kSubcodeAt] = subcode;
  }
  // values may be null when the form has no parameters, as in SendVendorSubcode, because the loop
  // body then never runs.
  for (size_t i = 0; i < ParamCount(f); ++i) Put(sector, f.params[i], values[i]);
  if (f.fixed.bytes) Put(sector, f.fixed, f.fixedValue);
}

// Sends a built sector with the form's data phase. `own` receives the answer of a probe or of
// a one-sector read the builder keeps for itself.
int SendSector(DeviceRef* dev, const Form& f, const uint8_t* sector, void* data, uint32_t count) {
  // A command without a data phase must not pass on a stray buffer or count, whatever the caller
  // gave.
  if (f.data == Data::None) {
    data = nullptr;
    count = 0;
  } else if (f.sectors) {
    // A fixed count wins over the argument, which is why wrappers such as VendorCmd11Write can
    // pass 0: there the count becomes 32.
    count = f.sectors;
  }
  // Declared at this level so that the copy outlives the block below: data points into it until
  // SendVendorCommand returns.
  std::vector<uint8_t> lead;
  if (f.headerLeadsData && count != 0 && data) {
    // The drive wants the request's first bytes at the start of the data; the caller's buffer
    // is the caller's, so the data goes out from a copy.
    constexpr size_t kLeadBytes = 12;
    lead.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size_t{count} * kSector);
    // For k05Write with b3 = 1 and d4 = 0x200 the data then starts FF E5 05 01 00 00 02 00,
    // followed by four zero bytes. The caller's own first 12 bytes are not sent.
    std::memcpy(lead.data(), sector, kLeadBytes);
    data = lead.data();
  }
  // Here 1 reads from the drive, unlike the NVMe transports, where 1 is to the drive. A command
  // without data shares 0 with the writes and goes with a null buffer and a zero count.
  const int direction = f.data == Data::In || f.data == Data::InDropped ? 1 : 0;
  return SendVendorCommand(dev, direction, sector, data, count, 0) ? kBuilderOk : kBuilderFailed;
}

int SendForm(DeviceRef* dev, const Form& f, const uint32_t* values, void* data, uint32_t count) {
  uint8_t sector[kSector];
  BuildSector(dev, f, f.subcode, values, sector);
  // A probe keeps only success or failure. Its answer lands in a local sector that is discarded,
  // so the caller's data and count are ignored and VendorCmd02Probe can pass null and 0.
  if (f.data == Data::InDropped) {
    uint8_t dropped[kSector];
    return SendSector(dev, f, sector, dropped, 1);
  }
  return SendSector(dev, f, sector, data, count);
}

// The builder of a form: the number of values is checked against the form's parameters.
template <const Form& F, typename... V>
int Send(DeviceRef* dev, void* data, uint32_t count, V... values) {
  // This catches a missing or extra value but not a wrong order or width; the values must follow
  // the order of the form's table row.
  static_assert(sizeof...(V) == ParamCount(F), "one value per parameter of the form");
  // The extra 0 keeps the array from being empty for forms without parameters, which C++ does not
  // allow. BuildSector reads no further than the form's parameter count.
  const uint32_t list[] = {static_cast<uint32_t>(values)..., 0};
  return SendForm(dev, F, list, data, count);
}

// A one-sector read into a buffer of the builder's own.
template <const Form& F, typename... V>
int ReadOwnSector(DeviceRef* dev, uint8_t* answer, V... values) {
  // The 1 is the size of the answer buffer in sectors, and the forms used with this helper fix the
  // same count. A form with a larger fixed count would overrun the buffer.
  return Send<F>(dev, answer, 1, values...);
}

}  // namespace

// ---- the requests the system sends ----

int VA_JumpToPRAM(DeviceRef* dev) { return Send<k82Send>(dev, nullptr, 0); }
int SetRunMode(DeviceRef* dev, uint8_t mode) { return Send<k83Send>(dev, nullptr, 0, mode); }

// Asks for the byte with a one-sector read and takes the first byte of the answer. On failure
// *value is left alone, and value may be null.
int ReadVendorByte(DeviceRef* dev, uint32_t address, uint8_t* value) {
  uint8_t answer[kSector] = {};
  const int result = ReadOwnSector<k84ReadByte>(dev, answer, address);
  if (result == kBuilderOk && value) *value = answer[0];
  return result;
}

// area goes to byte 3 and address to bytes 4-7, most significant first. count is in sectors, so
// data must hold count * kSector bytes. VendorMemWrite uses the same layout with subcode 87.
int VendorMemRead(DeviceRef* dev, uint8_t area, uint32_t address, void* data, uint32_t count) {
  return Send<k86Read>(dev, data, count, area, address);
}
int VendorMemWrite(DeviceRef* dev, uint8_t area, uint32_t address, void* data, uint32_t count) {
  return Send<k87Write>(dev, data, count, area, address);
}

// Goes round Send because a Field places at most four bytes, while the block is copied raw. The
// block travels inside the request sector, behind the parameter in byte 3, so there is no data
// phase.
int VC_SYS_SetDeviceInfo(DeviceRef* dev, const uint8_t* block, uint8_t parameter) {
  constexpr size_t kBlockAt = 4;
  const uint32_t values[] = {parameter};
  uint8_t sector[kSector];
  BuildSector(dev, k33Send, k33Send.subcode, values, sector);
  // The block must supply kDeviceInfoBlockBytes bytes and fit in the sector from byte 4 on. A null
  // block leaves that space zero.
  if (block) std::memcpy(sector + kBlockAt, block, kDeviceInfoBlockBytes);
  return SendSector(dev, k33Send, sector, nullptr, 0);
}

int WriteAuthResponse(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k52Write>(dev, data, count);
}

int ReadVendorStatus(DeviceRef* dev, uint8_t* first, uint8_t* second) {
  uint8_t answer[kSector] = {};
  const int result = ReadOwnSector<k00Status>(dev, answer);
  if (result != kBuilderOk) return result;
  // In MODE_SAT no mark is looked for: the first byte of the answer is the status itself. *second
  // is not written, so a caller that reads it must preset it.
  if (AccessModeOf(dev->portType) == MODE_SAT) {
    if (first) *first = answer[0];
    return kBuilderOk;
  }
  // Elsewhere the answer must start with E5: E5 01 02 gives first = 1 and second = 2, while
  // another first byte leaves both outputs untouched.
  if (answer[0] != kMarkE5) return kVendorAnswerUnmarked;
  if (first) *first = answer[1];
  if (second) *second = answer[2];
  return kBuilderOk;
}

int ReadVendorStatusByte(DeviceRef* dev, uint8_t* first) {
  return ReadVendorStatus(dev, first, nullptr);
}

// The subcode is known only at run time, so it cannot select a form as a template argument. kAny
// supplies the header kind and BuildSector takes the subcode separately. The header stays FF E5
// even in MODE_SAT, unlike that of an E5Or04 form with the same subcode.
int SendVendorSubcode(DeviceRef* dev, uint8_t subcode) {
  constexpr Form kAny{0x00, H::E5, {}, X::None};
  uint8_t sector[kSector];
  BuildSector(dev, kAny, subcode, nullptr, sector);
  return SendSector(dev, kAny, sector, nullptr, 0);
}

int VendorCmd51Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k51Read>(dev, data, count);
}

// ---- requests by subcode ----

int VendorCmd00Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint32_t d12, void* data,
                    uint32_t count) {
  // In these parameter names the letter is the width (b one byte, w two, d four) and the number is
  // the byte offset in the request sector. Here b3 and b4 fill their bytes, d12 fills bytes 12-15,
  // and bytes 5-11 stay zero.
  return Send<k00Read>(dev, data, count, b3, b4, d12);
}
int VendorCmd01Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint32_t d12, void* data,
                    uint32_t count) {
  return Send<k01Read>(dev, data, count, b3, b4, d12);
}
int VendorCmd01Send(DeviceRef* dev, uint8_t b3) { return Send<k01Send>(dev, nullptr, 0, b3); }
int VendorCmd02Probe(DeviceRef* dev, uint8_t b3) { return Send<k02Probe>(dev, nullptr, 0, b3); }
int VendorCmd02Send(DeviceRef* dev) { return Send<k02Send>(dev, nullptr, 0); }
int VendorCmd03Send(DeviceRef* dev, uint8_t b3) { return Send<k03Send>(dev, nullptr, 0, b3); }
int VendorCmd03Read(DeviceRef* dev, uint32_t d3, void* data, uint32_t count) {
  return Send<k03Read>(dev, data, count, d3);
}
// Byte 11 stays zero here, while forms 09, 0D and 89 have a parameter there. Unlike them, this one
// keeps E5 in MODE_SAT.
int VendorCmd04Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                    uint8_t b10, uint32_t d12, void* data, uint32_t count) {
  return Send<k04Read>(dev, data, count, b3, b4, w5, w7, b9, b10, d12);
}
int VendorCmd05Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k05Read>(dev, data, count);
}
int VendorCmd05Write(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count) {
  return Send<k05Write>(dev, data, count, b3, d4);
}
int VendorCmd06Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k06Read>(dev, data, count);
}
// Differs from VendorCmd06Read in MODE_SAT alone: byte 1 is E5 here and 04 there.
int VendorCmd06ReadE5(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k06ReadE5>(dev, data, count);
}
int VendorCmd07Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k07Read>(dev, data, count);
}
int VendorCmd08Write(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data, uint32_t count) {
  return Send<k08Write>(dev, data, count, b3, b4);
}
int VendorCmd09Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                    uint8_t b10, uint8_t b11, uint32_t d12, void* data, uint32_t count) {
  return Send<k09Read>(dev, data, count, b3, b4, w5, w7, b9, b10, b11, d12);
}
int VendorCmd0AProbe(DeviceRef* dev, uint8_t b3) { return Send<k0AProbe>(dev, nullptr, 0, b3); }
int VendorCmd0BRead(DeviceRef* dev, uint32_t d3, uint32_t d7, void* data, uint32_t count) {
  return Send<k0BRead>(dev, data, count, d3, d7);
}
// In MODE_SAT this sends FF E5 0B, where VendorCmd0BRead leaves bytes 0-2 zero. In other modes the
// two build the same request.
int VendorCmd0BReadE5(DeviceRef* dev, uint32_t d3, uint32_t d7, void* data, uint32_t count) {
  return Send<k0BReadE5>(dev, data, count, d3, d7);
}
int VendorCmd0CWrite(DeviceRef* dev, uint32_t d3, uint32_t d7, void* data, uint32_t count) {
  return Send<k0CWrite>(dev, data, count, d3, d7);
}
int VendorCmd0DRead(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                    uint8_t b10, uint8_t b11, uint32_t d12, void* data, uint32_t count) {
  return Send<k0DRead>(dev, data, count, b3, b4, w5, w7, b9, b10, b11, d12);
}
int VendorCmd0EWrite(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k0EWrite>(dev, data, count);
}
int VendorCmd0FReadByte(DeviceRef* dev, uint8_t* value) {
  uint8_t answer[kSector] = {};
  const int result = ReadOwnSector<k0FReadByte>(dev, answer);
  if (result == kBuilderOk && value) *value = answer[0];
  return result;
}
int VendorCmd0FSend(DeviceRef* dev) { return Send<k0FSend>(dev, nullptr, 0); }
int VendorCmd10Read(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data, uint32_t length) {
  // Takes a length in bytes, unlike its neighbours, and drops a partial sector: 3 * kSector + 100
  // asks for 3 sectors, and less than kSector asks for 0.
  return Send<k10Read>(dev, data, length / kSector, b3, b4);
}
// The form's count replaces the 0, so data32 must hold 32 * kSector bytes.
int VendorCmd11Write(DeviceRef* dev, void* data32) { return Send<k11Write>(dev, data32, 0); }
int VendorCmd21ReadByte(DeviceRef* dev, uint8_t b3, uint16_t w4, uint8_t b6, uint8_t* value) {
  uint8_t answer[kSector] = {};
  const int result = ReadOwnSector<k21ReadByte>(dev, answer, b3, w4, b6);
  // The second answer byte is used only if the first is 1: 01 5A gives 0x5A. With another first
  // byte *value becomes 0xFF and the result is still kBuilderOk.
  if (result == kBuilderOk && value) *value = answer[0] == 1 ? answer[1] : 0xFF;
  return result;
}
int VendorCmd21Read(DeviceRef* dev, uint32_t d3, void* data, uint32_t count) {
  return Send<k21Read>(dev, data, count, d3);
}
int VendorCmd22Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k22Read>(dev, data, count);
}
int VendorCmd23Read(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count) {
  return Send<k23Read>(dev, data, count, b3, d4);
}
int VendorCmd24Write(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count) {
  return Send<k24Write>(dev, data, count, b3, d4);
}
int VendorCmd25Write(DeviceRef* dev, uint32_t d4, uint32_t d8, void* data, uint32_t count) {
  return Send<k25Write>(dev, data, count, d4, d8);
}
int VendorCmd27Probe(DeviceRef* dev, uint8_t b3, uint8_t b4) {
  return Send<k27Probe>(dev, nullptr, 0, b3, b4);
}
int VendorCmd28Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k28Read>(dev, data, count);
}
int VendorCmd30Read(DeviceRef* dev, void* data8) { return Send<k30Read>(dev, data8, 0); }
int VendorCmd31Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k31Read>(dev, data, count);
}
int VendorCmd31Send(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5) {
  return Send<k31Send>(dev, nullptr, 0, b3, b4, w5);
}
int VendorCmd32Write(DeviceRef* dev, uint8_t b3, void* data, uint32_t count) {
  return Send<k32Write>(dev, data, count, b3);
}
int VendorCmd34Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k34Read>(dev, data, count);
}
// Same subcode as VendorCmd34Read, with d3 added in bytes 3-6; a d3 of 0 builds the same request
// as that one.
int VendorCmd34ReadAt(DeviceRef* dev, uint32_t d3, void* data, uint32_t count) {
  return Send<k34ReadAt>(dev, data, count, d3);
}
// Uses the longest layout, shared with VendorCmd8AWrite. Neighbouring arguments convert to one
// another silently and the check in Send sees only their number, so the order in the call must
// match the table row exactly.
int VendorCmd35Write(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                     uint8_t b10, uint8_t b11, uint32_t d12, uint8_t b16, void* data,
                     uint32_t count) {
  return Send<k35Write>(dev, data, count, b3, b4, w5, w7, b9, b10, b11, d12, b16);
}
int VendorCmd36Read(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data, uint32_t count) {
  return Send<k36Read>(dev, data, count, b3, b4);
}
// In MODE_SAT the sector carries b3 and b4 alone, with bytes 0-2 zero, while VendorCmd36Read sends
// FF E5 36 there. data must hold one sector.
int VendorCmd36ReadOne(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data) {
  return Send<k36ReadOne>(dev, data, 0, b3, b4);
}
int VendorCmd39Send(DeviceRef* dev, uint8_t b3) { return Send<k39Send>(dev, nullptr, 0, b3); }
int VendorCmd3AProbe(DeviceRef* dev, uint8_t b3, uint8_t b4) {
  return Send<k3AProbe>(dev, nullptr, 0, b3, b4);
}
int VendorCmd3BRead(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k3BRead>(dev, data, count);
}
int VendorCmd3DWrite(DeviceRef* dev, void* data) { return Send<k3DWrite>(dev, data, 0); }
int VendorCmd3EWrite(DeviceRef* dev, void* data) { return Send<k3EWrite>(dev, data, 0); }
int VendorCmd40Send(DeviceRef* dev, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6) {
  return Send<k40Send>(dev, nullptr, 0, b3, b4, b5, b6);
}
int VendorCmd40SendBare(DeviceRef* dev) { return Send<k40SendBare>(dev, nullptr, 0); }
int VendorCmd41Write(DeviceRef* dev, void* data32) { return Send<k41Write>(dev, data32, 0); }
// Subcode 41 reads 8 sectors here but writes 32 in VendorCmd41Write, so a buffer sized for the
// read is too small for the write.
int VendorCmd41Read(DeviceRef* dev, void* data8) { return Send<k41Read>(dev, data8, 0); }
int VendorCmd42ReadOne(DeviceRef* dev, void* data) { return Send<k42ReadOne>(dev, data, 0); }
int VendorCmd42Or43Send(DeviceRef* dev, bool use42) {
  // The form is a template argument and must be known at compile time, so the run-time choice is
  // made between two instantiations.
  return use42 ? Send<k42Send>(dev, nullptr, 0) : Send<k43Send>(dev, nullptr, 0);
}
int VendorCmd45Read(DeviceRef* dev, uint8_t b3, void* data, uint32_t count) {
  return Send<k45Read>(dev, data, count, b3);
}
int VendorCmd46Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k46Read>(dev, data, count);
}
int VendorCmd47Probe(DeviceRef* dev, uint8_t b3) { return Send<k47Probe>(dev, nullptr, 0, b3); }
int VendorCmd48Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k48Read>(dev, data, count);
}
int VendorCmd4ARead(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k4ARead>(dev, data, count);
}
int VendorCmd4BRead(DeviceRef* dev, uint8_t b3, uint8_t b4, uint8_t b5, void* data,
                    uint32_t count) {
  return Send<k4BRead>(dev, data, count, b3, b4, b5);
}
int VendorCmd4CReadOne(DeviceRef* dev, uint8_t b3, uint8_t b4, void* data) {
  return Send<k4CReadOne>(dev, data, 0, b3, b4);
}
int VendorCmd4DReadOne(DeviceRef* dev, void* data) { return Send<k4DReadOne>(dev, data, 0); }
int VendorCmd4EWrite(DeviceRef* dev, uint16_t w3, uint16_t w5, uint32_t d7, uint8_t b11, void* data,
                     uint32_t count) {
  return Send<k4EWrite>(dev, data, count, w3, w5, d7, b11);
}
int VendorCmd4FReadOne(DeviceRef* dev, void* data) { return Send<k4FReadOne>(dev, data, 0); }
// Reads one sector and discards it, while VendorCmd50Read keeps the data but sends no parameters.
int VendorCmd50Probe(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5) {
  return Send<k50Probe>(dev, nullptr, 0, b3, b4, w5);
}
int VendorCmd50Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k50Read>(dev, data, count);
}
int VendorCmd53Read(DeviceRef* dev, uint32_t d3, void* data, uint32_t count) {
  return Send<k53Read>(dev, data, count, d3);
}
int VendorCmd80Read(DeviceRef* dev, void* data, uint32_t count) {
  return Send<k80Read>(dev, data, count);
}
// Takes no argument: the form sets byte 3 to 1, so the sector starts FF E5 81 01.
int VendorCmd81Send(DeviceRef* dev) { return Send<k81Send>(dev, nullptr, 0); }
int VendorCmd85Send(DeviceRef* dev, uint32_t d3, uint8_t b7) {
  return Send<k85Send>(dev, nullptr, 0, d3, b7);
}
int VendorCmd88Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, void* data,
                    uint32_t count) {
  return Send<k88Read>(dev, data, count, b3, b4, b5, b6);
}
int VendorCmd89Read(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                    uint8_t b10, uint8_t b11, uint32_t d12, void* data, uint32_t count) {
  return Send<k89Read>(dev, data, count, b3, b4, w5, w7, b9, b10, b11, d12);
}
int VendorCmd8AWrite(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint16_t w7, uint8_t b9,
                     uint8_t b10, uint8_t b11, uint32_t d12, uint8_t b16, void* data,
                     uint32_t count) {
  return Send<k8AWrite>(dev, data, count, b3, b4, w5, w7, b9, b10, b11, d12, b16);
}
int VendorCmd8BSend(DeviceRef* dev, uint8_t b3, uint8_t b4, uint16_t w5, uint8_t b7, uint8_t b8) {
  return Send<k8BSend>(dev, nullptr, 0, b3, b4, w5, b7, b8);
}
// b3 and d4 sit where VendorMemRead puts area and address; forms 8C and 8D differ from 86 and 87
// by subcode alone.
int VendorCmd8CRead(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count) {
  return Send<k8CRead>(dev, data, count, b3, d4);
}
int VendorCmd8DWrite(DeviceRef* dev, uint8_t b3, uint32_t d4, void* data, uint32_t count) {
  return Send<k8DWrite>(dev, data, count, b3, d4);
}
int VendorCmd8EReadOne(DeviceRef* dev, void* data) {
  const int result = Send<k8EReadOne>(dev, data, 0);
  if (result != kBuilderOk) return result;
  // data must be a real buffer of one sector, since its first byte is read here after success. It
  // holds the answer even when the result is kVendorAnswerUnmarked. Unlike in ReadVendorStatus,
  // the mark is also required in MODE_SAT.
  return static_cast<uint8_t*>(data)[0] == kMarkE5 ? kBuilderOk : kVendorAnswerUnmarked;
}

// ---- ATA log commands ----

namespace {

struct LogCommand {
  uint8_t protocolDma, protocolPio;  // byte 1: protocol << 1 | EXTEND
  // Bit 3 is the transfer direction, set in 0x0E for a read and clear in 0x06 for a write, and
  // must agree with direction below. The other bits say that the length is in the sector count
  // field, in blocks.
  uint8_t transfer;                  // byte 2
  uint8_t commandDma, commandPio;    // byte 14
  int direction;
};
// 0x15 is protocol 10 with EXTEND set, UDMA data-in, and 0x09 is protocol 4 with EXTEND set, PIO
// data-in. EXTEND is needed because the log commands are 48-bit commands.
constexpr LogCommand kReadLog{0x15, 0x09, 0x0E, 0x47, 0x2F, 1};   // UDMA / PIO data-in
constexpr LogCommand kWriteLog{0x17, 0x0B, 0x06, 0x57, 0x3F, 0};  // UDMA / PIO data-out

int SendLogCommand(const LogCommand& c, DeviceRef* dev, void* data, uint16_t count,
                   uint8_t logAddress, uint16_t page, bool dma) {
  // The remaining 13 bytes start as zero, so fields not set below, such as the features in bytes
  // 3-4, go out as zero.
  uint8_t cdb[16] = {0x85, dma ? c.protocolDma : c.protocolPio, c.transfer};
  PutBe16(cdb + 5, count);
  cdb[8] = logAddress;
  // The 16-bit page is split over two LBA bytes, the high byte in byte 9 and the low byte in byte
  // 10, beside the log address in byte 8. Page 0x0123 gives 01 and 23.
  cdb[9] = static_cast<uint8_t>(page >> 8);
  cdb[10] = static_cast<uint8_t>(page);
  cdb[13] = 0xE0;
  // Chosen by the same flag as the protocol in byte 1, since a DMA opcode under a PIO protocol, or
  // the reverse, would not match.
  cdb[14] = dma ? c.commandDma : c.commandPio;
  // The buffer length is the same count in bytes and must agree with bytes 5-6. A result other
  // than 1 becomes kBuilderFailed.
  return SendCdbDev(dev, c.direction, cdb, sizeof cdb, data, uint32_t{count} * kSector, 1) == 1
             ? kBuilderOk
             : kBuilderFailed;
}

}  // namespace

// dma picks opcode 0x47 over 0x2F. There is no fallback here: a caller that wants PIO after a
// failed DMA read must call again with dma false.
int ReadLogExtDev(DeviceRef* dev, void* data, uint16_t count, uint8_t logAddress, uint16_t page,
                  bool dma) {
  return SendLogCommand(kReadLog, dev, data, count, logAddress, page, dma);
}

// data must supply count * kSector bytes; dma picks opcode 0x57 over 0x3F.
int WriteLogExtDev(DeviceRef* dev, void* data, uint16_t count, uint8_t logAddress, uint16_t page,
                   bool dma) {
  return SendLogCommand(kWriteLog, dev, data, count, logAddress, page, dma);
}
