"""What the Gymnasium and PettingZoo adapters share: observations and actions
(spaces, formats, clipping), their argument checks and their scenario seeds.

Every adapter gets arrays from the engine; `ObservationFormat` turns them into
what the space says (a dict or one flat Box, optionally normalised, float64 or
float32). The position weights are computed here for the vector adapter; the
single environment's and the market's come from the engine
(`TradingEnv.step_portfolio`, `PyMarketClearing.step_market_arrays`, or
`step_market_arrays32` when the market hands out float32), computed in the
same order, so that all agree bit for bit. The JSON helpers
below read a market observation of `step_market` into the same arrays.
"""

from __future__ import annotations

import inspect

import numpy as np


def observation_space(lookback: int, n_symbols: int, dtype=np.float64):
    """The space of one observation, shared by the Gymnasium and PettingZoo adapters."""
    from gymnasium import spaces  # both adapters need Gymnasium; this module alone does not

    # A finite stand-in for "unbounded": prices and positions have no natural
    # limit, but infinite Box bounds cannot be sampled and are flagged by
    # Gymnasium's checker.
    big = float(np.finfo(dtype).max)
    return spaces.Dict({
        "closes": spaces.Box(-big, big, shape=(lookback, n_symbols), dtype=dtype),
        "weights": spaces.Box(-big, big, shape=(n_symbols,), dtype=dtype),
        "cash": spaces.Box(-big, big, shape=(1,), dtype=dtype),
    })


class ObservationFormat:
    """How an adapter hands out the engine's observation (closes, weights, cash).

    ``flatten``: one Box, the three parts concatenated in that order (closes
    row by row), which vector wrappers such as SuperSuit's need.
    ``normalize``: closes divided by each column's last close, so that every
    window ends at 1.0 and prices of any level look alike.
    ``dtype``: float64 keeps the engine's numbers exactly; float32 is what most
    learning libraries expect.
    """

    def __init__(self, lookback: int, n_symbols: int, *, flatten: bool = False,
                 normalize: bool = False, dtype=np.float64):
        self.dtype = np.dtype(dtype)
        if self.dtype not in (np.float32, np.float64):
            raise ValueError(f"dtype must be float32 or float64, got {self.dtype}")
        self.lookback, self.n_symbols = lookback, n_symbols
        self.flatten, self.normalize = bool(flatten), bool(normalize)
        # The engine's arrays as they are: the hot path of the default format.
        self.as_is = not (self.flatten or self.normalize) and self.dtype == np.float64
        # What an engine that can write either should hand over: this dtype,
        # but float64 to normalise, so that a float32 normalised window is the
        # float64 one rounded once, as every adapter shows it.
        self.engine_dtype = np.dtype(np.float64) if self.normalize else self.dtype
        self._rounds = self.engine_dtype != self.dtype

    def action_space(self, low: float, high: float):
        """Target weights, one per symbol, in [low, high], in this format's dtype."""
        from gymnasium import spaces

        return spaces.Box(low, high, shape=(self.n_symbols,), dtype=self.dtype)

    def space(self):
        if not self.flatten:
            return observation_space(self.lookback, self.n_symbols, self.dtype)
        from gymnasium import spaces

        big = float(np.finfo(self.dtype).max)
        size = self.lookback * self.n_symbols + self.n_symbols + 1
        return spaces.Box(-big, big, shape=(size,), dtype=self.dtype)

    def batch(self, closes, weights, cash):
        """Observations of many lanes or agents: closes N x L x S, weights N x S, cash N x 1."""
        if self.as_is:
            return {"closes": closes, "weights": weights, "cash": cash}
        if self.normalize:
            closes = closes / closes[:, -1:, :]
        if self.flatten:
            n = closes.shape[0]
            return np.concatenate([closes.reshape(n, -1), weights, cash], axis=1,
                                  dtype=self.dtype)
        return {"closes": closes.astype(self.dtype), "weights": weights.astype(self.dtype),
                "cash": cash.astype(self.dtype)}

    def single(self, observation: dict):
        """One observation (closes L x S, weights S, cash 1) as the space has it."""
        if self.as_is:
            return observation
        out = self.batch(observation["closes"][None], observation["weights"][None],
                         np.asarray(observation["cash"], dtype=np.float64).reshape(1, 1))
        return out[0] if self.flatten else {key: value[0] for key, value in out.items()}

    def shared_window(self, closes, weights, cash) -> list:
        """Observations of agents who all see one price window (closes L x S),
        with weights N x S and cash N of their own, all in `engine_dtype`. The
        dict form hands every agent the same closes array; the flat form gives
        each its own row."""
        if self.normalize:
            closes = closes / closes[-1]
        n = weights.shape[0]
        if self.flatten:
            window = closes.size
            flat = np.empty((n, window + weights.shape[1] + 1), dtype=self.dtype)
            flat[:, :window] = closes.reshape(-1)
            flat[:, window:-1] = weights
            flat[:, -1] = cash
            return list(flat)
        if self._rounds:
            closes, weights, cash = (closes.astype(self.dtype), weights.astype(self.dtype),
                                     cash.astype(self.dtype))
        # Indexing beats iterating over rows, and a slice of the 1-D cash is
        # cheaper than a reshape: this runs at every step of every agent.
        return [{"closes": closes, "weights": weights[i], "cash": cash[i:i + 1]}
                for i in range(n)]

    def lane(self, batch, i: int):
        """Lane ``i`` of a batch of observations."""
        return batch[i] if self.flatten else {key: value[i] for key, value in batch.items()}


def clip_weights(action: np.ndarray, low: float, high: float) -> tuple[np.ndarray, int]:
    """One environment's weights clipped to [low, high], with how many were outside.

    A non-finite weight is left for the engine to refuse. One step is a
    microsecond or two in the engine, so a handful of weights is checked as
    plain floats, far cheaper than NumPy's calls.
    """
    if action.ndim != 1 or action.size == 0:
        return action, 0  # not a vector of weights: the engine says why
    values = action.tolist()
    if not (min(values) < low or max(values) > high):
        return action, 0
    outside = sum(1 for v in values if v < low or v > high)
    return np.clip(action, low, high), outside


def clip_rows(actions: np.ndarray, low: float, high: float) -> tuple[np.ndarray, np.ndarray]:
    """Each row of a batch clipped to [low, high], with each row's count outside."""
    if actions.ndim != 2:
        return actions, np.zeros(actions.shape[:1], dtype=np.int64)  # the engine says why
    outside = np.count_nonzero((actions < low) | (actions > high), axis=1)
    if outside.any():
        actions = np.clip(actions, low, high)
    return actions, outside


def check_bounds(weight_low: float, weight_high: float) -> tuple[float, float]:
    if not weight_low < weight_high:
        raise ValueError(f"weight_low ({weight_low}) must be below weight_high ({weight_high})")
    return float(weight_low), float(weight_high)


def check_render_mode(render_mode, modes: list[str]) -> None:
    if render_mode is not None and render_mode not in modes:
        raise ValueError(f"unknown render_mode {render_mode!r} (expected None"
                         + "".join(f" | {m!r}" for m in modes) + ")")


# Scenario seeds drawn for unseeded resets stay below 2**63 so that they print
# and store as ordinary signed integers everywhere.
SEED_BOUND = 2**63


def draw_scenario_seed(rng) -> int:
    """The next scenario seed from a NumPy generator."""
    return int(rng.integers(SEED_BOUND))


def refuse_unknown(owner: str, kwargs: dict, engine_call) -> None:
    """A TypeError naming every keyword the engine's constructor does not take."""
    known = inspect.signature(engine_call).parameters
    unknown = [name for name in kwargs if name not in known]
    if unknown:
        raise TypeError(f"{owner}() got unexpected keyword argument(s): "
                        + ", ".join(repr(name) for name in unknown))


def closes_window(observation: dict, lookback: int) -> np.ndarray:
    """lookback x symbols, oldest first; missing leading rows repeat the earliest close."""
    snapshots = observation["symbols"]
    closes = np.empty((lookback, len(snapshots)), dtype=np.float64)
    for column, snapshot in enumerate(snapshots):
        history = [np.nan if c is None else c for c in snapshot["close_history"][-lookback:]]
        closes[: lookback - len(history), column] = history[0] if history else np.nan
        closes[lookback - len(history):, column] = history
    return closes


def shares(observation: dict) -> np.ndarray:
    return np.array([np.nan if p["shares"] is None else p["shares"]
                     for p in observation["portfolio"]], dtype=np.float64)


def cash(observation: dict) -> float:
    return np.nan if observation["cash"] is None else float(observation["cash"])


# The NAV that weights divide by is cash plus the positions' values summed
# left to right, in symbol order, in both functions below: a lane of a batch
# then gets exactly the weights the single environment computes for it.


def lane_weights(closes_now: np.ndarray, held: np.ndarray, cash_now: float) -> np.ndarray:
    """Positions' values over the NAV, both marked at the current closes (one lane).

    Zero when the NAV is not positive: a weight of a ruined account has no
    meaning, and a division by it would poison the observation. Written for
    the per-step hot path: plain floats where NumPy's call overhead would
    dominate a handful of symbols.
    """
    values = held * closes_now
    nav = cash_now
    for value in values.tolist():
        nav += value
    if nav > 0.0:
        values /= nav
        return values
    return np.zeros_like(values)


def batch_weights(closes_now: np.ndarray, held: np.ndarray, cash_now: np.ndarray) -> np.ndarray:
    """`lane_weights` for every lane at once: closes and held are lanes x symbols."""
    values = held * closes_now
    nav = np.array(cash_now, dtype=np.float64).reshape(-1)
    for column in values.T:
        nav += column
    positive = nav > 0.0
    out = np.zeros_like(values)
    np.divide(values, nav[:, None], out=out, where=positive[:, None])
    return out
