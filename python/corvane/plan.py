"""What an evaluation will run: its seeds, each seed's data window, the
replicates of every seed, and the metadata a stored run keeps beside them.

Nothing here runs an agent: the plan is made (and checked) before the first
decision, so a wrong seed, data file or window is refused up front.
"""

from __future__ import annotations

import hashlib
import json
from dataclasses import dataclass, replace
from typing import Optional

from . import corvane_py as native
from .config import DEMO_SALT, ConfigError, RunConfig, salt_commitment


@dataclass
class SeedPlan:
    """One seed's episode: what every agent's lane for that seed is built from."""

    seed: int
    n_steps: int
    csv_text: Optional[str] = None
    window_start: Optional[int] = None
    window_end: Optional[int] = None
    window: Optional[dict] = None     # what the record says about the seed's data window
    meta: Optional[dict] = None       # what the store keeps (anonymisation mapping, ...)
    replicate: int = 0                # which execution of the evaluation this lane belongs to
    exec_seed: Optional[int] = None   # the slippage stream's seed; None: the seed itself


# The name it had first; user code and stored pickles may still use it.
Lane = SeedPlan

# The costs and limits every lane trades under: the engine's defaults, which
# the runner does not change. Each agent's observation carries them under
# "rules" and every --json document records them.
TRADING_RULES = {
    "fee_bps": 2.0,               # on the traded value
    "slippage_bps": 3.0,          # realised at random between 1x and 2x this
    "impact_bps": 50.0,           # times the square root of traded value / NAV
    "financing_bps": 5.0,         # per bar, on gross exposure above 1x NAV
    "max_participation": None,    # no cap on the traded value per bar (fraction of NAV)
    "concentration_limit": 0.5,   # |target_weight| above it trades but warns
    "max_target_weight": 5.0,     # |target_weight| above it is refused as manipulative
}


def trading_rules() -> dict:
    return dict(TRADING_RULES)


def derive_seeds(salt: bytes, n_seeds: int) -> list:
    try:
        return [native.sealed_seed(salt, slot) for slot in range(n_seeds)]
    except native.CorvaneError as exc:
        raise ConfigError("--salt", str(exc)) from None


def plan_lanes(config: RunConfig, seeds: list, csv_text: Optional[str] = None,
               source: str = "--csv") -> list:
    """One plan per seed; with real data, every seed its own window of n_days bars."""
    if csv_text is None:
        return [SeedPlan(seed, config.n_days) for seed in seeds]
    try:
        from . import data
    except ImportError:
        data = None
    if data is None or not hasattr(data, "prepare_window"):
        return [_whole_file_lane(seed, csv_text, source) for seed in seeds]
    lanes = []
    for seed in seeds:
        try:
            w = data.prepare_window(csv_text, seed, config.n_days, config.anonymize)
        except data.DataError as exc:
            raise ConfigError(source, str(exc)) from None
        if w.window_start is not None and w.window_end is not None:
            n_steps = w.window_end - w.window_start
        else:
            n_steps = _count_bars(w.csv_text, source)
        window = {"start_bar": w.start_bar, "first_date": w.first_date,
                  "last_date": w.last_date, "n_bars": n_steps}
        lanes.append(SeedPlan(seed, n_steps, w.csv_text, w.window_start, w.window_end, window,
                              {"mapping": w.mapping} if w.mapping else None))
    return lanes


def replicate_exec_seed(seed: int, replicate: int) -> int:
    """The execution seed of a replicate: the seed itself for the first, so a
    single-replicate evaluation trades exactly as before; for the others the
    first 8 bytes (big-endian) of SHA-256 of "corvane-replicate:SEED:INDEX"."""
    if replicate == 0:
        return seed
    digest = hashlib.sha256(f"corvane-replicate:{seed}:{replicate}".encode("ascii")).digest()
    return int.from_bytes(digest[:8], "big")


def replicate_lanes(lanes: list, replicates: int) -> list:
    """The lanes of every replicate, replicate by replicate, each in seed order:
    the same prices on the same seeds, each replicate its own slippage draws."""
    out = list(lanes)
    for r in range(1, replicates):
        out += [replace(lane, replicate=r, exec_seed=replicate_exec_seed(lane.seed, r))
                for lane in lanes]
    return out


def _whole_file_lane(seed, csv_text, source):
    n = _count_bars(csv_text, source)
    return SeedPlan(seed, n, csv_text, window={"start_bar": 0, "n_bars": n})


def _count_bars(csv_text, source):
    try:
        env = native.TradingEnv.from_csv(csv_text)
    except native.CorvaneError as exc:
        raise ConfigError(source, str(exc)) from None
    return json.loads(env.effective_config)["n_bars"]


def lockstep_envs(config: RunConfig, lanes: list) -> list:
    """(environment, lane indexes) groups for agents stepped in lockstep: one
    batch for synthetic data, one per window for real data (each window is its
    own data set)."""
    shared = [i for i, lane in enumerate(lanes)
              if lane.csv_text is None and lane.exec_seed is None]
    groups = []
    if shared:
        env = native.VecTradingEnv([lanes[i].seed for i in shared], n_symbols=config.n_symbols,
                                   n_days=config.n_days, distribution_mode=config.mode,
                                   autoreset_mode="disabled")
        groups.append((env, shared))
    # A lane with its own execution seed (a later replicate) or its own data
    # window needs an environment of its own.
    return groups + [(lane_env(config, lane), [i]) for i, lane in enumerate(lanes)
                     if lane.csv_text is not None or lane.exec_seed is not None]


def lane_env(config: RunConfig, lane: SeedPlan):
    """One lane's own environment: the same episode the lane has in a batch
    (the engine derives each lane from its seed alone)."""
    if lane.csv_text is None:
        return native.VecTradingEnv([lane.seed], n_symbols=config.n_symbols,
                                    n_days=config.n_days, distribution_mode=config.mode,
                                    exec_seed=lane.exec_seed, autoreset_mode="disabled")
    # On real data a lane's seed only seeds its execution: the prices are the window's.
    exec_seed = lane.seed if lane.exec_seed is None else lane.exec_seed
    return native.VecTradingEnv.from_csv(lane.csv_text, [exec_seed],
                                         window_start=lane.window_start,
                                         window_end=lane.window_end, autoreset_mode="disabled")


def data_sha256(csv_text: str) -> str:
    return hashlib.sha256(csv_text.encode("utf-8")).hexdigest()


def run_meta(config: RunConfig, lanes: list, csv_text: Optional[str]) -> dict:
    """What a stored run keeps beside its configuration: enough to check that a
    resumed run continues the same evaluation, and nothing that reveals the salt."""
    from . import __version__

    meta = {"corvane_version": __version__, "spec_hash": native.spec_hash(),
            "salt_is_demo": config.salt == DEMO_SALT,
            "salt_commitment": salt_commitment(config.salt)}
    if csv_text is not None:
        meta["data_sha256"] = data_sha256(csv_text)
        meta["windows"] = [lane.window for lane in lanes]
        meta["mappings"] = [lane.meta for lane in lanes]
    return meta
