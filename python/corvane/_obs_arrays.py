"""The adapters' observations: their space, and JSON observations as fixed-shape arrays.

The multi-agent market hands out JSON only, so its adapter converts here; the
Gymnasium adapters get arrays from the engine and produce the same shapes.
The position weights are computed here for the market and the vector
adapter; the single environment's come from the engine
(`TradingEnv.step_portfolio`), computed in the same order, so that all three
agree bit for bit.
"""

from __future__ import annotations

import numpy as np


# Finite stand-ins for "unbounded": prices and positions have no natural
# limit, but infinite Box bounds cannot be sampled and are flagged by
# Gymnasium's checker.
_BIG = float(np.finfo(np.float64).max)


def observation_space(lookback: int, n_symbols: int):
    """The space of one observation, shared by the Gymnasium and PettingZoo adapters."""
    from gymnasium import spaces  # both adapters need Gymnasium; this module alone does not

    return spaces.Dict({
        "closes": spaces.Box(-_BIG, _BIG, shape=(lookback, n_symbols), dtype=np.float64),
        "weights": spaces.Box(-_BIG, _BIG, shape=(n_symbols,), dtype=np.float64),
        "cash": spaces.Box(-_BIG, _BIG, shape=(1,), dtype=np.float64),
    })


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
