"""PettingZoo adapter: the multi-agent market as a `pettingzoo.ParallelEnv`.

Every agent of a `PyMarketClearing` is one PettingZoo agent. Each step every
live agent sends a vector of target weights, one per symbol; the market clears
their combined order flow, so one agent's trades move the prices all of them
see. Rewards are each agent's own return for the bar.

An episode starts at bar min(n_days - 1, 20), the first bar with a full
20-bar price window behind it, so ``n_days=120`` gives 100 steps (the
single-agent environments start at bar 0 and take ``n_days`` steps).

Install with ``pip install 'corvane[pettingzoo]'``.
"""

from __future__ import annotations

import json
import math

from . import library_missing

try:
    import numpy as np
    from gymnasium.utils import seeding
    from pettingzoo import ParallelEnv
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise library_missing(__name__, "PettingZoo") from exc

from . import _obs_arrays as _obs
from .. import corvane_py as native

__all__ = ["MarketParallelEnv", "observation_arrays"]

# A dtype object rather than the np.float64 type: NumPy converts the type to
# one on every call, a tenth of a step's cost.
_FLOAT64 = np.dtype(np.float64)


def observation_arrays(observation: dict, lookback: int) -> dict[str, np.ndarray]:
    """One market observation (parsed JSON) as the fixed-shape arrays of the space."""
    closes = _obs.closes_window(observation, lookback)
    cash = _obs.cash(observation)
    return {
        "closes": closes,
        "weights": _obs.lane_weights(closes[-1], _obs.shares(observation), cash),
        "cash": np.array([cash], dtype=np.float64),
    }


class MarketParallelEnv(ParallelEnv):
    """The multi-agent market with one PettingZoo agent per market agent.

    Observations hold ``closes`` (lookback x symbols, oldest first, leading
    rows repeating the earliest close while the history is short),
    ``weights`` (the positions' values over the NAV, both marked at the
    current close) and ``cash`` (1): a dict of arrays (the price window is
    one array, shared by every agent's observation), or with
    ``flatten=True`` one Box of the three concatenated (what SuperSuit's
    wrappers need). ``normalize=True`` divides closes by each column's last
    close; ``dtype`` is float32 by default (float64 gives the engine's
    numbers exactly). Actions are target weights in
    ``[weight_low, weight_high]``; weights outside are clipped and counted in
    ``info["clipped"]``. An agent terminates when its NAV reaches 0; every
    agent is truncated when the data run out. ``reset(seed=s)`` builds the
    market from scenario seed ``s``; an unseeded reset draws the next scenario
    seed from the generator the last seed started. ``info`` holds the NAV, the
    market cursor, the agent's fills (``fill_size``, ``fill_price``: lists of
    one float per symbol) and the clipped count.

    Keyword arguments other than these go to `PyMarketClearing`
    (``n_symbols``, ``n_days``, ``n_agents``, ``capital``, ``kyle_lambda``,
    ``distribution_mode``, ``richness``, ...); ``seed`` there is replaced by the
    reset's seed. ``render_mode="ansi"`` renders one line per step.
    """

    metadata = {"name": "corvane_market_v0", "render_modes": ["ansi"],
                "is_parallelizable": True}

    def __init__(self, weight_low: float = -1.0, weight_high: float = 1.0,
                 render_mode: str | None = None, flatten: bool = False,
                 normalize: bool = False, dtype=np.float32, **market_kwargs):
        if "seed" in market_kwargs:
            raise TypeError("MarketParallelEnv takes its seed from reset(seed=...)")
        _obs.refuse_unknown("MarketParallelEnv", market_kwargs, native.PyMarketClearing)
        self._low, self._high = _obs.check_bounds(weight_low, weight_high)
        _obs.check_render_mode(render_mode, self.metadata["render_modes"])
        self._market_kwargs = market_kwargs
        # A probe market fixes the shapes; it also refuses bad arguments now,
        # not at the first reset.
        self._market = native.PyMarketClearing(seed=0, **market_kwargs)
        self._symbols = list(self._market.symbols)
        self._lookback = json.loads(self._market.richness)["lookback"]
        n = len(self._symbols)
        self.possible_agents = [f"agent_{i}" for i in range(self._market.num_agents)]
        self.agents = []
        self.render_mode = render_mode
        self._np_random = None
        self._format = _obs.ObservationFormat(self._lookback, n, flatten=flatten,
                                              normalize=normalize, dtype=dtype)
        # The engine writes float32 observations itself when the space holds
        # them: converting them here would cost more than the market's step.
        self._float32 = self._format.engine_dtype == np.float32
        action_space = self._format.action_space(weight_low, weight_high)
        observation_space = self._format.space()
        self._action_space = {a: action_space for a in self.possible_agents}
        self._flat = np.zeros(n)
        self._no_clips = [0] * len(self.possible_agents)
        self._observation_space = {a: observation_space for a in self.possible_agents}
        self._shown = None

    def observation_space(self, agent):
        return self._observation_space[agent]

    def action_space(self, agent):
        return self._action_space[agent]

    @property
    def symbols(self) -> list[str]:
        return list(self._symbols)

    @property
    def scenario_seed(self) -> int:
        """The seed the current market was built from."""
        return self._market.scenario_seed


    def reset(self, seed: int | None = None, options: dict | None = None):
        if seed is not None or self._np_random is None:
            self._np_random, seed = seeding.np_random(seed)
            # Gymnasium hands back the entropy it used when no seed was given;
            # folding it into range keeps the scenario reproducible from the
            # scenario_seed property.
            scenario_seed = int(seed) % _obs.SEED_BOUND
        else:
            scenario_seed = _obs.draw_scenario_seed(self._np_random)
        self._market = native.PyMarketClearing(seed=scenario_seed, **self._market_kwargs)
        # float64 arrays, converted here once an episode: the infos report
        # the exact capital.
        start = self._market.reset_market_arrays()
        self.agents = list(self.possible_agents)
        capital = start["cash"].tolist()
        infos = {agent: {"nav": capital[i], "cursor": start["cursor"]}
                 for i, agent in enumerate(self.possible_agents)}
        self._shown = (start["cursor"], capital)
        dtype = self._format.engine_dtype
        views = self._format.shared_window(*(start[key].astype(dtype, copy=False)
                                             for key in ("closes", "weights", "cash")))
        return dict(zip(self.possible_agents, views)), infos

    def _weights(self, actions: dict) -> tuple[np.ndarray, list[int]]:
        """One row per agent, clipped to the action space, and each agent's
        count of clipped weights. A finished agent (or a live one without an
        action) holds no position, since the market needs a vector from every
        agent."""
        n = len(self._symbols)
        try:
            weights = np.array([actions.get(agent, self._flat) for agent in self.possible_agents],
                               dtype=_FLOAT64)
        except ValueError:  # rows of different lengths
            weights = None
        if weights is None or weights.shape != (len(self.possible_agents), n):
            for agent, action in actions.items():
                got = np.shape(action)
                if got != (n,):
                    raise ValueError(f"action of {agent} has shape {got}, expected ({n},)")
        # The usual step in plain floats, far cheaper than NumPy's calls for a
        # few agents: all finite (a finite sum) and inside the bounds.
        values = weights.ravel().tolist()
        if (math.isfinite(sum(values)) and min(values) >= self._low
                and max(values) <= self._high):
            return weights, self._no_clips
        bad = np.argwhere(~np.isfinite(weights))
        if bad.size:
            agent, index = bad[0]
            raise ValueError(f"action of {self.possible_agents[agent]} has a non-finite weight "
                             f"at index {index}")
        outside = (weights < self._low) | (weights > self._high)
        return np.clip(weights, self._low, self._high), outside.sum(axis=1).tolist()

    def step(self, actions: dict):
        if not self.agents:
            raise RuntimeError("step() after every agent finished; call reset() first")
        unknown = actions.keys() - set(self.agents)
        if unknown:
            raise ValueError(f"actions for agents that are not live: {sorted(unknown)}")
        weights, clipped = self._weights(actions)
        out = (self._market.step_market_arrays32(weights) if self._float32
               else self._market.step_market_arrays(weights))
        views = self._format.shared_window(out["closes"], out["weights"], out["cash"])
        # Plain lists: indexing them per agent is cheaper than NumPy's.
        navs, all_rewards = out["navs"].tolist(), out["rewards"].tolist()
        fill_size, fill_price = out["fill_size"].tolist(), out["fill_price"].tolist()
        done, cursor = out["done"], out["cursor"]

        observations, rewards, terminations, truncations, infos = {}, {}, {}, {}, {}
        live = self.agents
        for i, agent in enumerate(self.possible_agents):
            if agent not in live:
                continue
            observations[agent] = views[i]
            rewards[agent] = all_rewards[i]
            terminations[agent] = navs[i] <= 0.0
            truncations[agent] = done
            infos[agent] = {"nav": navs[i], "cursor": cursor, "fill_size": fill_size[i],
                            "fill_price": fill_price[i], "clipped": clipped[i]}
        # Only a bankruptcy or the end of the data changes who is live.
        if done or not min(navs) > 0.0:
            self.agents = [a for a in live if not (terminations[a] or truncations[a])]
        # Formatted only when rendered: the text would cost a tenth of the step.
        self._shown = (cursor, navs)
        return observations, rewards, terminations, truncations, infos

    def render(self):
        """With ``render_mode="ansi"``: the cursor and every agent's NAV, one line."""
        if self.render_mode != "ansi":
            return None
        if self._shown is None:
            return ""  # nothing played yet
        cursor, navs = self._shown
        return f"bar {cursor}: navs {navs}"

    def close(self):
        pass
