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
    env = MarketParallelEnv(n_agents=2, n_days=40)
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
    env = MarketParallelEnv(n_days=30, richness="data_rich")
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


def test_unseeded_resets_follow_the_last_seed():
    def scenario_seeds(env):
        env.reset(seed=9)
        return [env.scenario_seed] + [env.reset()[1] and env.scenario_seed for _ in range(3)]

    first = scenario_seeds(MarketParallelEnv())
    assert first == scenario_seeds(MarketParallelEnv())
    assert first[0] == 9 and len(set(first)) == 4
