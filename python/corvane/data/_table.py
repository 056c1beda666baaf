"""A Python reading of the long-format CSV, faithful to the engine's loader.

The engine builds the data set an environment trades on; this module reads
the same text the same way (line splitting, trimming, number syntax, byte
order of dates and symbols, dates common to all symbols) so that windows can
be cut and files inspected before the engine sees them. Unlike the engine it
does not stop at the first problem: it notes each one and reads on, which is
what an inspection needs. The engine stays the authority on whether a text
loads; callers ask it.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import NamedTuple

# The white space the loader trims: ASCII space and \t..\r, and the Unicode
# spaces beyond ASCII. str.strip() without arguments would also strip
# U+001C..U+001F, which the loader keeps.
_SPACE = (
    " \t\n\v\f\r\x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)

_NUMBER = re.compile(r"[+-]?(?:(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?|(?i:inf|infinity|nan))")


def trim(text: str) -> str:
    return text.strip(_SPACE)


def parse_number(text: str) -> float | None:
    """The loader's number syntax; Python's float() accepts more (underscores)."""
    if _NUMBER.fullmatch(text) is None:
        return None
    return float(text)


def split_lines(text: str) -> list[str]:
    """Lines as the loader sees them: split at LF, a CR right before it dropped."""
    if not text:
        return []
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()  # a final line feed ends the last line; it does not start another
    return [line[:-1] if line.endswith("\r") else line for line in lines]


class Row(NamedTuple):
    line: int
    date: str
    symbol: str
    close: float
    dividend: float


@dataclass
class Scan:
    """Everything readable in a text, and each problem met on the way."""

    header_error: str | None = None
    has_dividend: bool = False
    # Readable rows, the first of each (date, symbol) key only.
    rows: list[Row] = field(default_factory=list)
    # (line, what) for each unreadable row.
    problems: list[tuple[int, str]] = field(default_factory=list)
    # (first line, repeating line, date, symbol) for each repeated key.
    duplicates: list[tuple[int, int, str, str]] = field(default_factory=list)


_COLUMNS = ("date", "symbol", "close", "dividend")


def _header_positions(header: str) -> tuple[list[int] | None, str | None]:
    """Positions of date, symbol, close and dividend (-1: no dividend column)."""
    names = [trim(name) for name in header.split(",")]
    if len(set(names)) != len(names):
        return None, "CSV header contains duplicate column names"
    for required in _COLUMNS[:3]:
        if required not in names:
            return None, f"CSV header missing '{required}'"
    return [names.index(name) if name in names else -1 for name in _COLUMNS], None


def _finite(value: float) -> bool:
    return value - value == 0.0  # NaN and the infinities give NaN


def _read_row(fields: list[str], pos: list[int]) -> tuple[str, str, float, float] | str:
    """The row's values, or what is wrong with it, checked in the loader's order."""
    n = len(fields)
    i_date, i_symbol, i_close, i_dividend = pos
    if i_date >= n or i_symbol >= n:
        return "too few columns"
    date, symbol = fields[i_date].strip(_SPACE), fields[i_symbol].strip(_SPACE)
    if not date or not symbol:
        return "date and symbol must be nonempty"
    if i_close >= n:
        return "too few columns"
    close = parse_number(fields[i_close].strip(_SPACE))
    if close is None:
        return "non-numeric close"
    if not _finite(close):
        return "close must be finite"
    dividend = 0.0
    if i_dividend >= 0:
        if i_dividend >= n:
            return "too few columns"
        value = parse_number(fields[i_dividend].strip(_SPACE))
        if value is None:
            return "non-numeric dividend"
        if not _finite(value) or value < 0.0:
            return "dividend must be finite and nonnegative"
        dividend = value
    return date, symbol, close, dividend


def scan(text: str) -> Scan:
    lines = split_lines(text)
    result = Scan()
    if not lines:
        result.header_error = "empty CSV"
        return result
    pos, error = _header_positions(lines[0])
    if pos is None:
        result.header_error = error
        return result
    result.has_dividend = pos[3] >= 0
    first_line_of: dict[tuple[str, str], int] = {}
    for number, line in enumerate(lines[1:], start=2):
        if not line.strip(_SPACE):
            continue
        values = _read_row(line.split(","), pos)
        if isinstance(values, str):
            result.problems.append((number, values))
            continue
        date, symbol, close, dividend = values
        key = (date, symbol)
        if key in first_line_of:
            result.duplicates.append((first_line_of[key], number, date, symbol))
            continue
        first_line_of[key] = number
        result.rows.append(Row(number, date, symbol, close, dividend))
    return result


def common_dates(rows: list[Row]) -> list[str]:
    """The dates every symbol has, in ascending byte order (code-point order of
    str equals byte order of UTF-8, so sorting str is the loader's order)."""
    dates_of: dict[str, set[str]] = {}
    for row in rows:
        dates_of.setdefault(row.symbol, set()).add(row.date)
    if not dates_of:
        return []
    return sorted(set.intersection(*dates_of.values()))


@dataclass(frozen=True)
class Table:
    """The data set the engine builds from a text that loads."""

    dates: tuple[str, ...]
    closes: dict[str, list[float]]  # symbol (byte order) -> close per date
    dividends: dict[str, list[float]] | None  # None when the text has no dividend column


def build_table(text: str) -> Table:
    """The data set of a text that the engine has accepted.

    Acceptance means every row reads, so this skips the checks that `scan`
    makes: it is the path every evaluation takes, on files of 100,000s of rows.
    """
    lines = split_lines(text)
    i_date, i_symbol, i_close, i_dividend = _header_positions(lines[0])[0]
    needed = max(i_date, i_symbol, i_close, i_dividend) + 1
    closes_at: dict[str, dict[str, float]] = {}
    dividends_at: dict[str, dict[str, float]] = {}
    for line in lines[1:]:
        fields = line.split(",")
        if len(fields) < needed:
            continue  # only a blank line can be this short in an accepted text
        symbol = fields[i_symbol].strip(_SPACE)
        date = fields[i_date].strip(_SPACE)
        # float() trims the same white space and more; the engine has already
        # refused anything it would read differently.
        closes_at.setdefault(symbol, {})[date] = float(fields[i_close])
        if i_dividend >= 0:
            dividends_at.setdefault(symbol, {})[date] = float(fields[i_dividend])
    dates = sorted(set.intersection(*(set(by_date) for by_date in closes_at.values())))
    symbols = sorted(closes_at)
    closes = {s: [closes_at[s][d] for d in dates] for s in symbols}
    dividends = (
        {s: [dividends_at[s][d] for d in dates] for s in symbols} if i_dividend >= 0 else None
    )
    return Table(tuple(dates), closes, dividends)
