// Options: one selected per group within a window, "selectchanged" only on a change and only
// from the option whose state changed by the call, clicks that select or toggle.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/uikit/kit_window.h"
#include "uikit/button.h"
#include "uikit/layout_builder.h"
#include "uikit/window_host.h"

namespace {

// The step table rests on this mix: a, b and the disabled off share g1, c sits alone in g2 and
// starts selected, and d has no group.
constexpr char kOptions[] = R"(<VerticalLayout>
  <Option name="a" group="g1"/>
  <Option name="b" group="g1"/>
  <Option name="c" group="g2" selected="true"/>
  <Option name="d"/>
  <Option name="off" group="g1" enabled="false"/>
</VerticalLayout>)";

class Recorder : public uikit::NotifyListener {
 public:
  // Joins each message as type:name plus a space, so one string comparison checks kind, sender,
  // count and order. A click on an unselected b reads "click:b selectchanged:b ".
  void Notify(uikit::Notification& msg) override {
    heard += msg.type + L":" + msg.sender->Name() + L" ";
  }
  std::wstring heard;
};

// The options of one window, without a window.
class OptionGroups : public testing::Test {
 protected:
  void SetUp() override {
    layout_ = kit_test::ParseLayout(kOptions);
    ASSERT_NE(layout_, nullptr);
    uikit::LayoutBuilder builder;
    ASSERT_TRUE(host_.AttachRoot(builder.Create(*layout_, nullptr, &host_)));
    host_.AddNotifier(&recorder_);
  }
  // The name must belong to an option of the layout, since the result of the cast is dereferenced
  // without a check.
  uikit::OptionButton& Option(const wchar_t* name) {
    return *dynamic_cast<uikit::OptionButton*>(host_.FindControl(name));
  }
  // Names come out in the fixed order of the list, not in the order of selection, so the expected
  // strings must keep that order too.
  std::wstring Selected() {
    std::wstring out;
    for (const wchar_t* name : {L"a", L"b", L"c", L"d", L"off"}) {
      if (Option(name).IsSelected()) out += name;
    }
    return out;
  }

  std::unique_ptr<uikit::XmlElement> layout_;
  uikit::WindowHost host_;
  Recorder recorder_;
};

// The steps share one window and each starts from the state the one before left behind, so moving
// or removing a row changes what later rows must expect. For example, "clear a" finds a selected
// only because "without notify" selected it.
TEST_F(OptionGroups, SelectedChangesAndNotifiesAsTheRulesSay) {
  enum Action { kSelect, kClear, kActivate };
  struct Step {
    const char* what;
    Action action;
    const wchar_t* option;
    // Passed to Selected() only; a kActivate step ignores it.
    bool notify;
    const wchar_t* selectedAfter;
    const wchar_t* heard;
    // Compared with the result of Activate() only, so select and clear rows can leave the default.
    bool activated = true;
  };
  const Step steps[] = {
      {"building sends nothing", kSelect, L"c", true, L"c", L""},
      {"select a", kSelect, L"a", true, L"ac", L"selectchanged:a "},
      {"select a again: no change, nothing sent", kSelect, L"a", true, L"ac", L""},
      {"select b clears a; only b speaks", kSelect, L"b", true, L"bc", L"selectchanged:b "},
      {"without notify", kSelect, L"a", false, L"ac", L""},
      {"clear a", kClear, L"a", true, L"c", L"selectchanged:a "},
      {"clear a again", kClear, L"a", true, L"c", L""},
      {"click on b: click, then the selection", kActivate, L"b", true, L"bc",
       L"click:b selectchanged:b "},
      {"click on the selected b: only the click", kActivate, L"b", true, L"bc", L"click:b "},
      {"click on d without group selects it", kActivate, L"d", true, L"bcd",
       L"click:d selectchanged:d "},
      {"click on d again clears it", kActivate, L"d", true, L"bc", L"click:d selectchanged:d "},
      {"click on a disabled option does nothing", kActivate, L"off", true, L"bc", L"", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Cleared before each step so that heard holds the messages of this step alone.
    recorder_.heard.clear();
    uikit::OptionButton& option = Option(s.option);
    if (s.action == kSelect) option.Selected(true, s.notify);
    if (s.action == kClear) option.Selected(false, s.notify);
    if (s.action == kActivate) {
      EXPECT_EQ(option.Activate(), s.activated);
    }
    EXPECT_EQ(Selected(), s.selectedAfter);
    EXPECT_EQ(recorder_.heard, s.heard);
  }
}

TEST(OptionWindows, GroupsDoNotReachIntoAnotherWindow) {
  std::unique_ptr<uikit::XmlElement> layout = kit_test::ParseLayout(kOptions);
  uikit::WindowHost first, second;
  uikit::LayoutBuilder builder;
  first.AttachRoot(builder.Create(*layout, nullptr, &first));
  second.AttachRoot(builder.Create(*layout, nullptr, &second));
  auto* firstA = dynamic_cast<uikit::OptionButton*>(first.FindControl(L"a"));
  auto* secondB = dynamic_cast<uikit::OptionButton*>(second.FindControl(L"b"));
  // Both names are in g1, so within one window selecting b would clear a. Here each lives in its
  // own window, and both must stay selected.
  firstA->Selected(true);
  secondB->Selected(true);
  EXPECT_TRUE(firstA->IsSelected());
  EXPECT_TRUE(secondB->IsSelected());
}

}  // namespace
