"""The run store: what goes in comes back, refusals change nothing, a killed writer loses no whole step."""

import csv
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from corvane import store as store_module
from corvane.store import (SCHEMA_VERSION, MemoryStore, NullStore, SqliteStore, StepRecord,
                           StoreError, export_rows, format_runs_list)

BIG_SEED = 13764359707108320157  # past SQLite's signed 64-bit integers


def step(agent_index=0, seed_index=0, n=0, **changes):
    values = dict(agent_index=agent_index, agent=f"agent{agent_index}", seed_index=seed_index,
                  seed=[BIG_SEED, 7][seed_index], step=n,
                  observation=json.dumps({"date": f"2025-{n:03d}", "cash": 1.0}),
                  decision='{"orders":[]}', reward=0.001 * n, nav=1.0 + 0.001 * n, events="[]")
    values.update(changes)
    return StepRecord(**values)


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    made = MemoryStore() if request.param == "memory" else SqliteStore(tmp_path / "runs.db")
    yield made
    made.close()


def new_run(store, agents=("agent0", "agent1")):
    return store.create_run({"n_days": 3, "nested": {"b": 1, "a": [1.5]}}, [BIG_SEED, 7],
                            list(agents), {"spec_hash": "460811a8d810c454"})


def test_a_run_comes_back_as_it_was_stored(store):
    run_id = new_run(store)
    info = store.run(run_id)
    assert (info.run_id, info.status, info.seeds, info.agents) == (
        run_id, "running", [BIG_SEED, 7], ["agent0", "agent1"])
    assert info.config == {"n_days": 3, "nested": {"b": 1, "a": [1.5]}}
    assert info.meta == {"spec_hash": "460811a8d810c454"}
    assert len(run_id) == 8

    records = [step(1, 0, 1), step(0, 1, 0), step(0, 0, 1, reward=None, nav=None,
                                                     error="timeout", cost_usd=0.25,
                                                     tokens_in=10, tokens_out=3,
                                                     reasoning_tokens=2, latency_s=1.5),
               step(0, 0, 0)]
    store.add_steps(run_id, records)
    key = lambda r: (r.agent_index, r.seed_index, r.step)  # noqa: E731
    assert store.steps(run_id) == sorted(records, key=key)
    assert store.steps(run_id, agent_index=0, seed_index=0) == [records[3], records[2]]
    assert store.steps(run_id, seed_index=1) == [records[1]]

    assert store.result(run_id) is None
    document = {"seeds": [BIG_SEED, 7], "agents": [{"agent": "agent0", "z": 0.1, "a": None}]}
    store.save_result(run_id, document)
    back = store.result(run_id)
    assert json.dumps(back) == json.dumps(document)  # key order survives too
    assert store.run(run_id).status == "finished"


def test_non_finite_reward_and_nav_are_kept_as_none(store):
    run_id = new_run(store)
    store.add_steps(run_id, [step(reward=float("nan"), nav=float("inf"))])
    (record,) = store.steps(run_id)
    assert (record.reward, record.nav) == (None, None)


def test_a_step_stored_twice_keeps_its_first_record(store):
    run_id = new_run(store)
    store.add_steps(run_id, [step(n=0, decision='{"orders":[]}')])
    store.add_steps(run_id, [step(n=0, decision="replayed"), step(n=1)])
    assert [r.decision for r in store.steps(run_id)] == ['{"orders":[]}', '{"orders":[]}']


@pytest.mark.parametrize("bad, message", [
    (step(agent_index=2), "step (2, 0, 0): run {run} has 2 agents"),
    (step(n=-1), "step (0, 0, -1): step must be a non-negative integer, not -1"),
    (step(decision=None), "step (0, 0, 0): decision must be text"),
    (step(tokens_in=1.5), "step (0, 0, 0): tokens_in must be a non-negative integer, not 1.5"),
    (step(reward="much"), "step (0, 0, 0): could not convert string to float: 'much'"),
    ({"step": 0}, "a step must be a StepRecord, not dict"),
    (step(status="maybe"), "step (0, 0, 0): status must be one of ok, invalid, error, timeout, "
                           "budget hold, replayed, not 'maybe'"),
])
def test_a_refused_batch_stores_nothing(store, bad, message):
    run_id = new_run(store)
    with pytest.raises(StoreError) as caught:
        store.add_steps(run_id, [step(n=5), bad])
    assert str(caught.value) == message.format(run=run_id)
    assert store.steps(run_id) == []


@pytest.mark.parametrize("call", [
    lambda s: s.run("nope"),
    lambda s: s.steps("nope"),
    lambda s: s.add_steps("nope", [step()]),
    lambda s: s.set_status("nope", "failed"),
    lambda s: s.save_result("nope", {}),
    lambda s: s.result("nope"),
])
def test_an_unknown_run_is_a_clear_error(store, call):
    with pytest.raises(StoreError, match=r"^no run 'nope' in the store$"):
        call(store)


@pytest.mark.parametrize("config, meta, message", [
    ({"salt": "s3cret"}, {}, "refusing to store the configuration: it holds 'salt', and a salt "
                             "is never stored"),
    ({}, {"lanes": [{"Salt_Hash": "ab12"}]}, "refusing to store the metadata: it holds "
                                             "'Salt_Hash', and a salt is never stored"),
    ({}, {"x": object()}, "cannot store the metadata: Object of type object is not JSON "
                          "serializable"),
])
def test_a_refused_run_is_not_created(store, config, meta, message):
    with pytest.raises(StoreError) as caught:
        store.create_run(config, [1, 2], ["a"], meta)
    assert str(caught.value) == message
    assert store.runs() == []
    # Neither the flag nor the commitment (a hash published before the salt) is a secret.
    store.create_run({"salt_is_demo": True}, [1, 2], ["a"], {"salt_commitment": "ab12"})


def test_status_changes_and_refusals(store):
    run_id = new_run(store)
    store.set_status(run_id, "interrupted")
    assert store.run(run_id).status == "interrupted"
    with pytest.raises(StoreError, match="unknown run status 'paused' "
                                         r"\(use one of running, interrupted, finished, failed\)"):
        store.set_status(run_id, "paused")
    with pytest.raises(StoreError, match="cannot store the result document"):
        store.save_result(run_id, {"x": object()})
    assert store.run(run_id).status == "interrupted"
    assert store.result(run_id) is None


@pytest.mark.parametrize("ref, expected", [
    ("last", "0f000000"),
    ("ab12cd34", "ab12cd34"),
    ("ab1", "ab12cd34"),
    ("0", "0f000000"),
    ("ab", StoreError("run id 'ab' is ambiguous: it starts ab12cd34, ab99ffff")),
    ("zz", StoreError("no run 'zz' in the store")),
    ("", StoreError('no run id given (use a run id, a unique prefix of one, or "last")')),
])
def test_resolve(store, monkeypatch, ref, expected):
    ids = iter(["ab12cd34", "ab12cd34", "ab99ffff", "0f000000"])  # one collision is drawn again
    monkeypatch.setattr(store_module.secrets, "token_hex", lambda n: next(ids))
    made = [new_run(store) for _ in range(3)]
    assert made == ["ab12cd34", "ab99ffff", "0f000000"]
    assert [r.run_id for r in store.runs()] == made[::-1]
    if isinstance(expected, StoreError):
        with pytest.raises(StoreError) as caught:
            store.resolve(ref)
        assert str(caught.value) == str(expected)
    else:
        assert store.resolve(ref) == expected


def test_last_in_an_empty_store(store):
    with pytest.raises(StoreError, match="^no run in the store yet$"):
        store.resolve("last")


def test_response_cache_keeps_the_first_answer(store):
    assert store.cache_get("k") is None
    store.cache_put("k", "first")
    store.cache_put("k", "second")
    assert store.cache_get("k") == "first"


def test_null_store_keeps_nothing():
    null = NullStore()
    run_id = new_run(null)
    null.add_steps(run_id, [step()])
    null.save_result(run_id, {"agents": []})
    null.cache_put("k", "v")
    assert (null.steps(run_id), null.result(run_id), null.cache_get("k")) == ([], None, None)
    assert null.run(run_id).status == "finished"


def test_sqlite_store_survives_reopening_and_is_shared(tmp_path):
    path = tmp_path / "runs.db"
    with SqliteStore(path) as first:
        run_id = new_run(first)
        first.add_steps(run_id, [step()])
        first.cache_put("k", "v")
        with SqliteStore(path) as second:  # another process would see the same
            assert second.steps(run_id) == [step()]
            second.save_result(run_id, {"agents": []})
        assert first.result(run_id) == {"agents": []}
    with SqliteStore(path) as reopened:
        assert reopened.run(run_id).status == "finished"
        assert reopened.cache_get("k") == "v"
    db = sqlite3.connect(path)
    assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert db.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)
    db.close()


def _other_sqlite(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE notes (x)")
    db.commit()
    db.close()


def _store_of_version(version):
    def make(path):
        SqliteStore(path).close()
        db = sqlite3.connect(path)
        db.execute(f"PRAGMA user_version = {version}")
        db.close()
    return make


@pytest.mark.parametrize("make, message", [
    (lambda p: p.write_bytes(b"not a database at all, just text" * 10),
     "cannot open run store '{p}': file is not a database"),
    (_other_sqlite, "'{p}' is an SQLite database but not a run store"),
    (_store_of_version(SCHEMA_VERSION + 1),
     f"run store '{{p}}' has schema version {SCHEMA_VERSION + 1}, newer than this corvane's "
     f"({SCHEMA_VERSION}): upgrade corvane to read it"),
    (_store_of_version(-1), "run store '{p}' has schema version -1, which no corvane writes"),
    (lambda p: None, "cannot open run store '{p}': unable to open database file"),
])
def test_a_file_that_is_not_a_readable_store_is_refused(tmp_path, make, message):
    path = tmp_path / "runs.db"
    make(path)
    if not path.exists():
        path = tmp_path / "missing-dir" / "runs.db"
    before = path.read_bytes() if path.exists() else None
    with pytest.raises(StoreError) as caught:
        SqliteStore(path)
    assert str(caught.value) == message.format(p=path)
    assert (path.read_bytes() if path.exists() else None) == before


WRITER = textwrap.dedent("""
    import sys
    from corvane.store import SqliteStore, StepRecord
    store = SqliteStore(sys.argv[1])
    lanes = 16
    run_id = store.create_run({}, list(range(lanes)), ["a"], {})
    print(run_id, flush=True)
    padding = "x" * 4000  # long transactions make a kill inside one likely
    for n in range(100000):
        store.add_steps(run_id, [
            StepRecord(0, "a", lane, lane, n, padding, '{"orders":[]}', 0.0, 1.0, "[]")
            for lane in range(lanes)])
        store.cache_put(f"prompt {n}", padding)
        print(n, flush=True)
""")


@pytest.mark.parametrize("kill_after", [0, 3, 25])
def test_a_writer_killed_at_any_moment_leaves_whole_batches(tmp_path, kill_after):
    path = tmp_path / "runs.db"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path)], stdout=subprocess.PIPE,
                              text=True, env=env)
    run_id = writer.stdout.readline().strip()
    for line in writer.stdout:
        if int(line) == kill_after:
            writer.send_signal(signal.SIGKILL)
            break
    writer.wait()
    writer.stdout.close()
    assert writer.returncode == -signal.SIGKILL

    db = sqlite3.connect(path)
    assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    db.close()
    with SqliteStore(path) as reopened:
        records = reopened.steps(run_id)
        per_step = {}
        for record in records:
            per_step.setdefault(record.step, []).append(record.seed_index)
        assert sorted(per_step) == list(range(len(per_step)))
        assert all(lanes == list(range(16)) for lanes in per_step.values())
        assert len(per_step) >= kill_after + 1  # nothing reported as committed is lost
        assert reopened.cache_get(f"prompt {kill_after}") is not None
        # and the run goes on where it stopped
        reopened.add_steps(run_id, [StepRecord(0, "a", 0, 0, len(per_step), "", "{}", 0.0, 1.0,
                                               "[]")])
        assert len(reopened.steps(run_id)) == len(records) + 1


def test_format_runs_list(store, monkeypatch):
    assert format_runs_list(store) == "no runs in the store"
    ids = iter(["aaaa0001", "bbbb0002"])
    monkeypatch.setattr(store_module.secrets, "token_hex", lambda n: next(ids))
    finished, running = new_run(store), new_run(store, agents=["solo"])
    store.save_result(finished, {"agents": [
        {"agent": "agent0", "score": {"composite": 0.5}},
        {"agent": "agent1", "score": {"composite": 0.75}}]})
    lines = format_runs_list(store).splitlines()
    assert lines[0].split() == ["id", "created", "status", "seeds", "best", "agent", "agents"]
    assert lines[1].startswith("bbbb0002  ") and lines[1].split()[4:] == [
        "running", "2", "-", "solo"]
    assert lines[2].startswith("aaaa0001  ") and lines[2].split()[4:] == [
        "finished", "2", "agent1", "agent0,", "agent1"]
    assert lines[1].index("running") == lines[2].index("finished")  # aligned columns


def test_export_rows_in_both_formats(store):
    run_id = new_run(store)
    decision = json.dumps({"orders": [{"symbol": "SYM00", "action": "buy", "target_weight": 0.5,
                                       "rationale": "cheap, \"really\""}],
                           "reasoning": "trend\nup"})
    store.add_steps(run_id, [step(0, 0, 0, decision=decision, cost_usd=0.5, tokens_in=9),
                             step(1, 1, 0, reward=None, error="agent raised")])
    rows = [json.loads(line) for line in export_rows(store, run_id, "jsonl")]
    from_csv = list(csv.DictReader(io.StringIO("".join(export_rows(store, run_id, "csv")))))
    assert len(rows) == len(from_csv) == 2
    assert rows[0]["reasoning"] == from_csv[0]["reasoning"] == 'trend\nup\nSYM00: cheap, "really"'
    assert rows[0]["decision"] == from_csv[0]["decision"] == decision
    assert (rows[0]["seed"], from_csv[0]["seed"]) == (BIG_SEED, str(BIG_SEED))
    assert (rows[0]["date"], rows[0]["cost_usd"], rows[0]["tokens_in"]) == ("2025-000", 0.5, 9)
    assert (rows[1]["reward"], from_csv[1]["reward"]) == (None, "")
    assert (rows[1]["error"], from_csv[1]["error"]) == ("agent raised", "agent raised")
    assert list(rows[0]) == list(from_csv[0]) == list(store_module.EXPORT_COLUMNS)


@pytest.mark.parametrize("run, fmt, message", [
    ("nope", "csv", "no run 'nope' in the store"),
    (None, "xml", "unknown export format 'xml' (use jsonl or csv)"),
])
def test_export_refusals_come_before_any_output(store, run, fmt, message):
    run_id = run or new_run(store)
    with pytest.raises(StoreError) as caught:
        export_rows(store, run_id, fmt)
    assert str(caught.value) == message


# A version-2 store made before steps had a status column: a finished run, and
# the same run cut as a killed process leaves it (each lane stored up to some
# step, no result). Its agent is tests/fixtures/store_v2_agents.py.
FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")
V2_FINISHED, V2_INTERRUPTED = "c76be959", "1a24f74e"
V2_COLUMNS = ("run_id, agent_index, seed_index, step, agent, seed, observation, decision, reward, "
              "nav, events, cost_usd, tokens_in, tokens_out, reasoning_tokens, error, latency_s")


@pytest.fixture
def v2_store(tmp_path, monkeypatch):
    for name in ("store-v2.db", "store_v2_agents.py"):
        with open(os.path.join(FIXTURES, name), "rb") as source:
            (tmp_path / name).write_bytes(source.read())
    monkeypatch.chdir(tmp_path)   # where the run's agent module is found
    return tmp_path / "store-v2.db"


def _rows(path, sql):
    db = sqlite3.connect(path)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def test_a_version_2_store_gets_the_status_column_in_place(v2_store):
    before = _rows(v2_store, f"SELECT {V2_COLUMNS} FROM steps ORDER BY 1, 2, 3, 4")
    with SqliteStore(v2_store) as store:
        records = store.steps(V2_FINISHED) + store.steps(V2_INTERRUPTED)
    assert _rows(v2_store, "PRAGMA user_version") == [(SCHEMA_VERSION,)] == [(3,)]
    assert _rows(v2_store, f"SELECT {V2_COLUMNS} FROM steps ORDER BY 1, 2, 3, 4") == before
    by_status = {}
    for record in records:
        by_status.setdefault(record.status, set()).add((record.error or "")[:18])
    assert by_status == {"ok": {""}, "budget hold": {"budget exhausted"},
                         "invalid": {"invalid decision: "},
                         "error": {"failed: RuntimeErr", "usage: absurd toke"}}
    # The steps are an ordinary table now, still one row per key.
    (sql,) = _rows(v2_store, "SELECT sql FROM sqlite_master WHERE name = 'steps'")[0]
    assert "WITHOUT ROWID" not in sql and "UNIQUE (run_id, agent_index, seed_index, step)" in sql


def test_a_version_2_store_is_read_as_it_is_without_writing(v2_store):
    before = v2_store.read_bytes()
    with SqliteStore(v2_store, read_only=True) as store:
        read = store.steps(V2_FINISHED)
    assert v2_store.read_bytes() == before
    with SqliteStore(v2_store) as store:
        assert store.steps(V2_FINISHED) == read


def test_a_migration_that_fails_leaves_the_version_2_file_as_it_was(v2_store):
    db = sqlite3.connect(v2_store)
    db.execute("CREATE TABLE steps_v2 (x)")  # in the way of the migration's copy
    db.commit()
    db.close()
    before = v2_store.read_bytes()
    with pytest.raises(StoreError, match="there is already another table or index with this "
                                         "name: steps_v2"):
        SqliteStore(v2_store)
    assert v2_store.read_bytes() == before


@pytest.mark.parametrize("error, status", [
    (None, "ok"), ("budget exhausted", "budget hold"), ("invalid decision: no orders", "invalid"),
    ("failed: timed out after 5s", "timeout"), ("failed: ValueError: x", "error"),
    ("usage: absurd cost_usd -1.0", "error"), ("damaged in the store: seed", "error"),
    ("Invalid decision: capitalised is another text", "error"),
])
def test_the_status_of_an_old_step_in_python_and_in_the_migration(tmp_path, error, status):
    from corvane.store.schema import STATUS_OF_ERROR

    assert store_module.status_of_error(error) == status
    db = sqlite3.connect(":memory:")
    assert db.execute(f"SELECT {STATUS_OF_ERROR} FROM (SELECT ? AS error)",
                      (error,)).fetchone() == (status,)


def cli_json(capsys, *argv):
    from corvane.cli import main

    assert main(["evaluate", "--json", "--no-progress", *argv]) == 0
    return capsys.readouterr().out


def test_a_migrated_store_resumes_to_the_same_json(v2_store, capsys):
    store_flag = ["--store", str(v2_store)]
    finished = cli_json(capsys, "--resume", V2_FINISHED, *store_flag)
    assert cli_json(capsys, "--resume", V2_INTERRUPTED, *store_flag) == finished
    with SqliteStore(v2_store) as store:
        assert store.run(V2_INTERRUPTED).status == "finished"
        assert [r.status for r in store.steps(V2_INTERRUPTED)] == \
            [r.status for r in store.steps(V2_FINISHED)]


def test_evaluate_resumes_a_stored_run_from_python_with_its_checks(v2_store):
    from corvane.config import ConfigError, RunConfig
    from corvane.session import evaluate

    with SqliteStore(v2_store) as store:
        stored = store.result(V2_FINISHED)
        config = RunConfig.from_dict(store.run(V2_FINISHED).config)
        with pytest.raises(ConfigError, match=r"argument --resume: run 1a24f74e was made with "
                                              r"another configuration \(n_boot differ\)"):
            evaluate(RunConfig.from_dict(store.run(V2_FINISHED).config, n_boot=30), store=store,
                     resume=V2_INTERRUPTED)
        store._write(lambda db: db.execute(
            "UPDATE runs SET meta = json_set(meta, '$.spec_hash', 'old') WHERE run_id = ?",
            (V2_INTERRUPTED,)))
        steps = store.steps(V2_INTERRUPTED)
        with pytest.raises(ConfigError, match="run 1a24f74e was made with spec_hash old; this "
                                              "package has 460811a8d810c454"):
            evaluate(None, store=store, resume=V2_INTERRUPTED)
        assert (store.steps(V2_INTERRUPTED), store.lock_holder(V2_INTERRUPTED)) == (steps, None)
        store._write(lambda db: db.execute(
            "UPDATE runs SET meta = json_set(meta, '$.spec_hash', ?) WHERE run_id = ?",
            ("460811a8d810c454", V2_INTERRUPTED)))
        document = evaluate(config, store=store, resume="1a24")
        assert json.dumps(document) == json.dumps(stored)
        assert store.result(V2_INTERRUPTED) == stored
        assert evaluate(None, store=store, resume=V2_INTERRUPTED) == stored
