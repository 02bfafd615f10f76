"""The examples as a newcomer runs them: each in a fresh interpreter in an empty folder,
writing the files its docstring names and printing no warning."""

from __future__ import annotations

from pathlib import Path

import pytest

from newcomer import printed_warnings, run_as_newcomer

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# Each example with the files it writes for the output prefix "out".
WRITES = [
    ("scatter.py", ["out.png", "out.svg"]),
    ("image.py", ["out.png", "out.svg"]),
    ("chart.py", [f"out_{name}.{ext}" for name in ("bars", "curve", "histogram") for ext in ("png", "svg")]),
    ("zarr_plots.py", ["out_scatter.png", "out_bars.png", "out_histogram.png"]),
    ("ome_zarr.py", ["out.png", "out.svg"]),
    ("dotplot.py", ["out.png", "out.svg"]),
]


def test_every_example_is_run():
    assert sorted(name for name, _ in WRITES) == sorted(p.name for p in EXAMPLES.glob("*.py"))


@pytest.mark.parametrize("name, files", WRITES, ids=[name for name, _ in WRITES])
def test_example_runs_quietly(tmp_path, name, files):
    result = run_as_newcomer([str(EXAMPLES / name), "out"], tmp_path, timeout=600)
    assert result.returncode == 0, result.stderr[-4000:]
    assert printed_warnings(result.stderr) == [], result.stderr[-4000:]
    assert "Traceback" not in result.stderr, result.stderr[-4000:]
    for file in files:
        assert (tmp_path / file).stat().st_size > 0, file
