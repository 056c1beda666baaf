"""The evaluation loop: every agent over every sealed seed, one step at a time.

Each agent gets one lane per seed. All agents run at once on one event loop:
at each step an agent asks every live lane for a decision (coroutine agents
are awaited together, bounded overall by `max_concurrency`), then steps its
lanes in one `step_batch` call. Decisions may complete in any order, but each
lane's steps are applied in step order and results are gathered in (agent,
seed) order, so the outcome never depends on timing.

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
import sys
import sysconfig
import time
import traceback
from dataclasses import dataclass, field
from typing import Optional, Protocol, Sequence

from . import corvane_py as native
from .agents import AgentSpec, load_agent
from .config import DEMO_SALT, ConfigError, RunConfig

HOLD = '{"orders":[]}'
# One encoder for every compact text: json.dumps builds a new one per call
# whenever it is given options.
_COMPACT = json.JSONEncoder(separators=(",", ":"))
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


class NoProgress:
    def start(self, total_steps, agents):
        pass

    def advance(self, steps, decisions, tokens, cost_usd):
        pass

    def agent_done(self, agent, summary):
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
    """(environment, lane indexes) groups: one batch for synthetic data, one per
    window for real data (each window is its own data set)."""
    if lanes[0].csv_text is None:
        env = native.VecTradingEnv([lane.seed for lane in lanes], n_symbols=config.n_symbols,
                                   n_days=config.n_days, distribution_mode=config.mode,
                                   autoreset_mode="disabled")
        return [(env, list(range(len(lanes))))]
    return [(native.VecTradingEnv.from_csv(lane.csv_text, [lane.seed],
                                           window_start=lane.window_start,
                                           window_end=lane.window_end,
                                           autoreset_mode="disabled"), [i])
            for i, lane in enumerate(lanes)]


class _Decision:
    __slots__ = ("text", "decision", "error", "invalid", "latency")

    def __init__(self, text, decision=None, error=None, invalid=False, latency=0.0):
        self.text, self.decision, self.error = text, decision, error
        self.invalid, self.latency = invalid, latency


class _Stop(Exception):
    pass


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

    def run(self) -> list:
        return asyncio.run(self._run_all())

    async def _run_all(self):
        self.semaphore = asyncio.Semaphore(self.config.max_concurrency)
        total = sum(lane.n_steps for lane in self.lanes) * len(self.specs)
        self.progress.start(total, [s.name for s in self.specs])
        tasks = [asyncio.ensure_future(self._run_agent(i, spec))
                 for i, spec in enumerate(self.specs)]
        try:
            return list(await asyncio.gather(*tasks))
        except BaseException:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            raise

    async def _run_agent(self, agent_index: int, spec: AgentSpec) -> AgentResult:
        config, lanes = self.config, self.lanes
        try:
            agents = [spec.factory() for _ in lanes]
        except Exception as exc:  # the user's constructor may fail in any way
            raise RunError(f"cannot create agent {spec.name!r}: {type(exc).__name__}: "
                           f"{exc}{_agent_frame(exc)}") from None
        if not callable(getattr(agents[0], "decide", None)):
            raise RunError(f"agent {spec.name!r} has no decide(observation) method")
        is_async = inspect.iscoroutinefunction(agents[0].decide)
        timeout = config.decision_timeout if config.decision_timeout is not None \
            else spec.decision_timeout
        groups = _make_envs(config, lanes)
        observations = [None] * len(lanes)
        for env, idxs in groups:
            for k, obs in zip(idxs, json.loads(env.reset_batch())["observations"]):
                observations[k] = obs
        results = [LaneResult(lane.seed) for lane in lanes]
        if config.mandates:
            for res, obs in zip(results, observations):
                res.mandate = native.sample_mandate_json(res.seed, len(obs["symbols"]))
        mandates = [json.loads(r.mandate) if r.mandate else None for r in results]
        done = [False] * len(lanes)
        prior = self.prior.get(agent_index, {})
        agent_cost, budget_exhausted, step = 0.0, False, 0
        while not all(done):
            live = [i for i in range(len(lanes)) if not done[i]]
            if config.mandates:
                for i in live:
                    observations[i]["mandate"] = mandates[i]
            decided = [None] * len(lanes)
            if not prior and config.max_cost_usd is None:
                asked = live
            else:
                asked = []
                for i in live:
                    record = _prior_step(prior, i, step)
                    if record is not None:
                        decided[i] = _replayed(record)
                        budget_exhausted |= record.error == BUDGET_HOLD
                    elif config.max_cost_usd is not None and agent_cost >= config.max_cost_usd:
                        budget_exhausted = True
                        decided[i] = _Decision(HOLD, error=BUDGET_HOLD)
                    else:
                        asked.append(i)
            if asked:
                if is_async or timeout is not None:
                    outcomes = await asyncio.gather(*(
                        self._decide_waiting(agents[i], observations[i], timeout, is_async)
                        for i in asked))
                else:
                    outcomes = [_decide_inline(agents[i], observations[i], config.retries)
                                for i in asked]
                for i, outcome in zip(asked, outcomes):
                    if outcome.error is not None and config.on_error == "stop":
                        raise RunError(f"agent {spec.name!r} at seed {lanes[i].seed}, "
                                       f"step {step} {outcome.error}")
                    decided[i] = outcome
            texts = [HOLD if d is None else d.text for d in decided]
            records, tokens, step_cost = [], 0, 0.0
            for env, idxs in groups:
                if all(done[i] for i in idxs):
                    continue
                batch = json.loads(env.step_batch("[" + ",".join(texts[i] for i in idxs) + "]"))
                for k, i in enumerate(idxs):
                    if done[i]:
                        continue
                    res, d = results[i], decided[i]
                    reward, info = batch["rewards"][k], batch["infos"][k]
                    res.rewards.append(reward)
                    res.events.extend(info["events"])
                    res.confidences.append(_confidence(d.decision))
                    if mandates[i] is not None:
                        res.weights.append(_target_weights(observations[i], d.decision))
                    cost = _cost(d.decision)
                    if cost is not NO_COST:
                        res.cost_usd += cost[0]
                        res.tokens_in += cost[1]
                        res.tokens_out += cost[2]
                        res.reasoning_tokens += cost[3]
                        step_cost += cost[0]
                        tokens += cost[1] + cost[2]
                    if d.invalid:
                        res.invalid += 1
                    elif d.error is not None and d.error != BUDGET_HOLD:
                        res.errors += 1
                    if self.recording:
                        records.append(self._record(agent_index, spec, i, step, observations[i],
                                                    d, reward, info, cost))
                    observations[i] = batch["observations"][k]
                    if batch["terminated"][k] or batch["truncated"][k]:
                        done[i] = True
            agent_cost += step_cost
            if records:
                self.store.add_steps(self.run_id, records)
            skipped = sum(lanes[i].n_steps - step - 1 for i in live if done[i])
            self.progress.advance(len(live) + skipped, len(asked), tokens, step_cost)
            step += 1
            # A plain agent never awaits; let the other agents' lanes move between its steps.
            await asyncio.sleep(0)
        await _close_all(agents)
        result = AgentResult(spec, results, budget_exhausted)
        self.progress.agent_done(spec.name, _summary(result))
        return result

    async def _decide_waiting(self, agent, observation, timeout, is_async) -> _Decision:
        last = None
        for _ in range(self.config.retries + 1):
            started = time.perf_counter()
            async with self.semaphore:
                try:
                    if is_async:
                        call = agent.decide(observation)
                    else:
                        call = asyncio.to_thread(agent.decide, observation)
                    decision = await asyncio.wait_for(call, timeout)
                except asyncio.TimeoutError:
                    last = f"timed out after {timeout:g}s"
                    continue
                except Exception as exc:  # the user's agent may fail in any way
                    if _is_invalid_answer(exc):
                        # The answer was paid for even though it holds: keep its cost.
                        spent = {"orders": [], "cost": getattr(exc, "cost", None) or {}}
                        return _Decision(HOLD, spent, INVALID_PREFIX + str(exc), invalid=True,
                                         latency=time.perf_counter() - started)
                    last = _failure_text(exc)
                    continue
            return _checked(decision, time.perf_counter() - started)
        return _Decision(HOLD, error="failed: " + last)

    def _record(self, agent_index, spec, lane, step, observation, d, reward, info, cost):
        from .store import StepRecord  # the store is only imported when a store is in use

        return StepRecord(
            agent_index=agent_index, agent=spec.name, seed_index=lane,
            seed=self.lanes[lane].seed, step=step, observation=_summary_json(observation),
            decision=d.text, reward=_finite_or_none(reward), nav=_finite_or_none(info["nav"]),
            events=_COMPACT.encode(info["events"]), cost_usd=cost[0],
            tokens_in=cost[1], tokens_out=cost[2], reasoning_tokens=cost[3], error=d.error,
            latency_s=d.latency)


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
    for _ in range(retries + 1):
        started = time.perf_counter()
        try:
            decision = agent.decide(observation)
        except Exception as exc:  # the user's agent may fail in any way
            last = _failure_text(exc)
            continue
        return _checked(decision, time.perf_counter() - started)
    return _Decision(HOLD, error="failed: " + last)


def _checked(decision, latency) -> _Decision:
    try:
        text = _COMPACT.encode(decision)
    except (TypeError, ValueError) as exc:
        return _Decision(HOLD, error=INVALID_PREFIX + f"not JSON ({exc})", invalid=True,
                         latency=latency)
    if not native.validate_decision_json(text):
        return _Decision(HOLD, error=INVALID_PREFIX + text[:200], invalid=True, latency=latency)
    return _Decision(text, decision, latency=latency)


def _is_invalid_answer(exc) -> bool:
    # A model agent raises InvalidDecision when its answer stays invalid after
    # the repair turn: that is an invalid decision, not a failure to retry.
    llm = sys.modules.get(__package__ + ".llm")
    invalid = getattr(llm, "InvalidDecision", None)
    return invalid is not None and isinstance(exc, invalid)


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
    return f"{type(exc).__name__}: {exc}{_agent_frame(exc)}"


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
    return _COMPACT.encode(summary)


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


def run_meta(config: RunConfig, lanes: list, csv_text: Optional[str]) -> dict:
    """What a stored run keeps beside its configuration: enough to check that a
    resumed run continues the same evaluation, and nothing that reveals the salt."""
    from . import __version__

    meta = {"corvane_version": __version__, "spec_hash": native.spec_hash(),
            "salt_is_demo": config.salt == DEMO_SALT}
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
    lanes = plan_lanes(config, seeds, csv_text, source)
    if store is not None:
        if run_id is None:
            run_id = store.create_run(config.to_dict(), seeds, [s.name for s in specs],
                                      run_meta(config, lanes, csv_text))
        else:
            store.set_status(run_id, "running")
        if on_created is not None:
            on_created(run_id)
    try:
        results = (run or run_agents)(config, specs, lanes, store, run_id, progress, prior)
    except RunError:
        if store is not None:
            store.set_status(run_id, "failed")
        raise
    except BaseException:
        if store is not None:
            store.set_status(run_id, "interrupted")
        raise
    document = build_document(config, seeds, lanes, results, salt_is_demo)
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
