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
import json
import math
from dataclasses import dataclass
from typing import Optional

from . import corvane_py as native
from .agents import AgentSpec, load_agent
from .config import DEMO_SALT, ConfigError, RunConfig
from .leaderboard import LEGEND, Column, figure, format_table, legend_of
from .budget import Budget
from .calls import run_loop
from .lanes import AgentRun
from .market import (CAPITAL, CROWD_KINDS, FIRST_CLEARED_BAR, MAX_ABS_WEIGHT,  # noqa: F401
                     MAX_CROWD, MIN_N_DAYS, RICHNESS, ArenaSettings, CrowdTrader, MarketStats,
                     _finite, _weights_after, arena_steps, check_arena_config, exogenous_mids,
                     read_cleared)
from .plan import SeedPlan, replicate_lanes, run_meta
from .recording import COMPACT
from .runner import (AgentResult, NoProgress, Progress, Runner, RunError, _close_all,
                     _gather_or_cancel, _summary, build_agent_run)
from .session import agent_inputs, continue_run, stored_run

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


# ---- the loop

class _ArenaAgent:
    """One agent's run in the arena (or alone), with its market figures per lane."""

    def __init__(self, run: AgentRun):
        self.run = run
        self.stats = [MarketStats() for _ in run.results]


def _build_agent(index: int, spec: AgentSpec, lanes: list, config: RunConfig) -> _ArenaAgent:
    return _ArenaAgent(build_agent_run(index, spec, lanes, config))


@dataclass
class ArenaOutcome:
    """What the markets produced: per ranked agent, its results in the shared
    markets and alone (lanes in seed order), and its `MarketStats` per seed."""

    shared: list
    alone: list
    stats: list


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
        self.runner.asker.rules = settings.rules()
        self.solo_specs = solo_specs
        self.exogenous = {}   # seed -> its exogenous mids, shared by the seed's replicates

    def run(self) -> tuple:
        return run_loop(self._run_all())

    async def _run_all(self):
        runner, config, lanes = self.runner, self.config, self.lanes
        runner.asker.start()
        n = len(self.specs)
        runner.progress.start(sum(lane.n_steps for lane in lanes) * 2 * n,
                              [s.name for s in self.specs])
        shared = [_build_agent(a, s, lanes, config) for a, s in enumerate(self.specs)]
        alone = [_build_agent(n + a, s, lanes, config) for a, s in enumerate(self.solo_specs)]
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
            runner.writer.write_unwritten()
            for agent in shared + alone:
                await _close_all(agent.run.agents)
        runner.writer.check()
        runner.failures.check()
        for agent, solo in zip(shared, alone):
            agent.run.budget_exhausted |= solo.run.budget_exhausted
        outcome = ArenaOutcome(
            [agent.run.result() for agent in shared], [agent.run.result() for agent in alone],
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
            runner.writer.check()
            if any(agent.run.waits for agent in agents):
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
            result = read_cleared(market.step_market(COMPACT.encode(vectors)), len(agents),
                                  bool(traders))
            ended = result["done"]
            tokens, cost = 0, 0.0
            for a, agent in enumerate(agents):
                weights[a] = vectors[a]
                nav = result["navs"][a]
                usage, record = runner.apply(
                    agent.run, i, step, decided[a], observations[a], result["rewards"][a],
                    {"events": [], "nav": math.nan if nav is None else nav}, ended)
                if config.mandates:
                    agent.run.results[i].weights[-1] = list(vectors[a])
                agent.stats[i].add_bar(result["fills"][a], result["net_flow"], exogenous[step])
                if record is not None:
                    runner.writer.write_soon(record)
                tokens += usage.tokens
                cost += usage.cost_usd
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
        asked, replayed or a budget hold. None once the run stops at an earlier failure.
        The budget is told before the market steps: the agent's other seeds may wait on it."""
        return await self.runner.decide(agent.run, i, step, observation)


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
    return [SeedPlan(seed, arena_steps(config.n_days)) for seed in seeds]


def stored_config(config: RunConfig, settings: ArenaSettings) -> dict:
    return {**config.to_dict(), "arena": settings.to_dict()}


def arena(config: RunConfig, csv_text: Optional[str] = None, store=None,
          progress: Optional[Progress] = None, specs: Optional[list] = None,
          seeds: Optional[list] = None, run_id: Optional[str] = None,
          prior: Optional[dict] = None, salt_is_demo: Optional[bool] = None,
          on_created=None, run=None, settings: Optional[ArenaSettings] = None,
          resume: Optional[str] = None) -> dict:
    """The whole arena: agents, seeds and market settings in; the --json document out.

    Takes `evaluate`'s arguments (a stored run is continued the same way: its
    `run_id`, stored `seeds` and `prior` steps; its market settings are read
    from the store) plus the market `settings`. `run` replaces `run_markets`.
    `resume` continues a stored arena run, checked as `evaluate` checks it.
    """
    if resume is not None:
        return continue_run(arena, "arena", config, store, resume, progress=progress,
                            specs=specs, on_created=on_created, run=run, settings=settings)
    if csv_text is not None:
        raise ConfigError("--csv", "does not apply to the arena (its markets are synthetic "
                                   "scenarios)")
    if settings is None:
        stored = store.run(run_id).config.get("arena") if run_id is not None else None
        settings = ArenaSettings() if stored is None else ArenaSettings.from_dict(stored)
    check_arena_config(config)
    specs, seeds, salt_is_demo = agent_inputs(config, store, specs, seeds, salt_is_demo)
    if len(specs) < 2:
        raise ConfigError("--agent", f"an arena needs at least two agents (got {len(specs)})")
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
