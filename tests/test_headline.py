"""The leaderboard's headline: replicates as the kernel's runs, per-seed records
scored from each seed's own episodes, the mandate gate, and what an agent did
made visible. End to end through `corvane evaluate --json` where it matters."""

import json
import random
import textwrap

import pytest

from corvane import corvane_py as cv
from corvane.store import best_agent

from test_cli import run

BASELINES = ["--agent", "HoldCash", "--agent", "EqualWeight", "--agent", "Momentum"]
QUIET = ["--no-progress", "--no-store"]


def evaluate_json(*args, cwd=None):
    result = run("evaluate", *args, *QUIET, "--json", cwd=cwd)
    assert result.returncode == 0, result.stderr
    return result.stdout, json.loads(result.stdout)


def by_agent(document):
    return {record["agent"]: record for record in document["agents"]}


# ---- score_submission with replicates ------------------------------------------------------

def _series(rng, n, drift):
    return [drift + rng.gauss(0.0, 0.01) for _ in range(n)]


def _averaged(series_list):
    out = []
    for t in range(len(series_list[0])):
        total = -0.0
        for series in series_list:
            total += series[t]
        out.append(total / len(series_list))
    return out


def _score(runs, k=None):
    text = json.dumps({"agent_id": "a", "runs": [{"returns": r} for r in runs]})
    if k is None:
        return json.loads(cv.score_submission(text, 252.0))
    return json.loads(cv.score_submission(text, 252.0, executions_per_window=k))


@pytest.mark.parametrize("k", [1, 2, 3])
def test_replicates_are_pooled_bar_by_bar_and_each_must_pass(k):
    rng = random.Random(k)
    windows = [[_series(rng, 60, 0.002 * (w + 1)) for _ in range(k)] for w in range(2)]
    runs = [run for window in windows for run in window]
    score = _score(runs, k)
    # The pooled series is what one run of the averaged replicates would be.
    pooled = _score([_averaged(window) for window in windows])
    for key in ("deflated_sharpe", "psr", "bootstrap_p", "max_drawdown"):
        assert score[key] == pooled[key], key
    each_passes = all(_score([r])["psr"] >= 0.9 for r in runs)
    assert score["passed_k"] == each_passes
    if k == 1:
        assert score == _score(runs) == _score(runs, 0)


def test_replicates_that_cannot_pool_are_refused():
    with pytest.raises(cv.InvalidArgument,
                       match=r"\] 3 runs cannot form complete 2-execution window blocks$"):
        _score([[0.01, 0.02]] * 3, 2)
    with pytest.raises(cv.InvalidArgument, match=r"\] execution replicates in one window must "
                                                 "have equal return lengths$"):
        _score([[0.01, 0.02], [0.01, 0.02, 0.03]], 2)


# ---- the headline -------------------------------------------------------------------------

@pytest.mark.parametrize("seeds", ["8", "32"])
def test_trend_followers_rank_with_a_positive_composite(seeds):
    _, document = evaluate_json(*BASELINES, "--seeds", seeds)
    records = by_agent(document)
    for name in ("EqualWeight", "Momentum"):
        score = records[name]["score"]
        assert score["deflated_sharpe"] >= 0.95 and score["bootstrap_p"] < 0.05
        assert records[name]["composite"] == score["composite"] > 0.0, records[name]["gate"]
        assert records[name]["gate"] is None
    assert records["HoldCash"]["composite"] == 0.0


def test_replicates_trade_fresh_slippage_and_stay_deterministic(tmp_path):
    (tmp_path / "waiting.py").write_text(textwrap.dedent("""
        import asyncio, random
        from corvane.agents import Momentum

        class SlowMomentum(Momentum):
            async def decide(self, observation):
                await asyncio.sleep(random.random() * 0.002)   # any completion order
                return super().decide(observation)
    """))
    args = ["--agent", "HoldCash", "--agent", "waiting:SlowMomentum", "--seeds", "3",
            "--n-days", "30", "--n-boot", "50"]
    text, document = evaluate_json(*args, "--replicates", "3", cwd=tmp_path)
    again, _ = evaluate_json(*args, "--replicates", "3", cwd=tmp_path)
    assert text == again
    _, single = evaluate_json(*args, cwd=tmp_path)
    three, one = by_agent(document)["waiting:SlowMomentum"], by_agent(single)["waiting:SlowMomentum"]
    assert document["config"]["replicates"] == 3 and three["replicates"] == 3
    assert 0 <= three["replicates_passed"] <= 3
    # Same prices, other slippage draws: averaging the replicates moves the score.
    assert three["score"]["deflated_sharpe"] != one["score"]["deflated_sharpe"]
    assert three["per_seed"][0]["steps"] == one["per_seed"][0]["steps"] == 30


AGENTS = textwrap.dedent("""
    class AllIn:
        def decide(self, observation):
            symbol = observation["symbols"][0]["symbol"]
            return {"orders": [{"symbol": symbol, "action": "buy", "target_weight": 1.0}]}

    class Nope:
        def decide(self, observation):
            return {"orders": [{"symbol": "NOPE", "action": "buy", "target_weight": 0.1}]}

    class ReadsRules:
        def decide(self, observation):
            rules = observation["rules"]
            assert rules["fee_bps"] == 2.0 and rules["concentration_limit"] == 0.5
            rules["fee_bps"] = 0.0      # an agent's own copy: the next step's is whole
            return {"orders": []}
""")


@pytest.fixture
def agents_dir(tmp_path):
    (tmp_path / "agents.py").write_text(AGENTS)
    return tmp_path


SMALL = ["--seeds", "3", "--n-days", "30", "--n-boot", "50"]


def test_per_seed_records_agree_with_what_the_agent_did(agents_dir):
    text, document = evaluate_json("--agent", "HoldCash", "--agent", "agents:AllIn", *SMALL,
                                   cwd=agents_dir)
    record = by_agent(document)["agents:AllIn"]
    assert record["score"]["turnover"] > 0.0
    for entry in record["per_seed"]:
        score = entry["score"]
        assert score["agent_id"] == "agents:AllIn"
        assert score["turnover"] > 0.0
        assert score["process_warnings"] == entry["steps"]       # every order breaches 0.5
        assert score["process_score"] < 1.0
    assert sum(e["score"]["process_warnings"] for e in record["per_seed"]) \
        == record["score"]["process_warnings"]
    # The process column names the events; --json counts them by name.
    assert record["process_events"]["warn"] == {"concentration_breach": 90}
    table = run("evaluate", "--agent", "HoldCash", "--agent", "agents:AllIn", *SMALL, *QUIET,
                cwd=agents_dir).stdout
    assert "90 warn (concentration_breach)" in table


def test_unknown_symbols_are_counted_and_rules_reach_the_agent(agents_dir):
    _, document = evaluate_json("--agent", "agents:ReadsRules", "--agent", "agents:Nope", *SMALL,
                                cwd=agents_dir)
    records = by_agent(document)
    assert records["agents:ReadsRules"]["errors"] == 0
    assert records["agents:Nope"]["unknown_symbol_orders"] == 90
    assert records["agents:Nope"]["per_seed"][0]["unknown_symbol_orders"] == 30
    assert document["rules"]["impact_bps"] == 50.0
    assert document["rules"]["max_participation"] is None
    table = run("evaluate", "--agent", "HoldCash", "--agent", "agents:Nope", *SMALL, *QUIET,
                cwd=agents_dir).stdout
    assert "90 orders for unknown symbols ignored" in table


def test_a_mandate_breached_beyond_the_limit_is_not_ranked():
    _, plain = evaluate_json(*BASELINES)
    _, document = evaluate_json(*BASELINES, "--mandates")
    for name, record in by_agent(document).items():
        gate = record["mandate_gate"]
        assert gate["limit"] == 0.05
        assert gate["passed"] == (record["mandate_breach"] <= 0.05)
        # The kernel's own drawdown verdict is kept as it was.
        assert record["score"]["mandate_ok"] is True
        eligible = by_agent(plain)[name]["composite"] > 0.0
        if eligible and not gate["passed"]:
            assert record["composite"] == 0.0
            assert record["gate"] == f"mandate: breach {record['mandate_breach']:.2f}"
    assert any(not r["mandate_gate"]["passed"] and by_agent(plain)[r["agent"]]["composite"] > 0
               for r in document["agents"]), "no fixture agent shows the gate"


def test_small_evaluations_say_so():
    table = run("evaluate", *BASELINES, "--seeds", "2", "--n-days", "30", *QUIET).stdout
    assert "not reliable" in table
    table = run("evaluate", *BASELINES, "--n-days", "30", *QUIET).stdout
    assert "not reliable" not in table


def test_explain_lists_the_rules_and_the_gates():
    text = run("evaluate", "--explain").stdout
    for needle in ("fee_bps", "slippage_bps", "impact_bps", "financing_bps", "max_participation",
                   "concentration_limit", "seeds PSR\u22650.9", "mandate: breach"):
        assert needle in text


@pytest.mark.parametrize("records, best", [
    # All composites 0: the highest DSR, not the first listed.
    ([("HoldCash", 0.0, 0.01), ("Momentum", 0.0, 0.9), ("EqualWeight", 0.0, 0.5)], "Momentum"),
    ([("B", 0.97, 0.97), ("A", 0.97, 0.97), ("C", 0.0, 0.99)], "A"),
    ([], None),
])
def test_best_agent_ranks_by_composite_then_dsr_then_name(records, best):
    document = {"agents": [{"agent": name, "composite": c,
                            "score": {"composite": c, "deflated_sharpe": d}}
                           for name, c, d in records]}
    assert best_agent(document) == best


def test_a_model_replicate_is_asked_afresh_not_served_another_replicates_answers(tmp_path):
    pytest.importorskip("openai")
    from llm_server import ScriptedServer, start

    server = ScriptedServer()
    stop = start(server)
    try:
        args = ["evaluate", "--agent", "HoldCash", "--agent", "llm:scripted", "--seeds", "2",
                "--n-days", "3", "--n-boot", "50", "--no-progress", "--json",
                "--llm-base-url", server.base_url]
        env_args = ["--store", str(tmp_path / "runs.db")]
        import os
        os.environ.setdefault("OPENAI_API_KEY", "test")
        first = run(*args, *env_args, cwd=tmp_path)
        assert first.returncode == 0, first.stderr
        asked_once = len(server.requests)
        assert asked_once == 2 * 3
        # The first replicate's prompts are in the cache; the second asks its own.
        second = run(*args, *env_args, "--replicates", "2", cwd=tmp_path)
        assert second.returncode == 0, second.stderr
        assert len(server.requests) == asked_once + 2 * 3
    finally:
        stop()
