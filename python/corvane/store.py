"""The run store: what an evaluation did, kept so it survives a crash and can be looked at later.

A run holds its configuration, seeds and metadata (never the salt), one record
per agent, seed and step, and the final `--json` document. Model answers are
kept in a response cache beside the runs, so a resumed run asks no model twice.

`SqliteStore` keeps all of it in one SQLite file in WAL mode: every write is
one transaction, so a process killed at any moment leaves whole transactions
only. `MemoryStore` behaves the same without a file (for tests and embedding),
and `NullStore` keeps nothing (`--no-store`).

The table, `runs show`, exports and the HTML report are all rendered from a
stored run, so they can be regenerated without running any agent again.
"""

from __future__ import annotations

import csv
import io
import json
import math
import secrets
import sqlite3
import threading
from dataclasses import dataclass, fields, replace
from datetime import datetime, timezone
from typing import Iterator, Optional, Sequence

SCHEMA_VERSION = 1

RUN_STATUSES = ("running", "interrupted", "finished", "failed")
EXPORT_FORMATS = ("jsonl", "csv")

# The whole schema, in the one place it is written. A database carries its
# version in `PRAGMA user_version`; a change to these statements needs a new
# SCHEMA_VERSION and a migration from the previous one.
_SCHEMA = (
    """CREATE TABLE runs (
        seq     INTEGER PRIMARY KEY AUTOINCREMENT,
        run_id  TEXT NOT NULL UNIQUE,
        created TEXT NOT NULL,
        status  TEXT NOT NULL,
        config  TEXT NOT NULL,
        seeds   TEXT NOT NULL,
        agents  TEXT NOT NULL,
        meta    TEXT NOT NULL
    )""",
    # Seeds are stored as decimal text: sealed seeds go past SQLite's signed
    # 64-bit integers.
    """CREATE TABLE steps (
        run_id           TEXT NOT NULL,
        agent_index      INTEGER NOT NULL,
        seed_index       INTEGER NOT NULL,
        step             INTEGER NOT NULL,
        agent            TEXT NOT NULL,
        seed             TEXT NOT NULL,
        observation      TEXT NOT NULL,
        decision         TEXT NOT NULL,
        reward           REAL,
        nav              REAL,
        events           TEXT NOT NULL,
        cost_usd         REAL NOT NULL,
        tokens_in        INTEGER NOT NULL,
        tokens_out       INTEGER NOT NULL,
        reasoning_tokens INTEGER NOT NULL,
        error            TEXT,
        latency_s        REAL NOT NULL,
        PRIMARY KEY (run_id, agent_index, seed_index, step)
    ) WITHOUT ROWID""",
    """CREATE TABLE results (
        run_id   TEXT PRIMARY KEY,
        document TEXT NOT NULL
    ) WITHOUT ROWID""",
    """CREATE TABLE response_cache (
        key   TEXT PRIMARY KEY,
        value TEXT NOT NULL
    ) WITHOUT ROWID""",
)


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


STEP_FIELDS = tuple(f.name for f in fields(StepRecord))
_INT_FIELDS = ("agent_index", "seed_index", "seed", "step", "tokens_in", "tokens_out",
               "reasoning_tokens")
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
        return json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError) as exc:
        raise StoreError(f"cannot store {what}: {exc}") from None


def _refuse_salt(value, what: str) -> None:
    # The salt is the one secret of a sealed evaluation; a store file is
    # shared and kept, so a key named "salt" anywhere is refused outright.
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(key, str) and "salt" in key.lower() and key != "salt_is_demo":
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


def _finite_or_none(value) -> Optional[float]:
    if value is None:
        return None
    value = float(value)
    return value if math.isfinite(value) else None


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
    if _is_stored_float(record.reward) and _is_stored_float(record.nav) \
            and type(record.cost_usd) is float and type(record.latency_s) is float:
        return record  # already as stored: the common case, kept cheap
    try:
        return replace(record, reward=_finite_or_none(record.reward),
                       nav=_finite_or_none(record.nav), cost_usd=float(record.cost_usd),
                       latency_s=float(record.latency_s))
    except (TypeError, ValueError) as exc:
        raise StoreError(f"{where}: {exc}") from None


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


class SqliteStore:
    """The run store in one SQLite file (WAL mode), safe to share between processes."""

    def __init__(self, path):
        self.path = str(path)
        self._lock = threading.Lock()
        self._shapes = {}
        try:
            # Autocommit mode: every transaction below is opened and ended explicitly.
            self._db = sqlite3.connect(self.path, timeout=30.0, isolation_level=None,
                                       check_same_thread=False)
        except sqlite3.Error as exc:
            raise StoreError(f"cannot open run store {self.path!r}: {exc}") from None
        try:
            # The schema is checked first, so a file that is refused is left untouched.
            self._prepare_schema()
            self._db.execute("PRAGMA journal_mode=WAL")
            # In WAL mode NORMAL keeps every committed transaction through a
            # crash of the process; only a power cut may lose the last ones.
            self._db.execute("PRAGMA synchronous=NORMAL")
        except sqlite3.DatabaseError as exc:
            self._db.close()
            raise StoreError(f"cannot open run store {self.path!r}: {exc}") from None
        except StoreError:
            self._db.close()
            raise

    def _prepare_schema(self) -> None:
        # IMMEDIATE takes the write lock first, so two processes opening a new
        # file at once cannot both create the tables.
        self._db.execute("BEGIN IMMEDIATE")
        try:
            version = self._db.execute("PRAGMA user_version").fetchone()[0]
            if version == 0:
                tables = self._db.execute(
                    "SELECT count(*) FROM sqlite_master WHERE type = 'table'").fetchone()[0]
                if tables:
                    raise StoreError(f"{self.path!r} is an SQLite database but not a run store")
                for statement in _SCHEMA:
                    self._db.execute(statement)
                self._db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
            elif version > SCHEMA_VERSION:
                raise StoreError(
                    f"run store {self.path!r} has schema version {version}, newer than this "
                    f"corvane's ({SCHEMA_VERSION}): upgrade corvane to read it")
            elif version < SCHEMA_VERSION:
                raise StoreError(
                    f"run store {self.path!r} has schema version {version}, which this corvane "
                    f"cannot read (it reads version {SCHEMA_VERSION})")
            self._db.execute("COMMIT")
        except BaseException:
            self._db.execute("ROLLBACK")
            raise

    def _write(self, work) -> None:
        """Runs `work(db)` in one transaction: all of it is stored, or none."""
        with self._lock:
            try:
                self._db.execute("BEGIN IMMEDIATE")
                try:
                    work(self._db)
                    self._db.execute("COMMIT")
                except BaseException:
                    if self._db.in_transaction:
                        self._db.execute("ROLLBACK")
                    raise
            except sqlite3.Error as exc:
                raise StoreError(f"run store {self.path!r}: {exc}") from None

    def _query(self, sql: str, args=()) -> list:
        with self._lock:
            try:
                return self._db.execute(sql, args).fetchall()
            except sqlite3.Error as exc:
                raise StoreError(f"run store {self.path!r}: {exc}") from None

    def create_run(self, config: dict, seeds: list, agents: list, meta: dict) -> str:
        texts = _run_texts(config, seeds, agents, meta)
        row = (_now(), "running", texts["config"], texts["seeds"], texts["agents"], texts["meta"])
        run_ids = []

        def insert(db):
            def taken(run_id):
                return db.execute("SELECT 1 FROM runs WHERE run_id = ?", (run_id,)).fetchone()
            run_ids.append(_new_run_id(taken))
            db.execute("INSERT INTO runs (run_id, created, status, config, seeds, agents, meta)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?)", (run_ids[0], *row))

        self._write(insert)
        return run_ids[0]

    def _shape(self, run_id: str) -> tuple:
        """(agents, seeds) of a run: fixed when it is created, so read once."""
        shape = self._shapes.get(run_id)
        if shape is None:
            run = self.run(run_id)
            shape = self._shapes[run_id] = (len(run.agents), _n_lanes(run.config, run.seeds))
        return shape

    def add_steps(self, run_id: str, steps: Sequence[StepRecord]) -> None:
        n_agents, n_seeds = self._shape(run_id)
        rows = []
        for record in steps:
            checked = _checked_step(record, run_id, n_agents, n_seeds)
            values = [getattr(checked, name) for name in STEP_FIELDS]
            values[STEP_FIELDS.index("seed")] = str(checked.seed)
            rows.append((run_id, *values))
        if not rows:
            return
        placeholders = ", ".join("?" * (len(STEP_FIELDS) + 1))
        # The first record of a step stays: a step replayed on resume never
        # overwrites what the run already stored.
        sql = (f"INSERT OR IGNORE INTO steps (run_id, {', '.join(STEP_FIELDS)})"
               f" VALUES ({placeholders})")
        self._write(lambda db: db.executemany(sql, rows))

    def steps(self, run_id: str, agent_index=None, seed_index=None) -> list:
        self.run(run_id)
        sql = f"SELECT {', '.join(STEP_FIELDS)} FROM steps WHERE run_id = ?"
        args = [run_id]
        if agent_index is not None:
            sql += " AND agent_index = ?"
            args.append(agent_index)
        if seed_index is not None:
            sql += " AND seed_index = ?"
            args.append(seed_index)
        sql += " ORDER BY agent_index, seed_index, step"
        seed_at = STEP_FIELDS.index("seed")
        records = []
        for row in self._query(sql, args):
            row = list(row)
            row[seed_at] = int(row[seed_at])
            records.append(StepRecord(*row))
        return records

    def set_status(self, run_id: str, status: str) -> None:
        _check_status(status)
        self.run(run_id)
        self._write(lambda db: db.execute(
            "UPDATE runs SET status = ? WHERE run_id = ?", (status, run_id)))

    def save_result(self, run_id: str, document: dict) -> None:
        self.run(run_id)
        text = _json_text(document, "the result document")

        def save(db):
            db.execute("INSERT OR REPLACE INTO results (run_id, document) VALUES (?, ?)",
                       (run_id, text))
            db.execute("UPDATE runs SET status = 'finished' WHERE run_id = ?", (run_id,))

        self._write(save)

    def result(self, run_id: str) -> Optional[dict]:
        self.run(run_id)
        rows = self._query("SELECT document FROM results WHERE run_id = ?", (run_id,))
        return json.loads(rows[0][0]) if rows else None

    _RUN_COLUMNS = "run_id, created, status, config, seeds, agents, meta"

    @staticmethod
    def _run_info(row) -> RunInfo:
        run_id, created, status, config, seeds, agents, meta = row
        return RunInfo(run_id, created, status, json.loads(config), json.loads(seeds),
                       json.loads(agents), json.loads(meta))

    def run(self, run_id: str) -> RunInfo:
        rows = self._query(f"SELECT {self._RUN_COLUMNS} FROM runs WHERE run_id = ?", (run_id,))
        if not rows:
            raise StoreError(f"no run {run_id!r} in the store")
        return self._run_info(rows[0])

    def runs(self) -> list:
        rows = self._query(f"SELECT {self._RUN_COLUMNS} FROM runs ORDER BY seq DESC")
        return [self._run_info(row) for row in rows]

    def resolve(self, ref: str) -> str:
        ids = [row[0] for row in self._query("SELECT run_id FROM runs ORDER BY seq DESC")]
        return _resolve(ref, ids)

    def cache_get(self, key: str) -> Optional[str]:
        rows = self._query("SELECT value FROM response_cache WHERE key = ?", (key,))
        return rows[0][0] if rows else None

    def cache_put(self, key: str, value: str) -> None:
        if not isinstance(key, str) or not isinstance(value, str):
            raise StoreError("a cache key and value must be text")
        # The answer cached first is the one a run has already used: it stays.
        self._write(lambda db: db.execute(
            "INSERT OR IGNORE INTO response_cache (key, value) VALUES (?, ?)", (key, value)))

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


class MemoryStore:
    """The run store's behaviour without a file: tests and embedding.

    Configurations, metadata and documents are kept as JSON text, as in the
    file, so both stores give back the same values and refuse the same inputs.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._runs = {}        # run_id -> RunInfo fields with JSON text, in creation order
        self._steps = {}       # run_id -> {(agent_index, seed_index, step): StepRecord}
        self._results = {}     # run_id -> JSON text
        self._cache = {}

    def create_run(self, config: dict, seeds: list, agents: list, meta: dict) -> str:
        row = {"created": _now(), "status": "running", **_run_texts(config, seeds, agents, meta),
               "n_agents": len(agents), "n_seeds": _n_lanes(config, seeds)}
        with self._lock:
            run_id = _new_run_id(lambda candidate: candidate in self._runs)
            self._runs[run_id] = row
            self._steps[run_id] = {}
        return run_id

    def add_steps(self, run_id: str, steps: Sequence[StepRecord]) -> None:
        with self._lock:
            run = self._runs.get(run_id)
        if run is None:
            self.run(run_id)  # the error for an unknown run
        checked = [_checked_step(record, run_id, run["n_agents"], run["n_seeds"])
                   for record in steps]
        with self._lock:
            stored = self._steps[run_id]
            for record in checked:
                stored.setdefault((record.agent_index, record.seed_index, record.step), record)

    def steps(self, run_id: str, agent_index=None, seed_index=None) -> list:
        self.run(run_id)
        with self._lock:
            items = sorted(self._steps[run_id].items())
        return [record for (a, s, _), record in items
                if (agent_index is None or a == agent_index)
                and (seed_index is None or s == seed_index)]

    def set_status(self, run_id: str, status: str) -> None:
        _check_status(status)
        self.run(run_id)
        with self._lock:
            self._runs[run_id]["status"] = status

    def save_result(self, run_id: str, document: dict) -> None:
        self.run(run_id)
        text = _json_text(document, "the result document")
        with self._lock:
            self._results[run_id] = text
            self._runs[run_id]["status"] = "finished"

    def result(self, run_id: str) -> Optional[dict]:
        self.run(run_id)
        text = self._results.get(run_id)
        return None if text is None else json.loads(text)

    def run(self, run_id: str) -> RunInfo:
        with self._lock:
            row = self._runs.get(run_id)
            row = None if row is None else dict(row)
        if row is None:
            raise StoreError(f"no run {run_id!r} in the store")
        return RunInfo(run_id, row["created"], row["status"], json.loads(row["config"]),
                       json.loads(row["seeds"]), json.loads(row["agents"]),
                       json.loads(row["meta"]))

    def runs(self) -> list:
        with self._lock:
            ids = list(reversed(self._runs))
        return [self.run(run_id) for run_id in ids]

    def resolve(self, ref: str) -> str:
        with self._lock:
            ids = list(reversed(self._runs))
        return _resolve(ref, ids)

    def cache_get(self, key: str) -> Optional[str]:
        return self._cache.get(key)

    def cache_put(self, key: str, value: str) -> None:
        if not isinstance(key, str) or not isinstance(value, str):
            raise StoreError("a cache key and value must be text")
        with self._lock:
            self._cache.setdefault(key, value)

    def close(self) -> None:
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


class NullStore(MemoryStore):
    """Keeps no steps, results or model answers (`--no-store`).

    A run's own description is still kept in memory, so a caller can ask for
    it while the run goes on; nothing is written anywhere.
    """

    def add_steps(self, run_id: str, steps: Sequence[StepRecord]) -> None:
        self.run(run_id)

    def save_result(self, run_id: str, document: dict) -> None:
        self.run(run_id)
        with self._lock:
            self._runs[run_id]["status"] = "finished"

    def cache_get(self, key: str) -> Optional[str]:
        return None

    def cache_put(self, key: str, value: str) -> None:
        pass


# ---- Helpers for the command line, which only prints what these return.

def best_agent(document: Optional[dict]) -> Optional[str]:
    """The agent with the highest composite, then the highest DSR, then the
    first name in alphabetical order; None when no agent has a score."""
    def number(value):
        return value if isinstance(value, (int, float)) and math.isfinite(value) else None

    ranked = []
    for record in (document or {}).get("agents", []):
        score = record.get("score") or {}
        composite = number(record.get("composite", score.get("composite")))
        if composite is None or not isinstance(record.get("agent"), str):
            continue
        dsr = number(score.get("deflated_sharpe"))
        ranked.append((-composite, -(dsr if dsr is not None else -math.inf), record["agent"]))
    return min(ranked)[2] if ranked else None


def format_created(created: str) -> str:
    """A stored creation time as people read it: "2026-01-31 14:05:09 UTC"."""
    return created.replace("T", " ").replace("+00:00", " UTC")


def format_runs_list(store) -> str:
    """The stored runs, newest first: id, date, agents, seeds, status and best agent."""
    runs = store.runs()
    if not runs:
        return "no runs in the store"
    rows = [("id", "created", "status", "seeds", "best agent", "agents")]
    for run in runs:
        best = best_agent(store.result(run.run_id)) if run.status == "finished" else None
        rows.append((run.run_id, format_created(run.created),
                     run.status, str(len(run.seeds)), best or "-", ", ".join(run.agents)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    lines = []
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        lines.append("  ".join([*cells, row[-1]]))
    return "\n".join(lines)


EXPORT_COLUMNS = ("run_id", "agent_index", "agent", "seed_index", "seed", "step", "date",
                  "decision", "reasoning", "reward", "nav", "events", "cost_usd", "tokens_in",
                  "tokens_out", "reasoning_tokens", "error", "latency_s")


def _loads_or_none(text):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return None


def decision_reasoning(decision_text: str) -> str:
    """The rationale a decision carries: its reasoning, then each order's rationale."""
    decision = _loads_or_none(decision_text)
    if not isinstance(decision, dict):
        return ""
    parts = []
    if isinstance(decision.get("reasoning"), str) and decision["reasoning"]:
        parts.append(decision["reasoning"])
    orders = decision.get("orders")
    for order in orders if isinstance(orders, list) else []:
        if isinstance(order, dict) and isinstance(order.get("rationale"), str) \
                and order["rationale"]:
            parts.append(f"{order.get('symbol', '?')}: {order['rationale']}")
    return "\n".join(parts)


def _export_row(run_id: str, record: StepRecord) -> dict:
    observation = _loads_or_none(record.observation)
    date = observation.get("date") if isinstance(observation, dict) else None
    row = {"run_id": run_id, "date": date, "reasoning": decision_reasoning(record.decision)}
    return {name: row[name] if name in row else getattr(record, name) for name in EXPORT_COLUMNS}


def export_rows(store, run_id: str, fmt: str) -> Iterator[str]:
    """The run's steps as lines of text, one per agent, seed and step (each ending in a newline).

    "jsonl" gives one JSON object a line; "csv" a header line, then the rows.
    The run and the format are checked before the first line is produced.
    """
    if fmt not in EXPORT_FORMATS:
        raise StoreError(f"unknown export format {fmt!r} (use jsonl or csv)")
    records = store.steps(run_id)
    if fmt == "jsonl":
        return (json.dumps(_export_row(run_id, r), ensure_ascii=False) + "\n" for r in records)
    return _csv_lines(run_id, records)


def _csv_lines(run_id: str, records) -> Iterator[str]:
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")

    def line(values) -> str:
        buffer.seek(0)
        buffer.truncate()
        writer.writerow(values)
        return buffer.getvalue()

    yield line(EXPORT_COLUMNS)
    for record in records:
        row = _export_row(run_id, record)
        yield line("" if row[name] is None else row[name] for name in EXPORT_COLUMNS)
