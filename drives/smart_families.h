// Drive-family detection for S.M.A.R.T.: which section of "Smart.def" names a drive's
// attributes, and which family number the health rating reads the life attribute by. The
// maker's drives are known from the command-set probe, NVMe disks share one family, every other
// drive is recognised by words of its model and by the ids its attribute table starts with.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

class SmartData;

enum SmartFamily : uint16_t {
  FAMILY_GENERIC = 0,
  FAMILY_MTRON = 2,
  FAMILY_INDILINX = 3,
  FAMILY_JMICRON = 4,
  FAMILY_INTEL = 5,
  FAMILY_SAMSUNG = 6,
  FAMILY_SANDFORCE = 7,
  FAMILY_MICRON = 8,
  FAMILY_OCZ = 9,
  FAMILY_PLEXTOR = 12,
  FAMILY_SANDISK_GB = 13,
  FAMILY_OCZ_VECTOR = 14,
  FAMILY_TOSHIBA = 15,
  FAMILY_CORSAIR = 16,
  FAMILY_KINGSTON = 17,
  FAMILY_MICRON_MU02 = 18,
  FAMILY_NVME = 19,
  FAMILY_PEMRIKO = 20,
  FAMILY_SMI = 21,
  FAMILY_PHISON = 22,
  FAMILY_PEMRIKO_XT = 23,
  FAMILY_HW = 24,
  FAMILY_MAXIO = 25,
};

// One section of "Smart.def": its family and the name an attribute without a key gets.
struct SmartSection {
  const wchar_t* name;
  uint16_t family;
  const wchar_t* defaultName;
};
// Every section the detection can choose.
std::span<const SmartSection> SmartSections();

// Chooses data's section for its disk record: sets the family number and the SSD and
// no-threshold-test flags and returns the section (never null).
const SmartSection& ChooseSmartSection(SmartData& data);
// ChooseSmartSection, then names every attribute from that section of data's definitions file.
void NameSmartAttributes(SmartData& data);

// The family tests: data's attribute ids in table order and the disk's model (as wide text).
bool IsSsdModel(const SmartData& data, std::wstring_view model);
bool IsMtronDrive(const SmartData& data, std::wstring_view model);
bool IsIndilinxDrive(const SmartData& data, std::wstring_view model);
bool IsJMicron60xDrive(const SmartData& data, std::wstring_view model);
bool IsJMicron61xDrive(const SmartData& data, std::wstring_view model);
bool IsIntelDrive(const SmartData& data, std::wstring_view model);
bool IsSamsungDrive(const SmartData& data, std::wstring_view model);
bool IsSandForceDrive(const SmartData& data, std::wstring_view model);
bool IsMicronMU02Drive(const SmartData& data, std::wstring_view model);
bool IsMicronDrive(const SmartData& data, std::wstring_view model);
bool IsOczDrive(const SmartData& data, std::wstring_view model);
bool IsOczVectorDrive(const SmartData& data, std::wstring_view model);
bool IsPlextorDrive(const SmartData& data, std::wstring_view model);
bool IsSanDiskGbDrive(const SmartData& data, std::wstring_view model);
bool IsKingstonDrive(const SmartData& data, std::wstring_view model);
bool IsSmiDrive(const SmartData& data, std::wstring_view model);
bool IsPhisonDrive(const SmartData& data, std::wstring_view model);
bool IsMaxioDrive(const SmartData& data, std::wstring_view model);
