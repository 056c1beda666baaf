"""An agent's cost ceiling (`max_cost_usd`), held decision by decision.

At step s, with C the cost of all the agent's decisions before s and m the
largest cost of one decision seen so far, the first k seeds still running (in
seed order) are asked, k the largest number with C + k*m within the ceiling;
the others hold. Until a decision has reported what it cost, decisions are
asked one at a time, in seed order, to learn m. So the ceiling is passed only
by a decision dearer than every one before it.

Everything is settled in (step, seed) order from the decisions' reported
costs, never from the order in which they complete, so which decisions are
asked does not depend on timing, and a resumed run replays the same choices.
"""

from __future__ import annotations

import asyncio
from typing import Optional


class Budget:
    def __init__(self, ceiling: float, n_lanes: int):
        self.ceiling = ceiling
        self.step = 0                     # the first step not settled yet
        self.live = list(range(n_lanes))  # lanes still running at `step`, in seed order
        self.before = 0.0                 # C: the cost of every decision before `step`
        self.largest = None               # m over the settled steps; None: nothing seen
        self.costs = {}                   # step -> {lane: (cost, seen)}
        self.stepped = {}                 # step -> {lane: ended}
        self._changed = None

    # -- what the lanes report ------------------------------------------------

    def decided(self, step: int, lane: int, cost: float, seen: bool) -> None:
        """A lane's decision for `step` (asked, replayed or held) and what it cost;
        `seen`: the decision reported its cost (it did not fail)."""
        self.costs.setdefault(step, {})[lane] = (cost, seen)
        self._wake()

    def done(self, step: int, lane: int, ended: bool) -> None:
        """The lane has stepped `step`; an ended lane reports no later step."""
        self.stepped.setdefault(step, {})[lane] = ended
        while self._settle():
            pass
        self._wake()

    # -- what a lane may do ---------------------------------------------------

    def verdict(self, step: int, lane: int) -> Optional[bool]:
        """True: ask the agent; False: hold; None: not settled yet (wait)."""
        if step != self.step:
            return None
        costs = self.costs.get(step, {})
        spent, largest = self.before, self.largest
        for at, other in enumerate(self.live):
            if largest is not None:
                return self._within(self.live[at:], lane, spent, largest)
            if other not in costs:
                # Nothing seen yet: this lane is asked alone, while anything is left
                # to spend; the later ones wait for it.
                return spent < self.ceiling if other == lane else None
            cost, seen = costs[other]
            spent += cost
            if seen:
                largest = cost
            if other == lane:
                return True
        return True  # (a lane that is not running any more is never asked)

    async def turn(self, step: int, lane: int) -> bool:
        while True:
            verdict = self.verdict(step, lane)
            if verdict is not None:
                return verdict
            if self._changed is None:
                self._changed = asyncio.Event()
            await self._changed.wait()

    # -- inside -------------------------------------------------------------

    def _within(self, rest: list, lane: int, spent: float, largest: float) -> bool:
        if lane not in rest:
            return True
        position = rest.index(lane)
        if largest <= 0.0:
            return spent <= self.ceiling
        return spent + (position + 1) * largest <= self.ceiling

    def _settle(self) -> bool:
        stepped = self.stepped.get(self.step, {})
        costs = self.costs.get(self.step, {})
        if any(lane not in stepped or lane not in costs for lane in self.live):
            return False
        total = 0.0
        for lane in self.live:   # summed in seed order: the same total whatever the timing
            cost, seen = costs[lane]
            total += cost
            if seen and (self.largest is None or cost > self.largest):
                self.largest = cost
        self.before += total
        self.live = [lane for lane in self.live if not stepped[lane]]
        del self.costs[self.step], self.stepped[self.step]
        self.step += 1
        return bool(self.live)

    def _wake(self) -> None:
        if self._changed is not None:
            self._changed.set()
            self._changed = None
