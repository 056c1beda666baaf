"""Reported usage, checked before it is charged.

A decision's cost report comes from an agent or an endpoint and may be
nonsense: a negative or non-finite number, a fractional token count, or a
count far beyond any context window. Such a report is never dropped (that
would let a broken endpoint spend without limit): each absurd field is charged
at its ceiling, and the decision carries a note saying so.
"""

from __future__ import annotations

import math
from typing import Optional

# No model reads or writes ten million tokens for one answer: a larger count is
# a broken report.
MAX_TOKENS = 10_000_000
# Nor does one decision cost a million dollars.
MAX_COST_USD = 1_000_000.0

TOKEN_FIELDS = ("tokens_in", "tokens_out", "reasoning_tokens")
USAGE_PREFIX = "usage: "


def checked_cost(cost: dict) -> tuple[dict, Optional[str]]:
    """(the cost as charged, None) for a sound report; else the report with each
    absurd field at its ceiling and the note naming them. Fields that are not
    numbers at all are left for the decision reader to refuse."""
    problems = []
    charged = None
    for name in (*TOKEN_FIELDS, "cost_usd"):
        value = cost.get(name)
        if value is None or isinstance(value, bool) or not isinstance(value, (int, float)):
            continue
        ceiling = MAX_COST_USD if name == "cost_usd" else MAX_TOKENS
        if _sound(value, ceiling, whole=name != "cost_usd"):
            continue
        problems.append(f"{name} {_shown(value)}")
        if charged is None:
            charged = dict(cost)
        charged[name] = ceiling
    if not problems:
        return cost, None
    return charged, (f"{USAGE_PREFIX}absurd {', '.join(problems)}, charged at the ceiling "
                     f"({MAX_TOKENS} tokens, ${MAX_COST_USD:g} per decision)")


def _sound(value, ceiling, whole: bool) -> bool:
    if isinstance(value, float):
        if not math.isfinite(value) or (whole and not value.is_integer()):
            return False
    return 0 <= value <= ceiling


def _shown(value) -> str:
    if isinstance(value, int) and value.bit_length() > 64:
        return f"of {value.bit_length()} bits"
    return repr(value)


def priced(tokens: int, usd_per_mtok: float) -> float:
    """What `tokens` cost at a price per million, the count held to MAX_TOKENS
    when it is absurd (so that no count can overflow the sum)."""
    if isinstance(tokens, float) or not 0 <= tokens <= MAX_TOKENS:
        tokens = MAX_TOKENS
    return tokens * usd_per_mtok
