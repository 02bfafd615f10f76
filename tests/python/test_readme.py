"""The README as a newcomer meets it.

Its Python blocks are pasted in order into one script and run by a fresh interpreter in an
empty folder, with nothing supplied from outside: every name a block uses and every file it
reads must come from the README itself. The pictures the blocks save must show what the
text says, and every code fence must be one a Markdown renderer closes where the README
means it to.
"""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

import numpy as np
import pytest

from newcomer import printed_warnings, run_as_newcomer

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^(?P<indent>[ \t]*)```(?P<rest>.*)$")
LANGUAGE = re.compile(r"[A-Za-z0-9_+-]+")


def fences(text: str):
    """(line number, indentation, info text, opening) for every fence line, pairing them in order."""
    found = []
    inside = False
    for number, line in enumerate(text.splitlines(), start=1):
        match = FENCE.match(line)
        if match:
            found.append((number, match.group("indent"), match.group("rest"), not inside))
            inside = not inside
    return found


def python_blocks(text: str):
    """(line of the opening fence, code) of every ```python block, dedented by its fence."""
    lines = text.splitlines()
    marks = fences(text)
    blocks = []
    for (start, indent, info, opening), (end, _, _, _) in zip(marks[::2], marks[1::2]):
        if opening and info.strip() == "python":
            body = "\n".join(line[len(indent):] if line.startswith(indent) else line for line in lines[start:end - 1])
            blocks.append((start, textwrap.dedent(body)))
    return blocks


def wrong_fences(text: str):
    """Lines of fences a renderer would not close as meant: a closing fence with text after
    it, or an opening fence whose info is not one language word."""
    return [line for line, _, info, opening in fences(text)
            if (info.strip() and not opening) or (opening and info and not LANGUAGE.fullmatch(info))]


TEXT = README.read_text(encoding="utf-8")
BLOCKS = python_blocks(TEXT)


def test_the_readme_has_its_python_blocks():
    # A change in the fence pattern or the README's layout must not quietly run nothing.
    assert len(BLOCKS) >= 20


def test_every_fence_is_bare_or_names_a_language():
    # Text after a closing fence keeps the fence open on a rendered page, turning the prose
    # and headings after it into code.
    marks = fences(TEXT)
    assert wrong_fences(TEXT) == []
    assert len(marks) % 2 == 0, f"the fence on line {marks[-1][0]} is never closed"


@pytest.mark.parametrize("text, wrong", [
    ("```python\nx = 1\n``` More prose\n", [3]),
    ("```python\nx = 1\n```\n", []),
    ("  ```sh\n  ls\n  ```\n", []),
    ("```python extra\nx = 1\n```\n", [1]),
])
def test_the_fence_check_sees_a_fence_with_text(text, wrong):
    assert wrong_fences(text) == wrong


@pytest.fixture(scope="module")
def pasted(tmp_path_factory):
    """The blocks concatenated in order, run once in an empty folder: (result, folder)."""
    script = tmp_path_factory.mktemp("script") / "readme.py"
    script.write_text("\n\n".join(f"# README.md line {line}\n{code}" for line, code in BLOCKS), encoding="utf-8")
    folder = tmp_path_factory.mktemp("empty")
    return run_as_newcomer([str(script)], folder, timeout=600), folder


def test_the_pasted_blocks_run_in_an_empty_folder(pasted):
    result, _ = pasted
    assert result.returncode == 0, result.stderr[-4000:]
    # No stray traceback or panic report either: a reader would take it for a failure.
    assert "Traceback" not in result.stderr and "panicked" not in result.stderr, result.stderr[-4000:]


def test_the_pasted_blocks_print_no_warning(pasted):
    # A warning from the packages the README chooses, or from how it calls them, is the
    # first thing a newcomer reads; a package that starts warning fails here.
    result, _ = pasted
    assert printed_warnings(result.stderr) == [], result.stderr[-4000:]


@pytest.mark.parametrize("stderr, found", [
    # What the packages printed on the README's path before it chose them to stay quiet.
    ("/v/numcodecs/checksum32.py:30: DeprecationWarning: crc32c usage is deprecated since numcodecs v0.16.4.",
     1),
    ("/v/anndata/_io/zarr.py:44: UserWarning: Writing zarr v2 data will no longer be the default\n"
     "  f = open_write_group(store)", 1),
    ("readme.py:8: UserWarning: Scale value not provided for ax(i)(e)s '{'c'}'. Using default scale of 1.0.", 1),
    ("/v/zarr/api/asynchronous.py:244: ZarrUserWarning: Consolidated metadata is currently not part", 1),
    ("wrote /tmp/scatter.png\nsome data was not loaded in time", 0),
])
def test_printed_warnings_are_recognised(stderr, found):
    assert len(printed_warnings(stderr)) == found


def painted(picture: np.ndarray) -> np.ndarray:
    """Pixels that differ from the white the README saves behind its pictures."""
    return (picture < 250).any(axis=2)


def framed_points_fill_the_plot(picture):
    # The parabola framed by its own range reaches every quarter of the plot's width (the
    # plot area is 60..780 by 20..560 pixels).
    area = painted(picture[20:560, 60:780])
    return all(area[:, q * 180:(q + 1) * 180].sum() > 500 for q in range(4))


def ome_image_fills_the_canvas_with_visible_outlines(picture):
    # 700 x 1,000 image pixels on 700 x 1,000 canvas pixels: no band of the canvas is left
    # white, and the white outlines stand out on the dark image.
    bands = [picture[:20], picture[-20:], picture[:, :20], picture[:, -20:]]
    outlines = (picture > 200).all(axis=2).mean()
    return all(painted(b).mean() > 0.9 for b in bands) and outlines > 0.01


def histogram_bars_stand_in_the_plot(picture):
    # Framed by its extent, the histogram's bars rise to different heights inside the plot
    # area (columns 60..580, rows 20..350), the tallest close to its top. Without a camera
    # the counts, in their thousands, fill the whole area as one block.
    area = painted(picture[20:349, 62:580])
    heights = area.sum(axis=0)
    return area.mean() < 0.7 and heights.max() > 0.85 * area.shape[0] and len(set(heights // 20)) > 5


def polygons_are_filled_and_outlined(picture):
    # 400 x 300 pixels show [0, 1] x [0, 1], y up: the triangle's inside at data (0.25, 0.2),
    # the square's at (0.75, 0.35) and its left edge at x 0.6; nothing at (0.5, 0.8).
    fill = np.array([240, 170, 60])
    insides = [picture[240, 100], picture[195, 300]]
    edge = picture[190:200, 236:244].max(axis=2).min()
    return all(np.abs(p - fill).max() <= 3 for p in insides) and edge < 100 and picture[60, 200].min() >= 250


def labels_clear_of_the_canvas_edges(picture):
    # The gene names read downwards under the plot and the categories stand level to its
    # left: with the margins the README gives, none reaches the bottom or the left edge.
    return something_is_drawn(picture) and not painted(picture[-3:]).any() and not painted(picture[:, :3]).any()


def the_circle_is_round(picture):
    # The circle framed with one scale on both axes spans as many pixels across as up (the
    # plot's own camera_view would stretch it to the 2:1 canvas), and its box is in view.
    rows, columns = np.nonzero(painted(picture))
    width, height = columns.max() - columns.min(), rows.max() - rows.min()
    return abs(width - height) <= 3 and rows.min() > 0 and rows.max() < picture.shape[0] - 1


def every_second_in_its_place(picture):
    # 3,600 one-second readings across 800 pixels: every column of the plot shows some. In
    # 32-bit floats they would stand in 29 columns, 128 seconds apart.
    return painted(picture).any(axis=0)[5:-5].all()


def image_is_drawn(picture):
    return painted(picture).mean() > 0.5


def something_is_drawn(picture):
    return painted(picture).mean() > 0.01


@pytest.mark.parametrize("name, shows", [
    ("titled.png", framed_points_fill_the_plot),
    ("cells.png", image_is_drawn),
    ("corner.png", image_is_drawn),
    ("ome_zarr.png", ome_image_fills_the_canvas_with_visible_outlines),
    ("zarr_points.png", something_is_drawn),
    ("zarr_histogram.png", histogram_bars_stand_in_the_plot),
    ("dotplot.png", labels_clear_of_the_canvas_edges),
    ("histogram.png", something_is_drawn),
    ("polygons.png", polygons_are_filled_and_outlined),
    ("circle.png", the_circle_is_round),
    ("series.png", something_is_drawn),
    ("hour.png", every_second_in_its_place),
])
def test_the_pictures_show_what_the_text_says(pasted, name, shows):
    Image = pytest.importorskip("PIL.Image")
    result, folder = pasted
    assert result.returncode == 0, result.stderr[-4000:]
    picture = np.asarray(Image.open(folder / name).convert("RGB")).astype(int)
    assert shows(picture)
