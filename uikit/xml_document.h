// A small DOM for the skin layouts. Input is UTF-8 (with or without BOM) or UTF-16 LE/BE with
// BOM and becomes wide text. Comments, processing instructions, the XML declaration and
// whitespace outside the root are skipped; document type declarations are refused. Any fault
// is a refusal, with the line it was found on where it has one, never a partial tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace uikit {

constexpr size_t kXmlMaxInputBytes = 4 * 1024 * 1024;
constexpr int kXmlMaxDepth = 64;  // the root is at depth 1
// Elements and attributes together; with the byte limit it bounds the memory a tree takes.
constexpr size_t kXmlMaxNodes = 100000;

enum class XmlResult : uint8_t {
  kOk,
  kTooLarge,      // more than kXmlMaxInputBytes or kXmlMaxNodes
  kBadEncoding,   // bytes that are not valid UTF-8 / UTF-16
  kMalformed,     // not well-formed, or a construct the kit does not take
  kTooDeep,       // elements nested deeper than kXmlMaxDepth
  kLoadFailed,    // the loader has no file of that name (includes)
  kIncludeLimit,  // includes nested too deep or too many of them (includes)
};

struct XmlError {
  XmlResult result = XmlResult::kOk;
  int line = 0;          // 1-based; 0 when the fault has no place in a text
  std::wstring source;   // the file the fault is in, when the caller named it
  std::wstring message;  // English, for the log
};

struct XmlAttribute {
  std::wstring name;
  std::wstring value;
};

struct XmlElement {
  std::wstring tag;
  std::vector<XmlAttribute> attributes;  // in document order
  std::vector<std::unique_ptr<XmlElement>> children;
  // All character data directly inside this element (CDATA included), in document order and
  // with the whitespace as written; line ends are LF.
  std::wstring text;
  int line = 0;  // of the start tag

  // Names compare exactly, as XML does.
  const std::wstring* FindAttribute(std::wstring_view name) const;
  const wchar_t* Attribute(std::wstring_view name, const wchar_t* defaultValue = L"") const;
  const XmlElement* FirstChild(std::wstring_view tag) const;
  std::vector<const XmlElement*> ChildrenByTag(std::wstring_view tag) const;
};

class XmlDocument {
 public:
  // Replaces the content with the document in bytes; on failure the document is empty and
  // error (when given) says why. enclosingDepth counts the elements the root will be placed
  // in (an included file), so that the depth limit holds for the tree it becomes part of.
  XmlResult Parse(const uint8_t* bytes, size_t size, XmlError* error, int enclosingDepth = 0);

  const XmlElement* Root() const { return root_.get(); }
  XmlElement* Root() { return root_.get(); }
  std::unique_ptr<XmlElement> TakeRoot() { return std::move(root_); }
  void SetRoot(std::unique_ptr<XmlElement> root) { root_ = std::move(root); }

 private:
  std::unique_ptr<XmlElement> root_;
};

}  // namespace uikit
