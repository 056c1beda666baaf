"""Reading a decision out of a model's answer.

Models wrap their JSON in prose or code fences; the first JSON object in the
answer is the decision. Light on purpose: the adapters that train or evaluate
models elsewhere read answers with it without the model client's dependencies.
"""

from __future__ import annotations

import json
from typing import Optional

from .. import corvane_py as native


def read_decision(answer: str) -> tuple[Optional[str], Optional[str]]:
    """(decision JSON text, None) for a valid answer, else (None, the problem).

    The answer may be the bare object or hold it in prose or a code fence; the
    first JSON object in it is the decision.
    """
    candidate = first_json_object(answer)
    if candidate is None:
        return None, "the answer holds no JSON object"
    if native.validate_decision_json(candidate):
        return candidate, None
    return None, reader_error(candidate)


def extract_decision(text: Optional[str]) -> Optional[str]:
    """The decision JSON in a model's answer, or None when it holds no valid one."""
    candidate = first_json_object(text) if isinstance(text, str) else None
    if candidate is not None and native.validate_decision_json(candidate):
        return candidate
    return None


def first_json_object(text: str) -> Optional[str]:
    decoder = json.JSONDecoder()
    start = text.find("{")
    while start != -1:
        try:
            value, end = decoder.raw_decode(text, start)
        except (ValueError, RecursionError):  # deep nesting is the model's fault, not ours
            value = None
        if isinstance(value, dict):
            return text[start:end]
        start = text.find("{", start + 1)
    return None


_scratch_env = None
_READER_PREFIX = "invalid decision JSON: "


def reader_error(candidate: str) -> str:
    """The engine reader's own message for an invalid decision.

    `validate_decision_json` only says yes or no; stepping an environment gives
    the reader's message. A refused step leaves the environment untouched, so
    one small scratch environment serves every call.
    """
    global _scratch_env
    if _scratch_env is None:
        _scratch_env = native.TradingEnv(n_symbols=1, n_days=2, seed=0)
    try:
        _scratch_env.step(candidate)
    except native.InvalidJson as exc:
        message = str(exc)
        at = message.find(_READER_PREFIX)
        return message[at + len(_READER_PREFIX):] if at != -1 else message
    except native.CorvaneError as exc:
        return str(exc)
    return "not a valid decision"  # pragma: no cover (validate said it was invalid)

