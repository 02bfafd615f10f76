"""Zarr stores served to kelvo by name.

kelvo keeps no files and opens no connections. When a plot reads Zarr data, the native
library asks this module for the bytes: by the store name given in the request's
``stores`` map (or a layer's ``store_name``) and the storage key the Zarr reader wants.
Register each store under its name before rendering::

    from kelvo_bound import zarr as kz

    kz.register_store("cells", "/data/cells.zarr")        # a directory
    kz.register_store("mem", {"zarr.json": b"{...}"})      # any mapping of keys to bytes
    kz.register_store("z", zarr.storage.MemoryStore())     # a zarr-python store

The six ``zarr_*`` functions below are the protocol the native library calls; user code
does not normally call them. Whole values and byte ranges are awaitables that run on the
event loop of the request's caller without blocking it (the native library holds each
task it starts there until the task ends); the ``_status`` peeks answer synchronously
with ``PENDING`` (0, not available yet), ``READY`` (1) or ``MISSING`` (2), and are called
on threads of the native library's own, where a peek that blocks holds up only the
request that asked.

A missing key answers empty bytes: the protocol has no "absent" answer, and the Zarr
reader treats an empty value as absent. Keys are Zarr keys ("a/b/zarr.json", "c/0/1"):
every store refuses keys with ".", ".." or empty segments, absolute keys, backslashes and
NUL characters, and a directory store also refuses symbolic links that lead outside its
directory and anything that is not a regular file (a FIFO, a device, a socket), so no key
can reach a file outside the store or block a read.

Offsets and lengths are plain Python ints: values beyond 4 GiB are served as they are.
The store name "__fonts__" is where the text layer looks for font files it does not
embed.
"""

from __future__ import annotations

import asyncio
import atexit
import contextvars
import ctypes
import errno
import operator
import os
import queue
import signal
import stat
import sys
import threading
import time
from abc import ABC, abstractmethod
from collections.abc import Awaitable, Callable, Mapping
from typing import Any

from kelvo_bound import _files

__all__ = [
    "PENDING",
    "READY",
    "MISSING",
    "ByteStore",
    "DirectoryStore",
    "MappingStore",
    "ZarrPythonStore",
    "InvalidKeyError",
    "StoreNotRegisteredError",
    "check_key",
    "register_store",
    "unregister_store",
    "registered_store",
    "registered_store_names",
    "zarr_get",
    "zarr_get_status",
    "zarr_get_range_from_offset",
    "zarr_get_range_from_offset_status",
    "zarr_get_range_from_end",
    "zarr_get_range_from_end_status",
]

PENDING = 0
"""Status answer: the value is not available yet; kelvo draws without it and reports
the render incomplete, so the caller can render again later."""
READY = 1
"""Status answer: the value can be fetched now."""
MISSING = 2
"""Status answer: the store has no value under the key."""


class StoreNotRegisteredError(LookupError):
    """No store is registered under the requested name."""


class InvalidKeyError(ValueError):
    """A key that is not a plain Zarr key, that would leave a directory store, or that
    names something in a directory store that is not a regular file."""


def check_key(key: str) -> str:
    """Return ``key`` if it is a plain Zarr key, else raise :class:`InvalidKeyError`.

    A key is one or more non-empty segments joined by "/"; no segment may be "." or
    "..", and the key may hold no backslash and no NUL character.
    """
    if not isinstance(key, str):
        raise InvalidKeyError(f"store key must be a str, not {type(key).__name__}")
    if "\\" in key or "\0" in key:
        raise InvalidKeyError(f"store key {key!r} holds a backslash or NUL character")
    if key.startswith("/"):
        raise InvalidKeyError(f"store key {key!r} is absolute")
    for segment in key.split("/"):
        if segment in ("", ".", ".."):
            raise InvalidKeyError(f"store key {key!r} has an empty, '.' or '..' segment")
    return key


def _check_count(name: str, value: Any) -> int:
    # bool is an int subclass, but True as an offset is certainly a caller's mistake.
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return value


def _to_bytes(value: Any) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        raise TypeError("store values must be bytes-like, not str")
    to_bytes = getattr(value, "to_bytes", None)
    if callable(to_bytes) and not isinstance(value, int):
        return to_bytes()  # a zarr Buffer
    return memoryview(value).tobytes()


def _slice(value: bytes, offset: int, length: int) -> bytes:
    return value[offset : offset + length]


def _suffix(value: bytes, n: int) -> bytes:
    # Not value[-n:]: for n == 0 that is the whole value.
    return value[max(0, len(value) - n) :]


class ByteStore(ABC):
    """A store kelvo can read. Subclass it to serve keys from anywhere.

    ``get`` and ``status`` are required; the range reads default to slicing the whole
    value and the range peeks to ``status``. Keys reach these methods already checked
    by :func:`check_key`; offsets and lengths are non-negative ints of any size. Reads
    answer ``None`` for a missing key. A range past the end of the value answers the
    bytes that exist (possibly none).
    """

    @abstractmethod
    async def get(self, key: str) -> bytes | None:
        """The whole value under ``key``, or ``None`` when there is none."""

    async def get_range(self, key: str, offset: int, length: int) -> bytes | None:
        """``length`` bytes from ``offset``, fewer at the end of the value."""
        value = await self.get(key)
        return None if value is None else _slice(value, offset, length)

    async def get_suffix(self, key: str, n: int) -> bytes | None:
        """The last ``n`` bytes of the value (all of it when shorter)."""
        value = await self.get(key)
        return None if value is None else _suffix(value, n)

    @abstractmethod
    def status(self, key: str) -> int:
        """``READY``, ``MISSING`` or ``PENDING``, synchronously. kelvo calls it on a thread
        of its own: a status that takes its time holds up only the request that asked."""

    def range_status(self, key: str, offset: int, length: int) -> int:
        """Whether the range can be fetched now; by default the key's status."""
        return self.status(key)

    def suffix_status(self, key: str, n: int) -> int:
        """Whether the suffix can be fetched now; by default the key's status."""
        return self.status(key)


_EXIT_BOUND = 10.0  # seconds, as long as the native library waits for its own calls at exit
_MOST_READ_THREADS = min(32, (os.cpu_count() or 1) + 4)

# What the read threads block, as the native library's threads do: every signal the
# kernel may hand to any thread of the process (Ctrl-C among them). Python runs handlers
# on the main thread, but a signal delivered to another thread does not wake the main
# thread from a blocking wait, and the Ctrl-C is lost. The signals a fault raises in the
# faulting thread, and SIGABRT, stay deliverable there.
_THREAD_BLOCKED_SIGNALS = frozenset(signal.valid_signals()) - {
    getattr(signal, name)
    for name in ("SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGTRAP", "SIGSYS", "SIGABRT", "SIGKILL", "SIGSTOP")
    if hasattr(signal, name)
}


def _start_thread_without_signals(thread: threading.Thread) -> None:
    """Starts ``thread`` with the asynchronous signals blocked from its first instruction:
    a thread inherits the mask of the thread that starts it."""
    if not hasattr(signal, "pthread_sigmask"):
        thread.start()
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _THREAD_BLOCKED_SIGNALS)
    try:
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class _ReadThreads:
    """Daemon threads for the stores' blocking reads (a file, a mapping that does I/O).

    Not the event loop's default executor: Python joins its threads at exit without a
    bound, so a read that never returns would keep the process alive. Reads still running
    at exit are waited for at most ``_EXIT_BOUND`` seconds, a wait that Ctrl-C ends, and
    are then abandoned with their threads."""

    def __init__(self) -> None:
        self._reset()
        # A child made by fork() has none of the parent's threads.
        os.register_at_fork(after_in_child=self._reset)

    def _reset(self) -> None:
        self._lock = threading.Lock()
        self._all_done = threading.Condition(self._lock)
        self._jobs: queue.SimpleQueue[Callable[[], Callable[[], None]]] = queue.SimpleQueue()
        self._threads = self._busy = 0

    def run(self, job: Callable[[], Callable[[], None]]) -> None:
        """Runs ``job`` (which raises nothing) in one of the threads, and then what it
        returns, once the thread counts as idle again."""
        with self._lock:
            self._busy += 1
            # `_busy` counts the jobs queued or running: a thread is idle for this one
            # unless there are more jobs than threads.
            start = self._busy > self._threads and self._threads < _MOST_READ_THREADS
            self._threads += start
        if start:
            try:
                _start_thread_without_signals(
                    threading.Thread(target=self._serve, args=(self._jobs,), name="kelvo-store-read", daemon=True)
                )
            except BaseException:
                with self._lock:
                    self._threads -= 1
                    self._busy -= 1
                raise
        self._jobs.put(job)

    def _serve(self, jobs: queue.SimpleQueue[Callable[[], Callable[[], None]]]) -> None:
        while True:
            answer = jobs.get()()
            with self._lock:
                self._busy -= 1
                if not self._busy:
                    self._all_done.notify_all()
            answer()

    def idle(self) -> bool:
        return not self._busy

    def wait_at_exit(self) -> None:
        deadline = time.monotonic() + _EXIT_BOUND
        with self._all_done:
            while self._busy:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._all_done.wait(left)


_read_threads = _ReadThreads()


def _reads_idle() -> bool:
    """Whether no read runs in the store module's threads; the native library's exit step
    asks, and waits for them under its own bound."""
    return _read_threads.idle()


def _wait_at_exit() -> None:
    # Once the native library is loaded, its exit step waits for these reads together with
    # its own work: one bound for the whole exit, which one Ctrl-C ends. Waiting here as
    # well would add a second bound, and the Ctrl-C that ended one wait would leave the other.
    if "kelvo_bound._internal" in sys.modules:
        return
    _read_threads.wait_at_exit()


atexit.register(_wait_at_exit)


async def _in_read_thread(read: Callable[..., Any], *args: Any) -> Any:
    """``read(*args)`` in a read thread, in the caller's context, as asyncio.to_thread."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    context = contextvars.copy_context()

    def settle(value: Any, error: BaseException | None) -> None:
        if future.done():  # cancelled meanwhile
            return
        if error is None:
            future.set_result(value)
        else:
            future.set_exception(error)

    def answer(value: Any, error: BaseException | None) -> None:
        try:
            loop.call_soon_threadsafe(settle, value, error)
        except RuntimeError:
            pass  # the loop is closed: nobody waits for the answer any more

    def job() -> Callable[[], None]:
        value, error = None, None
        try:
            value = context.run(read, *args)
        except BaseException as e:
            error = e
        return lambda: answer(value, error)

    _read_threads.run(job)
    return await future


class _OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]


_SYS_OPENAT2 = 437  # on x86-64 and arm64 alike
_RESOLVE_NO_MAGICLINKS = 0x02
_RESOLVE_BENEATH = 0x08
_MAX_LINKS = 40  # as many links as the kernel follows in one path
# A lookup through ".." fails with EAGAIN when a rename anywhere on the machine raced with
# it; it is tried this many times in all before the walk, which needs no such check.
_OPENAT2_ATTEMPTS = 8
_libc = ctypes.CDLL(None, use_errno=True) if sys.platform.startswith("linux") else None
_openat2_works = _libc is not None


def _openat2_beneath(dir_fd: int, path: str, flags: int) -> int | None:
    """``path`` opened below ``dir_fd`` by the kernel, refusing to leave it; None when
    openat2 is unavailable, the path crosses a link it will not judge (an absolute
    link, or one leading out), or renames keep racing with it, for the walk to decide."""
    global _openat2_works
    if not _openat2_works or _libc is None:
        return None
    how = _OpenHow(flags, 0, _RESOLVE_BENEATH | _RESOLVE_NO_MAGICLINKS)
    encoded = os.fsencode(path)
    for _ in range(_OPENAT2_ATTEMPTS):
        fd = _libc.syscall(_SYS_OPENAT2, dir_fd, encoded, ctypes.byref(how), ctypes.sizeof(how))
        if fd >= 0:
            return fd
        err = ctypes.get_errno()
        if err != errno.EAGAIN:
            break
    else:
        return None
    if err in (errno.ENOSYS, errno.EPERM, errno.EINVAL):  # an older kernel, or a sandbox that forbids it
        _openat2_works = False
        return None
    if err in (errno.EXDEV, errno.ELOOP):
        return None
    raise OSError(err, os.strerror(err), path)


def _walk_beneath(root: str, root_fd: int, key: str, flags: int) -> int:
    """``key`` opened one component at a time below ``root_fd``, never following a link
    the kernel resolves itself: each link is read and followed here, and one that leads
    above the root (by "..", or as an absolute path outside ``root``) is refused."""
    pending = key.split("/")
    dirs = [os.dup(root_fd)]
    links = 0
    try:
        while pending:
            name = pending.pop(0)
            if name in ("", "."):
                continue
            if name == "..":
                if len(dirs) == 1:
                    raise InvalidKeyError(f"store key {key!r} leads outside the store directory")
                os.close(dirs.pop())
                continue
            last = not any(p not in ("", ".") for p in pending)
            try:
                fd = os.open(name, (flags if last else os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC) | os.O_NOFOLLOW,
                             dir_fd=dirs[-1])
            except OSError as e:
                # O_NOFOLLOW on a link fails with ELOOP (EMLINK on some BSDs).
                if e.errno not in (errno.ELOOP, errno.EMLINK, errno.ENOTDIR):
                    raise
                try:
                    target = os.readlink(name, dir_fd=dirs[-1])
                except OSError:
                    raise e from None
                links += 1
                if links > _MAX_LINKS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), key) from None
                if target.startswith("/"):
                    if target != root and not target.startswith(root + "/"):
                        raise InvalidKeyError(f"store key {key!r} leads outside the store directory") from None
                    for d in dirs[1:]:
                        os.close(d)
                    del dirs[1:]
                    target = target[len(root) :]
                pending[:0] = target.split("/")
                continue
            if last:
                return fd
            dirs.append(fd)
        # The key ended in a link to a directory, or in "..": it names that directory.
        return os.dup(dirs[-1])
    finally:
        for d in dirs:
            os.close(d)


class DirectoryStore(ByteStore):
    """The files below a directory, a key being a path relative to it.

    Reads run in a read thread so that the event loop never waits for the disk, and
    without the interpreter lock into memory that is reused once the value is gone (the
    values are bytes, of the subclass :class:`kelvo_bound._files.FileBytes`). A request
    reads the plain files itself, without the event loop (see ``_answer``). The
    directory is held open from the store's making, and a key is opened relative to it
    in one step (openat2 confined beneath it where the kernel offers it, else one
    component at a time without following links out), so that neither a directory
    swapped for a link while the read runs nor the directory itself replaced later can
    lead it elsewhere. A symbolic link that leads outside the directory is refused with
    :class:`InvalidKeyError`, and so is anything that is not a regular file or a
    directory (a socket, say): files are opened without blocking, so a FIFO cannot hang
    the read. A directory answers as a missing value.
    """

    def __init__(self, root: str | os.PathLike[str]):
        root = os.path.realpath(os.fspath(root))
        if not os.path.isdir(root):
            raise NotADirectoryError(f"store directory {root!r} does not exist or is not a directory")
        self._root = root
        # Keys resolve beneath this directory, held open from now on: what later appears
        # under its path (a link put in its place, say) is not the store.
        self._directory = _files.Directory(root)

    @property
    def root(self) -> str:
        """The directory, with symbolic links resolved."""
        return self._root

    def __repr__(self) -> str:
        return f"DirectoryStore({self._root!r})"

    def _open(self, key: str) -> int | None:
        """A descriptor of the regular file under ``key``, or None when there is none."""
        check_key(key)
        flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC
        root_fd = self._directory.fileno()
        try:
            fd = _openat2_beneath(root_fd, key, flags)
            if fd is None:
                fd = _walk_beneath(self._root, root_fd, key, flags)
        except (FileNotFoundError, NotADirectoryError):
            return None
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            # A socket cannot be opened at all.
            raise InvalidKeyError(f"store key {key!r} is not a regular file") from None
        mode = os.fstat(fd).st_mode
        if stat.S_ISREG(mode):
            return fd
        os.close(fd)
        if stat.S_ISDIR(mode):
            return None
        raise InvalidKeyError(f"store key {key!r} is not a regular file")

    def _read(self, key: str, offset: int, length: int | None, suffix: int | None) -> bytes | None:
        fd = self._open(key)
        if fd is None:
            return None
        try:
            return _files.read(fd, offset, length, suffix)
        finally:
            os.close(fd)

    async def get(self, key: str) -> bytes | None:
        return await _in_read_thread(self._read, key, 0, None, None)

    async def get_range(self, key: str, offset: int, length: int) -> bytes | None:
        return await _in_read_thread(self._read, key, offset, length, None)

    async def get_suffix(self, key: str, n: int) -> bytes | None:
        return await _in_read_thread(self._read, key, 0, None, n)

    def status(self, key: str) -> int:
        fd = self._open(key)
        if fd is None:
            return MISSING
        os.close(fd)
        return READY


class MappingStore(ByteStore):
    """Any mapping of keys to bytes-like values (a dict, a zarr-python v2 style store).

    A plain dict is read in place; any other mapping may do I/O on access, so it is read
    in a read thread, which the exit waits for only a bounded time.
    """

    def __init__(self, mapping: Mapping[str, Any]):
        self._mapping = mapping

    @property
    def mapping(self) -> Mapping[str, Any]:
        return self._mapping

    def __repr__(self) -> str:
        return f"MappingStore({type(self._mapping).__name__})"

    def _lookup(self, key: str) -> bytes | None:
        try:
            value = self._mapping[key]
        except KeyError:
            return None
        return _to_bytes(value)

    async def get(self, key: str) -> bytes | None:
        if type(self._mapping) is dict:
            return self._lookup(key)
        return await _in_read_thread(self._lookup, key)

    def status(self, key: str) -> int:
        return READY if key in self._mapping else MISSING


class ZarrPythonStore(ByteStore):
    """A zarr-python 3 store (``zarr.abc.store.Store``), read through its async API.

    A store that is not open yet (a ``ZipStore`` as constructed) is opened here, on
    zarr's own I/O loop: zarr opens stores itself only when it opens an array or group
    through them. Status peeks must answer synchronously, so they run the store's
    ``exists`` on that loop and wait for it.
    """

    def __init__(self, store: Any):
        if not store._is_open:
            from zarr.core.sync import sync

            sync(store._ensure_open())
        self._store = store

    @property
    def store(self) -> Any:
        return self._store

    def __repr__(self) -> str:
        return f"ZarrPythonStore({self._store!r})"

    async def _get(self, key: str, byte_range: Any = None) -> bytes | None:
        from zarr.core.buffer import default_buffer_prototype

        buffer = await self._store.get(key, default_buffer_prototype(), byte_range)
        return None if buffer is None else _to_bytes(buffer)

    async def get(self, key: str) -> bytes | None:
        return await self._get(key)

    async def get_range(self, key: str, offset: int, length: int) -> bytes | None:
        from zarr.abc.store import RangeByteRequest

        if length == 0:
            return b""
        return await self._get(key, RangeByteRequest(offset, offset + length))

    async def get_suffix(self, key: str, n: int) -> bytes | None:
        from zarr.abc.store import SuffixByteRequest

        if n == 0:
            return b""
        return await self._get(key, SuffixByteRequest(n))

    def status(self, key: str) -> int:
        from zarr.core.sync import sync

        return READY if sync(self._store.exists(key)) else MISSING


def _zarr_store_type() -> type | None:
    try:
        from zarr.abc.store import Store
    except ImportError:
        return None
    return Store


def _as_byte_store(store: Any) -> ByteStore:
    if isinstance(store, ByteStore):
        return store
    if isinstance(store, (str, os.PathLike)):
        return DirectoryStore(store)
    zarr_store = _zarr_store_type()
    if zarr_store is not None and isinstance(store, zarr_store):
        return ZarrPythonStore(store)
    if isinstance(store, Mapping):
        return MappingStore(store)
    raise TypeError(
        f"cannot serve a {type(store).__name__} as a store: give a directory path, a mapping of keys to "
        "bytes, a zarr.abc.store.Store or a ByteStore"
    )


# Replaced, never mutated, so that lookups from the native library's threads need no lock.
_stores: dict[str, ByteStore] = {}
_stores_lock = threading.Lock()
# Name -> the number of its registration, counted over the whole process; replaced with
# `_stores`. Its memo entries carry the number, so data remembered from an earlier
# registration of a name is never mixed with the store that serves the name now.
_registrations: dict[str, int] = {}
_registration_count = 0
# `_stores` and `_registrations` of one moment, published in one assignment: the native
# library reads it when a request starts, so a request never pairs one registration's
# store with another's number.
_served: tuple[dict[str, ByteStore], dict[str, int]] = (_stores, _registrations)
# The stores a request reads from: set by the native library, in the request's own copy of
# its caller's context, to the `_stores` of the moment the request started, so that every
# key of one request comes from the same registration even when a name is registered
# again while it runs (by another thread, or by a store's own read). Unset elsewhere: the
# protocol functions then serve what is registered now.
_request_stores: contextvars.ContextVar[dict[str, ByteStore]] = contextvars.ContextVar("kelvo_request_stores")


def _serving() -> dict[str, ByteStore]:
    return _request_stores.get(_stores)


def register_store(name: str, store: Any) -> ByteStore:
    """Serve ``store`` under ``name``, replacing any store registered under it.

    ``store`` is a directory path (str or path-like), a :class:`ByteStore`, a
    ``zarr.abc.store.Store`` (when zarr is installed) or any mapping of keys to
    bytes-like values. Returns the :class:`ByteStore` that serves it.

    Requests that start afterwards read from ``store`` and find nothing that kelvo
    remembered (with ``cache_enabled``) from a store registered under ``name`` before;
    requests already running go on reading from the store they started with.
    """
    global _stores, _registrations, _registration_count, _served
    if not isinstance(name, str):
        hint = ""
        if isinstance(name, os.PathLike):
            # A folder handed first: the name the documents use comes first, the store second.
            stem = os.path.splitext(os.path.basename(os.fsdecode(name)))[0] or "store"
            hint = ('; a store is registered under the name the documents use, its folder second: '
                    f'kelvo_bound.zarr.register_store({stem!r}, x)')
        raise TypeError(f"store name must be a str, not {type(name).__name__}{hint}")
    served = _as_byte_store(store)
    with _stores_lock:
        _registration_count += 1
        _stores = {**_stores, name: served}
        _registrations = {**_registrations, name: _registration_count}
        _served = (_stores, _registrations)
    return served


def unregister_store(name: str) -> None:
    """Stop serving ``name``; raises :class:`StoreNotRegisteredError` if nothing is."""
    global _stores, _registrations, _served
    with _stores_lock:
        if name not in _stores:
            raise StoreNotRegisteredError(f"no store is registered under the name {name!r}")
        _stores = {k: v for k, v in _stores.items() if k != name}
        _registrations = {k: v for k, v in _registrations.items() if k != name}
        _served = (_stores, _registrations)


def registered_store(name: str) -> ByteStore:
    """The store served under ``name``."""
    return _registered_in(_stores, name)


def _registered_in(stores: dict[str, ByteStore], name: str) -> ByteStore:
    store = stores.get(name)
    if store is None:
        # kelvo reads nothing that is not registered, whatever the request's `stores` map
        # describes: say how to register it, beside what is.
        served = ", ".join(repr(n) for n in stores) or "none"
        raise StoreNotRegisteredError(
            f"no store is registered under the name {name!r} (registered: {served}); register it before the "
            f"request: kelvo_bound.zarr.register_store({name!r}, store), store a directory, a mapping of keys to "
            "bytes or a zarr store")
    return store


def registered_store_names() -> list[str]:
    """The registered names, in registration order."""
    return list(_stores)


async def _or_empty(read: Callable[[], Awaitable[bytes | None]]) -> bytes:
    # The store's read is made only once this coroutine runs: one that is closed unstarted
    # (its fetch was never scheduled) leaves no read behind unawaited.
    value = await read()
    return b"" if value is None else value


class _Answered:
    """A fetch answered as it is asked for: a plain dict's value, read in place. Awaitable
    like any other fetch; the native library takes the value without the event loop.
    When reading it raised, ``value`` is None and awaiting raises that error."""

    __slots__ = ("value", "_error")
    value: bytes | None

    def __init__(self, read: Callable[[], bytes]):
        try:
            self.value, self._error = read(), None
        except Exception as e:  # noqa: BLE001  raised where it is awaited, as a read's error is
            self.value, self._error = None, e

    def __await__(self):
        if self._error is not None:
            raise self._error
        return self.value
        yield  # a generator that never suspends


def _cut(value: bytes | None, offset: int, length: int | None, suffix: int | None) -> bytes:
    if value is None:
        return b""
    if suffix is not None:
        return _suffix(value, suffix)
    return value if length is None else _slice(value, offset, length)


def _answer(store: ByteStore, key: str, offset: int, length: int | None, suffix: int | None,
            read: Callable[[], Awaitable[bytes | None]]) -> Awaitable[bytes]:
    """A fetch's awaitable: the store's read, a missing value answered as empty bytes.

    A :class:`DirectoryStore`'s read is a :class:`kelvo_bound._files.FileRead`, which the
    native library reads itself, off the event loop and without the interpreter lock, when
    the answer is plain (a regular file, or nothing under the key); awaited from Python, or
    wherever that answer is not plain, it is the store's own read. A subclass may read as
    it likes: its reads are its own. A plain dict is read at once (it cannot block), into
    an answer the native library takes as it is."""
    if type(store) is DirectoryStore:
        return _files.FileRead(store._directory, key, offset, length, suffix, lambda: _or_empty(read))
    if type(store) is MappingStore and type(store.mapping) is dict:
        return _Answered(lambda: _cut(store._lookup(key), offset, length, suffix))
    return _or_empty(read)


# The protocol the native library calls. Fetches check their arguments at once and
# return an awaitable (a coroutine, a directory store's FileRead, or a dict's answer); the
# native side schedules it on the request's event loop, unless it reads the file itself or
# takes the answer as it is. A status peek on a name that nothing serves answers MISSING,
# so that an optional store such as "__fonts__" need not be registered; a fetch from it
# raises StoreNotRegisteredError.
# Names are looked up among the stores of the request that calls (see `_request_stores`).


def zarr_get(store_name: str, key: str) -> Awaitable[bytes]:
    """Awaitable of the whole value under ``key``; empty bytes when it is missing."""
    store = _registered_in(_serving(), store_name)
    key = check_key(key)
    return _answer(store, key, 0, None, None, lambda: store.get(key))


def zarr_get_status(store_name: str, key: str) -> int:
    """0, 1 or 2: whether ``zarr_get`` can be served now."""
    store = _serving().get(store_name)
    return MISSING if store is None else int(store.status(check_key(key)))


def zarr_get_range_from_offset(store_name: str, key: str, offset: int, length: int) -> Awaitable[bytes]:
    """Awaitable of ``length`` bytes from ``offset`` (fewer at the end of the value)."""
    store = _registered_in(_serving(), store_name)
    offset, length, key = _check_count("offset", offset), _check_count("length", length), check_key(key)
    return _answer(store, key, offset, length, None, lambda: store.get_range(key, offset, length))


def zarr_get_range_from_offset_status(store_name: str, key: str, offset: int, length: int) -> int:
    """0, 1 or 2: whether ``zarr_get_range_from_offset`` can be served now."""
    offset, length = _check_count("offset", offset), _check_count("length", length)
    store = _serving().get(store_name)
    return MISSING if store is None else int(store.range_status(check_key(key), offset, length))


def zarr_get_range_from_end(store_name: str, key: str, n: int) -> Awaitable[bytes]:
    """Awaitable of the last ``n`` bytes of the value (all of it when shorter)."""
    store = _registered_in(_serving(), store_name)
    n, key = _check_count("suffix length", n), check_key(key)
    return _answer(store, key, 0, None, n, lambda: store.get_suffix(key, n))


def zarr_get_range_from_end_status(store_name: str, key: str, n: int) -> int:
    """0, 1 or 2: whether ``zarr_get_range_from_end`` can be served now."""
    n = _check_count("suffix length", n)
    store = _serving().get(store_name)
    return MISSING if store is None else int(store.suffix_status(check_key(key), n))
