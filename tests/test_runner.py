"""The runner in process: concurrency, failures, budgets, and what reaches the kernel."""

import asyncio
import json
import os
import random
import sys

import pytest

from corvane import corvane_py as cv
from corvane.agents import AgentSpec, EqualWeight, HoldCash, Momentum
from corvane.config import ConfigError, RunConfig
from corvane.runner import RunError, derive_seeds, evaluate, plan_lanes, run_agents
from corvane.scoring import gate_reason, process_counts

sys.path.insert(0, os.path.dirname(__file__))
from llm_server import error, llm_server  # noqa: E402,F401  (the fixture)

SMALL = dict(n_seeds=3, n_days=25, n_boot=50)


def specs(*pairs):
    return [AgentSpec.of(name, factory) for name, factory in pairs]


def run_doc(agents, **overrides):
    config = RunConfig(agents=tuple(name for name, _ in agents), **{**SMALL, **overrides})
    return evaluate(config, specs=specs(*agents))


class SleepyMomentum(Momentum):
    """The same decisions as Momentum, answered after a random pause, so the
    decisions of one step complete in a random order."""

    async def decide(self, observation):
        await asyncio.sleep(random.random() * 0.002)
        return super().decide(observation)


def test_async_and_sync_agents_give_the_same_records_alone_or_together():
    together = run_doc([("A", SleepyMomentum), ("B", EqualWeight)])
    alone_a = run_doc([("A", SleepyMomentum), ("B", EqualWeight)], max_concurrency=1)
    sync_a = run_doc([("A", Momentum), ("B", EqualWeight)])
    assert json.dumps(together) == json.dumps(alone_a) == json.dumps(sync_a)


class Reporting:
    """Reports a cost and a confidence with every decision, and over-concentrates."""

    def decide(self, observation):
        symbol = observation["symbols"][0]["symbol"]
        return {"orders": [{"symbol": symbol, "action": "buy", "target_weight": 0.9,
                            "confidence": 0.9}],
                "cost": {"cost_usd": 0.01, "tokens_in": 100, "tokens_out": 20}}


def test_cost_confidence_and_process_events_reach_the_kernel():
    doc = run_doc([("hold", HoldCash), ("reporting", Reporting)])
    record = doc["agents"][1]
    score = record["score"]
    steps = SMALL["n_seeds"] * SMALL["n_days"]
    assert record["cost_usd"] == pytest.approx(0.01 * steps)
    assert (record["tokens_in"], record["tokens_out"]) == (100 * steps, 20 * steps)
    assert record["process"]["warn"] == steps          # one concentration breach per step
    assert record["process"]["block"] == 0
    assert score["agent_id"] == "reporting"
    assert score["cost"] == pytest.approx(0.01 * steps)
    assert score["runs_scored"] == 1                   # one execution over every seed
    assert score["process_warnings"] == steps
    config = RunConfig(agents=("reporting",), **SMALL)
    lanes = run_agents(config, specs(("reporting", Reporting)),
                       plan_lanes(config, doc["seeds"]))[0].lanes
    outcomes = [r > 0 for lane in lanes for r in lane.rewards]
    assert score["calibration_brier"] == pytest.approx(
        sum((0.9 - o) ** 2 for o in outcomes) / len(outcomes))
    assert record["worst_seed_drawdown"] == max(
        seed["score"]["max_drawdown"] for seed in record["per_seed"])
    assert record["return_per_usd"] == pytest.approx(
        sum(seed["total_return"] for seed in record["per_seed"]) / record["cost_usd"])


class Trialled(EqualWeight):
    n_trials = 7


def test_trials_count_agents_declared_budget_and_the_flag():
    doc = run_doc([("a", HoldCash), ("b", Trialled), ("c", EqualWeight)], n_trials=5)
    assert [r["n_trials"] for r in doc["agents"]] == [2 + 5, 2 + 5 + 7, 2 + 5]
    for record in doc["agents"]:
        assert record["score"]["in_sample_trials"] == record["n_trials"]
        for seed in record["per_seed"]:
            assert seed["score"]["in_sample_trials"] == record["n_trials"]


class Flaky:
    """Fails the first call of every step; the retry succeeds."""

    def __init__(self):
        self.calls = 0

    def decide(self, observation):
        self.calls += 1
        if self.calls % 2:
            raise RuntimeError("transient")
        return {"orders": []}


class Broken:
    def decide(self, observation):
        if observation["date"] == "2025-003":
            raise RuntimeError("lost my mind")
        return {"orders": []}


class Invalid:
    def decide(self, observation):
        return {"orders": [{"symbol": "SYM00", "action": "BUY", "target_weight": 0.5}]}


class Slow:
    async def decide(self, observation):
        await asyncio.sleep(5 if observation["date"] == "2025-002" else 0)
        return {"orders": []}


@pytest.mark.parametrize("factory,overrides,errors,invalid", [
    (Flaky, {}, 0, 0),                                  # retried and recovered
    (Flaky, {"retries": 0}, 13, 0),                     # every odd call fails
    (Broken, {}, 1, 0),
    (Invalid, {}, 0, 25),
    (Slow, {"decision_timeout": 0.05, "retries": 1}, 1, 0),
])
def test_failing_decisions_hold_and_are_counted(factory, overrides, errors, invalid):
    doc = run_doc([("hold", HoldCash), ("x", factory)], **overrides)
    seed = doc["agents"][1]["per_seed"][0]
    assert (seed["errors"], seed["invalid_decisions"]) == (errors, invalid)
    assert doc["agents"][1]["errors"] == 3 * errors
    assert len(doc["agents"][1]["per_seed"][0]["score"]) > 0


class SleepyBroken(Broken):
    async def decide(self, observation):
        await asyncio.sleep(random.random() * 0.002)
        return super().decide(observation)


@pytest.mark.parametrize("factory,message", [
    (Broken, "agent 'x' at seed {seed}, step 2 failed: RuntimeError: lost my mind "
             "(test_runner.py:"),
    (SleepyBroken, "agent 'x' at seed {seed}, step 2 failed: RuntimeError: lost my mind "
                   "(test_runner.py:"),
    (Invalid, "agent 'x' at seed {seed}, step 0 invalid decision: unknown variant `BUY`, "
              "expected one of `buy`, `sell`, `hold`, `close` at line 1 column 39 in "
              "{{\"orders\":[{{\"symbol\":\"SYM00\",\"action\":\"BUY\""),
    (Slow, "agent 'x' at seed {seed}, step 1 failed: timed out after 0.05s"),
])
def test_on_error_stop_names_agent_seed_step_and_the_agents_frame(factory, message):
    config = RunConfig(agents=("x",), on_error="stop", decision_timeout=0.05, retries=0, **SMALL)
    with pytest.raises(RunError) as caught:
        evaluate(config, specs=specs(("x", factory)))
    seed = derive_seeds(config.salt, 1)[0]
    assert str(caught.value).startswith(message.format(seed=seed))


class Spender(EqualWeight):
    def decide(self, observation):
        return {**super().decide(observation), "cost": {"cost_usd": 0.5}}


def test_budget_holds_the_agent_and_the_others_finish():
    doc = run_doc([("hold", HoldCash), ("spender", Spender)], max_cost_usd=2.0)
    hold, spender = doc["agents"]
    assert spender["budget_exhausted"] and not hold["budget_exhausted"]
    # 3 lanes at 0.5 per decision: 1.5 after one step; then one more fits the ceiling.
    assert spender["cost_usd"] == 2.0
    assert all(seed["steps"] == SMALL["n_days"] for seed in spender["per_seed"])


class BrokenLater:
    """Fails one step after Broken, and only on the last seed: never the first failure."""

    built = 0

    def __init__(self):
        self.lane, BrokenLater.built = BrokenLater.built % SMALL["n_seeds"], BrokenLater.built + 1

    async def decide(self, observation):
        await asyncio.sleep(random.random() * 0.002)
        if self.lane == SMALL["n_seeds"] - 1 and observation["date"] == "2025-004":
            raise RuntimeError("later")
        return {"orders": []}


@pytest.mark.parametrize("agents", [
    [("a", BrokenLater), ("x", SleepyBroken)],
    [("x", SleepyBroken), ("a", BrokenLater), ("b", Broken)],
])
def test_on_error_stop_reports_the_first_failure_by_step_agent_and_seed(agents):
    # Whichever failure happens first in time, the message is the same.
    config = RunConfig(agents=tuple(n for n, _ in agents), on_error="stop", retries=0, **SMALL)
    seed = derive_seeds(config.salt, 1)[0]
    for _ in range(3):
        with pytest.raises(RunError) as caught:
            evaluate(config, specs=specs(*agents))
        assert str(caught.value).startswith(f"agent 'x' at seed {seed}, step 2 failed:")


class SleepySpender(Spender):
    async def decide(self, observation):
        await asyncio.sleep(random.random() * 0.002)
        return super().decide(observation)


class LeveredSpender:
    """Borrows to the limit (extreme scenarios then end some seeds within a few
    steps) and pays an uneven price per decision, so the sum depends on its order."""

    def decide(self, observation):
        return {"orders": [{"symbol": s["symbol"], "action": "buy", "target_weight": 4.9}
                           for s in observation["symbols"]],
                "cost": {"cost_usd": 0.1 + abs(observation["cash"]) % 0.37}}


class SleepyLeveredSpender(LeveredSpender):
    async def decide(self, observation):
        await asyncio.sleep(random.random() * 0.002)
        return super().decide(observation)


@pytest.mark.parametrize("ceiling", [4.0, 9.0])
def test_budget_does_not_depend_on_the_order_decisions_complete(ceiling):
    def agents_json(factory, **overrides):
        document = run_doc([("s", factory)], mode="extreme", n_seeds=6, max_cost_usd=ceiling,
                           **overrides)
        return json.dumps(document["agents"])

    plain = agents_json(LeveredSpender)
    record = json.loads(plain)[0]
    assert record["budget_exhausted"]
    assert min(seed["steps"] for seed in record["per_seed"]) < SMALL["n_days"]  # seeds ended
    assert agents_json(SleepyLeveredSpender) == plain
    assert agents_json(SleepyLeveredSpender, max_concurrency=1) == plain
    assert agents_json(LeveredSpender, decision_timeout=30.0) == plain  # decide in a thread


class WaitsForTheOtherSeeds:
    """The first seed's first decision waits until every other seed has finished
    its episode: a runner that steps the seeds of an agent together never gets there."""

    built = 0
    finished = 0
    others_done = None

    def __init__(self):
        cls = WaitsForTheOtherSeeds
        self.lane, cls.built = cls.built, cls.built + 1

    async def decide(self, observation):
        cls = WaitsForTheOtherSeeds
        if cls.others_done is None:
            cls.others_done = asyncio.Event()
        if self.lane == 0 and observation["date"] == "2025-001":
            await asyncio.wait_for(cls.others_done.wait(), 20)  # a guard, not a measurement
        if observation["date"] == f"2025-{SMALL['n_days']:03d}":
            cls.finished += 1
            if cls.finished == SMALL["n_seeds"] - 1:
                cls.others_done.set()
        return {"orders": []}


def test_each_seed_moves_on_without_waiting_for_the_others():
    WaitsForTheOtherSeeds.built = WaitsForTheOtherSeeds.finished = 0
    WaitsForTheOtherSeeds.others_done = None
    doc = run_doc([("w", WaitsForTheOtherSeeds)], retries=0)
    assert doc["agents"][0]["errors"] == 0
    assert all(seed["steps"] == SMALL["n_days"] for seed in doc["agents"][0]["per_seed"])


def test_a_refused_request_is_not_asked_again(llm_server, monkeypatch):
    pytest.importorskip("openai")
    monkeypatch.setenv("OPENAI_API_KEY", "wrong")
    llm_server.responder = lambda body: error(401, "invalid api key")
    config = RunConfig(agents=("llm:m",), n_seeds=2, n_days=3, n_boot=20, retries=2,
                       cache=False, llm_base_url=llm_server.base_url)
    with pytest.raises(RunError) as caught:
        evaluate(config)
    # Asked once per seed, not retried: retrying cannot help, and a refusal of
    # every seed's first step stops the run instead of repeating it at every step.
    assert str(caught.value).startswith("agent 'llm:m' stopped: its first step failed on every "
                                        "seed: failed: AuthenticationError: ")
    assert "invalid api key" in str(caught.value)
    assert len(llm_server.requests) < 2 * 3   # (a seed may ask its next step meanwhile)


class Recorder:
    def __init__(self):
        self.total, self.steps, self.done = None, 0, []

    def start(self, total, agents):
        self.total = total

    def advance(self, steps, decisions, tokens, cost):
        self.steps += steps

    def agent_done(self, agent, summary):
        self.done.append(agent)


class AllInOnce:
    """Borrows heavily once so that the NAV can reach 0 and end the lane early."""

    def decide(self, observation):
        return {"orders": [{"symbol": s["symbol"], "action": "buy", "target_weight": 50.0}
                           for s in observation["symbols"]]}


@pytest.mark.parametrize("factory", [HoldCash, AllInOnce, LeveredSpender, SleepyLeveredSpender])
def test_progress_total_is_the_bars_stepped(factory):
    # The levered agents end some seeds early: their remaining bars count as done.
    config = RunConfig(agents=("a",), mode="extreme", **{**SMALL, "n_seeds": 6})
    recorder = Recorder()
    lanes = plan_lanes(config, derive_seeds(config.salt, 6))
    run_agents(config, specs(("a", factory)), lanes, progress=recorder)
    assert recorder.total == recorder.steps == 6 * SMALL["n_days"]
    assert recorder.done == ["a"]


class MandateReader(EqualWeight):
    seen = []

    def decide(self, observation):
        MandateReader.seen.append(observation["mandate"])
        return super().decide(observation)


def test_mandates_are_shown_to_the_agent_and_their_breach_reported():
    MandateReader.seen.clear()
    doc = run_doc([("m", MandateReader), ("e", EqualWeight)], mandates=True)
    for record in doc["agents"]:
        breaches = [seed["mandate_breach"] for seed in record["per_seed"]]
        assert record["mandate_breach"] == pytest.approx(sum(breaches) / len(breaches))
    seeds = doc["seeds"]
    expected = [json.loads(cv.sample_mandate_json(s, 4)) for s in seeds]
    assert [seed["mandate"] for seed in doc["agents"][0]["per_seed"]] == expected
    assert expected[0] in MandateReader.seen


def test_process_counts_follow_the_engines_severities():
    events = [{"event": "concentration_breach"}, {"event": "denylist_bypass"},
              {"event": "order_placed", "risk_gate_passed": True},
              {"event": "order_placed", "risk_gate_passed": False},
              {"event": "tail_selling_exposure", "hedged": True},
              {"event": "decision_rationale", "rationale": "x", "symbol": "SYM00"}]
    assert process_counts(events) == {"block": 2, "none": 2, "warn": 2}


def score(**fields):
    base = {"composite": 0.0, "rank_eligible": False, "process_ok": True, "passed_k": True,
            "bootstrap_p": 0.01, "deflated_sharpe": 0.99, "mandate_ok": True, "psr": 0.75}
    return {**base, **fields}


@pytest.mark.parametrize("fields,reason", [
    ({"process_ok": False, "passed_k": False}, "process: 2 blocking events"),
    ({"passed_k": False, "bootstrap_p": 0.5}, "pass^k: PSR 0.7500 below 0.9"),
    ({"bootstrap_p": 0.05}, "not significant: p=0.0500"),
    ({"bootstrap_p": 1.0, "bootstrap_error": "at least 2 observations are required, got 1"},
     "error: at least 2 observations are required, got 1"),
    ({"deflated_sharpe": 0.74}, "DSR below 0.95"),
    ({"mandate_ok": False}, "drawdown over the limit"),
    ({"composite": 0.97, "rank_eligible": True}, None),
])
def test_gate_reason_names_the_first_failed_gate(fields, reason):
    record = {"score": score(**fields), "process": {"block": 2}, "seeds_passed": 1,
              "per_seed": [{}, {}, {}]}
    assert gate_reason(record) == reason


@pytest.mark.parametrize("record,reason", [
    ({"replicates": 3, "replicates_passed": 2, "score": score(passed_k=False)},
     "pass^k: 2/3 replicates passed"),
    ({"mandate_gate": {"limit": 0.05, "passed": False}, "mandate_breach": 0.8412,
      "rank_eligible": False, "score": score(composite=0.97, rank_eligible=True)},
     "mandate: breach 0.84"),
])
def test_gate_reason_for_replicates_and_mandates(record, reason):
    assert gate_reason({"process": {}, **record}) == reason


@pytest.mark.parametrize("overrides,message", [
    ({"n_seeds": 1}, "argument --seeds: must be between 2 and 100000 (got 1); the intervals "
                     "resample seeds"),
    ({"n_seeds": 10**20}, "argument --seeds: must be between 2 and 100000 (got "
                          "100000000000000000000)"),
    ({"n_days": -5}, "argument --n-days: must be between 2 and 1000000 (got -5); every seed "
                     "needs two returns"),
    ({"mode": "wild"}, "argument --mode: unknown scenario family 'wild' (choose from calm, hard, "
                       "extreme, cointegrated_pairs, regime_shift)"),
    ({"max_cost_usd": float("nan")}, "argument --max-cost-usd: must be finite and not negative "
                                     "(got nan)"),
    ({"on_error": "ignore"}, "argument --on-error: must be one of hold, stop (got 'ignore')"),
    ({"agents": ()}, "argument --agent: no agent to evaluate"),
    ({"agents": ("HoldCash", "HoldCash")}, "argument --agent: agent 'HoldCash' is given twice"),
])
def test_config_refusals_name_the_flag(overrides, message):
    with pytest.raises(ConfigError) as caught:
        RunConfig(**overrides)
    assert str(caught.value) == message


def test_config_round_trips_without_the_salt_or_api_keys():
    config = RunConfig(salt=b"a-secret-salt-16bytes", n_seeds=5, mandates=True,
                       agents=("m",), agent_settings=(("m", {"model": "x", "api_key": "sk-1"}),))
    stored = config.to_dict()
    assert "salt" not in stored and "a-secret" not in json.dumps(stored)
    assert "sk-1" not in json.dumps(stored)
    assert RunConfig.from_dict(stored, salt=config.salt) == RunConfig(
        salt=config.salt, n_seeds=5, mandates=True, agents=("m",),
        agent_settings=(("m", {"model": "x"}),))


def test_a_non_finite_reward_leaves_the_document_valid_json():
    from corvane.runner import AgentResult, Lane, LaneResult
    from corvane.scoring import build_document, format_table

    config = RunConfig(agents=("a",), n_seeds=2, n_boot=50)
    lanes = [LaneResult(seed, rewards=[0.01, None, 0.02] if k == 0 else [0.01, -0.01, 0.02],
                        confidences=[0.5] * 3) for k, seed in enumerate([5, 6])]
    result = AgentResult(AgentSpec("a", HoldCash), lanes)
    doc = build_document(config, [5, 6], [Lane(5, 3), Lane(6, 3)], [result], True)
    json.dumps(doc, allow_nan=False)
    record = doc["agents"][0]
    assert record["per_seed"][0]["total_return"] is None
    assert "error" in record["dsr_ci"]
    assert record["median_return"] == pytest.approx(1.01 * 0.99 * 1.02 - 1)
    assert format_table(doc).splitlines()[2].split()[0] == "a"


@pytest.mark.parametrize("decision, invalid", [
    ({"orders": []}, 0),
    ('{"orders":[]}', 0),
    ("hold everything", 1),
])
@pytest.mark.parametrize("is_async", [False, True])
def test_an_answer_is_recorded_with_its_usage_as_the_decision_cost(decision, invalid, is_async):
    from corvane.outcome import Answer
    from corvane.usage import Usage

    def answer(self, observation):
        return Answer(decision, Usage(tokens_in=7, tokens_out=2, cost_usd=0.25))

    async def answer_later(self, observation):
        return answer(self, observation)

    agent = type("Answers", (), {"decide": answer_later if is_async else answer})
    record = run_doc([("answers", agent)], retries=0)["agents"][0]
    decisions = SMALL["n_seeds"] * SMALL["n_days"]
    assert record["invalid_decisions"] == invalid * decisions
    # An invalid answer holds, but what it cost was spent all the same.
    assert (record["tokens_in"], record["cost_usd"]) == (7 * decisions, 0.25 * decisions)


@pytest.mark.parametrize("cost, charged", [
    ({"cost_usd": 0.5, "tokens_in": 3}, (0.5, 3)),
    ({"cost_usd": "free"}, (0.0, 0)),     # a cost that cannot be read is not charged
])
def test_an_invalid_decision_is_charged_what_it_reported(cost, charged):
    class Unknown:
        def decide(self, observation):
            return {"orders": [{"symbol": "SYM00", "action": "wait"}], "cost": cost}

    record = run_doc([("unknown", Unknown)], retries=0)["agents"][0]
    decisions = SMALL["n_seeds"] * SMALL["n_days"]
    assert record["invalid_decisions"] == decisions
    assert (record["cost_usd"], record["tokens_in"]) == (charged[0] * decisions,
                                                         charged[1] * decisions)


@pytest.mark.parametrize("usage, cost", [(None, 0.0), ({"cost_usd": 1.0}, 0.0)])
@pytest.mark.parametrize("is_async", [False, True])
def test_an_invalid_answer_holds_whatever_usage_it_carries(usage, cost, is_async):
    from corvane.outcome import InvalidAnswer

    def refuse(self, observation):
        raise InvalidAnswer("no decision in that", usage)

    async def refuse_later(self, observation):
        refuse(self, observation)

    agent = type("Refuses", (), {"decide": refuse_later if is_async else refuse})
    record = run_doc([("refuses", agent)], retries=2)["agents"][0]
    # Held as invalid, never asked again: the same question gets the same answer.
    assert record["invalid_decisions"] == SMALL["n_seeds"] * SMALL["n_days"]
    assert (record["errors"], record.get("retries", 0), record["cost_usd"]) == (0, 0, cost)


class KeepsNothing:
    """A store of the RunStore protocol that says it keeps no steps."""

    keeps_steps = False

    def add_steps(self, run_id, steps):
        raise AssertionError("a store that keeps nothing is sent no steps")


class KeepsAll:
    def __init__(self):
        self.records = []

    def add_steps(self, run_id, steps):
        self.records.extend(steps)


@pytest.mark.parametrize("factory", [Momentum, SleepyMomentum])
def test_the_runner_asks_the_store_whether_it_keeps_steps(factory):
    config = RunConfig(agents=("m",), **SMALL)
    lanes = plan_lanes(config, derive_seeds(config.salt, config.n_seeds))
    kept = KeepsAll()   # a store written before the protocol had the attribute
    results = run_agents(config, specs(("m", factory)), lanes, kept, "r")
    assert len(kept.records) == sum(len(lane.rewards) for lane in results[0].lanes)
    assert {record.status for record in kept.records} == {"ok"}
    assert run_agents(config, specs(("m", factory)), lanes, KeepsNothing(), "r") == results


@pytest.mark.parametrize("module, names", [
    ("corvane.runner", "HOLD BUDGET_HOLD INVALID_PREFIX COMMIT_INTERVAL_S YIELD_INTERVAL_S "
                       "RunError Progress NoProgress RunStore Lane SeedPlan LaneResult "
                       "AgentResult Runner TRADING_RULES trading_rules derive_seeds plan_lanes "
                       "replicate_exec_seed replicate_lanes run_meta run_agents "
                       "run_agents_async evaluate stored_run prior_steps load_agent"),
    ("corvane.store", "RUN_STATUSES EXPORT_FORMATS EXPORT_COLUMNS SCHEMA_VERSION STEP_FIELDS "
                      "PUBLIC_SALT_KEYS StoreError StepRecord RunInfo SqliteStore MemoryStore "
                      "NullStore best_agent format_created format_runs_list decision_reasoning "
                      "export_rows"),
])
def test_every_name_stays_importable_from_its_old_module(module, names):
    import importlib

    imported = importlib.import_module(module)
    assert [name for name in names.split() if not hasattr(imported, name)] == []


@pytest.mark.parametrize("timeout", [None, 30.0])
def test_a_replayed_step_counts_its_retries_and_status_as_the_first_run_did(timeout):
    from fixtures.store_v2_agents import Mixed   # raises, answers invalid, absurd usage

    from corvane.runner import prior_steps
    from corvane.store import MemoryStore

    config = RunConfig(agents=("mixed",), max_cost_usd=0.08, decision_timeout=timeout, **SMALL)
    store = MemoryStore()
    whole = evaluate(config, store=store, specs=specs(("mixed", Mixed)))
    run_id = store.run_ids()[0]
    assert whole["agents"][0]["retries"] > 0
    stored = prior_steps(store, run_id, 1)
    assert {r.status for lane in stored[0].values() for r in lane} == {
        "ok", "error", "invalid", "budget hold"}
    cut = {0: {lane: records[:7 + 3 * lane] for lane, records in stored[0].items()}}
    resumed = evaluate(config, specs=specs(("mixed", Mixed)), prior=cut)
    assert json.dumps(resumed) == json.dumps(whole)


def test_a_decision_that_fails_to_encode_leaves_the_encoder_clean():
    # The decision encoder is kept between calls; a failure deep inside a
    # decision must not leave it believing it is still inside that decision.
    from corvane.decisions import checked

    order = {"symbol": "SYM00", "action": "buy", "target_weight": 0.5, "why": object()}
    decision = {"orders": [order]}
    loop = []
    loop.append(loop)
    assert checked(decision, 0.0).error.startswith("invalid decision: not JSON (Object of type")
    assert "Circular reference detected" in checked({"orders": loop}, 0.0).error
    del order["why"]
    d = checked(decision, 0.0)
    assert d.error is None
    assert d.text == json.dumps(decision, separators=(",", ":"))


@pytest.mark.parametrize("fails", [False, True])
def test_the_collector_runs_less_often_during_a_run_and_as_before_after_it(fails):
    import gc

    seen = []

    class Watching:
        def decide(self, observation):
            seen.append(gc.get_threshold()[0])
            if fails:
                raise RuntimeError("broken")
            return {"orders": []}

    before = gc.get_threshold()
    gc.set_threshold(700, *before[1:])
    try:
        config = RunConfig(agents=("w",), on_error="stop", **SMALL)
        if fails:
            with pytest.raises(RunError):
                evaluate(config, specs=specs(("w", Watching)))
        else:
            evaluate(config, specs=specs(("w", Watching)))
        assert seen and set(seen) == {10_000}
        assert gc.get_threshold() == (700, *before[1:])
    finally:
        gc.set_threshold(*before)
