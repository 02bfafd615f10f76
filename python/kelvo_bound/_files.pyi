"""Types of the native module `kelvo_bound._files`: the directory store's file reads."""

import os
from collections.abc import Awaitable, Callable, Generator
from typing import Any

class FileBytes(bytes):
    """The contents of a file: bytes, in memory that is reused once they are gone."""

def read(fd: int, offset: int, length: int | None, suffix: int | None) -> FileBytes:
    """The bytes of the open regular file ``fd`` from ``offset`` (at most ``length`` of
    them when it is not None), or its last ``suffix`` bytes when that is not None; fewer
    at the end of the file. Reads without the interpreter lock."""

class Directory:
    """A directory held open (as a place to resolve names from) for as long as this
    object, or a read of a FileRead made with it, lives. Raises OSError when ``path`` is
    no directory."""

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    def fileno(self) -> int:
        """The directory's descriptor, to resolve names from (``dir_fd``)."""

class FileRead:
    """A directory store's read of the file under ``key`` beneath ``root``: awaited from
    Python it is ``fallback()``, the store's own read, while the native library reads
    plain files itself, off the event loop and without the interpreter lock."""

    def __init__(self, root: Directory, key: str, offset: int | None, length: int | None, suffix: int | None,
                 fallback: Callable[[], Awaitable[bytes]]) -> None: ...
    def __await__(self) -> Generator[Any, None, bytes]: ...
