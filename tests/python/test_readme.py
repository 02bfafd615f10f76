"""The README and the pages under docs/ as a newcomer meets them.

The Python blocks of each page are pasted in order into one script and run by a fresh
interpreter in an empty folder, with nothing supplied from outside: every name a block uses
and every file it reads must come from the page itself. The pictures the blocks save must
show what the text says, what a block says it prints is what it prints, the script
type-checks clean as the pages tell a user to check theirs, every code fence must be one a
Markdown renderer closes where the page means it to, and every link between the pages must
lead to a page and a heading that exist.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

from newcomer import printed_warnings, run_as_newcomer

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^(?P<indent>[ \t]*)```(?P<rest>.*)$")
LANGUAGE = re.compile(r"[A-Za-z0-9_+-]+")


def page_name(page: Path) -> str:
    return page.relative_to(ROOT).as_posix()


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


TEXTS = {page_name(page): page.read_text(encoding="utf-8") for page in PAGES}
BLOCKS = {name: python_blocks(text) for name, text in TEXTS.items()}
PROGRAMS = [name for name, blocks in BLOCKS.items() if blocks]


def test_the_readme_is_a_front_door_with_a_map_of_every_page():
    # The README keeps what kelvo is, the two set-up commands, the first example and a map:
    # the reference lives in docs/, each page of which the map names.
    readme = TEXTS["README.md"]
    assert readme.count("\n") <= 300
    setup = re.search(r"```sh\n(.*?)```", readme, re.S)[1]
    assert [line.split("#")[0].strip() for line in setup.splitlines()] == ["./scripts/setup", "./scripts/test"]
    mapped = set(re.findall(r"\]\((docs/[^)#\s]+)", readme))
    assert {name for name in TEXTS if name.startswith("docs/")} <= mapped


def test_the_pages_have_their_python_blocks():
    # A change in the fence pattern or the pages' layout must not quietly run nothing.
    assert sum(len(blocks) for blocks in BLOCKS.values()) >= 20
    assert "README.md" in PROGRAMS and len(PROGRAMS) >= 8
    assert sum(len(printed_claims(blocks)) for blocks in BLOCKS.values()) >= 3


@pytest.mark.parametrize("name", TEXTS)
def test_every_fence_is_bare_or_names_a_language(name):
    # Text after a closing fence keeps the fence open on a rendered page, turning the prose
    # and headings after it into code.
    marks = fences(TEXTS[name])
    assert wrong_fences(TEXTS[name]) == []
    assert len(marks) % 2 == 0, f"the fence on line {marks[-1][0]} is never closed"


@pytest.mark.parametrize("text, wrong", [
    ("```python\nx = 1\n``` More prose\n", [3]),
    ("```python\nx = 1\n```\n", []),
    ("  ```sh\n  ls\n  ```\n", []),
    ("```python extra\nx = 1\n```\n", [1]),
])
def test_the_fence_check_sees_a_fence_with_text(text, wrong):
    assert wrong_fences(text) == wrong


# ---- Links between the pages ---------------------------------------------------------------

LINK = re.compile(r"\[[^\]]*\]\((?P<target>[^)\s]+)\)")
CODE_SPAN = re.compile(r"(`+).+?\1", re.S)
HEADING = re.compile(r"^#{1,6}\s+(?P<title>.+?)\s*#*\s*$")


def prose(text: str) -> str:
    """The text outside code fences, with its code spans blanked."""
    lines = text.splitlines()
    inside = set()
    marks = fences(text)
    for (start, *_), (end, *_) in zip(marks[::2], marks[1::2]):
        inside.update(range(start, end + 1))
    kept = "\n".join("" if number in inside else line for number, line in enumerate(lines, start=1))
    return CODE_SPAN.sub("", kept)


def anchor(title: str) -> str:
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped,
    spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")


def anchors(text: str) -> set[str]:
    return {anchor(hit["title"]) for line in prose(text).splitlines() if (hit := HEADING.match(line))}


def broken_links(page: Path, text: str) -> list[str]:
    """The relative links of a page that lead to no file, or to no heading of their file."""
    broken = []
    for hit in LINK.finditer(prose(text)):
        target = hit["target"]
        if re.match(r"[a-z]+:", target):
            continue
        path, _, heading = target.partition("#")
        leads_to = page.parent / path
        if path and not leads_to.is_file():
            broken.append(target)
        elif heading and heading not in anchors(leads_to.read_text(encoding="utf-8") if path else text):
            broken.append(target)
    return broken


@pytest.mark.parametrize("name", TEXTS)
def test_every_link_leads_to_a_page_and_heading_that_exist(name):
    assert broken_links(ROOT / name, TEXTS[name]) == []


@pytest.mark.parametrize("text, broken", [
    ("# Top\n\n## Framing the data\n\nsee [Framing the\ndata](#framing-the-data)", []),
    ("# The document's top-level keys\n\n[keys](#the-documents-top-level-keys)", []),
    ("# Top\n\n[gone](#framing)", ["#framing"]),
    ("# Top\n\n[other](other.md#top) and [missing](missing.md)", ["other.md#top", "missing.md"]),
    ("# Top\n\n```python\n# Framing\n```\n\n[not a heading](#framing)", ["#framing"]),
    ("# Top\n\n`a[0](#nowhere)` and [out](https://example.org/x)", []),
])
def test_the_link_check_sees_a_link_that_leads_nowhere(tmp_path, text, broken):
    (tmp_path / "other.md").write_text("# Other\n")
    assert broken_links(tmp_path / "page.md", text) == broken


# ---- The blocks run as a newcomer runs them --------------------------------------------------

def program(name: str, blocks) -> str:
    """The blocks concatenated in order, each under a comment naming its page and line."""
    return "\n\n".join(f"# {name} line {line}\n{code}" for line, code in blocks)


@pytest.fixture(scope="module")
def pasted(tmp_path_factory):
    """pasted(page): the page's blocks concatenated in order, run once in an empty folder:
    (result, folder)."""
    runs = {}

    def run(name):
        if name not in runs:
            script = tmp_path_factory.mktemp("script") / "page.py"
            script.write_text(program(name, BLOCKS[name]), encoding="utf-8")
            folder = tmp_path_factory.mktemp("empty")
            runs[name] = run_as_newcomer([str(script)], folder, timeout=600), folder
        return runs[name]
    return run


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


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_blocks_print_what_they_say(pasted, name):
    result, _ = pasted(name)
    assert result.returncode == 0, result.stderr[-4000:]
    lines = result.stdout.splitlines()
    claims = printed_claims(BLOCKS[name])
    assert [c for c in claims if not any(re.fullmatch(c, line) for line in lines)] == [], result.stdout[-4000:]


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_pasted_blocks_run_in_an_empty_folder(pasted, name):
    result, _ = pasted(name)
    assert result.returncode == 0, result.stderr[-4000:]
    # No stray traceback or panic report either: a reader would take it for a failure.
    assert "Traceback" not in result.stderr and "panicked" not in result.stderr, result.stderr[-4000:]


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_pasted_blocks_print_no_warning(pasted, name):
    # A warning from the packages the pages choose, or from how they call them, is the
    # first thing a newcomer reads; a package that starts warning fails here.
    result, _ = pasted(name)
    assert printed_warnings(result.stderr) == [], result.stderr[-4000:]


@pytest.mark.parametrize("stderr, found", [
    # What the packages printed on the pages' path before they chose them to stay quiet.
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
# Checked as docs/documents.md tells a user to check a program, `python -m mypy
# --ignore-missing-imports plot.py` (anndata and ome-zarr ship no type information), under
# both Python versions kelvo supports (the interpreter's own without a flag). Lines that
# make the mistakes the stub exists to catch are added after each page's blocks: mypy must
# flag each on the line the page says, and nothing in the page's own.


@dataclass(frozen=True)
class Mistake:
    what: str
    code: str       # lines of a program built on a page's blocks
    flagged: int    # which of its lines mypy flags, counted from 0
    words: str      # words of mypy's message on that line
    unnamed: str = ""  # words no message on that line holds


# Every page defines `asyncio`, `kelvo`, `column` and `render` in its first block; what else
# the mistakes use is imported here.
MISTAKES_SETUP = """\
if TYPE_CHECKING:
    from kelvo_bound._internal import ColorMode, PointLayerParams, QuantitativeColor, RenderDocument
bare: RenderDocument = {"plot_type": "LayeredPlot", "plot_params": {"layers": []}}"""

MISTAKES = [
    Mistake("misspelt key", 'asyncio.run(render(widht=800, plot_type="LayeredPlot", plot_params={"layers": []}))',
            0, 'Unexpected keyword argument "widht" for "render"'),
    Mistake("misspelt key in a layer", 'spelt: PointLayerParams = {"fill_colour": {"color_mode": "UniformRgb", '
            '"color_params": [1, 2, 3]}}', 0, 'Extra key "fill_colour"'),
    Mistake("named value spelt wrong",
            'asyncio.run(render(aspect_ratio_mode="contain", plot_type="LayeredPlot", plot_params={"layers": []}))',
            0, '"aspect_ratio_mode"'),
    Mistake("named value spelt wrong on a later line of a document",
            'hasty: RenderDocument = {"width": 800,\n'
            '                         "aspect_ratio_mode": "contain", "plot_type": "LayeredPlot",\n'
            '                         "plot_params": {"layers": []}}', 1, "Literal['contain']"),
    Mistake("colormap spelt wrong in a setting annotated as a ColorMode",
            'ramp_any: ColorMode = {"color_mode": "Quantitative", "color_params": '
            '{"values": column([0.5]), "colormap": "viridis"}}', 0, "matches cleanly"),
    Mistake("colormap spelt wrong in a layer's colour setting",
            'unnamed: PointLayerParams = {"position_x": column([0.5]),\n'
            '                             "fill_color": {"color_mode": "Quantitative",\n'
            '                                            "color_params": {"values": column([0.5]), '
            '"colormap": "viridis"}}}', 1, 'TypedDict item "fill_color"', unnamed="viridis"),
    Mistake("colormap spelt wrong in a setting annotated with its own type",
            'ramp_own: QuantitativeColor = {"color_mode": "Quantitative", "color_params": {\n'
            '    "values": column([0.5]),\n'
            '    "colormap": "viridis"}}', 2, '''"Literal['viridis']", TypedDict item "colormap"'''),
    Mistake("a width as a float",
            'asyncio.run(render(width=800.0, plot_type="LayeredPlot", plot_params={"layers": []}))', 0, '"width"'),
    Mistake("a radius as text",
            'thick: PointLayerParams = {"point_radius": {"size_mode": "UniformSize", "size_params": "2"}}',
            0, "point_radius"),
    Mistake("a mistake inside main", 'async def later() -> None: await kelvo.pick_py("50", 50)', 0, '"pick_py"'),
    Mistake("a list added to the layers of a document",
            'more = bare["plot_params"]["layers"] + [{"layer_type": "TextLayer", "layer_params": {}}]',
            0, "Unsupported left operand type for +"),
]
MYPY_ERROR = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: (?P<message>.*)$")


def with_mistakes(code: str) -> tuple[str, dict[int, Mistake]]:
    """The program followed by the mistakes, and the line each is to be flagged on."""
    lines = [*code.splitlines(), *MISTAKES_SETUP.splitlines()]
    flagged = {}
    for mistake in MISTAKES:
        flagged[len(lines) + 1 + mistake.flagged] = mistake
        lines += mistake.code.splitlines()
    return "\n".join(lines) + "\n", flagged


def mypy_as_the_pages_say(folder, version, cache):
    flags = [] if sys.version_info[:2] == tuple(map(int, version.split("."))) else ["--python-version", version]
    return subprocess.run([sys.executable, "-m", "mypy", *flags, "--cache-dir", str(cache), "--ignore-missing-imports",
                           "plot.py"], cwd=folder, capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # One cache for every page's run: the libraries the pages import are read once.
    return tmp_path_factory.mktemp("mypy_cache")


@pytest.mark.parametrize("version", ["3.11", "3.12"])
@pytest.mark.parametrize("name", PROGRAMS)
def test_the_blocks_type_check_clean_and_the_mistakes_after_them_are_flagged(tmp_path, mypy_cache, name, version):
    code, expected = with_mistakes(program(name, BLOCKS[name]))
    (tmp_path / "plot.py").write_text(code)
    done = mypy_as_the_pages_say(tmp_path, version, mypy_cache)
    found = {}
    for line in done.stdout.splitlines():
        if hit := MYPY_ERROR.match(line):
            found.setdefault(int(hit["line"]), []).append(hit["message"])
    assert sorted(found) == sorted(expected), done.stdout + done.stderr
    for number, mistake in expected.items():
        assert any(mistake.words in message for message in found[number]), (mistake.what, found[number])
        assert not (mistake.unnamed and any(mistake.unnamed in message for message in found[number])), \
            (mistake.what, found[number])


def pyright_diagnostics(folder: Path, version: str) -> list[dict]:
    """What pyright, the other checker the pages name, reports of every program in
    `folder`, as the Python version given: one run for all the pages."""
    done = subprocess.run([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
                           "--pythonversion", version, "."], cwd=folder, capture_output=True, text=True,
                          timeout=600)
    try:
        return json.loads(done.stdout)["generalDiagnostics"]
    except (ValueError, KeyError):
        pytest.fail(f"pyright gave no report: {done.stdout[-2000:]}{done.stderr[-2000:]}")


@pytest.mark.parametrize("version", ["3.11", "3.12"])
def test_every_page_type_checks_clean_under_pyright(tmp_path, version):
    # A stub alias pyright reads as a variable (a parenthesised union without `TypeAlias`)
    # makes every annotation that uses it an error there, while mypy takes it.
    for number, name in enumerate(PROGRAMS):
        (tmp_path / f"page{number}.py").write_text(program(name, BLOCKS[name]), encoding="utf-8")
    errors = [f"{PROGRAMS[int(Path(d['file']).stem[4:])]}:{d['range']['start']['line'] + 1}: {d['message']}"
              for d in pyright_diagnostics(tmp_path, version) if d["severity"] == "error"]
    assert errors == []


@pytest.mark.parametrize("alias, errors", [("Entry = int | str", ["reportInvalidTypeForm"]),
                                            ("Entry: TypeAlias = int | str", [])])
def test_the_pyright_check_sees_an_alias_read_as_a_variable(tmp_path, alias, errors):
    # A page that imports a name twice (each of its blocks imports what it uses) has pyright
    # read an alias the stub leaves implicit as a variable; the stub declares each one.
    (tmp_path / "shapes.pyi").write_text(f"from typing import TypeAlias\n{alias}\n", encoding="utf-8")
    (tmp_path / "plot.py").write_text("from __future__ import annotations\nfrom typing import TYPE_CHECKING\n"
                                      + "if TYPE_CHECKING:\n    from shapes import Entry\n" * 2
                                      + "entries: list[Entry] = []\n", encoding="utf-8")
    assert [d["rule"] for d in pyright_diagnostics(tmp_path, "3.11") if d["severity"] == "error"] == errors


# ---- What the pictures show ----------------------------------------------------------------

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


@pytest.mark.parametrize("name, picture, shows", [
    ("README.md", "points_white.png", something_is_drawn),
    ("docs/documents.md", "titled.png", framed_points_fill_the_plot),
    ("docs/documents.md", "circle.png", the_circle_is_round),
    ("docs/images-and-masks.md", "cells.png", image_is_drawn),
    ("docs/images-and-masks.md", "corner.png", image_is_drawn),
    ("docs/zarr.md", "ome_zarr.png", ome_image_fills_the_canvas_with_visible_outlines),
    ("docs/zarr.md", "zarr_points.png", something_is_drawn),
    ("docs/zarr.md", "zarr_histogram.png", histogram_bars_stand_in_the_plot),
    ("docs/zarr.md", "dotplot.png", labels_clear_of_the_canvas_edges),
    ("docs/layer-types.md", "histogram.png", something_is_drawn),
    ("docs/layer-types.md", "polygons.png", polygons_are_filled_and_outlined),
    ("docs/layer-types.md", "holed.png", a_hole_in_the_frame),
    ("docs/long-series.md", "series.png", something_is_drawn),
    ("docs/numbers-and-dates.md", "hour.png", every_second_in_its_place),
    ("docs/numbers-and-dates.md", "clock.png", clock_labels_under_a_whole_curve),
])
def test_the_pictures_show_what_the_text_says(pasted, name, picture, shows):
    Image = pytest.importorskip("PIL.Image")
    result, folder = pasted(name)
    assert result.returncode == 0, result.stderr[-4000:]
    assert shows(np.asarray(Image.open(folder / picture).convert("RGB")).astype(int))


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
    assert unmapped_modules(ROOT, built_section(TEXTS["docs/building.md"])) == []


def test_the_map_check_sees_a_module_left_out(tmp_path):
    (tmp_path / "core" / "gpu").mkdir(parents=True)
    for name in ("core/gpu/handle.hpp", "core/gpu/handle.cpp", "core/new_module.hpp"):
        (tmp_path / name).write_text("")
    (tmp_path / "zarr").mkdir()
    (tmp_path / "plugins").mkdir()
    assert unmapped_modules(tmp_path, "- `core/gpu/` — `handle`") == ["core/new_module"]
