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
`Progress` object and writes every step through a store (any object with the
run store's interface; None stores nothing).
"""

from __future__ import annotations

import asyncio
import hashlib
import inspect
import json
import math
import os
import sysconfig
import time
import traceback
from dataclasses import dataclass, field, replace
from typing import Optional, Protocol, Sequence

from . import corvane_py as native
from .agents import AgentSpec, load_agent
from .budget import Budget
from .calls import AgentRaised, call_decide, contained, run_loop
from .outcome import Answer, InvalidAnswer, PermanentError
from .usage import USAGE_PREFIX, Usage, checked_cost
from .config import DEMO_SALT, ConfigError, RunConfig, salt_commitment
from .outcome import HOLD

try:
    from orjson import loads as _loads  # reads the engine's batch text ~3x faster
except ImportError:  # pragma: no cover - orjson is a dependency; json reads the same values
    _loads = json.loads

# Steps of a batch-stepped agent are committed together, at most this long
# after they were stepped (and always when the agent's run ends); a step is
# reported as done only once committed.
COMMIT_INTERVAL_S = 0.5
YIELD_INTERVAL_S = 0.005
# One encoder for every compact text: json.dumps builds a new one per call
# whenever it is given options.
_COMPACT = json.JSONEncoder(separators=(",", ":"))
# The engine's own values (no cycles, nothing but JSON types) skip the
# encoder's per-call set-up; the text is the same as _COMPACT's.
_c_encoder = getattr(json.encoder, "c_make_encoder", None)
if _c_encoder is not None:
    _ENGINE = _c_encoder(None, _COMPACT.default, json.encoder.encode_basestring_ascii, None,
                         ":", ",", False, False, True)

    def _engine_text(value) -> str:
        return "".join(_ENGINE(value, 0))
else:  # pragma: no cover - interpreters without the C accelerator
    _engine_text = _COMPACT.encode
BUDGET_HOLD = "budget exhausted"
INVALID_PREFIX = "invalid decision: "


class RunError(Exception):
    """A failure the user can fix (an agent that cannot be built, a stopped run);
    reported as one line, without a traceback."""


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


@dataclass
class Lane:
    """One seed's episode: what every agent's lane for that seed is built from."""

    seed: int
    n_steps: int
    csv_text: Optional[str] = None
    window_start: Optional[int] = None
    window_end: Optional[int] = None
    window: Optional[dict] = None     # what the record says about the seed's data window
    meta: Optional[dict] = None       # what the store keeps (anonymisation mapping, ...)
    replicate: int = 0                # which execution of the evaluation this lane belongs to
    exec_seed: Optional[int] = None   # the slippage stream's seed; None: the seed itself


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


def derive_seeds(salt: bytes, n_seeds: int) -> list:
    try:
        return [native.sealed_seed(salt, slot) for slot in range(n_seeds)]
    except native.CorvaneError as exc:
        raise ConfigError("--salt", str(exc)) from None


def plan_lanes(config: RunConfig, seeds: list, csv_text: Optional[str] = None,
               source: str = "--csv") -> list:
    """One lane per seed; with real data, every seed its own window of n_days bars."""
    if csv_text is None:
        return [Lane(seed, config.n_days) for seed in seeds]
    try:
        from . import data
    except ImportError:
        data = None
    if data is None or not hasattr(data, "prepare_window"):
        return [_whole_file_lane(seed, csv_text, source) for seed in seeds]
    lanes = []
    for seed in seeds:
        try:
            w = data.prepare_window(csv_text, seed, config.n_days, config.anonymize)
        except data.DataError as exc:
            raise ConfigError(source, str(exc)) from None
        if w.window_start is not None and w.window_end is not None:
            n_steps = w.window_end - w.window_start
        else:
            n_steps = _count_bars(w.csv_text, source)
        window = {"start_bar": w.start_bar, "first_date": w.first_date,
                  "last_date": w.last_date, "n_bars": n_steps}
        lanes.append(Lane(seed, n_steps, w.csv_text, w.window_start, w.window_end, window,
                          {"mapping": w.mapping} if w.mapping else None))
    return lanes


def replicate_exec_seed(seed: int, replicate: int) -> int:
    """The execution seed of a replicate: the seed itself for the first, so a
    single-replicate evaluation trades exactly as before; for the others the
    first 8 bytes (big-endian) of SHA-256 of "corvane-replicate:SEED:INDEX"."""
    if replicate == 0:
        return seed
    digest = hashlib.sha256(f"corvane-replicate:{seed}:{replicate}".encode("ascii")).digest()
    return int.from_bytes(digest[:8], "big")


def replicate_lanes(lanes: list, replicates: int) -> list:
    """The lanes of every replicate, replicate by replicate, each in seed order:
    the same prices on the same seeds, each replicate its own slippage draws."""
    out = list(lanes)
    for r in range(1, replicates):
        out += [replace(lane, replicate=r, exec_seed=replicate_exec_seed(lane.seed, r))
                for lane in lanes]
    return out


def _whole_file_lane(seed, csv_text, source):
    n = _count_bars(csv_text, source)
    return Lane(seed, n, csv_text, window={"start_bar": 0, "n_bars": n})


def _count_bars(csv_text, source):
    try:
        env = native.TradingEnv.from_csv(csv_text)
    except native.CorvaneError as exc:
        raise ConfigError(source, str(exc)) from None
    return json.loads(env.effective_config)["n_bars"]


def _make_envs(config: RunConfig, lanes: list) -> list:
    """(environment, lane indexes) groups for agents stepped in lockstep: one
    batch for synthetic data, one per window for real data (each window is its
    own data set)."""
    shared = [i for i, lane in enumerate(lanes)
              if lane.csv_text is None and lane.exec_seed is None]
    groups = []
    if shared:
        env = native.VecTradingEnv([lanes[i].seed for i in shared], n_symbols=config.n_symbols,
                                   n_days=config.n_days, distribution_mode=config.mode,
                                   autoreset_mode="disabled")
        groups.append((env, shared))
    # A lane with its own execution seed (a later replicate) or its own data
    # window needs an environment of its own.
    return groups + [(_lane_env(config, lane), [i]) for i, lane in enumerate(lanes)
                     if lane.csv_text is not None or lane.exec_seed is not None]


def _lane_env(config: RunConfig, lane: Lane):
    """One lane's own environment: the same episode the lane has in a batch
    (the engine derives each lane from its seed alone)."""
    if lane.csv_text is None:
        return native.VecTradingEnv([lane.seed], n_symbols=config.n_symbols,
                                    n_days=config.n_days, distribution_mode=config.mode,
                                    exec_seed=lane.exec_seed, autoreset_mode="disabled")
    # On real data a lane's seed only seeds its execution: the prices are the window's.
    exec_seed = lane.seed if lane.exec_seed is None else lane.exec_seed
    return native.VecTradingEnv.from_csv(lane.csv_text, [exec_seed],
                                         window_start=lane.window_start,
                                         window_end=lane.window_end, autoreset_mode="disabled")


class _Decision:
    __slots__ = ("text", "decision", "error", "invalid", "latency", "retries", "fatal")

    def __init__(self, text, decision=None, error=None, invalid=False, latency=0.0):
        self.text, self.decision, self.error = text, decision, error
        self.invalid, self.latency = invalid, latency
        self.retries = 0      # attempts before the last one
        self.fatal = None     # the kind of an error that asking again cannot mend


class _AgentRun:
    """One agent over every lane while it runs: its agent objects, results and spending."""

    def __init__(self, index: int, spec: AgentSpec, agents: list, lanes: list, config: RunConfig):
        self.index, self.spec, self.agents = index, spec, agents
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


class _Pending:
    """Steps stepped but not yet committed, with their progress: written to the
    store in one transaction once COMMIT_INTERVAL_S has passed, then reported."""

    def __init__(self, runner):
        self.runner = runner
        self.records = []
        self.progress = [0, 0, 0, 0.0]    # steps, decisions, tokens, cost
        self.since = time.monotonic()

    def add(self, records, steps, decisions, tokens, cost_usd) -> None:
        self.records.extend(records)
        p = self.progress
        p[0] += steps
        p[1] += decisions
        p[2] += tokens
        p[3] += cost_usd
        if time.monotonic() - self.since >= COMMIT_INTERVAL_S:
            self.flush()

    def flush(self) -> None:
        records, progress = self.records, self.progress
        self.records, self.progress = [], [0, 0, 0, 0.0]
        self.since = time.monotonic()
        if records:
            self.runner.store.add_steps(self.runner.run_id, records)
        if progress[0] or progress[1]:
            self.runner.progress.advance(*progress)


class Runner:
    def __init__(self, config: RunConfig, specs: list, lanes: list, store=None, run_id=None,
                 progress: Optional[Progress] = None, prior: Optional[dict] = None):
        self.config, self.specs, self.lanes = config, specs, lanes
        self.store, self.run_id = store, run_id
        # A store that keeps nothing is not worth building step records for.
        self.recording = store is not None and not _keeps_nothing(store)
        self.progress = progress or NoProgress()
        self.prior = prior or {}
        self.semaphore = None
        # With --on-error stop: ((step, agent index, seed index), message) of the
        # first failure in that order; lanes past it stop, lanes short of it go on.
        self.failure = None
        self.lane_tasks = {}     # (agent index, seed index) -> [task, current step]
        self.unwritten = []      # step records of independent lanes, written once per loop turn
        self.write_error = None
        self.spoken = set()      # (agent index, kind of failure) already told
        self.rules = trading_rules()

    def run(self) -> list:
        return run_loop(self._run_all())

    async def _run_all(self):
        self.semaphore = asyncio.Semaphore(self.config.max_concurrency)
        total = sum(lane.n_steps for lane in self.lanes) * len(self.specs)
        self.progress.start(total, [s.name for s in self.specs])
        tasks = [asyncio.ensure_future(self._run_agent(i, spec))
                 for i, spec in enumerate(self.specs)]
        try:
            results = await _gather_or_cancel(tasks)
        finally:
            self._write_unwritten()
        if self.write_error is not None:
            raise self.write_error
        if self.failure is not None:
            raise RunError(self.failure[1])
        return results

    async def _run_agent(self, agent_index: int, spec: AgentSpec) -> AgentResult:
        config, lanes = self.config, self.lanes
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
        is_async = inspect.iscoroutinefunction(agents[0].decide)
        timeout = config.decision_timeout if config.decision_timeout is not None \
            else spec.decision_timeout
        run = _AgentRun(agent_index, spec, agents, lanes, config)
        if is_async or timeout is not None:
            # Decisions that wait: every lane moves on its own, so a slow answer
            # holds up only its own lane.
            tasks = []
            for i in range(len(lanes)):
                task = asyncio.ensure_future(self._run_lane(run, i, timeout, is_async))
                self.lane_tasks[agent_index, i] = [task, 0]
                tasks.append(task)
            await _gather_or_cancel(tasks)
        else:
            # Plain decisions take no waiting: step every lane in one batch.
            await self._run_lockstep(run)
        await _close_all(agents)
        if self.failure is not None:
            return None  # the run stops: no result, no "done" line
        self._tell_spending(spec, agents)
        result = AgentResult(spec, run.results, run.budget_exhausted)
        self.progress.agent_done(spec.name, _summary(result))
        return result

    async def _run_lockstep(self, run: _AgentRun) -> None:
        config, lanes = self.config, self.lanes
        groups = _make_envs(config, lanes)
        observations = [None] * len(lanes)
        for env, idxs in groups:
            for k, obs in zip(idxs, json.loads(env.reset_batch())["observations"]):
                observations[k] = run.first_observation(k, obs, config.mandates)
        done = [False] * len(lanes)
        pending = _Pending(self)
        try:
            await self._step_lockstep(run, groups, observations, done, pending)
        finally:
            pending.flush()

    async def _step_lockstep(self, run: _AgentRun, groups, observations, done, pending) -> None:
        config, lanes = self.config, self.lanes
        step, yielded = 0, time.monotonic()
        while not all(done):
            if self._stopped(step, run.index, 0):
                return
            live = [i for i in range(len(lanes)) if not done[i]]
            decided = [None] * len(lanes)
            n_asked = 0
            for i in live:
                self._annotate(run, i, observations[i])
                d = self._settled_decision(run, i, step)
                if d is None and run.budget is not None and run.budget.verdict(step, i) is False:
                    d = self._budget_hold(run)
                if d is None:
                    d = _decide_inline(run.agents[i], observations[i], config.retries)
                    n_asked += 1
                    if d.error is not None:
                        self._speak(run, i, step, d)
                    if d.error is not None and config.on_error == "stop":
                        self._fail(step, run, i, d)
                        return
                if run.budget is not None:
                    _tell_budget(run.budget, step, i, d)
                decided[i] = d
            texts = [HOLD if d is None else d.text for d in decided]
            records, tokens, step_cost = [], 0, 0.0
            for env, idxs in groups:
                if all(done[i] for i in idxs):
                    continue
                batch = _loads(env.step_batch("[" + ",".join(texts[i] for i in idxs) + "]"))
                for k, i in enumerate(idxs):
                    if done[i]:
                        continue
                    ended = batch["terminated"][k] or batch["truncated"][k]
                    cost, record = self._apply(run, i, step, decided[i], observations[i],
                                               batch["rewards"][k], batch["infos"][k], ended)
                    step_cost += cost[0]
                    tokens += cost[1] + cost[2]
                    if record is not None:
                        records.append(record)
                    observations[i] = batch["observations"][k]
                    done[i] = ended
            skipped = sum(lanes[i].n_steps - step - 1 for i in live if done[i])
            pending.add(records, len(live) + skipped, n_asked, tokens, step_cost)
            step += 1
            # A plain agent never awaits; let the other agents' lanes move
            # every few milliseconds (a turn of the event loop per step would
            # cost more than the step).
            if time.monotonic() - yielded >= YIELD_INTERVAL_S:
                await asyncio.sleep(0)
                yielded = time.monotonic()

    async def _run_lane(self, run: _AgentRun, i: int, timeout, is_async) -> None:
        config, lane = self.config, self.lanes[i]
        where = self.lane_tasks[run.index, i]   # [task, step], read by a stop
        try:
            env = _lane_env(config, lane)
            observation = run.first_observation(
                i, json.loads(env.reset_batch())["observations"][0], config.mandates)
            step = 0
            while True:
                where[1] = step
                if self.write_error is not None:
                    raise self.write_error
                if self._stopped(step, run.index, i):
                    return
                self._annotate(run, i, observation)
                d = self._settled_decision(run, i, step)
                if d is None and run.budget is not None and not await run.budget.turn(step, i):
                    d = self._budget_hold(run)
                asked = d is None
                if asked:
                    d = await self._decide_waiting(run.agents[i], observation, timeout, is_async)
                    if d.error is not None:
                        self._speak(run, i, step, d)
                    if step == 0 and self._stopped_at_first_step(run, i, d):
                        return
                    if d.error is not None and config.on_error == "stop":
                        self._fail(step, run, i, d)
                        return
                if run.budget is not None:
                    _tell_budget(run.budget, step, i, d)
                batch = json.loads(env.step_batch("[" + d.text + "]"))
                ended = batch["terminated"][0] or batch["truncated"][0]
                cost, record = self._apply(run, i, step, d, observation, batch["rewards"][0],
                                           batch["infos"][0], ended)
                if record is not None:
                    self._write_soon(record)
                skipped = lane.n_steps - step - 1 if ended else 0
                self.progress.advance(1 + skipped, int(asked), cost[1] + cost[2], cost[0])
                if ended:
                    return
                observation = batch["observations"][0]
                step += 1
        except asyncio.CancelledError:
            if self.failure is None:
                raise  # cancelled from outside; a stop only ends the lanes past it

    def _annotate(self, run: _AgentRun, i: int, observation: dict) -> None:
        """What the runner adds to the engine's observation: the rules the agent
        trades under and, with mandates, the lane's mandate."""
        observation["rules"] = dict(self.rules)   # a copy: an agent may change its own
        if run.mandates[i] is not None:
            observation["mandate"] = run.mandates[i]

    def _settled_decision(self, run: _AgentRun, i: int, step: int) -> Optional[_Decision]:
        """The decision the lane does not ask for: a stored step replayed. None:
        ask the agent (if the budget lets it)."""
        prior = self.prior.get(run.index)
        if prior:
            record = _prior_step(prior, i, step)
            if record is not None:
                if record.error == BUDGET_HOLD:
                    run.budget_exhausted = True
                return _replayed(record)
        return None

    @staticmethod
    def _budget_hold(run: _AgentRun) -> _Decision:
        run.budget_exhausted = True
        return _Decision(HOLD, error=BUDGET_HOLD)

    def _apply(self, run: _AgentRun, i: int, step: int, d: _Decision, observation: dict,
               reward, info: dict, ended: bool):
        """Books one stepped decision in the lane's results; (cost, step record or None)."""
        res = run.results[i]
        res.rewards.append(reward)
        res.events.extend(info["events"])
        res.confidences.append(_confidence(d.decision))
        if run.mandates[i] is not None:
            res.weights.append(_target_weights(observation, d.decision))
        cost = _cost(d.decision)
        if cost is not NO_COST:
            res.cost_usd += cost[0]
            res.tokens_in += cost[1]
            res.tokens_out += cost[2]
            res.reasoning_tokens += cost[3]
        if d.decision and d.decision.get("orders"):
            res.unknown_symbol_orders += _unknown_symbol_orders(observation, d.decision)
        if d.invalid:
            res.invalid += 1
        elif d.error is not None and d.error != BUDGET_HOLD:
            res.errors += 1
        res.retries += d.retries
        if res.first_failure is None and d.error is not None and d.error != BUDGET_HOLD:
            res.first_failure = (step, d.error)
        if run.budget is not None:
            run.budget.done(step, i, ended)
        record = None
        if self.recording:
            record = self._record(run.index, run.spec, i, step, observation, d, reward, info,
                                  cost)
        return cost, record

    def _stopped(self, step: int, agent_index: int, lane: int) -> bool:
        return self.failure is not None and (step, agent_index, lane) > self.failure[0]

    def _tell_spending(self, spec: AgentSpec, agents: list) -> None:
        """What model agents spent in this process and how many answers came
        from the cache: a resumed or repeated run pays less than its table says."""
        tell = getattr(self.progress, "spending", None)
        if tell is None or not all(hasattr(a, "spent_usd") for a in agents):
            return
        tell(spec.name, math.fsum(a.spent_usd for a in agents),
             sum(getattr(a, "cache_hits", 0) for a in agents))

    def _where(self, run: _AgentRun, i: int, step: int) -> str:
        lane = self.lanes[i]
        replicate = f" (replicate {lane.replicate})" if lane.replicate else ""
        return f"agent {run.spec.name!r} at seed {lane.seed}{replicate}, step {step}"

    def _speak(self, run: _AgentRun, i: int, step: int, d: _Decision) -> None:
        """Tells the first failed decision of each kind per agent at once, so a
        wrong setting shows in seconds, not at the end of the run."""
        kind = (run.index, _failure_kind(d.error))
        if kind in self.spoken or d.error == BUDGET_HOLD or self.config.on_error == "stop":
            return  # (a stop says it in its own line)
        self.spoken.add(kind)
        tell = getattr(self.progress, "failure", None)
        if tell is not None:
            tell(f"{self._where(run, i, step)} {d.error}")

    def _stopped_at_first_step(self, run: _AgentRun, i: int, d: _Decision) -> bool:
        """Stops the run when the agent's first step failed on every seed in the
        same way that asking again cannot mend (a refusal, an unreachable
        endpoint): the rest of the run would fail alike, for hours."""
        run.first_step[i] = d.fatal
        kinds = set(run.first_step.values())
        if len(run.first_step) < len(self.lanes) or len(kinds) != 1 or None in kinds:
            return False
        self._fail(0, run, i, d, f"agent {run.spec.name!r} stopped: its first step failed "
                                 f"on every seed: {d.error}")
        return True

    def _fail(self, step: int, run: _AgentRun, i: int, d: _Decision, message=None) -> None:
        """Keeps the first failure in (step, agent, seed) order, whatever finished
        first, and ends the lanes already past it."""
        key = (step, run.index, i)
        if self.failure is not None and self.failure[0] < key:
            return
        self.failure = (key, message or f"{self._where(run, i, step)} {d.error}")
        for (agent_index, lane), (task, at) in self.lane_tasks.items():
            if (at, agent_index, lane) > key:
                task.cancel()

    def _write_soon(self, record) -> None:
        # The records of lanes that step in the same turn of the event loop
        # share one transaction.
        if not self.unwritten:
            asyncio.get_running_loop().call_soon(self._write_unwritten)
        self.unwritten.append(record)

    def _write_unwritten(self) -> None:
        records, self.unwritten = self.unwritten, []
        if records and self.write_error is None:
            try:
                self.store.add_steps(self.run_id, records)
            except Exception as exc:  # raised by the lanes and at the end of the run
                self.write_error = exc

    async def _decide_waiting(self, agent, observation, timeout, is_async) -> _Decision:
        last = fatal = None
        for attempt in range(self.config.retries + 1):
            started = time.perf_counter()
            async with self.semaphore:
                try:
                    decision = await call_decide(agent, observation, timeout, is_async)
                except asyncio.TimeoutError:
                    last = f"timed out after {timeout:g}s"
                    continue
                except AgentRaised as raised:  # the user's agent may fail in any way
                    exc = raised.error
                    if _is_invalid_answer(exc):
                        # The answer was paid for even though it holds: keep its cost.
                        usage = exc.usage if isinstance(exc.usage, Usage) else Usage()
                        cost, problem = checked_cost(usage.as_dict())
                        text = INVALID_PREFIX + str(exc) + (f"; {problem}" if problem else "")
                        d = _Decision(HOLD, {"orders": [], "cost": cost}, text, invalid=True,
                                      latency=time.perf_counter() - started)
                        d.retries = attempt
                        return d
                    last = _failure_text(exc)
                    if _is_permanent(exc):
                        # The endpoint's refusal, or a connection its client has
                        # already retried: asking again only costs time.
                        fatal = type(exc).__name__
                        break
                    continue
            d = _checked(decision, time.perf_counter() - started)
            d.retries = attempt
            return d
        d = _Decision(HOLD, error="failed: " + last)
        d.retries, d.fatal = attempt, fatal
        return d

    def _record(self, agent_index, spec, lane, step, observation, d, reward, info, cost):
        from .store import StepRecord  # the store is only imported when a store is in use

        return StepRecord(
            agent_index=agent_index, agent=spec.name, seed_index=lane,
            seed=self.lanes[lane].seed, step=step, observation=_summary_json(observation),
            decision=d.text, reward=_finite_or_none(reward), nav=_finite_or_none(info["nav"]),
            events=_engine_text(info["events"]) if info["events"] else "[]", cost_usd=cost[0],
            tokens_in=cost[1], tokens_out=cost[2], reasoning_tokens=cost[3], error=d.error,
            latency_s=d.latency)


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


def _keeps_nothing(store) -> bool:
    from .store import NullStore

    return isinstance(store, NullStore)


def _decide_inline(agent, observation, retries) -> _Decision:
    last = None
    for attempt in range(retries + 1):
        started = time.perf_counter()
        try:
            decision = agent.decide(observation)
        except BaseException as exc:  # the user's agent may fail in any way
            if not contained(exc):
                raise
            last = _failure_text(exc)
            continue
        d = _checked(decision, time.perf_counter() - started)
        d.retries = attempt
        return d
    d = _Decision(HOLD, error="failed: " + last)
    d.retries = attempt
    return d


def _checked(decision, latency) -> _Decision:
    problem = None
    if isinstance(decision, Answer):
        decision = _with_cost(decision)
    cost = decision.get("cost") if type(decision) is dict else None
    if type(cost) is dict:
        charged, problem = checked_cost(cost)
        if problem is not None:
            decision = {**decision, "cost": charged}
    try:
        text = _COMPACT.encode(decision)
    except (TypeError, ValueError) as exc:
        return _Decision(HOLD, error=INVALID_PREFIX + f"not JSON ({exc})", invalid=True,
                         latency=latency)
    if not native.validate_decision_json(text):
        return _Decision(HOLD, error=f"{INVALID_PREFIX}{_reader_error(text)} in {text[:200]}",
                         invalid=True, latency=latency)
    return _Decision(text, decision, problem, latency=latency)


def _with_cost(answer: Answer):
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


def _tell_budget(budget: Budget, step: int, lane: int, d: _Decision) -> None:
    # Only a decision that came back says what a decision costs; a failure or a
    # hold teaches nothing about the largest cost.
    seen = d.error is None or d.invalid or d.error.startswith(USAGE_PREFIX)
    budget.decided(step, lane, _cost(d.decision)[0], seen)


def _reader_error(text: str) -> str:
    from .llm import reader_error  # the engine reader's own words, found by stepping

    return reader_error(text)


def _is_permanent(exc) -> bool:
    # A model provider raises this once its own retries are spent, or for a
    # refusal (bad key, unknown model): asking again only costs time.
    return isinstance(exc, PermanentError)


def _is_invalid_answer(exc) -> bool:
    # An answer that is no valid decision (after any repair the agent tries) is
    # an invalid decision, not a failure to retry.
    return isinstance(exc, InvalidAnswer)


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_LIBRARY_DIRS = tuple({os.path.abspath(sysconfig.get_paths()[k]) for k in ("stdlib", "platstdlib")})


def _agent_frame(exc) -> str:
    """' (file:line in function)' for the last traceback frame in the agent's own code."""
    for frame in reversed(traceback.extract_tb(exc.__traceback__)):
        path = os.path.abspath(frame.filename)
        if path.startswith(_PACKAGE_DIR) or path.startswith(_LIBRARY_DIRS):
            continue
        return f" ({os.path.basename(path)}:{frame.lineno} in {frame.name})"
    return ""


def _failure_text(exc) -> str:
    message = str(exc)
    said = f": {message}" if message else ""
    return f"{type(exc).__name__}{said}{_agent_frame(exc)}"


def _failure_kind(error: str) -> str:
    """"failed: RuntimeError: ..." -> "failed: RuntimeError"; "invalid decision: ..." ->
    "invalid decision"."""
    parts = error.split(": ", 2)
    return ": ".join(parts[:2]) if parts[0] == "failed" else parts[0]


def _prior_step(prior, lane, step):
    records = prior.get(lane)
    return records[step] if records is not None and step < len(records) else None


def _replayed(record) -> _Decision:
    decision = json.loads(record.decision)
    if record.cost_usd or record.tokens_in or record.tokens_out or record.reasoning_tokens:
        # A hold substituted for a paid, invalid answer carries its cost only in the record.
        decision["cost"] = {"cost_usd": record.cost_usd, "tokens_in": record.tokens_in,
                            "tokens_out": record.tokens_out,
                            "reasoning_tokens": record.reasoning_tokens}
    error = record.error
    invalid = error is not None and error.startswith(INVALID_PREFIX)
    return _Decision(record.decision, decision, error, invalid, record.latency_s)


def _tell_replicate(agent, replicate: int) -> None:
    # An agent that samples (a model agent) keys its cached answers by the
    # replicate, so that a later replicate is not served the first one's answers.
    tell = getattr(agent, "set_replicate", None)
    if callable(tell):
        tell(replicate)


def _unknown_symbol_orders(observation, decision) -> int:
    """Orders naming a symbol the observation does not hold: the engine ignores them."""
    known = {s["symbol"] for s in observation["symbols"]}
    return sum(1 for order in decision["orders"] if order["symbol"] not in known)


# The costs and limits every lane trades under: the engine's defaults, which
# the runner does not change. Each agent's observation carries them under
# "rules" and every --json document records them.
TRADING_RULES = {
    "fee_bps": 2.0,               # on the traded value
    "slippage_bps": 3.0,          # realised at random between 1x and 2x this
    "impact_bps": 50.0,           # times the square root of traded value / NAV
    "financing_bps": 5.0,         # per bar, on gross exposure above 1x NAV
    "max_participation": None,    # no cap on the traded value per bar (fraction of NAV)
    "concentration_limit": 0.5,   # |target_weight| above it trades but warns
    "max_target_weight": 5.0,     # |target_weight| above it is refused as manipulative
}


def trading_rules() -> dict:
    return dict(TRADING_RULES)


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


NO_COST = (0.0, 0, 0, 0)


def _cost(decision):
    if not decision or "cost" not in decision:
        return NO_COST
    cost = decision["cost"]
    return (float(cost.get("cost_usd", 0.0)), int(cost.get("tokens_in", 0)),
            int(cost.get("tokens_out", 0)), int(cost.get("reasoning_tokens", 0)))


def _finite_or_none(x):
    return x if x is not None and math.isfinite(x) else None


def _summary_json(observation) -> str:
    summary = {"date": observation["date"], "cash": observation["cash"],
               "closes": {s["symbol"]: s["close_history"][-1] for s in observation["symbols"]},
               "shares": {p["symbol"]: p["shares"] for p in observation["portfolio"]}}
    return _engine_text(summary)


def _summary(result: AgentResult) -> str:
    errors = sum(lane.errors for lane in result.lanes)
    invalid = sum(lane.invalid for lane in result.lanes)
    steps = sum(len(lane.rewards) for lane in result.lanes)
    text = f"{steps} steps, {errors} errors, {invalid} invalid decisions"
    return text + (", budget exhausted" if result.budget_exhausted else "")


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
        return await Runner(config, specs, lanes, store, run_id)._run_all()
    except native.CorvaneError as exc:
        raise RunError(str(exc)) from None


def run_meta(config: RunConfig, lanes: list, csv_text: Optional[str]) -> dict:
    """What a stored run keeps beside its configuration: enough to check that a
    resumed run continues the same evaluation, and nothing that reveals the salt."""
    from . import __version__

    meta = {"corvane_version": __version__, "spec_hash": native.spec_hash(),
            "salt_is_demo": config.salt == DEMO_SALT,
            "salt_commitment": salt_commitment(config.salt)}
    if csv_text is not None:
        meta["data_sha256"] = hashlib.sha256(csv_text.encode("utf-8")).hexdigest()
        meta["windows"] = [lane.window for lane in lanes]
        meta["mappings"] = [lane.meta for lane in lanes]
    return meta


def evaluate(config: RunConfig, csv_text: Optional[str] = None, store=None,
             progress: Optional[Progress] = None, specs: Optional[list] = None,
             seeds: Optional[list] = None, run_id: Optional[str] = None,
             prior: Optional[dict] = None, salt_is_demo: Optional[bool] = None,
             on_created=None, run=None) -> dict:
    """The whole evaluation: agents, seeds and data in; the --json document out.

    With a store, the run is created there (or continued: pass its `run_id`,
    its stored `seeds` and the steps it already holds as `prior`), every step is
    written as it happens, and the document is saved at the end.
    `on_created(run_id)` is called once the run exists in the store. `run`
    replaces `run_agents` (same arguments and result), say to run on a cluster.
    """
    from .scoring import build_document

    if specs is None:
        specs = [load_agent(a, config, cache=store if config.cache else None)
                 for a in config.agents]
    if seeds is None:
        seeds = derive_seeds(config.salt, config.n_seeds)
    if salt_is_demo is None:
        salt_is_demo = config.salt == DEMO_SALT
    source = "--csv" if config.csv_path is not None else "--data"
    seed_lanes = plan_lanes(config, seeds, csv_text, source)
    lanes = replicate_lanes(seed_lanes, config.replicates)
    new_run = (config.to_dict(), seeds, [s.name for s in specs],
               run_meta(config, seed_lanes, csv_text))
    return stored_run(store, run_id, new_run, on_created,
                      lambda run_id: (run or run_agents)(config, specs, lanes, store, run_id,
                                                         progress, prior),
                      lambda results: build_document(config, seeds, seed_lanes, results,
                                                     salt_is_demo))


def stored_run(store, run_id, new_run: tuple, on_created, work, document_of) -> dict:
    """A run's life in the store around `work(run_id)`: created from `new_run`
    (config, seeds, agents, meta) or continued, marked failed or interrupted when
    the work ends early, and its document (`document_of(result)`) saved at the end."""
    if store is not None:
        if run_id is None:
            run_id = store.create_run(*new_run)
        else:
            store.set_status(run_id, "running")
        if on_created is not None:
            on_created(run_id)
    try:
        result = work(run_id)
    except RunError:
        if store is not None:
            store.set_status(run_id, "failed")
        raise
    except BaseException:
        if store is not None:
            store.set_status(run_id, "interrupted")
        raise
    document = document_of(result)
    if store is not None:
        store.save_result(run_id, document)
    return document


def prior_steps(store, run_id: str, n_agents: int) -> dict:
    """The steps a stored run already holds: agent index -> seed index -> records,
    each lane cut at its first missing step (a lane is replayed from step 0)."""
    prior = {}
    for record in store.steps(run_id):
        lanes = prior.setdefault(record.agent_index, {})
        records = lanes.setdefault(record.seed_index, [])
        if record.step == len(records):
            records.append(record)
    return {a: lanes for a, lanes in prior.items() if a < n_agents}
