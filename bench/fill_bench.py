"""Filled rings, simple and tangled: kelvo raster and SVG renders beside matplotlib Agg.

    python bench/fill_bench.py [--rings scribble-4000,windmill-1000,...] [--repeats 3]
                               [--against-n 1,10] [--sizes 100000,300000,1000000,2000000]

Each ring is drawn filled at half opacity into a 600 x 600 canvas over the unit square, as
one PolygonLayer ring (kelvo) and as one Polygon patch (matplotlib; 1,000 patches for the
1,000 simple rings). kelvo's raster side is a whole `render_py` call (reading the document,
building the layer, drawing, reading back) ending at PNG bytes; its SVG side a whole
vector `render_py` call ending at the SVG text. matplotlib's side is the figure with its
patches plus `savefig` to PNG with the Agg backend. Sides are timed warm (best of the
repeats, sides taking turns in one fresh process) and cold (each one's first call in a
fresh process of its own); see bench_support.compare_sides.

Then time against n: the noisy outline at each jitter of --against-n (in %) and each size
of --sizes, one row each with kelvo's ratio to matplotlib (--rings "" leaves the rings
out, --against-n "" the rows). The outline is simple, but a crowded one: side by side
spikes, each costing its ear clipping more the more points and jitter it has, until the
fill takes the winding-number fan instead.
"""
import argparse

import numpy as np

from bench_support import compare_sides, kelvo_png_side, kelvo_renders, load_average, ratio_words  # bench/ is the script's folder

SIZE = 600


def scribble(n):
    """n random points in order: every edge crosses many others."""
    return [np.random.default_rng(5).uniform(0.05, 0.95, (n, 2))]


def noisy_outline(n, jitter=0.01):
    """A circle traced once through n points with radial jitter (1 % of the radius by
    default): its angle only grows, so it is simple, but its points make hair-thin spikes
    side by side, more crowded the more points and jitter."""
    rng = np.random.default_rng(7)
    t = 2 * np.pi * np.arange(n) / n
    radius = 0.4 * (1 + jitter * rng.standard_normal(n))
    return [np.stack([0.5 + radius * np.cos(t), 0.5 + radius * np.sin(t)], axis=1)]


def star(n, step):
    """The star {n/step}: every edge crosses nearly every other."""
    t = 2 * np.pi * (np.arange(n) * step % n) / n
    return [np.stack([0.5 + 0.45 * np.cos(t), 0.5 + 0.45 * np.sin(t)], axis=1)]


def windmill(spokes):
    """Long edges through one centre: each spoke crosses to the far side of the rim."""
    t = np.pi * np.arange(spokes) / spokes
    near = np.stack([np.cos(t), np.sin(t)], axis=1)
    far = -np.stack([np.cos(t + 0.3 / spokes), np.sin(t + 0.3 / spokes)], axis=1)
    return [0.5 + 0.45 * np.stack([near, far], axis=1).reshape(-1, 2)]


def simple_outline(n):
    """A smooth wobbly disc of n points: simple, filled by ear clipping."""
    t = 2 * np.pi * np.arange(n) / n
    radius = 0.3 * (1 + 0.2 * np.sin(7 * t) + 0.1 * np.cos(13 * t))
    return [np.stack([0.5 + radius * np.cos(t), 0.5 + radius * np.sin(t)], axis=1)]


def simple_rings(count, n):
    """count small simple rings of n points each, on a grid."""
    side = int(np.ceil(np.sqrt(count)))
    t = 2 * np.pi * np.arange(n) / n
    rings = []
    for i in range(count):
        cx, cy = (i % side + 0.5) / side, (i // side + 0.5) / side
        radius = 0.4 / side * (1 + 0.2 * np.sin(5 * t))
        rings.append(np.stack([cx + radius * np.cos(t), cy + radius * np.sin(t)], axis=1))
    return rings


RINGS = {
    "scribble-2000": ("2,000 random points in order (a scribble)", lambda: scribble(2_000)),
    "scribble-4000": ("4,000 random points", lambda: scribble(4_000)),
    "noisy-50000": ("noisy closed outline, 50,000 points (1 % jitter)", lambda: noisy_outline(50_000)),
    "noisy-100000": ("noisy closed outline, 100,000 points", lambda: noisy_outline(100_000)),
    "star-1001-500": ("star {1001/500}", lambda: star(1001, 500)),
    "windmill-400": ("windmill of 400 spokes", lambda: windmill(400)),
    "windmill-700": ("windmill of 700 spokes", lambda: windmill(700)),
    "windmill-1000": ("windmill of 1,000 spokes", lambda: windmill(1_000)),
    "simple-100000": ("a simple 100,000-point outline", lambda: simple_outline(100_000)),
    "simple-1000x200": ("1,000 simple rings of 200 points", lambda: simple_rings(1_000, 200)),
}
DEFAULT_RINGS = ",".join(RINGS)


def noisy_key(percent, n):
    """The RINGS key of the noisy outline of n points at `percent` % jitter, added on use."""
    key = f"noisy-{percent}pc-{n}"
    RINGS.setdefault(key, (f"noisy outline, {percent} % jitter, {n:,} points",
                           lambda: noisy_outline(n, percent / 100)))
    return key


def rings_of(key):
    """The rings of a RINGS key; the noisy ones' keys are made anew in each process."""
    if key.startswith("noisy-") and key.count("-") == 2:
        percent, n = key.split("-")[1:]
        noisy_key(int(percent.removesuffix("pc")), int(n))
    return RINGS[key][1]()


def document(key, fmt):
    rings = rings_of(key)
    offsets = np.cumsum([0] + [len(r) for r in rings]).tolist()
    coordinates = np.ascontiguousarray(np.concatenate(rings), np.float32).ravel()
    params = dict(layer_id="fill", data_unit_mode_x="Data", data_unit_mode_y="Data", filled=True, stroked=False,
                  polygons={"dtype": "Float32", "values": memoryview(coordinates)},
                  polygon_offsets={"dtype": "Uint32", "values": offsets},
                  fill_color={"color_mode": "UniformRgb", "color_params": [31, 119, 180]},
                  fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5})
    return dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", format=fmt, plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "PolygonLayer", "layer_params": params}]})


def kelvo_raster(key):
    doc = document(key, "Raster")
    return kelvo_png_side(SIZE, SIZE, lambda: doc)


def kelvo_svg(key):
    doc = document(key, "Vector")
    render = kelvo_renders(lambda: doc)

    def run():
        out = render()
        assert out[-1] == 0
        return bytes(out[:-1])

    return run


def matplotlib_agg(key):
    from bench_support import agg_png_side
    from matplotlib.patches import Polygon

    rings = rings_of(key)

    def draw(ax):
        for ring in rings:
            ax.add_patch(Polygon(ring, closed=True, facecolor=(31 / 255, 119 / 255, 180 / 255), alpha=0.5,
                                 edgecolor="none", linewidth=0))

    return agg_png_side(SIZE, SIZE, draw)


def print_row(title, t):
    mpl = t["matplotlib"]["best"]
    print(title)
    for name in ("kelvo raster", "kelvo SVG"):
        print(f"    {name:<13} warm {t[name]['best']:7.3f} s   cold {t[name]['first']:7.3f} s   "
              f"{ratio_words(t[name]['best'], mpl, 'matplotlib Agg to PNG')}")
    print(f"    {'matplotlib':<13} warm {mpl:7.3f} s   cold {t['matplotlib']['first']:7.3f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rings", default=DEFAULT_RINGS)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--against-n", default="1,10", help="jitters of the noisy outline in %%, for time against n")
    parser.add_argument("--sizes", default="100000,300000,1000000,2000000")
    parser.add_argument("--n-repeats", type=int, default=1, help="repeats of each time-against-n row")
    args = parser.parse_args()
    print(f"filled rings at half opacity, {SIZE} x {SIZE}; warm = best of {args.repeats}, sides in turn, "
          f"cold = first call in a fresh process")
    print(load_average())
    sides = {"kelvo raster": kelvo_raster, "kelvo SVG": kelvo_svg, "matplotlib": matplotlib_agg}
    for key in filter(None, args.rings.split(",")):
        print_row(RINGS[key][0], compare_sides(sides, (key,), args.repeats))
    jitters = [int(p) for p in filter(None, args.against_n.split(","))]
    if not jitters:
        return
    print(f"time against n: the noisy outline; warm = best of {args.n_repeats} after one call, cold = first call")
    for percent in jitters:
        for n in (int(v) for v in args.sizes.split(",")):
            key = noisy_key(percent, n)
            print_row(RINGS[key][0], compare_sides(sides, (key,), args.n_repeats))
            print(f"    ({load_average()})")


if __name__ == "__main__":
    main()
