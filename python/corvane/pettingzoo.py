"""PettingZoo adapter: the multi-agent market as a `pettingzoo.ParallelEnv`.

Every agent of a `PyMarketClearing` is one PettingZoo agent. Each step every
live agent sends a vector of target weights, one per symbol; the market clears
their combined order flow, so one agent's trades move the prices all of them
see. Rewards are each agent's own return for the bar.

Install with ``pip install 'corvane[pettingzoo]'``.
"""

from __future__ import annotations

import json
from typing import Any

try:
    import numpy as np
    from gymnasium import spaces
    from gymnasium.utils import seeding
    from pettingzoo import ParallelEnv
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "corvane.pettingzoo needs PettingZoo: pip install 'corvane[pettingzoo]'"
    ) from exc

from . import _obs_arrays as _obs
from . import corvane_py as native

__all__ = ["MarketParallelEnv", "observation_arrays"]

# Scenario seeds drawn for unseeded resets stay below 2**63 so that they print
# and store as ordinary signed integers everywhere.
_SEED_BOUND = 2**63


def observation_arrays(observation: dict, lookback: int) -> dict[str, np.ndarray]:
    """One market observation (parsed JSON) as the fixed-shape arrays of the space."""
    closes = _obs.closes_window(observation, lookback)
    cash = _obs.cash(observation)
    return {
        "closes": closes,
        "weights": _obs.lane_weights(closes[-1], _obs.shares(observation), cash),
        "cash": np.array([cash], dtype=np.float64),
    }


def _float(value: Any) -> float:
    # The engine writes non-finite numbers as null.
    return float("nan") if value is None else float(value)


class MarketParallelEnv(ParallelEnv):
    """The multi-agent market with one PettingZoo agent per market agent.

    Observations are dicts of float64 arrays (``closes``: lookback x symbols,
    oldest first, leading rows repeating the earliest close while the history
    is short; ``weights``: the positions' values over the NAV, both marked at
    the current close; ``cash``: 1); actions are target weights in
    ``[weight_low, weight_high]``. An agent terminates when its NAV reaches 0;
    every agent is truncated when the data run out. ``reset(seed=s)`` builds the
    market from scenario seed ``s``; an unseeded reset draws the next scenario
    seed from the generator the last seed started.

    Keyword arguments other than the weight bounds go to `PyMarketClearing`
    (``n_symbols``, ``n_days``, ``n_agents``, ``capital``, ``kyle_lambda``,
    ``distribution_mode``, ``richness``, ...); ``seed`` there is replaced by the
    reset's seed.
    """

    metadata = {"name": "corvane_market_v0", "render_modes": [], "is_parallelizable": True}

    def __init__(self, weight_low: float = -1.0, weight_high: float = 1.0, **market_kwargs):
        if "seed" in market_kwargs:
            raise TypeError("MarketParallelEnv takes its seed from reset(seed=...)")
        if not weight_low < weight_high:
            raise ValueError(f"weight_low ({weight_low}) must be below weight_high ({weight_high})")
        self._market_kwargs = market_kwargs
        # A probe market fixes the shapes; it also refuses bad arguments now,
        # not at the first reset.
        self._market = native.PyMarketClearing(seed=0, **market_kwargs)
        self._symbols = list(self._market.symbols)
        self._lookback = json.loads(self._market.richness)["lookback"]
        n = len(self._symbols)
        self.possible_agents = [f"agent_{i}" for i in range(self._market.num_agents)]
        self.agents = []
        self.render_mode = None
        self._np_random = None
        self._action_space = {
            a: spaces.Box(weight_low, weight_high, shape=(n,), dtype=np.float64)
            for a in self.possible_agents
        }
        self._observation_space = {
            a: _obs.observation_space(self._lookback, n) for a in self.possible_agents
        }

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
            scenario_seed = int(seed) % _SEED_BOUND
        else:
            scenario_seed = int(self._np_random.integers(_SEED_BOUND))
        self._market = native.PyMarketClearing(seed=scenario_seed, **self._market_kwargs)
        start = json.loads(self._market.reset_market())
        self.agents = list(self.possible_agents)
        observations = {
            agent: observation_arrays(obs, self._lookback)
            for i, (agent, obs) in enumerate(zip(self.possible_agents, start["observations"]))
        }
        infos = {agent: {"nav": start["capital"], "cursor": start["cursor"]}
                 for agent in self.possible_agents}
        return observations, infos

    def step(self, actions: dict):
        if not self.agents:
            raise RuntimeError("step() after every agent finished; call reset() first")
        unknown = set(actions) - set(self.agents)
        if unknown:
            raise ValueError(f"actions for agents that are not live: {sorted(unknown)}")
        n = len(self._symbols)
        vectors = []
        for agent in self.possible_agents:
            # A finished agent (or a live one without an action) holds no
            # position: the market needs a vector from every agent.
            if agent not in actions:
                vectors.append([0.0] * n)
                continue
            weights = np.asarray(actions[agent], dtype=np.float64)
            if weights.shape != (n,):
                raise ValueError(f"action of {agent} has shape {weights.shape}, expected ({n},)")
            bad = np.flatnonzero(~np.isfinite(weights))
            if bad.size:
                raise ValueError(f"action of {agent} has a non-finite weight at index {bad[0]}")
            vectors.append(weights.tolist())
        result = json.loads(self._market.step_market(json.dumps(vectors)))

        live = list(self.agents)
        observations, rewards, terminations, truncations, infos = {}, {}, {}, {}, {}
        for i, agent in enumerate(self.possible_agents):
            if agent not in live:
                continue
            nav = _float(result["navs"][i])
            observations[agent] = observation_arrays(result["observations"][i], self._lookback)
            rewards[agent] = _float(result["rewards"][i])
            terminations[agent] = nav <= 0.0
            truncations[agent] = bool(result["done"])
            infos[agent] = {"nav": nav, "cursor": result["cursor"], "fills": result["fills"][i]}
        self.agents = [a for a in live if not (terminations[a] or truncations[a])]
        return observations, rewards, terminations, truncations, infos

    def render(self):
        return None

    def close(self):
        pass
