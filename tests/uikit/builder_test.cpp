// The layout builder over the skin store: window settings, fonts, defaults, includes, the
// callback for custom tags (also one that builds its own subtree with a second builder),
// unknown tags, files that build nothing; and the skin store's archive and disk rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/uikit/zip_writer.h"
#include "uikit/button.h"
#include "uikit/container.h"
#include "uikit/label.h"
#include "uikit/layout_builder.h"
#include "uikit/skin_store.h"
#include "uikit/window.h"
#include "uikit/window_host.h"

namespace {

using uikit_test::ZipMemberInput;

// Each wide character becomes one char, which is enough for the ASCII tags and messages put into
// test failure output.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The skin store is shared by the whole process, so it is emptied on both sides of each test;
// otherwise an archive set by one test would still be in force in the next.
class BuilderTest : public testing::Test {
 protected:
  void SetUp() override { uikit::ResetSkinStoreForTests(); }
  void TearDown() override { uikit::ResetSkinStoreForTests(); }

  void UseSkin(const std::vector<ZipMemberInput>& members) {
    // The store refuses a second archive while it holds one, so it has to be emptied before a new
    // one is set.
    uikit::ResetSkinStoreForTests();
    zip_ = uikit_test::BuildZip(members);
    ASSERT_TRUE(uikit::SetSkinArchive(zip_.bytes.data(), zip_.bytes.size()));
  }

  // A member, so that the bytes given to the store stay alive until the test is over and TearDown
  // has reset the store.
  uikit_test::ZipImage zip_;
};

// Reads back the description a font was made from; it stays all zero when the handle is no font.
LOGFONTW FontOf(HFONT font) {
  LOGFONTW description = {};
  GetObjectW(font, sizeof(description), &description);
  return description;
}

// Follows each setting of the Window element into the host, then checks that defaults fill in only
// those attributes that an element does not set itself.
TEST_F(BuilderTest, WindowElementSettingsFontsAndDefaultsGoToTheHost) {
  UseSkin({{"main.xml",
            R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,200" caption="0,0,0,40" mininfo="200,100" maxinfo="800,600"
        roundcorner="4,5" bkcolor="#FF102030">
  <Font id="0" name="Tahoma" size="13" default="true"/>
  <Font id="1" name="Arial" size="20" bold="true" italic="true" underline="true"/>
  <Default name="Button" value="text=&quot;from default&quot; textcolor=&quot;#FF112233&quot;"/>
  <VerticalLayout name="root">
    <Button name="plain"/>
    <Button name="own" text="own text"/>
    <Label name="label"/>
  </VerticalLayout>
</Window>)"}});
  uikit::WindowHost host;
  uikit::LayoutBuilder builder;
  // Declared after the host, so the tree is destroyed first. No AttachRoot is called here, which
  // leaves the root with the unique_ptr.
  std::unique_ptr<uikit::Control> root(builder.Create(L"main.xml", nullptr, &host));
  ASSERT_NE(root, nullptr) << Narrow(builder.LastError().message);
  EXPECT_EQ(root->Name(), L"root");

  EXPECT_EQ(host.InitSize().cx, 300);
  EXPECT_EQ(host.InitSize().cy, 200);
  const RECT caption = host.CaptionRect();
  EXPECT_TRUE(caption.left == 0 && caption.top == 0 && caption.right == 0 && caption.bottom == 40);
  EXPECT_TRUE(host.MinInfo().cx == 200 && host.MinInfo().cy == 100);
  EXPECT_TRUE(host.MaxInfo().cx == 800 && host.MaxInfo().cy == 600);
  EXPECT_TRUE(host.RoundCorner().cx == 4 && host.RoundCorner().cy == 5);
  EXPECT_EQ(host.BkColor(), 0xFF102030u);

  const LOGFONTW big = FontOf(host.GetFont(1));
  // A negative lfHeight asks for a character height instead of a cell height, so size 20 in the
  // skin becomes -20.
  EXPECT_EQ(big.lfHeight, -20);
  EXPECT_EQ(big.lfWeight, FW_BOLD);
  EXPECT_TRUE(big.lfItalic && big.lfUnderline);
  EXPECT_STREQ(big.lfFaceName, L"Arial");
  const LOGFONTW normal = FontOf(host.GetFont(0));
  EXPECT_EQ(normal.lfHeight, -13);
  EXPECT_EQ(normal.lfWeight, FW_NORMAL);
  // No font id, or one the skin does not have: the default font.
  EXPECT_EQ(host.GetFont(-1), host.GetFont(0));
  EXPECT_EQ(host.GetFont(7), host.GetFont(0));

  // The quotes inside the value attribute are escaped as entities, so the stored default is itself
  // a list of attributes, applied to each Button in turn.
  ASSERT_NE(host.DefaultAttributes(L"Button"), nullptr);
  auto* plain = dynamic_cast<uikit::Button*>(root->FindByName(L"plain"));
  auto* own = dynamic_cast<uikit::Button*>(root->FindByName(L"own"));
  ASSERT_TRUE(plain != nullptr && own != nullptr);
  EXPECT_EQ(plain->Text(), L"from default");
  EXPECT_EQ(plain->TextColor(), 0xFF112233u);
  EXPECT_EQ(own->Text(), L"own text");  // its own attribute comes after the default
  // Defaults work attribute by attribute: the button replaced the text and still takes the default
  // colour.
  EXPECT_EQ(own->TextColor(), 0xFF112233u);
  EXPECT_EQ(root->FindByName(L"label")->Text(), L"");  // defaults are per tag
}

// Without a host there is nowhere outside the builder for the defaults to go, yet they must still
// reach the controls of the same file. The value uses single quotes here, which have to work like
// the escaped double ones above.
TEST_F(BuilderTest, PageFileWithoutHostUsesItsOwnDefaults) {
  UseSkin({{"page.xml", R"(<Window><Default name="Label" value="text='page default'"/>
              <HorizontalLayout><Label name="l"/></HorizontalLayout></Window>)"}});
  uikit::LayoutBuilder builder;
  std::unique_ptr<uikit::Control> root(builder.Create(L"page.xml"));
  ASSERT_NE(root, nullptr);
  // The Window element makes no control; the root is the layout inside it.
  EXPECT_STREQ(root->ClassName(), L"HorizontalLayoutUI");
  EXPECT_EQ(root->FindByName(L"l")->Text(), L"page default");
}

// The include names Parts/ROW.xml while the archive holds parts/row.xml.
TEST_F(BuilderTest, IncludesAreReadFromTheArchiveWithoutRegardToCase) {
  UseSkin({{"main.xml", R"(<VerticalLayout><Include source="Parts/ROW.xml"/>
                             <Label name="after"/></VerticalLayout>)"},
           {"parts/row.xml", R"(<HorizontalLayout name="row"><Button name="inner"/>
                                  </HorizontalLayout>)"}});
  uikit::LayoutBuilder builder;
  std::unique_ptr<uikit::Control> root(builder.Create(L"main.xml"));
  ASSERT_NE(root, nullptr) << Narrow(builder.LastError().message);
  ASSERT_NE(root->FindByName(L"row"), nullptr);
  EXPECT_EQ(root->FindByName(L"inner")->Parent(), root->FindByName(L"row"));
  auto* layout = dynamic_cast<uikit::Container*>(root.get());
  // The included root takes the place of the Include element: row at index 0, and the label that
  // follows it at index 1.
  ASSERT_EQ(layout->Count(), 2);
  EXPECT_EQ(layout->ItemAt(1)->Name(), L"after");
}

// A program page: a container that builds its own subtree from another file, inside the
// callback of the outer build.
class PageControl : public uikit::Container {
 public:
  // Runs while the outer builder is in the middle of its own file, so it uses a separate builder
  // object. It passes no callback and no host, and the page stays empty if the file builds
  // nothing.
  explicit PageControl(const wchar_t* file) {
    uikit::LayoutBuilder builder;
    if (uikit::Control* built = builder.Create(file)) Add(built);
  }
};

// Makes three custom tags and turns down all others with null. Each tag is recorded before the
// decision, so asked also shows the refused ones, in the order in which the builder met them.
class TestCallback : public uikit::BuilderCallback {
 public:
  uikit::Control* CreateControl(const wchar_t* tag) override {
    asked.push_back(tag);
    const std::wstring t = tag;
    if (t == L"mybox") return new uikit::Container();
    if (t == L"mylabel") return new uikit::Label();
    if (t == L"mypage") return new PageControl(L"page.xml");
    return nullptr;
  }
  std::vector<std::wstring> asked;
};

// Covers what becomes of a custom tag's children: a container takes them, a label drops them, and
// an element nobody makes is skipped along with everything inside it.
TEST_F(BuilderTest, CallbackControlsGetAttributesAndChildrenUnknownTagsAreSkipped) {
  UseSkin({{"main.xml", R"(<VerticalLayout>
      <mybox name="box" width="30"><Button name="inbox"/></mybox>
      <mylabel name="custom" text="hello"><Button name="dropped"/></mylabel>
      <unknown name="gone"><Button name="insidegone"/></unknown>
      <MyBox name="case"/>
      <mypage name="page"/>
      <Button name="last"/>
    </VerticalLayout>)"},
           {"page.xml", R"(<Window><VerticalLayout name="pageroot"><Label name="onpage"/>
                           </VerticalLayout></Window>)"}});
  TestCallback callback;
  uikit::WindowHost host;
  uikit::LayoutBuilder builder;
  uikit::Control* root = builder.Create(L"main.xml", &callback, &host);
  ASSERT_NE(root, nullptr);
  // The lookups below go through the host, which finds controls only in the tree attached to it.
  // The root is handed over as a raw pointer and not deleted by the test.
  host.AttachRoot(root);

  uikit::Control* box = host.FindControl(L"box");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->FixedWidth(), 30);
  ASSERT_NE(host.FindControl(L"inbox"), nullptr);
  EXPECT_EQ(host.FindControl(L"inbox")->Parent(), box);
  EXPECT_EQ(host.FindControl(L"custom")->Text(), L"hello");
  EXPECT_EQ(host.FindControl(L"dropped"), nullptr);  // a label holds no children
  EXPECT_EQ(host.FindControl(L"gone"), nullptr);
  EXPECT_EQ(host.FindControl(L"insidegone"), nullptr);
  EXPECT_EQ(host.FindControl(L"case"), nullptr);  // tags compare exactly
  ASSERT_NE(host.FindControl(L"onpage"), nullptr);
  // The page was built without a host, so its controls must have received this one when their
  // container joined the tree.
  EXPECT_EQ(host.FindControl(L"onpage")->Host(), &host);
  EXPECT_EQ(host.FindControl(L"pageroot")->Parent(), host.FindControl(L"page"));
  EXPECT_NE(host.FindControl(L"last"), nullptr);
  // Kit tags never reach the callback.
  const std::vector<std::wstring> asked = {L"mybox", L"mylabel", L"unknown", L"MyBox", L"mypage"};
  // The vectors compare by content and order, so a kit tag, a tag asked for twice or one from
  // inside the skipped element would fail here.
  EXPECT_EQ(callback.asked, asked);
}

// Two results are told apart: kLoadFailed when a file, the named one or an included one, cannot be
// had, and kMalformed when it was read but gives no control. The latter includes a well-formed
// file that holds only settings.
TEST_F(BuilderTest, FilesThatBuildNothingGiveNullWithTheError) {
  struct Case {
    const char* what;
    const wchar_t* file;
    uikit::XmlResult result;
  };
  UseSkin(
      {{"empty.xml", ""},
       {"nocontrol.xml", R"(<Window size="10,10"><Font id="0" name="Arial" size="9"/></Window>)"},
       {"unknownroot.xml", R"(<Mystery><Button/></Mystery>)"},
       {"badinclude.xml", R"(<VerticalLayout><Include source="nothere.xml"/></VerticalLayout>)"},
       {"broken.xml", R"(<VerticalLayout><Button></VerticalLayout>)"}});
  const Case cases[] = {
      {"missing file", L"absent.xml", uikit::XmlResult::kLoadFailed},
      {"0-byte file", L"empty.xml", uikit::XmlResult::kMalformed},
      {"window without a control", L"nocontrol.xml", uikit::XmlResult::kMalformed},
      {"root tag nobody makes", L"unknownroot.xml", uikit::XmlResult::kMalformed},
      {"include of a missing file", L"badinclude.xml", uikit::XmlResult::kLoadFailed},
      {"not well-formed", L"broken.xml", uikit::XmlResult::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Host, parent and builder are new for each case, so an error or a control left by one case
    // cannot pass for the result of the next.
    uikit::WindowHost host;
    uikit::Container parent;
    uikit::LayoutBuilder builder;
    EXPECT_EQ(builder.Create(c.file, nullptr, &host, &parent), nullptr);
    EXPECT_EQ(builder.LastError().result, c.result);
    EXPECT_FALSE(builder.LastError().message.empty());
    // A failed build must leave nothing behind in the parent, even where the outer layout had been
    // started before the include failed.
    EXPECT_EQ(parent.Count(), 0);
  }
}

TEST_F(BuilderTest, BuiltRootIsAddedToTheParent) {
  UseSkin({{"part.xml", R"(<Label name="part"/>)"}});
  uikit::VerticalLayout parent;
  uikit::LayoutBuilder builder;
  // The result stays a raw pointer because the parent holds it; the tests that pass no parent keep
  // it in a unique_ptr instead.
  uikit::Control* built = builder.Create(L"part.xml", nullptr, nullptr, &parent);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(parent.ItemAt(0), built);
  EXPECT_EQ(built->Parent(), &parent);
}

// Needs no skin file, so it stands outside the fixture. In each row the class name is the tag with
// UI appended.
TEST(KitTags, EveryTagOfTheSkinFormatMakesItsClass) {
  struct Row {
    const wchar_t* tag;
    const wchar_t* className;
  };
  const Row rows[] = {
      {L"Control", L"ControlUI"},
      {L"Container", L"ContainerUI"},
      {L"VerticalLayout", L"VerticalLayoutUI"},
      {L"HorizontalLayout", L"HorizontalLayoutUI"},
      {L"TabLayout", L"TabLayoutUI"},
      {L"Label", L"LabelUI"},
      {L"Text", L"TextUI"},
      {L"Button", L"ButtonUI"},
      {L"Option", L"OptionUI"},
      {L"Combo", L"ComboUI"},
      {L"Edit", L"EditUI"},
      {L"List", L"ListUI"},
      {L"Progress", L"ProgressUI"},
      {L"RichEdit", L"RichEditUI"},
      {L"ListHeader", L"ListHeaderUI"},
      {L"ListHeaderItem", L"ListHeaderItemUI"},
      {L"ListLabelElement", L"ListLabelElementUI"},
      {L"ListTextElement", L"ListTextElementUI"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.tag));
    std::unique_ptr<uikit::Control> control(uikit::CreateKitControl(row.tag));
    ASSERT_NE(control, nullptr);
    EXPECT_STREQ(control->ClassName(), row.className);
  }
  // Tags compare exactly, so the lower-case button is refused. Window, Font and Include steer the
  // build and are not controls, so they must give null as well.
  for (const wchar_t* other : {L"button", L"Window", L"Font", L"Include", L"tabsmart", L""}) {
    SCOPED_TRACE(Narrow(other));
    EXPECT_EQ(uikit::CreateKitControl(other), nullptr);
  }
}

// A window that builds its tree from a skin file when it is created, as the program's do.
class LayoutWindow : public uikit::Window {
 public:
  // Only the pointer is kept, so the string must outlive the window; the tests pass literals.
  explicit LayoutWindow(const wchar_t* file) : file_(file) {}
  const wchar_t* GetWindowClassName() const override { return L"KitCoreLayoutWindow"; }
  uikit::WindowHost host;

 protected:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    // WM_CREATE arrives while Create is still running, so the layout has set the window's size by
    // the time Create returns. The host gets the window handle before the tree is built and
    // attached. Returning 0 lets the creation go on.
    if (message == WM_CREATE) {
      host.Init(GetHWND());
      uikit::LayoutBuilder builder;
      host.AttachRoot(builder.Create(file_, nullptr, &host));
      return 0;
    }
    LRESULT result = 0;
    // The host sees each later message first; what it does not handle goes to the default
    // processing.
    if (host.MessageHandler(message, wParam, lParam, result)) return result;
    return CallDefault(message, wParam, lParam);
  }

 private:
  const wchar_t* file_;
};

// The expected sizes are client sizes, whatever the style. With limits of 100 x 100 and 200 x 150,
// a layout of 230 x 170 is cut to 200 x 150, and one of 50 x 120 grows to 100 x 120, since each
// direction is limited by itself.
TEST_F(BuilderTest, WindowSizeOfTheLayoutAppliesWhateverSizeTheWindowWasCreatedWith) {
  UseSkin({{"sized.xml", R"(<Window size="230,170"><Control name="c"/></Window>)"},
           {"limited.xml", R"(<Window size="230,170" mininfo="100,100" maxinfo="200,150">
                              <Control name="c"/></Window>)"},
           {"small.xml", R"(<Window size="50,120" mininfo="100,100" maxinfo="200,150">
                              <Control name="c"/></Window>)"},
           {"unsized.xml", R"(<Window><Control name="c"/></Window>)"}});
  struct Case {
    const char* what;
    const wchar_t* file;
    DWORD style;
    int width, height;
    SIZE expectedClient;
  };
  const Case cases[] = {
      {"popup created 0 x 0", L"sized.xml", WS_POPUP, 0, 0, {230, 170}},
      {"popup with a caption created 0 x 0", L"sized.xml", WS_POPUP | WS_CAPTION, 0, 0, {230, 170}},
      {"popup created larger", L"sized.xml", WS_POPUP, 1027, 727, {230, 170}},
      {"popup created smaller", L"sized.xml", WS_POPUP, 120, 90, {230, 170}},
      {"overlapped window created with a size",
       L"sized.xml",
       WS_OVERLAPPEDWINDOW,
       1027,
       727,
       {230, 170}},
      {"layout larger than maxinfo: cut to it", L"limited.xml", WS_POPUP, 0, 0, {200, 150}},
      {"layout smaller than mininfo: grown to it", L"small.xml", WS_POPUP, 300, 300, {100, 120}},
      {"layout without a size: the window keeps its own",
       L"unsized.xml",
       WS_POPUP,
       120,
       90,
       {120, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayoutWindow window(c.file);
    // The last two arguments are the size at creation, which the layout has to override in all
    // cases but the one without a size.
    ASSERT_NE(window.Create(nullptr, L"sized", c.style, 0, 0, 0, c.width, c.height), nullptr);
    RECT client;
    GetClientRect(window.GetHWND(), &client);
    // A client rectangle starts at 0, 0, so right and bottom are its width and height.
    EXPECT_EQ(client.right, c.expectedClient.cx);
    EXPECT_EQ(client.bottom, c.expectedClient.cy);
    // Destroyed before the LayoutWindow object goes out of scope, since its handler and host serve
    // the messages sent during destruction.
    DestroyWindow(window.GetHWND());
  }
}

// Not part of the fixture, so it resets the store itself, at the start and again before the disk
// half.
TEST(SkinStore, KeepsTheFirstArchiveAndReadsTheDiskWithoutOne) {
  uikit::ResetSkinStoreForTests();
  const uikit_test::ZipImage first = uikit_test::BuildZip({{"a.xml", "first"}});
  const uikit_test::ZipImage second = uikit_test::BuildZip({{"a.xml", "second"}});
  const std::vector<uint8_t> notZip = {'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'};

  // A refused archive must not occupy the store: it still reports none, and the valid one after it
  // is accepted.
  EXPECT_FALSE(uikit::SetSkinArchive(notZip.data(), notZip.size()));
  EXPECT_EQ(uikit::SkinArchive(), nullptr);
  ASSERT_TRUE(uikit::SetSkinArchive(first.bytes.data(), first.bytes.size()));
  EXPECT_FALSE(uikit::SetSkinArchive(second.bytes.data(), second.bytes.size()));
  std::vector<uint8_t> bytes;
  // Reading "first" proves that the refused second archive replaced nothing; the upper-case name
  // shows that case is ignored here too.
  ASSERT_TRUE(uikit::LoadSkinFile(L"A.XML", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "first");
  EXPECT_FALSE(uikit::LoadSkinFile(L"b.xml", bytes));
  // The buffer still held "first" from the read above, so a failed load has to empty it.
  EXPECT_TRUE(bytes.empty());

  // Without an archive: the resource path on disk.
  uikit::ResetSkinStoreForTests();
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"kit_skin_store_test";
  // The result is not checked, as the folder may be there already; CREATE_ALWAYS then replaces any
  // file of that name.
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring file = folder + L"\\disk.xml";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // 20 is the length of the text without its terminating zero, which must not end up in the XML.
  WriteFile(h, "<Label name=\"disk\"/>", 20, &written, nullptr);
  CloseHandle(h);
  uikit::SetResourcePath(folder);  // without the trailing separator
  // The store adds the missing separator itself, so file names can be appended directly.
  EXPECT_EQ(uikit::ResourcePath(), folder + L"\\");
  uikit::LayoutBuilder builder;
  std::unique_ptr<uikit::Control> built(builder.Create(L"disk.xml"));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->Name(), L"disk");
  EXPECT_FALSE(uikit::LoadSkinFile(L"other.xml", bytes));
  // The file goes first, because only an empty folder can be removed.
  DeleteFileW(file.c_str());
  RemoveDirectoryW(folder.c_str());
  // The path is shared state as well, so it is set back to empty once the folder is gone.
  uikit::SetResourcePath(L"");
}

}  // namespace
