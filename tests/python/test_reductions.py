"""Extents and histograms of one column on every path the layers can take, against numpy:
the shader on the device, the default path of a GPU context (a software adapter answers
on the CPU as the shader does), the CPU without a context, and the long-column path of a
column that one data texture cannot hold. Every path answers from the values: NaN and
the infinities are passed over wherever they stand, integers count exactly (64-bit ones
too), Float64 columns in f64 as numpy counts them, and a value on a bin edge is in the
bin that starts there."""
from typing import NamedTuple

import numpy as np
import pytest

from conftest import layers

PATHS = ["shader", "default", "cpu", "large"]
F32_MAX = float(np.finfo(np.float32).max)


class Row(NamedTuple):
    label: str
    dtype: str
    values: list
    nan_at: tuple = ()
    inf_at: tuple = ()
    minus_inf_at: tuple = ()
    bins: int = 7


HOUR_NS = 3_600_000_000_000
T0 = 1_700_000_000_000_000_000
rng = np.random.default_rng(45)
# numpy's own edges over the range of some doubles, the doubles on either side of each,
# and the doubles themselves: where the quotient alone can land one bin off.
_base = rng.uniform(-1.3, 2.9, 300)
_edges = np.linspace(_base.min(), _base.max(), 8)
_near = np.concatenate([_edges, np.nextafter(_edges, -np.inf), np.nextafter(_edges, np.inf)])
ON_EDGES = np.concatenate([_base, _near[(_near >= _base.min()) & (_near <= _base.max())]])

ROWS = [
    Row("NaN first", "Float32", [0, 1, 2, 3], nan_at=(0,)),
    Row("NaN last", "Float32", [1, 2, 3, 0], nan_at=(3,)),
    Row("NaN between", "Float64", [1, 0, 2, 3], nan_at=(1,)),
    Row("NaN only", "Float64", [0, 0, 0], nan_at=(0, 1, 2)),
    Row("+-inf among numbers", "Float32", [1, 2, 3, 4, 5, 6], inf_at=(0,), minus_inf_at=(4,)),
    Row("+-inf at the ends of Float64", "Float64", [9, 2.5, 3, 4, -7], inf_at=(4,), minus_inf_at=(0,)),
    Row("infinities and NaN only", "Float32", [0, 0, 0], nan_at=(1,), inf_at=(0,), minus_inf_at=(2,)),
    Row("+-2^33", "Int64", [-2**33, 2**33, 5]),
    Row("2^40+7 to 2^40+9", "Int64", [2**40 + 7, 2**40 + 8, 2**40 + 9]),
    Row("Int64 ends", "Int64", [-2**63, 2**63 - 1, 0, 12345]),
    Row("Uint64 past 2^63", "Uint64", [2**63 + 5, 2**64 - 1, 7, 2**40 + 9]),
    Row("hourly nanosecond timestamps", "Int64", [T0 + i * HOUR_NS for i in range(10)]),
    Row("100,000 nanosecond timestamps over 10 minutes", "Int64",
        (T0 + rng.integers(0, 600 * 10**9, 100_000)).tolist(), bins=10),
    Row("2^62 + [0, 10^6)", "Int64", [2**62 + i for i in range(0, 10**6, 20)], bins=10),
    Row("Uint64 2^63 + [0, 2^40)", "Uint64", (2**63 + rng.integers(0, 2**40, 50_000).astype(object)).tolist(),
        bins=10),
    # f32 arithmetic puts 53, -23 and 3 into the bin below their own.
    Row("integers on the bin edges", "Int32", list(range(101)), bins=100),
    Row("Int16 on the bin edges", "Int16", list(range(-50, -11)), bins=38),
    Row("Uint8 on the bin edges", "Uint8", list(range(0, 38)), bins=37),
    Row("Float64 seconds over 10 minutes", "Float64", (1.7e9 + rng.uniform(0, 600, 10_000)).tolist(), bins=10),
    Row("Float64 on numpy's edges", "Float64", ON_EDGES.tolist()),
]

NUMPY_TYPES = {"Float32": np.float32, "Float64": np.float64}


async def reduced(kt, row, path):
    doc = layers(("TestReduceLayer", {"data": {"dtype": row.dtype, "values": row.values}, "nan_at": row.nan_at,
                                      "inf_at": row.inf_at, "minus_inf_at": row.minus_inf_at,
                                      "num_bins": row.bins, "path": path}))
    info = (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]
    # The shortest texts that read back as the same f32s; the exact ends in full.
    lo, hi = (float(np.float32(x)) for x in info["extent"].split(","))
    return (lo, hi), info["exact"].split(","), [int(c) for c in info["bins"].split(",")], int(info["padding"])


def exact_integer_histogram(values, weights, bins):
    """Counts over [min, max] in unbounded integers: v is in bin floor((v - min) bins / (max - min)),
    the maximum in the last bin, everything in bin 0 when all values are equal."""
    lo, hi = min(values), max(values)
    counts = [0] * bins
    for v, w in zip(values, weights):
        b = 0 if hi == lo else min((v - lo) * bins // (hi - lo), bins - 1)
        counts[b] += w
    return (lo, hi), counts


def expected(row, padding):
    """The exact extent and the counts numpy makes over it. A long column's padding
    (copies of element 0, or NaN for floats) counts where element 0 does."""
    if row.dtype.startswith(("Int", "Uint")):
        weights = [1 + padding] + [1] * (len(row.values) - 1)
        (lo, hi), counts = exact_integer_histogram(row.values, weights, row.bins)
        if hi - lo < 2**53 and hi > lo:
            # numpy agrees over the offsets from the minimum, which an f64 holds exactly.
            offsets = np.array([v - lo for v in row.values], dtype=np.int64)
            numpy_counts, _ = np.histogram(offsets, bins=row.bins, range=(0, hi - lo), weights=weights)
            assert [int(c) for c in numpy_counts] == counts
        return (lo, hi), counts
    v = np.asarray(row.values, dtype=NUMPY_TYPES[row.dtype])
    v[list(row.nan_at)] = np.nan
    v[list(row.inf_at)] = np.inf
    v[list(row.minus_inf_at)] = -np.inf
    v = v[np.isfinite(v)]
    if len(v) == 0:
        return None, [0] * row.bins
    lo, hi = v.min(), v.max()
    if hi - lo <= 0:
        # An empty range counts everything in the first bin.
        return (lo, hi), [len(v)] + [0] * (row.bins - 1)
    # Float32 values count in f32 arithmetic, which puts no value of these rows into
    # another bin than numpy's f64 does; Float64 values count exactly as numpy counts.
    counts, _ = np.histogram(v.astype(np.float64), bins=row.bins, range=(float(lo), float(hi)))
    return (lo, hi), [int(c) for c in counts]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("row", ROWS, ids=[r.label for r in ROWS])
async def test_every_path_reduces_from_the_values(kt, row, path):
    extent, exact, bins, padding = await reduced(kt, row, path)
    assert (padding > 0) == (path == "large")
    want_extent, counts = expected(row, padding)
    assert bins == counts
    if want_extent is None:
        # Nothing to reduce: the empty range, or the shader's identities for it.
        lo, hi = extent
        assert lo > hi and abs(lo) >= F32_MAX and abs(hi) >= F32_MAX
        return
    lo, hi = want_extent
    if row.dtype.startswith(("Int", "Uint")):
        assert [int(x) for x in exact] == [lo, hi]
        assert extent == (float(np.float32(lo)), float(np.float32(hi)))
    else:
        # Float32 ends are written as the shortest text of the f32, Float64 ends of the f64.
        parse = (lambda x: float(np.float32(x))) if row.dtype == "Float32" else float
        assert [parse(x) for x in exact] == [float(lo), float(hi)]
        assert extent == (float(np.float32(lo)), float(np.float32(hi)))
