// The S.M.A.R.T. page over simulated machines: the rows and their seven texts, a raw value past
// 32 bits, a failed read and an empty drive selector.
#include <gtest/gtest.h>

#include "tests/app/main_window_fixture.h"

namespace {

// Drives the S.M.A.R.T. page through the window and compares its list with the data the simulated
// drive returns. Each test prepares the drive or the names file before Run, then selects the
// page's tab and, where a result is due, pumps messages until rows or an error box appear. The
// checks after Run look at the recorded boxes and the log.
class SmartPage : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    MarkAccepted();
  }
};

// Sets the last byte so that all 512 bytes add up to 0 modulo 256. A sum of 0x30 gives 0xD0; a sum
// of 0 gives 0x100, which the cast turns into 0.
void SetChecksum(std::array<uint8_t, 512>& page) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + page[i]);
  page[511] = static_cast<uint8_t>(0x100 - sum);
}

std::vector<std::wstring> Row(uidriver::UiDriver& driver, int row) {
  std::vector<std::wstring> cells;
  for (int column = 0; column < 7; ++column)
    cells.push_back(driver.CellText(L"ListSmart", row, column));
  return cells;
}

TEST_F(SmartPage, RowsHoldTheSevenTextsOfEachAttribute) {
  auto drive = AddDisk(0, "Vunko Smart");
  // The last attribute of the table (241) with a raw value past 32 bits.
  uint8_t* raw = &drive->smartData[2 + 6 * 12 + 5];
  const uint64_t wide = 0x123456789ABCull;
  // The value is stored low byte first, so raw[0] becomes 0xBC and raw[5] 0x12. The start offset
  // is 2 + 6 * 12 + 5 = 79: two leading bytes, six entries of 12 bytes, then 5 bytes into the
  // seventh.
  for (int b = 0; b < 6; ++b) raw[b] = static_cast<uint8_t>(wide >> (8 * b));
  // Must come after the bytes are changed, since the old checksum no longer fits them.
  SetChecksum(drive->smartData);
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabsmart"));
    ASSERT_TRUE(uidriver::UiDriver::PumpUntil([&] { return driver.ItemCount(L"ListSmart") == 7; }));
    std::vector<std::wstring> ids;
    for (int row = 0; row < 7; ++row) ids.push_back(driver.CellText(L"ListSmart", row, 0));
    EXPECT_EQ(ids, (std::vector<std::wstring>{L"01", L"05", L"09", L"0C", L"B1", L"C2", L"F1"}));
    const std::vector<std::wstring> reallocated = Row(driver, 1);
    EXPECT_EQ(reallocated[2], L"10");
    EXPECT_EQ(reallocated[3], L"100");
    EXPECT_EQ(reallocated[4], L"100");
    EXPECT_EQ(reallocated[5], L"0");
    EXPECT_EQ(reallocated[6], L"OK");
    EXPECT_FALSE(reallocated[1].empty());
    const std::vector<std::wstring> temperature = Row(driver, 5);
    EXPECT_EQ(temperature[3], L"67");
    EXPECT_EQ(temperature[4], L"55");
    EXPECT_EQ(temperature[5], L"33");
    // All six bytes must survive as one decimal number, 20015998343868; a 32-bit value would lose
    // the upper two.
    EXPECT_EQ(Row(driver, 6)[5], std::to_wstring(wide));
    EXPECT_EQ(driver.CellText(L"ListSmart", 0, 7), L"");
  });
  EXPECT_TRUE(actions_.boxes.empty());
}

// An attribute whose name comes out empty gets no row; the rows after it move up.
TEST_F(SmartPage, AttributeWithoutNameGetsNoRow) {
  AddDisk(0, "Vunko Smart Names");
  // Both sections hold the same lines, so the result does not depend on which one is used for this
  // disk.
  WriteBytes(ExeDir() + L"Smart.def",
             "[Smart]\r\n01=Read Error Rate\r\n05=\r\n09=Power-On Hours\r\n"
             "[SmartSsd]\r\n01=Read Error Rate\r\n05=\r\n09=Power-On Hours\r\n");
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) {
    ASSERT_TRUE(driver.SelectOption(L"tabsmart"));
    ASSERT_TRUE(uidriver::UiDriver::PumpUntil([&] { return driver.ItemCount(L"ListSmart") > 0; }));
    EXPECT_EQ(driver.ItemCount(L"ListSmart"), 6);
    EXPECT_EQ(Row(driver, 0)[0], L"01");
    EXPECT_EQ(Row(driver, 0)[1], L"Read Error Rate");
    EXPECT_EQ(Row(driver, 1)[0], L"09");
    EXPECT_EQ(Row(driver, 1)[1], L"Power-On Hours");
    EXPECT_EQ(Row(driver, 2)[1], L"Vendor Specific");
  });
}

TEST_F(SmartPage, FailedReadIsShownAndLogged) {
  AddDisk(0, "Vunko Smart Fails");
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) {
    // Added once the window is up, and with enough repetitions to outlast any repeated read.
    io_->AddFault({.type = sim::Fault::Type::AtaError, .times = 1000, .onlyCommand = 0xB0});
    ASSERT_TRUE(driver.SelectOption(L"tabsmart"));
    EXPECT_TRUE(uidriver::UiDriver::PumpUntil([&] { return !actions_.boxes.empty(); }));
    EXPECT_EQ(driver.ItemCount(L"ListSmart"), 0);
  });
  ASSERT_EQ(actions_.boxes.size(), 1u);
  const auto& box = actions_.boxes[0];
  // rfind with position 0 tests for a prefix, leaving the error number after it open.
  EXPECT_EQ(box.text.rfind(L"Read S.M.A.R.T error Error:", 0), 0u)
      << testing::PrintToString(box.text);
  EXPECT_EQ(box.caption, L"Error");
  EXPECT_EQ(box.flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_EQ(box.language, 1033);
  EXPECT_NE(box.owner, nullptr);
  EXPECT_NE(LoggedLines().find("Read S.M.A.R.T error, Error = "), std::string::npos);
}

TEST_F(SmartPage, EmptySelectorReadsNothing) {
  AddDisk(0, "Other Maker Disk");
  Run([&](CTesparinWnd&, uidriver::UiDriver& driver) {
    // Drops what start-up sent, so only commands caused by selecting the tab are counted.
    io_->ClearJournal();
    ASSERT_TRUE(driver.SelectOption(L"tabsmart"));
    uidriver::UiDriver::PumpPending();
    uidriver::UiDriver::PumpPending();
    EXPECT_EQ(driver.ItemCount(L"ListSmart"), 0);
    int smartReads = 0;
    for (const auto& entry : io_->Journal())
      smartReads += entry.ataCommand && entry.command == 0xB0;
    EXPECT_EQ(smartReads, 0);
  });
  EXPECT_TRUE(actions_.boxes.empty());
}

}  // namespace
