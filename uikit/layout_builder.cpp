/*
 * Turns a parsed skin layout into a tree of controls. The file form of Create loads the document
 * and resolves includes, then hands its root to the element form, which runs a builder over it.
 * For a window root, settings, fonts and defaults are applied first, because building the controls
 * looks the defaults up. Both forms report failure through error_, which a new call resets.
 */
#include "uikit/layout_builder.h"

#include <cwctype>
#include <map>

#include "uikit/button.h"
#include "uikit/combo.h"
#include "uikit/container.h"
#include "uikit/edit.h"
#include "uikit/label.h"
#include "uikit/list.h"
#include "uikit/progress.h"
#include "uikit/rich_edit.h"
#include "uikit/skin_store.h"
#include "uikit/window_host.h"
#include "uikit/xml_include.h"

namespace uikit {

namespace {

// Gives the constructors one plain function signature, so that the tag table can hold them as
// pointers. The caller receives a newly allocated control.
template <typename T>
Control* Make() {
  return new T();
}

struct KitTag {
  std::wstring_view tag;
  Control* (*create)();
};

// Every tag of the skin format that the kit builds itself.
constexpr KitTag kKitTags[] = {
    {L"Control", &Make<Control>},
    {L"Container", &Make<Container>},
    {L"VerticalLayout", &Make<VerticalLayout>},
    {L"HorizontalLayout", &Make<HorizontalLayout>},
    {L"TabLayout", &Make<TabLayout>},
    {L"Label", &Make<Label>},
    {L"Text", &Make<TextBlock>},
    {L"Button", &Make<Button>},
    {L"Option", &Make<OptionButton>},
    {L"Combo", &Make<ComboBox>},
    {L"Edit", &Make<EditBox>},
    {L"List", &Make<ListView>},
    {L"ListHeader", &Make<ListHeader>},
    {L"ListHeaderItem", &Make<ListHeaderItem>},
    {L"ListLabelElement", &Make<ListLabelElement>},
    {L"ListTextElement", &Make<ListTextElement>},
    {L"Progress", &Make<ProgressBar>},
    {L"RichEdit", &Make<RichEdit>},
};

// Elements of the window element that are settings, not controls.
constexpr std::wstring_view kWindowTag = L"Window";
constexpr std::wstring_view kFontTag = L"Font";
constexpr std::wstring_view kDefaultTag = L"Default";

// Lowercases one wchar_t at a time. It makes the keys of the defaults map, so a default for
// "button" also serves the tag "Button".
std::wstring Folded(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

// Elements of these kinds build nothing, and neither does anything nested in them.
bool IsSetting(const XmlElement& element) {
  return element.tag == kFontTag || element.tag == kDefaultTag || element.tag == kWindowTag;
}

// Holds the state of one build: the callback, the host, either of which may be null, and the
// defaults read from this layout.
class TreeBuilder {
 public:
  TreeBuilder(BuilderCallback* callback, WindowHost* host) : callback_(callback), host_(host) {}

  // Goes over the children first and the window's own attributes second. Defaults are kept even
  // without a host, so the controls still get them; fonts and window attributes are then ignored.
  void ApplyWindow(const XmlElement& window) {
    for (const auto& child : window.children) {
      if (child->tag == kFontTag) {
        AddFont(*child);
      } else if (child->tag == kDefaultTag) {
        const std::wstring tag = child->Attribute(L"name");
        const std::wstring list = child->Attribute(L"value");
        if (tag.empty()) continue;
        // A later default for the same tag replaces the earlier one in this map.
        defaults_[Folded(tag)] = list;
        if (host_ != nullptr) host_->SetDefaultAttributes(tag, list);
      }
    }
    if (host_ == nullptr) return;
    for (const XmlAttribute& a : window.attributes) {
      SIZE size = {0, 0};
      RECT rect = {0, 0, 0, 0};
      DWORD color = 0;
      // The name and the parse must both succeed, so an attribute with an unreadable value matches
      // no branch and leaves the host's setting alone.
      if (a.name == L"size" && ParseSize(a.value, size)) {
        host_->SetInitSize(size);
      } else if (a.name == L"caption" && ParseRect(a.value, rect)) {
        host_->SetCaptionRect(rect);
      } else if (a.name == L"mininfo" && ParseSize(a.value, size)) {
        host_->SetMinInfo(size);
      } else if (a.name == L"maxinfo" && ParseSize(a.value, size)) {
        host_->SetMaxInfo(size);
      } else if (a.name == L"roundcorner" && ParseSize(a.value, size)) {
        host_->SetRoundCorner(size);
      } else if (a.name == L"bkcolor" && ParseColor(a.value, color)) {
        host_->SetBkColor(color);
      }
    }
  }

  // The control of an element with its subtree; null when nobody makes its tag.
  Control* Build(const XmlElement& element) {
    if (IsSetting(element)) return nullptr;
    // The kit's own tags come first, so the callback cannot replace a control the kit makes.
    Control* control = CreateKitControl(element.tag);
    if (control == nullptr && callback_ != nullptr) {
      control = callback_->CreateControl(element.tag.c_str());
    }
    if (control == nullptr) return nullptr;
    // Defaults go in before the element's own attributes, which therefore override them: with a
    // default height of 20 and an element height of 30, the control is given 20 and then 30.
    if (const std::wstring* list = Defaults(element.tag)) control->ApplyAttributeList(*list);
    for (const XmlAttribute& a : element.attributes) control->SetAttribute(a.name, a.value);
    // Children are built only under a container; below any other control they are ignored. A child
    // that yields null is left out, and its siblings are still built.
    if (auto* container = dynamic_cast<Container*>(control)) {
      for (const auto& child : element.children) {
        if (Control* built = Build(*child)) container->Add(built);
      }
    }
    return control;
  }

 private:
  void AddFont(const XmlElement& font) {
    if (host_ == nullptr) return;
    int id = 0;
    int size = 12;
    // The id has no fallback, so a font without a readable one is skipped, whereas the size starts
    // from 12.
    if (!ParseInt(font.Attribute(L"id"), id)) return;
    ParseInt(font.Attribute(L"size"), size);
    host_->AddFont(id, font.Attribute(L"name"), size, ParseBool(font.Attribute(L"bold")),
                   ParseBool(font.Attribute(L"underline")), ParseBool(font.Attribute(L"italic")),
                   ParseBool(font.Attribute(L"default")));
  }

  // The file's own defaults first, then what the window already holds.
  const std::wstring* Defaults(std::wstring_view tag) const {
    // The map is searched with the lowercased tag, while the host gets the tag as written. Null
    // means that neither has defaults for it.
    auto it = defaults_.find(Folded(tag));
    if (it != defaults_.end()) return &it->second;
    return host_ != nullptr ? host_->DefaultAttributes(tag) : nullptr;
  }

  BuilderCallback* callback_;
  WindowHost* host_;
  std::map<std::wstring, std::wstring> defaults_;
};

}  // namespace

// Compares tags exactly, including case: "Button" is found and "button" is not, so the latter goes
// on to the callback.
Control* CreateKitControl(std::wstring_view tag) {
  for (const KitTag& row : kKitTags) {
    if (row.tag == tag) return row.create();
  }
  return nullptr;
}

Control* LayoutBuilder::Create(std::wstring_view file, BuilderCallback* callback, WindowHost* host,
                               Control* parent) {
  error_ = XmlError();
  const XmlLoader loader = [](const std::wstring& source, std::vector<uint8_t>& bytes) {
    return LoadSkinFile(source, bytes);
  };
  XmlDocument document;
  if (LoadXmlWithIncludes(std::wstring(file), loader, document, &error_) != XmlResult::kOk ||
      document.Root() == nullptr) {
    // A document without a root can arrive here with no error set, so the result and source are
    // filled in where they are still blank.
    if (error_.result == XmlResult::kOk) error_.result = XmlResult::kMalformed;
    if (error_.source.empty()) error_.source.assign(file);
    return nullptr;
  }
  Control* built = Create(*document.Root(), callback, host, parent);
  // The element form has just reset error_ and knows no file name, so the source can be set only
  // after it returns.
  if (built == nullptr) error_.source.assign(file);
  return built;
}

Control* LayoutBuilder::Create(const XmlElement& root, BuilderCallback* callback, WindowHost* host,
                               Control* parent) {
  error_ = XmlError();
  TreeBuilder builder(callback, host);
  Control* built = nullptr;
  // The first child of the window that yields a control becomes the tree; later children are not
  // built.
  if (root.tag == kWindowTag) {
    builder.ApplyWindow(root);
    for (const auto& child : root.children) {
      built = builder.Build(*child);
      if (built != nullptr) break;
    }
  } else {
    built = builder.Build(root);
  }
  if (built == nullptr) {
    error_.result = XmlResult::kMalformed;
    error_.line = root.line;
    error_.message = L"the layout holds no control the kit or the program makes";
    return nullptr;
  }
  // The cast gives null for a missing parent or one that is no container, and the tree is then
  // merely returned to the caller.
  if (auto* container = dynamic_cast<Container*>(parent)) container->Add(built);
  return built;
}

}  // namespace uikit
