// The terms-of-use and privacy window, built from the program's own skin resources and texts,
// driven inside its modal loop as a user would: its modes, its results, the link that opens the
// privacy window on top, and texts chosen by the thread's language.
#include "app/terms_window.h"

#include <gtest/gtest.h>
#include <richedit.h>
#include <windows.h>

#include <functional>
#include <string>

#include "drives/text_helpers.h"
#include "tests/uidriver/ui_driver.h"
#include "uikit/control.h"
#include "uikit/rich_edit.h"
#include "uikit/ui_thread.h"

namespace {

// Drives a modal window from a script that runs inside the window's own message loop.
// ShowServiceWindow registers a callback for the window class, creates the window and blocks in
// ShowModal; the callback reaches RunScript, which wraps the window in a UiDriver, runs the script
// and waits for the window to disappear. A script therefore has to end by closing its window, and
// the modal result then travels back through ShowServiceWindow to the test. Expected titles and
// texts are loaded from the same resources as the window's, so a language switch must be in force
// before either side loads them.
constexpr DWORD kPopupStyle =
    WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kFirstRunStyle = WS_VISIBLE | WS_OVERLAPPEDWINDOW;
constexpr wchar_t kClass[] = L"UILoginFrame";
constexpr LANGID kRussian = MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT);
constexpr LANGID kSpanish = MAKELANGID(LANG_SPANISH, SUBLANG_SPANISH_MODERN);

// The system picks resources by the thread's language (Wine by its locale, Windows by its user
// interface language): both are set for the test's thread.
class ScopedThreadLanguage {
 public:
  // The initialisers save the old locale and interface language before the body replaces them.
  // Create the object ahead of any resource lookup that the test compares, as a lookup made
  // earlier may pick another language.
  explicit ScopedThreadLanguage(LANGID language)
      : locale_(GetThreadLocale()), uiLanguage_(GetThreadUILanguage()) {
    SetThreadLocale(MAKELCID(language, SORT_DEFAULT));
    SetThreadUILanguage(language);
  }
  // Restores both settings even when an ASSERT leaves the test early, so later tests on the same
  // thread keep their language.
  ~ScopedThreadLanguage() {
    SetThreadLocale(locale_);
    SetThreadUILanguage(uiLanguage_);
  }

 private:
  LCID locale_;
  LANGID uiLanguage_;
};

// A resource text as the rich edit holds it: a paragraph break is one character.
std::wstring AsControlCounts(std::wstring text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the '\r' of a "\r\n" pair; the '\n' that follows is then stored as '\r'. "a\r\nb" has
    // four characters and becomes "a\rb" with three. Link positions count in this shorter form, so
    // offsets into the raw resource text would drift by one for each preceding break.
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    out.push_back(text[i] == L'\n' ? L'\r' : text[i]);
  }
  return out;
}

std::wstring ResourceText(uint32_t id) { return LoadTextResource(GetModuleHandleW(nullptr), id); }

uikit::RichEdit* ServiceText(uidriver::UiDriver& driver) {
  // The cast gives null when the control is absent or is not a RichEdit.
  return dynamic_cast<uikit::RichEdit*>(driver.Find(L"ServiceText"));
}

using Script = std::function<void(HWND window, uidriver::UiDriver& driver)>;

// Runs script on the window once it shows; it must end the window. A window left open fails
// the test and is closed so that the modal loop returns.
void RunScript(HWND window, const Script& script) {
  CSoftWareServiceWnd* self = CSoftWareServiceWnd::FromHandle(window);
  if (self == nullptr) {
    ADD_FAILURE() << "not a terms window";
    DestroyWindow(window);
    return;
  }
  uidriver::UiDriver driver(self->PaintManager());
  script(window, driver);
  // An ASSERT that fails in the script leaves just that lambda, so control still arrives here with
  // the window possibly open. Without the limit and the DestroyWindow below, ShowModal would keep
  // the whole test program waiting.
  if (!uidriver::UiDriver::PumpUntil([window] { return !IsWindow(window); }, 3000)) {
    ADD_FAILURE() << "the window stayed open";
    DestroyWindow(window);
  }
}

// Creates the window as start-up ("FirstLog") or the about page does and shows it modally.
UINT ShowServiceWindow(HWND owner, const wchar_t* name, Script script) {
  // The comparison is case-sensitive: "firstlog" gets the popup style and a zero size, like the
  // names used for the about page.
  const bool firstRun = std::wstring(name) == L"FirstLog";
  // Must come before Create: both styles contain WS_VISIBLE, so the window can show during
  // creation, and ShowModal does not return until it has closed.
  uidriver::WhenWindowShown(kClass, [script](HWND window) { RunScript(window, script); });
  auto* window = new CSoftWareServiceWnd();
  if (window->Create(owner, name, firstRun ? kFirstRunStyle : kPopupStyle, 0, 0, 0,
                     firstRun ? 1027 : 0, firstRun ? 727 : 0) == nullptr) {
    ADD_FAILURE() << "no window";
    delete window;
    // Differs from the results 0 and 1 that the tests expect, so a failed creation cannot pass for
    // a refusal or an acceptance.
    return 0xFFFF;
  }
  window->CenterWindow();
  return window->ShowModal();
}

// A terms window of another class's owner: the one of this class owned by owner.
HWND OwnedServiceWindow(HWND owner) {
  HWND found = nullptr;
  // Passing the previous hit continues the search behind it in the list of top-level windows; null
  // as the first value starts at the top. The owner check skips the terms window itself, which has
  // the same class.
  while ((found = FindWindowExW(nullptr, found, kClass, nullptr)) != nullptr) {
    if (GetWindow(found, GW_OWNER) == owner && IsWindowVisible(found)) return found;
  }
  return nullptr;
}

// One window name with what the window must show for it. titleId is a string resource, textId the
// id of a text resource.
struct ModeCase {
  const char* label;
  const wchar_t* name;
  uint32_t titleId;
  bool confirmOnly;  // "okbtn" instead of "acceptbtn" and "refusebtn"
  bool links;
  uint32_t textId;
};

TEST(TermsWindow, NameChoosesTitleTextButtonsAndLinks) {
  // The last row expects the same as the empty name, which pins down that names are matched with
  // their case.
  const ModeCase cases[] = {
      {"terms from the about page", L"SoftwareService", 76, true, true, 155},
      {"first start", L"FirstLog", 76, false, true, 155},
      {"privacy (empty name)", L"", 77, true, false, 153},
      {"name differing only in case", L"firstlog", 77, true, false, 153},
  };
  // String 77 serves twice: as the title of the privacy window and as the word that is linked
  // inside the terms.
  const std::wstring linkWord = LoadResString(77);
  ASSERT_FALSE(linkWord.empty());
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring expectedText = AsControlCounts(ResourceText(c.textId));
    ASSERT_FALSE(expectedText.empty());
    const UINT result = ShowServiceWindow(nullptr, c.name, [&](HWND, uidriver::UiDriver& d) {
      EXPECT_EQ(d.Text(L"labCopyrightText"), LoadResString(c.titleId));
      EXPECT_EQ(d.IsVisible(L"okbtn"), c.confirmOnly);
      EXPECT_EQ(d.IsVisible(L"acceptbtn"), !c.confirmOnly);
      EXPECT_EQ(d.IsVisible(L"refusebtn"), !c.confirmOnly);
      uikit::RichEdit* text = ServiceText(d);
      ASSERT_NE(text, nullptr);
      EXPECT_TRUE(text->IsReadOnly());
      const std::wstring shown = text->Text();
      EXPECT_EQ(shown, expectedText);
      EXPECT_EQ(text->Links().empty(), !c.links);
      EXPECT_EQ(SendMessageW(text->EditWindow(), EM_GETFIRSTVISIBLELINE, 0, 0), 0)
          << "the text is shown from its beginning";
      for (const uikit::LinkRecord& link : text->Links()) {
        // A link covers first up to but not including end: with first 10 and end 24 the 14
        // characters from 10 to 23 are compared.
        EXPECT_EQ(shown.substr(link.first, link.end - link.first), linkWord);
      }
      // Enter closes the window in each of the modes, also where "acceptbtn" is hidden, and gives
      // 1.
      d.PressKey(VK_RETURN);
    });
    EXPECT_EQ(result, 1u);
  }
}

TEST(TermsWindow, ButtonsAndEnterGiveTheModalResult) {
  struct ResultCase {
    const char* label;
    const wchar_t* name;
    // Has to close the window, because RunScript reports one that stays open.
    std::function<void(uidriver::UiDriver&)> act;
    UINT expected;
  };
  const ResultCase cases[] = {
      {"first start accepted", L"FirstLog",
       [](uidriver::UiDriver& d) { EXPECT_TRUE(d.Click(L"acceptbtn")); }, 1},
      {"first start refused", L"FirstLog",
       [](uidriver::UiDriver& d) { EXPECT_TRUE(d.Click(L"refusebtn")); }, 0},
      {"first start, Enter", L"FirstLog", [](uidriver::UiDriver& d) { d.PressKey(VK_RETURN); }, 1},
      {"first start, Enter while the text has the focus", L"FirstLog",
       [](uidriver::UiDriver& d) {
         // The key goes straight to the edit's own window, so the result 1 shows that the focused
         // text passes Enter on instead of keeping it.
         HWND child = ServiceText(d)->EditWindow();
         SetFocus(child);
         SendMessageW(child, WM_KEYDOWN, VK_RETURN, 1);
       },
       1},
      {"terms confirmed", L"SoftwareService",
       [](uidriver::UiDriver& d) { EXPECT_TRUE(d.Click(L"okbtn")); }, 1},
      {"privacy confirmed", L"", [](uidriver::UiDriver& d) { EXPECT_TRUE(d.Click(L"okbtn")); }, 1},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ShowServiceWindow(nullptr, c.name, [&](HWND, uidriver::UiDriver& d) { c.act(d); }),
              c.expected);
  }
}

TEST(TermsWindow, CaptionStripDragsTheWindowExceptOverButtons) {
  ShowServiceWindow(nullptr, L"FirstLog", [](HWND window, uidriver::UiDriver& d) {
    // WM_NCHITTEST carries screen coordinates, hence the conversion. The point is taken by value,
    // so the caller's client coordinates stay unchanged for reuse.
    auto hitTest = [window](POINT client) {
      ClientToScreen(window, &client);
      return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(client.x, client.y));
    };
    auto centre = [&d](const wchar_t* name) {
      const RECT r = d.Rect(name);
      return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    };
    const POINT title = centre(L"labCopyrightText");
    // Guards the next two checks: the title's centre has to lie above 90 for the strip to be
    // tested there, while 95 in the same column must already be outside it.
    ASSERT_LT(title.y, 90);
    EXPECT_EQ(hitTest(title), HTCAPTION);
    EXPECT_EQ(hitTest(POINT{title.x, 95}), HTCLIENT);  // below the strip
    // HTCAPTION here would make the system start a window drag instead of delivering the press to
    // the button.
    EXPECT_EQ(hitTest(centre(L"acceptbtn")), HTCLIENT);
    d.Click(L"acceptbtn");
  });
}

TEST(TermsWindow, LinkClickOpensThePrivacyWindowOnTopAndReturnsToTheTerms) {
  const UINT result =
      ShowServiceWindow(nullptr, L"SoftwareService", [](HWND terms, uidriver::UiDriver& d) {
        uikit::RichEdit* text = ServiceText(d);
        ASSERT_NE(text, nullptr);
        ASSERT_FALSE(text->Links().empty());
        const uikit::LinkRecord link = text->Links().front();
        HWND child = text->EditWindow();
        // The reader scrolls to the link first.
        CHARRANGE range = {link.first, link.first};
        SendMessageW(child, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
        SendMessageW(child, EM_SCROLLCARET, 0, 0);
        POINTL at = {0, 0};
        // The rich edit writes the character's client position into the POINTL and takes the index
        // as the last argument. The middle of the link is used: a link from 100 to 114 gives
        // character 107. The scroll above has to come first, or the position may lie outside the
        // visible area.
        SendMessageW(child, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&at),
                     (link.first + link.end) / 2);
        // The position returned is the character's top left corner; the small offset moves the
        // click inside it.
        const LPARAM point = MAKELPARAM(at.x + 1, at.y + 4);

        bool privacySeen = false;
        // Runs inside the privacy window's own modal loop, which the click below starts.
        uikit::PostToUiThread([terms, &privacySeen] {
          HWND privacy = nullptr;
          // The task may run before the privacy window is visible, so it pumps messages until one
          // owned by the terms window appears.
          ASSERT_TRUE(uidriver::UiDriver::PumpUntil(
              [&] { return (privacy = OwnedServiceWindow(terms)) != nullptr; }));
          privacySeen = true;
          EXPECT_FALSE(IsWindowEnabled(terms));
          RunScript(privacy, [](HWND, uidriver::UiDriver& p) {
            EXPECT_EQ(p.Text(L"labCopyrightText"), LoadResString(77));
            EXPECT_TRUE(ServiceText(p)->Links().empty());
            EXPECT_TRUE(p.Click(L"okbtn"));
          });
        });
        // The task above must already be queued: SendMessageW does not return while the privacy
        // window's modal loop runs, so nothing after the click could close that window. The checks
        // below thus see the state after it has closed.
        SendMessageW(child, WM_LBUTTONDOWN, MK_LBUTTON, point);
        SendMessageW(child, WM_LBUTTONUP, 0, point);

        EXPECT_TRUE(privacySeen);
        EXPECT_EQ(OwnedServiceWindow(terms), nullptr);
        EXPECT_TRUE(IsWindow(terms));
        EXPECT_TRUE(IsWindowEnabled(terms));
        // The title is still that of the terms, so the privacy window was a second window and did
        // not replace the content of the first.
        EXPECT_EQ(d.Text(L"labCopyrightText"), LoadResString(76));
        EXPECT_TRUE(d.Click(L"okbtn"));
      });
  EXPECT_EQ(result, 1u);
}

TEST(TermsWindow, AboutPageActionsOpenModalWindowsOwnedByTheCaller) {
  struct ActionCase {
    const char* label;
    void (*show)(HWND owner);
    uint32_t titleId;
  };
  const ActionCase cases[] = {
      {"terms", &ShowTermsWindow, 76},
      {"privacy", &ShowPrivacyWindow, 77},
  };
  HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(owner, nullptr);
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Reset for each case: if no window appeared, the expectations in the callback would never run
    // and the case would pass unnoticed.
    bool shown = false;
    uidriver::WhenWindowShown(kClass, [&](HWND window) {
      RunScript(window, [&](HWND w, uidriver::UiDriver& d) {
        shown = true;
        EXPECT_EQ(GetWindow(w, GW_OWNER), owner);
        EXPECT_FALSE(IsWindowEnabled(owner));
        EXPECT_EQ(d.Text(L"labCopyrightText"), LoadResString(c.titleId));
        EXPECT_TRUE(d.Click(L"okbtn"));
      });
    });
    // Returns after the modal window has closed, which keeps the locals captured by reference
    // alive for the callback.
    c.show(owner);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(IsWindowEnabled(owner));
  }
  DestroyWindow(owner);
}

// Terms of more than 100,000 bytes: the text is read whole, and its last link lies past that
// size.
TEST(TermsWindow, LongTermsAreReadWhole) {
  ScopedThreadLanguage russian(kRussian);
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(155), L"FILE");
  ASSERT_NE(resource, nullptr);
  const DWORD size = SizeofResource(module, resource);
  ASSERT_GE(size, 100000u);
  const std::wstring text = ResourceText(155);
  // One character per byte, which lets character positions be set against the byte size of the
  // resource.
  ASSERT_EQ(text.size(), size);
  EXPECT_EQ(text.substr(text.size() - 15), L"Privacy Policy.");

  const std::wstring linkWord = LoadResString(77);
  ShowServiceWindow(nullptr, L"FirstLog", [&](HWND, uidriver::UiDriver& d) {
    uikit::RichEdit* shown = ServiceText(d);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->Text(), AsControlCounts(text));
    ASSERT_EQ(shown->Links().size(), 2u);
    const uikit::LinkRecord last = shown->Links().back();
    EXPECT_GT(last.first, 100000);
    // The text ends in "Privacy Policy." and the link leaves out the full stop: for a length of N
    // it runs from N - 15 to N - 1.
    EXPECT_EQ(last.end, shown->TextLength() - 1);
    EXPECT_EQ(shown->Text().substr(last.first, last.end - last.first), linkWord);
    d.Click(L"acceptbtn");
  });
}

TEST(TermsWindow, PrivacyWindowNeverShowsLinks) {
  ScopedThreadLanguage russian(kRussian);
  const std::wstring text = ResourceText(153);
  const std::wstring linkWord = LoadResString(77);
  // Without an occurrence of the word, the empty link list below would prove nothing.
  ASSERT_NE(text.find(linkWord), std::wstring::npos) << "the privacy text names its title";
  ShowServiceWindow(nullptr, L"", [&](HWND, uidriver::UiDriver& d) {
    EXPECT_EQ(ServiceText(d)->Text(), AsControlCounts(text));
    EXPECT_TRUE(ServiceText(d)->Links().empty());
    d.Click(L"okbtn");
  });
}

// The program ships no Spanish terms: a Spanish user reads the terms of the fallback language,
// where the Spanish title of the privacy policy does not occur.
TEST(TermsWindow, TermsWithoutTheTitleOfTheirLanguageShowNoLinks) {
  ScopedThreadLanguage spanish(kSpanish);
  const std::wstring linkWord = LoadResString(77);
  // Getting the English title means that the string lookup fell back too; the word could then
  // occur in the fallback terms and the case would not arise.
  if (linkWord == L"Privacy Policy") GTEST_SKIP() << "no Spanish string table";
  const std::wstring text = ResourceText(155);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.find(linkWord), std::wstring::npos);
  ShowServiceWindow(nullptr, L"SoftwareService", [&](HWND, uidriver::UiDriver& d) {
    EXPECT_EQ(ServiceText(d)->Text(), AsControlCounts(text));
    EXPECT_TRUE(ServiceText(d)->Links().empty());
    d.Click(L"okbtn");
  });
}

TEST(BrowseFolder, ReturnsWhenTheChooserIsCancelled) {
  bool shown = false;
  uidriver::WhenWindowShown(L"#32770", [&shown](HWND chooser) {
    shown = true;
    EXPECT_EQ(GetWindow(chooser, GW_OWNER), nullptr);
    // Posted, not sent, so this callback returns before the chooser handles the command. IDCANCEL
    // acts as its Cancel button and lets BrowseFolder return.
    PostMessageW(chooser, WM_COMMAND, IDCANCEL, 0);
  });
  BrowseFolder();
  EXPECT_TRUE(shown);
}

TEST(TermsWindow, TextResourceMissingOrPresent) {
  // An id without a resource yields an empty string, which a caller can test for.
  EXPECT_EQ(LoadTextResource(GetModuleHandleW(nullptr), 9999), L"");
  EXPECT_FALSE(LoadTextResource(GetModuleHandleW(nullptr), 155).empty());
}

}  // namespace

// The first-start window as the user sees it, saved for people to look at
// (screenshots/terms_window_first_start.png beside the test program's working folder).
TEST(TermsWindow, FirstStartScreenshot) {
  // The result is ignored because the folder may exist from an earlier run.
  CreateDirectoryW(L"screenshots", nullptr);
  const UINT result = ShowServiceWindow(nullptr, L"FirstLog", [](HWND, uidriver::UiDriver& d) {
    ASSERT_FALSE(ServiceText(d)->Links().empty());
    EXPECT_TRUE(d.SaveScreenshot(L"screenshots\\terms_window_first_start.png"));
    // Refusing ends the modal loop with 0, the value checked below.
    d.Click(L"refusebtn");
  });
  EXPECT_EQ(result, 0u);
}
