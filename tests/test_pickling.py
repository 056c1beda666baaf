"""pickle, copy.copy and copy.deepcopy of the four classes: a round trip gives
an object whose every later output is byte-identical to the original's, also
in a child process started by fork or spawn; malformed states are refused."""

import copy
import json
import multiprocessing
import pickle

import numpy as np
import pytest

from corvane import corvane_py as m

CSV = "date,symbol,close,dividend\n" + "".join(
    f"2024-03-{t + 1:02d},{s},{10.0 + k + 0.37 * ((t * (k + 2)) % 5)},{0.05 if t == 3 else 0.0}\n"
    for t in range(8) for k, s in enumerate(["AA", "BB", "CC"]))
ORDERS = ('[{"agent":7,"kind":"limit","side":"sell","price_tick":101,"qty":4},'
          '{"agent":3,"kind":"limit","side":"buy","price_tick":100,"qty":10},'
          '{"agent":3,"kind":"limit","side":"buy","price_tick":100,"qty":5},'
          '{"agent":4,"kind":"limit","side":"buy","price_tick":99,"qty":2},'
          '{"agent":1,"kind":"cancel","id":1},{"agent":1,"kind":"modify","id":3,"new_qty":1}]')


def hold_all(n):
    return json.dumps([{"orders": []}] * n)


def env_history(env):
    """Steps through both paths until past the end of the window."""
    symbols = [s["symbol"] for s in json.loads(env.reset())["symbols"]]
    for k in range(5):
        env.step(json.dumps({"orders": [{"symbol": symbols[k % len(symbols)], "action": "buy",
                                         "target_weight": 0.3 - 0.1 * k}]}))
        env.step_weights(np.linspace(-0.4, 0.6, len(symbols)) * (k - 2))


def env_later(env):
    out = [env.clone_state(), env.effective_config, env.scenario_seed]
    n = env.observation_arrays()["shares"].shape[0]
    for k in range(12):
        obs, reward, done, nav = env.step_weights(np.full(n, 0.2 * (k % 3) - 0.1))
        out += [obs["closes"].tobytes(), obs["shares"].tobytes(), obs["cash"], reward, done, nav]
        out.append(env.step('{"orders":[]}'))
    return out + [env.clone_state(), env.reset()]


def vec_history(vec):
    n = vec.num_envs
    s = vec.observation_arrays()["shares"].shape[1]
    for k in range(4):
        vec.step_weights(np.full((n, s), 0.1 * k))
        vec.step_batch(hold_all(n))


def vec_later(vec):
    n = vec.num_envs
    s = vec.observation_arrays()["shares"].shape[1]
    out = [vec.num_envs, vec.autoreset_mode, vec.scenario_seeds]
    for k in range(7):
        out.append(vec.step_batch(hold_all(n)))
        batch = vec.step_weights(np.full((n, s), 0.3 - 0.1 * k))
        out += [(key, value.tobytes()) for key, value in sorted(batch.items())]
    return out + [vec.reset_batch()]


def book_history(book):
    book.step_book(ORDERS)


def book_later(book):
    out = [book.ladder(), book.uncross(), book.sweep_cost("sell", 7)]
    out.append(book.step_book('[{"agent":9,"kind":"market","side":"sell","qty":12},'
                              '{"agent":2,"kind":"limit","side":"buy","price_tick":98,"qty":3},'
                              '{"agent":5,"kind":"limit","side":"sell","price_tick":102,"qty":6}]'))
    return out + [book.reset_book(), book.step_book(ORDERS)]


def market_history(market):
    market.step_market("[[0.25,0,0,0],[0,0,-0.1,0]]")
    market.set_impact_exponent(0.5)
    market.step_market("[[0.1,0.2,0,0],[0,0.3,-0.1,0]]")


def market_later(market):
    out = [market.done, market.symbols, market.num_agents, market.scenario_seed,
           market.impact_exponent, market.richness, market.uncertainty]
    for k in range(4):
        out.append(market.step_market(json.dumps([[0.1 * k, 0, 0, 0], [0, 0, 0, -0.1 * k]])))
    return out + [market.reset_market(), market.step_market("[[0.2,0,0,0],[0,0,0,0.2]]")]


CASES = {
    "env-synthetic": (lambda: m.TradingEnv(n_symbols=3, n_days=12, seed=4, exec_seed=9),
                      env_history, env_later),
    "env-scenario": (lambda: m.TradingEnv(n_days=40, seed=2, distribution_mode="hard",
                                          window_start=25, max_participation=0.3),
                     env_history, env_later),
    "env-csv": (lambda: m.TradingEnv.from_csv(CSV, seed=3, fee_bps=-1.0), env_history, env_later),
    "vec-next-step": (lambda: m.VecTradingEnv([5, 6, 7], n_symbols=2, n_days=4),
                      vec_history, vec_later),
    "vec-same-step": (lambda: m.VecTradingEnv([1, 2], n_days=5, autoreset_mode="same_step",
                                              exec_seed=11), vec_history, vec_later),
    "vec-csv": (lambda: m.VecTradingEnv.from_csv(CSV, [1, 2, 3], window_start=2,
                                                 autoreset_mode="disabled"),
                vec_history, vec_later),
    "order-book": (lambda: m.PyOrderBook(tick_size=0.05, levels=3), book_history, book_later),
    "market": (lambda: m.PyMarketClearing(n_agents=2, richness="data_rich", lambda_radius=0.1,
                                          eta_radius=0.02, uncertainty_correlation=0.3,
                                          vol_scale=0.5), market_history, market_later),
}


def made(name):
    make, history, _ = CASES[name]
    obj = make()
    history(obj)
    return obj


def later_outputs(name, obj):
    return CASES[name][2](obj)


ROUND_TRIPS = {f"pickle-{p}": (lambda obj, p=p: pickle.loads(pickle.dumps(obj, protocol=p)))
               for p in range(2, pickle.HIGHEST_PROTOCOL + 1)}
ROUND_TRIPS.update({"copy": copy.copy, "deepcopy": copy.deepcopy})


@pytest.mark.parametrize("trip", sorted(ROUND_TRIPS))
@pytest.mark.parametrize("name", sorted(CASES))
def test_round_trip_continues_byte_identically(name, trip):
    original = made(name)
    twin = ROUND_TRIPS[trip](original)
    assert type(twin) is type(original) and twin is not original
    assert later_outputs(name, twin) == later_outputs(name, original)


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_copy_is_independent_of_its_original(name):
    original = made(name)
    expected = later_outputs(name, made(name))
    twin = copy.copy(original)
    later_outputs(name, twin)  # moves the copy on; the original must not notice
    assert later_outputs(name, original) == expected


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_child_processes_continue_byte_identically(method):
    names = sorted(CASES)
    with multiprocessing.get_context(method).Pool(1) as pool:
        in_child = [pool.apply(later_outputs, (name, made(name))) for name in names]
    assert in_child == [later_outputs(name, made(name)) for name in names]


def malformed(name, edit):
    state = list(made(name).__getstate__())
    edit(state)
    return tuple(state)


def swap(index, value):
    def edit(state):
        state[index] = value
    return edit


def edit_book_orders(rows):
    def edit(state):
        tick, next_id, _ = state[1]
        state[1] = (tick, next_id, rows)
    return edit


def edit_market(index, value):
    def edit(state):
        market = list(state[2])
        market[index] = value
        state[2] = tuple(market)
    return edit


@pytest.mark.parametrize("name, edit, message", [
    ("env-synthetic", swap(0, "corvane.TradingEnv/0"),
     'not a state of this class (expected the tag "corvane.TradingEnv/1")'),
    ("vec-next-step", lambda s: s.pop(), 'not a state of this class (expected the tag '
     '"corvane.VecTradingEnv/1")'),
    ("vec-next-step", swap(4, [True]), "lanes, seeds and pending resets differ in length"),
    ("vec-next-step", swap(5, "sometimes"), 'unknown autoreset_mode "sometimes" (expected '
     'next_step | same_step | disabled)'),
    ("order-book", edit_book_orders([(True, 100, 0, 1, 5), (True, 99, 0, 1, 5)]),
     "resting order 1: repeated id"),
    ("order-book", edit_book_orders([(True, 100, 0, 1, 0)]), "resting order 0: quantity 0"),
    ("order-book", edit_book_orders([(True, 100, 9, 1, 5)]),
     "resting order 0: id not below the next id"),
    ("order-book", edit_book_orders([(True, 101, 0, 1, 5), (False, 100, 1, 1, 5)]),
     "bids and asks cross"),
    ("market", edit_market(8, b"\0" * 8), "mids has the wrong length"),
    ("market", edit_market(11, []), "a market needs at least one agent"),
    ("market", swap(5, -1.0), None),
    ("env-csv", swap(2, "not a tuple"), None),
    ("env-synthetic", lambda s: s.__setitem__(2, (0, 5, 99) + tuple(s[2][3:])),
     "invalid window [5, 99) over 12 bars"),
])
def test_malformed_states_are_refused(name, edit, message):
    cls = type(made(name))
    state = malformed(name, edit)
    with pytest.raises(m.InvalidArgument) as info:
        cls.__new__(cls).__setstate__(state)
    if message is not None:
        assert str(info.value) == "[INVALID_ARGUMENT] cannot unpickle: " + message
    else:
        assert str(info.value).startswith("[INVALID_ARGUMENT]")
