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
    env = TradingGymEnv(n_days=30, dtype=np.float64)   # the engine's numbers, bit for bit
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


@pytest.mark.parametrize("mode, gymnasium_mode", [
    ("next_step", AutoresetMode.NEXT_STEP),
    ("same_step", AutoresetMode.SAME_STEP),
    ("disabled", AutoresetMode.DISABLED),
])
def test_vector_env_matches_gymnasiums_own_vector_env(mode, gymnasium_mode):
    """Episode after episode, each lane draws the scenarios the single env would."""
    kwargs = {"n_days": 12, "n_symbols": 3}
    ours = TradingVectorEnv(4, autoreset_mode=mode, **kwargs)
    reference = SyncVectorEnv([lambda: TradingGymEnv(**kwargs) for _ in range(4)],
                              autoreset_mode=gymnasium_mode)
    assert ours.metadata["autoreset_mode"] is gymnasium_mode
    assert ours.single_observation_space == reference.single_observation_space
    assert ours.single_action_space == reference.single_action_space
    ours.action_space.seed(2)
    assert data_equivalence(ours.reset(seed=100), reference.reset(seed=100), exact=True)
    assert ours.scenario_seeds == [100, 101, 102, 103]
    seeds = set()
    for _ in range(60):
        # Out-of-space weights too: both clip them and count them alike.
        actions = ours.action_space.sample() * 1.5
        ours_step = ours.step(actions)
        reference_step = reference.step(actions)
        assert data_equivalence(ours_step, reference_step, exact=True)
        assert ours_step[0] in ours.observation_space
        seeds.update(ours.scenario_seeds)
        done = ours_step[2] | ours_step[3]
        if mode == "disabled" and done.any():
            # Without auto-reset the caller starts the finished lanes' next episodes.
            options = {"reset_mask": done}
            assert data_equivalence(ours.reset(options=dict(options)),
                                    reference.reset(options=dict(options)), exact=True)
            seeds.update(ours.scenario_seeds)
    # Four lanes over at least five episodes each, every one a scenario of its own.
    assert len(seeds) >= 4 * 5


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


def test_reset_mask_restarts_only_the_chosen_lanes():
    envs = TradingVectorEnv(3, n_days=20)
    envs.reset(seed=[5, 6, 7])
    for _ in range(4):
        stepped, *_ = envs.step(np.full((3, 4), 0.2))
    mask = np.array([False, True, False])
    observation, info = envs.reset(seed=[None, 50, None], options={"reset_mask": mask})
    assert envs.scenario_seeds == [5, 50, 7]
    fresh, _ = TradingGymEnv(n_days=20).reset(seed=50)
    assert data_equivalence({k: v[1] for k, v in observation.items()}, fresh, exact=True)
    for kept in (0, 2):
        assert data_equivalence({k: v[kept] for k, v in observation.items()},
                                {k: v[kept] for k, v in stepped.items()}, exact=True)
    assert info["_nav"].tolist() == mask.tolist() and info["scenario_seed"][1] == 50


@pytest.mark.parametrize("seed, options, error, message", [
    ([1, 2], None, ValueError, "expected 3 seeds, got 2"),
    (None, {"reset_mask": np.array([1, 0, 1])}, ValueError, "must be a bool array of shape"),
    (None, {"reset_mask": np.ones(2, bool)}, ValueError, "must be a bool array of shape"),
])
def test_vector_reset_refusals(seed, options, error, message):
    envs = TradingVectorEnv(3)
    envs.reset(seed=1)
    with pytest.raises(error, match=message):
        envs.reset(seed=seed, options=options)
    assert envs.scenario_seeds == [1, 2, 3]


def test_render_mode_is_gymnasiums_own():
    env = gymnasium.make(ENV_ID, render_mode="ansi", n_days=10, n_symbols=2)
    env.reset(seed=3)
    observation, _, _, _, info = env.step(np.array([0.5, -0.25]))
    weights = observation["weights"]
    assert env.render() == (f"2025-002 nav={info['nav']:.6f} "
                            f"weights=[{weights[0]:+.4f} {weights[1]:+.4f}]")
    quiet = gymnasium.make(ENV_ID, render_mode=None)
    quiet.reset(seed=0)
    assert quiet.render() is None
    with pytest.raises(ValueError, match="unknown render_mode 'human'"):
        TradingGymEnv(render_mode="human")


@pytest.mark.parametrize("make, message", [
    (lambda: TradingGymEnv(n_day=5), r"TradingGymEnv\(\) got unexpected keyword argument\(s\): 'n_day'"),
    (lambda: TradingGymEnv(csv_text=CSV, n_days=5, colour=1),
     r"argument\(s\): 'n_days', 'colour'"),
    (lambda: TradingVectorEnv(2, lanes=3), r"TradingVectorEnv\(\) got .*: 'lanes'"),
])
def test_unknown_keywords_are_refused_by_name(make, message):
    with pytest.raises(TypeError, match=message):
        make()


@pytest.mark.parametrize("options", [
    {"flatten": True}, {"normalize": True}, {"dtype": np.float64},
    {"flatten": True, "normalize": True},
])
def test_observation_options_pass_the_checker_and_keep_the_numbers(options):
    env = TradingGymEnv(n_days=15, **options)
    check_env(env, skip_render_check=True)
    plain = TradingGymEnv(n_days=15, dtype=np.float64)
    observation, _ = env.reset(seed=4)
    expected, _ = plain.reset(seed=4)
    action = np.array([0.3, 0.1, -0.2, 0.0], dtype=env.action_space.dtype)
    for _ in range(3):
        observation, *_ = env.step(action)
        expected, *_ = plain.step(action)
    closes = expected["closes"] / expected["closes"][-1] if options.get("normalize") else \
        expected["closes"]
    parts = [closes.ravel(), expected["weights"], expected["cash"]]
    got = observation if options.get("flatten") else np.concatenate(
        [observation["closes"].ravel(), observation["weights"], observation["cash"]])
    assert got.dtype == env.action_space.dtype == (options.get("dtype") or np.float32)
    assert np.array_equal(got, np.concatenate(parts).astype(got.dtype))


def test_actions_outside_the_space_are_clipped_and_counted():
    env, plain = TradingGymEnv(n_days=15), TradingGymEnv(n_days=15)
    env.reset(seed=1)
    plain.reset(seed=1)
    *clipped_step, info = env.step(np.array([3.0, -2.0, 0.5, 1.0]))
    *expected, plain_info = plain.step(np.array([1.0, -1.0, 0.5, 1.0]))
    assert info["clipped"] == 2 and plain_info["clipped"] == 0
    assert data_equivalence(clipped_step, expected, exact=True)
