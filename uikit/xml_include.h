// Skin layouts that pull in other layout files: <Include source="file.xml" /> is replaced by
// the root element of the file it names, read through a caller-given loader (the skin
// archive), itself resolved the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uikit/xml_document.h"

namespace uikit {

// Files included by included files count one level each; the top file is level 0.
constexpr int kXmlMaxIncludeDepth = 8;
// All includes one load resolves, so that a file included many times at every level stays
// cheap to refuse.
constexpr size_t kXmlMaxIncludes = 256;

// Fills bytes with the file of that name; false when there is none.
using XmlLoader = std::function<bool(const std::wstring& source, std::vector<uint8_t>& bytes)>;

// Loads source through loader, parses it and resolves its includes. The depth limit of
// elements holds for the whole resolved tree. Anything an Include element holds besides its
// source is dropped with it. On failure document is empty and error (when given) names the
// file the fault is in (an include fault: the file with the Include element and its line).
XmlResult LoadXmlWithIncludes(const std::wstring& source, const XmlLoader& loader,
                              XmlDocument& document, XmlError* error);

}  // namespace uikit
