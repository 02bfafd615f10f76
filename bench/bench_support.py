"""Helpers the Python benchmarks share: each measurement in a fresh process, its resident
memory, kelvo's PNG and the matplotlib baseline's figure with their timings, and the ratio
between kelvo and its baseline in words."""
import asyncio
import io
import multiprocessing as mp
import os
import resource
import time


def in_fresh_process(target, *args):
    """Runs target(*args, queue) in a new interpreter and returns what it put on the queue,
    so that each measurement starts cold and its memory belongs to it alone."""
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=target, args=(*args, queue))
    proc.start()
    result = queue.get()
    proc.join()
    return result


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def reset_peak():
    """Starts a new peak: what came before (building the input) is not counted (Linux)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_bytes():
    """The peak resident memory since the process started or since reset_peak (Linux)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def time_kelvo_png(width, height, repeats, document):
    """{first, repeat}: the seconds of the first call and the best of `repeats` more, each
    one `render_py` of `document()` (called inside the timing) plus writing its RGBA rows
    as PNG with Pillow."""
    import kelvo_bound._internal as kelvo
    from PIL import Image

    async def render():
        start = time.perf_counter()
        rgba = await kelvo.render_py(**document())
        assert len(rgba) == width * height * 4 + 1 and rgba[-1] == 0
        buffer = io.BytesIO()
        Image.frombuffer("RGBA", (width, height), rgba[:-1], "raw", "RGBA", 0, 1).save(buffer, format="png")
        return time.perf_counter() - start

    async def all_renders():
        return [await render() for _ in range(repeats + 1)]

    times = asyncio.run(all_renders())
    return dict(first=times[0], repeat=min(times[1:]))


def time_agg_png(size, repeats, draw, height=None, default_axes=False):
    """Seconds per repeat of a size x size px (or size x height) matplotlib Agg figure:
    draw(ax), then savefig to PNG. The axes are the unit square over the whole canvas,
    without decoration, or with default_axes matplotlib's default subplot, whose limits
    follow the data and which draws its ticks and labels."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fig = plt.figure(figsize=(size / 100, (height or size) / 100), dpi=100)
        if default_axes:
            ax = fig.add_subplot()
        else:
            ax = fig.add_axes((0, 0, 1, 1))
            ax.set_xlim(0, 1)
            ax.set_ylim(0, 1)
            ax.axis("off")
        draw(ax)
        fig.savefig(io.BytesIO(), format="png", dpi=100)
        plt.close(fig)
        times.append(time.perf_counter() - start)
    return times


def ratio_words(kelvo_s, other_s, other):
    if kelvo_s <= other_s:
        return f"kelvo is {other_s / kelvo_s:.1f}× faster than {other}"
    return f"kelvo is {kelvo_s / other_s:.1f}× slower than {other}"


def load_average():
    """The machine's load, printed beside every benchmark: others' work skews the numbers."""
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f} on {os.cpu_count()} cores"


def interleaved(rounds, sides):
    """Runs every side (name -> callable returning a dict), one after the other, round after
    round, so that a change in the machine's load falls on all sides alike. Returns name ->
    the list of its results, one per round."""
    results = {name: [] for name in sides}
    for _ in range(rounds):
        for name, run in sides.items():
            results[name].append(run())
    return results


def best(results, key):
    """The smallest `key` over one side's rounds."""
    return min(r[key] for r in results)
