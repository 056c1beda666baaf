"""What a model agent is told: the task, the decision contract, the mandate,
each observation as compact text, and the repair request."""

from __future__ import annotations

import json
from typing import Optional

from .. import corvane_py as native

# How many of the latest closes per symbol the model sees: enough for a trend,
# few enough that a hundred symbols fit a small context window.
RECENT_CLOSES = 10

# Tried in this order; an endpoint that refuses one is asked with the next.
FORMATS = ("json_schema", "json_object", "text")

TASK = (
    "You manage a trading portfolio. At every step you see the date, your cash (the "
    "account starts with 1.0), and for each symbol your position in shares and its "
    "most recent closing prices, oldest first. Answer with one decision as a single "
    "JSON object and nothing else. Each order sets the target weight of one symbol as "
    "a fraction of the portfolio's net asset value (positive long, negative short, 0 to "
    "flatten; an order beyond 5 in size is refused); symbols you leave out keep their "
    "position; an empty \"orders\" list holds."
)


def system_text(mandate=None, system_prompt=None) -> str:
    """The system message of a model agent: the task, the decision contract and
    the mandate, if there is one."""
    task = TASK if system_prompt is None else system_prompt
    parts = [task, "The decision must match this JSON Schema:\n" + _compact_schema()]
    if mandate is not None:
        parts.append("Your mandate: " + _mandate_text(mandate))
    return "\n\n".join(parts)


def repair_request(problem: str) -> str:
    return (
        f"That answer is not a valid decision: {problem}. "
        "Reply with the corrected decision as one JSON object and nothing else."
    )


def render_observation(observation: dict) -> str:
    """The observation as compact text: one line per symbol."""
    shares = {p["symbol"]: p["shares"] for p in observation.get("portfolio", [])}
    lines = [
        f"date {observation.get('date', '?')}; cash {_number(observation.get('cash'))}",
        f"symbol | shares | last {RECENT_CLOSES} closes, oldest first",
    ]
    news = []
    for snapshot in observation.get("symbols", []):
        symbol = snapshot["symbol"]
        closes = " ".join(_number(c) for c in snapshot.get("close_history", [])[-RECENT_CLOSES:])
        line = f"{symbol} | {_number(shares.get(symbol, 0.0))} | {closes}"
        fundamentals = snapshot.get("fundamentals") or {}
        if fundamentals:
            line += " | " + " ".join(f"{k}={_number(v)}" for k, v in fundamentals.items())
        lines.append(line)
        news.extend(f"{symbol}: {item}" for item in snapshot.get("news") or [])
    if news:
        lines.append("news:")
        lines.extend(news)
    return "\n".join(lines)


def response_format(fmt: str) -> Optional[dict]:
    """The request's `response_format` for one of FORMATS (None for plain text)."""
    if fmt == "json_schema":
        return {"type": "json_schema",
                "json_schema": {"name": "decision", "schema": _published_schema()}}
    if fmt == "json_object":
        return {"type": "json_object"}
    return None


def model_schema(schema_text: str) -> dict:
    """The decision schema without its `cost` part: the runner measures what a
    model's answer cost, so a model cannot set it and is not asked to (it would
    only spend tokens on every call)."""
    schema = json.loads(schema_text)
    schema.get("properties", {}).pop("cost", None)
    schema.get("$defs", {}).pop("DecisionCost", None)
    return schema


def _number(value) -> str:
    if value is None:
        return "n/a"  # a non-finite value reaches the agent as null
    return f"{value:.6g}"


def _mandate_text(mandate) -> str:
    if isinstance(mandate, str):
        return mandate
    if isinstance(mandate, dict) and mandate.get("text"):
        return mandate["text"]
    return json.dumps(mandate, separators=(",", ":"), sort_keys=True)


_schema_cache = None


def _published_schema() -> dict:
    global _schema_cache
    if _schema_cache is None:
        _schema_cache = model_schema(native.decision_schema_json())
    return _schema_cache


_compact_schema_text = None


def _compact_schema() -> str:
    global _compact_schema_text
    if _compact_schema_text is None:
        _compact_schema_text = json.dumps(_published_schema(), separators=(",", ":"))
    return _compact_schema_text
