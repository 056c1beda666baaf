"""The HTML report: complete, self-contained, escaped, the same bytes for the same run, and
readable by a real browser."""

import html
import json
import os
import random
import re
import shutil
import subprocess
import sys
from html.parser import HTMLParser

import pytest

pytest.importorskip("matplotlib")

from corvane.report import charts, render_html  # noqa: E402
from corvane.store import MemoryStore, SqliteStore, StepRecord  # noqa: E402

HOSTILE = '<script>alert("x")</script> & </td>'
AGENTS = ["HoldCash", "Momentum <b>&"]
SEEDS = [13764359707108320157, 42, 7]
N_STEPS = 30
LEGEND = [("composite", "the headline <score>"), ("DSR", "deflated Sharpe ratio")]


def stored_run(store, finished=True):
    """Two agents over three seeds, with a hostile rationale, error and agent name."""
    run_id = store.create_run({"n_days": N_STEPS}, SEEDS, AGENTS, {"spec_hash": "460811a8d810c454"})
    draw = random.Random(7)
    for agent_index, agent in enumerate(AGENTS):
        for seed_index, seed in enumerate(SEEDS):
            nav, records = 1.0, []
            for n in range(N_STEPS):
                reward = 0.0 if agent_index == 0 else draw.gauss(0.001, 0.01)
                nav *= 1.0 + reward
                decision = {"orders": [{"symbol": "SYM00", "action": "buy", "target_weight": 0.5,
                                        "rationale": HOSTILE}], "reasoning": "trend"}
                observation = {"date": f"2025-{n:03d}", "cash": 0.5,
                               "closes": {"SYM00": 100.0 + n}, "shares": {"SYM00": 3}}
                records.append(StepRecord(
                    agent_index, agent, seed_index, seed, n, json.dumps(observation),
                    json.dumps(decision), reward, nav, '[{"event":"turnover_spike"}]',
                    cost_usd=0.001, tokens_in=10, tokens_out=5,
                    error=HOSTILE if n == 5 else None))
            store.add_steps(run_id, records)
    if finished:
        store.save_result(run_id, {
            "corvane_version": "0.1.0", "spec_hash": "460811a8d810c454", "config": {},
            "seeds": SEEDS, "salt_is_demo": True,
            "agents": [
                {"agent": AGENTS[0], "score": {"composite": 0.0, "deflated_sharpe": 0.0132,
                                               "psr": 0.5, "bootstrap_p": 1.0,
                                               "worst_run_drawdown": 0.0},
                 "dsr_ci": {"lo": 0.0132, "hi": 0.0132}, "vs_first": None,
                 "per_seed": [{"seed": s, "score": {"composite": 0.0}, "total_return": 0.0}
                              for s in SEEDS],
                 "seeds_passed": 0, "median_return": 0.0, "process": {"warn": 0, "block": 0},
                 "cost_usd": 0.09, "errors": 3, "invalid_decisions": 0,
                 "budget_exhausted": False, "gate": "pass^k: 0/3 seeds passed"},
                # A record with only the required fields: the rest shows as "-".
                {"agent": AGENTS[1], "score": {"composite": 0.9917},
                 "dsr_ci": {"error": "no interval"},
                 "vs_first": {"verdict": "a_better", "p_value": 0.006}},
            ]})
    return run_id


class Dom(HTMLParser):
    """What the tests look for in a page: leaderboard rows, charts, transcripts, text."""

    def __init__(self, text):
        super().__init__()
        self.open = []
        self.leaderboard_rows = []
        self.charts = []
        self.details = []
        self.tags = set()
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        if tag == "tr" and any(t == "tbody" for t, _ in self.open) and self._in_leaderboard():
            self.leaderboard_rows.append([])
        if tag == "td" and self.leaderboard_rows and self._in_leaderboard():
            self.leaderboard_rows[-1].append("")
        if tag == "svg" and self.open and "chart" in (self.open[-1][1].get("class") or ""):
            self.charts.append(self.open[-1][1].get("data-agent"))
        if tag == "details":
            self.details.append("open" in attrs)
        if tag not in ("meta", "path", "use", "rect", "stop", "br"):
            self.open.append((tag, attrs))

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()[0] == tag:
                break

    def _in_leaderboard(self):
        return any(a.get("id") == "leaderboard" for t, a in self.open if t == "table")

    def handle_data(self, data):
        if self.open and self.open[-1][0] == "td" and self._in_leaderboard():
            self.leaderboard_rows[-1][-1] += data


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    made = MemoryStore() if request.param == "memory" else SqliteStore(tmp_path / "runs.db")
    yield made
    made.close()


def test_the_page_holds_leaderboard_legend_charts_and_closed_transcripts(store):
    run_id = stored_run(store)
    page = render_html(store, run_id, LEGEND)
    dom = Dom(page)
    assert dom.leaderboard_rows == [
        ["HoldCash", "0.0000", "0.0132", "[0.0132, 0.0132]", "0.5000", "1.0000", "-", "0/3",
         "0.0000", "0.0000", "ok", "0.0900", "-", "(reference)",
         "pass^k: 0/3 seeds passed; 3 errors"],
        ["Momentum <b>&", "0.9917", "-", "n/a", "-", "-", "-", "-", "-", "-", "-", "-", "-",
         "better (p=0.006)", ""]]
    assert dom.charts == AGENTS
    # The legend is open; every transcript (one per agent and seed) starts closed.
    assert dom.details == [True] + [False] * (len(AGENTS) * len(SEEDS)) + [False]
    assert "<dt>composite</dt><dd>the headline &lt;score&gt;</dd>" in page
    assert page.count("<tr") == (1 + len(AGENTS)           # leaderboard
                                 + len(AGENTS) * (1 + len(SEEDS))  # per-seed tables
                                 + len(AGENTS) * len(SEEDS) * (1 + N_STEPS))  # transcripts
    assert page.count('<tr class="failed">') == len(AGENTS) * len(SEEDS)


def test_stored_text_never_becomes_markup(store):
    run_id = stored_run(store)
    page = render_html(store, run_id, LEGEND)
    assert "<script" not in page and "<b>" not in page
    assert html.escape(HOSTILE) in page
    # each step's rationale, plus one failed step's error per agent and seed
    assert page.count(html.escape(HOSTILE)) == len(AGENTS) * len(SEEDS) * (N_STEPS + 1)


def test_the_page_needs_no_network(store):
    page = render_html(store, stored_run(store), LEGEND)
    assert not re.search(r"<(link|script|img|iframe)\b|@import|url\((?!#)", page)
    for address in re.findall(r"https?://[^\s\"')]+", page):
        assert re.search(r'xmlns(:\w+)?="' + re.escape(address), page), address


def test_the_same_run_gives_the_same_bytes(tmp_path):
    path = tmp_path / "runs.db"
    with SqliteStore(path) as first:
        run_id = stored_run(first)
        page = render_html(first, run_id, LEGEND)
    script = ("import sys; from corvane.store import SqliteStore; from corvane.report import "
              "render_html; s = SqliteStore(sys.argv[1]); "
              "sys.stdout.write(render_html(s, sys.argv[2], [('composite', 'the headline "
              "<score>'), ('DSR', 'deflated Sharpe ratio')]))")
    again = subprocess.run([sys.executable, "-c", script, str(path), run_id], check=True,
                           capture_output=True, text=True, env=_env()).stdout
    assert again == page


def _env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def test_a_run_without_results_still_shows_its_steps(store):
    run_id = stored_run(store, finished=False)
    store.set_status(run_id, "interrupted")
    dom = Dom(page := render_html(store, run_id, []))
    assert dom.leaderboard_rows == []
    assert "This run has no results yet (status: interrupted)" in page
    assert dom.charts == AGENTS
    assert "What the columns mean" not in page


def test_without_matplotlib_the_page_says_how_to_get_charts(store, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    page = render_html(store, stored_run(store), LEGEND)
    assert "<svg" not in page
    assert page.count("Charts need matplotlib: pip install 'corvane[report]'") == 2
    assert len(Dom(page).leaderboard_rows) == 2


@pytest.mark.parametrize("rewards, equity, drawdown", [
    ([[0.1, -0.5, 1.0]], [[1.0, 1.1, 0.55, 1.1]], [[0.0, 0.0, 0.5, 0.0]]),
    # an unknown reward leaves the seed's wealth unknown from there on
    ([[0.1, None, 0.1]], [[1.0, 1.1, None, None]], [[0.0, 0.0, None, None]]),
    # a shorter seed is padded with unknowns
    ([[0.0, 0.0], [-0.5]], [[1.0, 1.0, 1.0], [1.0, 0.5, None]],
     [[0.0, 0.0, 0.0], [0.0, 0.5, None]]),
])
def test_seed_curves(rewards, equity, drawdown):
    got_equity, got_drawdown = charts.seed_curves(rewards)

    def plain(array):
        return [[None if v != v else pytest.approx(v) for v in row] for row in array.tolist()]

    assert plain(got_equity) == equity
    assert plain(got_drawdown) == drawdown


def test_quartiles_leave_out_unknown_seeds():
    import numpy as np
    curves = np.array([[1.0, np.nan], [2.0, np.nan], [3.0, 5.0], [4.0, np.nan], [5.0, np.nan]])
    low, mid, high = charts.quartiles(curves)
    assert (low.tolist(), mid.tolist(), high.tolist()) == ([2.0, 5.0], [3.0, 5.0], [4.0, 5.0])


def _chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(_chromium() is None, reason="needs the chromium browser (apt-get install chromium)")
def test_a_real_browser_renders_the_report(tmp_path):
    from matplotlib.image import imread

    store = MemoryStore()
    report = tmp_path / "report.html"
    report.write_text(render_html(store, stored_run(store), LEGEND), encoding="utf-8")
    shot = tmp_path / "report.png"
    # The sanitizer step preloads its runtime into the interpreter; the browser must not get it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    base = [_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--hide-scrollbars", f"--user-data-dir={tmp_path / 'profile'}",
            "--window-size=1280,1600"]
    dom = subprocess.run(base + ["--dump-dom", report.as_uri()], capture_output=True, text=True,
                         timeout=180, check=True, env=env).stdout
    rendered = Dom(dom)
    assert [row[0] for row in rendered.leaderboard_rows] == AGENTS
    assert rendered.charts == AGENTS

    subprocess.run(base + [f"--screenshot={shot}", report.as_uri()], capture_output=True,
                   timeout=180, check=True, env=env)
    pixels = imread(shot)[..., :3]
    assert pixels.shape[:2] == (1600, 1280)
    background = (pixels > 0.95).all(axis=-1).mean()
    assert 0.3 < background < 0.99, background  # a page, neither blank nor one solid colour
    assert len({tuple(p) for p in pixels[::8, ::8].reshape(-1, 3).round(2).tolist()}) > 20


def test_the_overview_chart_draws_every_agent_and_events_read_as_words(store):
    pytest.importorskip("matplotlib")
    page = render_html(store, stored_run(store), legend=[])
    overview = page[page.index('<figure class="overview"'):]
    overview = overview[:overview.index("</figure>")]
    assert all(html.escape(name, quote=False) in overview for name in AGENTS)
    assert "<td class=\"text\">turnover spike</td>" in page and '"event"' not in page
