"""Files the harness writes: never over the run store or an input, never half-written.

An output is written to a temporary file in its own folder and renamed into
place, so a failed write (a full disk, an interrupt) leaves the old file or
nothing, never a truncated one. Before anything is written, a path that names
the run store (or its SQLite companions) or a file being read is refused: one
typo must not replace months of stored runs.
"""

from __future__ import annotations

import os
import stat
import tempfile
from typing import Iterable, Optional

# Files SQLite keeps beside a database while it is open or recovering.
STORE_COMPANIONS = ("", "-wal", "-shm", "-journal")


class OutputError(Exception):
    """An output path that is refused or cannot be written; the text says why."""


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)  # hard links, bind mounts
    except OSError:
        return False


def store_files(store_path: Optional[str]) -> list:
    """The store and the files SQLite keeps beside it."""
    if store_path is None:
        return []
    return [store_path + suffix for suffix in STORE_COMPANIONS]


def check_output(path: str, store: Optional[str] = None, inputs: Iterable = ()) -> None:
    """Refuses `path` when it is the run store, one of its companion files or an
    input; also when its folder does not exist, so that a long run is not
    wasted on an output that cannot be written."""
    for protected in store_files(store):
        if _same_file(path, protected):
            raise OutputError(f"{path!r} is the run store {store!r}"
                              + ("" if protected == store else f" (its {protected[len(store):]} "
                                                               "file)")
                              + "; writing there would destroy the stored runs")
    for source in inputs:
        if source is not None and _same_file(path, source):
            raise OutputError(f"{path!r} is an input of this command; writing there would "
                              "replace it")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise OutputError(f"cannot write {path!r}: no folder {folder!r}")
    if os.path.isdir(path):
        raise OutputError(f"cannot write {path!r}: it is a folder")


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def write_text(path: str, chunks, newline: Optional[str] = None) -> None:
    """Writes `chunks` (a text, or an iterable of texts) to `path` as UTF-8,
    through a temporary file in the same folder renamed into place.

    A path that is not a regular file (a terminal, a pipe, /dev/null) is
    written directly: there is nothing there to keep.
    """
    if isinstance(chunks, str):
        chunks = (chunks,)
    target = os.path.realpath(path)  # a symbolic link is written through, as open() would
    try:
        existing = os.stat(target)
    except FileNotFoundError:
        existing = None
    except OSError as exc:
        raise OutputError(f"cannot write {path!r}: {exc.strerror or exc}") from None
    try:
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            with open(target, "w", encoding="utf-8", newline=newline) as f:
                f.writelines(chunks)
            return
        _write_replacing(target, chunks, newline,
                         stat.S_IMODE(existing.st_mode) if existing else _new_file_mode())
    except OSError as exc:
        raise OutputError(f"cannot write {path!r}: {exc.strerror or exc}") from None


def _write_replacing(target: str, chunks, newline, mode: int) -> None:
    folder, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline=newline) as f:
            f.writelines(chunks)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
