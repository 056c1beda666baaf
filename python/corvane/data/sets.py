"""The data sets a user can name with `--data`: the built-in ones, and the
S&P 500 sample that the optional package skfolio ships when it is installed.

Listing reads only small metadata (no price file, no heavy import), so
`corvane data list` and start-up stay fast. Loading a built-in set verifies
its checksum first: a damaged installation must fail loudly, not trade on
silently altered prices.
"""

from __future__ import annotations

import codecs
import gzip
import hashlib
import importlib.metadata
import importlib.resources
import importlib.util
import json
import os
from dataclasses import dataclass

from ._table import common_dates, scan, split_lines
from .errors import DataError

_BUILTIN_METADATA = "us_stocks.json"
_SKFOLIO_SET = "sp500"
_SKFOLIO_FILE = ("datasets", "data", "sp500_dataset.csv.gz")


@dataclass(frozen=True)
class DatasetInfo:
    name: str
    symbols: tuple[str, ...]
    first_date: str
    last_date: str
    n_bars: int  # dates every symbol has: the bars the engine trades
    provenance: str
    licence: str
    sha256: str = ""  # of the file read; empty when the set is not verified against a pinned sum


def _package_file(name: str):
    return importlib.resources.files(__package__).joinpath(name)


def _builtin_metadata() -> dict:
    return json.loads(_package_file(_BUILTIN_METADATA).read_text(encoding="utf-8"))


def _builtin_infos(meta: dict) -> list[DatasetInfo]:
    return [
        DatasetInfo(
            name=name,
            symbols=tuple(spec["symbols"]),
            first_date=spec["first_date"],
            last_date=spec["last_date"],
            n_bars=spec["n_bars"],
            provenance=meta["provenance"],
            licence=meta["licence"],
            sha256=meta["sha256"],
        )
        for name, spec in meta["sets"].items()
    ]


def _skfolio_path() -> str | None:
    # find_spec on the top-level name locates the package without running its
    # __init__ (which pulls in scikit-learn and pandas).
    spec = importlib.util.find_spec("skfolio")
    if spec is None or not spec.submodule_search_locations:
        return None
    for location in spec.submodule_search_locations:
        path = os.path.join(location, *_SKFOLIO_FILE)
        if os.path.isfile(path):
            return path
    return None


def _skfolio_version() -> str:
    try:
        return importlib.metadata.version("skfolio")
    except importlib.metadata.PackageNotFoundError:
        return "unknown version"


def _read_gzip(path: str) -> tuple[bytes, str]:
    with open(path, "rb") as file:
        raw = file.read()
    return raw, gzip.decompress(raw).decode("utf-8")


def _wide_rows(text: str) -> tuple[list[str], list[list[str]]]:
    lines = text.splitlines()
    symbols = [name.strip() for name in lines[0].split(",")][1:]
    rows = [[value.strip() for value in line.split(",")] for line in lines[1:] if line.strip()]
    return symbols, rows


def _wide_to_long(symbols: list[str], rows: list[list[str]]) -> str:
    """skfolio's table has a date column and one price column per stock; the
    engine reads one row per (date, symbol). Missing prices stay missing, so
    the loader drops their dates as it would for any file."""
    out = ["date,symbol,close"]
    for fields in rows:
        out.extend(f"{fields[0]},{s},{v}" for s, v in zip(symbols, fields[1:]) if v)
    out.append("")
    return "\n".join(out)


def _skfolio_info(path: str, symbols: list[str], rows: list[list[str]], sha256: str) -> DatasetInfo:
    complete = sorted(f[0] for f in rows if len(f) == len(symbols) + 1 and all(f[1:]))
    return DatasetInfo(
        name=_SKFOLIO_SET,
        symbols=tuple(sorted(symbols)),
        first_date=complete[0] if complete else "",
        last_date=complete[-1] if complete else "",
        n_bars=len(complete),
        provenance=(
            f"skfolio {_skfolio_version()}: daily adjusted closes of "
            f"{len(symbols)} S&P 500 stocks ({path})"
        ),
        licence="BSD-3-Clause (skfolio); skfolio marks it for testing and examples only",
        sha256=sha256,
    )


def _read_skfolio() -> tuple[str, bytes, list[str], list[list[str]]] | None:
    path = _skfolio_path()
    if path is None:
        return None
    try:
        raw, text = _read_gzip(path)
    except (OSError, EOFError, gzip.BadGzipFile, UnicodeDecodeError) as exc:
        raise DataError(f"cannot read skfolio's data file {path}: {exc}") from exc
    symbols, rows = _wide_rows(text)
    return path, raw, symbols, rows


def list_datasets() -> list[DatasetInfo]:
    """The built-in sets, then skfolio's S&P 500 sample when skfolio is installed."""
    infos = _builtin_infos(_builtin_metadata())
    found = _read_skfolio()
    if found is not None:
        path, raw, symbols, rows = found
        infos.append(_skfolio_info(path, symbols, rows, hashlib.sha256(raw).hexdigest()))
    return infos


def _verified_builtin_text(meta: dict) -> str:
    resource = _package_file(meta["file"])
    raw = resource.read_bytes()
    digest = hashlib.sha256(raw).hexdigest()
    if digest != meta["sha256"]:
        raise DataError(
            f"built-in data file {meta['file']} is damaged: SHA-256 {digest}, "
            f"expected {meta['sha256']}; reinstall corvane"
        )
    return gzip.decompress(raw).decode("utf-8")


def _select(text: str, symbols: tuple[str, ...]) -> str:
    """The rows of `symbols` on the dates all of them have, date by date."""
    wanted = set(symbols)
    rows = [row for row in scan(text).rows if row.symbol in wanted]
    keep = set(common_dates(rows))
    lines = split_lines(text)
    selected = sorted(
        (row.date, row.symbol, lines[row.line - 1]) for row in rows if row.date in keep
    )
    return "\n".join([lines[0], *(line for _, _, line in selected), ""])


def load_dataset(name: str) -> str:
    """The long-format CSV text of a set named by `list_datasets`."""
    meta = _builtin_metadata()
    if name in meta["sets"]:
        return _select(_verified_builtin_text(meta), tuple(meta["sets"][name]["symbols"]))
    if name == _SKFOLIO_SET:
        found = _read_skfolio()
        if found is None:
            raise DataError(
                f"data set '{name}' needs the optional package skfolio (pip install skfolio)"
            )
        return _wide_to_long(found[2], found[3])
    known = ", ".join([*meta["sets"], _SKFOLIO_SET])
    raise DataError(f"unknown data set '{name}' (known: {known})")


# A packed file is refused as soon as it unpacks past this many bytes: a few
# megabytes of gzip can unpack to many gigabytes. 512 MiB holds 25 years of
# daily closes of 2,000 symbols.
MAX_UNPACKED_BYTES = 512 << 20
_CHUNK = 1 << 20
_GZIP_MAGIC = b"\x1f\x8b"


def read_csv_file(path: str, max_unpacked: int | None = None) -> str:
    """A user's CSV file as text for the loader: the one reader of `data inspect`
    and `--csv`. A gzip file (by its name or its first bytes) is unpacked, up
    to `max_unpacked` bytes (default: MAX_UNPACKED_BYTES).

    A byte-order mark (which spreadsheet programs write) is dropped: it is an
    encoding artefact, and left in place it would hide the "date" header.
    """
    try:
        with open(path, "rb") as file:
            packed = path.endswith(".gz") or file.read(2) == _GZIP_MAGIC
            file.seek(0)
            if not packed:
                # Block by block: the whole file's bytes and its text are never held together.
                return _decoded(path, iter(lambda: file.read(_CHUNK), b""))
            with gzip.GzipFile(fileobj=file) as unpacking:
                limit = MAX_UNPACKED_BYTES if max_unpacked is None else max_unpacked
                return _decoded(path, _bounded_chunks(path, unpacking, limit))
    except OSError as exc:
        if isinstance(exc, gzip.BadGzipFile):
            raise DataError(f"cannot read {path}: not a complete gzip file ({exc})") from exc
        raise DataError(f"cannot read {path}: {exc.strerror or exc}") from exc
    except EOFError as exc:
        raise DataError(f"cannot read {path}: not a complete gzip file ({exc})") from exc


def _bounded_chunks(path: str, stream, limit: int):
    total = 0
    while True:
        chunk = stream.read(_CHUNK)
        if not chunk:
            return
        total += len(chunk)
        if total > limit:
            raise DataError(f"cannot read {path}: it unpacks to more than {limit} bytes "
                            "(the bound on an unpacked CSV file)")
        yield chunk


def _decoded(path: str, chunks) -> str:
    """UTF-8 text from byte chunks, decoded as they come, without its byte-order mark."""
    decoder = codecs.getincrementaldecoder("utf-8-sig")()
    parts, fed = [], 0  # fed: bytes given to the decoder so far
    try:
        for chunk in chunks:
            fed += len(chunk)
            parts.append(decoder.decode(chunk))
        parts.append(decoder.decode(b"", final=True))
    except UnicodeDecodeError as exc:
        # exc.object is the bytes the decoder held back, then the chunk: it ends at `fed`.
        at = fed - len(exc.object) + exc.start
        raise DataError(f"cannot read {path}: not UTF-8 text (at byte offset {at})") from exc
    return "".join(parts)


def format_dataset_list(infos: list[DatasetInfo]) -> str:
    """The `corvane data list` text: one block per set."""
    blocks = []
    for info in infos:
        blocks.append(
            "\n".join(
                [
                    f"{info.name}: {len(info.symbols)} symbols, {info.n_bars} bars, "
                    f"{info.first_date} .. {info.last_date}",
                    f"  symbols:    {' '.join(info.symbols)}",
                    f"  provenance: {info.provenance}",
                    f"  licence:    {info.licence}",
                ]
            )
        )
    return "\n\n".join(blocks) + "\n" if blocks else ""
