"""Extents and histograms of one column on every path the layers can take, against numpy:
the shader on the device, the default path of a GPU context (a software adapter answers
on the CPU as the shader does), the CPU without a context, and the long-column path of a
column that one data texture cannot hold. Every path answers from the values: NaN is
passed over wherever it stands, and 64-bit integers count as their nearest 32-bit floats."""
import numpy as np
import pytest

from conftest import layers

PATHS = ["shader", "default", "cpu", "large"]
BINS = 7
F32_MAX = float(np.finfo(np.float32).max)

HOUR_NS = 3_600_000_000_000
ROWS = [
    # label, dtype, values, indices set to NaN
    ("NaN first", "Float32", [0, 1, 2, 3], [0]),
    ("NaN last", "Float32", [1, 2, 3, 0], [3]),
    ("NaN between", "Float64", [1, 0, 2, 3], [1]),
    ("NaN only", "Float64", [0, 0, 0], [0, 1, 2]),
    ("+-2^33", "Int64", [-2**33, 2**33, 5], []),
    ("2^40+7 to 2^40+9", "Int64", [2**40 + 7, 2**40 + 8, 2**40 + 9], []),
    ("Int64 ends", "Int64", [-2**63, 2**63 - 1, 0, 12345], []),
    ("Uint64 past 2^63", "Uint64", [2**63 + 5, 2**64 - 1, 7, 2**40 + 9], []),
    ("hourly nanosecond timestamps", "Int64", [1_700_000_000_000_000_000 + i * HOUR_NS for i in range(10)], []),
]

NUMPY_TYPES = {"Float32": np.float32, "Float64": np.float64, "Int64": np.int64, "Uint64": np.uint64}


async def reduced(kt, dtype, values, nan_at, path):
    doc = layers(("TestReduceLayer", {"data": {"dtype": dtype, "values": values}, "nan_at": nan_at,
                                      "num_bins": BINS, "path": path}))
    info = (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]
    # The shortest texts that read back as the same f32s.
    lo, hi = (float(np.float32(x)) for x in info["extent"].split(","))
    return lo, hi, [int(c) for c in info["bins"].split(",")], int(info["padding"])


def expected(dtype, values, nan_at, padding):
    """The nearest f32 of every element, NaN left out; a long column's padding (copies of
    element 0, or NaN for floats) counts where element 0 does."""
    v = np.asarray(values, dtype=NUMPY_TYPES[dtype])
    if nan_at:
        v[nan_at] = np.nan
    v32 = v.astype(np.float32)
    weights = np.ones(len(v32))
    if dtype.startswith(("Int", "Uint")):
        weights[0] += padding
    keep = ~np.isnan(v32)
    v32, weights = v32[keep], weights[keep]
    if len(v32) == 0:
        return None, [0] * BINS
    lo, hi = float(v32.min()), float(v32.max())
    if np.float32(hi) - np.float32(lo) <= 0:
        # An empty range counts everything in the first bin.
        return (lo, hi), [int(weights.sum())] + [0] * (BINS - 1)
    counts, _ = np.histogram(v32.astype(np.float64), bins=BINS, range=(lo, hi), weights=weights)
    return (lo, hi), [int(c) for c in counts]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("label,dtype,values,nan_at", ROWS, ids=[r[0] for r in ROWS])
async def test_every_path_reduces_from_the_values(kt, label, dtype, values, nan_at, path):
    lo, hi, bins, padding = await reduced(kt, dtype, values, nan_at, path)
    assert (padding > 0) == (path == "large")
    extent, counts = expected(dtype, values, nan_at, padding)
    assert bins == counts
    if extent is None:
        # Nothing to reduce: the empty range, or the shader's identities for it.
        assert lo > hi and abs(lo) >= F32_MAX and abs(hi) >= F32_MAX
    else:
        assert (lo, hi) == extent
