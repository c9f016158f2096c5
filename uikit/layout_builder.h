// Builds a control tree from a skin layout file (see the skin format: a Window root with its
// settings, fonts and defaults, or a control root). Tags the kit does not know go to the
// callback; the rest of the tree is built even when one of them is refused.
#pragma once

#include <string>
#include <string_view>

#include "uikit/kit_types.h"
#include "uikit/xml_document.h"

namespace uikit {

class Control;
class WindowHost;

class LayoutBuilder {
 public:
  // Reads file through the skin store, resolves its includes and builds. With a host, the
  // Window element's settings, fonts and defaults go to it. With a parent (a container), the
  // built root is added to it. Null when the file is missing, empty or not a layout.
  Control* Create(std::wstring_view file, BuilderCallback* callback = nullptr,
                  WindowHost* host = nullptr, Control* parent = nullptr);
  // The same from a parsed element (tests).
  Control* Create(const XmlElement& root, BuilderCallback* callback = nullptr,
                  WindowHost* host = nullptr, Control* parent = nullptr);

  const XmlError& LastError() const { return error_; }

 private:
  XmlError error_;
};

// A new control for a tag of the kit ("Button", "Combo", …); null for another tag.
Control* CreateKitControl(std::wstring_view tag);

}  // namespace uikit
