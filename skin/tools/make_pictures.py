"""Draws every picture of the skin archive and the program icon.

usage: make_pictures.py OUT_DIR ICON_FILE

One calm palette: a dark slate frame (top strip and navigation column), a light content area,
one blue accent; green, amber and red only where a state is shown. Small icons are drawn at
four times their size and averaged down.
"""

import math
import multiprocessing
import os
import sys

sys.dont_write_bytecode = True  # the build must not write into the source folder
import raster as r  # noqa: E402
from raster import Canvas, Linear, hex_colour as hx  # noqa: E402

SLATE_950 = hx('141B25')
SLATE_900 = hx('1B2430')
SLATE_800 = hx('222C3A')
SLATE_700 = hx('2B3747')
SLATE_600 = hx('364356')
ACCENT = hx('2F7DF6')
ACCENT_HI = hx('4D93FA')
ACCENT_LO = hx('1E62D0')
GREEN, GREEN_LO = hx('2CB872'), hx('16905A')
BLUE, BLUE_LO = hx('4A94FA'), hx('2266D8')
AMBER, AMBER_LO = hx('F6B23A'), hx('DC8A0C')
RED, RED_LO = hx('EE6468'), hx('C93035')
GREY, GREY_LO = hx('B6BEC8'), hx('8B94A0')
TEAL, TEAL_LO = hx('22B8AA'), hx('11897F')
TAB_GREY = hx('B3B6BA')
WHITE = hx('FFFFFF')
INK = hx('1F2937')
TRACK = hx('E3E8EE')
LINE = hx('D3DAE2')
GLASS = hx('EEF1F5')

SS = 4  # supersampling factor of the small icons


def small(size, draw, *args):
    """A size x size icon drawn at SS times the size in units of the final pixels."""
    big = Canvas(size * SS, size * SS)
    draw(big, SS, *args)
    return big.downsampled(SS)


def sc(shapes, k):
    return r.transform(shapes, k)


def vgrad(top, bottom, y0, y1):
    return Linear(0, y0, top, 0, y1, bottom)


# ---------------------------------------------------------------------------------------------
# Window frame


def bg_window():
    c = Canvas(1024, 90)
    left, right = SLATE_950, SLATE_900
    c.fill_columns(lambda x: r.mix(left, right, x / 1023.0))
    c.fill(r.rect(0, 88, 1024, 90), ACCENT, 0.85)
    c.fill(r.rect(0, 87, 1024, 88), hx('000000'), 0.25)
    return c


def title_button(kind, state):
    def draw(c, k):
        back = {'normal': None, 'mouse_over': 0.12, 'mouse_down': 0.22}[state]
        if kind == 'close' and state != 'normal':
            c.fill(sc(r.rounded_rect(2, 2, 30, 30, 6), k), RED if state == 'mouse_over' else RED_LO)
        elif back:
            c.fill(sc(r.rounded_rect(2, 2, 30, 30, 6), k), WHITE, back)
        ink = hx('C9D1DB') if state == 'normal' else WHITE
        w = 1.7 * k
        if kind == 'close':
            c.fill(r.stroke([(11 * k, 11 * k), (21 * k, 21 * k)], w), ink)
            c.fill(r.stroke([(21 * k, 11 * k), (11 * k, 21 * k)], w), ink)
        elif kind == 'minimize':
            c.fill(r.stroke([(10.5 * k, 16.5 * k), (21.5 * k, 16.5 * k)], w), ink)
        else:
            c.fill(r.ring(16 * k, 16 * k, 8.6 * k, 7.0 * k), ink)
            c.fill(r.circle(16 * k, 12.4 * k, 1.1 * k), ink)
            c.fill(r.stroke([(16 * k, 15.2 * k), (16 * k, 20 * k)], 1.6 * k), ink)
    return small(32, draw)


# ---------------------------------------------------------------------------------------------
# Navigation column


def nav_hover():
    c = Canvas(200, 48)
    c.fill_rows(lambda y: SLATE_700)
    return c


def nav_selected():
    c = Canvas(200, 48)
    c.fill_columns(lambda x: r.mix(SLATE_600, SLATE_700, min(1.0, x / 199.0)))
    c.fill(r.rect(0, 0, 4, 48), ACCENT)
    return c


def tab_icon(stem, selected):
    ink = WHITE if selected else TAB_GREY

    def draw(c, k):
        w = 1.7 * k

        def line(*pts):
            c.fill(r.stroke([(x * k, y * k) for x, y in pts], w), ink)

        def frame(x0, y0, x1, y1, rad):
            c.fill(sc(r.rounded_frame(x0 - 0.85, y0 - 0.85, x1 + 0.85, y1 + 0.85, rad + 0.85, 1.7), k),
                   ink)

        if stem == 'disk':
            frame(3, 5, 21, 19, 2.5)
            line((3.5, 14), (20.5, 14))
            c.fill(sc(r.circle(17.2, 16.6, 1.1), k), ink)
            c.fill(sc(r.circle(14.0, 16.6, 1.1), k), ink)
        elif stem == 'smart':
            line((2.5, 13), (7, 13), (9.5, 6.5), (13.5, 18.5), (16, 10.5), (17.5, 13), (21.5, 13))
        elif stem == 'update':
            frame(6.5, 6.5, 17.5, 17.5, 1.8)
            for t in (9.5, 14.5):
                line((t, 2.5), (t, 5))
                line((t, 19), (t, 21.5))
                line((2.5, t), (5, t))
                line((19, t), (21.5, t))
            line((12, 14.8), (12, 9.4))
            line((9.8, 11.4), (12, 9.2), (14.2, 11.4))
        elif stem == 'dm':
            frame(2.5, 6, 8.5, 18, 1.5)
            frame(15.5, 6, 21.5, 18, 1.5)
            line((10.5, 12), (13.6, 12))
            line((12.2, 10.2), (14, 12), (12.2, 13.8))
        elif stem == 'life':
            c.fill(sc(r.arc_band(12, 15, 8, 1.7, 180, 360), k), ink)
            line((12, 15), (15.8, 10.2))
            c.fill(sc(r.circle(12, 15, 1.8), k), ink)
            line((4, 19.5), (20, 19.5))
        elif stem == 'erase':
            body = r.rotate(r.rounded_frame(5.2, 8.6, 19.8, 15.6, 2.0, 1.7), -38, 12, 12)
            c.fill(sc(body, k), ink)
            cut = r.rotate([[(10.4, 8.8), (10.4, 15.4)]], -38, 12, 12)[0]
            c.fill(sc(r.stroke(cut, 1.6), k), ink)
            line((11, 20.5), (20.5, 20.5))
        elif stem == 'aboutus':
            c.fill(sc(r.ring(12, 12, 9.6, 7.9), k), ink)
            c.fill(sc(r.circle(12, 7.9, 1.2), k), ink)
            line((12, 11), (12, 16.6))
    return small(24, draw)


# ---------------------------------------------------------------------------------------------
# Buttons, lists, bars


def push_button(top, bottom):
    c = Canvas(120, 36)
    c.fill(r.rounded_rect(0.5, 0.5, 119.5, 35.5, 6), vgrad(top, bottom, 0, 36))
    return c


def radio(selected):
    def draw(c, k):
        if selected:
            c.fill(sc(r.circle(14, 14, 9), k), ACCENT)
            c.fill(sc(r.circle(14, 14, 7.4), k), WHITE)
            c.fill(sc(r.circle(14, 14, 4.6), k), ACCENT)
        else:
            c.fill(sc(r.circle(14, 14, 9), k), hx('9AA3AE'))
            c.fill(sc(r.circle(14, 14, 7.6), k), WHITE)
    dot = small(28, draw)
    c = Canvas(300, 28)
    blit(c, dot, 0, 0)
    return c


def blit(dst, src, x0, y0):
    for y in range(src.h):
        for x in range(src.w):
            k = y * src.w + x
            a = src.a[k]
            if a <= 0.0:
                continue
            d = (y + y0) * dst.w + x + x0
            inv = 1.0 - a
            dst.r[d] = src.r[k] + dst.r[d] * inv
            dst.g[d] = src.g[k] + dst.g[d] * inv
            dst.b[d] = src.b[k] + dst.b[d] * inv
            dst.a[d] = a + dst.a[d] * inv


def refresh_button(state):
    def draw(c, k):
        if state == 'mouse_over':
            c.fill(sc(r.rounded_rect(2, 2, 30, 30, 6), k), WHITE, 0.12)
        elif state == 'mouse_down':
            c.fill(sc(r.rounded_rect(2, 2, 30, 30, 6), k), WHITE, 0.22)
        ink = {'normal': hx('C9D1DB'), 'mouse_over': WHITE, 'mouse_down': WHITE,
               'disabled': hx('566273')}[state]
        c.fill(sc(r.arc_band(16, 16, 7.2, 1.8, 20, 296), k), ink)
        # The arrow head at the end of the arc, pointing on round.
        a = math.radians(300)
        px, py = 16 + 7.2 * math.cos(a), 16 + 7.2 * math.sin(a)
        tx, ty = -math.sin(a), math.cos(a)
        nx, ny = math.cos(a), math.sin(a)
        head = [(px + tx * 3.6, py + ty * 3.6), (px + nx * 3.6 - tx * 0.6, py + ny * 3.6 - ty * 0.6),
                (px - nx * 3.6 - tx * 0.6, py - ny * 3.6 - ty * 0.6)]
        c.fill(sc(r.polygon(head), k), ink)
    return small(32, draw)


def combo_box(fill, border, width, arrow):
    """The box of a drop-down list, with its arrow in the right 34 pixels (kept unstretched)."""
    c = Canvas(200, 32)
    c.fill(r.rounded_rect(0, 0, 200, 32, 5), border)
    c.fill(r.rounded_rect(width, width, 200 - width, 32 - width, 5 - width), fill)
    c.fill(r.rect(166, 8, 167, 24), LINE)
    c.fill(r.stroke([(178.5, 13.5), (183, 18), (187.5, 13.5)], 1.8), arrow)
    return c


def list_header_bg():
    c = Canvas(8, 32)
    c.fill_rows(lambda y: r.mix(hx('F8FAFC'), hx('EEF1F5'), y / 31.0) if y < 31 else LINE)
    return c


def list_header_sep():
    c = Canvas(2, 32)
    c.fill(r.rect(0, 7, 1, 25), LINE)
    return c


def progress_fore():
    c = Canvas(40, 12)
    c.fill(r.rounded_rect(0, 0, 40, 12, 6), Linear(0, 0, ACCENT_HI, 40, 0, ACCENT))
    return c


def scroll_piece(colour, height):
    c = Canvas(10, height)
    c.fill(r.rounded_rect(1, 1, 9, height - 1, 4), colour)
    return c


# ---------------------------------------------------------------------------------------------
# Health and temperature


def shield_outline():
    def quad(p0, p1, p2, n=16):
        return [((1 - t) ** 2 * p0[0] + 2 * (1 - t) * t * p1[0] + t * t * p2[0],
                 (1 - t) ** 2 * p0[1] + 2 * (1 - t) * t * p1[1] + t * t * p2[1])
                for t in (i / n for i in range(n + 1))]

    def cubic(p0, p1, p2, p3, n=24):
        pts = []
        for i in range(n + 1):
            t = i / n
            u = 1 - t
            pts.append((u ** 3 * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t ** 3 * p3[0],
                        u ** 3 * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t ** 3 * p3[1]))
        return pts

    right = (quad((80, 8), (98, 20), (120, 20)) + [(120, 56)]
             + cubic((120, 56), (120, 84), (102, 98), (80, 106)))
    left = [(160 - x, y) for (x, y) in reversed(right)]
    return right + left[1:-1]


def status_shield(top, bottom, mark):
    c = Canvas(160, 150)
    c.fill(r.ellipse(80, 113, 32, 4.5), hx('000000'), 0.10)
    outline = shield_outline()
    c.fill(r.polygon(outline), vgrad(top, bottom, 8, 106))
    inner = [(80 + (x - 80) * 0.86, 14 + (y - 8) * 0.86) for (x, y) in outline]
    c.fill(r.polygon(inner), WHITE, 0.10)
    if mark == 'check':
        c.fill(r.stroke([(62, 58), (75, 71), (99, 45)], 9), WHITE)
    elif mark == 'cross':
        c.fill(r.stroke([(66, 44), (94, 72)], 9), WHITE)
        c.fill(r.stroke([(94, 44), (66, 72)], 9), WHITE)
    elif mark == 'bang':
        c.fill(r.stroke([(80, 36), (80, 62)], 9.5), WHITE)
        c.fill(r.circle(80, 78, 5.5), WHITE)
    else:
        c.fill(r.centred_text('?', 80 + 1, 58, 44, 8), WHITE)
    return c


def thermometer(top, bottom, level):
    c = Canvas(160, 150)
    c.fill(r.ellipse(80, 123, 26, 4), hx('000000'), 0.10)
    glass = r.rounded_rect(67, 6, 93, 96, 13) + r.circle(80, 98, 21)
    c.fill(glass, hx('C9D1DA'))
    c.fill(r.rounded_rect(69.5, 8.5, 90.5, 96, 10.5) + r.circle(80, 98, 18.5), GLASS)
    paint = vgrad(top, bottom, level, 116)
    c.fill(r.rounded_rect(73.5, level, 86.5, 100, 6.5) + r.circle(80, 98, 13.5), paint)
    c.fill(r.circle(75, 93, 4), WHITE, 0.35)
    for y in (24, 42, 60, 78):
        c.fill(r.stroke([(100, y), (107 if y % 36 == 24 else 104, y)], 2.2), hx('B8C0CA'))
    return c


# ---------------------------------------------------------------------------------------------
# Gauges


def usage_colour(percent, base):
    if percent >= 95:
        return RED
    if percent >= 85:
        return AMBER
    return base


def ring_gauge(size, percent, base, text_size):
    c = Canvas(size, size)
    cx = cy = size / 2.0
    width = size * 0.10
    radius = size / 2.0 - width / 2.0 - size * 0.04
    c.fill(r.ring(cx, cy, radius + width / 2.0, radius - width / 2.0), TRACK)
    colour = usage_colour(percent, base)
    if percent >= 100:
        c.fill(r.ring(cx, cy, radius + width / 2.0, radius - width / 2.0), colour)
    elif percent > 0:
        c.fill(r.arc_band(cx, cy, radius, width, -90, -90 + 3.6 * percent), colour)
    label = '%d%%' % percent
    c.fill(r.centred_text(label, cx, cy, text_size, text_size * 0.13), INK)
    return c


def life_colour(percent):
    if percent >= 50:
        return GREEN
    if percent >= 20:
        return AMBER
    return RED


def life_gauge(percent):
    size = 140
    c = Canvas(size, size)
    cx, cy, radius, width = 70.0, 72.0, 54.0, 12.0
    c.fill(r.arc_band(cx, cy, radius, width, 135, 405), TRACK)
    if percent > 0:
        c.fill(r.arc_band(cx, cy, radius, width, 135, 135 + 2.7 * percent), life_colour(percent))
    c.fill(r.centred_text('%d%%' % percent, cx, cy - 2, 24, 3.2), INK)
    return c


# ---------------------------------------------------------------------------------------------
# Page pictures


def disk_picture():
    c = Canvas(120, 80)
    c.fill(r.ellipse(60, 74, 48, 3.5), hx('000000'), 0.10)
    c.fill(r.rounded_rect(6, 8, 114, 70, 7), vgrad(hx('3C4859'), hx('252F3D'), 8, 70))
    c.fill(r.rounded_rect(16, 18, 104, 50, 4), Linear(16, 18, ACCENT_HI, 104, 50, ACCENT_LO))
    c.fill(r.centred_text('SSD', 60, 34, 16, 2.4), WHITE)
    for x in (20, 28, 36):
        c.fill(r.circle(x, 60, 2.2), hx('7F8A99'))
    c.fill(r.rounded_rect(84, 57, 104, 63, 3), hx('5C6878'))
    return c


def round_badge(size, top, bottom, mark):
    def draw(c, k):
        m = size / 48.0
        c.fill(sc(r.circle(24 * m, 24 * m, 22 * m), k), vgrad(top, bottom, 2 * m * k, 46 * m * k))
        w = 4.4 * m * k
        if mark == 'check':
            c.fill(r.stroke([(14 * m * k, 24.5 * m * k), (21 * m * k, 31.5 * m * k),
                             (34 * m * k, 17.5 * m * k)], w), WHITE)
        elif mark == 'cross':
            c.fill(r.stroke([(16.5 * m * k, 16.5 * m * k), (31.5 * m * k, 31.5 * m * k)], w), WHITE)
            c.fill(r.stroke([(31.5 * m * k, 16.5 * m * k), (16.5 * m * k, 31.5 * m * k)], w), WHITE)
        elif mark == 'info':
            c.fill(sc(r.circle(24 * m, 14.5 * m, 2.8 * m), k), WHITE)
            c.fill(r.stroke([(24 * m * k, 21.5 * m * k), (24 * m * k, 34 * m * k)], w), WHITE)
        elif mark == 'bang':
            c.fill(r.stroke([(24 * m * k, 12.5 * m * k), (24 * m * k, 27 * m * k)], w), WHITE)
            c.fill(sc(r.circle(24 * m, 34.5 * m, 2.7 * m), k), WHITE)
        elif mark == 'up':
            c.fill(r.stroke([(24 * m * k, 34 * m * k), (24 * m * k, 15 * m * k)], w), WHITE)
            c.fill(r.stroke([(16 * m * k, 22 * m * k), (24 * m * k, 14 * m * k),
                             (32 * m * k, 22 * m * k)], w), WHITE)
    return small(size, draw)


def triangle_points(x0, y0, x1, y1):
    return [((x0 + x1) / 2.0, y0), (x1, y1), (x0, y1)]


def warning_triangle(size, outline):
    def draw(c, k):
        m = size / 48.0
        pts = triangle_points(4 * m, 5 * m, 44 * m, 42 * m)
        body = r.stroke([(x * k, y * k) for x, y in pts], 5 * m * k, closed=True) + \
            r.polygon([(x * k, y * k) for x, y in pts])
        ink = WHITE
        if outline:
            c.fill(body, AMBER_LO)
            inner = triangle_points(9.5 * m, 13 * m, 38.5 * m, 38.2 * m)
            c.fill(r.polygon([(x * k, y * k) for x, y in inner]), WHITE)
            ink = AMBER_LO
        else:
            c.fill(body, vgrad(AMBER, AMBER_LO, 5 * m * k, 44 * m * k))
        c.fill(r.stroke([(24 * m * k, 18 * m * k), (24 * m * k, 29 * m * k)], 4.2 * m * k), ink)
        c.fill(sc(r.circle(24 * m, 35 * m, 2.6 * m), k), ink)
    return small(size, draw)


def chip_picture():
    c = Canvas(120, 96)
    c.fill(r.ellipse(60, 90, 40, 3.5), hx('000000'), 0.10)
    for t in (36, 48, 60, 72, 84):
        c.fill(r.stroke([(t, 10), (t, 20)], 3.2), hx('9AA3AE'))
        c.fill(r.stroke([(t, 76), (t, 86)], 3.2), hx('9AA3AE'))
    for t in (24, 36, 48, 60, 72):
        c.fill(r.stroke([(22, t), (32, t)], 3.2), hx('9AA3AE'))
        c.fill(r.stroke([(88, t), (98, t)], 3.2), hx('9AA3AE'))
    c.fill(r.rounded_rect(30, 16, 90, 80, 8), vgrad(hx('3C4859'), hx('252F3D'), 16, 80))
    c.fill(r.rounded_rect(42, 28, 78, 68, 5), Linear(42, 28, ACCENT_HI, 78, 68, ACCENT_LO))
    c.fill(r.stroke([(60, 60), (60, 38)], 4.5), WHITE)
    c.fill(r.stroke([(51, 46), (60, 37), (69, 46)], 4.5), WHITE)
    return c


def eraser_shapes(cx, cy, scale):
    body = r.rounded_rect(cx - 20 * scale, cy - 9 * scale, cx + 20 * scale, cy + 9 * scale, 3 * scale)
    tip = r.rounded_rect(cx - 20 * scale, cy - 9 * scale, cx - 4 * scale, cy + 9 * scale, 3 * scale) + \
        r.rect(cx - 8 * scale, cy - 9 * scale, cx - 4 * scale, cy + 9 * scale)
    return r.rotate(body, -35, cx, cy), r.rotate(tip, -35, cx, cy)


def eraser_icon():
    def draw(c, k):
        body, tip = eraser_shapes(24 * k, 22 * k, 0.95 * k)
        c.fill(body, vgrad(ACCENT_HI, ACCENT_LO, 6 * k, 40 * k))
        c.fill(tip, hx('F3B6BE'))
        c.fill(r.stroke([(20 * k, 42 * k), (42 * k, 42 * k)], 2.6 * k), hx('9AA3AE'))
    return small(48, draw)


def ssd_erase_picture():
    c = Canvas(120, 96)
    c.fill(r.ellipse(54, 88, 44, 3.5), hx('000000'), 0.10)
    c.fill(r.rounded_rect(8, 26, 100, 82, 7), vgrad(hx('3C4859'), hx('252F3D'), 26, 82))
    c.fill(r.rounded_rect(17, 35, 91, 62, 4), Linear(17, 35, ACCENT_HI, 91, 62, ACCENT_LO))
    c.fill(r.centred_text('SSD', 54, 48.5, 14, 2.2), WHITE)
    for x in (21, 28, 35):
        c.fill(r.circle(x, 72, 2), hx('7F8A99'))
    body, tip = eraser_shapes(88, 26, 0.95)
    c.fill(r.transform(body, 1, 1.5, 2), hx('000000'), 0.12)
    c.fill(body, vgrad(hx('FFFFFF'), hx('E3E8EE'), 8, 44))
    c.fill(tip, hx('F08A95'))
    c.fill(r.rotate(r.rounded_frame(68, 17, 108, 35, 3, 1.2), -35, 88, 26), hx('9AA3AE'))
    for (x, y, s) in ((58, 14, 3.2), (66, 6, 2.2), (108, 50, 2.6)):
        c.fill(r.stroke([(x - s, y), (x + s, y)], 1.4) + r.stroke([(x, y - s), (x, y + s)], 1.4), AMBER)
    return c


def logo_mark(c, x0, y0, size):
    c.fill(r.rounded_rect(x0, y0, x0 + size, y0 + size, size * 0.24),
           Linear(x0, y0, ACCENT_HI, x0 + size, y0 + size, ACCENT_LO))
    s = size / 56.0
    c.fill(r.stroke([(x0 + 15 * s, y0 + 17 * s), (x0 + 28 * s, y0 + 41 * s),
                     (x0 + 41 * s, y0 + 17 * s)], 7 * s), WHITE)


def vunko_logo():
    c = Canvas(240, 72)
    logo_mark(c, 8, 8, 56)
    c.fill(r.text_shapes('VUNKO', 82, 22, 28, 4.6, 0.16), INK)
    return c


def app_icon(size):
    def draw(c, k):
        logo_mark(c, 0.5 * size / 16.0 * k, 0.5 * size / 16.0 * k, (size - size / 16.0) * k)
    if size >= 256:
        c = Canvas(size, size)
        draw(c, 1)
        return c
    return small(size, draw)


# ---------------------------------------------------------------------------------------------


CAPS = list(range(0, 101, 5))
LIFE = list(range(0, 81, 5)) + [90, 95, 96, 100]


def jobs():
    j = [('bg_window.png', bg_window, ())]
    for kind in ('close', 'minimize'):
        for state in ('normal', 'mouse_over', 'mouse_down'):
            j.append(('btn_%s_%s.png' % (kind, state), title_button, (kind, state)))
    for state in ('normal', 'mouse_over', 'mouse_down'):
        j.append(('info_%s.png' % state, title_button, ('info', state)))
    j.append(('left_btn_mouseover.png', nav_hover, ()))
    j.append(('left_btn_mouseover.jpg', nav_hover, ()))
    j.append(('left_btn_selected.png', nav_selected, ()))
    for stem in ('disk', 'smart', 'update', 'dm', 'life', 'erase', 'aboutus'):
        j.append(('%s_normal.png' % stem, tab_icon, (stem, False)))
        j.append(('%s_selected.png' % stem, tab_icon, (stem, True)))
    j.append(('btn_normal.png', push_button, (ACCENT_HI, ACCENT)))
    j.append(('btn_mouse_over.png', push_button, (hx('6AA6FC'), ACCENT_HI)))
    j.append(('btn_mouse_down.png', push_button, (ACCENT_LO, hx('1A56B8'))))
    j.append(('btn_radio_normal.png', radio, (False,)))
    j.append(('btn_radio_selected.png', radio, (True,)))
    for state in ('normal', 'mouse_over', 'mouse_down', 'disabled'):
        j.append(('btn_refresh_%s.png' % state, refresh_button, (state,)))
    j.append(('tgt_combo_default.png', combo_box, (WHITE, hx('C6CED8'), 1, hx('6B7280'))))
    j.append(('combo_mouseover.png', combo_box, (WHITE, ACCENT, 1, ACCENT)))
    j.append(('Tgt_combo_mouseover.png', combo_box, (WHITE, ACCENT, 1, ACCENT)))
    j.append(('combo_mousedown.png', combo_box, (hx('EDF3FE'), ACCENT_LO, 1.5, ACCENT_LO)))
    j.append(('tgt_combo_mousedown.png', combo_box, (hx('EDF3FE'), ACCENT_LO, 1.5, ACCENT_LO)))
    j.append(('list_header_bg.png', list_header_bg, ()))
    j.append(('list_header_sep.png', list_header_sep, ()))
    j.append(('progress_fore.png', progress_fore, ()))
    j.append(('scrollbar_v.png', scroll_piece, (hx('E6EAF0'), 60)))
    j.append(('scrollbar.png', scroll_piece, (hx('B8C1CC'), 60)))
    j.append(('scrollbar_o.png', scroll_piece, (hx('98A3B0'), 60)))
    j.append(('scroll.png', scroll_piece, (hx('7D8896'), 40)))
    j.append(('scrollbar.bmp', scroll_piece, (hx('B8C1CC'), 60)))
    shields = {'Good': (BLUE, BLUE_LO, 'check'), 'GoodGreen': (GREEN, GREEN_LO, 'check'),
               'Caution': (AMBER, AMBER_LO, 'bang'), 'Bad': (RED, RED_LO, 'cross'),
               'Unknown': (GREY, GREY_LO, 'ask')}
    for name, args in shields.items():
        j.append(('diskStatus%s.png' % name, status_shield, args))
    thermo = {'Good': (BLUE, BLUE_LO, 60), 'GoodGreen': (GREEN, GREEN_LO, 60),
              'Caution': (AMBER, AMBER_LO, 38), 'Bad': (RED, RED_LO, 18),
              'Unknown': (GREY, GREY_LO, 74)}
    for name, args in thermo.items():
        j.append(('temperature%s.png' % name, thermometer, args))
    for p in CAPS:
        j.append(('disk_cap_%d.png' % p, ring_gauge, (140, p, ACCENT, 26)))
        j.append(('log_disk_cap_%d.png' % p, ring_gauge, (110, p, TEAL, 21)))
    j.append(('disk.png', disk_picture, ()))
    for p in LIFE:
        j.append(('life_span_%d.png' % p, life_gauge, (p,)))
    j.append(('StatusOK.png', round_badge, (24, GREEN, GREEN_LO, 'check')))
    j.append(('StatusWarning.png', warning_triangle, (24, False)))
    j.append(('right.png', round_badge, (48, GREEN, GREEN_LO, 'check')))
    j.append(('right-red.png', round_badge, (48, RED, RED_LO, 'check')))
    j.append(('error.png', round_badge, (48, RED, RED_LO, 'cross')))
    j.append(('fwupdate.png', chip_picture, ()))
    j.append(('update.png', round_badge, (24, ACCENT_HI, ACCENT_LO, 'up')))
    j.append(('eraser.png', eraser_icon, ()))
    j.append(('SSD_Erase.png', ssd_erase_picture, ()))
    j.append(('about_security_erase.png', round_badge, (48, ACCENT_HI, ACCENT_LO, 'info')))
    j.append(('WarmPrompt.png', round_badge, (24, AMBER, AMBER_LO, 'bang')))
    j.append(('warning.png', warning_triangle, (48, False)))
    j.append(('icon_24_caution.png', warning_triangle, (24, True)))
    j.append(('VunkoMask.png', vunko_logo, ()))
    j.append(('VunkoMask.jpg', vunko_logo, ()))
    return j


def encode(name, canvas):
    if name.endswith('.jpg'):
        return r.jpeg_bytes(canvas, WHITE if 'Vunko' in name else SLATE_800)
    if name.endswith('.bmp'):
        return r.bmp_bytes(canvas, WHITE)
    return r.png_bytes(canvas)


def run_job(job):
    name, fn, args = job
    return name, encode(name, fn(*args))


def icon_job(size):
    canvas = app_icon(size)
    return size, (r.png_bytes(canvas) if size >= 256 else r.bmp_dib_for_icon(canvas))


def main():
    out_dir, icon_path = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    work = jobs()
    names = [name for name, _, _ in work]
    assert len(names) == len(set(n.lower() for n in names)), 'picture names must differ'
    with multiprocessing.Pool() as pool:
        icons = pool.map_async(icon_job, (16, 32, 48, 256))
        for name, data in pool.imap_unordered(run_job, work):
            with open(os.path.join(out_dir, name), 'wb') as f:
                f.write(data)
        images = sorted(icons.get())
    with open(icon_path, 'wb') as f:
        f.write(r.ico_bytes(images))
    with open(os.path.join(out_dir, 'pictures.txt'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(names) + '\n')


if __name__ == '__main__':
    main()
