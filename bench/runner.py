"""The evaluation harness's cost beside the engine-only floor.

    python bench/runner.py [--seeds 64] [--days 252] [--long]

Baseline agents only (their decisions cost microseconds), so the figures are
the harness's own overhead. Each evaluation is split into its parts:

- engine floor: the same steps through `step_batch` with fixed decisions (each
  lane's first valid decision repeated), no Python around them;
- decide: the time the baselines spend in their own `decide`, measured inside
  the run;
- runner: the step loop (`run_agents`) without the store, minus the two above:
  what the runner itself adds per agent-step (target <= 3 us);
- scoring: `build_document` (target <= 0.3 s at 64 seeds x 252 days);
- whole evaluation with the store off and on (an SQLite file), and what the
  store adds (target <= 20%).

The headline is runner/engine: the step loop's time over the floor's. With
`--long`, one baseline over two seeds of 1,000,000 days runs end to end
(target <= 60 s, <= 1 GB), with the store on as the command line has it. Best of three, the variants alternating (one run for --long).
"""

import argparse
import dataclasses
import os
import resource
import tempfile
import time

from corvane import corvane_py as native
from corvane.agents import load_agent
from corvane.config import RunConfig
from corvane.runner import derive_seeds, evaluate, plan_lanes, run_agents
from corvane.scoring import build_document
from corvane.store import SqliteStore

HOLD = '{"orders":[]}'
EQUAL = '{"orders":[%s]}'


class Timed:
    """An agent whose decide time is added to a shared clock."""

    def __init__(self, agent, clock):
        self.agent, self.clock = agent, clock

    def decide(self, observation):
        started = time.perf_counter()
        try:
            return self.agent.decide(observation)
        finally:
            self.clock[0] += time.perf_counter() - started


def timed(spec, clock):
    return dataclasses.replace(spec, factory=lambda: Timed(spec.factory(), clock))


def best_of(n, call):
    best = float("inf")
    for _ in range(n):
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best


def engine_floor(config, lanes, n_agents):
    """Every agent's steps through step_batch with a fixed, non-trivial decision."""
    symbols = [f"SYM{k:02d}" for k in range(config.n_symbols)]
    weight = 1.0 / (config.n_symbols + 1)
    text = EQUAL % ",".join('{"symbol":"%s","action":"buy","target_weight":%r}' % (s, weight)
                            for s in symbols)
    batch = "[" + ",".join([text] * len(lanes)) + "]"
    for _ in range(n_agents):
        env = native.VecTradingEnv([lane.seed for lane in lanes], n_symbols=config.n_symbols,
                                   n_days=config.n_days, distribution_mode=config.mode,
                                   autoreset_mode="disabled")
        env.reset_batch()
        for _ in range(config.n_days):
            env.step_batch(batch)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=64)
    parser.add_argument("--days", type=int, default=252)
    parser.add_argument("--long", action="store_true",
                        help="also run one baseline over two seeds of 1,000,000 days")
    args = parser.parse_args()
    config = RunConfig(n_seeds=args.seeds, n_days=args.days)
    specs = [load_agent(name, config) for name in config.agents]
    seeds = derive_seeds(config.salt, args.seeds)
    lanes = plan_lanes(config, seeds)
    steps = args.seeds * args.days * len(specs)
    print(f"{len(specs)} agents x {args.seeds} seeds x {args.days} days = {steps:,} agent-steps"
          f", n_boot {config.n_boot}, {os.cpu_count()} CPUs, best of 3")

    clock = [0.0]
    timed_specs = [timed(s, clock) for s in specs]

    def loop():
        clock[0] = 0.0
        started = time.perf_counter()
        results = run_agents(config, timed_specs, lanes)
        return time.perf_counter() - started, clock[0], results

    def stored():
        with tempfile.TemporaryDirectory() as directory:
            with SqliteStore(os.path.join(directory, "runs.db")) as store:
                evaluate(config, store=store, specs=specs)

    # The variants alternate, so a busy machine slows each of them alike.
    floor = loop_time = decide = off = on = float("inf")
    for _ in range(3):
        floor = min(floor, best_of(1, lambda: engine_floor(config, lanes, len(specs))))
        took, spent, results = loop()
        if took < loop_time:
            loop_time, decide = took, spent
        off = min(off, best_of(1, lambda: evaluate(config, specs=specs)))
        on = min(on, best_of(1, stored))
    runner = loop_time - floor - decide
    scoring = best_of(3, lambda: build_document(config, seeds, lanes, results, True))

    def row(label, seconds, per_step=True):
        each = f"{seconds / steps * 1e6:7.2f} us/agent-step" if per_step else ""
        print(f"  {label:<44} {seconds:8.3f} s  {each}")

    row("engine floor (step_batch, fixed decisions)", floor)
    row("baselines' own decide", decide)
    row("runner's own cost (loop - floor - decide)", runner)
    row("step loop (run_agents, no store)", loop_time)
    row("scoring (build_document)", scoring, per_step=False)
    row("whole evaluation, store off", off, per_step=False)
    row("whole evaluation, store on (SQLite)", on, per_step=False)
    print(f"  runner/engine (step loop over the floor)     {loop_time / floor:8.2f} x")
    print(f"  store adds                                   {(on - off) / off * 100:8.1f} %")

    if args.long:
        long_config = RunConfig(n_seeds=2, n_days=1_000_000, agents=(config.agents[1],))
        with tempfile.TemporaryDirectory() as directory:
            with SqliteStore(os.path.join(directory, "runs.db")) as store:
                started = time.perf_counter()
                evaluate(long_config, store=store)
                took = time.perf_counter() - started
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"  --n-days 1000000, {long_config.agents[0]}, 2 seeds: {took:.1f} s end to end, "
              f"peak memory {peak:.0f} MB")


if __name__ == "__main__":
    main()
