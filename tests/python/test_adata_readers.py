"""The AnnData readers on tables written by anndata (Zarr formats 2 and 3), read through
the real Python store path by a test-only layer ("TestAdataReadLayer") and compared with
scipy and numpy."""

from __future__ import annotations

import contextlib
import itertools
import json
import shutil
import warnings

import numpy as np
import pytest

from conftest import layers
from kelvo_bound import zarr as kz

ad = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")
sp = pytest.importorskip("scipy.sparse")
zarr = pytest.importorskip("zarr")

_names = itertools.count()

N_OBS, N_VAR = 60, 7
GENES = [f"g{j}" for j in range(N_VAR)]
CATEGORIES = ["T", "B", "NK", "unused"]


def make_adata(seed: int):
    """X as CSR; layers as CSC, dense float64, dense int32 and int32 CSR; a categorical obs
    column with an unused category and missing values; var index, string, nullable-string
    and categorical columns."""
    rng = np.random.default_rng(seed)

    def sparse_values(dtype):
        dense = rng.standard_normal((N_OBS, N_VAR)).astype(np.float32) * 2
        dense[rng.random((N_OBS, N_VAR)) < 0.6] = 0
        dense[::9, 3] = 0.5  # values equal to a cutoff
        return dense.astype(dtype)

    x = sp.csr_matrix(sparse_values(np.float32))
    codes = rng.integers(-1, 3, N_OBS)  # -1: missing; "unused" never occurs
    obs = pd.DataFrame(
        {"cell_type": pd.Categorical.from_codes(codes, CATEGORIES)},
        index=[f"c{i}" for i in range(N_OBS)],
    )
    var = pd.DataFrame(
        {
            "symbol": np.array([f"S{j}" for j in range(N_VAR)], dtype=object),
            "symbol_nullable": pd.array([f"N{j}" for j in range(N_VAR)], dtype="string"),
            "chrom": pd.Categorical([f"chr{j % 2}" for j in range(N_VAR)]),
        },
        index=GENES,
    )
    layers_ = {
        "csc": sp.csc_matrix(sparse_values(np.float32)),
        "dense64": sparse_values(np.float64),
        "dense_i32": (sparse_values(np.float32) * 10).astype(np.int32),
        "csr_i32": sp.csr_matrix((sparse_values(np.float32) * 10).astype(np.int32)),
    }
    return ad.AnnData(X=x, obs=obs, var=var, layers=layers_)


@contextlib.contextmanager
def writing(**settings):
    """anndata's write settings, without its notes on future defaults."""
    with warnings.catch_warnings(), ad.settings.override(**settings):
        warnings.simplefilter("ignore")
        yield


def write_table(path, fmt: int, adata):
    with writing(zarr_write_format=fmt, allow_write_nullable_strings=True):
        adata.write_zarr(path, convert_strings_to_categoricals=False)


@pytest.fixture(scope="module", params=[2, 3], ids=["zarr2", "zarr3"])
def table(request, tmp_path_factory):
    """(store name, path, AnnData) of a table written in Zarr format 2 or 3."""
    fmt = request.param
    adata = make_adata(fmt)
    path = tmp_path_factory.mktemp(f"adata_v{fmt}") / "table.zarr"
    write_table(path, fmt, adata)
    name = f"adata{fmt}_{next(_names)}"
    kz.register_store(name, str(path))
    yield name, path, adata
    kz.unregister_store(name)


async def read(kt, store_name, **params):
    doc = layers(("TestAdataReadLayer", dict(store_name=store_name, **params)),
                 stores={store_name: {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
                 render_backend="Cpu", compute_backend="Cpu")
    return (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]


def floats(info):
    return np.array([float(v) for v in json.loads(info["values"])], dtype=np.float64)


def column_f32(matrix, j):
    m = matrix.toarray() if sp.issparse(matrix) else np.asarray(matrix)
    return m[:, j].astype(np.float32)


async def test_encodings(kt, table):
    name, _, _ = table
    cases = {
        "/X": f"CsrMatrix {{ shape: [{N_OBS}, {N_VAR}], encoding_version: V0_1_0 }}",
        "/layers/csc": f"CscMatrix {{ shape: [{N_OBS}, {N_VAR}], encoding_version: V0_1_0 }}",
        "/layers/dense64": "Array { encoding_version: V0_2_0 }",
        "/obs/cell_type": "Categorical { ordered: false, encoding_version: V0_2_0 }",
        "/var/symbol": "StringArray { encoding_version: V0_2_0 }",
        "/var/symbol_nullable": "NullableStringArray { na_value: None, encoding_version: V0_1_0 }",
        "/var": 'DataFrame { column_order: ["symbol", "symbol_nullable", "chrom"], index: "_index", '
                "encoding_version: V0_2_0 }",
    }
    for path, expected in cases.items():
        assert (await read(kt, name, read="encoding", path=path))["encoding"] == expected, path
    assert json.loads((await read(kt, name, read="shape", path="/layers/csr_i32"))["shape"]) == [N_OBS, N_VAR]


async def test_every_column_of_every_matrix_form_equals_scipy(kt, table):
    name, _, adata = table
    matrices = {"/X": adata.X, **{f"/layers/{k}": v for k, v in adata.layers.items() if k != "dense_i32"}}
    for path, matrix in matrices.items():
        for j in range(N_VAR):
            got = floats(await read(kt, name, read="matrix", path=path, column=j)).astype(np.float32)
            np.testing.assert_array_equal(got, column_f32(matrix, j), err_msg=f"{path}[:, {j}]")
    # The sparse readers keep the stored type.
    for read_kind, path, matrix in (("csr", "/layers/csr_i32", adata.layers["csr_i32"]),
                                    ("csc", "/layers/csc", adata.layers["csc"])):
        info = await read(kt, name, read=read_kind, path=path, column=2)
        assert info["dtype"] == ("Int32" if read_kind == "csr" else "Float32")
        np.testing.assert_array_equal(floats(info).astype(matrix.dtype), matrix.toarray()[:, 2])


async def test_var_names_and_obs_categorical(kt, table):
    name, _, adata = table
    for var_column, expected in ((None, GENES), ("symbol", list(adata.var["symbol"])),
                                 ("symbol_nullable", list(adata.var["symbol_nullable"]))):
        params = {} if var_column is None else {"var_column": var_column}
        info = await read(kt, name, read="var_names", **params)
        assert json.loads(info["values"]) == expected, var_column
    info = await read(kt, name, read="obs", obs_column="cell_type")
    assert json.loads(info["labels"]) == CATEGORIES
    np.testing.assert_array_equal(floats(info), adata.obs["cell_type"].cat.codes.to_numpy())


def expected_summaries(adata, matrix, genes, categories, cutoff):
    codes = adata.obs["cell_type"].cat.codes.to_numpy()
    out = {}
    for gene in genes:
        col = column_f32(matrix, GENES.index(gene))
        rows = []
        for category in categories:
            cells = np.flatnonzero(codes == CATEGORIES.index(category)) if category in CATEGORIES else []
            values = col[cells]
            total = np.cumsum(values, dtype=np.float32)[-1] if len(values) else np.float32(0)  # in cell order
            rows.append([category, np.float32(total), len(values), int((values > np.float32(cutoff)).sum())])
        out[gene] = rows
    return out


@pytest.mark.parametrize("layer", [None, "csc", "dense64"])
@pytest.mark.parametrize("cutoff", [0.0, 0.5])
async def test_gene_summaries_equal_numpy(kt, table, layer, cutoff):
    name, _, adata = table
    matrix = adata.X if layer is None else adata.layers[layer]
    genes = ["g3", "g0", "missing", "g6"]
    categories = ["NK", "unused", "T", "absent", "B"]
    params = dict(read="summaries", obs_column="cell_type", genes=genes, categories=categories, cutoff=cutoff)
    if layer is not None:
        params["layer"] = layer
    info = await read(kt, name, **params)
    assert json.loads(info["missing_genes"]) == ["missing"]
    assert json.loads(info["missing_categories"]) == ["absent"]
    expected = expected_summaries(adata, matrix, ["g3", "g0", "g6"], categories, cutoff)
    for gene, rows in expected.items():
        got = json.loads(info[gene])
        assert [[c, np.float32(s), n, e] for c, s, n, e in got] == rows, gene


async def test_gene_symbols_name_the_columns(kt, table):
    name, _, adata = table
    info = await read(kt, name, read="summaries", obs_column="cell_type", var_column="symbol_nullable",
                      genes=["N4"], categories=["T"])
    expected = expected_summaries(adata, adata.X, ["g4"], ["T"], 0.0)["g4"]
    assert [[c, np.float32(s), n, e] for c, s, n, e in json.loads(info["N4"])] == expected


def patched_copy(tmp_path, source, node, attributes):
    """A copy of the table whose `node` has exactly `attributes` (written by zarr-python)."""
    copy = tmp_path / f"patched{next(_names)}.zarr"
    shutil.copytree(source, copy)
    group = zarr.open_group(copy, mode="r+")
    (group[node] if node else group).attrs.put(attributes)
    return copy


ALL_ENCODINGS = ("one of `anndata`, `raw`, `dict`, `nullable-integer`, `nullable-boolean`, `nullable-string-array`, "
                 "`awkward-array`, `csr_matrix`, `csc_matrix`, `array`, `string-array`, `string`, "
                 "`numeric-scalar`, `rec-array`, `categorical`, `dataframe`")


@pytest.mark.parametrize("label, node, attributes, params, message", [
    ("unknown variant", "X", {"encoding-type": "csr_matrx", "encoding-version": "0.1.0", "shape": [N_OBS, N_VAR]},
     {}, f'Invalid AnnData encoding attributes at "/X": unknown variant `csr_matrx`, expected {ALL_ENCODINGS}'),
    ("wrong literal", "X", {"encoding-type": "csr_matrix", "encoding-version": "0.2.0", "shape": [N_OBS, N_VAR]},
     {}, 'Invalid AnnData encoding attributes at "/X": expected literal "0.1.0", got "0.2.0"'),
    ("missing tag", "var", {"encoding-version": "0.2.0", "_index": "_index", "column-order": []},
     {}, 'Invalid AnnData encoding attributes at "/var": missing field `encoding-type`'),
    ("categorical var column", None, None, {"var_column": "chrom"},
     'Unsupported var column encoding at "/var/chrom": Categorical { ordered: false, encoding_version: V0_2_0 }'),
    ("dense int32", None, None, {"layer": "dense_i32"},
     'Unsupported dtype "int32" for AnnData expression array "/layers/dense_i32" (expected float32 or float64)'),
])
async def test_errors(kt, table, tmp_path, label, node, attributes, params, message):
    name, path, _ = table
    store = name
    if attributes is not None:
        store = f"patched{next(_names)}"
        kz.register_store(store, str(patched_copy(tmp_path, path, node, attributes)))
    try:
        with pytest.raises(kt.TaskPanicError) as e:
            await read(kt, store, read="summaries", obs_column="cell_type", genes=["g1"], **params)
        assert message in str(e.value), label
    finally:
        if store != name:
            kz.unregister_store(store)


class CountingStore(kz.DirectoryStore):
    """A directory store that remembers the keys it served."""

    def __init__(self, root):
        super().__init__(root)
        self.keys = []

    async def get(self, key):
        self.keys.append(key)
        return await super().get(key)


async def test_csr_column_over_sub_blocks_of_a_large_block(kt, tmp_path):
    """4,718,593 rows: two row blocks, the first holding over 9 M entries in several
    sub-blocks, with rows that straddle sub-block boundaries."""
    block = 4_718_592
    rows = block + 1
    counts = np.full(rows, 2, dtype=np.int64)
    counts[::7] = 3
    indptr = np.concatenate([[0], np.cumsum(counts)])
    nnz = int(indptr[-1])
    assert indptr[block] > 9_000_000
    within = np.arange(nnz) - np.repeat(indptr[:-1], counts)  # the entry's place in its row
    row_of = np.repeat(np.arange(rows), counts)
    indices = np.where(within == 0, row_of % 4, np.where(within == 1, 4 + row_of % 4, 8)).astype(np.int32)
    # Column 9 only in the first and last rows (first and last sub-blocks).
    indices[0] = 9
    indices[-1] = 9
    data = (np.arange(nnz) % 997 + 1).astype(np.float32)
    matrix = sp.csr_matrix((data, indices, indptr), shape=(rows, 10))
    straddling = np.flatnonzero((indptr[:-1] < block) & (indptr[1:] > block))
    assert straddling.size == 1  # a row split by the first sub-block boundary

    path = tmp_path / "big.zarr"
    with writing(zarr_write_format=3):
        group = zarr.open_group(path, mode="w")
        ad.io.write_elem(group, "X", matrix, dataset_kwargs={"chunks": (1 << 20,)})
    name = f"big{next(_names)}"
    store = CountingStore(path)
    kz.register_store(name, store)
    try:
        csc = matrix.tocsc()
        for j in (0, 5, 8, 9):
            info = await read(kt, name, read="csr", path="/X", column=j, nonzero=True)
            assert int(info["count"]) == rows
            expected = csc[:, j]
            np.testing.assert_array_equal(np.array(json.loads(info["rows"])), expected.indices, err_msg=str(j))
            np.testing.assert_array_equal(floats(info).astype(np.float32), expected.data, err_msg=str(j))
        # Column 9: values were read only for the sub-blocks that hold it.
        store.keys.clear()
        await read(kt, name, read="csr", path="/X", column=9, nonzero=True)
        data_chunks = sorted(int(k.rsplit("/", 1)[1]) for k in store.keys if k.startswith("X/data/c/"))
        chunk = 1 << 20
        last_sub_block = (nnz - 1) // block * block
        allowed = set(range(0, block // chunk + 1)) | set(range(last_sub_block // chunk, (nnz - 1) // chunk + 1))
        assert data_chunks and set(data_chunks) <= allowed, data_chunks
        index_chunks = {int(k.rsplit("/", 1)[1]) for k in store.keys if k.startswith("X/indices/c/")}
        assert index_chunks == set(range((nnz - 1) // chunk + 1))  # every index was looked at
    finally:
        kz.unregister_store(name)
