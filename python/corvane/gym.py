"""Gymnasium adapters: one trading environment, and a bank of them stepped in one call.

``TradingGymEnv`` (registered as ``corvane/Trading-v0``) wraps one
`TradingEnv`; ``TradingVectorEnv`` wraps a `VecTradingEnv`, whose lanes step on
the engine's thread pool. Both step through the engine's array path: actions
go in as float64 target weights, observations come back as arrays, and no JSON
is written or parsed per step.

An action is one target weight per symbol (a fraction of net asset value,
negative for a short), in the data set's symbol order. An observation is a dict
of float64 arrays:

- ``closes``: lookback x symbols, oldest first. While fewer bars than the
  lookback exist, the leading rows repeat the earliest close.
- ``weights``: the positions' values as fractions of the net asset value, both
  marked at the current close (zeros when that value is not positive). The
  engine computes them (`TradingEnv.step_portfolio`) exactly as
  ``_obs_arrays.lane_weights`` does for the other adapters.
- ``cash``: shape (1,).

Install with ``pip install 'corvane[gym]'``.
"""

from __future__ import annotations

from typing import Any

try:
    import gymnasium
    import numpy as np
    from gymnasium import spaces
    from gymnasium.vector import AutoresetMode, VectorEnv
    from gymnasium.vector.utils import batch_space
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError("corvane.gym needs Gymnasium: pip install 'corvane[gym]'") from exc

from . import _obs_arrays as _obs
from . import corvane_py as native
from ._obs_arrays import observation_space as _observation_space

__all__ = ["TradingGymEnv", "TradingVectorEnv", "ENV_ID"]

ENV_ID = "corvane/Trading-v0"

# Scenario seeds drawn for unseeded resets stay below 2**63 so that they print
# and store as ordinary signed integers everywhere.
_SEED_BOUND = 2**63

_AUTORESET = {
    "next_step": AutoresetMode.NEXT_STEP,
    "same_step": AutoresetMode.SAME_STEP,
    "disabled": AutoresetMode.DISABLED,
}


def _engine_kwargs(kwargs: dict) -> dict:
    for reserved in ("seed", "seeds", "autoreset_mode"):
        if reserved in kwargs:
            raise TypeError(f"{reserved!r} is set by reset(seed=...), not by the constructor")
    return kwargs


def _check_bounds(weight_low: float, weight_high: float) -> None:
    if not weight_low < weight_high:
        raise ValueError(f"weight_low ({weight_low}) must be below weight_high ({weight_high})")


class TradingGymEnv(gymnasium.Env):
    """One trading episode as a Gymnasium environment.

    ``reset(seed=s)`` builds the episode from scenario seed ``s`` (the data set
    and the execution noise); an unseeded reset draws the next scenario seed
    from the generator the last seed started, so a seeded sequence of episodes
    replays exactly. ``terminated`` means the net asset value reached 0,
    ``truncated`` that the data window ran out. ``info`` holds the NAV after
    the step and the scenario seed.

    Keyword arguments go to `TradingEnv` (``n_symbols``, ``n_days``,
    ``window_start``, ``fee_bps``, ``distribution_mode``, ...). With
    ``csv_text`` the episode runs over that frozen data set instead
    (`TradingEnv.from_csv`); the seed then only drives execution noise.
    """

    metadata = {"render_modes": []}

    def __init__(self, weight_low: float = -1.0, weight_high: float = 1.0,
                 csv_text: str | None = None, **engine_kwargs):
        _check_bounds(weight_low, weight_high)
        self._csv_text = csv_text
        self._engine_kwargs = _engine_kwargs(engine_kwargs)
        # A probe environment fixes the shapes and refuses bad arguments now
        # rather than at the first reset.
        self._env = self._build(0)
        self._scenario_seed = 0
        probe = self._env.observation_arrays()
        lookback, n_symbols = probe["closes"].shape
        self.n_symbols = n_symbols
        self.action_space = spaces.Box(weight_low, weight_high, shape=(n_symbols,),
                                       dtype=np.float64)
        self.observation_space = _observation_space(lookback, n_symbols)

    def _build(self, seed: int):
        if self._csv_text is not None:
            return native.TradingEnv.from_csv(self._csv_text, seed=seed, **self._engine_kwargs)
        return native.TradingEnv(seed=seed, **self._engine_kwargs)

    @property
    def scenario_seed(self) -> int:
        return self._scenario_seed

    def reset(self, *, seed: int | None = None, options: dict | None = None):
        super().reset(seed=seed)
        scenario_seed = seed if seed is not None else int(self.np_random.integers(_SEED_BOUND))
        self._env = self._build(scenario_seed)
        self._scenario_seed = scenario_seed
        observation = self._env.portfolio_arrays()
        # Nothing is held before the first step: the NAV is the cash.
        return observation, {"nav": float(observation["cash"][0]),
                             "scenario_seed": scenario_seed}

    def step(self, action):
        # The hot path of every training loop, kept to one engine call: the
        # engine builds this very observation (fresh arrays, which the caller
        # may keep) and converts any buffer or list of numbers itself; only
        # other array-likes (tensors and such) go through NumPy first.
        if action.__class__ is not np.ndarray:
            action = np.asarray(action, dtype=np.float64)
        observation, reward, done, nav = self._env.step_portfolio(action)
        return observation, reward, nav <= 0.0, done, {"nav": nav,
                                                       "scenario_seed": self._scenario_seed}


class TradingVectorEnv(VectorEnv):
    """A bank of trading episodes stepped together on the engine's thread pool.

    ``autoreset_mode`` is one of "next_step", "same_step", "disabled" and maps
    to Gymnasium's modes of the same names (``metadata["autoreset_mode"]``);
    under "same_step" the finished lanes' last observations are in
    ``infos["final_obs"]`` (masked by ``infos["_final_obs"]``), as Gymnasium's
    own vector environments report them, with their last infos in
    ``infos["final_info"]``. ``infos`` holds each lane's NAV after the step
    and its scenario seed, in Gymnasium's layout (an array per key and a mask
    beside it).

    ``reset(seed=s)`` builds lane i from scenario seed ``s + i`` (a list gives
    one seed per lane); an unseeded reset draws new lane seeds from the
    generator the last seed started. A lane that finishes is recycled by the
    engine onto the same scenario: its next episode replays that scenario's
    data, with the same execution seed. The engine resets all lanes together,
    so a ``reset_mask`` that leaves some lanes out is refused.

    Keyword arguments go to `VecTradingEnv` (``n_symbols``, ``n_days``, cost
    settings, ``distribution_mode``, ...); with ``csv_text`` every lane runs
    over that frozen data set (`VecTradingEnv.from_csv`), its seed selecting
    only the execution noise.
    """

    def __init__(self, num_envs: int, autoreset_mode: str = "next_step",
                 weight_low: float = -1.0, weight_high: float = 1.0,
                 csv_text: str | None = None, **engine_kwargs):
        if isinstance(num_envs, bool) or not isinstance(num_envs, int) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive int, got {num_envs!r}")
        if autoreset_mode not in _AUTORESET:
            raise ValueError(f"unknown autoreset_mode {autoreset_mode!r} "
                             "(expected next_step | same_step | disabled)")
        _check_bounds(weight_low, weight_high)
        self.num_envs = num_envs
        self._mode = autoreset_mode
        self._csv_text = csv_text
        self._engine_kwargs = _engine_kwargs(engine_kwargs)
        self.metadata = {"render_modes": [], "autoreset_mode": _AUTORESET[autoreset_mode]}
        self.render_mode = None
        self._vec = self._build(list(range(num_envs)))
        self._seed_info = np.asarray(self._vec.scenario_seeds)
        _, lookback, n_symbols = self._vec.observation_arrays()["closes"].shape
        self.n_symbols = n_symbols
        self.single_action_space = spaces.Box(weight_low, weight_high, shape=(n_symbols,),
                                              dtype=np.float64)
        self.single_observation_space = _observation_space(lookback, n_symbols)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self.observation_space = batch_space(self.single_observation_space, num_envs)

    def _build(self, seeds: list[int]):
        if self._csv_text is not None:
            return native.VecTradingEnv.from_csv(self._csv_text, seeds,
                                                 autoreset_mode=self._mode, **self._engine_kwargs)
        return native.VecTradingEnv(seeds, autoreset_mode=self._mode, **self._engine_kwargs)

    @property
    def scenario_seeds(self) -> list[int]:
        return self._vec.scenario_seeds

    def reset(self, *, seed: int | list[int] | None = None, options: dict | None = None):
        mask = (options or {}).get("reset_mask")
        if mask is not None and not np.all(mask):
            raise ValueError("the engine resets all lanes together; "
                             "a reset_mask must select every lane")
        if seed is None:
            super().reset(seed=None)
            seeds = [int(s) for s in self.np_random.integers(_SEED_BOUND, size=self.num_envs)]
        elif isinstance(seed, int):
            super().reset(seed=seed)
            seeds = [seed + i for i in range(self.num_envs)]
        else:
            seeds = [int(s) for s in seed]
            if len(seeds) != self.num_envs:
                raise ValueError(f"expected {self.num_envs} seeds, got {len(seeds)}")
            super().reset(seed=seeds[0])
        self._vec = self._build(seeds)
        self._seed_info = np.asarray(self._vec.scenario_seeds)
        arrays = self._vec.observation_arrays()
        observation = self._observation(arrays["closes"], arrays["shares"], arrays["cash"])
        # Nothing is held before the first step: each lane's NAV is its cash.
        return observation, self._info(arrays["cash"].copy())

    def _info(self, nav) -> dict[str, Any]:
        # Gymnasium's layout of vector infos: one array per key, and beside it
        # a mask of the lanes that have the key (here every lane).
        every = np.ones(self.num_envs, dtype=np.bool_)
        return {"nav": nav, "_nav": every, "scenario_seed": self._seed_info.copy(),
                "_scenario_seed": every.copy()}

    @staticmethod
    def _observation(closes, held, cash) -> dict[str, np.ndarray]:
        return {"closes": closes, "weights": _obs.batch_weights(closes[:, -1, :], held, cash),
                "cash": np.array(cash, dtype=np.float64).reshape(-1, 1)}

    def step(self, actions):
        out = self._vec.step_weights(np.asarray(actions, dtype=np.float64))
        observation = self._observation(out["closes"], out["shares"], out["cash"])
        reset_now = out["has_final"]
        if not reset_now.any():
            return (observation, out["rewards"], out["terminated"], out["truncated"],
                    self._info(out["nav"]))
        # Lanes reset within this step report as Gymnasium's own vector
        # environments do: the info of the fresh episode (its NAV is its
        # cash), the finished episode's last observation and info beside it.
        nav = np.where(reset_now, out["cash"], out["nav"])
        infos = self._info(nav)
        final = self._observation(out["final_closes"], out["final_shares"], out["final_cash"])
        final_obs = np.full(self.num_envs, None, dtype=object)
        for lane in np.flatnonzero(reset_now):
            final_obs[lane] = {key: value[lane] for key, value in final.items()}
        final_info = self._info(np.where(reset_now, out["nav"], 0.0))
        final_info["_nav"] = reset_now.copy()
        final_info["scenario_seed"] = np.where(reset_now, final_info["scenario_seed"], 0)
        final_info["_scenario_seed"] = reset_now.copy()
        infos.update(final_obs=final_obs, _final_obs=reset_now.copy(),
                     final_info=final_info, _final_info=reset_now.copy())
        return observation, out["rewards"], out["terminated"], out["truncated"], infos


# Importing this module twice (a reload) must not register the id twice:
# Gymnasium warns when an id is overwritten.
if ENV_ID not in gymnasium.registry:
    gymnasium.register(id=ENV_ID, entry_point=TradingGymEnv)
