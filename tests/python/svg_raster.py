"""Raster against SVG: paints an SVG document of rectangles, lines and filled paths (by the
nonzero rule, SVG's default) the way a renderer would, pixel centre by pixel centre, and compares it with the raster of the same
document. Pixels whose centre lies within half a pixel of any painted edge (or of a clip
edge) are left out: there either side is right, so edges agree within half a pixel when
every other pixel matches."""
import io
import math
import re
import xml.etree.ElementTree as ET

import numpy as np
import resvg_py
from PIL import Image

from conftest import layers

NS = "{http://www.w3.org/2000/svg}"
EDGE = 0.5 + 1e-3


def parse_color(text):
    return tuple(int(v) / 255 for v in re.fullmatch(r"rgb\((\d+), (\d+), (\d+)\)", text).groups())


class Region:
    """A convex polygon, optionally minus an inner axis-aligned hole (a rectangle's border band)."""

    def __init__(self, points, hole=None):
        self.points, self.hole = points, hole

    @staticmethod
    def box(x0, y0, x1, y1):
        return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]

    def edges(self):
        rings = [self.points] + ([self.hole] if self.hole else [])
        for ring in rings:
            for i in range(len(ring)):
                yield ring[i], ring[(i + 1) % len(ring)]

    @staticmethod
    def _inside(ring, x, y):
        sign = 0
        for i in range(len(ring)):
            (ax, ay), (bx, by) = ring[i], ring[(i + 1) % len(ring)]
            cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
            if cross != 0:
                if sign and (cross > 0) != (sign > 0):
                    return False
                sign = cross
        return sign != 0

    def contains(self, x, y):
        return self._inside(self.points, x, y) and not (self.hole and self._inside(self.hole, x, y))

    def near_edge(self, x, y):
        for (ax, ay), (bx, by) in self.edges():
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = 0 if length2 == 0 else max(0, min(1, ((x - ax) * dx + (y - ay) * dy) / length2))
            if math.hypot(x - ax - t * dx, y - ay - t * dy) < EDGE:
                return True
        return False


class Outline(Region):
    """A closed polygon filled by the nonzero winding rule; it may cross itself."""

    def contains(self, x, y):
        winding = 0
        for (ax, ay), (bx, by) in self.edges():
            cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
            if ay <= y < by and cross > 0:
                winding += 1
            elif by <= y < ay and cross < 0:
                winding -= 1
        return winding != 0

    @staticmethod
    def parse(d, dx, dy):
        """The points of path data made of M, L and an optional Z."""
        tokens = d.removesuffix(" Z").split()
        assert tokens[0] == "M" and set(tokens[3::3]) <= {"L"}, d
        return Outline([(float(tokens[i + 1]) + dx, float(tokens[i + 2]) + dy) for i in range(0, len(tokens), 3)])


def paint_ops(svg_text):
    """[(region, rgb, alpha, clip box)] in paint order, in output pixels (y down)."""
    root = ET.fromstring(svg_text)
    clips = {}
    for cp in root.iter(NS + "clipPath"):
        r = cp.find(NS + "rect")
        clips[cp.get("id")] = tuple(float(r.get(k)) for k in ("x", "y", "width", "height"))
    ops = []
    for group in root.iter(NS + "g"):
        m = re.fullmatch(r"translate\(([^,]+),([^)]+)\)", group.get("transform", ""))
        if not m:
            continue
        dx, dy = float(m.group(1)), float(m.group(2))
        cx, cy, cw, ch = clips[re.fullmatch(r"url\(#(.+)\)", group.get("clip-path")).group(1)]
        clip = (cx + dx, cy + dy, cx + dx + cw, cy + dy + ch)
        for el in group:
            a = {k: el.get(k) for k in el.keys()}
            opacity = float(a["opacity"])
            if el.tag == NS + "rect":
                x, y, w, h = (float(a[k]) for k in ("x", "y", "width", "height"))
                x, y = x + dx, y + dy
                if w > 0 and h > 0:
                    ops.append((Region(Region.box(x, y, x + w, y + h)), parse_color(a["fill"]),
                                opacity * float(a.get("fill-opacity", 1)), clip))
                if "stroke" in a and w > 0 and h > 0:
                    s = float(a["stroke-width"]) / 2
                    hole = Region.box(x + s, y + s, x + w - s, y + h - s) if w > 2 * s and h > 2 * s else None
                    ops.append((Region(Region.box(x - s, y - s, x + w + s, y + h + s), hole), parse_color(a["stroke"]),
                                opacity * float(a.get("stroke-opacity", 1)), clip))
            elif el.tag == NS + "line":
                x1, y1, x2, y2 = (float(a[k]) for k in ("x1", "y1", "x2", "y2"))
                length = math.hypot(x2 - x1, y2 - y1)
                if length == 0:
                    continue
                half = float(a["stroke-width"]) / 2
                nx, ny = -(y2 - y1) / length * half, (x2 - x1) / length * half
                quad = [(x1 + dx + nx, y1 + dy + ny), (x2 + dx + nx, y2 + dy + ny),
                        (x2 + dx - nx, y2 + dy - ny), (x1 + dx - nx, y1 + dy - ny)]
                ops.append((Region(quad), parse_color(a["stroke"]), opacity, clip))
            elif el.tag == NS + "path":
                assert "stroke" not in a and a["fill"] != "none", "only filled paths are painted"
                ops.append((Outline.parse(a["d"], dx, dy), parse_color(a["fill"]),
                            opacity * float(a.get("fill-opacity", 1)), clip))
            else:
                raise AssertionError(f"unexpected element {el.tag}")
    return ops


def coverage(ops, width, height):
    """Where an SVG of opaque paints covers the pixel centres of a width x height canvas,
    by the nonzero rule, as boolean arrays (top row first): painted, and within half a
    pixel of a painted edge or a clip edge (either answer is right there). Computed in
    double over whole arrays, for shapes whose vertices lie far off; a rectangle's border
    band is not supported."""
    x, y = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    painted, near = np.zeros(x.shape, bool), np.zeros(x.shape, bool)
    for region, _, _, (c0, d0, c1, d1) in ops:
        assert region.hole is None, "a border band"
        inside_clip = (c0 < x) & (x < c1) & (d0 < y) & (y < d1)
        near |= inside_clip & (np.minimum(np.minimum(abs(x - c0), abs(x - c1)), np.minimum(abs(y - d0), abs(y - d1))) < EDGE)
        winding, distance = np.zeros(x.shape, int), np.full(x.shape, np.inf)
        for (ax, ay), (bx, by) in region.edges():
            ex, ey = bx - ax, by - ay
            cross = ex * (y - ay) - ey * (x - ax)
            winding += ((ay <= y) & (y < by) & (cross > 0)).astype(int) - ((by <= y) & (y < ay) & (cross < 0))
            # Across an edge between two far points, to its line, not through a nearest
            # point that far coordinates round.
            length = math.hypot(ex, ey)
            to_end = np.minimum(np.hypot(x - ax, y - ay), np.hypot(x - bx, y - by))
            if length > 0:
                t = ((x - ax) * ex + (y - ay) * ey) / (length * length)
                to_end = np.where((t > 0) & (t < 1), np.abs(cross) / length, to_end)
            distance = np.minimum(distance, to_end)
        painted |= inside_clip & (winding != 0)
        near |= inside_clip & (distance < EDGE)
    return painted, near


def expected_pixel(ops, x, y):
    """The straight RGBA bytes a blended raster shows at pixel centre (x, y) and how many
    translucent paints were blended there, or None when the centre is within half a
    pixel of an edge."""
    dst = [0, 0, 0, 0]  # premultiplied bytes, as the render target keeps them
    blends = 0
    for region, rgb, alpha, (c0, d0, c1, d1) in ops:
        if min(abs(x - c0), abs(x - c1), abs(y - d0), abs(y - d1)) < EDGE:
            return None
        if not (c0 < x < c1 and d0 < y < d1):
            continue
        if region.near_edge(x, y):
            return None
        if region.contains(x, y):
            a = min(max(alpha, 0), 1)
            blends += a < 1
            src = [c * a for c in rgb] + [a]
            dst = [round(min(255, s * 255 + d * (1 - a))) for s, d in zip(src, dst)]
    if dst[3] == 0:
        return (0, 0, 0, 0), blends
    return tuple(round(min(255, c * 255 / dst[3])) for c in dst[:3]) + (dst[3],), blends


def close(got, want, tol, blends):
    """Alpha within `tol`, colour within `tol` as the blend left it (premultiplied): the
    straight colour of a translucent pixel is that divided by its alpha, which magnifies
    a step of the blend (a half-transparent step of 1 comes back as 2). Each translucent
    blend rounds to a byte once more, which may add half a step."""
    if abs(got[3] - want[3]) > tol:
        return False
    bound = tol + 0.5 * max(blends, 1)
    return all(abs(g * got[3] - w * want[3]) / 255 <= bound for g, w in zip(got[:3], want[:3]))


def compare(raster, width, height, svg_text, tol=1):
    """Every pixel away from the edges matches within `tol`; returns how many were
    compared, the mismatches (at most 10) and the paint operations."""
    ops = paint_ops(svg_text)
    compared, bad = 0, []
    for y in range(height):
        for x in range(width):
            expected = expected_pixel(ops, x + 0.5, y + 0.5)
            if expected is None:
                continue
            want, blends = expected
            compared += 1
            o = (y * width + x) * 4
            got = tuple(raster[o:o + 4])
            if not close(got, want, tol, blends) and len(bad) < 10:
                bad.append(((x, y), got, want))
    return compared, bad, ops


def split_case(doc, units, width, height):
    """A case's request keys apart from its layer keys (model matrix, width unit), and a
    function that takes coordinates of the unit square into the unit of an axis (0 x,
    1 y): Pixels of the plot rectangle, or unchanged."""
    doc = dict(doc)
    layer_keys = {key: doc.pop(key) for key in ("model_matrix", "stroke_width_unit_mode") if key in doc}
    inner = (width - doc.get("margin_left", 0) - doc.get("margin_right", 0),
             height - doc.get("margin_top", 0) - doc.get("margin_bottom", 0))

    def place(values, axis):
        return [v * inner[axis] if units[axis] == "Pixels" else v for v in values]

    return doc, layer_keys, place


async def raster_and_svg(k, entry, width, height, doc):
    """The raster bytes (without the status byte) and the SVG text of one document."""
    out = await k.render_py(**layers(entry, width=width, height=height, **doc))
    svg = await k.render_py(**layers(entry, width=width, height=height, format="Vector", **doc))
    return out[:-1], svg[:-1].decode()


# ---- Text ------------------------------------------------------------------------------
# Text needs a real SVG renderer: resvg, given only the URW faces the library draws with.

URW_FONTS = "/usr/share/fonts/opentype/urw-base35"
# The PostScript family names the documents write, as the URW faces that stand in for
# them name themselves (fontconfig's aliases from fonts-urw-base35 map them so for
# viewers; resvg matches family names exactly).
URW_FAMILIES = {"Helvetica": "Nimbus Sans", "Courier": "Nimbus Mono PS", "Times": "Nimbus Roman",
                "Times-Roman": "Nimbus Roman", "Symbol": "Standard Symbols PS", "ZapfDingbats": "D050000L"}


def paint_svg(svg_text):
    """The document as resvg paints it: an H x W x 4 array of straight RGBA bytes, top row
    first."""
    svg = re.sub(r'font-family="([^"]*)"', lambda m: f'font-family="{URW_FAMILIES.get(m.group(1), m.group(1))}"',
                 svg_text)
    png = resvg_py.svg_to_bytes(svg_string=svg, skip_system_fonts=True, font_dirs=[URW_FONTS])
    return np.asarray(Image.open(io.BytesIO(bytes(png))).convert("RGBA"))


def ink_box(alpha, threshold):
    """(left, right, top, bottom) of the pixels whose alpha reaches `threshold`, edges
    exclusive on the right and bottom, rows counted from the top; None when there is none."""
    rows, cols = np.nonzero(alpha >= threshold)
    if len(rows) == 0:
        return None
    return int(cols.min()), int(cols.max()) + 1, int(rows.min()), int(rows.max()) + 1
