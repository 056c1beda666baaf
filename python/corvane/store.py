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
import os
import secrets
import sqlite3
import threading
import urllib.parse
from dataclasses import dataclass, fields, replace
from datetime import datetime, timezone
from typing import Iterator, Optional, Sequence

from .text import csv_cell, printable, stored, stored_json, valid_utf8

RUN_STATUSES = ("running", "interrupted", "finished", "failed")
EXPORT_FORMATS = ("jsonl", "csv")

# The whole schema, in the one place it is written. A database carries its
# version in `PRAGMA user_version`. `_SCHEMA` is version 1; each later version
# is one step of `_MIGRATIONS`, so a change to the schema is a new step at the
# end of that list, never an edit of what is already there.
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

# _MIGRATIONS[k] takes a store from version k + 1 to version k + 2; a new file
# is made at version 1 and taken through every step, so both roads end alike.
_MIGRATIONS = (
    # 2: the standing leaderboard (`corvane board`). A track's salt column stays
    # empty until the salt is revealed; entries keep what the kernel needs to
    # score them again as the board grows.
    (
        """CREATE TABLE board_tracks (
            name         TEXT PRIMARY KEY,
            created      TEXT NOT NULL,
            setting      TEXT NOT NULL,
            commitment   TEXT NOT NULL UNIQUE,
            rotated_from TEXT,
            closed       TEXT,
            revealed     TEXT,
            salt_hex     TEXT
        ) WITHOUT ROWID""",
        """CREATE TABLE board_entries (
            track           TEXT NOT NULL,
            entry           INTEGER NOT NULL,
            agent           TEXT NOT NULL,
            run_id          TEXT NOT NULL,
            agent_index     INTEGER NOT NULL,
            submitted       TEXT NOT NULL,
            declared_trials INTEGER NOT NULL,
            fingerprint     TEXT NOT NULL,
            seeds           TEXT NOT NULL,
            lanes           TEXT NOT NULL,
            summary         TEXT NOT NULL,
            PRIMARY KEY (track, entry),
            UNIQUE (track, run_id, agent_index),
            UNIQUE (track, fingerprint)
        ) WITHOUT ROWID""",
    ),
)

SCHEMA_VERSION = 1 + len(_MIGRATIONS)


# Who is running a run right now (see corvane.runlock). Added beside the
# versioned schema when first needed: an older store simply has no lock yet.
_LOCK_TABLE = """CREATE TABLE IF NOT EXISTS run_locks (
    run_id    TEXT PRIMARY KEY,
    token     TEXT NOT NULL,
    pid       INTEGER NOT NULL,
    host      TEXT NOT NULL,
    heartbeat REAL NOT NULL
) WITHOUT ROWID"""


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


def _clean_texts(record: StepRecord) -> StepRecord:
    """The record with what an agent wrote (its name, decision and error text)
    as valid UTF-8 and cut at the stored bound, so that no answer can fail the
    write of a step or swell the store."""
    agent, decision = stored(record.agent), stored_json(record.decision)
    error = None if record.error is None else stored(record.error)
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


def _read_step(row) -> StepRecord:
    """A stored step; a damaged value (a text where a number belongs, a seed that
    is no number) spoils this step alone: it reads as a failed step saying so."""
    seed = row[_SEED_AT]
    if type(seed) is str and seed.isdigit():
        values = list(row)
        values[_SEED_AT] = int(seed)
        record = StepRecord(*values)
        if _is_stored_float(record.reward) and _is_stored_float(record.nav) \
                and type(record.cost_usd) is float and type(record.latency_s) is float \
                and type(record.tokens_in) is int and type(record.tokens_out) is int \
                and type(record.reasoning_tokens) is int:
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
        else:
            ok = value is None if name == "error" else False
            ok = ok or isinstance(value, str)
            value = value if isinstance(value, str) or value is None else ""
        if not ok:
            damaged.append(name)
        values[name] = value
    if damaged:
        values["error"] = f"damaged in the store: {', '.join(damaged)}"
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


def _connect_read_only(path: str, immutable: bool) -> sqlite3.Connection:
    uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro"
    if immutable:
        uri += "&immutable=1"
    db = sqlite3.connect(uri, uri=True, timeout=30.0, isolation_level=None,
                         check_same_thread=False)
    try:
        _check_version(db, path)
    except BaseException:
        db.close()
        raise
    return db


def _open_read_only(path: str) -> sqlite3.Connection:
    """A connection that never writes the store: for commands that only read it.

    A store in WAL mode needs its shared-memory file to be read; on a read-only
    filesystem that file cannot be made, and then nobody can be writing the
    store either, so it is read as the immutable file it is.
    """
    try:
        return _connect_read_only(path, immutable=False)
    except sqlite3.OperationalError as exc:
        if os.path.isfile(path) and not os.access(os.path.dirname(os.path.abspath(path)),
                                                  os.W_OK):
            try:
                return _connect_read_only(path, immutable=True)
            except sqlite3.Error as again:
                exc = again
        raise StoreError(f"cannot open run store {path!r}: {exc}") from None
    except sqlite3.Error as exc:
        raise StoreError(f"cannot open run store {path!r}: {exc}") from None


def _check_version(db, path: str) -> None:
    version = db.execute("PRAGMA user_version").fetchone()[0]
    if version == 0:
        raise StoreError(f"{path!r} is not a run store")
    # An older file is read as it is: its runs, steps and results read the same,
    # and a reader may not move it on (the next writer migrates it).
    if not 1 <= version <= SCHEMA_VERSION:
        raise StoreError(f"run store {path!r} has schema version {version}; this corvane "
                         f"reads versions 1 to {SCHEMA_VERSION}")
    _check_shape(db, path)


def _expected_columns() -> dict:
    return {"runs": ("seq", "run_id", "created", "status", "config", "seeds", "agents", "meta"),
            "steps": ("run_id", *STEP_FIELDS), "results": ("run_id", "document"),
            "response_cache": ("key", "value")}


def _check_shape(db, path: str) -> None:
    """Refuses a store whose tables lack a column this corvane reads, so that a
    damaged or foreign file fails once, at the door, with one line."""
    for table, columns in _expected_columns().items():
        present = {row[1] for row in db.execute(f"PRAGMA table_info({table})")}
        missing = [column for column in columns if column not in present]
        if missing:
            what = f"no table {table}" if not present else \
                f"table {table} has no column {', '.join(missing)}"
            raise StoreError(f"run store {path!r} is damaged or of an unknown shape: {what}")


class SqliteStore:
    """The run store in one SQLite file (WAL mode), safe to share between processes.

    With `read_only`, the file is opened so that nothing can write it: the
    commands that only look at runs work on a store they may not change.
    """

    def __init__(self, path, read_only: bool = False):
        self.path = str(path)
        self._lock = threading.Lock()
        self._shapes = {}
        if read_only:
            self._db = _open_read_only(self.path)
            return
        try:
            # Autocommit mode: every transaction below is opened and ended explicitly.
            self._db = sqlite3.connect(self.path, timeout=30.0, isolation_level=None,
                                       check_same_thread=False)
        except sqlite3.Error as exc:
            raise StoreError(f"cannot open run store {self.path!r}: {exc}") from None
        try:
            # The schema is checked first, so a file that is refused is left untouched.
            self._prepare_schema()
            _check_shape(self._db, self.path)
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
                version = 1
            elif version < 0:
                raise StoreError(f"run store {self.path!r} has schema version {version}, "
                                 "which no corvane writes")
            elif version > SCHEMA_VERSION:
                raise StoreError(
                    f"run store {self.path!r} has schema version {version}, newer than this "
                    f"corvane's ({SCHEMA_VERSION}): upgrade corvane to read it")
            if version < SCHEMA_VERSION:
                # In the same transaction as the check: an older file is moved
                # on whole, or, if any step fails, left exactly as it was.
                for step in _MIGRATIONS[version - 1:]:
                    for statement in step:
                        self._db.execute(statement)
                self._db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
            self._db.execute("COMMIT")
        except BaseException:
            if self._db.in_transaction:   # a full disk may have ended it already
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
        return [_read_step(row) for row in self._query(sql, args)]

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
        if not rows:
            return None
        document = _stored_json(rows[0][0])
        if not isinstance(document, dict):
            raise StoreError(f"run store {self.path!r}: the result of run {run_id} is damaged "
                             "(not a JSON object)")
        return document

    _RUN_COLUMNS = "run_id, created, status, config, seeds, agents, meta"

    def _run_info(self, row) -> RunInfo:
        run_id, created, status, *texts = row
        values = []
        for name, text, kind in zip(("config", "seeds", "agents", "meta"), texts,
                                    (dict, list, list, dict)):
            value = _stored_json(text)
            if not isinstance(value, kind):
                raise StoreError(f"run store {self.path!r}: run {run_id} is damaged (its "
                                 f"{name} is not a JSON {kind.__name__})")
            values.append(value)
        return RunInfo(str(run_id), str(created), str(status), *values)

    def run(self, run_id: str) -> RunInfo:
        rows = self._query(f"SELECT {self._RUN_COLUMNS} FROM runs WHERE run_id = ?", (run_id,))
        if not rows:
            raise StoreError(f"no run {run_id!r} in the store")
        return self._run_info(rows[0])

    def runs(self) -> list:
        rows = self._query(f"SELECT {self._RUN_COLUMNS} FROM runs ORDER BY seq DESC")
        return [self._run_info(row) for row in rows]

    def run_ids(self) -> list:
        """The runs' ids, newest first, read without their (possibly damaged) contents."""
        return [row[0] for row in self._query("SELECT run_id FROM runs ORDER BY seq DESC")]

    def resolve(self, ref: str) -> str:
        return _resolve(ref, self.run_ids())

    def take_lock(self, run_id: str, token: str, pid: int, host: str, now: float,
                  alive) -> Optional[tuple]:
        """Makes (token, pid, host) the holder of the run, unless its holder
        (pid, host, heartbeat) is `alive`: then that holder is returned."""
        held = []

        def take(db):
            db.execute(_LOCK_TABLE)
            row = db.execute("SELECT pid, host, heartbeat FROM run_locks WHERE run_id = ?",
                             (run_id,)).fetchone()
            if row is not None and alive(*row):
                held.append(tuple(row))
                return
            db.execute("INSERT OR REPLACE INTO run_locks (run_id, token, pid, host, heartbeat)"
                       " VALUES (?, ?, ?, ?, ?)", (run_id, token, pid, host, now))

        self._write(take)
        return held[0] if held else None

    def touch_lock(self, run_id: str, token: str, now: float) -> None:
        self._write(lambda db: db.execute(
            "UPDATE run_locks SET heartbeat = ? WHERE run_id = ? AND token = ?",
            (now, run_id, token)))

    def drop_lock(self, run_id: str, token: str) -> None:
        self._write(lambda db: db.execute(
            "DELETE FROM run_locks WHERE run_id = ? AND token = ?", (run_id, token)))

    def lock_holder(self, run_id: str) -> Optional[tuple]:
        """(pid, host, heartbeat) of the run's holder, or None."""
        if not self._query("SELECT 1 FROM sqlite_master WHERE name = 'run_locks'"):
            return None
        rows = self._query("SELECT pid, host, heartbeat FROM run_locks WHERE run_id = ?",
                           (run_id,))
        return tuple(rows[0]) if rows else None

    def cache_get(self, key: str) -> Optional[str]:
        rows = self._query("SELECT value FROM response_cache WHERE key = ?", (key,))
        return rows[0][0] if rows else None

    def cache_put(self, key: str, value: str) -> None:
        if not isinstance(key, str) or not isinstance(value, str):
            raise StoreError("a cache key and value must be text")
        value = valid_utf8(value)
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

    def run_ids(self) -> list:
        with self._lock:
            return list(reversed(self._runs))

    def resolve(self, ref: str) -> str:
        return _resolve(ref, self.run_ids())

    def cache_get(self, key: str) -> Optional[str]:
        return self._cache.get(key)

    def cache_put(self, key: str, value: str) -> None:
        if not isinstance(key, str) or not isinstance(value, str):
            raise StoreError("a cache key and value must be text")
        with self._lock:
            self._cache.setdefault(key, valid_utf8(value))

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
    run_ids = store.run_ids()
    if not run_ids:
        return "no runs in the store"
    rows = [("id", "created", "status", "seeds", "best agent", "agents")]
    for run_id in run_ids:
        # A damaged run is listed as such; it does not hide the others.
        try:
            run = store.run(run_id)
        except StoreError:
            rows.append((printable(run_id, 40), "-", "damaged", "-", "-", "-"))
            continue
        try:
            best = best_agent(store.result(run.run_id)) if run.status == "finished" else None
        except (StoreError, AttributeError, TypeError):  # a result of an unknown shape too
            best = "(damaged result)"
        rows.append((run.run_id, printable(format_created(run.created), 40),
                     printable(_shown_status(store, run), 40), str(len(run.seeds)), printable(str(best or "-"), 80),
                     printable(", ".join(map(str, run.agents)))))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    lines = []
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        lines.append("  ".join([*cells, row[-1]]))
    return "\n".join(lines)


def _shown_status(store, run) -> str:
    """A "running" run whose process is gone (killed, crashed) is interrupted.
    (A run made without a lock, through the Python API, is taken at its word.)"""
    if run.status != "running" or not hasattr(store, "lock_holder"):
        return run.status
    from .runlock import holder_alive

    holder = store.lock_holder(run.run_id)
    return "interrupted" if holder is not None and not holder_alive(*holder) else "running"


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
        # Agents write the texts; a spreadsheet must not run them as formulas.
        yield line("" if row[name] is None else csv_cell(row[name]) for name in EXPORT_COLUMNS)
