"""The trading benchmark as an Inspect task: the same answers give the same
headline as `corvane evaluate`, through a scripted model and through Inspect's
OpenAI-compatible provider, and the eval log reads back into the run store."""

import gc
import importlib.metadata
import json
import os
import shutil
import subprocess
import sys
import tomllib
import zlib
from pathlib import Path

import pytest

inspect_ai = pytest.importorskip("inspect_ai")
pytest.importorskip("openai")

from inspect_ai.model import ModelOutput, ModelUsage, get_model  # noqa: E402
from llm_server import Reply, llm_server  # noqa: E402,F401  (the fixture)

from corvane import corvane_py as native  # noqa: E402
from corvane.cli import main  # noqa: E402
from corvane.config import RunConfig  # noqa: E402
from corvane.inspect import ImportLogError, TaskError, import_log, trading  # noqa: E402
from corvane.inspect._task import LANE_KEY, headline  # noqa: E402
from corvane.store import SqliteStore  # noqa: E402

# Inspect leaves some of its own anyio streams for the garbage collector, and
# calls its retry library with a deprecated argument.
pytestmark = [pytest.mark.filterwarnings("ignore::ResourceWarning"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")]

SEEDS, DAYS = 3, 8


@pytest.fixture(scope="module", autouse=True)
def collect_inspect_leftovers():
    # Collected here, while this module's warning filters apply.
    yield
    gc.collect()


REPAIR = "That answer is not a valid decision"


def scripted_answer(texts: list) -> str:
    """The model's answer to a conversation (its messages' texts), chosen by a
    hash of the observation: a bare decision, one in prose and a fence, an
    invalid one that the repair turn mends, or prose that stays invalid."""
    repairing = texts[-1].startswith(REPAIR)
    observation = texts[-3] if repairing else texts[-1]
    h = zlib.crc32(observation.encode("utf-8"))
    decision = json.dumps({"orders": [{"symbol": "SYM00", "action": "buy",
                                       "target_weight": (h >> 3) % 6 / 10.0}]})
    kind = h % 4
    if kind == 0 or (kind == 2 and repairing):
        return decision
    if kind == 1:
        return f"Looking at the closes, I buy.\n```json\n{decision}\n```\nThat is all."
    if kind == 2:
        return decision.replace('"buy"', '"purchase"')
    return "I would rather not trade today."


def mock_model():
    def outputs(messages, tools, tool_choice, config):
        output = ModelOutput.from_content(model="mockllm",
                                          content=scripted_answer([m.text for m in messages]))
        # With usage given, mockllm counts no tokens (which needs a download).
        output.usage = ModelUsage(input_tokens=10, output_tokens=5, total_tokens=15)
        return output

    return get_model("mockllm/model", custom_outputs=outputs)


def loopback_reply(body) -> Reply:
    return Reply(scripted_answer([m["content"] for m in body["messages"]]),
                 prompt_tokens=10, completion_tokens=5)


def run_task(model, tmp_path, **task_args):
    [log] = inspect_ai.eval(trading(seeds=SEEDS, n_days=DAYS, n_boot=50, **task_args),
                            model=model, log_dir=str(tmp_path / "logs"), display="none")
    return log


def metrics(log) -> dict:
    [score] = log.results.scores
    return {name: m.value for name, m in score.metrics.items()}


@pytest.fixture(scope="module")
def mock_log(tmp_path_factory):
    return run_task(mock_model(), tmp_path_factory.mktemp("mock"))


def evaluate_document(server, monkeypatch, replicates=1) -> dict:
    from corvane.runner import evaluate

    monkeypatch.setenv("OPENAI_API_KEY", "test")
    server.responder = loopback_reply
    config = RunConfig(agents=("llm:scripted",), n_seeds=SEEDS, n_days=DAYS, n_boot=50,
                       llm_base_url=server.base_url, retries=0, cache=False,
                       replicates=replicates)
    return evaluate(config)


def test_replicates_are_epochs_scored_as_corvane_evaluate_scores_them(llm_server, tmp_path,
                                                                     monkeypatch):
    log = run_task(mock_model(), tmp_path, replicates=2)
    assert log.status == "success", log.error
    assert len(log.samples) == 2 * SEEDS
    [record] = evaluate_document(llm_server, monkeypatch, replicates=2)["agents"]
    assert metrics(log) == {k: v for k, v in headline(record).items() if v is not None}
    # The second epoch trades the same prices with its own slippage draws.
    first, second = (sorted((s for s in log.samples if s.epoch == e), key=lambda s: s.id)
                     for e in (1, 2))
    assert [s.store[LANE_KEY]["rewards"] for s in first] != \
        [s.store[LANE_KEY]["rewards"] for s in second]
    with SqliteStore(tmp_path / "runs.db") as store:
        run_id = import_log(log.location, store)
        assert len(store.steps(run_id)) == 2 * SEEDS * DAYS
        assert store.result(run_id)["agents"][0]["replicates"] == 2


def test_scripted_model_gets_the_headline_of_corvane_evaluate(mock_log, llm_server,
                                                              monkeypatch):
    assert mock_log.status == "success", mock_log.error
    document = evaluate_document(llm_server, monkeypatch)
    [record] = document["agents"]
    assert metrics(mock_log) == {k: v for k, v in headline(record).items() if v is not None}
    # The script holds every kind of answer, and each seed is its own sample.
    assert 0 < record["invalid_decisions"] < SEEDS * DAYS
    samples = sorted(mock_log.samples, key=lambda s: s.metadata["seed_index"])
    assert [s.metadata["seed"] for s in samples] == document["seeds"]
    lanes = [s.store[LANE_KEY] for s in samples]
    assert [len(lane["rewards"]) for lane in lanes] == [DAYS] * SEEDS
    # Token usage is Inspect's own: 10 in and 5 out per model call, repairs included.
    calls = sum(1 for s in samples for m in s.messages if m.role == "assistant")
    assert sum(lane["tokens_in"] for lane in lanes) == 10 * calls
    # The kernel on the same returns, asked directly: one run, the seeds' episodes in order.
    returns = [r for lane in lanes for r in lane["rewards"]]
    submission = {"agent_id": "inspect", "in_sample_trials": 0, "runs": [
        {"returns": returns, "trace": {"events": [e for lane in lanes for e in lane["events"]]},
         "confidences": [c for lane in lanes for c in lane["confidences"]],
         "outcomes": [r is not None and r > 0 for r in returns],
         "cost": sum(lane["cost_usd"] for lane in lanes)}]}
    kernel = json.loads(native.score_submission(json.dumps(submission), 252.0))
    assert (metrics(mock_log)["composite"], metrics(mock_log)["dsr"],
            metrics(mock_log)["psr"], metrics(mock_log)["p_value"]) == (
        kernel["composite"], kernel["deflated_sharpe"], kernel["psr"], kernel["bootstrap_p"])


def test_openai_compatible_provider_against_the_loopback_server(mock_log, llm_server, tmp_path,
                                                                monkeypatch):
    llm_server.responder = loopback_reply
    monkeypatch.setenv("LOOPBACK_API_KEY", "test")
    monkeypatch.setenv("LOOPBACK_BASE_URL", llm_server.base_url)
    log = run_task("openai-api/loopback/scripted", tmp_path)
    assert log.status == "success", log.error
    assert metrics(log) == metrics(mock_log)
    # Structured output where the provider has it: the published schema, references inlined.
    formats = {json.dumps(r.body.get("response_format"), sort_keys=True)
               for r in llm_server.requests}
    [fmt] = [json.loads(f) for f in formats]
    assert fmt["type"] == "json_schema"
    assert "$ref" not in json.dumps(fmt)


def test_log_reads_back_into_the_store(mock_log, tmp_path, capsys):
    db = str(tmp_path / "runs.db")
    assert main(["inspect-import", mock_log.location, "--store", db]) == 0
    run_id = capsys.readouterr().out.split()[3].rstrip(":")
    with SqliteStore(db) as store:
        info = store.run(run_id)
        document = store.result(run_id)
        steps = store.steps(run_id)
    assert info.status == "finished"
    assert info.agents == ["inspect:mockllm/model"]
    assert len(steps) == SEEDS * DAYS
    assert sorted({s.seed_index for s in steps}) == list(range(SEEDS))
    assert {k: v for k, v in headline(document["agents"][0]).items() if v is not None} \
        == metrics(mock_log)
    assert main(["runs", "show", run_id, "--store", db]) == 0
    assert "inspect:mockllm/model" in capsys.readouterr().out
    assert main(["report", run_id, "--store", db, "-o", str(tmp_path / "r.html")]) == 0


def test_unusable_logs_are_refused_in_one_line(mock_log, tmp_path, capsys):
    not_a_log = tmp_path / "notes.txt"
    not_a_log.write_text("hello")
    other_json = tmp_path / "other.json"
    other_json.write_text('{"a": 1}')
    other = inspect_ai.eval(inspect_ai.Task(dataset=[inspect_ai.dataset.Sample(input="hi")]),
                            model=mock_model(), log_dir=str(tmp_path / "other"),
                            display="none")[0]
    db = tmp_path / "runs.db"
    for path, message in ((str(not_a_log), "as an Inspect eval log"),
                          (str(other_json), "ValidationError"),
                          (str(tmp_path / "missing.eval"), "FileNotFoundError"),
                          (other.location, "not of corvane/trading")):
        assert main(["inspect-import", path, "--store", str(db)]) == 2
        err = capsys.readouterr().err
        assert err.startswith("corvane inspect-import: error: argument LOG: ")
        assert message in err and err.count("\n") == 1
    assert not db.exists()   # a refused log makes no store


def test_a_failing_model_errors_its_samples_and_the_log_is_not_imported(tmp_path):
    def broken(messages, tools, tool_choice, config):
        raise RuntimeError("the model is down")

    log = run_task(get_model("mockllm/model", custom_outputs=broken), tmp_path)
    assert log.status == "error"
    assert "the model is down" in log.error.message
    with SqliteStore(tmp_path / "runs.db") as store, \
            pytest.raises(ImportLogError, match="ended with status 'error'"):
        import_log(log.location, store)


def test_a_sample_at_inspects_token_limit_is_scored_with_the_rest_held(tmp_path):
    [log] = inspect_ai.eval(trading(seeds=2, n_days=DAYS, n_boot=50), model=mock_model(),
                            log_dir=str(tmp_path), display="none", token_limit=45)
    assert log.status == "success", log.error
    for sample in log.samples:
        lane = sample.store[LANE_KEY]
        assert sample.limit.type == "token"
        assert len(lane["rewards"]) == DAYS and 0 < lane["errors"] < DAYS
    assert "composite" in metrics(log)


@pytest.mark.parametrize("args, message", [
    ({"seeds": 1}, "argument --seeds: must be between 2 and"),
    ({"mode": "wild"}, "unknown scenario family 'wild'"),
    ({"data": "nope"}, "data: "),
    ({"data": "us_stocks", "n_symbols": 3}, "mode and n_symbols do not apply to data"),
    ({"replicates": 17}, "argument --replicates: must be between 1 and 16"),
    ({"salt": "short"}, "argument --salt: "),
    ({"history": -1}, "history: must be an integer >= 0"),
])
def test_bad_task_arguments_are_refused(args, message):
    with pytest.raises(TaskError, match=message):
        trading(**args)


def test_salt_comes_from_the_environment(monkeypatch):
    monkeypatch.setenv("CORVANE_SALT", "a secret salt of enough bytes")
    task = trading(seeds=2, n_days=4)
    expected = [native.sealed_seed(b"a secret salt of enough bytes", i) for i in range(2)]
    assert [s.metadata["seed"] for s in task.dataset] == expected
    assert "salt" not in json.dumps(task.metadata["corvane"]["config"])


def test_the_entry_point_names_the_module_that_defines_the_task():
    """What the installed entry point imports (checked here without installing)."""
    pyproject = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())
    module = importlib.import_module(pyproject["project"]["entry-points"]["inspect_ai"]["corvane"])
    assert module.trading is trading


def test_task_resolves_by_name_from_the_installed_package(llm_server, tmp_path):
    import corvane

    try:
        importlib.metadata.distribution("corvane")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the corvane distribution is not installed (only on PYTHONPATH), so "
                    "Inspect has no entry point to find corvane/trading by")
    if "site-packages" not in corvane.__file__:
        pytest.skip("corvane is imported from outside site-packages, where Inspect does not "
                    "give its tasks the package's name")
    cli = shutil.which("inspect", path=os.path.dirname(sys.executable))
    if cli is None:
        pytest.skip("no inspect command beside this Python")
    llm_server.responder = loopback_reply
    env = dict(os.environ, LOOPBACK_API_KEY="test", LOOPBACK_BASE_URL=llm_server.base_url)
    done = subprocess.run(
        [cli, "eval", "corvane/trading", "--model", "openai-api/loopback/scripted",
         "-T", "seeds=2", "-T", "n_days=4", "-T", "n_boot=20", "--log-dir",
         str(tmp_path / "logs"), "--display", "plain"],
        env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    [log_file] = os.listdir(tmp_path / "logs")
    log = inspect_ai.log.read_eval_log(str(tmp_path / "logs" / log_file))
    assert log.status == "success"
    assert "composite" in metrics(log)
