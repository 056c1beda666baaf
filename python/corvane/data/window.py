"""Windows per seed and anonymisation of real data.

Each seed trades its own stretch of the data, so the seeds of an evaluation
are different periods rather than replays of one price path. With
anonymisation, a language model cannot recognise the stock or the month it is
trading and recall what came next: symbols get synthetic names in a
seed-dependent order, dates become trading-day counters, and every series is
rebased to 100.0 at the start of the window. Returns do not change: every
cost and every reward of the engine is a ratio of prices.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass, field

from .. import corvane_py as native
from ._table import Table, build_table
from .errors import DataError

_MASK = (1 << 64) - 1
# Each use of the seed gets its own stream, so that adding a draw to one never
# shifts another.
_WINDOW_STREAM = 0x57494E444F570001
_SYMBOL_STREAM = 0x53594D4F524D0002


class _SplitMix64:
    def __init__(self, state: int) -> None:
        self.state = state & _MASK

    def next(self) -> int:
        self.state = (self.state + 0x9E3779B97F4A7C15) & _MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
        return z ^ (z >> 31)

    def below(self, bound: int) -> int:
        """Uniform integer in [0, bound): outputs past the last whole multiple
        of `bound` are redrawn, so no value is favoured."""
        limit = (1 << 64) - (1 << 64) % bound
        while True:
            draw = self.next()
            if draw < limit:
                return draw % bound


def _check_seed(seed: int) -> int:
    if not isinstance(seed, int) or isinstance(seed, bool) or not 0 <= seed <= _MASK:
        raise ValueError(f"seed must be an int in [0, 2**64), got {seed!r}")
    return seed


def window_start(seed: int, n_bars: int, n_days: int) -> int:
    """The first bar of this seed's window of `n_days` bars out of `n_bars`,
    uniform over the `n_bars - n_days + 1` possible starts."""
    _check_seed(seed)
    if n_days < 1:
        raise DataError(f"a window needs at least 1 bar (n_days is {n_days})")
    if n_days > n_bars:
        raise DataError(
            f"data too short: {n_bars} bars (dates every symbol has), "
            f"fewer than the {n_days} days asked for; --n-days {n_bars} or fewer fits"
        )
    return _SplitMix64(seed ^ _WINDOW_STREAM).below(n_bars - n_days + 1)


@dataclass(frozen=True)
class PreparedWindow:
    """One seed's data: the text to hand to `TradingEnv.from_csv` (or
    `VecTradingEnv.from_csv`) with `window_start`/`window_end` as given (None:
    the text holds exactly the window), where it lies in the full data, and
    how anonymised names map back (empty when not anonymised). The original
    dates and the mapping are for the run's record, never for the agent's
    eyes: they undo the anonymisation."""

    csv_text: str
    window_start: int | None
    window_end: int | None
    start_bar: int
    first_date: str
    last_date: str
    mapping: dict = field(default_factory=dict)


def load_error(csv_text: str) -> str | None:
    """The engine's own message when it refuses the text, else None."""
    try:
        native.TradingEnv.from_csv(csv_text)
    except native.DataUnavailable as exc:
        error = str(exc).removeprefix("[DATA_UNAVAILABLE] ")
        if error.startswith("CSV header"):
            header = csv_text[:csv_text.find("\n")] if "\n" in csv_text else csv_text
            error += (f" (expected date, symbol, close and optionally dividend; found "
                      f"{header.rstrip(chr(13))[:200]!r})")
        return error
    return None


@functools.lru_cache(maxsize=4)
def _table(csv_text: str) -> Table:
    # Every seed of a run cuts from the same text: read it once.
    error = load_error(csv_text)
    if error is not None:
        raise DataError(f"the CSV does not load: {error}")
    return build_table(csv_text)


def _rebase_base(closes: list[float]) -> float:
    """The close that becomes 100.0: the window's first positive close. A series
    that starts at a non-positive close (the engine does not trade there) is
    rebased on its first positive one; one with no positive close keeps its
    signs and is scaled by its first non-zero magnitude."""
    for close in closes:
        if close > 0.0:
            return close
    for close in closes:
        if close != 0.0:
            return abs(close)
    return 1.0


def _rebased(values: list[float], base: float, symbol: str) -> list[float]:
    # Dividing first makes the base close exactly 1.0, hence exactly 100.0.
    rebased = [(value / base) * 100.0 for value in values]
    for value, new in zip(values, rebased):
        # Only prices spanning more than the double range can get here (a base
        # of 1e-309 next to 500): refuse rather than hand the engine an
        # infinite price or turn a tradable price into 0.0.
        if not math.isfinite(new) or (new == 0.0) != (value == 0.0):
            raise DataError(
                f"cannot rebase {symbol} to 100: {value!r} against a first price of "
                f"{base!r} leaves the range of floating-point numbers"
            )
    return rebased


def rebase_problem(table: Table) -> str | None:
    """Why some window of `table` cannot be rebased to 100.0, or None.

    Any non-zero close can become a window's base, so the extremes decide:
    checked once on the whole data, a file either anonymises for every seed or
    is refused for all of them, and `data inspect` can say so before a run.
    """
    for symbol, closes in table.closes.items():
        dividends = table.dividends[symbol] if table.dividends is not None else []
        bases = [abs(v) for v in closes if v != 0.0]
        values = bases + [v for v in dividends if v != 0.0]
        if not bases:
            continue
        low_base, high_base = min(bases), max(bases)
        for value, base in ((max(values), low_base), (min(values), high_base)):
            rebased = (value / base) * 100.0
            if not math.isfinite(rebased) or rebased == 0.0:
                return (f"cannot rebase {symbol} to 100: {value!r} against a first price of "
                        f"{base!r} leaves the range of floating-point numbers")
    return None


@functools.lru_cache(maxsize=4)
def _rebase_problem(csv_text: str) -> str | None:
    return rebase_problem(_table(csv_text))


def _date_labels(n: int) -> list[str]:
    # Wide enough that the labels' byte order is their bar order.
    width = max(4, len(str(n - 1)))
    return [f"D{i:0{width}d}" for i in range(n)]


def _symbol_names(n: int) -> list[str]:
    # The engine's synthetic names: zero-padded to at least two digits.
    return [f"SYM{i:02d}" for i in range(n)]


def _shuffled(symbols: list[str], seed: int) -> list[str]:
    order = list(symbols)
    rng = _SplitMix64(seed ^ _SYMBOL_STREAM)
    for i in range(len(order) - 1, 0, -1):
        j = rng.below(i + 1)
        order[i], order[j] = order[j], order[i]
    return order


def _write_csv(
    dates: list[str],
    series: list[tuple[str, list[float], list[float] | None]],
) -> str:
    """Long-format text; repr() is the shortest form that reads back to the
    same double, so the engine sees exactly these values."""
    with_dividend = any(dividends is not None for _, _, dividends in series)
    ordered = sorted(series, key=lambda item: item[0])
    lines = ["date,symbol,close,dividend" if with_dividend else "date,symbol,close"]
    for i, date in enumerate(dates):
        for symbol, closes, dividends in ordered:
            if with_dividend:
                dividend = dividends[i] if dividends is not None else 0.0
                lines.append(f"{date},{symbol},{closes[i]!r},{dividend!r}")
            else:
                lines.append(f"{date},{symbol},{closes[i]!r}")
    lines.append("")
    return "\n".join(lines)


def prepare_window(csv_text: str, seed: int, n_days: int, anonymize: bool) -> PreparedWindow:
    """This seed's window of `n_days` bars of a long-format CSV, anonymised or not.

    The bars are the dates the engine keeps (those every symbol has). The
    returned text holds the window alone, in both modes, so that what an agent
    sees (the close history starts at the window) does not depend on the mode.
    """
    _check_seed(seed)
    if n_days < 2:
        raise DataError(f"a window needs at least 2 bars (n_days is {n_days})")
    table = _table(csv_text)
    if anonymize and _rebase_problem(csv_text) is not None:
        raise DataError(_rebase_problem(csv_text))
    start = window_start(seed, len(table.dates), n_days)
    end = start + n_days
    dates = list(table.dates[start:end])
    symbols = list(table.closes)

    def cut(values: list[float]) -> list[float]:
        return values[start:end]

    def dividends_of(symbol: str) -> list[float] | None:
        return None if table.dividends is None else cut(table.dividends[symbol])

    if not anonymize:
        series = [(s, cut(table.closes[s]), dividends_of(s)) for s in symbols]
        return PreparedWindow(_write_csv(dates, series), None, None, start, dates[0], dates[-1])

    names = _symbol_names(len(symbols))
    originals = _shuffled(symbols, seed)
    series = []
    base_close = {}
    for name, original in zip(names, originals):
        closes = cut(table.closes[original])
        base = _rebase_base(closes)
        dividends = dividends_of(original)
        if dividends is not None:
            dividends = _rebased(dividends, base, original)
        series.append((name, _rebased(closes, base, original), dividends))
        base_close[name] = base
    mapping = {
        "symbols": dict(zip(names, originals)),
        "dates": dates,
        "base_close": base_close,
    }
    csv_out = _write_csv(_date_labels(n_days), series)
    return PreparedWindow(csv_out, None, None, start, dates[0], dates[-1], mapping)
