#!/usr/bin/env python3
"""Draws the Tavrin icon: a rounded blue square with a white "T" and an amber
dot, on a 128-unit canvas.

  python3 make_icon.py > icon.png          the tray icon: 128 px, 16 bits per channel
  python3 make_icon.py png SIZE > f.png    any size, 8 bits per channel
  python3 make_icon.py svg > f.svg         the same drawing as a vector

Each pixel is the average of 4 x 4 samples (8 x 8 below 32 px), so edges
stay soft at every panel size. Only the standard library is used.
"""
import struct
import sys
import zlib

SIZE = 128
SUB = 4  # samples per pixel side

TOP = (0x2F, 0x7B, 0xF6)
BOTTOM = (0x17, 0x4E, 0xC2)
WHITE = (0xFF, 0xFF, 0xFF)
AMBER = (0xFF, 0xB3, 0x1F)


def in_rounded_square(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def sample(x, y):
    """Colour (r, g, b in 0..1) and coverage (0 or 1) of one sample point."""
    if not in_rounded_square(x, y, 4, 4, 124, 124, 26):
        return (0.0, 0.0, 0.0), 0.0
    t = (y - 4) / 120
    base = tuple((a + (b - a) * t) / 255 for a, b in zip(TOP, BOTTOM))
    bar = 26 <= y <= 46 and 24 <= x <= 104
    stem = 26 <= y <= 104 and 54 <= x <= 74
    if bar or stem:
        return tuple(c / 255 for c in WHITE), 1.0
    if (x - 95) ** 2 + (y - 92) ** 2 <= 11 ** 2:
        return tuple(c / 255 for c in AMBER), 1.0
    return base, 1.0


def pixel(px, py, size=SIZE, sub=SUB, depth=16):
    """One pixel of the drawing at the given size, as straight-alpha RGBA."""
    scale = SIZE / size
    r = g = b = a = 0.0
    for sy in range(sub):
        for sx in range(sub):
            (cr, cg, cb), cov = sample((px + (sx + 0.5) / sub) * scale,
                                       (py + (sy + 0.5) / sub) * scale)
            r += cr * cov
            g += cg * cov
            b += cb * cov
            a += cov
    n = sub * sub
    if a == 0:
        return 0, 0, 0, 0
    top = (1 << depth) - 1
    # Straight alpha: colour is the average over the covered samples.
    return tuple(round(v / a * top) for v in (r, g, b)) + (round(a / n * top),)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(size, depth):
    sub = 8 if size < 32 else SUB
    layout = ">4H" if depth == 16 else ">4B"
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # filter: none
        for x in range(size):
            rows += struct.pack(layout, *pixel(x, y, size, sub, depth))
    ihdr = struct.pack(">IIBBBBB", size, size, depth, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    return data + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def svg():
    hex_colour = lambda c: "#%02x%02x%02x" % c  # noqa: E731
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
  <defs>
    <linearGradient id="body" x1="0" y1="4" x2="0" y2="124" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="{hex_colour(TOP)}"/>
      <stop offset="1" stop-color="{hex_colour(BOTTOM)}"/>
    </linearGradient>
  </defs>
  <rect x="4" y="4" width="120" height="120" rx="26" fill="url(#body)"/>
  <rect x="24" y="26" width="80" height="20" fill="{hex_colour(WHITE)}"/>
  <rect x="54" y="26" width="20" height="78" fill="{hex_colour(WHITE)}"/>
  <circle cx="95" cy="92" r="11" fill="{hex_colour(AMBER)}"/>
</svg>
"""


def main():
    args = sys.argv[1:]
    if not args:
        sys.stdout.buffer.write(png(SIZE, 16))
    elif args[0] == "png" and len(args) == 2:
        sys.stdout.buffer.write(png(int(args[1]), 8))
    elif args[0] == "svg" and len(args) == 1:
        sys.stdout.write(svg())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
