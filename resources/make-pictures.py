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


# The palette: calm dark teal and blue, light teal for the wall, amber as the accent.
INK = hexc("#0b2a36")
DEEP = hexc("#0d3b4a")
TEAL = hexc("#17697a")
TEAL_MID = hexc("#1f8597")
TEAL_LIGHT = hexc("#4fb3bf")
MIST = hexc("#dcecee")
WHITE = hexc("#ffffff")
AMBER = hexc("#f2a93b")
AMBER_DARK = hexc("#d9822b")
AMBER_LIGHT = hexc("#f8c66a")


# ---------------------------------------------------------------- geometry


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


def _add_contour(self, pts):
    self.contours.append(list(pts))
    self.cur = None
    return self


Path.add_contour = _add_contour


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


def rrect(x, y, w, h, r, sign=1):
    p = Path()
    p.arc(x + w - r, y + r, r, r, -90, 0)
    p.arc(x + w - r, y + h - r, r, r, 0, 90)
    p.arc(x + r, y + h - r, r, r, 90, 180)
    p.arc(x + r, y + r, r, r, 180, 270)
    p.contours[0] = oriented(p.contours[0], sign)
    return p


def polygon(pts, sign=1):
    return Path().add_contour(oriented(pts, sign))


def stroke(pts, width, cap="round", join="round", closed=False):
    """Outline of a polyline as a union of positively oriented pieces (fill with nonzero)."""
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
        if cap == "square" and not closed:
            if i == 0:
                x0, y0 = x0 - ux * hw, y0 - uy * hw
            if i == n - 2:
                x1, y1 = x1 + ux * hw, y1 + uy * hw
        nx, ny = -uy * hw, ux * hw
        out.add_contour(
            oriented([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)])
        )
        segs.append((ux, uy))
    rn = max(8, min(48, int(2 * math.pi * hw * 1.5)))
    joints = range(0, n) if closed else range(1, n - 1)
    for i in joints:
        a = segs[i - 1] if i > 0 else segs[-1]
        b = segs[i] if i < len(segs) else segs[0]
        turn = a[0] * b[1] - a[1] * b[0]
        if abs(turn) < 1e-9 and a[0] * b[0] + a[1] * b[1] > 0:
            continue
        x, y = pts[i]
        if join == "round":
            out.add(circle(x, y, hw, n=rn))
        else:
            # Miter: fill the wedge on the outer side of the turn.
            s = 1 if turn > 0 else -1
            pa = (x - a[1] * hw * s * -1, y + a[0] * hw * s * -1)
            pb = (x - b[1] * hw * s * -1, y + b[0] * hw * s * -1)
            dot = a[0] * b[0] + a[1] * b[1]
            half = math.sqrt(max(1e-9, (1 + dot) / 2))
            mx, my = (a[0] - b[0]), (a[1] - b[1])
            ml = math.hypot(mx, my) or 1.0
            tip = (x + mx / ml * hw / half, y + my / ml * hw / half)
            out.add_contour(oriented([pa, tip, pb, (x, y)]))
    if cap == "round" and not closed:
        out.add(circle(pts[0][0], pts[0][1], hw, n=rn))
        out.add(circle(pts[-1][0], pts[-1][1], hw, n=rn))
    return out


def union(*paths):
    p = Path()
    for q in paths:
        p.add(q)
    return p


# ---------------------------------------------------------------- rasteriser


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


class Canvas:
    """Premultiplied RGBA floats, composited source-over."""

    def __init__(self, w, h, bg=None):
        self.w, self.h = w, h
        self.px = [0.0] * (w * h * 4)
        if bg is not None:
            self.fill(rect(0, 0, w, h), bg)

    def mask(self, path, rule="nonzero"):
        m = [0.0] * (self.w * self.h)
        cov = coverage(path, self.w, self.h, rule)
        if cov:
            x0, y0, x1, y1, vals = cov
            bw = x1 - x0
            for y in range(y0, y1):
                m[y * self.w + x0 : y * self.w + x1] = vals[(y - y0) * bw : (y - y0 + 1) * bw]
        return m

    def fill(self, path, paint, rule="nonzero", opacity=1.0, clip=None):
        cov = coverage(path, self.w, self.h, rule)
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
        col = paint if isinstance(paint, tuple) else paint(x + 0.5, y + 0.5)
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

    def draw(self, other, ox=0, oy=0, opacity=1.0):
        """Composites another canvas at an integer offset."""
        for y in range(other.h):
            ty = y + oy
            if not 0 <= ty < self.h:
                continue
            for x in range(other.w):
                tx = x + ox
                if not 0 <= tx < self.w:
                    continue
                j = (y * other.w + x) * 4
                a = other.px[j + 3] * opacity
                if a <= 0.0:
                    continue
                i = (ty * self.w + tx) * 4
                k = 1.0 - a
                for n in range(3):
                    self.px[i + n] = other.px[j + n] * opacity + self.px[i + n] * k
                self.px[i + 3] = a + self.px[i + 3] * k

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


# ---------------------------------------------------------------- file writers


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
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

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
