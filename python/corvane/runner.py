"""The evaluation loop: every agent over every sealed seed, one step at a time.

Each agent gets one lane per seed. All agents run at once on one event loop.
A plain agent decides for every live lane, then steps its lanes in one
`step_batch` call. The lanes of an agent whose decisions wait (a coroutine
`decide`, or any decision under a timeout) each run on their own: decide, step
a single-lane environment, record, and on to the next step, so a slow answer
holds up only its own lane; at most `max_concurrency` decisions are in flight
overall. Decisions may complete in any order, but each lane's steps are
applied in step order, results are gathered in (agent, seed) order, and what
several lanes share (the cost ceiling, which failure stops the run) is settled
in (step, agent, seed) order, so the outcome never depends on timing.

The runner knows nothing of terminals or files: it reports through a
`Progress` object and writes every step through a `RunStore` (None stores
nothing). What is run comes from `corvane.plan`; the run's life in the store
around the loop (`evaluate`, resume) is `corvane.session`'s.
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import inspect
import math
import threading
import time
from typing import Optional, Protocol, Sequence

from . import corvane_py as native
from .agents import AgentSpec, load_agent  # noqa: F401  (load_agent: an old import path)
from .calls import AgentRaised, call_decide, contained, run_loop
from .config import RunConfig
from .failures import (Failures, RunError, agent_frame as _agent_frame,
                       failure_text as _failure_text)
from .decisions import (BUDGET_HOLD, INVALID_PREFIX, NO_USAGE, Decision,  # noqa: F401
                        checked, invalid_answer, is_invalid_answer, is_permanent, replayed,
                        usage_of)
from .lanes import AgentResult, AgentRun, LaneResult, _confidence, summary as _summary  # noqa: F401
from .outcome import HOLD, Status  # noqa: F401  (HOLD: an old import path)
from .plan import (TRADING_RULES, Lane, SeedPlan, derive_seeds, lane_env,  # noqa: F401
                   lockstep_envs, plan_lanes, replicate_exec_seed, replicate_lanes, run_meta,
                   trading_rules)
from .recording import COMMIT_INTERVAL_S, COMPACT as _COMPACT, Pending, StepWriter  # noqa: F401
from .usage import USAGE_PREFIX

YIELD_INTERVAL_S = 0.005

# evaluate() and the store lifecycle moved to corvane.session; these names are
# still found here.
_SESSION_NAMES = ("evaluate", "stored_run", "prior_steps")


def __getattr__(name):
    if name in _SESSION_NAMES:
        from . import session

        return getattr(session, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class Progress(Protocol):
    """What the runner reports while it works; a terminal bar is one implementation."""

    def start(self, total_steps: int, agents: Sequence[str]) -> None: ...

    def advance(self, steps: int, decisions: int, tokens: int, cost_usd: float) -> None: ...

    def agent_done(self, agent: str, summary: str) -> None: ...

    # Optional: the first failed decision of each kind per agent, as it happens.
    def failure(self, text: str) -> None: ...


class NoProgress:
    def start(self, total_steps, agents):
        pass

    def advance(self, steps, decisions, tokens, cost_usd):
        pass

    def agent_done(self, agent, summary):
        pass

    def failure(self, text):
        pass


class RunStore(Protocol):
    """Where the runner writes every step; the run store is one, a no-op store another."""

    # False for a store that keeps nothing: the runner then builds no step records.
    keeps_steps: bool

    def add_steps(self, run_id: str, steps: Sequence) -> None: ...


def build_agent_run(index: int, spec: AgentSpec, lanes: list, config: RunConfig) -> AgentRun:
    """The agent's objects, one per lane, and how its decisions are asked."""
    try:
        agents = [spec.factory() for _ in lanes]
        for agent, lane in zip(agents, lanes):
            if lane.replicate:
                _tell_replicate(agent, lane.replicate)
    except BaseException as exc:  # the user's constructor may fail in any way
        if not contained(exc):
            raise
        raise RunError(f"cannot create agent {spec.name!r}: {type(exc).__name__}: "
                       f"{exc}{_agent_frame(exc)}") from None
    if not callable(getattr(agents[0], "decide", None)):
        raise RunError(f"agent {spec.name!r} has no decide(observation) method")
    timeout = config.decision_timeout if config.decision_timeout is not None \
        else spec.decision_timeout
    return AgentRun(index, spec, agents, lanes, config, timeout,
                    inspect.iscoroutinefunction(agents[0].decide))


class _Asker:
    """How a lane gets its decision: replayed from the store, held when the
    budget is spent, or asked of the agent (with retries, under the timeout and
    the concurrency limit)."""

    def __init__(self, config: RunConfig, prior: dict, rules: dict):
        self.config, self.prior, self.rules = config, prior, rules
        self.semaphore = None    # made on the event loop that runs the decisions

    def start(self) -> None:
        self.semaphore = asyncio.Semaphore(self.config.max_concurrency)

    def annotate(self, run: AgentRun, i: int, observation: dict) -> None:
        """What the runner adds to the engine's observation: the rules the agent
        trades under and, with mandates, the lane's mandate."""
        observation["rules"] = dict(self.rules)   # a copy: an agent may change its own
        if run.mandates[i] is not None:
            observation["mandate"] = run.mandates[i]

    def settled(self, run: AgentRun, i: int, step: int) -> Optional[Decision]:
        """The decision the lane does not ask for: a stored step replayed. None:
        ask the agent (if the budget lets it)."""
        prior = self.prior.get(run.index)
        if prior:
            record = _prior_step(prior, i, step)
            if record is not None:
                d = replayed(record)
                if d.status is Status.BUDGET_HOLD:
                    run.budget_exhausted = True
                return d
        return None

    @staticmethod
    def budget_hold(run: AgentRun) -> Decision:
        run.budget_exhausted = True
        return Decision(HOLD, error=BUDGET_HOLD, status=Status.BUDGET_HOLD)

    async def not_asked(self, run: AgentRun, i: int, step: int) -> Optional[Decision]:
        """`settled`, or a hold once the budget (waiting its turn) says no."""
        d = self.settled(run, i, step)
        if d is None and run.budget is not None and not await run.budget.turn(step, i):
            d = self.budget_hold(run)
        return d

    async def waiting(self, agent, observation, timeout, is_async) -> Decision:
        last = fatal = None
        timed_out = False
        for attempt in range(self.config.retries + 1):
            started = time.perf_counter()
            async with self.semaphore:
                try:
                    decision = await call_decide(agent, observation, timeout, is_async)
                except asyncio.TimeoutError:
                    last, timed_out = f"timed out after {timeout:g}s", True
                    continue
                except AgentRaised as raised:  # the user's agent may fail in any way
                    exc = raised.error
                    if is_invalid_answer(exc):
                        d = invalid_answer(exc, time.perf_counter() - started)
                        d.retries = attempt
                        return d
                    last, timed_out = _failure_text(exc), False
                    if is_permanent(exc):
                        # The endpoint's refusal, or a connection its client has
                        # already retried: asking again only costs time.
                        fatal = type(exc).__name__
                        break
                    continue
            d = checked(decision, time.perf_counter() - started)
            d.retries = attempt
            return d
        d = Decision(HOLD, error="failed: " + last,
                      status=Status.TIMEOUT if timed_out else Status.ERROR)
        d.retries, d.fatal = attempt, fatal
        return d


class Runner:
    """The loop over every agent, lane and step; what it keeps of each step goes
    to the store through its writer."""

    def __init__(self, config: RunConfig, specs: list, lanes: list,
                 store: Optional[RunStore] = None, run_id=None,
                 progress: Optional[Progress] = None, prior: Optional[dict] = None):
        self.config, self.specs, self.lanes = config, specs, lanes
        self.progress = progress or NoProgress()
        self.asker = _Asker(config, prior or {}, trading_rules())
        self.failures = Failures(config, lanes, self.progress)
        self.writer = StepWriter(store, run_id, lanes)

    def run(self) -> list:
        with fewer_collections():
            return run_loop(self._run_all())

    async def _run_all(self):
        self.asker.start()
        total = sum(lane.n_steps for lane in self.lanes) * len(self.specs)
        self.progress.start(total, [s.name for s in self.specs])
        tasks = [asyncio.ensure_future(self._run_agent(i, spec))
                 for i, spec in enumerate(self.specs)]
        try:
            results = await _gather_or_cancel(tasks)
        finally:
            self.writer.write_unwritten()
        self.writer.check()
        self.failures.check()
        return results

    async def _run_agent(self, agent_index: int, spec: AgentSpec) -> Optional[AgentResult]:
        run = build_agent_run(agent_index, spec, self.lanes, self.config)
        if run.waits:
            # Decisions that wait: every lane moves on its own, so a slow answer
            # holds up only its own lane.
            tasks = []
            for i in range(len(self.lanes)):
                task = asyncio.ensure_future(self._run_lane(run, i))
                self.failures.lane_tasks[agent_index, i] = [task, 0]
                tasks.append(task)
            await _gather_or_cancel(tasks)
        else:
            # Plain decisions take no waiting: step every lane in one batch.
            await self._run_lockstep(run)
        await _close_all(run.agents)
        if self.failures.failure is not None:
            return None  # the run stops: no result, no "done" line
        self._tell_spending(spec, run.agents)
        result = run.result()
        self.progress.agent_done(spec.name, _summary(result))
        return result

    async def _run_lockstep(self, run: AgentRun) -> None:
        config, lanes = self.config, self.lanes
        groups = lockstep_envs(config, lanes)
        observations = [None] * len(lanes)
        for env, idxs in groups:
            for k, obs in zip(idxs, env.reset_batch_values()["observations"]):
                observations[k] = run.first_observation(k, obs, config.mandates)
        pending = Pending(self.writer, self.progress)
        try:
            await self._step_lockstep(run, groups, observations, pending)
        finally:
            pending.flush()

    async def _step_lockstep(self, run: AgentRun, groups, observations, pending) -> None:
        lanes = self.lanes
        done = [False] * len(lanes)
        step, yielded = 0, time.monotonic()
        while not all(done):
            if self.failures.stopped(step, run.index, 0):
                return
            live = [i for i in range(len(lanes)) if not done[i]]
            decided = self._decide_lockstep(run, live, step, observations)
            if decided is None:
                return
            records, tokens, step_cost = [], 0, 0.0
            for env, idxs in groups:
                if all(done[i] for i in idxs):
                    continue
                texts = ",".join([HOLD if decided[i] is None else decided[i].text for i in idxs])
                batch = env.step_batch_values("[" + texts + "]")
                terminated, truncated = batch["terminated"], batch["truncated"]
                rewards, infos, stepped = batch["rewards"], batch["infos"], batch["observations"]
                for k, i in enumerate(idxs):
                    if done[i]:
                        continue
                    ended = terminated[k] or truncated[k]
                    usage, record = self.apply(run, i, step, decided[i], observations[i],
                                               rewards[k], infos[k], ended)
                    if usage is not NO_USAGE:
                        step_cost += usage.cost_usd
                        tokens += usage.tokens
                    if record is not None:
                        records.append(record)
                    observations[i] = stepped[k]
                    done[i] = ended
            skipped = sum(lanes[i].n_steps - step - 1 for i in live if done[i])
            pending.add(records, len(live) + skipped, decided.asked, tokens, step_cost)
            step += 1
            # A plain agent never awaits; let the other agents' lanes move
            # every few milliseconds (a turn of the event loop per step would
            # cost more than the step).
            if time.monotonic() - yielded >= YIELD_INTERVAL_S:
                await asyncio.sleep(0)
                yielded = time.monotonic()

    def _decide_lockstep(self, run: AgentRun, live: list, step: int, observations):
        """Every live lane's decision for this step (None for the others, with
        `.asked` the number asked of the agent); None when the run stops here."""
        decided = _Decided([None] * len(self.lanes))
        asker, budget, agents = self.asker, run.budget, run.agents
        replaying = bool(asker.prior.get(run.index))
        retries = self.config.retries
        for i in live:
            observation = observations[i]
            asker.annotate(run, i, observation)
            d = asker.settled(run, i, step) if replaying else None
            if d is None and budget is not None and budget.verdict(step, i) is False:
                d = asker.budget_hold(run)
            if d is None:
                d = _decide_inline(agents[i], observation, retries)
                decided.asked += 1
                # (asked() only acts on a failed decision here)
                if d.error is not None and self.failures.asked(run, i, step, d):
                    return None
            if budget is not None:
                _tell_budget(budget, step, i, d)
            decided[i] = d
        return decided

    async def _run_lane(self, run: AgentRun, i: int) -> None:
        config, lane = self.config, self.lanes[i]
        where = self.failures.lane_tasks[run.index, i]   # [task, step], read by a stop
        try:
            env = lane_env(config, lane)
            observation = run.first_observation(
                i, env.reset_batch_values()["observations"][0], config.mandates)
            step = 0
            while True:
                where[1] = step
                self.writer.check()
                decided = await self.decide(run, i, step, observation, first_step_stops=True)
                if decided is None:
                    return
                d, asked = decided
                batch = env.step_batch_values("[" + d.text + "]")
                ended = batch["terminated"][0] or batch["truncated"][0]
                usage, record = self.apply(run, i, step, d, observation, batch["rewards"][0],
                                           batch["infos"][0], ended)
                if record is not None:
                    self.writer.write_soon(record)
                skipped = lane.n_steps - step - 1 if ended else 0
                self.progress.advance(1 + skipped, int(asked), usage.tokens, usage.cost_usd)
                if ended:
                    return
                observation = batch["observations"][0]
                step += 1
        except asyncio.CancelledError:
            if self.failures.failure is None:
                raise  # cancelled from outside; a stop only ends the lanes past it

    async def decide(self, run: AgentRun, i: int, step: int, observation: dict,
                     first_step_stops: bool = False) -> Optional[tuple]:
        """(decision, whether the agent was asked) for one lane's step: replayed,
        held or asked. None once the run stops, at an earlier failure or this one."""
        failures = self.failures
        if failures.stopped(step, run.index, i):
            return None
        self.asker.annotate(run, i, observation)
        d = await self.asker.not_asked(run, i, step)
        asked = d is None
        if asked:
            if run.waits:
                d = await self.asker.waiting(run.agents[i], observation, run.timeout,
                                             run.is_async)
            else:
                d = _decide_inline(run.agents[i], observation, self.config.retries)
            if failures.asked(run, i, step, d, first_step_stops):
                return None
        if run.budget is not None:
            # Told before the step: the agent's other lanes may be waiting on it.
            _tell_budget(run.budget, step, i, d)
        return d, asked

    def apply(self, run: AgentRun, i: int, step: int, d: Decision, observation: dict,
              reward, info: dict, ended: bool):
        """Books one stepped decision; (what it cost, its step record or None)."""
        usage = usage_of(d.decision)
        run.book(i, step, d, observation, reward, info, ended, usage)
        record = None
        if self.writer.recording:
            record = self.writer.record(run, i, step, observation, d, reward, info, usage)
        return usage or NO_USAGE, record

    def _tell_spending(self, spec: AgentSpec, agents: list) -> None:
        """What model agents spent in this process and how many answers came
        from the cache: a resumed or repeated run pays less than its table says."""
        tell = getattr(self.progress, "spending", None)
        if tell is None or not all(hasattr(a, "spent_usd") for a in agents):
            return
        tell(spec.name, math.fsum(a.spent_usd for a in agents),
             sum(getattr(a, "cache_hits", 0) for a in agents))


# Each step makes thousands of short-lived containers (the observations the
# agents get); at the interpreter's default threshold the cyclic collector
# then runs several times a step, a fifth of the loop's time. While a run is
# under way it runs once per this many new containers instead.
RUN_GC_THRESHOLD = 10_000
_collections_lock = threading.Lock()
_collections_runs = [0, None]   # runs under way, the thresholds before the first


@contextlib.contextmanager
def fewer_collections():
    """The collector's first threshold raised while any run is under way, and
    put back as it was after the last (runs may overlap in threads)."""
    with _collections_lock:
        if _collections_runs[0] == 0:
            _collections_runs[1] = gc.get_threshold()
            first, *rest = _collections_runs[1]
            if 0 < first < RUN_GC_THRESHOLD:
                gc.set_threshold(RUN_GC_THRESHOLD, *rest)
        _collections_runs[0] += 1
    try:
        yield
    finally:
        with _collections_lock:
            _collections_runs[0] -= 1
            if _collections_runs[0] == 0 and gc.get_threshold()[0] == RUN_GC_THRESHOLD:
                gc.set_threshold(*_collections_runs[1])


class _Decided(list):
    """A step's decisions, lane by lane, and how many of them the agent was asked."""

    asked = 0


async def _gather_or_cancel(tasks: list) -> list:
    """The tasks' results in order; when one fails (or this is cancelled), the
    others are cancelled and waited for before the error goes on."""
    try:
        return list(await asyncio.gather(*tasks))
    except BaseException:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        raise


async def _close_all(agents):
    # Model agents hold network clients; let them close while the loop runs.
    for agent in agents:
        close = getattr(agent, "aclose", None)
        if close is not None and inspect.iscoroutinefunction(close):
            try:
                await close()
            except Exception:  # closing is best effort; the results are already in
                pass


def _decide_inline(agent, observation, retries) -> Decision:
    last = None
    for attempt in range(retries + 1):
        started = time.perf_counter()
        try:
            decision = agent.decide(observation)
        except BaseException as exc:  # the user's agent may fail in any way
            if not contained(exc):
                raise
            if is_invalid_answer(exc):
                d = invalid_answer(exc, time.perf_counter() - started)
                d.retries = attempt
                return d
            last = _failure_text(exc)
            continue
        d = checked(decision, time.perf_counter() - started)
        d.retries = attempt
        return d
    d = Decision(HOLD, error="failed: " + last)
    d.retries = attempt
    return d


def _tell_budget(budget, step: int, lane: int, d: Decision) -> None:
    # Only a decision that came back says what a decision costs; a failure or a
    # hold teaches nothing about the largest cost.
    seen = d.error is None or d.status is Status.INVALID or d.error.startswith(USAGE_PREFIX)
    usage = usage_of(d.decision)
    budget.decided(step, lane, 0.0 if usage is None else usage.cost_usd, seen)


def _prior_step(prior, lane, step):
    records = prior.get(lane)
    return records[step] if records is not None and step < len(records) else None


def _tell_replicate(agent, replicate: int) -> None:
    # An agent that samples (a model agent) keys its cached answers by the
    # replicate, so that a later replicate is not served the first one's answers.
    tell = getattr(agent, "set_replicate", None)
    if callable(tell):
        tell(replicate)


def run_agents(config: RunConfig, specs: list, lanes: list, store=None, run_id=None,
               progress: Optional[Progress] = None, prior: Optional[dict] = None) -> list:
    """Runs every agent over every lane; one AgentResult per agent, in order."""
    try:
        return Runner(config, specs, lanes, store, run_id, progress, prior).run()
    except native.CorvaneError as exc:
        raise RunError(str(exc)) from None


async def run_agents_async(config: RunConfig, specs: list, lanes: list, store=None,
                           run_id=None) -> list:
    """`run_agents` on the event loop already running (inside another framework's task)."""
    try:
        with fewer_collections():
            return await Runner(config, specs, lanes, store, run_id)._run_all()
    except native.CorvaneError as exc:
        raise RunError(str(exc)) from None


