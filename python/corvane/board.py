"""The board: a standing leaderboard over many runs, on one frozen setting.

A track is an evaluation setting frozen when it is made (every field of
`RunConfig` that shapes results, the data checksum and `spec_hash`) together
with the commitment to a secret salt: SHA-256 of a domain tag and the salt.
Runs made with that salt record the same commitment, so their agents can be
entered on the track; the salt itself stays with its owner until it is
revealed, when anyone can check it against the commitment and derive the
seeds again with `sealed_seed`.

Every entry is scored again, with the whole kernel, each time the board is
shown: its deflation counts every other entry the board has seen plus the
trials it declared, so a team that enters fifty variants deflates all fifty.

The board lives in the run store (tables `board_tracks` and `board_entries`);
everything here works on an open `SqliteStore`. What it shows (columns, text
table, export) is drawn in board_view; the command line only prints what
these functions return.
"""

from __future__ import annotations

import hashlib
import json
import math
import re
from dataclasses import dataclass, fields
from datetime import datetime, time, timezone
from typing import Optional

from . import corvane_py as native
# What the board shows lives beside it; these names stay importable from here.
from .board_view import (COLUMNS, LEGEND, TEXT_COLUMNS, VERDICT_LABELS,  # noqa: F401
                         export_document, format_standing, interval_text, revealed, track_facts,
                         versus_text)
from .config import DEMO_SALT, MAX_U32, RunConfig, default, salt_commitment

# RunConfig fields an entrant chooses: they describe an entry, not the
# evaluation, so they are not part of a track. Every other field that shapes
# results is, so a field added to RunConfig joins the setting by itself.
ENTRY_FIELDS = ("agents", "agent_settings", "n_trials", "llm_base_url", "llm_price_in",
                "llm_price_out", "llm_temperature")
# Where the data are read from is not what they are: the checksum says that.
SOURCE_FIELDS = ("csv_path",)
# What a run's metadata adds to the setting.
META_FIELDS = ("data_sha256", "spec_hash")

_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


class BoardError(Exception):
    """A board operation refused; `arg` names what the user should fix."""

    def __init__(self, message: str, arg: str = "NAME"):
        super().__init__(message)
        self.arg = arg


@dataclass(frozen=True)
class Track:
    name: str
    created: str
    setting: dict
    commitment: str
    rotated_from: Optional[str]
    closed: Optional[str]
    revealed: Optional[str]
    salt_hex: Optional[str]

    def state(self, as_of: Optional[datetime] = None) -> str:
        if self.revealed is not None and _before(self.revealed, as_of):
            return f"revealed {self.revealed}"
        if self.closed is not None and _before(self.closed, as_of):
            return f"closed {self.closed}"
        return "open"

    def revealed_by(self, as_of: Optional[datetime] = None) -> bool:
        """The salt is published (as of a time, or now)."""
        return self.salt_hex is not None and _before(self.revealed, as_of)


@dataclass(frozen=True)
class Entry:
    entry: int
    agent: str
    run_id: str
    agent_index: int
    submitted: str
    declared_trials: int
    seeds: list
    lanes: list         # per episode (replicate by replicate, each in seed order): rewards,
                        # events, confidences and cost, as the run scored them
    summary: dict       # process counts, cost, tokens, DSR at submission, ...


def _now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="seconds")


def _time(text: str) -> datetime:
    value = datetime.fromisoformat(text)
    return value if value.tzinfo else value.replace(tzinfo=timezone.utc)


def _before(stamp: str, as_of: Optional[datetime]) -> bool:
    return as_of is None or _time(stamp) <= as_of


def parse_as_of(text: str) -> datetime:
    """--as-of: a date (the end of that day, UTC) or a time (UTC unless it says)."""
    try:
        if len(text) == 10:
            return datetime.combine(datetime.strptime(text, "%Y-%m-%d").date(),
                                    time(23, 59, 59), timezone.utc)
        return _time(text)
    except ValueError:
        raise BoardError(f"{text!r} is not a date (YYYY-MM-DD) or a time "
                         "(YYYY-MM-DDTHH:MM:SS)", "--as-of") from None


# ---- the setting

def setting_fields() -> list:
    """The RunConfig fields a track freezes, in declaration order."""
    return [f.name for f in fields(RunConfig) if f.metadata.get("record")
            and f.name not in ENTRY_FIELDS + SOURCE_FIELDS]


def _normal(value):
    return json.loads(json.dumps(value))


def _setting(config: dict, meta: dict) -> dict:
    # A run or track stored before a field existed had that field's default.
    setting = {name: config.get(name, default(name)) for name in setting_fields()}
    setting.update({name: meta.get(name) for name in META_FIELDS})
    return _normal(setting)


def config_setting(config: RunConfig, data_sha256: Optional[str]) -> dict:
    """The setting of a new track: the configuration's, this package's spec_hash."""
    return _setting(config.to_dict(), {"data_sha256": data_sha256,
                                       "spec_hash": native.spec_hash()})


def _shown(value) -> str:
    return json.dumps(value)


def _first_difference(track: Track, run) -> Optional[str]:
    committed = run.meta.get("salt_commitment")
    if committed != track.commitment:
        if committed is None:
            return "salt_commitment: the run records none (it was made before runs recorded one)"
        return "salt_commitment: the run was made with another salt"
    wanted = _setting(track.setting, track.setting)
    found = _setting(run.config, run.meta)
    for name in wanted:
        if wanted[name] != found[name]:
            return f"{name} is {_shown(found[name])}, the track's is {_shown(wanted[name])}"
    return None


# ---- tracks

def check_name(name: str) -> None:
    if not isinstance(name, str) or not _NAME.fullmatch(name):
        raise BoardError(f"{name!r} is not a track name (letters, digits, '.', '_' and '-', "
                         "at most 64, starting with a letter or digit)")


def _db(store):
    # The board's tables are in the run store file; a memory store has none.
    if not hasattr(store, "_write"):
        raise BoardError("the board needs a run store file", "--store")
    return store


_TRACK_COLUMNS = "name, created, setting, commitment, rotated_from, closed, revealed, salt_hex"


def _track_of(row) -> Track:
    values = list(row)
    values[2] = json.loads(values[2])
    return Track(*values)


def tracks(store) -> list:
    rows = _db(store)._query(f"SELECT {_TRACK_COLUMNS} FROM board_tracks ORDER BY created, name")
    return [_track_of(row) for row in rows]


def track(store, name: str) -> Track:
    rows = _db(store)._query(f"SELECT {_TRACK_COLUMNS} FROM board_tracks WHERE name = ?",
                             (name,))
    if not rows:
        raise BoardError(f"no track {name!r} in the store (corvane board list shows them)")
    return _track_of(rows[0])


def checked_commitment(salt: bytes) -> str:
    """The commitment of a salt fit for a track (secret, long enough), or BoardError."""
    if salt == DEMO_SALT:
        raise BoardError("the public demonstration salt seals nothing: use a secret salt",
                         "--salt-file")
    try:
        native.sealed_seed(salt, 0)
    except native.CorvaneError as exc:
        raise BoardError(str(exc), "--salt-file") from None
    return salt_commitment(salt)


def _insert_track(store, name, setting, commitment, rotated_from, now, close_parent):
    check_name(name)

    def insert(db):
        if db.execute("SELECT 1 FROM board_tracks WHERE name = ?", (name,)).fetchone():
            raise BoardError(f"track {name!r} already exists")
        used = db.execute("SELECT name FROM board_tracks WHERE commitment = ?",
                          (commitment,)).fetchone()
        if used:
            raise BoardError(f"track {used[0]!r} already uses this salt: a new track needs a "
                             "fresh one", "--salt-file")
        if close_parent:
            db.execute("UPDATE board_tracks SET closed = ? WHERE name = ? AND closed IS NULL",
                       (now, rotated_from))
        db.execute(f"INSERT INTO board_tracks ({_TRACK_COLUMNS}) VALUES (?, ?, ?, ?, ?, NULL, "
                   "NULL, NULL)", (name, now, json.dumps(setting), commitment, rotated_from))

    _db(store)._write(insert)
    return track(store, name)


def new_track(store, name: str, config: RunConfig, salt: bytes,
              data_sha256: Optional[str] = None, now: Optional[str] = None) -> Track:
    """A new track on the configuration's setting, committed to `salt` (never stored)."""
    commitment = checked_commitment(salt)
    return _insert_track(store, name, config_setting(config, data_sha256), commitment, None,
                         now or _now(), False)


def rotate_track(store, name: str, new_name: str, salt: bytes,
                 now: Optional[str] = None) -> Track:
    """The next track: the same setting, a fresh salt; the old one takes no more entries."""
    old = track(store, name)
    if old.setting.get("spec_hash") != native.spec_hash():
        raise BoardError(f"track {name!r} was made with spec_hash {old.setting.get('spec_hash')};"
                         f" this corvane has {native.spec_hash()}, so no run could enter the "
                         "rotated track: make a new one with corvane board new")
    commitment = checked_commitment(salt)
    return _insert_track(store, new_name, old.setting, commitment, name, now or _now(), True)


def reveal(store, name: str, salt: bytes, now: Optional[str] = None) -> Track:
    """Checks the salt against the commitment, records it and closes the track."""
    current = track(store, name)
    if current.revealed is not None:
        raise BoardError(f"track {name!r} was revealed on {current.revealed}")
    if salt_commitment(salt) != current.commitment:
        raise BoardError(f"the salt does not match the commitment of track {name!r}",
                         "--salt-file")
    now = now or _now()
    _db(store)._write(lambda db: db.execute(
        "UPDATE board_tracks SET revealed = ?, closed = coalesce(closed, ?), salt_hex = ? "
        "WHERE name = ?", (now, now, bytes(salt).hex(), name)))
    return track(store, name)


def verify(store, name: str) -> list:
    """Lines saying what was checked from the revealed salt; BoardError on a mismatch."""
    current = track(store, name)
    if current.salt_hex is None:
        raise BoardError(f"track {name!r} is not revealed yet: its salt is still secret")
    salt = bytes.fromhex(current.salt_hex)
    if salt_commitment(salt) != current.commitment:
        raise BoardError(f"the revealed salt of track {name!r} does not match its commitment")
    entries = _entries(store, name)
    n_seeds = current.setting.get("n_seeds", 0)
    expected = [native.sealed_seed(salt, slot) for slot in range(n_seeds)]
    for entry in entries:
        if entry.seeds != expected:
            raise BoardError(f"entry {entry.entry} ({entry.agent}, run {entry.run_id}) was not "
                             "run on the seeds the revealed salt gives")
    return [f"commitment {current.commitment}: matches the revealed salt",
            f"seeds: sealed_seed(salt, 0..{n_seeds - 1}) gives the seeds of all "
            f"{len(entries)} entries"]


# ---- entries

_ENTRY_COLUMNS = ("entry, agent, run_id, agent_index, submitted, declared_trials, seeds, lanes, "
                  "summary")


def _entries(store, name: str, as_of: Optional[datetime] = None) -> list:
    rows = _db(store)._query(f"SELECT {_ENTRY_COLUMNS} FROM board_entries WHERE track = ? "
                             "ORDER BY entry", (name,))
    out = []
    for row in rows:
        values = list(row)
        values[6:9] = [json.loads(v) for v in values[6:9]]
        entry = Entry(*values)
        if _before(entry.submitted, as_of):
            out.append(entry)
    return out


def _stored_lanes(steps: list) -> list:
    """A stored agent's episodes (the steps' lane index, in order) as the run scored them."""
    from .runner import _confidence

    by_lane = {}
    for record in steps:
        by_lane.setdefault(record.seed_index, []).append(record)
    return [{"rewards": [r.reward for r in records],
             "events": [e for r in records for e in json.loads(r.events)],
             "confidences": [_confidence(json.loads(r.decision)) for r in records],
             "cost_usd": math.fsum(r.cost_usd for r in records)}
            for _, records in sorted(by_lane.items())]


def _agent_result(entry: Entry):
    """The entry as the runner's result for one agent, so that it is scored by the same
    functions as a run's agents."""
    from .runner import AgentResult, LaneResult

    n_seeds = len(entry.seeds)
    lanes = [LaneResult(entry.seeds[k % n_seeds], lane["rewards"], lane["events"],
                        lane["confidences"], cost_usd=lane["cost_usd"], replicate=k // n_seeds)
             for k, lane in enumerate(entry.lanes)]
    return AgentResult(None, lanes)


def _fingerprint(agent: str, lanes: list) -> str:
    text = json.dumps({"agent": agent, "lanes": lanes}, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def submit(store, name: str, run_ref: str, agents=None, now: Optional[str] = None) -> list:
    """Enters the agents of a finished run (all, or those named) on an open track.

    Everything is checked before anything is written: the run's salt
    commitment and setting against the track's, each result not already on the
    board, and the run's seeds against those of the entries already there.
    An agent of the run left out counts as a declared trial of those entered.
    """
    from .scoring import process_counts
    from .store import StoreError

    current = track(store, name)
    if current.closed is not None:
        raise BoardError(f"track {name!r} is closed to new entries (since {current.closed})")
    try:
        run_id = store.resolve(run_ref)
        run = store.run(run_id)
    except StoreError as exc:
        raise BoardError(str(exc), "RUN") from None
    document = store.result(run_id)
    if document is None:
        raise BoardError(f"run {run_id} is {run.status} and has no results to enter", "RUN")
    difference = _first_difference(current, run)
    if difference is not None:
        raise BoardError(f"run {run_id} does not match track {name!r}: {difference}", "RUN")
    chosen = list(range(len(run.agents)))
    if agents:
        for agent in agents:
            if agent not in run.agents:
                raise BoardError(f"run {run_id} has no agent {agent!r} (it has "
                                 f"{', '.join(run.agents)})", "--agent")
        chosen = [i for i, agent in enumerate(run.agents) if agent in agents]
    records = document.get("agents") or []
    now = now or _now()
    left_out = len(run.agents) - len(chosen)
    new = []
    for i in chosen:
        record = records[i] if i < len(records) else {}
        lanes = _stored_lanes(store.steps(run_id, agent_index=i))
        expected = len(run.seeds) * current.setting.get("replicates", 1)
        if len(lanes) != expected:
            raise BoardError(f"run {run_id} holds steps of {len(lanes)} of the {expected} "
                             f"episodes of agent {run.agents[i]!r}", "RUN")
        # The run deflated each agent for its siblings; those not entered stay declared.
        declared = max(int(record.get("n_trials", 0)) - (len(run.agents) - 1), 0) + left_out
        summary = {"process": process_counts(e for lane in lanes for e in lane["events"]),
                   "cost_usd": math.fsum(lane["cost_usd"] for lane in lanes)}
        # What does not change as the board grows is kept as the run recorded it.
        for key in ("tokens_in", "tokens_out", "errors", "invalid_decisions",
                    "unknown_symbol_orders", "seeds_passed", "process_events",
                    "mandate_breach", "mandate_gate"):
            if key in record:
                summary[key] = record[key]
        new.append(Entry(0, run.agents[i], run_id, i, now, min(declared, MAX_U32),
                         list(run.seeds), lanes, summary))
    added = []

    def insert(db):
        # Checked again under the write lock: a reveal may have closed the track since.
        closed = db.execute("SELECT closed FROM board_tracks WHERE name = ?", (name,)).fetchone()
        if closed[0] is not None:
            raise BoardError(f"track {name!r} is closed to new entries (since {closed[0]})")
        rows = db.execute("SELECT run_id, agent_index, fingerprint, entry, seeds FROM "
                          "board_entries WHERE track = ? ORDER BY entry", (name,)).fetchall()
        taken = {(r[0], r[1]): r[3] for r in rows}
        prints = {r[2]: r[3] for r in rows}
        for entry in new:
            if (entry.run_id, entry.agent_index) in taken:
                raise BoardError(f"agent {entry.agent!r} of run {run_id} is already on the board "
                                 f"(entry {taken[entry.run_id, entry.agent_index]})", "RUN")
            same = prints.get(_fingerprint(entry.agent, entry.lanes))
            if same is not None:
                raise BoardError(f"agent {entry.agent!r} of run {run_id} has the same result as "
                                 f"entry {same}: enter the others with --agent", "RUN")
        if rows and json.loads(rows[0][4]) != list(run.seeds):
            raise BoardError(f"run {run_id} was run on other seeds than the board's entries",
                             "RUN")
        total = len(rows) + len(new)
        for k, entry in enumerate(new):
            judged = _judged(entry, total, current.setting)
            summary = dict(entry.summary, dsr_at_submission=judged["score"]["deflated_sharpe"],
                           composite_at_submission=judged["composite"])
            number = len(rows) + k + 1
            db.execute(f"INSERT INTO board_entries (track, {_ENTRY_COLUMNS}, fingerprint) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       (name, number, entry.agent, entry.run_id, entry.agent_index,
                        entry.submitted, entry.declared_trials, json.dumps(entry.seeds),
                        json.dumps(entry.lanes), json.dumps(summary),
                        _fingerprint(entry.agent, entry.lanes)))
            added.append(number)

    _db(store)._write(insert)
    by_number = {e.entry: e for e in _entries(store, name)}
    return [by_number[n] for n in added]


# ---- scoring and standing

def trials_for(entry: Entry, n_entries: int) -> int:
    """The entry's in_sample_trials on a board of n_entries: every other entry, and its own."""
    return min(n_entries - 1 + entry.declared_trials, MAX_U32)


def _band(entry: Entry) -> list:
    """Per seed, the entry's returns averaged over its replicates: what the seed
    bootstrap and the paired test resample."""
    from .scoring import seed_band

    return seed_band(_agent_result(entry), len(entry.seeds))


def _judged(entry: Entry, n_entries: int, setting: dict) -> dict:
    """The entry scored on a board of n_entries, by the functions that score a run's
    agents: the kernel record, the composite and the first failed gate."""
    from .scoring import _as_run, _by_replicate, _replicates_passed, gate_reason, score_all

    replicates = _by_replicate(_agent_result(entry), len(entry.seeds))
    runs = [_as_run(lanes) for lanes in replicates]
    periods = setting["periods_per_year"]
    [score] = score_all([{"agent_id": entry.agent, "runs": runs,
                          "in_sample_trials": trials_for(entry, n_entries)}],
                        periods, len(replicates))
    record = {"score": score, "replicates": len(replicates),
              "replicates_passed": _replicates_passed(runs, score, periods), **entry.summary}
    # The harness's own mandate gate stands beside the kernel's verdict, as in a run.
    record["rank_eligible"] = bool(score["rank_eligible"]) and record.get(
        "mandate_gate", {}).get("passed", True)
    record["composite"] = score["composite"] if record["rank_eligible"] else 0.0
    record["gate"] = gate_reason(record)
    return record


@dataclass(frozen=True)
class Standing:
    """The board as it stands (or stood): the track and its ranked rows."""

    track: Track
    as_of: Optional[datetime]
    rows: list


def standing(store, name: str, as_of: Optional[datetime] = None) -> Standing:
    """Every entry scored now (or as of a time), ranked by composite, then DSR."""
    from .scoring import _interval

    current = track(store, name)
    if as_of is not None and _time(current.created) > as_of:
        raise BoardError(f"track {name!r} was made on {current.created}, after the --as-of "
                         "time", "--as-of")
    entries = _entries(store, name, as_of)
    setting = current.setting
    n_boot, periods = setting["n_boot"], setting["periods_per_year"]
    rows = []
    for entry in entries:
        trials = trials_for(entry, len(entries))
        judged = _judged(entry, len(entries), setting)
        band = _band(entry)
        row = {"entry": entry.entry, "agent": entry.agent, "run_id": entry.run_id,
               "agent_index": entry.agent_index, "submitted": entry.submitted,
               "declared_trials": entry.declared_trials, "in_sample_trials": trials,
               "composite": judged["composite"], "dsr": judged["score"]["deflated_sharpe"],
               "dsr_at_submission": entry.summary.get("dsr_at_submission"),
               "dsr_ci": _interval(lambda: native.bootstrap_dsr_ci(
                   band, n_trials=trials, n_boot=n_boot, periods_per_year=periods)),
               "vs_leader": None, **judged}
        rows.append((band, row))
    rows.sort(key=lambda pair: (-pair[1]["composite"], -pair[1]["dsr"], pair[1]["entry"]))
    if rows:
        leader = rows[0][0]
        seeds = {entry.entry: entry.seeds for entry in entries}
        for rank, (band, row) in enumerate(rows, 1):
            row["rank"] = rank
            if rank > 1:
                row["vs_leader"] = _interval(lambda: native.paired_dsr_diff(
                    band, leader, n_trials=row["in_sample_trials"],
                    n_boot=n_boot, periods_per_year=periods))
            if current.revealed_by(as_of):
                row["seeds"] = seeds[row["entry"]]
    return Standing(current, as_of, [row for _, row in rows])


def entry_bands(store, name: str) -> dict:
    """Entry number -> its per-seed returns averaged over replicates (None where not
    finite), for its page."""
    return {entry.entry: [[r if math.isfinite(r) else None for r in series]
                          for series in _band(entry)]
            for entry in _entries(store, name)}


def format_tracks(store) -> str:
    all_tracks = tracks(store)
    if not all_tracks:
        return "no tracks in the store: corvane board new NAME --salt-file FILE"
    rows = [("name", "created", "entries", "state", "commitment")]
    for t in all_tracks:
        rows.append((t.name, t.created, str(len(_entries(store, t.name))), t.state(),
                     t.commitment))
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]) - 1)]
    return "\n".join("  ".join([*(c.ljust(w) for c, w in zip(row, widths)), row[-1]])
                     for row in rows)
