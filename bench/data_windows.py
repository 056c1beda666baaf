"""Cost of real data per evaluation: listing, loading, windows, inspection.

    PYTHONPATH=<build>/pkg python3 bench/data_windows.py [--seeds N]

Prints one line per case with its wall time. `prepare_window` reads and
checks the whole text once per text (the first seed pays it), then cuts each
seed's window; the lines show that first call and the median of the others.
With skfolio installed the 20-stock S&P 500 set (about 166,000 rows) is the
large case; without it, the built-in sets alone are measured.
"""

import argparse
import statistics
import time

from corvane import data


def wall(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=64)
    parser.add_argument("--n-days", type=int, default=1000)
    args = parser.parse_args()

    seconds, infos = wall(data.list_datasets)
    print(f"list_datasets: {seconds * 1000:.1f} ms ({len(infos)} sets)")
    for info in infos:
        seconds, text = wall(lambda: data.load_dataset(info.name))
        print(f"{info.name}: load {seconds * 1000:.1f} ms, {len(text) / 1e6:.2f} MB of CSV text")
        n_days = min(args.n_days, info.n_bars)
        times = []
        for seed in range(args.seeds):
            seconds, _ = wall(lambda: data.prepare_window(text, seed, n_days, True))
            times.append(seconds)
        print(
            f"{info.name}: prepare_window({n_days} days, anonymised) first {times[0] * 1000:.1f} ms,"
            f" then median {statistics.median(times[1:]) * 1000:.1f} ms per seed"
        )
        seconds, _ = wall(lambda: data.inspect_csv(text))
        print(f"{info.name}: inspect_csv {seconds * 1000:.1f} ms")


if __name__ == "__main__":
    main()
