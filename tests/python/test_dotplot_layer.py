"""The AnnData dot plot ("AdataZarrDotPlotLayer") on tables written by anndata: picks
against numpy summaries, the layout of both axis orders, missing genes and categories,
late loads, raster against SVG, and failures."""

from __future__ import annotations

import asyncio
import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from adata_tables import CATEGORIES, GENES, N_VAR, _names, column_f32, expected_summaries, patched_copy, table  # noqa: F401
from adata_tables import ad, pd, sp, writing
from conftest import layers
from kelvo_bound import zarr as kz
from svg_raster import ink_box, paint_svg

SVG_NS = "{http://www.w3.org/2000/svg}"
W, H = 400, 300
MARGINS = dict(margin_left=60, margin_right=140, margin_top=20, margin_bottom=40)
PLOT_W = W - MARGINS["margin_left"] - MARGINS["margin_right"]
PLOT_H = H - MARGINS["margin_top"] - MARGINS["margin_bottom"]


def doc(store, *entries, **kw):
    kw.setdefault("stores", {store: {"store_type": "LocalStore", "store_params": {"path": "unused"}}})
    kw.setdefault("cache_enabled", False)  # every request reads the store: no thread decides
    return layers(*entries, width=W, height=H, **MARGINS, **kw)


def dotplot(store, **params):
    return ("AdataZarrDotPlotLayer", dict(dict(layer_id="dp", store_name=store, groupby="cell_type"), **params))


def f32_text(value):
    """The shortest text that reads back to the same f32, without exponent."""
    return np.format_float_positional(np.float32(value), unique=True, trim="-")


def centre(i, n, span):
    return (i + 0.5) * span / n


def dot_position(gene_index, n_genes, category_index, n_categories, swap=False):
    """Pick coordinates (from the left and bottom edges) of a dot."""
    if swap:
        return (MARGINS["margin_left"] + centre(category_index, n_categories, PLOT_W),
                MARGINS["margin_bottom"] + centre(gene_index, n_genes, PLOT_H))
    return (MARGINS["margin_left"] + centre(gene_index, n_genes, PLOT_W),
            MARGINS["margin_bottom"] + centre(category_index, n_categories, PLOT_H))


async def pick(k, store, x, y, entry, **kw):
    results = (await k.pick_py(x, y, **doc(store, entry, **kw)))["layer_results"]
    return results[0] if results else None


def svg_root(out):
    return ET.fromstring(out[:-1].decode())


def circles(element, dx=0.0, dy=0.0):
    """Every circle's attributes, its centre moved into canvas pixels through the groups'
    translations."""
    found = re.fullmatch(r"translate\(([-\d.e]+),([-\d.e]+)\)", element.attrib.get("transform", ""))
    if found:
        dx, dy = dx + float(found.group(1)), dy + float(found.group(2))
    if element.tag == SVG_NS + "circle":
        yield dict(element.attrib, cx=float(element.attrib["cx"]) + dx, cy=float(element.attrib["cy"]) + dy)
    for child in element:
        yield from circles(child, dx, dy)


def dots(root):
    """The dot sublayer's circles: those inside the plot area (the size legend's stand right of it)."""
    return [c for c in circles(root) if c["cx"] < W - MARGINS["margin_right"]]


def texts(root):
    return [t.text for t in root.iter(SVG_NS + "text")]


@pytest.mark.parametrize("layer", [None, "csc", "dense64"])
@pytest.mark.parametrize("cutoff", [0.0, 0.5])
async def test_each_dot_answers_the_numpy_summary(k, table, layer, cutoff):
    name, _, adata = table
    genes = ["g3", "g0", "g6"]
    params = dict(var_names=genes, expression_cutoff=cutoff)
    if layer is not None:
        params["layer"] = layer
    entry = dotplot(name, **params)
    matrix = adata.X if layer is None else adata.layers[layer]
    expected = expected_summaries(adata, matrix, genes, CATEGORIES, cutoff)
    for gi, gene in enumerate(genes):
        for ci, (category, total, n, expressing) in enumerate(expected[gene]):
            x, y = dot_position(gi, len(genes), ci, len(CATEGORIES))
            answer = await pick(k, name, x, y, entry)
            mean = np.float32(total) / np.float32(n) if n else 0
            fraction = np.float32(expressing) / np.float32(n) if n else 0
            assert answer == {"layer_id": "dp_point_sublayer", "info": {
                "var_name": gene, "obs_value": category,
                "mean_expression": f32_text(mean), "fraction_expressing": f32_text(fraction)}}, (gene, category)
    # The unused category answers zeros.
    x, y = dot_position(0, len(genes), CATEGORIES.index("unused"), len(CATEGORIES))
    info = (await pick(k, name, x, y, entry))["info"]
    assert (info["mean_expression"], info["fraction_expressing"]) == ("0", "0")


async def test_swapped_axes_and_gene_symbols(k, table):
    name, _, adata = table
    symbols = list(adata.var["symbol_nullable"])
    genes = [symbols[5], symbols[1]]
    categories = ["NK", "T"]
    entry = dotplot(name, var_names=genes, gene_symbols="symbol_nullable", categories=categories, swap_axes=True)
    expected = expected_summaries(adata, adata.X, ["g5", "g1"], categories, 0.0)
    for gi, gene in enumerate(genes):
        for ci, category in enumerate(categories):
            x, y = dot_position(gi, len(genes), ci, len(categories), swap=True)
            info = (await pick(k, name, x, y, entry))["info"]
            _, total, n, expressing = expected[f"g{5 if gi == 0 else 1}"][ci]
            assert (info["var_name"], info["obs_value"]) == (gene, category)
            assert info["mean_expression"] == f32_text(np.float32(total) / np.float32(n))
            assert info["fraction_expressing"] == f32_text(np.float32(expressing) / np.float32(n))
    # Categories along the bottom, genes up the left side.
    root = svg_root(await k.render_py(**doc(name, entry, format="Vector")))
    circles = sorted((float(c["cx"]), float(c["cy"])) for c in dots(root))
    xs = sorted({round(cx, 3) for cx, _ in circles})
    ys = sorted({round(cy, 3) for _, cy in circles})
    assert xs == [round(MARGINS["margin_left"] + centre(i, 2, PLOT_W), 3) for i in range(2)]
    assert ys == [round(MARGINS["margin_top"] + centre(i, 2, PLOT_H), 3) for i in range(2)]


async def test_missing_genes_and_categories_keep_their_bands(k, table):
    name, _, _ = table
    genes = ["g1", "nope", "g2"]
    categories = ["B", "absent", "T"]
    entry = dotplot(name, var_names=genes, categories=categories)
    out = await k.render_py(**doc(name, entry, format="Vector"))
    assert out[-1] == 0
    root = svg_root(out)
    labels = texts(root)
    for label in genes + categories + ["Mean expression", "Fraction expressing"]:
        assert label in labels
    assert len(dots(root)) <= 2 * 3  # dots of no cells have radius 0 and may be left out
    # The missing category's dots: no cells, mean and fraction 0.
    x, y = dot_position(0, 3, 1, 3)
    info = (await pick(k, name, x, y, entry))["info"]
    assert info == {"var_name": "g1", "obs_value": "absent", "mean_expression": "0", "fraction_expressing": "0"}
    # No dot in the missing gene's band: the nearest is a neighbour's.
    x, y = dot_position(1, 3, 0, 3)
    assert (await pick(k, name, x, y, entry))["info"]["var_name"] in ("g1", "g2")


def test_missing_genes_and_categories_are_logged(table):
    name, path, _ = table
    # The logging bridge fixes a target's level when it first sees it: a process of its own.
    code = textwrap.dedent(f"""
        import asyncio, logging
        import kelvo_bound._internal as k
        from kelvo_bound import zarr as kz
        messages = []
        class Collect(logging.Handler):
            def emit(self, record):
                messages.append(record.getMessage())
        logger = logging.getLogger("kelvo_core.bindings.python")
        logger.setLevel(logging.INFO)
        logger.addHandler(Collect())
        kz.register_store("t", {str(path)!r})
        entry = dict(layer_id="dp", groupby="cell_type", var_names=["g1", "nope"], categories=["absent", "T"])
        doc = dict(width=100, height=100, stores={{"t": {{"store_type": "LocalStore", "store_params": {{"path": "unused"}}}}}},
                   plot_type="LayeredPlot",
                   plot_params={{"layers": [{{"layer_type": "AdataZarrDotPlotLayer", "layer_params": entry}}]}})
        async def main():
            await k.render_py(**doc, format="Vector")
        asyncio.run(main())
        print(messages)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(['dotplot_data: gene "nope" not found in var names; skipping',
                                       'dotplot_data: obs category "absent" not found; skipping'])


async def test_empty_gene_list(k, table):
    name, _, _ = table
    out = await k.render_py(**doc(name, dotplot(name, var_names=[]), format="Vector"))
    assert out[-1] == 0
    root = svg_root(out)
    assert not dots(root)
    assert all(c in texts(root) for c in CATEGORIES)


class SlowKeys(kz.DirectoryStore):
    """A directory store whose reads of keys matching `pattern` take `delay` seconds."""

    def __init__(self, root, pattern, delay):
        super().__init__(root)
        self.pattern, self.delay = re.compile(pattern), delay

    async def get(self, key):
        if self.pattern.search(key):
            await asyncio.sleep(self.delay)
        return await super().get(key)


async def with_slow_store(table, pattern, run):
    _, path, _ = table
    name = f"slow{next(_names)}"
    kz.register_store(name, SlowKeys(path, pattern, 1.0))
    try:
        return await run(name)
    finally:
        await asyncio.sleep(1.2)  # the slow reads answer before the store goes
        kz.unregister_store(name)


class CountingReads(kz.DirectoryStore):
    """A directory store that counts the values and ranges it is asked for."""

    def __init__(self, root):
        super().__init__(root)
        self.reads = 0

    async def get(self, key):
        self.reads += 1
        return await super().get(key)

    async def get_range(self, key, offset, length):
        self.reads += 1
        return await super().get_range(key, offset, length)

    async def get_suffix(self, key, n):
        self.reads += 1
        return await super().get_suffix(key, n)


@pytest.mark.parametrize("layer", [None, "csc", "dense64"])
async def test_repeats_read_nothing_whichever_worker_serves_them(k, table, layer):
    # Sixteen repeats at once and eight one after another land on several worker threads;
    # with the memo on, none of them reads the store, and each draws the first render.
    _, path, _ = table
    name = f"counted{next(_names)}"
    store = CountingReads(path)
    kz.register_store(name, store)
    try:
        entry = dotplot(name, var_names=["g1", "g2", "g3"], **({"layer": layer} if layer else {}))
        request = doc(name, entry, format="Vector", cache_enabled=True)
        first = await k.render_py(**request)
        assert first[-1] == 0 and dots(svg_root(first))
        assert store.reads > 0
        store.reads = 0
        repeats = list(await asyncio.gather(*(k.render_py(**request) for _ in range(16))))
        for _ in range(8):
            repeats.append(await k.render_py(**request))
        assert store.reads == 0
        assert all(r == first for r in repeats)
    finally:
        kz.unregister_store(name)


async def test_a_late_gene_leaves_only_its_own_dots_out(k, table):
    # The dense layer stores one chunk per gene: only g2's column is slow.
    genes = ["g1", "g2", "g3"]

    async def run(name):
        entry = dotplot(name, var_names=genes, layer="dense64")
        out = await k.render_py(**doc(name, entry, format="Vector", timeout=300))
        assert out[-1] == 1
        circles = dots(svg_root(out))
        columns = {round(float(c["cx"]), 3) for c in circles}
        assert columns <= {round(MARGINS["margin_left"] + centre(i, 3, PLOT_W), 3) for i in (0, 2)}
        assert len(columns) == 2
        x, y = dot_position(2, 3, 0, len(CATEGORIES))
        picked = await k.pick_py(x, y, **doc(name, entry, timeout=300))
        assert picked["layer_results"][0]["info"]["var_name"] == "g3"

    await with_slow_store(table, r"layers/dense64/(c/0/|0\.)2$", run)


async def test_late_joined_loads_draw_axes_and_legends_only(k, table):
    async def run(name):
        entry = dotplot(name, var_names=["g1", "g2"])
        out = await k.render_py(**doc(name, entry, format="Vector", timeout=300))
        assert out[-1] == 1
        root = svg_root(out)
        assert not dots(root)
        labels = texts(root)
        assert "g1" in labels and "g2" in labels and "Mean expression" in labels and "Fraction expressing" in labels
        assert not any(c in labels for c in CATEGORIES)
        raster = await k.render_py(**doc(name, entry, timeout=300))
        assert raster[-1] == 1

    await with_slow_store(table, r"obs/cell_type/codes/", run)


def parse_rgb(text):
    return tuple(int(v) for v in re.fullmatch(r"rgb\((\d+), (\d+), (\d+)\)", text).groups())


async def test_raster_dots_are_where_the_svg_circles_are(k, table):
    name, _, _ = table
    entry = dotplot(name, var_names=["g0", "g3", "g4", "g6"], cmap="Plasma")
    svg = await k.render_py(**doc(name, entry, format="Vector"))
    raster = await k.render_py(**doc(name, entry))
    assert svg[-1] == 0 and raster[-1] == 0
    pixels = np.frombuffer(raster[:-1], dtype=np.uint8).reshape(H, W, 4)
    checked = 0
    for c in dots(svg_root(svg)):
        cx, cy, r = float(c["cx"]), float(c["cy"]), float(c["r"])
        if r < 3:
            continue
        rgb = parse_rgb(c["fill"])
        for dx, dy in ((0, 0), (r - 1.5, 0), (0, 1.5 - r)):  # the centre and inside the rim
            px = pixels[int(cy + dy), int(cx + dx)]
            assert np.abs(px[:3].astype(int) - rgb).max() <= 2 and px[3] == 255, (c, dx, dy, px)
        for dx, dy in ((r + 1.5, 0), (0, -r - 1.5)):  # just outside it
            px = pixels[int(cy + dy), int(cx + dx)]
            assert np.abs(px[:3].astype(int) - rgb).max() > 2 or px[3] < 255, (c, dx, dy, px)
        checked += 1
    assert checked >= 4


# The layout of the dot plot in docs/zarr.md (once the README's).
README_LAYOUT = dict(width=900, height=500, margin_left=90, margin_right=200, margin_top=30, margin_bottom=50)


async def legend_alphas(k, store, entry):
    """In the 900 x 500 layout of the dot plot in docs/zarr.md: the raster's alpha and that
    of the SVG as resvg paints it (rows top first), and the SVG's root."""
    kw = dict(stores={store: {"store_type": "LocalStore", "store_params": {"path": "unused"}}}, cache_enabled=False,
              **README_LAYOUT)
    raster = await k.render_py(**layers(entry, **kw))
    svg = await k.render_py(**layers(entry, format="Vector", **kw))
    alpha = np.frombuffer(raster[:-1], dtype=np.uint8).reshape(500, 900, 4)[:, :, 3]
    return alpha, paint_svg(svg[:-1].decode())[:, :, 3], svg_root(svg)


@pytest.fixture(scope="module")
def long_label_table(tmp_path_factory):
    """Two genes whose means are 1536.25 and 2000.5: end labels of seven characters."""
    n = 12
    x = np.tile(np.array([[1536.25, 2000.5]], dtype=np.float32), (n, 1))
    obs = pd.DataFrame({"cell_type": pd.Categorical.from_codes(np.arange(n) % 2, ["a", "b"])},
                       index=[f"c{i}" for i in range(n)])
    path = tmp_path_factory.mktemp("long_labels") / "table.zarr"
    with writing(zarr_write_format=2):
        ad.AnnData(X=sp.csr_matrix(x), obs=obs, var=pd.DataFrame(index=["p", "q"])).write_zarr(path)
    name = f"long_labels_{next(_names)}"
    kz.register_store(name, str(path))
    yield name
    kz.unregister_store(name)


async def test_colour_legend_labels_stay_whole_and_clear_of_the_size_legend(k, long_label_table):
    name = long_label_table
    raster, painted, root = await legend_alphas(k, name, dotplot(name, var_names=["p", "q"]))
    by_text = {t.text: t for t in root.iter(SVG_NS + "text")}
    assert {"1536.25", "2000.50"} <= set(by_text)
    assert float(by_text["Fraction expressing"].get("y")) > 110  # moved down from margin_top + 80
    for label, alpha in (("raster", raster), ("svg", painted)):
        # Both end labels read downwards from y 71 beside the ramp's ends at x 705 and
        # 895: as wide across as each other, so the second is not cut at the canvas edge.
        start = ink_box(alpha[71:105, 695:716], 96)
        end = ink_box(alpha[71:105, 880:900], 96)
        assert start[1] - start[0] == end[1] - end[0], (label, start, end)
        # The title's top: its first ink under the ramp's axis, right of the start label.
        title_top = 64 + np.flatnonzero((alpha[64:300, 720:800] >= 96).any(axis=1))[0]
        # The start label reads downwards over x 700 .. 712 and ends a blank row above it.
        label_rows = np.flatnonzero((alpha[64:title_top, 700:712] >= 96).any(axis=1)) + 64
        assert label_rows[0] < 80 and label_rows[-1] < title_top - 1, (label, label_rows, title_top)


ALL_ENCODINGS = ("one of `anndata`, `raw`, `dict`, `nullable-integer`, `nullable-boolean`, `nullable-string-array`, "
                 "`awkward-array`, `csr_matrix`, `csc_matrix`, `array`, `string-array`, `string`, "
                 "`numeric-scalar`, `rec-array`, `categorical`, `dataframe`")


@pytest.mark.parametrize("label, node, attributes, params, message", [
    ("unknown variant", "X", {"encoding-type": "csr_matrx", "encoding-version": "0.1.0", "shape": [60, N_VAR]},
     {}, f'Invalid AnnData encoding attributes at "/X": unknown variant `csr_matrx`, expected {ALL_ENCODINGS}'),
    ("wrong literal", "X", {"encoding-type": "csr_matrix", "encoding-version": "0.2.0", "shape": [60, N_VAR]},
     {}, 'Invalid AnnData encoding attributes at "/X": ["encoding-version"]: expected literal "0.1.0", got "0.2.0"'),
    ("missing tag", "var", {"encoding-version": "0.2.0", "_index": "_index", "column-order": []},
     {}, 'Invalid AnnData encoding attributes at "/var": missing field `encoding-type`'),
    ("damaged shape", "X", {"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [10**12, N_VAR]},
     {}, 'Sparse matrix "/X" has 1000000000000 rows in its shape but its indptr array "/X/indptr" has shape [61], '
         "not 1000000000001 offsets"),
    ("categorical var column", None, None, {"gene_symbols": "chrom"},
     'Unsupported var column encoding at "/var/chrom": Categorical { ordered: false, encoding_version: V0_2_0 }'),
    ("dense int32", None, None, {"layer": "dense_i32"},
     'Unsupported dtype "int32" for AnnData expression array "/layers/dense_i32" (expected float32 or float64)'),
    ("no such layer", None, None, {"layer": "nope"}, 'Failed to open AnnData element at "/layers/nope": '),
    ("no such obs column", None, None, {"groupby": "nope"}, "Failed to open array at /obs/nope/"),
    ("var names not a list", None, None, {"var_names": 5}, "invalid type: integer `5`, expected a sequence"),
])
async def test_failures(k, table, tmp_path, label, node, attributes, params, message):
    name, path, _ = table
    store = name
    if attributes is not None:
        store = f"patched{next(_names)}"
        kz.register_store(store, str(patched_copy(tmp_path, path, node, attributes)))
    try:
        entry = dotplot(store, **{"var_names": ["g1"], **params})
        with pytest.raises(k.TaskPanicError) as e:
            await k.render_py(**doc(store, entry))
        assert message in str(e.value), label
    finally:
        if store != name:
            kz.unregister_store(store)


async def test_a_layer_object_that_is_not_a_record_fails(k, table):
    name, _, _ = table
    with pytest.raises(k.TaskPanicError, match="expected struct AdataZarrDotPlotLayerParams"):
        await k.render_py(**doc(name, ("AdataZarrDotPlotLayer", "dots")))
