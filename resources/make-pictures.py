#!/usr/bin/env python3
"""Draws the pictures of Varnhold Firewall into resources/gfx/.

Run by hand after changing a drawing, then commit the files it writes:

    python3 resources/make-pictures.py

It needs nothing but the Python 3 standard library and writes the same bytes on every run.
Every picture is drawn from vector shapes (paths, strokes, gradients) by a small scanline
rasteriser that computes exact horizontal coverage on 16 sub-rows per pixel, so edges are
anti-aliased. PNG files are written with zlib, GIF files with the LZW encoder below after a
median-cut reduction to 256 colours.

Files written (sizes in pixels):
    splash.gif 400x250        the start-up picture
    banner.gif 312x45         top of the alert window and of the options page
    level.gif 180x86          picture in the security level frame
    level-small.png 16x16     beside the level title
    icon.png 256x256, icon-16/22/24/32/48/64/128.png, icon.svg    the program icon
    tb-<name>.png, tb-<name>-hot.png 20x20 for stop, refresh, view, options, block, log
    icon-stopped-16/22/24/32/48/64/128.png    the tray icon while monitoring is stopped

Every picture a window shows at its own size (banner, level, level-small, the toolbar images)
also gets a <name>@2x.png drawn from the same shapes at twice the size, for screens scaled by 2.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "gfx")
SUBROWS = 16


def hexc(text, a=1.0):
    text = text.lstrip("#")
    return (int(text[0:2], 16) / 255.0, int(text[2:4], 16) / 255.0, int(text[4:6], 16) / 255.0, a)


def mix(c1, c2, t):
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(4))


# The palette: calm dark teal and blue, amber as the accent.
INK = hexc("#0b2a36")
DEEP = hexc("#0d3b4a")
TEAL = hexc("#17697a")
TEAL_MID = hexc("#1f8597")
WHITE = hexc("#ffffff")
AMBER = hexc("#f2a93b")
AMBER_DARK = hexc("#d9822b")
AMBER_LIGHT = hexc("#f8c66a")


# Geometry: paths, basic shapes and strokes.


class Path:
    """A set of closed contours, each a list of points; curves are flattened on entry."""

    def __init__(self):
        self.contours = []
        self.cur = None

    def move(self, x, y):
        self.cur = [(x, y)]
        self.contours.append(self.cur)
        return self

    def line(self, x, y):
        self.cur.append((x, y))
        return self

    def cubic(self, x1, y1, x2, y2, x, y, n=32):
        x0, y0 = self.cur[-1]
        for i in range(1, n + 1):
            t = i / n
            u = 1 - t
            a, b, c, d = u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t
            self.cur.append((a * x0 + b * x1 + c * x2 + d * x, a * y0 + b * y1 + c * y2 + d * y))
        return self

    def arc(self, cx, cy, rx, ry, a0, a1, n=None):
        """Appends points of an elliptic arc; angles in degrees, 0 = +x, 90 = down."""
        if n is None:
            n = max(4, int(abs(a1 - a0) / 6))
        for i in range(n + 1):
            a = math.radians(a0 + (a1 - a0) * i / n)
            p = (cx + rx * math.cos(a), cy + ry * math.sin(a))
            if self.cur is None:
                self.move(*p)
            else:
                self.cur.append(p)
        return self

    def add_contour(self, pts):
        self.contours.append(list(pts))
        self.cur = None
        return self

    def add(self, other):
        self.contours.extend([list(c) for c in other.contours])
        self.cur = None
        return self

    def mapped(self, f):
        p = Path()
        p.contours = [[f(x, y) for (x, y) in c] for c in self.contours]
        return p

    def scaled(self, s, tx=0.0, ty=0.0):
        return self.mapped(lambda x, y: (tx + x * s, ty + y * s))


def signed_area(pts):
    a = 0.0
    n = len(pts)
    for i in range(n):
        x0, y0 = pts[i]
        x1, y1 = pts[(i + 1) % n]
        a += x0 * y1 - x1 * y0
    return a / 2


def oriented(pts, sign=1):
    return list(pts) if signed_area(pts) * sign >= 0 else list(reversed(pts))


def rect(x, y, w, h, sign=1):
    return Path().add_contour(oriented([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], sign))


def ellipse(cx, cy, rx, ry, sign=1, n=None):
    if n is None:
        n = max(12, min(256, int(2 * math.pi * max(rx, ry) * 1.2)))
    pts = [
        (cx + rx * math.cos(2 * math.pi * i / n), cy + ry * math.sin(2 * math.pi * i / n))
        for i in range(n)
    ]
    return Path().add_contour(oriented(pts, sign))


def circle(cx, cy, r, sign=1, n=None):
    return ellipse(cx, cy, r, r, sign, n)


def polygon(pts, sign=1):
    return Path().add_contour(oriented(pts, sign))


def stroke(pts, width, cap="round", closed=False):
    """Outline of a polyline as a union of positively oriented pieces (fill with nonzero).

    Joins are round; caps are round or butt."""
    hw = width / 2.0
    pts = [p for i, p in enumerate(pts) if i == 0 or p != pts[i - 1]]
    if closed and pts[0] != pts[-1]:
        pts = pts + [pts[0]]
    out = Path()
    n = len(pts)
    segs = []
    for i in range(n - 1):
        (x0, y0), (x1, y1) = pts[i], pts[i + 1]
        dx, dy = x1 - x0, y1 - y0
        ln = math.hypot(dx, dy)
        ux, uy = dx / ln, dy / ln
        nx, ny = -uy * hw, ux * hw
        quad = [(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)]
        out.add_contour(oriented(quad))
        segs.append((ux, uy))
    rn = max(8, min(48, int(2 * math.pi * hw * 1.5)))
    joints = range(0, n) if closed else range(1, n - 1)
    for i in joints:
        a = segs[i - 1] if i > 0 else segs[-1]
        b = segs[i] if i < len(segs) else segs[0]
        turn = a[0] * b[1] - a[1] * b[0]
        if abs(turn) < 1e-9 and a[0] * b[0] + a[1] * b[1] > 0:
            continue
        out.add(circle(pts[i][0], pts[i][1], hw, n=rn))
    if cap == "round" and not closed:
        out.add(circle(pts[0][0], pts[0][1], hw, n=rn))
        out.add(circle(pts[-1][0], pts[-1][1], hw, n=rn))
    return out


def union(*paths):
    p = Path()
    for q in paths:
        p.add(q)
    return p


# Rasteriser and canvas.


def coverage(path, w, h, rule="nonzero", sub=SUBROWS):
    """Coverage of a path per pixel: (x0, y0, x1, y1, values) over its clipped bounding box."""
    xs = [x for c in path.contours for (x, _) in c]
    ys = [y for c in path.contours for (_, y) in c]
    if not xs:
        return None
    bx0 = max(0, int(math.floor(min(xs))))
    bx1 = min(w, int(math.ceil(max(xs))))
    by0 = max(0, int(math.floor(min(ys))))
    by1 = min(h, int(math.ceil(max(ys))))
    if bx1 <= bx0 or by1 <= by0:
        return None
    bw = bx1 - bx0
    nsub = (by1 - by0) * sub
    buckets = [[] for _ in range(nsub)]
    for c in path.contours:
        m = len(c)
        for i in range(m):
            xa, ya = c[i]
            xb, yb = c[(i + 1) % m]
            if ya == yb:
                continue
            d = 1
            if ya > yb:
                xa, ya, xb, yb = xb, yb, xa, ya
                d = -1
            k0 = max(0, math.ceil((ya - by0) * sub - 0.5))
            k1 = min(nsub, math.ceil((yb - by0) * sub - 0.5))
            if k1 <= k0:
                continue
            slope = (xb - xa) / (yb - ya)
            for k in range(k0, k1):
                yc = by0 + (k + 0.5) / sub
                buckets[k].append((xa + (yc - ya) * slope, d))
    out = [0.0] * (bw * (by1 - by0))
    wgt = 1.0 / sub
    evenodd = rule == "evenodd"
    for row in range(by1 - by0):
        acc = [0.0] * (bw + 2)
        diff = [0.0] * (bw + 2)
        for k in range(row * sub, row * sub + sub):
            xs_k = buckets[k]
            if not xs_k:
                continue
            xs_k.sort()
            wind = 0
            start = 0.0
            for x, d in xs_k:
                was = (wind & 1) if evenodd else (wind != 0)
                wind += d
                now = (wind & 1) if evenodd else (wind != 0)
                if now and not was:
                    start = x
                elif was and not now:
                    xa = min(max(start - bx0, 0.0), bw)
                    xb = min(max(x - bx0, 0.0), bw)
                    if xb <= xa:
                        continue
                    ia, ib = int(xa), int(xb)
                    if ia == ib:
                        acc[ia] += (xb - xa) * wgt
                    else:
                        acc[ia] += (ia + 1 - xa) * wgt
                        diff[ia + 1] += wgt
                        diff[ib] -= wgt
                        acc[ib] += (xb - ib) * wgt
        run = 0.0
        base = row * bw
        for i in range(bw):
            run += diff[i]
            v = acc[i] + run
            out[base + i] = 1.0 if v > 1.0 else v
    return (bx0, by0, bx1, by1, out)


def linear(x0, y0, x1, y1, stops):
    dx, dy = x1 - x0, y1 - y0
    ll = dx * dx + dy * dy

    def paint(x, y):
        t = ((x - x0) * dx + (y - y0) * dy) / ll
        return stop_color(stops, t)

    return paint


def radial(cx, cy, r, stops):
    def paint(x, y):
        return stop_color(stops, math.hypot(x - cx, y - cy) / r)

    return paint


def stop_color(stops, t):
    if t <= stops[0][0]:
        return stops[0][1]
    for i in range(1, len(stops)):
        if t <= stops[i][0]:
            t0, c0 = stops[i - 1]
            t1, c1 = stops[i]
            return mix(c0, c1, (t - t0) / (t1 - t0) if t1 > t0 else 1.0)
    return stops[-1][1]


# The pixels per drawing unit of the canvases made now: 1, or 2 for the @2x pictures.
SCALE = 1


class Canvas:
    """Premultiplied RGBA floats, composited source-over. Shapes and paints are given in drawing
    units; the canvas holds SCALE pixels per unit."""

    def __init__(self, w, h, bg=None):
        self.k = SCALE
        self.w, self.h = w * self.k, h * self.k
        self.px = [0.0] * (self.w * self.h * 4)
        if bg is not None:
            self.fill(rect(0, 0, w, h), bg)

    def mask(self, path, rule="nonzero"):
        m = [0.0] * (self.w * self.h)
        cov = coverage(path.scaled(self.k), self.w, self.h, rule)
        if cov:
            x0, y0, x1, y1, vals = cov
            bw = x1 - x0
            for y in range(y0, y1):
                m[y * self.w + x0 : y * self.w + x1] = vals[(y - y0) * bw : (y - y0 + 1) * bw]
        return m

    def fill(self, path, paint, rule="nonzero", opacity=1.0, clip=None):
        cov = coverage(path.scaled(self.k), self.w, self.h, rule)
        if not cov:
            return
        x0, y0, x1, y1, vals = cov
        bw = x1 - x0
        for y in range(y0, y1):
            for x in range(x0, x1):
                c = vals[(y - y0) * bw + x - x0]
                if clip is not None:
                    c *= clip[y * self.w + x]
                if c <= 0.0:
                    continue
                self._blend(x, y, paint, c * opacity)

    def fill_mask(self, m, paint, opacity=1.0):
        for y in range(self.h):
            for x in range(self.w):
                c = m[y * self.w + x]
                if c > 0.0:
                    self._blend(x, y, paint, c * opacity)

    def _blend(self, x, y, paint, c):
        col = paint if isinstance(paint, tuple) else paint((x + 0.5) / self.k, (y + 0.5) / self.k)
        a = col[3] * c
        if a <= 0.0:
            return
        i = (y * self.w + x) * 4
        px = self.px
        k = 1.0 - a
        px[i] = col[0] * a + px[i] * k
        px[i + 1] = col[1] * a + px[i + 1] * k
        px[i + 2] = col[2] * a + px[i + 2] * k
        px[i + 3] = a + px[i + 3] * k

    def alpha(self):
        return self.px[3::4]

    def rgba8(self):
        out = bytearray(self.w * self.h * 4)
        px = self.px
        for i in range(self.w * self.h):
            a = px[i * 4 + 3]
            if a <= 0.0:
                continue
            a = min(a, 1.0)
            for n in range(3):
                out[i * 4 + n] = max(0, min(255, int(px[i * 4 + n] / a * 255 + 0.5)))
            out[i * 4 + 3] = int(a * 255 + 0.5)
        return bytes(out)


def blur(m, w, h, r, passes=3):
    """Box blur repeated, close to a Gaussian; used for soft shadows."""
    for _ in range(passes):
        for horizontal in (True, False):
            n, lines = (w, h) if horizontal else (h, w)
            res = [0.0] * (w * h)
            for line in range(lines):
                idx = [(line * w + i) if horizontal else (i * w + line) for i in range(n)]
                vals = [m[j] for j in idx]
                pre = [0.0]
                for v in vals:
                    pre.append(pre[-1] + v)
                for i in range(n):
                    lo, hi = max(0, i - r), min(n, i + r + 1)
                    res[idx[i]] = (pre[hi] - pre[lo]) / (2 * r + 1)
            m = res
    return m


def shift(m, w, h, dx, dy):
    out = [0.0] * (w * h)
    for y in range(h):
        sy = y - dy
        if 0 <= sy < h:
            for x in range(w):
                sx = x - dx
                if 0 <= sx < w:
                    out[y * w + x] = m[sy * w + sx]
    return out


# PNG and GIF writers.


def write_png(name, canvas):
    w, h = canvas.w, canvas.h
    data = canvas.rgba8()
    stride = w * 4
    raw = bytearray()
    prev = bytes(stride)
    for y in range(h):
        row = data[y * stride : (y + 1) * stride]
        best = None
        for ftype in range(5):
            f = png_filter(ftype, row, prev)
            score = sum(v if v < 128 else 256 - v for v in f)
            if best is None or score < best[0]:
                best = (score, ftype, f)
        raw.append(best[1])
        raw += best[2]
        prev = row

    def chunk(kind, body):
        crc = struct.pack(">I", zlib.crc32(kind + body))
        return struct.pack(">I", len(body)) + kind + body + crc

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    save(name, png)


def png_filter(ftype, row, prev):
    n = len(row)
    if ftype == 0:
        return bytes(row)
    out = bytearray(n)
    for i in range(n):
        a = row[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        if ftype == 1:
            p = a
        elif ftype == 2:
            p = b
        elif ftype == 3:
            p = (a + b) >> 1
        else:
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
        out[i] = (row[i] - p) & 0xFF
    return bytes(out)


def quantize(pixels, maxcolors=256):
    """Median cut over the colour histogram; returns (palette, index per pixel)."""
    hist = {}
    for p in pixels:
        hist[p] = hist.get(p, 0) + 1
    colors = sorted(hist.items())
    if len(colors) <= maxcolors:
        palette = [c for c, _ in colors]
        lookup = {c: i for i, c in enumerate(palette)}
        return palette, [lookup[p] for p in pixels]
    boxes = [colors]
    while len(boxes) < maxcolors:
        best, best_score = None, 0
        for i, box in enumerate(boxes):
            if len(box) < 2:
                continue
            rng = max(max(c[0][n] for c in box) - min(c[0][n] for c in box) for n in range(3))
            count = sum(c[1] for c in box)
            score = rng * math.sqrt(count)
            if score > best_score:
                best, best_score = i, score
        if best is None:
            break
        box = boxes[best]
        ranges = [max(c[0][n] for c in box) - min(c[0][n] for c in box) for n in range(3)]
        ch = ranges.index(max(ranges))
        box = sorted(box, key=lambda c: (c[0][ch], c[0]))
        total = sum(c[1] for c in box)
        run, cut = 0, 1
        for j, c in enumerate(box):
            run += c[1]
            if run * 2 >= total:
                cut = min(max(j + 1, 1), len(box) - 1)
                break
        boxes[best : best + 1] = [box[:cut], box[cut:]]
    palette = []
    lookup = {}
    for i, box in enumerate(boxes):
        total = sum(c[1] for c in box)
        palette.append(
            tuple(int(sum(c[0][n] * c[1] for c in box) / total + 0.5) for n in range(3))
        )
        for c, _ in box:
            lookup[c] = i
    # One refinement step: every colour goes to its nearest palette entry.
    near = {}
    for c, _ in colors:
        cand = lookup[c]
        pc = palette[cand]
        bd = sum((c[n] - pc[n]) ** 2 for n in range(3))
        if bd > 12:
            for j, q in enumerate(palette):
                d = (c[0] - q[0]) ** 2 + (c[1] - q[1]) ** 2 + (c[2] - q[2]) ** 2
                if d < bd:
                    bd, cand = d, j
        near[c] = cand
    return palette, [near[p] for p in pixels]


def write_gif(name, canvas):
    """An opaque GIF89a; the canvas is flattened on its own colours (it has a background)."""
    w, h = canvas.w, canvas.h
    data = canvas.rgba8()
    pixels = [tuple(data[i * 4 : i * 4 + 3]) for i in range(w * h)]
    palette, idx = quantize(pixels)
    bits = max(1, (len(palette) - 1).bit_length())
    size = 1 << bits
    palette = palette + [(0, 0, 0)] * (size - len(palette))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", w, h, 0x80 | 0x70 | (bits - 1), 0, 0)
    for c in palette:
        out += bytes(c)
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0)
    mcs = max(2, bits)
    out.append(mcs)
    body = lzw(idx, mcs)
    for i in range(0, len(body), 255):
        part = body[i : i + 255]
        out.append(len(part))
        out += part
    out += b"\x00\x3b"
    save(name, bytes(out))


def lzw(indices, mcs):
    clear = 1 << mcs
    eoi = clear + 1
    state = {"size": mcs + 1, "next": eoi + 1, "acc": 0, "bits": 0}
    out = bytearray()

    def emit(code, reset=False):
        state["acc"] |= code << state["bits"]
        state["bits"] += state["size"]
        while state["bits"] >= 8:
            out.append(state["acc"] & 0xFF)
            state["acc"] >>= 8
            state["bits"] -= 8
        if reset:
            state["size"] = mcs + 1
        elif state["next"] > (1 << state["size"]) - 1 and state["size"] < 12:
            state["size"] += 1

    table = {}
    emit(clear)
    prefix = indices[0]
    for k in indices[1:]:
        key = (prefix << 8) | k
        code = table.get(key)
        if code is not None:
            prefix = code
            continue
        emit(prefix)
        if state["next"] < 4096:
            table[key] = state["next"]
            state["next"] += 1
        else:
            table = {}
            state["next"] = eoi + 1
            emit(clear, reset=True)
        prefix = k
    emit(prefix)
    emit(eoi)
    if state["bits"]:
        out.append(state["acc"] & 0xFF)
    return bytes(out)


def save(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


# Lettering.


def _arc_pts(cx, cy, rx, ry, a0, a1, n=None):
    p = Path().arc(cx, cy, rx, ry, a0, a1, n)
    return p.contours[0]


def _glyphs():
    """A geometric capital alphabet drawn as strokes; cap height 1, y down, baseline at 1."""
    bowl = [(0, 1), (0, 0), (0.3, 0)] + _arc_pts(0.3, 0.26, 0.26, 0.26, -90, 90)[1:-1]
    bowl += [(0.3, 0.52), (0, 0.52)]
    g = {
        " ": (0.42, []),
        "A": (0.74, [[(0, 1), (0.37, 0), (0.74, 1)], [(0.135, 0.64), (0.605, 0.64)]]),
        "D": (
            0.7,
            [[(0.2, 0), (0, 0), (0, 1), (0.2, 1)] + _arc_pts(0.2, 0.5, 0.5, 0.5, 90, -90)[1:-1]
             + [(0.2, 0)]],
        ),
        "E": (0.5, [[(0.5, 0), (0, 0), (0, 1), (0.5, 1)], [(0, 0.5), (0.44, 0.5)]]),
        "F": (0.5, [[(0.5, 0), (0, 0), (0, 1)], [(0, 0.5), (0.44, 0.5)]]),
        "H": (0.64, [[(0, 0), (0, 1)], [(0.64, 0), (0.64, 1)], [(0, 0.5), (0.64, 0.5)]]),
        "I": (0.0, [[(0, 0), (0, 1)]]),
        "L": (0.48, [[(0, 0), (0, 1), (0.48, 1)]]),
        "N": (0.66, [[(0, 1), (0, 0), (0.66, 1), (0.66, 0)]]),
        "O": (0.94, [_arc_pts(0.47, 0.5, 0.47, 0.5, 0, 360, 72)]),
        "P": (0.56, [bowl[:]]),
        "R": (0.6, [bowl[:], [(0.26, 0.52), (0.6, 1)]]),
        "S": (
            0.56,
            [_arc_pts(0.28, 0.255, 0.27, 0.255, -25, -270)
             + _arc_pts(0.28, 0.745, 0.28, 0.255, -90, 155)[1:]],
        ),
        "V": (0.74, [[(0, 0), (0.37, 1), (0.74, 0)]]),
        "W": (1.04, [[(0, 0), (0.26, 1), (0.52, 0), (0.78, 1), (1.04, 0)]]),
    }
    return g


GLYPHS = _glyphs()


def text_width(text, cap, weight, tracking):
    adv = [GLYPHS[ch][0] * cap for ch in text]
    return sum(adv) + tracking * cap * (len(text) - 1) + weight


def text_path(text, x, baseline, cap, weight, tracking=0.28):
    """Strokes of a text with its left ink edge at x; weight is the stroke width in pixels."""
    p = Path()
    pen = x + weight / 2
    for ch in text:
        adv, strokes = GLYPHS[ch]
        for s in strokes:
            pts = [(pen + u * cap, baseline - cap + v * cap) for (u, v) in s]
            closed = len(pts) > 2 and math.dist(pts[0], pts[-1]) < 1e-6
            if closed:
                pts = pts[:-1]
            p.add(stroke(pts, weight, cap="round", closed=closed))
        pen += adv * cap + tracking * cap
    return p


# The emblem, in a 256 x 256 box: a shield with a teal rim and a dark teal field, a crenellated
# amber brick wall across its lower half, the right half shaded. The outlines are path commands
# shared by the rasteriser and icon.svg.
SHIELD_OUTER = (
    ("M", 128, 16),
    ("C", 158, 33, 196, 40, 224, 38),
    ("L", 224, 118),
    ("C", 224, 178, 184, 218, 128, 242),
    ("C", 72, 218, 32, 178, 32, 118),
    ("L", 32, 38),
    ("C", 60, 40, 98, 33, 128, 16),
)
SHIELD_INNER = (
    ("M", 128, 36),
    ("C", 154, 50, 184, 56, 206, 56),
    ("L", 206, 118),
    ("C", 206, 166, 174, 200, 128, 222),
    ("C", 82, 200, 50, 166, 50, 118),
    ("L", 50, 56),
    ("C", 72, 56, 102, 50, 128, 36),
)


def build(commands):
    p = Path()
    for cmd, *v in commands:
        {"M": p.move, "L": p.line, "C": p.cubic}[cmd](*v)
    return p


def svg_d(commands):
    return " ".join(cmd + " ".join("%g" % n for n in v) for cmd, *v in commands) + " Z"


def shield_outer():
    return build(SHIELD_OUTER)


def shield_inner():
    return build(SHIELD_INNER)


def wall_full():
    """Brick wall in emblem units as (x, y, w, h): merlons on a parapet, staggered courses below."""
    rects = [(cx - 13, 86, 26, 27) for cx in (62, 106, 150, 194)]
    rects.append((20, 112, 216, 26))
    courses = ((145, (84, 128, 172)), (178, (62, 106, 150, 194)), (211, (84, 128, 172)))
    for y, joints in courses:
        edges = [20] + [j for c in joints for j in (c - 3.5, c + 3.5)] + [236]
        for i in range(0, len(edges), 2):
            rects.append((edges[i], y, edges[i + 1] - edges[i], 26))
    return rects


def rects_path(rects, s=1.0, ox=0.0, oy=0.0):
    p = Path()
    for x, y, w, h in rects:
        p.add(rect(ox + x * s, oy + y * s, w * s, h * s))
    return p


# Pixel-exact walls for the smallest icons: (x, y, w, h) rectangles in pixels.
WALL_PX = {
    16: [(3, 6, 2, 2), (7, 6, 2, 2), (11, 6, 2, 2), (3, 8, 10, 2), (3, 11, 4, 5), (8, 11, 5, 5)],
    22: [(4, 8, 3, 3), (9, 8, 4, 3), (15, 8, 3, 3), (4, 11, 14, 2), (4, 14, 6, 8), (11, 14, 7, 8)],
    24: [(4, 9, 3, 3), (10, 9, 4, 3), (17, 9, 3, 3), (4, 12, 16, 2), (4, 15, 7, 9), (12, 15, 8, 9)],
    32: [(6, 11, 4, 3), (14, 11, 4, 3), (22, 11, 4, 3), (6, 14, 20, 4), (6, 20, 9, 4),
         (17, 20, 9, 4), (6, 26, 4, 4), (12, 26, 8, 4), (22, 26, 4, 4)],
}


STYLE = {
    "rim": [(0, hexc("#2a93a3")), (1, hexc("#14586a"))],
    "field": [(0, hexc("#0f4a5a")), (1, hexc("#0a2d3a"))],
    "wall": [(0, AMBER_LIGHT), (1, AMBER_DARK)],
    "shade": 0.18,
}


# The emblem while monitoring is stopped: the same shapes in grey, so the tray tells the state
# at a glance, with a pause badge.
STYLE_STOPPED = {
    "rim": [(0, hexc("#a3acae")), (1, hexc("#6c7578"))],
    "field": [(0, hexc("#59626a")), (1, hexc("#3a4146"))],
    "wall": [(0, hexc("#d5d9da")), (1, hexc("#9ea5a7"))],
    "shade": 0.18,
}


def draw_stopped_icon(size):
    cv = Canvas(size, size)
    draw_emblem(cv, 0, 0, size, STYLE_STOPPED)
    # The badge in the lower right corner, a pixel-aligned ring around two bars.
    r = max(4.0, round(size * 0.25))
    cx = cy = size - r
    cv.fill(circle(cx, cy, r), hexc("#ffffff"))
    cv.fill(circle(cx, cy, r - max(1.0, size / 32.0)), linear(0, cy - r, 0, cy + r,
                                                            [(0, hexc("#f4a340")),
                                                             (1, hexc("#c2501f"))]))
    bar_w = max(1.0, round(r * 0.3))
    bar_h = max(3.0, round(r * 0.95))
    gap = max(1.0, round(r * 0.25))
    top = round(cy - bar_h / 2)
    left = round(cx - gap / 2 - bar_w)
    cv.fill(union(rect(left, top, bar_w, bar_h), rect(left + bar_w + gap, top, bar_w, bar_h)),
            WHITE)
    return cv


def draw_emblem(cv, ox, oy, size, st=None):
    """The emblem in a size x size box at (ox, oy); the smallest sizes get pixel-exact walls."""
    st = st or STYLE
    s = size / 256.0

    def t(path):
        return path.scaled(s, ox, oy)

    outer = t(shield_outer())
    inner = t(shield_inner())
    cv.fill(outer, linear(0, oy + 16 * s, 0, oy + 242 * s, st["rim"]))
    cv.fill(inner, linear(0, oy + 36 * s, 0, oy + 222 * s, st["field"]))
    field = cv.mask(inner)
    if size in WALL_PX and cv.k == 1:
        wall = rects_path(WALL_PX[size], 1.0, ox, oy)
    else:
        wall = rects_path(wall_full(), s, ox, oy)
    cv.fill(wall, linear(0, oy + 92 * s, 0, oy + 230 * s, st["wall"]), clip=field)
    if st["shade"]:
        # The right half a little darker, as if lit from the left.
        shade = (0.0, 13 / 255, 20 / 255, st["shade"])
        cv.fill(t(rect(128, 0, 128, 256)), shade, clip=cv.mask(outer))


# Toolbar images.

# 20 x 20 pixels, drawn on the pixel grid: straight edges lie on whole pixels. The hot image is
# in full colour; the normal one is the same drawing in muted grey-teal.

TB_HOT = {
    "main": (TEAL_MID, TEAL),
    "accent": (AMBER_LIGHT, AMBER_DARK),
    "stop": (hexc("#f4a340"), hexc("#dc6a2c")),
    "paper": WHITE,
}
TB_NORMAL = {
    "main": (hexc("#6f8e94"), hexc("#56747a")),
    "accent": (hexc("#93abb0"), hexc("#7b959a")),
    "stop": (hexc("#8ba4a9"), hexc("#6b8a90")),
    "paper": WHITE,
}


def vgrad(pair, y0=1, y1=19):
    return linear(0, y0, 0, y1, [(0, pair[0]), (1, pair[1])])


def tb_stop(cv, k):
    octagon = polygon([(6, 1), (14, 1), (19, 6), (19, 14), (14, 19), (6, 19), (1, 14), (1, 6)])
    cv.fill(octagon, vgrad(k["stop"]))
    cv.fill(union(rect(6, 6, 3, 8), rect(11, 6, 3, 8)), k["paper"])


def tb_refresh(cv, k):
    col = vgrad(k["main"], 2, 18)
    for a0, a1 in ((205, 325), (25, 145)):
        p = Path().arc(10, 10, 6.5, 6.5, a0, a1, 24)
        cv.fill(stroke(p.contours[0], 2.4, cap="butt"), col)
        th = math.radians(a1)
        px, py = 10 + 6.5 * math.cos(th), 10 + 6.5 * math.sin(th)
        dx, dy = -math.sin(th), math.cos(th)
        nx, ny = math.cos(th), math.sin(th)
        head = [(px + nx * 3.6, py + ny * 3.6), (px + dx * 4, py + dy * 4),
                (px - nx * 3.6, py - ny * 3.6)]
        cv.fill(polygon(head), col)


def tb_view(cv, k):
    col = vgrad(k["main"])
    for y, x1 in ((3, 18), (8, 10), (13, 10)):
        cv.fill(rect(1, y, 3, 3), col)
        cv.fill(rect(6, y + 0.5, x1 - 6, 2), col)
    funnel = polygon([(11, 9), (19, 9), (19, 10), (16, 13.5), (16, 19), (14, 18), (14, 13.5),
                      (11, 10)])
    cv.fill(funnel, vgrad(k["accent"], 9, 19))


def gear_path(cx, cy, teeth, r_tip, r_root, hole):
    pts = []
    step = 360.0 / teeth
    for i in range(teeth):
        a = i * step - 90
        for da, r in ((-0.36, r_root), (-0.2, r_tip), (0.2, r_tip), (0.36, r_root)):
            da *= step
            t = math.radians(a + da)
            pts.append((cx + r * math.cos(t), cy + r * math.sin(t)))
    return union(polygon(pts), circle(cx, cy, hole, sign=-1, n=24))


def tb_options(cv, k):
    cv.fill(gear_path(10, 10, 8, 9.2, 6.8, 2.6), vgrad(k["main"]))


def tb_block(cv, k):
    shield = shield_outer().scaled(20 / 256.0 * 1.08, -0.8, 0.0)
    cv.fill(shield, vgrad((k["main"][0], mix(k["main"][1], INK, 0.4))))
    cv.fill(rect(5, 8, 10, 3), k["paper"])


def tb_log(cv, k):
    cv.fill(polygon([(3, 1), (13, 1), (17, 5), (17, 19), (3, 19)]), vgrad(k["main"]))
    cv.fill(polygon([(4, 2), (12, 2), (12, 6), (16, 6), (16, 18), (4, 18)]), k["paper"])
    cv.fill(polygon([(13, 2.4), (15.6, 5), (13, 5)]), k["accent"][1])
    for y, x1 in ((8, 14), (11, 14), (14, 11)):
        cv.fill(rect(6, y, x1 - 6, 1), k["main"][1])


TOOLBAR = (
    ("stop", tb_stop),
    ("refresh", tb_refresh),
    ("view", tb_view),
    ("options", tb_options),
    ("block", tb_block),
    ("log", tb_log),
)


# Banner, level pictures and splash.


def brick_texture(cv, x0, y0, x1, y1, bw, bh, gap, paint, opacity, clip=None):
    p = Path()
    row = 0
    y = y0
    while y < y1:
        x = x0 - (0 if row % 2 == 0 else (bw + gap) / 2)
        while x < x1:
            p.add(rect(max(x, x0), y, min(x + bw, x1) - max(x, x0), min(bh, y1 - y)))
            x += bw + gap
        y += bh + gap
        row += 1
    cv.fill(p, paint, opacity=opacity, clip=clip)


def draw_banner():
    w, h = 312, 45
    cv = Canvas(w, h, linear(0, 0, w, 0, [(0, INK), (0.55, DEEP), (1, TEAL)]))
    fade = Canvas(w, h)
    fade.fill(rect(0, 0, w, h), linear(150, 0, w, 0, [(0, hexc("#ffffff", 0)), (1, WHITE)]))
    brick_texture(cv, 150, -4, w, h, 22, 8, 2, WHITE, 0.07, clip=fade.alpha())
    cv.fill(rect(0, h - 2, w, 2), linear(0, 0, w, 0, [(0, AMBER), (1, AMBER_DARK)]))
    draw_emblem(cv, 4, 1, 43)
    cv.fill(text_path("VARNHOLD", 54, 29, 14, 2.2, 0.26), WHITE)
    x = 54 + text_width("VARNHOLD ", 14, 2.2, 0.26) + 2
    cv.fill(text_path("FIREWALL", x, 29, 14, 2.2, 0.26), AMBER_LIGHT)
    return cv


def draw_level():
    w, h = 180, 86
    cv = Canvas(w, h, linear(0, 0, 0, h, [(0, hexc("#f7fbfb")), (1, hexc("#e4eef0"))]))
    cv.fill(union(rect(0, 0, w, h), rect(1, 1, w - 2, h - 2, sign=-1)), hexc("#b8d0d4"))
    draw_emblem(cv, 2, 3, 80)
    # One course of bricks per level, High on top: three bricks laid, two, one.
    filled = linear(0, 10, 0, 76, [(0, AMBER_LIGHT), (1, AMBER_DARK)])
    for y, count in ((14, 3), (36, 2), (58, 1)):
        for i in range(3):
            x = 86 + i * 30
            if i < count:
                cv.fill(rect(x, y, 28, 14), filled)
            else:
                cv.fill(rect(x, y, 28, 14), hexc("#eef4f5"))
                frame = union(rect(x, y, 28, 14), rect(x + 1, y + 1, 26, 12, sign=-1))
                cv.fill(frame, hexc("#b3cace"))
    return cv


def draw_level_small():
    cv = Canvas(16, 16)
    shield = shield_outer().scaled(16 / 256.0 * 1.06, -0.5, -0.6)
    cv.fill(shield, linear(0, 1, 0, 15, [(0, TEAL_MID), (1, DEEP)]))
    cv.fill(rect(4, 4, 8, 2), AMBER_LIGHT)
    cv.fill(rect(4, 7, 6, 2), hexc("#e3f1f3"))
    cv.fill(rect(4, 10, 4, 2), hexc("#e3f1f3"))
    return cv


def draw_splash():
    w, h = 400, 250
    cv = Canvas(w, h, linear(0, 0, 0, h, [(0, hexc("#0e3a48")), (1, INK)]))
    glow = [(0, hexc("#1f8597", 0.45)), (1, hexc("#1f8597", 0))]
    cv.fill(rect(0, 0, w, h), radial(110, 118, 150, glow))
    # A low wall along the bottom edge, barely lighter than the ground.
    wall = Path()
    for x in range(-10, w + 10, 36):
        wall.add(rect(x, 206, 22, 10))
    wall.add(rect(0, 215, w, 35))
    cv.fill(wall, hexc("#ffffff"), opacity=0.045)
    shadow = Canvas(w, h)
    draw_emblem(shadow, 28, 38, 170)
    m = shift(blur(shadow.alpha(), w, h, 4), w, h, 0, 5)
    cv.fill_mask(m, INK, opacity=0.55)
    draw_emblem(cv, 28, 38, 170)
    tx = 206
    cv.fill(text_path("VARNHOLD", tx, 124, 24, 3.6, 0.2), WHITE)
    # The second line is spaced out to the width of the first.
    full = text_width("VARNHOLD", 24, 3.6, 0.2)
    bare = text_width("FIREWALL", 15, 2.4, 0.0)
    cv.fill(text_path("FIREWALL", tx, 154, 15, 2.4, (full - bare) / (15 * 7)), AMBER)
    cv.fill(union(rect(0, 0, w, h), rect(1, 1, w - 2, h - 2, sign=-1)), hexc("#2a6f7c"))
    return cv


def hexs(c):
    return "#%02x%02x%02x" % tuple(int(c[n] * 255 + 0.5) for n in range(3))


def svg_stops(stops):
    return "".join('<stop offset="%g" stop-color="%s"/>' % (t, hexs(c)) for t, c in stops)


def write_svg(name):
    """The emblem as SVG for the icon theme: the same outlines, gradients and wall."""
    st = STYLE
    wall = "".join('\n    <rect x="%g" y="%g" width="%g" height="%g"/>' % r for r in wall_full())
    shade = st["shade"]
    grads = "".join(
        '\n    <linearGradient id="%s" gradientUnits="userSpaceOnUse" x1="0" y1="%g" x2="0" y2="%g">'
        "\n      %s\n    </linearGradient>" % (key, y0, y1, svg_stops(st[key]))
        for key, y0, y1 in (("rim", 16, 242), ("field", 36, 222), ("wall", 92, 230))
    )
    text = f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <title>Varnhold Firewall</title>
  <defs>{grads}
    <clipPath id="inside"><path d="{svg_d(SHIELD_INNER)}"/></clipPath>
    <clipPath id="shield"><path d="{svg_d(SHIELD_OUTER)}"/></clipPath>
  </defs>
  <path fill="url(#rim)" d="{svg_d(SHIELD_OUTER)}"/>
  <path fill="url(#field)" d="{svg_d(SHIELD_INNER)}"/>
  <g fill="url(#wall)" clip-path="url(#inside)">{wall}
  </g>
  <rect x="128" y="0" width="128" height="256" fill="#000d14" fill-opacity="{shade:g}"
        clip-path="url(#shield)"/>
</svg>
"""
    save(name, text.encode("ascii"))


def main():
    os.makedirs(OUT, exist_ok=True)
    write_gif("splash.gif", draw_splash())
    write_gif("banner.gif", draw_banner())
    write_gif("level.gif", draw_level())
    write_png("level-small.png", draw_level_small())
    for size in (16, 22, 24, 32, 48, 64, 128, 256):
        cv = Canvas(size, size)
        draw_emblem(cv, 0, 0, size)
        write_png("icon.png" if size == 256 else "icon-%d.png" % size, cv)
    write_svg("icon.svg")
    for size in (16, 22, 24, 32, 48, 64, 128):
        write_png("icon-stopped-%d.png" % size, draw_stopped_icon(size))
    global SCALE
    for SCALE, at in ((1, ""), (2, "@2x")):
        if SCALE == 2:
            write_png("banner@2x.png", draw_banner())
            write_png("level@2x.png", draw_level())
        write_png("level-small%s.png" % at, draw_level_small())
        for name, draw in TOOLBAR:
            for suffix, colours in (("", TB_NORMAL), ("-hot", TB_HOT)):
                cv = Canvas(20, 20)
                draw(cv, colours)
                write_png("tb-%s%s%s.png" % (name, suffix, at), cv)
    SCALE = 1


if __name__ == "__main__":
    main()
