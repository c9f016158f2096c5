// A simulated SATA drive with the maker's vendor personality, the test device keys, and small
// readers of the exchanges the drive took.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivelib/key_settings.h"
#include "sim/vendor_requests.h"
#include "sim_fixture.h"

// The test keys, one per model code the library asks for.
inline constexpr char kTestDeviceKeys[] =
    "RV3481 = 101112131415161718191A1B1C1D1E1F\n"
    "RV3495 = 202122232425262728292A2B2C2D2E2F\n"
    "TambroPlus = 303132333435363738393A3B3C3D3E3F\n"
    "RV6608XT = 404142434445464748494A4B4C4D4E4F\n"
    "RV8390 = 505152535455565758595A5B5C5D5E5F\n"
    "RV6129 = 606162636465666768696A6B6C6D6E6F\n"
    "RV8394 = 707172737475767778797A7B7C7D7E7F\n"
    "RV7716 = 808182838485868788898A8B8C8D8E8F\n"
    "RV2731 = 909192939495969798999A9B9C9D9E9F\n";

// The key of a code in kTestDeviceKeys, written out again so that the drive holds it apart.
inline std::array<uint8_t, 16> TestKey(uint8_t first) {
  std::array<uint8_t, 16> k;
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

class VendorDriveTest : public SimDiskTest {
 protected:
  std::shared_ptr<sim::VendorPersonality> vendor = std::make_shared<sim::VendorPersonality>();

  void SetUp() override {
    SimDiskTest::SetUp();
    drive->vendor = vendor;
    UseDeviceKeysText(kTestDeviceKeys);
  }
  void TearDown() override { UseDeviceKeysText(nullptr); }

  // The vendor opcodes that reached the drive, in order.
  std::vector<sim::JournalEntry> VendorRequests() {
    std::vector<sim::JournalEntry> out;
    for (const sim::JournalEntry& e : Requests())
      if (e.ataCommand && (e.command == 0xFC || e.command == 0xFD)) out.push_back(e);
    return out;
  }
};

// The information sector a drive holds: a model code at 0, a sector key at 128, a marker in
// every range that may be enciphered.
inline std::array<uint8_t, 512> InfoSector(const std::string& model) {
  std::array<uint8_t, 512> s{};
  std::memcpy(s.data(), model.data(), model.size());
  for (int i = 16; i < 64; ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  for (int i = 0; i < 16; ++i) s[128 + i] = static_cast<uint8_t>(0xC0 ^ (i * 11));
  for (int i = 176; i < 208; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 400; i < 432; ++i) s[i] = static_cast<uint8_t>(i * 3);
  return s;
}
