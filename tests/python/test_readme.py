"""Every Python block of the README runs as written.

The blocks run in order in one namespace, as a reader pasting them one after another into
one session would run them. The README leaves a few inputs to the reader (an image and its
label mask, histogram values, a third coordinate, cluster codes, an AnnData table) and
reads stores under /data: those come from small fixtures made here, and /data and /tmp in
the blocks point into a temporary folder.
"""

from __future__ import annotations

import re
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest

from ome_fixtures import cells, pattern, write_real_image

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^(?P<indent>[ \t]*)```python\n(?P<body>.*?)^(?P=indent)```", re.M | re.S)


def readme_blocks():
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        blocks.append((line, textwrap.dedent(match.group("body"))))
    return blocks


BLOCKS = readme_blocks()


def _adata():
    """A plain table, as a reader's own would be, with the genes the README's dot plot shows."""
    ad = pytest.importorskip("anndata")
    pd = pytest.importorskip("pandas")
    sp = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(3)
    genes = ["CD3E", "MS4A1", "NKG7", "LYZ", "GAPDH"]
    dense = rng.gamma(1.0, 1.0, (300, len(genes))).astype(np.float32)
    dense[rng.random(dense.shape) < 0.5] = 0
    obs = pd.DataFrame({"cell_type": pd.Categorical(rng.choice(["T", "B", "NK", "Mono"], 300))},
                       index=[f"c{i}" for i in range(300)])
    return ad.AnnData(X=sp.csr_matrix(dense), obs=obs, var=pd.DataFrame(index=genes))


def _write_stores(root: Path):
    zarr = pytest.importorskip("zarr")
    rng = np.random.default_rng(5)
    group = zarr.open_group(str(root / "cells.zarr"), mode="w")
    group.create_array("obs/x", data=rng.random(1000, dtype=np.float32))
    group.create_array("obs/y", data=rng.random(1000, dtype=np.float32))
    write_real_image(root / "image.zarr")


@pytest.fixture(scope="module")
def namespace(tmp_path_factory):
    root = tmp_path_factory.mktemp("readme")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _write_stores(root)
        adata = _adata()
    rng = np.random.default_rng(11)
    return {
        "__name__": "__readme__",
        "img": pattern((3, 512, 512)),
        "labels": cells((512, 512)).astype(np.uint16),
        "values": rng.gamma(2.0, 2.0, 10_000),
        "z": rng.random(100_000),
        "cluster": rng.integers(0, 5, 100_000),
        "adata": adata,
        "_root": str(root),
    }


def test_the_readme_has_its_python_blocks():
    # A change in the fence pattern or the README's layout must not quietly run nothing.
    assert len(BLOCKS) >= 20


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"line{line}" for line, _ in BLOCKS])
def test_readme_block_runs(namespace, line, code):
    root = namespace["_root"]
    code = re.sub(r'"/(data|tmp)/', f'"{root}/', code)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(compile(code, f"README.md:{line}", "exec"), namespace)
