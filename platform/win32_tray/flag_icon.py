#!/usr/bin/env python3
"""Draws the tray's golf flag (platform/tray/lofthaven-flag.svg) into a
Windows icon file with the sizes the notification area asks for.

Usage: flag_icon.py SVG ICO

Only what the flag uses is understood: ellipses, rectangles and straight-edged
paths, each with a fill and an optional stroke. Every pixel is the average of
8 x 8 samples, so the edges are smooth at 16 px too.
"""
import math
import re
import struct
import sys
import xml.etree.ElementTree as ET

SIZES = (16, 20, 24, 32)
SAMPLES = 8


def colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length = dx * dx + dy * dy
    t = 0.0 if length == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_polygon(px, py, points):
    inside = False
    for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
        if (ay > py) != (by > py) and px < ax + (py - ay) * (bx - ax) / (by - ay):
            inside = not inside
    return inside


def shapes(svg_path):
    """(test(x, y, grow), fill, stroke, stroke_width) in drawing order."""
    root = ET.parse(svg_path).getroot()
    result = []
    for element in root.iter():
        tag = element.tag.split("}")[-1]
        attr = element.attrib
        if tag == "ellipse":
            cx, cy, rx, ry = (float(attr[k]) for k in ("cx", "cy", "rx", "ry"))
            def test(x, y, grow, cx=cx, cy=cy, rx=rx, ry=ry):
                return ((x - cx) / (rx + grow)) ** 2 + ((y - cy) / (ry + grow)) ** 2 <= 1
        elif tag == "rect":
            x0, y0, w, h = (float(attr[k]) for k in ("x", "y", "width", "height"))
            def test(x, y, grow, x0=x0, y0=y0, w=w, h=h):
                return x0 - grow <= x <= x0 + w + grow and y0 - grow <= y <= y0 + h + grow
        elif tag == "path":
            numbers = [float(n) for n in re.findall(r"-?[\d.]+", attr["d"])]
            points = list(zip(numbers[0::2], numbers[1::2]))
            def test(x, y, grow, points=points):
                if inside_polygon(x, y, points):
                    return True
                return grow > 0 and any(
                    segment_distance(x, y, *a, *b) <= grow for a, b in zip(points, points[1:] + points[:1]))
        else:
            continue
        stroke = attr.get("stroke")
        result.append((test, colour(attr["fill"]), colour(stroke) if stroke else None,
                       float(attr.get("stroke-width", "0"))))
    return result


def render(svg_shapes, view, size):
    """Rows top to bottom of (b, g, r, a) pixels."""
    scale = view / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            total = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    found = None
                    for test, fill, stroke, width in svg_shapes:
                        if test(x, y, 0):
                            found = fill
                        elif stroke and test(x, y, width / 2):
                            found = stroke
                    if found:
                        total[0] += found[0]
                        total[1] += found[1]
                        total[2] += found[2]
                        total[3] += 1
            n = SAMPLES * SAMPLES
            alpha = total[3] / n
            if total[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                r, g, b = (round(c / total[3]) for c in total[:3])
                row.append((b, g, r, round(alpha * 255)))
        rows.append(row)
    return rows


def bitmap(rows, size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(p) for row in reversed(rows) for p in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def main():
    svg, ico = sys.argv[1], sys.argv[2]
    root = ET.parse(svg).getroot()
    view = float(root.attrib["viewBox"].split()[2])
    svg_shapes = shapes(svg)
    images = [bitmap(render(svg_shapes, view, size), size) for size in SIZES]
    offset = 6 + 16 * len(images)
    directory = b""
    for size, data in zip(SIZES, images):
        directory += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(ico, "wb") as out:
        out.write(struct.pack("<HHH", 0, 1, len(images)) + directory + b"".join(images))


if __name__ == "__main__":
    main()
