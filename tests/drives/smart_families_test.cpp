// Drive-family detection, attribute names from the shipped "Smart.def" and the health rating,
// one drive per row: what the record and the attribute table say, and what the naming and the
// rating make of them.
#include "drives/smart_families.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/port.h"
#include "drivelib/text_format.h"
#include "drives/disk_records.h"
#include "drives/health_rating.h"
#include "drives/program_paths.h"
#include "drives/smart_data.h"

namespace {

// The file name is appended straight to GetExeDir(), so that path has to end with a separator. The
// tests built on it need Smart.def to sit beside the test executable.
std::wstring ShippedDefinitions() { return GetExeDir() + L"Smart.def"; }

// One attribute as the drive would report it. The defaults let a row spell out just the values its
// case turns on. Designated initializers must follow the declaration order, so moving a member
// here breaks rows that set several.
struct Attr {
  // No default on purpose of use: Ids builds an attribute from this value alone, as Attr{id}.
  uint8_t id;
  uint8_t current = 100;
  uint8_t worst = 100;
  // Wider than the 48 bits a raw value fills. Several numbers can be packed in it: the ST hard
  // disk row gives 0x002A0014001F for attribute 194 and expects 31 degrees, which is the lowest
  // part, 1Fh.
  uint64_t raw = 0;
  uint32_t threshold = 0;
};

// Plain attributes with these ids, in order, followed by `more`.
std::vector<Attr> Ids(std::initializer_list<uint8_t> ids, std::initializer_list<Attr> more = {}) {
  // The order survives into the attribute table, because ReadResult copies this vector front to
  // back. For example, Ids({1, 5}, {{.id = 231, .current = 88}}) yields 1, 5, 231, the first two
  // with the default values.
  std::vector<Attr> out;
  for (uint8_t id : ids) out.push_back(Attr{id});
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// The two health log values that the NVMe rows vary; ReadResult encodes them into the bytes of a
// log page.
struct NvmeLog {
  // Whole kelvins; the expected temperature is this less 273, so 310 becomes 37 and 273 becomes 0,
  // which is a real reading and not the -1 of a missing one.
  uint16_t kelvin;
  uint8_t spare;
};

// One expected name, looked up by attribute id after naming.
struct Name {
  uint8_t id;
  // An empty string is an expectation too: the attribute must be present and its name blank, as
  // for 250 under SmartPemriko. That differs from the "Vendor Specific" expected for 16 under
  // SmartSsd.
  const wchar_t* name;
};

// Inputs come first, expected results second. A result left out of a row is still checked, against
// the default given here, so changing a default changes what those rows demand. The exception is
// an empty names list, which checks nothing. Rows use designated initializers and so depend on the
// member order.
struct DriveRow {
  // Label that PrintTo shows when the row fails; it has no effect on the drive being built.
  const char* what;
  // The drive.
  const char* model;
  std::vector<Attr> attrs = {};
  NvmeLog nvme = {0, 0};  // used on the NVMe-side modes instead of attrs
  // Decides which input counts: ReadResult builds a health log from nvme for the NVMe-side modes
  // and copies attrs for the others.
  uint8_t mode = MODE_ATA;
  // Gates the use of kind. The row with kind 1 but without this flag expects the generic SmartSsd
  // and family 0, where the same model with the flag gets SmartPemriko and family 20.
  bool supported = false;
  // A value without an entry of its own does not end the detection: the supported row with kind 2
  // goes on to the fingerprints and lands in SmartPhison.
  uint8_t kind = 0;
  // With kind 1, the value 3 moves the section from SmartPemriko to SmartPemrikoITS while the
  // family stays 20. Kind 8 expects the ITS section even with 0 here.
  uint8_t its = 0;
  // What naming and rating make of it.
  const wchar_t* section = nullptr;
  // Zero is the generic family, but it does not imply a generic section: the Intel row without an
  // SSD word expects SmartIntel together with family 0.
  uint16_t family = 0;
  // Also changes the rating. Attribute 177 at current 1 under threshold 5 leaves the WDC disk good
  // but makes the SSD bad, as every id is tested there.
  bool ssd = false;
  // Set for the families whose thresholds are not compared. In the Indilinx row attribute 184
  // stands at 5 under a threshold of 10, yet the drive is expected to be good on its life of 80.
  bool noThresholdTest = false;
  uint8_t status = HEALTH_UNKNOWN;
  // Percentage left, or -1 when no usable value was found. The two must stay apart: a life of 0
  // rates bad, while the ignored raw value 150 leaves -1 and an unknown status.
  int32_t life = -1;
  // Degrees Celsius; -1 means that the drive gave no reading.
  int16_t temperature = -1;
  // A selection, not the full table: attributes whose ids are not listed here go unchecked.
  std::vector<Name> names = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DriveRow. Without it a failing row would be printed as raw bytes, pointers included.
void PrintTo(const DriveRow& row, std::ostream* os) { *os << row.what; }

// A raw value with all its 48 bits set. The pending sectors row expects it not to count as a
// number of sectors: the drive stays good although the value is far over the threshold of 10,
// whereas raw 12 over 10 on attribute 5 means caution.
constexpr uint64_t kAllSet48 = 0xFFFFFFFFFFFFull;

// clang-format off
const DriveRow kDrives[] = {
    // NVMe disks share one family whatever their model; the available spare is the life.
    {.what = "NVMe disk, spare 11, 310 K", .model = "ST1000DM003 SanDisk", .nvme = {310, 11},
     .mode = MODE_NVME, .section = L"SmartNVMe", .family = 19, .ssd = true,
     .status = HEALTH_GOOD, .life = 11, .temperature = 37,
     .names = {{2, L"Composite Temperature"}, {15, L"Number of Error Information Log Entries"}}},
    {.what = "NVMe disk, spare 10", .model = "Vunko NVMe", .nvme = {300, 10},
     .mode = MODE_NVME_MINI, .section = L"SmartNVMe", .family = 19, .ssd = true,
     .status = HEALTH_CAUTION, .life = 10, .temperature = 27},
    {.what = "NVMe disk, spare 9", .model = "WDC WDS100T", .nvme = {273, 9},
     .mode = MODE_BRIDGE_A, .section = L"SmartNVMe", .family = 19, .ssd = true,
     .status = HEALTH_BAD, .life = 9, .temperature = 0},

    // The maker's drives, known from the probe.
    {.what = "maker kind 1", .model = "Vunko SSD 256GB",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 169, .raw = 80}, {.id = 250}}),
     .supported = true, .kind = 1, .section = L"SmartPemriko", .family = 20, .ssd = true,
     .status = HEALTH_GOOD, .life = 80,
     .names = {{169, L"Remaining Life"}, {250, L""}}},
    {.what = "maker kind 1 with the ITS variant", .model = "Vunko SSD 256GB",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 169, .raw = 5}, {.id = 177}}),
     .supported = true, .kind = 1, .its = 3, .section = L"SmartPemrikoITS", .family = 20,
     .ssd = true, .status = HEALTH_CAUTION, .life = 5,
     .names = {{169, L"Remaining Life"}, {177, L""}}},
    {.what = "maker kind 3: every attribute rates", .model = "VUNKO XT",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 231, .current = 3}}),
     .supported = true, .kind = 3, .section = L"SmartPemrikoXT", .family = 23, .ssd = true,
     .status = HEALTH_GOOD, .names = {{231, L"SSD Life Left"}}},
    {.what = "maker kind 4, life attribute with raw 0", .model = "Vunko HW",
     .attrs = Ids({1, 9, 169}), .supported = true, .kind = 4, .section = L"SmartHW",
     .family = 24, .ssd = true, .status = HEALTH_GOOD},
    {.what = "maker kind 7 with the Maxio fingerprint, worst 14", .model = "Vunko M",
     .attrs = Ids({5, 9, 12, 167, 168, 169, 171, 172, 173, 175, 177}, {{.id = 231, .worst = 14}}),
     .supported = true, .kind = 7, .section = L"SmartMaxio", .family = 25, .ssd = true,
     .status = HEALTH_CAUTION, .life = 14, .names = {{231, L"SSD Life Left"}}},
    {.what = "maker kind 9 with the Maxio fingerprint, worst 15", .model = "Vunko M",
     .attrs = Ids({5, 9, 12, 167, 168, 169, 171, 172, 173, 175, 177}, {{.id = 231, .worst = 15}}),
     .supported = true, .kind = 9, .section = L"SmartMaxio", .family = 25, .ssd = true,
     .status = HEALTH_GOOD, .life = 15},
    {.what = "maker kind 8 without the Maxio fingerprint", .model = "Vunko M",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 169, .raw = 50}}), .supported = true, .kind = 8,
     .section = L"SmartPemrikoITS", .family = 20, .ssd = true, .status = HEALTH_GOOD,
     .life = 50},
    {.what = "maker's drive without a command set", .model = "Vunko SSD 256GB",
     .attrs = Ids({1, 5, 9, 12, 177, 241, 16}, {{.id = 194, .raw = 33}}), .kind = 1,
     .section = L"SmartSsd", .family = 0, .ssd = true, .status = HEALTH_UNKNOWN,
     .temperature = 33,
     .names = {{5, L"Reallocated Sectors Count"}, {177, L"Wear Range Delta"},
               {16, L"Vendor Specific"}}},
    {.what = "supported, kind outside the maker's table", .model = "Vunko SSD 128GB",
     .attrs = Ids({1, 9, 12, 168, 170, 173, 192},
                  {{.id = 194, .raw = 30}, {.id = 218}, {.id = 231, .raw = 50}, {.id = 241}}),
     .supported = true, .kind = 2, .section = L"SmartPhison", .family = 22, .ssd = true,
     .status = HEALTH_GOOD, .life = 50, .temperature = 30},

    // Silicon Motion tables; the first also matches the MU02 fingerprint.
    {.what = "SMI against MU02, life raw 0", .model = "GENERIC 128G",
     .attrs = Ids({1, 5, 9, 12, 160, 161, 163, 164, 165, 166, 167, 148, 149, 150},
                  {{.id = 169, .raw = 0}, {.id = 250}}),
     .section = L"SmartSMI", .family = 21, .ssd = true, .status = HEALTH_BAD, .life = 0,
     .names = {{169, L"Remaining Life"}, {250, L""}}},
    {.what = "SMI, life raw 5", .model = "GENERIC 128G",
     .attrs = Ids({1, 5, 9, 12, 148, 149, 150, 151}, {{.id = 169, .raw = 5}}),
     .section = L"SmartSMI", .family = 21, .ssd = true, .status = HEALTH_CAUTION, .life = 5},
    {.what = "SMI, life raw 150 is ignored", .model = "GENERIC 128G",
     .attrs = Ids({1, 5, 9, 12, 148, 149, 150, 151}, {{.id = 169, .raw = 150}}),
     .section = L"SmartSMI", .family = 21, .ssd = true, .status = HEALTH_UNKNOWN},
    {.what = "SMI, life raw beyond 32 bits is ignored", .model = "GENERIC 128G",
     .attrs = Ids({1, 5, 9, 12, 148, 149, 150, 151}, {{.id = 169, .raw = 0x100000005ull}}),
     .section = L"SmartSMI", .family = 21, .ssd = true, .status = HEALTH_UNKNOWN},
    {.what = "Micron MU02", .model = "GENERIC 256G",
     .attrs = Ids({1, 5, 9, 12, 160, 161, 163, 148, 149, 150, 151},
                  {{.id = 169, .current = 90, .threshold = 10}}),
     .section = L"SmartMicronMU02", .family = 18, .ssd = true, .status = HEALTH_GOOD,
     .life = 90, .names = {{169, L"Percent Lifetime Remaining"}}},

    // "ST" models: the generic sections before every fingerprint.
    {.what = "ST hard disk", .model = "ST2000DM001-1CH164",
     .attrs = Ids({1, 3, 4}, {{.id = 5, .threshold = 10}, {.id = 9}, {.id = 16},
                              {.id = 194, .raw = 0x002A0014001Full}}),
     .section = L"Smart", .family = 0, .ssd = false, .status = HEALTH_GOOD, .temperature = 31,
     .names = {{5, L"Reallocated Sectors Count"}, {194, L"Temperature"},
               {16, L"Vendor Specific"}}},
    {.what = "ST with an SSD word, Samsung fingerprint", .model = "ST480FN0021 SSD",
     .attrs = Ids({9, 12, 178, 179, 180}), .section = L"SmartSsd", .family = 0, .ssd = true,
     .status = HEALTH_UNKNOWN},
    {.what = "STT is not ST", .model = "STTX 128",
     .attrs = Ids({9, 12, 178, 179}, {{.id = 180, .current = 95}}), .section = L"SmartSamsung",
     .family = 6, .ssd = true, .status = HEALTH_GOOD, .life = 95},
    {.what = "STT_FTM is an SSD model, Indilinx", .model = "STT_FTM28GX25H",
     .attrs = Ids({1, 9, 12}, {{.id = 184, .current = 5, .threshold = 10}, {.id = 195},
                               {.id = 196}, {.id = 209, .current = 80}}),
     .section = L"SmartIndlinx", .family = 3, .ssd = true, .noThresholdTest = true,
     .status = HEALTH_GOOD, .life = 80, .names = {{209, L"Remaining Life"}}},

    // "WDC " without an SSD word.
    {.what = "WDC disk before the SandForce fingerprint", .model = "WDC WD10EZEX",
     .attrs = Ids({1, 5, 9, 12, 171, 172}), .section = L"Smart", .family = 0, .ssd = false,
     .status = HEALTH_GOOD},
    {.what = "WDC with an SSD word goes on", .model = "WDC WDS500G SSD",
     .attrs = Ids({1, 5, 9, 12, 171, 172}, {{.id = 231, .current = 88}}),
     .section = L"SmartSandForce", .family = 7, .ssd = true, .status = HEALTH_GOOD, .life = 88},

    // Fingerprints and model words of the other families.
    {.what = "Mtron: one attribute 187", .model = "GENERIC",
     .attrs = {{.id = 187, .current = 40, .threshold = 10}}, .section = L"SmartMtron",
     .family = 2, .ssd = true, .status = HEALTH_GOOD, .life = 40,
     .names = {{187, L"Remaining Life"}}},
    {.what = "Mtron model, life 0", .model = "MTRON MSD-SATA3025",
     .attrs = Ids({9, 12}, {{.id = 187, .current = 0}}), .section = L"SmartMtron", .family = 2,
     .ssd = true, .status = HEALTH_BAD, .life = 0},
    {.what = "JMicron 60x: no threshold test, no life rule", .model = "GENERIC 64G",
     .attrs = Ids({12, 9}, {{.id = 194, .raw = 40}, {.id = 229, .current = 5, .threshold = 10},
                            {.id = 232}, {.id = 233}, {.id = 170, .current = 0}}),
     .section = L"SmartJMicron60x", .family = 4, .ssd = true, .noThresholdTest = true,
     .status = HEALTH_UNKNOWN, .temperature = 40},
    {.what = "JMicron 61x, life 0", .model = "GENERIC 64G",
     .attrs = Ids({1, 2, 3, 5, 7, 8, 9, 10, 12, 168, 175, 192},
                  {{.id = 194, .raw = 35}, {.id = 170, .current = 0}}),
     .section = L"SmartJMicron61x", .family = 4, .ssd = true, .status = HEALTH_BAD, .life = 0,
     .temperature = 35, .names = {{170, L"Remaining Life"}}},
    {.what = "Intel without an SSD word: family 0", .model = "INTEL SA2CW120G3",
     .attrs = Ids({3, 4}, {{.id = 5, .threshold = 10}, {.id = 9}, {.id = 12}, {.id = 192},
                           {.id = 232, .current = 50}, {.id = 233}}),
     .section = L"SmartIntel", .family = 0, .ssd = false, .status = HEALTH_GOOD,
     .names = {{232, L"Available Reserved Space"}, {233, L"Media Wearout Indicator"}}},
    {.what = "Intel SSD", .model = "INTEL SSDSC2BW240A4",
     .attrs = Ids({5, 9, 12}, {{.id = 232, .current = 99}}), .section = L"SmartIntel",
     .family = 5, .ssd = true, .status = HEALTH_GOOD, .life = 99},
    {.what = "Samsung SSD by its model", .model = "Samsung SSD 850 EVO 250GB",
     .attrs = Ids({9, 12, 177}, {{.id = 180, .current = 99}}), .section = L"SmartSamsung",
     .family = 6, .ssd = true, .status = HEALTH_GOOD, .life = 99,
     .names = {{177, L"Wear Leveling Count"}}},
    {.what = "Samsung hard disk: the words need the SSD flag", .model = "SAMSUNG HD103SJ",
     .attrs = Ids({1, 9}, {{.id = 5, .threshold = 10}}), .section = L"Smart", .family = 0,
     .ssd = false, .status = HEALTH_GOOD},
    {.what = "Micron rule B, current 100", .model = "Crucial_CT256MX100SSD1",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 202, .current = 100}}), .section = L"SmartMicron",
     .family = 8, .ssd = true, .status = HEALTH_BAD, .life = 0,
     .names = {{202, L"Percent Lifetime Used"}}},
    {.what = "Micron rule B, current 97 threshold 3", .model = "M4-CT128M4SSD2",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 202, .current = 97, .threshold = 3}}),
     .section = L"SmartMicron", .family = 8, .ssd = true, .status = HEALTH_CAUTION, .life = 3},
    {.what = "Micron rule B, current above 100 is ignored", .model = "Micron_M500_MTFDDAK240",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 202, .current = 101}}), .section = L"SmartMicron",
     .family = 8, .ssd = true, .status = HEALTH_UNKNOWN},
    {.what = "SandForce in any letter case", .model = "GENERIC sandforce 2281",
     .attrs = Ids({1, 5}, {{.id = 231, .current = 88}}), .section = L"SmartSandForce",
     .family = 7, .ssd = true, .status = HEALTH_GOOD, .life = 88},
    {.what = "OCZ Trion", .model = "OCZ-TRION100",
     .attrs = Ids({5, 9}, {{.id = 233, .current = 95}}), .section = L"SmartOcz", .family = 9,
     .ssd = true, .status = HEALTH_GOOD, .life = 95},
    {.what = "OCZ with the OCZ fingerprint", .model = "OCZ-AGILITY3",
     .attrs = Ids({1, 3, 4, 5, 9, 12, 232}, {{.id = 233, .current = 60}}),
     .section = L"SmartOcz", .family = 9, .ssd = true, .status = HEALTH_GOOD, .life = 60},
    {.what = "OCZ without Trion or fingerprint", .model = "OCZ-VERTEX4",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 233, .current = 90}}), .section = L"SmartOczVector",
     .family = 14, .ssd = true, .status = HEALTH_GOOD, .life = 90},
    {.what = "Plextor", .model = "PLEXTOR PX-256M5S",
     .attrs = Ids({1, 5, 9, 12}, {{.id = 232, .current = 97}}), .section = L"SmartPlextor",
     .family = 12, .ssd = true, .status = HEALTH_GOOD, .life = 97},
    {.what = "SanDisk", .model = "SanDisk SDSSDHII240G",
     .attrs = Ids({5, 9, 12}, {{.id = 232, .current = 100}}), .section = L"SmartSanDiskGb",
     .family = 13, .ssd = true, .status = HEALTH_GOOD, .life = 100,
     .names = {{232, L"Available Reserved Space"}}},
    {.what = "Kingston", .model = "KINGSTON SA400S37240G",
     .attrs = Ids({1, 9, 12}, {{.id = 231, .current = 92}}), .section = L"SmartKingston",
     .family = 17, .ssd = true, .status = HEALTH_GOOD, .life = 92},
    {.what = "Toshiba SSD", .model = "TOSHIBA Q300 SSD", .attrs = Ids({1, 9, 12}),
     .section = L"SmartToshiba", .family = 15, .ssd = true, .status = HEALTH_UNKNOWN},
    {.what = "Toshiba hard disk", .model = "TOSHIBA MQ01ABD100",
     .attrs = Ids({1, 9}, {{.id = 5, .threshold = 10}}), .section = L"Smart", .family = 0,
     .ssd = false, .status = HEALTH_GOOD},
    {.what = "Corsair", .model = "Corsair Neutron",
     .attrs = Ids({1, 5, 9}, {{.id = 231, .current = 80}}), .section = L"SmartCorsair",
     .family = 16, .ssd = true, .status = HEALTH_GOOD, .life = 80,
     .names = {{231, L"SSD Life Left"}}},

    // Rating of generic hard disks (family 0, no SSD flag).
    {.what = "nothing rated", .model = "WDC WD5000AAKX",
     .attrs = Ids({9, 12}, {{.id = 1, .current = 100, .threshold = 50}}), .section = L"Smart",
     .status = HEALTH_UNKNOWN},
    {.what = "no attributes", .model = "WDC WD5000AAKX", .section = L"Smart",
     .status = HEALTH_UNKNOWN},
    {.what = "reallocation raw 12 over threshold 10", .model = "WDC WD5000AAKX",
     .attrs = Ids({1, 9}, {{.id = 5, .raw = 12, .threshold = 10}}), .section = L"Smart",
     .status = HEALTH_CAUTION},
    {.what = "pending sectors raw FFFFFFFFFFFFh", .model = "WDC WD5000AAKX",
     .attrs = Ids({1, 9}, {{.id = 197, .raw = kAllSet48, .threshold = 10}}),
     .section = L"Smart", .status = HEALTH_GOOD},
    {.what = "attribute 194 below its threshold", .model = "WDC WD5000AAKX",
     .attrs = {{.id = 5, .threshold = 10}, {.id = 194, .current = 10, .raw = 45, .threshold = 50}},
     .section = L"Smart", .status = HEALTH_GOOD, .temperature = 45},
    {.what = "tested id below its threshold", .model = "WDC WD5000AAKX",
     .attrs = {{.id = 5, .threshold = 10}, {.id = 3, .current = 20, .threshold = 21}},
     .section = L"Smart", .status = HEALTH_BAD},
    {.what = "untested id below its threshold", .model = "WDC WD5000AAKX",
     .attrs = {{.id = 5, .threshold = 10}, {.id = 177, .current = 1, .threshold = 5}},
     .section = L"Smart", .status = HEALTH_GOOD},
    {.what = "SSD: every id is tested", .model = "Vunko SSD 256GB",
     .attrs = {{.id = 5, .threshold = 10}, {.id = 177, .current = 1, .threshold = 5}},
     .section = L"SmartSsd", .ssd = true, .status = HEALTH_BAD},
    {.what = "two attributes 9, whatever else", .model = "WDC WD5000AAKX",
     .attrs = {{.id = 1, .current = 10, .threshold = 50}, {.id = 5, .raw = 12, .threshold = 10},
               {.id = 9}, {.id = 9}},
     .section = L"Smart", .status = HEALTH_UNKNOWN},
};
// clang-format on

class SmartDriveTable : public ::testing::TestWithParam<DriveRow> {};

// A result as a successful read of the row's drive leaves it, before naming.
std::unique_ptr<SmartData> ReadResult(const DriveRow& row, DiskRecord& record) {
  // make_unique value-initializes the object; the loop below relies on count starting at zero.
  auto data = std::make_unique<SmartData>();
  // Only the address is kept, so the caller's record must outlive the returned data. The model and
  // the probe's flags reach the detection through this pointer.
  data->disk = &record;
  // Has to be in place before NameSmartAttributes, which takes the names from this file.
  wcscpy(data->definitionsPath, ShippedDefinitions().c_str());
  if (IsNvmeSideMode(row.mode)) {
    // Bytes not set below stay zero, so the temperature and the spare are the only readings in the
    // log.
    uint8_t log[kNvmeHealthLogSize] = {};
    // The temperature is stored low byte first at offsets 1 and 2: 310 is 0136h, so 36h goes to
    // byte 1 and 01h to byte 2.
    log[1] = static_cast<uint8_t>(row.nvme.kelvin);
    log[2] = static_cast<uint8_t>(row.nvme.kelvin >> 8);
    // Available spare in percent. The NVMe rows pin its limits: 11 is good, 10 is caution and 9 is
    // bad.
    log[3] = row.nvme.spare;
    // Turns the log into numbered pseudo-attributes, so the name check can look them up by id just
    // as it does for an ATA drive.
    AppendNvmeHealthAttributes(*data, log);
  } else {
    for (const Attr& a : row.attrs) {
      // Takes the next free slot and counts it in one step, keeping the order of the row. The
      // longest row has 16 attributes, and the table must have room for them.
      SmartAttribute& s = data->attributes[data->count++];
      s.id = a.id;
      s.current = a.current;
      s.worst = a.worst;
      s.raw = a.raw;
      s.threshold = a.threshold;
    }
  }
  data->readOk = 1;
  return data;
}

// Runs one row through detection, naming and rating. For "SMI, life raw 5" that means SmartSMI is
// chosen, family 21 and the SSD flag are set, and raw 5 of attribute 169 becomes a life of 5 with
// status caution.
TEST_P(SmartDriveTable, SectionNamesAndRating) {
  const DriveRow& row = GetParam();
  DiskRecord record;
  // Copies at most one character less than the field holds; after a shorter model strncpy fills
  // the rest of that length with zeros.
  std::strncpy(record.model, row.model, sizeof record.model - 1);
  // ReadResult branches on row.mode while the detection sees this field, so both must carry the
  // same value.
  record.accessMode = row.mode;
  record.supported = row.supported;
  record.controllerKind = row.kind;
  record.itsVariant = row.its;

  // Works on a result of its own, which is gone after this statement. Anything the choice writes
  // into it cannot help the naming checked below.
  EXPECT_STREQ(ChooseSmartSection(*ReadResult(row, record)).name, row.section);
  auto data = ReadResult(row, record);
  // Naming goes before rating. ReadResult leaves family and flags unset, and the rating differs by
  // them, so these two calls have to work everything out from the record and the attributes.
  NameSmartAttributes(*data);
  EvaluateHealth(*data);

  EXPECT_EQ(data->family, row.family);
  // Compared as a number: the flag must be exactly 1 or 0, not just nonzero.
  EXPECT_EQ(data->ssd, row.ssd ? 1u : 0u);
  EXPECT_EQ(data->noThresholdTest, row.noThresholdTest ? 1u : 0u);
  EXPECT_EQ(data->healthStatus, row.status);
  // Families derive this differently. Micron rule B counts down from 100, so current 97 gives 3
  // and current 100 gives 0; the SMI rows take the raw value as it is.
  EXPECT_EQ(data->life, row.life);
  EXPECT_EQ(data->temperature, row.temperature);
  for (const Name& n : row.names) {
    // Searches by id rather than position. The loop does not stop at a hit, so with a repeated id
    // the last one would be compared.
    const SmartAttribute* found = nullptr;
    for (size_t i = 0; i < data->count; ++i)
      if (data->attributes[i].id == n.id) found = &data->attributes[i];
    // Must be an ASSERT, since the next line dereferences the pointer; it ends the row's test and
    // skips its remaining names. The int conversion makes the id print as a number, as a uint8_t
    // would be streamed as a character.
    ASSERT_NE(found, nullptr) << "attribute " << int{n.id};
    EXPECT_STREQ(found->name, n.name) << "attribute " << int{n.id};
  }
}

// Makes each row a separate test, numbered by its position in kDrives, so inserting a row shifts
// the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Drives, SmartDriveTable, ::testing::ValuesIn(kDrives));

// Every section the detection can choose is in the shipped file and names attributes.
TEST(SmartDefinitions, EverySectionIsShipped) {
  const std::wstring path = ShippedDefinitions();
  // Checked first because the profile functions do not report a missing file: they return the
  // default, and every section would then seem to be missing.
  ASSERT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "no Smart.def";
  // Walks the detection's own list, so a section added there is covered without touching this
  // test.
  for (const SmartSection& section : SmartSections()) {
    // Adds the section to any failure inside the loop, which would otherwise show just a count of
    // zero.
    SCOPED_TRACE(testing::Message()
                 << "section " << testing::PrintToString(std::wstring(section.name)));
    wchar_t keys[4096] = {};
    // A null key name asks for all key names of the section, separated by null characters. A
    // section that is absent or has no keys gives 0. A list too long for the buffer is cut but
    // still gives a positive count.
    DWORD n = GetPrivateProfileStringW(section.name, nullptr, L"", keys, 4096, path.c_str());
    EXPECT_GT(n, 0u);
  }
}

// The NVMe section names all fifteen pseudo-attributes.
TEST(SmartDefinitions, NvmeSectionNamesEveryPseudoAttribute) {
  const std::wstring path = ShippedDefinitions();
  // Goes on after a failure, so one run reports every id that lacks a name.
  for (int id = 1; id <= 15; ++id) {
    wchar_t key[4], name[128] = {};
    // Keys are two upper-case hexadecimal digits: id 9 is "09", 10 is "0A" and 15 is "0F".
    FormatWide(key, 4, L"%02X", id);
    // The empty default makes a missing key look the same as a key without a value, and the check
    // below rejects both.
    GetPrivateProfileStringW(L"SmartNVMe", key, L"", name, 128, path.c_str());
    EXPECT_NE(name[0], L'\0') << "id " << id;
  }
}

// A name longer than the field is cut to it, never written past it.
TEST(SmartDefinitions, LongNameIsCutToTheField) {
  // GetTempPathW returns 0 on failure and otherwise a folder ending in a backslash, which is why
  // the file name can be appended directly.
  wchar_t folder[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
  // A full path is needed: given a bare file name, the profile functions would use the Windows
  // directory.
  const std::wstring path = std::wstring(folder) + L"smart_long_name.def";
  // Has to be longer than the name field can hold. With a capacity above 300 nothing would be cut
  // and the test would prove nothing.
  const std::wstring longName(300, L'n');
  // Creates the file with a single key, for attribute 9. Attribute 12 would need "0C" and so has
  // no entry.
  ASSERT_TRUE(WritePrivateProfileStringW(L"Smart", L"09", longName.c_str(), path.c_str()));

  DiskRecord record;
  // A "WDC " model without an SSD word leads to the section "Smart", the one written above.
  std::strcpy(record.model, "WDC WD5000AAKX");
  auto data = std::make_unique<SmartData>();
  data->disk = &record;
  wcscpy(data->definitionsPath, path.c_str());
  data->count = 2;
  data->attributes[0].id = 9;
  data->attributes[1].id = 12;
  // A leftover character, to show that naming replaces the old text even when the file has no key
  // for the id.
  data->attributes[1].name[0] = L'x';
  NameSmartAttributes(*data);
  // Deleted once naming has read it; the checks below need only the data in memory.
  DeleteFileW(path.c_str());

  // One place of the field goes to the terminator. The string is built up to that terminator, so
  // text running past the field would make it longer than expected and fail.
  EXPECT_EQ(std::wstring(data->attributes[0].name), longName.substr(0, kSmartNameCapacity - 1));
  // The fallback for an id without a key, with nothing left of the "x".
  EXPECT_STREQ(data->attributes[1].name, L"Vendor Specific");
}

}  // namespace
