"""Gymnasium adapters: one trading environment, and a bank of them stepped in one call.

``TradingGymEnv`` (registered as ``corvane/Trading-v0``) wraps one
`TradingEnv`; ``TradingVectorEnv`` wraps a `VecTradingEnv`, whose lanes step on
the engine's thread pool. Both step through the engine's array path: actions
go in as float64 target weights, observations come back as arrays, and no JSON
is written or parsed per step.

An action is one target weight per symbol (a fraction of net asset value,
negative for a short), in the data set's symbol order. An observation is a dict
of arrays (float32 unless ``dtype`` says otherwise):

- ``closes``: lookback x symbols, oldest first. While fewer bars than the
  lookback exist, the leading rows repeat the earliest close.
- ``weights``: the positions' values as fractions of the net asset value, both
  marked at the current close (zeros when that value is not positive). The
  engine computes them (`TradingEnv.step_portfolio`) exactly as
  ``_obs_arrays.lane_weights`` does for the other adapters.
- ``cash``: shape (1,).

Options on both: ``flatten=True`` gives one Box (closes, weights and cash
concatenated), ``normalize=True`` divides each column of closes by the
window's last close, ``dtype`` sets the spaces' dtype (float32 by default, as
learning libraries expect; float64 gives the engine's numbers bit for bit).
Actions outside the action space are clipped to it and
the number of clipped weights is reported as ``info["clipped"]``.

An episode is one pass over the data window: ``n_days`` bars give ``n_days``
steps, unless the NAV reaches 0 first (``terminated``).

Install with ``pip install 'corvane[gym]'``.
"""

from __future__ import annotations

from typing import Any

from . import library_missing

try:
    import gymnasium
    import numpy as np
    from gymnasium.vector import AutoresetMode, VectorEnv
    from gymnasium.utils import seeding
    from gymnasium.vector.utils import batch_space
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise library_missing(__name__, "Gymnasium") from exc

from . import _obs_arrays as _obs
from .. import corvane_py as native

__all__ = ["TradingGymEnv", "TradingVectorEnv", "ENV_ID"]

ENV_ID = "corvane/Trading-v0"

_AUTORESET = {
    "next_step": AutoresetMode.NEXT_STEP,
    "same_step": AutoresetMode.SAME_STEP,
    "disabled": AutoresetMode.DISABLED,
}


def _engine_kwargs(owner: str, kwargs: dict, engine_call) -> dict:
    for reserved in ("seed", "seeds", "autoreset_mode"):
        if reserved in kwargs:
            raise TypeError(f"{reserved!r} is set by reset(seed=...), not by the constructor")
    _obs.refuse_unknown(owner, kwargs, engine_call)
    return kwargs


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

    # One text line per step; the rate only matters to viewers that replay them.
    metadata = {"render_modes": ["ansi"], "render_fps": 1}

    def __init__(self, weight_low: float = -1.0, weight_high: float = 1.0,
                 csv_text: str | None = None, render_mode: str | None = None,
                 flatten: bool = False, normalize: bool = False, dtype=np.float32,
                 **engine_kwargs):
        self._low, self._high = _obs.check_bounds(weight_low, weight_high)
        _obs.check_render_mode(render_mode, self.metadata["render_modes"])
        self.render_mode = render_mode
        self._csv_text = csv_text
        self._engine_kwargs = _engine_kwargs(
            "TradingGymEnv", engine_kwargs,
            native.TradingEnv if csv_text is None else native.TradingEnv.from_csv)
        # A probe environment fixes the shapes and refuses bad arguments now
        # rather than at the first reset.
        self._env = self._build(0)
        self._scenario_seed = 0
        probe = self._env.observation_arrays()
        lookback, n_symbols = probe["closes"].shape
        self.n_symbols = n_symbols
        self._format = _obs.ObservationFormat(lookback, n_symbols, flatten=flatten,
                                              normalize=normalize, dtype=dtype)
        self.action_space = self._format.action_space(weight_low, weight_high)
        self.observation_space = self._format.space()
        self._last = (probe, 0.0)

    def _build(self, seed: int):
        if self._csv_text is not None:
            return native.TradingEnv.from_csv(self._csv_text, seed=seed, **self._engine_kwargs)
        return native.TradingEnv(seed=seed, **self._engine_kwargs)

    @property
    def scenario_seed(self) -> int:
        return self._scenario_seed

    def reset(self, *, seed: int | None = None, options: dict | None = None):
        super().reset(seed=seed)
        scenario_seed = seed if seed is not None else _obs.draw_scenario_seed(self.np_random)
        self._env = self._build(scenario_seed)
        self._scenario_seed = scenario_seed
        observation = self._env.portfolio_arrays()
        # Nothing is held before the first step: the NAV is the cash.
        nav = float(observation["cash"][0])
        self._last = (observation, nav)
        return self._format.single(observation), {"nav": nav, "scenario_seed": scenario_seed}

    def step(self, action):
        # The hot path of every training loop, kept to one engine call: the
        # engine builds this very observation (fresh arrays, which the caller
        # may keep) and converts any buffer or list of numbers itself; only
        # other array-likes (tensors and such) go through NumPy first.
        if action.__class__ is not np.ndarray:
            action = np.asarray(action, dtype=np.float64)
        action, clipped = _obs.clip_weights(action, self._low, self._high)
        observation, reward, done, nav = self._env.step_portfolio(action)
        self._last = (observation, nav)
        return (self._format.single(observation), reward, nav <= 0.0, done,
                {"nav": nav, "scenario_seed": self._scenario_seed, "clipped": clipped})

    def render(self):
        """With ``render_mode="ansi"``: one line with the date, the NAV and the weights."""
        if self.render_mode != "ansi":
            return None
        observation, nav = self._last
        weights = " ".join(f"{w:+.4f}" for w in observation.get("weights", ()))
        return f"{self._env.date} nav={nav:.6f} weights=[{weights}]"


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
    one seed per lane, None for a lane drawing its own); each lane then draws
    the scenario seed of its every next episode (an auto-reset or an unseeded
    reset) from a generator its seed started, exactly as
    ``SyncVectorEnv`` over `TradingGymEnv` does, so the two give identical
    episodes for the same seed. ``reset(options={"reset_mask": m})`` resets
    only the lanes where the boolean array ``m`` is true.

    Keyword arguments go to `VecTradingEnv` (``n_symbols``, ``n_days``, cost
    settings, ``distribution_mode``, ...); with ``csv_text`` every lane runs
    over that frozen data set (`VecTradingEnv.from_csv`), its seed selecting
    only the execution noise.
    """

    def __init__(self, num_envs: int, autoreset_mode: str = "next_step",
                 weight_low: float = -1.0, weight_high: float = 1.0,
                 csv_text: str | None = None, render_mode: str | None = None,
                 flatten: bool = False, normalize: bool = False, dtype=np.float32,
                 **engine_kwargs):
        if isinstance(num_envs, bool) or not isinstance(num_envs, int) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive int, got {num_envs!r}")
        if autoreset_mode not in _AUTORESET:
            raise ValueError(f"unknown autoreset_mode {autoreset_mode!r} "
                             "(expected next_step | same_step | disabled)")
        self._low, self._high = _obs.check_bounds(weight_low, weight_high)
        _obs.check_render_mode(render_mode, [])
        self.num_envs = num_envs
        self._mode = autoreset_mode
        self._csv_text = csv_text
        self._engine_kwargs = _engine_kwargs(
            "TradingVectorEnv", engine_kwargs,
            native.VecTradingEnv if csv_text is None else native.VecTradingEnv.from_csv)
        self.metadata = {"render_modes": [], "autoreset_mode": _AUTORESET[autoreset_mode]}
        self.render_mode = None
        self._vec = self._build(list(range(num_envs)))
        self._seed_info = np.asarray(self._vec.scenario_seeds)
        # Each lane's generator of its next scenario seeds, started by the
        # seed it was last reset with (None until then).
        self._lane_rngs: list[np.random.Generator | None] = [None] * num_envs
        _, lookback, n_symbols = self._vec.observation_arrays()["closes"].shape
        self.n_symbols = n_symbols
        self._format = _obs.ObservationFormat(lookback, n_symbols, flatten=flatten,
                                              normalize=normalize, dtype=dtype)
        self.single_action_space = self._format.action_space(weight_low, weight_high)
        self.single_observation_space = self._format.space()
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

    def _next_seed(self, lane: int, seed: int | None) -> int:
        # What TradingGymEnv.reset does with its own generator, per lane.
        if seed is not None:
            self._lane_rngs[lane], _ = seeding.np_random(seed)
            return seed
        if self._lane_rngs[lane] is None:
            self._lane_rngs[lane], _ = seeding.np_random()
        return _obs.draw_scenario_seed(self._lane_rngs[lane])

    def _reseed(self, lanes: list[int], seeds: list[int | None]) -> None:
        self._vec.reseed_lanes(lanes, [self._next_seed(i, s) for i, s in zip(lanes, seeds)])
        self._seed_info = np.asarray(self._vec.scenario_seeds)

    def reset(self, *, seed: int | list[int | None] | None = None,
              options: dict | None = None):
        mask = (options or {}).get("reset_mask")
        if mask is not None:
            mask = np.asarray(mask)
            if mask.shape != (self.num_envs,) or mask.dtype != np.bool_:
                raise ValueError(f"reset_mask must be a bool array of shape ({self.num_envs},), "
                                 f"got {mask.dtype} of shape {mask.shape}")
        if seed is None or isinstance(seed, int):
            super().reset(seed=seed)
            seeds = [None if seed is None else seed + i for i in range(self.num_envs)]
        else:
            seeds = [None if s is None else int(s) for s in seed]
            if len(seeds) != self.num_envs:
                raise ValueError(f"expected {self.num_envs} seeds, got {len(seeds)}")
            super().reset(seed=seeds[0])
        lanes = list(range(self.num_envs)) if mask is None else np.flatnonzero(mask).tolist()
        self._reseed(lanes, [seeds[i] for i in lanes])
        arrays = self._vec.observation_arrays()
        observation = self._observation(arrays["closes"], arrays["shares"], arrays["cash"])
        # Nothing is held before the first step: each lane's NAV is its cash.
        info = self._info(arrays["cash"].copy())
        if mask is not None:
            # Only the lanes reset report an info, as Gymnasium's own do.
            info = {"nav": np.where(mask, info["nav"], 0.0), "_nav": mask.copy(),
                    "scenario_seed": np.where(mask, info["scenario_seed"], 0),
                    "_scenario_seed": mask.copy()}
        return observation, info

    def _info(self, nav, clipped=None, clipped_mask=None) -> dict[str, Any]:
        # Gymnasium's layout of vector infos: one array per key, and beside it
        # a mask of the lanes that have the key (here every lane, but for the
        # clipped counts of lanes that took no action).
        every = np.ones(self.num_envs, dtype=np.bool_)
        info = {"nav": nav, "_nav": every, "scenario_seed": self._seed_info.copy(),
                "_scenario_seed": every.copy()}
        if clipped_mask is None:
            clipped_mask = every.copy()
        if clipped is not None and clipped_mask.any():
            info.update(clipped=clipped, _clipped=clipped_mask)
        return info

    def _observation(self, closes, held, cash):
        return self._format.batch(closes, _obs.batch_weights(closes[:, -1, :], held, cash),
                                  np.array(cash, dtype=np.float64).reshape(-1, 1))

    def step(self, actions):
        actions = np.asarray(actions, dtype=np.float64)
        actions, clipped = _obs.clip_rows(actions, self._low, self._high)
        out = self._vec.step_weights(actions)
        if out["first"].any():
            return self._step_with_restarts(out, clipped)
        observation = self._observation(out["closes"], out["shares"], out["cash"])
        return (observation, out["rewards"], out["terminated"], out["truncated"],
                self._info(out["nav"], clipped))

    def _step_with_restarts(self, out: dict, clipped: np.ndarray):
        # The engine restarted these lanes (at the step's start under
        # next_step, at its end under same_step) on their old scenario; each
        # moves on to its next seed. They report as Gymnasium's own vector
        # environments do: the fresh episode's observation and its reset info
        # (the NAV is the cash, no clipped count), and under same_step the
        # finished episode's last observation and step info beside them.
        ended_seeds = self._seed_info
        restarted = out["first"]
        lanes = np.flatnonzero(restarted)
        self._reseed(lanes.tolist(), [None] * lanes.size)
        fresh = self._vec.observation_arrays()
        for key in ("closes", "shares", "cash"):
            out[key][lanes] = fresh[key][lanes]
        observation = self._observation(out["closes"], out["shares"], out["cash"])
        stepped = ~restarted
        infos = self._info(np.where(restarted, out["cash"], out["nav"]),
                           np.where(stepped, clipped, 0), stepped)
        finished = out["has_final"]
        if finished.any():
            final = self._observation(out["final_closes"], out["final_shares"],
                                      out["final_cash"])
            final_obs = np.full(self.num_envs, None, dtype=object)
            for lane in np.flatnonzero(finished):
                final_obs[lane] = self._format.lane(final, lane)
            final_info = self._info(np.where(finished, out["nav"], 0.0),
                                    np.where(finished, clipped, 0))
            final_info["scenario_seed"] = np.where(finished, ended_seeds, 0)
            for key in ("_nav", "_scenario_seed", "_clipped"):
                final_info[key] = finished.copy()
            infos.update(final_obs=final_obs, _final_obs=finished.copy(),
                         final_info=final_info, _final_info=finished.copy())
        return observation, out["rewards"], out["terminated"], out["truncated"], infos


# Importing this module twice (a reload) must not register the id twice:
# Gymnasium warns when an id is overwritten.
if ENV_ID not in gymnasium.registry:
    gymnasium.register(id=ENV_ID, entry_point=TradingGymEnv)
