#!/usr/bin/env python3
"""Draws the window's images (plain shapes, anti-aliased by supersampling) into this folder.

Run it again after changing a shape; the PNG files are committed so the build needs nothing of it.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # samples per pixel along each axis


def png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a) in 0..1 coverage-weighted, sampled SS x SS times per pixel."""
    rows = []
    for py in range(height):
        row = bytearray([0])
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = pixel(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(int(round(255 * c)) for c in rgb) + bytes([int(round(255 * a))])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def hexc(text):
    return tuple(int(text[i:i + 2], 16) / 255 for i in (0, 2, 4))


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_ring(x, y, cx, cy, r_out, r_in):
    d = math.hypot(x - cx, y - cy)
    return r_in <= d <= r_out


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


CLEAR = (0, 0, 0, 0)
ORANGE = hexc("e68949")
TEAL = hexc("28bec6")
WHITE = (1, 1, 1)
DARK = hexc("1f3040")
STRAP = hexc("3a4a58")
FACE = hexc("222c36")


def icon(x, y):
    # Orange tile with a white band ring and a teal dot: the application icon.
    if not rounded_rect(x, y, 2, 2, 62, 62, 12):
        return CLEAR
    if in_ring(x, y, 32, 32, 22, 15):
        return WHITE + (1,)
    if math.hypot(x - 32, y - 12) < 5:
        return TEAL + (1,)
    return ORANGE + (1,)


def band(closed):
    def draw(x, y):
        cx, cy = 24, 24
        d = math.hypot(x - cx, y - cy)
        ang = math.degrees(math.atan2(y - cy, x - cx))
        in_gap = (not closed) and -35 < ang < 35
        if 13 <= d <= 19 and not in_gap:
            return WHITE + (1,)
        if rounded_rect(x, y, 17, 3, 31, 12, 2):  # the face on top of the ring
            return TEAL + (1,)
        return CLEAR
    return draw


def blank_band(x, y):
    # Panel picture: a vertical strap with the band's face in the middle (the LEDs are drawn over
    # the face by the page).
    if rounded_rect(x, y, 34, 84, 146, 136, 12):
        return FACE + (1,)
    if rounded_rect(x, y, 74, 2, 106, 218, 12):
        return STRAP + (1,)
    return CLEAR


def pencil(colour):
    def draw(x, y):
        d = segment_distance(x, y, 4, 16, 15, 5)
        if d < 2.2:
            return colour + (1,)
        if math.hypot(x - 3, y - 17) < 1.6:
            return colour + (1,)
        return CLEAR
    return draw


def cross(colour):
    def draw(x, y):
        if segment_distance(x, y, 5, 5, 15, 15) < 1.6 or segment_distance(x, y, 15, 5, 5, 15) < 1.6:
            return colour + (1,)
        if in_ring(x, y, 10, 10, 9.5, 8.2):
            return colour + (1,)
        return CLEAR
    return draw


if __name__ == "__main__":
    png("bandforge.png", 64, 64, icon)
    png("kelobandClasped.png", 48, 48, band(True))
    png("kelobandUnclasped.png", 48, 48, band(False))
    png("KBBlank.png", 180, 220, blank_band)
    png("edit.png", 20, 20, pencil(hexc("74818d")))
    png("delete.png", 20, 20, cross(WHITE))
    png("delete_dark.png", 20, 20, cross(DARK))
