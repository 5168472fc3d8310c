#!/usr/bin/env python3
"""Draws Logferry's icon and writes it as a Windows .ico file: a blue rounded square with a white
upward arrow (an upload), at 16x16, 32x32 and 48x48 pixels, 32-bit with alpha.

The output is the same byte for byte on every run, so the committed icon can be checked against
this script:
    python3 scripts/make-logferry-icon.py                # logferry/app/resources/logferry.ico
    python3 scripts/make-logferry-icon.py OUT.ico        # OUT.ico
    python3 scripts/make-logferry-icon.py --check [ICO]  # exit 1 when ICO is not the drawing
Standard library only.
"""
import os
import struct
import sys

SIZES = (16, 32, 48)
BACKGROUND = (0x1E, 0x5A, 0xA8)  # blue, RGB
ARROW = (0xFF, 0xFF, 0xFF)  # white
SUBSAMPLES = 4  # per axis: edges get a coverage alpha instead of stairs

DEFAULT_OUTPUT = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "logferry", "app", "resources",
    "logferry.ico")


def in_rounded_square(x, y):
    """The square from 0.04 to 0.96 of the icon with corners of radius 0.2."""
    low, high, radius = 0.04, 0.96, 0.2
    if not (low <= x <= high and low <= y <= high):
        return False
    cx = min(max(x, low + radius), high - radius)
    cy = min(max(y, low + radius), high - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_arrow(x, y):
    """An upward arrow: a triangular head over a shaft (y grows downwards)."""
    apex_y, base_y, half_width = 0.17, 0.50, 0.30
    if apex_y <= y <= base_y:
        reach = half_width * (y - apex_y) / (base_y - apex_y)
        if abs(x - 0.5) <= reach:
            return True
    return 0.40 <= x <= 0.60 and base_y <= y <= 0.82


def draw(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    step = 1.0 / (size * SUBSAMPLES)
    for py in range(size):
        row = []
        for px in range(size):
            square = arrow = 0
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    x = (px * SUBSAMPLES + sx + 0.5) * step
                    y = (py * SUBSAMPLES + sy + 0.5) * step
                    if in_rounded_square(x, y):
                        square += 1
                        if in_arrow(x, y):
                            arrow += 1
            total = SUBSAMPLES * SUBSAMPLES
            if square == 0:
                row.append((0, 0, 0, 0))
                continue
            # The arrow lies inside the square: blend it over the blue by its share of coverage.
            share = arrow / square
            colour = tuple(round(b + (a - b) * share) for a, b in zip(ARROW, BACKGROUND))
            row.append(colour + (round(255 * square / total),))
        rows.append(row)
    return rows


def dib(size):
    """One icon image: BITMAPINFOHEADER (height doubled for the mask), BGRA pixels bottom-up,
    then the 1-bit AND mask (set where fully transparent), rows padded to 32 bits."""
    rows = draw(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    mask_row_bytes = ((size + 31) // 32) * 4
    for row in reversed(rows):
        bits = bytearray(mask_row_bytes)
        for x, (r, g, b, a) in enumerate(row):
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def icon_file():
    images = [dib(size) for size in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    return bytes(out)


def main(argv):
    data = icon_file()
    if argv[:1] == ["--check"]:
        path = argv[1] if len(argv) > 1 else DEFAULT_OUTPUT
        with open(path, "rb") as f:
            same = f.read() == data
        if not same:
            print(f"make-logferry-icon: {path} differs from the drawing; run the script again",
                  file=sys.stderr)
            return 1
        return 0
    path = argv[0] if argv else DEFAULT_OUTPUT
    with open(path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
