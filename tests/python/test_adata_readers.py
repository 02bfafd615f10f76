"""The AnnData readers on tables written by anndata (Zarr formats 2 and 3), read through
the real Python store path by a test-only layer ("TestAdataReadLayer") and compared with
scipy and numpy."""

from __future__ import annotations

import json

import numpy as np
import pytest

from adata_tables import (CATEGORIES, GENES, N_OBS, N_VAR, _names, ad, column_f32, expected_summaries, sp, table,
                          writing, zarr)
from conftest import layers
from kelvo_bound import zarr as kz

async def read(kt, store_name, **params):
    doc = layers(("TestAdataReadLayer", dict(store_name=store_name, **params)),
                 stores={store_name: {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
                 render_backend="Cpu", compute_backend="Cpu")
    return (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]


def floats(info):
    return np.array([float(v) for v in json.loads(info["values"])], dtype=np.float64)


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
