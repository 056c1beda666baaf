"""Model providers registered from outside the package: a whole evaluation
through the registry, the response cache and the one retry layer."""

import json
from collections import Counter

import pytest

from corvane.config import ConfigError, RunConfig
from corvane.llm import Completion, Failure, register_provider, split_model
from corvane.llm import retry
from corvane.agents import load_agent
from corvane.runner import RunError, evaluate
from corvane.store import SqliteStore
from corvane.usage import Usage

HOLD = '{"orders":[]}'
SMALL = dict(n_seeds=2, n_days=4, n_boot=20)
DECISIONS = 2 * 4


class EchoProvider:
    """Holds at every step; each answer is priced by the provider itself."""

    asked = 0

    def __init__(self, base_url=None, api_key=None, timeout=None):
        self.endpoint = "echo:"

    async def generate(self, messages, settings):
        EchoProvider.asked += 1
        return Completion(HOLD, Usage(tokens_in=len(messages), tokens_out=3, cost_usd=0.01))

    def classify(self, exc):
        return Failure.RETRY


class Flaky(EchoProvider):
    """Fails the first `failing` asks of every question with `failure`."""

    failing, failure, verdict, asked = 0, None, Failure.RETRY, []

    async def generate(self, messages, settings):
        question = json.dumps(messages)
        Flaky.asked.append(question)
        if Flaky.asked.count(question) <= Flaky.failing:
            raise Flaky.failure
        return Completion(HOLD, Usage(1, 1))

    def classify(self, exc):
        return Flaky.verdict


def flaky(failing, failure, verdict):
    Flaky.asked, Flaky.failing, Flaky.failure, Flaky.verdict = [], failing, failure, verdict


register_provider("echo", EchoProvider)
register_provider("flaky", Flaky)


@pytest.mark.parametrize("agent, settings", [
    ("llm:echo/toy", ()),
    ("toy", (("toy", {"model": "toy", "provider": "echo"}),)),    # a --config section
])
def test_a_registered_provider_runs_an_evaluation_with_cache_and_cost(tmp_path, agent,
                                                                       settings):
    EchoProvider.asked = 0
    config = RunConfig(agents=(agent, "HoldCash"), agent_settings=settings, **SMALL)

    def run():
        with SqliteStore(tmp_path / "runs.db") as store:
            document = evaluate(config, store=store)
            steps = store.steps(store.runs()[0].run_id)
        return document, steps

    first, steps = run()
    assert EchoProvider.asked == DECISIONS
    again, _ = run()
    assert EchoProvider.asked == DECISIONS   # every answer came from the cache
    assert json.dumps(again, sort_keys=True) == json.dumps(first, sort_keys=True)

    record = first["agents"][0]
    assert record["agent"] == agent
    assert record["cost_usd"] == pytest.approx(0.01 * DECISIONS)
    assert (record["tokens_in"], record["tokens_out"]) == (2 * DECISIONS, 3 * DECISIONS)
    model_steps = [s for s in steps if s.agent == agent]
    assert [s.cost_usd for s in model_steps] == [0.01] * DECISIONS


@pytest.mark.parametrize("reference, provider_and_model", [
    ("gpt-x", ("openai", "gpt-x")),
    ("openai/org/model", ("openai", "org/model")),
    ("echo/small", ("echo", "small")),
    # A served model named org/model keeps working without a provider.
    ("meta-org/model-7b", ("openai", "meta-org/model-7b")),
])
def test_a_model_reference_names_its_provider_or_the_default(reference, provider_and_model):
    assert split_model(reference) == provider_and_model


def test_a_provider_without_a_model_is_refused_in_one_line():
    with pytest.raises(ConfigError) as caught:
        load_agent("llm:echo/")
    assert str(caught.value) == ("argument --agent: 'llm:echo/': "
                                 "llm:echo/ names no model, as in llm:echo/MODEL")


@pytest.mark.parametrize("failing, verdict, asked", [
    (2, Failure.RETRY, 3),       # every question mended by the provider's retries
    (3, Failure.RETRY, 3),       # retries spent on each seed's first step
    (1, Failure.PERMANENT, 1),   # never asked again
])
def test_the_provider_alone_retries_and_the_runner_does_not_ask_again(
        monkeypatch, failing, verdict, asked):
    monkeypatch.setattr(retry, "FIRST_BACKOFF_S", 0.0)
    flaky(failing, TimeoutError("slow"), verdict)
    config = RunConfig(agents=("llm:flaky/m",), retries=2, cache=False, **SMALL)
    if failing <= config.retries and verdict is Failure.RETRY:
        record = evaluate(config)["agents"][0]
        assert (record["errors"], record.get("retries", 0)) == (0, 0)
        assert len(set(Flaky.asked)) == DECISIONS
    else:
        with pytest.raises(RunError) as caught:
            evaluate(config)
        # The failure reads as itself, not as the class that stops the runner's retries.
        assert str(caught.value) == ("agent 'llm:flaky/m' stopped: its first step failed on "
                                     "every seed: failed: TimeoutError: slow")
    # No question more often than the provider asks it (a seed may ask its next
    # step before the run stops).
    assert max(Counter(Flaky.asked).values()) == asked


def test_an_answer_the_provider_calls_invalid_is_an_invalid_decision():
    flaky(1, ValueError("garbled"), Failure.INVALID)
    config = RunConfig(agents=("llm:flaky/m",), retries=2, cache=False, **SMALL)
    record = evaluate(config)["agents"][0]
    assert (record["invalid_decisions"], record["errors"]) == (DECISIONS, 0)
    assert len(Flaky.asked) == DECISIONS
