"""Arbitrary text at every method that reads text: it is accepted, or refused
with a coded error, and a refused call leaves the object exactly as it was."""

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvane import corvane_py as cv

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70)
    | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=20),
    lambda children: st.lists(children, max_size=6)
    | st.dictionaries(st.sampled_from(
        ["orders", "symbol", "action", "target_weight", "confidence", "rationale", "reasoning",
         "cost", "agent", "kind", "side", "price_tick", "qty", "id", "new_qty", "shares", "cash",
         "rng", "trace", "prev_nav", "pending", "events", "event", "style", "x"]) | st.text(max_size=8),
        children, max_size=6),
    max_leaves=25,
)
texts = st.one_of(st.text(max_size=200), json_values.map(json.dumps))

PROPERTY = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def accepted_or_coded(call, *codes):
    """Runs `call`; returns True when it succeeded, False when refused with one of `codes`."""
    try:
        call()
        return True
    except cv.CorvaneError as exc:
        assert type(exc) in codes, (type(exc), str(exc))
        assert str(exc).startswith("[")
        return False


@PROPERTY
@given(texts)
def test_validate_decision_never_raises(text):
    assert cv.validate_decision_json(text) in (True, False)


@pytest.fixture(scope="module")
def stepped_env_state():
    env = cv.TradingEnv(n_symbols=3, n_days=30, seed=11)
    env.reset()
    env.step(json.dumps({"orders": [{"symbol": "SYM00", "action": "buy", "target_weight": 0.4}]}))
    return env.clone_state()


@PROPERTY
@given(texts)
def test_trading_env_step_and_restore(stepped_env_state, text):
    env = cv.TradingEnv(n_symbols=3, n_days=30, seed=11)
    env.restore_state(stepped_env_state)
    ok = accepted_or_coded(lambda: env.step(text), cv.InvalidJson)
    assert ok == cv.validate_decision_json(text)
    if not ok:
        assert env.clone_state() == stepped_env_state
    before = env.clone_state()
    if not accepted_or_coded(lambda: env.restore_state(text), cv.InvalidJson, cv.InvalidArgument):
        assert env.clone_state() == before


@PROPERTY
@given(st.one_of(st.text(max_size=300), st.binary(max_size=300).map(
    lambda b: b.decode("utf-8", "replace"))))
def test_trading_env_from_csv(text):
    accepted_or_coded(lambda: cv.TradingEnv.from_csv(text), cv.DataUnavailable, cv.InvalidArgument)


def csv_outcome(call):
    try:
        env = call()
    except cv.CorvaneError as exc:
        return str(exc)
    return env.effective_config + env.reset()


csv_lines = st.lists(st.one_of(
    st.sampled_from(["date,symbol,close", "date,symbol,close,dividend", "", " ", "2024-01-01,A,1",
                     "2024-01-02,A,2", "2024-01-01,B,3,0.5", "2024-01-02,B,x", "2024-01-03,A,4"]),
    st.text(max_size=30)), max_size=12)


@PROPERTY
@given(csv_lines, st.sampled_from(["\n", "\r\n"]))
def test_a_csv_file_loads_as_its_text_does(tmp_path_factory, lines, newline):
    text = newline.join(lines)
    path = tmp_path_factory.mktemp("csv") / "prices.csv"
    path.write_bytes(text.encode("utf-8"))  # hypothesis's texts hold no lone surrogate
    assert csv_outcome(lambda: cv.TradingEnv.from_csv_file(str(path))) == csv_outcome(
        lambda: cv.TradingEnv.from_csv(text.removeprefix("\ufeff")))


@PROPERTY
@given(texts)
def test_order_book_step(text):
    book = cv.PyOrderBook()
    book.step_book(json.dumps([
        {"agent": 1, "kind": "limit", "side": "buy", "price_tick": 99, "qty": 4},
        {"agent": 2, "kind": "limit", "side": "sell", "price_tick": 101, "qty": 3},
    ]))
    before = book.ladder()
    if not accepted_or_coded(lambda: book.step_book(text), cv.InvalidJson, cv.InvalidArgument):
        assert book.ladder() == before
        # The next batch behaves as on an untouched book, ids included.
        twin = cv.PyOrderBook()
        twin.step_book(json.dumps([
            {"agent": 1, "kind": "limit", "side": "buy", "price_tick": 99, "qty": 4},
            {"agent": 2, "kind": "limit", "side": "sell", "price_tick": 101, "qty": 3},
        ]))
        probe = json.dumps([{"agent": 3, "kind": "market", "side": "buy", "qty": 2},
                            {"agent": 3, "kind": "cancel", "id": 0}])
        assert book.step_book(probe) == twin.step_book(probe)


@PROPERTY
@given(st.one_of(texts, st.lists(st.lists(
    st.floats(allow_nan=True, allow_infinity=True), max_size=4), max_size=3).map(json.dumps)))
def test_market_step(text):
    market = cv.PyMarketClearing(n_symbols=3, n_days=20, n_agents=2)
    twin = cv.PyMarketClearing(n_symbols=3, n_days=20, n_agents=2)
    if not accepted_or_coded(lambda: market.step_market(text), cv.InvalidJson, cv.InvalidArgument):
        probe = json.dumps([[0.1, 0.0, -0.1], [0.0, 0.2, 0.0]])
        assert market.step_market(probe) == twin.step_market(probe)


@PROPERTY
@given(st.one_of(texts, st.lists(json_values, max_size=3).map(json.dumps)))
def test_vec_env_step_batch(text):
    env = cv.VecTradingEnv([3, 4], n_symbols=2, n_days=8)
    twin = cv.VecTradingEnv([3, 4], n_symbols=2, n_days=8)
    probe = json.dumps([{"orders": [{"symbol": "SYM00", "action": "buy", "target_weight": 0.5}]},
                        {"orders": []}])
    env.step_batch(probe)
    twin.step_batch(probe)
    if not accepted_or_coded(lambda: env.step_batch(text), cv.InvalidJson, cv.InvalidArgument):
        # Every lane, and every pending reset, as if the call never happened.
        for _ in range(9):
            assert env.step_batch(probe) == twin.step_batch(probe)


@PROPERTY
@given(texts)
def test_mandate_breach(text):
    accepted_or_coded(lambda: cv.mandate_breach(text, [0.01, -0.02], [[0.5, 0.5]]),
                      cv.InvalidJson, cv.InvalidArgument)


# Submission-shaped documents, mostly well formed with now and then a value of
# any kind: they reach every field reader and the kernel, not only the parse.
def well_formed_or_any(strategy):
    return st.one_of(*[strategy] * 7, json_values)


contract_events = [e["event"] for e in json.loads(cv.process_event_contract())["events"]]
small_floats = st.floats(-1, 1)
run_like = st.fixed_dictionaries(
    {"returns": well_formed_or_any(st.lists(st.none() | small_floats, max_size=6))},
    optional={
        "trace": well_formed_or_any(st.fixed_dictionaries(
            {"events": st.lists(well_formed_or_any(st.sampled_from(contract_events)),
                                max_size=3)})),
        "confidences": well_formed_or_any(st.lists(st.floats(0, 1), max_size=6)),
        "outcomes": well_formed_or_any(st.lists(st.booleans(), max_size=6)),
        "cost": well_formed_or_any(st.floats(0, 1)),
    })
submission_like = st.fixed_dictionaries(
    {"agent_id": well_formed_or_any(st.text(max_size=5)),
     "runs": well_formed_or_any(st.lists(well_formed_or_any(run_like), max_size=3))},
    optional={
        "candidates": well_formed_or_any(st.lists(st.lists(small_floats, max_size=5),
                                                  max_size=2)),
        "in_sample_trials": well_formed_or_any(st.integers(-1, 2**32)),
    }).map(json.dumps)


@PROPERTY
@given(st.one_of(texts, submission_like))
def test_score_submission(text):
    accepted_or_coded(lambda: cv.score_submission(text), cv.InvalidJson)
