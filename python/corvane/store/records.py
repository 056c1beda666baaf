"""What the run store keeps, as values: a run's description and its step
records, and the checks every store applies before it writes one."""

from __future__ import annotations

import json
import math
import secrets
from dataclasses import dataclass, fields, replace
from datetime import datetime, timezone
from typing import Optional

from ..outcome import Status
from ..text import stored, stored_float as _finite_or_none, stored_json, valid_utf8

RUN_STATUSES = ("running", "interrupted", "finished", "failed")
STEP_STATUSES = tuple(status.value for status in Status)
_STATUS_SET = frozenset(STEP_STATUSES)

# The reason texts the runner gives a step, from which the status of a step
# stored before the status had a column is read.
BUDGET_HOLD_TEXT = "budget exhausted"
INVALID_PREFIX = "invalid decision: "
TIMEOUT_PREFIX = "failed: timed out after "


def status_of_error(error: Optional[str]) -> str:
    """A step's status from its error text (a step stored before the status column)."""
    if error is None:
        return Status.OK.value
    if not isinstance(error, str):
        return Status.ERROR.value   # refused when stored; read back as a damaged step
    if error == BUDGET_HOLD_TEXT:
        return Status.BUDGET_HOLD.value
    if error.startswith(INVALID_PREFIX):
        return Status.INVALID.value
    return (Status.TIMEOUT if error.startswith(TIMEOUT_PREFIX) else Status.ERROR).value


class StoreError(Exception):
    """A run store that cannot do what was asked; the text says why."""


@dataclass(frozen=True)
class StepRecord:
    agent_index: int
    agent: str
    seed_index: int
    seed: int
    step: int
    observation: str
    decision: str
    reward: Optional[float]
    nav: Optional[float]
    events: str
    cost_usd: float = 0.0
    tokens_in: int = 0
    tokens_out: int = 0
    reasoning_tokens: int = 0
    error: Optional[str] = None
    latency_s: float = 0.0
    # One of STEP_STATUSES; when not given, the one its error text says.
    status: Optional[str] = None
    retries: int = 0      # how many times the decision was asked again

    def __post_init__(self):
        if self.status is None:
            object.__setattr__(self, "status", status_of_error(self.error))


STEP_FIELDS = tuple(f.name for f in fields(StepRecord))
_INT_FIELDS = ("agent_index", "seed_index", "seed", "step", "tokens_in", "tokens_out",
               "reasoning_tokens", "retries")
_TEXT_FIELDS = ("agent", "observation", "decision", "events")


@dataclass(frozen=True)
class RunInfo:
    run_id: str
    created: str
    status: str
    config: dict
    seeds: list
    agents: list
    meta: dict


def _now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="seconds")


def _json_text(value, what: str) -> str:
    try:
        return valid_utf8(json.dumps(value, ensure_ascii=False))
    except (TypeError, ValueError) as exc:
        raise StoreError(f"cannot store {what}: {exc}") from None


# Keys about the salt that reveal nothing of it: whether it is the public one,
# and its commitment (a hash a board publishes before the salt).
PUBLIC_SALT_KEYS = ("salt_is_demo", "salt_commitment")


def _refuse_salt(value, what: str) -> None:
    # The salt is the one secret of a sealed evaluation; a store file is
    # shared and kept, so a key named "salt" anywhere is refused outright.
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(key, str) and "salt" in key.lower() and key not in PUBLIC_SALT_KEYS:
                raise StoreError(f"refusing to store {what}: it holds {key!r}, and a salt is "
                                 "never stored")
            _refuse_salt(item, what)
    elif isinstance(value, (list, tuple)):
        for item in value:
            _refuse_salt(item, what)


def _run_texts(config, seeds, agents, meta) -> dict:
    """A new run's stored columns, checked before anything is written."""
    for value, what in ((config, "the configuration"), (meta, "the metadata")):
        _refuse_salt(value, what)
    try:
        seeds = [int(s) for s in seeds]
    except (TypeError, ValueError) as exc:
        raise StoreError(f"cannot store the seeds: {exc}") from None
    return {"config": _json_text(config, "the configuration"),
            "seeds": _json_text(seeds, "the seeds"),
            "agents": _json_text([str(a) for a in agents], "the agents"),
            "meta": _json_text(meta, "the metadata")}


def _is_stored_float(value) -> bool:
    return value is None or (type(value) is float and math.isfinite(value))


def _n_lanes(config, seeds) -> int:
    """Each agent's lanes: one per seed and replicate (seed_index counts them all)."""
    replicates = config.get("replicates", 1) if isinstance(config, dict) else 1
    if isinstance(replicates, bool) or not isinstance(replicates, int) or replicates < 1:
        replicates = 1
    return len(seeds) * replicates


def _checked_step(record, run_id: str, n_agents: int, n_seeds: int) -> StepRecord:
    """The record as it will be stored, or StoreError naming what is wrong.

    Checked before anything is written, so a refused batch leaves the store as
    it was; non-finite rewards and NAVs become None, as everywhere else.
    """
    if not isinstance(record, StepRecord):
        raise StoreError(f"a step must be a StepRecord, not {type(record).__name__}")
    where = f"step ({record.agent_index}, {record.seed_index}, {record.step})"
    for name in _INT_FIELDS:
        value = getattr(record, name)
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise StoreError(f"{where}: {name} must be a non-negative integer, not {value!r}")
    for name in _TEXT_FIELDS:
        if not isinstance(getattr(record, name), str):
            raise StoreError(f"{where}: {name} must be text")
    if record.error is not None and not isinstance(record.error, str):
        raise StoreError(f"{where}: error must be text or None")
    if record.agent_index >= n_agents:
        raise StoreError(f"{where}: run {run_id} has {n_agents} agents")
    if record.seed_index >= n_seeds:
        raise StoreError(f"{where}: run {run_id} has {n_seeds} lanes (seeds x replicates)")
    if type(record.status) is not str or record.status not in _STATUS_SET:
        record = replace(record, status=_checked_status(record, where))
    record = _clean_texts(record)
    if _is_stored_float(record.reward) and _is_stored_float(record.nav) \
            and type(record.cost_usd) is float and type(record.latency_s) is float:
        return record  # already as stored: the common case, kept cheap
    try:
        return replace(record, reward=_finite_or_none(record.reward),
                       nav=_finite_or_none(record.nav), cost_usd=float(record.cost_usd),
                       latency_s=float(record.latency_s))
    except (TypeError, ValueError) as exc:
        raise StoreError(f"{where}: {exc}") from None


def _checked_status(record: StepRecord, where: str) -> str:
    if record.status not in STEP_STATUSES:
        raise StoreError(f"{where}: status must be one of {', '.join(STEP_STATUSES)}, "
                         f"not {record.status!r}")
    return str(record.status.value if isinstance(record.status, Status) else record.status)


def _stored_texts(agent, decision, error) -> tuple:
    """What an agent wrote (its name, decision and error text) as valid UTF-8
    and cut at the stored bound, so that no answer can fail the write of a step
    or swell the store."""
    return stored(agent), stored_json(decision), None if error is None else stored(error)


def _clean_texts(record: StepRecord) -> StepRecord:
    """The record with the agent's texts as stored."""
    agent, decision, error = _stored_texts(record.agent, record.decision, record.error)
    if agent is record.agent and decision is record.decision and error is record.error:
        return record
    return replace(record, agent=agent, decision=decision, error=error)


_NO_VALUE = object()


def _stored_json(text):
    """A stored JSON text's value, or _NO_VALUE when the text is damaged."""
    try:
        return json.loads(text)
    except (TypeError, ValueError, RecursionError):
        return _NO_VALUE


_SEED_AT = STEP_FIELDS.index("seed")


_AGENT_AT, _DECISION_AT, _ERROR_AT = (1 + STEP_FIELDS.index(name)
                                     for name in ("agent", "decision", "error"))


def _clean_row(row: tuple) -> tuple:
    """A row as the runner builds it (see `SqliteStore.add_rows`) with the
    agent's texts as stored."""
    agent, decision, error = row[_AGENT_AT], row[_DECISION_AT], row[_ERROR_AT]
    texts = _stored_texts(agent, decision, error)
    if texts[0] is agent and texts[1] is decision and texts[2] is error:
        return row  # the common case, kept cheap
    row = list(row)
    row[_AGENT_AT], row[_DECISION_AT], row[_ERROR_AT] = texts
    return tuple(row)


def _stored_row(run_id: str, record: StepRecord) -> tuple:
    """A checked record as the store's row: the run id, then its values in
    STEP_FIELDS' order, the seed as decimal text."""
    values = [getattr(record, name) for name in STEP_FIELDS]
    values[_SEED_AT] = str(record.seed)
    return (run_id, *values)


def step_of_row(row) -> StepRecord:
    """A stored step (the values of STEP_FIELDS in order, the seed as text); a
    damaged value (a text where a number belongs, a seed that is no number)
    spoils this step alone: it reads as a failed step saying so."""
    seed = row[_SEED_AT]
    if type(seed) is str and seed.isdigit():
        values = list(row)
        values[_SEED_AT] = int(seed)
        record = StepRecord(*values)
        if _is_stored_float(record.reward) and _is_stored_float(record.nav) \
                and type(record.cost_usd) is float and type(record.latency_s) is float \
                and type(record.tokens_in) is int and type(record.tokens_out) is int \
                and type(record.reasoning_tokens) is int and type(record.retries) is int \
                and record.status in _STATUS_SET:
            return record  # the common case, kept cheap
    return _repaired_step(StepRecord(*row))


def _repaired_step(record: StepRecord) -> StepRecord:
    damaged = []
    values = {}
    for name in STEP_FIELDS:
        value = getattr(record, name)
        if name == "seed":
            ok = isinstance(value, str) and value.isdigit()
            value = int(value) if ok else 0
        elif name in _INT_FIELDS:
            ok = type(value) is int
            value = value if ok else 0
        elif name in ("reward", "nav"):
            ok = value is None or type(value) in (int, float)
            value = _finite_or_none(value) if ok else None
        elif name in ("cost_usd", "latency_s"):
            ok = type(value) in (int, float)
            value = float(value) if ok else 0.0
        elif name == "status":
            ok = value in STEP_STATUSES
        else:
            ok = value is None if name == "error" else False
            ok = ok or isinstance(value, str)
            value = value if isinstance(value, str) or value is None else ""
        if not ok:
            damaged.append(name)
        values[name] = value
    if damaged:
        values["error"] = f"damaged in the store: {', '.join(damaged)}"
        values["status"] = Status.ERROR.value
    return StepRecord(**values)


def _check_status(status) -> None:
    if status not in RUN_STATUSES:
        raise StoreError(f"unknown run status {status!r} (use one of {', '.join(RUN_STATUSES)})")


def _resolve(ref: str, ids_newest_first: list) -> str:
    """A run id from "last", a full id or a unique prefix of one."""
    if not isinstance(ref, str) or not ref:
        raise StoreError("no run id given (use a run id, a unique prefix of one, or \"last\")")
    if ref == "last":
        if not ids_newest_first:
            raise StoreError("no run in the store yet")
        return ids_newest_first[0]
    if ref in ids_newest_first:
        return ref
    matches = [run_id for run_id in ids_newest_first if run_id.startswith(ref)]
    if not matches:
        raise StoreError(f"no run {ref!r} in the store")
    if len(matches) > 1:
        raise StoreError(f"run id {ref!r} is ambiguous: it starts {', '.join(sorted(matches))}")
    return matches[0]


def _new_run_id(taken) -> str:
    # Eight hex digits: short enough to type, and a collision is simply drawn again.
    while True:
        run_id = secrets.token_hex(4)
        if not taken(run_id):
            return run_id
