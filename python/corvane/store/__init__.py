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

Inside: `records` (the values kept and their checks), `schema` (every version
and the migrations between them), `sqlite`, `memory`, and `listing` (runs
list and export).
"""

import secrets  # noqa: F401  (run ids are drawn from it; tests fix it to know them)

from .listing import (EXPORT_COLUMNS, EXPORT_FORMATS, best_agent, decision_reasoning,
                      export_rows, format_created, format_runs_list)
from .memory import MemoryStore, NullStore
from .records import (PUBLIC_SALT_KEYS, RUN_STATUSES, STEP_FIELDS, STEP_STATUSES, RunInfo,
                      StepRecord, StoreError, status_of_error)
from .schema import SCHEMA_VERSION
from .sqlite import SqliteStore

__all__ = ["EXPORT_COLUMNS", "EXPORT_FORMATS", "PUBLIC_SALT_KEYS", "RUN_STATUSES",
           "SCHEMA_VERSION", "STEP_FIELDS", "STEP_STATUSES", "MemoryStore", "NullStore",
           "RunInfo", "SqliteStore", "StepRecord", "StoreError", "best_agent",
           "decision_reasoning", "export_rows", "format_created", "format_runs_list",
           "status_of_error"]
