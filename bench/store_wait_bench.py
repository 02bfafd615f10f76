"""Renders that wait for a store beside renders that need none, and the memory of many
requests in flight.

    python bench/store_wait_bench.py [--outer 16] [--slow 16] [--delay 3] [--in-flight 1000]

Each case runs in a fresh process:
  - `--outer` raster renders of a Zarr point layer whose store's `get` itself awaits a
    raster render (a store that draws a thumbnail): how long until all of them finish,
    or that they did not finish within 60 s;
  - a raster render with no store, alone and then beside `--slow` renders whose store
    answers after `--delay` seconds: its time in both cases, and how many of the slow
    renders were still waiting when it finished;
  - `--in-flight` small raster renders started at once (asyncio.gather): the resident size
    before and its peak.
Numbers are printed, never judged.
"""
import argparse
import asyncio
import time

from bench_support import in_fresh_process, load_average, peak_bytes, reset_peak, rss_bytes

MB = 1024 * 1024
REENTRANT_LIMIT = 60.0


def point_render():
    column = {"dtype": "Float32", "values": [0.5]}
    params = dict(position_x=column, position_y=column, point_radius={"size_mode": "UniformSize", "size_params": 2.0})
    return dict(width=32, height=32, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": params}]})


def store_render(name):
    return dict(width=32, height=32, aspect_ratio_mode="Ignore", cache_enabled=False, plot_type="LayeredPlot",
                stores={name: {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
                plot_params={"layers": [{"layer_type": "ZarrPointLayer",
                                         "layer_params": dict(layer_id="p", x_key="x", y_key="y", color_key="codes")}]})


def register(name, answer):
    """Registers a store of three small columns whose every read first awaits `answer()`."""
    import numpy as np
    import zarr

    from kelvo_bound import zarr as kz

    inner = zarr.storage.MemoryStore()
    g = zarr.open_group(inner, mode="w")
    g.create_array("x", data=np.array([0.1, 0.5, 0.9], dtype="f4"))
    g.create_array("y", data=np.array([0.2, 0.5, 0.8], dtype="f4"))
    g.create_array("codes", data=np.array([0, 1, 2], dtype="i8"))

    class Waiting(kz.ByteStore):
        def __init__(self):
            self.inner = kz.ZarrPythonStore(inner)

        async def get(self, key):
            await answer()
            return await self.inner.get(key)

        def status(self, key):
            return self.inner.status(key)

    kz.register_store(name, Waiting())


def reentrant(outer, out):
    import kelvo_bound._internal as kelvo

    async def thumbnail():
        await kelvo.render_py(**point_render())

    register("thumbnails", thumbnail)

    async def run():
        start = time.perf_counter()
        try:
            await asyncio.wait_for(asyncio.gather(*(kelvo.render_py(**store_render("thumbnails")) for _ in range(outer))),
                                   REENTRANT_LIMIT)
        except asyncio.TimeoutError:
            return None
        return time.perf_counter() - start

    out.put(asyncio.run(run()))


def beside_slow(slow, delay, out):
    import kelvo_bound._internal as kelvo

    register("slow", lambda: asyncio.sleep(delay))

    async def timed_free_render():
        start = time.perf_counter()
        await kelvo.render_py(**point_render())
        return time.perf_counter() - start

    async def run():
        await timed_free_render()  # the process's adapter is made once, before either timing
        alone = min([await timed_free_render() for _ in range(5)])
        waiting = [asyncio.ensure_future(kelvo.render_py(**store_render("slow"))) for _ in range(slow)]
        await asyncio.sleep(0.3)  # every slow render has reached its store
        beside = await timed_free_render()
        still_waiting = sum(not w.done() for w in waiting)
        await asyncio.gather(*waiting)
        return alone, beside, still_waiting

    out.put(asyncio.run(run()))


def in_flight(count, out):
    import kelvo_bound._internal as kelvo

    async def run():
        await kelvo.render_py(**point_render())
        before = rss_bytes()
        reset_peak()
        start = time.perf_counter()
        results = await asyncio.gather(*(kelvo.render_py(**point_render()) for _ in range(count)))
        assert all(r[-1] == 0 for r in results)
        return before, peak_bytes(), time.perf_counter() - start

    out.put(asyncio.run(run()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--outer", type=int, default=16)
    parser.add_argument("--slow", type=int, default=16)
    parser.add_argument("--delay", type=float, default=3.0)
    parser.add_argument("--in-flight", type=int, default=1000)
    args = parser.parse_args()
    print(f"{load_average()} at the start")

    took = in_fresh_process(reentrant, args.outer)
    if took is None:
        print(f"{args.outer} renders whose store renders a thumbnail: not finished after {REENTRANT_LIMIT:.0f} s")
    else:
        print(f"{args.outer} renders whose store renders a thumbnail: all finished in {took:.2f} s")

    alone, beside, still = in_fresh_process(beside_slow, args.slow, args.delay)
    words = (f"kelvo is {alone / beside:.1f}× faster" if beside <= alone else f"kelvo is {beside / alone:.1f}× slower")
    print(f"a render without a store: {alone * 1000:.1f} ms alone, {beside * 1000:.1f} ms beside {args.slow} renders "
          f"waiting {args.delay:g} s for their store ({still} of them still waiting when it finished); "
          f"{words} beside them than alone")

    before, peak, took = in_fresh_process(in_flight, args.in_flight)
    print(f"{args.in_flight} small raster renders in flight: resident before {before / MB:.0f} MB, "
          f"peak {peak / MB:.0f} MB (+{(peak - before) / MB:.0f} MB), all done in {took:.1f} s")


if __name__ == "__main__":
    main()
