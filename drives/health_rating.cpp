/*
 * Turns a drive's attribute table into one health status and, where the data gives them, a life
 * value and a temperature. Failed reads, NVMe drives and empty tables are settled first. For the
 * rest, one pass over the entries feeds a tally through the threshold test, the sector-count test
 * and the family's life rule. The status is picked after the pass, worst finding first, so the
 * order of the entries does not affect it.
 */
#include "drives/health_rating.h"

#include <cstddef>

#include "drives/smart_data.h"
#include "drives/smart_families.h"

namespace {

constexpr uint8_t kTemperatureId = 194;
constexpr uint64_t kRaw48AllSet = 0xFFFFFFFFFFFFull;  // a counter the drive does not keep
constexpr int32_t kNvmeSpareCaution = 10;

// Ids whose threshold is tested on drives without the SSD flag.
struct IdRange {
  uint8_t first, last;
};
// clang-format off
constexpr IdRange kThresholdTestedIds[] = {
    {1, 13}, {187, 189}, {191, 193}, {195, 209}, {211, 212}, {220, 228}, {230, 231},
    {240, 240}, {250, 250}, {254, 254},
};
// clang-format on

// Ids whose raw value counts reallocated or pending sectors on drives without the SSD flag.
constexpr uint8_t kReallocationIds[] = {5, 197, 198};

enum class LifeRule { A, B, C, D, E, F };

// How a family's life attribute is rated. attribute 0: the rule names none.
struct FamilyLifeRow {
  uint16_t family;
  uint8_t attribute;
  LifeRule rule;
  bool onlyWithThresholdTest;  // skipped when the no-threshold-test flag is set
};
// clang-format off
constexpr FamilyLifeRow kFamilyLifeRules[] = {
    {FAMILY_MTRON,        187, LifeRule::A, false},
    {FAMILY_INDILINX,     209, LifeRule::A, false},
    {FAMILY_JMICRON,      170, LifeRule::A, true},
    {FAMILY_INTEL,        232, LifeRule::A, false},
    {FAMILY_PLEXTOR,      232, LifeRule::A, false},
    {FAMILY_SANDISK_GB,   232, LifeRule::A, false},
    {FAMILY_SAMSUNG,      180, LifeRule::A, false},
    {FAMILY_SANDFORCE,    231, LifeRule::A, false},
    {FAMILY_CORSAIR,      231, LifeRule::A, false},
    {FAMILY_KINGSTON,     231, LifeRule::A, false},
    {FAMILY_OCZ,          233, LifeRule::A, false},
    {FAMILY_OCZ_VECTOR,   233, LifeRule::A, false},
    {FAMILY_MICRON_MU02,  169, LifeRule::A, false},
    {FAMILY_MICRON,       202, LifeRule::B, false},
    {FAMILY_PEMRIKO,      169, LifeRule::C, false},
    {FAMILY_HW,           169, LifeRule::C, false},
    {FAMILY_SMI,          169, LifeRule::D, false},
    {FAMILY_PHISON,       231, LifeRule::D, false},
    {FAMILY_PEMRIKO_XT,   0,   LifeRule::E, false},
    {FAMILY_MAXIO,        231, LifeRule::F, false},
};
// clang-format on

bool IsThresholdTested(uint8_t id) {
  for (const IdRange& r : kThresholdTestedIds)
    if (id >= r.first && id <= r.last) return true;
  return false;
}

bool IsReallocationId(uint8_t id) {
  for (uint8_t r : kReallocationIds)
    if (r == id) return true;
  return false;
}

const FamilyLifeRow* LifeRowFor(const SmartData& data) {
  for (const FamilyLifeRow& row : kFamilyLifeRules) {
    if (row.family != data.family) continue;
    // With no row, an SSD under this flag gets neither a threshold test nor a life rule and ends
    // as unknown.
    if (row.onlyWithThresholdTest && data.noThresholdTest) return nullptr;
    return &row;
  }
  return nullptr;
}

// Findings only accumulate. unrated stays true until some rule had usable data, which keeps a
// drive nobody could judge from being reported as good.
struct Tally {
  int failing = 0;
  bool caution = false;
  bool unrated = true;
};

// Called once per table entry, so code placed before a rule's named check runs for unrelated
// attributes too.
void ApplyLifeRule(const FamilyLifeRow& row, const SmartAttribute& a, SmartData& data, Tally& t) {
  const bool named = row.attribute != 0 && a.id == row.attribute;
  const uint32_t rawLow = static_cast<uint32_t>(a.raw);
  const uint32_t rawHigh = static_cast<uint32_t>(a.raw >> 32);
  switch (row.rule) {
    case LifeRule::A:
      // A value above 100 is no percentage; the entry is ignored and the drive stays unrated
      // unless something else rates it.
      if (!named || a.current > 100) return;
      t.unrated = false;
      data.life = a.current;
      if (a.current == 0)
        ++t.failing;
      else if (a.current <= a.threshold)
        t.caution = true;
      return;
    case LifeRule::B:
      if (!named || a.current > 100) return;
      t.unrated = false;
      // The attribute counts wear upwards: current 95 gives life 5, which is a caution at
      // threshold 10, and current 100 gives life 0, a failure.
      data.life = 100 - a.current;
      if (data.life == 0)
        ++t.failing;
      else if (static_cast<uint32_t>(data.life) <= a.threshold)
        t.caution = true;
      return;
    case LifeRule::C:
      // Set before the name check, so any entry makes the drive rated even when the life attribute
      // is absent or its raw value is 0.
      t.unrated = false;
      if (!named || a.raw == 0) return;
      data.life = static_cast<int32_t>(rawLow);
      if (data.life <= 10) t.caution = true;
      return;
    case LifeRule::D:
      // The upper half must be 0, otherwise raw 0x100000032 would pass as life 50.
      if (!named || rawHigh != 0 || rawLow > 100) return;
      t.unrated = false;
      data.life = static_cast<int32_t>(rawLow);
      if (data.life == 0)
        ++t.failing;
      else if (data.life <= 10)
        t.caution = true;
      return;
    case LifeRule::E:
      // No life value here: the status rests on the other tests alone.
      t.unrated = false;
      return;
    case LifeRule::F:
      t.unrated = false;
      if (!named) return;
      data.life = a.worst;
      if (a.worst < 15) t.caution = true;
      return;
  }
}

}  // namespace

void EvaluateHealth(SmartData& data) {
  if (!data.readOk) {
    data.healthStatus = HEALTH_BAD;
    return;
  }
  if (data.family == FAMILY_NVME) {
    // Spare 11 is good, 10 is caution and 9 is bad; the attribute table is not consulted.
    data.healthStatus = data.life > kNvmeSpareCaution    ? HEALTH_GOOD
                        : data.life == kNvmeSpareCaution ? HEALTH_CAUTION
                                                         : HEALTH_BAD;
    return;
  }
  // Bounds the loop to the array even if the stored count is larger.
  const size_t count = data.count < kSmartAttributeCapacity ? data.count : kSmartAttributeCapacity;
  if (count == 0) {
    data.healthStatus = HEALTH_UNKNOWN;
    return;
  }

  const FamilyLifeRow* lifeRow = LifeRowFor(data);
  Tally t;
  for (size_t i = 0; i < count; ++i) {
    const SmartAttribute& a = data.attributes[i];
    // Two entries with one id: the table cannot be trusted.
    for (size_t j = 0; a.id != 0 && j < i; ++j) {
      // Id 0 may repeat. Life or temperature set by earlier entries stays set on this return.
      if (data.attributes[j].id == a.id) {
        data.healthStatus = HEALTH_UNKNOWN;
        return;
      }
    }
    if (a.id == kTemperatureId) {
      // Only the low 16 bits are the reading: raw 0x002D0019 gives 25.
      data.temperature = static_cast<int16_t>(a.raw & 0xFFFF);
    } else {
      const bool tested = data.ssd ? !data.noThresholdTest : IsThresholdTested(a.id);
      // A threshold of 0 means there is no limit to test against.
      if (tested && a.threshold != 0 && a.current < a.threshold) ++t.failing;
      if (!data.ssd && IsReallocationId(a.id)) {
        t.unrated = false;
        if (a.raw != kRaw48AllSet && a.threshold != 0 && a.raw >= a.threshold) t.caution = true;
      }
    }
    // Runs for the temperature entry as well, since some rules rate the drive on any entry.
    if (lifeRow) ApplyLifeRule(*lifeRow, a, data, t);
  }

  // A failure outranks everything, even on a drive otherwise unrated.
  data.healthStatus = t.failing > 0 ? HEALTH_BAD
                      : t.caution   ? HEALTH_CAUTION
                      : t.unrated   ? HEALTH_UNKNOWN
                                    : HEALTH_GOOD;
}
