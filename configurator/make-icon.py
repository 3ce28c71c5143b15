#!/usr/bin/env python3
"""Draws TessivalConfig.ico: one 96 x 96 image, 32 bits per pixel.

An open padlock on a rounded teal tile with a small gear: unlocking, configured.
Run from this folder; the .ico it writes is kept in the repository.
"""
import math
import struct
import sys

SIZE = 96
SUB = 4  # samples per pixel side, for smooth edges


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def shackle(x, y):
    # An arch raised on its right leg: the lock stands open.
    cx, cy, ro, ri = 40.0, 36.0, 17.0, 10.0
    d = math.hypot(x - cx, y - cy)
    if y <= cy and ri <= d <= ro:
        return True
    left_leg = cx - ro <= x <= cx - ri and cy <= y <= 50
    right_leg = cx + ri <= x <= cx + ro and cy <= y <= 40
    return left_leg or right_leg


def body(x, y):
    return rounded_rect(x, y, 16, 48, 64, 82, 6)


def keyhole(x, y):
    return math.hypot(x - 40, y - 60) <= 5 or (37.5 <= x <= 42.5 and 60 <= y <= 73)


def gear(x, y):
    cx, cy = 71.0, 69.0
    d = math.hypot(x - cx, y - cy)
    angle = math.atan2(y - cy, x - cx)
    tooth = 0.5 + 0.5 * math.copysign(1, math.cos(8 * angle))
    outer = 15.0 + 4.0 * tooth
    return 7.0 <= d <= outer


def sample(x, y):
    """Colour (r, g, b, a) of one point of the picture."""
    if gear(x, y):
        return (245, 176, 40, 255)
    if shackle(x, y):
        return (225, 230, 235, 255)
    if body(x, y):
        return (20, 40, 60, 255) if keyhole(x, y) else (250, 250, 250, 255)
    if rounded_rect(x, y, 2, 2, 93, 93, 14):
        t = y / SIZE
        return (int(20 + 20 * t), int(120 - 40 * t), int(140 - 30 * t), 255)
    return (0, 0, 0, 0)


def pixel(px, py):
    acc = [0, 0, 0, 0]
    for sy in range(SUB):
        for sx in range(SUB):
            r, g, b, a = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    n = SUB * SUB
    alpha = acc[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    return tuple(int(round(c / acc[3])) for c in acc[:3]) + (int(round(alpha)),)


def main(path):
    rows = []
    for py in range(SIZE - 1, -1, -1):  # a DIB is stored bottom-up
        row = b""
        for px in range(SIZE):
            r, g, b, a = pixel(px, py)
            row += struct.pack("BBBB", b, g, r, a)
        rows.append(row)
    xor = b"".join(rows)
    mask_row = ((SIZE + 31) // 32) * 4
    mask = bytes(mask_row * SIZE)  # the alpha channel decides; the mask stays clear
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    with open(path, "wb") as out:
        out.write(icondir + entry + image)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "TessivalConfig.ico")
