/*
 * Builds SCSI sense data as byte vectors, in fixed or descriptor format as the caller's flag
 * selects. Both public functions start from the same two private builders, which lay down key and
 * codes; the ATA variant then adds the register values. The descriptor form carries the full count
 * and 48-bit LBA, while the fixed form keeps their low bytes and flags what it had to drop.
 */
#include "sim/sense_data.h"

namespace sim {
namespace {

constexpr size_t kFixedLength = 18;
constexpr size_t kDescriptorHeader = 8;
constexpr uint8_t kAtaStatusReturnCode = 0x09;
constexpr uint8_t kAtaStatusReturnLength = 0x0C;

std::vector<uint8_t> Fixed(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(kFixedLength, 0);
  s[0] = 0x70;
  s[2] = key & 0x0F;
  // Counts the bytes that follow byte 7: 18 - 8 = 10.
  s[7] = static_cast<uint8_t>(kFixedLength - 8);
  s[12] = asc;
  s[13] = ascq;
  return s;
}

std::vector<uint8_t> Descriptor(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(kDescriptorHeader, 0);
  s[0] = 0x72;
  s[1] = key & 0x0F;
  s[2] = asc;
  s[3] = ascq;
  return s;
}

uint8_t LbaByte(uint64_t lba, int bit) { return static_cast<uint8_t>(lba >> bit); }

}  // namespace

std::vector<uint8_t> MakeSense(bool descriptor, uint8_t key, uint8_t asc, uint8_t ascq) {
  return descriptor ? Descriptor(key, asc, ascq) : Fixed(key, asc, ascq);
}

std::vector<uint8_t> MakeAtaSense(bool descriptor, uint8_t key, uint8_t asc, uint8_t ascq,
                                  const AtaRegisters& r) {
  if (descriptor) {
    std::vector<uint8_t> s = Descriptor(key, asc, ascq);
    // The LBA bytes alternate between high and low halves, as in the 48-bit ATA registers: LBA
    // 0x060504030201 is stored as 04 01 05 02 06 03.
    const uint8_t d[] = {kAtaStatusReturnCode,
                         kAtaStatusReturnLength,
                         static_cast<uint8_t>(r.extend ? 1 : 0),
                         r.error,
                         static_cast<uint8_t>(r.count >> 8),
                         static_cast<uint8_t>(r.count),
                         LbaByte(r.lba, 24),
                         LbaByte(r.lba, 0),
                         LbaByte(r.lba, 32),
                         LbaByte(r.lba, 8),
                         LbaByte(r.lba, 40),
                         LbaByte(r.lba, 16),
                         r.device,
                         r.status};
    s.insert(s.end(), std::begin(d), std::end(d));
    // The 14 appended bytes give an additional length of 22 - 8 = 14; without it the header would
    // announce no descriptor.
    s[7] = static_cast<uint8_t>(s.size() - kDescriptorHeader);
    return s;
  }
  // Fixed format: the registers go to the INFORMATION and COMMAND-SPECIFIC INFORMATION fields.
  std::vector<uint8_t> s = Fixed(key, asc, ascq);
  s[3] = r.error;
  s[4] = r.status;
  s[5] = r.device;
  s[6] = static_cast<uint8_t>(r.count);
  // Bits 6 and 5 tell the reader that the upper count or LBA is nonzero: LBA 0x01000000 leaves
  // bytes 9 to 11 zero and sets 0x20.
  s[8] = static_cast<uint8_t>((r.extend ? 0x80 : 0) | ((r.count >> 8) ? 0x40 : 0) |
                              ((r.lba >> 24) ? 0x20 : 0));
  s[9] = LbaByte(r.lba, 0);
  s[10] = LbaByte(r.lba, 8);
  s[11] = LbaByte(r.lba, 16);
  return s;
}

}  // namespace sim
