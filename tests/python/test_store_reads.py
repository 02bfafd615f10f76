"""Store reads as the layers see them: a read that waits on what only it holds is not
collected, a read that fails names the layer, the store and the key, a KeyboardInterrupt or
SystemExit of the code behind a store call reaches the caller as itself, and an answer
longer than its read can use is refused before it is copied."""
from __future__ import annotations

import asyncio
import collections.abc
import gc
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import _testing_dir, col, layers
from kelvo_bound import zarr as kz

zarr = pytest.importorskip("zarr")

STORES = {"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}}
FREE = layers(("PointLayer", dict(position_x=col([0.5]), position_y=col([0.5]))), format="Vector")


def points_store():
    """x, y and codes of three points, in a zarr-python memory store."""
    inner = zarr.storage.MemoryStore()
    g = zarr.open_group(inner, mode="w")
    g.create_array("x", data=np.array([0.0, 0.5, 1.0], dtype="f4"))
    g.create_array("y", data=np.array([0.0, 0.5, 1.0], dtype="f4"))
    g.create_array("codes", data=np.array([0, 1, 2], dtype="i8"))
    return kz.ZarrPythonStore(inner)


def damaged_points(key, damage, compressors):
    """The points of points_store() as a dict of bytes, x stored with `compressors`, the
    value under `key` changed by `damage`."""
    stored = {}
    g = zarr.open_group(zarr.storage.MemoryStore(store_dict=stored), mode="w")
    g.create_array("x", data=np.array([0.0, 0.5, 1.0], dtype="f4"), compressors=compressors)
    g.create_array("y", data=np.array([0.0, 0.5, 1.0], dtype="f4"))
    g.create_array("codes", data=np.array([0, 1, 2], dtype="i8"))
    values = {k: v.to_bytes() for k, v in stored.items()}
    values[key] = damage(values[key])
    return values


def flip_middle(value):
    middle = len(value) // 2
    return value[:middle] + bytes([value[middle] ^ 0x5A]) + value[middle + 1:]


def image_store():
    """One channel of 4 x 4 pixels in one chunk, in a zarr-python memory store."""
    inner = zarr.storage.MemoryStore()
    zarr.open_group(inner, mode="w").create_array("img", data=np.arange(16, dtype="u2").reshape(1, 4, 4))
    return kz.ZarrPythonStore(inner)


IMAGE = ("OmeZarrBitmapLayer", dict(layer_id="img", array_path="img", array_shape=[1, 4, 4], array_dimension_order="cyx",
                                    channel_settings=[{"c_index": 0, "window": [0, 16], "color": [1, 1, 1]}]))


def zarr_points(**params):
    return "ZarrPointLayer", dict(dict(x_key="x", y_key="y", color_key="codes"), **params)


def text_in(family, layer_id="t"):
    return "TextLayer", dict(layer_id=layer_id, text_vec=["a"], position_x=col([1]), position_y=col([1]),
                             font_family=family)


@pytest.fixture
def served():
    """Registers stores by name for one test."""
    names = []

    def serve(name, store):
        kz.register_store(name, store)
        names.append(name)

    yield serve
    for name in names:
        kz.unregister_store(name)


async def until(holds):
    while not holds():
        await asyncio.sleep(0.005)


# ---- A read waiting on what only it holds ----------------------------------------------

# What a read may wait for that nothing but the read holds: an event, as a read waiting on
# a connection that was dropped does, or a future of its own.
AWAITED = [
    ("an event only the read holds", lambda loop: asyncio.Event().wait()),
    ("a future only the read holds", lambda loop: loop.create_future()),
]


class Unanswered(kz.ByteStore):
    def __init__(self, wait):
        self.wait, self.reads = wait, 0

    async def get(self, key):
        self.reads += 1
        await self.wait()

    def status(self, key):
        return kz.READY


@pytest.mark.parametrize("wait", [row[1] for row in AWAITED], ids=[row[0] for row in AWAITED])
@pytest.mark.parametrize("timeout", [500, None], ids=["timeout=500", "no timeout"])
async def test_a_read_waiting_on_what_only_it_holds_is_not_collected(k, served, wait, timeout):
    # asyncio holds tasks only weakly: collected while it waits, the read failed the request
    # ("Task was destroyed but it is pending!") although nothing had failed.
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context.get("message")))
    store = Unanswered(lambda: wait(loop))
    served("s", store)
    request = asyncio.ensure_future(k.render_py(**layers(zarr_points(layer_id="p"), stores=STORES, format="Vector",
                                                         cache_enabled=False, timeout=timeout)))
    await asyncio.wait_for(until(lambda: store.reads), 30)
    # Other renders, and the collector, while the read waits.
    for _ in range(4):
        assert (await k.render_py(**FREE))[-1] == 0
        gc.collect()
    if timeout is None:
        assert not request.done()
        request.cancel()
        with pytest.raises(asyncio.CancelledError):
            await request
    else:
        out = await asyncio.wait_for(request, 30)
        assert out[-1] == 1  # out of time: drawn without the layer, to be rendered again
    assert reported == []


# ---- Failures name the layer, the store and the key ------------------------------------


class Failing(kz.ByteStore):
    """Serves `inner`, but a read (or the status) of `key` raises `error`."""

    def __init__(self, inner, key, error, status_fails=False):
        self.inner, self.key, self.error, self.status_fails = inner, key, error, status_fails

    async def get(self, key):
        if key == self.key and not self.status_fails:
            raise self.error
        return await self.inner.get(key) if self.inner else b""

    def status(self, key):
        if key == self.key and self.status_fails:
            raise self.error
        return kz.READY


class FailingMapping(collections.abc.Mapping):
    """A mapping that does I/O: read in a thread, where reading "x/c/0" fails."""

    def __init__(self, inner):
        self.inner = inner

    def __getitem__(self, key):
        if key == "x/c/0":
            raise OSError(5, "Input/output error")
        value = asyncio.run(self.inner.get(key))
        if value is None:
            raise KeyError(key)
        return value

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


FONT_KEY = "Inter/Normal/Normal.ttf"

# Each row: the stores, the layers, and the parts the message holds, in this order.
FAILED_READS = [
    ("a ByteStore's get raises, a layer with an id",
     lambda: {"s": Failing(points_store(), "x/c/0", ValueError("connection reset"))},
     [text_in("Helvetica"), zarr_points(layer_id="cells")],
     ['layer "cells" (ZarrPointLayer, plot_params.layers[1])', 'store "s" key "x/c/0"', "ValueError: connection reset"]),
    ("a layer without an id",
     lambda: {"s": Failing(points_store(), "y/c/0", ValueError("connection reset"))},
     [zarr_points()],
     ["layer plot_params.layers[0] (ZarrPointLayer)", 'store "s" key "y/c/0"', "ValueError: connection reset"]),
    ("a mapping store's read raises OSError",
     lambda: {"s": FailingMapping(points_store())},
     [zarr_points(layer_id="cells")],
     ['layer "cells" (ZarrPointLayer, plot_params.layers[0])', 'store "s" key "x/c/0"',
      "OSError: [Errno 5] Input/output error"]),
    ("an OME-Zarr image's chunk",
     lambda: {"s": Failing(image_store(), "img/c/0/0/0", ConnectionResetError("peer went away"))},
     [IMAGE],
     ['layer "img" (OmeZarrBitmapLayer, plot_params.layers[0])', 'store "s" key "img/c/0/0/0"',
      "ConnectionResetError: peer went away"]),
    ("the font store's fetch raises",
     lambda: {"__fonts__": Failing(None, FONT_KEY, ValueError("no such font file"))},
     [text_in("Inter", "title")],
     ['layer "title" (TextLayer, plot_params.layers[0])', f'store "__fonts__" key "{FONT_KEY}"',
      "ValueError: no such font file"]),
    ("a chunk cut short",
     lambda: {"s": damaged_points("x/c/0", lambda v: v[:-3], None)},
     [zarr_points(layer_id="cells")],
     ['layer "cells" (ZarrPointLayer, plot_params.layers[0])', 'store "s"', '"x/c/0"', "9 bytes"]),
    ("a corrupt zstd frame",
     lambda: {"s": damaged_points("x/c/0", lambda v: b"\0" + v[1:], zarr.codecs.ZstdCodec())},
     [zarr_points(layer_id="cells")],
     ['layer "cells" (ZarrPointLayer, plot_params.layers[0])', 'store "s"', '"x/c/0"', "zstd"]),
    ("a bad crc32c",
     lambda: {"s": damaged_points("x/c/0", flip_middle, zarr.codecs.Crc32cCodec())},
     [zarr_points(layer_id="cells")],
     ['layer "cells" (ZarrPointLayer, plot_params.layers[0])', 'store "s"', '"x/c/0"', "crc32c: checksum mismatch"]),
    ("a zarr.json that is no JSON",
     lambda: {"s": damaged_points("x/zarr.json", lambda v: v[:9], None)},
     [zarr_points(layer_id="cells")],
     ['layer "cells" (ZarrPointLayer, plot_params.layers[0])', 'store "s"', '"x/zarr.json"', "invalid JSON"]),
    ("the font store's status raises",
     lambda: {"__fonts__": Failing(None, FONT_KEY, LookupError("no index"), status_fails=True)},
     [text_in("Helvetica"), text_in("Inter", "title")],
     ['layer "title" (TextLayer, plot_params.layers[1])', f'store "__fonts__" key "{FONT_KEY}"',
      "Python store call failed: LookupError: no index"]),
]


@pytest.mark.parametrize("stores, entries, parts", [row[1:] for row in FAILED_READS], ids=[row[0] for row in FAILED_READS])
async def test_a_failed_read_names_the_layer_the_store_and_the_key(k, served, stores, entries, parts):
    for name, store in stores().items():
        served(name, store)
    with pytest.raises(k.TaskPanicError) as e:
        await k.render_py(**layers(*entries, stores=STORES, format="Vector", cache_enabled=False))
    message = str(e.value)
    at = [message.find(part) for part in parts]
    assert all(i >= 0 for i in at) and at == sorted(at), message


# ---- KeyboardInterrupt and SystemExit pass as themselves -------------------------------

_PASSED = """
import asyncio, sys
import kelvo_testing._internal as k
from kelvo_bound import zarr as kz

where, raised = sys.argv[1], {"KeyboardInterrupt": KeyboardInterrupt("stop"), "SystemExit": SystemExit(4)}[sys.argv[2]]

class Raising(kz.ByteStore):
    async def get(self, key):
        if where == "get":
            raise raised
        return b"\\x01"
    def status(self, key):
        if where != "get":
            raise raised
        return kz.READY

kz.register_store("__fonts__", Raising())
kz.register_store("s", Raising())
column = {"dtype": "Float32", "values": [1]}
fetch = lambda **read: dict(plot_type="LayeredPlot", format="Vector", wait_for_store_gets=False,
    stores={"s": {"store_type": "MemoryStore", "store_params": {"message": ""}}},
    plot_params={"layers": [{"layer_type": "TestFetchLayer", "layer_params": dict(store_name="s", key="k", **read)}]})
doc = {
    "get": fetch(read="get"),
    "range status": fetch(read="offset", length=1),
    "font status": dict(plot_type="LayeredPlot", format="Vector", plot_params={"layers": [{"layer_type": "TextLayer",
        "layer_params": dict(layer_id="t", text_vec=["a"], position_x=column, position_y=column, font_family="Inter")}]}),
}[where]

async def main():
    await k.render_py(**doc)
    print("the render answered")

try:
    asyncio.run(main())
except KeyboardInterrupt as e:
    print("KeyboardInterrupt:", e)
"""

PASSED = [(where, raised) for where in ("get", "range status", "font status") for raised in ("KeyboardInterrupt", "SystemExit")]


@pytest.mark.parametrize("where, raised", PASSED, ids=[f"{raised} from {where}" for where, raised in PASSED])
def test_keyboard_interrupt_and_system_exit_reach_the_caller_as_themselves(where, raised):
    path = os.pathsep.join(p for p in [_testing_dir(), os.environ.get("PYTHONPATH", "")] if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_PASSED), where, raised], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=path))
    if raised == "KeyboardInterrupt":
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.strip() == "KeyboardInterrupt: stop", (done.stdout, done.stderr[-2000:])
    else:
        assert done.returncode == 4, (done.returncode, done.stdout, done.stderr[-2000:])
        assert done.stdout == "", done.stdout
    if where != "get":  # a status call's exception is the request's answer, not a failure of it
        assert "panicked" not in done.stderr, done.stderr[-2000:]


# ---- Answers longer than the read can use -----------------------------------------------

# An array of four float32s in one chunk without compression: its chunk is 16 bytes; or,
# for a shard, an array of 64 in one shard.
_OVERSIZED = """
import asyncio, json, mmap, sys
import numpy as np
import kelvo_testing._internal as k
from kelvo_bound import zarr as kz

answer, read = sys.argv[1], sys.argv[2]
huge = 1 << 30
got = []

class Claiming:
    # A sequence that claims a length it never shows: converting it would ask for items.
    def __len__(self):
        return huge
    def __getitem__(self, i):
        got.append(i)
        raise IndexError(i)

def oversized():
    # Untouched pages of zeros: the answer costs no memory until something copies it.
    return {"numpy": lambda: np.zeros(huge, dtype=np.uint8), "memoryview": lambda: memoryview(mmap.mmap(-1, huge)),
            "sequence": Claiming}[answer]()

little = {"name": "bytes", "configuration": {"endian": "little"}}
# A shard of 64 float32s in four inner chunks of 16, its index (4 entries of 16 bytes)
# checksummed at its end: 4 x 64 + 4 x 16 + 4 = 324 bytes at most.
sharding = {"name": "sharding_indexed", "configuration": {
    "chunk_shape": [16], "codecs": [little], "index_codecs": [little, {"name": "crc32c"}], "index_location": "end"}}
n = 64 if read == "shard" else 4
meta = json.dumps({"zarr_format": 3, "node_type": "array", "shape": [n], "data_type": "float32",
                   "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [n]}},
                   "chunk_key_encoding": {"name": "default"}, "fill_value": 0.0,
                   "codecs": [sharding if read == "shard" else little]}).encode()

class Store(kz.ByteStore):
    async def get(self, key):
        return oversized() if key == "a/c/0" else None
    async def get_range(self, key, offset, length):
        if key == "a/zarr.json":
            return oversized() if read == "metadata" else meta[offset:offset + length]
        return oversized()
    def status(self, key):
        return kz.READY

kz.register_store("s", Store())
stores = {"s": {"store_type": "MemoryStore", "store_params": {"message": ""}}}
doc = dict(plot_type="LayeredPlot", format="Vector", cache_enabled=False, compute_backend="Cpu", stores=stores,
           plot_params={"layers": [
               {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "data_key": "a", "num_bins": 4}}
               if read != "range" else
               {"layer_type": "TestFetchLayer", "layer_params": {"store_name": "s", "key": "a/c/0", "read": "offset",
                                                                 "length": 16}}]})

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

async def main():
    before = peak()
    try:
        out = await k.pick_py(0, 0, **doc) if read == "range" else await k.render_py(**doc)
        error = out["layer_results"][0]["info"]["results"] if read == "range" else None
    except Exception as e:
        error = str(e)
    print(json.dumps({"error": error, "added": peak() - before, "items_read": len(got)}))

asyncio.run(main())
"""

# Each row: the answer, the read it answers, and what the refusal says.
OVERSIZED = [
    ("numpy", "chunk", 'store "s" answered 1073741824 bytes for "a/c/0", more than the 16 bytes its read can use'),
    ("memoryview", "chunk", 'store "s" answered 1073741824 bytes for "a/c/0", more than the 16 bytes its read can use'),
    ("sequence", "chunk", 'store "s" answered 1073741824 bytes for "a/c/0", more than the 16 bytes its read can use'),
    ("numpy", "metadata", 'store "s" answered 1073741824 bytes for "a/zarr.json", more than the 67108865 bytes its read can use'),
    ("numpy", "range", 'error:store "s" answered 1073741824 bytes for 16 bytes from offset 0 of "a/c/0": more than asked'),
    ("numpy", "shard", 'store "s" answered 1073741824 bytes for "a/c/0", more than the 324 bytes its read can use'),
    ("sequence", "shard", 'store "s" answered 1073741824 bytes for "a/c/0", more than the 324 bytes its read can use'),
]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.parametrize("answer, read, message", OVERSIZED, ids=[f"{a} for a {r}" for a, r, _ in OVERSIZED])
def test_an_answer_longer_than_the_read_can_use_is_refused_before_it_is_copied(answer, read, message):
    path = os.pathsep.join(p for p in [_testing_dir(), os.environ.get("PYTHONPATH", "")] if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_OVERSIZED), answer, read], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=path))
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.splitlines()[-1])
    assert message in (result["error"] or ""), result
    # A copy of the answer would add a gigabyte.
    assert result["added"] < 256 << 20, result
    assert result["items_read"] == 0, result
