import json

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("pettingzoo")
from pettingzoo.test import parallel_api_test, parallel_seed_test  # noqa: E402

from corvane import corvane_py as native  # noqa: E402
from corvane.pettingzoo import MarketParallelEnv  # noqa: E402

MARKETS = [
    {},
    {"n_agents": 3, "n_symbols": 2, "richness": "data_rich", "n_days": 60},
    {"n_agents": 1, "richness": "data_poor", "distribution_mode": "extreme"},
]


@pytest.mark.parametrize("kwargs", MARKETS)
def test_passes_pettingzoo_checks(kwargs):
    parallel_api_test(MarketParallelEnv(**kwargs), num_cycles=300)
    parallel_seed_test(lambda: MarketParallelEnv(**kwargs))


def test_steps_are_the_markets_own():
    """Rewards, NAVs and observations are exactly those of the engine's market."""
    env = MarketParallelEnv(n_agents=2, n_days=40, dtype=np.float64)
    observations, _ = env.reset(seed=11)
    market = native.PyMarketClearing(n_agents=2, n_days=40, seed=11)
    start = json.loads(market.reset_market())
    assert env.scenario_seed == 11
    first = start["observations"][0]["symbols"][2]["close_history"]
    assert observations["agent_0"]["closes"][:, 2].tolist() == first
    rng = np.random.default_rng(5)
    steps = 0
    while env.agents:
        actions = {a: rng.uniform(-1, 1, 4) for a in env.agents}
        observations, rewards, terminations, truncations, infos = env.step(actions)
        vectors = [actions[a].tolist() for a in env.possible_agents]
        expected = json.loads(market.step_market(json.dumps(vectors)))
        for i, agent in enumerate(env.possible_agents):
            assert rewards[agent] == expected["rewards"][i]
            assert infos[agent]["nav"] == expected["navs"][i]
            obs = expected["observations"][i]
            assert observations[agent]["cash"].tolist() == [obs["cash"]]
            assert truncations[agent] == expected["done"]
            assert not terminations[agent]
        steps += 1
    assert steps == 40 - 20


def test_short_history_pads_with_the_earliest_close():
    env = MarketParallelEnv(n_days=30, richness="data_rich", dtype=np.float64)
    observations, _ = env.reset(seed=2)
    closes = observations["agent_0"]["closes"]
    assert closes.shape == (50, 4)
    market = native.PyMarketClearing(n_days=30, seed=2, richness="data_rich")
    history = json.loads(market.reset_market())["observations"][0]["symbols"][0]["close_history"]
    real = len(history)
    assert real < 50
    assert closes[-real:, 0].tolist() == history
    assert (closes[: 50 - real, 0] == history[0]).all()


def test_a_ruined_agent_leaves_while_the_others_trade_on():
    env = MarketParallelEnv(kyle_lambda=50.0, weight_low=-50.0, weight_high=50.0)
    env.reset(seed=1)
    _, _, terminations, truncations, infos = env.step(
        {"agent_0": np.full(4, 50.0), "agent_1": np.zeros(4)})
    assert terminations == {"agent_0": True, "agent_1": False}
    assert infos["agent_0"]["nav"] <= 0.0
    assert env.agents == ["agent_1"]
    observations, rewards, *_ = env.step({"agent_1": np.full(4, 0.1)})
    assert list(observations) == list(rewards) == ["agent_1"]


def test_weights_are_fractions_of_nav():
    env = MarketParallelEnv(n_agents=1)
    env.reset(seed=4)
    observations, *_ = env.step({"agent_0": np.array([0.4, -0.2, 0.0, 0.1])})
    # Fills are partial and the price moves, so the weights are near, not at, the targets.
    weights = observations["agent_0"]["weights"]
    assert weights[2] == 0.0
    assert np.all(np.sign(weights) == np.sign([0.4, -0.2, 0.0, 0.1]))


@pytest.mark.parametrize("action, message", [
    (np.zeros(3), r"action of agent_0 has shape \(3,\), expected \(4,\)"),
    (np.array([0.1, np.nan, 0.0, 0.0]), "action of agent_0 has a non-finite weight at index 1"),
    (np.array([0.1, 0.0, np.inf, 0.0]), "action of agent_0 has a non-finite weight at index 2"),
])
def test_bad_actions_are_refused_before_the_market_moves(action, message):
    env = MarketParallelEnv()
    env.reset(seed=3)
    before = env._market
    with pytest.raises(ValueError, match=message):
        env.step({"agent_0": action, "agent_1": np.zeros(4)})
    assert env._market is before
    _, _, _, _, infos = env.step({"agent_0": np.zeros(4), "agent_1": np.zeros(4)})
    assert infos["agent_0"]["cursor"] == 21


def test_misuse_is_a_clear_error():
    env = MarketParallelEnv()
    env.reset(seed=0)
    with pytest.raises(ValueError, match=r"not live: \['agent_9'\]"):
        env.step({"agent_9": np.zeros(4)})
    with pytest.raises(TypeError, match="reset"):
        MarketParallelEnv(seed=3)
    with pytest.raises(ValueError, match="weight_low"):
        MarketParallelEnv(weight_low=1.0, weight_high=1.0)
    with pytest.raises(native.InvalidArgument, match="unknown richness"):
        MarketParallelEnv(richness="rich")
    with pytest.raises(TypeError, match=r"MarketParallelEnv\(\) got .*: 'n_agent'"):
        MarketParallelEnv(n_agent=3)
    with pytest.raises(ValueError, match="unknown render_mode 'human'"):
        MarketParallelEnv(render_mode="human")


def test_unseeded_resets_follow_the_last_seed():
    def scenario_seeds(env):
        env.reset(seed=9)
        return [env.scenario_seed] + [env.reset()[1] and env.scenario_seed for _ in range(3)]

    first = scenario_seeds(MarketParallelEnv())
    assert first == scenario_seeds(MarketParallelEnv())
    assert first[0] == 9 and len(set(first)) == 4


MARKET_SETUPS = [
    {"n_agents": 3, "n_days": 45},
    {"n_agents": 2, "n_symbols": 3, "richness": "data_rich", "n_days": 30,
     "distribution_mode": "hard", "vol_scale": 0.5},
    {"n_agents": 1, "richness": "data_poor", "lambda_radius": 0.05, "eta_radius": 0.02,
     "uncertainty_correlation": 0.3, "impact_exponent": 0.5, "n_days": 30},
]


def json_arrays(result: dict, lookback: int) -> dict:
    """What the JSON of step_market says, in the layout of step_market_arrays."""
    from corvane.pettingzoo import observation_arrays

    observations = result["observations"]
    first = observation_arrays(observations[0], lookback)
    return {
        "closes": first["closes"],
        "weights": np.array([observation_arrays(o, lookback)["weights"] for o in observations]),
        "shares": np.array([[p["shares"] for p in o["portfolio"]] for o in observations]),
        "cash": np.array([o["cash"] for o in observations]),
        "rewards": np.array(result.get("rewards", [0.0] * len(observations))),
        "navs": np.array(result.get("navs", [o["cash"] for o in observations])),
        "fill_size": np.array([[f["size"] for f in fills] for fills in result.get("fills", [])]),
        "fill_price": np.array([[f["fill_price"] for f in fills]
                                for fills in result.get("fills", [])]),
    }


def same_bits(got, expected) -> bool:
    return (got.dtype == expected.dtype and got.shape == expected.shape
            and got.tobytes() == expected.tobytes())


def assert_rounded_to_float32(got: dict, full: dict):
    """The float32 methods' arrays: the observations are the float64 ones
    rounded as NumPy rounds them, everything else is the same."""
    assert got.keys() == full.keys()
    for key, value in full.items():
        if key in ("closes", "shares", "weights", "cash"):
            assert same_bits(got[key], value.astype(np.float32)), key
        elif isinstance(value, np.ndarray):
            assert same_bits(got[key], value), key
        else:
            assert got[key] == value, key


@pytest.mark.parametrize("setup", MARKET_SETUPS)
def test_market_array_path_is_step_market_bit_for_bit(setup):
    by_json = native.PyMarketClearing(seed=7, **setup)
    by_arrays = native.PyMarketClearing(seed=7, **setup)
    by_float32 = native.PyMarketClearing(seed=7, **setup)
    lookback = json.loads(by_json.richness)["lookback"]
    start = json.loads(by_json.reset_market())
    got = by_arrays.reset_market_arrays()
    assert_rounded_to_float32(by_float32.reset_market_arrays32(), got)
    expected = json_arrays(start, lookback)
    for key in ("closes", "shares", "cash", "weights"):
        assert np.array_equal(got[key], expected[key]), key
    assert got["cursor"] == start["cursor"]
    rng = np.random.default_rng(3)
    shape = (by_json.num_agents, len(by_json.symbols))
    weights = np.zeros(shape)
    while not by_json.done:
        # Held weights now and then: zero trades are a path of their own.
        weights = rng.uniform(-1.5, 1.5, shape) if rng.random() < 0.8 else weights
        result = json.loads(by_json.step_market(json.dumps(weights.tolist())))
        got = by_arrays.step_market_arrays(weights)
        assert_rounded_to_float32(by_float32.step_market_arrays32(weights), got)
        expected = json_arrays(result, lookback)
        for key, value in expected.items():
            assert np.array_equal(got[key], value), key
        assert got["cleared_mids"].tolist() == result["cleared_mids"]
        assert got["net_flow"].tolist() == result["net_flow"]
        assert (got["done"], got["cursor"]) == (result["done"], result["cursor"])
        history = len(result["observations"][0]["symbols"][0]["close_history"])
        assert got["history_len"].tolist() == [history] * shape[1]
    assert by_arrays.done and pickle_state(by_arrays) == pickle_state(by_json)
    assert pickle_state(by_float32) == pickle_state(by_json)


def pickle_state(market):
    import pickle

    return pickle.dumps(market)


@pytest.mark.parametrize("method", ["step_market_arrays", "step_market_arrays32"])
@pytest.mark.parametrize("weights, message", [
    (np.zeros((2, 3)), r"expected weights of shape \(2, 4\) \(agents, symbols\), got \(2, 3\)"),
    (np.zeros(8), r"got \(8,\)"),
    (np.array([[0.0, 0.1, np.nan, 0.0], [0.0] * 4]), r"weights\[0, 2\] must be finite, got NaN"),
])
def test_market_array_step_refusals_leave_the_market_unchanged(method, weights, message):
    market = native.PyMarketClearing()
    before = pickle_state(market)
    with pytest.raises(native.InvalidArgument, match=message):
        getattr(market, method)(weights)
    assert pickle_state(market) == before


def test_flattened_market_vectorises_with_supersuit_after_a_bankruptcy():
    ss = pytest.importorskip("supersuit")
    env = MarketParallelEnv(n_agents=3, n_days=40, flatten=True, normalize=True,
                            kyle_lambda=50.0, weight_low=-50.0, weight_high=50.0)
    vec = ss.pettingzoo_env_to_vec_env_v1(ss.black_death_v3(env))
    observations, _ = vec.reset(seed=2)
    assert observations.shape == (3, 20 * 4 + 4 + 1) and observations.dtype == np.float32
    actions = np.zeros((3, 4), dtype=np.float32)
    actions[0] = 50.0  # agent_0 buys itself into ruin at once
    observations, rewards, terminations, truncations, infos = vec.step(actions)
    assert [info["nav"] <= 0.0 for info in infos] == [True, False, False]
    for _ in range(5):
        # The ruined agent is a dead one to black_death: zeros, and no reward.
        observations, rewards, terminations, truncations, _ = vec.step(np.zeros((3, 4)))
        assert not observations[0].any() and rewards[0] == 0.0
        assert np.isfinite(observations[1:]).all() and not truncations.any()


@pytest.mark.parametrize("options", [{}, {"flatten": True}, {"normalize": True},
                                     {"flatten": True, "normalize": True}])
def test_float32_observations_are_the_float64_ones_rounded(options):
    """Rewards and infos are the same in either dtype, and each float32
    observation is the float64 one rounded once."""
    setup = {"n_agents": 3, "n_days": 30, "capital": 0.1, **options}  # 0.1 is no float32
    wide = MarketParallelEnv(dtype=np.float64, **setup)
    narrow = MarketParallelEnv(**setup)
    rng = np.random.default_rng(8)
    outputs = wide.reset(seed=4), narrow.reset(seed=4)
    while True:
        (wide_obs, *wide_rest), (narrow_obs, *narrow_rest) = outputs
        assert wide_rest == narrow_rest
        for agent, observation in wide_obs.items():
            parts = observation if isinstance(observation, dict) else {"flat": observation}
            narrow_parts = (narrow_obs[agent] if isinstance(observation, dict)
                            else {"flat": narrow_obs[agent]})
            for key, value in parts.items():
                assert same_bits(narrow_parts[key], value.astype(np.float32)), key
        if not wide.agents:
            break
        actions = {a: rng.uniform(-1, 1, 4) for a in wide.agents}
        outputs = wide.step(actions), narrow.step(actions)


def test_market_clips_and_counts_weights_outside_the_space():
    env = MarketParallelEnv(dtype=np.float64)
    twin = MarketParallelEnv(dtype=np.float64)
    env.reset(seed=5)
    twin.reset(seed=5)
    big = {"agent_0": np.array([2.0, -3.0, 0.5, 0.0]), "agent_1": np.zeros(4)}
    inside = {"agent_0": np.array([1.0, -1.0, 0.5, 0.0]), "agent_1": np.zeros(4)}
    observations, rewards, _, _, infos = env.step(big)
    expected, expected_rewards, _, _, expected_infos = twin.step(inside)
    assert [infos[a]["clipped"] for a in env.possible_agents] == [2, 0]
    assert rewards == expected_rewards
    assert all(np.array_equal(observations[a]["closes"], expected[a]["closes"])
               for a in env.possible_agents)


def test_market_renders_one_line():
    env = MarketParallelEnv(render_mode="ansi")
    env.reset(seed=0)
    env.step({a: np.zeros(4) for a in env.agents})
    assert env.render() == "bar 21: navs [1.0, 1.0]"
