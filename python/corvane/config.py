"""The run configuration: the one home of every default of an evaluation.

The command line takes its defaults from `RunConfig`, and every `--json`
document (and stored run) is stamped with `RunConfig.to_dict()`, so a run can
be repeated from its record alone. The salt is the one input that is never
written out: seeds are derived from it, and the seeds are what a run keeps.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field, fields
from typing import Optional

# The demonstration salt: good for trying the runner, useless for a sealed
# evaluation, since everybody can read it here.
DEMO_SALT = b"corvane-demo-salt-not-secret"
# The same kind of salt for training rows (the verifiers environment), fine for
# training, useless for a held-out evaluation; its own, so that no training row
# replays an episode of a demonstration evaluation.
PUBLIC_SALT = b"corvane-verifiers-public-training"

# What a salt is hashed with for its public commitment. The tag keeps the
# commitment from ever equalling a plain hash of the salt used elsewhere.
SALT_COMMITMENT_TAG = b"corvane salt commitment v1\x00"

BASELINE_NAMES = ("HoldCash", "EqualWeight", "Momentum", "MeanReversion")
MODES = ("calm", "hard", "extreme", "cointegrated_pairs", "regime_shift")
ON_ERROR = ("hold", "stop")

# A seed list is built up front; an absurd count would eat memory long before
# the first step, so the count is bounded well above any real evaluation.
MAX_SEEDS = 100_000
MAX_N_DAYS = 1_000_000
MAX_N_SYMBOLS = 10_000
MAX_N_BOOT = 1_000_000
MAX_REPLICATES = 16
MAX_U32 = 2**32 - 1

# Agent settings never written to a run's record.
SECRET_KEYS = ("api_key",)

# Decisions of a language-model agent wait on a network; a plain agent gets no
# timeout unless asked, because stopping a synchronous call is not possible.
MODEL_DECISION_TIMEOUT = 120.0


class ConfigError(ValueError):
    """A configuration value the user can fix; the text names the flag."""

    def __init__(self, flag: str, message: str):
        super().__init__(f"argument {flag}: {message}")
        self.flag = flag


# Every field's metadata says whether it shapes the results ("results": a
# resumed run may not change it), whether the run's record keeps it
# ("record"), and, where they are not the field's name with dashes, the
# command-line flags that set it ("flags"; the first is the one its errors
# name, and none means the command line does not set it). A bool field's flag
# is a switch that turns its default over. "help" is the flag's help, which
# quotes the default, or "default_text" where a value alone would not say it.


def _run_field(default, **meta):
    """A field that changes the results, and so is part of the run's record."""
    return field(default=default, metadata={"results": True, "record": True, **meta})


def _exec_field(default, **meta):
    """A field that changes only how the run is executed, never its results."""
    return field(default=default, metadata={"results": False, "record": False, **meta})


def command_line_flags(config_field) -> tuple:
    """The flags that set a RunConfig field on the command line, as its metadata says."""
    return config_field.metadata.get("flags", (_dashed(config_field.name),))


def _dashed(name: str) -> str:
    return "--" + name.replace("_", "-")


def is_switch(config_field) -> bool:
    return isinstance(config_field.default, bool)


def _flag(name: str) -> str:
    """The flag a field's errors name."""
    return (command_line_flags(field_named(name)) or (_dashed(name),))[0]


@dataclass(frozen=True)
class RunConfig:
    agents: tuple = _run_field(
        BASELINE_NAMES, flags=("--agent",),
        help="a baseline, module:Class, path/to/file.py:Class, llm:[PROVIDER/]MODEL or an agent "
             "section of --config; repeat to compare several, the first is the reference")
    # The salt shapes every seed, yet is never written out: the record keeps the seeds.
    salt: bytes = field(default=DEMO_SALT, repr=False, metadata={
        "results": True, "record": False, "flags": ("--salt", "--salt-file"),
        "help": "secret salt for the sealed seeds, at least 16 bytes",
        "default_text": "the public demonstration salt"})
    n_seeds: int = _run_field(8, flags=("--seeds",), help="number of sealed seeds")
    mode: str = _run_field("calm", help=f"scenario family: {', '.join(MODES)}")
    n_symbols: int = _run_field(4, help="instruments per scenario")
    n_days: int = _run_field(120, help="bars per seed")
    csv_path: Optional[str] = _run_field(
        None, flags=("--csv",), default_text="synthetic data",
        help="run on a long-format CSV file, each seed its own window of --n-days bars")
    data: Optional[str] = _run_field(None, help="run on a built-in data set (corvane data "
                                                "list), each seed its own window of --n-days "
                                                "bars")
    anonymize: bool = _run_field(True, flags=("--no-anonymize",), default_text="anonymised",
                                 help="give the agents real symbols, dates and prices")
    n_boot: int = _run_field(1000, help="bootstrap replicates")
    replicates: int = _run_field(1, help="executions of the whole evaluation per agent, at "
                                         f"most {MAX_REPLICATES} (same prices, fresh slippage "
                                         "draws and model samples)")
    n_trials: int = _run_field(0, help="variants you tried before this run, added to every "
                                       "agent's deflation")
    mandates: bool = _run_field(False, default_text="off",
                                help="give each seed a sampled mandate and report the breach")
    periods_per_year: float = _run_field(252.0, flags=(), help="bars per year")
    on_error: str = _run_field("hold", help="a decision that fails: hold for that step, or "
                                            "stop the run")
    retries: int = _run_field(2, help="retries of a decision that raised or timed out")
    decision_timeout: Optional[float] = _run_field(
        None, help="seconds per decision",
        default_text=f"none for plain agents, {MODEL_DECISION_TIMEOUT:g} for model agents")
    max_cost_usd: Optional[float] = _run_field(
        None, help="per-agent cost ceiling; its remaining decisions hold")
    # Settings of model agents named `llm:MODEL` on the command line.
    llm_base_url: Optional[str] = _run_field(None, default_text="the openai package's",
                                             help="OpenAI-compatible endpoint for llm: agents")
    llm_price_in: float = _run_field(0.0, help="USD per million input tokens")
    llm_price_out: float = _run_field(0.0, help="USD per million output tokens")
    llm_temperature: float = _run_field(0.0, help="sampling temperature")
    # Per-agent settings from a --config file: name -> dict of ChatAgent options.
    agent_settings: tuple = _run_field((), flags=("--config",), default_text="none",
                                       help="agents with their own settings, one TOML "
                                            "section per agent")
    max_concurrency: int = _exec_field(16, help="decisions in flight at once, over all agents")
    cache: bool = _exec_field(True, flags=("--no-cache",), default_text="reuse",
                              help="do not reuse cached model responses")

    def __post_init__(self):
        agents = tuple(self.agents)
        object.__setattr__(self, "agents", agents)
        object.__setattr__(self, "agent_settings",
                           tuple((str(k), dict(v)) for k, v in self.agent_settings))
        if not agents:
            raise ConfigError("--agent", "no agent to evaluate")
        if len(set(agents)) != len(agents):
            twice = next(a for a in agents if agents.count(a) > 1)
            raise ConfigError("--agent", f"agent {twice!r} is given twice")
        if not isinstance(self.salt, bytes):
            raise ConfigError("--salt", "the salt must be bytes")
        _int_range(self, "n_seeds", 2, MAX_SEEDS, "the intervals resample seeds")
        if self.mode not in MODES:
            raise ConfigError("--mode", f"unknown scenario family {self.mode!r} "
                                        f"(choose from {', '.join(MODES)})")
        _int_range(self, "n_symbols", 1, MAX_N_SYMBOLS)
        _int_range(self, "n_days", 2, MAX_N_DAYS, "every seed needs two returns")
        _int_range(self, "n_boot", 2, MAX_N_BOOT)
        _int_range(self, "replicates", 1, MAX_REPLICATES)
        _int_range(self, "n_trials", 0, MAX_U32)
        _int_range(self, "retries", 0, 100)
        _int_range(self, "max_concurrency", 1, 100_000)
        if self.csv_path is not None and self.data is not None:
            raise ConfigError("--csv", "--csv and --data cannot be combined")
        _positive(self, "periods_per_year")
        _positive(self, "decision_timeout", optional=True)
        _positive(self, "max_cost_usd", optional=True, allow_zero=True)
        for name in ("llm_price_in", "llm_price_out", "llm_temperature"):
            _positive(self, name, allow_zero=True)
        if self.on_error not in ON_ERROR:
            raise ConfigError("--on-error", f"must be one of {', '.join(ON_ERROR)} "
                                            f"(got {self.on_error!r})")

    @property
    def real_data(self) -> bool:
        return self.csv_path is not None or self.data is not None

    def settings_for(self, agent: str) -> dict:
        return dict(self.agent_settings).get(agent, {})

    def to_dict(self) -> dict:
        """What the run's record keeps: every field that changes results; never the salt."""
        out = {}
        # Real data give the instruments: the synthetic family and width do not apply.
        unused = ("mode", "n_symbols") if self.real_data else ()
        for f in fields(self):
            if f.metadata.get("record") and f.name not in unused:
                value = getattr(self, f.name)
                if f.name == "agents":
                    value = list(value)
                elif f.name == "agent_settings":
                    # An API key is a secret like the salt: a resumed run
                    # takes it from the environment again.
                    value = {k: {key: v for key, v in settings.items() if key not in SECRET_KEYS}
                             for k, settings in value}
                out[f.name] = value
        return out

    @classmethod
    def from_dict(cls, data: dict, **overrides) -> "RunConfig":
        """The inverse of `to_dict` (a stored run's configuration), plus execution settings."""
        known = {f.name for f in fields(cls)}
        values = {k: v for k, v in data.items() if k in known}
        if "agent_settings" in values:
            values["agent_settings"] = tuple(values["agent_settings"].items())
        values.update(overrides)
        return cls(**values)


def salt_commitment(salt: bytes) -> str:
    """The salt's public commitment: SHA-256 of the domain tag and the salt, in hex.

    A run records it and a board publishes it before the salt is revealed;
    anyone holding the revealed salt can check the two agree.
    """
    import hashlib

    return hashlib.sha256(SALT_COMMITMENT_TAG + bytes(salt)).hexdigest()


def default(name: str):
    """The default of one field, for the command line's help and defaults."""
    return field_named(name).default


def field_named(name: str):
    return next(f for f in fields(RunConfig) if f.name == name)


def _int_range(config, name, lo, hi, why=None):
    value = getattr(config, name)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ConfigError(_flag(name), f"must be an integer (got {value!r})")
    if not lo <= value <= hi:
        reason = f"; {why}" if why and value < lo else ""
        raise ConfigError(_flag(name), f"must be between {lo} and {hi} (got {value}){reason}")


def _positive(config, name, optional=False, allow_zero=False):
    value = getattr(config, name)
    if value is None and optional:
        return
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(_flag(name), f"must be a number (got {value!r})")
    if not math.isfinite(value) or value < 0 or (value == 0 and not allow_zero):
        limit = "finite and not negative" if allow_zero else "finite and positive"
        raise ConfigError(_flag(name), f"must be {limit} (got {value})")
