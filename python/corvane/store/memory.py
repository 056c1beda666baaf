"""The run store's behaviour without a file (`MemoryStore`), and a store that
keeps nothing (`NullStore`, for --no-store)."""

from __future__ import annotations

import json
import threading
from typing import Optional, Sequence

from ..text import valid_utf8
from .records import (RunInfo, StepRecord, StoreError, _check_status, _checked_step,
                      _json_text, _n_lanes, _new_run_id, _now, _resolve, _run_texts)


class MemoryStore:
    """The run store's behaviour without a file: tests and embedding.

    Configurations, metadata and documents are kept as JSON text, as in the
    file, so both stores give back the same values and refuse the same inputs.
    """

    keeps_steps = True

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

    keeps_steps = False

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
