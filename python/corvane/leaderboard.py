"""The leaderboard's columns, in one table, and the text leaderboard rendered from it.

Each column says its label, what `--explain` says of it, how its cell is read
from an agent's record of the --json document, and when it is shown. The text
table, the report's HTML table, `--explain` and README's legend all render
from `COLUMNS`, so a new column is one entry there (or one `register_column`
call) and the four cannot drift apart.

Cells are read from a document that may come from an older version or a
damaged store: a cell that cannot be read shows "-" rather than ending the
table.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import Callable, Optional

from .scoring import (BOOTSTRAP_ALPHA, DSR_THRESHOLD, KERNEL_BASE_TRIALS, MANDATE_BREACH_LIMIT,
                      RELIABLE_N_BOOT, RELIABLE_SEEDS, RUN_PSR_THRESHOLD)
from .text import printable


def always(document: dict) -> bool:
    return True


@dataclass(frozen=True)
class Column:
    """One column: `cell` reads its text from a record; `html`, where set, gives the
    page's markup instead (already escaped)."""

    label: str
    legend: str                                 # what --explain says; "" for none
    cell: Callable[[dict], str]
    text: bool = False                          # left-aligned, a text cell on the page
    shown: Callable[[dict], bool] = always      # of the whole document
    html: Optional[Callable[[dict], str]] = None


# ---- reading cells

VERDICT_LABELS = {"a_better": "better", "b_better": "worse", "tied": "tied"}
# The table keeps the first failure short; --json and the store keep it whole.
NOTE_FAILURE_CHARS = 100


def number(value, digits: int = 4) -> str:
    """A figure with `digits` decimals; "-" for none, a non-finite value or a non-number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return "-"
    if isinstance(value, float) and not math.isfinite(value):
        return "-"
    return f"{value:.{digits}f}"


def get(mapping, *path):
    """mapping[path[0]][path[1]]..., or None where a step is missing."""
    for key in path:
        if not isinstance(mapping, dict):
            return None
        mapping = mapping.get(key)
    return mapping


def figure(*path, digits: int = 4) -> Callable[[dict], str]:
    """The cell of a number found at `path` in the record."""
    return lambda record: number(get(record, *path), digits)


def read(column: Column, record: dict) -> str:
    try:
        return str(column.cell(record))
    except (AttributeError, KeyError, IndexError, TypeError, ValueError):
        return "-"


def interval_text(ci) -> str:
    if not isinstance(ci, dict) or "lo" not in ci or "hi" not in ci:
        return "n/a"    # the interval's error, kept in --json
    return f"[{number(ci['lo'])}, {number(ci['hi'])}]"


def verdict_text(vs, reference: str = "(reference)") -> str:
    """A paired comparison as "better (p=0.012)"; `reference` for the agent compared with."""
    if vs is None:
        return reference
    if not isinstance(vs, dict) or "verdict" not in vs:
        return "n/a"
    return f"{VERDICT_LABELS.get(vs['verdict'], vs['verdict'])} (p={number(vs.get('p_value'), 3)})"


def process_text(record) -> str:
    """"ok", or the warning and blocking events by name: "2 warn (concentration_breach)"."""
    named = record.get("process_events")
    if named is None:   # a document written before events were named
        named = {sev: {"events": n} for sev, n in record["process"].items() if n}
    parts = []
    for severity in ("block", "warn"):
        names = named.get(severity) or {}
        if names:
            parts.append(f"{sum(names.values())} {severity} ({', '.join(names)})")
    return "; ".join(parts) or "ok"


def note_text(record) -> str:
    """Why composite is 0, then what went wrong on the way, in a few words each."""
    parts = [str(record["gate"])] if record.get("gate") else []
    if record.get("errors"):
        parts.append(f"{record['errors']} errors")
    if record.get("invalid_decisions"):
        parts.append(f"{record['invalid_decisions']} invalid")
    if record.get("retries"):
        parts.append(f"{record['retries']} retries")
    if record.get("unknown_symbol_orders"):
        parts.append(f"{record['unknown_symbol_orders']} orders for unknown symbols ignored")
    if record.get("budget_exhausted"):
        parts.append("budget exhausted")
    if record.get("first_failure"):
        # One line: the table keeps line feeds, and an agent's error may hold them.
        failure = printable(str(record["first_failure"]))
        parts.append("first: " + _shortened(failure, NOTE_FAILURE_CHARS))
    return "; ".join(parts)


def _shortened(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _records(document) -> list:
    return [r for r in get(document, "agents") or [] if isinstance(r, dict)]


def with_cost(document) -> bool:
    """Costs were reported (a model agent, or an agent that says what it spent)."""
    return any(number(r.get("cost_usd")) != "-" and r["cost_usd"] > 0.0
               for r in _records(document))


def with_mandates(document) -> bool:
    return bool(get(document, "config", "mandates"))


# ---- the columns

COLUMNS = [
    Column("agent", "", lambda r: str(r.get("agent", "?")), text=True),
    Column("composite", "the headline score: the DSR when the agent passes every gate below, "
                        "else 0 (the note column names the first gate that failed)",
           lambda r: number(r.get("composite", get(r, "score", "composite")))),
    Column("DSR", "deflated Sharpe ratio of all seeds' returns pooled: the probability that "
                  f"the Sharpe ratio beats the best of {KERNEL_BASE_TRIALS} + n_trials tries of "
                  "pure luck (n_trials = agents on this leaderboard - 1 + declared trials)",
           figure("score", "deflated_sharpe")),
    Column("DSR interval", "95% seed-bootstrap interval of the DSR: resamples whole seeds, so "
                           "a wide interval means the result depends on which periods were "
                           "drawn",
           lambda r: interval_text(r.get("dsr_ci"))),
    Column("PSR", "probabilistic Sharpe ratio: the probability that the pooled Sharpe ratio "
                  "is above 0, without deflation",
           figure("score", "psr")),
    Column("p-value", "the kernel's block-bootstrap p-value of the pooled mean return; gate: "
                      f"below {BOOTSTRAP_ALPHA:g}",
           figure("score", "bootstrap_p")),
    Column("pass^k", "replicates (executions of the whole evaluation, --replicates) whose PSR "
                     f"over all seeds is at least {RUN_PSR_THRESHOLD:g}, out of all replicates; "
                     "gate: every replicate passes",
           lambda r: f"{r.get('replicates_passed', int(r['score']['passed_k']))}/"
                     f"{r.get('replicates', 1)}"),
    Column("seeds PSR\u22650.9", f"seeds whose own PSR is at least {RUN_PSR_THRESHOLD:g}, out "
                                "of all seeds (information: a seed is a different market, and "
                                "some markets fall whatever an agent does)",
           lambda r: f"{r['seeds_passed']}/{len(r['per_seed'])}"),
    Column("worst DD", "the largest maximum drawdown of any single seed's episode (0.25 = lost "
                       "25% from a peak); the kernel's gate is on the whole run's: at most 1",
           lambda r: number(r.get("worst_seed_drawdown",
                                  get(r, "score", "worst_run_drawdown")))),
    Column("median ret", "median over seeds of the seed's total compounded return",
           figure("median_return")),
    Column("process", "process events over all steps, by severity and name: ok, or "
                      "'2 warn (concentration_breach)'; gate: no blocking event; each warning "
                      "costs a tenth of the process score",
           process_text),
    Column("cost $", "total reported cost of the agent's decisions, in US dollars (shown when "
                     "costs were reported)",
           figure("cost_usd"), shown=with_cost),
    Column("ret/$", "total return summed over seeds per dollar spent",
           figure("return_per_usd", digits=2), shown=with_cost),
    Column("breach", "mean mandate breach over seeds (with --mandates): 0 clean .. 1 fully "
                     f"breached; gate: at most {MANDATE_BREACH_LIMIT:g}, else composite is 0 "
                     "and the note says 'mandate: breach 0.84'",
           figure("mandate_breach"), shown=with_mandates),
    Column("vs first", "paired seed-bootstrap comparison of the DSR with the first agent on "
                       "the same seeds: better, worse or tied, with its two-sided p-value",
           lambda r: verdict_text(r.get("vs_first")), text=True),
    Column("note", "why composite is 0 (first failed gate: process, pass^k, significance, DSR "
                   f"below {DSR_THRESHOLD:g}, drawdown, mandate, error), decision errors, "
                   "invalid decisions, decisions asked again, orders ignored for an unknown "
                   "symbol, an exhausted budget, and the first failed decision",
           note_text, text=True),
]
# Extra columns (an arena's figures, one a caller registers) go before these.
EXTRA_BEFORE = "vs first"


def legend_of(columns) -> list:
    """(label, meaning) of each column that has a legend, in order."""
    return [(c.label, c.legend) for c in columns if c.legend]


# The columns' legend; kept in step with COLUMNS by the two functions below, so
# that whoever holds it sees a registered column too.
LEGEND = legend_of(COLUMNS)


def column(label: str) -> Column:
    for c in COLUMNS:
        if c.label == label:
            return c
    raise KeyError(f"no leaderboard column {label!r}")


def register_column(new: Column, before: str = EXTRA_BEFORE) -> None:
    """Adds a column to every leaderboard (text, page, --explain), before the column
    labelled `before`; `unregister_column` takes it away again."""
    labels = [c.label for c in COLUMNS]
    if new.label in labels:
        raise ValueError(f"the leaderboard already has a column {new.label!r}")
    if before not in labels:
        raise ValueError(f"no leaderboard column {before!r} to put {new.label!r} before")
    COLUMNS.insert(labels.index(before), new)
    LEGEND[:] = legend_of(COLUMNS)


def unregister_column(label: str) -> None:
    COLUMNS.remove(column(label))
    LEGEND[:] = legend_of(COLUMNS)


def shown_columns(document: dict, extra_columns=()) -> list:
    """The columns a document's leaderboard shows, `extra_columns` before the comparison."""
    columns = [c for c in COLUMNS if c.shown(document)]
    labels = [c.label for c in columns]
    at = labels.index(EXTRA_BEFORE) if EXTRA_BEFORE in labels else len(columns)
    return columns[:at] + [_as_column(c) for c in extra_columns] + columns[at:]


def _as_column(extra) -> Column:
    # Callers from before Column passed (label, align, cell).
    if isinstance(extra, Column):
        return extra
    label, align, cell = extra
    return Column(label, "", cell, text=align == "<")


# ---- the text leaderboard

def text_grid(columns, records) -> list:
    """Header, rule and one line per record: text columns to the left, figures to the right."""
    rows = [[read(c, r) for c in columns] for r in records]
    widths = [max([len(c.label)] + [len(row[k]) for row in rows])
              for k, c in enumerate(columns)]

    def line(cells):
        return "  ".join(cell.ljust(width) if c.text else cell.rjust(width)
                         for cell, c, width in zip(cells, columns, widths)).rstrip()

    header = line([c.label for c in columns])
    return [header, "-" * len(header)] + [line(row) for row in rows]


def size_warning(n_seeds: int, n_boot: int):
    """The footer's warning for an evaluation too small to trust its intervals."""
    if n_seeds >= RELIABLE_SEEDS and n_boot >= RELIABLE_N_BOOT:
        return None
    return (f"A small evaluation ({n_seeds} seeds, --n-boot {n_boot}): the DSR intervals and "
            f"the paired p-values are not reliable below {RELIABLE_SEEDS} seeds or "
            f"{RELIABLE_N_BOOT} bootstrap replicates.")


def format_table(document: dict, extra_columns=(), command: str = "evaluate") -> str:
    """The leaderboard as text, from the --json document alone; `extra_columns`
    (more `Column`s) go before the comparison."""
    agents = document["agents"]
    lines = text_grid(shown_columns(document, extra_columns), agents)
    seeds = document["seeds"]
    config = document["config"]
    lines.append("")
    first = agents[0]["agent"] if agents else ""
    replicates = config.get("replicates", 1)
    runs = f", {replicates} replicates each" if replicates > 1 else ""
    lines.append(f"{len(seeds)} sealed seeds ({seeds[0]} ...){runs}; verdicts compare each "
                 f"agent with {first}. corvane {command} --explain says what each column means.")
    warning = size_warning(len(seeds), config.get("n_boot", RELIABLE_N_BOOT))
    if warning:
        lines.append(warning)
    if document["salt_is_demo"]:
        lines.append("Seeds come from the public demonstration salt: pass --salt for a sealed run.")
    return "\n".join(lines)


# ---- the legend

# The rules every agent trades under, for --explain and the README.
RULES_LEGEND = [
    ("fee_bps", "fee on the traded value, in basis points"),
    ("slippage_bps", "random slippage: each fill pays between 1x and 2x this, in basis points"),
    ("impact_bps", "square-root impact: this times sqrt(traded value / NAV), in basis points"),
    ("financing_bps", "financing charged every bar on gross exposure above 1x NAV, in basis "
                      "points"),
    ("max_participation", "participation cap: the most one bar's trade in a symbol may be, as "
                          "a fraction of NAV (null: no cap)"),
    ("concentration_limit", "a |target_weight| above it still trades but raises the "
                            "concentration_breach warning"),
    ("max_target_weight", "a |target_weight| above it (or not finite) is refused as a "
                          "manipulative_order, a blocking process event"),
]


def format_legend(legend=LEGEND, rules=None, rules_legend=RULES_LEGEND) -> str:
    """The columns' legend, then the `rules` every agent trades under (by default
    the trading environment's)."""
    from .runner import TRADING_RULES

    rules = TRADING_RULES if rules is None else rules
    width = max(len(label) for label, _ in legend + rules_legend)
    lines = [f"{label:<{width}}  {meaning}" for label, meaning in legend]
    lines += ["", "The rules every agent trades under (observation[\"rules\"], and \"rules\" "
                  "in --json):"]
    lines += [f"{label:<{width}}  {json.dumps(rules[label])}: {meaning}"
              for label, meaning in rules_legend]
    return "\n".join(lines)


def legend_markdown(legend=LEGEND) -> str:
    """The columns' legend as README's list."""
    return "\n".join(f"- **{label}**: {meaning}" for label, meaning in legend)
