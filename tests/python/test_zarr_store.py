"""The Python side of the store protocol: what kelvo_bound.zarr serves for a store name."""

from __future__ import annotations

import asyncio
import contextvars
import itertools
import json
import os
import subprocess
import sys
import threading
import time
from collections.abc import Mapping

import pytest

from kelvo_bound import _files
from kelvo_bound import zarr as kz
from kelvo_bound._files import FileBytes

try:
    import zarr
except ImportError:  # the zarr-python rows are skipped without it
    zarr = None

VALUES = {"g/zarr.json": b"0123456789", "g/c/0/0": b"xyz", "empty": b""}

_names = itertools.count()


def fetch(awaitable):
    # The native side schedules what the fetch functions return with ensure_future.
    return asyncio.ensure_future(awaitable)


class ReadOnlyMapping(Mapping):
    """A mapping that is not a dict, read by MappingStore in a worker thread."""

    def __init__(self, values):
        self._values = dict(values)

    def __getitem__(self, key):
        return self._values[key]

    def __iter__(self):
        return iter(self._values)

    def __len__(self):
        return len(self._values)


def make_directory(root):
    for key, value in VALUES.items():
        path = root.joinpath(*key.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(value)
    return root


def make_zarr_memory(_root):
    store = zarr.storage.MemoryStore()
    for key, value in VALUES.items():
        zarr.core.sync.sync(store.set(key, zarr.core.buffer.cpu.Buffer.from_bytes(value)))
    return store


def make_zarr_local(root):
    return zarr.storage.LocalStore(make_directory(root))


needs_zarr = pytest.mark.skipif(zarr is None, reason="zarr is not installed")
STORE_KINDS = [
    pytest.param(make_directory, id="directory path"),
    pytest.param(lambda root: kz.DirectoryStore(make_directory(root)), id="DirectoryStore"),
    pytest.param(lambda root: dict(VALUES), id="dict"),
    pytest.param(lambda root: ReadOnlyMapping(VALUES), id="other mapping"),
    pytest.param(make_zarr_memory, id="zarr MemoryStore", marks=needs_zarr),
    pytest.param(make_zarr_local, id="zarr LocalStore", marks=needs_zarr),
]


@pytest.fixture
def register():
    registered = []

    def _register(store):
        name = f"test-store-{next(_names)}"
        kz.register_store(name, store)
        registered.append(name)
        return name

    yield _register
    for name in registered:
        kz.unregister_store(name)


@pytest.fixture(params=STORE_KINDS)
def served(request, register, tmp_path):
    return register(request.param(tmp_path))


READS = [
    ("whole value", kz.zarr_get, ("g/zarr.json",), b"0123456789"),
    ("empty value", kz.zarr_get, ("empty",), b""),
    ("missing key answers empty", kz.zarr_get, ("g/nope",), b""),
    ("range inside", kz.zarr_get_range_from_offset, ("g/zarr.json", 2, 3), b"234"),
    ("range past the end is cut", kz.zarr_get_range_from_offset, ("g/zarr.json", 8, 10), b"89"),
    ("range beyond the end is empty", kz.zarr_get_range_from_offset, ("g/zarr.json", 20, 4), b""),
    ("zero-length range", kz.zarr_get_range_from_offset, ("g/zarr.json", 3, 0), b""),
    ("range of a missing key", kz.zarr_get_range_from_offset, ("g/nope", 0, 4), b""),
    ("suffix", kz.zarr_get_range_from_end, ("g/zarr.json", 3), b"789"),
    ("suffix longer than the value", kz.zarr_get_range_from_end, ("g/c/0/0", 10), b"xyz"),
    ("zero-length suffix", kz.zarr_get_range_from_end, ("g/zarr.json", 0), b""),
    ("suffix of a missing key", kz.zarr_get_range_from_end, ("g/nope", 3), b""),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("label,function,args,expected", READS, ids=[r[0] for r in READS])
async def test_reads(served, label, function, args, expected):
    got = await fetch(function(served, *args))
    # A directory store answers a file's contents as FileBytes, a subclass of bytes whose
    # memory is reused; a missing key answers empty bytes whatever the store.
    directory = isinstance(kz.registered_store(served), kz.DirectoryStore)
    assert type(got) is bytes or (directory and type(got) is FileBytes)
    assert got == expected


STATUSES = [
    ("present", kz.zarr_get_status, ("g/zarr.json",), kz.READY),
    ("missing", kz.zarr_get_status, ("g/nope",), kz.MISSING),
    ("a directory is no value", kz.zarr_get_status, ("g",), kz.MISSING),
    ("range of present", kz.zarr_get_range_from_offset_status, ("g/c/0/0", 1, 1), kz.READY),
    ("range of missing", kz.zarr_get_range_from_offset_status, ("g/nope", 1, 1), kz.MISSING),
    ("suffix of present", kz.zarr_get_range_from_end_status, ("g/c/0/0", 2), kz.READY),
    ("suffix of missing", kz.zarr_get_range_from_end_status, ("g/nope", 2), kz.MISSING),
]


@pytest.mark.parametrize("label,function,args,expected", STATUSES, ids=[r[0] for r in STATUSES])
def test_status_peeks(served, label, function, args, expected):
    got = function(served, *args)
    assert type(got) is int
    assert got == expected


BAD_KEYS = ["../secret", "g/../../secret", "/etc/passwd", "g\\zarr.json", "g\0", "g//zarr.json", "./g/zarr.json", ""]


def test_keys_that_are_not_store_keys_are_refused(served):
    # Refused for every kind of store: a zarr LocalStore would otherwise join "../" keys
    # onto its root.
    calls = {
        "zarr_get": lambda key: kz.zarr_get(served, key),
        "zarr_get_status": lambda key: kz.zarr_get_status(served, key),
        "range": lambda key: kz.zarr_get_range_from_offset(served, key, 0, 1),
        "range status": lambda key: kz.zarr_get_range_from_offset_status(served, key, 0, 1),
        "suffix": lambda key: kz.zarr_get_range_from_end(served, key, 1),
        "suffix status": lambda key: kz.zarr_get_range_from_end_status(served, key, 1),
    }
    for key in BAD_KEYS:
        for label, call in calls.items():
            with pytest.raises(kz.InvalidKeyError):
                call(key)
                pytest.fail(f"{label} accepted {key!r}")


@pytest.mark.asyncio
async def test_symlinks_may_not_leave_the_directory(register, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_bytes(b"secret")
    root = make_directory(tmp_path / "store")
    (root / "g" / "escape").symlink_to(outside / "secret")
    (root / "g" / "escape_dir").symlink_to(outside, target_is_directory=True)
    (root / "g" / "inside").symlink_to(root / "g" / "c" / "0" / "0")
    name = register(str(root))

    for key in ["g/escape", "g/escape_dir/secret"]:
        with pytest.raises(kz.InvalidKeyError, match="outside the store directory"):
            await fetch(kz.zarr_get(name, key))
        with pytest.raises(kz.InvalidKeyError):
            await fetch(kz.zarr_get_range_from_end(name, key, 2))
        with pytest.raises(kz.InvalidKeyError):
            kz.zarr_get_status(name, key)
    # A link that stays inside the directory is an ordinary key.
    assert await fetch(kz.zarr_get(name, "g/inside")) == b"xyz"
    assert kz.zarr_get_status(name, "g/inside") == kz.READY


@pytest.mark.asyncio
async def test_ranges_beyond_4_gib_of_a_sparse_file(register, tmp_path):
    offset = 2**32 + 10
    path = tmp_path / "big"
    with open(path, "wb") as f:
        f.truncate(offset + 100)
        f.seek(offset)
        f.write(b"tail")
    name = register(tmp_path)

    assert await fetch(kz.zarr_get_range_from_offset(name, "big", offset, 4)) == b"tail"
    # The same offset taken modulo 2**32 would read zeros from the start of the file.
    assert await fetch(kz.zarr_get_range_from_offset(name, "big", offset - 2**32, 4)) == b"\0" * 4
    assert (await fetch(kz.zarr_get_range_from_end(name, "big", 100)))[:4] == b"tail"
    # A huge length is cut to what the file holds instead of being allocated up front.
    assert await fetch(kz.zarr_get_range_from_offset(name, "big", offset + 96, 2**62)) == b"\0" * 4


class RecordingStore(kz.ByteStore):
    """A user store that records the arguments it receives and can answer PENDING."""

    def __init__(self, status=kz.READY):
        self.calls = []
        self._status = status

    async def get(self, key):
        self.calls.append(("get", key))
        return b"v"

    async def get_range(self, key, offset, length):
        self.calls.append(("range", key, offset, length))
        return b"r"

    async def get_suffix(self, key, n):
        self.calls.append(("suffix", key, n))
        return b"s"

    def status(self, key):
        self.calls.append(("status", key))
        return self._status


@pytest.mark.asyncio
async def test_user_store_receives_64_bit_arguments_unchanged(register):
    store = RecordingStore()
    name = register(store)
    big_offset, big_length, big_suffix = 5 * 2**32 + 7, 2**33 + 1, 2**40
    assert await fetch(kz.zarr_get_range_from_offset(name, "k", big_offset, big_length)) == b"r"
    assert await fetch(kz.zarr_get_range_from_end(name, "k", big_suffix)) == b"s"
    assert kz.zarr_get_range_from_offset_status(name, "k", big_offset, big_length) == kz.READY
    assert store.calls == [("range", "k", big_offset, big_length), ("suffix", "k", big_suffix), ("status", "k")]


def test_user_store_may_answer_not_ready(register):
    name = register(RecordingStore(status=kz.PENDING))
    assert kz.zarr_get_status(name, "k") == 0
    assert kz.zarr_get_range_from_offset_status(name, "k", 0, 1) == 0
    assert kz.zarr_get_range_from_end_status(name, "k", 1) == 0


@pytest.mark.asyncio
async def test_a_slow_mapping_does_not_block_the_event_loop(register):
    release = threading.Event()

    class SlowMapping(ReadOnlyMapping):
        def __getitem__(self, key):
            # Waits for a coroutine of the same loop: a read on the loop thread deadlocks.
            assert release.wait(timeout=5), "the event loop was blocked by the read"
            return super().__getitem__(key)

    name = register(SlowMapping(VALUES))
    read = fetch(kz.zarr_get(name, "g/c/0/0"))
    await asyncio.sleep(0.01)
    release.set()
    assert await asyncio.wait_for(read, timeout=5) == b"xyz"


@pytest.mark.asyncio
async def test_reads_of_a_mapping_run_in_the_callers_context_and_raise_its_errors(register):
    seen = contextvars.ContextVar("seen")

    class Probing(ReadOnlyMapping):
        def __getitem__(self, key):
            if key == "broken":
                raise OSError("the disk is gone")
            return seen.get().encode()

    name = register(Probing({}))
    seen.set("the caller's value")
    assert await fetch(kz.zarr_get(name, "k")) == b"the caller's value"
    with pytest.raises(OSError, match="the disk is gone"):
        await fetch(kz.zarr_get(name, "broken"))


def run_script(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)


# A mapping store "s" that is not a dict, which the scripts below read; each defines
# `read(key)`, which answers the values.
SERVED_MAPPING = """
from collections.abc import Mapping
from kelvo_bound import zarr as kz
class Served(Mapping):
    def __getitem__(self, key):
        return read(key)
    def __iter__(self):
        return iter(())
    def __len__(self):
        return 0
kz.register_store("s", Served())
"""

# A read that never returns, still running when the script ends.
BLOCKED_READ_AT_EXIT = SERVED_MAPPING + """
import asyncio, atexit, os, signal, sys, threading
entered = threading.Event()
def read(key):
    entered.set()
    threading.Event().wait()
async def main():
    fetch = asyncio.ensure_future(kz.zarr_get("s", "k"))
    await asyncio.to_thread(entered.wait)
asyncio.run(main())
print("main ended", flush=True)
"""


@pytest.mark.parametrize("how, extra, expected", [
    ("the wait ends at its bound", "", "main ended"),
    # Registered after the store module's exit step, so it runs first and interrupts that
    # step's wait a little later: once.
    ("one Ctrl-C ends the wait", """
signal.signal(signal.SIGINT, signal.default_int_handler)
atexit.register(lambda: threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start())
""", "KeyboardInterrupt"),
])
def test_a_read_that_never_returns_does_not_hold_the_exit(how, extra, expected):
    done = run_script(BLOCKED_READ_AT_EXIT + extra + "sys.exit(3)\n")
    assert done.returncode == 3, (how, done.stderr[-2000:])
    assert expected in done.stdout + done.stderr, (how, done.stdout, done.stderr[-2000:])


# At exit both the store module's read threads and the native library have a call that
# never returns: a mapping read, and a font-store status call of a text layer.
BLOCKED_READ_AND_CALL_AT_EXIT = SERVED_MAPPING + """
import asyncio, atexit, os, signal, sys, threading, time
import kelvo_bound._internal as k
read_entered, status_entered = threading.Event(), threading.Event()
def read(key):
    read_entered.set()
    threading.Event().wait()
def status(store, key):
    status_entered.set()
    threading.Event().wait()
kz.zarr_get_status = status
text = {"layer_type": "TextLayer", "layer_params": {"layer_id": "t", "text_vec": ["a"],
    "position_x": {"dtype": "Float32", "values": [1]}, "position_y": {"dtype": "Float32", "values": [1]},
    "font_family": "NoSuchFamily"}}
histogram = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "orientation": "Vertical",
    "store_name": "s", "data_key": "v", "num_bins": 2}}
async def main():
    for layer in (text, histogram):
        k.render_py(plot_type="LayeredPlot", format="Vector", plot_params={"layers": [layer]})
    await asyncio.to_thread(read_entered.wait)
    await asyncio.to_thread(status_entered.wait)
asyncio.run(main())
"""


def test_one_bound_and_one_ctrl_c_cover_the_whole_exit():
    # The store module's wait and the native library's drain ran one after the other (20 s),
    # and one Ctrl-C ended only the first. The script's exit status is kept either way.
    ctrl_c = """
signal.signal(signal.SIGINT, signal.default_int_handler)
atexit.register(lambda: threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start())
"""
    cases = {"bound": "", "Ctrl-C": ctrl_c}
    procs = {}
    for name, extra in cases.items():
        code = BLOCKED_READ_AND_CALL_AT_EXIT + extra + "print('main ended', flush=True)\nsys.exit(3)\n"
        procs[name] = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
    elapsed, errors = {}, {}

    def watch(name, proc):
        line = proc.stdout.readline()
        began = time.monotonic()
        _, errors[name] = proc.communicate(timeout=40)
        elapsed[name] = time.monotonic() - began if line.strip() == "main ended" else None

    watchers = [threading.Thread(target=watch, args=item) for item in procs.items()]
    for watcher in watchers:
        watcher.start()
    for watcher in watchers:
        watcher.join()
    for name, proc in procs.items():
        assert elapsed[name] is not None, (name, errors[name][-2000:])
        assert proc.returncode == 3, (name, proc.returncode, errors[name][-2000:])
    assert 9 < elapsed["bound"] < 14, elapsed
    assert elapsed["Ctrl-C"] < 4, elapsed
    assert "KeyboardInterrupt" in errors["Ctrl-C"], errors["Ctrl-C"][-2000:]


FORKED_READS = SERVED_MAPPING + """
import asyncio, os
def read(key):
    return b"v"
async def fetch():
    return await asyncio.wait_for(kz.zarr_get("s", "k"), 20)
assert asyncio.run(fetch()) == b"v"  # leaves an idle read thread behind, in this process only
pid = os.fork()
if pid == 0:
    os._exit(0 if asyncio.run(fetch()) == b"v" else 1)
print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def test_a_forked_child_reads_mapping_stores_in_threads_of_its_own():
    done = run_script(FORKED_READS)
    assert done.stdout.strip() == "child 0", done.stderr[-2000:]


@pytest.mark.asyncio
async def test_unregistered_names(register):
    # An optional store such as "__fonts__" need not be registered: its peeks say missing.
    assert kz.zarr_get_status("test-never-registered", "k") == kz.MISSING
    assert kz.zarr_get_range_from_end_status("test-never-registered", "k", 1) == kz.MISSING
    with pytest.raises(kz.StoreNotRegisteredError, match="'test-never-registered'"):
        kz.zarr_get("test-never-registered", "k")
    with pytest.raises(kz.StoreNotRegisteredError):
        kz.unregister_store("test-never-registered")

    name = register({"k": b"1"})
    kz.register_store(name, {"k": b"2"})  # a second registration replaces the first
    assert await fetch(kz.zarr_get(name, "k")) == b"2"
    assert name in kz.registered_store_names()


ARGUMENT_ERRORS = [
    ("negative offset", lambda n: kz.zarr_get_range_from_offset(n, "k", -1, 1), ValueError, "offset must not be negative"),
    ("negative length", lambda n: kz.zarr_get_range_from_offset_status(n, "k", 0, -1), ValueError, "length must not"),
    ("negative suffix", lambda n: kz.zarr_get_range_from_end(n, "k", -3), ValueError, "suffix length must not"),
    ("float offset", lambda n: kz.zarr_get_range_from_offset(n, "k", 1.5, 1), TypeError, "integer"),
    ("bool suffix", lambda n: kz.zarr_get_range_from_end_status(n, "k", True), TypeError, "not bool"),
    ("key not a str", lambda n: kz.zarr_get(n, b"k"), kz.InvalidKeyError, "must be a str"),
]


@pytest.mark.parametrize("label,call,error,match", ARGUMENT_ERRORS, ids=[r[0] for r in ARGUMENT_ERRORS])
def test_argument_errors(register, label, call, error, match):
    name = register({"k": b"1"})
    with pytest.raises(error, match=match):
        call(name)


def a_file(tmp):
    (tmp / "f").write_bytes(b"")
    return tmp / "f"


REGISTRATION_ERRORS = [
    ("not a store", lambda tmp: 42, TypeError, "cannot serve a int"),
    ("no such directory", lambda tmp: tmp / "missing", NotADirectoryError, "does not exist"),
    ("a file, not a directory", a_file, NotADirectoryError, "not a"),
]


@pytest.mark.parametrize("label,make,error,match", REGISTRATION_ERRORS, ids=[r[0] for r in REGISTRATION_ERRORS])
def test_registration_errors(tmp_path, label, make, error, match):
    store = make(tmp_path)
    with pytest.raises(error, match=match):
        kz.register_store("test-bad", store)
    assert "test-bad" not in kz.registered_store_names()


@pytest.mark.asyncio
async def test_mapping_values_must_be_bytes_like(register):
    name = register({"text": "not bytes", "array": bytearray(b"ab"), "view": memoryview(b"cd")})
    assert await fetch(kz.zarr_get(name, "array")) == b"ab"
    assert await fetch(kz.zarr_get_range_from_end(name, "view", 1)) == b"d"
    with pytest.raises(TypeError, match="not str"):
        await fetch(kz.zarr_get(name, "text"))


@needs_zarr
@pytest.mark.asyncio
async def test_serves_an_array_written_by_zarr(register, tmp_path):
    import numpy as np

    data = np.arange(12, dtype="<f4").reshape(3, 4)
    array = zarr.create_array(store=str(tmp_path / "cells.zarr"), name="x", shape=data.shape, chunks=(2, 4),
                              dtype="float32", compressors=None)
    array[:] = data
    name = register(tmp_path / "cells.zarr")

    metadata = json.loads(await fetch(kz.zarr_get(name, "x/zarr.json")))
    assert metadata["shape"] == [3, 4]
    # Uncompressed little-endian chunk: row 1 of chunk (0, 0) holds 4..7.
    chunk = await fetch(kz.zarr_get_range_from_offset(name, "x/c/0/0", 16, 16))
    assert np.frombuffer(chunk, "<f4").tolist() == [4.0, 5.0, 6.0, 7.0]
    assert kz.zarr_get_status(name, "x/c/1/0") == kz.READY
    assert kz.zarr_get_status(name, "x/c/2/0") == kz.MISSING


@pytest.mark.asyncio
async def test_links_that_stay_inside_are_followed_by_both_openers(register, tmp_path, monkeypatch):
    # Relative links, links through "..", and absolute links into the directory are
    # ordinary keys whether the kernel confines the open or the store walks the path.
    root = make_directory(tmp_path / "store")
    (root / "g" / "rel").symlink_to("c/0")
    (root / "g" / "up").symlink_to("..")
    (root / "g" / "rel_out").symlink_to("../../")
    name = register(str(root))
    for openat2 in (True, False):
        monkeypatch.setattr(kz, "_openat2_works", openat2 and kz._openat2_works)
        assert await fetch(kz.zarr_get(name, "g/rel/0")) == b"xyz"
        assert await fetch(kz.zarr_get(name, "g/up/g/c/0/0")) == b"xyz"
        assert kz.zarr_get_status(name, "g/up") == kz.MISSING  # a directory
        with pytest.raises(kz.InvalidKeyError, match="outside the store directory"):
            await fetch(kz.zarr_get(name, "g/rel_out/outside"))


def test_a_directory_swapped_for_a_link_never_leads_outside(register, tmp_path):
    # One thread keeps replacing a directory of the store with a link to a directory
    # outside it; reads racing with it see the inside file, nothing, or a refusal.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "f").write_bytes(b"outside")
    root = tmp_path / "store"
    (root / "d").mkdir(parents=True)
    (root / "d" / "f").write_bytes(b"inside")
    store = kz.DirectoryStore(root)
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            os.rename(root / "d", root / "real")
            os.symlink(outside, root / "d")
            os.unlink(root / "d")
            os.rename(root / "real", root / "d")

    swapper = threading.Thread(target=swap)
    swapper.start()
    seen = set()
    try:
        # The directory is in place only between the swapper's last step and its first:
        # reads go on past 3000 until one has met it there.
        for i in itertools.count():
            if (i >= 3000 and b"inside" in seen) or i >= 300_000:
                break
            try:
                seen.add(store._read("d/f", 0, None, None))
            except kz.InvalidKeyError:
                seen.add("refused")
    finally:
        stop.set()
        swapper.join()
    assert b"outside" not in seen
    assert b"inside" in seen


FIFO_READ = """
import asyncio, os, sys
from kelvo_bound import zarr as kz
root = sys.argv[1]
os.mkfifo(os.path.join(root, "fifo"))
kz.register_store("s", root)
async def awaited(fetch):  # a fetch is an awaitable, not always a coroutine
    return await fetch
for call in (lambda: asyncio.run(awaited(kz.zarr_get("s", "fifo"))), lambda: kz.zarr_get_status("s", "fifo"),
             lambda: asyncio.run(awaited(kz.zarr_get_range_from_offset("s", "fifo", 0, 4)))):
    try:
        call()
    except kz.InvalidKeyError as e:
        print(e)
"""


def test_a_fifo_in_a_directory_store_is_refused_without_blocking(tmp_path):
    done = run_script(FIFO_READ, str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["store key 'fifo' is not a regular file"] * 3


@needs_zarr
@pytest.mark.asyncio
async def test_serves_a_zip_store_registered_as_constructed(register, tmp_path):
    import numpy as np

    path = tmp_path / "cells.zip"
    with zarr.storage.ZipStore(path, mode="w") as writing:
        zarr.create_array(store=writing, name="x", shape=(4,), chunks=(4,), dtype="int16", compressors=None)[:] = \
            np.arange(4, dtype="<i2")
    name = register(zarr.storage.ZipStore(path, mode="r"))

    assert json.loads(await fetch(kz.zarr_get(name, "x/zarr.json")))["shape"] == [4]
    assert np.frombuffer(await fetch(kz.zarr_get(name, "x/c/0")), "<i2").tolist() == [0, 1, 2, 3]
    assert kz.zarr_get_status(name, "x/c/0") == kz.READY


# Above the size from which read buffers are kept for reuse.
CONTENT = bytes(range(251)) * 1000


def _read_file(path, offset=0, length=None, suffix=None):
    fd = os.open(path, os.O_RDONLY)
    try:
        return _files.read(fd, offset, length, suffix)
    finally:
        os.close(fd)


FILE_READS = [
    ("whole file", 0, None, None, slice(None)),
    ("range inside", 5, 10, None, slice(5, 15)),
    ("range cut at the end", len(CONTENT) - 3, 10, None, slice(-3, None)),
    ("offset past the end", len(CONTENT) + 1, 4, None, slice(0, 0)),
    ("suffix", 0, None, 7, slice(-7, None)),
    ("suffix longer than the file", 0, None, len(CONTENT) + 5, slice(None)),
    ("zero-length suffix", 0, None, 0, slice(0, 0)),
    ("offset beyond 2**64", 2**70, None, None, slice(0, 0)),
    ("length beyond 2**64", 0, 2**70, None, slice(None)),
]


@pytest.mark.parametrize("label,offset,length,suffix,expected", FILE_READS, ids=[r[0] for r in FILE_READS])
def test_file_reads(tmp_path, label, offset, length, suffix, expected):
    path = tmp_path / "f"
    path.write_bytes(CONTENT)
    got = _read_file(path, offset, length, suffix)
    assert type(got) is FileBytes
    assert len(got) == len(CONTENT[expected]) and got == CONTENT[expected]


def test_file_bytes_are_bytes(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b'{"a": 1}')
    got = _read_file(path)
    assert isinstance(got, bytes) and json.loads(got) == {"a": 1} and hash(got) == hash(b'{"a": 1}')
    assert FileBytes(b"xy") + got[:1] == b"xy{" and got.decode() == '{"a": 1}'


def test_file_bytes_hash_their_own_contents_in_reused_memory(tmp_path):
    # A value's memory is reused for the next value of about its size, hash cache and all:
    # each new value must start with its hash not yet computed.
    first, second = tmp_path / "first", tmp_path / "second"
    first.write_bytes(CONTENT)
    second.write_bytes(CONTENT[::-1])
    for _ in range(3):
        for path in (first, second):
            got = _read_file(path)
            assert hash(got) == hash(path.read_bytes()) and {got: 1}[path.read_bytes()] == 1
            del got


FILE_READ_ERRORS = [
    ("negative offset", lambda fd: _files.read(fd, -1, None, None), ValueError, "offset must not be negative"),
    ("negative length", lambda fd: _files.read(fd, 0, -2**70, None), ValueError, "length must not be negative"),
    ("float suffix", lambda fd: _files.read(fd, 0, None, 1.0), TypeError, "suffix must be an int or None"),
    ("closed descriptor", lambda fd: _files.read(2**20, 0, None, None), OSError, "Bad file descriptor"),
    ("a directory", lambda fd: _files.read(fd, 0, None, None), OSError, "Is a directory"),
]


@pytest.mark.parametrize("label,call,error,match", FILE_READ_ERRORS, ids=[e[0] for e in FILE_READ_ERRORS])
def test_file_read_errors(tmp_path, label, call, error, match):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with pytest.raises(error, match=match):
            call(fd)
    finally:
        os.close(fd)


def test_reused_read_buffers_never_change_values_still_held(tmp_path):
    # Same-sized files, so that each read may take the buffer the last one let go of.
    files = {}
    for name, fill in [("a", 1), ("b", 2), ("c", 3)]:
        files[name] = tmp_path / name
        files[name].write_bytes(bytes([fill]) * len(CONTENT))
    files["short"] = tmp_path / "short"
    files["short"].write_bytes(b"\x04" * (len(CONTENT) - 1000))

    held = _read_file(files["a"])
    dropped = _read_file(files["b"])
    del dropped
    for name in ["c", "short", "b", "c"]:
        got = _read_file(files[name])
        assert got == files[name].read_bytes(), name
    assert held == bytes([1]) * len(CONTENT)
