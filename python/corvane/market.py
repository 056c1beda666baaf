"""The arena's shared market: its settings, the background crowd, the figures
only a shared market shows, and how a cleared bar is read.

The arena (`corvane.arena`) runs the agents through these; nothing here asks
an agent anything.
"""

from __future__ import annotations

import hashlib
import json
import math
from dataclasses import asdict, dataclass
from typing import Optional

from . import corvane_py as native
from .config import ConfigError, RunConfig
from .recording import COMPACT

RICHNESS = ("data_poor", "standard", "data_rich")
CROWD_KINDS = ("EqualWeight", "Momentum", "MeanReversion")
MAX_CROWD = 1000
# The market clears from bar min(n_days - 1, 20) on; a seed needs two returns.
FIRST_CLEARED_BAR = 20
MIN_N_DAYS = FIRST_CLEARED_BAR + 2
# Each agent's book is sized from this notional, so prices paid are in NAV units.
CAPITAL = 1.0
# The engine ignores orders it would never execute; the arena does the same.
MAX_ABS_WEIGHT = 5.0


@dataclass(frozen=True)
class ArenaSettings:
    """The market's settings; the defaults are the engine's."""

    crowd: int = 0
    kyle_lambda: float = 0.1
    eta: float = 0.05
    volume_scale: float = 1.0
    vol_scale: float = 0.0
    impact_exponent: float = 1.0
    richness: str = "standard"
    lambda_radius: Optional[float] = None
    eta_radius: Optional[float] = None
    uncertainty_correlation: float = 0.0

    def __post_init__(self):
        if isinstance(self.crowd, bool) or not isinstance(self.crowd, int) \
                or not 0 <= self.crowd <= MAX_CROWD:
            raise ConfigError("--crowd", f"must be an integer between 0 and {MAX_CROWD} "
                                         f"(got {self.crowd!r})")
        for name in ("kyle_lambda", "eta", "vol_scale"):
            _number(self, name, lo=0.0)
        _number(self, "volume_scale", lo=0.0, open_lo=True)
        _number(self, "impact_exponent", lo=0.0, open_lo=True)
        for name in ("lambda_radius", "eta_radius"):
            if getattr(self, name) is not None:
                _number(self, name, lo=0.0)
        _number(self, "uncertainty_correlation", lo=-1.0, hi=1.0)
        if self.richness not in RICHNESS:
            raise ConfigError("--richness", f"unknown richness {self.richness!r} "
                                            f"(choose from {', '.join(RICHNESS)})")

    def to_dict(self) -> dict:
        return asdict(self)

    def rules(self) -> dict:
        """What every agent trades under, for its observation's "rules" and the document."""
        return {"capital": CAPITAL, "kyle_lambda": self.kyle_lambda, "eta": self.eta,
                "volume_scale": self.volume_scale, "vol_scale": self.vol_scale,
                "impact_exponent": self.impact_exponent, "lambda_radius": self.lambda_radius,
                "eta_radius": self.eta_radius,
                "uncertainty_correlation": self.uncertainty_correlation,
                "max_target_weight": MAX_ABS_WEIGHT}

    @classmethod
    def from_dict(cls, data: dict) -> "ArenaSettings":
        return cls(**{k: v for k, v in data.items() if k in cls.__dataclass_fields__})

    def market(self, config: RunConfig, seed: int, n_agents: int):
        return native.PyMarketClearing(
            n_symbols=config.n_symbols, n_days=config.n_days, seed=seed, n_agents=n_agents,
            capital=CAPITAL, kyle_lambda=self.kyle_lambda, eta=self.eta,
            volume_scale=self.volume_scale, vol_scale=self.vol_scale,
            distribution_mode=config.mode, richness=self.richness,
            lambda_radius=self.lambda_radius, eta_radius=self.eta_radius,
            uncertainty_correlation=self.uncertainty_correlation,
            impact_exponent=self.impact_exponent)


def _number(settings, name, lo=None, hi=None, open_lo=False):
    value = getattr(settings, name)
    flag = "--" + name.replace("_", "-")
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(flag, f"must be a number (got {value!r})")
    low_ok = lo is None or (value > lo if open_lo else value >= lo)
    if not math.isfinite(value) or not low_ok or (hi is not None and value > hi):
        if hi is not None:
            wanted = f"between {lo:g} and {hi:g}"
        else:
            wanted = "finite and positive" if open_lo else "finite and not negative"
        raise ConfigError(flag, f"must be {wanted} (got {value})")


def check_arena_config(config: RunConfig) -> None:
    """What an arena needs of the run configuration beyond what evaluate needs."""
    if config.real_data:
        raise ConfigError("--csv" if config.csv_path is not None else "--data",
                          "does not apply to the arena (its markets are synthetic scenarios)")
    if len(config.agents) < 2:
        raise ConfigError("--agent", f"an arena needs at least two agents (got "
                                     f"{len(config.agents)}); --crowd adds background traders")
    if config.n_days < MIN_N_DAYS:
        raise ConfigError("--n-days", f"must be at least {MIN_N_DAYS} in the arena (got "
                                      f"{config.n_days}): its market clears from bar "
                                      f"{FIRST_CLEARED_BAR} on, and every seed needs two returns")


def arena_steps(n_days: int) -> int:
    return n_days - min(n_days - 1, FIRST_CLEARED_BAR)


# ---- the background crowd

def _uniform(seed: int, index: int, what: str) -> float:
    # A hash, not a generator object: the same (seed, trader) gives the same
    # draw on every machine and Python version.
    digest = hashlib.sha256(f"crowd:{seed}:{index}:{what}".encode()).digest()
    return (int.from_bytes(digest[:8], "big") >> 11) * 2.0 ** -53


class CrowdTrader:
    """A background trader: a baseline rule with small random parameters drawn from the seed."""

    def __init__(self, seed: int, index: int):
        self.kind = CROWD_KINDS[int(_uniform(seed, index, "kind") * len(CROWD_KINDS))]
        self.lookback = 3 + int(_uniform(seed, index, "lookback") * 18)   # 3 .. 20 closes
        self.scale = 0.5 + 0.5 * _uniform(seed, index, "scale")         # of an equal weight
        self.weights = None

    def weights_for(self, snapshots: list) -> list:
        """Target weights for this bar, from the closes every trader sees."""
        weight = self.scale / max(len(snapshots), 1)
        if self.kind == "EqualWeight":
            if self.weights is None:
                self.weights = [weight] * len(snapshots)
            return self.weights
        out = []
        for s in snapshots:
            closes = s["close_history"][-self.lookback:]
            if len(closes) < 2:
                out.append(0.0)
            elif self.kind == "Momentum":
                out.append(weight if closes[-1] > closes[0] else 0.0)
            else:
                out.append(weight if closes[-1] < sum(closes) / len(closes) else 0.0)
        return out


# ---- one agent's figures in one market

@dataclass
class MarketStats:
    """What only a shared market shows, for one agent on one seed."""

    impact_paid: float = 0.0
    flow_signed: float = 0.0     # its orders signed by the direction of the net flow
    net_flow: float = 0.0        # the net flow's size, over bars and symbols
    trades: int = 0
    adverse: int = 0
    runs: int = 1                # markets pooled here; impact_paid is reported per market

    @classmethod
    def pooled(cls, parts: list) -> "MarketStats":
        out = cls(runs=0)
        for part in parts:
            for name in ("impact_paid", "flow_signed", "net_flow", "trades", "adverse", "runs"):
                setattr(out, name, getattr(out, name) + getattr(part, name))
        return out

    def add_bar(self, fills: list, net_flow: list, exogenous: list) -> None:
        for fill, flow, exo in zip(fills, net_flow, exogenous):
            # The market writes a non-finite number as null; the figures then say so.
            q, price, flow, exo = map(_nan_for_null, (fill["size"], fill["fill_price"], flow, exo))
            self.impact_paid += q * (price - exo) / CAPITAL
            if flow:
                self.flow_signed += q if flow > 0 else -q
                self.net_flow += abs(flow)
            if q:
                self.trades += 1
                if (flow - q) * q > 0.0:
                    self.adverse += 1

    def figures(self) -> dict:
        return {"impact_paid": _ratio(self.impact_paid, self.runs),
                "flow_share": _ratio(self.flow_signed, self.net_flow),
                "adverse_rate": _ratio(self.adverse, self.trades),
                "trades": self.trades}


def _nan_for_null(x) -> float:
    return math.nan if x is None else x


def _finite(x):
    return x if x is not None and math.isfinite(x) else None


def _ratio(a, b):
    return _finite(a / b) if b else None


def exogenous_mids(config: RunConfig, settings: ArenaSettings, seed: int) -> list:
    """Per cleared bar, every symbol's exogenous price: the market's mids without any flow."""
    market = settings.market(config, seed, 1)
    hold = COMPACT.encode([[0.0] * len(market.symbols)])
    mids = []
    while not market.done:
        text = market.step_market(hold)
        # The cleared mids are the first key: the rest of the bar is not read.
        mids.append(json.loads(text[text.index(":") + 1:text.index("],") + 1]))
    return mids


def _weights_after(last: list, symbols: dict, decision) -> list:
    """The agent's target weights after a decision: named symbols move to their
    target (close to 0), the rest keep the agent's last weights."""
    weights = list(last)
    for order in (decision or {}).get("orders", ()):
        k = symbols.get(order["symbol"])
        if k is None:
            continue
        w = 0.0 if order["action"] == "close" else float(order["target_weight"])
        if math.isfinite(w) and abs(w) <= MAX_ABS_WEIGHT:
            weights[k] = w
    return weights


_OBSERVATIONS = '"observations":['
_AFTER_OBSERVATIONS = '],"rewards":'
_OBSERVATION_START = '{"cash":'


def read_cleared(text: str, n_agents: int, with_crowd: bool) -> dict:
    """A cleared bar, with the observations of the first `n_agents` agents and,
    `with_crowd`, the last one (every crowd trader reads the same closes).

    The crowd's observations are most of the text; they are cut out unread. The
    market writes its keys in ascending order (observations just before
    rewards) and every observation starts with its cash, which no synthetic
    symbol or headline can contain.
    """
    start = text.index(_OBSERVATIONS) + len(_OBSERVATIONS)
    end = text.rindex(_AFTER_OBSERVATIONS)
    bounds = []
    at = start
    while at < end and len(bounds) < n_agents + 1:
        bounds.append(at)
        at = text.find("," + _OBSERVATION_START, at + 1, end)
        if at < 0:
            at = end
        else:
            at += 1
    kept = text[bounds[0]:(bounds[n_agents] - 1 if len(bounds) > n_agents else end)]
    if with_crowd:
        last = text.rfind(_OBSERVATION_START, start, end)
        kept += "," + text[last:end]
    return json.loads(text[:start] + kept + text[end:])


