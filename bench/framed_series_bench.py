"""A long series drawn whole and zoomed: kelvo's LineLayer of the chained segments and
CurveLayer of `line_to` commands beside matplotlib's `ax.plot`, every side ending at RGBA
rows (no PNG on either side).

    python bench/framed_series_bench.py [--sizes 1051200,10512000] [--kinds line,curve]
                                        [--views whole,day] [--rounds 3] [--repeats 3]
                                        [--width 1] [--baseline DIR]

The series is zoom_bench's: minute data in Unix seconds (Float64), a random walk, drawn
1 pixel wide (--width pixels) into a 1000 x 400 raster. "whole" frames every sample;
"day" zooms to the day in the middle of the series (1,441 samples in view). The layers
are zoom_bench's (the columns as memoryviews, the path as a list of [name, x, y]
commands); matplotlib plots the same arrays, its limits set to the view, and ends at
`savefig(format="raw")`.
Each round starts a fresh process per side, the sides taking turns; a process builds its
document, renders once, then times `repeats` renders: wall time, and the CPU time of the
whole process (every thread, the software GPU's among them), which others' load on the
machine sways less. Printed: the best wall time over all rounds and the median CPU time,
with the ratio in words and the load beside them.
With --baseline DIR (a directory holding another build's `kelvo_bound` package, for
instance what `pip install --no-deps --target DIR <checkout>` puts there) that build
draws too, and each picture of this build is compared with the baseline's: how many
pixels differ, of how many painted, and how many of those lie off the stroke's rim (a
pixel that differs with no pixel painted by both beside it).
"""
import argparse
import os
import statistics
import sys
import time

from bench_support import agg_png_side, kelvo_renders, load_average, ratio_words
from zoom_bench import COLOUR, HEIGHT, WIDTH, day_view, document, measure, series

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def view_of(name, t, y):
    if name == "whole":
        return float(t[0]), float(y.min()) - 1, float(t[-1]), float(y.max()) + 1
    return day_view(t, y)[0]


def timed(run, repeats):
    """Wall and process CPU seconds of each of `repeats` calls, after one untimed call,
    and what that first call made."""
    first = run()
    wall, cpu = [], []
    for _ in range(repeats):
        w, c = time.perf_counter(), time.process_time()
        run()
        wall.append(time.perf_counter() - w)
        cpu.append(time.process_time() - c)
    return first, dict(wall=wall, cpu=cpu)


def kelvo_side(kind, n, view_name, width, baseline, repeats, out):
    if baseline:
        sys.path.insert(0, baseline)
    t, y = series(n)
    doc = document(kind, t, y, view_of(view_name, t, y), width)
    first, times = timed(kelvo_renders(lambda: doc), repeats)
    assert len(first) == WIDTH * HEIGHT * 4 + 1 and first[-1] == 0
    out.put(dict(times, rgba=first[:-1]))


def matplotlib_side(n, view_name, width, repeats, out):
    t, y = series(n)
    x0, y0, x1, y1 = view_of(view_name, t, y)

    def draw(ax):
        ax.plot(t, y, linewidth=width * 72 / 100, color=tuple(c / 255 for c in COLOUR))  # pixels at 100 dpi
        ax.set_xlim(x0, x1)
        ax.set_ylim(y0, y1)

    first, times = timed(agg_png_side(WIDTH, HEIGHT, draw, fmt="raw"), repeats)
    assert len(first) == WIDTH * HEIGHT * 4
    out.put(times)


def picture_difference(ours, theirs):
    """How this build's picture differs from the baseline's, in words."""
    import numpy as np

    a = np.frombuffer(theirs, np.uint8).reshape(HEIGHT, WIDTH, 4)
    b = np.frombuffer(ours, np.uint8).reshape(HEIGHT, WIDTH, 4)
    differ = np.any(a != b, axis=2)
    painted = int((a[..., 3] > 0).sum())
    both = np.pad((a[..., 3] > 0) & (b[..., 3] > 0), 1)
    beside = np.zeros_like(differ)
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            beside |= both[dy:dy + HEIGHT, dx:dx + WIDTH]
    largest = int(np.abs(a[..., 3].astype(int) - b[..., 3].astype(int)).max())
    return (f"{int(differ.sum()):,} of the baseline's {painted:,} painted pixels differ "
            f"({differ.sum() / max(painted, 1) * 100:.2f} %), {int((differ & ~beside).sum())} off the rim, "
            f"largest alpha difference {largest}")


def best(results):
    return min(t for r in results for t in r["wall"])


def median_cpu(results):
    return statistics.median(t for r in results for t in r["cpu"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1051200,10512000")
    parser.add_argument("--kinds", default="line,curve")
    parser.add_argument("--views", default="whole,day")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--width", type=float, default=1.0, help="stroke width in pixels")
    parser.add_argument("--baseline", help="directory holding another build's kelvo_bound package")
    args = parser.parse_args()
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    kinds = args.kinds.split(",")
    print(f"{WIDTH} x {HEIGHT} RGBA, a random walk of minute samples drawn {args.width:g} px wide; "
          f"best wall time of {args.rounds} rounds x "
          f"{args.repeats} calls and the median CPU time of the process, a fresh process per side and round, "
          f"the sides taking turns; {load_average()}")
    names = {"line": "LineLayer", "curve": "CurveLayer"}
    for n in (int(s) for s in args.sizes.split(",")):
        for view in args.views.split(","):
            sides = {}
            for kind in kinds:
                sides[kind] = (kelvo_side, (kind, n, view, args.width, None, args.repeats))
                if baseline:
                    sides[f"{kind} baseline"] = (kelvo_side, (kind, n, view, args.width, baseline, args.repeats))
            sides["matplotlib"] = (matplotlib_side, (n, view, args.width, args.repeats))
            r = measure(sides, args.rounds)
            m, m_cpu = best(r["matplotlib"]), median_cpu(r["matplotlib"])
            print(f"{n:,} samples, {view}: matplotlib ax.plot {m:.3f} s (CPU {m_cpu:.3f} s) ({load_average()})")
            for kind in kinds:
                k, k_cpu = best(r[kind]), median_cpu(r[kind])
                print(f"  kelvo {names[kind]} {k:.3f} s (CPU {k_cpu:.3f} s): {ratio_words(k, m, 'matplotlib')} "
                      f"(CPU: {ratio_words(k_cpu, m_cpu, 'matplotlib')})")
                if baseline:
                    old, old_cpu = best(r[f"{kind} baseline"]), median_cpu(r[f"{kind} baseline"])
                    print(f"    the baseline build {old:.3f} s (CPU {old_cpu:.3f} s): "
                          f"{ratio_words(k, old, 'the baseline build')}; "
                          f"{picture_difference(r[kind][0]['rgba'], r[f'{kind} baseline'][0]['rgba'])}")


if __name__ == "__main__":
    main()
