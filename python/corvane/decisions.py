"""One decision of one lane: what the agent answered, read and checked, with
its outcome and its cost as values.

The runner asks; this module says what an answer (or a failure to answer)
amounts to, and how a stored step is read back on resume.
"""

from __future__ import annotations

import json
import threading
from typing import Optional

from . import corvane_py as native
from .outcome import HOLD, Answer, InvalidAnswer, PermanentError, Status
from .recording import COMPACT, compact_encoder
from .usage import Usage, checked_cost

BUDGET_HOLD = "budget exhausted"
INVALID_PREFIX = "invalid decision: "


class _DecisionEncoder(threading.local):
    """COMPACT.encode without its per-call set-up (a new C encoder each call):
    the same text and the same errors, circular references included. One per
    thread, since the encoder's record of the containers it is inside is
    shared by its calls."""

    def __init__(self):
        self.markers = {}
        self.encode = compact_encoder(self.markers)


_encoder = _DecisionEncoder()


def decision_text(decision) -> str:
    encode = _encoder.encode
    if encode is None:  # pragma: no cover - interpreters without the C accelerator
        return COMPACT.encode(decision)
    try:
        return "".join(encode(decision, 0))
    except BaseException:
        _encoder.markers.clear()  # a failed call leaves the containers it was inside
        raise


class Decision:
    """A lane's decision for one step: the text the engine steps, what the agent
    said (None when it failed), its outcome and, beside it, the reason text."""

    __slots__ = ("text", "decision", "error", "invalid", "latency", "retries", "fatal",
                 "status")

    def __init__(self, text, decision=None, error=None, invalid=False, latency=0.0,
                 status=None):
        self.text, self.decision, self.error = text, decision, error
        self.invalid, self.latency = invalid, latency
        self.retries = 0      # attempts before the last one
        self.fatal = None     # the kind of an error that asking again cannot mend
        if status is None:
            status = Status.INVALID if invalid else Status.OK if error is None else Status.ERROR
        self.status = status


def checked(decision, latency) -> Decision:
    problem = None
    spent = decision.usage.as_dict() if isinstance(decision, Answer) else None
    if spent is not None:
        decision = with_cost(decision)
    cost = decision.get("cost") if type(decision) is dict else spent
    if type(cost) is dict:
        cost, problem = checked_cost(cost)
        if problem is not None and type(decision) is dict:
            decision = {**decision, "cost": cost}
    try:
        text = decision_text(decision)
    except (TypeError, ValueError) as exc:
        return held(cost, INVALID_PREFIX + f"not JSON ({exc})", latency)
    if not native.validate_decision_json(text):
        return held(cost, f"{INVALID_PREFIX}{engine_reader_error(text)} in {text[:200]}", latency)
    return Decision(text, decision, problem, latency=latency)


def with_cost(answer: Answer):
    # The usage beside a model's decision is recorded as that decision's cost,
    # as a user agent's own "cost" field is.
    decision = answer.decision
    if isinstance(decision, str):
        try:
            decision = json.loads(decision)
        except ValueError:
            return decision   # left for the reader to refuse
    if type(decision) is not dict:
        return decision
    return {**decision, "cost": answer.usage.as_dict()}


def held(cost, error: str, latency) -> Decision:
    # An invalid decision holds, but a cost it reported was still spent: it is
    # kept, and charged to the budget, whenever it can be read.
    kept = None
    if type(cost) is dict:
        try:
            kept = {"orders": [], "cost": usage_of({"cost": cost}).as_dict()}
        except (TypeError, ValueError, OverflowError):
            pass
    return Decision(HOLD, kept, error, invalid=True, latency=latency)


def invalid_answer(exc, latency) -> Decision:
    # The answer was paid for even though it holds: keep its cost.
    usage = exc.usage if isinstance(exc.usage, Usage) else Usage()
    cost, problem = checked_cost(usage.as_dict())
    text = INVALID_PREFIX + str(exc) + (f"; {problem}" if problem else "")
    return Decision(HOLD, {"orders": [], "cost": cost}, text, invalid=True, latency=latency)


def engine_reader_error(text: str) -> str:
    from .llm import reader_error  # the engine reader's own words, found by stepping

    return reader_error(text)


def is_permanent(exc) -> bool:
    # A model provider raises this once its own retries are spent, or for a
    # refusal (bad key, unknown model): asking again only costs time.
    return isinstance(exc, PermanentError)


def is_invalid_answer(exc) -> bool:
    # An answer that is no valid decision (after any repair the agent tries) is
    # an invalid decision, not a failure to retry.
    return isinstance(exc, InvalidAnswer)


def replayed(record) -> Decision:
    decision = json.loads(record.decision)
    if record.cost_usd or record.tokens_in or record.tokens_out or record.reasoning_tokens:
        # A hold substituted for a paid, invalid answer carries its cost only in the record.
        decision["cost"] = {"cost_usd": record.cost_usd, "tokens_in": record.tokens_in,
                            "tokens_out": record.tokens_out,
                            "reasoning_tokens": record.reasoning_tokens}
    status = Status(record.status)
    d = Decision(record.decision, decision, record.error, status is Status.INVALID,
                  record.latency_s, status)
    d.retries = record.retries
    return d


NO_USAGE = Usage()


def usage_of(decision) -> Optional[Usage]:
    if not decision or "cost" not in decision:
        return None
    cost = decision["cost"]
    return Usage(int(cost.get("tokens_in", 0)), int(cost.get("tokens_out", 0)),
                 int(cost.get("reasoning_tokens", 0)), float(cost.get("cost_usd", 0.0)))
