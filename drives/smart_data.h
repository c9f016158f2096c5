// The S.M.A.R.T. result of one disk: the ATA attribute table with thresholds, or the NVMe
// SMART / health log as fifteen pseudo-attributes, each named from "Smart.def", and the health
// rating drawn from them. One object is made, read and shown per page refresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "drives/health_rating.h"

struct DiskRecord;

constexpr size_t kSmartAttributeCapacity = 255;
constexpr size_t kSmartNameCapacity = 128;        // characters, terminator included
constexpr size_t kDefinitionsPathCapacity = 260;  // characters, terminator included
constexpr size_t kNvmeHealthLogSize = 512;

struct SmartAttribute {
  uint64_t raw = 0;        // ATA: the 48-bit raw value; NVMe: the health-log field
  uint32_t threshold = 0;  // 0 when none
  uint8_t current = 0;
  uint8_t worst = 0;
  uint8_t id = 0;  // never 0 in a filled entry
  wchar_t name[kSmartNameCapacity] = {};
};

class SmartData {
 public:
  SmartData() = default;
  SmartData(const SmartData&) = delete;
  SmartData& operator=(const SmartData&) = delete;

  // Reads the disk's attributes (the ATA table on modes 0 and 1, the NVMe health log on the
  // NVMe-side modes), names them and rates them. Nonzero when the attributes were read. Without
  // "Smart.def" beside the program nothing is read or rated.
  int ReadSmart(DiskRecord* disk);
  // The two reads for the remembered disk: 1 read, 0 failed (the error text says why).
  int ReadAtaSmart();
  int ReadNvmeSmart();

  SmartAttribute attributes[kSmartAttributeCapacity];
  uint8_t count = 0;
  std::wstring errorText;
  uint8_t healthStatus = HEALTH_UNKNOWN;  // HealthStatus
  int32_t life = -1;                      // percent; -1 none
  int16_t temperature = -1;               // degrees Celsius; -1 none
  uint32_t readOk = 0;
  wchar_t definitionsPath[kDefinitionsPathCapacity] = {};
  DiskRecord* disk = nullptr;  // not owned
  uint32_t ssd = 0;
  uint32_t noThresholdTest = 0;
  uint16_t family = 0;  // SmartFamily

 private:
  // Sets the error text, logs it with a line break and returns 0.
  int Fail(const char* format, ...) __attribute__((format(ms_printf, 2, 3)));
};

// Appends the fifteen pseudo-attributes of an NVMe SMART / health log (ids 1 to 15) and takes
// the temperature and the life (the available spare) from it.
void AppendNvmeHealthAttributes(SmartData& data, const uint8_t (&log)[kNvmeHealthLogSize]);
