import importlib
import os
import sys

import pytest


def _testing_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "build", "py", "testing")
    return os.environ.get("KELVO_TESTING_DIR", default)


@pytest.fixture(scope="session")
def k():
    """The shipped extension."""
    return importlib.import_module("kelvo_bound._internal")


@pytest.fixture(scope="session")
def kt():
    """The same sources built with test-only layers (never installed)."""
    path = _testing_dir()
    if path not in sys.path:
        sys.path.insert(0, path)
    return importlib.import_module("kelvo_testing._internal")


def layers(*entries, **kw):
    """A document with the given (layer_type, layer_params) entries."""
    doc = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": t, "layer_params": p} for t, p in entries]})
    doc.update(kw)
    return doc


def col(values, dtype="Float32"):
    """A NumericData column."""
    return {"dtype": dtype, "values": list(values)}


def uniform_size(v):
    return {"size_mode": "UniformSize", "size_params": v}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


# How a store answers a range read of `value`, rightly or as a hand-written store might
# get it wrong: `length` bytes from `offset`, the last `n` bytes, or the whole value.
def right_range(value, offset, length):
    return value[offset:offset + length]


def right_suffix(value, n):
    return value[max(0, len(value) - n):]


def whole_value(value, *_):
    return value
