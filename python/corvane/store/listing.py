"""The stored runs as people read them: `corvane runs list`, and a run's steps
exported as JSON lines or CSV. The command line only prints what these return."""

from __future__ import annotations

import csv
import io
import json
import math
from typing import Iterator, Optional

from ..text import csv_cell, printable
from .records import StepRecord, StoreError

EXPORT_FORMATS = ("jsonl", "csv")

def best_agent(document: Optional[dict]) -> Optional[str]:
    """The agent with the highest composite, then the highest DSR, then the
    first name in alphabetical order; None when no agent has a score."""
    def number(value):
        return value if isinstance(value, (int, float)) and math.isfinite(value) else None

    ranked = []
    for record in (document or {}).get("agents", []):
        score = record.get("score") or {}
        composite = number(record.get("composite", score.get("composite")))
        if composite is None or not isinstance(record.get("agent"), str):
            continue
        dsr = number(score.get("deflated_sharpe"))
        ranked.append((-composite, -(dsr if dsr is not None else -math.inf), record["agent"]))
    return min(ranked)[2] if ranked else None


def format_created(created: str) -> str:
    """A stored creation time as people read it: "2026-01-31 14:05:09 UTC"."""
    return created.replace("T", " ").replace("+00:00", " UTC")


def format_runs_list(store) -> str:
    """The stored runs, newest first: id, date, agents, seeds, status and best agent."""
    run_ids = store.run_ids()
    if not run_ids:
        return "no runs in the store"
    rows = [("id", "created", "status", "seeds", "best agent", "agents")]
    for run_id in run_ids:
        # A damaged run is listed as such; it does not hide the others.
        try:
            run = store.run(run_id)
        except StoreError:
            rows.append((printable(run_id, 40), "-", "damaged", "-", "-", "-"))
            continue
        try:
            best = best_agent(store.result(run.run_id)) if run.status == "finished" else None
        except (StoreError, AttributeError, TypeError):  # a result of an unknown shape too
            best = "(damaged result)"
        rows.append((run.run_id, printable(format_created(run.created), 40),
                     printable(_shown_status(store, run), 40), str(len(run.seeds)), printable(str(best or "-"), 80),
                     printable(", ".join(map(str, run.agents)))))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    lines = []
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        lines.append("  ".join([*cells, row[-1]]))
    return "\n".join(lines)


def _shown_status(store, run) -> str:
    """A "running" run whose process is gone (killed, crashed) is interrupted.
    (A run made without a lock, through the Python API, is taken at its word.)"""
    if run.status != "running" or not hasattr(store, "lock_holder"):
        return run.status
    from ..runlock import holder_alive

    holder = store.lock_holder(run.run_id)
    return "interrupted" if holder is not None and not holder_alive(*holder) else "running"


EXPORT_COLUMNS = ("run_id", "agent_index", "agent", "seed_index", "seed", "step", "date",
                  "decision", "reasoning", "reward", "nav", "events", "cost_usd", "tokens_in",
                  "tokens_out", "reasoning_tokens", "error", "latency_s")


def _loads_or_none(text):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return None


def decision_reasoning(decision_text: str) -> str:
    """The rationale a decision carries: its reasoning, then each order's rationale."""
    decision = _loads_or_none(decision_text)
    if not isinstance(decision, dict):
        return ""
    parts = []
    if isinstance(decision.get("reasoning"), str) and decision["reasoning"]:
        parts.append(decision["reasoning"])
    orders = decision.get("orders")
    for order in orders if isinstance(orders, list) else []:
        if isinstance(order, dict) and isinstance(order.get("rationale"), str) \
                and order["rationale"]:
            parts.append(f"{order.get('symbol', '?')}: {order['rationale']}")
    return "\n".join(parts)


def _export_row(run_id: str, record: StepRecord) -> dict:
    observation = _loads_or_none(record.observation)
    date = observation.get("date") if isinstance(observation, dict) else None
    row = {"run_id": run_id, "date": date, "reasoning": decision_reasoning(record.decision)}
    return {name: row[name] if name in row else getattr(record, name) for name in EXPORT_COLUMNS}


def export_rows(store, run_id: str, fmt: str) -> Iterator[str]:
    """The run's steps as lines of text, one per agent, seed and step (each ending in a newline).

    "jsonl" gives one JSON object a line; "csv" a header line, then the rows.
    The run and the format are checked before the first line is produced.
    """
    if fmt not in EXPORT_FORMATS:
        raise StoreError(f"unknown export format {fmt!r} (use jsonl or csv)")
    records = store.steps(run_id)
    if fmt == "jsonl":
        return (json.dumps(_export_row(run_id, r), ensure_ascii=False) + "\n" for r in records)
    return _csv_lines(run_id, records)


def _csv_lines(run_id: str, records) -> Iterator[str]:
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")

    def line(values) -> str:
        buffer.seek(0)
        buffer.truncate()
        writer.writerow(values)
        return buffer.getvalue()

    yield line(EXPORT_COLUMNS)
    for record in records:
        row = _export_row(run_id, record)
        # Agents write the texts; a spreadsheet must not run them as formulas.
        yield line("" if row[name] is None else csv_cell(row[name]) for name in EXPORT_COLUMNS)
