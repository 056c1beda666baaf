"""corvane.sb3: the engine's batch as a Stable-Baselines3 VecEnv."""

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("stable_baselines3")
from gymnasium.utils.env_checker import data_equivalence  # noqa: E402
from stable_baselines3 import A2C, PPO, SAC  # noqa: E402
from stable_baselines3.common.vec_env import (  # noqa: E402
    DummyVecEnv, VecCheckNan, VecMonitor, VecNormalize)

from corvane.gym import TradingGymEnv  # noqa: E402
from corvane.sb3 import TradingVecEnv  # noqa: E402

KWARGS = {"n_days": 10, "n_symbols": 3}


def test_steps_as_sb3s_own_vec_env_over_the_gym_env_does():
    """Same seeds, same episodes: observations, rewards, dones and the
    terminal-observation infos of SB3's DummyVecEnv over TradingGymEnv."""
    ours = TradingVecEnv(4, **KWARGS)
    reference = DummyVecEnv([
        lambda: TradingGymEnv(flatten=True, normalize=True, dtype=np.float32, **KWARGS)
    ] * 4)
    assert ours.observation_space == reference.observation_space
    assert ours.action_space == reference.action_space
    for env in (ours, reference):
        env.seed(5)
    assert data_equivalence(ours.reset(), reference.reset(), exact=True)
    assert data_equivalence(ours.reset_infos, reference.reset_infos, exact=True)
    rng = np.random.default_rng(0)
    dones = 0
    for _ in range(35):
        actions = rng.uniform(-1.2, 1.2, (4, 3)).astype(np.float32)
        got, expected = ours.step(actions), reference.step(actions)
        assert data_equivalence(got, expected, exact=True)
        dones += got[2].sum()
    assert dones == 4 * 3
    ended = [info["TimeLimit.truncated"] for info in got[3] if "terminal_observation" in info]
    assert ended in ([], [True] * 4)


def test_trains_with_ppo_a2c_and_sac_behind_sb3s_wrappers():
    env = VecNormalize(VecCheckNan(VecMonitor(TradingVecEnv(8, n_days=30, n_symbols=2)),
                                   raise_exception=True))
    policy_kwargs = {"net_arch": [16]}
    model = PPO("MlpPolicy", env, n_steps=64, batch_size=256, n_epochs=1, seed=0,
                policy_kwargs=policy_kwargs)
    model.learn(2_048)
    assert model.num_timesteps >= 2_048
    # Completed episodes reached the logger through VecMonitor.
    assert len(model.ep_info_buffer) >= 8 * (2_048 // 8 // 30)
    A2C("MlpPolicy", env, n_steps=8, seed=0, policy_kwargs=policy_kwargs).learn(128)
    sac = SAC("MlpPolicy", TradingVecEnv(2, n_days=30, n_symbols=2), learning_starts=40,
              batch_size=16, seed=0, policy_kwargs=policy_kwargs).learn(48)
    assert sac.replay_buffer.size() == 24


def test_vec_env_queries_and_misuse():
    env = TradingVecEnv(3, n_days=5)
    assert env.get_attr("n_symbols") == [4, 4, 4] and env.get_attr("n_symbols", [1]) == [4]
    assert env.env_is_wrapped(object) == [False] * 3
    with pytest.raises(AttributeError, match="no settable attribute 'n_symbols'"):
        env.set_attr("n_symbols", 2)
    with pytest.raises(RuntimeError, match="step_wait\\(\\) without step_async"):
        env.step_wait()
    with pytest.raises(TypeError, match="unexpected keyword argument\\(s\\): 'lanes'"):
        TradingVecEnv(2, lanes=3)
