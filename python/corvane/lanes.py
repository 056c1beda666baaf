"""What an agent's run keeps of each lane while it runs: its rewards, events,
spending and failures, booked one stepped decision at a time, and the
results the scoring reads at the end."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Optional

from . import corvane_py as native
from .agents import AgentSpec
from .budget import Budget
from .config import RunConfig
from .outcome import Status
from .usage import Usage

# Outcomes that are the agent's failure (a budget hold is the run's doing).
_FAILED = frozenset(Status) - {Status.OK, Status.BUDGET_HOLD, Status.REPLAYED}
_ERRORS = frozenset((Status.ERROR, Status.TIMEOUT))
_OK = Status.OK


@dataclass
class LaneResult:
    seed: int
    rewards: list = field(default_factory=list)       # None for a non-finite reward
    events: list = field(default_factory=list)        # every step's process events, in order
    confidences: list = field(default_factory=list)
    weights: list = field(default_factory=list)       # per-step target weights (with mandates)
    mandate: Optional[str] = None
    cost_usd: float = 0.0
    tokens_in: int = 0
    tokens_out: int = 0
    reasoning_tokens: int = 0
    errors: int = 0
    invalid: int = 0
    retries: int = 0
    first_failure: Optional[tuple] = None   # (step, text) of the lane's first failed decision
    unknown_symbol_orders: int = 0    # orders naming a symbol the observation does not hold
    replicate: int = 0


@dataclass
class AgentResult:
    spec: AgentSpec
    lanes: list
    budget_exhausted: bool = False


class AgentRun:
    """One agent over every lane while it runs: its agent objects, results and spending."""

    def __init__(self, index: int, spec: AgentSpec, agents: list, lanes: list, config: RunConfig,
                 timeout: Optional[float] = None, is_async: bool = False):
        self.index, self.spec, self.agents = index, spec, agents
        self.timeout, self.is_async = timeout, is_async
        # Decisions that wait (a coroutine, or a timeout) are asked lane by lane.
        self.waits = is_async or timeout is not None
        self.results = [LaneResult(lane.seed, replicate=lane.replicate) for lane in lanes]
        self.mandates = [None] * len(lanes)
        self.budget = Budget(config.max_cost_usd, len(lanes)) \
            if config.max_cost_usd is not None else None
        self.budget_exhausted = False
        self.first_step = {}     # lane -> what its first step's decision failed with, fatally

    def first_observation(self, i: int, observation: dict, with_mandate: bool) -> dict:
        """The lane's first observation; its mandate is sampled here when mandates are on."""
        if with_mandate:
            res = self.results[i]
            res.mandate = native.sample_mandate_json(res.seed, len(observation["symbols"]))
            self.mandates[i] = json.loads(res.mandate)
        return observation

    def book(self, i: int, step: int, d, observation: dict, reward, info: dict, ended: bool,
             usage: Optional[Usage]) -> None:
        """Books one stepped decision `d` (what it cost: `usage`, None for nothing)
        in the lane's results."""
        res = self.results[i]
        res.rewards.append(reward)
        res.events.extend(info["events"])
        res.confidences.append(_confidence(d.decision))
        if self.mandates[i] is not None:
            res.weights.append(_target_weights(observation, d.decision))
        if usage is not None:
            # Added field by field, in this order: the sums are part of the results.
            res.cost_usd += usage.cost_usd
            res.tokens_in += usage.tokens_in
            res.tokens_out += usage.tokens_out
            res.reasoning_tokens += usage.reasoning_tokens
        if d.decision and d.decision.get("orders"):
            res.unknown_symbol_orders += _unknown_symbol_orders(observation, d.decision)
        status = d.status
        if status is not _OK:
            if status is Status.INVALID:
                res.invalid += 1
            elif status in _ERRORS:
                res.errors += 1
            if res.first_failure is None and status in _FAILED:
                res.first_failure = (step, d.error)
        res.retries += d.retries
        if self.budget is not None:
            self.budget.done(step, i, ended)

    def result(self) -> AgentResult:
        return AgentResult(self.spec, self.results, self.budget_exhausted)


def _unknown_symbol_orders(observation, decision) -> int:
    """Orders naming a symbol the observation does not hold: the engine ignores them."""
    known = {s["symbol"] for s in observation["symbols"]}
    return sum(1 for order in decision["orders"] if order["symbol"] not in known)


def _confidence(decision) -> float:
    """The orders' stated confidence, weighted by the size of each target weight."""
    if not decision:
        return 0.5
    total = weighted = 0.0
    for order in decision["orders"]:
        size = abs(order["target_weight"])
        total += size
        weighted += size * order.get("confidence", 0.5)
    return weighted / total if total > 0.0 else 0.5


def _target_weights(observation, decision) -> list:
    """Per symbol, the weight the agent wants after this step: an order's target,
    or the weight it already holds."""
    closes = {s["symbol"]: s["close_history"][-1] for s in observation["symbols"]}
    shares = {p["symbol"]: p["shares"] for p in observation["portfolio"]}
    nav = observation["cash"] + sum(n * closes.get(sym, 0.0) for sym, n in shares.items())
    wanted = {o["symbol"]: o["target_weight"] for o in (decision or {}).get("orders", ())}
    weights = []
    for sym in closes:
        if sym in wanted:
            weights.append(float(wanted[sym]))
        else:
            held = shares.get(sym, 0.0) * closes[sym]
            weights.append(held / nav if nav > 0.0 else 0.0)
    return weights


def summary(result: AgentResult) -> str:
    errors = sum(lane.errors for lane in result.lanes)
    invalid = sum(lane.invalid for lane in result.lanes)
    steps = sum(len(lane.rewards) for lane in result.lanes)
    text = f"{steps} steps, {errors} errors, {invalid} invalid decisions"
    return text + (", budget exhausted" if result.budget_exhausted else "")
