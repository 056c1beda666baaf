"""The report page: one self-contained HTML file rendered from a stored run.

Everything the page needs is inside it (inline CSS, charts as inline SVG, no
script), so it opens without a network. Every stored text goes through
`html.escape`: an agent's rationale, a symbol or an error message is
untrusted and must never become markup.
"""

from __future__ import annotations

import json
from html import escape

from ..leaderboard import COLUMNS, LEGEND, get, number, read, shown_columns
from ..scoring import total_return
from ..store import StepRecord, decision_reasoning, format_created
from ..text import MAX_SHOWN_TEXT, printable
from . import arena, charts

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


def render_html(store, run_id: str, legend=LEGEND) -> str:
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
        body.append(arena.arena_section(run, document, steps, column_table))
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

class Markup(str):
    """Text already made safe for the page (a column's HTML form)."""


def _cell(text, css: str = "") -> str:
    attribute = f' class="{css}"' if css else ""
    if isinstance(text, Markup):
        return f"<td{attribute}>{text}</td>"
    # Agents write these texts: long ones are cut, and no control character stays.
    return f"<td{attribute}>{escape(printable(str(text), MAX_SHOWN_TEXT, lines=True))}</td>"


def _table(header, rows, css: str, text_columns=(), table_id: str = "") -> str:
    head = "".join(f'<th class="text">{escape(h)}</th>' if i in text_columns
                   else f"<th>{escape(h)}</th>" for i, h in enumerate(header))
    identity = f' id="{table_id}"' if table_id else ""
    lines = [f'<table class="{css}"{identity}>', f"<thead><tr>{head}</tr></thead>", "<tbody>"]
    for row in rows:
        row_css, cells = row if isinstance(row, tuple) else ("", row)
        attribute = f' class="{row_css}"' if row_css else ""
        lines.append(f"<tr{attribute}>" + "".join(
            _cell(c, "text" if i in text_columns else "") for i, c in enumerate(cells))
            + "</tr>")
    lines.append("</tbody></table>")
    return "\n".join(lines)


def column_table(columns, records, css: str, table_id: str = "") -> str:
    """A table of leaderboard columns, one row per record."""
    rows = [[Markup(c.html(r)) if c.html else read(c, r) for c in columns] for r in records]
    text_columns = {i for i, c in enumerate(columns) if c.text}
    return _table([c.label for c in columns], rows, css, text_columns, table_id)


# ---- sections

def _header(run, document) -> str:
    parts = [f"<h1>Corvane run {escape(run.run_id)}</h1>"]
    version = get(document, "corvane_version") or get(run.meta, "corvane_version")
    spec = get(document, "spec_hash") or get(run.meta, "spec_hash")
    facts = [f"created {format_created(run.created)}", f"status {run.status}",
             f"{len(run.agents)} agents", f"{len(run.seeds)} seeds"]
    if version:
        facts.append(f"corvane {version}")
    if spec:
        facts.append(f"spec_hash {spec}")
    parts.append(f'<p class="meta">{escape(" · ".join(str(f) for f in facts))}</p>')
    if get(document, "salt_is_demo"):
        parts.append('<p class="notice">Seeds come from the public demonstration salt: '
                     "this run is not sealed.</p>")
    return "\n".join(parts)


def _no_results(run) -> str:
    return (f'<h2>Leaderboard</h2>\n<p class="notice">This run has no results yet (status: '
            f"{escape(run.status)}). Resume it to finish the leaderboard; the steps stored so "
            "far are shown below.</p>")


# The leaderboard's columns, as corvane.leaderboard defines them for every table.
LEADERBOARD_COLUMNS = COLUMNS


def _leaderboard(document, run) -> str:
    records = [r for r in document.get("agents") or [] if isinstance(r, dict)]
    table = column_table(shown_columns(document), records, "leaderboard", "leaderboard")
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


def _per_seed_table(record: dict, by_seed: dict, run) -> str:
    entries = [e for e in record.get("per_seed") or [] if isinstance(e, dict)]
    header = ["seed", "steps", "total return", "composite", "DSR", "PSR", "max DD", "cost $",
              "errors", "invalid", "breach"]
    rows = []
    for seed_index, seed in enumerate(run.seeds):
        entry = entries[seed_index] if seed_index < len(entries) else {}
        stored = by_seed.get(seed_index, [])
        total = entry.get("total_return",
                          total_return([s.reward for s in stored]) if stored else None)
        rows.append([seed, entry.get("steps", len(stored)), number(total),
                     number(get(entry, "score", "composite")),
                     number(get(entry, "score", "deflated_sharpe")),
                     number(get(entry, "score", "psr")),
                     number(get(entry, "score", "max_drawdown")),
                     number(entry.get("cost_usd", sum(s.cost_usd for s in stored))),
                     entry.get("errors", sum(1 for s in stored if s.error)),
                     entry.get("invalid_decisions", "-"),
                     number(entry.get("mandate_breach"))])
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
        parts.append(f"cash {number(observation['cash'])}")
    closes = observation.get("closes") if isinstance(observation.get("closes"), dict) else {}
    shares = observation.get("shares") if isinstance(observation.get("shares"), dict) else {}
    for symbol in closes:
        held = shares.get(symbol)
        parts.append(f"{symbol} {number(closes[symbol], 2)}"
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
                f"to {number(order.get('target_weight'), 3)}")
        if "confidence" in order:
            line += f" (confidence {number(order['confidence'], 2)})"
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
                 number(step.reward, 6), number(step.nav, 6), _events_summary(step.events),
                 _cost(step), step.error or ""]
        rows.append(("failed" if step.error else "", cells))
    total = total_return([s.reward for s in steps])
    summary = (f"{first.agent} · seed {first.seed} · {len(steps)} steps · total return "
               f"{number(total)}")
    table = _table(header, rows, "transcript", text_columns={1, 2, 3, 4, 7, 8, 9})
    return f"<details>\n<summary>{escape(summary)}</summary>\n{table}\n</details>"


def _configuration(run) -> str:
    shown = {"config": run.config, "seeds": run.seeds, "meta": run.meta}
    text = json.dumps(shown, indent=2, ensure_ascii=False)
    return (f"<h2>Configuration</h2>\n<details>\n<summary>The run's stored configuration, seeds "
            f"and metadata</summary>\n<pre>{escape(text)}</pre>\n</details>")
