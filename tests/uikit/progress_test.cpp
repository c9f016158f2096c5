#include "uikit/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/uidriver/ui_driver.h"
#include "tests/uikit/kit_window.h"

namespace {

using kit_test::KitWindow;
using kit_test::Snapshot;
using uikit::ProgressBar;

TEST(ProgressBarTest, ValueStaysInsideTheRange) {
  struct Case {
    int min;
    int max;
    int value;
    int kept;
  };
  const Case cases[] = {
      {0, 100, 42, 42}, {0, 100, 150, 100}, {0, 100, -5, 0},  {0, 100, 100, 100},
      {10, 20, 5, 10},  {10, 20, 25, 20},   {10, 20, 15, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " value " << c.value);
    ProgressBar bar;
    bar.SetMinValue(c.min);
    bar.SetMaxValue(c.max);
    bar.SetValue(c.value);
    EXPECT_EQ(bar.Value(), c.kept);
  }
  // A narrower range takes the value with it.
  ProgressBar bar;
  bar.SetValue(80);
  bar.SetMaxValue(50);
  EXPECT_EQ(bar.Value(), 50);
  bar.SetMinValue(60);
  bar.SetMaxValue(100);
  EXPECT_EQ(bar.Value(), 60);
}

TEST(ProgressBarTest, RangeAndValueFromTheLayout) {
  std::unique_ptr<uikit::Control> root(kit_test::BuildLayout(
      R"(<Progress name="ProgressSE" min="0" max="100" value="42" hor="true"/>)"));
  auto* bar = dynamic_cast<ProgressBar*>(root.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_STREQ(bar->ClassName(), L"ProgressUI");
  EXPECT_EQ(bar->MinValue(), 0);
  EXPECT_EQ(bar->MaxValue(), 100);
  EXPECT_EQ(bar->Value(), 42);
}

// A 200 x 40 bar on white with a green fill and a blue text.
constexpr char kBarLayout[] = R"(<Window size="200,40">
  <VerticalLayout>
    <Progress name="bar" bkcolor="#FFFFFFFF" forecolor="#FF00C000" textcolor="#FF0000FF"/>
  </VerticalLayout>
</Window>)";
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kGreen = RGB(0, 0xC0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

class ProgressPaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.Open(kBarLayout, {200, 40}));
    bar_ = window_.Find<ProgressBar>(L"bar");
    ASSERT_NE(bar_, nullptr);
  }
  KitWindow window_;
  uidriver::UiDriver driver_{window_.Host()};
  ProgressBar* bar_ = nullptr;
};

TEST_F(ProgressPaintTest, FillCoversTheShareOfTheValue) {
  struct Case {
    bool horizontal;
    int value;
    POINT filled;  // a point inside the share (none when x < 0)
    POINT empty;   // a point outside it (none when x < 0)
  };
  const Case cases[] = {
      {true, 25, {45, 5}, {55, 5}},
      {true, 0, {-1, 0}, {2, 5}},
      {true, 100, {197, 5}, {-1, 0}},
      {false, 50, {100, 35}, {100, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.horizontal ? "horizontal " : "vertical ") << c.value);
    bar_->SetAttribute(L"hor", c.horizontal ? L"true" : L"false");
    bar_->SetValue(c.value);
    EXPECT_EQ(driver_.ProgressValue(L"bar"), c.value);
    Snapshot picture(window_.Host());
    if (c.filled.x >= 0) {
      EXPECT_EQ(picture.At(c.filled.x, c.filled.y), kGreen);
    }
    if (c.empty.x >= 0) {
      EXPECT_EQ(picture.At(c.empty.x, c.empty.y), kWhite);
    }
  }
}

TEST_F(ProgressPaintTest, TextIsCentredOverTheBar) {
  bar_->SetValue(42);
  bar_->SetText(L"42%");
  EXPECT_EQ(driver_.Text(L"bar"), L"42%");
  Snapshot picture(window_.Host());
  // The box around the text's pixels sits in the middle of the bar.
  RECT box = {200, 40, -1, -1};
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 200; ++x) {
      if (picture.At(x, y) != kBlue) continue;
      box.left = std::min<LONG>(box.left, x);
      box.right = std::max<LONG>(box.right, x);
      box.top = std::min<LONG>(box.top, y);
      box.bottom = std::max<LONG>(box.bottom, y);
    }
  }
  ASSERT_GE(box.right, box.left) << "no text drawn";
  EXPECT_NEAR((box.left + box.right) / 2.0, 100, 3);
  EXPECT_NEAR((box.top + box.bottom) / 2.0, 20, 3);
}

}  // namespace
