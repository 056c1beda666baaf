"""Run store and report cost: what storing every step adds to an evaluation, and how
long reading a run back and rendering its report take.

Each transaction here holds one batch step (one record per lane), the smallest
the runner writes (it commits half a second of steps at a time), so the figure
is batch commits per second beside the engine's own step rate: through
`add_steps` (StepRecords, every field checked) and through `add_rows` (the rows
the runner builds, only the agents' texts cleaned). The report is rendered for
a run of the default size (four agents, eight seeds, 120 steps) and a larger one.

Run: PYTHONPATH=<build>/pkg python3 bench/store.py [--quick]
"""

import argparse
import json
import os
import tempfile
import time

from corvane.store import MemoryStore, SqliteStore, StepRecord, export_rows
from corvane.store.records import _stored_row

OBSERVATION = json.dumps({"date": "2025-001", "cash": 0.25,
                          "closes": {f"SYM{k:02d}": 100.0 + k for k in range(4)},
                          "shares": {f"SYM{k:02d}": 12.5 for k in range(4)}},
                         separators=(",", ":"))
DECISION = json.dumps({"orders": [{"symbol": "SYM00", "action": "buy", "target_weight": 0.25,
                                   "confidence": 0.6, "rationale": "momentum over ten bars"}],
                       "reasoning": "the trend is up and costs are low"}, separators=(",", ":"))


def batch(agent_index, step, lanes):
    return [StepRecord(agent_index, f"agent{agent_index}", lane, 1000 + lane, step, OBSERVATION,
                       DECISION, 0.001 * ((step * 7 + lane) % 5 - 2), 1.0, "[]",
                       cost_usd=0.0001, tokens_in=800, tokens_out=60)
               for lane in range(lanes)]


def fill(store, agents, lanes, steps, as_rows=False):
    run_id = store.create_run({}, [1000 + lane for lane in range(lanes)],
                              [f"agent{a}" for a in range(agents)], {})
    batches = [batch(a, step, lanes) for a in range(agents) for step in range(steps)]
    if as_rows:
        batches = [[_stored_row(run_id, record) for record in records] for records in batches]
    add = store.add_rows if as_rows else store.add_steps
    start = time.perf_counter()
    for records in batches:
        add(run_id, records)
    return run_id, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller runs, for a smoke run")
    args = parser.parse_args()
    sizes = [(4, 8, 120)] if args.quick else [(4, 8, 120), (4, 32, 500)]
    with tempfile.TemporaryDirectory() as directory:
        for agents, lanes, steps in sizes:
            label = f"{agents} agents x {lanes} seeds x {steps} steps"
            commits = agents * steps
            for name, store, as_rows in (
                    ("memory", MemoryStore(), False),
                    ("sqlite", SqliteStore(os.path.join(directory, f"{lanes}-rows.db")), True),
                    ("sqlite", SqliteStore(os.path.join(directory, f"{lanes}.db")), False)):
                run_id, seconds = fill(store, agents, lanes, steps, as_rows)
                how = "add_rows" if as_rows else "add_steps"
                print(f"{label:<32} {name:<6} {how + ':':<10} {commits / seconds:9.0f} batch "
                      f"commits/s ({commits * lanes / seconds:9.0f} records/s)")
            start = time.perf_counter()
            records = store.steps(run_id)
            read = time.perf_counter() - start
            start = time.perf_counter()
            lines = sum(1 for _ in export_rows(store, run_id, "csv"))
            export = time.perf_counter() - start
            print(f"{label:<32} sqlite steps(): {read:.3f} s for {len(records)} records; "
                  f"csv export {export:.3f} s for {lines} lines")
            try:
                from corvane.report import render_html
            except ImportError:
                continue
            start = time.perf_counter()
            page = render_html(store, run_id, [])
            print(f"{label:<32} report: {time.perf_counter() - start:.2f} s, "
                  f"{len(page) / 1e6:.1f} MB")
            store.close()


if __name__ == "__main__":
    main()
