"""Helpers the Python benchmarks share: each measurement in a fresh process, its resident
memory, kelvo's PNG and the matplotlib baseline's figure with their timings, sides timed in
turn with the same end product, and the ratio between kelvo and its baseline in words."""
import asyncio
import atexit
import io
import multiprocessing as mp
import os
import resource
import time
from queue import Empty


def in_fresh_process(target, *args):
    """Runs target(*args, queue) in a new interpreter and returns what it put on the queue,
    so that each measurement starts cold and its memory belongs to it alone."""
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=target, args=(*args, queue))
    proc.start()
    while True:
        # A side that fails (a missing peer, a crash) ends without a result: say so rather
        # than wait for ever. Whether it had ended is asked before the wait, so that a
        # result put just before the end is still taken.
        ended = not proc.is_alive()
        try:
            result = queue.get(timeout=1)
            break
        except Empty:
            if ended:
                raise RuntimeError(f"{target.__name__} ended with exit code {proc.exitcode} without a result") from None
    proc.join()
    return result


def installed_sides(sides, peers):
    """The sides (name -> anything) whose peer is installed, `peers` naming the module that
    a side's name imports; a side whose module is missing is left out, and says so."""
    import importlib.util

    kept = {}
    for name, side in sides.items():
        module = peers.get(name)
        if module is not None and importlib.util.find_spec(module) is None:
            print(f"{name}: left out, {module} is not installed")
            continue
        kept[name] = side
    return kept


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


def time_agg_png(size, repeats, draw, height=None, default_axes=False):
    """Seconds per repeat of a size x size px (or size x height) matplotlib Agg figure:
    draw(ax), then savefig to PNG. The axes are the unit square over the whole canvas,
    without decoration, or with default_axes matplotlib's default subplot, whose limits
    follow the data and which draws its ticks and labels."""
    run = agg_png_side(size, height or size, draw, default_axes)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return times


def timed_call(run):
    """Calls run() and answers its seconds, the process's CPU seconds over all its threads
    meanwhile, and its minor page faults meanwhile."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return (seconds, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
            after.ru_minflt - before.ru_minflt)


def ratio_words(kelvo_s, other_s, other):
    if kelvo_s <= other_s:
        return f"kelvo is {other_s / kelvo_s:.1f}× faster than {other}"
    return f"kelvo is {kelvo_s / other_s:.1f}× slower than {other}"


def phase_timings(*names):
    """{name: [seconds, ...]} for the named request phases ("document read", "layer build",
    ...), filled in from the library's own debug records on "kelvo_core.timings" as
    requests run in this process."""
    import logging
    import re

    phases = {name: [] for name in names}
    pattern = re.compile("(" + "|".join(map(re.escape, names)) + r") ([0-9.]+) ms")

    class Timings(logging.Handler):
        def emit(self, record):
            for name, ms in pattern.findall(record.getMessage()):
                phases[name].append(float(ms) / 1000)

    logger = logging.getLogger("kelvo_core.timings")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Timings())
    return phases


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


async def read_layer_info(kt, document):
    """One pick of a document whose one layer is the test-only Zarr read layer: that layer's
    info and the request's seconds. A read or open error fails the measurement."""
    start = time.perf_counter()
    result = await kt.pick_py(0, 0, **document)
    seconds = time.perf_counter() - start
    info = result["layer_results"][0]["info"]
    if "error" in info or "open_error" in info:
        raise RuntimeError(str(info))
    return info, seconds


def png_bytes(rgba, width, height):
    """PNG bytes of straight-alpha RGBA rows (kelvo's raster without its status byte, or
    any other side's pixels), written by Pillow."""
    from PIL import Image

    buffer = io.BytesIO()
    Image.frombuffer("RGBA", (width, height), rgba, "raw", "RGBA", 0, 1).save(buffer, format="png")
    return buffer.getvalue()


def kelvo_renders(document):
    """A call that renders `document()` with kelvo (whichever kelvo_bound is imported
    first) on an event loop of its own and returns its output bytes, status byte too."""
    import kelvo_bound._internal as kelvo

    loop = asyncio.new_event_loop()
    # Closed at exit, before the interpreter tears its sockets down: a loop still open
    # then complains when it is collected.
    atexit.register(loop.close)

    async def render():
        return await kelvo.render_py(**document())

    return lambda: loop.run_until_complete(render())


def kelvo_png_side(width, height, document):
    """A side that renders `document()` with kelvo and ends at PNG bytes."""
    render = kelvo_renders(document)

    def run():
        rgba = render()
        assert len(rgba) == width * height * 4 + 1 and rgba[-1] == 0
        return png_bytes(memoryview(rgba)[:-1], width, height)

    return run


def agg_png_side(width, height, draw, default_axes=False, fmt="png"):
    """A side that draws `draw(ax)` into a matplotlib Agg figure and ends at PNG bytes
    (savefig), or with `fmt` "raw" at its RGBA rows; the axes as time_agg_png makes them."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def run():
        fig = plt.figure(figsize=(width / 100, height / 100), dpi=100)
        if default_axes:
            ax = fig.add_subplot()
        else:
            ax = fig.add_axes((0, 0, 1, 1))
            ax.set_xlim(0, 1)
            ax.set_ylim(0, 1)
            ax.axis("off")
        draw(ax)
        buffer = io.BytesIO()
        fig.savefig(buffer, format=fmt, dpi=100)
        plt.close(fig)
        return buffer.getvalue()

    return run


def _first_call(make, args, out):
    run = make(*args)
    start = time.perf_counter()
    product = run()
    out.put(dict(first=time.perf_counter() - start, size=len(product)))


def _interleaved(sides, args, repeats, out):
    runs = {name: make(*args) for name, make in sides.items()}
    for run in runs.values():
        run()  # the first call, timed in a process of its own
    times = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    out.put({name: min(t) for name, t in times.items()})


def compare_sides(sides, args, repeats):
    """Times every side, each a module-level function make(*args) that does the untimed
    preparation and returns a call that makes the end product (PNG bytes on every side).
    The first call of each side runs in a fresh process of its own; the repeats run in one
    more fresh process, after one call of each side, with the sides taking turns, and the
    best of each side's `repeats` calls counts. Returns {side: {"first", "best"}}."""
    out = {name: in_fresh_process(_first_call, make, args) for name, make in sides.items()}
    best = in_fresh_process(_interleaved, sides, args, repeats)
    for name in sides:
        out[name]["best"] = best[name]
    return out


def print_comparison(title, results, kelvo="kelvo"):
    """The times of every side and kelvo's ratio to each other side, first call and best."""
    print(f"{title} ({load_average()})")
    print("  " + "; ".join(f"{name} first {r['first']:.3f} s, best {r['best']:.3f} s" for name, r in results.items()))
    k = results[kelvo]
    for name, r in results.items():
        if name == kelvo:
            continue
        print(f"  first call: {ratio_words(k['first'], r['first'], name)}")
        print(f"  best:       {ratio_words(k['best'], r['best'], name)}")
