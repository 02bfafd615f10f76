"""Types of the native module `kelvo_bound._files`: the directory store's file reads."""

class FileBytes(bytes):
    """The contents of a file: bytes, in memory that is reused once they are gone."""

def read(fd: int, offset: int, length: int | None, suffix: int | None) -> FileBytes:
    """The bytes of the open regular file ``fd`` from ``offset`` (at most ``length`` of
    them when it is not None), or its last ``suffix`` bytes when that is not None; fewer
    at the end of the file. Reads without the interpreter lock."""
