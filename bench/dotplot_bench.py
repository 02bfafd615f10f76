"""A dot plot of an AnnData table beside zarr-python, scipy and numpy:

    python bench/dotplot_bench.py [--dir ~/.cache/kelvo-bench] [--rounds 2] [--repeats 3] [--genes 50]

The table: 1,000,000 cells by 2,000 genes, about 40 M stored values, 12 cell types, written
once by anndata (Zarr format 3) into --dir with X as CSR and the same values again as a CSC
layer ("csc"), and kept there for later runs.

Each case runs on each side in a fresh process:
  - kelvo cold: one `render_py` of a 1000 x 600 PNG dot plot of --genes genes by cell
    type with `cache_enabled` off, so every value is read from the store (through
    kelvo_bound.zarr, a registered directory); its time includes writing the PNG;
  - kelvo memo-warm: with `cache_enabled` on, the best and the slowest of --repeats
    renders after one that filled the memo (shared by the worker threads, so every repeat
    finds it, whichever thread serves it);
  - scanpy: the table's X (or the CSC layer as X), obs and var read by anndata, then
    `scanpy.pl.dotplot` of the same genes by cell type saved as PNG: the same end product;
  - one-pass read: zarr-python reading the matrix (X: data, indices and indptr; or the
    CSC layer's), scipy taking its columns of the genes, numpy `bincount` per cell type
    for the sums, the cells and the expressing cells (no picture: the floor any reader
    of the whole matrix pays).
The sides take turns, round after round (--rounds), each in a fresh process, and the
best round counts. The first render is set beside each peer's first run in its process,
the memo-warm one beside the best of its repeats. The load average is printed. Peak resident memory is each process's own, from the
start of its case (for kelvo, of the cold render). kelvo's answers
for a sample of dots (picks) are checked against the baseline's summaries: fractions
exactly, means to f32 rounding (kelvo sums in f32 in cell order, numpy in f64).
"""
import argparse
import asyncio
import io
import os
import time
import warnings

from bench_support import best, in_fresh_process, interleaved, load_average, peak_bytes, png_bytes, ratio_words, reset_peak

N_CELLS, N_GENES, N_TYPES = 1_000_000, 2_000, 12
MEAN_PER_CELL = 40  # stored values per cell
WIDTH, HEIGHT = 1000, 600
MARGINS = dict(margin_left=90, margin_right=180, margin_top=30, margin_bottom=60)
TYPES = [f"type{i}" for i in range(N_TYPES)]


def table_path(directory):
    return os.path.join(os.path.expanduser(directory), "dotplot_1m_x_2k.zarr")


def write_table(path):
    import anndata as ad
    import numpy as np
    import pandas as pd
    import scipy.sparse as sp

    if os.path.exists(os.path.join(path, "zarr.json")):
        return
    print(f"writing {path} (once) ...", flush=True)
    rng = np.random.default_rng(11)
    cell_type = rng.integers(0, N_TYPES, N_CELLS)
    counts = rng.poisson(MEAN_PER_CELL, N_CELLS)
    rows = np.repeat(np.arange(N_CELLS), counts)
    cols = rng.integers(0, N_GENES, rows.size)
    # Each gene is stronger in one cell type.
    strong = (cols % N_TYPES) == cell_type[rows]
    data = (rng.exponential(1.0, rows.size) * np.where(strong, 3.0, 1.0)).astype(np.float32)
    x = sp.csr_matrix((data, (rows, cols)), shape=(N_CELLS, N_GENES), dtype=np.float32)
    del rows, cols, data, strong
    obs = pd.DataFrame({"cell_type": pd.Categorical.from_codes(cell_type, TYPES)},
                       index=[f"c{i}" for i in range(N_CELLS)])
    var = pd.DataFrame(index=[f"gene{g}" for g in range(N_GENES)])
    adata = ad.AnnData(X=x, obs=obs, var=var, layers={"csc": x.tocsc()})
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with warnings.catch_warnings(), ad.settings.override(zarr_write_format=3):
        warnings.simplefilter("ignore")
        adata.write_zarr(path)
    print(f"  {x.nnz:,} stored values", flush=True)


def genes_shown(n):
    step = N_GENES // n
    return [f"gene{g}" for g in range(7, N_GENES, step)][:n]


def document(path, layer, genes, cache):
    dots = dict(layer_id="dots", groupby="cell_type", var_names=genes, layer=layer)
    return dict(width=WIDTH, height=HEIGHT, cache_enabled=cache, plot_type="LayeredPlot",
                stores={"bench": {"store_type": "LocalStore", "store_params": {"path": path}}},
                plot_params={"layers": [{"layer_type": "AdataZarrDotPlotLayer", "layer_params": dots}]}, **MARGINS)


def dot_centre(gene_index, n_genes, type_index):
    w = WIDTH - MARGINS["margin_left"] - MARGINS["margin_right"]
    h = HEIGHT - MARGINS["margin_top"] - MARGINS["margin_bottom"]
    return (MARGINS["margin_left"] + (gene_index + 0.5) * w / n_genes,
            MARGINS["margin_bottom"] + (type_index + 0.5) * h / N_TYPES)


def run_kelvo(path, layer, genes, repeats, out):
    import kelvo_bound._internal as kelvo
    import PIL.Image  # noqa: F401  png_bytes writes with it: imported before the timings
    from kelvo_bound import zarr as kz

    kz.register_store("bench", path)

    async def render(cache):
        start = time.perf_counter()
        rgba = await kelvo.render_py(**document(path, layer, genes, cache))
        assert len(rgba) == WIDTH * HEIGHT * 4 + 1 and rgba[-1] == 0
        png_bytes(memoryview(rgba)[:-1], WIDTH, HEIGHT)
        return time.perf_counter() - start

    async def main():
        reset_peak()
        cold = await render(False)
        cold_peak = peak_bytes()
        await render(True)
        warm_times = [await render(True) for _ in range(repeats)]
        warm, warm_slowest = min(warm_times), max(warm_times)
        # A sample of dots, answered by picks (warm by now).
        picks = {}
        for gi, ti in [(0, 0), (1, 5), (len(genes) // 2, 11), (len(genes) - 1, 3), (len(genes) - 2, 7)]:
            x, y = dot_centre(gi, len(genes), ti)
            info = (await kelvo.pick_py(x, y, **document(path, layer, genes, True)))["layer_results"][0]["info"]
            picks[(info["var_name"], info["obs_value"])] = (float(info["mean_expression"]),
                                                          float(info["fraction_expressing"]))
        return dict(cold=cold, warm=warm, warm_slowest=warm_slowest, peak=cold_peak, picks=picks)

    out.put(asyncio.run(main()))


def run_baseline(path, layer, genes, repeats, out):
    import numpy as np
    import scipy.sparse as sp
    import zarr

    def once():
        root = zarr.open_group(path, mode="r")
        group = root["X"] if layer == "X" else root["layers"][layer]
        kind = sp.csr_matrix if group.attrs["encoding-type"] == "csr_matrix" else sp.csc_matrix
        matrix = kind((group["data"][:], group["indices"][:], group["indptr"][:]), shape=tuple(group.attrs["shape"]))
        names = list(root["var"]["_index"][:])
        columns = matrix[:, [names.index(g) for g in genes]].toarray()
        codes = root["obs"]["cell_type"]["codes"][:].astype(np.int64)
        cells = np.bincount(codes, minlength=N_TYPES)
        summaries = {}
        for j, gene in enumerate(genes):
            col = columns[:, j]
            sums = np.bincount(codes, weights=col, minlength=N_TYPES)
            expressing = np.bincount(codes, weights=col > 0, minlength=N_TYPES)
            for t in range(N_TYPES):
                summaries[(gene, TYPES[t])] = (sums[t] / cells[t], expressing[t] / cells[t])
        return summaries

    timed = first_and_repeats(once, repeats)
    out.put(dict(timed, summaries=timed.pop("result")))


def first_and_repeats(once, repeats):
    """{first, repeat, peak, result}: the seconds of the process's first once() and the best
    of `repeats` more, the peak memory of the first, and what the first returned."""
    reset_peak()
    start = time.perf_counter()
    result = once()
    first = time.perf_counter() - start
    peak = peak_bytes()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        once()
        times.append(time.perf_counter() - start)
    return dict(first=first, repeat=min(times), peak=peak, result=result)


def run_scanpy(path, layer, genes, repeats, out):
    import anndata as ad
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import scanpy as sc
    import zarr

    def once():
        root = zarr.open_group(path, mode="r")
        matrix = root["X"] if layer == "X" else root["layers"][layer]
        adata = ad.AnnData(X=ad.io.read_elem(matrix), obs=ad.io.read_elem(root["obs"]), var=ad.io.read_elem(root["var"]))
        plot = sc.pl.dotplot(adata, genes, groupby="cell_type", show=False, return_fig=True,
                             figsize=(WIDTH / 100, HEIGHT / 100))
        plot.make_figure()
        plot.fig.savefig(io.BytesIO(), format="png", dpi=100)
        plt.close("all")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        timed = first_and_repeats(once, repeats)
    del timed["result"]
    out.put(timed)


def check(picks, summaries):
    import numpy as np

    for key, (mean, fraction) in picks.items():
        want_mean, want_fraction = summaries[key]
        assert np.float32(fraction) == np.float32(want_fraction), (key, fraction, want_fraction)
        assert abs(mean - want_mean) <= 1e-4 * max(1.0, abs(want_mean)), (key, mean, want_mean)
    return len(picks)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", default="~/.cache/kelvo-bench")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--genes", type=int, default=50)
    args = parser.parse_args()
    path = table_path(args.dir)
    write_table(path)
    genes = genes_shown(args.genes)
    print(f"{WIDTH} x {HEIGHT} PNG dot plot of {len(genes)} genes by {N_TYPES} cell types; "
          f"{N_CELLS:,} cells x {N_GENES:,} genes; each side in a fresh process, sides interleaved, "
          f"best of {args.rounds} rounds")
    for layer, title in (("X", "X as CSR"), ("csc", "the CSC layer")):
        print(f"{title}: {load_average()} at the start")
        rounds = interleaved(args.rounds, {
            "kelvo": lambda: in_fresh_process(run_kelvo, path, layer, genes, args.repeats),
            "scanpy": lambda: in_fresh_process(run_scanpy, path, layer, genes, args.repeats),
            "read": lambda: in_fresh_process(run_baseline, path, layer, genes, args.repeats),
        })
        checked = sum(check(k["picks"], b["summaries"]) for k, b in zip(rounds["kelvo"], rounds["read"]))
        k = {key: best(rounds["kelvo"], key) for key in ("cold", "warm", "peak")}
        k["warm_slowest"] = max(r["warm_slowest"] for r in rounds["kelvo"])
        peers = {name: {key: best(rounds[name], key) for key in ("first", "repeat", "peak")} for name in ("scanpy", "read")}
        sc_, b = peers["scanpy"], peers["read"]
        print(f"  kelvo cold {k['cold']:.2f} s (peak {k['peak'] / 2**20:.0f} MiB), memo-warm {k['warm']:.3f} s "
              f"(slowest repeat {k['warm_slowest']:.3f} s); "
              f"scanpy {sc_['first']:.2f} s first, {sc_['repeat']:.2f} s repeat (peak {sc_['peak'] / 2**20:.0f} MiB); "
              f"zarr-python + scipy + numpy {b['first']:.2f} s first, {b['repeat']:.2f} s repeat "
              f"(peak {b['peak'] / 2**20:.0f} MiB); {checked} sampled dots agree")
        print(f"  cold, against its first:      {ratio_words(k['cold'], sc_['first'], 'scanpy')}; "
              f"{ratio_words(k['cold'], b['first'], 'the one-pass read (zarr-python + scipy + numpy)')}")
        print(f"  memo-warm, against its repeat: {ratio_words(k['warm'], sc_['repeat'], 'scanpy')}; "
              f"{ratio_words(k['warm'], b['repeat'], 'the one-pass read (zarr-python + scipy + numpy)')}")
        print(f"  {load_average()} at the end")


if __name__ == "__main__":
    main()
