#!/usr/bin/env python3
"""Draws the window and tray icons (icons/32x32.png, icons/128x128.png, icons/icon.ico) and the
assistant's picture (icons/tovimo.png).

The icons: a dark rounded square with an orange kelp frond. The assistant: a round orange face with dark
eyes and a smile, shown at 16 px (drawn larger for sharp screens). Run again only when the artwork
changes; the results are committed and embedded into the program at build time.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

ORANGE = (0xF9, 0x73, 0x16)
DARK = (0x1C, 0x19, 0x17)


def coverage(size, x, y):
    """Which colour covers the point (x, y) in unit coordinates: None, DARK or ORANGE."""
    r = 0.2
    dx = max(abs(x - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r), 0.0)
    if dx * dx + dy * dy > r * r:
        return None
    # The frond: a wavy stem with leaves, drawn as a band around a sine curve.
    stem_x = 0.5 + 0.09 * math.sin(y * 2.0 * math.pi * 1.5)
    width = 0.05 + 0.09 * max(0.0, math.sin((y - 0.12) * math.pi / 0.76)) * (0.6 + 0.4 * math.cos(y * 18))
    if 0.12 < y < 0.88 and abs(x - stem_x) < width:
        return ORANGE
    return DARK


def tovimo_coverage(size, x, y):
    """The assistant's face in unit coordinates: None outside the disc, DARK for eyes and smile, else ORANGE."""
    if (x - 0.5) ** 2 + (y - 0.5) ** 2 > 0.25:
        return None
    for eye_x in (0.34, 0.66):
        if (x - eye_x) ** 2 + (y - 0.4) ** 2 < 0.085 ** 2:
            return DARK
    smile = math.hypot(x - 0.5, y - 0.48)
    if y > 0.6 and 0.2 < smile < 0.29:
        return DARK
    return ORANGE


def render(size, coverage=coverage):
    samples = 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = coverage(size, (px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = samples * samples
            alpha = acc[3] // n
            if alpha:
                covered = acc[3] // 255
                row += bytes((acc[0] // covered, acc[1] // covered, acc[2] // covered, alpha))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, coverage=coverage):
    raw = b"".join(b"\0" + row for row in render(size, coverage))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An icon file whose entries are PNG images."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons")
    folder.mkdir(exist_ok=True)
    images = {size: png(size) for size in (16, 32, 48, 128, 256)}
    (folder / "32x32.png").write_bytes(images[32])
    (folder / "128x128.png").write_bytes(images[128])
    (folder / "icon.ico").write_bytes(ico([(s, images[s]) for s in (16, 32, 48, 256)]))
    (folder / "tovimo.png").write_bytes(png(64, tovimo_coverage))


if __name__ == "__main__":
    main()
