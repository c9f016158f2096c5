// What a window does with its messages: mouse routing to controls (clicks, disabled, hidden and
// mouse-less controls, press and release on different controls), link runs of text blocks, the
// tab layout under the mouse, message filters, keyboard focus, timers per control, forgetting
// deleted controls, and "windowinit".
#include <windows.h>
// The tooltip class of the common controls, after windows.h.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/uidriver/ui_driver.h"
#include "tests/uikit/kit_window.h"
#include "uikit/button.h"
#include "uikit/container.h"
#include "uikit/label.h"

namespace {

using kit_test::CentreOf;
using kit_test::KitWindow;

// Joins the sender of each click in the order heard, with a space after each name, so one string
// comparison checks who clicked, how often and in what order. Two clicks on one button give "plain
// plain "; no click gives an empty string.
std::wstring Clicks(const KitWindow& window) {
  std::wstring out;
  for (const kit_test::Heard& h : window.HeardAll()) {
    if (h.type == L"click") out += h.sender + L" ";
  }
  return out;
}

// The three floating buttons lie side by side over "under" (x from 10 to 50, 60 to 100 and 110 to
// 150), so a click at the centre of one of them can reach only that button or "under". Moving or
// widening them would change what the click tests prove.
constexpr char kButtons[] = R"(<VerticalLayout>
  <HorizontalLayout height="40">
    <Button name="plain" width="60" tooltip="first tip"/>
    <Button name="disabled" width="60" enabled="false"/>
    <Button name="other" width="60" tooltip="second tip"/>
  </HorizontalLayout>
  <Container height="40">
    <Button name="under"/>
    <Button name="nomouse" float="true" pos="10,10,50,30" mouse="false"/>
    <Button name="hidden" float="true" pos="60,10,100,30" visible="false"/>
    <Button name="overdisabled" float="true" pos="110,10,150,30" enabled="false"/>
  </Container>
  <Control/>
</VerticalLayout>)";

TEST(WindowEvents, ClicksReachOnlyControlsAUserCouldClick) {
  KitWindow window;
  ASSERT_TRUE(window.Open(kButtons));
  uidriver::UiDriver driver(window.Host());
  struct Case {
    const wchar_t* at;      // the control whose centre is clicked
    const wchar_t* clicks;  // who reports a click
  };
  const Case cases[] = {
      {L"plain", L"plain "},   {L"disabled", L""},
      {L"nomouse", L"under "},  // not hit: the control beneath gets it
      {L"hidden", L"under "},   // not there for the mouse either
      {L"overdisabled", L""},   // hit, but a disabled control does nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at, c.at + wcslen(c.at)));
    // Drops what the earlier cases reported, so the comparison below sees this case's clicks
    // alone.
    window.Forget();
    const POINT centre = CentreOf(driver.Rect(c.at));
    window.Press(centre);
    window.Release(centre);
    EXPECT_EQ(Clicks(window), c.clicks);
  }
  // The driver refuses what a user could not use and clicks through the same path otherwise.
  window.Forget();
  EXPECT_FALSE(driver.Click(L"disabled"));
  EXPECT_FALSE(driver.Click(L"hidden"));
  EXPECT_FALSE(driver.Click(L"absent"));
  // True although "nomouse" itself reports nothing: the result says that the click was carried
  // out, not which control took it. The string below names "under" as the receiver.
  EXPECT_TRUE(driver.Click(L"nomouse"));
  EXPECT_TRUE(driver.Click(L"plain"));
  // Nothing is forgotten between the five driver calls, so this also proves that the three refused
  // ones sent no click.
  EXPECT_EQ(Clicks(window), L"under plain ");
}

// A click needs press and release on the same control; where the mouse goes in between does not
// matter.
TEST(WindowEvents, APressAndAReleaseOnDifferentControlsIsNoClick) {
  KitWindow window;
  ASSERT_TRUE(window.Open(kButtons));
  uidriver::UiDriver driver(window.Host());
  const POINT plain = CentreOf(driver.Rect(L"plain"));
  const POINT other = CentreOf(driver.Rect(L"other"));
  window.Press(plain);
  window.Release(other);
  EXPECT_EQ(Clicks(window), L"");
  // Leaving while held and coming back before the release is still a click.
  window.Forget();
  window.Press(plain);
  ::SendMessageW(window.GetHWND(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(other.x, other.y));
  window.Release(plain);
  EXPECT_EQ(Clicks(window), L"plain ");
  auto* button = window.Find<uikit::Button>(L"plain");
  // The release must also end the pushed state, or the button would stay drawn as held down.
  EXPECT_FALSE(button->IsPushed());
}

// Carries the request into the window enumeration and the answer out: the caller fills in owner,
// and found stays null when no window matches.
struct ToolTipSearch {
  HWND owner;
  HWND found;
};

// Returning TRUE goes on to the next window and FALSE ends the enumeration, so the first match is
// the one kept.
BOOL CALLBACK FindToolTip(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<ToolTipSearch*>(param);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  // Both tests are needed: the thread may have tooltips of other windows, and the window may own
  // popups of other classes. Window class names ignore case, hence the comparison without case.
  if (GetWindow(window, GW_OWNER) != search->owner || lstrcmpiW(name, TOOLTIPS_CLASSW) != 0) {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

// The text of the tooltip window of a window; empty when it has none.
std::wstring ToolTipText(HWND owner) {
  ToolTipSearch search = {owner, nullptr};
  // A tooltip is an owned top-level window, not a child, so the thread's windows are searched.
  // Only those of the calling thread are listed, so this has to run on the thread that created the
  // tooltip.
  EnumThreadWindows(GetCurrentThreadId(), FindToolTip, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return L"";
  // Zeroed, so that a tooltip that knows no such tool reads as an empty text.
  wchar_t text[80] = {};
  TOOLINFOW tool = {};
  // The size without the last, newer field of the structure; older versions of the common controls
  // reject the full size.
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  // The window and the id together name the tool, so both must equal the pair the tooltip was
  // registered with.
  tool.hwnd = owner;
  tool.uId = 1;
  tool.lpszText = text;
  ::SendMessageW(search.found, TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&tool));
  return text;
}

TEST(WindowEvents, HotTrackingTooltipsAndDoubleClicks) {
  KitWindow window;
  ASSERT_TRUE(window.Open(kButtons));
  uidriver::UiDriver driver(window.Host());
  HWND hwnd = window.GetHWND();
  // Sends the move straight to the window instead of moving the real cursor, so the hot state
  // changes before the call returns.
  auto move = [&](const wchar_t* name) {
    const POINT p = CentreOf(driver.Rect(name));
    ::SendMessageW(hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(p.x, p.y));
  };
  auto* plain = window.Find<uikit::Button>(L"plain");
  auto* other = window.Find<uikit::Button>(L"other");
  auto* disabled = window.Find<uikit::Button>(L"disabled");
  move(L"plain");
  EXPECT_TRUE(plain->IsHot());
  EXPECT_EQ(ToolTipText(hwnd), L"first tip");
  move(L"other");
  EXPECT_FALSE(plain->IsHot());
  EXPECT_TRUE(other->IsHot());
  EXPECT_EQ(ToolTipText(hwnd), L"second tip");
  move(L"disabled");
  EXPECT_FALSE(other->IsHot());
  EXPECT_FALSE(disabled->IsHot());
  ::SendMessageW(hwnd, WM_MOUSELEAVE, 0, 0);

  // A fast second press arrives as a double click: still a click of its own.
  const POINT p = CentreOf(driver.Rect(L"plain"));
  const LPARAM at = MAKELPARAM(p.x, p.y);
  ::SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ::SendMessageW(hwnd, WM_LBUTTONUP, 0, at);
  ::SendMessageW(hwnd, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
  ::SendMessageW(hwnd, WM_LBUTTONUP, 0, at);
  // One click for each release. If the double click did not count as a press, the second release
  // would have nothing to complete and the result would be "plain ".
  EXPECT_EQ(Clicks(window), L"plain plain ");
}

TEST(WindowEvents, OnlyTheVisiblePageOfATabLayoutIsClicked) {
  KitWindow window;
  ASSERT_TRUE(window.Open(R"(<TabLayout name="tabs">
      <VerticalLayout><Button name="first"/></VerticalLayout>
      <VerticalLayout><Button name="second"/></VerticalLayout>
    </TabLayout>)"));
  uidriver::UiDriver driver(window.Host());
  // One point serves both pages because they share the same area; only the selected page decides
  // which button gets the click.
  const POINT centre = {160, 120};
  window.Press(centre);
  window.Release(centre);
  EXPECT_EQ(Clicks(window), L"first ");
  EXPECT_FALSE(driver.IsVisible(L"second"));
  window.Find<uikit::TabLayout>(L"tabs")->SelectItem(1);
  // Comes after the selection, so anything reported by the page change is dropped too.
  window.Forget();
  window.Press(centre);
  window.Release(centre);
  EXPECT_EQ(Clicks(window), L"second ");
  EXPECT_FALSE(driver.IsVisible(L"first"));
  EXPECT_TRUE(driver.IsVisible(L"second"));
  EXPECT_EQ(driver.CurSel(L"tabs"), 1);
  EXPECT_EQ(driver.ItemCount(L"tabs"), 2);
}

// A link opens with {a} or {a target} and runs to {/a} or to the end of the text. Spaces around
// the target are cut off, an empty target still makes a link, and {ab} or an unclosed {a opens
// none.
TEST(TextBlockLinks, TextIsSplitIntoShownTextAndLinkRuns) {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> targets;
  };
  const Case cases[] = {
      {L"no links at all", {}},
      {L"see {a https://example.test/x}here{/a} and {a two}there{/a}.",
       {L"https://example.test/x", L"two"}},
      {L"{a}bare{/a}", {L""}},
      {L"{a  spaced  }y{/a}", {L"spaced"}},
      {L"{a open}to the end", {L"open"}},
      {L"{ab}not a link {a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
    uikit::TextBlock text;
    text.SetText(c.text);
    // The text is handed back with its markup, not as it is shown.
    EXPECT_EQ(text.Text(), c.text);
    ASSERT_EQ(text.LinkCount(), static_cast<int>(c.targets.size()));
    for (int i = 0; i < text.LinkCount(); ++i) EXPECT_EQ(text.LinkTarget(i), c.targets[i]);
    // One past the last index gives an empty string. A link such as {a}bare{/a} gives the same, so
    // LinkCount, not an empty target, tells whether a link exists.
    EXPECT_EQ(text.LinkTarget(text.LinkCount()), L"");
  }
}

TEST(TextBlockLinks, AClickOnALinkRunSendsLinkWithItsIndex) {
  KitWindow window;
  ASSERT_TRUE(window.Open(R"(<VerticalLayout>
      <Text name="text" height="30" text="{a first}Start{/a} middle {a second}End{/a}"/>
      <Control/></VerticalLayout>)"));
  uikit::WindowHost& host = window.Host();
  uidriver::UiDriver driver(host);
  const RECT r = driver.Rect(L"text");
  // Where the shown text ends, measured with the control's font.
  HDC dc = GetDC(window.GetHWND());
  HGDIOBJ old = SelectObject(dc, host.GetFont(-1));
  SIZE extent = {};
  // The 16 characters are the text without its markup: 5 for "Start", 6 for "middle", 3 for "End"
  // and two spaces. A changed text in the layout needs the same change here, or the cases below
  // aim at the wrong places.
  GetTextExtentPoint32W(dc, L"Start middle End", 16, &extent);
  // The font goes back out before the device context is released; it belongs to the host and must
  // not stay selected.
  SelectObject(dc, old);
  ReleaseDC(window.GetHWND(), dc);
  const int y = (r.top + r.bottom) / 2;

  struct Case {
    const char* what;
    int pressX, releaseX;
    std::vector<WPARAM> links;
  };
  // The points are 3 pixels inside each end of the shown text, at its middle, which falls in the
  // plain word, and 20 pixels past its end.
  const Case cases[] = {
      {"on the first run", r.left + 3, r.left + 3, {0}},
      {"on the last run", r.left + extent.cx - 3, r.left + extent.cx - 3, {1}},
      {"on plain text", r.left + extent.cx / 2, r.left + extent.cx / 2, {}},
      {"after the text", r.left + extent.cx + 20, r.left + extent.cx + 20, {}},
      {"press on one run, release on the other", r.left + 3, r.left + extent.cx - 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.Forget();
    window.Press({c.pressX, y});
    window.Release({c.releaseX, y});
    std::vector<WPARAM> links;
    for (const kit_test::Heard& h : window.HeardOf(L"link")) {
      EXPECT_EQ(h.sender, L"text");
      links.push_back(h.wParam);
    }
    // Comparing the whole list also catches a link that is reported twice.
    EXPECT_EQ(links, c.links);
  }
  EXPECT_EQ(window.Find<uikit::TextBlock>(L"text")->LinkTarget(1), L"second");
}

class MouseDownEater : public uikit::MessageFilter {
 public:
  LRESULT MessageHandler(UINT message, WPARAM, LPARAM, bool& handled) override {
    seen.push_back(message);
    // Set on each message, so everything except an eaten press goes on to the next filter and the
    // window.
    handled = eat && message == WM_LBUTTONDOWN;
    return 0;
  }
  bool eat = false;
  std::vector<UINT> seen;
};

TEST(WindowEvents, MessageFiltersSeeMessagesFirstAndMayStopThem) {
  KitWindow window;
  ASSERT_TRUE(window.Open(kButtons));
  // Declared after the window and so destroyed before it, while the host has their addresses. They
  // must be removed before the test ends.
  MouseDownEater first, second;
  window.Host().AddMessageFilter(&first);
  window.Host().AddMessageFilter(&second);
  uidriver::UiDriver driver(window.Host());

  EXPECT_TRUE(driver.Click(L"plain"));
  EXPECT_EQ(Clicks(window), L"plain ");
  EXPECT_NE(std::find(second.seen.begin(), second.seen.end(), WM_LBUTTONDOWN), second.seen.end());

  first.eat = true;
  second.seen.clear();
  window.Forget();
  // The driver still succeeds, since it only sends the mouse messages; whether the button took
  // them shows in the clicks.
  EXPECT_TRUE(driver.Click(L"plain"));
  EXPECT_EQ(Clicks(window), L"");  // no press reached the button, so the release is no click
  EXPECT_EQ(std::find(second.seen.begin(), second.seen.end(), WM_LBUTTONDOWN), second.seen.end());

  window.Host().RemoveMessageFilter(&first);
  window.Host().RemoveMessageFilter(&second);
  // The first filter is still set to eat presses, so the click that follows proves that removal
  // took effect.
  window.Forget();
  EXPECT_TRUE(driver.Click(L"plain"));
  EXPECT_EQ(Clicks(window), L"plain ");
}

// A control that counts what reaches it.
class Probe : public uikit::Control {
 public:
  // Notes the event first and then passes it on, so the control keeps its normal behaviour.
  void DoEvent(uikit::Event& event) override {
    if (event.type == uikit::EventType::kTimer) timers.push_back(static_cast<UINT>(event.wParam));
    if (event.type == uikit::EventType::kKeyDown) keys.push_back(event.key);
    if (event.type == uikit::EventType::kSetFocus) ++focused;
    uikit::Control::DoEvent(event);
  }
  std::vector<UINT> timers;
  std::vector<wchar_t> keys;
  int focused = 0;
};

// Records the raw timer ids of the window, which may differ from the ids the controls chose. It
// never sets handled, so the timers still reach their controls.
class TimerSpy : public uikit::MessageFilter {
 public:
  LRESULT MessageHandler(UINT message, WPARAM wParam, LPARAM, bool&) override {
    if (message == WM_TIMER) ids.push_back(wParam);
    return 0;
  }
  std::vector<WPARAM> ids;
};

TEST(WindowEvents, TimersKeysAndFocusBelongToControlsAndGoWithThem) {
  KitWindow window;
  ASSERT_TRUE(
      window.Open(R"(<VerticalLayout name="root"><Control name="spacer"/></VerticalLayout>)"));
  uikit::WindowHost& host = window.Host();
  auto* root = window.Find<uikit::VerticalLayout>(L"root");
  auto* doomed = new Probe();
  auto* keeper = new Probe();
  doomed->SetName(L"doomed");
  root->Add(doomed);
  root->Add(keeper);
  // The new controls need their rectangles before the presses below can aim at them.
  host.UpdateLayout();

  TimerSpy spy;
  host.AddMessageFilter(&spy);
  ASSERT_TRUE(host.SetTimer(doomed, 7, 10));
  ASSERT_TRUE(uidriver::UiDriver::PumpUntil([&] { return doomed->timers.size() >= 2; }));
  EXPECT_EQ(doomed->timers[0], 7u);
  // Taken while this is the only timer the test has started, so the first id seen belongs to it.
  const WPARAM doomedId = spy.ids.front();

  // Focus by a press, keys to the focused control.
  window.Press(CentreOf(doomed->Rect()));
  window.Release(CentreOf(doomed->Rect()));
  EXPECT_EQ(host.Focus(), doomed);
  EXPECT_EQ(doomed->focused, 1);
  uidriver::UiDriver(host).PressKey(VK_F5);
  ASSERT_EQ(doomed->keys.size(), 1u);
  EXPECT_EQ(doomed->keys[0], VK_F5);

  // Deleted: its timer stops and the window keeps no reference to it.
  ASSERT_TRUE(host.SetTimer(keeper, 1, 10));
  // This deletes the control, so the pointer must not be used from here on; its timer is followed
  // by the saved window id instead.
  root->Remove(doomed);
  EXPECT_EQ(host.Focus(), nullptr);
  spy.ids.clear();
  keeper->timers.clear();
  // Both timers have a period of 10 ms, so three ticks of the remaining one leave time for a
  // leftover tick of the deleted control to show up.
  ASSERT_TRUE(uidriver::UiDriver::PumpUntil([&] { return keeper->timers.size() >= 3; }));
  EXPECT_EQ(std::count(spy.ids.begin(), spy.ids.end(), doomedId), 0);
  uidriver::UiDriver(host).PressKey(VK_F5);  // nobody has the focus: nothing to reach

  // A new tree replaces the old one and everything the window held of it.
  host.SetFocus(keeper);
  // The old tree goes with this call, and the remaining probe with it, so that pointer is dead as
  // well.
  ASSERT_TRUE(host.AttachRoot(new uikit::Control()));
  EXPECT_EQ(host.Focus(), nullptr);
  EXPECT_EQ(host.FindControl(L"spacer"), nullptr);
  // The filter is destroyed before the window and has to be taken out first.
  host.RemoveMessageFilter(&spy);
}

TEST(WindowEvents, WindowInitIsSentOnceOnTheFirstPaint) {
  KitWindow window;
  ASSERT_TRUE(window.Open(kButtons));
  uidriver::UiDriver::PumpPending();
  for (int i = 0; i < 3; ++i) {
    // UpdateWindow paints only when some part is invalid, so each round needs this to force a
    // further paint.
    InvalidateRect(window.GetHWND(), nullptr, FALSE);
    UpdateWindow(window.GetHWND());
  }
  const std::vector<kit_test::Heard> init = window.HeardOf(L"windowinit");
  EXPECT_EQ(init.size(), 1u);
}

}  // namespace
