// Layout arithmetic of the containers: fixed sizes, padding, child padding, inset, min/max and
// the equal share of the rest, floating children, hidden children.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/uikit/kit_window.h"
#include "uikit/container.h"
#include "uikit/layout_builder.h"

namespace {

// One control the case checks: the name it is looked up by, and the edges it must end with. The
// edges are in the same coordinates as the case's area, not relative to the parent.
struct Placed {
  const wchar_t* name;
  RECT rect;
};

// One layout and the area given to its root. Controls missing from expected go unchecked, as with
// the hidden child of the "hidden children" case.
struct LayoutCase {
  const char* what;
  const char* layout;
  RECT area;
  std::vector<Placed> expected;
};

// Writes a rectangle for failure messages. Each edge is followed by a comma and the last comma
// becomes the closing brace, so {0, 0, 50, 80} gives "{0,0,50,80}".
std::string Show(const RECT& r) {
  std::string out = "{";
  for (LONG v : {r.left, r.top, r.right, r.bottom}) out.append(std::to_string(v)).append(",");
  out.back() = '}';
  return out;
}

// Padding and inset run left, top, right, bottom. In the childpadding="4" case a starts at 10+3,
// 10+5 and ends at y 35; its bottom padding 2 and the gap 4 put b at 41. In the horizontal padding
// case 200 less 40, two gaps of 10 and b's padding of 10 leaves 130, so b and c get 65 each. Where
// the limit broken more settles first, the share is 66: a is 36 over its maximum, b 4 under its
// minimum. So a settles at 30, and 170 split in two gives 85, which already satisfies b's minimum
// of 70.
const LayoutCase kLayoutCases[] = {
    {"vertical: fixed height, the rest shared equally",
     R"(<VerticalLayout><Control name="a" height="100"/><Control name="b"/><Control name="c"/>
        </VerticalLayout>)",
     {0, 0, 200, 300},
     {{L"a", {0, 0, 200, 100}}, {L"b", {0, 100, 200, 200}}, {L"c", {0, 200, 200, 300}}}},
    {"vertical: the last shared child takes what the division leaves",
     R"(<VerticalLayout><Control name="a"/><Control name="b"/></VerticalLayout>)",
     {0, 0, 10, 101},
     {{L"a", {0, 0, 10, 50}}, {L"b", {0, 50, 10, 101}}}},
    {"vertical: padding around each child and childpadding between them",
     R"(<VerticalLayout childpadding="4"><Control name="a" height="20" padding="3,5,7,2"/>
        <Control name="b"/></VerticalLayout>)",
     {10, 10, 110, 110},
     {{L"a", {13, 15, 103, 35}}, {L"b", {10, 41, 110, 110}}}},
    {"vertical: inset shrinks the children's area",
     R"(<VerticalLayout inset="5,6,7,8"><Control name="a"/></VerticalLayout>)",
     {0, 0, 100, 100},
     {{L"a", {5, 6, 93, 92}}}},
    {"vertical: a fixed width keeps the child at the left",
     R"(<VerticalLayout><Control name="a" width="30" height="10"/></VerticalLayout>)",
     {0, 0, 100, 100},
     {{L"a", {0, 0, 30, 10}}}},
    {"vertical: a share below minheight settles at the minimum, the others share the rest",
     R"(<VerticalLayout><Control name="a" minheight="200"/><Control name="b"/>
        <Control name="c"/></VerticalLayout>)",
     {0, 0, 50, 300},
     {{L"a", {0, 0, 50, 200}}, {L"b", {0, 200, 50, 250}}, {L"c", {0, 250, 50, 300}}}},
    {"vertical: a share above maxheight settles at the maximum",
     R"(<VerticalLayout><Control name="a" maxheight="40"/><Control name="b"/></VerticalLayout>)",
     {0, 0, 50, 300},
     {{L"a", {0, 0, 50, 40}}, {L"b", {0, 40, 50, 300}}}},
    {"vertical: a fixed height is held within its min/max",
     R"(<VerticalLayout><Control name="a" height="500" maxheight="60"/></VerticalLayout>)",
     {0, 0, 50, 300},
     {{L"a", {0, 0, 50, 60}}}},
    {"vertical: hidden children take no room",
     R"(<VerticalLayout><Control name="a" height="50" visible="false"/><Control name="b"/>
        </VerticalLayout>)",
     {0, 0, 50, 100},
     {{L"b", {0, 0, 50, 100}}}},
    {"vertical: fixed heights larger than the room leave nothing to share",
     R"(<VerticalLayout><Control name="a" height="80"/><Control name="b" height="80"/>
        <Control name="c"/></VerticalLayout>)",
     {0, 0, 50, 100},
     {{L"a", {0, 0, 50, 80}}, {L"b", {0, 80, 50, 160}}, {L"c", {0, 160, 50, 160}}}},
    {"horizontal: fixed widths, padding, childpadding, equal shares",
     R"(<HorizontalLayout childpadding="10"><Control name="a" width="40"/>
        <Control name="b" padding="5,0,5,0"/><Control name="c"/></HorizontalLayout>)",
     {0, 0, 200, 20},
     {{L"a", {0, 0, 40, 20}}, {L"b", {55, 0, 120, 20}}, {L"c", {135, 0, 200, 20}}}},
    {"horizontal: minwidth and maxwidth of shared children",
     R"(<HorizontalLayout><Control name="a" maxwidth="30"/><Control name="b" minwidth="120"/>
        <Control name="c"/></HorizontalLayout>)",
     {0, 0, 200, 20},
     {{L"a", {0, 0, 30, 20}}, {L"b", {30, 0, 150, 20}}, {L"c", {150, 0, 200, 20}}}},
    {"horizontal: the limit broken more settles first; the others share again",
     R"(<HorizontalLayout><Control name="a" maxwidth="30"/><Control name="b" minwidth="70"/>
        <Control name="c"/></HorizontalLayout>)",
     {0, 0, 200, 20},
     {{L"a", {0, 0, 30, 20}}, {L"b", {30, 0, 115, 20}}, {L"c", {115, 0, 200, 20}}}},
    {"horizontal: a fixed height keeps the child at the top",
     R"(<HorizontalLayout><Control name="a" height="8"/></HorizontalLayout>)",
     {0, 0, 50, 20},
     {{L"a", {0, 0, 50, 8}}}},
    {"float: pos relative to the client area, out of the flow",
     R"(<VerticalLayout inset="10,20,0,0"><Control name="f" float="true" pos="5,5,25,15"/>
        <Control name="a"/></VerticalLayout>)",
     {100, 100, 200, 200},
     {{L"f", {115, 125, 135, 135}}, {L"a", {110, 120, 200, 200}}}},
    {"container: children stacked over the client area",
     R"(<Container inset="1,1,1,1"><Control name="a"/><Control name="b" padding="2,2,2,2"/>
        </Container>)",
     {0, 0, 40, 30},
     {{L"a", {1, 1, 39, 29}}, {L"b", {3, 3, 37, 27}}}},
    {"nested: a horizontal row inside a vertical layout",
     R"(<VerticalLayout><HorizontalLayout name="row" height="30"><Control name="l" width="10"/>
        <Control name="r"/></HorizontalLayout><Control name="rest"/></VerticalLayout>)",
     {0, 0, 100, 100},
     {{L"row", {0, 0, 100, 30}},
      {L"l", {0, 0, 10, 30}},
      {L"r", {10, 0, 100, 30}},
      {L"rest", {0, 30, 100, 100}}}},
};

// Builds each tree without a window or host, so the rectangles depend on nothing but the
// attributes and the area. A failed ASSERT ends the whole test, while a wrong rectangle is
// reported and the remaining controls and cases still run.
TEST(Layout, PlacesChildrenAsTheAttributesSay) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<uikit::XmlElement> element = kit_test::ParseLayout(c.layout);
    ASSERT_NE(element, nullptr);
    uikit::LayoutBuilder builder;
    // The caller owns the created tree; the pointers found in it below are borrowed and end with
    // root in each round.
    std::unique_ptr<uikit::Control> root(builder.Create(*element));
    ASSERT_NE(root, nullptr);
    // Placing the root has to place its descendants too, at once: the rectangles are read straight
    // after, with no layout pass in between.
    root->SetPos(c.area);
    for (const Placed& p : c.expected) {
      uikit::Control* control = root->FindByName(p.name);
      ASSERT_NE(control, nullptr);
      // All four edges must match exactly. The message narrows the wide name character by
      // character, which is enough for the ASCII names used here.
      EXPECT_TRUE(EqualRect(&control->Rect(), &p.rect))
          << "control " << std::string(p.name, p.name + wcslen(p.name)) << " at "
          << Show(control->Rect()) << ", expected " << Show(p.rect);
    }
  }
}

// Follows one TabLayout through selecting, refused selecting, placing and removing. The steps
// build on each other: the later checks need page 2 to be the selected one.
TEST(Layout, TabLayoutShowsOnlyTheSelectedPage) {
  std::unique_ptr<uikit::XmlElement> element = kit_test::ParseLayout(
      R"(<TabLayout name="tabs" selectedid="1"><Control name="p0"/><Control name="p1"/>
         <Control name="p2"/></TabLayout>)");
  ASSERT_NE(element, nullptr);
  uikit::LayoutBuilder builder;
  std::unique_ptr<uikit::Control> root(builder.Create(*element));
  // The cast gives access to the tab calls; root keeps the ownership.
  auto* tabs = dynamic_cast<uikit::TabLayout*>(root.get());
  ASSERT_NE(tabs, nullptr);
  // One digit per page in page order, 1 for visible, so a single comparison checks that the
  // selected page shows and the others do not: "010" is page 1 of three.
  auto shown = [&] {
    std::wstring out;
    for (int i = 0; i < tabs->Count(); ++i) out += tabs->ItemAt(i)->IsVisible() ? L'1' : L'0';
    return out;
  };
  // The index counts from zero, so selectedid="1" means p1, the second page.
  EXPECT_EQ(tabs->CurSel(), 1);
  EXPECT_EQ(shown(), L"010");
  EXPECT_TRUE(tabs->SelectItem(2));
  EXPECT_EQ(tabs->CurSel(), 2);
  EXPECT_EQ(shown(), L"001");
  // The nearest indexes outside 0..2. A refused selection must change neither the current page nor
  // what is visible.
  for (int outside : {-1, 3}) {
    SCOPED_TRACE(outside);
    EXPECT_FALSE(tabs->SelectItem(outside));
    EXPECT_EQ(tabs->CurSel(), 2);
    EXPECT_EQ(shown(), L"001");
  }
  // Every page gets the whole area, visible or not.
  tabs->SetPos({0, 0, 60, 40});
  const RECT whole = {0, 0, 60, 40};
  // Page 0 is hidden at this point, since page 2 is selected, so its rectangle shows that hidden
  // pages are placed as well.
  EXPECT_TRUE(EqualRect(&tabs->ItemAt(0)->Rect(), &whole));
  // Removing the selected page selects its neighbour.
  EXPECT_TRUE(tabs->Remove(tabs->ItemAt(2)));
  // Page 2 was the last one, so its index no longer exists and the selection falls back to 1. The
  // string now has one digit for each of the two pages left.
  EXPECT_EQ(tabs->CurSel(), 1);
  EXPECT_EQ(shown(), L"01");
}

// Adds pages by hand, without builder or attributes: the first page added becomes the selected
// one, and a page added after it has to be hidden.
TEST(Layout, TabLayoutWithoutSelectedIdShowsTheFirstPage) {
  uikit::TabLayout tabs;
  tabs.Add(new uikit::Control());
  tabs.Add(new uikit::Control());
  EXPECT_EQ(tabs.CurSel(), 0);
  EXPECT_TRUE(tabs.ItemAt(0)->IsVisible());
  EXPECT_FALSE(tabs.ItemAt(1)->IsVisible());
}

TEST(Layout, ValueFormsOfTheSkin) {
  struct ColorCase {
    const wchar_t* text;
    bool ok;
    DWORD argb;
  };
  // Six digits get the alpha FF, while eight digits keep the alpha they state, even 00. The
  // refused texts have five digits, no leading #, or a digit that is not hexadecimal.
  const ColorCase colors[] = {
      {L"#FF102030", true, 0xFF102030}, {L"#102030", true, 0xFF102030},
      {L"#00FFFFFF", true, 0x00FFFFFF}, {L"#12345", false, 0},
      {L"FF102030", false, 0},          {L"#GG102030", false, 0},
  };
  for (const ColorCase& c : colors) {
    SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + wcslen(c.text)));
    // A starting value that no case expects, so the second check can tell a refused text, which
    // must leave it untouched, from one that was parsed.
    DWORD argb = 0xDEADBEEF;
    EXPECT_EQ(uikit::ParseColor(c.text, argb), c.ok);
    EXPECT_EQ(argb, c.ok ? c.argb : 0xDEADBEEF);
  }
  RECT r = {9, 9, 9, 9};
  // Blanks around the numbers and a minus sign are accepted. The rectangle starts with 9 in each
  // field, so a field that was not written would show.
  EXPECT_TRUE(uikit::ParseRect(L" 1, -2 ,3,4", r));
  EXPECT_TRUE((r.left == 1 && r.top == -2 && r.right == 3 && r.bottom == 4));
  // Too few numbers, too many, an empty one, and no numbers at all.
  for (const wchar_t* bad : {L"1,2,3", L"1,2,3,4,5", L"1,,3,4", L"a,b,c,d"}) {
    SCOPED_TRACE(testing::Message() << std::string(bad, bad + wcslen(bad)));
    // In three of the four texts the first number is a valid 1, so a parser storing values while
    // it reads would leave 1 in left instead of 7.
    RECT kept = {7, 7, 7, 7};
    EXPECT_FALSE(uikit::ParseRect(bad, kept));
    EXPECT_EQ(kept.left, 7);
  }
  // The word "true" gives true; "1" does not count as true.
  EXPECT_TRUE(uikit::ParseBool(L"true"));
  EXPECT_FALSE(uikit::ParseBool(L"false"));
  EXPECT_FALSE(uikit::ParseBool(L"1"));
}

TEST(Layout, AlignAndWordBreakSetTheTextFlags) {
  struct AlignCase {
    const char* attributes;
    UINT flags;
  };
  // A part that align does not name keeps its default: "right" stays vertically centred, "bottom"
  // stays left. Word break replaces DT_SINGLELINE rather than adding to it. DT_LEFT and DT_TOP are
  // zero bits, so they name the expected side without changing the value.
  const AlignCase cases[] = {
      {"", DT_LEFT | DT_VCENTER | DT_SINGLELINE},
      {R"(align="right")", DT_RIGHT | DT_VCENTER | DT_SINGLELINE},
      {R"(align="center,top")", DT_CENTER | DT_TOP | DT_SINGLELINE},
      {R"(align="bottom")", DT_LEFT | DT_BOTTOM | DT_SINGLELINE},
      {R"(wordbreak="true" align="left,top")", DT_LEFT | DT_TOP | DT_WORDBREAK},
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE(c.attributes);
    // The attributes are spliced into the element as text, so the empty case gives "<Label />" and
    // checks the defaults of a label.
    std::string text = "<Label ";
    text.append(c.attributes).append("/>");
    std::unique_ptr<uikit::XmlElement> element = kit_test::ParseLayout(text);
    ASSERT_NE(element, nullptr);
    uikit::LayoutBuilder builder;
    std::unique_ptr<uikit::Control> label(builder.Create(*element));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->TextAlign(), c.flags);
  }
  uikit::LayoutBuilder builder;
  std::unique_ptr<uikit::Control> button(builder.Create(*kit_test::ParseLayout("<Button/>")));
  // A button starts horizontally centred where a label starts at the left. The cast matches the
  // signed DT_ constants to the unsigned flags.
  EXPECT_EQ(button->TextAlign(), static_cast<UINT>(DT_CENTER | DT_VCENTER | DT_SINGLELINE));
}

}  // namespace
