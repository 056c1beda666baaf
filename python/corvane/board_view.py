"""What the board shows: its columns, the standing as text and as JSON, a track's facts.

The board's columns are leaderboard columns: the same cells for a figure, an
interval or a verdict as a run's leaderboard, laid out by the same text table.
The site (board_site) draws its table from them too.
"""

from __future__ import annotations

import json

from .config import SALT_COMMITMENT_TAG
from .leaderboard import VERDICT_LABELS, Column, figure, interval_text, legend_of, text_grid
from .leaderboard import verdict_text

__all__ = ["COLUMNS", "LEGEND", "TEXT_COLUMNS", "VERDICT_LABELS", "export_document",
           "format_standing", "interval_text", "revealed", "track_facts", "versus_text"]


def versus_text(vs) -> str:
    return verdict_text(vs, reference="(leader)")


COLUMNS = (
    Column("rank", "", lambda r: str(r["rank"])),
    Column("entry", "", lambda r: str(r["entry"])),
    Column("agent", "", lambda r: r["agent"], text=True),
    Column("composite", "the DSR now when the entry passes every gate, else 0 (note: the "
                        "first failed gate)", figure("composite")),
    Column("DSR now", "deflated Sharpe ratio scored now, its trials = entries on the board - "
                      "1 + the entry's declared trials: every new entry deflates every entry",
           figure("dsr")),
    Column("DSR at entry", "the DSR the board gave the entry when it was submitted",
           figure("dsr_at_submission")),
    Column("DSR interval", "95% seed-bootstrap interval of the DSR now",
           lambda r: interval_text(r["dsr_ci"])),
    Column("vs leader", "paired seed-bootstrap comparison of the DSR with the leader's on the "
                        "same seeds: better, worse or tied, with its two-sided p-value",
           lambda r: versus_text(r["vs_leader"]), text=True),
    Column("cost $", "total reported cost of the entry's decisions, in US dollars",
           figure("cost_usd")),
    Column("trials", "in_sample_trials the entry is deflated for now",
           lambda r: str(r["in_sample_trials"])),
    Column("run", "", lambda r: r["run_id"], text=True),
    Column("submitted", "", lambda r: r["submitted"].replace("T", " ").replace("+00:00", " UTC"),
           text=True),
    Column("note", "", lambda r: r["gate"] or "", text=True),
)
TEXT_COLUMNS = tuple(c.label for c in COLUMNS if c.text)
LEGEND = tuple(legend_of(COLUMNS))


def revealed(standing) -> bool:
    return standing.track.revealed_by(standing.as_of)


def export_document(standing) -> dict:
    """The board as JSON for other sites: every shown column, where each entry came from,
    and the track's setting and commitment (and salt, once revealed)."""
    t = standing.track
    return {
        "corvane_board": 1,
        "track": {"name": t.name, "created": t.created, "state": t.state(standing.as_of),
                  "rotated_from": t.rotated_from, "commitment": t.commitment,
                  "salt_hex": t.salt_hex if revealed(standing) else None,
                  "setting": t.setting},
        "as_of": None if standing.as_of is None else standing.as_of.isoformat(),
        "entries": standing.rows,
    }


def track_facts(t, as_of=None) -> list:
    """(label, text) lines describing a track: what the site and `board show` head with."""
    setting = ", ".join(f"{k}={json.dumps(v)}" for k, v in t.setting.items())
    facts = [("track", t.name), ("state", t.state(as_of)), ("created", t.created),
             ("commitment", f"{t.commitment} (SHA-256 of {_tag_text()} and the salt)")]
    if t.rotated_from:
        facts.append(("rotated from", t.rotated_from))
    if t.revealed_by(as_of):
        facts.append(("salt (hex)", t.salt_hex))
    facts.append(("setting", setting))
    return facts


def _tag_text() -> str:
    # The tag ends in a zero byte, which is said rather than printed.
    words = SALT_COMMITMENT_TAG.rstrip(bytes(1)).decode("ascii")
    return f"the tag {json.dumps(words)}, a zero byte,"


def format_standing(standing) -> str:
    lines = [f"{label}: {text}" for label, text in track_facts(standing.track, standing.as_of)]
    if standing.as_of is not None:
        lines.append(f"as of: {standing.as_of.isoformat()}")
    lines.append("")
    if not standing.rows:
        lines.append(f"no entries yet: corvane board submit {standing.track.name} RUN")
        return "\n".join(lines)
    lines += text_grid(COLUMNS, standing.rows)
    n = len(standing.rows)
    lines.append("")
    if n == 1:
        lines.append("1 entry, deflated for the trials it declared.")
    else:
        lines.append(f"{n} entries, each deflated for the {n - 1} others and the trials it "
                     f"declared; vs leader compares with entry {standing.rows[0]['entry']} on "
                     "the same seeds.")
    return "\n".join(lines)
