"""The report page: one self-contained HTML file rendered from a stored run.

Everything the page needs is inside it (inline CSS, charts as inline SVG, no
script), so it opens without a network. Every stored text goes through
`html.escape`: an agent's rationale, a symbol or an error message is
untrusted and must never become markup.
"""

from __future__ import annotations

import json
import math
from html import escape
from typing import Optional

from ..store import StepRecord, decision_reasoning, format_created
from ..text import MAX_SHOWN_TEXT, printable
from . import arena, charts

VERDICT_LABELS = {"a_better": "better", "b_better": "worse", "tied": "tied"}

STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; color: #1a1a1a; margin: 0 auto; max-width: 1180px;
       padding: 24px; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 32px 0 8px; border-bottom: 1px solid #ddd; padding-bottom: 4px; }
h3 { font-size: 15px; margin: 18px 0 6px; }
.meta, .notice, figcaption { color: #555; }
.notice { background: #fff7e0; border: 1px solid #f0d080; padding: 8px 12px; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { padding: 3px 8px; border-bottom: 1px solid #eee; text-align: right; vertical-align: top; }
th { background: #f5f5f5; }
td.text, th.text { text-align: left; }
th, td:not(.text) { white-space: nowrap; }
table.transcript td { font-size: 12px; }
table.transcript td.text { max-width: 380px; white-space: pre-wrap; word-break: break-word; }
tr.failed td { background: #fdecec; }
dl.legend { display: grid; grid-template-columns: max-content 1fr; gap: 2px 14px; }
dl.legend dt { font-weight: 600; }
dl.legend dd { margin: 0; color: #444; }
figure.chart { margin: 8px 0; }
figure.chart svg, figure.overview svg { width: 100%; height: auto; }
table.leaderboard td.text { white-space: nowrap; }
details { margin: 4px 0; }
summary { cursor: pointer; }
pre { background: #f7f7f7; padding: 8px; overflow-x: auto; font-size: 12px; }
""".strip()


def render_html(store, run_id: str, legend) -> str:
    """The whole report of one stored run, as the text of an HTML file.

    A run without results (still running, interrupted or failed) gets its
    charts and transcripts and a notice in place of the leaderboard.
    """
    run = store.run(run_id)
    document = store.result(run_id)
    steps = store.steps(run_id)
    body = [_header(run, document)]
    body.append(_leaderboard(document, run) if document else _no_results(run))
    if arena.is_arena(run):
        body.append(arena.arena_section(run, document, steps, _table, _number))
        legend = list(legend) + _arena_legend()
    body.append(_legend(legend))
    records = (document or {}).get("agents") or []
    by_agent = _group(steps)
    body.append(_overview(run, by_agent))
    for index, name in enumerate(run.agents):
        record = records[index] if index < len(records) and isinstance(records[index], dict) \
            else {}
        body.append(_agent_section(index, name, record, by_agent.get(index, {}), run))
    body.append(_configuration(run))
    title = f"Corvane run {run.run_id}"
    page = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{escape(title)}</title>\n<style>\n{STYLE}\n</style>\n</head>\n<body>\n"
            + "\n".join(body) + "\n</body>\n</html>\n")
    # Names and settings are shown whole, but never with a control character.
    return printable(page, len(page), lines=True)


def _arena_legend() -> list:
    from ..arena import ARENA_LEGEND

    return ARENA_LEGEND


# ---- formatting

def _number(value, digits: int = 4) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return "-"
    if isinstance(value, float) and not math.isfinite(value):
        return "-"
    return f"{value:.{digits}f}"


def _cell(text, css: str = "") -> str:
    attribute = f' class="{css}"' if css else ""
    # Agents write these texts: long ones are cut, and no control character stays.
    return f"<td{attribute}>{escape(printable(str(text), MAX_SHOWN_TEXT, lines=True))}</td>"


def _table(header, rows, css: str, text_columns=()) -> str:
    head = "".join(f'<th class="text">{escape(h)}</th>' if i in text_columns
                   else f"<th>{escape(h)}</th>" for i, h in enumerate(header))
    lines = [f'<table class="{css}">', f"<thead><tr>{head}</tr></thead>", "<tbody>"]
    for row in rows:
        row_css, cells = row if isinstance(row, tuple) else ("", row)
        attribute = f' class="{row_css}"' if row_css else ""
        lines.append(f"<tr{attribute}>" + "".join(
            _cell(c, "text" if i in text_columns else "") for i, c in enumerate(cells))
            + "</tr>")
    lines.append("</tbody></table>")
    return "\n".join(lines)


def _get(mapping, *path):
    for key in path:
        if not isinstance(mapping, dict):
            return None
        mapping = mapping.get(key)
    return mapping


# ---- sections

def _header(run, document) -> str:
    parts = [f"<h1>Corvane run {escape(run.run_id)}</h1>"]
    version = _get(document, "corvane_version") or _get(run.meta, "corvane_version")
    spec = _get(document, "spec_hash") or _get(run.meta, "spec_hash")
    facts = [f"created {format_created(run.created)}", f"status {run.status}",
             f"{len(run.agents)} agents", f"{len(run.seeds)} seeds"]
    if version:
        facts.append(f"corvane {version}")
    if spec:
        facts.append(f"spec_hash {spec}")
    parts.append(f'<p class="meta">{escape(" · ".join(str(f) for f in facts))}</p>')
    if _get(document, "salt_is_demo"):
        parts.append('<p class="notice">Seeds come from the public demonstration salt: '
                     "this run is not sealed.</p>")
    return "\n".join(parts)


def _no_results(run) -> str:
    return (f'<h2>Leaderboard</h2>\n<p class="notice">This run has no results yet (status: '
            f"{escape(run.status)}). Resume it to finish the leaderboard; the steps stored so "
            "far are shown below.</p>")


def _interval(ci) -> str:
    if not isinstance(ci, dict) or "lo" not in ci or "hi" not in ci:
        return "n/a"
    return f"[{_number(ci['lo'])}, {_number(ci['hi'])}]"


def _versus(vs) -> str:
    if vs is None:
        return "(reference)"
    if not isinstance(vs, dict) or "verdict" not in vs:
        return "n/a"
    label = VERDICT_LABELS.get(vs["verdict"], str(vs["verdict"]))
    return f"{label} (p={_number(vs.get('p_value'), 3)})"


def _process(record) -> str:
    from ..scoring import _process_cell

    try:
        return _process_cell(record)
    except (AttributeError, KeyError, TypeError, ValueError):  # a damaged document
        return "-"


def _note(record) -> str:
    parts = [str(record["gate"])] if record.get("gate") else []
    if record.get("errors"):
        parts.append(f"{record['errors']} errors")
    if record.get("invalid_decisions"):
        parts.append(f"{record['invalid_decisions']} invalid")
    if record.get("unknown_symbol_orders"):
        parts.append(f"{record['unknown_symbol_orders']} orders for unknown symbols ignored")
    if record.get("budget_exhausted"):
        parts.append("budget exhausted")
    return "; ".join(parts)


def _seeds_passed(record) -> str:
    per_seed = record.get("per_seed")
    if "seeds_passed" not in record or not isinstance(per_seed, list):
        return "-"
    return f"{record['seeds_passed']}/{len(per_seed)}"


def _replicates_passed(record) -> str:
    if "replicates_passed" not in record:
        return "-"
    return f"{record['replicates_passed']}/{record.get('replicates', 1)}"


# The leaderboard's columns: the label (as the legend explains it), then the
# cell from one agent's record. Optional fields absent from a document show "-".
LEADERBOARD_COLUMNS = (
    ("agent", lambda r: str(r.get("agent", "?"))),
    ("composite", lambda r: _number(r.get("composite", _get(r, "score", "composite")))),
    ("DSR", lambda r: _number(_get(r, "score", "deflated_sharpe"))),
    ("DSR interval", lambda r: _interval(r.get("dsr_ci"))),
    ("PSR", lambda r: _number(_get(r, "score", "psr"))),
    ("p-value", lambda r: _number(_get(r, "score", "bootstrap_p"))),
    ("pass^k", _replicates_passed),
    ("seeds PSR\u22650.9", _seeds_passed),
    ("worst DD", lambda r: _number(r.get("worst_seed_drawdown",
                                         _get(r, "score", "worst_run_drawdown")))),
    ("median ret", lambda r: _number(r.get("median_return"))),
    ("process", _process),
    ("cost $", lambda r: _number(r.get("cost_usd"))),
    ("ret/$", lambda r: _number(r.get("return_per_usd"), 2)),
    ("breach", lambda r: _number(r.get("mandate_breach"))),
    ("vs first", lambda r: _versus(r.get("vs_first"))),
    ("note", _note),
)
_TEXT_LABELS = ("agent", "vs first", "note")


def _has_number(records, key) -> bool:
    return any(_number(r.get(key)) not in ("-", _number(0.0)) for r in records)


def _leaderboard(document, run) -> str:
    records = [r for r in document.get("agents") or [] if isinstance(r, dict)]
    # Costs and mandate breaches are shown only for runs that have them, as in the text table.
    hidden = set()
    if not _has_number(records, "cost_usd"):
        hidden |= {"cost $", "ret/$"}
    if not any(_number(r.get("mandate_breach")) != "-" for r in records):
        hidden.add("breach")
    columns = [(label, cell) for label, cell in LEADERBOARD_COLUMNS if label not in hidden]
    rows = [[cell(r) for _, cell in columns] for r in records]
    header = [label for label, _ in columns]
    text_columns = {i for i, label in enumerate(header) if label in _TEXT_LABELS}
    table = _table(header, rows, "leaderboard", text_columns).replace(
        '<table class="leaderboard">', '<table class="leaderboard" id="leaderboard">', 1)
    first = records[0].get("agent", "?") if records else "?"
    seeds = document.get("seeds") or run.seeds
    caption = (f"{len(seeds)} seeds; verdicts compare each agent with {first}. "
               "Intervals resample whole seeds.")
    return f"<h2>Leaderboard</h2>\n{table}\n<p class=\"meta\">{escape(caption)}</p>"


def _legend(legend) -> str:
    if not legend:
        return ""
    items = "\n".join(f"<dt>{escape(str(label))}</dt><dd>{escape(str(meaning))}</dd>"
                      for label, meaning in legend)
    return f'<details open>\n<summary>What the columns mean</summary>\n' \
           f'<dl class="legend">\n{items}\n</dl>\n</details>'


def _group(steps) -> dict:
    by_agent = {}
    for record in steps:
        by_agent.setdefault(record.agent_index, {}).setdefault(record.seed_index, []).append(record)
    return by_agent


def _overview(run, by_agent: dict) -> str:
    agents = [(name, [[s.reward for s in by_agent[index][seed]]
                      for seed in sorted(by_agent[index])])
              for index, name in enumerate(run.agents) if by_agent.get(index)]
    if len(agents) < 2 or not charts.charts_available():
        return ""
    svg = charts.overview_chart_svg(agents, "chart-overview")
    return (f'<figure class="overview" id="overview">\n{svg}\n<figcaption>Each agent\'s median '
            "equity from 1.0 across its seeds.</figcaption>\n</figure>")


def _agent_section(index: int, name: str, record: dict, by_seed: dict, run) -> str:
    parts = [f'<section class="agent" id="agent-{index}">', f"<h2>{escape(name)}</h2>"]
    rewards = [[s.reward for s in by_seed[seed]] for seed in sorted(by_seed)]
    if not rewards:
        parts.append('<p class="notice">No steps stored for this agent.</p>')
    elif charts.charts_available():
        svg = charts.agent_chart_svg(rewards, name, f"chart-{index}")
        parts.append(f'<figure class="chart" data-agent="{escape(name)}">\n{svg}\n'
                     "<figcaption>Equity from 1.0 and drawdown across seeds: the line is the "
                     "median, the band the inter-quartile range.</figcaption>\n</figure>")
    else:
        parts.append('<p class="notice">Charts need matplotlib: '
                     "pip install 'corvane[report]' and render the report again.</p>")
    parts.append(_per_seed_table(record, by_seed, run))
    parts.append("<h3>Transcripts</h3>")
    for seed_index in sorted(by_seed):
        parts.append(_transcript(by_seed[seed_index]))
    parts.append("</section>")
    return "\n".join(parts)


def _compound(rewards) -> Optional[float]:
    wealth = 1.0
    for r in rewards:
        if r is None:
            return None
        wealth *= 1.0 + r
    return wealth - 1.0


def _per_seed_table(record: dict, by_seed: dict, run) -> str:
    entries = [e for e in record.get("per_seed") or [] if isinstance(e, dict)]
    header = ["seed", "steps", "total return", "composite", "DSR", "PSR", "max DD", "cost $",
              "errors", "invalid", "breach"]
    rows = []
    for seed_index, seed in enumerate(run.seeds):
        entry = entries[seed_index] if seed_index < len(entries) else {}
        stored = by_seed.get(seed_index, [])
        total = entry.get("total_return", _compound(s.reward for s in stored) if stored else None)
        rows.append([seed, entry.get("steps", len(stored)), _number(total),
                     _number(_get(entry, "score", "composite")),
                     _number(_get(entry, "score", "deflated_sharpe")),
                     _number(_get(entry, "score", "psr")),
                     _number(_get(entry, "score", "max_drawdown")),
                     _number(entry.get("cost_usd", sum(s.cost_usd for s in stored))),
                     entry.get("errors", sum(1 for s in stored if s.error)),
                     entry.get("invalid_decisions", "-"),
                     _number(entry.get("mandate_breach"))])
    return _table(header, rows, "per-seed", text_columns={0})


def _loads(text):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return None


def _observation_summary(text: str) -> str:
    observation = _loads(text)
    if not isinstance(observation, dict):
        return text
    parts = []
    if "cash" in observation:
        parts.append(f"cash {_number(observation['cash'])}")
    closes = observation.get("closes") if isinstance(observation.get("closes"), dict) else {}
    shares = observation.get("shares") if isinstance(observation.get("shares"), dict) else {}
    for symbol in closes:
        held = shares.get(symbol)
        parts.append(f"{symbol} {_number(closes[symbol], 2)}"
                     + (f" ({held:g} sh)" if isinstance(held, (int, float)) and held else ""))
    return "\n".join(parts) if parts else text


def _decision_summary(text: str) -> str:
    decision = _loads(text)
    if not isinstance(decision, dict) or not isinstance(decision.get("orders"), list):
        return text
    lines = []
    for order in decision["orders"]:
        if not isinstance(order, dict):
            return text
        line = (f"{order.get('action', '?')} {order.get('symbol', '?')} "
                f"to {_number(order.get('target_weight'), 3)}")
        if "confidence" in order:
            line += f" (confidence {_number(order['confidence'], 2)})"
        lines.append(line)
    return "\n".join(lines) if lines else "hold"


def _events_summary(text: str) -> str:
    events = _loads(text)
    if not isinstance(events, list):
        return text
    return "\n".join(_event_line(e) for e in events)


def _event_line(event) -> str:
    """An event as a line people read: "order placed: risk gate passed yes"."""
    if not isinstance(event, dict) or not isinstance(event.get("event"), str):
        return json.dumps(event, ensure_ascii=False, separators=(",", ":"))
    details = []
    for key, value in event.items():
        if key == "event":
            continue
        if isinstance(value, bool):
            value = "yes" if value else "no"
        elif not isinstance(value, str):
            value = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        details.append(f"{key.replace('_', ' ')} {value}")
    name = event["event"].replace("_", " ")
    return f"{name}: {', '.join(details)}" if details else name


def _cost(step: StepRecord) -> str:
    if not (step.cost_usd or step.tokens_in or step.tokens_out):
        return ""
    return f"${step.cost_usd:.4f}\n{step.tokens_in} in / {step.tokens_out} out"


def _transcript(steps) -> str:
    first = steps[0]
    header = ["step", "date", "observation", "decision", "rationale", "reward", "NAV", "events",
              "cost", "error"]
    rows = []
    for step in steps:
        observation = _loads(step.observation)
        date = observation.get("date", "") if isinstance(observation, dict) else ""
        cells = [step.step, date, _observation_summary(step.observation),
                 _decision_summary(step.decision), decision_reasoning(step.decision),
                 _number(step.reward, 6), _number(step.nav, 6), _events_summary(step.events),
                 _cost(step), step.error or ""]
        rows.append(("failed" if step.error else "", cells))
    total = _compound(s.reward for s in steps)
    summary = (f"{first.agent} · seed {first.seed} · {len(steps)} steps · total return "
               f"{_number(total)}")
    table = _table(header, rows, "transcript", text_columns={1, 2, 3, 4, 7, 8, 9})
    return f"<details>\n<summary>{escape(summary)}</summary>\n{table}\n</details>"


def _configuration(run) -> str:
    shown = {"config": run.config, "seeds": run.seeds, "meta": run.meta}
    text = json.dumps(shown, indent=2, ensure_ascii=False)
    return (f"<h2>Configuration</h2>\n<details>\n<summary>The run's stored configuration, seeds "
            f"and metadata</summary>\n<pre>{escape(text)}</pre>\n</details>")
