"""The array path's cost, side by side in one run: TradingEnv.step (JSON) vs
TradingEnv.step_weights at 4 symbols, a pure-Python single-asset environment
(gym-anytrading, from the `bench` extra) for scale, and VecTradingEnv
lane-steps per second (step_weights and step_batch) on one CPU and on two.

Run: PYTHONPATH=<build>/pkg python3 bench/arrays.py [--quick]
Prints one JSON object. The vec figures come from child processes pinned
with taskset, so the pool sizes itself to the CPUs it may use.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

from corvane import corvane_py as m

N_SYMBOLS = 4


class Clock:
    """Wall time and this process's CPU time. On a shared machine the CPU
    time per step is the steadier figure of what a step costs; the wall time
    is what a user waits."""

    def __init__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()

    def per_step_us(self, n_steps):
        return ((time.perf_counter() - self.wall) / n_steps * 1e6,
                (time.process_time() - self.cpu) / n_steps * 1e6)


def best_of(repeats, run):
    """The fastest of several runs (wall and CPU separately): the machine is
    shared, and the minimum is the figure least disturbed by other work."""
    runs = [run() for _ in range(repeats)]
    return {"wall": min(r[0] for r in runs), "cpu": min(r[1] for r in runs)}


def json_step_us(n_steps):
    env = m.TradingEnv(n_symbols=N_SYMBOLS, n_days=n_steps + 1)
    symbols = [s["symbol"] for s in json.loads(env.reset())["symbols"]]
    decisions = [json.dumps({"orders": [{"symbol": s, "action": "buy", "target_weight": w}
                                        for s in symbols]}) for w in (0.2, 0.05)]
    clock = Clock()
    for k in range(n_steps):
        env.step(decisions[k & 1])
    return clock.per_step_us(n_steps)


def weights_step_us(n_steps):
    env = m.TradingEnv(n_symbols=N_SYMBOLS, n_days=n_steps + 1)
    weights = [np.full(N_SYMBOLS, 0.2), np.full(N_SYMBOLS, 0.05)]
    clock = Clock()
    for k in range(n_steps):
        env.step_weights(weights[k & 1])
    return clock.per_step_us(n_steps)


def anytrading_step_us(n_steps):
    try:
        import gymnasium
        import gym_anytrading  # noqa: F401  (registers the environments)
    except ImportError:
        return None
    env = gymnasium.make("stocks-v0").unwrapped
    env.reset(seed=0)
    clock = Clock()
    for k in range(n_steps):
        _, _, terminated, truncated, _ = env.step(k & 1)
        if terminated or truncated:
            env.reset()
    return clock.per_step_us(n_steps)


def vec_rates(lanes, n_batches):
    """Lane-steps per second of step_weights and of step_batch (JSON)."""
    vec = m.VecTradingEnv(list(range(lanes)), n_symbols=N_SYMBOLS)
    weights = [np.full((lanes, N_SYMBOLS), 0.2), np.full((lanes, N_SYMBOLS), 0.05)]
    vec.step_weights(weights[0])  # starts the pool
    start, cpu = time.perf_counter(), time.process_time()
    for k in range(n_batches):
        vec.step_weights(weights[k & 1])
    arrays = lanes * n_batches / (time.perf_counter() - start)
    # All threads' CPU time: what the lane-steps cost, whatever else runs.
    arrays_per_cpu_second = lanes * n_batches / (time.process_time() - cpu)

    symbols = [f"SYM{j:02d}" for j in range(N_SYMBOLS)]
    texts = [json.dumps([{"orders": [{"symbol": s, "action": "buy", "target_weight": w}
                                     for s in symbols]}] * lanes) for w in (0.2, 0.05)]
    json_batches = max(1, n_batches // 10)
    start = time.perf_counter()
    for k in range(json_batches):
        vec.step_batch(texts[k & 1])
    batch_json = lanes * json_batches / (time.perf_counter() - start)
    return {"step_weights": arrays, "step_batch_json": batch_json,
            "step_weights_per_cpu_second": arrays_per_cpu_second}


def vec_on_cpus(cpus, lanes, n_batches, repeats):
    """Runs this script's vec part in a child pinned to the given CPUs."""
    if shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < len(cpus.split(",")):
        return None
    command = ["taskset", "-c", cpus, sys.executable, __file__, "--vec-child",
               str(lanes), str(n_batches), str(repeats)]
    out = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer steps, for a smoke run")
    parser.add_argument("--vec-child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.vec_child:
        lanes, n_batches, repeats = args.vec_child
        runs = [vec_rates(lanes, n_batches) for _ in range(repeats)]
        print(json.dumps({key: max(r[key] for r in runs) for key in runs[0]}))
        return

    n_steps = 2000 if args.quick else 20000
    repeats = 2 if args.quick else 5
    lanes, n_batches = 256, (40 if args.quick else 400)
    anytrading = anytrading_step_us(n_steps)
    report = {
        "symbols": N_SYMBOLS,
        "single_env_us_per_step": {
            "step_json": best_of(repeats, lambda: json_step_us(n_steps)),
            "step_weights": best_of(repeats, lambda: weights_step_us(n_steps)),
            "gym_anytrading_step": (best_of(repeats, lambda: anytrading_step_us(n_steps))
                                    if anytrading is not None else "not installed"),
        },
        "vec_lanes": lanes,
        "vec_lane_steps_per_second": {
            "1_cpu": vec_on_cpus("0", lanes, n_batches, repeats),
            "2_cpus": vec_on_cpus("0,1", lanes, n_batches, repeats),
        },
    }
    one, two = (report["vec_lane_steps_per_second"][k] for k in ("1_cpu", "2_cpus"))
    if one and two:
        report["vec_speedup_1_to_2_cpus"] = {
            key: two[key] / one[key] for key in ("step_weights", "step_batch_json")}
    report["load_average"] = os.getloadavg()
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
