// Screenshots: the window as it is on the screen (its child windows too) or, when it is not
// on the screen, as the kit draws it, written as a PNG file that decodes to the window's size
// and colours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/uidriver/ui_driver.h"
#include "tests/uikit/kit_window.h"
#include "uikit/image.h"

namespace {

std::vector<uint8_t> ReadFileBytes(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  return bytes;
}

// A child window that is all green (its class background).
const wchar_t* GreenChildClass() {
  static const wchar_t* const name = [] {
    WNDCLASSEXW wc = {sizeof(wc)};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = CreateSolidBrush(RGB(0, 255, 0));
    wc.lpszClassName = L"KitCoreGreenChild";
    RegisterClassExW(&wc);
    return L"KitCoreGreenChild";
  }();
  return name;
}

TEST(Screenshot, WritesAPngOfTheWindowOnScreenOrAsDrawn) {
  struct Case {
    const char* what;
    bool visible;
    bool withChild;  // only the screen shows child windows
  };
  const Case cases[] = {{"on the screen", true, true}, {"hidden", false, false}};
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kit_test::KitWindow window;
    ASSERT_TRUE(window.Open(R"(<VerticalLayout><Control height="20" bkcolor="#FFFFFF00"/>
        <HorizontalLayout><Control bkcolor="#FFFF0000"/><Control bkcolor="#FF0000FF"/>
        </HorizontalLayout></VerticalLayout>)",
                            {200, 100}));
    if (c.withChild) {
      ASSERT_NE(CreateWindowExW(0, GreenChildClass(), L"", WS_CHILD | WS_VISIBLE, 90, 40, 20, 20,
                                window.GetHWND(), nullptr, nullptr, nullptr),
                nullptr);
    }
    if (!c.visible) ShowWindow(window.GetHWND(), SW_HIDE);
    const std::wstring path = std::wstring(temp) + L"kit_screenshot_test.png";
    DeleteFileW(path.c_str());
    ASSERT_TRUE(uidriver::UiDriver(window.Host()).SaveScreenshot(path));

    const std::vector<uint8_t> png = ReadFileBytes(path);
    uikit::DecodedPixels pixels;
    ASSERT_EQ(uikit::DecodePng(png.data(), png.size(), pixels), uikit::ImageResult::kOk);
    ASSERT_EQ(pixels.width, 200u);
    ASSERT_EQ(pixels.height, 100u);
    auto at = [&](int x, int y) { return pixels.pixels[y * 200 + x]; };
    EXPECT_EQ(at(10, 5), 0xFFFFFF00u);  // the top row is at the top
    EXPECT_EQ(at(10, 90), 0xFFFF0000u);
    EXPECT_EQ(at(190, 90), 0xFF0000FFu);
    if (c.withChild) {
      EXPECT_EQ(at(100, 50), 0xFF00FF00u);
    }
    DeleteFileW(path.c_str());
  }
}

}  // namespace
