/*
 * Turns the bytes of an XML file into a tree of XmlElement in three stages: DecodeInput makes wide
 * text by the byte order mark, NormalizeText unifies line ends and refuses forbidden characters,
 * and Parser walks the result once with a single position. The stages must run in this order,
 * since the parser counts lines by LF alone and relies on valid surrogate pairs. A fault is
 * recorded in the XmlError with its line, and false is handed up through the callers. The document
 * takes the tree only when the whole text has parsed, so a failed parse leaves it empty.
 */
#include "uikit/xml_document.h"

#include <algorithm>
#include <cstring>

#include "uikit/kit_text.h"

namespace uikit {

namespace {

constexpr uint8_t kUtf8Bom[] = {0xEF, 0xBB, 0xBF};
constexpr uint8_t kUtf16LeBom[] = {0xFF, 0xFE};
constexpr uint8_t kUtf16BeBom[] = {0xFE, 0xFF};

struct PredefinedEntity {
  std::wstring_view name;
  wchar_t character;
};
// The five entities XML itself defines. Document type declarations are refused, so a file has no
// way to declare more.
constexpr PredefinedEntity kPredefinedEntities[] = {
    {L"lt", L'<'}, {L"gt", L'>'}, {L"amp", L'&'}, {L"apos", L'\''}, {L"quot", L'"'},
};

constexpr char32_t kMaxCodePoint = 0x10FFFF;

std::wstring Hex(char32_t value, size_t minDigits) {
  constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring digits;
  // Pads with zeros up to minDigits but does not cut longer values: 0xB with 4 gives "000B",
  // 0x1F600 with 4 gives "1F600".
  while (value != 0 || digits.size() < minDigits) {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  }
  return digits;
}

bool IsXmlChar(char32_t c) {
  // Leaves out most control characters, the surrogates, and 0xFFFE and 0xFFFF.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= kMaxCodePoint);
}

// After line-end normalisation CR no longer occurs.
bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

// ASCII by the XML rules; every non-ASCII character is taken as a name character.
bool IsNameStart(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' || c == L':' ||
         c >= 0x80;
}
bool IsNameChar(wchar_t c) {
  return IsNameStart(c) || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.';
}

bool IsName(std::wstring_view text) {
  // The test for empty text has to come first, because text[0] and begin() + 1 need a character.
  return !text.empty() && IsNameStart(text[0]) &&
         std::all_of(text.begin() + 1, text.end(), IsNameChar);
}

void SetError(XmlError& error, XmlResult result, int line, std::wstring message) {
  error.result = result;
  error.line = line;
  error.message = std::move(message);
}

// Line of position end in text that still has its CR LF and lone CR line ends.
template <typename Unit>
int RawLineAt(const Unit* text, size_t size, size_t end) {
  int line = 1;
  for (size_t i = 0; i < end && i < size; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == size || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

bool DecodeUtf16(const uint8_t* bytes, size_t size, bool bigEndian, std::wstring& text,
                 XmlError& error) {
  text.resize(size / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t first = bytes[2 * i];
    const uint8_t second = bytes[2 * i + 1];
    // The bytes 3C 00 give 0x003C in little-endian order and 0x3C00 in big-endian order.
    text[i] = static_cast<wchar_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = static_cast<char16_t>(text[i]);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    const bool pairs = high && i + 1 < text.size() &&
                       static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
                       static_cast<char16_t>(text[i + 1]) <= 0xDFFF;
    // A valid pair is stepped over as a whole below, so a low surrogate met here has no high one
    // before it.
    if ((high && !pairs) || low) {
      SetError(error, XmlResult::kBadEncoding, RawLineAt(text.data(), text.size(), i),
               L"unpaired UTF-16 surrogate " + Hex(unit, 4));
      return false;
    }
    if (pairs) ++i;
  }
  // Checked after the surrogates, so that a fault earlier in the text is the one reported. The odd
  // byte itself is in no unit of text.
  if (size % 2 != 0) {
    SetError(error, XmlResult::kBadEncoding, RawLineAt(text.data(), text.size(), text.size()),
             L"UTF-16 text ends in half a character");
    return false;
  }
  return true;
}

// CR LF and lone CR become LF, as XML asks; characters XML does not allow are refused.
bool NormalizeText(std::wstring& text, XmlError& error) {
  // Rewrites the text in place. write does not get ahead of read, so no unread character is
  // overwritten: "a\r\nb" becomes "a\nb" and the length drops from 4 to 3. On failure the text is
  // left half rewritten and must not be used.
  size_t write = 0;
  int line = 1;
  for (size_t read = 0; read < text.size(); ++read) {
    wchar_t c = text[read];
    if (c == L'\r') {
      c = L'\n';
      if (read + 1 < text.size() && text[read + 1] == L'\n') ++read;
    } else if (static_cast<char16_t>(c) < 0xD800 || static_cast<char16_t>(c) > 0xDFFF) {
      // Surrogates come here only in valid pairs.
      if (!IsXmlChar(static_cast<char16_t>(c))) {
        SetError(error, XmlResult::kMalformed, line,
                 L"character U+" + Hex(static_cast<char16_t>(c), 4) + L" is not allowed in XML");
        return false;
      }
    }
    if (c == L'\n') ++line;
    text[write++] = c;
  }
  text.resize(write);
  return true;
}

bool DecodeInput(const uint8_t* bytes, size_t size, std::wstring& text, XmlError& error) {
  bool decoded;
  // Each test compares the size first, since the input may be shorter than the mark, or empty.
  if (size >= sizeof kUtf16LeBom && std::memcmp(bytes, kUtf16LeBom, sizeof kUtf16LeBom) == 0) {
    decoded = DecodeUtf16(bytes + 2, size - 2, false, text, error);
  } else if (size >= sizeof kUtf16BeBom &&
             std::memcmp(bytes, kUtf16BeBom, sizeof kUtf16BeBom) == 0) {
    decoded = DecodeUtf16(bytes + 2, size - 2, true, text, error);
  } else {
    // Without a UTF-16 mark the input is taken as UTF-8. An encoding named in the XML declaration
    // has no effect, as the parser skips the declaration like any processing instruction.
    const size_t skip =
        size >= sizeof kUtf8Bom && std::memcmp(bytes, kUtf8Bom, sizeof kUtf8Bom) == 0 ? 3 : 0;
    size_t bad = 0;
    decoded = Utf8ToWide(bytes + skip, size - skip, text, &bad);
    if (!decoded) {
      // bad counts from behind the mark, so skip is added to find the byte in the input, and the
      // line is counted over the same shifted range.
      SetError(error, XmlResult::kBadEncoding, RawLineAt(bytes + skip, size - skip, bad),
               L"invalid UTF-8 sequence starting with byte " + Hex(bytes[skip + bad], 2));
    }
  }
  return decoded && NormalizeText(text, error);
}

// Parses normalised wide text. Every step returns false after recording the first fault;
// nesting is kept on an explicit stack, so deep input cannot exhaust the call stack.
class Parser {
 public:
  // Keeps references to the text and the error, so both must outlive the parser.
  Parser(const std::wstring& text, int enclosingDepth, XmlError& error)
      : text_(text), enclosingDepth_(enclosingDepth), error_(error) {}

  bool Run(std::unique_ptr<XmlElement>& root) {
    if (!SkipMisc()) return false;
    if (AtEnd()) return Fail(pos_, L"the document has no root element");
    // The particular cases come before the general ones: "<!DOCTYPE" and "</" also start with '<'
    // and would otherwise end in a less helpful message about an element name.
    if (LookingAt(L"<!DOCTYPE")) return Fail(pos_, L"document type declarations are not supported");
    if (LookingAt(L"</")) return Fail(pos_, L"end tag before the root element");
    if (text_[pos_] != L'<') return Fail(pos_, L"text outside the root element");
    if (!ParseTree(root) || !SkipMisc()) return false;
    if (AtEnd()) return true;
    // Only sharpens the message: "<a/><b/>" is told about a second root, "<a/>text" about content
    // after it.
    if (pos_ + 1 < text_.size() && text_[pos_] == L'<' && IsNameStart(text_[pos_ + 1])) {
      return Fail(pos_, L"a second root element after <" + root->tag + L">");
    }
    return Fail(pos_, L"content after the root element");
  }

 private:
  bool Fail(XmlResult result, size_t pos, std::wstring message) {
    SetError(error_, result, LineAt(pos), std::move(message));
    return false;
  }
  bool Fail(size_t pos, std::wstring message) {
    return Fail(XmlResult::kMalformed, pos, std::move(message));
  }

  int LineAt(size_t pos) {
    if (pos < linePos_) {
      linePos_ = 0;
      line_ = 1;
    }
    for (; linePos_ < pos && linePos_ < text_.size(); ++linePos_) {
      if (text_[linePos_] == L'\n') ++line_;
    }
    return line_;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  bool LookingAt(std::wstring_view what) const {
    // At the end of the text the view is empty and nothing matches, so callers need no AtEnd test
    // first. pos_ may equal the size but must not pass it, because substr would throw.
    return std::wstring_view(text_).substr(pos_).starts_with(what);
  }

  bool SkipSpace() {
    const size_t start = pos_;
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
    return pos_ != start;
  }

  bool ReadName(std::wstring& name) {
    if (AtEnd() || !IsNameStart(text_[pos_])) return false;
    const size_t start = pos_;
    while (!AtEnd() && IsNameChar(text_[pos_])) ++pos_;
    name.assign(text_, start, pos_ - start);
    return true;
  }

  // Moves past the terminator of the construct that starts here; what lies between goes to
  // content when given.
  bool SkipPast(size_t openLength, std::wstring_view terminator, const wchar_t* what,
                std::wstring* content) {
    const size_t start = pos_;
    // The search starts behind the opening, so "<!-->" does not close itself with its own dashes.
    // An unclosed construct is reported where it starts, not at the end of the file.
    const size_t end = text_.find(terminator, pos_ + openLength);
    if (end == std::wstring::npos) return Fail(start, std::wstring(what) + L" is not closed");
    if (content) content->append(text_, pos_ + openLength, end - pos_ - openLength);
    pos_ = end + terminator.size();
    return true;
  }
  bool SkipComment() { return SkipPast(4, L"-->", L"comment", nullptr); }
  bool SkipInstruction() { return SkipPast(2, L"?>", L"processing instruction", nullptr); }
  // The content is appended as it stands: '&' and '<' in it have no meaning. 9 is the length of
  // "<![CDATA[".
  bool ReadCData(std::wstring& text) { return SkipPast(9, L"]]>", L"CDATA section", &text); }

  // Whitespace, comments and processing instructions (the XML declaration among them) that
  // may stand before and after the root element.
  bool SkipMisc() {
    for (;;) {
      SkipSpace();
      if (LookingAt(L"<?")) {
        if (!SkipInstruction()) return false;
      } else if (LookingAt(L"<!--")) {
        if (!SkipComment()) return false;
      } else {
        // Also the way out at the end of the text; Run decides whether an end here is good.
        return true;
      }
    }
  }

  bool CountNode(size_t pos) {
    // Elements and attributes share one count, and exactly kXmlMaxNodes are accepted. It is
    // checked before the node joins the tree, which bounds the memory a small but dense file can
    // take.
    if (++nodes_ <= kXmlMaxNodes) return true;
    return Fail(XmlResult::kTooLarge, pos,
                L"more than " + DecimalText(kXmlMaxNodes) + L" elements and attributes");
  }

  bool ParseReference(std::wstring& out) {
    const size_t start = pos_;
    // The next semicolon may be far away and belong to other text. In "a & b; c" the body is " b",
    // which is no name, so the '&' is reported; with no semicolon at all the body is empty and
    // ends the same way.
    const size_t semicolon = text_.find(L';', pos_);
    const std::wstring_view body =
        semicolon == std::wstring::npos
            ? std::wstring_view()
            : std::wstring_view(text_).substr(start + 1, semicolon - start - 1);
    if (!body.empty() && body[0] == L'#') {
      // Only a small x marks hexadecimal. In "&#X41;" the X is read as a decimal digit and makes
      // the reference malformed.
      const bool hex = body.size() > 1 && body[1] == L'x';
      const std::wstring_view digits = body.substr(hex ? 2 : 1);
      char32_t value = 0;
      bool good = !digits.empty();
      for (size_t i = 0; good && i < digits.size(); ++i) {
        const wchar_t d = digits[i];
        int digit = -1;
        if (d >= L'0' && d <= L'9') digit = d - L'0';
        if (hex && d >= L'a' && d <= L'f') digit = d - L'a' + 10;
        if (hex && d >= L'A' && d <= L'F') digit = d - L'A' + 10;
        good = digit >= 0;
        // "&#x41;" runs 4, then 4 * 16 + 1 = 65, which is 'A'. A bad digit adds -1 and spoils the
        // sum, but good is then false and is tested before value is used.
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
        if (value > kMaxCodePoint) break;  // stays too large; keeps the sum from wrapping
      }
      if (!good) return Fail(start, L"malformed character reference");
      // Refuses "&#0;" and "&#xD800;" as well as values that are too large. "&#13;" passes, and is
      // how a CR can still get into a value or text.
      if (!IsXmlChar(value)) {
        return Fail(start, L"character reference &" + std::wstring(body) +
                               L"; is not a character XML allows");
      }
      AppendUtf16(value, out);
    } else if (IsName(body)) {
      const auto entity =
          std::find_if(std::begin(kPredefinedEntities), std::end(kPredefinedEntities),
                       [&](const PredefinedEntity& e) { return e.name == body; });
      if (entity == std::end(kPredefinedEntities)) {
        return Fail(start, L"unknown entity &" + std::wstring(body) + L";");
      }
      // Goes straight to the output and is not read again, so "&amp;lt;" gives the text "&lt;" and
      // not '<'.
      out.push_back(entity->character);
    } else {
      return Fail(start, L"'&' that starts no reference (write &amp;)");
    }
    // Moved only on success; all the faults above point at the '&'.
    pos_ = semicolon + 1;
    return true;
  }

  bool ParseAttributeValue(const XmlElement& element, XmlAttribute& attribute) {
    if (AtEnd() || (text_[pos_] != L'"' && text_[pos_] != L'\'')) {
      return Fail(pos_, L"value of attribute " + attribute.name + L" in <" + element.tag +
                            L"> is not quoted");
    }
    const wchar_t quote = text_[pos_];
    const size_t start = pos_++;
    for (;;) {
      if (AtEnd()) {
        return Fail(start, L"value of attribute " + attribute.name + L" in <" + element.tag +
                               L"> is not closed");
      }
      const wchar_t c = text_[pos_];
      // Only the quote that opened the value ends it, so the other kind may stand inside.
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == L'<') {
        return Fail(pos_, L"'<' in the value of attribute " + attribute.name + L" in <" +
                              element.tag + L"> (write &lt;)");
      }
      if (c == L'&') {
        if (!ParseReference(attribute.value)) return false;
        continue;
      }
      // Literal tabs and line ends read as spaces; written as references they stay.
      attribute.value.push_back(c == L'\t' || c == L'\n' ? L' ' : c);
      ++pos_;
    }
  }

  // At '<' and a name start. depth is the new element's depth in this document.
  bool ParseStartTag(size_t depth, std::unique_ptr<XmlElement>& out, bool& empty) {
    const size_t start = pos_++;
    auto element = std::make_unique<XmlElement>();
    element->line = LineAt(start);
    if (!ReadName(element->tag)) return Fail(pos_, L"element name expected after '<'");
    // The limit applies to the sum: with an enclosingDepth of 3 this document's root is at depth
    // 4. depth counts from 1.
    const size_t treeDepth = static_cast<size_t>(enclosingDepth_) + depth;
    if (treeDepth > static_cast<size_t>(kXmlMaxDepth)) {
      return Fail(XmlResult::kTooDeep, start,
                  L"element <" + element->tag + L"> is nested " + DecimalText(treeDepth) +
                      L" levels deep, more than " + DecimalText(static_cast<size_t>(kXmlMaxDepth)));
    }
    if (!CountNode(start)) return false;
    for (;;) {
      // Remembered but not judged yet: "<a>" and "<a/>" need no space, while an attribute does. In
      // <a b="1"c="2"> the fault is found at c, after its name has been read for the message.
      const bool spaced = SkipSpace();
      if (AtEnd()) return Fail(start, L"start tag <" + element->tag + L"> is not closed");
      if (LookingAt(L"/>")) {
        pos_ += 2;
        empty = true;
        break;
      }
      if (text_[pos_] == L'>') {
        ++pos_;
        empty = false;
        break;
      }
      const size_t attributeStart = pos_;
      XmlAttribute attribute;
      if (!ReadName(attribute.name)) {
        return Fail(pos_, L"unexpected character in start tag <" + element->tag + L">");
      }
      if (!spaced) {
        return Fail(attributeStart, L"attribute " + attribute.name + L" in <" + element->tag +
                                        L"> is not separated by space");
      }
      if (!CountNode(attributeStart)) return false;
      SkipSpace();
      if (AtEnd() || text_[pos_] != L'=') {
        return Fail(pos_, L"'=' expected after attribute " + attribute.name + L" in <" +
                              element->tag + L">");
      }
      ++pos_;
      SkipSpace();
      if (!ParseAttributeValue(*element, attribute)) return false;
      element->attributes.push_back(std::move(attribute));
    }
    if (element->attributes.size() > 1) {
      // Sorting puts equal names side by side, so a tag with very many attributes does not need
      // each compared with each. Only the views are sorted; the attributes keep the order of the
      // file, and must not be moved while the views point into them.
      std::vector<std::wstring_view> names;
      for (const XmlAttribute& a : element->attributes) names.push_back(a.name);
      std::sort(names.begin(), names.end());
      const auto twice = std::adjacent_find(names.begin(), names.end());
      if (twice != names.end()) {
        return Fail(start, L"attribute " + std::wstring(*twice) + L" appears twice in <" +
                               element->tag + L">");
      }
    }
    // Handed over only when complete, so a faulty tag leaves nothing in the tree.
    out = std::move(element);
    return true;
  }

  bool ParseEndTag(const XmlElement& open) {
    const size_t start = pos_;
    pos_ += 2;
    std::wstring name;
    if (!ReadName(name)) return Fail(pos_, L"element name expected after '</'");
    SkipSpace();
    if (AtEnd() || text_[pos_] != L'>') {
      return Fail(pos_, L"'>' expected to close end tag </" + name + L">");
    }
    ++pos_;
    // Compared after the '>' so that a broken end tag is reported as broken. For "<a><b></a>" the
    // message names b, the innermost open element, and the line it was opened on.
    if (name != open.tag) {
      return Fail(start, L"end tag </" + name + L"> does not match <" + open.tag +
                             L"> opened on line " + DecimalText(static_cast<size_t>(open.line)));
    }
    return true;
  }

  bool ParseTree(std::unique_ptr<XmlElement>& root) {
    bool empty = false;
    if (!ParseStartTag(1, root, empty)) return false;
    if (empty) return true;
    // The elements from the root down to the current one. The pointers do not own; each element
    // belongs to its parent's children, and stays at its address when that vector grows.
    std::vector<XmlElement*> open{root.get()};
    while (!open.empty()) {
      XmlElement& current = *open.back();
      // Several elements may be open here; the innermost one is named.
      if (AtEnd()) {
        return Fail(pos_, L"element <" + current.tag + L"> opened on line " +
                              DecimalText(static_cast<size_t>(current.line)) + L" is not closed");
      }
      const wchar_t c = text_[pos_];
      if (c == L'&') {
        if (!ParseReference(current.text)) return false;
      } else if (c != L'<') {
        size_t stop = text_.find_first_of(L"<&", pos_);
        if (stop == std::wstring::npos) stop = text_.size();
        // All text directly inside an element is joined into one string: "a<b/>c" gives "ac", and
        // where the child stood is not kept. Spaces and line ends stay.
        current.text.append(text_, pos_, stop - pos_);
        pos_ = stop;
      } else if (LookingAt(L"</")) {
        if (!ParseEndTag(current)) return false;
        open.pop_back();
      } else if (LookingAt(L"<!--")) {
        if (!SkipComment()) return false;
      } else if (LookingAt(L"<![CDATA[")) {
        if (!ReadCData(current.text)) return false;
      } else if (LookingAt(L"<?")) {
        if (!SkipInstruction()) return false;
      } else if (LookingAt(L"<!")) {
        return Fail(pos_, L"unexpected markup '<!' inside <" + current.tag + L">");
      } else {
        std::unique_ptr<XmlElement> child;
        // With only the root open the child is at depth 2.
        if (!ParseStartTag(open.size() + 1, child, empty)) return false;
        // Taken before the move, which leaves child null.
        XmlElement* added = child.get();
        current.children.push_back(std::move(child));
        // An element written as "<x/>" has no end tag to wait for, so it does not go on the stack.
        if (!empty) open.push_back(added);
      }
    }
    return true;
  }

  const std::wstring& text_;
  const int enclosingDepth_;
  XmlError& error_;
  size_t pos_ = 0;
  size_t nodes_ = 0;
  size_t linePos_ = 0;  // LineAt's cache: the line of this position
  int line_ = 1;
};

}  // namespace

// Null means that the attribute is missing; one written as "" gives a pointer to an empty string.
const std::wstring* XmlElement::FindAttribute(std::wstring_view name) const {
  for (const XmlAttribute& attribute : attributes) {
    if (attribute.name == name) return &attribute.value;
  }
  return nullptr;
}

const wchar_t* XmlElement::Attribute(std::wstring_view name, const wchar_t* defaultValue) const {
  const std::wstring* value = FindAttribute(name);
  // The default stands in only for a missing attribute, not for an empty one. The pointer belongs
  // to the element.
  return value ? value->c_str() : defaultValue;
}

// Looks at direct children only, with case counting, and gives the first in file order.
const XmlElement* XmlElement::FirstChild(std::wstring_view tag) const {
  for (const auto& child : children) {
    if (child->tag == tag) return child.get();
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::ChildrenByTag(std::wstring_view tag) const {
  std::vector<const XmlElement*> found;
  for (const auto& child : children) {
    if (child->tag == tag) found.push_back(child.get());
  }
  return found;
}

XmlResult XmlDocument::Parse(const uint8_t* bytes, size_t size, XmlError* error,
                             int enclosingDepth) {
  // The old tree goes first, whatever comes of this call, so element pointers taken from it end
  // here.
  root_.reset();
  XmlError unused;
  XmlError& report = error ? *error : unused;
  report = XmlError{};
  // Null goes the same way as an empty file.
  if (bytes == nullptr) size = 0;
  if (size > kXmlMaxInputBytes) {
    SetError(report, XmlResult::kTooLarge, 0,
             L"the file has more than " + DecimalText(kXmlMaxInputBytes) + L" bytes");
    return report.result;
  }
  std::wstring text;
  if (!DecodeInput(bytes, size, text, report)) return report.result;
  // A negative depth would turn into a huge number when the parser converts it to size_t, and the
  // root would then be refused as too deep.
  Parser parser(text, std::max(enclosingDepth, 0), report);
  std::unique_ptr<XmlElement> root;
  if (parser.Run(root)) root_ = std::move(root);
  return report.result;
}

}  // namespace uikit
