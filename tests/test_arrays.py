"""The array path (step_weights, observation_arrays, and their portfolio forms)
against the JSON path: one engine, so states, rewards and observations agree
bit for bit; refusals; the input forms; the golden fingerprint of an
array-path episode; and a module that imports without NumPy."""

import json
import os
import pickle
import struct
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import fnv1a64
from corvane import corvane_py as m
from corvane._obs_arrays import lane_weights

LOOKBACK = 20
MODES = ["next_step", "same_step", "disabled"]
PROPERTY = settings(max_examples=60, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def bits(x):
    return struct.pack("<d", x)


def symbols_of(env):
    return [s["symbol"] for s in json.loads(env.reset())["symbols"]]


def weights_decision(symbols, weights):
    return json.dumps({"orders": [{"symbol": s, "action": "buy", "target_weight": float(w)}
                                  for s, w in zip(symbols, weights)]})


def assert_arrays_show(arrays, obs):
    """The arrays hold exactly what a JSON observation (either key order) shows."""
    histories = {s["symbol"]: s["close_history"] for s in obs["symbols"]}
    shares = {p["symbol"]: p["shares"] for p in obs["portfolio"]}
    symbols = [s["symbol"] for s in obs["symbols"]]
    real = arrays["history_len"]
    for j, symbol in enumerate(symbols):
        column = arrays["closes"][:, j]
        assert [bits(x) for x in column[LOOKBACK - real:]] == [bits(x) for x in histories[symbol]]
        assert all(x == histories[symbol][0] for x in column[:LOOKBACK - real])
        assert bits(arrays["shares"][j]) == bits(shares[symbol])
    assert bits(arrays["cash"]) == bits(obs["cash"])


# Weights that reach every branch of an order: flat, small, large, a dust
# trade, and beyond the weight limit (refused by the engine as manipulative).
weight_values = st.sampled_from([0.0, 0.25, -0.5, 1e-9, 3.0, 12.0]) | st.floats(-2.0, 2.0)


@st.composite
def episodes(draw):
    n_symbols = draw(st.integers(1, 5))
    n_days = draw(st.integers(2, 30))
    start = draw(st.integers(0, n_days - 1))
    end = draw(st.integers(start + 1, n_days))
    n_steps = draw(st.integers(1, end - start + 4))
    weights = draw(st.lists(st.lists(weight_values, min_size=n_symbols, max_size=n_symbols),
                            min_size=n_steps, max_size=n_steps))
    paths = draw(st.lists(st.booleans(), min_size=n_steps, max_size=n_steps))
    return dict(n_symbols=n_symbols, n_days=n_days, seed=draw(st.integers(0, 2**64 - 1)),
                window_start=start, window_end=end), weights, paths


@PROPERTY
@given(episodes())
def test_single_env_array_path_is_the_json_path(episode):
    kwargs, weights, paths = episode
    by_json, mixed = m.TradingEnv(**kwargs), m.TradingEnv(**kwargs)
    symbols = symbols_of(by_json)
    assert_arrays_show(mixed.observation_arrays(), json.loads(by_json.reset()))
    for w, use_arrays in zip(weights, paths):
        obs, reward, done, info = by_json.step(weights_decision(symbols, w))
        if use_arrays:
            arrays, reward_a, done_a, nav = mixed.step_weights(np.array(w))
            assert bits(nav) == bits(json.loads(info)["nav"])
            assert_arrays_show(arrays, json.loads(obs))
        else:
            _, reward_a, done_a, _ = mixed.step(weights_decision(symbols, w))
        assert (bits(reward_a), done_a) == (bits(reward), done)
        assert mixed.clone_state() == by_json.clone_state()
    assert_arrays_show(mixed.observation_arrays(), json.loads(obs))


def assert_portfolio_matches(portfolio, arrays):
    """The portfolio observation holds the same closes and cash, and the
    weights are bit for bit those the adapters' reference computes."""
    assert set(portfolio) == {"closes", "weights", "cash"}
    assert portfolio["closes"].tobytes() == arrays["closes"].tobytes()
    assert portfolio["cash"].shape == (1,) and bits(portfolio["cash"][0]) == bits(arrays["cash"])
    # A barely positive NAV gives infinite weights, in the engine as here.
    with np.errstate(over="ignore"):
        expected = lane_weights(arrays["closes"][-1], arrays["shares"], arrays["cash"])
    assert portfolio["weights"].dtype == np.float64
    assert [bits(x) for x in portfolio["weights"]] == [bits(x) for x in expected]


@PROPERTY
@given(episodes())
def test_portfolio_path_steps_alike_and_weighs_as_the_reference(episode):
    kwargs, weights, _ = episode
    reference, env = m.TradingEnv(**kwargs), m.TradingEnv(**kwargs)
    assert_portfolio_matches(env.portfolio_arrays(), reference.observation_arrays())
    for w in weights:
        arrays, reward, done, nav = reference.step_weights(np.array(w))
        portfolio, reward_p, done_p, nav_p = env.step_portfolio(np.array(w))
        assert (bits(reward_p), done_p, bits(nav_p)) == (bits(reward), done, bits(nav))
        assert env.clone_state() == reference.clone_state()
        assert_portfolio_matches(portfolio, arrays)


# Books no episode reaches within a few steps: large and short positions,
# and cash that leaves the net asset value zero, negative or barely positive.
positions = st.floats(-1e6, 1e6) | st.sampled_from([0.0, -0.0, 1e-300])


@PROPERTY
@given(st.integers(1, 5), st.integers(0, 29), st.data())
def test_portfolio_weights_of_any_book_are_the_reference(n_symbols, cursor, data):
    env = m.TradingEnv(n_symbols=n_symbols, n_days=30)
    for _ in range(cursor):
        env.step_weights(np.zeros(n_symbols))
    state = json.loads(env.clone_state())
    book = state["book"]
    for symbol in book["shares"]:
        book["shares"][symbol] = data.draw(positions, label=symbol)
    held = np.array(list(book["shares"].values()))
    values_sum = float(np.sum(held * env.observation_arrays()["closes"][-1]))
    # Cash near minus the positions' value puts the net asset value near 0,
    # on either side, where the order of the summation decides the sign.
    book["cash"] = data.draw(st.floats(-1e7, 1e7) | st.sampled_from(
        [0.0, -values_sum, np.nextafter(-values_sum, np.inf)]), label="cash")
    env.restore_state(json.dumps(state))
    assert_portfolio_matches(env.portfolio_arrays(), env.observation_arrays())


@pytest.mark.parametrize("cash_offset, ruined", [(0.0, True), (-1.0, True), (1.0, False)])
def test_a_ruined_account_weighs_nothing(cash_offset, ruined):
    env = m.TradingEnv(n_symbols=1)
    state = json.loads(env.clone_state())
    close = env.observation_arrays()["closes"][-1, 0]
    state["book"]["shares"] = {symbol: 3.0 for symbol in state["book"]["shares"]}
    state["book"]["cash"] = -3.0 * close + cash_offset
    env.restore_state(json.dumps(state))
    weights = env.portfolio_arrays()["weights"]
    assert (weights == 0.0).all() if ruined else weights[0] > 1.0


@PROPERTY
@given(episodes(), st.sampled_from(MODES), st.integers(1, 4))
def test_vec_array_path_is_the_json_path(episode, mode, n_lanes):
    kwargs, weights, _ = episode
    kwargs = {k: v for k, v in kwargs.items() if k != "seed"}
    seeds = list(range(3, 3 + n_lanes))
    by_json = m.VecTradingEnv(seeds, autoreset_mode=mode, **kwargs)
    by_arrays = m.VecTradingEnv(seeds, autoreset_mode=mode, **kwargs)
    symbols = [s["symbol"] for s in json.loads(by_json.reset_batch())["observations"][0]["symbols"]]
    by_arrays.reset_batch()
    for k, w in enumerate(weights):
        # Each lane gets its own weights: lanes must not bleed into each other.
        matrix = np.array([np.roll(w, lane) * (1.0 - 0.1 * lane) for lane in range(n_lanes)])
        batch = json.loads(by_json.step_batch(
            json.dumps([json.loads(weights_decision(symbols, row)) for row in matrix])))
        out = by_arrays.step_weights(matrix)
        for lane in range(n_lanes):
            assert bits(out["rewards"][lane]) == bits(batch["rewards"][lane])
            assert bits(out["nav"][lane]) == bits(batch["infos"][lane]["nav"])
            for key in ("terminated", "truncated", "first"):
                assert bool(out[key][lane]) == batch[key][lane], key
            lane_arrays = {key: out[key][lane] for key in ("closes", "shares", "cash", "history_len")}
            assert_arrays_show(lane_arrays, batch["observations"][lane])
            final = batch["final_obs"][lane]
            assert bool(out["has_final"][lane]) == (final is not None)
            if final is not None:
                assert_arrays_show({key: out["final_" + key][lane] for key in
                                    ("closes", "shares", "cash", "history_len")}, final)
            else:
                assert np.isnan(out["final_closes"][lane]).all()
                assert out["final_history_len"][lane] == 0
    # Lanes, checkpoints and pending resets: the pickled states are equal.
    assert pickle.dumps(by_arrays) == pickle.dumps(by_json)


def test_padding_before_the_lookback_fills():
    env = m.TradingEnv(n_symbols=2, n_days=40, seed=5)
    first = env.observation_arrays()
    assert first["history_len"] == 1
    assert (first["closes"] == first["closes"][-1]).all()
    for _ in range(LOOKBACK + 3):
        obs, _, _, _ = env.step_weights([0.1, -0.1])
    assert obs["history_len"] == LOOKBACK
    assert obs["closes"].shape == (LOOKBACK, 2)
    assert obs["closes"].dtype == np.float64 and obs["shares"].dtype == np.float64


@pytest.mark.parametrize("make_weights", [
    pytest.param(lambda w: np.array(w), id="float64"),
    pytest.param(lambda w: np.array(w, dtype=np.float32).astype(np.float64), id="float32-exact"),
    pytest.param(lambda w: list(w), id="list"),
    pytest.param(lambda w: tuple(w), id="tuple"),
    pytest.param(lambda w: memoryview(np.array(w)), id="buffer"),
    pytest.param(lambda w: np.array([w, w]).T[:, 0], id="strided"),
])
def test_every_array_like_steps_alike(make_weights):
    w = [0.5, -0.25, 0.125]
    reference, env = m.TradingEnv(n_symbols=3), m.TradingEnv(n_symbols=3)
    reference.step_weights(np.array(w))
    env.step_weights(make_weights(w))
    assert env.clone_state() == reference.clone_state()


@pytest.mark.parametrize("weights, error, text", [
    ([0.1, 0.2], m.InvalidArgument,
     "[INVALID_ARGUMENT] expected 3 weights (one per symbol), got 2"),
    ([0.1, float("nan"), 0.2], m.InvalidArgument, "[INVALID_ARGUMENT] weights[1] must be finite, got NaN"),
    ([0.1, 0.2, float("-inf")], m.InvalidArgument, "[INVALID_ARGUMENT] weights[2] must be finite, got -inf"),
    (np.zeros((1, 3)), m.InvalidArgument,
     "[INVALID_ARGUMENT] weights must be one-dimensional (one per symbol), got shape (1, 3)"),
    ("0.1", TypeError, "argument 'weights': must be an array of floats, not str"),
    (b"\x00" * 24, TypeError, "argument 'weights': must be an array of floats, not bytes"),
    ([0.1, "x", 0.2], TypeError, None),
    (None, TypeError, None),
])
def test_single_refusals_name_the_fault_and_change_nothing(weights, error, text):
    env = m.TradingEnv(n_symbols=3)
    env.step_weights([0.3, 0.3, 0.3])
    before = env.clone_state()
    with pytest.raises(error) as info:
        env.step_weights(weights)
    if text is not None:
        assert str(info.value) == text
    assert env.clone_state() == before


@pytest.mark.parametrize("weights, error, text", [
    (np.zeros((3, 2)), m.InvalidArgument,
     "[INVALID_ARGUMENT] expected weights of shape (2, 2) (lanes, symbols), got (3, 2)"),
    (np.zeros(4), m.InvalidArgument,
     "[INVALID_ARGUMENT] expected weights of shape (2, 2) (lanes, symbols), got (4,)"),
    ([[0.0, 0.0], [0.0, float("inf")]], m.InvalidArgument,
     "[INVALID_ARGUMENT] weights[1, 1] must be finite, got inf"),
    ([[0.0, 0.0], [0.0]], m.InvalidArgument,
     "[INVALID_ARGUMENT] weights row 1 has 1 weights, expected 2"),
    ("[[0,0],[0,0]]", TypeError, "argument 'weights': must be an array of floats, not str"),
])
def test_vec_refusals_change_nothing(weights, error, text):
    vec = m.VecTradingEnv([1, 2], n_symbols=2, n_days=3)
    for _ in range(3):  # the last step leaves both lanes pending a reset
        vec.step_weights(np.full((2, 2), 0.2))
    before = pickle.dumps(vec)
    with pytest.raises(error) as info:
        vec.step_weights(weights)
    assert str(info.value) == text
    assert pickle.dumps(vec) == before


def test_results_are_fresh_arrays_the_caller_owns():
    vec = m.VecTradingEnv([1, 2], n_symbols=2)
    first = vec.step_weights(np.zeros((2, 2)))
    kept = first["closes"].copy()
    second = vec.step_weights(np.full((2, 2), 0.5))
    assert (first["closes"] == kept).all() and first["closes"] is not second["closes"]
    assert vec.observation_arrays()["closes"].shape == (2, LOOKBACK, 2)


def test_array_episode_golden_fingerprint():
    env = m.TradingEnv()
    tape = bytearray()
    done, k = False, 0
    while not done:
        w = np.array([0.4, -0.2, 0.1, 0.0]) * (1 if k % 3 else -1) + 0.05 * (k % 5)
        obs, reward, done, nav = env.step_weights(w)
        tape += struct.pack("<dd?q", reward, nav, done, obs["history_len"])
        tape += obs["closes"].tobytes() + obs["shares"].tobytes() + struct.pack("<d", obs["cash"])
        k += 1
    assert k == 120
    assert (fnv1a64(bytes(tape)), fnv1a64(env.clone_state())) == GOLDEN_ARRAY_EPISODE


GOLDEN_ARRAY_EPISODE = (0xA32BF88E4AF6FEC0, 0xACC8601D0FCCD04B)


def test_the_module_imports_and_steps_without_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import corvane\n"
        "from corvane import corvane_py as m\n"
        "env = m.TradingEnv()\n"
        "env.step('{\"orders\":[]}')\n"
        "try:\n"
        "    env.step_weights([0.0] * 4)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "step_weights needs NumPy (pip install numpy)\n"


def test_a_book_with_an_extra_entry_is_refused_and_both_paths_agree():
    by_json, by_arrays = m.TradingEnv(n_symbols=3), m.TradingEnv(n_symbols=3)
    state = json.loads(by_json.clone_state())
    # Sorts before every data-set symbol, so position j would no longer be
    # symbol j; such a checkpoint never reaches the book.
    state["book"]["shares"]["AAA"] = 7.0
    for env in (by_json, by_arrays):
        with pytest.raises(m.InvalidArgument, match='symbol "AAA" that the data set lacks'):
            env.restore_state(json.dumps(state))
    obs, _, _, _ = by_json.step(weights_decision(symbols_of(m.TradingEnv(n_symbols=3)),
                                                 [0.2, -0.1, 0.3]))
    arrays, _, _, _ = by_arrays.step_weights([0.2, -0.1, 0.3])
    assert_arrays_show(arrays, json.loads(obs))
    assert by_arrays.clone_state() == by_json.clone_state()
