#!/usr/bin/env python3
"""Draws every image of Vornix and writes them into app/icons/.

    scripts/make-icons.py            # rewrites the committed images

Outputs:
  app/icons/32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico
      the application's mark: a near-black rounded square, four warm-grey level bars and a
      lime dot;
  app/icons/tray/off.png, app/icons/tray/on.png
      the 40 x 36 status-bar images: black pixels drawn with alpha only (a template image),
      four rounded bars and a ring (off) or a filled dot (on).

Only the standard library is used (zlib, struct), so the images can be redrawn anywhere. Shapes
are described as signed distances in a fixed design grid and rendered with one-pixel
anti-aliasing at any size; the output is deterministic, so re-running it on unchanged code gives
byte-identical files.
"""

import math
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICONS = os.path.join(ROOT, "app", "icons")

# The application's mark, designed on a 32-unit grid so that the 32 x 32 icon lands its edges on
# whole pixels.
MARK_GRID = 32.0
SQUARE_COLOUR = (20, 20, 19)
SQUARE_RADIUS = 7.0
BAR_COLOUR = (176, 168, 156)  # warm grey
BAR_WIDTH = 2.0
BARS = [(7.0, 6.0), (11.0, 12.0), (15.0, 8.0), (19.0, 14.0)]  # (centre x, height)
DOT_COLOUR = (219, 255, 98)  # lime
DOT_CENTRE = (24.5, 16.0)
DOT_RADIUS = 2.5

# The status-bar images, 40 x 36 pixels.
TRAY_SIZE = (40, 36)
TRAY_BAR_WIDTH = 4.0
TRAY_BARS = [(4.0, 12.0), (10.0, 26.0), (16.0, 18.0), (22.0, 28.0)]
TRAY_CIRCLE_CENTRE = (32.0, 18.0)
TRAY_CIRCLE_RADIUS = 4.0  # about 8 pixels across
TRAY_RING_WIDTH = 1.75


# --- signed distances (negative inside) ------------------------------------------------------


def rounded_box(px, py, cx, cy, half_w, half_h, radius):
    qx = abs(px - cx) - (half_w - radius)
    qy = abs(py - cy) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def circle(px, py, cx, cy, radius):
    return math.hypot(px - cx, py - cy) - radius


def coverage(distance_in_pixels):
    """Share of a pixel covered by a shape whose edge is `distance` away from its centre."""
    return min(max(0.5 - distance_in_pixels, 0.0), 1.0)


# --- drawing ---------------------------------------------------------------------------------


def over(dst, colour, alpha):
    """Source-over compositing of a straight-alpha colour onto a premultiplied pixel."""
    r, g, b, a = dst
    return (
        colour[0] * alpha + r * (1 - alpha),
        colour[1] * alpha + g * (1 - alpha),
        colour[2] * alpha + b * (1 - alpha),
        alpha + a * (1 - alpha),
    )


def unpremultiply(pixel):
    r, g, b, a = pixel
    if a <= 0.0:
        return (0, 0, 0, 0)
    return tuple(int(round(min(max(c / a, 0.0), 255.0))) for c in (r, g, b)) + (
        int(round(a * 255.0)),
    )


def draw_mark(size):
    scale = size / MARK_GRID
    half = MARK_GRID / 2
    rows = []
    for y in range(size):
        row = []
        gy = (y + 0.5) / scale
        for x in range(size):
            gx = (x + 0.5) / scale
            pixel = (0.0, 0.0, 0.0, 0.0)
            square = coverage(rounded_box(gx, gy, half, half, half, half, SQUARE_RADIUS) * scale)
            if square > 0.0:
                pixel = over(pixel, SQUARE_COLOUR, square)
                for bx, height in BARS:
                    d = rounded_box(gx, gy, bx, half, BAR_WIDTH / 2, height / 2, BAR_WIDTH / 2)
                    a = coverage(d * scale)
                    if a > 0.0:
                        pixel = over(pixel, BAR_COLOUR, a * square)
                a = coverage(circle(gx, gy, *DOT_CENTRE, DOT_RADIUS) * scale)
                if a > 0.0:
                    pixel = over(pixel, DOT_COLOUR, a * square)
            row.append(unpremultiply(pixel))
        rows.append(row)
    return rows


def draw_tray(filled):
    width, height = TRAY_SIZE
    mid = height / 2
    rows = []
    for y in range(height):
        row = []
        py = y + 0.5
        for x in range(width):
            px = x + 0.5
            alpha = 0.0
            for bx, bar_height in TRAY_BARS:
                d = rounded_box(px, py, bx, mid, TRAY_BAR_WIDTH / 2, bar_height / 2, TRAY_BAR_WIDTH / 2)
                alpha = max(alpha, coverage(d))
            d = circle(px, py, *TRAY_CIRCLE_CENTRE, TRAY_CIRCLE_RADIUS)
            if not filled:
                # A ring: the band of the given width just inside the circle's edge.
                d = abs(d + TRAY_RING_WIDTH / 2) - TRAY_RING_WIDTH / 2
            alpha = max(alpha, coverage(d))
            row.append((0, 0, 0, int(round(alpha * 255.0))))
        rows.append(row)
    return rows


# --- PNG, ICNS and ICO files -----------------------------------------------------------------


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def exif_pixel_dimensions(width, height):
    """A big-endian TIFF structure whose only data are the pixel dimensions: IFD0 points to an
    Exif IFD holding PixelXDimension and PixelYDimension."""
    exif_ifd_offset = 8 + 2 + 12 + 4
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8)
    tiff += struct.pack(">H", 1) + struct.pack(">HHII", 0x8769, 4, 1, exif_ifd_offset) + struct.pack(">I", 0)
    tiff += struct.pack(">H", 2)
    tiff += struct.pack(">HHII", 0xA002, 4, 1, width)
    tiff += struct.pack(">HHII", 0xA003, 4, 1, height)
    tiff += struct.pack(">I", 0)
    return tiff


def png(rows, with_exif=False):
    height = len(rows)
    width = len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none; zlib does well enough on these flat images
        for pixel in row:
            raw.extend(pixel)
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"sRGB", b"\x00")
    if with_exif:
        data += chunk(b"eXIf", exif_pixel_dimensions(width, height))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += chunk(b"IEND", b"")
    return data


def icns(pngs_by_type):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in pngs_by_type)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(pngs_by_size):
    count = len(pngs_by_size)
    header = struct.pack("<HHH", 0, 1, count)
    offset = 6 + 16 * count
    directory = b""
    images = b""
    for size, data in pngs_by_size:
        side = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset + len(images))
        images += data
    return header + directory + images


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    print(f"{os.path.relpath(path, ROOT)}: {len(data)} bytes")


def main():
    marks = {}

    def mark(size):
        if size not in marks:
            marks[size] = png(draw_mark(size))
        return marks[size]

    write(os.path.join(ICONS, "32x32.png"), mark(32))
    write(os.path.join(ICONS, "128x128.png"), mark(128))
    write(os.path.join(ICONS, "128x128@2x.png"), mark(256))
    write(
        os.path.join(ICONS, "icon.icns"),
        icns(
            [
                (b"icp4", mark(16)),
                (b"icp5", mark(32)),
                (b"icp6", mark(64)),
                (b"ic07", mark(128)),
                (b"ic08", mark(256)),
                (b"ic09", mark(512)),
                (b"ic11", mark(32)),
                (b"ic12", mark(64)),
                (b"ic13", mark(256)),
                (b"ic14", mark(512)),
            ]
        ),
    )
    write(os.path.join(ICONS, "icon.ico"), ico([(s, mark(s)) for s in (16, 24, 32, 48, 64, 256)]))
    write(os.path.join(ICONS, "tray", "off.png"), png(draw_tray(filled=False), with_exif=True))
    write(os.path.join(ICONS, "tray", "on.png"), png(draw_tray(filled=True), with_exif=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
