"""Model-agent latency: does the runner wait for many model answers at once?

A local OpenAI-compatible server answers every request with a hold after a
fixed delay (100 ms by default). Two model agents run over 16 seeds of 30
steps each through `corvane evaluate`, once with `--max-concurrency 32` and
once with `--max-concurrency 1` (the sequential run), and the same decisions
are driven straight through ChatAgent lanes without the runner, the floor that
the client and the server set. The critical path is
steps x delay: no runner can finish sooner, because each lane's steps follow
one another. The same run against a server that answers at once gives the
fixed overhead (start-up, scoring) that no concurrency removes.

Target: wall time of the concurrent run <= 1.3 x the critical path.

Run: PYTHONPATH=<build>/pkg python3 bench/llm_latency.py [--skip-sequential]
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from llm_server import Reply, ScriptedServer, start  # noqa: E402


def evaluate(base_url, agents, seeds, steps, max_concurrency):
    """Wall seconds of one `corvane evaluate` run in a child process."""
    command = [sys.executable, "-m", "corvane", "evaluate", "--seeds", str(seeds),
               "--n-days", str(steps), "--llm-base-url", base_url,
               "--max-concurrency", str(max_concurrency), "--no-cache", "--json"]
    for k in range(agents):
        command += ["--agent", f"llm:bench-{k}"]
    env = {**os.environ, "OPENAI_API_KEY": "bench"}
    began = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - began
    if done.returncode != 0:
        sys.exit(f"corvane evaluate failed ({done.returncode}):\n{done.stderr}")
    return wall


def direct(base_url, agents, seeds, steps):
    """Wall seconds of the same decisions driven straight through ChatAgent, one task
    per lane, without the runner: the floor that the client and server set."""
    from corvane import corvane_py as native
    from corvane.llm import ChatAgent

    observation = json.loads(native.TradingEnv(n_symbols=4, n_days=steps, seed=1).reset())

    async def lane(agent):
        for _ in range(steps):
            await agent.decide(observation)

    async def run():
        lanes = [ChatAgent(f"bench-{k}", base_url=base_url, api_key="bench")
                 for k in range(agents) for _ in range(seeds)]
        began = time.perf_counter()
        await asyncio.gather(*(lane(a) for a in lanes))
        wall = time.perf_counter() - began
        for agent in lanes:
            await agent.aclose()
        return wall

    return asyncio.run(run())


def serve(delay):
    server = ScriptedServer(responder=lambda body: Reply(delay=delay))
    return server, start(server)


def measure(delay, args, max_concurrency=None):
    """The runner's wall time, or with max_concurrency None the direct floor."""
    server, stop = serve(delay)
    try:
        if max_concurrency is None:
            wall = direct(server.base_url, args.agents, args.seeds, args.steps)
        else:
            wall = evaluate(server.base_url, args.agents, args.seeds, args.steps,
                            max_concurrency)
    finally:
        stop()
    expected = args.agents * args.seeds * args.steps
    if len(server.requests) != expected:
        sys.exit(f"expected {expected} model requests, the server saw {len(server.requests)}")
    return wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--delay", type=float, default=0.1, help="server answer delay, seconds")
    parser.add_argument("--agents", type=int, default=2)
    parser.add_argument("--seeds", type=int, default=16)
    parser.add_argument("--steps", type=int, default=30)
    parser.add_argument("--max-concurrency", type=int, default=32)
    parser.add_argument("--skip-sequential", action="store_true",
                        help="leave out the sequential run (it takes decisions x delay)")
    parser.add_argument("--direct-only", action="store_true",
                        help="only the ChatAgent lanes without the runner")
    args = parser.parse_args()

    decisions = args.agents * args.seeds * args.steps
    critical = args.steps * args.delay
    print(f"{args.agents} agents x {args.seeds} seeds x {args.steps} steps = {decisions} "
          f"decisions, {args.delay * 1000:.0f} ms each")
    floor = measure(args.delay, args)
    print(f"ChatAgent lanes alone, no runner        {floor:7.2f} s  = {floor / critical:.2f} x "
          f"critical path")
    if args.direct_only:
        return
    overhead = measure(0.0, args, args.max_concurrency)
    print(f"fixed overhead (zero-delay server)      {overhead:7.2f} s")
    concurrent = measure(args.delay, args, args.max_concurrency)
    print(f"critical path (steps x delay)           {critical:7.2f} s")
    print(f"--max-concurrency {args.max_concurrency:<3d} wall                {concurrent:7.2f} s"
          f"  = {concurrent / critical:.2f} x critical path"
          f" ({(concurrent - overhead) / critical:.2f} x without the fixed overhead)")
    if not args.skip_sequential:
        sequential = measure(args.delay, args, 1)
        print(f"--max-concurrency 1   wall (sequential)   {sequential:7.2f} s"
              f"  = {sequential / concurrent:.1f} x the concurrent run")
    print(f"target: <= 1.3 x critical path: "
          f"{'met' if concurrent <= 1.3 * critical else 'NOT met'}")


if __name__ == "__main__":
    main()
