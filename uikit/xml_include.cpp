/*
 * Builds one element tree out of a layout and the layouts it names in Include elements. Load reads
 * and parses a single file, and Resolve walks the result, swapping an Include for the root Load
 * returns and then walking that root in turn. Both report through one shared error record, and one
 * count of includes runs across the whole walk. The caller's document receives the tree only after
 * all of it has resolved.
 */
#include "uikit/xml_include.h"

#include <memory>
#include <string_view>
#include <utility>

#include "uikit/kit_text.h"

namespace uikit {

namespace {

constexpr std::wstring_view kIncludeTag = L"Include";
constexpr std::wstring_view kSourceAttribute = L"source";

class IncludeResolver {
 public:
  IncludeResolver(const XmlLoader& loader, XmlError& error) : loader_(loader), error_(error) {}

  // Parses one file whose root will sit at elementDepth (1 for the top file).
  bool Load(const std::wstring& source, int elementDepth, std::unique_ptr<XmlElement>& root) {
    std::vector<uint8_t> bytes;
    if (!loader_(source, bytes)) {
      return Fail(XmlResult::kLoadFailed, source, 0, L"there is no file " + source);
    }
    XmlDocument document;
    // The parser wants the number of elements around the root: an Include at depth 5 gives way to
    // a root at depth 5, so 4 is passed.
    if (document.Parse(bytes.data(), bytes.size(), &error_, elementDepth - 1) != XmlResult::kOk) {
      error_.source = source;
      return false;
    }
    root = document.TakeRoot();
    return true;
  }

  // Resolves the element in slot and everything under it; slot may be replaced.
  bool Resolve(std::unique_ptr<XmlElement>& slot, int elementDepth, int includeDepth,
               const std::wstring& source) {
    if (slot->tag == kIncludeTag) {
      const int line = slot->line;
      const std::wstring* named = slot->FindAttribute(kSourceAttribute);
      if (named == nullptr || named->empty()) {
        return Fail(XmlResult::kMalformed, source, line, L"<Include> without a source");
      }
      const std::wstring included = *named;  // slot, and named with it, is replaced below
      // Includes written in the top file arrive here with 0, so levels 0 to 7 pass and 8 is
      // refused. This also ends a file that includes itself.
      if (includeDepth >= kXmlMaxIncludeDepth) {
        return Fail(XmlResult::kIncludeLimit, source, line,
                    L"includes nested deeper than " +
                        DecimalText(static_cast<size_t>(kXmlMaxIncludeDepth)) + L" at " + included);
      }
      if (++includes_ > kXmlMaxIncludes) {
        return Fail(XmlResult::kIncludeLimit, source, line,
                    L"more than " + DecimalText(kXmlMaxIncludes) + L" includes at " + included);
      }
      std::unique_ptr<XmlElement> root;
      if (!Load(included, elementDepth, root)) {
        // A missing file is the including file's fault, at its Include.
        if (error_.result == XmlResult::kLoadFailed) {
          error_.source = source;
          error_.line = line;
        }
        return false;
      }
      slot = std::move(root);
      // The same slot is resolved again at the same element depth, because the new root may itself
      // be an Include. From here on faults are reported against the included file.
      return Resolve(slot, elementDepth, includeDepth + 1, included);
    }
    // Resolve replaces what a slot points to and leaves the vector's length alone, so the loop's
    // references stay valid.
    for (std::unique_ptr<XmlElement>& child : slot->children) {
      if (!Resolve(child, elementDepth + 1, includeDepth, source)) return false;
    }
    return true;
  }

 private:
  bool Fail(XmlResult result, const std::wstring& source, int line, std::wstring message) {
    error_.result = result;
    error_.line = line;
    error_.source = source;
    error_.message = std::move(message);
    return false;
  }

  const XmlLoader& loader_;
  XmlError& error_;
  size_t includes_ = 0;
};

}  // namespace

XmlResult LoadXmlWithIncludes(const std::wstring& source, const XmlLoader& loader,
                              XmlDocument& document, XmlError* error) {
  document.SetRoot(nullptr);
  XmlError unused;
  XmlError& report = error ? *error : unused;
  report = XmlError{};
  IncludeResolver resolver(loader, report);
  std::unique_ptr<XmlElement> root;
  if (!resolver.Load(source, 1, root) || !resolver.Resolve(root, 1, 0, source)) {
    return report.result;
  }
  document.SetRoot(std::move(root));
  return XmlResult::kOk;
}

}  // namespace uikit
