"""Failures an evaluation must survive and speak about, through the command line:
agents that raise anything or never answer, dead endpoints, absurd usage
reports, budgets, and two processes resuming one run."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import corvane

sys.path.insert(0, os.path.dirname(__file__))
from llm_server import Reply, error, llm_server  # noqa: E402,F401  (the fixture)

SMALL = ["--seeds", "2", "--n-days", "5", "--n-boot", "20"]

AGENTS = textwrap.dedent("""
    import asyncio
    import sys

    class Loops:
        def decide(self, observation):
            while True:
                pass

    class SwallowsCancel:
        async def decide(self, observation):
            while True:
                try:
                    await asyncio.sleep(10)
                except asyncio.CancelledError:
                    pass

    class Exits:
        def decide(self, observation):
            sys.exit(3)

    class Interrupts:
        async def decide(self, observation):
            raise KeyboardInterrupt

    class RaisesBase:
        def decide(self, observation):
            raise BaseException("down")

    class Yolo:
        def decide(self, observation):
            return {"orders": [{"symbol": "SYM00", "action": "yolo", "target_weight": 0.1}]}

    class EverySeventh:
        calls = 0
        def decide(self, observation):
            EverySeventh.calls += 1
            if EverySeventh.calls % 7 == 0:
                raise RuntimeError("unlucky")
            return {"orders": []}

    class Dollar:
        def decide(self, observation):
            return {"orders": [], "cost": {"cost_usd": 1.0}}
""")


def cli(*args, cwd, timeout=120):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ, OPENAI_API_KEY="test")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", "corvane", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def agents(tmp_path):
    (tmp_path / "agents.py").write_text(AGENTS)
    return tmp_path


@pytest.mark.parametrize("agent", ["Loops", "SwallowsCancel"])
def test_a_decision_that_never_ends_is_abandoned_and_the_run_ends(agents, agent):
    started = time.monotonic()
    done = cli("evaluate", "--no-store", "--agent", f"agents.py:{agent}",
               "--decision-timeout", "1", "--retries", "0", *SMALL, cwd=agents)
    # 5 steps of one second each (the seeds wait side by side), then the table.
    assert time.monotonic() - started < 30
    assert done.returncode == 0, done.stderr
    assert "10 errors" in done.stdout


@pytest.mark.parametrize("agent,failure", [
    ("Exits", "failed: SystemExit: 3 (agents.py:"),
    ("Interrupts", "failed: KeyboardInterrupt (agents.py:"),
    ("RaisesBase", "failed: BaseException: down (agents.py:"),
])
def test_anything_an_agent_raises_is_its_own_counted_and_named_failure(agents, agent, failure):
    done = cli("evaluate", "--no-store", "--json", "--agent", "HoldCash",
               "--agent", f"agents.py:{agent}", "--retries", "0", *SMALL, cwd=agents)
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout)["agents"][1]
    assert record["errors"] == 10
    assert failure in record["first_failure"]
    assert f"agent 'agents:{agent}' at seed " in done.stderr   # a file agent is named as its module
    assert failure in done.stderr


YOLO_REASON = ("invalid decision: unknown variant `yolo`, expected one of `buy`, `sell`, "
               "`hold`, `close` at line 1 column 39 in {\"orders\":[{\"symbol\":\"SYM00\"")


def test_the_engines_reason_for_an_invalid_decision_is_kept_everywhere(agents):
    stop = cli("evaluate", "--no-store", "--agent", "agents.py:Yolo", "--on-error", "stop",
               *SMALL, cwd=agents)
    assert stop.returncode == 2
    assert f"step 0 {YOLO_REASON}" in stop.stderr
    held = cli("evaluate", "--json", "--agent", "agents.py:Yolo", *SMALL, cwd=agents)
    assert held.returncode == 0, held.stderr
    assert YOLO_REASON in json.loads(held.stdout)["agents"][0]["first_failure"]
    from corvane.store import SqliteStore
    with SqliteStore(agents / "corvane-runs.db") as store:
        run_id = store.runs()[0].run_id
        assert all(s.error.startswith(YOLO_REASON) for s in store.steps(run_id))


def test_retries_are_counted_even_when_every_decision_recovers(agents):
    done = cli("evaluate", "--json", "--agent", "agents.py:EverySeventh", "--agent", "HoldCash",
               *SMALL, cwd=agents)
    assert done.returncode == 0, done.stderr
    recovered, untouched = json.loads(done.stdout)["agents"]
    assert (recovered["errors"], recovered["retries"]) == (0, 1)   # the 7th of 11 calls
    assert "retries" not in untouched and "first_failure" not in untouched
    from corvane.store import SqliteStore
    with SqliteStore(agents / "corvane-runs.db") as store:
        assert store.result(store.runs()[0].run_id)["agents"][0]["retries"] == 1
    table = cli("runs", "show", "last", cwd=agents)
    assert "1 retries" in table.stdout


def closed_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("setup,words", [
    ("closed", "cannot connect: Connection error."),
    ("401", "GET /models answered 401: invalid api key"),
    ("404", "POST /chat/completions answered 404: The model `m4` does not exist"),
])
def test_an_endpoint_that_refuses_stops_the_run_before_it_starts(agents, llm_server, setup,
                                                                 words):
    url = llm_server.base_url
    if setup == "closed":
        url = f"http://127.0.0.1:{closed_port()}/v1"
    elif setup == "401":
        llm_server.listing = error(401, "invalid api key")
    else:
        llm_server.models = ["another-model"]
        llm_server.responder = lambda body: error(404, "The model `m4` does not exist")
    started = time.monotonic()
    done = cli("evaluate", "--agent", "HoldCash", "--agent", "llm:m4", "--llm-base-url", url,
               *SMALL, cwd=agents)
    assert time.monotonic() - started < 20   # a guard against retrying for minutes; about 1 s idle
    assert done.returncode == 2
    assert done.stderr.startswith(f"corvane evaluate: error: agent 'llm:m4': the endpoint "
                                  f"{url} refuses: {words}"), done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert not (agents / "corvane-runs.db").exists()


def test_only_http_endpoints_are_asked(agents):
    done = cli("evaluate", "--agent", "llm:m", "--llm-base-url", "file:///etc/passwd", *SMALL,
               cwd=agents)
    assert (done.returncode, done.stderr) == (2, (
        "corvane evaluate: error: cannot create agent 'llm:m': base_url must be an http:// or "
        "https:// URL, not 'file:///etc/passwd'\n"))


def test_an_endpoint_failing_mid_run_is_told_at_once(agents, llm_server):
    import threading
    told = threading.Event()
    count = []

    def responder(body):
        count.append(1)
        if len(count) <= 4:
            return Reply()
        if len(count) == 5:
            return error(403, "quota exceeded")
        told.wait(60)   # the run waits here until its stderr has told the failure
        return Reply()

    llm_server.responder = responder
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ, OPENAI_API_KEY="test", PYTHONPATH=package_root)
    child = subprocess.Popen([sys.executable, "-m", "corvane", "evaluate", "--no-store",
                              "--agent", "llm:m", "--llm-base-url", llm_server.base_url, *SMALL],
                             cwd=agents, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        line = child.stderr.readline()
        told.set()
        assert line.startswith("agent 'llm:m' at seed ") and line.endswith(
            " failed: PermissionDeniedError: Error code: 403 - quota exceeded\n"), line
        out, err = child.communicate(timeout=120)
    finally:
        told.set()
        child.kill()
    assert child.returncode == 0, err
    assert "1 errors" in out


@pytest.mark.parametrize("tokens,price,charged,what", [
    (10**20, "1", 10.0, "tokens_in of 67 bits"),             # 10^7 tokens at $1 per million
    (10**400, "1", 10.0, "tokens_in of 1329 bits"),
    (-5, "1", 10.0, "tokens_in -5"),
    (10, "1e308", 1e6, "cost_usd inf"),
])
def test_absurd_usage_is_charged_at_the_ceiling_and_the_budget_stops(
        agents, llm_server, tokens, price, charged, what):
    llm_server.responder = lambda body: Reply(prompt_tokens=tokens)
    done = cli("evaluate", "--json", "--agent", "llm:m", "--llm-base-url", llm_server.base_url,
               "--llm-price-in", price, "--max-cost-usd", "1", *SMALL, cwd=agents)
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout)["agents"][0]
    # The first decision, asked alone, costs more than the ceiling: nothing else is asked.
    assert len(llm_server.requests) == 1
    assert (record["cost_usd"], record["budget_exhausted"], record["errors"]) == (charged, True, 1)
    assert record["invalid_decisions"] == 0
    assert f"usage: absurd {what}, charged at the ceiling (10000000 tokens, $1e+06 per " \
           "decision)" in record["first_failure"]


@pytest.mark.parametrize("agent", ["Dollar", "AsyncDollar"])
def test_dollar_decisions_end_within_the_ceiling(agents, agent):
    (agents / "more.py").write_text("from agents import Dollar\n"
                                    "class AsyncDollar(Dollar):\n"
                                    "    async def decide(self, observation):\n"
                                    "        return super().decide(observation)\n")
    done = cli("evaluate", "--json", "--agent", f"more:{agent}", "--max-cost-usd", "2.5",
               "--seeds", "8", "--n-days", "5", "--n-boot", "20", cwd=agents)
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout)["agents"][0]
    assert (record["cost_usd"], record["budget_exhausted"]) == (2.0, True)
    # The first two seeds of the first step: one asked alone, then one more fits.
    assert [seed["cost_usd"] for seed in record["per_seed"]] == [1.0, 1.0] + [0.0] * 6


def test_a_cached_rerun_says_what_it_spent_and_how_many_answers_were_cached(agents, llm_server):
    args = ["evaluate", "--agent", "llm:m", "--llm-base-url", llm_server.base_url,
            "--llm-price-in", "100", *SMALL]
    first, again = cli(*args, cwd=agents), cli(*args, cwd=agents)
    assert first.returncode == again.returncode == 0, again.stderr
    # 10 answers of 10 prompt tokens at $100 per million: $0.01, in both tables.
    assert "Spent in this run: llm:m $0.0100 (0 answers from the cache)" in first.stdout
    assert "Spent in this run: llm:m $0.0000 (10 answers from the cache)" in again.stdout
    assert len(llm_server.requests) == 10
    header, _, row = again.stdout.splitlines()[:3]
    assert row[header.index("cost $"):].split()[0] == "0.0100"


SLOW = textwrap.dedent("""
    import time
    class Slow:
        def decide(self, observation):
            time.sleep(0.1)
            return {"orders": []}
""")


def start(*args, cwd):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    return subprocess.Popen([sys.executable, "-m", "corvane", *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_steps(store_file, n, process=None):
    from corvane.store import SqliteStore
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        assert process is None or process.poll() is None, process.communicate()
        if store_file.exists():
            with SqliteStore(store_file) as store:
                runs = store.runs()
                if runs and len(store.steps(runs[0].run_id)) >= n:
                    return runs[0].run_id
        time.sleep(0.05)
    raise AssertionError("no steps stored in time")


def test_one_resume_at_a_time_and_a_killed_run_shows_interrupted(tmp_path):
    import signal
    (tmp_path / "slow.py").write_text(SLOW)
    store_file = tmp_path / "corvane-runs.db"
    args = ["evaluate", "--no-progress", "--agent", "slow:Slow", "--seeds", "2", "--n-days", "30",
            "--n-boot", "20"]
    first = start(*args, cwd=tmp_path)
    run_id = wait_for_steps(store_file, 2, first)
    listed = cli("runs", "list", cwd=tmp_path)
    assert f"{run_id}  " in listed.stdout and " running " in listed.stdout, listed.stdout
    first.send_signal(signal.SIGKILL)
    first.communicate()
    listed = cli("runs", "list", cwd=tmp_path)
    assert " interrupted " in listed.stdout and " running " not in listed.stdout, listed.stdout

    resume = start("evaluate", "--no-progress", "--resume", run_id, cwd=tmp_path)
    from corvane.store import SqliteStore
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:   # until the first resume holds the run
        with SqliteStore(store_file) as store:
            if (store.lock_holder(run_id) or (None,))[0] == resume.pid:
                break
        time.sleep(0.05)
    second = cli("evaluate", "--resume", run_id, cwd=tmp_path)
    assert second.returncode == 2
    assert second.stderr.startswith(
        f"corvane evaluate: error: argument --resume: run {run_id} is being run by process "
        f"{resume.pid} on "), second.stderr
    out, err = resume.communicate(timeout=300)
    assert resume.returncode == 0, err
    listed = cli("runs", "list", cwd=tmp_path)
    assert " finished " in listed.stdout


@pytest.mark.parametrize("timeout,presses", [
    (["--decision-timeout", "60"], 1),   # on a thread: one Ctrl-C
    ([], 2),    # in the main thread: the first waits for the decision, the second does not
])
def test_ctrl_c_ends_a_run_whose_decision_never_returns(agents, timeout, presses):
    import signal
    child = start("evaluate", "--agent", "agents.py:Loops", *timeout, *SMALL, cwd=agents)
    wait_for_run = time.monotonic() + 60
    while not (agents / "corvane-runs.db").exists() and time.monotonic() < wait_for_run:
        time.sleep(0.05)
    time.sleep(0.5)   # the decisions are under way
    for _ in range(presses):
        child.send_signal(signal.SIGINT)
        time.sleep(0.5)
    out, err = child.communicate(timeout=30)   # not the 60 s the decision may take
    assert child.returncode == 130, err
    assert err.splitlines()[-1].startswith("corvane evaluate: interrupted; the steps so far are "
                                           "stored: corvane evaluate --resume ")


@pytest.mark.parametrize("kept", [3, 17, 40])
def test_a_budget_resumed_from_any_stored_steps_makes_the_same_choices(kept):
    import random
    from test_runner import LeveredSpender, SleepyLeveredSpender
    from corvane.agents import AgentSpec
    from corvane.config import RunConfig
    from corvane.runner import evaluate, prior_steps
    from corvane.store import MemoryStore

    config = RunConfig(agents=("s",), n_seeds=6, n_days=25, n_boot=50, mode="extreme",
                       max_cost_usd=6.0)
    for factory in (LeveredSpender, SleepyLeveredSpender):
        specs = [AgentSpec.of("s", factory)]
        store = MemoryStore()
        whole = evaluate(config, store=store, specs=specs)
        assert whole["agents"][0]["budget_exhausted"]
        assert whole["agents"][0]["cost_usd"] <= 6.0
        steps = store.steps(store.runs()[0].run_id)
        again = MemoryStore()
        run_id = again.create_run(config.to_dict(), whole["seeds"], ["s"], {})
        again.add_steps(run_id, random.Random(kept).sample(steps, kept))
        resumed = evaluate(config, store=again, specs=specs, run_id=run_id, seeds=whole["seeds"],
                           prior=prior_steps(again, run_id, 1))
        assert json.dumps(resumed["agents"]) == json.dumps(whole["agents"])
