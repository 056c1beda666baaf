"""Builds the real data set shipped inside the package.

Source: the stock prices that the `bokeh_sampledata` package ships
(stocks.csv.gz: Quandl WIKI Prices, which their publisher declared public
domain and free to redistribute). It is read here, never at run time:

    pip install bokeh_sampledata
    python tools/build_dataset.py

Writes python/corvane/data/us_stocks.csv.gz (long format, date,symbol,close)
and us_stocks.json beside it (provenance, licence, SHA-256, the named sets).

Prices are the source's adjusted closes (split- and dividend-adjusted), copied
digit for digit. Adjusted closes already carry the dividends as price, so the
file has no dividend column: crediting dividends on top would count them
twice. Unadjusted closes would show splits as crashes (AAPL's close went from
88.99 to 44.86 over the 2:1 split of February 2005), which would turn into
rewards no holder ever had.
"""

from __future__ import annotations

import csv
import gzip
import hashlib
import importlib.metadata
import importlib.util
import io
import json
import os
import sys

SYMBOLS = ("AAPL", "GOOG", "IBM", "MSFT")
SETS = {
    "stocks4": {
        "symbols": ["AAPL", "GOOG", "IBM", "MSFT"],
        "description": "four US large caps on the dates all four traded (GOOG listed 2004-08-19)",
    },
    "stocks3": {
        "symbols": ["AAPL", "IBM", "MSFT"],
        "description": "the three with the full 2000-2013 history",
    },
}
SOURCE_FILE = ("_data", "stocks.csv.gz")
OUT_DIR = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "python", "corvane", "data"
)
OUT_CSV = "us_stocks.csv.gz"
OUT_META = "us_stocks.json"


def source_path() -> str:
    spec = importlib.util.find_spec("bokeh_sampledata")
    if spec is None or not spec.submodule_search_locations:
        sys.exit("bokeh_sampledata is not installed: pip install bokeh_sampledata")
    return os.path.join(list(spec.submodule_search_locations)[0], *SOURCE_FILE)


def read_source(raw: bytes) -> list[tuple[str, str, str]]:
    reader = csv.DictReader(io.StringIO(gzip.decompress(raw).decode("utf-8")))
    rows = []
    for record in reader:
        if record["Ticker"] not in SYMBOLS:
            continue
        close = record["Adj Close"].strip()
        value = float(close)
        if not value > 0.0 or value == float("inf"):
            sys.exit(
                f"unexpected adjusted close {close!r} for {record['Ticker']} on {record['Date']}"
            )
        rows.append((record["Date"].strip(), record["Ticker"], close))
    return sorted(rows)


def set_summary(rows: list[tuple[str, str, str]], symbols: list[str]) -> dict:
    dates_of = {symbol: {date for date, s, _ in rows if s == symbol} for symbol in symbols}
    common = sorted(set.intersection(*dates_of.values()))
    return {"first_date": common[0], "last_date": common[-1], "n_bars": len(common)}


def main() -> None:
    path = source_path()
    with open(path, "rb") as file:
        raw = file.read()
    rows = read_source(raw)
    text = "date,symbol,close\n" + "".join(f"{d},{s},{c}\n" for d, s, c in rows)
    data = text.encode("utf-8")
    buffer = io.BytesIO()
    # No file name and a zero time stamp in the gzip header: rebuilding gives the same bytes.
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=buffer, mtime=0) as gz:
        gz.write(data)
    packed = buffer.getvalue()

    version = importlib.metadata.version("bokeh_sampledata")
    sets = {name: {**spec, **set_summary(rows, spec["symbols"])} for name, spec in SETS.items()}
    meta = {
        "file": OUT_CSV,
        "sha256": hashlib.sha256(packed).hexdigest(),
        "csv_sha256": hashlib.sha256(data).hexdigest(),
        "rows": len(rows),
        "provenance": (
            f"bokeh_sampledata {version} stocks.csv.gz (Quandl WIKI Prices), adjusted closes"
        ),
        "licence": (
            "public domain (the Quandl WIKI data were declared public domain by their publisher)"
        ),
        "prices": (
            "adjusted close (split- and dividend-adjusted) as the source gives it; "
            "no dividend column"
        ),
        "source": {
            "package": "bokeh_sampledata",
            "version": version,
            "file": "/".join(("bokeh_sampledata",) + SOURCE_FILE),
            "sha256": hashlib.sha256(raw).hexdigest(),
            "column": "Adj Close",
            "origin": "Quandl WIKI Prices, archived copy; https://data.nasdaq.com/databases/WIKIP",
        },
        "built_by": "tools/build_dataset.py",
        "sets": sets,
    }
    with open(os.path.join(OUT_DIR, OUT_CSV), "wb") as file:
        file.write(packed)
    with open(os.path.join(OUT_DIR, OUT_META), "w", encoding="utf-8") as file:
        json.dump(meta, file, indent=2)
        file.write("\n")
    print(
        f"wrote {OUT_CSV}: {len(rows)} rows, {len(packed)} bytes; sets: "
        + ", ".join(f"{n} ({s['n_bars']} bars)" for n, s in sets.items())
    )


if __name__ == "__main__":
    main()
