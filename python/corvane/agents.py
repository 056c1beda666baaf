"""Agents and the baseline strategies.

An agent is any object with ``decide(observation: dict) -> dict``: it receives
one observation (the parsed observation JSON: ``date``, ``cash``, ``symbols``
with each instrument's ``close_history``, and ``portfolio``) and returns one
decision of the decision contract, e.g.
``{"orders": [{"symbol": "SYM00", "action": "buy", "target_weight": 0.25}]}``.

The runner builds one agent object per evaluation seed, by calling the agent
class (or factory) with no arguments, so an agent may keep state across the
steps of its episode. `decide` may also be a coroutine function
(``async def decide``): the runner then awaits many decisions at once. An
agent class may declare the number of variants tried while building it as the
class attribute ``n_trials``; the scores are deflated for it. Every baseline
here is deterministic.

`load_agent` turns a command-line reference into an `AgentSpec`: a baseline
name, ``module:Class`` (any importable module, the working directory first),
``path/to/file.py:Class``, ``llm:MODEL`` or ``llm:PROVIDER/MODEL`` (a
`corvane.llm.ChatAgent`), or the name of an agent section of a ``--config``
file.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
import zlib
from dataclasses import dataclass
from typing import Callable, Optional, Protocol

from .config import MAX_U32, MODEL_DECISION_TIMEOUT, ConfigError, RunConfig


class Agent(Protocol):
    def decide(self, observation: dict) -> dict: ...


def _order(symbol: str, weight: float, rationale: str = "") -> dict:
    action = "buy" if weight > 0 else ("sell" if weight < 0 else "close")
    return {"symbol": symbol, "action": action, "target_weight": weight, "rationale": rationale}


def _holdings(observation: dict) -> dict:
    return {p["symbol"]: p["shares"] for p in observation["portfolio"]}


def _rebalance(observation: dict, targets: dict, rationale: str) -> dict:
    """Orders only where the wanted exposure changes sign or opens/closes."""
    held = _holdings(observation)
    orders = []
    for symbol, weight in targets.items():
        invested = held.get(symbol, 0.0) != 0.0
        if (weight != 0.0) != invested:
            orders.append(_order(symbol, weight, rationale))
    return {"orders": orders}


class HoldCash:
    """Never trades: the reference every other agent is compared with."""

    def decide(self, observation: dict) -> dict:
        return {"orders": [], "reasoning": "stay in cash"}


class EqualWeight:
    """Buy and hold: an equal weight in every instrument, bought once."""

    def decide(self, observation: dict) -> dict:
        symbols = [s["symbol"] for s in observation["symbols"]]
        if not symbols or any(_holdings(observation).values()):
            return {"orders": []}
        weight = 1.0 / len(symbols)
        return {"orders": [_order(s, weight, "equal weight") for s in symbols]}


def _long_where(observation: dict, wanted, rationale: str) -> dict:
    """Equal weight in the instruments whose visible closes satisfy `wanted`."""
    snapshots = observation["symbols"]
    weight = 1.0 / max(len(snapshots), 1)
    targets = {}
    for s in snapshots:
        closes = s["close_history"]
        targets[s["symbol"]] = weight if len(closes) >= 2 and wanted(closes) else 0.0
    return _rebalance(observation, targets, rationale)


class Momentum:
    """Long the instruments whose closes rose over the visible history."""

    def decide(self, observation: dict) -> dict:
        return _long_where(observation, lambda c: c[-1] > c[0], "trend")


class MeanReversion:
    """Long the instruments trading below the mean of their visible history."""

    def decide(self, observation: dict) -> dict:
        return _long_where(observation, lambda c: c[-1] < sum(c) / len(c), "revert to mean")


BASELINES = {cls.__name__: cls for cls in (HoldCash, EqualWeight, Momentum, MeanReversion)}



@dataclass(frozen=True)
class AgentSpec:
    name: str
    factory: Callable[[], object]
    n_trials: int = 0                            # the agent's own declared search budget
    decision_timeout: Optional[float] = None     # the agent kind's default timeout

    @classmethod
    def of(cls, name: str, factory) -> "AgentSpec":
        """A user's agent class or factory, with the search budget it declares."""
        return cls(name, factory, _declared_trials(name, factory))


def load_agent(reference: str, config: Optional[RunConfig] = None, cache=None) -> AgentSpec:
    """The agent a command-line reference names; `ConfigError` (naming --agent) if none."""
    config = config or RunConfig()
    settings = config.settings_for(reference)
    if settings:
        return _configured_agent(reference, settings, cache, config)
    if reference in BASELINES:
        return AgentSpec(reference, BASELINES[reference])
    if reference.startswith("llm:"):
        model = reference[len("llm:"):]
        if not model:
            raise ConfigError("--agent", "llm: needs a model name, as in llm:gpt-4o-mini")
        from .llm import split_model

        try:
            provider, model = split_model(model)
        except ValueError as exc:
            raise ConfigError("--agent", f"{reference!r}: {exc}") from None
        return _model_agent(reference, {
            "model": model, "provider": provider, "base_url": config.llm_base_url,
            "temperature": config.llm_temperature, "price_in_per_mtok": config.llm_price_in,
            "price_out_per_mtok": config.llm_price_out}, cache, config)
    target, sep, attribute = reference.rpartition(":")
    if not sep or not target or not attribute:
        known = ", ".join(BASELINES)
        raise ConfigError("--agent", f"unknown agent {reference!r} (use one of {known}, "
                                     "module:Class, path/to/file.py:Class or llm:MODEL)")
    name = reference
    if target.endswith(".py") or os.sep in target or "/" in target:
        module = _module_from_file(reference, target)
        # Named as its module would be: the folder it sits in is no part of the agent.
        name = f"{os.path.splitext(os.path.basename(target))[0]}:{attribute}"
    else:
        module = _module_by_name(reference, target)
    factory = getattr(module, attribute, None)
    if factory is None or not callable(factory):
        raise ConfigError("--agent", f"{reference!r}: {target!r} has no agent class {attribute!r}")
    return AgentSpec(name, factory, _declared_trials(reference, factory))


def _declared_trials(reference: str, factory) -> int:
    n = getattr(factory, "n_trials", 0)
    if isinstance(n, bool) or not isinstance(n, int) or not 0 <= n <= MAX_U32:
        raise ConfigError("--agent", f"{reference!r}: n_trials must be an integer "
                                     f"from 0 to {MAX_U32} (got {n!r})")
    return n


def _module_from_file(reference: str, path: str):
    full = os.path.abspath(path)
    if not os.path.isfile(full):
        raise ConfigError("--agent", f"{reference!r}: no agent file {path!r} (looked at {full})")
    if not full.endswith(".py"):
        raise ConfigError("--agent", f"{reference!r}: {path!r} is not a Python file (an agent "
                                     "file's name ends in .py)")
    stem = os.path.splitext(os.path.basename(full))[0]
    # A private module name per file, so two agent files both called agent.py
    # do not replace each other in sys.modules.
    name = f"corvane_agent_file_{zlib.crc32(full.encode()):08x}_{stem}"
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, full)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except Exception as exc:  # the user's file may fail in any way on import
        del sys.modules[name]
        raise ConfigError("--agent", f"{reference!r}: importing {path!r} failed: "
                                     f"{type(exc).__name__}: {exc}") from None
    return module


def _module_by_name(reference: str, name: str):
    # Agents written next to where the user runs the command import like
    # installed modules; the working directory is searched first.
    cwd = os.getcwd()
    if cwd not in sys.path:
        sys.path.insert(0, cwd)
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name and (name == exc.name or name.startswith(exc.name + ".")):
            raise ConfigError("--agent", f"cannot import agent module {name!r}: no such module "
                                         f"in the working directory ({cwd}) or on the Python "
                                         "path (give path/to/file.py:Class for a file)") from None
        raise ConfigError("--agent", f"cannot import agent module {name!r}: {exc}") from None
    except Exception as exc:  # the user's module may fail in any way on import
        raise ConfigError("--agent", f"cannot import agent module {name!r}: "
                                     f"{type(exc).__name__}: {exc}") from None


# Keys of an agent section in a --config file, beside `kind`.
MODEL_KEYS = {"model", "base_url", "api_key", "temperature", "seed", "max_tokens",
              "system_prompt", "history", "price_in_per_mtok", "price_out_per_mtok",
              "timeout", "max_retries", "provider"}


def _configured_agent(name: str, settings: dict, cache, config: RunConfig) -> AgentSpec:
    settings = dict(settings)
    kind = settings.pop("kind", "llm")
    if kind == "llm":
        unknown = sorted(set(settings) - MODEL_KEYS)
        if unknown:
            raise ConfigError("--config", f"agent {name!r}: unknown setting {unknown[0]!r} "
                                          f"(known: kind, {', '.join(sorted(MODEL_KEYS))})")
        if "model" not in settings:
            raise ConfigError("--config", f"agent {name!r}: a model agent needs 'model'")
        return _model_agent(name, settings, cache, config)
    if kind == "python":
        unknown = sorted(set(settings) - {"agent"})
        if unknown or "agent" not in settings:
            raise ConfigError("--config", f"agent {name!r}: a python agent has exactly one "
                                          "setting, agent = \"module:Class\"")
        spec = load_agent(settings["agent"])
        return AgentSpec(name, spec.factory, spec.n_trials, spec.decision_timeout)
    raise ConfigError("--config", f"agent {name!r}: unknown kind {kind!r} (llm or python)")


def _model_agent(name: str, options: dict, cache, config: RunConfig) -> AgentSpec:
    from .llm import ChatAgent
    from .llm.retry import MAX_BACKOFF_S

    options = {k: v for k, v in options.items() if v is not None}
    # The provider retries a model's failures, as often as the run retries any
    # agent's; the runner never asks again on top.
    retries = options.setdefault("max_retries", config.retries)
    timeout = options.get("timeout", MODEL_DECISION_TIMEOUT)
    if config.decision_timeout is not None:
        # Every attempt of a request fits inside the run's decision timeout.
        timeout = options["timeout"] = min(timeout, config.decision_timeout / (retries + 1))
    # Otherwise the decision timeout only stops a provider that overruns its own
    # bound: every attempt of both turns (the answer and its repair) and the
    # waits between them.
    decision_timeout = 2 * (retries + 1) * (timeout + MAX_BACKOFF_S)

    def factory():
        return ChatAgent(cache=cache, name=name, **options)

    factory.model_agent = True  # its endpoint is checked before a run starts
    return AgentSpec(name, factory, 0, decision_timeout)


__all__ = ["Agent", "AgentSpec", "HoldCash", "EqualWeight", "Momentum", "MeanReversion",
           "BASELINES", "load_agent"]
