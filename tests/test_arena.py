"""The arena: agents trading one market per seed, scored by the kernel, with the arena's figures."""

import asyncio
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import corvane
from corvane import corvane_py as cv
from corvane.agents import AgentSpec, EqualWeight, HoldCash, MeanReversion, Momentum
from corvane.arena import ArenaSettings, CrowdTrader, arena, exogenous_mids
from corvane.config import RunConfig
from corvane.runner import RunError
from corvane.store import MemoryStore

sys.path.insert(0, os.path.dirname(__file__))
from llm_server import Reply, llm_server  # noqa: E402,F401  (the fixture)

SMALL = dict(n_seeds=3, n_days=40, n_boot=50)


def run_arena(agents, settings=None, store=None, **overrides):
    config = RunConfig(agents=tuple(name for name, _ in agents), **{**SMALL, **overrides})
    specs = [AgentSpec.of(name, factory) for name, factory in agents]
    return arena(config, specs=specs, store=store, settings=settings or ArenaSettings())


class Rotator:
    """Names one symbol a step, sometimes to close it: the rest must keep their last weights."""

    def __init__(self):
        self.step = 0

    def decide(self, observation):
        symbols = [s["symbol"] for s in observation["symbols"]]
        symbol = symbols[self.step % len(symbols)]
        self.step += 1
        if self.step % 3 == 0:
            return {"orders": [{"symbol": symbol, "action": "close", "target_weight": 0.7}]}
        weight = 0.1 * (self.step % 4) - 0.1
        return {"orders": [{"symbol": symbol, "action": "buy", "target_weight": weight},
                           {"symbol": "NOPE", "action": "buy", "target_weight": 0.5}]}


def hand_vector(last, symbols, decision):
    weights = list(last)
    for order in decision["orders"]:
        if order["symbol"] in symbols:
            k = symbols.index(order["symbol"])
            weights[k] = 0.0 if order["action"] == "close" else order["target_weight"]
    return weights


@pytest.mark.parametrize("crowd", [0, 3])
def test_cleared_bars_are_the_markets_own_driven_by_hand(crowd):
    settings = ArenaSettings(crowd=crowd, kyle_lambda=0.5, impact_exponent=0.7)
    store = MemoryStore()
    run_arena([("rot", Rotator), ("mom", Momentum)], settings, store)
    run_id = store.resolve("last")
    config = RunConfig(**SMALL)
    for seed_index, seed in enumerate(store.run(run_id).seeds):
        market = cv.PyMarketClearing(n_symbols=4, n_days=SMALL["n_days"], seed=seed,
                                     n_agents=2 + crowd, kyle_lambda=0.5, impact_exponent=0.7)
        start = json.loads(market.reset_market())
        symbols = start["symbols"]
        steps = [store.steps(run_id, agent_index=a, seed_index=seed_index) for a in (0, 1)]
        traders = [CrowdTrader(seed, j) for j in range(crowd)]
        last = [[0.0] * 4, [0.0] * 4]
        view = start["observations"][-1]
        for step in range(len(steps[0])):
            last = [hand_vector(last[a], symbols, json.loads(steps[a][step].decision))
                    for a in (0, 1)]
            vectors = last + [t.weights_for(view["symbols"]) for t in traders]
            result = json.loads(market.step_market(json.dumps(vectors)))
            view = result["observations"][-1]
            assert [steps[a][step].reward for a in (0, 1)] == result["rewards"][:2]
            assert [steps[a][step].nav for a in (0, 1)] == result["navs"][:2]
        assert market.done
        # The exogenous prices are the market's own without any flow.
        assert len(exogenous_mids(config, settings, seed)) == len(steps[0])


class SleepyMomentum(Momentum):
    async def decide(self, observation):
        await asyncio.sleep(random.random() * 0.002)
        return super().decide(observation)


class SleepyMeanReversion(MeanReversion):
    async def decide(self, observation):
        await asyncio.sleep(random.random() * 0.002)
        return super().decide(observation)


def test_the_document_does_not_depend_on_which_answer_came_first():
    settings = ArenaSettings(crowd=4)
    plain = run_arena([("a", Momentum), ("b", MeanReversion), ("c", EqualWeight)], settings)
    sleepy = [("a", SleepyMomentum), ("b", SleepyMeanReversion), ("c", EqualWeight)]
    for concurrency in (1, 16):
        assert json.dumps(run_arena(sleepy, settings, max_concurrency=concurrency)) \
            == json.dumps(plain)
    # The kernel scores the arena's rewards as evaluate scores any rewards.
    record = plain["agents"][0]
    assert [s["steps"] for s in record["per_seed"]] == [SMALL["n_days"] - 20] * SMALL["n_seeds"]
    assert plain["arena"]["crowd"] == 4 and set(record["arena"]) == {
        "impact_paid", "crowding", "flow_share", "adverse_rate", "trades", "solo_median_return"}


def test_a_crowded_strategy_is_crowded_out_and_a_lone_one_is_not():
    settings = ArenaSettings(kyle_lambda=2.0)
    crowded = run_arena([("m1", Momentum), ("m2", Momentum), ("m3", Momentum)], settings,
                        n_seeds=4, n_days=80)
    lone = run_arena([("m1", Momentum), ("cash", HoldCash)], settings, n_seeds=4, n_days=80)
    for record in crowded["agents"]:
        assert record["arena"]["crowding"] < 0.0
        assert record["arena"]["adverse_rate"] == 1.0      # the others always trade alongside
        assert record["arena"]["flow_share"] == pytest.approx(1 / 3)
    momentum, cash = lone["agents"]
    assert momentum["arena"]["crowding"] == 0.0
    assert momentum["arena"]["adverse_rate"] == 0.0 and momentum["arena"]["flow_share"] == 1.0
    assert cash["arena"]["trades"] == 0 and cash["arena"]["impact_paid"] == 0.0
    # What Momentum pays for its own flow alone is less than among its copies.
    assert momentum["arena"]["impact_paid"] < crowded["agents"][0]["arena"]["impact_paid"]


def test_a_market_whose_prices_overflow_leaves_a_valid_document():
    settings = ArenaSettings(volume_scale=1e-320, kyle_lambda=1e300)
    document = run_arena([("m", Momentum), ("e", EqualWeight)], settings)
    json.dumps(document, allow_nan=False)
    assert document["agents"][0]["arena"]["impact_paid"] is None


def test_replicates_trade_their_own_markets_and_pool_per_seed():
    agents = [("m", Momentum), ("r", MeanReversion)]
    once = run_arena(agents, ArenaSettings(crowd=2))
    store = MemoryStore()
    twice = run_arena(agents, ArenaSettings(crowd=2), store, replicates=2)
    # Deterministic agents in a market without random costs trade each replicate alike.
    for one, two in zip(once["agents"], twice["agents"]):
        assert two["replicates"] == 2
        for a, b in [(one["arena"], two["arena"])] + list(zip(
                [e["arena"] for e in one["per_seed"]], [e["arena"] for e in two["per_seed"]])):
            assert b == {**a, "trades": 2 * a["trades"]}
    steps = SMALL["n_days"] - 20
    assert len(store.steps(store.resolve("last"))) == 4 * SMALL["n_seeds"] * 2 * steps
    assert twice["rules"]["kyle_lambda"] == 0.1


class Watcher:
    """Holds cash and keeps what it was shown, by instance (the arena's are built first)."""

    seen = []

    def __init__(self):
        self.index = len(Watcher.seen)
        Watcher.seen.append([])

    def decide(self, observation):
        Watcher.seen[self.index].append(observation)
        return {"orders": []}


def test_each_agent_sees_its_own_book_the_shared_prices_and_the_markets_rules():
    Watcher.seen = []
    settings = ArenaSettings(kyle_lambda=0.3, crowd=1)
    run_arena([("watch", Watcher), ("eq", EqualWeight)], settings, n_seeds=2, mandates=True)
    views = [o for lane in Watcher.seen for o in lane]
    assert all(o["cash"] == 1.0 and all(p["shares"] == 0.0 for p in o["portfolio"])
               for o in views)
    assert all(o["rules"] == settings.rules() and "mandate" in o for o in views)
    # EqualWeight's and the crowd's buying lifts the prices the watcher sees in the
    # arena above those it sees alone.
    arena_seed, alone_seed = Watcher.seen[0], Watcher.seen[2]
    assert len(arena_seed) == len(alone_seed) == SMALL["n_days"] - 20
    assert arena_seed[0]["symbols"] == alone_seed[0]["symbols"]
    assert arena_seed[-1]["symbols"] != alone_seed[-1]["symbols"]


class Paying:
    """Buys one symbol and reports a cost with every decision."""

    def decide(self, observation):
        symbol = observation["symbols"][0]["symbol"]
        return {"orders": [{"symbol": symbol, "action": "buy", "target_weight": 0.3}],
                "cost": {"cost_usd": 0.01, "tokens_in": 10}}


class SleepyPaying(Paying):
    async def decide(self, observation):
        await asyncio.sleep(random.random() * 0.002)
        return super().decide(observation)


def test_a_budget_holds_the_agent_whatever_the_order_of_the_answers():
    docs = [json.dumps(run_arena([("pay", agent), ("mom", Momentum)], max_cost_usd=0.05))
            for agent in (Paying, SleepyPaying)]
    assert docs[0] == docs[1]
    # One ceiling over the arena and the solo market: 0.06 is spent by step 0 over
    # three seeds in both, so each asks once.
    record = json.loads(docs[0])["agents"][0]
    assert record["budget_exhausted"] and record["cost_usd"] == pytest.approx(0.03)


class FailsFromTheThirdStep:
    def __init__(self):
        self.calls = 0

    def decide(self, observation):
        self.calls += 1
        if self.calls >= 3:
            raise ValueError("boom")
        return {"orders": []}


def test_a_failing_agent_holds_or_stops_the_arena():
    steps = SMALL["n_days"] - 20
    record = run_arena([("bad", FailsFromTheThirdStep), ("mom", Momentum)])["agents"][0]
    assert record["errors"] == SMALL["n_seeds"] * (steps - 2)
    with pytest.raises(RunError, match=r"^agent 'bad' at seed \d+, step 2 failed: "
                                       r"ValueError: boom \(test_arena.py:\d+ in decide\)$"):
        run_arena([("bad", FailsFromTheThirdStep), ("mom", Momentum)], on_error="stop")


def test_a_model_agent_trades_in_the_arena(llm_server, monkeypatch):
    pytest.importorskip("openai")
    monkeypatch.setenv("OPENAI_API_KEY", "test")
    decision = {"orders": [{"symbol": "SYM01", "action": "buy", "target_weight": 0.4,
                            "confidence": 0.8}]}
    llm_server.responder = lambda body: Reply(json.dumps(decision), prompt_tokens=100,
                                              completion_tokens=10)
    config = RunConfig(agents=("llm:m", "Momentum"), n_seeds=2, n_days=24, n_boot=20,
                       llm_base_url=llm_server.base_url, llm_price_in=1.0)
    store = MemoryStore()
    model = arena(config, store=store)["agents"][0]
    assert model["errors"] == 0 and model["invalid_decisions"] == 0
    assert model["tokens_in"] == 100 * 2 * 4
    assert model["arena"]["trades"] == 2          # one buy per seed, then the weight holds
    # The model is asked in the arena and alone, and both are stored.
    assert len(llm_server.requests) <= 2 * 2 * 4
    assert len(store.steps(store.resolve("last"), agent_index=2)) == 2 * 4


def cli(*args, cwd):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    return subprocess.Popen([sys.executable, "-m", "corvane", "arena", *args], cwd=cwd,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


AGENT_FILE = """
import time
from corvane.agents import Momentum

class Slow(Momentum):
    def decide(self, observation):
        time.sleep(0.05)
        return super().decide(observation)
"""


def stored_steps(path) -> int:
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
        try:
            return db.execute("SELECT count(*) FROM steps").fetchone()[0]
        finally:
            db.close()
    except sqlite3.OperationalError:
        return 0


def test_an_arena_killed_midway_resumes_to_the_same_json(tmp_path):
    (tmp_path / "slow.py").write_text(AGENT_FILE)
    args = ["--json", "--no-progress", "--agent", "slow.py:Slow", "--agent", "MeanReversion",
            "--seeds", "3", "--n-days", "30", "--n-boot", "50", "--crowd", "2"]
    whole = cli(*args, "--no-store", cwd=tmp_path).communicate(timeout=300)[0]
    store = tmp_path / "corvane-runs.db"
    child = cli(*args, cwd=tmp_path)
    deadline = time.monotonic() + 120
    while stored_steps(store) < 20 and time.monotonic() < deadline:
        time.sleep(0.005)
    child.send_signal(signal.SIGKILL)
    child.communicate(timeout=60)
    assert 0 < stored_steps(store) < 4 * 3 * 10
    resumed = cli("--json", "--no-progress", "--resume", "last", cwd=tmp_path)
    out, err = resumed.communicate(timeout=300)
    assert resumed.returncode == 0, err
    assert out == whole


@pytest.mark.parametrize("args, message", [
    (["--agent", "Momentum"], "argument --agent: an arena needs at least two agents (got 1); "
                              "--crowd adds background traders"),
    (["--data", "us_stocks"], "argument --data: does not apply to the arena (its markets are "
                              "synthetic scenarios)"),
    (["--n-days", "21"], "argument --n-days: must be at least 22 in the arena (got 21): its "
                         "market clears from bar 20 on, and every seed needs two returns"),
    (["--crowd", "-1"], "argument --crowd: must be an integer between 0 and 1000 (got -1)"),
    (["--impact-exponent", "0"], "argument --impact-exponent: must be finite and positive "
                                 "(got 0.0)"),
    (["--uncertainty-correlation", "2"], "argument --uncertainty-correlation: must be between "
                                         "-1 and 1 (got 2.0)"),
    (["--richness", "rich"], "argument --richness: unknown richness 'rich' (choose from "
                             "data_poor, standard, data_rich)"),
    (["--resume", "last", "--eta", "0.1"], "argument --eta: cannot be changed on --resume (the "
                                           "run keeps its stored configuration)"),
])
def test_user_errors_are_one_line(tmp_path, capsys, args, message):
    from corvane.cli import main

    assert main(["arena", "--store", str(tmp_path / "s.db"), *args]) == 2
    assert capsys.readouterr().err == f"corvane arena: error: {message}\n"
    assert not (tmp_path / "s.db").exists()


def test_stored_arena_shows_exports_and_is_resumed_by_its_own_command(tmp_path, capsys):
    from corvane.cli import main

    store = str(tmp_path / "runs.db")
    args = ["arena", "--store", store, "--seeds", "2", "--n-days", "25", "--n-boot", "20",
            "--no-progress", "--agent", "Momentum", "--agent", "EqualWeight", "--crowd", "2",
            "--lambda-radius", "0.05", "--eta-radius", "0.02"]
    assert main(args) == 0
    table = capsys.readouterr().out
    assert main(["runs", "show", "last", "--store", store]) == 0
    assert table.startswith(capsys.readouterr().out)
    assert "impact" in table and "crowding" in table and "corvane arena --explain" in table
    assert main(["runs", "list", "--store", store]) == 0
    assert "Momentum, EqualWeight, Momentum (alone), EqualWeight (alone)" \
        in capsys.readouterr().out
    assert main(["runs", "export", "last", "--store", store]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert len(rows) == 4 * 2 * 5
    assert main(["evaluate", "--resume", "last", "--store", store]) == 2
    assert "is an arena run: corvane arena --resume" in capsys.readouterr().err
    page = tmp_path / "report.html"
    assert main(["report", "last", "--store", store, "-o", str(page)]) == 0
    html = page.read_text()
    assert "<h2>Arena</h2>" in html and "<dt>crowding</dt>" in html
    if "<svg" in html:  # with matplotlib: one chart of prices and equities per seed
        assert html.count('<figure class="chart" data-seed=') == 2


def test_an_arena_resumes_from_python_with_its_market_settings(tmp_path):
    from corvane.config import ConfigError
    from corvane.session import evaluate
    from corvane.store import SqliteStore

    config = RunConfig(agents=("Momentum", "EqualWeight"), n_seeds=2, n_days=25, n_boot=20)
    with SqliteStore(tmp_path / "runs.db") as store:
        whole = arena(config, store=store, settings=ArenaSettings(crowd=2, eta=0.1))
        run_id = store.run_ids()[0]
        store._write(lambda db: (
            db.execute("DELETE FROM steps WHERE step >= 2 + seed_index"),
            db.execute("DELETE FROM results"),
            db.execute("UPDATE runs SET status = 'interrupted'")))
        with pytest.raises(ConfigError, match=f"run {run_id} is an arena run: corvane arena "
                                              f"--resume {run_id}"):
            evaluate(None, store=store, resume=run_id)
        assert json.dumps(arena(None, store=store, resume=run_id)) == json.dumps(whole)
        assert store.run(run_id).status == "finished"
