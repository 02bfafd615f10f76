"""AnnData tables written by anndata for the reader and dot-plot tests, and what numpy
and scipy say their columns and summaries are."""

from __future__ import annotations

import contextlib
import itertools
import shutil
import warnings

import numpy as np
import pytest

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
    """As `write_zarr(path, convert_strings_to_categoricals=False)` writes it, except that
    the dense layer has one chunk per gene (each gene's column is a read of its own) and
    the metadata is not consolidated."""
    rest = adata.copy()
    dense = rest.layers.pop("dense64")
    with writing(zarr_write_format=fmt, allow_write_nullable_strings=True):
        group = zarr.open_group(path, mode="w", zarr_format=fmt)
        ad.io.write_elem(group, "/", rest)
        ad.io.write_elem(group["layers"], "dense64", dense, dataset_kwargs={"chunks": (N_OBS, 1)})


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


def column_f32(matrix, j):
    m = matrix.toarray() if sp.issparse(matrix) else np.asarray(matrix)
    return m[:, j].astype(np.float32)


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


def patched_copy(tmp_path, source, node, attributes):
    """A copy of the table whose `node` has exactly `attributes` (written by zarr-python)."""
    copy = tmp_path / f"patched{next(_names)}.zarr"
    shutil.copytree(source, copy)
    group = zarr.open_group(copy, mode="r+")
    (group[node] if node else group).attrs.put(attributes)
    return copy
