"""The README as a newcomer meets it.

Its Python blocks are pasted in order into one script and run by a fresh interpreter in an
empty folder, with nothing supplied from outside: every name a block uses and every file it
reads must come from the README itself. The pictures the blocks save must show what the
text says, what a block says it prints is what it prints, the script type-checks clean as
the README tells a user to check theirs, and every code fence must be one a Markdown
renderer closes where the README means it to.
"""

from __future__ import annotations

import re
import subprocess
import sys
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


def program(blocks) -> str:
    """The blocks concatenated in order, each under a comment naming its line."""
    return "\n\n".join(f"# README.md line {line}\n{code}" for line, code in blocks)


@pytest.fixture(scope="module")
def pasted(tmp_path_factory):
    """The blocks concatenated in order, run once in an empty folder: (result, folder)."""
    script = tmp_path_factory.mktemp("script") / "readme.py"
    script.write_text(program(BLOCKS), encoding="utf-8")
    folder = tmp_path_factory.mktemp("empty")
    return run_as_newcomer([str(script)], folder, timeout=600), folder


# A line that states what it prints: `print(x)  # ... prints 0.25... 3`, where "..." stands
# for further digits.
PRINTS = re.compile(r"#.*\bprints (?P<text>.+?)\s*$")


def printed_claims(blocks):
    """The patterns of what the blocks say they print, in order."""
    claims = []
    for _, code in blocks:
        for line in code.splitlines():
            if line.lstrip().startswith("print(") and (found := PRINTS.search(line)):
                claims.append(re.escape(found["text"]).replace(re.escape("..."), r"\d*"))
    return claims


@pytest.mark.parametrize("claim, printed, holds", [
    ("(0.0047377..., 9.6174...) (0.0, 5116.0)", "(0.004737709648907185, 9.617494583129883) (0.0, 5116.0)", True),
    ("(0.00613..., 9.66...) (0.0, 5208.0)", "(0.004737709648907185, 9.617494583129883) (0.0, 5116.0)", False),
    ("9000", "9000", True),
    ("9000", "90001", False),
])
def test_a_printed_claim_is_read_as_its_text_with_digits_for_dots(claim, printed, holds):
    pattern, = printed_claims([(1, f"print(x)   # said: prints {claim}")])
    assert (re.fullmatch(pattern, printed) is not None) == holds


def test_the_blocks_print_what_they_say(pasted):
    result, _ = pasted
    assert result.returncode == 0, result.stderr[-4000:]
    claims = printed_claims(BLOCKS)
    assert len(claims) >= 3
    lines = result.stdout.splitlines()
    assert [c for c in claims if not any(re.fullmatch(c, line) for line in lines)] == [], result.stdout[-4000:]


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


# ---- The blocks as a type checker reads them ---------------------------------------------
# Checked as the README tells a user to check a program, `python -m mypy
# --ignore-missing-imports plot.py` (anndata and ome-zarr ship no type information), under
# both Python versions kelvo supports (the interpreter's own without a flag). Lines that
# make the mistakes the stub exists to catch are added after the blocks: mypy must flag
# each on its own line and nothing in the README's own.

# (mistake, a line of a program built on the README's, words of mypy's message on that line)
README_MISTAKES = [
    ("misspelt key", 'asyncio.run(render(widht=800, plot_type="LayeredPlot", plot_params={"layers": []}))',
     'Unexpected keyword argument "widht" for "render"'),
    ("misspelt key in a layer", 'spelt: PointLayerParams = {"fill_colour": {"color_mode": "UniformRgb", '
     '"color_params": [1, 2, 3]}}', 'Extra key "fill_colour"'),
    ("named value spelt wrong",
     'asyncio.run(render(aspect_ratio_mode="contain", plot_type="LayeredPlot", plot_params={"layers": []}))',
     '"aspect_ratio_mode"'),
    ("colormap spelt wrong", 'ramp: ColorMode = {"color_mode": "Quantitative", "color_params": '
     '{"values": column(v), "colormap": "viridis"}}', "QuantitativeColor"),
    ("a width as a float", 'asyncio.run(render(width=800.0, plot_type="LayeredPlot", plot_params={"layers": []}))',
     '"width"'),
    ("a radius as text", 'thick: PointLayerParams = {"point_radius": {"size_mode": "UniformSize", "size_params": "2"}}',
     "point_radius"),
    ("a mistake inside main", 'async def later() -> None: await kelvo.pick_py("50", 50)', '"pick_py"'),
    ("a list added to the layers of a document", 'more = parabola_doc["plot_params"]["layers"] + [label("x", 0, 0)]',
     "Unsupported left operand type for +"),
]
MYPY_ERROR = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: (?P<message>.*)$")


def mypy_as_the_readme_says(folder, version):
    flags = [] if sys.version_info[:2] == tuple(map(int, version.split("."))) else ["--python-version", version]
    return subprocess.run([sys.executable, "-m", "mypy", *flags, "--ignore-missing-imports", "plot.py"], cwd=folder,
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("version", ["3.11", "3.12"])
def test_the_blocks_type_check_clean_and_the_mistakes_after_them_are_flagged(tmp_path, version):
    code = program(BLOCKS)
    lines = code.count("\n") + 1
    expected = {lines + i: words for i, (_, _, words) in enumerate(README_MISTAKES, start=1)}
    (tmp_path / "plot.py").write_text(code + "\n" + "\n".join(line for _, line, _ in README_MISTAKES) + "\n")
    done = mypy_as_the_readme_says(tmp_path, version)
    found = {}
    for line in done.stdout.splitlines():
        if hit := MYPY_ERROR.match(line):
            found.setdefault(int(hit["line"]), []).append(hit["message"])
    assert sorted(found) == sorted(expected), done.stdout + done.stderr
    for number, words in expected.items():
        assert any(words in message for message in found[number]), (README_MISTAKES[number - lines - 1][0], found[number])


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


def a_hole_in_the_frame(picture):
    # The keyhole ring fills the band between its two squares (data 0.1..0.3 from the edge,
    # 300 pixels for 0..1) and leaves the hole white.
    fill = np.array([240, 170, 60])
    return np.abs(picture[150, 60] - fill).max() <= 3 and picture[150, 150].min() >= 250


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


def clock_labels_under_a_whole_curve(picture):
    # Three hours of one-second readings framed by their first and last: the curve reaches
    # every column of the plot area (columns 40..780), and the clock times stand under it.
    curve = painted(picture[10:250, 42:778]).any(axis=0)
    return curve.all() and painted(picture[262:, 30:790]).mean() > 0.01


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
    ("holed.png", a_hole_in_the_frame),
    ("circle.png", the_circle_is_round),
    ("series.png", something_is_drawn),
    ("hour.png", every_second_in_its_place),
    ("clock.png", clock_labels_under_a_whole_curve),
])
def test_the_pictures_show_what_the_text_says(pasted, name, shows):
    Image = pytest.importorskip("PIL.Image")
    result, folder = pasted
    assert result.returncode == 0, result.stderr[-4000:]
    picture = np.asarray(Image.open(folder / name).convert("RGB")).astype(int)
    assert shows(picture)


# ---- The map of modules ------------------------------------------------------------------

def built_section(text: str) -> str:
    return text.split("\n## How it is built\n", 1)[1].split("\n## ", 1)[0]


def unmapped_modules(root: Path, section: str) -> list[str]:
    """The modules of core/, zarr/ and plugins/ (sources, headers and WGSL templates, by
    their names without the extension) that the section does not name in backticks."""
    named = set(re.findall(r"`([^`\s]+)`", section))
    missing = set()
    for folder in ("core", "zarr", "plugins"):
        for path in (root / folder).rglob("*"):
            if path.suffix in (".cpp", ".hpp", ".wgsl") and path.stem not in named and path.name not in named:
                missing.add(str(path.relative_to(root).with_suffix("")))
    return sorted(missing)


def test_the_map_of_modules_names_every_module():
    assert unmapped_modules(README.parents[0], built_section(TEXT)) == []


def test_the_map_check_sees_a_module_left_out(tmp_path):
    (tmp_path / "core" / "gpu").mkdir(parents=True)
    for name in ("core/gpu/handle.hpp", "core/gpu/handle.cpp", "core/new_module.hpp"):
        (tmp_path / name).write_text("")
    (tmp_path / "zarr").mkdir()
    (tmp_path / "plugins").mkdir()
    assert unmapped_modules(tmp_path, "- `core/gpu/` — `handle`") == ["core/new_module"]
