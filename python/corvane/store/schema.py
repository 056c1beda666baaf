"""The run store's schema: every version of it, and the one road between them.

A database carries its version in `PRAGMA user_version`. `_SCHEMA` is version
1; each later version is one step of `_MIGRATIONS`, so a change to the schema
is a new step at the end of that list, never an edit of what is already there.
A writer moves an older file on in place, inside one transaction; a reader
takes an older file as it is.
"""

from __future__ import annotations

from .records import BUDGET_HOLD_TEXT, INVALID_PREFIX, STEP_FIELDS, TIMEOUT_PREFIX, StoreError

# A stored step's status from its error text, as the runner wrote it before
# the status had a column of its own (`status_of_error` in Python).
STATUS_OF_ERROR = f"""(CASE
    WHEN error IS NULL THEN 'ok'
    WHEN error = '{BUDGET_HOLD_TEXT}' THEN 'budget hold'
    WHEN substr(error, 1, {len(INVALID_PREFIX)}) = '{INVALID_PREFIX}' THEN 'invalid'
    WHEN substr(error, 1, {len(TIMEOUT_PREFIX)}) = '{TIMEOUT_PREFIX}' THEN 'timeout'
    ELSE 'error' END)"""

# The steps' columns up to version 2, written out: a migration never changes.
_V2_STEP_COLUMNS = ("run_id, agent_index, seed_index, step, agent, seed, observation, decision, "
                    "reward, nav, events, cost_usd, tokens_in, tokens_out, reasoning_tokens, "
                    "error, latency_s")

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
    # 3: each step's outcome in its own column (the reason text stays in
    # `error`), read from the text for the steps stored before, and how many
    # times it was asked again (unknown before: 0), so that a resumed run
    # counts its retries as the first run did. The steps
    # become an ordinary table with the old key as a unique index: a table
    # WITHOUT ROWID keeps its rows in key order, and inserting into it was
    # several times slower. The rows are copied in one statement, in key order.
    (
        "ALTER TABLE steps RENAME TO steps_v2",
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
            status           TEXT NOT NULL,
            retries          INTEGER NOT NULL DEFAULT 0,
            UNIQUE (run_id, agent_index, seed_index, step)
        )""",
        f"""INSERT INTO steps ({_V2_STEP_COLUMNS}, status)
            SELECT {_V2_STEP_COLUMNS}, {STATUS_OF_ERROR} FROM steps_v2
            ORDER BY run_id, agent_index, seed_index, step""",
        "DROP TABLE steps_v2",
    ),
)

SCHEMA_VERSION = 1 + len(_MIGRATIONS)
# The version from which steps have these columns; an older file read as it
# is gives each step the status its error text says, and no retries.
STATUS_VERSION = 3
_SINCE_STATUS_VERSION = {"status": STATUS_OF_ERROR, "retries": "0"}


# Who is running a run right now (see corvane.runlock). Added beside the
# versioned schema when first needed: an older store simply has no lock yet.
LOCK_TABLE = """CREATE TABLE IF NOT EXISTS run_locks (
    run_id    TEXT PRIMARY KEY,
    token     TEXT NOT NULL,
    pid       INTEGER NOT NULL,
    host      TEXT NOT NULL,
    heartbeat REAL NOT NULL
) WITHOUT ROWID"""


def prepare(db, path: str) -> None:
    """Makes a new file a run store, or moves an older one on to this version;
    StoreError (the file untouched) for one this corvane cannot write."""
    # IMMEDIATE takes the write lock first, so two processes opening a new
    # file at once cannot both create the tables.
    db.execute("BEGIN IMMEDIATE")
    try:
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version == 0:
            tables = db.execute(
                "SELECT count(*) FROM sqlite_master WHERE type = 'table'").fetchone()[0]
            if tables:
                raise StoreError(f"{path!r} is an SQLite database but not a run store")
            for statement in _SCHEMA:
                db.execute(statement)
            version = 1
        elif version < 0:
            raise StoreError(f"run store {path!r} has schema version {version}, "
                             "which no corvane writes")
        elif version > SCHEMA_VERSION:
            raise StoreError(
                f"run store {path!r} has schema version {version}, newer than this "
                f"corvane's ({SCHEMA_VERSION}): upgrade corvane to read it")
        if version < SCHEMA_VERSION:
            # In the same transaction as the check: an older file is moved
            # on whole, or, if any step fails, left exactly as it was.
            for step in _MIGRATIONS[version - 1:]:
                for statement in step:
                    db.execute(statement)
            db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
        db.execute("COMMIT")
    except BaseException:
        if db.in_transaction:   # a full disk may have ended it already
            db.execute("ROLLBACK")
        raise


def check_version(db, path: str) -> int:
    """The version of a store opened for reading; StoreError for a file that is
    no run store, or one newer than this corvane."""
    version = db.execute("PRAGMA user_version").fetchone()[0]
    if version == 0:
        raise StoreError(f"{path!r} is not a run store")
    # An older file is read as it is: its runs, steps and results read the same,
    # and a reader may not move it on (the next writer migrates it).
    if not 1 <= version <= SCHEMA_VERSION:
        raise StoreError(f"run store {path!r} has schema version {version}; this corvane "
                         f"reads versions 1 to {SCHEMA_VERSION}")
    check_shape(db, path, version)
    return version


def step_columns(version: int) -> str:
    """What a SELECT of the steps reads, in StepRecord's order, from a store of `version`."""
    if version >= STATUS_VERSION:
        return ", ".join(STEP_FIELDS)
    return ", ".join(_SINCE_STATUS_VERSION.get(name, name) for name in STEP_FIELDS)


def _expected_columns(version: int) -> dict:
    steps = STEP_FIELDS if version >= STATUS_VERSION else \
        tuple(name for name in STEP_FIELDS if name not in _SINCE_STATUS_VERSION)
    return {"runs": ("seq", "run_id", "created", "status", "config", "seeds", "agents", "meta"),
            "steps": ("run_id", *steps), "results": ("run_id", "document"),
            "response_cache": ("key", "value")}


def check_shape(db, path: str, version: int = SCHEMA_VERSION) -> None:
    """Refuses a store whose tables lack a column this corvane reads, so that a
    damaged or foreign file fails once, at the door, with one line."""
    for table, columns in _expected_columns(version).items():
        present = {row[1] for row in db.execute(f"PRAGMA table_info({table})")}
        missing = [column for column in columns if column not in present]
        if missing:
            what = f"no table {table}" if not present else \
                f"table {table} has no column {', '.join(missing)}"
            raise StoreError(f"run store {path!r} is damaged or of an unknown shape: {what}")
