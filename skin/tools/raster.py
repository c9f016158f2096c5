"""A small vector rasteriser for the skin's pictures (standard library only).

Shapes are closed polygons filled with the non-zero rule: solid parts run one way round and
holes the other, so that overlapping solid parts simply unite. Coverage is exact across a
scan line and sampled on several sub-lines down the pixel, which gives smooth edges at the
sizes we draw; small icons are in addition drawn at a multiple of their size and averaged
down (Canvas.downsampled). Colours are straight (r, g, b, a) with r, g, b in 0..255 and a in
0..1; the canvas keeps premultiplied floats.
"""

import math
import struct
import zlib

SUBLINES = 5


# ---------------------------------------------------------------------------------------------
# Paths


def signed_area(points):
    area = 0.0
    n = len(points)
    for i in range(n):
        x0, y0 = points[i]
        x1, y1 = points[(i + 1) % n]
        area += x0 * y1 - x1 * y0
    return area / 2.0


def solid(points):
    """The polygon running the solid way round."""
    return points if signed_area(points) > 0 else points[::-1]


def hole(points):
    return points if signed_area(points) < 0 else points[::-1]


def segments_for(radius):
    return max(12, min(160, int(radius * 2.2)))


def arc_points(cx, cy, rx, ry, a0, a1, n=None):
    """Points on an ellipse from angle a0 to a1 (degrees, y down: -90 is the top)."""
    if n is None:
        n = max(4, int(segments_for(max(rx, ry)) * abs(a1 - a0) / 360.0) + 1)
    pts = []
    for i in range(n + 1):
        a = math.radians(a0 + (a1 - a0) * i / n)
        pts.append((cx + rx * math.cos(a), cy + ry * math.sin(a)))
    return pts


def circle(cx, cy, r):
    return [solid(arc_points(cx, cy, r, r, 0, 360)[:-1])]


def ellipse(cx, cy, rx, ry):
    return [solid(arc_points(cx, cy, rx, ry, 0, 360)[:-1])]


def ring(cx, cy, r_out, r_in):
    return [solid(arc_points(cx, cy, r_out, r_out, 0, 360)[:-1]),
            hole(arc_points(cx, cy, r_in, r_in, 0, 360)[:-1])]


def rect(x0, y0, x1, y1):
    return [solid([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])]


def rounded_rect_points(x0, y0, x1, y1, r):
    r = max(0.0, min(r, (x1 - x0) / 2.0, (y1 - y0) / 2.0))
    if r <= 0:
        return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    pts = []
    pts += arc_points(x1 - r, y0 + r, r, r, -90, 0)
    pts += arc_points(x1 - r, y1 - r, r, r, 0, 90)
    pts += arc_points(x0 + r, y1 - r, r, r, 90, 180)
    pts += arc_points(x0 + r, y0 + r, r, r, 180, 270)
    return pts


def rounded_rect(x0, y0, x1, y1, r):
    return [solid(rounded_rect_points(x0, y0, x1, y1, r))]


def rounded_frame(x0, y0, x1, y1, r, width):
    """The outline of a rounded rectangle, width pixels wide, drawn inside the rectangle."""
    return [solid(rounded_rect_points(x0, y0, x1, y1, r)),
            hole(rounded_rect_points(x0 + width, y0 + width, x1 - width, y1 - width,
                                     max(0.0, r - width)))]


def polygon(points):
    return [solid(list(points))]


def arc_band(cx, cy, r, width, a0, a1, round_caps=True):
    """A stroke of the given width along a circle arc from a0 to a1 (degrees, clockwise)."""
    if a1 - a0 <= 0:
        return []
    ro, ri = r + width / 2.0, r - width / 2.0
    outer = arc_points(cx, cy, ro, ro, a0, a1)
    inner = arc_points(cx, cy, ri, ri, a1, a0)
    shapes = [solid(outer + inner)]
    if round_caps:
        for a in (a0, a1):
            ax = cx + r * math.cos(math.radians(a))
            ay = cy + r * math.sin(math.radians(a))
            shapes += circle(ax, ay, width / 2.0)
    return shapes


def stroke(points, width, closed=False, caps=True):
    """A polyline drawn with round joins and round caps."""
    shapes = []
    half = width / 2.0
    pts = list(points) + ([points[0]] if closed else [])
    for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
        dx, dy = x1 - x0, y1 - y0
        length = math.hypot(dx, dy)
        if length < 1e-9:
            continue
        nx, ny = -dy / length * half, dx / length * half
        shapes.append(solid([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny),
                             (x0 - nx, y0 - ny)]))
    joints = pts if (caps or closed) else pts[1:-1]
    for (x, y) in joints:
        shapes += circle(x, y, half)
    return shapes


def transform(shapes, scale=1.0, dx=0.0, dy=0.0, sx=None, sy=None):
    sx = scale if sx is None else sx
    sy = scale if sy is None else sy
    return [[(x * sx + dx, y * sy + dy) for (x, y) in poly] for poly in shapes]


def rotate(shapes, degrees, cx, cy):
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    return [[(cx + (x - cx) * c - (y - cy) * s, cy + (x - cx) * s + (y - cy) * c)
             for (x, y) in poly] for poly in shapes]


# ---------------------------------------------------------------------------------------------
# Paint


class Linear:
    """A linear gradient from colour c0 at (x0, y0) to c1 at (x1, y1)."""

    def __init__(self, x0, y0, c0, x1, y1, c1):
        self.x0, self.y0, self.c0, self.c1 = x0, y0, c0, c1
        dx, dy = x1 - x0, y1 - y0
        d2 = dx * dx + dy * dy or 1.0
        self.ux, self.uy = dx / d2, dy / d2

    def at(self, x, y):
        t = (x - self.x0) * self.ux + (y - self.y0) * self.uy
        t = 0.0 if t < 0 else 1.0 if t > 1 else t
        c0, c1 = self.c0, self.c1
        return (c0[0] + (c1[0] - c0[0]) * t, c0[1] + (c1[1] - c0[1]) * t,
                c0[2] + (c1[2] - c0[2]) * t, c0[3] + (c1[3] - c0[3]) * t)


def hex_colour(text, alpha=1.0):
    text = text.lstrip('#')
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16), alpha)


def mix(c0, c1, t):
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


class Canvas:
    def __init__(self, width, height, background=None):
        self.w, self.h = width, height
        n = width * height
        if background is None:
            self.r, self.g, self.b, self.a = [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n
        else:
            r, g, b, a = background
            self.r, self.g, self.b, self.a = [r * a] * n, [g * a] * n, [b * a] * n, [a] * n

    # Coverage of the shapes per row: {row: (first column, [coverage...])}.
    def _coverage(self, shapes):
        edges = []
        ymin, ymax = float('inf'), float('-inf')
        for poly in shapes:
            n = len(poly)
            for i in range(n):
                x0, y0 = poly[i]
                x1, y1 = poly[(i + 1) % n]
                if y0 == y1:
                    continue
                direction = 1
                if y0 > y1:
                    x0, y0, x1, y1 = x1, y1, x0, y0
                    direction = -1
                edges.append((y0, y1, x0, (x1 - x0) / (y1 - y0), direction))
                ymin, ymax = min(ymin, y0), max(ymax, y1)
        rows = {}
        if not edges:
            return rows
        w = self.w
        first_row = max(0, int(math.floor(ymin)))
        last_row = min(self.h - 1, int(math.ceil(ymax)))
        edges.sort()
        step = 1.0 / SUBLINES
        for row in range(first_row, last_row + 1):
            active = [e for e in edges if e[0] < row + 1 and e[1] > row]
            if not active:
                continue
            diff = [0.0] * (w + 2)
            touched_lo, touched_hi = w, -1
            for s in range(SUBLINES):
                sy = row + (s + 0.5) * step
                crossings = []
                for (y0, y1, x0, slope, direction) in active:
                    if y0 <= sy < y1:
                        crossings.append((x0 + (sy - y0) * slope, direction))
                if not crossings:
                    continue
                crossings.sort()
                winding = 0
                start = 0.0
                for x, direction in crossings:
                    before = winding
                    winding += direction
                    if before == 0 and winding != 0:
                        start = x
                    elif before != 0 and winding == 0:
                        xa, xb = max(0.0, start), min(float(w), x)
                        if xb <= xa:
                            continue
                        ia, ib = int(xa), int(xb)
                        touched_lo = min(touched_lo, ia)
                        touched_hi = max(touched_hi, min(ib, w - 1))
                        if ia == ib:
                            diff[ia] += (xb - xa) * step
                            diff[ia + 1] -= (xb - xa) * step
                        else:
                            fa = (ia + 1 - xa) * step
                            diff[ia] += fa
                            diff[ia + 1] -= fa
                            diff[ia + 1] += step
                            diff[ib] -= step
                            fb = (xb - ib) * step
                            diff[ib] += fb
                            diff[ib + 1] -= fb
            if touched_hi < touched_lo:
                continue
            cov = []
            acc = 0.0
            for x in range(touched_lo):
                acc += diff[x]
            for x in range(touched_lo, touched_hi + 1):
                acc += diff[x]
                cov.append(acc if acc < 1.0 else 1.0)
            rows[row] = (touched_lo, cov)
        return rows

    def fill(self, shapes, paint, opacity=1.0):
        """Paints the shapes over the canvas with a colour or a gradient."""
        rows = self._coverage(shapes)
        R, G, B, A = self.r, self.g, self.b, self.a
        w = self.w
        flat = isinstance(paint, tuple)
        if flat:
            pr, pg, pb, pa = paint
        for row, (x0, cov) in rows.items():
            base = row * w + x0
            for i, c in enumerate(cov):
                if c <= 0.0:
                    continue
                if not flat:
                    pr, pg, pb, pa = paint.at(x0 + i + 0.5, row + 0.5)
                a = c * pa * opacity
                if a <= 0.0:
                    continue
                k = base + i
                inv = 1.0 - a
                R[k] = pr * a + R[k] * inv
                G[k] = pg * a + G[k] * inv
                B[k] = pb * a + B[k] * inv
                A[k] = a + A[k] * inv

    def erase(self, shapes):
        """Cuts the shapes out of what is drawn (for knocked-out glyphs)."""
        rows = self._coverage(shapes)
        w = self.w
        for row, (x0, cov) in rows.items():
            base = row * w + x0
            for i, c in enumerate(cov):
                if c > 0.0:
                    k = base + i
                    keep = 1.0 - c
                    self.r[k] *= keep
                    self.g[k] *= keep
                    self.b[k] *= keep
                    self.a[k] *= keep

    def fill_rows(self, colour_of_row):
        """Fills every row with one colour (big backgrounds: cheap)."""
        w = self.w
        for y in range(self.h):
            r, g, b, a = colour_of_row(y)
            base = y * w
            self.r[base:base + w] = [r * a] * w
            self.g[base:base + w] = [g * a] * w
            self.b[base:base + w] = [b * a] * w
            self.a[base:base + w] = [a] * w

    def fill_columns(self, colour_of_column):
        w = self.w
        row_r, row_g, row_b, row_a = [], [], [], []
        for x in range(w):
            r, g, b, a = colour_of_column(x)
            row_r.append(r * a)
            row_g.append(g * a)
            row_b.append(b * a)
            row_a.append(a)
        for y in range(self.h):
            base = y * w
            self.r[base:base + w] = row_r
            self.g[base:base + w] = row_g
            self.b[base:base + w] = row_b
            self.a[base:base + w] = row_a

    def downsampled(self, factor):
        """Box-filtered copy at 1/factor of the size (the supersampled small icons)."""
        w, h = self.w // factor, self.h // factor
        out = Canvas(w, h)
        n = float(factor * factor)
        W = self.w
        for y in range(h):
            for x in range(w):
                sr = sg = sb = sa = 0.0
                for yy in range(y * factor, y * factor + factor):
                    base = yy * W + x * factor
                    for k in range(base, base + factor):
                        sr += self.r[k]
                        sg += self.g[k]
                        sb += self.b[k]
                        sa += self.a[k]
                k = y * w + x
                out.r[k], out.g[k], out.b[k], out.a[k] = sr / n, sg / n, sb / n, sa / n
        return out

    def rgba_rows(self):
        """Straight 8-bit RGBA rows, top to bottom."""
        rows = []
        w = self.w
        for y in range(self.h):
            row = bytearray(w * 4)
            for x in range(w):
                k = y * w + x
                a = self.a[k]
                if a <= 0.0:
                    continue
                inv = 1.0 / a
                row[x * 4] = min(255, int(self.r[k] * inv + 0.5))
                row[x * 4 + 1] = min(255, int(self.g[k] * inv + 0.5))
                row[x * 4 + 2] = min(255, int(self.b[k] * inv + 0.5))
                row[x * 4 + 3] = min(255, int(a * 255 + 0.5))
            rows.append(bytes(row))
        return rows

    def rgb_rows_over(self, background):
        """8-bit RGB rows flattened over an opaque background colour (JPEG, BMP)."""
        br, bg, bb = background[:3]
        rows = []
        w = self.w
        for y in range(self.h):
            row = bytearray(w * 3)
            for x in range(w):
                k = y * w + x
                inv = 1.0 - self.a[k]
                row[x * 3] = min(255, int(self.r[k] + br * inv + 0.5))
                row[x * 3 + 1] = min(255, int(self.g[k] + bg * inv + 0.5))
                row[x * 3 + 2] = min(255, int(self.b[k] + bb * inv + 0.5))
            rows.append(bytes(row))
        return rows


# ---------------------------------------------------------------------------------------------
# A stroke font for the few words and numbers drawn into pictures. Glyphs sit in a box one unit
# high; the number after each glyph is its advance.


def _glyphs():
    g = {}
    g['0'] = ([arc_points(0.28, 0.5, 0.25, 0.47, 0, 360)], 0.72)
    g['1'] = ([[(0.10, 0.20), (0.32, 0.03), (0.32, 0.97)]], 0.62)
    g['2'] = ([arc_points(0.28, 0.27, 0.23, 0.24, 200, 385) + [(0.05, 0.97), (0.54, 0.97)]], 0.72)
    g['3'] = ([arc_points(0.27, 0.26, 0.21, 0.23, 200, 450),
               arc_points(0.27, 0.73, 0.25, 0.24, -90, 160)], 0.72)
    g['4'] = ([[(0.42, 0.97), (0.42, 0.03), (0.03, 0.68), (0.56, 0.68)]], 0.72)
    g['5'] = ([[(0.50, 0.03), (0.10, 0.03), (0.07, 0.46)] + arc_points(0.27, 0.68, 0.25, 0.29, 220, 520)],
              0.72)
    six = [arc_points(0.28, 0.69, 0.25, 0.28, 0, 360), arc_points(0.52, 0.62, 0.49, 0.59, 180, 258)]
    g['6'] = (six, 0.72)
    g['9'] = ([[(0.56 - x, 1.0 - y) for (x, y) in p] for p in six], 0.72)
    g['7'] = ([[(0.03, 0.03), (0.54, 0.03), (0.18, 0.97)]], 0.72)
    g['8'] = ([arc_points(0.28, 0.26, 0.2, 0.23, 0, 360), arc_points(0.28, 0.73, 0.25, 0.24, 0, 360)],
              0.72)
    g['%'] = ([arc_points(0.15, 0.2, 0.12, 0.15, 0, 360), arc_points(0.63, 0.8, 0.12, 0.15, 0, 360),
               [(0.68, 0.03), (0.10, 0.97)]], 0.92)
    g['V'] = ([[(0.0, 0.0), (0.31, 1.0), (0.62, 0.0)]], 0.82)
    g['U'] = ([[(0.0, 0.0), (0.0, 0.62)] + arc_points(0.28, 0.62, 0.28, 0.38, 180, 0)
               + [(0.56, 0.0)]], 0.80)
    g['N'] = ([[(0.0, 1.0), (0.0, 0.0), (0.56, 1.0), (0.56, 0.0)]], 0.80)
    g['K'] = ([[(0.0, 0.0), (0.0, 1.0)], [(0.54, 0.0), (0.02, 0.62)], [(0.2, 0.42), (0.56, 1.0)]], 0.76)
    g['O'] = ([arc_points(0.33, 0.5, 0.33, 0.5, 0, 360)], 0.90)
    g['S'] = ([arc_points(0.28, 0.26, 0.24, 0.24, -15, -270)
               + arc_points(0.28, 0.74, 0.26, 0.24, -90, 165)], 0.72)
    g['D'] = ([[(0.0, 0.0), (0.0, 1.0), (0.22, 1.0)] + arc_points(0.22, 0.5, 0.38, 0.5, 90, -90)
               + [(0.0, 0.0)]], 0.76)
    g['?'] = ([arc_points(0.28, 0.28, 0.24, 0.25, 190, 420) + [(0.28, 0.58), (0.28, 0.68)],
               [(0.28, 0.95), (0.28, 0.96)]], 0.66)
    g['!'] = ([[(0.1, 0.04), (0.1, 0.64)], [(0.1, 0.95), (0.1, 0.96)]], 0.3)
    g[' '] = ([], 0.45)
    return g


GLYPHS = _glyphs()


def text_width(text, size, spacing=0.08):
    return sum((GLYPHS[ch][1] + spacing) * size for ch in text) - spacing * size


def text_shapes(text, x, y, size, weight, spacing=0.08):
    """Stroked glyph shapes; (x, y) is the top left of the text, size its height."""
    shapes = []
    for ch in text:
        polylines, advance = GLYPHS[ch]
        for line in polylines:
            pts = [(x + px * size, y + py * size) for (px, py) in line]
            shapes += stroke(pts, weight)
        x += (advance + spacing) * size
    return shapes


def centred_text(text, cx, cy, size, weight, spacing=0.08):
    w = text_width(text, size, spacing)
    return text_shapes(text, cx - w / 2.0, cy - size / 2.0, size, weight, spacing)


# ---------------------------------------------------------------------------------------------
# File formats


def _png_chunk(kind, data):
    return (struct.pack('>I', len(data)) + kind + data
            + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_bytes(canvas):
    raw = b''.join(b'\x00' + row for row in canvas.rgba_rows())
    header = struct.pack('>IIBBBBB', canvas.w, canvas.h, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + _png_chunk(b'IHDR', header)
            + _png_chunk(b'IDAT', zlib.compress(raw, 9)) + _png_chunk(b'IEND', b''))


def bmp_bytes(canvas, background):
    """24-bit bottom-up BMP with a BITMAPINFOHEADER."""
    rows = canvas.rgb_rows_over(background)
    stride = (canvas.w * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):
        bgr = bytearray(len(row))
        bgr[0::3], bgr[1::3], bgr[2::3] = row[2::3], row[1::3], row[0::3]
        pixels += bgr + b'\x00' * (stride - len(row))
    info = struct.pack('<IiiHHIIiiII', 40, canvas.w, canvas.h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack('<2sIHHI', b'BM', 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + bytes(pixels)


def bmp_dib_for_icon(canvas):
    """An icon directory image: 32-bit BGRA DIB with its double height and an AND mask."""
    rows = canvas.rgba_rows()
    w, h = canvas.w, canvas.h
    pixels = bytearray()
    for row in reversed(rows):
        bgra = bytearray(len(row))
        bgra[0::4], bgra[1::4], bgra[2::4], bgra[3::4] = row[2::4], row[1::4], row[0::4], row[3::4]
        pixels += bgra
    mask_stride = ((w + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(w):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    info = struct.pack('<IiiHHIIiiII', 40, w, h * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return info + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: [(size, bytes)]; sizes of 256 are written as 0 in the directory."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b''
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack('<BBBBHHII', dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


# Baseline JPEG (one scan, 4:4:4, the standard tables of the JPEG specification's annex K).

_ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34,
           27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37,
           44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]
_LUMA_Q = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57,
           69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55,
           64, 81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100,
           103, 99]
_CHROMA_Q = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99,
             99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32
_DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
_DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
_AC_LUMA = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D], bytes.fromhex(
    '01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a'
    '25262728292a3435363738393a434445464748494a535455565758595a636465666768696a737475767778'
    '797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7'
    'c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa'))
_AC_CHROMA = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], bytes.fromhex(
    '000102031104052131061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f1'
    '1718191a262728292a35363738393a434445464748494a535455565758595a636465666768696a73747576'
    '7778797a82838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4'
    'c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa'))


def _huffman_codes(table):
    counts, symbols = table
    assert sum(counts) == len(symbols)
    codes = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            codes[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def _scaled_table(table, quality):
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    return [max(1, min(255, (q * scale + 50) // 100)) for q in table]


_COS = [[math.cos((2 * x + 1) * u * math.pi / 16) * (math.sqrt(0.5) if u == 0 else 1.0) / 2.0
         for x in range(8)] for u in range(8)]


def _dct(block):
    tmp = [0.0] * 64
    for y in range(8):
        row = block[y * 8:y * 8 + 8]
        for u in range(8):
            c = _COS[u]
            tmp[y * 8 + u] = sum(row[x] * c[x] for x in range(8))
    out = [0.0] * 64
    for u in range(8):
        col = [tmp[y * 8 + u] for y in range(8)]
        for v in range(8):
            c = _COS[v]
            out[v * 8 + u] = sum(col[y] * c[y] for y in range(8))
    return out


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, length):
        self.acc = (self.acc << length) | code
        self.n += length
        while self.n >= 8:
            self.n -= 8
            byte = (self.acc >> self.n) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)
        self.acc &= (1 << self.n) - 1

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)


def _magnitude(value):
    v = abs(value)
    size = v.bit_length()
    bits = value if value >= 0 else value + (1 << size) - 1
    return size, bits


def jpeg_bytes(canvas, background, quality=92):
    rows = canvas.rgb_rows_over(background)
    w, h = canvas.w, canvas.h
    planes = ([], [], [])
    for y in range((h + 7) // 8 * 8):
        row = rows[min(y, h - 1)]
        for x in range((w + 7) // 8 * 8):
            xi = min(x, w - 1) * 3
            r, g, b = row[xi], row[xi + 1], row[xi + 2]
            planes[0].append(0.299 * r + 0.587 * g + 0.114 * b - 128)
            planes[1].append(-0.168736 * r - 0.331264 * g + 0.5 * b)
            planes[2].append(0.5 * r - 0.418688 * g - 0.081312 * b)
    pw = (w + 7) // 8 * 8
    # The tables are written and applied in zig-zag order.
    qtables = tuple([table[_ZIGZAG[i]] for i in range(64)]
                    for table in (_scaled_table(_LUMA_Q, quality), _scaled_table(_CHROMA_Q, quality)))
    dc_codes = (_huffman_codes(_DC_LUMA), _huffman_codes(_DC_CHROMA))
    ac_codes = (_huffman_codes(_AC_LUMA), _huffman_codes(_AC_CHROMA))
    bits = _BitWriter()
    previous_dc = [0, 0, 0]
    for by in range(0, (h + 7) // 8 * 8, 8):
        for bx in range(0, pw, 8):
            for comp in range(3):
                plane = planes[comp]
                block = [plane[(by + y) * pw + bx + x] for y in range(8) for x in range(8)]
                coeffs = _dct(block)
                q = qtables[0 if comp == 0 else 1]
                zz = [int(round(coeffs[_ZIGZAG[i]] / q[i])) for i in range(64)]
                t = 0 if comp == 0 else 1
                diff = zz[0] - previous_dc[comp]
                previous_dc[comp] = zz[0]
                size, value = _magnitude(diff)
                bits.put(*dc_codes[t][size])
                if size:
                    bits.put(value, size)
                run = 0
                for i in range(1, 64):
                    if zz[i] == 0:
                        run += 1
                        continue
                    while run > 15:
                        bits.put(*ac_codes[t][0xF0])
                        run -= 16
                    size, value = _magnitude(zz[i])
                    bits.put(*ac_codes[t][(run << 4) | size])
                    bits.put(value, size)
                    run = 0
                if run:
                    bits.put(*ac_codes[t][0x00])
    bits.flush()

    def segment(marker, payload):
        return struct.pack('>BBH', 0xFF, marker, len(payload) + 2) + payload

    out = b'\xff\xd8'
    out += segment(0xE0, b'JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00')
    for i, table in enumerate(qtables):
        out += segment(0xDB, bytes([i]) + bytes(table))
    out += segment(0xC0, struct.pack('>BHHB', 8, h, w, 3) + bytes([1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]))
    for cls_id, table in ((0x00, _DC_LUMA), (0x10, _AC_LUMA), (0x01, _DC_CHROMA), (0x11, _AC_CHROMA)):
        out += segment(0xC4, bytes([cls_id]) + bytes(table[0]) + bytes(table[1]))
    out += segment(0xDA, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]))
    return out + bytes(bits.out) + b'\xff\xd9'
