// The rich edit's link runs, checked against what the system's rich edit control itself reports:
// its content, the character format of each position, the position under a point, and the
// notification a real button release on the child window produces.
#include "uikit/rich_edit.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <richedit.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "uikit/container.h"
#include "uikit/window.h"
#include "uikit/window_host.h"

namespace {

constexpr COLORREF kBlue = RGB(0, 0, 255);
// Must agree with the inset string set in Open(); the covered-link case subtracts it to place its
// control. Left and top differ, so swapped axes would not go unnoticed.
constexpr RECT kRootInset = {16, 24, 16, 16};

class HostWindow : public uikit::Window {
 public:
  uikit::WindowHost host;
  const wchar_t* GetWindowClassName() const override { return L"RichEditTestWindow"; }

 protected:
  // The host is initialised during WM_CREATE, so it is ready by the time Create() returns. Later
  // messages go to the host first and reach the default handling only when it does not claim them.
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_CREATE) {
      host.Init(GetHWND());
      return 0;
    }
    LRESULT result = 0;
    if (host.MessageHandler(message, wParam, lParam, result)) return result;
    return CallDefault(message, wParam, lParam);
  }
};

struct LinkClick {
  uikit::Control* sender;
  WPARAM wParam;
  std::wstring data;
};

class LinkClickRecorder : public uikit::NotifyListener {
 public:
  std::vector<LinkClick> clicks;
  void Notify(uikit::Notification& msg) override {
    if (msg.type != L"richeditlinkclick") return;
    const auto* data = reinterpret_cast<const wchar_t*>(msg.lParam);
    // The text is copied while the notification is being delivered, so the record does not depend
    // on the sender's pointer afterwards. A null pointer gets its own marker and cannot be
    // mistaken for empty data.
    clicks.push_back({msg.sender, msg.wParam, data != nullptr ? data : L"<null>"});
  }
};

// Sits in front of the control's own handling of the child window and keeps what the control
// sends it: every selection format as the bytes sent, and the undo flag of every replacement.
struct MessageSpy {
  struct Sent {
    UINT size;
    CHARFORMAT2W format;
  };
  // Static because a window procedure receives no object pointer. The spy therefore serves one
  // window at a time.
  static inline std::vector<Sent> formats;
  static inline std::vector<WPARAM> replaceUndoFlags;
  static inline WNDPROC next = nullptr;

  // Starts with empty records and keeps the procedure it replaces in next. Only messages sent
  // after this call are seen, so where a test installs the spy decides what counts as the first
  // entry.
  static void Install(HWND edit) {
    formats.clear();
    replaceUndoFlags.clear();
    next = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
  }
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == EM_SETCHARFORMAT && (wParam & SCF_SELECTION) != 0 && lParam != 0) {
      Sent entry = {};
      // The structure's leading size field is read first and limits the copy below. A sender's
      // shorter structure is not read past its end, and the rest of the entry stays zero.
      std::memcpy(&entry.size, reinterpret_cast<const void*>(lParam), sizeof(UINT));
      std::memcpy(&entry.format, reinterpret_cast<const void*>(lParam),
                  entry.size < sizeof(CHARFORMAT2W) ? entry.size : sizeof(CHARFORMAT2W));
      formats.push_back(entry);
    } else if (message == EM_REPLACESEL) {
      replaceUndoFlags.push_back(wParam);
    }
    // Every message is passed on unchanged, so the control behaves as it would without the spy.
    return CallWindowProcW(next, window, message, wParam, lParam);
  }
};

class RichEditTest : public ::testing::Test {
 protected:
  // A window whose one rich edit lies inset from the client's corner, so that window and child
  // coordinates differ.
  void Open(std::vector<std::pair<const wchar_t*, const wchar_t*>> attributes = {}) {
    window_ = std::make_unique<HostWindow>();
    ASSERT_NE(window_->Create(nullptr, L"rich edit test", WS_POPUP | WS_CLIPCHILDREN, 0, 40, 40,
                              520, 360),
              nullptr);
    // Shown without activation: under Wine, destroying the active window costs seconds.
    ShowWindow(window_->GetHWND(), SW_SHOWNOACTIVATE);
    auto* root = new uikit::VerticalLayout();
    root->SetAttribute(L"inset", L"16,24,16,16");  // kRootInset
    edit_ = new uikit::RichEdit();
    edit_->SetAttribute(L"multiline", L"true");
    edit_->SetAttribute(L"vscrollbar", L"true");
    // The caller's attributes follow the two fixed ones and are set before the tree is attached to
    // the host.
    for (const auto& [name, value] : attributes) edit_->SetAttribute(name, value);
    root->Add(edit_);
    ASSERT_TRUE(window_->host.AttachRoot(root));
    window_->host.UpdateLayout();
    window_->host.AddNotifier(&recorder_);
    ASSERT_NE(edit_->EditWindow(), nullptr);
  }

  // Runs by hand at the end of each table case and once more from the test framework. The null
  // check turns the second call into a no-op, and if an assertion leaves a case early, the
  // framework's call still cleans up.
  void TearDown() override {
    if (window_ == nullptr) return;
    window_->host.RemoveNotifier(&recorder_);
    if (window_->GetHWND() != nullptr) DestroyWindow(window_->GetHWND());
    window_.reset();
    // The pointer led into the tree attached to the window's host, so it must not outlive window_.
    edit_ = nullptr;
  }

  HWND Edit() const { return edit_->EditWindow(); }

  // Selects [first, end) and asks for the format of the selection. The control's selection stays
  // there afterwards, which matters to any later step that works on the current selection.
  CHARFORMAT2W FormatOf(LONG first, LONG end) const {
    CHARRANGE range = {first, end};
    SendMessageW(Edit(), EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
    CHARFORMAT2W format = {};
    format.cbSize = sizeof(format);
    SendMessageW(Edit(), EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    return format;
  }

  // A point a little inside the character at position, in the child's client coordinates.
  POINT ChildPointOf(LONG position) const {
    POINTL at = {0, 0};
    // A rich edit takes the address of the point in wParam and the character index in lParam,
    // unlike a plain edit control, which returns the point as its result.
    SendMessageW(Edit(), EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&at), position);
    return {at.x + 1, at.y + 4};
  }
  POINT WindowPointOf(LONG position) const {
    POINT point = ChildPointOf(position);
    MapWindowPoints(Edit(), window_->GetHWND(), &point, 1);
    return point;
  }
  // The middle character of a run.
  static LONG Middle(const uikit::LinkRecord& link) { return (link.first + link.end) / 2; }

  // SendMessageW returns only after the message has been handled, so a notification sent during
  // the release is already recorded when this returns. The coordinates are those of the child, not
  // of the host window.
  void ClickChild(POINT childPoint) {
    const LPARAM at = MAKELPARAM(childPoint.x, childPoint.y);
    SendMessageW(Edit(), WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(Edit(), WM_LBUTTONUP, 0, at);
  }

  // "Go " link(first) " and " link(second) " now": two links apart, plain text around them.
  void FillTwoLinks() {
    // The links end up at 3..10 and 15..22, and the whole text is 26 characters long. Both show
    // the same word, so only their data tells them apart.
    edit_->AppendText(L"Go ", false);
    edit_->InsertLink(L"Privacy", L"#0000FF", L"first", true, false);
    edit_->AppendText(L" and ", false);
    edit_->InsertLink(L"Privacy", L"#0000FF", L"second", true, false);
    edit_->AppendText(L" now", false);
  }

  std::unique_ptr<HostWindow> window_;
  uikit::RichEdit* edit_ = nullptr;
  LinkClickRecorder recorder_;
};

// Half open: first belongs to the link, end is the position just after it.
struct LinkRange {
  int32_t first;
  int32_t end;
};

struct LinkTextCase {
  const char* label;
  const wchar_t* before;  // content already there
  const wchar_t* text;
  const wchar_t* word;
  const wchar_t* content;  // as the control counts it
  std::vector<LinkRange> links;
};

// Positions are those of the control, after any earlier content and with a paragraph break counted
// once. After "Intro. " (7) and "see " (4) the link starts at 11. In "One\r\nPrivacy" it starts at
// 4 and not 5. In "aaa" the search for "aa" goes on at 2, where a single letter is left, so there
// is one link.
TEST_F(RichEditTest, SetLinkText_AppendsTheTextWithEveryWholeOccurrenceAsALink) {
  const LinkTextCase cases[] = {
      {"no occurrence", L"", L"Read these terms.", L"Privacy", L"Read these terms.", {}},
      {"word at the start", L"", L"Privacy first.", L"Privacy", L"Privacy first.", {{0, 7}}},
      {"word at the end", L"", L"Read the Privacy", L"Privacy", L"Read the Privacy", {{9, 16}}},
      {"adjacent occurrences",
       L"",
       L"PrivacyPrivacy",
       L"Privacy",
       L"PrivacyPrivacy",
       {{0, 7}, {7, 14}}},
      {"only half of the word", L"", L"Priv or Privac.", L"Privacy", L"Priv or Privac.", {}},
      {"scan resumes after a match", L"", L"aaa", L"aa", L"aaa", {{0, 2}}},
      {"appended after content",
       L"Intro. ",
       L"see Privacy.",
       L"Privacy",
       L"Intro. see Privacy.",
       {{11, 18}}},
      {"paragraph breaks count once",
       L"",
       L"One\r\nPrivacy\r\nand Privacy",
       L"Privacy",
       L"One\rPrivacy\rand Privacy",
       {{4, 11}, {16, 23}}},
      {"empty text", L"Kept", L"", L"Privacy", L"Kept", {}},
      {"empty word", L"Kept", L"Privacy", L"", L"Kept", {}},
  };
  for (const LinkTextCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a new window, so no text or link of the previous case shifts the positions.
    Open();
    edit_->AppendText(c.before, false);
    edit_->SetLinkText(c.text, c.word);

    const std::wstring content = edit_->Text();
    EXPECT_EQ(content, c.content);
    // An assertion rather than an expectation, because the loop below indexes Links() by the
    // expected count.
    ASSERT_EQ(edit_->Links().size(), c.links.size());
    for (size_t i = 0; i < c.links.size(); ++i) {
      const uikit::LinkRecord& link = edit_->Links()[i];
      EXPECT_EQ(link.first, c.links[i].first) << "link " << i;
      EXPECT_EQ(link.end, c.links[i].end) << "link " << i;
      // SetLinkText takes no data argument; every link it makes is expected to carry this same
      // text.
      EXPECT_EQ(link.data, L"aaaa") << "link " << i;
    }
    // Each character is formatted as a link exactly when a record holds it.
    for (LONG position = 0; position < static_cast<LONG>(content.size()); ++position) {
      // Checked in both directions: a link without its format fails, and so does link format that
      // spills onto plain text next to it.
      bool recorded = false;
      for (const LinkRange& range : c.links) {
        recorded = recorded || (range.first <= position && position < range.end);
      }
      const CHARFORMAT2W format = FormatOf(position, position + 1);
      const bool link = (format.dwEffects & CFE_LINK) != 0;
      const bool underline = (format.dwEffects & CFE_UNDERLINE) != 0;
      EXPECT_EQ(link, recorded) << "position " << position;
      EXPECT_EQ(underline, recorded) << "position " << position;
      if (recorded) {
        EXPECT_EQ(format.crTextColor, kBlue) << "position " << position;
      }
    }
    TearDown();
  }
}

TEST_F(RichEditTest, SetLinkText_ReadsALongTextWhole) {
  Open();
  // Past the rich edit's own default limit of 32767 characters.
  std::wstring text;
  while (text.size() < 40000) text += L"A line of a long text, one of many.\r";
  // Each line has 36 characters, so the loop stops after 1112 of them at 40032, and the link must
  // lie at 40032..40039. Lines end in a lone \r, which keeps the string's size equal to the
  // control's count.
  const LONG length = static_cast<LONG>(text.size());
  text += L"Privacy";
  edit_->SetLinkText(text, L"Privacy");
  EXPECT_EQ(edit_->TextLength(), length + 7);
  ASSERT_EQ(edit_->Links().size(), 1u);
  EXPECT_EQ(edit_->Links()[0].first, length);
  EXPECT_EQ(edit_->Links()[0].end, length + 7);
}

TEST_F(RichEditTest, PlainTextMode_BuildsNoLinks) {
  Open({{L"rich", L"false"}});
  edit_->SetLinkText(L"see Privacy", L"Privacy");
  edit_->InsertLink(L"Privacy", L"#0000FF", L"data", true, false);
  // Zero length shows that both calls leave out the text as well, not only the link format.
  EXPECT_EQ(edit_->TextLength(), 0);
  EXPECT_TRUE(edit_->Links().empty());
}

struct InsertCase {
  const char* label;
  const wchar_t* text;
  const wchar_t* color;
  bool underline;
  COLORREF expectedColor;
  DWORD expectedBits;   // mask and effects alike
  LONG expectedLength;  // as the control counts the run
};

TEST_F(RichEditTest, InsertLink_SendsTheFullFormatWithExactlyTheLinkBits) {
  const InsertCase cases[] = {
      {"underlined, with sign", L"Privacy", L"#0000FF", true, RGB(0, 0, 255),
       CFM_LINK | CFM_COLOR | CFM_UNDERLINE, 7},
      {"plain, without sign", L"Privacy", L"12AB34", false, RGB(0x12, 0xAB, 0x34),
       CFM_LINK | CFM_COLOR, 7},
      {"run with a paragraph break", L"two\r\nlines", L"#FF0000", false, RGB(0xFF, 0, 0),
       CFM_LINK | CFM_COLOR, 9},
  };
  // One expected value serves for both mask and effects, which works only while these constants
  // have the same bits.
  static_assert(CFM_LINK == CFE_LINK && CFM_UNDERLINE == CFE_UNDERLINE);
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.label);
    Open();
    edit_->AppendText(L"Before ", false);
    // Installed after the first text is appended, so the first format recorded is the one
    // InsertLink sends.
    MessageSpy::Install(Edit());
    edit_->InsertLink(c.text, c.color, L"the data", c.underline, false);
    edit_->AppendText(L" after", false);

    ASSERT_FALSE(MessageSpy::formats.empty());
    const MessageSpy::Sent& linkFormat = MessageSpy::formats.front();
    // The size of the full CHARFORMAT2W; the older, shorter CHARFORMATW would report 92.
    EXPECT_EQ(linkFormat.size, 116u);
    EXPECT_EQ(linkFormat.format.dwMask, c.expectedBits);
    // The colour bit belongs in the mask only. Among the effects the same bit means automatic
    // colour, which would override crTextColor.
    EXPECT_EQ(linkFormat.format.dwEffects, c.expectedBits & ~CFM_COLOR);
    EXPECT_EQ(linkFormat.format.crTextColor, c.expectedColor);

    ASSERT_EQ(edit_->Links().size(), 1u);
    const uikit::LinkRecord& link = edit_->Links()[0];
    EXPECT_EQ(link.first, 7);
    EXPECT_EQ(link.end, 7 + c.expectedLength);
    EXPECT_EQ(link.data, L"the data");
    // "Before " has 7 characters and " after" has 6, so the total is 20 for "Privacy" and 22 for
    // the run whose \r\n counts once.
    EXPECT_EQ(edit_->TextLength(), 7 + c.expectedLength + 6);

    // Read back from the control: the run is the link, the text after it is plain again.
    const CHARFORMAT2W run = FormatOf(link.first, link.end);
    EXPECT_NE(run.dwEffects & CFE_LINK, 0u);
    EXPECT_EQ((run.dwEffects & CFE_UNDERLINE) != 0, c.underline);
    EXPECT_EQ(run.crTextColor, c.expectedColor);
    // Covers exactly the 6 characters of " after", to show that the link's format does not carry
    // over to text appended later.
    const CHARFORMAT2W after = FormatOf(link.end, link.end + 6);
    EXPECT_EQ(after.dwEffects & (CFE_LINK | CFE_UNDERLINE), 0u);
    TearDown();
  }
}

TEST_F(RichEditTest, InsertLink_NeedsTextAndColourAndPassesTheUndoFlag) {
  Open();
  MessageSpy::Install(Edit());
  edit_->InsertLink(L"", L"#0000FF", L"d", true, true);
  edit_->InsertLink(L"Privacy", L"", L"d", true, true);
  EXPECT_EQ(edit_->TextLength(), 0);
  EXPECT_TRUE(edit_->Links().empty());
  // Nothing was even tried: without text or colour no replace message reaches the control,
  // although the undo flag was set.
  EXPECT_TRUE(MessageSpy::replaceUndoFlags.empty());

  edit_->InsertLink(L"Privacy", L"#0000FF", L"d", true, false);
  edit_->InsertLink(L"Privacy", L"#0000FF", L"d", true, true);
  edit_->SetLinkText(L"see Privacy", L"Privacy");
  // One entry per replacement: the two InsertLink calls pass on their own flag, then SetLinkText
  // replaces twice, for "see " and for the link, both without undo.
  const std::vector<WPARAM> expected = {FALSE, TRUE, FALSE, FALSE};  // the last: plain, link
  EXPECT_EQ(MessageSpy::replaceUndoFlags, expected);
}

TEST_F(RichEditTest, HitTestLink_FindsTheLinkUnderAPointOnly) {
  Open();
  // Filled beforehand so that a miss has to clear it; an untouched string would fail the next
  // check.
  std::wstring data = L"stale";
  EXPECT_FALSE(edit_->HitTestLink(WindowPointOf(0), data));
  EXPECT_EQ(data, L"");

  FillTwoLinks();
  ASSERT_EQ(edit_->Links().size(), 2u);
  const uikit::LinkRecord first = edit_->Links()[0];
  const uikit::LinkRecord second = edit_->Links()[1];
  struct Probe {
    const char* label;
    LONG position;
    bool hit;
    const wchar_t* data;
  };
  // With links at 3..10 and 15..22 the probes fall on 0, 3, 6, 10, 12, 18 and 24. Position 10 is
  // the space right after the first link and must miss, because the end is exclusive.
  const Probe probes[] = {
      {"plain text before", 0, false, L""},
      {"first link's first character", first.first, true, L"first"},
      {"middle of the first link", Middle(first), true, L"first"},
      {"character right after the first link", first.end, false, L""},
      {"between the links", (first.end + second.first) / 2, false, L""},
      {"middle of the second link", Middle(second), true, L"second"},
      {"plain text after", second.end + 2, false, L""},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.label);
    data = L"stale";
    EXPECT_EQ(edit_->HitTestLink(WindowPointOf(probe.position), data), probe.hit);
    EXPECT_EQ(data, probe.data);
  }
}

TEST_F(RichEditTest, ButtonReleaseOnTheChild_SendsOneNotificationPerLinkClick) {
  struct ClickCase {
    const char* label;
    int link;  // -1: the plain text between the links
    bool enabled;
    bool visible;
    bool mouse;
    bool covered;             // a floating control of the window lies over the point
    const wchar_t* expected;  // null: nothing sent
  };
  const ClickCase cases[] = {
      {"first link", 0, true, true, true, false, L"first"},
      {"second link", 1, true, true, true, false, L"second"},
      {"between the links", -1, true, true, true, false, nullptr},
      {"disabled control", 0, false, true, true, false, nullptr},
      {"hidden control", 0, true, false, true, false, nullptr},
      {"control not hit by the mouse", 0, true, true, false, false, nullptr},
      {"another control over the link", 0, true, true, true, true, nullptr},
  };
  for (const ClickCase& c : cases) {
    SCOPED_TRACE(c.label);
    Open();
    FillTwoLinks();
    const std::vector<uikit::LinkRecord> links = edit_->Links();
    ASSERT_EQ(links.size(), 2u);
    const LONG position = c.link < 0 ? (links[0].end + links[1].first) / 2 : Middle(links[c.link]);
    // Measured before the control is disabled, hidden or covered, so every case clicks where the
    // text was laid out.
    const POINT point = ChildPointOf(position);
    edit_->SetEnabled(c.enabled);
    edit_->SetVisible(c.visible);
    edit_->SetAttribute(L"mouse", c.mouse ? L"true" : L"false");
    if (c.covered) {
      // The point goes from child to window coordinates and then, less the inset, to the root's
      // client area. The cover is a 10 x 10 square centred on it.
      POINT at = point;
      MapWindowPoints(Edit(), window_->GetHWND(), &at, 1);
      // Floating positions count from the root's client area, inside its inset.
      const int x = at.x - kRootInset.left;
      const int y = at.y - kRootInset.top;
      auto* cover = new uikit::Control();
      cover->SetAttribute(L"float", L"true");
      cover->SetAttribute(L"pos", std::to_wstring(x - 5) + L"," + std::to_wstring(y - 5) + L"," +
                                      std::to_wstring(x + 5) + L"," + std::to_wstring(y + 5));
      static_cast<uikit::Container*>(window_->host.Root())->Add(cover);
      window_->host.UpdateLayout();
      // Proves that the cover really is what lies at the point. Otherwise the missing notification
      // could have another cause and the case would prove nothing.
      ASSERT_EQ(window_->host.FindControl(at), cover);
    }

    ClickChild(point);
    if (c.expected == nullptr) {
      EXPECT_TRUE(recorder_.clicks.empty());
    } else {
      ASSERT_EQ(recorder_.clicks.size(), 1u);
      EXPECT_EQ(recorder_.clicks[0].sender, edit_);
      EXPECT_EQ(recorder_.clicks[0].wParam, 0u);
      EXPECT_EQ(recorder_.clicks[0].data, c.expected);
    }
    // The recorder belongs to the fixture and outlives the window of each case, so its clicks must
    // be emptied here.
    recorder_.clicks.clear();
    TearDown();
  }
}

// The window hands the control its set-cursor event where the pointer is over the control.
TEST_F(RichEditTest, SetCursorEvent_GivesTheHandOverALinkOfAnEnabledControl) {
  Open();
  FillTwoLinks();
  const HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
  struct CursorCase {
    const char* label;
    LONG position;
    bool enabled;
    bool expectHand;
  };
  const CursorCase cases[] = {
      {"over a link", Middle(edit_->Links()[0]), true, true},
      {"over plain text", 1, true, false},
      {"over a link of a disabled control", Middle(edit_->Links()[0]), false, false},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.label);
    edit_->SetEnabled(c.enabled);
    // Takes away a hand left by the case before, so that a hand seen below was set by this event.
    SetCursor(nullptr);
    uikit::Event event;
    event.type = uikit::EventType::kSetCursor;
    event.sender = edit_;
    // In the host window's coordinates, not the child's; with the root's inset the two differ.
    event.point = WindowPointOf(c.position);
    // The event goes straight to the control, so the test does not depend on where the real
    // pointer is.
    edit_->DoEvent(event);
    EXPECT_EQ(GetCursor() == hand, c.expectHand);
  }
}

}  // namespace
