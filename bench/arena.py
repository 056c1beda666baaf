"""The arena's cost beside the same evaluation: the whole run, with and without a crowd.

    python bench/arena.py [--seeds 8] [--days 120] [--crowd 0,16]

Momentum, MeanReversion and EqualWeight over the same sealed seeds, once with
`evaluate` (each agent alone in its own environment) and once in the arena
(one shared market per seed, plus each agent's solo market for crowding), with
`--crowd` background traders. The arena steps twice the markets of an
evaluation and parses every agent's observation, so the ratio is the figure to
watch. Best of three, no store.
"""

import argparse

from corvane.arena import ArenaSettings, arena
from corvane.config import RunConfig
from corvane.runner import evaluate
from runner import best_of  # bench/runner.py, beside this script

AGENTS = ("Momentum", "MeanReversion", "EqualWeight")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=8)
    parser.add_argument("--days", type=int, default=120)
    parser.add_argument("--crowd", default="0,16")
    args = parser.parse_args()
    config = RunConfig(agents=AGENTS, n_seeds=args.seeds, n_days=args.days)
    label = f"{len(AGENTS)} agents x {args.seeds} seeds x {args.days} days"
    base = best_of(3, lambda: evaluate(config))
    print(f"{label}: evaluate           {base:7.3f} s")
    for crowd in map(int, args.crowd.split(",")):
        settings = ArenaSettings(crowd=crowd)
        t = best_of(3, lambda: arena(config, settings=settings))
        print(f"{label}: arena, crowd {crowd:<4} {t:7.3f} s  ({t / base:.2f}x evaluate)")


if __name__ == "__main__":
    main()
