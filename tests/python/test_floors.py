"""The folders below core/ stand on floors, one above another.

Every `#include "core/..."` of the sources and headers under core/ is read. A folder that
includes a folder which includes it back, directly or through others, has no floor of its
own: neither can be built, read or tested without the other. And geometry, placement and
layers include no folder but those their row of FLOORS names (the files directly in core/,
the top, are open to every folder).
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

CORE = Path(__file__).resolve().parents[2] / "core"
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"core/([^"]+)"', re.MULTILINE)

# The folders each folder may include besides itself and the top of core/.
FLOORS = {
    "geometry": set(),
    "placement": {"geometry", "gpu"},
    "layers": {"geometry", "placement", "gpu", "fonts", "two"},
}


def folder_includes(core: Path) -> dict[str, dict[str, str]]:
    """For every folder below `core`, each other folder its files include, with the first
    file (relative to `core`'s parent) that does."""
    found: dict[str, dict[str, str]] = {}
    for path in sorted(core.rglob("*")):
        parts = path.relative_to(core).parts
        if path.suffix not in (".cpp", ".hpp") or len(parts) < 2:
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            into = target.split("/")
            if len(into) > 1 and into[0] != parts[0]:
                found.setdefault(parts[0], {}).setdefault(into[0], str(path.relative_to(core.parent)))
    return found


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


def cycles(edges: dict[str, dict[str, str]]) -> list[str]:
    """Each cycle between folders once, as "a -> b -> a" from its least folder: for every
    include, the shortest way back."""
    found = set()
    for start, includes in edges.items():
        for first in includes:
            way = way_back(edges, start, first)
            if way is None:
                continue
            loop = [start] + way[:-1]
            least = loop.index(min(loop))
            loop = loop[least:] + loop[:least]
            found.add(" -> ".join(loop + loop[:1]))
    return sorted(found)


def above_floor(edges: dict[str, dict[str, str]]) -> list[str]:
    """Every include of a folder the table does not let its folder include."""
    return [f"{folder} includes {other} ({file})" for folder, allowed in FLOORS.items()
            for other, file in sorted(edges.get(folder, {}).items()) if other not in allowed]


def test_no_folder_includes_one_that_includes_it_back():
    assert cycles(folder_includes(CORE)) == []


def test_geometry_placement_and_layers_stand_on_their_floors():
    assert above_floor(folder_includes(CORE)) == []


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
    ("includes within a folder and of the top are open",
     {"placement/a.cpp": "core/placement/a.hpp", "top.cpp": "core/layers/b.hpp",
      "layers/b.hpp": "core/top.hpp"}, [], []),
])
def test_the_checks_see_what_they_look_for(tmp_path, label, files, loops, over):
    for name, target in files.items():
        path = tmp_path / "core" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f'#include <vector>\n#include "{target}"\n', encoding="utf-8")
    edges = folder_includes(tmp_path / "core")
    assert (cycles(edges), above_floor(edges)) == (loops, over), label
