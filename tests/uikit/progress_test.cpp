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

// The box around a text's inked pixels, drawn in blue on white.
RECT InkBox(const Snapshot& picture, int width, int height) {
  RECT box = {width, height, -1, -1};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (picture.At(x, y) != kBlue) continue;
      box.left = std::min<LONG>(box.left, x);
      box.right = std::max<LONG>(box.right, x);
      box.top = std::min<LONG>(box.top, y);
      box.bottom = std::max<LONG>(box.bottom, y);
    }
  }
  return box;
}

// Where GDI puts the same text in the same font centred in a 200 x 40 box: the glyphs' own
// bearings decide where the ink lies, so the expectation comes from this machine's font.
RECT CentredInkBox(HFONT font, const wchar_t* text) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 200;
  info.bmiHeader.biHeight = -40;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  HGDIOBJ oldFont = SelectObject(dc, font);
  RECT all = {0, 0, 200, 40};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, kBlue);
  DrawTextW(dc, text, -1, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  GdiFlush();
  RECT box = {200, 40, -1, -1};
  const auto* pixels = static_cast<const uint32_t*>(bits);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 200; ++x) {
      if ((pixels[y * 200 + x] & 0xFFFFFF) != 0x0000FF) continue;  // blue in BGRA order
      box.left = std::min<LONG>(box.left, x);
      box.right = std::max<LONG>(box.right, x);
      box.top = std::min<LONG>(box.top, y);
      box.bottom = std::max<LONG>(box.bottom, y);
    }
  }
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return box;
}

TEST_F(ProgressPaintTest, TextIsCentredOverTheBar) {
  bar_->SetValue(42);
  bar_->SetText(L"42%");
  EXPECT_EQ(driver_.Text(L"bar"), L"42%");
  Snapshot picture(window_.Host());
  const RECT box = InkBox(picture, 200, 40);
  ASSERT_GE(box.right, box.left) << "no text drawn";
  const RECT want = CentredInkBox(window_.Host().GetFont(-1), L"42%");
  ASSERT_GE(want.right, want.left) << "the reference drew nothing";
  // The same pixels as GDI's own centring, give or take a pixel of rounding.
  EXPECT_NEAR(box.left, want.left, 1);
  EXPECT_NEAR(box.right, want.right, 1);
  EXPECT_NEAR(box.top, want.top, 1);
  EXPECT_NEAR(box.bottom, want.bottom, 1);
  // And that is the middle of the bar.
  EXPECT_NEAR((box.left + box.right) / 2.0, 100, 4);
  EXPECT_NEAR((box.top + box.bottom) / 2.0, 20, 4);
}

}  // namespace
