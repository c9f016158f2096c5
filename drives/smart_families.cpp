/*
 * Picks the definitions section that names a disk's attributes, along with the family number and
 * the SSD and no-threshold-test flags, then looks the names up. The disk record is reduced to a
 * few facts; the access mode is tested first, then the controller kind of a supported drive, then
 * an ordered rule list where the first match wins. Rules look at model words and at the ids that
 * open the attribute table, so the table must be filled, in its own order, before a call. The SSD
 * flag is raised early, read by several rules, and finally decides whether the family number is
 * kept.
 */
#include "drives/smart_families.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>

#include "drivelib/port.h"
#include "drivelib/text_format.h"
#include "drives/disk_records.h"
#include "drives/smart_data.h"

namespace {

constexpr wchar_t kVendorSpecific[] = L"Vendor Specific";
constexpr wchar_t kNoName[] = L"";

// clang-format off
constexpr SmartSection kSections[] = {
    {L"Smart",           FAMILY_GENERIC,     kVendorSpecific},
    {L"SmartSsd",        FAMILY_GENERIC,     kVendorSpecific},
    {L"SmartMtron",      FAMILY_MTRON,       kVendorSpecific},
    {L"SmartIndlinx",    FAMILY_INDILINX,    kVendorSpecific},
    {L"SmartJMicron60x", FAMILY_JMICRON,     kVendorSpecific},
    {L"SmartJMicron61x", FAMILY_JMICRON,     kVendorSpecific},
    {L"SmartIntel",      FAMILY_INTEL,       kVendorSpecific},
    {L"SmartSamsung",    FAMILY_SAMSUNG,     kVendorSpecific},
    {L"SmartSandForce",  FAMILY_SANDFORCE,   kVendorSpecific},
    {L"SmartMicron",     FAMILY_MICRON,      kVendorSpecific},
    {L"SmartOcz",        FAMILY_OCZ,         kVendorSpecific},
    {L"SmartPlextor",    FAMILY_PLEXTOR,     kVendorSpecific},
    {L"SmartSanDiskGb",  FAMILY_SANDISK_GB,  kVendorSpecific},
    {L"SmartOczVector",  FAMILY_OCZ_VECTOR,  kVendorSpecific},
    {L"SmartToshiba",    FAMILY_TOSHIBA,     kVendorSpecific},
    {L"SmartCorsair",    FAMILY_CORSAIR,     kVendorSpecific},
    {L"SmartKingston",   FAMILY_KINGSTON,    kVendorSpecific},
    {L"SmartMicronMU02", FAMILY_MICRON_MU02, kVendorSpecific},
    {L"SmartNVMe",       FAMILY_NVME,        kVendorSpecific},
    {L"SmartPemriko",    FAMILY_PEMRIKO,     kNoName},
    {L"SmartPemrikoITS", FAMILY_PEMRIKO,     kNoName},
    {L"SmartSMI",        FAMILY_SMI,         kNoName},
    {L"SmartPhison",     FAMILY_PHISON,      kVendorSpecific},
    {L"SmartPemrikoXT",  FAMILY_PEMRIKO_XT,  kNoName},
    {L"SmartHW",         FAMILY_HW,          kNoName},
    {L"SmartMaxio",      FAMILY_MAXIO,       kNoName},
};
// clang-format on

constexpr const SmartSection* FindSection(std::wstring_view name) {
  // Names are compared whole and with case, and the first match is returned, so a second row with
  // the same name would never be found.
  for (const SmartSection& s : kSections)
    if (name == s.name) return &s;
  return nullptr;
}

// ---- Model words ----

// ASCII upper case: the words compared are ASCII, and the result must not follow a locale.
std::wstring Upper(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return out;
}

// substr stops at the model's end, so a model shorter than the word compares unequal. Case counts
// here and in Contains; callers that want it ignored pass Upper(model).
bool BeginsWith(std::wstring_view model, std::wstring_view word) {
  return model.substr(0, word.size()) == word;
}
bool Contains(std::wstring_view model, std::wstring_view word) {
  return model.find(word) != std::wstring_view::npos;
}
template <size_t N>
bool BeginsWithAny(std::wstring_view model, const wchar_t* const (&words)[N]) {
  for (const wchar_t* w : words)
    if (BeginsWith(model, w)) return true;
  return false;
}
template <size_t N>
bool ContainsAny(std::wstring_view model, const wchar_t* const (&words)[N]) {
  for (const wchar_t* w : words)
    if (Contains(model, w)) return true;
  return false;
}
// Both sides are raised because the words passed in are in mixed case, such as "SandForce".
bool ContainsAnyCase(std::wstring_view model, std::wstring_view word) {
  return Contains(Upper(model), Upper(word));
}

// ---- Id fingerprints ----

// The ids a table must start with, one for one and in order.
struct Fingerprint {
  // Number of ids in use; the rest of the array stays zero and is not compared.
  uint8_t length;
  uint8_t ids[16];
};
template <typename... T>
constexpr Fingerprint Ids(T... ids) {
  // The longest list, the third in kSandForceIds, fills all sixteen places. The casts below are
  // needed because braces refuse to narrow int arguments to bytes.
  static_assert(sizeof...(ids) <= 16);
  return Fingerprint{static_cast<uint8_t>(sizeof...(ids)), {static_cast<uint8_t>(ids)...}};
}

// The count is tested first so that entries beyond it are not taken for attributes. Ids after the
// fingerprint are ignored: Ids(9, 12, 178, 179, 180) accepts a table 9, 12, 178, 179, 180, 194 but
// not 5, 9, 12, 178, 179, 180.
bool StartsWith(const SmartData& data, const Fingerprint& f) {
  if (data.count < f.length) return false;
  for (size_t i = 0; i < f.length; ++i)
    if (data.attributes[i].id != f.ids[i]) return false;
  return true;
}
template <size_t N>
bool StartsWithAny(const SmartData& data, const Fingerprint (&prints)[N]) {
  for (const Fingerprint& f : prints)
    if (StartsWith(data, f)) return true;
  return false;
}

// clang-format off
constexpr const wchar_t* kSsdModelPrefixes[] = {L"OCZ", L"SPCC", L"PATRIOT", L"PHOTOFAST",
                                                L"STT_FTM", L"Super Talent"};
constexpr const wchar_t* kSsdModelWords[] = {L"Solid", L"SSD", L"SiliconHardDisk"};

constexpr Fingerprint kIndilinxIds[] = {Ids(1, 9, 12, 184, 195, 196)};
// Here 12 comes before 9. Table order is part of the fingerprint, so a table sorted by id would no
// longer match.
constexpr Fingerprint kJMicron60xIds[] = {Ids(12, 9, 194, 229, 232, 233)};
constexpr Fingerprint kJMicron61xIds[] = {Ids(1, 2, 3, 5, 7, 8, 9, 10, 12, 168, 175, 192, 194)};
constexpr Fingerprint kIntelIds[] = {
    Ids(3, 4, 5, 9, 12, 192, 232, 233),
    Ids(3, 4, 5, 9, 12, 192, 225),
    Ids(3, 4, 5, 9, 12, 170, 171, 172),
};
constexpr const wchar_t* kSamsungWords[] = {L"SAMSUNG", L"MZ-"};
constexpr Fingerprint kSamsungIds[] = {
    Ids(5, 9, 12, 170, 171, 172, 173, 174, 178, 180),
    Ids(9, 12, 178, 179, 180),
    Ids(9, 12, 177, 178, 179, 180, 183),
    Ids(9, 12, 175, 176, 177, 178, 179, 180),
    Ids(5, 9, 12, 177, 179, 181, 182),
};
// The first list is also the start of the first list in kSmiIds, which goes on with 148, 149, 150.
// The SMI rule must therefore be tried before this one, or those drives would be taken here.
constexpr Fingerprint kMicronMU02Ids[] = {
    Ids(1, 5, 9, 12, 160, 161, 163, 164, 165, 166, 167),
    Ids(1, 5, 9, 12, 160, 161, 163, 148, 149, 150, 151),
};
constexpr Fingerprint kMicronIds[] = {Ids(1, 5, 9, 12, 170, 171, 172, 173, 174, 181, 183)};
// Compared with an upper-cased model, so a word with a small letter could never match. The same
// holds for kSamsungWords, kOczVectorPrefixes and kPlextorPrefixes.
constexpr const wchar_t* kMicronPrefixes[] = {
    L"P600", L"C600", L"M6-", L"M600", L"P500", L"C500", L"M5-", L"M500", L"P400",
    L"C400", L"M4-",  L"M400", L"P300", L"C300", L"M3-", L"M300", L"CRUCIAL", L"MICRON"};
constexpr Fingerprint kSandForceIds[] = {
    Ids(1, 5, 9, 12, 13, 100, 170),
    Ids(1, 5, 9, 12, 171, 172),
    Ids(1, 2, 3, 5, 7, 8, 9, 10, 12, 167, 168, 169, 170, 173, 175, 177),
};
constexpr Fingerprint kOczIds[] = {Ids(1, 3, 4, 5, 9, 12, 232, 233)};
constexpr const wchar_t* kOczVectorPrefixes[] = {L"OCZ", L"PANASONIC RP-SSB"};
constexpr Fingerprint kOczVectorIds[] = {Ids(5, 9, 12, 171, 174, 195, 196, 197, 198)};
constexpr const wchar_t* kPlextorPrefixes[] = {L"PLEXTOR", L"CSSD-S6T128NM3PQ",
                                               L"CSSD-S6T256NM3PQ"};
constexpr Fingerprint kPlextorIds[] = {Ids(1, 5, 9, 12, 177, 178, 181, 182)};
// The first list equals the first ten ids of kJMicron61xIds. The JMicron61x rule has to come first
// to claim tables that go on with 175, 192, 194; one that continues differently after 168 can
// still match here.
constexpr Fingerprint kKingstonIds[] = {
    Ids(1, 2, 3, 5, 7, 8, 9, 10, 12, 168),
    Ids(5, 9, 12, 168, 169, 174, 175, 176, 177, 178),
};
constexpr Fingerprint kSmiIds[] = {
    Ids(1, 5, 9, 12, 160, 161, 163, 164, 165, 166, 167, 148, 149, 150),
    Ids(1, 5, 9, 12, 148, 149, 150, 151),
};
constexpr Fingerprint kPhisonIds[] = {Ids(1, 9, 12, 168, 170, 173, 192, 194, 218, 231, 241)};
constexpr Fingerprint kMaxioIds[] = {Ids(5, 9, 12, 167, 168, 169, 171, 172, 173, 175, 177)};
// clang-format on

constexpr uint8_t kMtronOnlyId = 187;

// ---- Detection ----

// The record's fields the detection reads.
struct DriveFacts {
  std::wstring model;
  uint8_t accessMode = MODE_SAT;
  bool supported = false;
  uint8_t controllerKind = 0;
  uint8_t itsVariant = 0;
};

// A null record gives the defaults above: an empty model, which no model word matches, and an
// unsupported drive, which skips the controller kinds.
DriveFacts FactsOf(const DiskRecord* disk) {
  DriveFacts f;
  if (!disk) return f;
  // strnlen keeps the scan inside the array even when the model fills it without a terminator.
  const int length = static_cast<int>(strnlen(disk->model, sizeof disk->model));
  if (length > 0) {
    wchar_t wide[sizeof disk->model + 1] = {};
    // The length is explicit, so no terminator is converted and n counts characters alone. A byte
    // yields at most one wide character, so the buffer suffices; a failed conversion returns 0 and
    // leaves the model empty.
    int n = MultiByteToWideChar(CP_ACP, 0, disk->model, length, wide, sizeof disk->model);
    f.model.assign(wide, n > 0 ? static_cast<size_t>(n) : 0);
  }
  f.accessMode = disk->accessMode;
  f.supported = disk->supported != 0;
  f.controllerKind = disk->controllerKind;
  f.itsVariant = disk->itsVariant;
  return f;
}

// The maker's controller kinds and the section each is named from. `test` splits a kind
// between two sections: the probe's ITS variant or the Maxio fingerprint.
enum class KindTest { None, ItsVariant, Maxio };
struct MakerKindRow {
  // Both ends belong to the range: 7 to 9 covers kinds 7, 8 and 9.
  uint8_t firstKind, lastKind;
  KindTest test;
  const wchar_t* section;           // the test holds (or there is none)
  const wchar_t* sectionOtherwise;  // it does not
};
// clang-format off
constexpr MakerKindRow kMakerKinds[] = {
    {1, 1, KindTest::ItsVariant, L"SmartPemrikoITS", L"SmartPemriko"},
    {3, 3, KindTest::None,       L"SmartPemrikoXT",  L"SmartPemrikoXT"},
    {4, 4, KindTest::None,       L"SmartHW",         L"SmartHW"},
    {7, 9, KindTest::Maxio,      L"SmartMaxio",      L"SmartPemrikoITS"},
};
// clang-format on

bool IsSeagateModel(const SmartData&, std::wstring_view m) {
  // "STT" is excluded because "STT_FTM" is one of the SSD prefixes; such a drive must go on to the
  // later rules.
  return BeginsWith(m, L"ST") && !BeginsWith(m, L"STT");
}
bool IsWdcDiskModel(const SmartData& d, std::wstring_view m) {
  // A WDC model with the SSD flag set is left to the later rules, where its ids can still place
  // it.
  return BeginsWith(m, L"WDC ") && !d.ssd;
}
bool IsToshibaSsdModel(const SmartData& d, std::wstring_view m) {
  // Needs the SSD flag to be set already, which is why its rule does not set it.
  return BeginsWith(m, L"TOSHIBA") && d.ssd;
}
// Ends the search for every drive still unplaced, an empty model included, so that only models
// starting with "Corsair" reach the last rule.
bool IsNotCorsairModel(const SmartData&, std::wstring_view m) { return !BeginsWith(m, L"Corsair"); }
bool AnyDrive(const SmartData&, std::wstring_view) { return true; }

// The generic drives' rules, tried in order until one applies. A null section means "SmartSsd"
// with the SSD flag set, else "Smart".
struct DetectionRule {
  // Called after IsSsdModel has had its chance to raise the SSD flag. The test itself changes
  // nothing; the three switches below act only once it has held.
  bool (*applies)(const SmartData&, std::wstring_view model);
  const wchar_t* section;
  bool setsFamily;  // otherwise the family number stays as it was
  bool setsSsd;     // otherwise the SSD flag stays as it was
  bool setsNoThresholdTest;
};
// clang-format off
constexpr DetectionRule kDetectionRules[] = {
    {IsSmiDrive,        L"SmartSMI",        true,  true,  false},  // 1
    {IsPhisonDrive,     L"SmartPhison",     true,  true,  false},  // 2
    {IsSeagateModel,    nullptr,            false, false, false},  // 3
    {IsWdcDiskModel,    L"Smart",           false, false, false},  // 4
    {IsMtronDrive,      L"SmartMtron",      true,  true,  false},  // 5
    {IsJMicron60xDrive, L"SmartJMicron60x", true,  true,  true},   // 6
    {IsJMicron61xDrive, L"SmartJMicron61x", true,  true,  false},  // 7
    {IsIndilinxDrive,   L"SmartIndlinx",    true,  true,  true},   // 8
    {IsIntelDrive,      L"SmartIntel",      true,  false, false},  // 9
    {IsSamsungDrive,    L"SmartSamsung",    true,  true,  false},  // 10
    {IsMicronMU02Drive, L"SmartMicronMU02", true,  true,  false},  // 11
    {IsMicronDrive,     L"SmartMicron",     true,  true,  false},  // 12
    {IsSandForceDrive,  L"SmartSandForce",  true,  true,  false},  // 13
    {IsOczDrive,        L"SmartOcz",        true,  true,  false},  // 14
    {IsOczVectorDrive,  L"SmartOczVector",  true,  true,  false},  // 15
    {IsPlextorDrive,    L"SmartPlextor",    true,  true,  false},  // 16
    {IsSanDiskGbDrive,  L"SmartSanDiskGb",  true,  true,  false},  // 17
    {IsKingstonDrive,   L"SmartKingston",   true,  true,  false},  // 18
    {IsToshibaSsdModel, L"SmartToshiba",    true,  false, false},  // 19
    {IsNotCorsairModel, nullptr,            false, false, false},  // 20
    {AnyDrive,          L"SmartCorsair",    true,  true,  false},  // 21
};
// clang-format on

constexpr bool EveryNamedSectionExists() {
  // Both columns are checked, so even a KindTest::None row, which uses just the first, needs a
  // real section in the second.
  for (const MakerKindRow& r : kMakerKinds)
    if (!FindSection(r.section) || !FindSection(r.sectionOtherwise)) return false;
  for (const DetectionRule& r : kDetectionRules)
    if (r.section && !FindSection(r.section)) return false;
  return FindSection(L"SmartNVMe") && FindSection(L"Smart") && FindSection(L"SmartSsd");
}
static_assert(EveryNamedSectionExists(), "a rule names a section the family table lacks");

// Dereferences without a null test, relying on the static_assert above. Pass only names from the
// two rule tables or the three literals checked there; a new literal needs its own check.
const SmartSection& Section(std::wstring_view name) { return *FindSection(name); }

const SmartSection& Choose(SmartData& data, const DriveFacts& drive) {
  // Has to run before the rules, since the WDC, Samsung and Toshiba tests and the null-section
  // choice read this flag. It is only ever raised here, so a value set earlier survives.
  if (IsSsdModel(data, drive.model)) data.ssd = 1;

  // The access mode alone settles these disks; model, ids and controller kind are not consulted
  // for the section.
  if (IsNvmeSideMode(drive.accessMode)) {
    data.ssd = 1;
    data.family = FAMILY_NVME;
    return Section(L"SmartNVMe");
  }

  if (drive.supported) {
    for (const MakerKindRow& row : kMakerKinds) {
      // Kinds in no row, such as 0, 2 or 5, fall through to the generic rules although the drive
      // is supported.
      if (drive.controllerKind < row.firstKind || drive.controllerKind > row.lastKind) continue;
      // Kind 8 with the Maxio ids gets "SmartMaxio" and family 25; without them it gets
      // "SmartPemrikoITS" and family 20.
      bool holds = row.test == KindTest::None ||
                   (row.test == KindTest::ItsVariant && drive.itsVariant != 0) ||
                   (row.test == KindTest::Maxio && IsMaxioDrive(data, drive.model));
      const SmartSection& s = Section(holds ? row.section : row.sectionOtherwise);
      data.family = s.family;
      data.ssd = 1;
      return s;
    }
  }

  // Example: "OCZ-TRION" has the SSD flag from its prefix. If its ids match no earlier rule, rule
  // 14 gives "SmartOcz" and family 9. Another "OCZ" model without the kOczIds start drops to rule
  // 15, "SmartOczVector" and family 14.
  for (const DetectionRule& rule : kDetectionRules) {
    if (!rule.applies(data, drive.model)) continue;
    const SmartSection& s = Section(rule.section ? rule.section
                                    : data.ssd   ? L"SmartSsd"
                                                 : L"Smart");
    if (rule.setsFamily) data.family = s.family;
    if (rule.setsSsd) data.ssd = 1;
    if (rule.setsNoThresholdTest) data.noThresholdTest = 1;
    return s;
  }
  return Section(L"Smart");  // the last rule always applies
}

}  // namespace

// The span and the section references handed out point into a constant table and stay valid for
// the whole run.
std::span<const SmartSection> SmartSections() { return kSections; }

const SmartSection& ChooseSmartSection(SmartData& data) {
  const SmartSection& section = Choose(data, FactsOf(data.disk));
  // Family numbers count only for SSDs. The Intel rule does not set the flag, so a drive it
  // matches with the flag clear keeps the "SmartIntel" section but gets family 0.
  if (!data.ssd) data.family = FAMILY_GENERIC;
  return section;
}

// The definitions path and the attribute ids must be set beforehand; names already present are
// overwritten.
void NameSmartAttributes(SmartData& data) {
  const SmartSection& section = ChooseSmartSection(data);
  const size_t count = data.count < kSmartAttributeCapacity ? data.count : kSmartAttributeCapacity;
  for (size_t i = 0; i < count; ++i) {
    SmartAttribute& a = data.attributes[i];
    wchar_t key[8];
    // The key is the id as two upper-case hex digits: 5 gives "05", 194 gives "C2".
    FormatWide(key, std::size(key), L"%02X", a.id);
    // A missing key or file yields the section's default name. A longer name is cut to 127
    // characters and still terminated.
    GetPrivateProfileStringW(section.name, key, section.defaultName, a.name,
                             static_cast<DWORD>(std::size(a.name)), data.definitionsPath);
  }
}

bool IsSsdModel(const SmartData&, std::wstring_view m) {
  // The model is not upper-cased here, so the words match only in the case they are written in.
  return BeginsWithAny(m, kSsdModelPrefixes) || ContainsAny(m, kSsdModelWords);
}
bool IsMtronDrive(const SmartData& d, std::wstring_view m) {
  // The id counts only when it is the table's sole entry; 187 among others proves nothing.
  return (d.count == 1 && d.attributes[0].id == kMtronOnlyId) || BeginsWith(m, L"MTRON");
}
bool IsIndilinxDrive(const SmartData& d, std::wstring_view) {
  return StartsWithAny(d, kIndilinxIds);
}
bool IsJMicron60xDrive(const SmartData& d, std::wstring_view) {
  return StartsWithAny(d, kJMicron60xIds);
}
bool IsJMicron61xDrive(const SmartData& d, std::wstring_view) {
  return StartsWithAny(d, kJMicron61xIds);
}
bool IsIntelDrive(const SmartData& d, std::wstring_view m) {
  return Contains(Upper(m), L"INTEL") || StartsWithAny(d, kIntelIds);
}
bool IsSamsungDrive(const SmartData& d, std::wstring_view m) {
  // The words count only with the SSD flag set, so a hard disk with the same name is not taken;
  // the ids count either way.
  return (d.ssd && ContainsAny(Upper(m), kSamsungWords)) || StartsWithAny(d, kSamsungIds);
}
bool IsSandForceDrive(const SmartData& d, std::wstring_view m) {
  return ContainsAnyCase(m, L"SandForce") || StartsWithAny(d, kSandForceIds);
}
bool IsMicronMU02Drive(const SmartData& d, std::wstring_view) {
  return StartsWithAny(d, kMicronMU02Ids);
}
bool IsMicronDrive(const SmartData& d, std::wstring_view m) {
  return StartsWithAny(d, kMicronIds) || BeginsWithAny(Upper(m), kMicronPrefixes);
}
bool IsOczDrive(const SmartData& d, std::wstring_view m) {
  const std::wstring upper = Upper(m);
  // The prefix alone is not enough, because the next rule accepts every "OCZ" model and would
  // otherwise get none of them.
  return BeginsWith(upper, L"OCZ") &&
         (BeginsWith(upper, L"OCZ-TRION") || StartsWithAny(d, kOczIds));
}
bool IsOczVectorDrive(const SmartData& d, std::wstring_view m) {
  return BeginsWithAny(Upper(m), kOczVectorPrefixes) || StartsWithAny(d, kOczVectorIds);
}
bool IsPlextorDrive(const SmartData& d, std::wstring_view m) {
  return BeginsWithAny(Upper(m), kPlextorPrefixes) || StartsWithAny(d, kPlextorIds);
}
bool IsSanDiskGbDrive(const SmartData&, std::wstring_view m) {
  return ContainsAnyCase(m, L"SanDisk");
}
bool IsKingstonDrive(const SmartData& d, std::wstring_view m) {
  return BeginsWith(Upper(m), L"KINGSTON") || StartsWithAny(d, kKingstonIds);
}
bool IsSmiDrive(const SmartData& d, std::wstring_view) { return StartsWithAny(d, kSmiIds); }
bool IsPhisonDrive(const SmartData& d, std::wstring_view) { return StartsWithAny(d, kPhisonIds); }
bool IsMaxioDrive(const SmartData& d, std::wstring_view) { return StartsWithAny(d, kMaxioIds); }
