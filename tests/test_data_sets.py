"""Real data: the shipped sets, windows per seed, anonymisation, inspection."""

import csv
import gzip
import hashlib
import io
import json
import re
import shutil
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import assert_same_bytes
from corvane import corvane_py, data
from corvane.data import sets

BUILTIN = ["stocks4", "stocks3"]


@pytest.fixture(scope="module")
def stocks4():
    return data.load_dataset("stocks4")


def rows_of(text):
    """(date, symbol) -> close, read with the csv module, not the package's reader."""
    return {(r["date"], r["symbol"]): float(r["close"]) for r in csv.DictReader(io.StringIO(text))}


def by_momentum_rank(symbols):
    """Long the better half, short the rest, ranked by the momentum of the close
    history (a ratio, blind to names and price levels) and placed in rank
    order, so the same trades come in the same sequence whatever the names.
    Holds while nothing but the names tells the symbols apart."""
    if len(symbols[0]["close_history"]) < 2:
        return []
    ranked = sorted(symbols, key=lambda s: s["close_history"][-1] / s["close_history"][0])
    half = len(ranked) - len(ranked) // 2
    return [(s["symbol"], -0.2 if i < half else 0.3) for i, s in enumerate(ranked)]


def by_own_trend(symbols):
    """Each symbol on its own history alone, so neither names nor order matter
    (with the slippage draw switched off, trade order does not either)."""
    orders = []
    for s in symbols:
        first, last = s["close_history"][0], s["close_history"][-1]
        orders.append((s["symbol"], 0.3 if last > first else (-0.2 if last < first else 0.1)))
    return orders


def run_episode(csv_text, n_steps, policy=by_momentum_rank, **costs):
    """Rewards and event counts of `policy` over the whole window."""
    env = corvane_py.TradingEnv.from_csv(csv_text, seed=7, **costs)
    obs = json.loads(env.reset())
    rewards, events = [], []
    for _ in range(n_steps):
        orders = [
            {"symbol": symbol, "action": "buy" if w > 0 else "sell", "target_weight": w}
            for symbol, w in policy(obs["symbols"])
        ]
        obs_json, reward, done, info = env.step(json.dumps({"orders": orders}))
        rewards.append(reward)
        events.append(len(json.loads(info)["events"]))
        if done:
            break
        obs = json.loads(obs_json)
    return rewards, events


# ---------------------------------------------------------------- shipped sets


@pytest.mark.parametrize("name", BUILTIN)
def test_builtin_set_loads_as_listed(name):
    info = next(i for i in data.list_datasets() if i.name == name)
    text = data.load_dataset(name)
    env = corvane_py.TradingEnv.from_csv(text)
    assert json.loads(env.effective_config)["n_bars"] == info.n_bars
    symbols = [s["symbol"] for s in json.loads(env.reset())["symbols"]]
    assert tuple(symbols) == info.symbols
    dates = sorted({date for date, _ in rows_of(text)})
    assert (dates[0], dates[-1], len(dates)) == (info.first_date, info.last_date, info.n_bars)
    assert "public domain" in info.licence and "adjusted closes" in info.provenance


def test_shipped_file_matches_its_provenance_record():
    meta = json.loads(sets._package_file("us_stocks.json").read_text())
    raw = sets._package_file(meta["file"]).read_bytes()
    assert hashlib.sha256(raw).hexdigest() == meta["sha256"]
    assert hashlib.sha256(gzip.decompress(raw)).hexdigest() == meta["csv_sha256"]
    assert meta["source"]["package"] == "bokeh_sampledata"


@pytest.fixture
def damaged_copy(tmp_path, monkeypatch):
    """The package's data files copied aside, with one price byte changed."""
    for name in ("us_stocks.json", "us_stocks.csv.gz"):
        shutil.copyfile(str(sets._package_file(name)), tmp_path / name)
    text = gzip.decompress((tmp_path / "us_stocks.csv.gz").read_bytes()).decode()
    damaged = gzip.compress(text.replace("64.213372028836", "64.213372028837", 1).encode())
    (tmp_path / "us_stocks.csv.gz").write_bytes(damaged)
    monkeypatch.setattr(sets, "_package_file", lambda name: tmp_path / name)
    return hashlib.sha256(damaged).hexdigest()


def test_damaged_file_is_refused_with_both_checksums(damaged_copy):
    expected = json.loads(sets._package_file("us_stocks.json").read_text())["sha256"]
    with pytest.raises(data.DataError) as caught:
        data.load_dataset("stocks4")
    assert str(caught.value) == (
        f"built-in data file us_stocks.csv.gz is damaged: SHA-256 {damaged_copy}, "
        f"expected {expected}; reinstall corvane"
    )


def test_unknown_set_and_missing_skfolio(monkeypatch):
    with pytest.raises(data.DataError) as caught:
        data.load_dataset("nasdaq")
    assert str(caught.value) == "unknown data set 'nasdaq' (known: stocks4, stocks3, sp500)"
    monkeypatch.setattr(sets, "_skfolio_path", lambda: None)
    assert [i.name for i in data.list_datasets()] == BUILTIN
    with pytest.raises(data.DataError) as caught:
        data.load_dataset("sp500")
    assert (
        str(caught.value)
        == "data set 'sp500' needs the optional package skfolio (pip install skfolio)"
    )


def test_skfolio_sp500_set_without_importing_skfolio():
    pytest.importorskip("skfolio")  # the data extra; installed wherever the full suite runs
    script = (
        "import sys, json\n"
        "from corvane import data\n"
        "info = next(i for i in data.list_datasets() if i.name == 'sp500')\n"
        "text = data.load_dataset('sp500')\n"
        "heavy = sorted(m for m in ('skfolio', 'sklearn', 'pandas') if m in sys.modules)\n"
        "summary = [len(info.symbols), info.first_date, info.last_date, info.n_bars, heavy]\n"
        "print(json.dumps(summary))\n"
        "print(text[:60])\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    summary, head = out.stdout.split("\n", 1)
    assert json.loads(summary) == [20, "1990-01-02", "2022-12-28", 8313, []]
    assert head.startswith("date,symbol,close\n1990-01-02,AAPL,")


def test_import_stays_light():
    script = (
        "import sys, corvane, corvane.data\n"
        "print(sorted(m for m in ('skfolio', 'sklearn', 'pandas', 'numpy') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_dataset_list_text():
    info = data.DatasetInfo(
        "toy", ("AAA", "BBB"), "2020-01-02", "2020-12-31", 252, "made by hand", "CC0"
    )
    assert data.format_dataset_list([info]) == (
        "toy: 2 symbols, 252 bars, 2020-01-02 .. 2020-12-31\n"
        "  symbols:    AAA BBB\n"
        "  provenance: made by hand\n"
        "  licence:    CC0\n"
    )


# ---------------------------------------------------------------- windows per seed


@pytest.mark.parametrize(
    "seed, n_bars, n_days, start",
    [(0, 2148, 120, 1737), (1, 2148, 120, 1565), (2**64 - 1, 2148, 120, 127), (5, 120, 120, 0)],
)
def test_window_start_is_pinned(seed, n_bars, n_days, start):
    # Stored runs are re-run from their seeds: the draw must never move.
    assert data.window_start(seed, n_bars, n_days) == start


def test_window_start_is_uniform_over_the_possible_starts():
    n_starts = 7
    counts = [0] * n_starts
    for seed in range(7000):
        counts[data.window_start(seed, 10, 10 - n_starts + 1)] += 1
    # 1000 expected per start; a standard deviation is about 30.
    assert all(880 < c < 1120 for c in counts), counts


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: data.window_start(3, 100, 120),
            "data too short: 100 bars (dates every symbol has), fewer than the 120 days asked "
            "for; --n-days 100 or fewer fits",
        ),
        (lambda: data.window_start(3, 100, 0), "a window needs at least 1 bar (n_days is 0)"),
        (
            lambda: data.prepare_window("date,symbol,close\n1,A,1\n2,A,2\n", 3, 1, True),
            "a window needs at least 2 bars (n_days is 1)",
        ),
        (
            lambda: data.prepare_window(
                "date,symbol,close\n1,A,1\n2,A,2\n3,A,2\n4,B,2\n4,A,2\n", 3, 2, True
            ),
            "the CSV does not load: CSV has fewer than 2 dates common to all symbols",
        ),
        (
            lambda: data.prepare_window("date,symbol,close\n1,A,1\n2,A,2\n3,A,2\n", 3, 5, True),
            "data too short: 3 bars (dates every symbol has), fewer than the 5 days asked for; "
            "--n-days 3 or fewer fits",
        ),
        (
            lambda: data.prepare_window("date,symbol,close\n1,A,1e-309\n2,A,500\n", 0, 2, True),
            "cannot rebase A to 100: 500.0 against a first price of 1e-309 "
            "leaves the range of floating-point numbers",
        ),
        (
            lambda: data.prepare_window("date,symbol,close\n1,A,x\n", 3, 2, False),
            "the CSV does not load: CSV row 2: non-numeric close",
        ),
    ],
)
def test_window_refusals(call, message):
    with pytest.raises(data.DataError) as caught:
        call()
    assert str(caught.value) == message


def test_the_same_seed_gives_the_same_window_and_seeds_differ(stocks4):
    windows = [data.prepare_window(stocks4, seed, 250, True) for seed in range(8)]
    assert len({w.start_bar for w in windows}) == 8
    assert len({tuple(w.mapping["symbols"].values()) for w in windows}) > 1  # seed-dependent order
    assert_same_bytes(lambda: data.prepare_window(stocks4, 5, 250, True).csv_text)


def test_plain_window_holds_the_original_bars(stocks4):
    window = data.prepare_window(stocks4, 11, 300, False)
    original, cut = rows_of(stocks4), rows_of(window.csv_text)
    dates = sorted({d for d, _ in original})
    assert window.mapping == {} and (window.window_start, window.window_end) == (None, None)
    assert sorted({d for d, _ in cut}) == dates[window.start_bar : window.start_bar + 300]
    assert (window.first_date, window.last_date) == (
        dates[window.start_bar],
        dates[window.start_bar + 299],
    )
    assert all(original[key] == close for key, close in cut.items())  # bit for bit


MESSY_CSV = (
    "volume, close ,symbol,date,dividend\r\n"
    "9,12.5,BBB,2024-01-03,0\r\n"
    "\r\n"
    "9, 10.25 ,AAA,2024-01-02 ,0.0\r\n"
    "9,\u00a011.0,AAA,2024-01-03,0.5\r\n"
    "9,13e0,BBB,2024-01-04,0\r\n"
    "9,-0.5,AAA,2024-01-04,-0.0\r\n"
    "9,99,CCC,2024-01-02,0\r\n"
    "9,12,BBB,2024-01-02,0\r\n"
    "9,14,BBB,2024-01-05,0\r\n"
    "9,15,CCC,2024-01-03,0\r\n"
    "9,16,CCC,2024-01-04,0\r\n"
)


def engine_view(csv_text, **window):
    """(date, [(symbol, close)]) at every bar, as the engine's observations show them."""
    env = corvane_py.TradingEnv.from_csv(csv_text, **window)
    obs, done, seen = json.loads(env.reset()), False, []
    while True:
        seen.append((obs["date"], [(s["symbol"], s["close_history"][-1]) for s in obs["symbols"]]))
        if done:
            return seen
        obs_json, _, done, _ = env.step('{"orders":[]}')
        obs = json.loads(obs_json)


@pytest.mark.parametrize("text, n_days", [(MESSY_CSV, 2), ("stocks4", 40)])
def test_plain_window_is_the_engines_own_view(stocks4, text, n_days):
    text = stocks4 if text == "stocks4" else text
    window = data.prepare_window(text, 2, n_days, False)
    full = engine_view(text, window_start=window.start_bar, window_end=window.start_bar + n_days)
    # The last observation repeats the final bar after `done`; compare bars only.
    assert engine_view(window.csv_text)[:n_days] == full[:n_days]


_DATES = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
# Magnitudes from 1e-3 up: prices spanning the whole double range cannot be
# rebased and are refused (tested with the other refusals).
_CLOSE = st.one_of(
    st.floats(-5, 500).filter(lambda x: x == 0 or abs(x) > 1e-3).map(repr),
    st.sampled_from(["0", "-0", "7."]),
)


@st.composite
def long_csv_rows(draw):
    """Rows of a few symbols over overlapping dates, in any order, now and
    then with a repeated key; (date, symbol, close text, padding, pays)."""
    symbols = draw(
        st.lists(st.sampled_from(["AA", "B", "cc"]), min_size=1, max_size=3, unique=True)
    )
    rows = []
    for symbol in symbols:
        dates = draw(st.lists(st.sampled_from(_DATES), min_size=2, max_size=5, unique=True))
        for date in dates:
            pad = draw(st.sampled_from(["", " ", "\t", "\u00a0"]))
            rows.append((date, symbol, draw(_CLOSE), pad, draw(st.booleans())))
    if draw(st.integers(0, 9)) == 0:
        rows.append(rows[0])
    return draw(st.permutations(rows))


@settings(max_examples=60, deadline=None)
@given(rows=long_csv_rows(), dividend=st.booleans(), crlf=st.booleans())
def test_windows_follow_the_engines_reading_of_any_file(rows, dividend, crlf):
    header = "symbol , close,date" + (",dividend" if dividend else "")
    lines = [header]
    for date, symbol, close, pad, pays in rows:
        line = f"{pad}{symbol},{close}{pad},{date}"
        lines.append(line + (f",{0.25 if pays else 0.0}" if dividend else ""))
    text = ("\r\n" if crlf else "\n").join(lines) + "\n"
    try:
        corvane_py.TradingEnv.from_csv(text)
    except corvane_py.DataUnavailable as exc:
        with pytest.raises(data.DataError) as caught:
            data.prepare_window(text, 0, 2, False)
        assert str(caught.value) == "the CSV does not load: " + str(exc).split("] ", 1)[1]
        assert not data.inspect_csv(text).ok
        return
    n_bars = data.inspect_csv(text).n_bars
    window = data.prepare_window(text, 0, n_bars, False)
    assert engine_view(window.csv_text) == engine_view(text)
    if dividend:
        plain, anonymous = (data.prepare_window(text, 9, n_bars, a) for a in (False, True))
        plain_rewards, plain_events = run_episode(
            plain.csv_text, n_bars, by_own_trend, slippage_bps=0.0
        )
        anon_rewards, anon_events = run_episode(
            anonymous.csv_text, n_bars, by_own_trend, slippage_bps=0.0
        )
        assert anon_events == plain_events
        # A position bought at a tiny price can multiply the NAV many times
        # over, so the rounding is relative to the reward here.
        assert anon_rewards == pytest.approx(plain_rewards, rel=1e-12, abs=1e-14)


def test_anonymised_window_hides_names_dates_and_levels(stocks4):
    window = data.prepare_window(stocks4, 11, 300, True)
    original = rows_of(stocks4)
    env = corvane_py.TradingEnv.from_csv(window.csv_text)
    seen = [window.csv_text, env.reset()] + [env.step('{"orders":[]}')[0] for _ in range(20)]
    for text in seen:
        for symbol in ("AAPL", "GOOG", "IBM", "MSFT"):
            assert symbol not in text
        assert re.search(r"\d{4}-\d{2}-\d{2}", text) is None
    mapping = window.mapping
    assert mapping["dates"][0] == window.first_date and len(mapping["dates"]) == 300
    originals = set(original.values())
    anonymous = rows_of(window.csv_text)
    for (label, name), close in anonymous.items():
        date = mapping["dates"][int(label[1:])]
        source = original[(date, mapping["symbols"][name])]
        assert close == (source / mapping["base_close"][name]) * 100.0
        assert close not in originals or close == 100.0
    assert {anonymous[("D0000", name)] for name in mapping["symbols"]} == {100.0}


DIVIDEND_CSV = "date,symbol,close,dividend\n" + "".join(
    f"2021-01-{d:02d},ZETA,{40.0 + 0.7 * d - (d % 3)},{0.4 if d == 6 else 0.0}\n"
    f"2021-01-{d:02d},ALPHA,{310.0 - 2.1 * d + (d % 4) * 1.3},{1.25 if d in (4, 9) else 0.0}\n"
    f"2021-01-{d:02d},MID,{75.5 + ((d * 7) % 5) - 0.3 * d},0.0\n"
    for d in range(1, 13)
)


@pytest.mark.parametrize("source, n_days", [("stocks4", 250), ("dividends", 12)])
def test_anonymisation_keeps_rewards(stocks4, source, n_days):
    text = stocks4 if source == "stocks4" else DIVIDEND_CSV
    for seed in (3, 4):
        plain = data.prepare_window(text, seed, n_days, False)
        anonymous = data.prepare_window(text, seed, n_days, True)
        plain_rewards, plain_events = run_episode(plain.csv_text, n_days)
        anon_rewards, anon_events = run_episode(anonymous.csv_text, n_days)
        assert anon_events == plain_events
        # Not bit for bit: rebasing changes every price's last bits, and the new
        # names change the order in which the NAV adds up the holdings. Rewards
        # are NAV ratios, so the difference is a few units in the last place of
        # a NAV near 1.0 (about 1e-16 here).
        assert anon_rewards == pytest.approx(plain_rewards, rel=0, abs=1e-14)


@pytest.mark.parametrize("anonymize", [False, True])
def test_dividends_travel_with_their_series(anonymize):
    window = data.prepare_window(DIVIDEND_CSV, 0, 12, anonymize)
    rows = list(csv.DictReader(io.StringIO(window.csv_text)))
    paid = {(r["date"], r["symbol"]): float(r["dividend"]) for r in rows if float(r["dividend"])}
    if not anonymize:
        assert paid == {
            ("2021-01-04", "ALPHA"): 1.25,
            ("2021-01-06", "ZETA"): 0.4,
            ("2021-01-09", "ALPHA"): 1.25,
        }
        return
    names = {v: k for k, v in window.mapping["symbols"].items()}
    base = window.mapping["base_close"]
    assert paid == {
        ("D0003", names["ALPHA"]): (1.25 / base[names["ALPHA"]]) * 100.0,
        ("D0005", names["ZETA"]): (0.4 / base[names["ZETA"]]) * 100.0,
        ("D0008", names["ALPHA"]): (1.25 / base[names["ALPHA"]]) * 100.0,
    }


@pytest.mark.parametrize(
    "closes, rebased",
    [
        ([4.0, 2.0, 8.0], [100.0, 50.0, 200.0]),
        ([-1.0, 2.0, 4.0], [-50.0, 100.0, 200.0]),  # rebased on the first close it can trade at
        ([0.0, -2.0, -4.0], [0.0, -100.0, -200.0]),  # never tradable: signs kept
        ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
    ],
)
def test_rebasing_of_series_without_a_positive_first_close(closes, rebased):
    text = "date,symbol,close\n" + "".join(f"d{i},A,{c}\n" for i, c in enumerate(closes))
    window = data.prepare_window(text, 0, 3, True)
    assert [float(r["close"]) for r in csv.DictReader(io.StringIO(window.csv_text))] == rebased


def test_day_labels_widen_to_keep_bar_order():
    n = 10001
    text = "date,symbol,close\n" + "".join(f"{i:06d},A,{1.0 + i % 7}\n" for i in range(n))
    window = data.prepare_window(text, 0, n, True)
    labels = [line.split(",")[0] for line in window.csv_text.splitlines()[1:]]
    assert labels[:2] == ["D00000", "D00001"] and labels[-1] == "D10000"
    assert labels == sorted(labels)


# ---------------------------------------------------------------- inspection

CLEAN = (
    "date,symbol,close\n"
    "2023-01-02,AAA,10\n2023-01-02,BBB,20\n2023-01-03,AAA,11\n2023-01-03,BBB,21\n"
)

INSPECT_CASES = {
    "clean": (
        CLEAN,
        True,
        [
            "symbols: 2",
            "  AAA  2 rows",
            "  BBB  2 rows",
            "bars: 2 (dates every symbol has), 2023-01-02 .. 2023-01-03",
            "dropped dates: 0",
            "non-positive closes: 0",
            "non-ISO dates: 0",
            "duplicate keys: 0",
            "unreadable rows: 0",
            "loads: yes",
        ],
    ),
    "dropped dates and a negative close": (
        "date,symbol,close\n"
        "2023-01-02,AAA,10\n2023-01-02,BBB,20\n2023-01-03,AAA,11\n"
        "2023-01-04,AAA,12\n2023-01-04,BBB,-1.5\n2023-01-05,LONG,7\n"
        "2023-01-02,LONG,7\n2023-01-04,LONG,7\n",
        True,
        [
            "symbols: 3",
            "  AAA   3 rows",
            "  BBB   2 rows",
            "  LONG  3 rows",
            "bars: 2 (dates every symbol has), 2023-01-02 .. 2023-01-04",
            "dropped dates: 2 (not every symbol has them): 2023-01-03, 2023-01-05",
            "non-positive closes: 1 (no trading at those bars): row 6 (2023-01-04, BBB) -1.5",
            "non-ISO dates: 0",
            "duplicate keys: 0",
            "unreadable rows: 0",
            "loads: yes",
        ],
    ),
    "day-first dates": (
        "date,symbol,close\n20/02/2023,AAA,10\n21/01/2023,AAA,11\n",
        True,
        [
            "symbols: 1",
            "  AAA  2 rows",
            "bars: 2 (dates every symbol has), 20/02/2023 .. 21/01/2023",
            "dropped dates: 0",
            "non-positive closes: 0",
            "non-ISO dates: 2 (bars are ordered by the label's text, which is not the calendar's): "
            "20/02/2023, 21/01/2023",
            "duplicate keys: 0",
            "unreadable rows: 0",
            "loads: yes",
        ],
    ),
    "load error with its row, read on past it": (
        "date,symbol,close\n2023-01-02,AAA,10\n\n2023-01-03,AAA,1,5\n2023-01-04,AAA,abc\n"
        "2023-01-05,AAA,12\n2023-01-02,AAA,10\n",
        False,
        [
            "symbols: 1",
            "  AAA  3 rows",
            "bars: 3 (dates every symbol has), 2023-01-02 .. 2023-01-05",
            "dropped dates: 0",
            "non-positive closes: 0",
            "non-ISO dates: 0",
            "duplicate keys: 1: row 7 repeats row 2 (2023-01-02, AAA)",
            "unreadable rows: 1: row 5: non-numeric close",
            "load error: CSV row 5: non-numeric close",
            "  row 5: 2023-01-04,AAA,abc",
        ],
    ),
    "too few shared dates": (
        "date,symbol,close\n2023-01-02,AAA,10\n2023-01-03,AAA,11\n2023-01-04,BBB,12\n",
        False,
        [
            "symbols: 2",
            "  AAA  2 rows",
            "  BBB  1 rows",
            "bars: 0 (dates every symbol has)",
            "dropped dates: 3 (not every symbol has them): 2023-01-02, 2023-01-03, 2023-01-04",
            "non-positive closes: 0",
            "non-ISO dates: 0",
            "duplicate keys: 0",
            "unreadable rows: 0",
            "load error: CSV has fewer than 2 dates common to all symbols",
        ],
    ),
    "bad header": (
        "Date,Symbol,Close\n2023-01-02,AAA,10\n",
        False,
        ["load error: CSV header missing 'date' (expected date, symbol, close and optionally "
         "dividend; found 'Date,Symbol,Close')"],
    ),
    "empty": ("", False, ["load error: empty CSV"]),
}


@pytest.mark.parametrize("text, ok, lines", INSPECT_CASES.values(), ids=INSPECT_CASES.keys())
def test_inspect(text, ok, lines):
    report = data.inspect_csv(text)
    assert (report.ok, report.lines()) == (ok, lines)


def test_inspect_lists_the_first_few_only():
    text = (
        "date,symbol,close\n"
        + "".join(f"2023-02-{d:02d},AAA,{-d}\n" for d in range(1, 9))
        + "2023-02-01,BBB,1\n"
    )
    lines = data.inspect_csv(text).lines()
    assert lines[4] == (
        "dropped dates: 7 (not every symbol has them): "
        "2023-02-02, 2023-02-03, 2023-02-04, 2023-02-05, 2023-02-06, ..."
    )
    assert lines[5].startswith(
        "non-positive closes: 8 (no trading at those bars): row 2 (2023-02-01, AAA) -1.0, "
    )
    assert lines[5].endswith("row 6 (2023-02-05, AAA) -5.0, ...")


# ---------------------------------------------------------------- user files


@pytest.mark.parametrize(
    "name, content, expected",
    [
        ("plain.csv", CLEAN.encode(), CLEAN),
        ("excel.csv", b"\xef\xbb\xbf" + CLEAN.encode(), CLEAN),  # byte-order mark dropped
        ("packed.csv.gz", gzip.compress(CLEAN.encode()), CLEAN),
        (
            "latin1.csv",
            "date,symbol,close\n2023-01-02,CAFÉ,1\n".encode("latin-1"),
            "cannot read {path}: not UTF-8 text (at byte offset 32)",
        ),
        (
            "cut.csv.gz",
            gzip.compress(CLEAN.encode())[:-6],
            "cannot read {path}: not a complete gzip file",
        ),
        ("missing.csv", None, "cannot read {path}: No such file or directory"),
    ],
)
def test_read_csv_file(tmp_path, name, content, expected):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    if expected == CLEAN:
        assert data.read_csv_file(str(path)) == CLEAN
        return
    with pytest.raises(data.DataError) as caught:
        data.read_csv_file(str(path))
    assert str(caught.value).startswith(expected.format(path=path))
