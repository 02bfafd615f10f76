"""The calls from a request into kelvo_bound.zarr, driven by a test-only layer that reads
one value through the request's store handle."""
import array
import asyncio
import contextlib
import gc
import os
import socket
import subprocess
import sys
import types

import numpy as np
import pytest

import kelvo_bound.zarr as kz
from kelvo_bound import _files
from conftest import layers, right_range, right_suffix, whole_value


def fetch_doc(read="get", key="k", store="s", wait=True, **extra):
    params = dict(store_name=store, key=key, read=read, **extra)
    return layers(("TestFetchLayer", params), stores={store: {"store_type": "MemoryStore", "store_params": {"message": ""}}},
                  wait_for_store_gets=wait)


async def picked(kt, doc):
    return (await kt.pick_py(0, 0, **doc))["layer_results"][0]["info"]


@pytest.fixture
def store():
    data = {"k": bytes([1, 2, 3, 250]), "empty": b""}
    kz.register_store("s", data)
    yield data
    kz.unregister_store("s")


async def test_whole_value_from_a_registered_store(kt, store):
    assert await picked(kt, fetch_doc()) == {"bytes": "010203fa"}
    assert await picked(kt, fetch_doc(key="empty")) == {"bytes": ""}


@pytest.mark.parametrize(
    "value, expected",
    [(b"\x00\xff", "00ff"), (bytearray(b"\x01\x02"), "0102"), ([1, 2, 3], "010203"), ((7,), "07"), (b"", ""),
     # Any C-contiguous buffer of 1-byte items, read through the buffer protocol.
     (memoryview(b"\x01\x02"), "0102"), (memoryview(b"abcdef")[1:3], "6263"),
     (np.array([1, 2, 255], dtype=np.uint8), "0102ff"), (np.array([-1, 2], dtype=np.int8), "ff02"),
     (np.arange(6, dtype=np.uint8).reshape(2, 3), "000102030405"), (array.array("B", [9, 8]), "0908"),
     # Strided: gathered in C order, as the sequence of their ints reads.
     (memoryview(b"abcdef")[::2], "616365"), (np.asfortranarray(np.arange(6, dtype=np.uint8).reshape(2, 3)), "000102030405"),
     # Wider integers: a sequence of ints, as before.
     (array.array("i", [1, 255]), "01ff")],
)
async def test_bytes_like_results_are_accepted(kt, monkeypatch, value, expected):
    async def get(store_name, key):
        return value

    monkeypatch.setattr(kz, "zarr_get", get)
    assert await picked(kt, fetch_doc()) == {"bytes": expected}


async def test_a_fetched_bytes_object_is_read_in_place_and_let_go(kt, monkeypatch):
    # The native side reads a bytes object where it lies and holds a reference until it
    # is done: the object is neither freed early nor kept after the requests.
    value = bytes(range(256)) * 40

    async def get(store_name, key):
        return value

    monkeypatch.setattr(kz, "zarr_get", get)
    before = sys.getrefcount(value)
    for _ in range(3):
        assert await picked(kt, fetch_doc()) == {"bytes": value.hex()}
    # The last reference goes from a worker thread as the request winds down.
    for _ in range(200):
        if sys.getrefcount(value) == before:
            break
        await asyncio.sleep(0.01)
    assert sys.getrefcount(value) == before


async def _raises(key):
    raise KeyError(key)


_ACCEPTED = ("expected bytes, bytearray, a buffer of 1-byte items (a memoryview, a numpy uint8 array) or a sequence "
             "of ints from 0 to 255")

REFUSED_VALUES = [
    ("float64 array", np.array([1.0, 2.0]), "got numpy.ndarray of 8-byte items (format d); " + _ACCEPTED),
    ("memoryview of float32", memoryview(array.array("f", [1])), "got memoryview of 4-byte items (format f)"),
    ("int64 array, a sequence of numpy ints", np.array([1, 2]),
     "got a numpy.ndarray whose element 0 is not an int from 0 to 255"),
    ("str", "text", "got str; " + _ACCEPTED),
    ("None", None, "got NoneType; " + _ACCEPTED),
    ("int past a byte", [1, 256], "got a list whose element 1 is not an int from 0 to 255; " + _ACCEPTED),
]


@pytest.mark.parametrize("value, message", [c[1:] for c in REFUSED_VALUES], ids=[c[0] for c in REFUSED_VALUES])
async def test_answers_that_are_no_bytes_are_refused_naming_what_was_answered(kt, monkeypatch, value, message):
    async def get(store_name, key):
        return value

    monkeypatch.setattr(kz, "zarr_get", get)
    with pytest.raises(kt.TaskPanicError) as e:
        await kt.pick_py(0, 0, **fetch_doc())
    assert "Failed to extract bytes from Python object: " + message in str(e.value)


class RangeStore(kz.ByteStore):
    """Serves one value of ten bytes, answering range reads as ``ranges(value, offset,
    length)`` and ``suffixes(value, n)`` do: a hand-written store, right or wrong."""

    VALUE = bytes(range(10))

    def __init__(self, ranges, suffixes):
        self.ranges, self.suffixes = ranges, suffixes

    async def get(self, key):
        return self.VALUE

    async def get_range(self, key, offset, length):
        return self.ranges(self.VALUE, offset, length)

    async def get_suffix(self, key, n):
        return self.suffixes(self.VALUE, n)

    def status(self, key):
        return kz.READY


def _half(v, o, n):
    return v[o:o + n // 2]


# Each row: the read ("offset", "suffix", or "many": that range from the offset and a
# suffix of the same length), its offset and length, how the store answers, and the
# results: hex, or "error:" and the text the refusal holds.
LYING_STORES = [
    ("offset: right", "offset", 2, 4, right_range, right_suffix, ["02030405"]),
    ("offset: the whole value", "offset", 2, 4, whole_value, right_suffix,
     ['error:store "s" answered 10 bytes for 4 bytes from offset 2 of "k": more than asked']),
    ("offset: short at the value's end", "offset", 8, 4, right_range, right_suffix, ["0809"]),
    ("offset: past the end, nothing", "offset", 12, 4, right_range, right_suffix, [""]),
    ("suffix: right", "suffix", 0, 3, right_range, right_suffix, ["070809"]),
    ("suffix: the whole value", "suffix", 0, 3, right_range, whole_value,
     ['error:store "s" answered 10 bytes for the last 3 bytes of "k": more than asked']),
    ("suffix: longer than the value, all of it", "suffix", 0, 20, right_range, right_suffix,
     ["00010203040506070809"]),
    ("suffix of nothing: the whole value", "suffix", 0, 0, right_range, whole_value,
     ['error:store "s" answered 10 bytes for the last 0 bytes of "k": more than asked']),
    ("many: short, not at the end", "many", 0, 4, _half, right_suffix,
     ['error:store "s" answered 2 bytes for 4 bytes from offset 0 of "k": fewer than asked though another answer '
      "of the same read shows that the value holds at least 4 bytes", "06070809"]),
    ("many: both short at the end", "many", 8, 12, right_range, right_suffix, ["0809", "00010203040506070809"]),
    ("many: a suffix shorter than another answer reaches", "many", 0, 12, right_range, lambda v, n: v[:5],
     ["00010203040506070809", "error:store \"s\" answered 5 bytes for the last 12 bytes of \"k\": fewer than asked"]),
    ("many: nothing where another answer has bytes", "many", 2, 4, lambda v, o, n: b"", right_suffix,
     ["error:answered 0 bytes for 4 bytes from offset 2", "06070809"]),
]


@pytest.mark.parametrize("read, offset, length, ranges, suffixes, expected", [c[1:] for c in LYING_STORES],
                         ids=[c[0] for c in LYING_STORES])
async def test_range_answers_are_checked_against_what_was_asked(kt, read, offset, length, ranges, suffixes, expected):
    kz.register_store("s", RangeStore(ranges, suffixes))
    try:
        for wait in (True, False):
            got = (await picked(kt, fetch_doc(read=read, offset=offset, length=length, wait=wait)))["results"]
            parts = got.split(",")
            assert len(parts) == len(expected), got
            for part, want in zip(parts, expected):
                if want.startswith("error:"):
                    assert part.startswith("error:") and want[len("error:"):] in part, got
                else:
                    assert part == want, got
    finally:
        kz.unregister_store("s")


async def test_a_directory_stores_own_range_reads_pass_the_checks(kt, tmp_path):
    # Read by the native side itself: short answers at the value's end, and nothing past it.
    (tmp_path / "k").write_bytes(RangeStore.VALUE)
    kz.register_store("s", str(tmp_path))
    try:
        for offset, length, expected in [(8, 4, "0809,06070809"), (12, 20, ",00010203040506070809"), (0, 0, ",")]:
            assert (await picked(kt, fetch_doc(read="many", offset=offset, length=length)))["results"] == expected
    finally:
        kz.unregister_store("s")


@pytest.mark.parametrize(
    "zarr_get, message",
    [
        (lambda s, k: asyncio.sleep(0, "text"), "Failed to extract bytes from Python object"),
        (lambda s, k: asyncio.sleep(0, [1, 256]), "Failed to extract bytes from Python object"),
        (lambda s, k: _raises(k), "Failed to await future: KeyError: 'k'"),
        (lambda s, k: 5, "Failed to await future"),
        (lambda s, k: 1 / 0, "Python store call failed: ZeroDivisionError"),
    ],
)
async def test_bad_fetch_results_fail_the_request(kt, monkeypatch, zarr_get, message):
    monkeypatch.setattr(kz, "zarr_get", zarr_get)
    with pytest.raises(kt.TaskPanicError, match=message):
        await kt.pick_py(0, 0, **fetch_doc())


class RefusingLoop(asyncio.SelectorEventLoop):
    """A loop that refuses to schedule the store's awaitables, as a loop closing meanwhile does."""

    def call_soon_threadsafe(self, callback, *args, context=None):
        if getattr(callback, "__name__", "") == "_kelvo_start_fetch":
            raise RuntimeError("refused by the loop")
        return super().call_soon_threadsafe(callback, *args, context=context)


def test_an_awaitable_the_loop_refuses_fails_the_request_saying_so(kt, store):
    # What the fetch left behind as it failed answers nothing: the refusal is the answer. A
    # plain dict's value is taken without the loop; a mapping of another type is read on it.
    kz.register_store("s", types.MappingProxyType(store))

    async def pick():
        return await kt.pick_py(0, 0, **fetch_doc())

    with asyncio.Runner(loop_factory=RefusingLoop) as runner:
        for _ in range(20):
            with pytest.raises(kt.TaskPanicError) as e:
                runner.run(pick())
            assert str(e.value).endswith('store "s" key "k": Failed to create future: RuntimeError: refused by the loop')


class IntLike:
    """An int by __index__ only, as numpy integers are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("status", [0, 1, 2, True, IntLike(2)])
async def test_status_is_passed_through(kt, monkeypatch, status):
    monkeypatch.setattr(kz, "zarr_get_status", lambda s, k: status)
    assert await picked(kt, fetch_doc(read="status")) == {"status": str(int(status))}


@pytest.mark.parametrize(
    "status, message",
    [
        (3, "Invalid ZarrPeekResult value from Python"),
        (IntLike(3), "Invalid ZarrPeekResult value from Python"),
        (256, "Python store call failed: zarr_get_status returned 256, not a byte"),
        (-1, "Python store call failed: zarr_get_status returned -1, not a byte"),
        (2**70, "not a byte"),
        ("1", "Python store call failed: zarr_get_status returned str, expected an int: TypeError: 'str' object "
              "cannot be interpreted as an integer"),
        (1.0, "expected an int: TypeError"),
    ],
)
async def test_bad_status_fails_the_request(kt, monkeypatch, status, message):
    monkeypatch.setattr(kz, "zarr_get_status", lambda s, k: status)
    with pytest.raises(kt.TaskPanicError, match=message):
        await kt.pick_py(0, 0, **fetch_doc(read="status"))


async def test_missing_status_function_fails_only_status_calls(kt, monkeypatch, store):
    monkeypatch.delattr(kz, "zarr_get_status")
    with pytest.raises(kt.TaskPanicError) as e:
        await kt.pick_py(0, 0, **fetch_doc(read="status"))
    assert str(e.value).endswith(
        "Python store call failed: AttributeError: module 'kelvo_bound.zarr' has no attribute 'zarr_get_status'")
    assert await picked(kt, fetch_doc()) == {"bytes": "010203fa"}


async def test_an_awaitable_nothing_else_holds_is_held_until_it_ends(kt, monkeypatch):
    # Nothing but the fetch holds this future. asyncio holds tasks only weakly, so it would
    # be collected unfinished and the request fail though nothing failed: it is held, and
    # the request waits for it until it is cancelled.
    loop = asyncio.get_running_loop()
    monkeypatch.setattr(kz, "zarr_get", lambda s, k: loop.create_future())
    request = asyncio.ensure_future(kt.pick_py(0, 0, **fetch_doc()))
    for _ in range(5):
        await asyncio.sleep(0.02)
        gc.collect()
    assert not request.done()
    request.cancel()
    with pytest.raises(asyncio.CancelledError):
        await request


async def test_loop_stays_responsive_while_a_fetch_waits(kt, monkeypatch):
    release = asyncio.Event()
    ticks = []

    async def get(store_name, key):
        await release.wait()
        return b"\x2a"

    async def ticker():
        for i in range(5):
            ticks.append(i)
            await asyncio.sleep(0.01)
        release.set()

    monkeypatch.setattr(kz, "zarr_get", get)
    result, _ = await asyncio.gather(picked(kt, fetch_doc()), ticker())
    assert result == {"bytes": "2a"}
    assert ticks == [0, 1, 2, 3, 4]


async def test_cancel_during_a_fetch(kt, monkeypatch):
    started, release = asyncio.Event(), asyncio.Event()
    finished = []

    async def get(store_name, key):
        started.set()
        await release.wait()
        finished.append(key)
        return b"\x01"

    monkeypatch.setattr(kz, "zarr_get", get)
    request = kt.pick_py(0, 0, **fetch_doc())
    await asyncio.wait_for(started.wait(), 10)
    request.cancel()
    await asyncio.sleep(0.05)
    assert request.cancelled()
    # The Python side finishes on its own; its result is dropped and nothing else runs.
    release.set()
    for _ in range(100):
        if finished:
            break
        await asyncio.sleep(0.01)
    assert finished == ["k"]
    await asyncio.sleep(0.05)
    assert asyncio.all_tasks() == {asyncio.current_task()}
    # The process keeps serving requests.
    monkeypatch.setattr(kz, "zarr_get", lambda s, k: asyncio.sleep(0, b"\x05"))
    assert await picked(kt, fetch_doc()) == {"bytes": "05"}


async def test_byte_ranges_keep_64_bit_offsets(kt, monkeypatch):
    calls = []

    async def from_offset(store_name, key, offset, length):
        calls.append(("offset", store_name, key, offset, length))
        return b"\xaa\xab\xac"

    async def from_end(store_name, key, n):
        calls.append(("end", store_name, key, n))
        return b"\xbb\xcc\xdd"

    monkeypatch.setattr(kz, "zarr_get_range_from_offset", from_offset)
    monkeypatch.setattr(kz, "zarr_get_range_from_end", from_end)
    info = await picked(kt, fetch_doc(read="many", offset=2**32 + 10, length=3))
    assert info == {"results": "aaabac,bbccdd"}
    assert calls == [("offset", "s", "k", 2**32 + 10, 3), ("end", "s", "k", 3)]


async def test_not_ready_ranges_time_out_only_without_waiting(kt, monkeypatch):
    monkeypatch.setattr(kz, "zarr_get_range_from_offset_status", lambda *a: 0)
    monkeypatch.setattr(kz, "zarr_get_range_from_end_status", lambda *a: 1)
    monkeypatch.setattr(kz, "zarr_get_range_from_offset", lambda *a: asyncio.sleep(0, b"\x01"))
    monkeypatch.setattr(kz, "zarr_get_range_from_end", lambda *a: asyncio.sleep(0, b"\x02"))
    assert await picked(kt, fetch_doc(read="many", wait=False, length=1)) == {"results": "error:too slow,02"}
    assert await picked(kt, fetch_doc(read="many", wait=True, length=1)) == {"results": "01,02"}
    monkeypatch.setattr(kz, "zarr_get_range_from_offset_status", lambda *a: 7)
    with pytest.raises(kt.TaskPanicError, match="Invalid ZarrPeekResult value from Python"):
        await kt.pick_py(0, 0, **fetch_doc(read="offset", wait=False, length=1))


async def test_open_ended_range_is_refused(kt):
    with pytest.raises(kt.TaskPanicError, match="Unsupported ByteRange variant"):
        await kt.pick_py(0, 0, **fetch_doc(read="open"))


@pytest.mark.parametrize(
    "doc_stores, store_name, message",
    [
        ({"a": {"store_type": "MemoryStore", "store_params": {"message": ""}}}, "b",
         'Zarr layer store_name "b" is not present in the top-level `stores` map (available store names: ["a"]).'),
        ({}, None, "A Zarr layer requires a `store_name`, but the top-level `stores` map is empty."),
    ],
)
async def test_store_name_resolution_fails_the_request(kt, doc_stores, store_name, message):
    params = {"key": "k"}
    if store_name:
        params["store_name"] = store_name
    with pytest.raises(kt.TaskPanicError) as e:
        await kt.pick_py(0, 0, **layers(("TestFetchLayer", params), stores=doc_stores))
    assert str(e.value).endswith(message)


def directory_tree(root):
    """A directory store's files: plain ones, and links and a FIFO for its own read to judge."""
    (root / "a").mkdir(parents=True)
    (root / "a" / "v").write_bytes(bytes(range(251)) * 1000)  # large enough for a kept block
    (root / "small").write_bytes(b"0123456789")
    (root / "empty").write_bytes(b"")
    (root / "link_in").symlink_to("a/v")
    (root / "link_abs").symlink_to(root / "small")
    (root.parent / "outside").write_bytes(b"outside")
    (root / "link_out").symlink_to("../outside")
    (root / "a" / "up").symlink_to("..")
    os.mkfifo(root / "fifo")
    # Bound from inside the directory: a socket's path may be at most 107 bytes long.
    with socket.socket(socket.AF_UNIX) as listening, contextlib.chdir(root):
        listening.bind("socket")
    return root


# A directory store's fetches are read by the native side itself wherever the answer is
# plain, and by the store's own read wherever it is not (links the kernel will not judge
# beneath the root, special files): either way the answer is the one Python gets awaiting
# the same fetch.
DIRECTORY_FETCHES = [
    # label, key, read, offset, length, read natively
    ("whole file", "a/v", "get", 0, 0, True),
    ("range", "a/v", "offset", 1000, 5000, True),
    ("range past the end", "small", "offset", 8, 10, True),
    ("range beyond the end", "small", "offset", 20, 4, True),
    ("suffix", "a/v", "suffix", 0, 700, True),
    ("suffix longer than the file", "small", "suffix", 0, 50, True),
    ("range and suffix", "small", "many", 2, 3, True),
    ("empty file", "empty", "get", 0, 0, True),
    ("missing key", "nope", "get", 0, 0, True),
    ("missing range", "nope", "many", 0, 4, True),
    ("below a file", "small/x", "get", 0, 0, True),
    ("a directory", "a", "get", 0, 0, True),
    ("relative link inside", "link_in", "get", 0, 0, True),
    ("link through '..'", "a/up/small", "offset", 2, 3, True),
    ("absolute link inside", "link_abs", "offset", 1, 2, False),
    ("link leading outside", "link_out", "get", 0, 0, False),
    ("FIFO", "fifo", "suffix", 0, 4, False),
    ("socket", "socket", "get", 0, 0, False),
]


@pytest.mark.parametrize("label,key,read,offset,length,native", DIRECTORY_FETCHES, ids=[c[0] for c in DIRECTORY_FETCHES])
async def test_directory_store_fetches_answer_as_python_awaits_them(kt, monkeypatch, tmp_path, label, key, read, offset,
                                                                   length, native):
    kz.register_store("s", directory_tree(tmp_path / "store"))
    own_reads = []
    store_read = kz.DirectoryStore._read

    def counted(self, *args):
        own_reads.append(args)
        return store_read(self, *args)

    monkeypatch.setattr(kz.DirectoryStore, "_read", counted)
    try:
        fetches = {"get": [lambda: kz.zarr_get("s", key)],
                   "offset": [lambda: kz.zarr_get_range_from_offset("s", key, offset, length)],
                   "suffix": [lambda: kz.zarr_get_range_from_end("s", key, length)]}
        fetches["many"] = fetches["offset"] + fetches["suffix"]
        try:
            values = [(await fetch()).hex() for fetch in fetches[read]]
            expected, error = ({"bytes": values[0]} if read == "get" else {"results": ",".join(values)}), None
        except kz.InvalidKeyError as e:
            expected, error = None, f"Failed to await future: InvalidKeyError: {e}"
        own_reads.clear()

        doc = fetch_doc(read=read, key=key, offset=offset, length=length)
        if error is None:
            assert await picked(kt, doc) == expected
        else:
            with pytest.raises(kt.TaskPanicError) as e:
                await kt.pick_py(0, 0, **doc)
            assert str(e.value).endswith(error)
        assert (own_reads == []) == native, own_reads
    finally:
        kz.unregister_store("s")


def test_a_file_read_awaited_from_python_is_the_stores_own_read(tmp_path):
    async def own():
        return b"own"

    root = _files.Directory(tmp_path)
    read = _files.FileRead(root, "k", 0, None, None, own)
    assert asyncio.run(awaited(read)) == b"own"
    assert asyncio.run(awaited(read)) == b"own"  # each await reads anew
    for args, error in [((root, "k", -1, None, None, own), ValueError), ((root, "k", 0, None, None, 5), TypeError),
                        ((str(tmp_path), "k", 0, None, None, own), TypeError)]:
        with pytest.raises(error):
            _files.FileRead(*args)
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(NotADirectoryError):
        _files.Directory(tmp_path / "file")


async def test_a_directory_store_reads_beneath_the_directory_it_was_made_with(kt, monkeypatch, tmp_path):
    # Put in the directory's place after registration, a link to another one changes
    # nothing: the native read and the store's own (by either opener) read the registered
    # directory.
    root = directory_tree(tmp_path / "store")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "small").write_bytes(b"elsewhere")
    kz.register_store("s", str(root))
    try:
        root.rename(tmp_path / "moved")
        root.symlink_to(elsewhere)
        assert await picked(kt, fetch_doc(key="small")) == {"bytes": b"0123456789".hex()}
        for openat2 in (True, False):
            monkeypatch.setattr(kz, "_openat2_works", openat2 and kz._openat2_works)
            assert await kz.zarr_get("s", "small") == b"0123456789"
            assert kz.zarr_get_status("s", "a/v") == kz.READY
    finally:
        kz.unregister_store("s")


@contextlib.contextmanager
def renames_racing(directory):
    """Another process renaming a file back and forth: a lookup through ".." that a rename
    anywhere on the machine races with is refused by the kernel with EAGAIN."""
    storm = subprocess.Popen([sys.executable, "-c", """if True:
        import os, sys
        a, b = os.path.join(sys.argv[1], "a"), os.path.join(sys.argv[1], "b")
        open(a, "w").close()
        while True:
            os.rename(a, b)
            os.rename(b, a)
    """, str(directory)])
    try:
        yield
    finally:
        storm.kill()
        storm.wait()


async def test_reads_through_dot_dot_links_survive_racing_renames(kt, monkeypatch, tmp_path):
    root = directory_tree(tmp_path / "store")
    (tmp_path / "renamed").mkdir()
    store = kz.register_store("s", str(root))
    own_reads = []
    store_read = kz.DirectoryStore._read
    monkeypatch.setattr(kz.DirectoryStore, "_read", lambda self, *args: own_reads.append(args) or store_read(self, *args))
    expected = (root / "small").read_bytes()
    try:
        with renames_racing(tmp_path / "renamed"):
            for _ in range(5000):
                assert store_read(store, "a/up/small", 0, None, None) == expected
            for _ in range(300):
                assert await picked(kt, fetch_doc(key="a/up/small")) == {"bytes": expected.hex()}
        assert own_reads == []  # each read natively, none left to the store's own read
    finally:
        kz.unregister_store("s")


async def awaited(awaitable):
    return await awaitable
