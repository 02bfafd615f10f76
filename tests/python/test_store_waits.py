"""Renders that wait for their store hold nothing another render needs: a store whose reads
render again, a render without a store beside many that wait, and beside many whose store's
status call blocks. Each runs in a child process with a time limit, since the fault they
look for is a hang."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import _testing_dir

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


def _run(script, *args):
    code = textwrap.dedent(_PRELUDE) + textwrap.dedent(script)
    # The build with test-only layers, ahead of the caller's path, which may name another build.
    path = os.pathsep.join(p for p in [_testing_dir(), os.environ.get("PYTHONPATH", "")] if p)
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=path))


def test_renders_whose_store_renders_again_all_finish():
    done = _run(_REENTRANT)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "finished" in done.stdout


def test_a_render_without_a_store_finishes_while_renders_wait_for_theirs():
    done = _run(_BESIDE_WAITING)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "finished beside" in done.stdout


# Status calls are synchronous Python and may block for as long as the store likes (a peek
# that asks a server): the text layer's font peek, and a byte range's peek when the request
# does not wait for its store. The test-only build serves both, and the free render, from
# one runtime.
_BESIDE_BLOCKED_STATUS = """
import sys, threading, time
import kelvo_testing._internal as k

release, entered = threading.Event(), []

class Blocking(kz.ByteStore):
    async def get(self, key):
        return b"\\x01"
    def status(self, key):
        entered.append(key)
        release.wait(60)
        return kz.MISSING

kz.register_store("__fonts__", Blocking())
kz.register_store("s", Blocking())
BLOCKED = {
    "font": dict(format="Vector", cache_enabled=False, plot_type="LayeredPlot", plot_params={"layers": [{
        "layer_type": "TextLayer", "layer_params": dict(layer_id="t", text_vec=["a"], position_x=column,
                                                        position_y=column, font_family="NotBuiltIn")}]}),
    "byte range": dict(format="Vector", wait_for_store_gets=False, plot_type="LayeredPlot",
                       stores={"s": {"store_type": "MemoryStore", "store_params": {"message": ""}}},
                       plot_params={"layers": [{"layer_type": "TestFetchLayer", "layer_params": dict(
                           store_name="s", key="k", read="offset", length=1)}]}),
}[sys.argv[1]]

async def main():
    waiting = [asyncio.ensure_future(k.render_py(**BLOCKED)) for _ in range(OUTER)]
    deadline = time.monotonic() + 30
    while len(entered) < OUTER and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    try:
        # Every status call is blocked at once: none waits for a thread another holds.
        assert len(entered) == OUTER, f"{len(entered)} of {OUTER} status calls ran at once"
        assert drawn(await asyncio.wait_for(k.render_py(**FREE), 60))
        still = sum(not w.done() for w in waiting)
    finally:
        release.set()
    assert still == OUTER, still
    assert all(out[-1] == 0 for out in await asyncio.gather(*waiting))
    print("finished beside", still)

asyncio.run(main())
"""


@pytest.mark.parametrize("peek", ["font", "byte range"])
def test_a_render_without_a_store_finishes_while_status_calls_block(peek):
    done = _run(_BESIDE_BLOCKED_STATUS, peek)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "finished beside" in done.stdout


# A status call that blocks is bounded by the request's time limit as a fetch is: the
# font falls back to the built-in face (the render is complete), the Zarr read is left
# out (the render is incomplete). The call goes on in its thread; given up, it holds
# neither the request nor the interpreter's exit, which waits up to 10 s for calls it
# still has to answer.
_STATUS_PAST_THE_LIMIT = """
import sys, threading, time
from zarr.codecs import BytesCodec, ShardingCodec

peek, blocks = sys.argv[1], sys.argv[2]
answered = []

def block():
    if blocks == "for ever":
        threading.Event().wait()
    time.sleep(2)
    answered.append(time.monotonic())

class Fonts(kz.ByteStore):
    async def get(self, key):
        raise AssertionError("fetched after a peek that ran out of time")
    def status(self, key):
        block()
        return kz.READY

class Image(kz.MappingStore):
    def range_status(self, key, offset, length):
        block()
        return kz.READY
    def suffix_status(self, key, n):
        return self.range_status(key, 0, n)

# A sharded image of which the layer reads a corner: its shard is read by byte ranges, each
# peeked at first when the request does not wait for its store.
stored = {}
zarr.create_array(zarr.storage.MemoryStore(store_dict=stored), name="img", shape=(1, 8, 8), dtype="u2", chunks=(1, 8, 8),
                  serializer=ShardingCodec(chunk_shape=(1, 4, 4), codecs=[BytesCodec()]), compressors=None)[:] = 7
kz.register_store("__fonts__", Fonts())
kz.register_store("s", Image({key: value.to_bytes() for key, value in stored.items()}))
LAYER = {
    "font": {"layer_type": "TextLayer", "layer_params": dict(layer_id="t", text_vec=["a"], position_x=column,
                                                             position_y=column, font_family="NotBuiltIn")},
    "zarr": {"layer_type": "OmeZarrBitmapLayer", "layer_params": dict(
        layer_id="img", array_path="img", array_shape=[1, 8, 8], array_dimension_order="cyx", slice_x=[0, 4],
        slice_y=[0, 4], channel_settings=[{"c_index": 0, "window": [0, 16], "color": [1, 1, 1]}])},
}[peek]
DOC = dict(format="Vector", timeout=300, wait_for_store_gets=False, cache_enabled=False, plot_type="LayeredPlot",
           stores={"s": {"store_type": "MemoryStore", "store_params": {"message": ""}}}, plot_params={"layers": [LAYER]})

async def main():
    out = await asyncio.wait_for(k.render_py(**DOC), 60)
    ended = time.monotonic()
    if blocks != "for ever":
        # The late answer arrives and is dropped while the process goes on.
        while not answered:
            await asyncio.sleep(0.05)
        assert answered[0] > ended, "the request waited for the status call"
    print("status", out[-1])

asyncio.run(main())
print("exiting at", time.monotonic(), flush=True)
"""

PEEKS_PAST_THE_LIMIT = [(peek, blocks) for peek in ("font", "zarr") for blocks in ("for ever", "for 2 s")]


@pytest.mark.parametrize("peek, blocks", PEEKS_PAST_THE_LIMIT, ids=[f"{p} peek blocking {b}" for p, b in PEEKS_PAST_THE_LIMIT])
def test_a_status_call_past_the_time_limit_holds_neither_the_request_nor_the_exit(peek, blocks):
    done = _run(_STATUS_PAST_THE_LIMIT, peek, blocks)
    exited = time.monotonic()
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert f"status {1 if peek == 'zarr' else 0}" in lines, done.stdout
    # Held, the exit would wait its whole bound of 10 s for the blocked call.
    exiting = float(next(line.split()[-1] for line in lines if line.startswith("exiting at")))
    assert exited - exiting < 5, exited - exiting
