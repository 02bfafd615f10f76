"""The folders of core/ stand on floors, one above another.

Every `#include "core/..."` of the sources and headers under core/ is read; the files
directly in core/ count as one folder of their own, the top. A folder that includes a
folder which includes it back, directly or through others, has no floor of its own:
neither can be built, read or tested without the other. The table of floors, in the page
that says how kelvo is built (FLOORS_PAGE), names every folder each folder of its rows may
include besides itself: an include it does not name reaches above that folder's floor. A
loop is refused unless the table names every include in it, as it does for the top and
the platform folders that share its floor.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CORE = ROOT / "core"
# The page whose table of floors is the one the checks read.
FLOORS_PAGE = ROOT / "docs" / "building.md"
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"core/([^"]+)"', re.MULTILINE)
TOP = "top"
TABLE_HEADER = re.compile(r"^\|\s*Folder\s*\|\s*Includes, besides itself\s*\|\s*$")
ROW = re.compile(r"^\|(?P<folder>[^|]*)\|(?P<includes>[^|]*)\|\s*$")
FOLDER = re.compile(r"^`(?P<name>[a-z0-9_]+)/`$")


def folder_name(cell: str) -> str:
    """The folder a cell of the table names: "the top" or a folder in backticks, `gpu/`."""
    cell = cell.strip()
    if cell == "the top":
        return TOP
    match = FOLDER.match(cell)
    if not match:
        raise ValueError(f"the table of floors names no folder as {cell!r}")
    return match.group("name")


def read_floors(text: str) -> dict[str, set[str]]:
    """The table of floors in `text`: for each folder of its rows, the folders it may
    include besides itself ("nothing" for none)."""
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if TABLE_HEADER.match(line)), None)
    if start is None:
        raise ValueError("no table of floors: no line | Folder | Includes, besides itself |")
    floors: dict[str, set[str]] = {}
    for line in lines[start + 2:]:
        row = ROW.match(line)
        if not row:
            break
        folder = folder_name(row.group("folder"))
        if folder in floors:
            raise ValueError(f"the table of floors has two rows for {row.group('folder').strip()}")
        includes = row.group("includes").strip()
        floors[folder] = set() if includes == "nothing" else {folder_name(cell) for cell in includes.split(",")}
    if not floors:
        raise ValueError("the table of floors has no rows")
    return floors


FLOORS = read_floors(FLOORS_PAGE.read_text(encoding="utf-8"))


def folder_of(parts: tuple[str, ...]) -> str:
    return parts[0] if len(parts) > 1 else TOP


def folder_includes(core: Path) -> dict[str, dict[str, str]]:
    """For every folder of `core` (the files directly in it being the top), each other
    folder its files include, with the first file (relative to `core`'s parent) that does."""
    found: dict[str, dict[str, str]] = {}
    for path in sorted(core.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        folder = folder_of(path.relative_to(core).parts)
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            into = folder_of(tuple(target.split("/")))
            if into != folder:
                found.setdefault(folder, {}).setdefault(into, str(path.relative_to(core.parent)))
    return found


def allowed(floors: dict[str, set[str]], folder: str, other: str) -> bool:
    return other in floors.get(folder, set())


def way_back(edges: dict[str, dict[str, str]], start: str, first: str) -> list[str] | None:
    """The shortest way of includes from `first` to `start`, both ends in it; None when
    there is none."""
    came_from = {first: first}
    frontier = [first]
    while frontier:
        reached = []
        for folder in frontier:
            for other in edges.get(folder, {}):
                if other in came_from:
                    continue
                came_from[other] = folder
                reached.append(other)
        frontier = reached
        if start in came_from:
            way = [start]
            while way[-1] != first:
                way.append(came_from[way[-1]])
            return way[::-1]
    return None


def cycles(edges: dict[str, dict[str, str]], floors: dict[str, set[str]]) -> list[str]:
    """Each cycle between folders once, as "a -> b -> a" from its least folder: for every
    include the table does not name, the shortest way back. A cycle of includes the table
    names all is no cycle."""
    found = set()
    for start, includes in edges.items():
        for first in includes:
            if allowed(floors, start, first):
                continue
            way = way_back(edges, start, first)
            if way is None:
                continue
            loop = [start] + way[:-1]
            least = loop.index(min(loop))
            loop = loop[least:] + loop[:least]
            found.add(" -> ".join(loop + loop[:1]))
    return sorted(found)


def above_floor(edges: dict[str, dict[str, str]], floors: dict[str, set[str]]) -> list[str]:
    """Every include of a folder the table does not let its folder include."""
    return [f"{folder} includes {other} ({file})" for folder, allowed_ in floors.items()
            for other, file in sorted(edges.get(folder, {}).items()) if other not in allowed_]


def test_no_folder_includes_one_that_includes_it_back():
    assert cycles(folder_includes(CORE), FLOORS) == []


def test_every_folder_of_the_table_stands_on_its_floor():
    assert above_floor(folder_includes(CORE), FLOORS) == []


def test_the_table_names_the_floors_that_are_checked_and_only_folders_of_core():
    # A table that lost its rows, or names a folder that is not there, would check nothing.
    assert {TOP, "geometry", "placement", "layers"} <= set(FLOORS)
    named = set(FLOORS).union(*FLOORS.values()) - {TOP}
    assert sorted(name for name in named if not (CORE / name).is_dir()) == []


@pytest.mark.parametrize("label, text, floors", [
    ("rows after the header", "Some prose.\n\n| Folder | Includes, besides itself |\n| --- | --- |\n"
     "| the top | `gpu/`, `two/` |\n| `geometry/` | the top |\n| `gpu/` | nothing |\n\nMore prose.\n",
     {"top": {"gpu", "two"}, "geometry": {"top"}, "gpu": set()}),
    ("a folder named wrong", "| Folder | Includes, besides itself |\n| --- | --- |\n| `geometry` | the top |\n",
     "names no folder as '`geometry`'"),
    ("an include named wrong", "| Folder | Includes, besides itself |\n| --- | --- |\n| `geometry/` | top |\n",
     "names no folder as 'top'"),
    ("a folder twice", "| Folder | Includes, besides itself |\n| --- | --- |\n| the top | nothing |\n"
     "| the top | `gpu/` |\n", "two rows for the top"),
    ("no rows", "| Folder | Includes, besides itself |\n| --- | --- |\n\n| the top | nothing |\n", "has no rows"),
    ("no table", "| Folder | Includes |\n| --- | --- |\n| the top | nothing |\n", "no table of floors"),
])
def test_the_table_of_floors_is_read(label, text, floors):
    if isinstance(floors, dict):
        assert read_floors(text) == floors, label
    else:
        with pytest.raises(ValueError, match=re.escape(floors)):
            read_floors(text)


# The table the checks below are tried with: the top shares its floor with gpu/.
CHECKED_FLOORS = {
    "top": {"gpu"},
    "gpu": {"top"},
    "geometry": {"top"},
    "placement": {"top", "geometry", "gpu"},
    "layers": {"top", "geometry", "placement", "gpu", "fonts", "two"},
}


@pytest.mark.parametrize("label, files, loops, over", [
    ("floors kept", {"geometry/a.hpp": "core/top.hpp", "placement/b.cpp": "core/geometry/a.hpp",
                     "layers/c.cpp": "core/placement/b.hpp"}, [], []),
    ("two folders include each other",
     {"geometry/a.cpp": "core/placement/b.hpp", "placement/b.hpp": "core/geometry/a.hpp"},
     ["geometry -> placement -> geometry"], ["geometry includes placement (core/geometry/a.cpp)"]),
    ("a loop through a third folder",
     {"two/a.hpp": "core/fonts/b.hpp", "fonts/b.hpp": "core/d3/c.hpp", "d3/c.cpp": "core/two/a.hpp"},
     ["d3 -> two -> fonts -> d3"], []),
    ("geometry reaching up a floor without a loop",
     {"geometry/a.hpp": "core/layers/b.hpp", "layers/b.hpp": "core/top.hpp"},
     [], ["geometry includes layers (core/geometry/a.hpp)"]),
    ("includes within a folder, the top's among them, are open",
     {"placement/a.cpp": "core/placement/a.hpp", "top.cpp": "core/top.hpp", "layers/b.hpp": "core/top.hpp"}, [], []),
    ("the top including a folder that includes it back",
     {"unproject.cpp": "core/placement/exact_placement.hpp", "placement/exact_placement.hpp": "core/render_traits.hpp"},
     ["placement -> top -> placement"], ["top includes placement (core/unproject.cpp)"]),
    ("a loop through the top and a third folder",
     {"multiscale_utils.cpp": "core/d3/a.hpp", "d3/a.hpp": "core/placement/b.hpp", "placement/b.hpp": "core/top.hpp"},
     ["d3 -> placement -> top -> d3"], ["top includes d3 (core/multiscale_utils.cpp)"]),
    ("the top and the folder that shares its floor", {"render.hpp": "core/gpu/a.hpp", "gpu/a.cpp": "core/error.hpp"},
     [], []),
    ("a loop the table names only in part",
     {"render.hpp": "core/gpu/a.hpp", "gpu/a.cpp": "core/layers/b.hpp", "layers/b.hpp": "core/top.hpp"},
     ["gpu -> layers -> top -> gpu"], ["gpu includes layers (core/gpu/a.cpp)"]),
])
def test_the_checks_see_what_they_look_for(tmp_path, label, files, loops, over):
    for name, target in files.items():
        path = tmp_path / "core" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f'#include <vector>\n#include "{target}"\n', encoding="utf-8")
    edges = folder_includes(tmp_path / "core")
    assert (cycles(edges, CHECKED_FLOORS), above_floor(edges, CHECKED_FLOORS)) == (loops, over), label
