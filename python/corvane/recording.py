"""The step records a run writes through its store, and when they are written.

A lane that steps on its own writes its records once per turn of the event
loop (the lanes that stepped in that turn share one transaction); an agent
stepped in a batch commits its steps together at most COMMIT_INTERVAL_S after
they were stepped. A step is reported as done only once it is committed.
"""

from __future__ import annotations

import asyncio
import json
import time
from concurrent.futures import ThreadPoolExecutor

from .text import stored_float
from .usage import Usage

# Steps of a batch-stepped agent are committed together, at most this long
# after they were stepped (and always when the agent's run ends).
COMMIT_INTERVAL_S = 0.5
_NO_USAGE = Usage()

# One encoder for every compact text: json.dumps builds a new one per call
# whenever it is given options.
COMPACT = json.JSONEncoder(separators=(",", ":"))


def compact_encoder(markers):
    """COMPACT's C encoder made once, to be called as `encoder(value, 0)`:
    json builds a new one on every call. `markers` None skips the check for
    circular references (for values with none); a dict keeps it. None when
    the interpreter lacks the C accelerator."""
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:  # pragma: no cover - interpreters without the C accelerator
        return None
    return make(markers, COMPACT.default, json.encoder.encode_basestring_ascii, None,
                ":", ",", False, False, True)


# The engine's own values (no cycles, nothing but JSON types): the text is
# the same as COMPACT's.
_ENGINE = compact_encoder(None)
if _ENGINE is not None:
    def engine_text(value) -> str:
        return "".join(_ENGINE(value, 0))
else:  # pragma: no cover - interpreters without the C accelerator
    engine_text = COMPACT.encode


def keeps_steps(store) -> bool:
    # A store written before the RunStore protocol said so keeps what it is given.
    return store is not None and getattr(store, "keeps_steps", True)


class StepWriter:
    """Builds the step records and writes them through the store.

    A record is built once, as the row the store keeps: the run id, then the
    values of STEP_FIELDS in order (numbers finite or None, the seed as decimal
    text), with what the agent wrote as it wrote it, for the store to clean. A
    store that takes such rows (`add_rows`) is given them; any other store is
    given StepRecords.
    """

    def __init__(self, store, run_id, lanes: list):
        self.store, self.run_id, self.lanes = store, run_id, lanes
        # A store that keeps nothing is not worth building step records for.
        self.recording = keeps_steps(store)
        self.seed_texts = [str(lane.seed) for lane in lanes]
        self.unwritten = []
        self.error = None

    def record(self, run, i, step, observation, d, reward, info, usage) -> tuple:
        if usage is None:
            usage = _NO_USAGE
        events = info["events"]
        return (self.run_id, run.index, run.spec.name, i, self.seed_texts[i], step,
                _summary_json(observation), d.text, stored_float(reward),
                stored_float(info["nav"]), engine_text(events) if events else "[]",
                usage.cost_usd, usage.tokens_in, usage.tokens_out, usage.reasoning_tokens,
                d.error, d.latency, d.status.value, d.retries)

    def add_now(self, rows: list) -> None:
        add_rows = getattr(self.store, "add_rows", None)
        if add_rows is not None:
            add_rows(self.run_id, rows)
        else:
            # The store's package is imported only when a store is in use.
            from .store.records import step_of_row

            self.store.add_steps(self.run_id, [step_of_row(row[1:]) for row in rows])

    def write_soon(self, record) -> None:
        if not self.unwritten:
            asyncio.get_running_loop().call_soon(self.write_unwritten)
        self.unwritten.append(record)

    def write_unwritten(self) -> None:
        records, self.unwritten = self.unwritten, []
        if records and self.error is None:
            try:
                self.add_now(records)
            except Exception as exc:  # raised by the lanes and at the end of the run
                self.error = exc

    def check(self) -> None:
        if self.error is not None:
            raise self.error


class Pending:
    """Steps stepped but not yet committed, with their progress: handed to the
    store in one transaction once COMMIT_INTERVAL_S has passed, and reported
    once committed.

    For a store that takes rows (SQLite), a transaction is written on a thread
    of its own while the next steps are stepped: SQLite works without holding
    the interpreter. One transaction is under way at a time, so they commit in
    order; a failed one stops the run with its error before anything later is
    written; a transaction's steps are reported only once it has committed.
    """

    def __init__(self, writer: StepWriter, progress):
        self.writer, self.progress_to = writer, progress
        self.records = []
        self.progress = [0, 0, 0, 0.0]    # steps, decisions, tokens, cost
        self.since = time.monotonic()
        self.pool = None
        self.in_flight = None            # (the write under way, its progress)

    def add(self, records, steps, decisions, tokens, cost_usd) -> None:
        self.records.extend(records)
        p = self.progress
        p[0] += steps
        p[1] += decisions
        p[2] += tokens
        p[3] += cost_usd
        if self.in_flight is not None and self.in_flight[0].done():
            self._settle()
        if time.monotonic() - self.since >= COMMIT_INTERVAL_S:
            self._hand_over()

    def flush(self) -> None:
        """Commits every step still pending and reports it; the writer's thread ends."""
        try:
            self._settle()
            self._write(*self._take())
        finally:
            if self.pool is not None:
                self.pool.shutdown()
                self.pool = None

    def _hand_over(self) -> None:
        self._settle()  # one write under way at a time: they commit in order
        records, progress = self._take()
        if records and hasattr(self.writer.store, "add_rows"):
            if self.pool is None:
                self.pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="corvane-store")
            self.in_flight = (self.pool.submit(self.writer.add_now, records), progress)
        else:
            self._write(records, progress)

    def _take(self) -> tuple:
        """(the pending steps, their progress); a new batch starts."""
        records, progress = self.records, self.progress
        self.records, self.progress = [], [0, 0, 0, 0.0]
        self.since = time.monotonic()
        return records, progress

    def _write(self, records, progress) -> None:
        if records:
            self.writer.add_now(records)
        self._report(progress)

    def _settle(self) -> None:
        """Waits for the write under way: its error is raised, its steps reported."""
        if self.in_flight is not None:
            future, progress = self.in_flight
            try:
                future.result()
            except Exception:
                self.in_flight = None
                self._take()  # nothing stepped after a failed write is written
                raise
            # (A wait cut short by an interrupt leaves the write under way, waited for again.)
            self.in_flight = None
            self._report(progress)

    def _report(self, progress) -> None:
        if progress[0] or progress[1]:
            self.progress_to.advance(*progress)


def _summary_json(observation) -> str:
    summary = {"date": observation["date"], "cash": observation["cash"],
               "closes": {s["symbol"]: s["close_history"][-1] for s in observation["symbols"]},
               "shares": {p["symbol"]: p["shares"] for p in observation["portfolio"]}}
    return engine_text(summary)
