#!/usr/bin/env python3
"""Draws the tray icon: 128 x 128, 16 bits per channel, RGBA, not interlaced.

A rounded blue square with a white "T" and an amber dot, drawn with 4 x 4
supersampling so that edges stay soft at panel sizes. Only the standard
library is used:  python3 make_icon.py > icon.png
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


def pixel(px, py):
    r = g = b = a = 0.0
    for sy in range(SUB):
        for sx in range(SUB):
            (cr, cg, cb), cov = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
            r += cr * cov
            g += cg * cov
            b += cb * cov
            a += cov
    n = SUB * SUB
    if a == 0:
        return 0, 0, 0, 0
    # Straight alpha: colour is the average over the covered samples.
    return tuple(round(v / a * 65535) for v in (r, g, b)) + (round(a / n * 65535),)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows += struct.pack(">4H", *pixel(x, y))
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 16, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    sys.stdout.buffer.write(png)


if __name__ == "__main__":
    main()
