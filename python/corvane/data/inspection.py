"""What the engine will build from a CSV, and what it will drop or refuse.

The loader is strict and terse by design: it keeps only the dates every
symbol has, without notice, and stops at the first bad row. Before trusting a
file with an evaluation, a user wants the whole picture at once; this report
gives it, and takes the verdict (and the exact error) from the engine itself.
"""

from __future__ import annotations

import itertools
import re
from dataclasses import dataclass, field

from ._table import build_table, iter_lines, survey
from .window import load_error, rebase_problem

_FEW = 5  # examples shown per finding

_ISO_DATE = re.compile(r"\d{4}-\d{2}-\d{2}(?:[T ].*)?")
# Date-like labels whose text order is not their calendar order: the year
# last (20/02/2023, 02/20/2023), or month and day not zero-padded (2023-2-5).
# Year-first, zero-padded forms sort right whatever the separator.
_DATE_LIKE = re.compile(r"\d{1,4}[-/.]\d{1,2}[-/.]\d{1,4}(?:[T ].*)?")
_SORTABLE_DATE = re.compile(r"\d{4}([-/.])\d{2}\1\d{2}(?:[T ].*)?")
_ROW_IN_ERROR = re.compile(r"CSV row (\d+): ")


def _unsortable_date(label: str) -> bool:
    if _ISO_DATE.fullmatch(label) or _SORTABLE_DATE.fullmatch(label):
        return False
    return _DATE_LIKE.fullmatch(label) is not None


def _first(items: list[str]) -> str:
    shown = ", ".join(items[:_FEW])
    return shown + (", ..." if len(items) > _FEW else "")


def _finding(label: str, examples: list[str], why: str) -> str:
    """"label: count", then why it matters and the first few examples, if any."""
    line = f"{label}: {len(examples)}"
    return line + why + _first(examples) if examples else line


@dataclass(frozen=True)
class InspectReport:
    ok: bool  # the engine loads the text
    error: str | None = None  # the engine's message when it does not
    error_line: str | None = None  # the text of the row the error names
    header_error: bool = False  # nothing past the header could be read
    rows_per_symbol: dict[str, int] = field(default_factory=dict)
    n_bars: int = 0
    first_date: str | None = None
    last_date: str | None = None
    dropped_dates: list[str] = field(default_factory=list)
    non_positive: list[tuple[int, str, str, float]] = field(
        default_factory=list
    )  # (row, date, symbol, close)
    unsortable_dates: list[str] = field(default_factory=list)
    duplicates: list[tuple[int, int, str, str]] = field(
        default_factory=list
    )  # (first row, repeat, date, symbol)
    unreadable: list[tuple[int, str]] = field(default_factory=list)  # (row, what)

    def lines(self) -> list[str]:
        if self.header_error:
            return [f"load error: {self.error}"]
        out = [f"symbols: {len(self.rows_per_symbol)}"]
        width = max((len(s) for s in self.rows_per_symbol), default=0)
        out += [f"  {s:<{width}}  {n} rows" for s, n in self.rows_per_symbol.items()]
        bars = f"bars: {self.n_bars} (dates every symbol has)"
        if self.n_bars:
            bars += f", {self.first_date} .. {self.last_date}"
        out.append(bars)
        out.append(_finding("dropped dates", self.dropped_dates,
                            " (not every symbol has them): "))
        out.append(_finding(
            "non-positive closes",
            [f"row {r} ({d}, {s}) {c!r}" for r, d, s, c in self.non_positive],
            " (no trading at those bars): "))
        out.append(_finding(
            "non-ISO dates", self.unsortable_dates,
            " (bars are ordered by the label's text, which is not the calendar's): "))
        out.append(_finding(
            "duplicate keys",
            [f"row {b} repeats row {a} ({d}, {s})" for a, b, d, s in self.duplicates], ": "))
        out.append(_finding("unreadable rows",
                            [f"row {r}: {what}" for r, what in self.unreadable], ": "))
        if self.ok:
            out.append("loads: yes")
        else:
            out.append(f"load error: {self.error}")
            if self.error_line is not None:
                out.append(f"  {self.error_line}")
        return out


def inspect_csv(text: str) -> InspectReport:
    """A report on `text` as the engine's CSV loader will read it."""
    error = load_error(text)
    if error is None:
        # Evaluations anonymise by default: a file they would refuse does not load.
        problem = rebase_problem(build_table(text))
        if problem is not None:
            error = f"{problem} (it loads with --no-anonymize)"
    result = survey(text)
    if result.header_error is not None:
        return InspectReport(ok=False, error=error, header_error=True)
    error_line = None
    match = _ROW_IN_ERROR.match(error or "")
    if match:
        number = int(match.group(1))
        line = next(itertools.islice(iter_lines(text), number - 1, None), "")
        error_line = f"row {number}: {line}"
    common = result.common
    common_set = set(common)
    return InspectReport(
        ok=error is None,
        error=error,
        error_line=error_line,
        rows_per_symbol=result.rows_per_symbol,
        n_bars=len(common),
        first_date=common[0] if common else None,
        last_date=common[-1] if common else None,
        dropped_dates=sorted(d for d in result.dates if d not in common_set),
        non_positive=result.non_positive,
        unsortable_dates=sorted(d for d in result.dates if _unsortable_date(d)),
        duplicates=result.duplicates,
        unreadable=result.problems,
    )
