/*
 * Checks the vendor requests that travel as 512-byte sectors, byte for byte, against simulated
 * drives. A table pairs a builder call with the request sector and data phase it must cause, and
 * one test runs the table over every carrier; the others cover memory access, zero counts, answer
 * bytes, failures and the ATA log commands. Builders return 1 for success, 2 for a failed transfer
 * and 3 for an answer without its mark. Drives and journal keep their state during a test, so the
 * loops clear or overwrite what the next pass compares.
 */
#include "drivelib/vendor_command_sectors.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "drivelib/vendor_sector_transport.h"
#include "vendor_sector_fixture.h"

using sim::DataPhase;
using sim::JournalEntry;
using sim::RequestKind;

namespace {

// The parameter values every row passes, each with bytes of its own so that a value in the
// wrong place shows.
constexpr uint8_t b3 = 0x11, b4 = 0x22, b5 = 0x33, b6 = 0x44, b7 = 0x77, b8 = 0x88;
// b9 and b10 have the same values as b7 and b8. No row passes both pairs, so within a row the
// values still tell the positions apart.
constexpr uint8_t b9 = 0x77, b10 = 0x88, b11 = 0x99, b16 = 0xEE;
// The digits in these names are the sector byte where the value starts: w5 fills bytes 5 and 6,
// d12 bytes 12 to 15. Wider values go most significant byte first, so 0x3344 is expected as 33 44.
constexpr uint16_t w3 = 0x1234, w4 = 0x4455, w5 = 0x3344, w7 = 0x5566;
constexpr uint32_t d3 = 0x01020304, d4 = 0x0A0B0C0D, d7 = 0x05060708, d8 = 0x10203040;
constexpr uint32_t d12 = 0xAABBCCDD;
// Differs from the fixed counts 1, 8 and 32 that some requests use, so a builder that ignored the
// caller's count would show.
constexpr uint32_t n = 3;  // the caller's sector count

// How bytes 0-1 are written: 'E' FF E5 always; '4' FF 04 in MODE_SAT; 'N' zero in MODE_SAT.
enum HeaderKind : char { kE5 = 'E', kSat04 = '4', kNotSat = 'N' };

// In and Out move the caller's buffer. Probe and Own both read one sector that never reaches that
// buffer; after Own the builder hands out bytes taken from the sector.
enum class Phase { None, In, Out, Probe, Own };  // Own: one sector into the builder's buffer

// One request form: what the call must put on the wire, and the call itself. The header kind,
// subcode and params together give the request sector, which ExpectedSector builds for a given
// mode.
struct LayoutRow {
  const char* name;
  HeaderKind header;
  uint8_t subcode;
  std::string params;  // bytes 3 onward; zeros after them
  Phase data;
  uint32_t sectors;  // of the data phase
  std::function<int(DeviceRef*, uint8_t*)> call;
};

// Built once and shared, because the table's expected text, its call and the device information
// test must all use the same bytes.
const std::vector<uint8_t>& DeviceInfoBlock() {
  static const std::vector<uint8_t> block = PatternOf(kDeviceInfoBlockBytes, 0x90);
  return block;
}

// Every request form, written from the table of request forms.
std::vector<LayoutRow> LayoutRows() {
  // The lambdas copy this pointer and run after LayoutRows has returned. It points to static
  // storage so that it is still valid then; two bytes are enough for the status call, which has
  // two outputs.
  uint8_t* out = nullptr;  // the output bytes of the answer-reading builders are not looked at
  static uint8_t sink[2];
  out = sink;
  const std::string p4 = "11 0A 0B 0C 0D";                           // b3 d4
  const std::string p8 = "01 02 03 04 05 06 07 08";                  // d3 d7
  const std::string p12 = "11 22 00 00 00 00 00 00 00 AA BB CC DD";  // b3 b4 d12
  // Thirteen bytes, which fill sector bytes 3 to 15. Forms with one more value append it to this
  // text, where it lands at byte 16.
  const std::string p9 = "11 22 33 44 55 66 77 88 99 AA BB CC DD";   // b3 b4 w5 w7 b9 b10 b11 d12
  return {
      {"00 read", kE5, 0x00, p12, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd00Read(r, b3, b4, d12, d, n); }},
      {"00 status", kSat04, 0x00, "", Phase::Own, 1,
       [=](DeviceRef* r, uint8_t*) { return ReadVendorStatus(r, out, out + 1); }},
      {"00 status byte", kSat04, 0x00, "", Phase::Own, 1,
       [=](DeviceRef* r, uint8_t*) { return ReadVendorStatusByte(r, out); }},
      {"01 read", kE5, 0x01, p12, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd01Read(r, b3, b4, d12, d, n); }},
      {"01 send", kSat04, 0x01, "11", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd01Send(r, b3); }},
      {"02 probe", kSat04, 0x02, "11", Phase::Probe, 1,
       [](DeviceRef* r, uint8_t*) { return VendorCmd02Probe(r, b3); }},
      {"02 send", kE5, 0x02, "", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd02Send(r); }},
      {"03 send", kSat04, 0x03, "11", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd03Send(r, b3); }},
      {"03 read", kE5, 0x03, "01 02 03 04", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd03Read(r, d3, d, n); }},
      {"04 read", kE5, 0x04, "11 22 33 44 55 66 77 88 00 AA BB CC DD", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) {
         // This form has no value for byte 11, so its text has 00 between 88 and AA where p9 has
         // 99.
         return VendorCmd04Read(r, b3, b4, w5, w7, b9, b10, d12, d, n);
       }},
      {"05 read", kE5, 0x05, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd05Read(r, d, n); }},
      {"05 write", kE5, 0x05, p4, Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd05Write(r, b3, d4, d, n); }},
      {"06 read", kSat04, 0x06, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd06Read(r, d, n); }},
      {"06 read, E5 always", kE5, 0x06, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd06ReadE5(r, d, n); }},
      {"07 read", kSat04, 0x07, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd07Read(r, d, n); }},
      {"08 write", kSat04, 0x08, "11 22", Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd08Write(r, b3, b4, d, n); }},
      {"09 read", kSat04, 0x09, p9, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) {
         // Takes the same arguments as 0D and 89 below, so the three share p9 and differ only in
         // the subcode at byte 2.
         return VendorCmd09Read(r, b3, b4, w5, w7, b9, b10, b11, d12, d, n);
       }},
      {"0A probe", kNotSat, 0x0A, "11", Phase::Probe, 1,
       [](DeviceRef* r, uint8_t*) { return VendorCmd0AProbe(r, b3); }},
      {"0B read", kNotSat, 0x0B, p8, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd0BRead(r, d3, d7, d, n); }},
      {"0B read, E5 always", kE5, 0x0B, p8, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd0BReadE5(r, d3, d7, d, n); }},
      {"0C write", kNotSat, 0x0C, p8, Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd0CWrite(r, d3, d7, d, n); }},
      {"0D read", kSat04, 0x0D, p9, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) {
         // With its header kind the sector begins FF 04 0D 11 22 in MODE_SAT and FF E5 0D 11 22 in
         // the other modes.
         return VendorCmd0DRead(r, b3, b4, w5, w7, b9, b10, b11, d12, d, n);
       }},
      {"0E write", kSat04, 0x0E, "", Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd0EWrite(r, d, n); }},
      {"0F read byte", kE5, 0x0F, "", Phase::Own, 1,
       [=](DeviceRef* r, uint8_t*) { return VendorCmd0FReadByte(r, out); }},
      {"0F send", kE5, 0x0F, "", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd0FSend(r); }},
      {"10 read by length", kE5, 0x10, "11 22", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd10Read(r, b3, b4, d, n * 512 + 100); }},
      {"11 write 32", kE5, 0x11, "", Phase::Out, 32,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd11Write(r, d); }},
      {"21 read byte", kE5, 0x21, "11 44 55 44", Phase::Own, 1,
       [=](DeviceRef* r, uint8_t*) { return VendorCmd21ReadByte(r, b3, w4, b6, out); }},
      {"21 read", kE5, 0x21, "01 02 03 04", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd21Read(r, d3, d, n); }},
      {"22 read", kE5, 0x22, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd22Read(r, d, n); }},
      {"23 read", kE5, 0x23, p4, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd23Read(r, b3, d4, d, n); }},
      {"24 write", kE5, 0x24, p4, Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd24Write(r, b3, d4, d, n); }},
      {"25 write", kE5, 0x25, "00 0A 0B 0C 0D 10 20 30 40", Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd25Write(r, d4, d8, d, n); }},
      {"27 probe", kE5, 0x27, "11 22", Phase::Probe, 1,
       [](DeviceRef* r, uint8_t*) { return VendorCmd27Probe(r, b3, b4); }},
      {"28 read", kE5, 0x28, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd28Read(r, d, n); }},
      {"30 read 8", kE5, 0x30, "", Phase::In, 8,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd30Read(r, d); }},
      {"31 read", kE5, 0x31, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd31Read(r, d, n); }},
      {"31 send", kE5, 0x31, "11 22 33 44", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd31Send(r, b3, b4, w5); }},
      {"32 write", kE5, 0x32, "11", Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd32Write(r, b3, d, n); }},
      {"33 device information", kE5, 0x33, "11 " + HexOf(DeviceInfoBlock()), Phase::None, 0,
       [](DeviceRef* r, uint8_t*) {
         // The block travels inside the request sector, from byte 4 on, right behind b3. That is
         // why the row expects no data phase.
         return VC_SYS_SetDeviceInfo(r, DeviceInfoBlock().data(), b3);
       }},
      {"34 read", kE5, 0x34, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd34Read(r, d, n); }},
      {"34 read at", kE5, 0x34, "01 02 03 04", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd34ReadAt(r, d3, d, n); }},
      {"35 write", kE5, 0x35, p9 + " EE", Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) {
         // The last parameter, b16, follows d12 directly: p9 ends at byte 15 and the EE stands at
         // byte 16.
         return VendorCmd35Write(r, b3, b4, w5, w7, b9, b10, b11, d12, b16, d, n);
       }},
      {"36 read", kE5, 0x36, "11 22", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd36Read(r, b3, b4, d, n); }},
      {"36 read one", kNotSat, 0x36, "11 22", Phase::In, 1,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd36ReadOne(r, b3, b4, d); }},
      {"39 send", kSat04, 0x39, "11", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd39Send(r, b3); }},
      {"3A probe", kE5, 0x3A, "11 22", Phase::Probe, 1,
       [](DeviceRef* r, uint8_t*) { return VendorCmd3AProbe(r, b3, b4); }},
      {"3B read", kE5, 0x3B, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd3BRead(r, d, n); }},
      {"3D write 1", kE5, 0x3D, "", Phase::Out, 1,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd3DWrite(r, d); }},
      {"3E write 1", kE5, 0x3E, "00 00 00 0A", Phase::Out, 1,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd3EWrite(r, d); }},
      {"40 send", kE5, 0x40, "11 22 33 44", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd40Send(r, b3, b4, b5, b6); }},
      {"40 send bare", kE5, 0x40, "", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd40SendBare(r); }},
      {"41 write 32", kE5, 0x41, "", Phase::Out, 32,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd41Write(r, d); }},
      {"41 read 8", kE5, 0x41, "", Phase::In, 8,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd41Read(r, d); }},
      {"42 read one", kE5, 0x42, "", Phase::In, 1,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd42ReadOne(r, d); }},
      {"42 with the flag", kE5, 0x42, "", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd42Or43Send(r, true); }},
      {"43 without it", kE5, 0x43, "", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd42Or43Send(r, false); }},
      {"45 read", kE5, 0x45, "11", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd45Read(r, b3, d, n); }},
      {"46 read", kE5, 0x46, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd46Read(r, d, n); }},
      {"47 probe", kE5, 0x47, "11", Phase::Probe, 1,
       [](DeviceRef* r, uint8_t*) { return VendorCmd47Probe(r, b3); }},
      {"48 read", kE5, 0x48, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd48Read(r, d, n); }},
      {"4A read", kE5, 0x4A, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd4ARead(r, d, n); }},
      {"4B read", kE5, 0x4B, "11 22 33", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd4BRead(r, b3, b4, b5, d, n); }},
      {"4C read one", kE5, 0x4C, "11 22", Phase::In, 1,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd4CReadOne(r, b3, b4, d); }},
      {"4D read one", kE5, 0x4D, "", Phase::In, 1,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd4DReadOne(r, d); }},
      {"4E write", kE5, 0x4E, "12 34 33 44 05 06 07 08 99", Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd4EWrite(r, w3, w5, d7, b11, d, n); }},
      {"4F read one", kE5, 0x4F, "", Phase::In, 1,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd4FReadOne(r, d); }},
      {"50 probe", kE5, 0x50, "11 22 33 44", Phase::Probe, 1,
       [](DeviceRef* r, uint8_t*) { return VendorCmd50Probe(r, b3, b4, w5); }},
      {"50 read", kE5, 0x50, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd50Read(r, d, n); }},
      {"51 read", kE5, 0x51, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd51Read(r, d, n); }},
      {"52 authorization response", kE5, 0x52, "", Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return WriteAuthResponse(r, d, n); }},
      {"53 read", kE5, 0x53, "01 02 03 04", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd53Read(r, d3, d, n); }},
      {"80 read", kE5, 0x80, "", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd80Read(r, d, n); }},
      {"81 send", kE5, 0x81, "01", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd81Send(r); }},
      {"82 jump", kE5, 0x82, "", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VA_JumpToPRAM(r); }},
      {"83 run mode", kE5, 0x83, "11", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return SetRunMode(r, b3); }},
      {"84 register byte", kE5, 0x84, "01 02 03 04", Phase::Own, 1,
       [=](DeviceRef* r, uint8_t*) { return ReadVendorByte(r, d3, out); }},
      {"85 send", kE5, 0x85, "01 02 03 04 77", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd85Send(r, d3, b7); }},
      {"86 memory read", kE5, 0x86, p4, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorMemRead(r, b3, d4, d, n); }},
      {"87 memory write", kE5, 0x87, p4, Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorMemWrite(r, b3, d4, d, n); }},
      {"88 read", kSat04, 0x88, "11 22 33 44", Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd88Read(r, b3, b4, b5, b6, d, n); }},
      {"89 read", kSat04, 0x89, p9, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) {
         // A read like 09 and 0D: the three data sectors come back from address 0x89, the
         // request's byte 2.
         return VendorCmd89Read(r, b3, b4, w5, w7, b9, b10, b11, d12, d, n);
       }},
      {"8A write", kE5, 0x8A, p9 + " EE", Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) {
         // Laid out as 35 is, with b16 at byte 16. The caller's sectors follow the request to
         // address 0x8A.
         return VendorCmd8AWrite(r, b3, b4, w5, w7, b9, b10, b11, d12, b16, d, n);
       }},
      {"8B send", kSat04, 0x8B, "11 22 33 44 77 88", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return VendorCmd8BSend(r, b3, b4, w5, b7, b8); }},
      {"8C read", kE5, 0x8C, p4, Phase::In, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd8CRead(r, b3, d4, d, n); }},
      {"8D write", kE5, 0x8D, p4, Phase::Out, n,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd8DWrite(r, b3, d4, d, n); }},
      {"8E read one", kNotSat, 0x8E, "", Phase::In, 1,
       [](DeviceRef* r, uint8_t* d) { return VendorCmd8EReadOne(r, d); }},
      {"any subcode", kE5, 0x9C, "", Phase::None, 0,
       [](DeviceRef* r, uint8_t*) { return SendVendorSubcode(r, 0x9C); }},
  };
}

// The request sector a row must produce on a reference of `mode`.
std::vector<uint8_t> ExpectedSector(const LayoutRow& row, uint8_t mode) {
  // The default for every kind; only MODE_SAT departs from it, and only for two of the three
  // kinds.
  std::string header = "FF E5";
  if (mode == MODE_SAT && row.header == kSat04) header = "FF 04";
  std::vector<uint8_t> s = SectorOf(header);
  s[2] = row.subcode;
  // Has to follow the line that stores the subcode, since it clears that too. "0B read" thus
  // starts 00 00 00 01 02 in MODE_SAT and FF E5 0B 01 02 elsewhere.
  if (mode == MODE_SAT && row.header == kNotSat) s[0] = s[1] = s[2] = 0;
  std::vector<uint8_t> params = BytesOf(row.params);
  // The copy doesn't enlarge the sector, so a row's params must fit into the bytes after byte 3.
  std::copy(params.begin(), params.end(), s.begin() + 3);
  return s;
}

// The answer a drive gives a read of `subcode`, marked 0xE5 in its first byte.
std::vector<uint8_t> AnswerOf(uint8_t subcode, uint32_t sectors) {
  // The subcode seeds the pattern, so an answer meant for another request doesn't match.
  std::vector<uint8_t> a = PatternOf(size_t{sectors} * 512, subcode);
  // Builders such as VendorCmd8EReadOne accept an answer only with this mark. A row without a data
  // phase has no sectors, and its empty answer has no first byte to set.
  if (!a.empty()) a[0] = 0xE5;
  return a;
}

// For each carrier and row, the drive is given an answer, the builder is called, and then three
// things are compared: the order of transfers, the request sector the drive took, and the data on
// both sides.
TEST_F(VendorSectorTest, EveryRequestFormByteForByteOnEveryCarrier) {
  for (const CarrierCase& carrier : kEveryCarrier) {
    for (const LayoutRow& row : LayoutRows()) {
      SCOPED_TRACE(std::string(carrier.name) + ": " + row.name);
      machine->ClearJournal();
      sim::VendorSectorPersonality& drive = *drives[carrier.disk];
      // The drive lasts from row to row. Old requests would break the count of one below, and an
      // old answer could satisfy a read from the wrong address.
      drive.requests.clear();
      drive.answers.clear();
      // The data phase goes to the address of the request's byte 2 (0 for the requests that
      // leave bytes 0-2 zero on SAT).
      const std::vector<uint8_t> sector = ExpectedSector(row, carrier.mode);
      drive.answers[sector[2]] = AnswerOf(row.subcode, row.sectors);
      // 32 sectors is the largest data phase in the table. Smaller ones leave a tail that shows
      // whether anything was written past their end.
      const std::vector<uint8_t> before = PatternOf(32 * 512, 0x5A);
      std::vector<uint8_t> buffer = before;
      DeviceRef ref = MakeDeviceRef(handles[carrier.disk].Get(), MakePortType(carrier.mode));

      ASSERT_EQ(row.call(&ref, buffer.data()), 1);

      // What reached the drive: the request sector at 0xFF, then the data phase.
      std::vector<VendorPhase> phases{{0xFF, 0, 1}};
      // A phase is an address, a flag that is 1 for a read, and a sector count. "86 memory read"
      // gives 0xFF, 0, 1 and then 0x86, 1, 3; "05 write" ends with 0x05, 0, 3.
      if (row.data != Phase::None)
        phases.push_back({sector[2], row.data != Phase::Out, row.sectors});
      EXPECT_EQ(PhasesOf(ref), phases);
      // A fatal check, because the next line takes the first element.
      ASSERT_EQ(drive.requests.size(), 1u);
      const sim::VendorSectorRequest& taken = drive.requests[0];
      EXPECT_EQ(HexOf(std::vector<uint8_t>(taken.sector.begin(), taken.sector.end())),
                HexOf(sector));

      const size_t bytes = size_t{row.sectors} * 512;
      switch (row.data) {
        case Phase::In:
          EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + bytes),
                    AnswerOf(row.subcode, row.sectors));
          EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + bytes, buffer.end()),
                    std::vector<uint8_t>(before.begin() + bytes, before.end()))
              << "nothing past the sectors read";
          break;
        case Phase::Out: {
          std::vector<uint8_t> sent(before.begin(), before.begin() + bytes);
          // The 05 write sends the first twelve bytes of its request over the start of the data:
          // FF E5 05 11 0A 0B 0C 0D and four zeros. The replacement happens in what is sent only;
          // the caller's buffer must still equal its old contents.
          if (row.subcode == 0x05) std::copy_n(sector.begin(), 12, sent.begin());
          EXPECT_EQ(taken.dataOut, sent);
          EXPECT_EQ(buffer, before) << "the caller's data stays as it was";
          break;
        }
        // These forms get a buffer only because the row's call has that parameter; their lambdas
        // don't pass it on.
        case Phase::None:
        case Phase::Probe:
        case Phase::Own:
          EXPECT_EQ(buffer, before) << "the caller's buffer is not used";
          break;
      }
    }
  }
}

// ---- the edge cases, byte for byte ----

TEST_F(VendorSectorTest, MemoryReadOfFourSectors) {
  // Four sectors of 512 bytes, placed in the simulated drive at the address that the request will
  // name.
  const std::vector<uint8_t> memory = PatternOf(2048, 0x61);
  drives[0]->SetMemory(0, 0x00012345, memory);
  std::vector<uint8_t> data(2048);
  DeviceRef ref = Sata();
  ASSERT_EQ(VendorMemRead(&ref, 0, 0x00012345, data.data(), 4), 1);
  auto sent = machine->Journal(RequestKind::ScsiPassThrough);
  ASSERT_EQ(sent.size(), 2u);
  // The byte after the subcode is the 0 passed first, then the address 0x00012345 follows as 00 01
  // 23 45.
  EXPECT_EQ(HexOf(sent[0].dataOut), HexOf(SectorOf("FF E5 86 00 00 01 23 45")));
  // The second transfer carries the data in one piece: 4 * 512 = 2048 bytes.
  EXPECT_EQ(sent[1].dataTransferLength, 2048u);
  EXPECT_EQ(data, memory);
}

// Over NVMe the same two steps become two commands: 0xC1 sends the request sector and 0xC2 reads
// the data. The low byte of CDW14 is the address, 0xFF and then 0x86.
TEST_F(VendorSectorTest, MemoryReadOfSixteenSectorsOverNvme) {
  const std::vector<uint8_t> memory = PatternOf(8192, 0x19);
  for (const NvmeTransport& t : kSectorCarriers) {
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    drives[t.disk]->SetMemory(0, 0, memory);
    std::vector<uint8_t> data(8192);
    DeviceRef ref = Nvme(t);
    ASSERT_EQ(VendorMemRead(&ref, 0, 0, data.data(), 16), 1);
    auto sent = NvmeCommands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].nvmeOpcode, 0xC1);
    EXPECT_EQ(sent[0].cdw14, 0x001234FFu);
    EXPECT_EQ(sent[0].cdw15, 1u);
    // CDW10 counts dwords and CDW15 sectors: 512 / 4 = 128 for the one request sector, and 16 *
    // 512 / 4 = 2048 for the data.
    EXPECT_EQ(sent[0].cdw10, 128u);
    EXPECT_EQ(sent[1].nvmeOpcode, 0xC2);
    EXPECT_EQ(sent[1].cdw14, 0x00123486u);
    EXPECT_EQ(sent[1].cdw15, 16u);
    EXPECT_EQ(sent[1].cdw10, 2048u);
    EXPECT_EQ(data, memory);
  }
}

TEST_F(VendorSectorTest, MemoryWrittenIsReadBackOnEveryCarrier) {
  for (const CarrierCase& c : kEveryCarrier) {
    SCOPED_TRACE(c.name);
    // The seed depends on the disk, so bytes from another disk's drive would not match.
    const std::vector<uint8_t> image = PatternOf(8 * 512, static_cast<uint8_t>(c.disk * 17));
    DeviceRef ref = MakeDeviceRef(handles[c.disk].Get(), MakePortType(c.mode));
    // The builder takes a pointer to writable data, so it gets a copy and the original stays as
    // the reference.
    std::vector<uint8_t> copy = image;
    ASSERT_EQ(VendorMemWrite(&ref, 1, 0x8000, copy.data(), 8), 1);
    // The drive's memory is examined directly before the read. Otherwise a write and a read that
    // used the same wrong address would agree with each other.
    EXPECT_EQ(drives[c.disk]->Memory(1, 0x8000, 8 * 512), image);
    std::vector<uint8_t> back(8 * 512);
    ASSERT_EQ(VendorMemRead(&ref, 1, 0x8000, back.data(), 8), 1);
    EXPECT_EQ(back, image);
  }
}

TEST_F(VendorSectorTest, DeviceInformationHasNoDataPhase) {
  const std::vector<uint8_t>& block = DeviceInfoBlock();
  for (const CarrierCase& c : kEveryCarrier) {
    SCOPED_TRACE(c.name);
    machine->ClearJournal();
    // The drive goes on collecting requests from pass to pass; without this the count of one below
    // would fail on a disk that is used twice.
    drives[c.disk]->requests.clear();
    DeviceRef ref = MakeDeviceRef(handles[c.disk].Get(), MakePortType(c.mode));
    // The last argument, here 0, becomes byte 3, which is the 00 between the subcode and the block
    // in the expected sector.
    ASSERT_EQ(VC_SYS_SetDeviceInfo(&ref, block.data(), 0), 1);
    EXPECT_EQ(PhasesOf(ref), (std::vector<VendorPhase>{{0xFF, 0, 1}}));
    ASSERT_EQ(drives[c.disk]->requests.size(), 1u);
    const auto& s = drives[c.disk]->requests[0].sector;
    EXPECT_EQ(HexOf(std::vector<uint8_t>(s.begin(), s.end())),
              HexOf(SectorOf("FF E5 33 00 " + HexOf(block))));
    // The drive has also taken the block out of the request and stored it, so its position is
    // right for the receiver too.
    EXPECT_EQ(
        std::vector<uint8_t>(drives[c.disk]->deviceInfo.begin(), drives[c.disk]->deviceInfo.end()),
        block);
  }
}

// A count of zero is a success, not an error: the request sector goes out, no data phase follows,
// and the result is 1. The row with 511 bytes shows that a length is cut to whole sectors, as the
// table's 3 * 512 + 100 bytes give 3.
TEST_F(VendorSectorTest, CountZeroSendsOnlyTheRequestSector) {
  struct Row {
    const char* name;
    std::function<int(DeviceRef*, uint8_t*)> call;
  } rows[] = {
      {"memory read", [](DeviceRef* r, uint8_t* d) { return VendorMemRead(r, 0, 0, d, 0); }},
      {"memory write", [](DeviceRef* r, uint8_t* d) { return VendorMemWrite(r, 0, 0, d, 0); }},
      {"length below one sector",
       [](DeviceRef* r, uint8_t* d) { return VendorCmd10Read(r, 1, 2, d, 511); }},
  };
  for (const CarrierCase& c : kEveryCarrier) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(c.name) + ": " + row.name);
      machine->ClearJournal();
      // A full sector of known bytes, though nothing should arrive, so that a stray read is
      // noticed.
      std::vector<uint8_t> data(512, 0x3C);
      DeviceRef ref = MakeDeviceRef(handles[c.disk].Get(), MakePortType(c.mode));
      EXPECT_EQ(row.call(&ref, data.data()), 1);
      EXPECT_EQ(PhasesOf(ref), (std::vector<VendorPhase>{{0xFF, 0, 1}}));
      EXPECT_EQ(data, std::vector<uint8_t>(512, 0x3C));
    }
  }
}

// ---- answers the builders read for themselves ----

TEST_F(VendorSectorTest, AnswerBytesAndMarks) {
  // A result of 3 means that the transfer worked but byte 0 wasn't 0xE5, and the outputs are then
  // left alone. The status call needs the mark only outside MODE_SAT: there 07 08 09 simply gives
  // 07, while in MODE_ATA E5 08 09 gives 08 and 09.
  struct Row {
    const char* name;
    uint8_t mode;
    uint8_t address;     // where the drive sees the data phase
    std::string answer;  // the drive's answer, leading bytes
    std::function<int(DeviceRef*, uint8_t*, uint8_t*)> call;
    int result;
    uint8_t first, second;  // the outputs afterwards (0xCC: left alone)
  } rows[] = {
      {"status on SAT: byte 0", MODE_SAT, 0x00, "07 08 09",
       [](DeviceRef* r, uint8_t* a, uint8_t* b) { return ReadVendorStatus(r, a, b); }, 1, 0x07,
       0xCC},
      {"status elsewhere: bytes 1 and 2 behind the mark", MODE_ATA, 0x00, "E5 08 09",
       [](DeviceRef* r, uint8_t* a, uint8_t* b) { return ReadVendorStatus(r, a, b); }, 1, 0x08,
       0x09},
      {"status without the mark", MODE_ATA, 0x00, "E4 08 09",
       [](DeviceRef* r, uint8_t* a, uint8_t* b) { return ReadVendorStatus(r, a, b); }, 3, 0xCC,
       0xCC},
      {"status byte", MODE_ATA, 0x00, "E5 08 09",
       [](DeviceRef* r, uint8_t* a, uint8_t*) { return ReadVendorStatusByte(r, a); }, 1, 0x08,
       0xCC},
      {"register byte", MODE_SAT, 0x84, "5D 01",
       [](DeviceRef* r, uint8_t* a, uint8_t*) { return ReadVendorByte(r, 0xF0000005, a); }, 1, 0x5D,
       0xCC},
      {"0F: byte 0", MODE_SAT, 0x0F, "42 43",
       [](DeviceRef* r, uint8_t* a, uint8_t*) { return VendorCmd0FReadByte(r, a); }, 1, 0x42, 0xCC},
      {"21: byte 1 when byte 0 is 1", MODE_SAT, 0x21, "01 6B",
       [](DeviceRef* r, uint8_t* a, uint8_t*) { return VendorCmd21ReadByte(r, 1, 2, 3, a); }, 1,
       0x6B, 0xCC},
      {"21: 0xFF otherwise", MODE_SAT, 0x21, "02 6B",
       [](DeviceRef* r, uint8_t* a, uint8_t*) { return VendorCmd21ReadByte(r, 1, 2, 3, a); }, 1,
       0xFF, 0xCC},
      {"8E marked", MODE_ATA, 0x8E, "E5 01",
       [](DeviceRef* r, uint8_t* a, uint8_t*) {
         // The builder delivers a whole sector, so the lambda needs one of its own and passes on
         // byte 1, which stands behind the mark.
         uint8_t s[512];
         int result = VendorCmd8EReadOne(r, s);
         *a = s[1];
         return result;
       },
       1, 0x01, 0xCC},
      // On SAT the request's bytes 0-2 stay zero: its data phase goes to 0x00.
      {"8E unmarked, on SAT too", MODE_SAT, 0x00, "00 01",
       [](DeviceRef* r, uint8_t*, uint8_t*) {
         // Only the result matters here. The outputs aren't touched, which is why the row expects
         // 0xCC in both.
         uint8_t s[512];
         return VendorCmd8EReadOne(r, s);
       },
       3, 0xCC, 0xCC},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drives[0]->answers.clear();
    // Only the leading bytes are given, and they are stored under the address of the data phase,
    // such as 0x84 for the register byte.
    drives[0]->answers[row.address] = BytesOf(row.answer);
    // 0xCC isn't among the answer bytes used above, so it reveals whether an output was written.
    uint8_t first = 0xCC, second = 0xCC;
    DeviceRef ref = Sata(row.mode);
    EXPECT_EQ(row.call(&ref, &first, &second), row.result);
    EXPECT_EQ(first, row.first);
    EXPECT_EQ(second, row.second);
  }
}

// No answers are stored here: the drive builds them from its status and registers, which checks
// that builder and simulated drive agree on the format in both modes.
TEST_F(VendorSectorTest, StatusAndRegisterFromTheDrivesOwnState) {
  drives[0]->status = {0x31, 0x32};
  drives[0]->registers[0xF0000005] = 0x20;
  for (uint8_t mode : {uint8_t{MODE_SAT}, uint8_t{MODE_ATA}}) {
    SCOPED_TRACE(int(mode));
    DeviceRef ref = Sata(mode);
    uint8_t first = 0, second = 0, reg = 0;
    EXPECT_EQ(ReadVendorStatus(&ref, &first, &second), 1);
    EXPECT_EQ(first, 0x31);
    // In MODE_SAT the status call writes its first output only, so the second would still hold the
    // 0 it started with.
    if (mode != MODE_SAT) {
      EXPECT_EQ(second, 0x32);
    }
    EXPECT_EQ(ReadVendorByte(&ref, 0xF0000005, &reg), 1);
    EXPECT_EQ(reg, 0x20);
  }
}

TEST_F(VendorSectorTest, FailureGivesTwoAndWritesNoOutput) {
  // The two rows fail at different steps: with 0xFF refused the request never arrives, with 0x84
  // the request is accepted and the read after it fails. The caller sees 2 for both.
  struct Row {
    const char* name;
    uint8_t refused;  // the address the drive refuses
  } rows[] = {{"request sector", 0xFF}, {"data phase", 0x84}};
  for (const CarrierCase& c : kEveryCarrier) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(c.name) + ": " + row.name);
      // Neither 0xCC nor 0, so a value that leaked into the output despite the failure would be
      // recognised.
      drives[c.disk]->registers[0x10] = 0x77;
      // Intel RST does not look at the completion's status: there the driver refuses.
      machine->ClearFaults();
      if (c.mode == MODE_RST)
        FailNext(row.refused == 0xFF ? 0xC1 : 0xC2, 0, 100);
      else
        drives[c.disk]->refusedAddress = row.refused;
      DeviceRef ref = MakeDeviceRef(handles[c.disk].Get(), MakePortType(c.mode));
      uint8_t value = 0xCC;
      // The output keeps its old value after a failure, so callers must look at the result before
      // they use it.
      EXPECT_EQ(ReadVendorByte(&ref, 0x10, &value), 2);
      EXPECT_EQ(value, 0xCC);
      // The refusal stays with the drive until it is lifted, and would otherwise reach into a
      // later pass on the same disk.
      drives[c.disk]->refusedAddress.reset();
    }
  }
  // Faults are cleared at the start of a pass, so those set by the last one would still be pending
  // here.
  machine->ClearFaults();
}

// One call has a data phase and the other has none. Both return 2 with an empty journal, so the
// refusal comes before anything is sent, not from a failed transfer.
TEST_F(VendorSectorTest, BridgesWithoutTheCarrierFailAndSendNothing) {
  for (const NvmeTransport& t : kNoCarrier) {
    SCOPED_TRACE(t.name);
    machine->ClearJournal();
    DeviceRef ref = Nvme(t);
    std::vector<uint8_t> data(512);
    EXPECT_EQ(VendorMemRead(&ref, 0, 0, data.data(), 1), 2);
    EXPECT_EQ(VA_JumpToPRAM(&ref), 2);
    EXPECT_TRUE(machine->Journal().empty());
  }
}

// ---- ATA log commands ----

TEST_F(VendorSectorTest, LogCommandsAreSixteenByteCdbs) {
  // A log of 0x1236 pages: page 0x1234 lies past 16 bits of bytes and needs both page bytes.
  constexpr uint16_t kPage = 0x1234;
  // The byte offset of the page, 4660 * 512 = 2385920. The log is two pages longer than that, just
  // enough for the two pages that each row transfers.
  constexpr size_t kAt = size_t{kPage} * 512;
  const std::vector<uint8_t> log = PatternOf(size_t{kPage + 2} * 512, 0x27);
  // In the CDB texts, bytes 5 and 6 are the count 00 02, byte 8 the log address 30, bytes 9 and 10
  // the page 12 34, and byte 14 the ATA command. Direction and DMA change bytes 1, 2 and 14 only.
  struct Row {
    const char* name;
    bool write, dma;
    std::string cdb;
  } rows[] = {
      {"read, DMA", false, true, "85 15 0E 00 00 00 02 00 30 12 34 00 00 E0 47 00"},
      {"read, PIO", false, false, "85 09 0E 00 00 00 02 00 30 12 34 00 00 E0 2F 00"},
      {"write, DMA", true, true, "85 17 06 00 00 00 02 00 30 12 34 00 00 E0 57 00"},
      {"write, PIO", true, false, "85 0B 06 00 00 00 02 00 30 12 34 00 00 E0 3F 00"},
  };
  for (uint8_t mode : {uint8_t{MODE_SAT}, uint8_t{MODE_ATA}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode == MODE_SAT ? "SAT: " : "native: ") + row.name);
      machine->ClearJournal();
      // Restored for each row, because the write rows change two pages of it.
      sata->logs[0x30] = log;
      std::vector<uint8_t> data = PatternOf(1024, 0x12);
      // A separate copy to compare with, as the call gets a pointer through which it could change
      // data.
      const std::vector<uint8_t> mine = data;
      DeviceRef ref = Sata(mode);
      const int result = row.write ? WriteLogExtDev(&ref, data.data(), 2, 0x30, kPage, row.dma)
                                   : ReadLogExtDev(&ref, data.data(), 2, 0x30, kPage, row.dma);
      EXPECT_EQ(result, 1);
      const std::vector<uint8_t>& held = sata->logs[0x30];
      if (row.write)
        EXPECT_EQ(std::vector<uint8_t>(held.begin() + kAt, held.begin() + kAt + 1024), mine);
      else
        EXPECT_EQ(data, std::vector<uint8_t>(log.begin() + kAt, log.begin() + kAt + 1024));
      if (mode == MODE_SAT) {
        auto sent = machine->Journal(RequestKind::ScsiPassThrough);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(HexOf(sent[0].cdb), row.cdb);
        // The direction flag is 1 for data coming from the drive; the length is 2 pages of 512
        // bytes.
        EXPECT_EQ(sent[0].dataIn, row.write ? 0 : 1);
        EXPECT_EQ(sent[0].dataTransferLength, 1024u);
      } else {
        // Natively: 48-bit task files, count 2, page 0x1234 in LBA 39:32 and 15:8.
        auto sent = machine->Journal(RequestKind::AtaPassThrough);
        ASSERT_EQ(sent.size(), 1u);
        // The command is taken from the same row's CDB text, so both modes are held to the same
        // ATA command.
        const uint8_t command = BytesOf(row.cdb)[14];
        // In the Windows flags, 0x0B is ready required, data in and 48-bit, 0x0D the same with
        // data out, and 0x10 adds DMA. A DMA read therefore gives 0x1B and a PIO write 0x0D.
        EXPECT_EQ(sent[0].ataFlags, (row.dma ? 0x10 : 0) | (row.write ? 0x0D : 0x0B));
        // A 48-bit command splits the page over two task files: the low byte 0x34 goes into the
        // current one and the high byte 0x12 into the same position of the previous one, checked
        // next.
        EXPECT_EQ(sent[0].currentTaskFile,
                  (std::array<uint8_t, 8>{0, 2, 0x30, 0x34, 0, 0xE0, command, 0}));
        EXPECT_EQ(sent[0].previousTaskFile,
                  (std::array<uint8_t, 8>{0, 0, 0, 0x12, 0, 0xE0, command, 0}));
      }
    }
  }
  // A log the drive does not hold: the failure is 2, after SendCdbDev's four attempts.
  machine->ClearJournal();
  std::vector<uint8_t> data(512);
  DeviceRef ref = Sata();
  EXPECT_EQ(ReadLogExtDev(&ref, data.data(), 1, 0x31, 0, false), 2);
  EXPECT_EQ(machine->Journal(RequestKind::ScsiPassThrough).size(), 4u);
}

}  // namespace
