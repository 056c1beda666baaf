"""Stable-Baselines3 adapter: the engine's batch of trading episodes as an SB3 ``VecEnv``.

SB3 takes its own ``VecEnv`` type, not a Gymnasium vector environment, so
``TradingVecEnv`` wraps `corvane.adapters.gym.TradingVectorEnv` (same-step auto-reset,
one Box observation in float32) in SB3's conventions: ``step`` returns
``dones`` (terminated or truncated), a finished lane already shows its next
episode's first observation and reports the last one as
``info["terminal_observation"]``, with ``info["TimeLimit.truncated"]`` set
when the data window ran out rather than the money. Every lane draws a fresh
scenario per episode from the seed given to ``seed()``.

    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecMonitor
    from corvane.adapters.sb3 import TradingVecEnv

    env = VecMonitor(TradingVecEnv(8, n_days=60))
    PPO("MlpPolicy", env, n_steps=128, seed=0).learn(2_048)

Install with ``pip install 'corvane[sb3]'``.
"""

from __future__ import annotations

from typing import Any

from . import library_missing

try:
    import numpy as np
    from stable_baselines3.common.vec_env.base_vec_env import VecEnv
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise library_missing(__name__, "Stable-Baselines3") from exc

from .gym import TradingVectorEnv

__all__ = ["TradingVecEnv"]


class TradingVecEnv(VecEnv):
    """``num_envs`` trading episodes stepped together by the engine, for SB3's algorithms.

    Observations are one float32 vector per lane: the price window (closes,
    divided by each symbol's last close unless ``normalize=False``), the
    position weights and the cash, concatenated. Actions are target weights
    in ``[weight_low, weight_high]``; weights outside are clipped and counted
    in ``info["clipped"]``. ``info`` also holds the NAV and the scenario seed.
    Other keyword arguments go to `VecTradingEnv` (``n_symbols``,
    ``n_days``, costs, ``distribution_mode``, ...), or with ``csv_text`` to
    `VecTradingEnv.from_csv`.
    """

    def __init__(self, num_envs: int, *, weight_low: float = -1.0, weight_high: float = 1.0,
                 normalize: bool = True, csv_text: str | None = None, **engine_kwargs):
        self.vector_env = TradingVectorEnv(num_envs, autoreset_mode="same_step",
                                     weight_low=weight_low, weight_high=weight_high,
                                     csv_text=csv_text, flatten=True, normalize=normalize,
                                     dtype=np.float32, **engine_kwargs)
        super().__init__(num_envs, self.vector_env.single_observation_space,
                         self.vector_env.single_action_space)
        self._actions: np.ndarray | None = None

    def reset(self):
        seeds = list(self._seeds)
        observation, infos = self.vector_env.reset(seed=None if all(s is None for s in seeds)
                                             else seeds)
        self._reset_seeds()
        self._reset_options()
        self.reset_infos = self._lane_infos(infos)
        return observation

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = actions

    def step_wait(self):
        if self._actions is None:
            raise RuntimeError("step_wait() without step_async(); call step(actions)")
        observation, rewards, terminated, truncated, infos = self.vector_env.step(self._actions)
        self._actions = None
        dones = terminated | truncated
        lane_infos = self._lane_infos(infos)
        if dones.any():
            # A finished lane reports its last step's info, as SB3's own vector
            # environments do; the fresh episode's goes to reset_infos.
            last_infos = self._lane_infos(infos["final_info"])
            for lane in np.flatnonzero(dones):
                self.reset_infos[lane] = lane_infos[lane]
                lane_infos[lane] = last_infos[lane]
                lane_infos[lane]["terminal_observation"] = infos["final_obs"][lane]
        for info, cut_short in zip(lane_infos, (truncated & ~terminated).tolist()):
            info["TimeLimit.truncated"] = cut_short
        return observation, rewards.astype(np.float32), dones, lane_infos

    @staticmethod
    def _lane_infos(infos: dict) -> list[dict[str, Any]]:
        keys = [key for key in ("nav", "scenario_seed", "clipped") if key in infos]
        columns = [infos[key].tolist() for key in keys]
        return [dict(zip(keys, values)) for values in zip(*columns)]

    def close(self) -> None:
        self.vector_env.close()

    # SB3 asks these of any VecEnv; the lanes are one engine object, so every
    # lane answers with the vector environment's own attribute.
    def _lanes(self, indices) -> list[int]:
        return list(range(self.num_envs)) if indices is None else list(
            [indices] if isinstance(indices, int) else indices)

    def get_attr(self, attr_name: str, indices=None) -> list[Any]:
        value = getattr(self.vector_env, attr_name)
        return [value for _ in self._lanes(indices)]

    def set_attr(self, attr_name: str, value: Any, indices=None) -> None:
        raise AttributeError(f"TradingVecEnv lanes have no settable attribute {attr_name!r}")

    def env_method(self, method_name: str, *method_args, indices=None, **method_kwargs):
        raise AttributeError(f"TradingVecEnv lanes have no method {method_name!r} to call")

    def env_is_wrapped(self, wrapper_class, indices=None) -> list[bool]:
        return [False for _ in self._lanes(indices)]
