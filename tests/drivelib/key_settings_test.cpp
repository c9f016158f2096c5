#include "drivelib/key_settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class KeySettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { UseDeviceKeysText(nullptr); }
};

TEST_F(KeySettingsTest, ReadsNamedKeysWithoutRegardToCase) {
  UseDeviceKeysText(
      "# test keys\n"
      "RV3481 = 00112233445566778899AABBCCDDEEFF\r\n"
      "  packagedes=01 23 45 67 89 ab cd ef  \n"
      "RV3481 = ffeeddccbbaa99887766554433221100\n");
  uint8_t key16[16] = {};
  ASSERT_TRUE(GetDeviceKey("rv3481", key16, sizeof key16));
  EXPECT_EQ(key16[0], 0xFF) << "a later line replaces an earlier one";
  EXPECT_EQ(key16[15], 0x00);
  uint8_t key8[8] = {};
  ASSERT_TRUE(GetDeviceKey("PackageDes", key8, sizeof key8));
  const uint8_t want[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(std::memcmp(key8, want, 8), 0);
}

TEST_F(KeySettingsTest, MissingOrMalformedKeysNameTheKeyButNotAValue) {
  UseDeviceKeysText(
      "RV8390 = 0011\n"
      "RV6129 = 00112233445566778899aabbccddeefg\n"
      "RV8394 = 0 0112233445566778899aabbccddeeff\n");
  struct Case {
    const char* name;
    const char* says;
  } cases[] = {
      {"RV3495", "\"RV3495\" is missing"},
      {"RV8390", "\"RV8390\" in DeviceKeys.txt has 2 bytes, not 16"},
      {"RV6129", "\"RV6129\" is missing"},
      {"RV8394", "\"RV8394\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t key[16] = {0x5A};
    std::string why;
    EXPECT_FALSE(GetDeviceKey(c.name, key, sizeof key, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(why.find("0011"), std::string::npos) << "a value must never be shown";
    EXPECT_EQ(key[0], 0x5A) << "nothing copied on failure";
  }
}

TEST_F(KeySettingsTest, NoFileBesideTheProgramIsReportedByKeyName) {
  UseDeviceKeysText(nullptr);  // the test program's folder has no key file
  uint8_t key[16];
  std::string why;
  EXPECT_FALSE(GetDeviceKey("RV3481", key, sizeof key, &why));
  EXPECT_NE(why.find("no device key file"), std::string::npos) << why;
  EXPECT_NE(why.find("RV3481"), std::string::npos) << why;
}

}  // namespace
