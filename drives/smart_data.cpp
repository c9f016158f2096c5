/*
 * Reads a drive's health values into one attribute table, whichever way the drive is reached.
 * ReadSmart requires the definitions file, clears the table and picks the ATA or the NVMe reader
 * by the record's access mode. The ATA reader stores the drive's own attributes and then joins the
 * thresholds to them by id, while the NVMe reader turns fields of the health log into numbered
 * pseudo attributes. Names are added only after a successful read, but the health evaluation runs
 * after a failed one as well. Failures inside the readers go through Fail, which keeps the text
 * for the caller and logs it.
 */
#include "drives/smart_data.h"

#include <windows.h>

#include <cstdarg>
#include <cwchar>
#include <iterator>
#include <string>

#include "drivelib/byte_order.h"
#include "drivelib/dispatch.h"
#include "drivelib/port.h"
#include "drivelib/text_format.h"
#include "drives/disk_helpers.h"
#include "drives/disk_records.h"
#include "drives/program_paths.h"
#include "drives/run_log.h"
#include "drives/smart_families.h"
#include "platform/unique_handle.h"

namespace {

constexpr wchar_t kDefinitionsFile[] = L"Smart.def";
constexpr uint32_t kSectorSize = 512;

// ---- ATA S.M.A.R.T. ----

constexpr uint8_t kAtaSmart = 0xB0;
constexpr uint8_t kSmartDevice = 0xA0;
constexpr uint8_t kSmartTimeout = 10;
// The retry is the second access mode, not a second attempt on the same one.
constexpr uint32_t kSmartTries = 1;

// Features and LBA 31:0 (the C24Fh signature in LBA 23:8) of the subcommands used.
struct SmartCommand {
  uint16_t features;
  uint32_t lba;
};
constexpr SmartCommand kSmartEnable = {0xD8, 0xC24F00};
constexpr SmartCommand kSmartReadData = {0xD0, 0xC24F01};
constexpr SmartCommand kSmartReadThresholds = {0xD1, 0xC24F01};

// The attribute and threshold tables: 30 entries of 12 bytes from offset 2.
constexpr size_t kTableOffset = 2;
constexpr size_t kEntrySize = 12;
constexpr size_t kEntryCount = 30;
// The table ends at byte 2 + 30 * 12 = 362, so walking all entries stays inside the sector.
static_assert(kTableOffset + kEntryCount * kEntrySize <= kSectorSize);
// Offsets inside an attribute entry (bytes 1 and 2 are the flags, byte 11 is reserved).
constexpr size_t kEntryId = 0;
constexpr size_t kEntryCurrent = 3;
constexpr size_t kEntryWorst = 4;
constexpr size_t kEntryRaw = 5;  // 6 bytes, little-endian
constexpr size_t kRawBytes = 6;
// Strictly less, because the raw value ends at byte 10 and the reserved byte 11 must still fit
// behind it.
static_assert(kEntryRaw + kRawBytes < kEntrySize);
// Offsets inside a threshold entry.
constexpr size_t kThresholdId = 0;
constexpr size_t kThresholdValue = 1;

int SendSmart(DevHandle handle, uint8_t mode, const SmartCommand& c, uint8_t* sector) {
  return AtaCommandByPort(MakeDeviceRef(handle, MakePortType(mode)), kAtaSmart, 0, c.lba, sector, 1,
                          DIR_BYPORT_FROM_DRIVE, c.features, kSmartDevice, kSmartTimeout,
                          kSmartTries);
}

// Each byte is widened before the shift, since shifts of up to 40 bits would not fit an int. The
// bytes 10 27 00 00 00 00 (hex) give 0x2710, that is 10000.
uint64_t GetLe48(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < kRawBytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// ---- NVMe SMART / health log ----

constexpr uint8_t kHealthLogId = 2;

enum class HealthField { Byte, Word, Counter };
// The ids are simply the row numbers 1 to 15 and are not ATA attribute ids; offset is the field's
// first byte in the log.
struct PseudoAttributeRow {
  uint8_t id;
  size_t offset;
  HealthField field;
};
// clang-format off
constexpr PseudoAttributeRow kPseudoAttributes[] = {
    {1,  0,   HealthField::Byte},     // critical warning
    {2,  1,   HealthField::Word},     // composite temperature, kelvin
    {3,  3,   HealthField::Byte},     // available spare, percent
    {4,  4,   HealthField::Byte},     // available spare threshold
    {5,  5,   HealthField::Byte},     // percentage used
    {6,  32,  HealthField::Counter},  // data units read
    {7,  48,  HealthField::Counter},  // data units written
    {8,  64,  HealthField::Counter},  // host read commands
    {9,  80,  HealthField::Counter},  // host write commands
    {10, 96,  HealthField::Counter},  // controller busy time
    {11, 112, HealthField::Counter},  // power cycles
    {12, 128, HealthField::Counter},  // power-on hours
    {13, 144, HealthField::Counter},  // unsafe shutdowns
    {14, 160, HealthField::Counter},  // media and data integrity errors
    {15, 176, HealthField::Counter},  // number of error information log entries
};
// clang-format on
constexpr size_t kCounterBytes = 16;
constexpr size_t kTemperatureOffset = 1;
constexpr size_t kAvailableSpareOffset = 3;
constexpr uint16_t kKelvinAtZeroCelsius = 273;

constexpr size_t FieldBytes(HealthField f) {
  return f == HealthField::Byte ? 1 : f == HealthField::Word ? 2 : kCounterBytes;
}
// Evaluated at compile time, so a row that reaches past the log stops the build instead of reading
// beyond the buffer. The last row ends at 176 + 16 = 192.
constexpr bool EveryFieldInsideTheLog() {
  for (const PseudoAttributeRow& r : kPseudoAttributes)
    if (r.offset + FieldBytes(r.field) > kNvmeHealthLogSize) return false;
  return true;
}
static_assert(EveryFieldInsideTheLog());

// The 128-bit counters are cut to 64 bits: the low word, and the two words above it OR-ed.
uint64_t CounterValue(const uint8_t* p) {
  // Exact while bytes 8 to 15 are zero, that is, for counters below 2^64. Beyond that the words
  // mix: with 1 in bytes 4-7 and 2 in bytes 8-11 the upper half becomes 3. Bytes 12 to 15 are not
  // looked at.
  return GetLe32(p) | (static_cast<uint64_t>(GetLe32(p + 4) | GetLe32(p + 8)) << 32);
}

uint64_t FieldValue(const uint8_t* log, const PseudoAttributeRow& row) {
  const uint8_t* p = log + row.offset;
  switch (row.field) {
    case HealthField::Byte:
      return p[0];
    case HealthField::Word:
      return p[0] | (p[1] << 8);
    case HealthField::Counter:
      return CounterValue(p);
  }
  return 0;
}

std::wstring Widen(const char* text) {
  wchar_t wide[512] = {};
  // The length -1 makes the call convert up to and including the terminator. When the conversion
  // fails, the result is an empty text.
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, wide, static_cast<int>(std::size(wide)));
  if (n <= 0) return std::wstring();
  wide[std::size(wide) - 1] = L'\0';
  return wide;
}

}  // namespace

// Returns 0 so that a reader can fail with a single return statement. Callers fetch GetLastError()
// into a variable first, because the formatting and logging in here may change it.
int SmartData::Fail(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  FormatTextV(text, sizeof text, format, args);
  va_end(args);
  errorText = Widen(text);
  LogMessage(LOG_ERROR, "%s\n", text);
  return 0;
}

// Returns nonzero when a reader succeeded. Without the definitions file it returns before the
// table is touched, so the values of an earlier read stay; a null record clears the table and
// gives 0.
int SmartData::ReadSmart(DiskRecord* record) {
  // A path longer than the field is cut; the cut path then names no file.
  const std::wstring path = GetExeDir() + kDefinitionsFile;
  // Leaves one place for the terminator, which wstring::copy does not write; hence the assignment
  // after the copy.
  const size_t length =
      path.size() < kDefinitionsPathCapacity ? path.size() : kDefinitionsPathCapacity - 1;
  path.copy(definitionsPath, length);
  definitionsPath[length] = L'\0';
  // Only tests that the name exists and is not a directory; the contents are not read here.
  const DWORD fileAttributes = GetFileAttributesW(definitionsPath);
  if (fileAttributes == INVALID_FILE_ATTRIBUTES || (fileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errorText = L"Error:Can not find Smart.def";
    LogMessage(LOG_ERROR, "Error: can not find Smart.def");
    return 0;
  }

  disk = record;
  for (SmartAttribute& a : attributes) a = SmartAttribute{};
  count = 0;
  int result = 0;
  if (disk) {
    TouchDisk(disk->driveNumber);
    // An access mode that matches neither branch leaves result at 0 without an error text from a
    // reader.
    if (disk->accessMode == MODE_SAT || disk->accessMode == MODE_ATA)
      result = ReadAtaSmart();
    else if (IsNvmeSideMode(disk->accessMode))
      result = ReadNvmeSmart();
  }
  if (result) {
    readOk = 1;
    NameSmartAttributes(*this);
  }
  EvaluateHealth(*this);
  return result;
}

// Sends up to three commands: enable, read data, read thresholds. mode carries over from one to
// the next, so once native ATA had to be used the later commands start with it and never go back
// to SAT.
int SmartData::ReadAtaSmart() {
  if (!disk) return 0;
  const int number = disk->driveNumber;
  TouchDisk(number);
  wchar_t path[64];
  FormatWide(path, std::size(path), L"\\\\.\\PHYSICALDRIVE%d", number);
  platform::UniqueHandle handle(platform::OpenDevice(path, GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM));
  if (!handle) {
    const DWORD error = GetLastError();
    return Fail("Error:CreateFile physicaldrive%d error, errcode=%d", number,
                static_cast<int>(error));
  }

  alignas(16) uint8_t sector[kSectorSize] = {};
  uint8_t mode = MODE_SAT;  // whatever the record says: SAT first, native ATA as the retry
  // A record that already reports SMART as enabled skips the command altogether, and then the data
  // read is the first to find out whether SAT works.
  if (!disk->smartEnabled && !SendSmart(handle.Get(), mode, kSmartEnable, sector)) {
    mode = MODE_ATA;
    if (!SendSmart(handle.Get(), mode, kSmartEnable, sector)) {
      const DWORD error = GetLastError();
      return Fail("Error:Reading SMART Enabled flag error, errcode=%d", static_cast<int>(error));
    }
  }

  alignas(16) uint8_t values[kSectorSize] = {};
  if (!SendSmart(handle.Get(), mode, kSmartReadData, values)) {
    mode = MODE_ATA;
    if (!SendSmart(handle.Get(), mode, kSmartReadData, values)) {
      const DWORD error = GetLastError();
      return Fail("Error:Send cmd to read smart for Physicaldrive%d error, errcode=%d", number,
                  static_cast<int>(error));
    }
  }
  // Unused entries have id 0 and are skipped, so the stored attributes lie without gaps and their
  // index need not match the drive's slot.
  for (size_t i = 0; i < kEntryCount && count < kSmartAttributeCapacity; ++i) {
    const uint8_t* e = values + kTableOffset + i * kEntrySize;
    if (e[kEntryId] == 0) continue;
    SmartAttribute& a = attributes[count++];
    a.id = e[kEntryId];
    a.current = e[kEntryCurrent];
    a.worst = e[kEntryWorst];
    a.raw = GetLe48(e + kEntryRaw);
  }

  alignas(16) uint8_t thresholds[kSectorSize] = {};
  // No second mode is tried here: mode is the one that has just delivered the data.
  if (!SendSmart(handle.Get(), mode, kSmartReadThresholds, thresholds)) {
    const DWORD error = GetLastError();
    return Fail("Error:Send cmd to read smart Thresholds for Physicaldrive%d error, errcode=%d",
                number, static_cast<int>(error));
  }
  for (size_t i = 0; i < kEntryCount; ++i) {
    const uint8_t* t = thresholds + kTableOffset + i * kEntrySize;
    if (t[kThresholdId] == 0) continue;
    // Matched by id because the two tables need not list their entries in the same order. A
    // threshold without a stored attribute is dropped, and an attribute without a threshold keeps
    // its default.
    for (size_t j = 0; j < count; ++j)
      if (attributes[j].id == t[kThresholdId]) attributes[j].threshold = t[kThresholdValue];
  }
  return 1;
}

int SmartData::ReadNvmeSmart() {
  if (!disk) return 0;
  const int number = disk->driveNumber;
  std::wstring path;
  if (disk->accessMode == MODE_NVME_MINI) {
    // The length is bounded by the field's size, so a path that fills the field without a
    // terminator is not read past its end.
    path.assign(disk->devicePath, wcsnlen(disk->devicePath, std::size(disk->devicePath)));
  } else {
    wchar_t drive[64];
    FormatWide(drive, std::size(drive), L"\\\\.\\PHYSICALDRIVE%d", number);
    path = drive;
  }
  platform::UniqueHandle handle(platform::OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  if (!handle) {
    const DWORD error = GetLastError();
    return Fail("Error:Createfile physicaldrive%d error to get smart for pcie device, errcode=%d",
                number, static_cast<int>(error));
  }

  count = 0;
  alignas(16) uint8_t log[kNvmeHealthLogSize] = {};
  if (!GetLogPageByPort(MakeDeviceRef(handle.Get(), MakePortType(disk->accessMode)), log,
                        kNvmeHealthLogSize, kHealthLogId, 0, ErrorText())) {
    const DWORD error = GetLastError();
    return Fail("Error:Getlogpage error pcie device physicaldrive%d, errcode=%d", number,
                static_cast<int>(error));
  }
  AppendNvmeHealthAttributes(*this, log);
  return 1;
}

// Adds after the entries already present and stops when the table is full; the caller resets
// count. Temperature and life are set from the log even if rows were left out.
void AppendNvmeHealthAttributes(SmartData& data, const uint8_t (&log)[kNvmeHealthLogSize]) {
  for (const PseudoAttributeRow& row : kPseudoAttributes) {
    if (data.count >= kSmartAttributeCapacity) break;
    SmartAttribute& a = data.attributes[data.count++];
    // Only id and raw are filled below; the reset keeps the other fields from showing an earlier
    // drive's values.
    a = SmartAttribute{};
    a.id = row.id;
    a.raw = FieldValue(log, row);
  }
  // Little-endian: the bytes 2D 01 (hex) give 1 * 256 + 45 = 301 kelvin, stored below as 28
  // degrees Celsius.
  const uint16_t kelvin =
      static_cast<uint16_t>(log[kTemperatureOffset + 1] * 256 + log[kTemperatureOffset]);
  // The difference is taken modulo 2^16 and then read as signed, so temperatures below zero come
  // out right: 263 kelvin gives 65526, which is -10.
  data.temperature = static_cast<int16_t>(static_cast<uint16_t>(kelvin - kKelvinAtZeroCelsius));
  // Taken from the available spare in byte 3, not from the percentage used in byte 5, so a higher
  // value means more reserve left.
  data.life = log[kAvailableSpareOffset];
}
