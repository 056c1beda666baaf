"""Peak memory of reading users' CSV files, and the refusal of a gzip bomb.

    PYTHONPATH=<build>/pkg python3 bench/files.py [--mb 50] [--bomb-mb 950]

Generates, in a temporary folder, a long-format CSV of about --mb megabytes
(and its gzip) and a gzip bomb (a few MB that unpack to --bomb-mb megabytes),
then runs each command in a fresh process and prints its peak resident memory
(the process's maximum RSS), as MB and as a multiple of the file's size, with
its wall time and exit code:

- `corvane data inspect FILE` on the CSV, its gzip and the bomb;
- `corvane evaluate --csv FILE` (one baseline, two seeds) on the CSV.

The interpreter with corvane imported and nothing read is the baseline line.
"""

import argparse
import gzip
import os
import subprocess
import sys
import tempfile
import time


def write_csv(path: str, megabytes: float) -> None:
    symbols = [f"S{k:03d}" for k in range(50)]
    line_bytes = 31  # "2001-01-01,S000,123.4567\n" and the like
    days = max(30, int(megabytes * 1e6 / line_bytes / len(symbols)))
    with open(path, "w") as f:
        f.write("date,symbol,close\n")
        for day in range(days):
            date = f"{2000 + day // 360:04d}-{day // 30 % 12 + 1:02d}-{day % 30 + 1:02d}"
            f.writelines(f"{date},{s},{100 + (day * (k + 7)) % 97 * 0.25:.4f}\n"
                         for k, s in enumerate(symbols))


def write_bomb(path: str, megabytes: int) -> None:
    block = ("2001-01-01,AAA," + "9" * 49 + "\n").encode() * (1 << 14)
    with gzip.open(path, "wb", compresslevel=9) as f:
        f.write(b"date,symbol,close\n")
        for _ in range(megabytes * (1 << 20) // len(block)):
            f.write(block)


def peak(args) -> tuple:
    """(peak RSS in MB, seconds, exit code) of `python -m corvane ARGS` in a fresh process."""
    started = time.perf_counter()
    child = subprocess.Popen([sys.executable, *args], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss / 1024, time.perf_counter() - started, child.returncode


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mb", type=float, default=50.0, help="size of the CSV in MB")
    parser.add_argument("--bomb-mb", type=int, default=950, help="unpacked size of the bomb")
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="corvane-bench-files-")
    csv_path = os.path.join(folder, "prices.csv")
    write_csv(csv_path, options.mb)
    with open(csv_path, "rb") as src, gzip.open(csv_path + ".gz", "wb", compresslevel=1) as dst:
        dst.write(src.read())
    bomb = os.path.join(folder, "bomb.csv.gz")
    write_bomb(bomb, options.bomb_mb)
    cases = [
        ("baseline (import corvane)", None, ["-c", "import corvane.cli, corvane.data"]),
        ("data inspect CSV", csv_path, ["-m", "corvane", "data", "inspect", csv_path]),
        ("data inspect CSV.gz", csv_path + ".gz",
         ["-m", "corvane", "data", "inspect", csv_path + ".gz"]),
        ("data inspect bomb.csv.gz", bomb, ["-m", "corvane", "data", "inspect", bomb]),
        ("evaluate --csv CSV", csv_path,
         ["-m", "corvane", "evaluate", "--csv", csv_path, "--agent", "EqualWeight",
          "--seeds", "2", "--n-days", "20", "--n-boot", "20", "--no-store", "--no-progress"]),
    ]
    print(f"{'case':28} {'file MB':>8} {'peak MB':>8} {'x file':>7} {'seconds':>8} {'exit':>5}")
    for label, path, args in cases:
        size = os.path.getsize(path) / 1e6 if path else 0.0
        rss, seconds, code = peak(args)
        ratio = f"{rss / size:7.1f}" if size else "      -"
        print(f"{label:28} {size:8.1f} {rss:8.0f} {ratio} {seconds:8.1f} {code:5d}")


if __name__ == "__main__":
    main()
