"""Reported usage, checked before it is charged.

A decision's cost report comes from an agent or an endpoint and may be
nonsense: a negative or non-finite number, a fractional token count, or a
count far beyond any context window. Such a report is never dropped (that
would let a broken endpoint spend without limit): each absurd field is charged
at its ceiling, and the decision carries a note saying so.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

# No model reads or writes ten million tokens for one answer: a larger count is
# a broken report.
MAX_TOKENS = 10_000_000
# Nor does one decision cost a million dollars.
MAX_COST_USD = 1_000_000.0

TOKEN_FIELDS = ("tokens_in", "tokens_out", "reasoning_tokens")
USAGE_PREFIX = "usage: "


@dataclass
class Usage:
    """What one decision (or a sum of them) cost: the one shape in which usage
    travels between a model provider, the runner and the store."""

    tokens_in: int = 0
    tokens_out: int = 0
    reasoning_tokens: int = 0
    cost_usd: float = 0.0

    def __add__(self, other: "Usage") -> "Usage":
        return Usage(
            self.tokens_in + other.tokens_in,
            self.tokens_out + other.tokens_out,
            self.reasoning_tokens + other.reasoning_tokens,
            self.cost_usd + other.cost_usd,
        )

    @property
    def tokens(self) -> int:
        return self.tokens_in + self.tokens_out

    def as_dict(self) -> dict:
        return {
            "cost_usd": self.cost_usd,
            "tokens_in": self.tokens_in,
            "tokens_out": self.tokens_out,
            "reasoning_tokens": self.reasoning_tokens,
        }

    @classmethod
    def from_dict(cls, cost: dict) -> "Usage":
        return cls(cost.get("tokens_in", 0), cost.get("tokens_out", 0),
                   cost.get("reasoning_tokens", 0), cost.get("cost_usd", 0.0))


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
