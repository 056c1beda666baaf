"""The engine's hot paths next to a reference measured in the same run.

Rows (times per call, best of a few runs because the machine is usually shared):

  TradingEnv.step, 4 and 100 symbols, one order: ours against the JSON floor,
      which is orjson writing the same observation and info from ready Python
      objects and reading the same decision; the engine writes the same bytes
      from its own data and steps the account besides.
  step_batch, B = 64 and B = 8, per lane-step: ours against a Python loop over
      B TradingEnv objects doing the same steps.
  step_batch, B = 64, on 2 CPUs against 1: two child processes pinned with
      sched_setaffinity (what taskset does), so the pool sizes itself to them.
  step_book, batches of 100 and of 10,000 mixed orders: per order, JSON in and
      out included.
  step_book, one batch of 1,000,000 small orders: the peak resident memory the
      call adds (a child process resets its high-water mark just before it).

Needs the `bench` extra (orjson). Run:
    PYTHONPATH=<build>/pkg python3 bench/compare.py [--quick] [word ...]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

from corvane import corvane_py as m

REPEATS = 3


def best_time(fn, calls):
    """Seconds per call: the best of REPEATS runs of `calls` calls, after a warm-up."""
    fn()
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def row(label, ours, reference, ratio, target):
    print(f"{label:<44} {ours:>14} {reference:>26} {ratio:>9}  {target}")


def us(seconds):
    return f"{seconds * 1e6:,.2f} us"


# ---- TradingEnv.step ----------------------------------------------------------------------------


def days_for(calls):
    """A window longer than every timed and warm-up call keeps each step inside the episode."""
    return calls * (REPEATS + 1) + 4


def one_order_decisions(symbol):
    """Two decisions that move one position back and forth, so every step trades."""
    return [json.dumps({"orders": [{"symbol": symbol, "action": "buy", "target_weight": w}]})
            for w in (0.8, 0.2)]


def cycling(fn_of_k):
    state = {"k": 0}

    def call():
        state["k"] += 1
        return fn_of_k(state["k"])
    return call


def env_step_row(n_symbols, calls):
    env = m.TradingEnv(n_symbols=n_symbols, n_days=days_for(calls))
    first = json.loads(env.reset())["symbols"][0]["symbol"]
    decisions = one_order_decisions(first)
    ours = best_time(cycling(lambda k: env.step(decisions[k & 1])), calls)

    import orjson  # benchmark-only dependency (the `bench` extra)
    obs_text, _, _, info_text = env.step(decisions[0])
    obs, info = json.loads(obs_text), json.loads(info_text)

    def floor():
        orjson.dumps(obs)
        orjson.dumps(info)
        orjson.loads(decisions[0])
    reference = best_time(floor, calls)
    row(f"TradingEnv.step, {n_symbols} symbols, one order", us(ours),
        f"orjson floor {us(reference)}", f"{ours / reference:.2f}x", "target <= 2x")


# ---- step_batch ---------------------------------------------------------------------------------


def batch_texts(n_lanes):
    singles = one_order_decisions("SYM00")
    return singles, ["[" + ",".join([d] * n_lanes) + "]" for d in singles]


def vec_lane_step(n_lanes, calls):
    """Seconds per lane-step of step_batch."""
    vec = m.VecTradingEnv(list(range(n_lanes)), n_symbols=4, n_days=days_for(calls))
    _, batches = batch_texts(n_lanes)
    return best_time(cycling(lambda k: vec.step_batch(batches[k & 1])), calls) / n_lanes


def loop_lane_step(n_lanes, calls):
    envs = [m.TradingEnv(n_symbols=4, n_days=days_for(calls), seed=s) for s in range(n_lanes)]
    singles, _ = batch_texts(n_lanes)

    def loop(k):
        d = singles[k & 1]
        for env in envs:
            env.step(d)
    return best_time(cycling(loop), calls) / n_lanes


def batch_row(n_lanes, calls):
    ours = vec_lane_step(n_lanes, calls)
    loop = loop_lane_step(n_lanes, calls)
    target = "target >= 3x faster" if n_lanes >= 64 else "target not slower"
    row(f"step_batch B={n_lanes}, per lane-step", us(ours), f"Python loop {us(loop)}",
        f"{loop / ours:.2f}x", target)


def pinned(cpus, code):
    """Runs `code` (which prints one float) in a child pinned to `cpus`."""
    here = os.path.dirname(os.path.abspath(__file__))
    script = (f"import os, sys; os.sched_setaffinity(0, {set(cpus)!r}); "
              f"sys.path.insert(0, {here!r}); import compare as c; print({code})")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True)
    return float(out.stdout)


def scaling_row(calls):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        row("step_batch B=64, 2 CPUs vs 1", "n/a", "(needs 2 CPUs)", "", "target >= 1.7x")
        return
    code = f"c.vec_lane_step(64, {calls})"
    one = pinned(cpus[:1], code)
    two = pinned(cpus[:2], code)
    row("step_batch B=64, 2 CPUs vs 1 (per lane-step)", us(two), f"1 CPU {us(one)}",
        f"{one / two:.2f}x", "target >= 1.7x")


# ---- step_book ----------------------------------------------------------------------------------


def mixed_orders(rng, n, ids_given):
    """n mixed orders (60% limit, 10% market, 15% cancel, 15% modify) around
    price 1000; returns the JSON text and the new count of ids given."""
    parts = []
    for _ in range(n):
        agent = rng.randrange(16)
        side = "buy" if rng.random() < 0.5 else "sell"
        qty = 1 + rng.randrange(20)
        roll = rng.randrange(20)
        target = rng.randrange(ids_given + 1)
        if roll < 12:
            parts.append(f'{{"agent":{agent},"kind":"limit","side":"{side}",'
                         f'"price_tick":{980 + rng.randrange(41)},"qty":{qty}}}')
            ids_given += 1
        elif roll < 14:
            parts.append(f'{{"agent":{agent},"kind":"market","side":"{side}","qty":{qty}}}')
        elif roll < 17:
            parts.append(f'{{"agent":{agent},"kind":"cancel","id":{target}}}')
        else:
            parts.append(f'{{"agent":{agent},"kind":"modify","id":{target},"new_qty":{qty}}}')
    return "[" + ",".join(parts) + "]", ids_given


def seeded_book(n_resting):
    """A book with n_resting orders on both sides of 1000, never crossing."""
    book = m.PyOrderBook()
    parts = []
    for i in range(n_resting):
        side, price = ("buy", 999 - i % 500) if i & 1 else ("sell", 1001 + i % 500)
        parts.append(f'{{"agent":{i % 64},"kind":"limit","side":"{side}",'
                     f'"price_tick":{price},"qty":{1 + i % 7}}}')
    book.step_book("[" + ",".join(parts) + "]")
    return book


def book_row(size, total_orders):
    rng = random.Random(size)
    n_batches = max(1, total_orders // size)
    batches = []
    ids_given = 10_000
    for _ in range(n_batches):
        text, ids_given = mixed_orders(rng, size, ids_given)
        batches.append(text)
    best = float("inf")
    for _ in range(REPEATS):
        book = seeded_book(10_000)
        start = time.perf_counter()
        for text in batches:
            book.step_book(text)
        best = min(best, (time.perf_counter() - start) / (n_batches * size))
    row(f"step_book, batches of {size:,}, per order", us(best), "", "",
        "target <= 0.5 us")


def resident_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def book_peak_mib(n_orders):
    """Peak resident memory one step_book call adds, in MiB (run in a child)."""
    text, _ = mixed_orders(random.Random(7), n_orders, 0)
    book = m.PyOrderBook()
    before = resident_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    out = book.step_book(text)
    peak = resident_kib("VmHWM")
    del out
    return (peak - before) / 1024


def peak_row(n_orders):
    here = os.path.dirname(os.path.abspath(__file__))
    script = (f"import sys; sys.path.insert(0, {here!r}); import compare as c; "
              f"print(c.book_peak_mib({n_orders}))")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True)
    row(f"step_book, one batch of {n_orders:,} orders", f"{float(out.stdout):,.0f} MiB peak",
        "", "", "target <= 200 MB (added to the process)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer calls, for a smoke run")
    parser.add_argument("only", nargs="*", help="run only rows whose group holds a word "
                        "(step, batch, scaling, book, peak)")
    args = parser.parse_args()
    q = args.quick
    groups = [
        ("step", lambda: (env_step_row(4, 2_000 if q else 20_000),
                          env_step_row(100, 200 if q else 2_000))),
        ("batch", lambda: (batch_row(64, 20 if q else 1_500), batch_row(8, 100 if q else 5_000))),
        ("scaling", lambda: scaling_row(20 if q else 1_500)),
        ("book", lambda: (book_row(100, 10_000 if q else 100_000),
                          book_row(10_000, 20_000 if q else 200_000))),
        ("peak", lambda: peak_row(100_000 if q else 1_000_000)),
    ]
    print(f"{'work':<44} {'ours':>14} {'reference (same run)':>26} {'ratio':>9}  target")
    for name, run in groups:
        if not args.only or any(word in name for word in args.only):
            run()


if __name__ == "__main__":
    main()
