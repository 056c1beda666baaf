"""Stored runs through the command line: resume after a kill, runs, report, data, model agents."""

import csv
import io
import json
import os
import subprocess
import sys
import textwrap

import pytest

import corvane
from corvane import data
from corvane.agents import AgentSpec
from corvane.config import RunConfig
from corvane.runner import evaluate, plan_lanes
from corvane.store import SqliteStore

sys.path.insert(0, os.path.dirname(__file__))
from llm_server import Reply, llm_server  # noqa: E402,F401  (the fixture)

SMALL = ["--seeds", "3", "--n-days", "20", "--n-boot", "50", "--no-progress"]

# An agent that kills its own process (SIGKILL: no cleanup, no flush) when it
# reaches the bar named in CORVANE_KILL_AT, as a crash or a closed laptop would.
KILLER = textwrap.dedent("""
    import os, signal
    from corvane.agents import Momentum

    class Killer(Momentum):
        def decide(self, observation):
            if observation["date"] == os.environ.get("CORVANE_KILL_AT"):
                os.kill(os.getpid(), signal.SIGKILL)
            return super().decide(observation)
""")


def run(*args, cwd, env=None):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    full_env = dict(os.environ, **(env or {}))
    full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root,
                                                           full_env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", "corvane", *args], capture_output=True,
                          text=True, cwd=cwd, env=full_env, timeout=300)


@pytest.mark.parametrize("kill_at", ["2025-001", "2025-007", "2025-020"])
def test_a_killed_run_resumes_to_the_same_json(tmp_path, kill_at):
    (tmp_path / "killer.py").write_text(KILLER)
    args = ["evaluate", "--json", "--agent", "EqualWeight", "--agent", "killer:Killer", *SMALL]
    whole = run(*args, "--store", "whole.db", cwd=tmp_path)
    assert whole.returncode == 0, whole.stderr
    killed = run(*args, cwd=tmp_path, env={"CORVANE_KILL_AT": kill_at})
    assert killed.returncode == -9
    store = SqliteStore(tmp_path / "corvane-runs.db")
    [info] = store.runs()
    assert info.status == "running" and store.result(info.run_id) is None
    store.close()
    resumed = run("evaluate", "--json", "--resume", "last", "--no-progress", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert resumed.stdout == whole.stdout
    again = run("evaluate", "--json", "--resume", info.run_id[:4], "--no-progress",
                cwd=tmp_path)
    assert again.stdout == whole.stdout


def test_resume_refuses_changed_flags_and_another_engine(tmp_path):
    assert run("evaluate", *SMALL, cwd=tmp_path).returncode == 0
    changed = run("evaluate", "--resume", "last", "--seeds", "4", cwd=tmp_path)
    assert changed.returncode == 2
    assert changed.stderr.strip() == ("corvane evaluate: error: argument --seeds: cannot be "
                                      "changed on --resume (the run keeps its stored "
                                      "configuration)")
    store = SqliteStore(tmp_path / "corvane-runs.db")
    run_id = store.runs()[0].run_id
    store._write(lambda db: db.execute("UPDATE runs SET meta = ? WHERE run_id = ?",
                                       (json.dumps({"spec_hash": "0000000000000000"}), run_id)))
    store.close()
    other = run("evaluate", "--resume", run_id, cwd=tmp_path)
    assert other.returncode == 2
    assert other.stderr.strip() == (
        f"corvane evaluate: error: argument --resume: run {run_id} was made with spec_hash "
        "0000000000000000; this package has 460811a8d810c454, so its steps would not replay "
        "the same")


@pytest.fixture(scope="module")
def stored_run(tmp_path_factory):
    from corvane.cli import main

    store = str(tmp_path_factory.mktemp("resume") / "runs.db")
    assert main(["evaluate", "--agent", "HoldCash", "--agent", "Momentum", *SMALL,
                 "--store", store]) == 0
    return store


VALUE = " (the run keeps its stored configuration)"


@pytest.mark.parametrize("flag,why", [
    (["--agent", "Momentum"], VALUE), (["--config", "agents.toml"], VALUE),
    (["--salt", "s" * 16], VALUE), (["--salt-file", "salt.txt"], VALUE),
    (["--seeds", "3"], VALUE), (["--mode", "hard"], VALUE), (["--n-symbols", "3"], VALUE),
    (["--n-days", "20"], VALUE), (["--csv", "x.csv"], VALUE), (["--data", "stocks4"], VALUE),
    (["--n-boot", "50"], VALUE), (["--replicates", "2"], VALUE), (["--n-trials", "0"], VALUE),
    (["--on-error", "hold"], VALUE), (["--retries", "0"], VALUE),
    (["--decision-timeout", "3"], VALUE), (["--max-cost-usd", "0"], VALUE),
    (["--llm-base-url", "http://x"], VALUE), (["--llm-price-in", "1"], VALUE),
    (["--llm-price-out", "1"], VALUE), (["--llm-temperature", "0"], VALUE),
    (["--mandates"], ""), (["--no-anonymize"], ""),
])
def test_resume_refuses_every_flag_that_shapes_results(stored_run, capsys, flag, why):
    """Even a value equal to the stored one: the run keeps its configuration whole."""
    from corvane.cli import main

    assert main(["evaluate", "--resume", "last", "--store", stored_run, *flag]) == 2
    assert capsys.readouterr().err == (f"corvane evaluate: error: argument {flag[0]}: cannot "
                                       f"be changed on --resume{why}\n")


def test_resume_takes_the_flags_that_only_change_how_it_runs(stored_run, capsys):
    from corvane.cli import main

    assert main(["evaluate", "--json", "--resume", "last", "--store", stored_run]) == 0
    stored = capsys.readouterr().out
    assert main(["evaluate", "--json", "--resume", "last", "--store", stored_run,
                 "--max-concurrency", "1", "--no-cache", "--no-progress"]) == 0
    assert capsys.readouterr().out == stored


def test_runs_list_show_export_and_report(tmp_path):
    first = run("evaluate", "--agent", "HoldCash", "--agent", "Momentum", *SMALL, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    table, note = first.stdout.rsplit("\n", 2)[0], first.stdout.rstrip().splitlines()[-1]
    run_id = note.split()[3].rstrip(":")
    assert note.startswith(f"Stored as run {run_id}: corvane runs show {run_id}")
    listing = run("runs", "list", cwd=tmp_path).stdout.splitlines()
    assert listing[1].split()[0] == run_id and "finished" in listing[1]
    assert run("runs", "show", "last", cwd=tmp_path).stdout.rstrip() == table.rstrip()
    exported = run("runs", "export", run_id, "--format", "csv", cwd=tmp_path).stdout
    assert len(list(csv.reader(io.StringIO(exported)))) == 1 + 2 * 3 * 20
    report = run("report", run_id, "-o", "report.html", cwd=tmp_path)
    assert report.returncode == 0, report.stderr
    page = (tmp_path / "report.html").read_text()
    assert page.startswith("<!DOCTYPE html>") and "pass^k" in page
    missing = run("runs", "show", "nope", cwd=tmp_path)
    assert missing.returncode == 2 and missing.stderr.count("\n") == 1


def test_no_store_writes_nothing_and_output_writes_the_json(tmp_path):
    for refused in (["--seeds", "1"], ["--resume", "last"], ["--agent", "Nobody"]):
        assert run("evaluate", *refused, cwd=tmp_path).returncode == 2
    result = run("evaluate", "--no-store", "--output", "out.json", *SMALL, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.listdir(tmp_path) == ["out.json"]
    assert json.loads((tmp_path / "out.json").read_text())["seeds"]


def test_data_list_and_inspect(tmp_path):
    listing = run("data", "list", cwd=tmp_path)
    assert listing.returncode == 0 and "stocks4" in listing.stdout
    (tmp_path / "bad.csv").write_text("date,symbol,close\n2024-01-01,A,1\n2024-01-01,A,2\n")
    (tmp_path / "good.csv").write_text("date,symbol,close\n2024-01-01,A,1\n2024-01-02,A,2\n")
    assert run("data", "inspect", "good.csv", cwd=tmp_path).returncode == 0
    bad = run("data", "inspect", "bad.csv", cwd=tmp_path)
    assert bad.returncode == 2 and bad.stdout


class Recorder:
    seen = []

    def decide(self, observation):
        Recorder.seen.append(observation)
        return {"orders": []}


def test_real_data_seeds_trade_their_own_anonymised_windows():
    Recorder.seen.clear()
    text = data.load_dataset("stocks4")
    config = RunConfig(agents=("r", "h"), data="stocks4", n_seeds=4, n_days=30, n_boot=50)
    doc = evaluate(config, csv_text=text,
                   specs=[AgentSpec("r", Recorder), AgentSpec("h", Recorder)])
    windows = [seed["window"] for seed in doc["agents"][0]["per_seed"]]
    assert len({w["start_bar"] for w in windows}) == 4
    assert all(w["n_bars"] == 30 for w in windows)
    seen = json.dumps(Recorder.seen)
    for original in ("AAPL", "GOOG", "IBM", "MSFT", "2010-", "2012-"):
        assert original not in seen
    assert json.dumps(doc) == json.dumps(evaluate(config, csv_text=text, specs=[
        AgentSpec("r", Recorder), AgentSpec("h", Recorder)]))
    plain = plan_lanes(RunConfig(anonymize=False, n_days=30, data="stocks4"), doc["seeds"], text)
    assert [lane.window["start_bar"] for lane in plain] == [w["start_bar"] for w in windows]


def test_model_agents_from_flags_and_a_config_file(tmp_path, llm_server):
    llm_server.responder = lambda body: Reply(
        '{"orders":[{"symbol":"SYM00","action":"buy","target_weight":0.2,"confidence":0.8}]}',
        prompt_tokens=1000, completion_tokens=100)
    (tmp_path / "agents.toml").write_text(textwrap.dedent(f"""
        [cheap]
        model = "m1"
        base_url = "{llm_server.base_url}"
        price_in_per_mtok = 1.0
        price_out_per_mtok = 10.0

        [baseline]
        kind = "python"
        agent = "corvane.agents:EqualWeight"
    """))
    env = {"OPENAI_API_KEY": "test"}
    args = ["evaluate", "--json", "--agent", "baseline", "--agent", f"llm:m2",
            "--llm-base-url", llm_server.base_url, "--config", "agents.toml", *SMALL]
    first = run(*args, cwd=tmp_path, env=env)
    assert first.returncode == 0, first.stderr
    doc = json.loads(first.stdout)
    assert [r["agent"] for r in doc["agents"]] == ["baseline", "llm:m2", "cheap"]
    decisions = 3 * 20
    assert len(llm_server.requests) == 2 * decisions
    cheap = doc["agents"][2]
    assert (cheap["tokens_in"], cheap["tokens_out"]) == (1000 * decisions, 100 * decisions)
    assert cheap["cost_usd"] == pytest.approx(decisions * (1000 * 1.0 + 100 * 10.0) / 1e6)
    assert cheap["score"]["cost"] == pytest.approx(cheap["cost_usd"])
    # The answers are cached in the run store: a repeat asks nothing and agrees byte for byte.
    again = run(*args, cwd=tmp_path, env=env)
    assert again.stdout == first.stdout
    assert len(llm_server.requests) == 2 * decisions


def test_a_run_on_ray_prints_the_same_json(tmp_path):
    pytest.importorskip("ray")
    args = ["evaluate", "--json", "--no-store", "--agent", "HoldCash", "--agent", "Momentum",
            *SMALL]
    local = run(*args, cwd=tmp_path)
    on_ray = run(*args, "--ray", cwd=tmp_path, env={"RAY_ADDRESS": ""})
    assert on_ray.returncode == 0, on_ray.stderr
    assert on_ray.stdout == local.stdout


def test_ctrl_c_leaves_a_resumable_run(tmp_path):
    (tmp_path / "slow.py").write_text(textwrap.dedent("""
        import time
        class Slow:
            def decide(self, observation):
                time.sleep(0.05)
                return {"orders": []}
    """))
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    child = subprocess.Popen([sys.executable, "-m", "corvane", "evaluate", "--agent", "slow:Slow",
                              *SMALL], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    store_file = tmp_path / "corvane-runs.db"
    import signal
    import time
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if store_file.exists():
            store = SqliteStore(store_file)
            runs = store.runs()
            ready = bool(runs) and bool(store.steps(runs[0].run_id))
            store.close()
            if ready:
                break
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 130
    [line] = err.strip().splitlines()
    assert line.startswith("corvane evaluate: interrupted; the steps so far are stored: "
                           "corvane evaluate --resume ")
    store = SqliteStore(store_file)
    assert store.runs()[0].status == "interrupted"
    store.close()


def test_a_model_agents_invalid_answers_hold_and_still_cost(llm_server, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "test")
    llm_server.responder = lambda body: Reply("no decision here", prompt_tokens=10,
                                              completion_tokens=5)
    config = RunConfig(agents=("HoldCash", "llm:m"), llm_base_url=llm_server.base_url,
                       llm_price_in=1.0, n_seeds=2, n_days=3, n_boot=50)
    record = evaluate(config)["agents"][1]
    decisions = 2 * 3
    assert record["invalid_decisions"] == decisions and record["errors"] == 0
    # Every decision is the question and one repair turn, both paid for.
    assert len(llm_server.requests) == 2 * decisions
    assert record["tokens_in"] == 2 * 10 * decisions
    assert record["cost_usd"] == pytest.approx(2 * 10 * decisions / 1e6)
