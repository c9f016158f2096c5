/*
 * Answers coded vendor commands, choosing the path by feature value, direction and a code in the
 * high LBA bits. An exchange takes two commands: a write stores the request as pending, then a
 * read with the same tag collects the answer and a closing status sector. Other codes are single
 * commands that read stored sectors, store a revision or submit an authorization response. A right
 * response sets the authorized flag, which later information sectors show.
 */
#include "sim/vendor_requests.h"

#include <algorithm>
#include <cstring>

#include "sim/byte_order.h"
#include "sim/drive_commands.h"
#include "sim/tea.h"

namespace sim {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kHostToDrive = 0xFD;
constexpr uint16_t kExchange = 0x0050;
constexpr uint16_t kInfo = 0x00A1;
constexpr uint16_t kResponse = 0x00A5;
constexpr uint16_t kRevision = 0x00C3;
constexpr uint16_t kCodeFeatures = 0xD0;  // every coded vendor command
constexpr uint16_t kDevInfoFeatures = 0xA1;
constexpr uint16_t kDevResponseFeatures = 0xA5;
constexpr uint32_t kAuthorizedByte = 144;
constexpr uint32_t kKeyAt = 128;
constexpr uint8_t kRevisionCountMask = 0x7F;  // the firmware keeps the count in 7 bits

// The subcodes whose request carries data to the drive; all others answer with data.
constexpr uint8_t kHostToDriveSubcodes[] = {0x02, 0x04, 0x06, 0x16, 0x18, 0x20};
constexpr uint8_t kDriveToHostSubcodes[] = {0x01, 0x03, 0x05, 0x07, 0x0C, 0x0D, 0x0E,
                                            0x0F, 0x14, 0x15, 0x17, 0x21, 0x22, 0x23};
constexpr uint8_t kWriteCode = 0x20;

template <size_t N>
bool In(const uint8_t (&set)[N], uint8_t v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

AtaResult Abort() { return DriveCommands::Fail(kErrorAbort); }

// Fits the answer to the length asked for: 512 bytes read as 1024 get a zero second half, and a
// longer answer is cut.
AtaResult DataIn(std::vector<uint8_t> bytes, uint32_t length) {
  AtaResult r;
  bytes.resize(length, 0);
  r.dataIn = std::move(bytes);
  return r;
}

}  // namespace

std::array<uint8_t, 512> VendorPersonality::InfoAsSent() const {
  std::array<uint8_t, 512> s = info;
  s[kAuthorizedByte] = authorized ? 1 : 0;
  // The key comes from the plain info, not the copy, so a range covering the key bytes does not
  // change the key for later ranges. Ranges are half-open: 0 to 64 enciphers 64 bytes.
  for (const auto& [from, to] : cipheredRanges)
    TeaEncipher(s.data() + from, to - from, info.data() + kKeyAt);
  return s;
}

AtaResult VendorPersonality::Execute(const AtaCommand& c) {
  if (firmware) {
    if (std::optional<AtaResult> r = firmware(c)) return *r;
  }
  // LBA 0x005012345678 splits into code 0x0050 and low part 0x12345678.
  const uint16_t code = static_cast<uint16_t>((c.lba >> 32) & 0xFFFF);
  const uint32_t low = static_cast<uint32_t>(c.lba);
  const bool write = c.command == kHostToDrive;
  if (c.features == kDevInfoFeatures && !write && code == 0) {
    // The information sector of the families served by vendor command sectors.
    if (c.count != 1) return Abort();
    std::array<uint8_t, 512> s = info;
    s[kAuthorizedByte] = authorized ? 1 : 0;
    // Enciphers the first 64 bytes alone, so the authorized byte at 144 goes out plain here.
    TeaEncipher(s.data(), 64, devInfoKey.data());
    return DataIn(std::vector<uint8_t>(s.begin(), s.end()), c.dataInLength);
  }
  if (c.features == kDevResponseFeatures && write && code == 0) return Response(c, true);
  if (c.features != kCodeFeatures) return Abort();
  // Exchanges leave before the next line, so directCommands does not record them.
  if (code == kExchange) return write ? ExchangeWrite(c, low) : ExchangeRead(c, low);
  directCommands.emplace_back(code, low);
  if (write && code == kResponse) return Response(c, false);
  if (write && code == kRevision) {
    // A count of 0x85 keeps 5 sectors, 2560 bytes, and 0x80 keeps none; the minimum stops the copy
    // at the end of the data sent.
    const size_t kept = static_cast<size_t>(c.count & kRevisionCountMask) * kSector;
    firmwareRevision.assign(c.dataOut.begin(), c.dataOut.begin() + static_cast<ptrdiff_t>(std::min(
                                                                       kept, c.dataOut.size())));
    return AtaResult{};
  }
  if (write) return AtaResult{};  // other coded writes are taken and kept nowhere
  return DirectRead(c, code);
}

AtaResult VendorPersonality::DirectRead(const AtaCommand& c, uint16_t code) {
  if (code == kInfo) {
    std::array<uint8_t, 512> s = InfoAsSent();
    return DataIn(std::vector<uint8_t>(s.begin(), s.end()), c.dataInLength);
  }
  // A code with no stored answer reads as zeros instead of aborting.
  auto it = directReads.find(code);
  return DataIn(it == directReads.end() ? std::vector<uint8_t>{} : it->second, c.dataInLength);
}

AtaResult VendorPersonality::ExchangeWrite(const AtaCommand& c, uint32_t tag) {
  if (c.count == 0) return Abort();
  VendorExchange x;
  x.tag = tag;
  // Needs at least one sector in dataOut; what follows the header becomes the data, 1024 bytes for
  // a three-sector write.
  std::copy_n(c.dataOut.begin(), kSector, x.header.begin());
  x.subcode = x.header[0];
  x.writeSectors = c.count;
  x.data.assign(c.dataOut.begin() + kSector, c.dataOut.end());
  // A request that answers with data is the header sector alone.
  if (In(kDriveToHostSubcodes, x.subcode) && c.count != 1) return Abort();
  // Stored after the checks, so an aborted write leaves an earlier pending request in place.
  exchanges.push_back(std::move(x));
  pending_ = exchanges.size() - 1;  // a new request replaces one never read
  return AtaResult{};
}

AtaResult VendorPersonality::ExchangeRead(const AtaCommand& c, uint32_t tag) {
  // A wrong tag or a zero count keeps the request pending, so the host can still read it.
  if (!pending_ || exchanges[*pending_].tag != tag || c.count == 0) return Abort();
  VendorExchange& x = exchanges[*pending_];
  const bool known = In(kHostToDriveSubcodes, x.subcode) || In(kDriveToHostSubcodes, x.subcode);
  const bool answersData = In(kDriveToHostSubcodes, x.subcode);
  // A request that took data is answered by the status sector alone.
  if (!answersData && c.count != 1) return Abort();
  pending_.reset();
  x.readSectors = c.count;
  // Code is added when the host reads the status, not at the write, so a request replaced before
  // that does not reach codeImage.
  if (x.subcode == kWriteCode) {
    CodePiece p{GetLe32(&x.header[4]), x.header[1], x.header[2],
                static_cast<uint32_t>(x.data.size())};
    codePieces.push_back(p);
    codeImage.insert(codeImage.end(), x.data.begin(), x.data.end());
  }
  // One sector of the count is the status: a count of 3 gives 1024 data bytes and 512 of status.
  const uint32_t dataBytes = (c.count - 1u) * kSector;
  if (answersData) {
    auto it = answers.find(x.subcode);
    x.answer = it == answers.end() ? std::vector<uint8_t>{} : it->second;
    x.answer.resize(dataBytes, 0);
  }
  std::vector<uint8_t> out = x.answer;
  std::vector<uint8_t> status(kSector, 0);
  std::memcpy(status.data(), "VSTS", 4);
  PutLe32(&status[4], tag);
  status[8] = x.subcode;
  // An unknown subcode still completes with a status sector; this byte tells the host.
  status[9] = known ? kStatusDone : kStatusUnknownSubcode;
  out.insert(out.end(), status.begin(), status.end());
  return DataIn(std::move(out), c.dataInLength);
}

AtaResult VendorPersonality::Response(const AtaCommand& c, bool devForm) {
  if (c.count != 1) return Abort();
  AuthorizationResponse r;
  r.devForm = devForm;
  r.lba = static_cast<uint32_t>(c.lba);
  r.sector = c.dataOut;
  // The right response: the challenge (bytes 128-143) enciphered under the model's key, the
  // rest of the sector zero.
  std::array<uint8_t, 512> expected{};
  std::copy_n(info.begin() + kKeyAt, 16, expected.begin());
  TeaEncipher(expected.data(), 16, modelKey.data());
  // Compares the full 512 bytes, which dataOut must hold. With acceptsResponses off even the right
  // sector is turned down.
  r.accepted = acceptsResponses && std::equal(expected.begin(), expected.end(), c.dataOut.begin());
  if (r.accepted) authorized = true;
  responses.push_back(std::move(r));
  // A rejected response ends without an error too, and leaves an earlier authorization set; the
  // host can see the state in byte 144 of the information sector.
  return AtaResult{};
}

}  // namespace sim
