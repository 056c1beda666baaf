"""The step records a run writes through its store, and when they are written.

A lane that steps on its own writes its records once per turn of the event
loop (the lanes that stepped in that turn share one transaction); an agent
stepped in a batch commits its steps together at most COMMIT_INTERVAL_S after
they were stepped. A step is reported as done only once it is committed.
"""

from __future__ import annotations

import asyncio
import json
import math
import time

from .usage import Usage

# Steps of a batch-stepped agent are committed together, at most this long
# after they were stepped (and always when the agent's run ends).
COMMIT_INTERVAL_S = 0.5
_NO_USAGE = Usage()

# One encoder for every compact text: json.dumps builds a new one per call
# whenever it is given options.
COMPACT = json.JSONEncoder(separators=(",", ":"))
# The engine's own values (no cycles, nothing but JSON types) skip the
# encoder's per-call set-up; the text is the same as COMPACT's.
_c_encoder = getattr(json.encoder, "c_make_encoder", None)
if _c_encoder is not None:
    _ENGINE = _c_encoder(None, COMPACT.default, json.encoder.encode_basestring_ascii, None,
                         ":", ",", False, False, True)

    def engine_text(value) -> str:
        return "".join(_ENGINE(value, 0))
else:  # pragma: no cover - interpreters without the C accelerator
    engine_text = COMPACT.encode


def keeps_steps(store) -> bool:
    # A store written before the RunStore protocol said so keeps what it is given.
    return store is not None and getattr(store, "keeps_steps", True)


class StepWriter:
    """Builds the step records and writes them through the store."""

    def __init__(self, store, run_id, lanes: list):
        self.store, self.run_id, self.lanes = store, run_id, lanes
        # A store that keeps nothing is not worth building step records for.
        self.recording = keeps_steps(store)
        self.unwritten = []
        self.error = None

    def record(self, run, i, step, observation, d, reward, info, usage):
        from .store import StepRecord  # the store is only imported when a store is in use

        if usage is None:
            usage = _NO_USAGE
        return StepRecord(
            agent_index=run.index, agent=run.spec.name, seed_index=i,
            seed=self.lanes[i].seed, step=step, observation=_summary_json(observation),
            decision=d.text, reward=_finite_or_none(reward), nav=_finite_or_none(info["nav"]),
            events=engine_text(info["events"]) if info["events"] else "[]",
            cost_usd=usage.cost_usd, tokens_in=usage.tokens_in, tokens_out=usage.tokens_out,
            reasoning_tokens=usage.reasoning_tokens, error=d.error, latency_s=d.latency,
            status=d.status.value, retries=d.retries)

    def add_now(self, records: list) -> None:
        self.store.add_steps(self.run_id, records)

    def write_soon(self, record) -> None:
        if not self.unwritten:
            asyncio.get_running_loop().call_soon(self.write_unwritten)
        self.unwritten.append(record)

    def write_unwritten(self) -> None:
        records, self.unwritten = self.unwritten, []
        if records and self.error is None:
            try:
                self.store.add_steps(self.run_id, records)
            except Exception as exc:  # raised by the lanes and at the end of the run
                self.error = exc

    def check(self) -> None:
        if self.error is not None:
            raise self.error


class Pending:
    """Steps stepped but not yet committed, with their progress: written to the
    store in one transaction once COMMIT_INTERVAL_S has passed, then reported."""

    def __init__(self, writer: StepWriter, progress):
        self.writer, self.progress_to = writer, progress
        self.records = []
        self.progress = [0, 0, 0, 0.0]    # steps, decisions, tokens, cost
        self.since = time.monotonic()

    def add(self, records, steps, decisions, tokens, cost_usd) -> None:
        self.records.extend(records)
        p = self.progress
        p[0] += steps
        p[1] += decisions
        p[2] += tokens
        p[3] += cost_usd
        if time.monotonic() - self.since >= COMMIT_INTERVAL_S:
            self.flush()

    def flush(self) -> None:
        records, progress = self.records, self.progress
        self.records, self.progress = [], [0, 0, 0, 0.0]
        self.since = time.monotonic()
        if records:
            self.writer.add_now(records)
        if progress[0] or progress[1]:
            self.progress_to.advance(*progress)


def _finite_or_none(x):
    return x if x is not None and math.isfinite(x) else None


def _summary_json(observation) -> str:
    summary = {"date": observation["date"], "cash": observation["cash"],
               "closes": {s["symbol"]: s["close_history"][-1] for s in observation["symbols"]},
               "shares": {p["symbol"]: p["shares"] for p in observation["portfolio"]}}
    return engine_text(summary)
