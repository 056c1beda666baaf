"""A run of a model agent killed with SIGKILL while it waits on the model, then resumed:
the same --json as a run never interrupted, and no answered prompt asked again."""

import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from collections import Counter

import pytest

import corvane

pytest.importorskip("openai")

sys.path.insert(0, os.path.dirname(__file__))
from llm_server import Reply, ScriptedServer, error, start  # noqa: E402

N_SEEDS, N_DAYS = 3, 12
ARGS = ["evaluate", "--json", "--no-progress", "--agent", "Momentum", "--agent", "llm:scripted",
        "--seeds", str(N_SEEDS), "--n-days", str(N_DAYS), "--n-boot", "50"]
PROMPTS = N_SEEDS * N_DAYS  # one per seed and step of the model agent


def answer(body) -> Reply:
    """A decision that depends on the whole prompt, so a wrong replay shows in the results."""
    digest = hashlib.sha256(json.dumps(body["messages"], sort_keys=True).encode()).digest()
    weight = digest[0] % 5 / 10.0
    decision = {"orders": [{"symbol": f"SYM0{digest[1] % 4}", "action": "buy",
                            "target_weight": weight, "confidence": digest[2] / 255.0}],
                "reasoning": f"scripted {digest.hex()[:8]}"}
    return Reply(json.dumps(decision), prompt_tokens=500 + digest[3], completion_tokens=40)


def prompt_of_body(body) -> str:
    return json.dumps(body["messages"], sort_keys=True)


def prompt_of(request) -> str:
    return prompt_of_body(request.body)


def cli(*args, cwd):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ, OPENAI_API_KEY="test")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return subprocess.Popen([sys.executable, "-m", "corvane", *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=300)
    return process.returncode, out, err


@pytest.fixture(scope="module")
def server():
    made = ScriptedServer(responder=answer)
    stop = start(made)
    yield made
    stop()


@pytest.fixture(scope="module")
def uninterrupted(server, tmp_path_factory):
    server.requests.clear()
    where = tmp_path_factory.mktemp("whole")
    code, out, err = finish(cli(*ARGS, "--llm-base-url", server.base_url, cwd=where))
    assert code == 0, err
    prompts = Counter(prompt_of(r) for r in server.requests)
    assert sum(prompts.values()) == PROMPTS and len(prompts) == PROMPTS
    return out, prompts


def cached_answers(path) -> int:
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
        try:
            return db.execute("SELECT count(*) FROM response_cache").fetchone()[0]
        finally:
            db.close()
    except sqlite3.OperationalError:
        return 0  # not created yet


# Which request of the model agent finds the process killed while it waits:
# the very first, one in the middle of a step (the step's other answers are
# cached, its commit has not happened), the last of a step, and the last of all.
@pytest.mark.parametrize("kill_at", [1, 2 * N_SEEDS + 2, 7 * N_SEEDS, PROMPTS])
def test_a_run_killed_while_waiting_on_the_model_resumes_to_the_same_json(
        server, uninterrupted, tmp_path, kill_at):
    whole_json, all_prompts = uninterrupted
    store = tmp_path / "corvane-runs.db"
    killed = threading.Event()
    lock = threading.Lock()
    answered = []  # the prompts answered before the kill
    arrivals = []
    child = {}

    def kill_when_asked(body):
        with lock:
            arrivals.append(body)
            arrival = len(arrivals)
            if arrival < kill_at:
                answered.append(prompt_of_body(body))
        if arrival < kill_at:
            return answer(body)
        if arrival == kill_at:
            # Every answer given so far must be in the store before the kill,
            # so that it counts as answered: a model answer is cached before use.
            deadline = time.monotonic() + 60
            while cached_answers(store) < kill_at - 1 and time.monotonic() < deadline:
                time.sleep(0.01)
            os.kill(child["process"].pid, signal.SIGKILL)
            killed.set()
        killed.wait(60)  # later questions get no answer either
        return error(503, "the asking process is gone")

    server.responder = kill_when_asked
    try:
        child["process"] = cli(*ARGS, "--llm-base-url", server.base_url, cwd=tmp_path)
        code, out, err = finish(child["process"])
    finally:
        server.responder = answer
    assert code == -signal.SIGKILL, err
    assert cached_answers(store) == kill_at - 1
    answered = Counter(answered)

    server.requests.clear()
    code, out, err = finish(cli("evaluate", "--json", "--no-progress", "--resume", "last",
                                cwd=tmp_path))
    assert code == 0, err
    assert out == whole_json
    asked_again = Counter(prompt_of(r) for r in server.requests)
    assert sum((asked_again & answered).values()) == 0, "an answered prompt was asked again"
    assert asked_again + answered == all_prompts
