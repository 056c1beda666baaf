"""The arena: every agent trades one shared market per seed, and moves the prices the others see.

Each sealed seed gets one `PyMarketClearing` in which all ranked agents (and
`crowd` background traders) trade together. At every bar each agent is asked
for a decision on its own observation, with the evaluation's machinery
(concurrency, timeouts, retries, budgets, the response cache, replay on
resume); its orders become its target-weight vector, and the market clears
the bar with all the vectors at once. The decisions of one bar are gathered
concurrently, but the vectors are assembled in agent order and every market
steps in bar order, so the results never depend on which answer came first.

Beside the shared market, every ranked agent also trades the same seed's
market alone. The difference of the two returns is its crowding: what trading
among the others cost (or earned) it. Each ranked agent is scored with the
whole kernel exactly as `evaluate` scores it, from its rewards in the arena.
"""

from __future__ import annotations

import asyncio
import hashlib
import inspect
import json
import math
from dataclasses import asdict, dataclass
from typing import Optional

from . import corvane_py as native
from .agents import AgentSpec, load_agent
from .config import DEMO_SALT, ConfigError, RunConfig
from .leaderboard import LEGEND, Column, figure, format_table, legend_of
from .budget import Budget
from .calls import run_loop
from .runner import (_COMPACT, AgentResult, Lane, NoProgress, Progress, Runner, RunError,
                     _AgentRun, _close_all, _decide_inline, _failure_text, _gather_or_cancel,
                     _summary, _tell_budget, _tell_replicate, derive_seeds, replicate_lanes,
                     run_meta, stored_run)

RICHNESS = ("data_poor", "standard", "data_rich")
CROWD_KINDS = ("EqualWeight", "Momentum", "MeanReversion")
MAX_CROWD = 1000
# The market clears from bar min(n_days - 1, 20) on; a seed needs two returns.
FIRST_CLEARED_BAR = 20
MIN_N_DAYS = FIRST_CLEARED_BAR + 2
# Each agent's book is sized from this notional, so prices paid are in NAV units.
CAPITAL = 1.0
# The engine ignores orders it would never execute; the arena does the same.
MAX_ABS_WEIGHT = 5.0
SOLO_SUFFIX = " (alone)"

# The arena's columns of the leaderboard, after the evaluation's own.
ARENA_COLUMNS = (
    Column("impact", "impact paid per seed (mean over seeds), in NAV units: the sum over the "
                     "agent's fills of size x (fill price - the bar's exogenous price), so it "
                     "holds the temporary impact of its own flow and the permanent impact of "
                     "everyone's",
           figure("arena", "impact_paid", digits=6)),
    Column("crowding", "return in the arena minus the return of the same agent trading the "
                       "same seed's market alone (mean over seeds): below 0 means the others' "
                       "flow cost it, that it was crowded out",
           figure("arena", "crowding", digits=6)),
    Column("flow share", "the agent's share of the net order flow: the sum over bars and "
                         "symbols of its order signed by the direction of the net flow, over "
                         "the sum of the net flow's size; the shares of all traders add up to "
                         "1, and below 0 it mostly traded against the market",
           figure("arena", "flow_share", digits=3)),
    Column("adverse", "how often the others' flow moved the price against the agent: the "
                      "share of its trades in a bar where the rest of the market traded the "
                      "same way",
           figure("arena", "adverse_rate", digits=3)),
)
ARENA_LEGEND = legend_of(ARENA_COLUMNS)


# What the rules mean, for --explain and the README.
ARENA_RULES_LEGEND = [
    ("capital", "every agent's starting cash; a weight change is converted into shares at "
                "this notional and the bar's price"),
    ("kyle_lambda", "permanent impact: the net order flow of all traders moves the price by "
                    "this times the flow over volume_scale, for this and every later bar"),
    ("eta", "temporary impact: an agent's own order moves its own fill price by this times "
            "the order over volume_scale"),
    ("volume_scale", "the flow, in shares, that one unit of impact refers to"),
    ("vol_scale", "impact grows by this times the mean squared return of the last 20 bars "
                  "(at most 3x); 0: no volatility scaling"),
    ("impact_exponent", "the power of the net flow in the permanent impact: at 1 linear, "
                        "below 1 concave"),
    ("lambda_radius", "with eta_radius, an uncertainty set: every bar is cleared at the "
                      "worst-case impact coefficients on an ellipse of these radii (null: off)"),
    ("eta_radius", "the uncertainty set's radius around eta (null: off)"),
    ("uncertainty_correlation", "the correlation of the uncertainty set's two radii"),
    ("max_target_weight", "a |target_weight| above it (or not finite) is ignored: the "
                          "symbol keeps its last weight"),
]


@dataclass(frozen=True)
class ArenaSettings:
    """The market's settings; the defaults are the engine's."""

    crowd: int = 0
    kyle_lambda: float = 0.1
    eta: float = 0.05
    volume_scale: float = 1.0
    vol_scale: float = 0.0
    impact_exponent: float = 1.0
    richness: str = "standard"
    lambda_radius: Optional[float] = None
    eta_radius: Optional[float] = None
    uncertainty_correlation: float = 0.0

    def __post_init__(self):
        if isinstance(self.crowd, bool) or not isinstance(self.crowd, int) \
                or not 0 <= self.crowd <= MAX_CROWD:
            raise ConfigError("--crowd", f"must be an integer between 0 and {MAX_CROWD} "
                                         f"(got {self.crowd!r})")
        for name in ("kyle_lambda", "eta", "vol_scale"):
            _number(self, name, lo=0.0)
        _number(self, "volume_scale", lo=0.0, open_lo=True)
        _number(self, "impact_exponent", lo=0.0, open_lo=True)
        for name in ("lambda_radius", "eta_radius"):
            if getattr(self, name) is not None:
                _number(self, name, lo=0.0)
        _number(self, "uncertainty_correlation", lo=-1.0, hi=1.0)
        if self.richness not in RICHNESS:
            raise ConfigError("--richness", f"unknown richness {self.richness!r} "
                                            f"(choose from {', '.join(RICHNESS)})")

    def to_dict(self) -> dict:
        return asdict(self)

    def rules(self) -> dict:
        """What every agent trades under, for its observation's "rules" and the document."""
        return {"capital": CAPITAL, "kyle_lambda": self.kyle_lambda, "eta": self.eta,
                "volume_scale": self.volume_scale, "vol_scale": self.vol_scale,
                "impact_exponent": self.impact_exponent, "lambda_radius": self.lambda_radius,
                "eta_radius": self.eta_radius,
                "uncertainty_correlation": self.uncertainty_correlation,
                "max_target_weight": MAX_ABS_WEIGHT}

    @classmethod
    def from_dict(cls, data: dict) -> "ArenaSettings":
        return cls(**{k: v for k, v in data.items() if k in cls.__dataclass_fields__})

    def market(self, config: RunConfig, seed: int, n_agents: int):
        return native.PyMarketClearing(
            n_symbols=config.n_symbols, n_days=config.n_days, seed=seed, n_agents=n_agents,
            capital=CAPITAL, kyle_lambda=self.kyle_lambda, eta=self.eta,
            volume_scale=self.volume_scale, vol_scale=self.vol_scale,
            distribution_mode=config.mode, richness=self.richness,
            lambda_radius=self.lambda_radius, eta_radius=self.eta_radius,
            uncertainty_correlation=self.uncertainty_correlation,
            impact_exponent=self.impact_exponent)


def _number(settings, name, lo=None, hi=None, open_lo=False):
    value = getattr(settings, name)
    flag = "--" + name.replace("_", "-")
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(flag, f"must be a number (got {value!r})")
    low_ok = lo is None or (value > lo if open_lo else value >= lo)
    if not math.isfinite(value) or not low_ok or (hi is not None and value > hi):
        if hi is not None:
            wanted = f"between {lo:g} and {hi:g}"
        else:
            wanted = "finite and positive" if open_lo else "finite and not negative"
        raise ConfigError(flag, f"must be {wanted} (got {value})")


def check_arena_config(config: RunConfig) -> None:
    """What an arena needs of the run configuration beyond what evaluate needs."""
    if config.real_data:
        raise ConfigError("--csv" if config.csv_path is not None else "--data",
                          "does not apply to the arena (its markets are synthetic scenarios)")
    if len(config.agents) < 2:
        raise ConfigError("--agent", f"an arena needs at least two agents (got "
                                     f"{len(config.agents)}); --crowd adds background traders")
    if config.n_days < MIN_N_DAYS:
        raise ConfigError("--n-days", f"must be at least {MIN_N_DAYS} in the arena (got "
                                      f"{config.n_days}): its market clears from bar "
                                      f"{FIRST_CLEARED_BAR} on, and every seed needs two returns")


def arena_steps(n_days: int) -> int:
    return n_days - min(n_days - 1, FIRST_CLEARED_BAR)


# ---- the background crowd

def _uniform(seed: int, index: int, what: str) -> float:
    # A hash, not a generator object: the same (seed, trader) gives the same
    # draw on every machine and Python version.
    digest = hashlib.sha256(f"crowd:{seed}:{index}:{what}".encode()).digest()
    return (int.from_bytes(digest[:8], "big") >> 11) * 2.0 ** -53


class CrowdTrader:
    """A background trader: a baseline rule with small random parameters drawn from the seed."""

    def __init__(self, seed: int, index: int):
        self.kind = CROWD_KINDS[int(_uniform(seed, index, "kind") * len(CROWD_KINDS))]
        self.lookback = 3 + int(_uniform(seed, index, "lookback") * 18)   # 3 .. 20 closes
        self.scale = 0.5 + 0.5 * _uniform(seed, index, "scale")         # of an equal weight
        self.weights = None

    def weights_for(self, snapshots: list) -> list:
        """Target weights for this bar, from the closes every trader sees."""
        weight = self.scale / max(len(snapshots), 1)
        if self.kind == "EqualWeight":
            if self.weights is None:
                self.weights = [weight] * len(snapshots)
            return self.weights
        out = []
        for s in snapshots:
            closes = s["close_history"][-self.lookback:]
            if len(closes) < 2:
                out.append(0.0)
            elif self.kind == "Momentum":
                out.append(weight if closes[-1] > closes[0] else 0.0)
            else:
                out.append(weight if closes[-1] < sum(closes) / len(closes) else 0.0)
        return out


# ---- one agent's figures in one market

@dataclass
class MarketStats:
    """What only a shared market shows, for one agent on one seed."""

    impact_paid: float = 0.0
    flow_signed: float = 0.0     # its orders signed by the direction of the net flow
    net_flow: float = 0.0        # the net flow's size, over bars and symbols
    trades: int = 0
    adverse: int = 0
    runs: int = 1                # markets pooled here; impact_paid is reported per market

    @classmethod
    def pooled(cls, parts: list) -> "MarketStats":
        out = cls(runs=0)
        for part in parts:
            for name in ("impact_paid", "flow_signed", "net_flow", "trades", "adverse", "runs"):
                setattr(out, name, getattr(out, name) + getattr(part, name))
        return out

    def add_bar(self, fills: list, net_flow: list, exogenous: list) -> None:
        for fill, flow, exo in zip(fills, net_flow, exogenous):
            # The market writes a non-finite number as null; the figures then say so.
            q, price, flow, exo = map(_nan_for_null, (fill["size"], fill["fill_price"], flow, exo))
            self.impact_paid += q * (price - exo) / CAPITAL
            if flow:
                self.flow_signed += q if flow > 0 else -q
                self.net_flow += abs(flow)
            if q:
                self.trades += 1
                if (flow - q) * q > 0.0:
                    self.adverse += 1

    def figures(self) -> dict:
        return {"impact_paid": _ratio(self.impact_paid, self.runs),
                "flow_share": _ratio(self.flow_signed, self.net_flow),
                "adverse_rate": _ratio(self.adverse, self.trades),
                "trades": self.trades}


def _nan_for_null(x) -> float:
    return math.nan if x is None else x


def _finite(x):
    return x if x is not None and math.isfinite(x) else None


def _ratio(a, b):
    return _finite(a / b) if b else None


def exogenous_mids(config: RunConfig, settings: ArenaSettings, seed: int) -> list:
    """Per cleared bar, every symbol's exogenous price: the market's mids without any flow."""
    market = settings.market(config, seed, 1)
    hold = _COMPACT.encode([[0.0] * len(market.symbols)])
    mids = []
    while not market.done:
        text = market.step_market(hold)
        # The cleared mids are the first key: the rest of the bar is not read.
        mids.append(json.loads(text[text.index(":") + 1:text.index("],") + 1]))
    return mids


def _weights_after(last: list, symbols: dict, decision) -> list:
    """The agent's target weights after a decision: named symbols move to their
    target (close to 0), the rest keep the agent's last weights."""
    weights = list(last)
    for order in (decision or {}).get("orders", ()):
        k = symbols.get(order["symbol"])
        if k is None:
            continue
        w = 0.0 if order["action"] == "close" else float(order["target_weight"])
        if math.isfinite(w) and abs(w) <= MAX_ABS_WEIGHT:
            weights[k] = w
    return weights


_OBSERVATIONS = '"observations":['
_AFTER_OBSERVATIONS = '],"rewards":'
_OBSERVATION_START = '{"cash":'


def read_cleared(text: str, n_agents: int, with_crowd: bool) -> dict:
    """A cleared bar, with the observations of the first `n_agents` agents and,
    `with_crowd`, the last one (every crowd trader reads the same closes).

    The crowd's observations are most of the text; they are cut out unread. The
    market writes its keys in ascending order (observations just before
    rewards) and every observation starts with its cash, which no synthetic
    symbol or headline can contain.
    """
    start = text.index(_OBSERVATIONS) + len(_OBSERVATIONS)
    end = text.rindex(_AFTER_OBSERVATIONS)
    bounds = []
    at = start
    while at < end and len(bounds) < n_agents + 1:
        bounds.append(at)
        at = text.find("," + _OBSERVATION_START, at + 1, end)
        if at < 0:
            at = end
        else:
            at += 1
    kept = text[bounds[0]:(bounds[n_agents] - 1 if len(bounds) > n_agents else end)]
    if with_crowd:
        last = text.rfind(_OBSERVATION_START, start, end)
        kept += "," + text[last:end]
    return json.loads(text[:start] + kept + text[end:])


# ---- the loop

class _ArenaAgent:
    """One agent's runner state in the arena (or alone), with how it is asked."""

    def __init__(self, run: _AgentRun, timeout, is_async: bool):
        self.run, self.timeout, self.is_async = run, timeout, is_async
        self.stats = [MarketStats() for _ in run.results]
        self.waits = is_async or timeout is not None


def _build_agents(index: int, spec: AgentSpec, lanes: list, config: RunConfig) -> _ArenaAgent:
    try:
        agents = [spec.factory() for _ in lanes]
        for agent, lane in zip(agents, lanes):
            if lane.replicate:
                _tell_replicate(agent, lane.replicate)
    except Exception as exc:  # the user's constructor may fail in any way
        raise RunError(f"cannot create agent {spec.name!r}: {_failure_text(exc)}") from None
    if not callable(getattr(agents[0], "decide", None)):
        raise RunError(f"agent {spec.name!r} has no decide(observation) method")
    timeout = config.decision_timeout if config.decision_timeout is not None \
        else spec.decision_timeout
    return _ArenaAgent(_AgentRun(index, spec, agents, lanes, config), timeout,
                       inspect.iscoroutinefunction(agents[0].decide))


@dataclass
class ArenaOutcome:
    """What the markets produced: per ranked agent, its results in the shared
    markets and alone (lanes in seed order), and its `MarketStats` per seed."""

    shared: list
    alone: list
    stats: list


def _result(agent: _ArenaAgent) -> AgentResult:
    return AgentResult(agent.run.spec, agent.run.results, agent.run.budget_exhausted)


class _LaterLanes:
    """A budget's view for the solo markets: their lanes come after the arena's."""

    def __init__(self, budget: Budget, offset: int):
        self.budget, self.offset = budget, offset

    def verdict(self, step: int, lane: int):
        return self.budget.verdict(step, lane + self.offset)

    async def turn(self, step: int, lane: int) -> bool:
        return await self.budget.turn(step, lane + self.offset)

    def decided(self, step: int, lane: int, cost: float, seen: bool) -> None:
        self.budget.decided(step, lane + self.offset, cost, seen)

    def done(self, step: int, lane: int, ended: bool) -> None:
        self.budget.done(step, lane + self.offset, ended)


class ArenaRunner:
    """Every seed's shared market and every agent's solo markets, on one event loop."""

    def __init__(self, config: RunConfig, settings: ArenaSettings, specs: list, lanes: list,
                 store=None, run_id=None, progress: Optional[Progress] = None,
                 prior: Optional[dict] = None):
        self.config, self.settings, self.specs, self.lanes = config, settings, specs, lanes
        solo_specs = [AgentSpec(s.name + SOLO_SUFFIX, s.factory, s.n_trials, s.decision_timeout)
                      for s in specs]
        # The evaluation's runner asks, replays, books and records every decision:
        # agent indexes 0..n-1 trade the shared markets, n..2n-1 the solo ones.
        self.runner = Runner(config, specs + solo_specs, lanes, store, run_id, progress, prior)
        self.runner.rules = settings.rules()
        self.solo_specs = solo_specs
        self.exogenous = {}   # seed -> its exogenous mids, shared by the seed's replicates

    def run(self) -> tuple:
        return run_loop(self._run_all())

    async def _run_all(self):
        runner, config, lanes = self.runner, self.config, self.lanes
        runner.semaphore = asyncio.Semaphore(config.max_concurrency)
        n = len(self.specs)
        runner.progress.start(sum(lane.n_steps for lane in lanes) * 2 * n,
                              [s.name for s in self.specs])
        shared = [_build_agents(a, s, lanes, config) for a, s in enumerate(self.specs)]
        alone = [_build_agents(n + a, s, lanes, config) for a, s in enumerate(self.solo_specs)]
        for agent, solo in zip(shared, alone):
            if agent.run.budget is not None:
                # One ceiling for what the agent spends in the arena and alone.
                both = Budget(config.max_cost_usd, 2 * len(lanes))
                agent.run.budget, solo.run.budget = both, _LaterLanes(both, len(lanes))
        tasks = []
        for i in range(len(lanes)):
            tasks.append(asyncio.ensure_future(self._market(shared, i, self.settings.crowd)))
            tasks += [asyncio.ensure_future(self._market([agent], i, 0)) for agent in alone]
        try:
            await _gather_or_cancel(tasks)
        finally:
            runner._write_unwritten()
            for agent in shared + alone:
                await _close_all(agent.run.agents)
        if runner.write_error is not None:
            raise runner.write_error
        if runner.failure is not None:
            raise RunError(runner.failure[1])
        for agent, solo in zip(shared, alone):
            agent.run.budget_exhausted |= solo.run.budget_exhausted
        outcome = ArenaOutcome(
            [_result(agent) for agent in shared], [_result(agent) for agent in alone],
            [agent.stats for agent in shared])
        for result in outcome.shared:
            runner.progress.agent_done(result.spec.name, _summary(result))
        return outcome

    async def _market(self, agents: list, i: int, crowd: int) -> None:
        runner, config, lane = self.runner, self.config, self.lanes[i]
        if lane.seed not in self.exogenous:
            self.exogenous[lane.seed] = exogenous_mids(config, self.settings, lane.seed)
        exogenous = self.exogenous[lane.seed]
        market = self.settings.market(config, lane.seed, len(agents) + crowd)
        symbols = {s: k for k, s in enumerate(market.symbols)}
        start = json.loads(market.reset_market())
        observations = [agent.run.first_observation(i, start["observations"][a],
                                                    config.mandates)
                        for a, agent in enumerate(agents)]
        traders = [CrowdTrader(lane.seed, j) for j in range(crowd)]
        crowd_view = start["observations"][-1]
        weights = [[0.0] * len(symbols) for _ in agents]
        step = 0
        while True:
            if runner.write_error is not None:
                raise runner.write_error
            if any(agent.waits for agent in agents):
                decided = await asyncio.gather(*(self._decide(agent, i, step, observations[a])
                                                 for a, agent in enumerate(agents)))
            else:
                # Nothing to wait for: a task per decision would cost more than the decision.
                decided = [await self._decide(agent, i, step, observations[a])
                           for a, agent in enumerate(agents)]
            if any(d is None for d in decided):
                return  # the run stops at an earlier failure
            asked = sum(was_asked for _, was_asked in decided)
            decided = [d for d, _ in decided]
            vectors = [_weights_after(weights[a], symbols, d.decision)
                       for a, d in enumerate(decided)]
            if traders:
                # The crowd reads its own observation, which no agent can touch.
                snapshots = crowd_view["symbols"]
                vectors += [t.weights_for(snapshots) for t in traders]
            result = read_cleared(market.step_market(_COMPACT.encode(vectors)), len(agents),
                                  bool(traders))
            ended = result["done"]
            tokens, cost = 0, 0.0
            for a, agent in enumerate(agents):
                weights[a] = vectors[a]
                nav = result["navs"][a]
                step_cost, record = runner._apply(
                    agent.run, i, step, decided[a], observations[a], result["rewards"][a],
                    {"events": [], "nav": math.nan if nav is None else nav}, ended)
                if config.mandates:
                    agent.run.results[i].weights[-1] = list(vectors[a])
                agent.stats[i].add_bar(result["fills"][a], result["net_flow"], exogenous[step])
                if record is not None:
                    runner._write_soon(record)
                tokens += step_cost[1] + step_cost[2]
                cost += step_cost[0]
                observations[a] = result["observations"][a]
            runner.progress.advance(len(agents), asked, tokens, cost)
            if ended:
                return
            crowd_view = result["observations"][-1]
            step += 1
            # Plain agents never wait: let the other markets move, and the steps be written.
            await asyncio.sleep(0)

    async def _decide(self, agent: _ArenaAgent, i: int, step: int, observation: dict):
        """(decision, whether the agent was asked) for this bar; the decision is
        asked, replayed or a budget hold. None once the run stops at an earlier failure."""
        runner, run, config = self.runner, agent.run, self.config
        if runner._stopped(step, run.index, i):
            return None
        runner._annotate(run, i, observation)
        d = runner._settled_decision(run, i, step)
        if d is None and run.budget is not None and not await run.budget.turn(step, i):
            d = runner._budget_hold(run)
        asked = d is None
        if asked:
            if agent.waits:
                d = await runner._decide_waiting(run.agents[i], observation, agent.timeout,
                                                 agent.is_async)
            else:
                d = _decide_inline(run.agents[i], observation, config.retries)
            if d.error is not None:
                runner._speak(run, i, step, d)
            if d.error is not None and config.on_error == "stop":
                runner._fail(step, run, i, d)
                return None
        if run.budget is not None:
            # Told before the market steps: the agent's other seeds may be waiting on it.
            _tell_budget(run.budget, step, i, d)
        return d, asked


def run_markets(config: RunConfig, settings: ArenaSettings, specs: list, lanes: list, store=None,
                run_id=None, progress: Optional[Progress] = None,
                prior: Optional[dict] = None) -> ArenaOutcome:
    """Every seed's shared market and each agent's solo markets; an `ArenaOutcome`."""
    try:
        return ArenaRunner(config, settings, specs, lanes, store, run_id, progress,
                           prior).run()
    except native.CorvaneError as exc:
        raise RunError(str(exc)) from None


def plan_markets(config: RunConfig, seeds: list) -> list:
    return [Lane(seed, arena_steps(config.n_days)) for seed in seeds]


def stored_config(config: RunConfig, settings: ArenaSettings) -> dict:
    return {**config.to_dict(), "arena": settings.to_dict()}


def arena(config: RunConfig, csv_text: Optional[str] = None, store=None,
          progress: Optional[Progress] = None, specs: Optional[list] = None,
          seeds: Optional[list] = None, run_id: Optional[str] = None,
          prior: Optional[dict] = None, salt_is_demo: Optional[bool] = None,
          on_created=None, run=None, settings: Optional[ArenaSettings] = None) -> dict:
    """The whole arena: agents, seeds and market settings in; the --json document out.

    Takes `evaluate`'s arguments (a stored run is continued the same way: its
    `run_id`, stored `seeds` and `prior` steps; its market settings are read
    from the store) plus the market `settings`. `run` replaces `run_markets`.
    """
    if csv_text is not None:
        raise ConfigError("--csv", "does not apply to the arena (its markets are synthetic "
                                   "scenarios)")
    if settings is None:
        stored = store.run(run_id).config.get("arena") if run_id is not None else None
        settings = ArenaSettings() if stored is None else ArenaSettings.from_dict(stored)
    check_arena_config(config)
    if specs is None:
        specs = [load_agent(a, config, cache=store if config.cache else None)
                 for a in config.agents]
    if len(specs) < 2:
        raise ConfigError("--agent", f"an arena needs at least two agents (got {len(specs)})")
    if seeds is None:
        seeds = derive_seeds(config.salt, config.n_seeds)
    if salt_is_demo is None:
        salt_is_demo = config.salt == DEMO_SALT
    seed_lanes = plan_markets(config, seeds)
    lanes = replicate_lanes(seed_lanes, config.replicates)
    names = [s.name for s in specs]
    new_run = (stored_config(config, settings), seeds,
               names + [name + SOLO_SUFFIX for name in names],
               {**run_meta(config, seed_lanes, None), "kind": "arena"})
    return stored_run(store, run_id, new_run, on_created,
                      lambda run_id: (run or run_markets)(config, settings, specs, lanes, store,
                                                          run_id, progress, prior),
                      lambda outcome: build_arena_document(config, settings, seeds, seed_lanes,
                                                           outcome, salt_is_demo))


def build_arena_document(config, settings, seeds, lanes, outcome: ArenaOutcome,
                         salt_is_demo: bool) -> dict:
    """`evaluate`'s document for the agents' arena rewards, with the arena's figures.
    `lanes` are the seeds' lanes; the outcome holds every replicate's (replicate by
    replicate), and a seed's figures pool its replicates as its returns do."""
    from .scoring import build_document, seed_band, total_return

    n_seeds = len(lanes)
    document = build_document(config, seeds, lanes, outcome.shared, salt_is_demo)
    document["rules"] = settings.rules()
    document["arena"] = settings.to_dict()
    for record, alone, stats in zip(document["agents"], outcome.alone, outcome.stats):
        pooled = MarketStats()
        crowding, impact, solo_returns = [], [], []
        solo_band = seed_band(alone, n_seeds)
        for s, entry in enumerate(record["per_seed"]):
            seed_stats = MarketStats.pooled(stats[s::n_seeds])
            solo = total_return(solo_band[s])
            gap = None if solo is None or entry["total_return"] is None \
                else entry["total_return"] - solo
            entry["arena"] = {**seed_stats.figures(), "solo_return": solo, "crowding": gap}
            crowding.append(gap)
            impact.append(entry["arena"]["impact_paid"])
            solo_returns.append(solo)
            pooled = MarketStats.pooled([pooled, seed_stats])
        figures = pooled.figures()
        record["arena"] = {"impact_paid": _mean(impact), "crowding": _mean(crowding),
                           "flow_share": figures["flow_share"],
                           "adverse_rate": figures["adverse_rate"], "trades": figures["trades"],
                           "solo_median_return": _median(solo_returns)}
    return document


def _mean(values):
    if not values or any(v is None for v in values):
        return None
    return _finite(math.fsum(values) / len(values))


def _median(values):
    import statistics

    kept = [v for v in values if v is not None]
    return statistics.median(kept) if kept else None


def format_arena_table(document: dict) -> str:
    """The leaderboard with the arena's columns, from the --json document alone."""
    return format_table(document, extra_columns=ARENA_COLUMNS, command="arena")


def arena_legend() -> list:
    return LEGEND + ARENA_LEGEND


# ---- the command line's part: the market's flags

# (flag, field, type, help); the help quotes ArenaSettings' defaults.
ARENA_FLAGS = (
    ("--crowd", "crowd", int, "background traders in every market, drawn from the seed "
                              "among the baselines; they trade but are not ranked"),
    ("--kyle-lambda", "kyle_lambda", float, "permanent impact of the net order flow"),
    ("--eta", "eta", float, "temporary impact of an agent's own order"),
    ("--volume-scale", "volume_scale", float, "the flow one unit of impact refers to"),
    ("--vol-scale", "vol_scale", float, "how much recent volatility scales the impact"),
    ("--impact-exponent", "impact_exponent", float,
     "exponent of the permanent impact: 1 is linear, below 1 concave"),
    ("--richness", "richness", str, f"what observations disclose: {', '.join(RICHNESS)}"),
    ("--lambda-radius", "lambda_radius", float,
     "radius of the uncertainty set around kyle-lambda; with --eta-radius, every bar is "
     "cleared at the worst-case impact over the set"),
    ("--eta-radius", "eta_radius", float, "radius of the uncertainty set around eta"),
    ("--uncertainty-correlation", "uncertainty_correlation", float,
     "correlation of the uncertainty set's two radii"),
)


def arena_flags(group) -> None:
    defaults = ArenaSettings()
    for flag, name, kind, text in ARENA_FLAGS:
        default = getattr(defaults, name)
        group.add_argument(flag, dest=name, type=kind, metavar=name.split("_")[-1].upper(),
                           help=f"{text} (default: {'none' if default is None else default})")


def settings_from_args(args) -> Optional[ArenaSettings]:
    """The market settings the flags give; None on --resume, where the run keeps its own."""
    given = {name: getattr(args, name) for _, name, _, _ in ARENA_FLAGS
             if getattr(args, name) is not None}
    if args.resume is not None:
        for flag, name, _, _ in ARENA_FLAGS:
            if name in given:
                raise ConfigError(flag, "cannot be changed on --resume (the run keeps its "
                                        "stored configuration)")
        return None
    return ArenaSettings(**given)


# ---- Ray: blocks of seeds as Ray tasks

def run_markets_on_ray(config: RunConfig, settings: ArenaSettings, specs: list, lanes: list,
                       store=None, run_id=None, progress: Optional[Progress] = None,
                       prior: Optional[dict] = None, *, address: Optional[str] = None,
                       block_size: Optional[int] = None) -> ArenaOutcome:
    """`run_markets` with blocks of seeds run as Ray tasks; the same outcome, so the
    same document. A seed's markets need every agent, so a block is a run of seeds."""
    import dataclasses

    from . import ray as on_ray

    progress = progress or NoProgress()
    progress.start(sum(lane.n_steps for lane in lanes) * 2 * len(specs),
                   [s.name for s in specs])
    on_ray.connect(address)
    if config.max_cost_usd is not None:
        size = len(lanes)   # the ceiling is shared by all of an agent's seeds
    elif block_size is not None:
        size = block_size
    else:
        cpus = max(1, int(on_ray._ray().cluster_resources().get("CPU", 1)))
        size = max(1, math.ceil(len(lanes) / (2 * cpus)))
    shipped = dataclasses.replace(config, salt=DEMO_SALT)  # the seeds are in the lanes
    agents = [s.name if s.name in config.agents else s for s in specs]
    blocks = on_ray.seed_blocks(len(lanes), size)
    payloads = []
    for block in blocks:
        block_prior = {}
        for agent_index, by_seed in (prior or {}).items():
            kept = {i - block.start: by_seed[i] for i in block if i in by_seed}
            if kept:
                block_prior[agent_index] = kept
        payloads.append((shipped, settings, agents, [lanes[i] for i in block], block_prior,
                         store is not None))

    def finished(index: int, result) -> None:
        block = blocks[index]
        _, records = result
        if records:
            store.add_steps(run_id, [dataclasses.replace(r, seed_index=block.start + r.seed_index)
                                     for r in records])
        progress.advance(sum(lanes[i].n_steps for i in block) * 2 * len(specs), 0, 0, 0.0)

    results = on_ray.run_blocks(_run_block, payloads, address=address, on_result=finished)
    outcomes = [outcome for outcome, _ in results]
    merged = ArenaOutcome(
        [_merged(a, [o.shared[a] for o in outcomes]) for a in range(len(specs))],
        [_merged(a, [o.alone[a] for o in outcomes]) for a in range(len(specs))],
        [[s for o in outcomes for s in o.stats[a]] for a in range(len(specs))])
    for result in merged.shared:
        progress.agent_done(result.spec.name, _summary(result))
    return merged


def _merged(index: int, pieces: list) -> AgentResult:
    return AgentResult(pieces[0].spec, [lane for piece in pieces for lane in piece.lanes],
                       any(piece.budget_exhausted for piece in pieces))


def _run_block(payload):
    """One block of seeds on a worker: the local arena, unchanged."""
    from .ray import _StepCollector

    config, settings, agents, block_lanes, block_prior, keep_steps = payload
    specs = [load_agent(a, config) if isinstance(a, str) else a for a in agents]
    collector = _StepCollector() if keep_steps else None
    outcome = run_markets(config, settings, specs, block_lanes, collector, "ray-block", None,
                          block_prior or None)
    return outcome, collector.records if collector else []
