"""The board: commitments, honest deflation as entries grow, refusals that change nothing,
the store's move to schema 2, and the published site."""

import functools
import hashlib
import json
import os
import re
import shlex
import shutil
import sqlite3
import subprocess

import pytest

from corvane import board, corvane_py
from corvane.agents import AgentSpec
from corvane.board_site import site_pages, write_site
from corvane.cli import build_parser, main
from corvane.config import DEMO_SALT, RunConfig, salt_commitment
from corvane.runner import evaluate
from corvane.store import SCHEMA_VERSION, SqliteStore, StoreError

SALT = b"board-test-salt-0123456789"
OTHER_SALT = b"another-board-salt-987654"
SETTING = dict(n_seeds=3, n_days=25, n_boot=20)
FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "store-v1.db")
HOSTILE = '<script>alert("x")</script>&'


class Tilt:
    """Holds a fixed weight of the first instrument: one distinct result per weight."""

    def __init__(self, weight):
        self.weight = weight

    def decide(self, observation):
        if any(p["shares"] for p in observation["portfolio"]):
            return {"orders": []}
        symbol = observation["symbols"][0]["symbol"]
        return {"orders": [{"symbol": symbol, "action": "buy", "target_weight": self.weight}]}


def tilts(*weights, names=None):
    names = names or [f"Tilt{w:g}" for w in weights]
    return [AgentSpec(name, functools.partial(Tilt, w)) for name, w in zip(names, weights)]


@pytest.fixture
def store(tmp_path):
    made = SqliteStore(tmp_path / "runs.db")
    yield made
    made.close()


def run(store, specs, salt=SALT, **changes):
    config = RunConfig(agents=tuple(s.name for s in specs), salt=salt, **{**SETTING, **changes})
    evaluate(config, store=store, specs=specs)
    return store.resolve("last")


def new_track(store, name="main", now="2026-01-01T00:00:00+00:00", **changes):
    return board.new_track(store, name, RunConfig(**{**SETTING, **changes}), SALT, now=now)


def board_state(store):
    return (board.tracks(store), [board._entries(store, t.name) for t in board.tracks(store)])


def test_the_commitment_round_trip_and_the_salt_stays_secret_until_revealed(store, tmp_path):
    made = new_track(store)
    assert made.commitment == hashlib.sha256(b"corvane salt commitment v1\x00" + SALT).hexdigest()
    run_id = run(store, tilts(0.5))
    assert store.run(run_id).meta["salt_commitment"] == made.commitment
    board.submit(store, "main", run_id)
    store.close()
    stored = (tmp_path / "runs.db").read_bytes()
    assert SALT not in stored and SALT.hex().encode() not in stored
    store = SqliteStore(tmp_path / "runs.db")

    with pytest.raises(board.BoardError, match="is not revealed yet"):
        board.verify(store, "main")
    before = board_state(store)
    with pytest.raises(board.BoardError) as refused:
        board.reveal(store, "main", OTHER_SALT)
    assert (str(refused.value), refused.value.arg) == (
        "the salt does not match the commitment of track 'main'", "--salt-file")
    assert board_state(store) == before

    revealed = board.reveal(store, "main", SALT, now="2026-02-01T00:00:00+00:00")
    assert bytes.fromhex(revealed.salt_hex) == SALT
    assert revealed.state() == "revealed 2026-02-01T00:00:00+00:00"
    assert board.verify(store, "main") == [
        f"commitment {made.commitment}: matches the revealed salt",
        "seeds: sealed_seed(salt, 0..2) gives the seeds of all 1 entries"]
    with pytest.raises(board.BoardError, match="closed to new entries"):
        board.submit(store, "main", run(store, tilts(0.25)))
    # A stored salt that no longer matches is caught, as is an entry on other seeds.
    store._write(lambda db: db.execute("UPDATE board_tracks SET salt_hex = ?",
                                       (OTHER_SALT.hex(),)))
    with pytest.raises(board.BoardError, match="does not match its commitment"):
        board.verify(store, "main")
    store.close()


@pytest.mark.parametrize("changes, difference", [
    ({"n_days": 20}, "n_days is 20, the track's is 25"),
    ({"n_seeds": 4}, "n_seeds is 4, the track's is 3"),
    ({"mode": "hard"}, 'mode is "hard", the track\'s is "calm"'),
    ({"mandates": True}, "mandates is true, the track's is false"),
    ({"max_cost_usd": 1.0}, "max_cost_usd is 1.0, the track's is null"),
    ({"replicates": 2}, "replicates is 2, the track's is 1"),
    ({"salt": OTHER_SALT}, "salt_commitment: the run was made with another salt"),
])
def test_a_run_differing_in_one_field_is_refused_naming_it(store, changes, difference):
    new_track(store)
    run_id = run(store, tilts(0.5), **changes)
    with pytest.raises(board.BoardError) as refused:
        board.submit(store, "main", run_id)
    assert str(refused.value) == f"run {run_id} does not match track 'main': {difference}"
    assert board._entries(store, "main") == []


def test_a_stored_run_of_another_engine_is_refused(store):
    new_track(store)
    run_id = run(store, tilts(0.5))
    store._write(lambda db: db.execute(
        "UPDATE runs SET meta = json_set(meta, '$.spec_hash', 'ffffffffffffffff')"))
    with pytest.raises(board.BoardError, match='spec_hash is "ffffffffffffffff", the track'):
        board.submit(store, "main", run_id)


def kernel_score(store, entry, in_sample_trials):
    """The kernel's record for an entry, built straight from its run's stored steps: one
    run over every seed (a single replicate)."""
    steps = store.steps(entry.run_id, agent_index=entry.agent_index)
    returns = [s.reward for s in steps]
    events = [e for s in steps for e in json.loads(s.events)]
    run = {"returns": returns, "trace": {"events": events},
           "confidences": [0.5] * len(steps), "outcomes": [r > 0 for r in returns],
           "cost": 0.0}
    submission = {"agent_id": entry.agent, "runs": [run], "in_sample_trials": in_sample_trials}
    return json.loads(corvane_py.score_submission(json.dumps(submission), 252.0))


def test_dsr_now_falls_as_entries_grow_and_is_the_kernels(store):
    new_track(store, now="2025-12-01T00:00:00+00:00")
    stages = [(tilts(0.9), "2026-01-01T00:00:00+00:00"),
              (tilts(0.1, 0.2, 0.3, 0.4), "2026-02-01T00:00:00+00:00"),
              (tilts(*[0.5 + 0.01 * k for k in range(1, 16)]), "2026-03-01T00:00:00+00:00")]
    first_dsr = []
    for specs, when in stages:
        run_id = run(store, specs)
        board.submit(store, "main", run_id, now=when)
        rows = board.standing(store, "main").rows
        entries = board._entries(store, "main")
        first = next(r for r in rows if r["entry"] == 1)
        kernel = kernel_score(store, entries[0], in_sample_trials=len(entries) - 1)
        assert (first["in_sample_trials"], first["dsr"]) == (len(entries) - 1,
                                                             kernel["deflated_sharpe"])
        first_dsr.append(first["dsr"])
        if len(entries) == 1:
            # Alone on the board, an entry scores exactly as its run scored it.
            document = store.result(run_id)
            assert first["dsr"] == document["agents"][0]["score"]["deflated_sharpe"]
    assert [len(board._entries(store, "main"))] == [20]
    assert first_dsr[0] > first_dsr[1] > first_dsr[2]
    assert next(r for r in rows if r["entry"] == 1)["dsr_at_submission"] == first_dsr[0]

    # --as-of: the board as it stood; a date means the end of that day.
    for as_of, n_entries, dsr in (("2026-01-31", 1, first_dsr[0]), ("2026-02-01", 5, first_dsr[1]),
                                  ("2026-02-01T00:00:00", 5, first_dsr[1])):
        rows = board.standing(store, "main", board.parse_as_of(as_of)).rows
        assert len(rows) == n_entries
        assert next(r for r in rows if r["entry"] == 1)["dsr"] == dsr
    with pytest.raises(board.BoardError, match="after the --as-of time"):
        board.standing(store, "main", board.parse_as_of("2025-11-30"))
    # Ranked by composite, then DSR; everyone but the leader tested against it.
    ranked = board.standing(store, "main").rows
    assert [r["rank"] for r in ranked] == list(range(1, 21))
    assert [(r["composite"], r["dsr"]) for r in ranked] == sorted(
        ((r["composite"], r["dsr"]) for r in ranked), reverse=True)
    assert ranked[0]["vs_leader"] is None
    assert all(r["vs_leader"]["verdict"] in ("a_better", "b_better", "tied") for r in ranked[1:])


def test_entries_with_replicates_score_as_their_run_scored_them(store):
    new_track(store, replicates=3, mandates=True)
    run_id = run(store, tilts(0.5, 0.9), replicates=3, mandates=True)
    board.submit(store, "main", run_id)
    records = {r["agent"]: r for r in store.result(run_id)["agents"]}
    for row in board.standing(store, "main").rows:
        record = records[row["agent"]]
        assert (row["score"], row["composite"], row["gate"], row["dsr_ci"]) == (
            record["score"], record["composite"], record["gate"], record["dsr_ci"])
        assert row["replicates"] == 3


def test_entries_refused_twice_and_left_out_agents_count_as_trials(store):
    new_track(store)
    run_id = run(store, tilts(0.5, 0.25, 0.75))
    entered = board.submit(store, "main", run_id, agents=["Tilt0.25"])
    # The run deflated Tilt0.25 for its two siblings; they stay declared.
    assert [(e.entry, e.agent, e.declared_trials) for e in entered] == [(1, "Tilt0.25", 2)]
    before = board_state(store)
    for agents, message in ((["Tilt0.25", "Tilt0.5"], "agent 'Tilt0.25' of run .* is already on "
                                                      r"the board \(entry 1\)"),
                            (["Nobody"], "has no agent 'Nobody'")):
        with pytest.raises(board.BoardError, match=message):
            board.submit(store, "main", run_id, agents=agents)
        assert board_state(store) == before
    again = run(store, tilts(0.25, 0.6))
    with pytest.raises(board.BoardError, match="has the same result as entry 1: enter the others"):
        board.submit(store, "main", again)
    assert [e.agent for e in board.submit(store, "main", again, agents=["Tilt0.6"])] == ["Tilt0.6"]


def test_rotate_keeps_the_setting_with_a_fresh_salt(store):
    old = new_track(store)
    with pytest.raises(board.BoardError, match="already uses this salt"):
        board.rotate_track(store, "main", "next", SALT)
    assert board.track(store, "main").closed is None
    rotated = board.rotate_track(store, "main", "next", OTHER_SALT)
    assert (rotated.setting, rotated.rotated_from) == (old.setting, "main")
    assert rotated.commitment == salt_commitment(OTHER_SALT)
    assert board.track(store, "main").state().startswith("closed ")
    assert [e.agent for e in board.submit(store, "next", run(store, tilts(0.5), OTHER_SALT))] \
        == ["Tilt0.5"]


def test_a_version_1_store_is_moved_on_in_place(tmp_path):
    path = tmp_path / "old.db"
    shutil.copy(FIXTURE, path)
    with SqliteStore(path) as store:
        (info,) = store.runs()
        assert (info.status, info.agents, len(store.steps(info.run_id))) == (
            "finished", ["HoldCash", "Momentum"], 24)
        assert store.result(info.run_id)["agents"][1]["agent"] == "Momentum"
        board.new_track(store, "main", RunConfig(**info.config), SALT)
        with pytest.raises(board.BoardError, match="salt_commitment: the run records none"):
            board.submit(store, "main", info.run_id)
    db = sqlite3.connect(path)
    assert db.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,) == (3,)
    db.close()


def test_a_migration_that_fails_leaves_the_old_file_as_it_was(tmp_path):
    path = tmp_path / "old.db"
    shutil.copy(FIXTURE, path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE board_tracks (x)")  # in the way of version 2's table
    db.commit()
    db.close()
    before = path.read_bytes()
    with pytest.raises(StoreError, match="table board_tracks already exists"):
        SqliteStore(path)
    assert path.read_bytes() == before


def cli(capsys, *argv):
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def test_the_command_line_in_readme_order(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "salt.txt").write_bytes(SALT + b"\n")
    (tmp_path / "next.txt").write_bytes(OTHER_SALT)
    setting = ["--seeds", "3", "--n-days", "25", "--n-boot", "20"]
    code, out, err = cli(capsys, "board", "new", "main", "--salt-file", "salt.txt", *setting)
    assert (code, err) == (0, "")
    assert f"commitment {salt_commitment(SALT)}" in out
    assert cli(capsys, "evaluate", "--salt-file", "salt.txt", "--agent", "Momentum", "--agent",
               "EqualWeight", "--no-progress", *setting)[0] == 0
    code, out, _ = cli(capsys, "board", "submit", "main", "last")
    assert code == 0 and out.startswith("entry 1: Momentum (run ")
    code, out, _ = cli(capsys, "board", "show", "main")
    assert re.search(r"^\s+1\s+\d\s+\w+\s", out, flags=re.M) and "(leader)" in out
    exported = json.loads(cli(capsys, "board", "export", "main")[1])
    assert exported["track"]["commitment"] == salt_commitment(SALT)
    assert exported["track"]["salt_hex"] is None
    assert {"agent", "run_id", "dsr", "dsr_at_submission", "dsr_ci", "vs_leader", "cost_usd",
            "gate", "rank"} <= set(exported["entries"][0])
    assert "seeds" not in exported["entries"][0]
    code, out, _ = cli(capsys, "board", "reveal", "main", "--salt-file", "salt.txt")
    assert (code, out) == (0, f"track main revealed and closed: salt (hex) {SALT.hex()}\n")
    assert cli(capsys, "board", "verify", "main")[0] == 0
    assert cli(capsys, "board", "rotate", "main", "next", "--salt-file", "next.txt")[0] == 0
    assert cli(capsys, "board", "publish", "main", "-o", "site")[1] == "wrote 3 pages to site\n"
    assert "seeds" in json.loads(cli(capsys, "board", "export", "main")[1])["entries"][0]
    assert cli(capsys, "board", "list")[1].splitlines()[0].split() == [
        "name", "created", "entries", "state", "commitment"]


@pytest.mark.parametrize("argv, message", [
    (["board", "new", "x", "--salt-file", "missing.txt"], "argument --salt-file: cannot read"),
    (["board", "new", "bad name", "--salt-file", "salt.txt"], "argument NAME: 'bad name' is not"),
    (["board", "new", "x", "--salt-file", "short.txt"], "argument --salt-file: [INVALID_SALT]"),
    (["board", "new", "x", "--salt-file", "demo.txt"],
     "argument --salt-file: the public demonstration salt seals nothing"),
    (["board", "new", "x", "--salt-file", "salt.txt", "--csv", "a.csv", "--mode", "hard"],
     "argument --mode: does not apply to --csv"),
    (["board", "show", "nope"], "argument NAME: no track 'nope' in the store"),
    (["evaluate", "--salt", "s" * 20, "--salt-file", "salt.txt"],
     "argument --salt-file: --salt and --salt-file cannot be combined"),
])
def test_command_line_refusals_are_one_line(tmp_path, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "salt.txt").write_bytes(SALT)
    (tmp_path / "short.txt").write_bytes(b"short\n")
    (tmp_path / "demo.txt").write_bytes(DEMO_SALT)
    if argv[1] == "show":
        SqliteStore(tmp_path / "corvane-runs.db").close()
    code, out, err = cli(capsys, *argv)
    assert (code, out) == (2, "")
    assert len(err.splitlines()) == 1 and message in err, err
    if argv[1] == "new":
        assert not os.path.exists(tmp_path / "corvane-runs.db")


def test_readme_lists_the_board_commands_in_order():
    with open(os.path.join(os.path.dirname(os.path.dirname(__file__)), "README.md"),
              encoding="utf-8") as f:
        section = f.read().split("## Running a leaderboard", 1)[1].split("\n## ", 1)[0]
    commands = [shlex.split(line, comments=True) for line in section.splitlines()
                if line.startswith("corvane ")]
    commands = [c[:c.index(">")] if ">" in c else c for c in commands]
    actions = [c[2] for c in commands if c[1] == "board"]
    assert actions == list(dict.fromkeys(actions))  # each once, and in the order of use
    assert actions == ["new", "list", "submit", "show", "export", "publish", "reveal", "verify",
                       "rotate"]
    for command in commands:
        build_parser().parse_args(command[1:])


def published(store, tmp_path):
    new_track(store)
    board.submit(store, "main", run(store, tilts(0.5, 0.2, names=["Tilt", HOSTILE])))
    return write_site(site_pages(store, board.standing(store, "main")), str(tmp_path / "site"))


def test_the_site_is_escaped_and_keeps_per_seed_results_until_the_reveal(store, tmp_path):
    pytest.importorskip("matplotlib")
    published(store, tmp_path)
    site = tmp_path / "site"
    pages = {p.name: p.read_text(encoding="utf-8") for p in site.iterdir()}
    assert sorted(pages) == ["entry-1.html", "entry-2.html", "index.html"]
    for text in pages.values():
        assert "<script" not in text and "&lt;script&gt;" in "".join(pages.values())
    assert 'href="entry-2.html">&lt;script&gt;' in pages["index.html"]
    assert salt_commitment(SALT) in pages["index.html"]
    seeds = [str(s) for s in store.run(store.resolve("last")).seeds]
    assert not any(s in text for s in seeds for text in pages.values())
    board.reveal(store, "main", SALT)
    write_site(site_pages(store, board.standing(store, "main")), str(site))
    entry = (site / "entry-1.html").read_text(encoding="utf-8")
    assert all(s in entry for s in seeds) and "<svg" in entry
    assert SALT.hex() in (site / "index.html").read_text(encoding="utf-8")
    with pytest.raises(board.BoardError, match="it is the run store"):
        write_site({"runs.db": "x"}, str(tmp_path), keep_away=[store.path])


def _chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(_chromium() is None,
                    reason="needs the chromium browser (apt-get install chromium)")
def test_a_real_browser_shows_the_board_and_each_entry(store, tmp_path):
    pytest.importorskip("matplotlib")
    published(store, tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    base = [_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            f"--user-data-dir={tmp_path / 'profile'}", "--dump-dom"]

    def dom(page):
        return subprocess.run(base + [(tmp_path / "site" / page).as_uri()], capture_output=True,
                              text=True, timeout=180, check=True, env=env).stdout

    index = dom("index.html")
    rows = re.findall(r'<a href="(entry-\d+\.html)">([^<]*)</a>', index)
    assert sorted(name for _, name in rows) == sorted(["Tilt", HOSTILE.replace("&", "&amp;")
                                                       .replace("<", "&lt;").replace(">", "&gt;")])
    for page, name in rows:
        assert f"Entry {page[6:-5]}: {name}</h1>" in dom(page)
