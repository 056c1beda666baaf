"""Model-agent latency: does the runner wait for many model answers at once?

A local OpenAI-compatible server (in its own process, so that it takes no CPU
from the runner's event loop) answers every request with a hold after a fixed
delay, 100 ms by default. Two model agents run over 16 seeds of 30 steps each
through the runner (`corvane.runner.evaluate`, what `corvane evaluate` calls),
once with a concurrency limit of 32 and once with 1 (the sequential run). The
critical path is steps x delay: no runner can finish sooner, because each
lane's steps follow one another. Two more rows help to read the figures: the
same run against a server that answers at once (the runner's own work), and
the same decisions driven straight through ChatAgent lanes without the runner.

Times cover the run only: interpreter start-up, the import of the openai
package (about a second of CPU) and one warm-up request (the client imports
parts of itself on first use) are paid before the clock starts.

Target: the concurrent run's wall time <= 1.3 x the critical path.

Run: PYTHONPATH=<build>/pkg python3 bench/llm_latency.py [--skip-sequential]
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def serve(delay: float) -> None:
    """Child process: serve until stdin closes, then print the number of requests."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from llm_server import Reply, ScriptedServer, start

    server = ScriptedServer(responder=lambda body: Reply(delay=delay))
    stop = start(server)
    print(server.base_url, flush=True)
    sys.stdin.read()
    stop()
    print(len(server.requests), flush=True)


class Server:
    def __init__(self, delay: float):
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", str(delay)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base_url = self.process.stdout.readline().strip()

    def stop(self) -> int:
        """Stops the server; returns how many requests it answered."""
        out, _ = self.process.communicate("")
        return int(out.strip())


def run_evaluate(base_url, args, max_concurrency):
    from corvane.config import RunConfig
    from corvane.runner import evaluate

    config = RunConfig(agents=tuple(f"llm:bench-{k}" for k in range(args.agents)),
                       n_seeds=args.seeds, n_days=args.steps, llm_base_url=base_url,
                       max_concurrency=max_concurrency, cache=False)
    evaluate(config)


def run_lanes(base_url, args):
    """The same decisions through ChatAgent, one task per lane, without the runner."""
    from corvane import corvane_py as native
    from corvane.llm import ChatAgent

    observation = json.loads(native.TradingEnv(n_symbols=4, n_days=args.steps, seed=1).reset())

    async def lane(agent):
        for _ in range(args.steps):
            await agent.decide(observation)

    async def run():
        lanes = [ChatAgent(f"bench-{k}", base_url=base_url)
                 for k in range(args.agents) for _ in range(args.seeds)]
        await asyncio.gather(*(lane(a) for a in lanes))
        for agent in lanes:
            await agent.aclose()

    asyncio.run(run())


def warm_up():
    """One decision before any clock runs: the openai client imports parts of
    itself on first use, and the first row should not pay for that."""
    from corvane.llm import ChatAgent

    server = Server(0.0)

    async def once():
        async with ChatAgent("warm-up", base_url=server.base_url) as agent:
            await agent.decide({"date": "0", "cash": 1.0, "symbols": [], "portfolio": []})

    try:
        asyncio.run(once())
    finally:
        server.stop()


def measure(delay, args, work):
    """(wall seconds, CPU seconds of this process) of `work(base_url)`."""
    server = Server(delay)
    try:
        began, cpu = time.perf_counter(), time.process_time()
        work(server.base_url)
        wall, cpu = time.perf_counter() - began, time.process_time() - cpu
    finally:
        answered = server.stop()
    expected = args.agents * args.seeds * args.steps
    if answered != expected:
        sys.exit(f"expected {expected} model requests, the server answered {answered}")
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--delay", type=float, default=0.1, help="server answer delay, seconds")
    parser.add_argument("--agents", type=int, default=2)
    parser.add_argument("--seeds", type=int, default=16)
    parser.add_argument("--steps", type=int, default=30)
    parser.add_argument("--max-concurrency", type=int, default=32)
    parser.add_argument("--skip-sequential", action="store_true",
                        help="leave out the sequential run (it takes decisions x delay)")
    parser.add_argument("--serve", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve is not None:
        return serve(args.serve)

    os.environ.setdefault("OPENAI_API_KEY", "bench")
    import openai  # noqa: F401  (paid before the clock starts; see above)
    warm_up()

    decisions = args.agents * args.seeds * args.steps
    critical = args.steps * args.delay
    print(f"{args.agents} agents x {args.seeds} seeds x {args.steps} steps = {decisions} "
          f"decisions, {args.delay * 1000:.0f} ms each; critical path (steps x delay) "
          f"{critical:.2f} s")
    # On a shared machine the figures mean little when the runner cannot get
    # the CPU it needs: the load and each run's CPU seconds say whether it did.
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print("                                      wall      CPU   wall / critical path")

    def show(label, wall, cpu):
        print(f"{label:<34} {wall:7.2f} s {cpu:6.2f} s   {wall / critical:5.2f} x")

    def runner(n):
        return lambda url: run_evaluate(url, args, n)

    show("ChatAgent lanes, no runner", *measure(args.delay, args, lambda u: run_lanes(u, args)))
    show("runner, zero-delay server", *measure(0.0, args, runner(args.max_concurrency)))
    concurrent, cpu = measure(args.delay, args, runner(args.max_concurrency))
    show(f"runner, max_concurrency {args.max_concurrency}", concurrent, cpu)
    if not args.skip_sequential:
        sequential, cpu = measure(args.delay, args, runner(1))
        show("runner, max_concurrency 1", sequential, cpu)
        print(f"sequential / concurrent: {sequential / concurrent:.1f} x")
    print(f"target <= 1.3 x critical path: {'met' if concurrent <= 1.3 * critical else 'NOT met'}")


if __name__ == "__main__":
    main()
