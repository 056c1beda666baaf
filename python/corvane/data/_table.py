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


@dataclass(frozen=True)
class Row:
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
    rows: list[Row] = field(default_factory=list)  # readable rows, first of each key only
    problems: list[tuple[int, str]] = field(
        default_factory=list
    )  # (line, what) for unreadable rows
    duplicates: list[tuple[int, int, str, str]] = field(
        default_factory=list
    )  # (first, repeat, date, symbol)


def _header_positions(header: str) -> tuple[dict[str, int] | None, str | None]:
    names = [trim(name) for name in header.split(",")]
    if len(set(names)) != len(names):
        return None, "CSV header contains duplicate column names"
    for required in ("date", "symbol", "close"):
        if required not in names:
            return None, f"CSV header missing '{required}'"
    return {
        name: names.index(name) for name in ("date", "symbol", "close", "dividend") if name in names
    }, None


def _read_row(
    fields: list[str], pos: dict[str, int]
) -> tuple[tuple[str, str, float, float] | None, str]:
    def field_at(name: str) -> str | None:
        index = pos[name]
        return trim(fields[index]) if index < len(fields) else None

    date, symbol = field_at("date"), field_at("symbol")
    if date is None or symbol is None:
        return None, "too few columns"
    if not date or not symbol:
        return None, "date and symbol must be nonempty"
    close_text = field_at("close")
    if close_text is None:
        return None, "too few columns"
    close = parse_number(close_text)
    if close is None:
        return None, "non-numeric close"
    if close != close or close in (float("inf"), float("-inf")):
        return None, "close must be finite"
    dividend = 0.0
    if "dividend" in pos:
        dividend_text = field_at("dividend")
        if dividend_text is None:
            return None, "too few columns"
        value = parse_number(dividend_text)
        if value is None:
            return None, "non-numeric dividend"
        if value != value or value in (float("inf"), float("-inf")) or value < 0.0:
            return None, "dividend must be finite and nonnegative"
        dividend = value
    return (date, symbol, close, dividend), ""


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
    result.has_dividend = "dividend" in pos
    first_line_of: dict[tuple[str, str], int] = {}
    for number, line in enumerate(lines[1:], start=2):
        if not trim(line):
            continue
        values, problem = _read_row(line.split(","), pos)
        if values is None:
            result.problems.append((number, problem))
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
    """The data set of a text that the engine has accepted."""
    result = scan(text)
    dates = common_dates(result.rows)
    index = {date: i for i, date in enumerate(dates)}
    symbols = sorted({row.symbol for row in result.rows})
    closes = {symbol: [0.0] * len(dates) for symbol in symbols}
    dividends = {symbol: [0.0] * len(dates) for symbol in symbols} if result.has_dividend else None
    for row in result.rows:
        i = index.get(row.date)
        if i is None:
            continue
        closes[row.symbol][i] = row.close
        if dividends is not None:
            dividends[row.symbol][i] = row.dividend
    return Table(tuple(dates), closes, dividends)
