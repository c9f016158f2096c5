/*
 * Implements the text block, which splits its markup into shown text and link runs, breaks that
 * text into positioned fragments and draws them. SetText parses and discards the old layout;
 * LayOut then fills the fragment list that both painting and hit testing read. Painting lays out
 * afresh, while a mouse query does so when no layout exists for the current rectangle. A press
 * remembers its link, and the release decides whether a notification goes out.
 */
#include "uikit/label.h"

#include <algorithm>

#include "uikit/window_host.h"

namespace uikit {

namespace {

// The closing brace is left out because a target may come before it.
constexpr std::wstring_view kLinkOpen = L"{a";
constexpr std::wstring_view kLinkClose = L"{/a}";
// Links are drawn underlined in this colour, whatever the text colour is.
constexpr DWORD kLinkColor = 0xFF1E6FD9;

// Strips spaces but not tabs or line feeds. The result still points into the caller's characters.
std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && text.front() == L' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == L' ') text.remove_suffix(1);
  return text;
}

}  // namespace

const wchar_t* Label::ClassName() const { return L"LabelUI"; }

const wchar_t* TextBlock::ClassName() const { return L"TextUI"; }

// Splits the markup in one pass. "{a x}Go{/a} now" becomes the shown text "Go now" and a run with
// target "x", first 0 and length 2. The layout and any pending press refer to the old text and
// links, so they are dropped here.
void TextBlock::SetText(std::wstring_view text) {
  Label::SetText(text);
  shown_.clear();
  links_.clear();
  fragments_.clear();
  laidOut_ = false;
  pressedLink_ = -1;
  size_t i = 0;
  while (i < text.size()) {
    // The character after "{a" must be a space or a brace, so "{about}" stays ordinary text.
    const bool opens = text.substr(i, kLinkOpen.size()) == kLinkOpen &&
                       i + kLinkOpen.size() < text.size() &&
                       (text[i + kLinkOpen.size()] == L' ' || text[i + kLinkOpen.size()] == L'}');
    const size_t close = opens ? text.find(L'}', i) : std::wstring_view::npos;
    // An opening without its brace is copied as plain characters, one at a time.
    if (close == std::wstring_view::npos) {
      shown_.push_back(text[i++]);
      continue;
    }
    LinkRun run;
    run.target.assign(Trim(text.substr(i + kLinkOpen.size(), close - i - kLinkOpen.size())));
    // Without a closing mark the link runs to the end of the text. Markup inside a link is not
    // parsed again but shown as written.
    const size_t end = text.find(kLinkClose, close + 1);
    const std::wstring_view part = text.substr(
        close + 1, end == std::wstring_view::npos ? std::wstring_view::npos : end - close - 1);
    run.first = shown_.size();
    run.length = part.size();
    shown_.append(part);
    links_.push_back(std::move(run));
    i = end == std::wstring_view::npos ? text.size() : end + kLinkClose.size();
  }
}

std::wstring TextBlock::LinkTarget(int index) const {
  if (index < 0 || index >= LinkCount()) return std::wstring();
  return links_[static_cast<size_t>(index)].target;
}

void TextBlock::LayOut(HDC dc) {
  fragments_.clear();
  for (LinkRun& run : links_) run.area = {0, 0, 0, 0};
  // Recorded before the early return, so that a box without room also counts as laid out and
  // LinkAt does not repeat the work.
  laidOutIn_ = rect_;
  laidOut_ = true;
  const RECT box = {rect_.left + textPadding_.left, rect_.top + textPadding_.top,
                    rect_.right - textPadding_.right, rect_.bottom - textPadding_.bottom};
  if (shown_.empty() || box.right <= box.left) return;

  HGDIOBJ oldFont = SelectObject(dc, ControlFont());
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  const int lineHeight = std::max<int>(1, metrics.tmHeight);

  // Fragments end at link borders and after each space, so that lines break between words.
  std::vector<Fragment> fragments;
  // Gives the index of the link that covers a position, or -1. A link with no shown text has
  // length 0 and so matches nothing.
  auto linkOf = [this](size_t at) {
    for (size_t k = 0; k < links_.size(); ++k) {
      if (at >= links_[k].first && at < links_[k].first + links_[k].length) {
        return static_cast<int>(k);
      }
    }
    return -1;
  };
  // "Go to " followed by a link showing "the shop" gives "Go ", "to ", "the " and "shop", the last
  // two carrying the link's index.
  for (size_t at = 0; at < shown_.size();) {
    const int link = linkOf(at);
    size_t end = at;
    while (end < shown_.size() && linkOf(end) == link && shown_[end] != L'\n') {
      ++end;
      if (shown_[end - 1] == L' ') break;
    }
    if (end == at) ++end;  // a line feed stands alone
    fragments.push_back({at, end - at, link, {0, 0, 0, 0}});
    at = end;
  }

  const bool wrap = (textAlign_ & DT_SINGLELINE) == 0;
  const int width = box.right - box.left;
  std::vector<std::vector<size_t>> lines(1);
  std::vector<int> lineWidths(1, 0);
  std::vector<int> fragmentWidths(fragments.size(), 0);
  for (size_t p = 0; p < fragments.size(); ++p) {
    const Fragment& fragment = fragments[p];
    // A line feed starts a new line when wrapping and is dropped in single-line mode. Either way
    // it joins no line and gets no box.
    if (shown_[fragment.first] == L'\n') {
      if (wrap) {
        lines.emplace_back();
        lineWidths.push_back(0);
      }
      continue;
    }
    SIZE extent = {0, 0};
    GetTextExtentPoint32W(dc, shown_.data() + fragment.first, static_cast<int>(fragment.length),
                          &extent);
    fragmentWidths[p] = extent.cx;
    // With width 100 and 80 used, a fragment of 30 moves to a new line. The test for an empty line
    // lets a fragment wider than the box stay where it is, without a blank line before it.
    if (wrap && !lines.back().empty() && lineWidths.back() + extent.cx > width) {
      lines.emplace_back();
      lineWidths.push_back(0);
    }
    lines.back().push_back(p);
    lineWidths.back() += extent.cx;
  }
  SelectObject(dc, oldFont);

  const int blockHeight = lineHeight * static_cast<int>(lines.size());
  int y = box.top;
  // Two lines of 16 in a box 40 high start 4 below its top. Bottom alignment assigns y outright,
  // so it wins when both flags are set; right alignment wins over centring in the same way.
  if ((textAlign_ & DT_VCENTER) != 0) y += (box.bottom - box.top - blockHeight) / 2;
  if ((textAlign_ & DT_BOTTOM) != 0) y = box.bottom - blockHeight;
  for (size_t l = 0; l < lines.size(); ++l, y += lineHeight) {
    int x = box.left;
    if ((textAlign_ & DT_CENTER) != 0) x += (width - lineWidths[l]) / 2;
    if ((textAlign_ & DT_RIGHT) != 0) x = box.right - lineWidths[l];
    for (size_t p : lines[l]) {
      Fragment fragment = fragments[p];
      fragment.box = {x, y, x + fragmentWidths[p], y + lineHeight};
      x += fragmentWidths[p];
      if (fragment.link >= 0) {
        RECT& area = links_[static_cast<size_t>(fragment.link)].area;
        // The first fragment sets the area and later ones widen it.
        if (area.right <= area.left) {
          area = fragment.box;
        } else {
          UnionRect(&area, &area, &fragment.box);
        }
      }
      fragments_.push_back(fragment);
    }
  }
}

// Tests fragment boxes and not the link's area, because the union for a link broken over two lines
// also covers text outside the link.
int TextBlock::LinkAt(POINT point) {
  if (links_.empty()) return -1;
  if (!laidOut_ || !EqualRect(&laidOutIn_, &rect_)) {
    // A memory DC is enough to measure the text when the mouse arrives before a paint for this
    // rectangle.
    HDC dc = CreateCompatibleDC(nullptr);
    LayOut(dc);
    DeleteDC(dc);
  }
  for (const Fragment& fragment : fragments_) {
    if (fragment.link >= 0 && PtInRect(&fragment.box, point)) return fragment.link;
  }
  return -1;
}

void TextBlock::PaintText(HDC dc) {
  LayOut(dc);
  if (fragments_.empty()) return;
  HFONT font = ControlFont();
  LOGFONTW description = {};
  GetObjectW(font, sizeof(description), &description);
  // Links use an underlined copy of the control's font; if it cannot be created, the plain font
  // serves.
  description.lfUnderline = TRUE;
  HFONT underlined = CreateFontIndirectW(&description);
  const DWORD color =
      enabled_ ? textColor_ : (disabledTextColor_ != 0 ? disabledTextColor_ : 0xFFA7A6AA);
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, rect_.left, rect_.top, rect_.right, rect_.bottom);
  SetBkMode(dc, TRANSPARENT);
  for (const Fragment& fragment : fragments_) {
    const bool link = fragment.link >= 0;
    SelectObject(dc, link && underlined != nullptr ? underlined : font);
    ::SetTextColor(dc, ToColorRef(link && enabled_ ? kLinkColor : color));
    size_t length = fragment.length;
    while (length > 0 && shown_[fragment.first + length - 1] == L'\n') --length;
    TextOutW(dc, fragment.box.left, fragment.box.top, shown_.data() + fragment.first,
             static_cast<int>(length));
  }
  // Restoring deselects the underlined font, which must happen before DeleteObject, since a font
  // still selected into a DC must not be deleted.
  RestoreDC(dc, saved);
  if (underlined != nullptr) DeleteObject(underlined);
}

void TextBlock::DoEvent(Event& event) {
  switch (event.type) {
    case EventType::kButtonDown:
    // Windows sends a double click in place of the second press, so it has to arm the link as
    // well.
    case EventType::kDoubleClick:
      pressedLink_ = LinkAt(event.point);
      break;
    case EventType::kButtonUp: {
      const int pressed = pressedLink_;
      // Cleared before the notification goes out, so a listener that changes the text finds no
      // press pending.
      pressedLink_ = -1;
      // A click is a press and a release on the same link.
      if (pressed >= 0 && enabled_ && LinkAt(event.point) == pressed) {
        Notify(L"link", static_cast<WPARAM>(pressed));
      }
      break;
    }
    case EventType::kSetCursor:
      if (LinkAt(event.point) >= 0) {
        ::SetCursor(LoadCursorW(nullptr, IDC_HAND));
      } else {
        Label::DoEvent(event);
      }
      break;
    default:
      Label::DoEvent(event);
      break;
  }
}

}  // namespace uikit
