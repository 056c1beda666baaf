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
from array import array
from dataclasses import dataclass, field
from typing import Iterator, NamedTuple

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


def _readable_rows(lines, pos: list[int], problems: list):
    """(line number, date, symbol, close, dividend) of each readable row after
    the header; (line number, what is wrong) of each other one goes to `problems`."""
    for number, line in enumerate(lines, start=2):
        if not line.strip(_SPACE):
            continue
        values = _read_row(line.split(","), pos)
        if isinstance(values, str):
            problems.append((number, values))
            continue
        yield (number, *values)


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
    for number, date, symbol, close, dividend in _readable_rows(lines[1:], pos, result.problems):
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
    closes: dict[str, array]  # symbol (byte order) -> close per date
    dividends: dict[str, array] | None  # None when the text has no dividend column


def iter_lines(text: str, block: int = 1 << 20) -> Iterator[str]:
    """The lines of `split_lines`, one at a time: a block of text is split at a
    time, so no list of every line of a large file is ever held."""
    n, start = len(text), 0
    while start < n:
        end = text.rfind("\n", start, start + block)
        if end < 0:
            end = text.find("\n", start + block)
        if end < 0:
            end = n  # the last line, with no line feed after it
        for line in text[start:end].split("\n"):
            yield line[:-1] if line.endswith("\r") else line
        start = end + 1


def build_table(text: str) -> Table:
    """The data set of a text that the engine has accepted.

    Acceptance means every row reads, so this skips the checks that `scan`
    makes: it is the path every evaluation takes, on files of 100,000s of rows.
    It reads the text in one pass and keeps each row in 12 to 20 bytes (a date
    number and the values, in arrays), so its memory stays below the text's.
    """
    lines = iter_lines(text)
    i_date, i_symbol, i_close, i_dividend = _header_positions(next(lines))[0]
    needed = max(i_date, i_symbol, i_close, i_dividend) + 1
    date_number: dict[str, int] = {}
    rows: dict[str, tuple[array, array, array]] = {}
    for line in lines:
        fields = line.split(",")
        if len(fields) < needed:
            continue  # only a blank line can be this short in an accepted text
        symbol = fields[i_symbol].strip(_SPACE)
        date = fields[i_date].strip(_SPACE)
        number = date_number.setdefault(date, len(date_number))
        entry = rows.get(symbol)
        if entry is None:
            entry = rows[symbol] = (array("l"), array("d"), array("d"))
        entry[0].append(number)
        # float() trims the same white space and more; the engine has already
        # refused anything it would read differently.
        entry[1].append(float(fields[i_close]))
        if i_dividend >= 0:
            entry[2].append(float(fields[i_dividend]))
    held_by = array("l", bytes(8 * len(date_number)))
    for entry in rows.values():
        for number in set(entry[0]):  # one symbol's rows at a time
            held_by[number] += 1
    dates = sorted(date for date, number in date_number.items() if held_by[number] == len(rows))
    numbers = [date_number[date] for date in dates]
    del date_number, held_by
    closes, dividends = {}, ({} if i_dividend >= 0 else None)
    for symbol in sorted(rows):
        date_numbers, close_values, dividend_values = rows.pop(symbol)
        # The last row of a repeated (date, symbol) holds, as in the loader.
        last_row = {number: i for i, number in enumerate(date_numbers)}
        at = [last_row[number] for number in numbers]
        closes[symbol] = array("d", (close_values[i] for i in at))
        if dividends is not None:
            dividends[symbol] = array("d", (dividend_values[i] for i in at))
    return Table(tuple(dates), closes, dividends)



@dataclass
class Survey:
    """What `data inspect` reports of a text, gathered in one pass that keeps
    each readable row in 16 bytes (a date number and a line number)."""

    header_error: str | None = None
    rows_per_symbol: dict[str, int] = field(default_factory=dict)  # first rows of each key
    dates: list[str] = field(default_factory=list)  # every date of a readable row
    common: list[str] = field(default_factory=list)  # the dates every symbol has, in order
    non_positive: list[tuple[int, str, str, float]] = field(default_factory=list)
    duplicates: list[tuple[int, int, str, str]] = field(default_factory=list)
    problems: list[tuple[int, str]] = field(default_factory=list)


def survey(text: str) -> Survey:
    """`scan`'s findings without keeping the rows: for files of any size."""
    lines = iter_lines(text)
    header = next(lines, None)
    if header is None:
        return Survey(header_error="empty CSV")
    pos, error = _header_positions(header)
    if pos is None:
        return Survey(header_error=error)
    result = Survey()
    date_number: dict[str, int] = {}
    rows: dict[str, tuple[array, array]] = {}  # symbol -> (date numbers, line numbers)
    for number, date, symbol, close, _ in _readable_rows(lines, pos, result.problems):
        entry = rows.get(symbol)
        if entry is None:
            entry = rows[symbol] = (array("l"), array("l"))
        entry[0].append(date_number.setdefault(date, len(date_number)))
        entry[1].append(number)
        if not close > 0.0:
            result.non_positive.append((number, date, symbol, close))
    result.dates = list(date_number)  # in numbering order
    held_by = array("l", bytes(8 * len(date_number)))
    repeats = set()
    for symbol in sorted(rows):
        first_line: dict[int, int] = {}  # one symbol's dates at a time
        for date, number in zip(*rows.pop(symbol)):
            if date in first_line:
                result.duplicates.append((first_line[date], number, result.dates[date], symbol))
                repeats.add(number)
            else:
                first_line[date] = number
                held_by[date] += 1
        result.rows_per_symbol[symbol] = len(first_line)
    result.duplicates.sort(key=lambda duplicate: duplicate[1])
    result.non_positive = [row for row in result.non_positive if row[0] not in repeats]
    n_symbols = len(result.rows_per_symbol)
    result.common = sorted(date for date, held in zip(result.dates, held_by)
                           if held == n_symbols)
    return result
