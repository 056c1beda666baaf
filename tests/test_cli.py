"""The evaluation runner, end to end, through a subprocess."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import corvane
from corvane import corvane_py as cv
from corvane.agents import EqualWeight, HoldCash
from corvane.config import DEMO_SALT

SMALL = ["--seeds", "3", "--n-days", "30", "--n-boot", "50", "--no-progress"]


def run(*args, cwd=None):
    # The child imports the very package under test, wherever it came from,
    # and runs in a fresh folder so that its run store lands nowhere else.
    cwd = cwd or tempfile.mkdtemp(prefix="corvane-cli-")
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", "corvane", *args], capture_output=True,
                          text=True, cwd=cwd, env=env, timeout=300)


def test_default_run_prints_the_baseline_leaderboard():
    result = run("evaluate")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split() == ["agent", "composite", "DSR", "DSR", "interval", "PSR", "p-value",
                                "pass^k", "seeds", "PSR≥0.9", "worst", "DD", "median",
                                "ret", "process", "vs",
                                "first", "note"]
    names = [line.split()[0] for line in lines[2:6]]
    assert names == ["HoldCash", "EqualWeight", "Momentum", "MeanReversion"]
    assert "(reference)" in lines[2]
    assert "demonstration salt" in result.stdout
    # Progress goes to stderr, never into the table.
    assert "HoldCash: done (960 steps, 0 errors, 0 invalid decisions)" in result.stderr


@pytest.mark.skipif(shutil.which("corvane") is None, reason="console script not installed")
def test_console_script_runs(tmp_path):
    # No store: each run would otherwise print its own run id.
    args = ["evaluate", *SMALL, "--no-store"]
    result = subprocess.run(["corvane", *args], capture_output=True, text=True, cwd=tmp_path,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout == run(*args).stdout


def episode_rewards(agent_cls, seed, n_days):
    """One seed's episode driven through a plain TradingEnv, not the batch."""
    env = cv.TradingEnv(n_symbols=4, n_days=n_days, seed=seed)
    agent = agent_cls()
    obs, rewards, done = json.loads(env.reset()), [], False
    while not done:
        text, reward, done, _ = env.step(json.dumps(agent.decide(obs)))
        obs = json.loads(text)
        rewards.append(reward)
    return rewards


def test_json_records_match_direct_calls_and_repeat_byte_for_byte():
    args = ["evaluate", "--json", "--agent", "HoldCash", "--agent", "EqualWeight", *SMALL]
    first, second = run(*args), run(*args)
    assert first.returncode == 0, first.stderr
    assert first.stdout == second.stdout
    result = json.loads(first.stdout)
    seeds = [cv.sealed_seed(DEMO_SALT, slot) for slot in range(3)]
    assert result["seeds"] == seeds
    bands = {name: [episode_rewards(cls, s, 30) for s in seeds]
             for name, cls in [("HoldCash", HoldCash), ("EqualWeight", EqualWeight)]}
    hold, equal = result["agents"]
    trials = 1  # two agents on the leaderboard: the second is the first's one rival
    for record in (hold, equal):
        band = bands[record["agent"]]
        # Each seed is scored from its own episode: what depends on its returns
        # alone is what score_run says of them.
        direct = [json.loads(cv.score_run(series, trials)) for series in band]
        for key in ("deflated_sharpe", "psr", "bootstrap_p", "max_drawdown", "raw_mean_return"):
            assert [s["score"][key] for s in record["per_seed"]] == [d[key] for d in direct]
        assert {s["score"]["agent_id"] for s in record["per_seed"]} == {record["agent"]}
        assert record["dsr_ci"] == json.loads(cv.bootstrap_dsr_ci(band, trials, n_boot=50))
    assert hold["vs_first"] is None
    assert equal["vs_first"] == json.loads(
        cv.paired_dsr_diff(bands["EqualWeight"], bands["HoldCash"], trials, n_boot=50))


ALL_IN = textwrap.dedent("""
    class AllIn:
        def decide(self, observation):
            symbol = observation["symbols"][0]["symbol"]
            return {"orders": [{"symbol": symbol, "action": "buy", "target_weight": 1.0}]}
""")


def test_user_agents_from_a_module_a_package_and_a_file(tmp_path):
    (tmp_path / "my_agent.py").write_text(ALL_IN)
    (tmp_path / "pkg" / "sub").mkdir(parents=True)
    (tmp_path / "pkg" / "__init__.py").write_text("")
    (tmp_path / "pkg" / "sub" / "__init__.py").write_text("")
    (tmp_path / "pkg" / "sub" / "agents.py").write_text(ALL_IN)
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "a_rather_long_agent_file_name.py").write_text(ALL_IN)
    agents = ["HoldCash", "my_agent:AllIn", "pkg.sub.agents:AllIn",
              "elsewhere/a_rather_long_agent_file_name.py:AllIn"]
    result = run("evaluate", *[arg for a in agents for arg in ("--agent", a)], *SMALL,
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    rows = result.stdout.splitlines()[2:6]
    # Names are never cut short, however long; a file agent is named as its module.
    assert [line.split()[0] for line in rows] == [*agents[:3],
                                                  "a_rather_long_agent_file_name:AllIn"]
    # The same class under three names makes the same decisions.
    assert len({line.split(None, 1)[1].split("  (reference)")[0].rsplit("better", 1)[0]
                for line in rows[1:]}) == 1


BAD_AGENTS = textwrap.dedent("""
    class Shouty:
        def decide(self, observation):
            return {"orders": [{"symbol": "SYM00", "action": "BUY", "target_weight": 0.5}]}

    class Broken:
        def decide(self, observation):
            if observation["date"] == "2025-003":
                raise RuntimeError("lost my mind")
            return {"orders": []}
""")

PRICES = "\n".join(["date,symbol,close"] + [
    f"2024-{day + 1:03d},{symbol},{100 + k + ((day * (k + 3)) % 7) * 0.5}"
    for day in range(40) for k, symbol in enumerate(["AAA", "BBB"])]) + "\n"


@pytest.mark.parametrize("args,message", [
    (["--mode", "wild"], "corvane evaluate: error: argument --mode: unknown scenario family "
                         "'wild' (choose from calm, hard, extreme, cointegrated_pairs, "
                         "regime_shift)"),
    (["--csv", "does/not/exist.csv"],
     "corvane evaluate: error: argument --csv: cannot read does/not/exist.csv: No such file or directory"),
    (["--csv", "bad.csv"], "corvane evaluate: error: argument --csv: the CSV does not load: "
                           "CSV header missing 'close'"),
    (["--csv", "prices.csv", "--n-days", "41"], "corvane evaluate: error: argument --csv: data "
                                                "too short: 40 bars"),
    (["--data", "nothing"], "corvane evaluate: error: argument --data: "),
    (["--csv", "prices.csv", "--mode", "hard"], "corvane evaluate: error: argument --mode: "
                                                "does not apply to --csv"),
    (["--csv", "prices.csv", "--n-symbols", "3"], "corvane evaluate: error: argument "
                                                  "--n-symbols: does not apply to --csv"),
    (["--no-anonymize"], "corvane evaluate: error: argument --no-anonymize: applies only to "
                         "real data"),
    (["--salt", "short"], "corvane evaluate: error: argument --salt: [INVALID_SALT] sealed-seed "
                          "salt must be at least 16 bytes (got 5)"),
    (["--on-error", "stop", "--agent", "bad_agents:Shouty"], "corvane evaluate: error: agent "
     "'bad_agents:Shouty' at seed {seed0}, step 0 invalid decision: "),
    (["--on-error", "stop", "--agent", "bad_agents:Broken"], "corvane evaluate: error: agent "
     "'bad_agents:Broken' at seed {seed0}, step 2 failed: RuntimeError: lost my mind "
     "(bad_agents.py:9 in decide)"),
    (["--agent", "nowhere:Agent"], "corvane evaluate: error: argument --agent: cannot import "
     "agent module 'nowhere': no such module in the working directory ({cwd}) or on the "
     "Python path"),
    (["--agent", "nowhere.py:Agent"], "corvane evaluate: error: argument --agent: "
     "'nowhere.py:Agent': no agent file 'nowhere.py' (looked at {cwd}/nowhere.py)"),
    (["--agent", "bad_agents:Missing"], "corvane evaluate: error: argument --agent: "
     "'bad_agents:Missing': 'bad_agents' has no agent class 'Missing'"),
    (["--agent", "Nobody"], "corvane evaluate: error: argument --agent: unknown agent 'Nobody'"),
    (["--seeds", "1"], "corvane evaluate: error: argument --seeds: must be between 2 and 100000"),
    (["--seeds", "99999999999999999999"], "corvane evaluate: error: argument --seeds: must be "
                                          "between 2 and 100000"),
    (["--n-days", "-5"], "corvane evaluate: error: argument --n-days: must be between 2 and"),
    (["--seeds", "x"], "corvane evaluate: error: argument --seeds: invalid int value: 'x'"),
    (["--config", "agents.toml"], "corvane evaluate: error: argument --config: agent 'gpt': "
                                  "unknown setting 'colour'"),
])
def test_user_errors_are_one_line_with_exit_code_2(tmp_path, args, message):
    (tmp_path / "bad_agents.py").write_text(BAD_AGENTS)
    (tmp_path / "bad.csv").write_text("date,symbol,price\n2025-01-01,A,1\n")
    (tmp_path / "prices.csv").write_text(PRICES)
    (tmp_path / "agents.toml").write_text('[gpt]\nmodel = "m"\ncolour = "blue"\n')
    result = run("evaluate", *SMALL, *args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    expected = message.format(seed0=cv.sealed_seed(DEMO_SALT, 0), cwd=tmp_path)
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(expected), result.stderr
    assert "Traceback" not in result.stderr


def test_failing_decisions_hold_by_default_and_are_counted(tmp_path):
    (tmp_path / "bad_agents.py").write_text(BAD_AGENTS)
    result = run("evaluate", "--agent", "HoldCash", "--agent", "bad_agents:Broken", *SMALL,
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "; 3 errors; 6 retries; first: seed " in result.stdout.splitlines()[3]


def test_an_agent_that_prints_cannot_corrupt_the_json(tmp_path):
    (tmp_path / "noisy.py").write_text(textwrap.dedent("""
        print("loading")
        class Noisy:
            def decide(self, observation):
                print("thinking")
                return {"orders": []}
    """))
    result = run("evaluate", "--agent", "noisy.py:Noisy", "--json", *SMALL, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["agents"][0]["agent"] == "noisy:Noisy"
    assert "thinking" in result.stderr and "Stored as run" in result.stderr


def test_help_shows_every_default_and_version_and_legend():
    help_text = " ".join(run("evaluate", "--help").stdout.split())
    options = [o for o in help_text.split() if o.startswith("--") and o != "--help"]
    for flag in ["--seeds", "--n-days", "--max-concurrency", "--retries", "--on-error",
                 "--n-boot", "--decision-timeout"]:
        assert flag in options
    assert help_text.count("(default: ") >= len(set(options)) - 3   # --version/--json style flags
    assert "(default: 8)" in help_text and "(default: 16)" in help_text
    version = run("--version")
    assert version.returncode == 0
    assert version.stdout.strip() == f"corvane {corvane.__version__} (spec_hash 460811a8d810c454)"
    legend = run("evaluate", "--explain").stdout
    for label in ["composite", "DSR interval", "pass^k", "worst DD", "process", "vs first"]:
        assert f"\n{label} " in "\n" + legend
    assert "0.95" in legend and "0.05" in legend


@pytest.mark.parametrize("module,names", [
    ("corvane.cli", "main build_parser config_from_args read_salt_file LineProgress BarProgress "
                    "FailuresOnly Interrupted COMMANDS PROG DEFAULT_STORE MAX_SALT_FILE_BYTES "
                    "RESUME_CONFLICTS"),
    ("corvane.board_cli", "add_parser run ACTIONS"),
    ("corvane.__main__", "main"),
])
def test_the_command_lines_names_import_from_their_old_paths(module, names):
    import importlib

    imported = importlib.import_module(module)
    assert [name for name in names.split() if not hasattr(imported, name)] == []


def test_every_run_config_field_has_its_flag_on_evaluate():
    """A field added to RunConfig gets a flag, or says it has none (flags=()); a flag its
    metadata names but the parser lacks would be silently ignored."""
    from dataclasses import fields

    from corvane.cli import build_parser, config_from_args
    from corvane.cli.parser import dest
    from corvane.config import RunConfig, command_line_flags

    parser = build_parser()
    left_out = vars(parser.parse_args(["evaluate"]))
    assert [flag for f in fields(RunConfig) for flag in command_line_flags(f)
            if dest(flag) not in left_out] == []
    args = parser.parse_args(["evaluate", "--seeds", "5", "--no-cache", "--mandates",
                              "--n-trials", "0", "--llm-price-in", "0.5"])
    config = config_from_args(args)
    assert (config.n_seeds, config.cache, config.mandates, config.n_trials,
            config.llm_price_in, config.anonymize) == (5, False, True, 0, 0.5, True)


def test_csv_run(tmp_path):
    (tmp_path / "prices.csv").write_text(PRICES)
    result = run("evaluate", "--csv", "prices.csv", *SMALL, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "EqualWeight" in result.stdout


def test_terminal_progress_shows_steps_rate_tokens_and_dollars():
    import io

    from tqdm import tqdm

    from corvane.cli import BarProgress

    out = io.StringIO()
    bar = BarProgress(out, tqdm)
    bar.start(100, ["a", "b"])
    bar.advance(40, 40, 1200, 0.25)
    bar.message("a: done (40 steps, 0 errors, 0 invalid decisions)")
    bar.close()
    text = out.getvalue()
    assert "40/100" in text and "decisions/s" in text and "1200 tokens, $0.2500" in text
    assert "a: done (40 steps" in text
