"""Latency of the scoring kernel and the leaderboard intervals.

    PYTHONPATH=<build>/pkg python3 bench/scoring.py [--repeat N]

Prints one line per case: the median and the best wall time and the median
CPU time of one call over N timed calls (after one warm-up call); on a busy
machine the CPU time is the steadier figure. score_run runs two seeded bootstraps
of 2,000 replicates each, so its cost grows with the series length; the
interval functions resample 50 seeds of 252 returns 2,000 times. score_submission
is timed on a leaderboard-sized agent (64 seeds of 1,000 steps, three process
events per step) next to score_run on the same returns pooled, so the gap is
what reading the JSON and grading the traces cost.

With --evaluation, the scoring of a whole `corvane evaluate --seeds 64` run
(the four baselines over 64 seeds of 252 days, run first): build_document,
and the one engine call inside it (score_submissions, every agent's pooled
submission and every seed's) alone; the rest of build_document is Python and
the seed-bootstrap intervals. CPU time near twice the wall time means both
cores were busy for the whole call.
"""

import argparse
import json
import statistics
import time

from corvane import corvane_py as m


def series(n, seed, drift=0.0004, scale=0.02):
    """A deterministic return series (LCG noise), so runs are comparable."""
    out, state = [], seed
    for _ in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        out.append(((state >> 11) / 2**53 - 0.5) * scale + drift)
    return out


def time_call(fn, repeat):
    """Median and best wall time, and median CPU time, of one call."""
    fn()  # warm-up
    wall, cpu = [], []
    for _ in range(repeat):
        start_wall, start_cpu = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - start_wall)
        cpu.append(time.process_time() - start_cpu)
    return statistics.median(wall), min(wall), statistics.median(cpu)


def report(label, fn, repeat):
    median, best, cpu = time_call(fn, repeat)
    print(f"{label:<46} median {median * 1e3:8.2f} ms   best {best * 1e3:8.2f} ms"
          f"   cpu {cpu * 1e3:8.2f} ms")


def agent_submission(n_seeds, n_steps):
    """One agent's submission text, one run per seed, and its returns pooled."""
    per_step = [
        {"event": "order_placed", "risk_gate_passed": True},
        {"event": "lifecycle", "phase": {"phase": "fill", "order": "o-1"},
         "subject": {"Instrument": "SYM00"}},
        {"event": "decision_rationale", "rationale": "mean reversion after a gap down",
         "symbol": "SYM00"},
    ]
    runs = [{"returns": series(n_steps, seed=seed), "trace": {"events": per_step * n_steps},
             "confidences": [0.7] * n_steps, "cost": 0.01 * n_steps}
            for seed in range(n_seeds)]
    pooled = [r for run in runs for r in run["returns"]]
    return json.dumps({"agent_id": "bench", "runs": runs}), pooled


def evaluation_cases(repeat):
    """build_document of the default evaluation at 64 seeds, and its engine call."""
    from corvane.agents import load_agent
    from corvane.config import RunConfig
    from corvane.runner import derive_seeds, plan_lanes, run_agents
    from corvane.scoring import build_document, submissions

    config = RunConfig(n_seeds=64, n_days=252)
    specs = [load_agent(name, config) for name in config.agents]
    seeds = derive_seeds(config.salt, config.n_seeds)
    lanes = plan_lanes(config, seeds)
    results = run_agents(config, specs, lanes)
    label = f"{len(results)} agents x {len(lanes)} seeds x {config.n_days} days"
    report(f"build_document({label})",
           lambda: build_document(config, seeds, lanes, results, True), repeat)
    trials = len(results) - 1 + config.n_trials
    texts = [json.dumps(sub, separators=(",", ":")) for result in results
             for sub in submissions(result, trials + result.spec.n_trials, len(lanes))]
    report(f"score_submissions(the same {len(texts)} submissions)",
           lambda: m.score_submissions(texts, config.periods_per_year, 1), repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="timed calls per case")
    parser.add_argument("--evaluation", action="store_true",
                        help="also score a 64-seed evaluation of the baselines")
    args = parser.parse_args()

    for n in (252, 1260, 2520):
        returns = series(n, seed=n)
        report(f"score_run({n} returns)", lambda r=returns: m.score_run(r), args.repeat)

    submission, pooled = agent_submission(n_seeds=64, n_steps=1000)
    report(f"score_submission(64 x 1000, {len(submission) / 1e6:.0f} MB)",
           lambda: m.score_submission(submission), args.repeat)
    report("score_run(the same 64000 returns pooled)", lambda: m.score_run(pooled), args.repeat)

    seeds_a = [series(252, seed=1000 + i) for i in range(50)]
    seeds_b = [series(252, seed=5000 + i, drift=0.0002) for i in range(50)]
    if hasattr(m, "bootstrap_dsr_ci"):
        report("bootstrap_dsr_ci(50 seeds x 252, n_boot=2000)",
               lambda: m.bootstrap_dsr_ci(seeds_a), args.repeat)
    else:
        print("bootstrap_dsr_ci: not in this build")
    if hasattr(m, "paired_dsr_diff"):
        report("paired_dsr_diff(50 seeds x 252, n_boot=2000)",
               lambda: m.paired_dsr_diff(seeds_a, seeds_b), args.repeat)
    else:
        print("paired_dsr_diff: not in this build")
    if args.evaluation:
        evaluation_cases(args.repeat)


if __name__ == "__main__":
    main()
