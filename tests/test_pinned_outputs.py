"""The --json document of a table of runs, pinned byte for byte.

Moving code around must not move a byte of what a run reports: each case runs
`corvane evaluate --json` in a subprocess and compares the SHA-256 of its
output with the value recorded before the harness was reorganised.
"""

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

import corvane

sys.path.insert(0, os.path.dirname(__file__))
from llm_server import Reply, ScriptedServer, start  # noqa: E402

SMALL = ["--seeds", "2", "--n-days", "10", "--n-boot", "50"]

ASYNC_AGENTS = textwrap.dedent('''
    import asyncio
    import json


    class Tilt:
        """Buys the first symbol with a weight that depends on the day."""

        async def decide(self, observation):
            await asyncio.sleep(0)
            symbol = observation["symbols"][0]
            weight = (observation["step"] % 3) / 4
            return {"orders": [{"symbol": symbol, "action": "buy", "target_weight": weight,
                                "confidence": 0.6}],
                    "cost": {"tokens_in": 7, "tokens_out": 3, "cost_usd": 0.001}}


    class Flip:
        def decide(self, observation):
            if observation["step"] % 2:
                return json.dumps({"orders": []})
            return {"orders": [{"symbol": observation["symbols"][-1], "action": "buy",
                                "target_weight": 0.5}]}
''')


def answer(body) -> Reply:
    """A decision that depends on the whole prompt, so a changed prompt shows."""
    digest = hashlib.sha256(json.dumps(body["messages"], sort_keys=True).encode()).digest()
    decision = {"orders": [{"symbol": f"SYM0{digest[1] % 4}", "action": "buy",
                            "target_weight": digest[0] % 5 / 10.0,
                            "confidence": digest[2] / 255.0}],
                "reasoning": f"scripted {digest.hex()[:8]}"}
    return Reply(json.dumps(decision), prompt_tokens=500 + digest[3], completion_tokens=40)


@pytest.fixture(scope="module")
def server():
    pytest.importorskip("openai")
    made = ScriptedServer(responder=answer)
    stop = start(made)
    yield made
    stop()


def run(*args, cwd) -> str:
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ, OPENAI_API_KEY="test")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-m", "corvane", "evaluate", "--json", "--no-progress",
                           *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def digest(text: str, server=None) -> str:
    # The loopback server's port changes from run to run; the document records it.
    if server is not None:
        text = text.replace(server.base_url, "http://loopback")
    return hashlib.sha256(text.encode()).hexdigest()[:16]


CASES = {
    "baselines": ([*SMALL], "5bb9e813de280a8b"),
    "mandates": ([*SMALL, "--mandates", "--mode", "hard"], "c29bfb86a74b08b4"),
    "data": (["--seeds", "2", "--n-days", "30", "--n-boot", "50", "--data", "stocks4",
              "--salt", "pinned-outputs-salt-0001"], "960e5acf061fdcfd"),
    "async agents": ([*SMALL, "--agent", "agents.py:Tilt", "--agent", "agents.py:Flip",
                      "--agent", "Momentum", "--replicates", "2"], "66abcbf224085e1f"),
    "model agent": ([*SMALL, "--agent", "llm:scripted", "--agent", "HoldCash",
                     "--llm-price-in", "1.5", "--llm-price-out", "6"], "a9fe4d266c08ea31"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_run_reports_the_pinned_bytes(name, tmp_path, server):
    args, pinned = CASES[name]
    (tmp_path / "agents.py").write_text(ASYNC_AGENTS)
    if name == "model agent":
        args = [*args, "--llm-base-url", server.base_url]
    assert digest(run(*args, cwd=tmp_path), server) == pinned


def test_a_resumed_run_reports_the_same_bytes_as_the_run(tmp_path, server):
    (tmp_path / "agents.py").write_text(ASYNC_AGENTS)
    url = ["--llm-base-url", server.base_url]
    whole = run(*SMALL, "--agent", "agents.py:Tilt", "--agent", "llm:scripted", *url, cwd=tmp_path)
    resumed = run("--resume", "last", cwd=tmp_path)
    assert (digest(whole, server), digest(resumed, server)) == (RESUMED, RESUMED)


RESUMED = "d3913584e9190caa"
