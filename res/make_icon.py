#!/usr/bin/env python3
"""Writes icon1.ico: the program's 32 x 32, 16-colour icon (a mast sending waves).

The picture below is the source; run this script after changing it.
One character per pixel; '.' is transparent.

With --png SIZE FILE it writes the picture as a SIZE x SIZE PNG instead, for
the desktop's icon theme (the build makes these; they are not checked in).
"""
import struct
import sys
import zlib
from pathlib import Path

# The 16 standard colours, index: (r, g, b)
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
# character -> palette index
INK = {'k': 0, 'r': 9, 'y': 11, 'b': 12, 'c': 14, 'g': 8, 's': 7, 'w': 15, 'd': 4}

PICTURE = """
................................
..........c...........c.........
.........c....c...c....c........
........c....c.....c....c.......
........c...c...r...c...c.......
........c...c..rrr..c...c.......
........c...c...r...c...c.......
.........c...c..k..c...c........
..........c.....k.....c.........
...............kgk..............
...............kgk..............
...............kgk..............
..............kg.gk.............
..............kgggk.............
..............kg.gk.............
.............kg...gk............
.............kgg.ggk............
.............kg.g.gk............
............kg..g..gk...........
............kg.g.g.gk...........
............kgg...ggk...........
...........kg.g...g.gk..........
...........kg..g.g..gk..........
...........kg...g...gk..........
..........kg...g.g...gk.........
..........kg..g...g..gk.........
..........kg.g.....g.gk.........
.........kgggggggggggggk........
.......ddddddddddddddddddd......
.......dbbbbbbbbbbbbbbbbbd......
.......ddddddddddddddddddd......
................................
"""


def picture_rows() -> list:
    rows = [line for line in PICTURE.strip("\n").split("\n")]
    assert len(rows) == 32 and all(len(r) == 32 for r in rows), "the picture must be 32 x 32"
    return rows


def write_png(size: int, path: Path) -> None:
    """Scales the picture to size x size: each pixel is the average of 4 x 4
    samples, so a small size keeps the thin lines faint instead of dropping them,
    and a multiple of 32 keeps the pixels square and sharp."""
    rows = picture_rows()
    steps = 4
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter type None
        for x in range(size):
            r = g = b = a = 0
            for sy in range(steps):
                for sx in range(steps):
                    px = int((x + (sx + 0.5) / steps) * 32 / size)
                    py = int((y + (sy + 0.5) / steps) * 32 / size)
                    ch = rows[py][px]
                    if ch == ".":
                        continue
                    cr, cg, cb = PALETTE[INK[ch]]
                    r, g, b, a = r + cr, g + cg, b + cb, a + 1
            n = steps * steps
            if a:
                raw += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                raw += bytes(4)

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(png)


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--png":
        write_png(int(sys.argv[2]), Path(sys.argv[3]))
        return
    rows = picture_rows()
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom-up
        for x in range(0, 32, 2):
            hi = INK.get(row[x], 0)
            lo = INK.get(row[x + 1], 0)
            xor.append((hi << 4) | lo)
        bits = 0
        for x in range(32):
            bits = (bits << 1) | (1 if row[x] == "." else 0)
        mask += bits.to_bytes(4, "big")
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    info = struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    image = info + palette + bytes(xor) + bytes(mask)
    assert len(image) == 744
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 32, 32, 16, 0, 1, 4, len(image), 6 + 16)
    Path(__file__).with_name("icon1.ico").write_bytes(header + entry + image)


if __name__ == "__main__":
    main()
