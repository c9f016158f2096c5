// What the bridge tests read back from the journal: each SCSI request a bridge transport sent,
// as its CDB in hexadecimal, its data direction and its length.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace bridge_test {

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[x >> 4];
    s += kDigits[x & 0x0F];
  }
  return s;
}

struct Phase {
  std::string cdb;
  uint8_t dataIn;  // 0 to the device, 1 from it, 2 unspecified
  uint32_t length;
  bool operator==(const Phase&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Phase& p) {
  return os << "{" << p.cdb << " | in " << int(p.dataIn) << " | " << p.length << "}";
}

// Journal entries as phases.
inline std::vector<Phase> PhasesOf(const std::vector<sim::JournalEntry>& entries) {
  std::vector<Phase> out;
  for (const sim::JournalEntry& e : entries)
    out.push_back({Hex(e.cdb), e.dataIn, e.dataTransferLength});
  return out;
}

}  // namespace bridge_test
