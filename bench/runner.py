"""The evaluation runner's cost: the per-step loop alone, and the whole evaluation.

    python bench/runner.py [--seeds 8,64] [--days 120,500]

Baseline agents only (their decisions cost microseconds), so the figures are
the runner's own overhead around `step_batch`: observations parsed, decisions
checked, steps recorded, and the scoring at the end. The "async lanes" row
runs the same baselines behind `async def decide`, so each seed steps on its
own (one single-lane `step_batch` per seed and step) as model agents do.
Best of three.
"""

import argparse
import dataclasses
import time

from corvane.config import RunConfig
from corvane.runner import derive_seeds, evaluate, plan_lanes, run_agents
from corvane.agents import load_agent
from corvane.store import MemoryStore, NullStore


class Awaited:
    """A baseline whose decide is a coroutine that never waits."""

    def __init__(self, agent):
        self.agent = agent

    async def decide(self, observation):
        return self.agent.decide(observation)


def awaited(spec):
    return dataclasses.replace(spec, factory=lambda: Awaited(spec.factory()))


def best_of(n, call):
    best = float("inf")
    for _ in range(n):
        started = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - started)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", default="8,64")
    parser.add_argument("--days", default="120,500")
    args = parser.parse_args()
    for seeds, days in zip(map(int, args.seeds.split(",")), map(int, args.days.split(","))):
        config = RunConfig(n_seeds=seeds, n_days=days, n_boot=200)
        specs = [load_agent(name, config) for name in config.agents]
        lanes = plan_lanes(config, derive_seeds(config.salt, seeds))
        steps = seeds * days * len(specs)
        label = f"{len(specs)} agents x {seeds} seeds x {days} days"
        for store_name, make_store in (("no store", lambda: None),
                                       ("NullStore", NullStore), ("MemoryStore", MemoryStore)):
            def loop():
                store = make_store()
                run_id = None if store is None else store.create_run(
                    {}, [lane.seed for lane in lanes], [s.name for s in specs], {})
                run_agents(config, specs, lanes, store, run_id)
            t = best_of(3, loop)
            print(f"{label}: step loop, {store_name:<11} {t:7.3f} s  "
                  f"({steps / t:,.0f} agent-steps/s)")
        async_specs = [awaited(s) for s in specs]
        t = best_of(3, lambda: run_agents(config, async_specs, lanes))
        print(f"{label}: step loop, async lanes {t:7.3f} s  ({steps / t:,.0f} agent-steps/s)")
        t = best_of(3, lambda: evaluate(config, specs=specs))
        print(f"{label}: whole evaluation        {t:7.3f} s")


if __name__ == "__main__":
    main()
