"""A request that needs no GPU beside many raster renders.

    python bench/cpu_beside_draws_bench.py [--draws 600] [--repeats 3]

A vector render of a Zarr point layer on the CPU backends, read from an in-memory store,
is timed alone and then issued one second after `--draws` small raster point renders (64
x 64, one point each, no store); each case in a fresh process, best of `--repeats`. The
raster renders queue for the devices and draw meanwhile; the request beside them needs
none of that, so its time beside them is compared with its time alone.
"""
import argparse
import asyncio
import time

from bench_support import in_fresh_process, load_average, ratio_words  # bench/ is the script's folder


def cpu_only_document():
    import numpy as np
    import zarr

    from kelvo_bound import zarr as kz

    store = zarr.storage.MemoryStore()
    group = zarr.open_group(store, mode="w")
    rng = np.random.default_rng(1)
    group.create_array("x", data=rng.uniform(0, 1, 1000).astype("f4"))
    group.create_array("y", data=rng.uniform(0, 1, 1000).astype("f4"))
    group.create_array("c", data=rng.integers(0, 5, 1000))
    kz.register_store("cells", store)
    return dict(stores={"cells": {"store_type": "MemoryStore", "store_params": {"message": "-"}}}, format="Vector",
                render_backend="Cpu", compute_backend="Cpu", cache_enabled=False, plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "ZarrPointLayer",
                                         "layer_params": {"layer_id": "p", "x_key": "x", "y_key": "y", "color_key": "c"}}]})


def raster_document():
    column = {"dtype": "Float32", "values": [0.5]}
    return dict(width=64, height=64, plot_type="LayeredPlot", plot_params={"layers": [{
        "layer_type": "PointLayer", "layer_params": {"position_x": column, "position_y": column,
                                                     "point_radius": {"size_mode": "UniformSize", "size_params": 8.0}}}]})


def timed(draws, queue):
    import kelvo_bound._internal as kelvo

    doc = cpu_only_document()

    async def run():
        pending = [asyncio.ensure_future(kelvo.render_py(**raster_document())) for _ in range(draws)]
        if pending:
            await asyncio.sleep(1.0)
        began = time.perf_counter()
        await kelvo.render_py(**doc)
        seconds = time.perf_counter() - began
        waiting = sum(not p.done() for p in pending)
        await asyncio.gather(*pending)
        queue.put({"seconds": seconds, "waiting": waiting})

    asyncio.run(run())


def best_of(repeats, draws):
    results = [in_fresh_process(timed, draws) for _ in range(repeats)]
    return min(r["seconds"] for r in results), min(r["waiting"] for r in results)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--draws", type=int, default=600)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(load_average())
    alone, _ = best_of(args.repeats, 0)
    beside, waiting = best_of(args.repeats, args.draws)
    beside_label = f"the same 1 s after {args.draws} raster renders"
    print(f"    {'CPU-only vector render alone':<45} {alone:7.3f} s")
    print(f"    {beside_label:<45} {beside:7.3f} s ({waiting} of them still unfinished when it ended)")
    print(f"        {ratio_words(beside, alone, 'the same request alone')}")
    print(load_average())


if __name__ == "__main__":
    main()
