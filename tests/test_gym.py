import json

import pytest

np = pytest.importorskip("numpy")
gymnasium = pytest.importorskip("gymnasium")
from gymnasium.utils.env_checker import check_env, data_equivalence  # noqa: E402
from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402

from corvane import corvane_py as native  # noqa: E402
from corvane.gym import ENV_ID, TradingGymEnv, TradingVectorEnv  # noqa: E402

CSV = "date,symbol,close\n" + "".join(
    f"2024-01-{d:02d},{s},{100.0 + d * (1.5 if s == 'AAA' else -0.7) + (d % 3)}\n"
    for d in range(1, 29) for s in ("AAA", "BBB"))

CONFIGS = [
    {},
    {"n_symbols": 1, "n_days": 30, "distribution_mode": "hard"},
    {"n_symbols": 6, "n_days": 50, "window_start": 10, "fee_bps": 0.0},
    {"csv_text": CSV},
]


@pytest.mark.parametrize("kwargs", CONFIGS)
def test_passes_the_gymnasium_checker(kwargs):
    env = gymnasium.make(ENV_ID, **kwargs)
    check_env(env.unwrapped)
    env.close()


def rollout(env, seed, steps):
    """Random policy over several episodes; returns everything the agent saw."""
    env.action_space.seed(seed)
    observation, info = env.reset(seed=seed)
    seen = [(observation, info)]
    for _ in range(steps):
        observation, reward, terminated, truncated, info = env.step(env.action_space.sample())
        assert observation in env.observation_space
        seen.append((observation, reward, terminated, truncated, info))
        if terminated or truncated:
            seen.append(env.reset())
    return seen


def test_random_policy_runs_and_replays_exactly():
    first = rollout(gymnasium.make(ENV_ID, n_days=40), seed=7, steps=300)
    second = rollout(gymnasium.make(ENV_ID, n_days=40), seed=7, steps=300)
    assert data_equivalence(first, second, exact=True)
    ends = [i for i, item in enumerate(first) if len(item) == 5 and item[3]]
    # Episodes of 40 bars end every 40 steps; the resets between draw new scenarios.
    assert len(ends) == 7
    seeds = {item[1]["scenario_seed"] for item in first if len(item) == 2}
    assert len(seeds) == 8 and 7 in seeds


def test_steps_are_the_engines_target_weight_decisions():
    env = TradingGymEnv(n_days=30)
    observation, info = env.reset(seed=3)
    twin = native.TradingEnv(n_days=30, seed=3)
    start = json.loads(twin.reset())
    symbols = [s["symbol"] for s in start["symbols"]]
    assert observation["closes"][-1].tolist() == [s["close_history"][-1] for s in start["symbols"]]
    assert info["nav"] == start["cash"] == observation["cash"][0]
    rng = np.random.default_rng(1)
    done = False
    while not done:
        action = rng.uniform(-1, 1, len(symbols))
        observation, reward, terminated, done, info = env.step(action)
        decision = {"orders": [{"symbol": s, "action": "buy", "target_weight": float(w)}
                               for s, w in zip(symbols, action)]}
        text, expected_reward, expected_done, expected_info = twin.step(json.dumps(decision))
        expected = json.loads(text)
        assert reward == expected_reward and done == expected_done and not terminated
        assert info["nav"] == json.loads(expected_info)["nav"]
        assert observation["cash"][0] == expected["cash"]
        for column, snapshot in enumerate(expected["symbols"]):
            history = snapshot["close_history"]
            assert observation["closes"][-len(history):, column].tolist() == history
        held = np.array([p["shares"] for p in expected["portfolio"]])
        values = held * observation["closes"][-1]
        assert np.allclose(observation["weights"], values / (expected["cash"] + values.sum()),
                           rtol=1e-12, atol=0.0)
    assert twin.clone_state() == env._env.clone_state()


@pytest.mark.parametrize("action", [np.zeros(3), np.array([0.1, np.nan, 0.0, 0.0])])
def test_a_refused_action_leaves_the_episode_untouched(action):
    env = TradingGymEnv()
    env.reset(seed=5)
    before = env._env.clone_state()
    with pytest.raises(native.InvalidArgument):
        env.step(action)
    assert env._env.clone_state() == before


class ReplayingEnv(TradingGymEnv):
    """The single environment, recycled onto its first scenario as the engine's lanes are.

    Gymnasium's own vector environment over these is the reference the
    engine-backed vector environment must match step for step.
    """

    def reset(self, *, seed=None, options=None):
        if seed is not None:
            self._first_seed = seed
        return super().reset(seed=self._first_seed, options=options)


@pytest.mark.parametrize("mode, gymnasium_mode", [
    ("next_step", AutoresetMode.NEXT_STEP),
    ("same_step", AutoresetMode.SAME_STEP),
    ("disabled", AutoresetMode.DISABLED),
])
def test_vector_env_matches_gymnasiums_own_vector_env(mode, gymnasium_mode):
    kwargs = {"n_days": 25, "n_symbols": 3}
    ours = TradingVectorEnv(4, autoreset_mode=mode, **kwargs)
    reference = SyncVectorEnv([lambda: ReplayingEnv(**kwargs) for _ in range(4)],
                              autoreset_mode=gymnasium_mode)
    assert ours.metadata["autoreset_mode"] is gymnasium_mode
    assert ours.single_observation_space == reference.single_observation_space
    assert ours.single_action_space == reference.single_action_space
    ours.action_space.seed(2)
    first_a = ours.reset(seed=100)
    first_b = reference.reset(seed=100)
    assert ours.scenario_seeds == [100, 101, 102, 103]
    assert data_equivalence(first_a, first_b, exact=True)
    finals = 0
    for step in range(80):
        if mode == "disabled" and step % 25 == 0 and step:
            # Without auto-reset the caller starts the next episodes.
            assert data_equivalence(ours.reset(seed=100), reference.reset(seed=100), exact=True)
        actions = ours.action_space.sample()
        ours_step = ours.step(actions)
        reference_step = reference.step(actions)
        assert data_equivalence(ours_step, reference_step, exact=True)
        assert ours_step[0] in ours.observation_space
        finals += "final_obs" in reference_step[4]
    assert finals == (3 if mode == "same_step" else 0)


def test_vector_env_works_under_gymnasiums_vector_wrappers():
    envs = gymnasium.wrappers.vector.RecordEpisodeStatistics(
        TradingVectorEnv(8, autoreset_mode="next_step", n_days=20))
    envs.reset(seed=0)
    envs.action_space.seed(0)
    episodes = 0
    for _ in range(300):
        _, rewards, _, truncated, infos = envs.step(envs.action_space.sample())
        assert np.isfinite(rewards).all()
        episodes += int(infos.get("_episode", np.zeros(8, bool)).sum())
        assert rewards.dtype == np.float64 and truncated.dtype == np.bool_
    assert episodes == 8 * (300 // 21)


@pytest.mark.parametrize("make, error, message", [
    (lambda: TradingVectorEnv(0), ValueError, "num_envs must be a positive int"),
    (lambda: TradingVectorEnv(2, autoreset_mode="sometimes"), ValueError,
     "unknown autoreset_mode 'sometimes'"),
    (lambda: TradingVectorEnv(2, seeds=[1, 2]), TypeError, "'seeds' is set by reset"),
    (lambda: TradingGymEnv(seed=4), TypeError, "'seed' is set by reset"),
    (lambda: TradingGymEnv(weight_low=0.5, weight_high=0.5), ValueError, "weight_low"),
    (lambda: TradingGymEnv(distribution_mode="Calm"), native.InvalidArgument,
     "unknown distribution_mode"),
])
def test_bad_construction_is_a_clear_error(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_vector_reset_refuses_what_the_engine_cannot_do():
    envs = TradingVectorEnv(3)
    with pytest.raises(ValueError, match="reset_mask must select every lane"):
        envs.reset(options={"reset_mask": np.array([True, False, True])})
    with pytest.raises(ValueError, match="expected 3 seeds, got 2"):
        envs.reset(seed=[1, 2])
    observation, _ = envs.reset(seed=[5, 6, 7], options={"reset_mask": np.ones(3, bool)})
    assert envs.scenario_seeds == [5, 6, 7]
