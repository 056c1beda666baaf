"""ChatAgent against a real OpenAI-compatible HTTP server on 127.0.0.1."""

import asyncio
import json

import pytest

openai = pytest.importorskip("openai")

from llm_server import Reply, error, llm_server  # noqa: E402,F401  (the fixture)

from corvane import corvane_py as native  # noqa: E402
from corvane.llm import ChatAgent, InvalidDecision  # noqa: E402
from corvane.outcome import Answer, PermanentError  # noqa: E402
from corvane.store import SqliteStore  # noqa: E402
from corvane.usage import Usage  # noqa: E402

VALID = '{"orders":[{"symbol":"SYM00","action":"buy","target_weight":0.5}],"reasoning":"up"}'
OTHER = '{"orders":[{"symbol":"SYM01","action":"sell","target_weight":-0.25}]}'
BAD_ACTION = '{"orders":[{"symbol":"SYM00","action":"Buy","target_weight":0.5}]}'


def observations(n, n_symbols=2):
    env = native.TradingEnv(n_symbols=n_symbols, n_days=30, seed=7)
    result = [json.loads(env.reset())]
    while len(result) < n:
        result.append(json.loads(env.step('{"orders":[]}')[0]))
    return result


@pytest.fixture
def observation():
    return observations(1)[0]


def make_agent(server, **options):
    return ChatAgent("scripted", base_url=server.base_url, api_key="test", **options)


def decide_all(agent, observations):
    async def go():
        async with agent:
            return [await agent.decide(o) for o in observations]

    return asyncio.run(go())


def zero_cost():
    return Usage().as_dict()


@pytest.mark.parametrize(
    "answer",
    [
        VALID,
        f"Here is my decision:\n```json\n{VALID}\n```\nNothing else {{}} to add.",
        f"Looking at {{the trend}} I would buy. {VALID} That is all.",
    ],
    ids=["bare", "fenced", "prose"],
)
def test_decision_is_read_from_bare_fenced_or_prose_answers(llm_server, observation, answer):
    llm_server.script.append(Reply(answer, prompt_tokens=None))
    [decision] = decide_all(make_agent(llm_server), [observation])
    assert decision == Answer(json.loads(VALID), Usage())

    [request] = llm_server.requests
    schema = json.loads(native.decision_schema_json())
    # The model is not asked for the cost, which the runner measures.
    del schema["properties"]["cost"], schema["$defs"]["DecisionCost"]
    assert request.body["response_format"] == {
        "type": "json_schema", "json_schema": {"name": "decision", "schema": schema}}
    assert request.body["temperature"] == 0.0
    system, user = request.messages
    assert json.dumps(schema, separators=(",", ":")) in system["content"]
    assert observation["date"] in user["content"]


@pytest.mark.parametrize(
    "reply, expected",
    [
        (Reply(VALID, prompt_tokens=1000, completion_tokens=300, reasoning_tokens=200),
         {"cost_usd": 0.0055, "tokens_in": 1000, "tokens_out": 300, "reasoning_tokens": 200}),
        (Reply(VALID, prompt_tokens=1000, completion_tokens=300),
         {"cost_usd": 0.0055, "tokens_in": 1000, "tokens_out": 300, "reasoning_tokens": 0}),
        (Reply(VALID, prompt_tokens=None), zero_cost()),
    ],
    ids=["reasoning", "no-reasoning", "no-usage"],
)
def test_every_decision_carries_its_cost_and_the_agent_sums_them(
        llm_server, reply, expected):
    llm_server.responder = lambda body: reply
    agent = make_agent(llm_server, price_in_per_mtok=2.5, price_out_per_mtok=10.0)
    answers = decide_all(agent, observations(2))
    assert [a.usage.as_dict() for a in answers] == [expected, expected]
    # The usage is what the runner records as the decision's cost.
    assert native.validate_decision_json(
        json.dumps({**answers[0].decision, "cost": answers[0].usage.as_dict()}))
    assert (agent.tokens_in, agent.tokens_out, agent.reasoning_tokens, agent.cost_usd) == (
        2 * expected["tokens_in"], 2 * expected["tokens_out"],
        2 * expected["reasoning_tokens"], 2 * expected["cost_usd"])
    assert agent.requests == 2


def test_invalid_answer_gets_one_repair_turn_quoting_the_reader(llm_server, observation):
    llm_server.script.extend([Reply(BAD_ACTION, prompt_tokens=100, completion_tokens=10),
                              Reply(VALID, prompt_tokens=150, completion_tokens=12)])
    [answer] = decide_all(make_agent(llm_server), [observation])
    assert answer.decision["orders"] == json.loads(VALID)["orders"]
    assert answer.usage == Usage(250, 22, 0, 0.0)

    first, repair = llm_server.requests
    assert repair.messages[:2] == first.messages
    assert repair.messages[2] == {"role": "assistant", "content": BAD_ACTION}
    assert repair.messages[3]["content"] == (
        "That answer is not a valid decision: unknown variant `Buy`, expected one of "
        "`buy`, `sell`, `hold`, `close` at line 1 column 39. Reply with the corrected "
        "decision as one JSON object and nothing else.")


@pytest.mark.parametrize(
    "answer, problem",
    [
        ("I would rather not say.", "the answer holds no JSON object"),
        ('{"orders": ' + "[" * 100000, "the answer holds no JSON object"),
        ('{"orders": [], "confidence": 1}',
         "unknown field `confidence`, expected one of `orders`, `reasoning`, `cost` "
         "at line 1 column 16"),
    ],
)
def test_answer_still_invalid_after_repair_raises(llm_server, observation, answer, problem):
    llm_server.responder = lambda body: Reply(answer, prompt_tokens=20, completion_tokens=3)
    agent = make_agent(llm_server)
    with pytest.raises(InvalidDecision) as caught:
        decide_all(agent, [observation])
    assert str(caught.value) == (
        f"llm:scripted: the answer is not a valid decision after one repair turn: {problem}")
    assert caught.value.usage == Usage(40, 6, 0, 0.0)
    assert len(llm_server.requests) == 2
    assert agent.invalid_decisions == 1


@pytest.mark.parametrize(
    "failure",
    [error(429, headers=(("Retry-After", "0"),)), error(500), error(503), Reply(drop=True)],
    ids=["429", "500", "503", "reset"],
)
def test_transient_failures_are_retried(llm_server, observation, failure):
    llm_server.script.extend([failure, failure, Reply(VALID)])
    [answer] = decide_all(make_agent(llm_server), [observation])
    assert answer.decision["orders"] == json.loads(VALID)["orders"]
    assert len(llm_server.requests) == 3


@pytest.mark.parametrize("header", [("Retry-After", "1.5"), ("retry-after-ms", "1500")])
def test_retry_waits_as_long_as_retry_after_asks(llm_server, observation, header):
    # Without the header the first backoff is under half a second.
    llm_server.script.extend([error(429, headers=(header,)), Reply(VALID)])
    decide_all(make_agent(llm_server), [observation])
    first, second = llm_server.requests
    assert second.arrived - first.arrived >= 1.5


@pytest.mark.parametrize(
    "reply, exception, requests",
    [
        (error(500), openai.InternalServerError, 3),
        (Reply(VALID, delay=2.0), openai.APITimeoutError, 3),
        (error(409), openai.ConflictError, 3),
        (error(401), openai.AuthenticationError, 1),
        (error(413), openai.APIStatusError, 1),
    ],
    ids=["server-error", "timeout", "conflict", "not-retryable", "too-large"],
)
def test_failure_is_raised_when_retries_are_spent(llm_server, observation, reply, exception,
                                                  requests):
    llm_server.responder = lambda body: reply
    # Raised as permanent, so that the runner does not ask again; it reads as the cause.
    with pytest.raises(PermanentError) as caught:
        decide_all(make_agent(llm_server, timeout=0.3, max_retries=2), [observation])
    assert isinstance(caught.value.__cause__, exception)
    assert type(caught.value).__name__ == exception.__name__
    assert str(caught.value) == str(caught.value.__cause__)
    assert len(llm_server.requests) == requests


def test_agent_serves_one_event_loop_after_another_without_being_closed(
        llm_server, observation):
    # Connections belong to the loop that opened them; each loop's are closed
    # when it shuts down (an unclosed one fails the suite with a ResourceWarning).
    agent = make_agent(llm_server)
    first = asyncio.run(agent.decide(observation))
    second = asyncio.run(agent.decide(observation))
    assert first == second
    assert len(llm_server.requests) == 2


@pytest.mark.parametrize(
    "refused, formats",
    [
        ({"json_schema"}, ["json_schema", "json_object", "json_object"]),
        ({"json_schema", "json_object"}, ["json_schema", "json_object", None, None]),
    ],
)
def test_refused_formats_fall_back_and_are_remembered(llm_server, refused, formats):
    llm_server.refused_formats = refused
    llm_server.responder = lambda body: Reply(f"Sure.\n```json\n{VALID}\n```")
    answers = decide_all(make_agent(llm_server), observations(2))
    assert [a.decision["orders"] for a in answers] == [json.loads(VALID)["orders"]] * 2
    assert [r.response_format for r in llm_server.requests] == formats


def test_cache_replays_a_run_without_requests(llm_server, tmp_path):
    # Covers a refused format, a repair turn and usage: all must replay identically.
    llm_server.refused_formats = {"json_schema"}
    llm_server.script.extend([
        Reply(BAD_ACTION, prompt_tokens=100, completion_tokens=10),
        Reply(VALID, prompt_tokens=120, completion_tokens=12, reasoning_tokens=4),
        Reply(OTHER, prompt_tokens=90, completion_tokens=9),
    ])
    steps = observations(2)
    options = dict(history=1, price_in_per_mtok=1.0, price_out_per_mtok=4.0, seed=3)
    path = tmp_path / "responses.sqlite"
    with SqliteStore(path) as cache:
        first = decide_all(make_agent(llm_server, cache=cache, **options), steps)
        asked = len(llm_server.requests)
        again = make_agent(llm_server, cache=cache, **options)
        assert decide_all(again, steps) == first
        assert (again.requests, again.cache_hits) == (0, 3)
        assert again.cost_usd == sum(a.usage.cost_usd for a in first)
    with SqliteStore(path) as reopened:
        assert decide_all(make_agent(llm_server, cache=reopened, **options), steps) == first
        assert len(llm_server.requests) == asked

        # Any change in what the model is asked is a new question.
        llm_server.responder = lambda body: Reply(VALID)
        decide_all(make_agent(llm_server, cache=reopened, **{**options, "seed": 4}), steps)
        assert len(llm_server.requests) == asked + 2


def test_lanes_asking_the_same_question_at_once_share_the_first_stored_answer(
        llm_server, observation, tmp_path):
    # The first request's answer comes back last: the other answer is stored first.
    llm_server.script.extend([Reply(VALID, delay=0.5), Reply(OTHER)])

    async def two_lanes(cache):
        agents = [make_agent(llm_server, cache=cache) for _ in range(2)]
        try:
            return await asyncio.gather(*(a.decide(observation) for a in agents))
        finally:
            for agent in agents:
                await agent.aclose()

    with SqliteStore(tmp_path / "responses.sqlite") as cache:
        first, second = asyncio.run(two_lanes(cache))
        [replayed] = decide_all(make_agent(llm_server, cache=cache), [observation])
    assert first.decision["orders"] == json.loads(OTHER)["orders"]
    assert first == second == replayed
    assert len(llm_server.requests) == 2


@pytest.mark.parametrize("history", [0, 1, 3])
def test_history_keeps_the_latest_steps_of_the_conversation(llm_server, history):
    answers = [VALID, OTHER, VALID, OTHER]
    llm_server.script.extend(Reply(a) for a in answers)
    decide_all(make_agent(llm_server, history=history), observations(4))
    first, *_, last = llm_server.requests
    kept = min(history, 3)
    assert [m["role"] for m in last.messages] == (
        ["system"] + ["user", "assistant"] * kept + ["user"])
    assert [m["content"] for m in last.messages if m["role"] == "assistant"] == (
        answers[3 - kept:3])
    assert last.messages[0] == first.messages[0]


def test_system_text_holds_the_mandate_and_the_override(llm_server, observation):
    mandate = json.loads(native.sample_mandate_json(3))
    decide_all(make_agent(llm_server, system_prompt="Trade carefully."),
               [{**observation, "mandate": mandate}, observation])
    with_mandate, without = (r.messages[0]["content"] for r in llm_server.requests)
    assert with_mandate.startswith("Trade carefully.\n\nThe decision must match this JSON Schema")
    assert with_mandate.endswith("\n\nYour mandate: " + mandate["text"])
    assert "mandate" not in without


def test_a_hundred_symbols_fit_a_small_prompt(llm_server):
    [observation] = observations(1, n_symbols=100)
    decide_all(make_agent(llm_server), [observation])
    system, user = llm_server.requests[0].messages
    lines = user["content"].split("\n")
    assert [line.split(" | ")[0] for line in lines[2:]] == [
        s["symbol"] for s in observation["symbols"]]
    # About four characters a token: well inside an 8k-token context.
    assert len(system["content"]) + len(user["content"]) < 16000


@pytest.mark.parametrize(
    "options",
    [{"model": ""}, {"temperature": -0.1}, {"temperature": float("nan")},
     {"price_in_per_mtok": -1.0}, {"history": -1}, {"history": 1.5}, {"timeout": 0},
     {"max_retries": -1}, {"max_tokens": 0}],
)
def test_bad_options_are_refused(options):
    with pytest.raises(ValueError):
        ChatAgent(**{"model": "m", "api_key": "test", **options})


def test_default_name_names_the_model():
    assert ChatAgent("tiny-model", api_key="test").name == "llm:tiny-model"


def test_runner_scores_model_agents_and_replays_them_from_the_cache(
        llm_server, tmp_path, monkeypatch):
    from corvane.agents import load_agent
    from corvane.config import RunConfig
    from corvane.runner import evaluate

    monkeypatch.setenv("OPENAI_API_KEY", "test")  # what the openai package reads by default
    llm_server.responder = lambda body: Reply(VALID, prompt_tokens=100, completion_tokens=20,
                                              reasoning_tokens=5)
    config = RunConfig(agents=("llm:scripted", "HoldCash"), n_seeds=2, n_days=5, n_boot=20,
                       llm_base_url=llm_server.base_url, llm_price_in=1.0, llm_price_out=2.0)

    def run():
        with SqliteStore(tmp_path / "responses.sqlite") as cache:
            specs = [load_agent(a, config, cache=cache) for a in config.agents]
            return json.dumps(evaluate(config, specs=specs), sort_keys=True)

    first = run()
    assert len(llm_server.requests) == 2 * 5
    assert run() == first
    assert len(llm_server.requests) == 2 * 5

    model = json.loads(first)["agents"][0]
    assert (model["tokens_in"], model["tokens_out"]) == (1000, 200)
    assert model["cost_usd"] == pytest.approx(10 * (100 * 1.0 + 20 * 2.0) / 1e6)
    assert (model["invalid_decisions"], model["errors"]) == (0, 0)


def test_missing_api_key_is_reported_when_the_agent_is_built(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(ValueError, match="^ChatAgent needs an API key: pass api_key or set "
                                         "OPENAI_API_KEY"):
        ChatAgent("m", base_url="http://127.0.0.1:9/v1")


def test_an_oversized_or_unencodable_answer_never_breaks_the_cache(llm_server, observation,
                                                                   tmp_path):
    from corvane.llm import MAX_ANSWER_BYTES

    llm_server.responder = lambda body: Reply("x" * MAX_ANSWER_BYTES)
    with SqliteStore(tmp_path / "responses.sqlite") as cache:
        with pytest.raises(InvalidDecision, match=f"over the {MAX_ANSWER_BYTES}-byte bound"):
            decide_all(make_agent(llm_server, cache=cache), [observation])
        assert cache._db.execute("SELECT count(*) FROM response_cache").fetchone() == (0,)
        llm_server.responder = lambda body: Reply('{"orders":[],"reasoning":"\ud800"}')
        [answer] = decide_all(make_agent(llm_server, cache=cache), [observation])
    assert answer.decision["reasoning"] == "\ufffd"


def test_a_hung_request_is_retried_inside_the_decision_timeout(llm_server, monkeypatch):
    from corvane.config import RunConfig
    from corvane.runner import evaluate

    monkeypatch.setenv("OPENAI_API_KEY", "test")
    # Each attempt gets its share of the 3 s: the provider gives up on the hung
    # request at 1.5 s and asks again before the runner's timeout could fire.
    llm_server.script.append(Reply(VALID, delay=6.0))
    config = RunConfig(agents=("llm:scripted",), n_seeds=2, n_days=3, n_boot=20, retries=1,
                       decision_timeout=3.0, cache=False, llm_base_url=llm_server.base_url)
    record = evaluate(config)["agents"][0]
    assert (record["errors"], record.get("retries", 0)) == (0, 0)
    assert len(llm_server.requests) == 2 * 3 + 1
