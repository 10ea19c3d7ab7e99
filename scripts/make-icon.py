#!/usr/bin/env python3
"""Draws the application icon and writes it as resources/icon.png.

The icon is a teal isometric block on a rounded-square backdrop; a "V" is
inlaid so that it folds around the block's front edge, one arm on each side
face. Only the Python standard library is used, so the icon can be rebuilt on
any machine, and the output is byte-for-byte the same on every run.

Shapes are rasterised with 4x4 supersampling per pixel (coverage = covered
samples / 16) and composited front to back in premultiplied RGBA. Colours are
smooth functions evaluated at pixel centres, so only the shape edges need the
extra samples.

Usage: make-icon.py [OUTPUT]   (default: resources/icon.png next to scripts/)
"""

import math
import os
import struct
import sys
import zlib
from itertools import accumulate

SIZE = 512
SS = 4                     # supersampling factor on each axis
FULL = SS * SS             # mask value of a fully covered pixel


# --------------------------------------------------------------------------
# Geometry helpers
# --------------------------------------------------------------------------

def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(lerp(a, b, t) for a, b in zip(c1, c2))


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def smoothstep(e0, e1, v):
    t = clamp01((v - e0) / (e1 - e0))
    return t * t * (3.0 - 2.0 * t)


def rounded_rect(x0, y0, x1, y1, r, steps=32):
    """Clockwise (in y-down screen space) outline of a rounded rectangle."""
    pts = []
    corners = ((x1 - r, y0 + r, -90.0), (x1 - r, y1 - r, 0.0),
               (x0 + r, y1 - r, 90.0), (x0 + r, y0 + r, 180.0))
    for cx, cy, start in corners:
        for i in range(steps + 1):
            a = math.radians(start + 90.0 * i / steps)
            pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def offset_polygon(pts, d):
    """Moves every edge of a simple polygon outward by d (mitred corners).

    Works for either winding: the sign of the area picks the outward side.
    """
    n = len(pts)
    area = sum(pts[i][0] * pts[(i + 1) % n][1] - pts[(i + 1) % n][0] * pts[i][1]
               for i in range(n))
    sign = 1.0 if area > 0 else -1.0
    lines = []
    for i in range(n):
        (ax, ay), (bx, by) = pts[i], pts[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        ln = math.hypot(ex, ey)
        nx, ny = sign * ey / ln, -sign * ex / ln   # outward normal
        lines.append(((ax + nx * d, ay + ny * d), (ex, ey)))
    out = []
    for i in range(n):
        (p1, d1), (p2, d2) = lines[i - 1], lines[i]
        den = d1[0] * d2[1] - d1[1] * d2[0]
        if abs(den) < 1e-12:
            out.append(p2)
            continue
        t = ((p2[0] - p1[0]) * d2[1] - (p2[1] - p1[1]) * d2[0]) / den
        out.append((p1[0] + d1[0] * t, p1[1] + d1[1] * t))
    return out


def rounded_convex(pts, r, steps=12):
    """Rounds every corner of a convex polygon with radius r (same outline size)."""
    n = len(pts)
    inner = offset_polygon(pts, -r)
    area = sum(pts[i][0] * pts[(i + 1) % n][1] - pts[(i + 1) % n][0] * pts[i][1]
               for i in range(n))
    sign = 1.0 if area > 0 else -1.0
    normals = []
    for i in range(n):
        (ax, ay), (bx, by) = inner[i], inner[(i + 1) % n]
        ln = math.hypot(bx - ax, by - ay)
        normals.append(math.atan2(-sign * (bx - ax) / ln, sign * (by - ay) / ln))
    out = []
    for i in range(n):
        a0, a1 = normals[i - 1], normals[i]
        while a1 - a0 > math.pi:
            a1 -= 2 * math.pi
        while a0 - a1 > math.pi:
            a1 += 2 * math.pi
        cx, cy = inner[i]
        for k in range(steps + 1):
            a = lerp(a0, a1, k / steps)
            out.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return out


def scale_about(pts, cx, cy, f):
    return [(cx + (x - cx) * f, cy + (y - cy) * f) for x, y in pts]


# --------------------------------------------------------------------------
# Rasteriser: polygon -> coverage mask (ints 0..FULL per pixel)
# --------------------------------------------------------------------------

def mask_of(contours):
    """Coverage of the union of contours (non-zero winding), 4x4 samples."""
    edges = []
    for pts in contours:
        n = len(pts)
        for i in range(n):
            (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % n]
            if y0 == y1:
                continue
            direction = 1 if y1 > y0 else -1
            if y0 > y1:
                x0, y0, x1, y1 = x1, y1, x0, y0
            edges.append((y0, y1, x0, (x1 - x0) / (y1 - y0), direction))
    sub_w = SIZE * SS
    mask = [0] * (SIZE * SIZE)
    if not edges:
        return mask
    ymin = max(0, int(math.floor(min(e[0] for e in edges))))
    ymax = min(SIZE, int(math.ceil(max(e[1] for e in edges))) + 1)
    for py in range(ymin, ymax):
        diff = [0] * (sub_w + 1)
        any_span = False
        for k in range(SS):
            sy = py + (k + 0.5) / SS
            xs = []
            for y0, y1, x0, slope, direction in edges:
                if y0 <= sy < y1:
                    xs.append((x0 + (sy - y0) * slope, direction))
            if not xs:
                continue
            xs.sort()
            winding = 0
            for i, (x, direction) in enumerate(xs):
                was = winding
                winding += direction
                if was == 0 and winding != 0:
                    start = x
                elif was != 0 and winding == 0:
                    i0 = min(sub_w, max(0, math.ceil(start * SS - 0.5)))
                    i1 = min(sub_w, max(0, math.ceil(x * SS - 0.5)))
                    if i1 > i0:
                        diff[i0] += 1
                        diff[i1] -= 1
                        any_span = True
        if not any_span:
            continue
        counts = list(accumulate(diff[:sub_w]))
        cum = list(accumulate(counts))
        ends = cum[SS - 1::SS]
        row = [ends[0]] + [b - a for a, b in zip(ends, ends[1:])]
        mask[py * SIZE:(py + 1) * SIZE] = row
    return mask


def mask_mul(a, b):
    return [x * y // FULL if x and y else 0 for x, y in zip(a, b)]


def mask_sub(a, b):
    return [x * (FULL - y) // FULL if x else 0 for x, y in zip(a, b)]


# --------------------------------------------------------------------------
# Canvas (premultiplied float RGBA)
# --------------------------------------------------------------------------

class Canvas:
    def __init__(self):
        n = SIZE * SIZE
        self.r = [0.0] * n
        self.g = [0.0] * n
        self.b = [0.0] * n
        self.a = [0.0] * n

    def paint(self, mask, shade):
        """Composites shade(x, y) -> (r, g, b, alpha) over the canvas where mask > 0."""
        r, g, b, a = self.r, self.g, self.b, self.a
        for i, m in enumerate(mask):
            if not m:
                continue
            y, x = divmod(i, SIZE)
            cr, cg, cb, ca = shade(x + 0.5, y + 0.5)
            alpha = ca * m / FULL
            if alpha <= 0.0:
                continue
            keep = 1.0 - alpha
            r[i] = cr * alpha + r[i] * keep
            g[i] = cg * alpha + g[i] * keep
            b[i] = cb * alpha + b[i] * keep
            a[i] = alpha + a[i] * keep

    def paint_field(self, bounds, field):
        """Composites a soft shape with no hard edge: field(x, y) -> (r, g, b, alpha)."""
        x0, y0, x1, y1 = bounds
        r, g, b, a = self.r, self.g, self.b, self.a
        for y in range(max(0, y0), min(SIZE, y1)):
            for x in range(max(0, x0), min(SIZE, x1)):
                cr, cg, cb, ca = field(x + 0.5, y + 0.5)
                if ca <= 0.0:
                    continue
                i = y * SIZE + x
                keep = 1.0 - ca
                r[i] = cr * ca + r[i] * keep
                g[i] = cg * ca + g[i] * keep
                b[i] = cb * ca + b[i] * keep
                a[i] = ca + a[i] * keep

    def rgba_rows(self):
        """Un-premultiplied 8-bit RGBA scanlines."""
        rows = []
        for y in range(SIZE):
            row = bytearray(SIZE * 4)
            for x in range(SIZE):
                i = y * SIZE + x
                al = self.a[i]
                if al <= 0.0:
                    continue
                o = x * 4
                row[o] = min(255, max(0, int(self.r[i] / al * 255.0 + 0.5)))
                row[o + 1] = min(255, max(0, int(self.g[i] / al * 255.0 + 0.5)))
                row[o + 2] = min(255, max(0, int(self.b[i] / al * 255.0 + 0.5)))
                row[o + 3] = min(255, max(0, int(al * 255.0 + 0.5)))
            rows.append(bytes(row))
        return rows


# --------------------------------------------------------------------------
# PNG writer
# --------------------------------------------------------------------------

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prev):
    bpp = 4
    out = bytearray(len(row))
    for i, v in enumerate(row):
        left = row[i - bpp] if i >= bpp else 0
        up = prev[i]
        if kind == 0:
            pred = 0
        elif kind == 1:
            pred = left
        elif kind == 2:
            pred = up
        elif kind == 3:
            pred = (left + up) >> 1
        else:
            pred = paeth(left, up, prev[i - bpp] if i >= bpp else 0)
        out[i] = (v - pred) & 0xFF
    return bytes(out)


def png_bytes(rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    prev = bytes(SIZE * 4)
    for row in rows:
        # Pick the filter whose output has the smallest sum of signed magnitudes
        # (the usual heuristic); deterministic, and it keeps the file small.
        best = None
        for kind in range(5):
            f = filter_row(kind, row, prev)
            score = sum(v if v < 128 else 256 - v for v in f)
            if best is None or score < best[0]:
                best = (score, kind, f)
        raw.append(best[1])
        raw += best[2]
        prev = row
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


# --------------------------------------------------------------------------
# The design
# --------------------------------------------------------------------------

def rgb(hex_text):
    v = int(hex_text, 16)
    return ((v >> 16) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0)


# Palette: deep teal backdrop, emerald-to-teal block, pale mint inlay.
BG_TOP = rgb("1b4a4c")
BG_BOTTOM = rgb("0a2026")
BG_GLOW = rgb("2c7a70")
TOP_FRONT = rgb("7fe3bd")
TOP_BACK = rgb("5fcfa8")
LEFT_HIGH = rgb("23a58d")
LEFT_LOW = rgb("157e72")
RIGHT_HIGH = rgb("116a6a")
RIGHT_LOW = rgb("0b4c52")
INLAY_LEFT_HIGH = rgb("f2fff9")
INLAY_LEFT_LOW = rgb("c9f3e2")
INLAY_RIGHT_HIGH = rgb("bfe9dc")
INLAY_RIGHT_LOW = rgb("98d6c6")
GROOVE_LEFT = rgb("0c5a52")
GROOVE_RIGHT = rgb("06343a")


def draw(canvas):
    # Backdrop: rounded square with a vertical gradient and a glow behind the block.
    bx0, by0, bx1, by1 = 24.0, 24.0, 488.0, 488.0
    backdrop = mask_of([rounded_rect(bx0, by0, bx1, by1, 104.0)])

    def backdrop_shade(x, y):
        t = (y - by0) / (by1 - by0)
        c = mix(BG_TOP, BG_BOTTOM, smoothstep(0.0, 1.0, t))
        d = math.hypot(x - 256.0, (y - 236.0) * 1.1) / 250.0
        glow = clamp01(1.0 - d) ** 2 * 0.55
        c = mix(c, BG_GLOW, glow)
        return c + (1.0,)

    canvas.paint(backdrop, backdrop_shade)

    # Thin light rim along the top of the backdrop, fading out downward.
    rim = mask_sub(backdrop, mask_of([rounded_rect(bx0 + 3, by0 + 3, bx1 - 3, by1 - 3, 101.0)]))
    canvas.paint(rim, lambda x, y: (1.0, 1.0, 1.0, 0.16 * (1.0 - smoothstep(by0, 300.0, y))))

    # Block geometry: a hexagon around the shared corner C of the three faces.
    s = 146.0
    cx, cy = 256.0, 262.0
    hx, hy = s * math.cos(math.radians(30.0)), s * 0.5
    C = (cx, cy)
    T = (cx, cy - s)
    UR = (cx + hx, cy - hy)
    LR = (cx + hx, cy + hy)
    B = (cx, cy + s)
    LL = (cx - hx, cy + hy)
    UL = (cx - hx, cy - hy)

    # Soft contact shadow under the block.
    def shadow(x, y):
        dx = (x - cx) / 150.0
        dy = (y - (B[1] + 4.0)) / 34.0
        d2 = dx * dx + dy * dy
        return (0.0, 0.02, 0.03, 0.55 * math.exp(-d2 * 2.2))

    canvas.paint_field((60, int(B[1]) - 60, 452, int(B[1]) + 70), shadow)

    silhouette = mask_of([rounded_convex([T, UR, LR, B, LL, UL], 14.0)])
    # Faces are grown outward from C so their outer edges lie beyond the
    # silhouette; only the rounded silhouette then shapes the outer border.
    right_face = mask_mul(silhouette, mask_of([scale_about([C, UR, LR, B], cx, cy, 1.2)]))
    top_face = mask_mul(silhouette, mask_of([scale_about([C, UL, T, UR], cx, cy, 1.2)]))

    def left_shade(x, y):
        t = clamp01((y - (cy - hy)) / (s * 1.5))
        return mix(LEFT_HIGH, LEFT_LOW, t) + (1.0,)

    def right_shade(x, y):
        t = clamp01((y - (cy - hy)) / (s * 1.5))
        return mix(RIGHT_HIGH, RIGHT_LOW, t) + (1.0,)

    def top_shade(x, y):
        t = clamp01((y - T[1]) / s)
        return mix(TOP_BACK, TOP_FRONT, t) + (1.0,)

    canvas.paint(silhouette, left_shade)
    canvas.paint(right_face, right_shade)
    canvas.paint(top_face, top_shade)

    # A faintly raised panel on the top face gives the block some depth.
    top_centre = (cx, cy - hy)
    panel = mask_of([rounded_convex(scale_about([C, UL, T, UR], top_centre[0], top_centre[1], 0.72), 8.0)])
    panel_rim = mask_sub(panel, mask_of([rounded_convex(
        scale_about([C, UL, T, UR], top_centre[0], top_centre[1], 0.72 - 0.035), 7.0)]))
    canvas.paint(panel, lambda x, y: (1.0, 1.0, 1.0, 0.07))
    canvas.paint(panel_rim, lambda x, y: (1.0, 1.0, 1.0, 0.10 + 0.12 * clamp01((y - T[1]) / s)))

    # Bevel highlights along the three edges that meet at C.
    def edge_band(p, q, w):
        (px, py), (qx, qy) = p, q
        ex, ey = qx - px, qy - py
        ln = math.hypot(ex, ey)
        nx, ny = -ey / ln * w * 0.5, ex / ln * w * 0.5
        return [(px + nx, py + ny), (qx + nx, qy + ny), (qx - nx, qy - ny), (px - nx, py - ny)]

    def inset(p, q, amount):
        (px, py), (qx, qy) = p, q
        ln = math.hypot(qx - px, qy - py)
        t = amount / ln
        return (px + (qx - px) * t, py + (qy - py) * t)

    top_edges = mask_mul(silhouette, mask_of([
        edge_band(C, inset(UL, C, 10.0), 3.0),
        edge_band(C, inset(UR, C, 10.0), 3.0),
    ]))
    canvas.paint(top_edges, lambda x, y: (1.0, 1.0, 1.0, 0.42))
    front_edge = mask_mul(silhouette, mask_of([edge_band(C, inset(B, C, 12.0), 2.0)]))
    canvas.paint(front_edge, lambda x, y: (1.0, 1.0, 1.0, 0.14))

    # The "V": drawn in an unfolded plane where u = 0 is the front edge, u < 0
    # is the left face and u > 0 the right face (|u| = 1 at the back edge),
    # v runs from 0 at the top edge to 1 at the bottom. Every outline edge
    # lies inside one face, so mapping the vertices gives the folded outline.
    def to_image(u, v):
        if u <= 0.0:
            return (cx + u * hx, cy - (-u) * hy + v * s)
        return (cx + u * hx, cy - u * hy + v * s)

    a, w, top_v, bottom_v = 0.64, 0.24, 0.17, 0.80
    # Inner notch height follows from keeping the stroke width constant.
    slope = (bottom_v - top_v) / a
    inner_v = bottom_v - w * math.sqrt(1.0 + slope * slope)
    v_shape = [(-a, top_v), (-a + w, top_v), (0.0, inner_v),
               (a - w, top_v), (a, top_v), (0.0, bottom_v)]
    groove_shape = offset_polygon(v_shape, 0.045)

    groove = mask_of([[to_image(u, v) for u, v in groove_shape]])
    inlay = mask_of([[to_image(u, v) for u, v in v_shape]])

    canvas.paint(groove, lambda x, y: (GROOVE_LEFT if x < cx else GROOVE_RIGHT) + (1.0,))

    def inlay_shade(x, y):
        t = clamp01((y - (cy - 0.6 * hy)) / (s * 1.1))
        if x < cx:
            return mix(INLAY_LEFT_HIGH, INLAY_LEFT_LOW, t) + (1.0,)
        return mix(INLAY_RIGHT_HIGH, INLAY_RIGHT_LOW, t) + (1.0,)

    canvas.paint(inlay, inlay_shade)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "icon.png")
    canvas = Canvas()
    draw(canvas)
    data = png_bytes(canvas.rgba_rows())
    with open(out, "wb") as f:
        f.write(data)
    print(f"wrote {os.path.normpath(out)} ({len(data)} bytes)")


if __name__ == "__main__":
    main()
