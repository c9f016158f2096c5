// The base of every control: position in its parent's layout, the attributes of the skin
// (colours, images, text, font, visibility, enabled state), painting in the order background
// colour, background image, state image, text, border, and event handling. Every member is for
// the UI thread only; workers go through RunOnUiThread (ui_thread.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "uikit/kit_types.h"

namespace uikit {

class WindowHost;

// Text alignment bits (DT_* of DrawText).
enum TextAlign : UINT {
  kAlignLeft = DT_LEFT,
  kAlignCenter = DT_CENTER,
  kAlignRight = DT_RIGHT,
  kAlignTop = DT_TOP,
  kAlignVCenter = DT_VCENTER,
  kAlignBottom = DT_BOTTOM,
};

class Control {
 public:
  Control();
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // "ControlUI", "LabelUI", "ButtonUI", "ComboUI", …: what a hit test reports.
  virtual const wchar_t* ClassName() const;

  const std::wstring& Name() const { return name_; }
  void SetName(std::wstring_view name);

  // The window this control belongs to (null until its tree is attached) and its parent.
  WindowHost* Host() const { return host_; }
  Control* Parent() const { return parent_; }
  // Called for the whole subtree when the tree is attached; init lets a control finish its
  // set-up once it knows its window (fonts, child windows).
  virtual void SetHost(WindowHost* host, Control* parent, bool init);

  // Geometry. Rect is in the window's client coordinates and is set by the parent's layout.
  const RECT& Rect() const { return rect_; }
  virtual void SetPos(const RECT& rect);
  // The size the control asks its layout for; 0 in a dimension means "share the rest".
  virtual SIZE EstimateSize(SIZE available);
  int FixedWidth() const { return fixedWidth_; }
  int FixedHeight() const { return fixedHeight_; }
  void SetFixedWidth(int width);
  void SetFixedHeight(int height);
  bool IsFloat() const { return float_; }
  const RECT& FloatPos() const { return floatPos_; }  // relative to the parent's client area
  const RECT& Padding() const { return padding_; }
  int MinWidth() const { return minWidth_; }
  int MaxWidth() const { return maxWidth_; }
  int MinHeight() const { return minHeight_; }
  int MaxHeight() const { return maxHeight_; }

  // State.
  bool IsVisible() const { return visible_; }
  virtual void SetVisible(bool visible);
  // Visible here and in every parent.
  bool IsShown() const;
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  bool IsMouseEnabled() const { return mouseEnabled_; }
  bool IsFocused() const;
  void SetFocus();

  // Text and its look.
  virtual std::wstring Text() const { return text_; }
  virtual void SetText(std::wstring_view text);
  int Font() const { return font_; }  // a font id of the skin; -1 the window's default font
  void SetFont(int fontId);
  DWORD TextColor() const { return textColor_; }  // 0xAARRGGBB
  void SetTextColor(DWORD argb);
  UINT TextAlign() const { return textAlign_; }

  // Background and images: member names of the skin archive or the extended form
  // "file='x.png' dest='l,t,r,b' source='…' corner='…'".
  DWORD BkColor() const { return bkColor_; }
  void SetBkColor(DWORD argb);
  const std::wstring& BkImage() const { return bkImage_; }
  void SetBkImage(std::wstring_view image);
  const std::wstring& NormalImage() const { return normalImage_; }
  void SetNormalImage(std::wstring_view image);

  const std::wstring& ToolTip() const { return toolTip_; }  // shown while the mouse rests on it

  const std::wstring& UserData() const { return userData_; }
  void SetUserData(std::wstring_view data);

  // One attribute of the skin by its name; unknown names are ignored. Subclasses take their
  // own names and pass the rest to their base.
  virtual void SetAttribute(std::wstring_view name, std::wstring_view value);
  // An attribute list as written in a Default element: name="value" pairs.
  void ApplyAttributeList(std::wstring_view list);

  // Search of the subtree: the control of that name (exact compare), or the visible, enabled
  // for the mouse, topmost control at a point; null when there is none.
  virtual Control* FindByName(std::wstring_view name);
  virtual Control* FindAtPoint(POINT point);

  // Painting into the window's back buffer; only the part inside clip needs drawing.
  virtual void DoPaint(HDC dc, const RECT& clip);
  virtual void DoEvent(Event& event);

  // Repaint this control's rectangle / lay the parent out again.
  void Invalidate();
  void NeedUpdate();
  void NeedParentUpdate();

 protected:
  virtual void PaintBkColor(HDC dc);
  virtual void PaintBkImage(HDC dc);
  virtual void PaintStatusImage(HDC dc);
  virtual void PaintText(HDC dc);
  virtual void PaintBorder(HDC dc);
  // Draws a skin image value into the control's rectangle (or into area, which then takes the
  // place of the rectangle for dest='…'); false when the picture is missing.
  bool DrawImage(HDC dc, std::wstring_view image);
  bool DrawImage(HDC dc, std::wstring_view image, const RECT& area);
  // Draws text with the control's font, alignment and text padding inside area (the control's
  // rectangle when omitted); only the RGB bits of argb count.
  void DrawControlText(HDC dc, std::wstring_view text, DWORD argb);
  void DrawControlText(HDC dc, std::wstring_view text, DWORD argb, const RECT& area);
  // The GDI font of the control: its font id through the window, else the default GUI font.
  HFONT ControlFont() const;
  // Sends a notification from this control through its window (nothing without a window).
  void Notify(std::wstring_view type, WPARAM wParam = 0, LPARAM lParam = 0);

  std::wstring name_;
  WindowHost* host_ = nullptr;
  Control* parent_ = nullptr;
  RECT rect_ = {0, 0, 0, 0};
  RECT floatPos_ = {0, 0, 0, 0};
  RECT padding_ = {0, 0, 0, 0};
  RECT textPadding_ = {0, 0, 0, 0};
  int fixedWidth_ = 0;
  int fixedHeight_ = 0;
  int minWidth_ = 0;
  int maxWidth_ = 9999;
  int minHeight_ = 0;
  int maxHeight_ = 9999;
  bool float_ = false;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouseEnabled_ = true;
  std::wstring text_;
  int font_ = -1;
  DWORD textColor_ = 0;
  DWORD disabledTextColor_ = 0;
  UINT textAlign_ = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
  DWORD bkColor_ = 0;
  DWORD bkColor2_ = 0;
  DWORD borderColor_ = 0;
  int borderSize_ = 0;
  SIZE borderRound_ = {0, 0};
  std::wstring bkImage_;
  std::wstring normalImage_;
  std::wstring disabledImage_;
  std::wstring userData_;
  std::wstring toolTip_;
};

// Parses the skin's value forms; false leaves out unchanged.
bool ParseColor(std::wstring_view text, DWORD& argb);  // "#AARRGGBB" or "#RRGGBB"
bool ParseRect(std::wstring_view text, RECT& rect);    // "l,t,r,b"
bool ParseSize(std::wstring_view text, SIZE& size);    // "w,h"
bool ParseBool(std::wstring_view text);                // "true" (else false)
bool ParseInt(std::wstring_view text, int& value);     // decimal, optional sign

// GDI colour of a skin colour (only the RGB bits).
COLORREF ToColorRef(DWORD argb);
// Fills rect with a skin colour, blended by its alpha (alpha 0 draws nothing).
void FillColor(HDC dc, const RECT& rect, DWORD argb);

}  // namespace uikit
