"""The run store in one SQLite file.

Every write is one transaction in WAL mode, so a process killed at any moment
leaves whole transactions only: a step reported as stored survives the crash.
"""

from __future__ import annotations

import os
import sqlite3
import threading
import urllib.parse
from itertools import chain
from typing import Optional, Sequence

from ..text import valid_utf8
from .records import (STEP_FIELDS, RunInfo, StepRecord, StoreError, _check_status,
                      _checked_step, _clean_row, _json_text, _n_lanes, _new_run_id, _now, _resolve,
                      _run_texts, _stored_json, _stored_row, step_of_row)
from .schema import LOCK_TABLE, SCHEMA_VERSION, check_shape, check_version, prepare, step_columns


def _connect_read_only(path: str, immutable: bool) -> tuple:
    uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro"
    if immutable:
        uri += "&immutable=1"
    db = sqlite3.connect(uri, uri=True, timeout=30.0, isolation_level=None,
                         check_same_thread=False)
    try:
        return db, check_version(db, path)
    except BaseException:
        db.close()
        raise


def _open_read_only(path: str) -> tuple:
    """(connection, schema version): a connection that never writes the store,
    for commands that only read it.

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



class _SqliteFile:
    """One store file, opened (made or migrated first when it may be written),
    with a transaction per write. With `read_only`, it is opened so that
    nothing can write it."""

    def __init__(self, path, read_only: bool = False):
        self.path = str(path)
        self._lock = threading.Lock()
        self._shapes = {}
        if read_only:
            self._db, self._version = _open_read_only(self.path)
            self._step_columns = step_columns(self._version)
            return
        try:
            # Autocommit mode: every transaction below is opened and ended explicitly.
            self._db = sqlite3.connect(self.path, timeout=30.0, isolation_level=None,
                                       check_same_thread=False)
        except sqlite3.Error as exc:
            raise StoreError(f"cannot open run store {self.path!r}: {exc}") from None
        try:
            # The schema is checked first, so a file that is refused is left untouched.
            prepare(self._db, self.path)
            check_shape(self._db, self.path)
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
        self._version = SCHEMA_VERSION
        self._step_columns = step_columns(SCHEMA_VERSION)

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

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


# The first record of a step stays: a step replayed on resume never overwrites
# what the run already stored.
_ROW_VALUES = f"({', '.join('?' * (len(STEP_FIELDS) + 1))})"
_INSERT_STEPS = f"INSERT OR IGNORE INTO steps (run_id, {', '.join(STEP_FIELDS)}) VALUES "
# Rows go in 128 to a statement: SQLite runs a statement without holding the
# interpreter, and taking it back after every row while the runner steps on
# another thread made the whole evaluation measurably slower.
_ROWS_PER_INSERT = 128
_INSERT_MANY = _INSERT_STEPS + ", ".join([_ROW_VALUES] * _ROWS_PER_INSERT)


def _insert_rows(db, rows: list) -> None:
    whole = len(rows) - len(rows) % _ROWS_PER_INSERT
    db.executemany(_INSERT_MANY, (tuple(chain.from_iterable(rows[k:k + _ROWS_PER_INSERT]))
                                  for k in range(0, whole, _ROWS_PER_INSERT)))
    db.executemany(_INSERT_STEPS + _ROW_VALUES, rows[whole:])


class SqliteStore(_SqliteFile):
    """The run store in one SQLite file (WAL mode), safe to share between processes.

    With `read_only`, the file is opened so that nothing can write it: the
    commands that only look at runs work on a store they may not change.
    """

    keeps_steps = True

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
        self.add_rows(run_id, [_stored_row(run_id, _checked_step(record, run_id, n_agents,
                                                                 n_seeds))
                               for record in steps])

    def add_rows(self, run_id: str, rows: Sequence[tuple]) -> None:
        """Steps as the runner builds them: the run's id, then the values of
        STEP_FIELDS in order, the seed as decimal text. Each value comes from
        the engine or from a decision checked before, so only what the agent
        wrote (its name, decision and error text) is cleaned here, as
        `add_steps` cleans it."""
        self._shape(run_id)  # the error for an unknown run
        if rows:
            rows = [_clean_row(row) for row in rows]
            self._write(lambda db: _insert_rows(db, rows))

    def steps(self, run_id: str, agent_index=None, seed_index=None) -> list:
        self.run(run_id)
        sql = f"SELECT {self._step_columns} FROM steps WHERE run_id = ?"
        args = [run_id]
        if agent_index is not None:
            sql += " AND agent_index = ?"
            args.append(agent_index)
        if seed_index is not None:
            sql += " AND seed_index = ?"
            args.append(seed_index)
        sql += " ORDER BY agent_index, seed_index, step"
        return [step_of_row(row) for row in self._query(sql, args)]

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
            db.execute(LOCK_TABLE)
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
