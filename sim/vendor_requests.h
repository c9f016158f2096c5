// The maker's vendor personality of a SATA drive, on the vendor opcodes 0xFD (host to drive)
// and 0xFC (drive to host), 48-bit registers:
//  - the request exchange (LBA 47:32 = 0x0050, features 0xD0, the tag in LBA 31:0): a write of
//    the header sector (subcode in byte 0) and the request's data, then a read with the same
//    tag of the answer's data sectors and a status sector; one request pending at a time;
//  - the information sector (code 0x00A1, or features 0xA1 on LBA 0) with TEA-enciphered
//    ranges, and the authorization response (code 0x00A5, or features 0xA5) that sets byte 144;
//  - the direct vendor reads and writes, selected by a code in LBA 47:32.
// Written from the drive's side: it decodes the registers and sectors itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/sata_drive.h"

namespace sim {

// One exchange as the drive took it.
struct VendorExchange {
  uint32_t tag = 0;
  uint8_t subcode = 0;
  std::array<uint8_t, 512> header{};
  std::vector<uint8_t> data;  // the sectors behind the header sector
  uint16_t writeSectors = 0;
  uint16_t readSectors = 0;     // 0 until the answer was read
  std::vector<uint8_t> answer;  // the data sectors answered (status sector not included)
};

// One piece of code the host sent with subcode 0x20.
struct CodePiece {
  uint32_t value = 0;  // header bytes 4-7
  uint8_t first = 0;   // header byte 1
  uint8_t second = 0;  // header byte 2
  uint32_t bytes = 0;
};

// One authorization response the drive received.
struct AuthorizationResponse {
  bool devForm = false;  // features 0xA5 rather than code 0x00A5
  uint32_t lba = 0;      // LBA 31:0 as sent
  std::vector<uint8_t> sector;
  bool accepted = false;
};

class VendorPersonality {
 public:
  // Status sector: "VSTS", the tag (LE), the subcode, a result byte (0 done, 1 unknown).
  static constexpr uint8_t kStatusDone = 0;
  static constexpr uint8_t kStatusUnknownSubcode = 1;

  // --- request exchange ---
  std::vector<VendorExchange> exchanges;
  // The data a drive-to-host subcode answers with (zero-padded or cut to the sectors read).
  std::map<uint8_t, std::vector<uint8_t>> answers;
  std::vector<uint8_t> codeImage;  // the pieces of subcode 0x20, appended in order
  std::vector<CodePiece> codePieces;

  // --- information sector and authorization ---
  std::array<uint8_t, 512> info{};  // as the drive holds it, plain; bytes 128-143 its key
  // The ranges [from, to) the drive sends enciphered under bytes 128-143 (code 0x00A1).
  std::vector<std::pair<uint32_t, uint32_t>> cipheredRanges;
  std::array<uint8_t, 16> devInfoKey{};  // bytes 0-63 of the features-0xA1 form
  std::array<uint8_t, 16> modelKey{};    // the key the drive checks responses with
  bool acceptsResponses = true;          // false: a right response does not authorize
  bool authorized = false;
  std::vector<AuthorizationResponse> responses;

  // --- direct commands ---
  std::map<uint16_t, std::vector<uint8_t>> directReads;       // by LBA 47:32 code
  std::vector<uint8_t> firmwareRevision;                      // written with code 0x00C3
  std::vector<std::pair<uint16_t, uint32_t>> directCommands;  // code, LBA 31:0 in order

  // The drive's firmware behind the personality: it sees every vendor opcode first and either
  // answers it itself (a result) or leaves it to the personality (nullopt).
  std::function<std::optional<AtaResult>(const AtaCommand&)> firmware;

  // Runs a vendor opcode (0xFC or 0xFD) the drive has accepted as to phase and length.
  AtaResult Execute(const AtaCommand& c);

  // The information sector as the drive sends it with code 0x00A1.
  std::array<uint8_t, 512> InfoAsSent() const;

 private:
  AtaResult ExchangeWrite(const AtaCommand& c, uint32_t tag);
  AtaResult ExchangeRead(const AtaCommand& c, uint32_t tag);
  AtaResult Response(const AtaCommand& c, bool devForm);
  AtaResult DirectRead(const AtaCommand& c, uint16_t code);
  std::optional<size_t> pending_;  // index of the exchange waiting for its read
};

}  // namespace sim
