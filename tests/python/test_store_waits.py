"""Renders that wait for their store hold nothing another render needs: a store whose reads
render again, and a render without a store beside many that wait. Each runs in a child
process with a time limit, since the fault they look for is a hang."""
from __future__ import annotations

import subprocess
import sys
import textwrap

_PRELUDE = """
import asyncio, os
import numpy as np, zarr
import kelvo_bound._internal as k
from kelvo_bound import zarr as kz

# Twice as many as the devices that may exist at once (one per core), and at least 16.
OUTER = max(16, 2 * (os.cpu_count() or 1))
column = {"dtype": "Float32", "values": [0.5]}
FREE = dict(width=8, height=8, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
            plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": dict(
                position_x=column, position_y=column, point_radius={"size_mode": "UniformSize", "size_params": 3.0})}]})
STORED = dict(width=8, height=8, aspect_ratio_mode="Ignore", cache_enabled=False, plot_type="LayeredPlot",
              stores={"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
              plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": dict(
                  layer_id="p", x_key="x", y_key="y", color_key="codes")}]})

inner = zarr.storage.MemoryStore()
g = zarr.open_group(inner, mode="w")
g.create_array("x", data=np.array([0.5], dtype="f4"))
g.create_array("y", data=np.array([0.5], dtype="f4"))
g.create_array("codes", data=np.array([0], dtype="i8"))

class Waiting(kz.ByteStore):
    def __init__(self, before_answer):
        self.inner, self.before_answer = kz.ZarrPythonStore(inner), before_answer
    async def get(self, key):
        await self.before_answer()
        return await self.inner.get(key)
    def status(self, key):
        return self.inner.status(key)

def drawn(out):
    assert out[-1] == 0
    return any(out[3:-1:4])
"""

_REENTRANT = """
async def thumbnail():
    assert drawn(await k.render_py(**FREE))

kz.register_store("s", Waiting(thumbnail))

async def main():
    outs = await asyncio.gather(*(k.render_py(**STORED) for _ in range(OUTER)))
    assert all(drawn(out) for out in outs)
    print("finished", len(outs))

asyncio.run(main())
"""

_BESIDE_WAITING = """
async def main():
    release = asyncio.Event()
    reached = []

    async def held():
        reached.append(1)
        await release.wait()

    kz.register_store("s", Waiting(held))
    waiting = [asyncio.ensure_future(k.render_py(**STORED)) for _ in range(OUTER)]
    while len(reached) < OUTER:
        await asyncio.sleep(0.01)
    # Every stored render now waits for its store; the free one must not wait for them.
    try:
        assert drawn(await asyncio.wait_for(k.render_py(**FREE), 60))
    finally:
        still = sum(not w.done() for w in waiting)
        release.set()
    assert still == OUTER, still
    assert all(drawn(out) for out in await asyncio.gather(*waiting))
    print("finished beside", still)

asyncio.run(main())
"""


def _run(script):
    code = textwrap.dedent(_PRELUDE) + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_renders_whose_store_renders_again_all_finish():
    done = _run(_REENTRANT)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "finished" in done.stdout


def test_a_render_without_a_store_finishes_while_renders_wait_for_theirs():
    done = _run(_BESIDE_WAITING)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "finished beside" in done.stdout
