"""Observation JSON to fixed-shape NumPy arrays, shared by the adapters.

Used where the engine hands out JSON only (the multi-agent market, the first
observations of a batch); the per-step paths of the Gymnasium adapters get
arrays from the engine directly and produce exactly the same shapes.
"""

from __future__ import annotations

import numpy as np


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


def marked_weights(closes_now: np.ndarray, held: np.ndarray, cash_now) -> np.ndarray:
    """Positions' values over the net asset value, both marked at the current closes.

    Works on one lane (vectors) or a batch (lanes x symbols, cash lanes x 1).
    Zero where the net asset value is not positive: a weight of a ruined
    account has no meaning, and a division by it would poison the observation.
    """
    values = held * closes_now
    nav = cash_now + values.sum(axis=-1, keepdims=True)
    positive = nav > 0.0
    if positive.all():
        return values / nav
    return np.divide(values, nav, out=np.zeros_like(values), where=positive)
