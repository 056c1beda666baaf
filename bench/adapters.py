"""Cost of the Gymnasium adapters over the engine's array path, side by side.

Per step, 4 symbols: the engine's `TradingEnv.step_weights`, the
`step_portfolio` the single adapter calls (the same step, with the adapter's
observation built by the engine), the adapter's `TradingGymEnv.step` (the
bare environment, and as `gymnasium.make` wraps it: by default in an
order-enforcing wrapper and Gymnasium's passive environment checker),
and for 256 lanes `VecTradingEnv.step_weights` against `TradingVectorEnv.step`.
The adapter should cost at most twice the engine call it wraps.

The market: `MarketParallelEnv.step` (two agents, 4 symbols, float32
observations by default) against the `PyMarketClearing.step_market_arrays32`
call it wraps, the float64 `step_market_arrays` and the JSON `step_market`;
it should stay within 3x of the call it wraps. With
stable-baselines3 installed, PPO's training throughput through
`corvane.adapters.sb3.TradingVecEnv` beside SB3's `make_vec_env` over the Gym
environment (8 environments each, the same small network). The runs of
engine and adapter alternate and each figure is the best of its runs, so a
busy neighbour on the machine skews the ratio as little as it can.

Run: PYTHONPATH=<build>/pkg python3 bench/adapters.py [--quick]
"""

import argparse
import json
import os
import time

import gymnasium
import numpy as np

from corvane import corvane_py as m
from corvane.adapters.gym import ENV_ID, TradingGymEnv, TradingVectorEnv
from corvane.adapters.pettingzoo import MarketParallelEnv


def best_of_alternating(rounds, *measures):
    """Per measure, the best (wall, CPU) seconds per step over the rounds."""
    best = [(float("inf"), float("inf"))] * len(measures)
    for _ in range(rounds):
        for k, measure in enumerate(measures):
            wall, cpu = measure()
            best[k] = (min(best[k][0], wall), min(best[k][1], cpu))
    return best


def per_step(step, actions, n_steps):
    """Wall and CPU seconds per step. On a shared machine the CPU time of this
    process is the steadier figure for the single environment; the batched
    one runs on pool threads too, so its CPU time counts every worker."""
    wall, cpu = time.perf_counter(), time.process_time()
    for k in range(n_steps):
        step(actions[k & 1])
    return ((time.perf_counter() - wall) / n_steps, (time.process_time() - cpu) / n_steps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer steps, for a smoke run")
    args = parser.parse_args()
    n_steps = 2000 if args.quick else 20000
    lanes, vec_steps = 256, (20 if args.quick else 200)
    n_days = n_steps + 1
    actions = [np.array([0.2, -0.1, 0.3, 0.1]), np.array([0.1, 0.2, -0.2, 0.0])]

    def engine():
        env = m.TradingEnv(n_days=n_days)
        return per_step(env.step_weights, actions, n_steps)

    def portfolio():
        env = m.TradingEnv(n_days=n_days)
        return per_step(env.step_portfolio, actions, n_steps)

    def bare():
        env = TradingGymEnv(n_days=n_days)
        env.reset(seed=0)
        return per_step(env.step, actions, n_steps)

    def wrapped():
        env = gymnasium.make(ENV_ID, n_days=n_days)
        env.reset(seed=0)
        return per_step(env.step, actions, n_steps)

    rng = np.random.default_rng(0)
    batch = [rng.uniform(-0.25, 0.25, (lanes, 4)) for _ in range(2)]

    def vec_engine():
        vec = m.VecTradingEnv(list(range(lanes)), n_days=vec_steps + 1)
        return per_step(vec.step_weights, batch, vec_steps)

    def vec_adapter():
        envs = TradingVectorEnv(lanes, n_days=vec_steps + 1)
        envs.reset(seed=0)
        return per_step(envs.step, batch, vec_steps)

    rounds = 3 if args.quick else 7
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    (engine_s, engine_cpu), *others = best_of_alternating(rounds, engine, portfolio, bare,
                                                          wrapped)
    print(f"TradingEnv.step_weights        {engine_s * 1e6:8.2f} us/step wall, "
          f"{engine_cpu * 1e6:.2f} CPU")
    for label, (s, cpu) in zip(("TradingEnv.step_portfolio", "TradingGymEnv.step (bare)",
                                "gymnasium.make(...).step"), others):
        print(f"{label:<30} {s * 1e6:8.2f} us/step wall, {cpu * 1e6:.2f} CPU  "
              f"({s / engine_s:.2f}x the engine's wall, {cpu / engine_cpu:.2f}x its CPU)")
    (vec_s, _), (adapter_s, _) = best_of_alternating(rounds, vec_engine, vec_adapter)
    print(f"VecTradingEnv.step_weights     {vec_s * 1e6:8.1f} us/batch of {lanes} "
          f"({lanes / vec_s:,.0f} lane-steps/s)")
    print(f"TradingVectorEnv.step          {adapter_s * 1e6:8.1f} us/batch of {lanes} "
          f"({lanes / adapter_s:,.0f} lane-steps/s, {adapter_s / vec_s:.2f}x the engine)")

    market_figures(n_steps // 4, rounds)
    sb3_figures(args.quick)


def market_figures(n_steps, rounds):
    weights = [np.array([[0.2, -0.1, 0.3, 0.1], [0.1, 0.2, -0.2, 0.0]]),
               np.array([[0.1, 0.2, -0.2, 0.0], [0.2, -0.1, 0.3, 0.1]])]
    texts = [json.dumps(w.tolist()) for w in weights]
    dicts = [{f"agent_{i}": row for i, row in enumerate(w)} for w in weights]
    n_days = n_steps + 21

    def arrays32():
        return per_step(m.PyMarketClearing(n_days=n_days).step_market_arrays32, weights, n_steps)

    def arrays():
        return per_step(m.PyMarketClearing(n_days=n_days).step_market_arrays, weights, n_steps)

    def by_json():
        return per_step(m.PyMarketClearing(n_days=n_days).step_market, texts, n_steps)

    def adapter():
        env = MarketParallelEnv(n_days=n_days)
        env.reset(seed=0)
        return per_step(env.step, dicts, n_steps)

    figures = best_of_alternating(rounds, arrays32, arrays, by_json, adapter)
    (wrapped_s, wrapped_cpu) = figures[0]
    for label, (s, cpu) in zip(("PyMarketClearing.step_market_arrays32",
                                "PyMarketClearing.step_market_arrays",
                                "PyMarketClearing.step_market", "MarketParallelEnv.step"),
                               figures):
        print(f"{label:<38} {s * 1e6:8.2f} us/step wall, {cpu * 1e6:.2f} CPU  "
              f"({s / wrapped_s:.2f}x the wrapped call's wall, {cpu / wrapped_cpu:.2f}x its CPU)")


def sb3_figures(quick):
    try:
        from stable_baselines3 import PPO
        from stable_baselines3.common.env_util import make_vec_env
    except ImportError:
        print("stable-baselines3 not installed: no training figures")
        return
    from corvane.adapters.sb3 import TradingVecEnv

    steps = 4_096 if quick else 16_384
    kwargs = {"n_steps": 256, "batch_size": 256, "n_epochs": 4, "seed": 0,
              "policy_kwargs": {"net_arch": [64, 64]}}

    def fps(env):
        model = PPO("MlpPolicy", env, **kwargs)
        start = time.perf_counter()
        model.learn(steps)
        return steps / (time.perf_counter() - start)

    ours = fps(TradingVecEnv(8, n_days=120))
    gym_env = make_vec_env(TradingGymEnv, n_envs=8, env_kwargs={
        "n_days": 120, "flatten": True, "normalize": True, "dtype": np.float32})
    reference = fps(gym_env)
    print(f"PPO through adapters.sb3.TradingVecEnv  {ours:8,.0f} steps/s")
    print(f"PPO through make_vec_env(TradingGymEnv) {reference:8,.0f} steps/s "
          f"({ours / reference:.2f}x)")


if __name__ == "__main__":
    main()
