#!/usr/bin/env python3
"""Draws the two status-bar images (36 x 36, black shapes on transparency, 8-bit RGBA) and writes
them as PNG files beside this script and as byte arrays in host/tray/icon_images.h.

    live.png  a rounded screen with a dot inside and a pointer at its lower right (a device is
              connected)
    idle.png  the same screen and pointer without the dot

Edges are anti-aliased by sampling each pixel 8 x 8 times, so the alpha channel holds partial
values as well as 0 and 255. Run it again after changing a shape: python3 draw.py
"""
import os
import struct
import zlib

SIZE = 36
SUB = 8


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            ax, ay = points[i]
            bx, by = points[(i + 1) % n]
            if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                hit = not hit
        return hit
    return inside


def grown(points, d):
    """The polygon pushed out from its centre by d (enough for a gap around a small arrow)."""
    cx = sum(p[0] for p in points) / len(points)
    cy = sum(p[1] for p in points) / len(points)
    out = []
    for x, y in points:
        dx, dy = x - cx, y - cy
        n = (dx * dx + dy * dy) ** 0.5 or 1
        out.append((x + dx / n * d * 1.8, y + dy / n * d * 1.8))
    return polygon(out)


OUTER = rounded_rect(2.5, 5.5, 30.5, 26.5, 5)
INNER = rounded_rect(5.5, 8.5, 27.5, 23.5, 2.5)
DOT = lambda x, y: (x - 16.5) ** 2 + (y - 16) ** 2 <= 3.6 ** 2
ARROW_POINTS = [(21, 19), (21, 33.5), (24.6, 30.2), (27.2, 35), (29.6, 33.8), (27.1, 29.2), (32, 29)]
ARROW = polygon(ARROW_POINTS)
GAP = grown(ARROW_POINTS, 1.2)


def shape(with_dot):
    def inside(x, y):
        if ARROW(x, y):
            return True
        if GAP(x, y):
            return False
        if OUTER(x, y) and not INNER(x, y):
            return True
        return with_dot and DOT(x, y)
    return inside


def rgba(with_dot):
    inside = shape(with_dot)
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            hits = sum(
                inside(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                for sy in range(SUB)
                for sx in range(SUB)
            )
            row += bytes((0, 0, 0, round(255 * hits / (SUB * SUB))))
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def array(name, data):
    lines = [f"inline constexpr unsigned char {name}[] = {{"]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    live, idle = png(rgba(True)), png(rgba(False))
    for name, data in (("live.png", live), ("idle.png", idle)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)
    header = "\n".join([
        "// The status-bar images, written by host/tray/icons/draw.py from the PNG files beside it;",
        "// do not edit by hand.",
        "#pragma once",
        "",
        "namespace quillmar_host::tray::icon::images {",
        "",
        "// A screen with a dot and a pointer: a device is connected.",
        array("LIVE_PNG", live),
        "",
        "// The same screen and pointer without the dot.",
        array("IDLE_PNG", idle),
        "",
        "} // namespace quillmar_host::tray::icon::images",
        "",
    ])
    with open(os.path.join(here, "..", "icon_images.h"), "w") as f:
        f.write(header)


if __name__ == "__main__":
    main()
