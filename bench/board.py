"""Cost of showing a board: every entry scored again with the whole kernel.

`board show` (and export and publish) scores each entry with the kernel, its
seed-bootstrap interval and, but for the leader, the paired test against the
leader; the work grows linearly with the entries. Entries here are 8 seeds of
120 bars (the evaluation defaults), n_boot 1000, so each figure is what a real
board of that size costs. Reported: seconds to build the standing (best of the
runs, CPU time of this process, which a busy machine skews least) and per entry.

Run: PYTHONPATH=<build>/pkg python3 bench/board.py [--quick]
"""

import argparse
import functools
import tempfile
import time

from corvane import board
from corvane.agents import AgentSpec
from corvane.config import RunConfig
from corvane.runner import evaluate
from corvane.store import SqliteStore

SALT = b"bench-board-salt-0123456789"


class Tilt:
    def __init__(self, weight):
        self.weight = weight

    def decide(self, observation):
        if any(p["shares"] for p in observation["portfolio"]):
            return {"orders": []}
        symbol = observation["symbols"][0]["symbol"]
        return {"orders": [{"symbol": symbol, "action": "buy", "target_weight": self.weight}]}


def fill(store, n_entries):
    board.new_track(store, "bench", RunConfig(), SALT)
    specs = [AgentSpec(f"Tilt{k}", functools.partial(Tilt, 0.05 + 0.9 * k / n_entries))
             for k in range(n_entries)]
    evaluate(RunConfig(agents=tuple(s.name for s in specs), salt=SALT), store=store, specs=specs)
    board.submit(store, "bench", "last")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    sizes, rounds = ((4,), 1) if args.quick else ((5, 20, 50), 3)
    for n in sizes:
        with tempfile.TemporaryDirectory() as directory:
            store = SqliteStore(f"{directory}/runs.db")
            fill(store, n)
            best = float("inf")
            for _ in range(rounds):
                started = time.process_time()
                board.standing(store, "bench")
                best = min(best, time.process_time() - started)
            store.close()
        print(f"{n:3d} entries: {best:.3f} s CPU to stand the board, {best / n * 1e3:.1f} ms "
              "per entry")


if __name__ == "__main__":
    main()
