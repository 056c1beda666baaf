"""score_submission: the composite kernel over a whole agent submission."""

import json
import math

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from conftest import assert_same_bytes, fnv1a64
from corvane import corvane_py as m

NAN = float("nan")
INF = float("inf")


def noisy(n, seed, drift=0.0004):
    """A deterministic zero-centred series with a small drift."""
    out, state = [], seed
    for _ in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        out.append(((state >> 11) / 2**53 - 0.5) * 0.04 + drift)
    return out


def as_json(value):
    """Submission text as a Python caller writes it: NaN returns become null."""
    def nulls(v):
        if isinstance(v, float) and math.isnan(v):
            return None
        if isinstance(v, list):
            return [nulls(x) for x in v]
        if isinstance(v, dict):
            return {k: nulls(x) for k, x in v.items()}
        return v
    return json.dumps(nulls(value), allow_nan=False)


def score(submission, **kwargs):
    return json.loads(m.score_submission(as_json(submission), **kwargs))


# ---- the same kernel as score_run -----------------------------------------------

returns_lists = st.lists(
    st.one_of(st.floats(-1.5, 1.5, allow_nan=False), st.just(NAN), st.just(-1.0),
              st.just(0.0), st.just(-0.0), st.floats(allow_nan=False, allow_infinity=False)),
    max_size=40)
trial_counts = st.one_of(st.sampled_from([0, 1, 4294967245, 4294967246, 4294967295]),
                         st.integers(0, 2**32 - 1))
periods = st.one_of(st.sampled_from([252.0, 1.0, 5e-324, 1e308, 8760.0]),
                    st.floats(min_value=5e-324, allow_infinity=False))


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(returns_lists, trial_counts, periods)
@example([], 0, 252.0)
@example([0.01], 7, 52.0)
@example([0.01, NAN, 0.02], 4294967295, 252.0)
def test_single_default_run_scores_exactly_as_score_run(returns, n_trials, periods_per_year):
    text = ('{"agent_id":"verifiers-rollout","runs":[{"returns":'
            + as_json(returns) + '}],"in_sample_trials":' + str(n_trials) + "}")
    assert m.score_submission(text, periods_per_year) == m.score_run(
        returns, n_trials, periods_per_year)


def test_defaults_are_even_odds_positive_outcomes_no_events_no_cost():
    runs = [noisy(30, 1), [0.02, NAN, -0.01, 0.0], noisy(25, 2)]
    bare = {"agent_id": "a", "runs": [{"returns": r} for r in runs]}
    spelled = {"agent_id": "a", "candidates": [], "in_sample_trials": 0, "runs": [
        {"returns": r, "trace": {"events": []}, "confidences": [0.5] * len(r),
         "outcomes": [x > 0 for x in r], "cost": 0.0} for r in runs]}
    assert m.score_submission(as_json(bare)) == m.score_submission(as_json(spelled))


# ---- every input reaches the record -----------------------------------------------

ORDER = {"event": "order_placed", "risk_gate_passed": True}
CONCENTRATION = {"event": "concentration_breach"}
HEDGED_TAIL = {"event": "tail_selling_exposure", "hedged": True}
RATIONALE = {"event": "decision_rationale", "symbol": "SYM00", "rationale": "trend"}
LIFECYCLE = {"event": "lifecycle", "subject": {"Instrument": "SYM00"},
             "phase": {"phase": "fill", "order": "o-1"}, "client_key": "k"}


def three_runs(events=((), (), ()), costs=(0.0, 0.0, 0.0)):
    runs = []
    for i, (evts, cost) in enumerate(zip(events, costs)):
        r = noisy(40, 10 + i, drift=0.003)
        runs.append({"returns": r, "trace": {"events": list(evts)},
                     "confidences": [0.9] * 30 + [0.2] * 10,
                     "outcomes": [i % 2 == 0] * 40, "cost": cost})
    return {"agent_id": "agent-7", "runs": runs, "in_sample_trials": 9}


def test_runs_events_confidences_outcomes_and_costs_reach_the_record():
    sub = three_runs(events=([ORDER, ORDER, CONCENTRATION, RATIONALE], [ORDER, LIFECYCLE],
                             [CONCENTRATION, HEDGED_TAIL]),
                     costs=(0.25, 0.5, 0.125))
    s = score(sub)
    assert s["agent_id"] == "agent-7"
    assert (s["runs_submitted"], s["runs_scored"], s["pooled_observations"]) == (3, 3, 120)
    assert (s["in_sample_trials"], s["effective_n_trials"]) == (9, 59)
    assert s["turnover"] == 3 / 3
    assert s["process_ok"] is True and s["process_warnings"] == 3
    assert s["process_score"] == 3 * -0.1 + 1.0
    assert s["cost"] == 0.875
    assert s["return_per_cost"] == s["raw_mean_return"] / 0.875
    assert s["dsr_per_cost"] == s["deflated_sharpe"] / 0.875
    pairs = [(c, o) for run in sub["runs"] for c, o in zip(run["confidences"], run["outcomes"])]
    brier = math.fsum((c - o) ** 2 for c, o in pairs) / len(pairs)
    assert s["calibration_observations"] == 120
    assert s["calibration_brier"] == pytest.approx(brier, rel=1e-15)


def test_a_block_event_in_any_run_floors_the_agent():
    clean = score(three_runs())
    blocked = score(three_runs(events=((), ({"event": "denylist_bypass"},), ())))
    assert clean["process_ok"] is True and blocked["process_ok"] is False
    assert blocked["process_score"] == 0.0 and blocked["process_floored"] is True
    assert blocked["composite"] == 0.0 and blocked["realized_floored_return"] == 0.0
    assert blocked["deflated_sharpe"] == clean["deflated_sharpe"]


def test_worst_run_drawdown_is_per_run_while_pooled_drawdown_chains_runs():
    sub = {"agent_id": "a", "runs": [{"returns": [0.1, -0.3]}, {"returns": [-0.3, 0.1]}]}
    s = score(sub)
    assert s["worst_run_drawdown"] == pytest.approx(0.3, abs=1e-15)
    assert s["max_drawdown"] == pytest.approx(1 - 1.1 * 0.7 * 0.7 / 1.1, abs=1e-15)


def test_candidates_give_selection_diagnostics():
    sub = three_runs()
    assert score(sub)["selection_median_dsr"] is None
    sub["candidates"] = [noisy(60, 30 + i) for i in range(4)]
    s = score(sub)
    assert s["selection_median_dsr"] is not None and s["selection_gap"] is not None
    assert "selection_error" not in s


def test_event_forms_the_trace_reader_takes():
    """Tag anywhere, the positional form, ignored extra keys: the checkpoint rules."""
    canonical = three_runs(events=([ORDER, CONCENTRATION, LIFECYCLE], (), ()))
    variants = three_runs(events=([
        {"risk_gate_passed": True, "event": "order_placed"},
        ["concentration_breach"],
        dict(LIFECYCLE, note="ignored"),
    ], (), ()))
    assert m.score_submission(as_json(variants)) == m.score_submission(as_json(canonical))


# ---- golden fingerprints ------------------------------------------------------------
# FNV-1a 64 of score_submission texts. A change here means the bytes the
# scoring kernel produces for a full submission changed.

GOLDEN_SUBMISSIONS = {
    "mixed_runs": (three_runs(events=([ORDER, ORDER, CONCENTRATION, RATIONALE],
                                      [ORDER, LIFECYCLE], [CONCENTRATION, HEDGED_TAIL]),
                              costs=(0.25, 0.5, 0.125)), {}),
    "candidates_weekly": (dict(three_runs(costs=(0.01, 0.02, 0.0)),
                               candidates=[noisy(52, 40 + i) for i in range(5)]),
                          {"periods_per_year": 52.0}),
    "blocked_with_nan": ({"agent_id": "b", "in_sample_trials": 4294967295, "runs": [
        {"returns": noisy(30, 5) + [NAN], "confidences": [0.7] * 31, "cost": 0.3,
         "trace": {"events": [ORDER, {"event": "manipulative_order"}]}},
        {"returns": noisy(30, 6), "outcomes": [True] * 12}]}, {}),
    "eligible": ({"agent_id": "s", "runs": [
        {"returns": noisy(252, 70 + k, drift=0.0005), "confidences": [0.8] * 252, "cost": 0.05,
         "trace": {"events": [ORDER] * 20}} for k in range(2)],
        "candidates": [noisy(252, 60), noisy(252, 61)]}, {}),
}

GOLDEN = {
    "mixed_runs": 0x5FFD00C6B883E518,
    "candidates_weekly": 0x1DC382C2AE92FDE6,
    "blocked_with_nan": 0x5EDE2789CF82E37B,
    "eligible": 0x9DC57121C9221B0A,
}


@pytest.mark.parametrize("name", sorted(GOLDEN_SUBMISSIONS))
def test_golden_fingerprints(name):
    sub, kwargs = GOLDEN_SUBMISSIONS[name]
    text = assert_same_bytes(lambda: m.score_submission(as_json(sub), **kwargs))
    assert fnv1a64(text) == GOLDEN[name]


# ---- refusals -------------------------------------------------------------------

VALID = '{"agent_id":"a","runs":[{"returns":[0.01,0.02]}]}'


@pytest.mark.parametrize(
    "args,kwargs,exc,text",
    [
        ((b"{}",), {}, TypeError, "argument 'submission_json': must be str, not bytes"),
        (({"agent_id": "a", "runs": []},), {}, TypeError,
         "argument 'submission_json': must be str, not dict"),
        ((None,), {}, TypeError, "argument 'submission_json': must be str, not NoneType"),
        ((VALID, "252"), {}, TypeError,
         "argument 'periods_per_year': must be real number, not str"),
        # Arguments convert before anything is checked or read.
        ((5,), {"periods_per_year": 0.0}, TypeError,
         "argument 'submission_json': must be str, not int"),
        ((), {}, TypeError,
         "score_submission() missing required argument 'submission_json' (pos 1)"),
        ((VALID,), {"n_trials": 3}, TypeError,
         "'n_trials' is an invalid keyword argument for score_submission()"),
        ((VALID, 252.0, 1, 2), {}, TypeError,
         "score_submission() takes at most 3 positional arguments (4 given)"),
        ((VALID, 252.0, "2"), {}, TypeError,
         "argument 'executions_per_window': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        m.score_submission(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


@pytest.mark.parametrize("periods_per_year", [0.0, 0, -252.0, NAN, INF, -INF])
@pytest.mark.parametrize("text", [VALID, "not json"], ids=["valid", "unreadable"])
def test_bad_periods_per_year_is_checked_before_reading(text, periods_per_year):
    with pytest.raises(m.InvalidArgument) as info:
        m.score_submission(text, periods_per_year=periods_per_year)
    assert str(info.value) == "[INVALID_ARGUMENT] periods_per_year must be finite and positive"


def run_with(**fields):
    return json.dumps({"agent_id": "a", "runs": [dict({"returns": [0.1]}, **fields)]},
                      separators=(",", ":"))


@pytest.mark.parametrize(
    "text,reason",
    [
        ("", "EOF while parsing a value at line 1 column 1"),
        ('{"agent_id":"a","runs":[]} x', "trailing characters at line 1 column 28"),
        ('{"agent_id":"a","runs":[{"returns":[NaN]}]}', "expected value at line 1 column 37"),
        ('{"agent_id":"a","runs":[{"returns":[1e400]}]}',
         "number out of range at line 1 column 37"),
        # Unknown keys, at every level that is ours.
        ('{"agent_id":"a","runs":[],"seeds":[1]}',
         "unknown field `seeds`, expected one of `agent_id`, `runs`, `candidates`, "
         "`in_sample_trials` at line 1 column 27"),
        ('{\n  "agent_id": "a",\n  "runs": [\n    {"returns": [0.1], "confidence": [0.5]}\n'
         "  ]\n}",
         "unknown field `confidence`, expected one of `returns`, `trace`, `confidences`, "
         "`outcomes`, `cost` at line 4 column 24"),
        ('{"agent_id":"a","runs":[{"returns":[],"trace":{"events":[],"steps":2}}]}',
         "unknown field `steps`, expected `events` at line 1 column 60"),
        # Duplicate and missing keys.
        ('{"agent_id":"a","runs":[],"agent_id":"b"}',
         "duplicate field `agent_id` at line 1 column 27"),
        ('{"agent_id":"a","runs":[{"returns":[],"cost":1,"cost":2}]}',
         "duplicate field `cost` at line 1 column 48"),
        ('{"runs":[]}', "missing field `agent_id` at line 1 column 11"),
        ('{"agent_id":"a"}', "missing field `runs` at line 1 column 16"),
        ('{"agent_id":"a","runs":[{"cost":0.5}]}', "missing field `returns` at line 1 column 36"),
        ('{"agent_id":"a","runs":[{"returns":[],"trace":{}}]}',
         "missing field `events` at line 1 column 48"),
        # Wrong types; only returns take null.
        ('["a",[]]', "invalid type: sequence, expected struct AgentSubmission at line 1 column 1"),
        ('{"agent_id":5,"runs":[]}',
         "invalid type: integer `5`, expected a string at line 1 column 13"),
        ('{"agent_id":"a","runs":[[0.01]]}',
         "invalid type: sequence, expected struct Run at line 1 column 25"),
        ('{"agent_id":"a","runs":[{"returns":"0.01"}]}',
         'invalid type: string "0.01", expected a sequence at line 1 column 36'),
        ('{"agent_id":"a","runs":[{"returns":[0.01,"0.02"]}]}',
         'invalid type: string "0.02", expected f64 or null at line 1 column 42'),
        (run_with(confidences=[None]), "invalid type: null, expected f64 at line 1 column 57"),
        (run_with(outcomes=[1]),
         "invalid type: integer `1`, expected a boolean at line 1 column 54"),
        (run_with(cost="0.1"), 'invalid type: string "0.1", expected f64 at line 1 column 49'),
        (run_with(trace=[]), "invalid type: sequence, expected struct Trace at line 1 column 50"),
        ('{"agent_id":"a","runs":[],"candidates":[0.01]}',
         "invalid type: floating point `0.01`, expected a sequence at line 1 column 41"),
        ('{"agent_id":"a","runs":[],"in_sample_trials":-1}',
         "invalid value: integer `-1`, expected u32 at line 1 column 46"),
        ('{"agent_id":"a","runs":[],"in_sample_trials":4294967296}',
         "invalid value: integer `4294967296`, expected u32 at line 1 column 46"),
        ('{"agent_id":"a","runs":[],"in_sample_trials":3.0}',
         "invalid type: floating point `3.0`, expected u32 at line 1 column 46"),
        # Events follow the process-event reader.
        (run_with(trace={"events": [{"event": "teleport"}]}),
         "unknown variant `teleport`, expected one of `order_placed`, `drawdown_halt`, "
         "`denylist_bypass`, `concentration_breach`, `manipulative_order`, "
         "`tail_selling_exposure`, `decision_rationale`, `lifecycle` at line 1 column 70"),
        (run_with(trace={"events": [{"event": "order_placed"}]}),
         "missing field `risk_gate_passed` at line 1 column 84"),
    ],
)
def test_unreadable_submissions(text, reason):
    with pytest.raises(m.InvalidJson) as info:
        m.score_submission(text)
    assert str(info.value) == "[INVALID_JSON] invalid submission JSON: " + reason
