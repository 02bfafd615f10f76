"""What a short series costs: a 100,000-vertex random walk drawn as one CurveLayer and as a
LineLayer of the same segments beside matplotlib's `ax.plot`, and an empty render beside
an empty matplotlib figure, with where kelvo's time goes.

    python bench/fixed_cost_bench.py [--vertices 100000] [--size 1000] [--processes 3] [--repeats 7]

Every side ends at the PNG bytes of a `--size` square canvas (1000 pixels):
  - kelvo CurveLayer: one whole `render_py` call of one `move_to` and `line_to` commands
    (reading the document, flattening, drawing, reading back), then Pillow's PNG;
  - kelvo LineLayer: the same, of one segment per pair of neighbouring vertices, the
    four end columns given as Float32 arrays;
  - matplotlib ax.plot: `ax.plot` of the same vertices 1 pixel wide, then `savefig` to PNG
    with the Agg backend;
  - kelvo empty and matplotlib empty: a render with no layer, and a figure with nothing
    in it, ending alike.
Warm: in each of `--processes` fresh processes every side is called once, then the sides
take turns `--repeats` times; the median of all those calls counts. First: each side's
first call in a fresh process of its own. The machine is shared, so medians, and the
load is printed beside them. CPU is the process's CPU time over all its threads (the
software GPU's among them) and its minor page faults, per warm call, median: steadier
than the time while others load the machine.
kelvo's phases are the library's own timings of the warm calls (median ms): "device
open" is the request's own GPU device, made anew for each request; "encode" builds and
uploads every GPU object and records the passes; "gpu" waits for the device to draw and
copy; "readback" strips the rows.
"""
import argparse
import os
import statistics
import time

from bench_support import (agg_png_side, in_fresh_process, kelvo_png_side, load_average, phase_timings,
                           ratio_words, timed_call)
from polyline_bench import random_walk  # the same walk as the 1 M-vertex line

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

COLOR = (31, 119, 180)
PHASES = ("document read", "layer build", "device open", "encode", "gpu", "readback", "release")


def document(size, layers):
    return dict(width=size, height=size, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": layers})


def kelvo_curve(n, size):
    commands = [{"type": "line_to", "x": x, "y": y} for x, y in random_walk(n).tolist()]
    commands[0]["type"] = "move_to"
    layer = {"commands": commands, "subdivisions": 1,
             "stroke_width": {"size_mode": "UniformSize", "size_params": 1.0},
             "stroke_color": {"color_mode": "UniformRgb", "color_params": list(COLOR)}}
    doc = document(size, [{"layer_type": "CurveLayer", "layer_params": layer}])
    return kelvo_png_side(size, size, lambda: doc)


def line_document(n, size):
    import numpy as np

    xy = random_walk(n).astype(np.float32)

    def column(values):
        return {"dtype": "Float32", "values": memoryview(np.ascontiguousarray(values))}

    layer = {"source_position_x": column(xy[:-1, 0]), "source_position_y": column(xy[:-1, 1]),
             "target_position_x": column(xy[1:, 0]), "target_position_y": column(xy[1:, 1]),
             "stroke_width": {"size_mode": "UniformSize", "size_params": 1.0},
             "stroke_color": {"color_mode": "UniformRgb", "color_params": list(COLOR)}}
    return document(size, [{"layer_type": "LineLayer", "layer_params": layer}])


def kelvo_line(n, size):
    doc = line_document(n, size)
    return kelvo_png_side(size, size, lambda: doc)


def kelvo_empty(n, size):
    doc = document(size, [])
    return kelvo_png_side(size, size, lambda: doc)


def matplotlib_plot(n, size):
    xy = random_walk(n)

    def draw(ax):
        # A width of 1 px is 72 / dpi points.
        ax.plot(xy[:, 0], xy[:, 1], linewidth=72 / 100, color=tuple(c / 255 for c in COLOR))

    return agg_png_side(size, size, draw)


def matplotlib_empty(n, size):
    import io

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def run():
        fig = plt.figure(figsize=(size / 100, size / 100), dpi=100)
        buffer = io.BytesIO()
        fig.savefig(buffer, format="png", dpi=100)
        plt.close(fig)
        return buffer.getvalue()

    return run


SIDES = {"kelvo CurveLayer": kelvo_curve, "kelvo LineLayer": kelvo_line, "matplotlib ax.plot": matplotlib_plot,
         "kelvo empty": kelvo_empty, "matplotlib empty": matplotlib_empty}
KELVO = ("kelvo CurveLayer", "kelvo LineLayer", "kelvo empty")


def first_call(make, n, size, queue):
    run = make(n, size)
    start = time.perf_counter()
    run()
    queue.put(time.perf_counter() - start)


def warm_calls(n, size, repeats, queue):
    """Every side's warm times and kelvo's phases of them, sides taking turns."""
    phases = phase_timings(*PHASES)
    runs = {name: make(n, size) for name, make in SIDES.items()}
    for run in runs.values():
        run()
    for values in phases.values():
        values.clear()
    times = {name: [] for name in runs}
    cpu = {name: [] for name in runs}
    faults = {name: [] for name in runs}
    kelvo_phases = {name: {phase: [] for phase in PHASES} for name in KELVO}
    for _ in range(repeats):
        for name, run in runs.items():
            for values in phases.values():
                values.clear()
            seconds, cpu_seconds, page_faults = timed_call(run)
            times[name].append(seconds)
            cpu[name].append(cpu_seconds)
            faults[name].append(page_faults)
            if name in kelvo_phases:
                for phase, values in phases.items():
                    kelvo_phases[name][phase].extend(values)
    queue.put((times, cpu, faults, kelvo_phases))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vertices", type=int, default=100_000)
    parser.add_argument("--size", type=int, default=1000)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    n, size = args.vertices, args.size
    print(f"{n:,}-vertex random walk, 1 px wide, and an empty canvas; {size} x {size} PNG; warm = median of "
          f"{args.processes} fresh processes x {args.repeats} calls, sides in turn; first = first call in a fresh "
          f"process; CPU = the process's CPU time (all threads) and fresh pages of a warm call, median")
    print(load_average())
    first = {name: in_fresh_process(first_call, make, n, size) for name, make in SIDES.items()}
    times = {name: [] for name in SIDES}
    cpu = {name: [] for name in SIDES}
    faults = {name: [] for name in SIDES}
    phases = {name: {phase: [] for phase in PHASES} for name in KELVO}
    for _ in range(args.processes):
        got_times, got_cpu, got_faults, got_phases = in_fresh_process(warm_calls, n, size, args.repeats)
        for name in SIDES:
            times[name].extend(got_times[name])
            cpu[name].extend(got_cpu[name])
            faults[name].extend(got_faults[name])
        for name, by_phase in got_phases.items():
            for phase, values in by_phase.items():
                phases[name][phase].extend(values)
    warm = {name: statistics.median(values) for name, values in times.items()}
    for name in SIDES:
        quartiles = statistics.quantiles(times[name]) if len(times[name]) > 1 else [warm[name]] * 3
        print(f"    {name:<20} warm {warm[name]:7.3f} s (quartiles {quartiles[0]:.3f} to {quartiles[2]:.3f})   "
              f"first {first[name]:7.3f} s   "
              f"CPU {statistics.median(cpu[name]):.3f} s, {statistics.median(faults[name]) / 1000:.1f} k page faults")
    pairs = (("kelvo CurveLayer", "matplotlib ax.plot"), ("kelvo LineLayer", "matplotlib ax.plot"),
             ("kelvo empty", "matplotlib empty"))
    for kelvo, other in pairs:
        print(f"  {kelvo}: warm {warm[kelvo] / warm[other]:.2f}× {other}'s time, "
              f"{ratio_words(warm[kelvo], warm[other], other)}; "
              f"first: {ratio_words(first[kelvo], first[other], other)}")
    print("  kelvo's phases, warm median (ms): " + ", ".join(PHASES))
    for name in KELVO:
        cells = [f"{statistics.median(phases[name][p]) * 1000:6.1f}" if phases[name][p] else "     -" for p in PHASES]
        print(f"    {name:<20} " + " ".join(cells))
    print(load_average())


if __name__ == "__main__":
    main()
