import json

import pytest

vf = pytest.importorskip("verifiers")
httpx = pytest.importorskip("httpx")
openai = pytest.importorskip("openai")

from corvane import corvane_py as native  # noqa: E402
from corvane.llm import render_observation, system_text  # noqa: E402
from corvane.verifiers import extract_decision, load_environment, total_return  # noqa: E402

BUY = '{"orders":[{"symbol":"SYM00","action":"buy","target_weight":0.5}]}'
SELL = '{"orders":[{"symbol":"SYM01","action":"sell","target_weight":-0.25}]}'
# Plain JSON, prose that is no decision, fenced JSON: what models really send.
SCRIPT = [BUY, "I would rather wait and see.", f"```json\n{SELL}\n```", '{"orders":[]}']


def scripted_client(requests):
    """An OpenAI client whose answers come from SCRIPT, chosen by the turn number.

    The transport is in process, so nothing leaves the test; choosing by turn
    keeps concurrent rollouts independent of their interleaving.
    """
    def answer(request):
        body = json.loads(request.content)
        requests.append(body)
        turn = sum(m["role"] == "assistant" for m in body["messages"])
        return httpx.Response(200, json={
            "id": f"scripted-{turn}", "object": "chat.completion", "created": 0,
            "model": body["model"],
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": SCRIPT[turn % len(SCRIPT)]}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        })

    transport = httpx.AsyncClient(transport=httpx.MockTransport(answer))
    client = openai.AsyncOpenAI(api_key="test", base_url="http://scripted.test/v1",
                                http_client=transport)
    return vf.OpenAIChatCompletionsClient(client)


def replay(info, steps):
    """The episode the script plays, stepped straight on the engine."""
    env = native.TradingEnv(n_symbols=info["n_symbols"], n_days=info["n_days"],
                            seed=int(info["seed"]), window_start=info["window_start"],
                            distribution_mode=info["distribution_mode"])
    env.reset()
    returns, invalid = [], 0
    for turn in range(steps):
        decision = extract_decision(SCRIPT[turn % len(SCRIPT)])
        if decision is None:
            invalid += 1
            decision = '{"orders":[]}'
        returns.append(env.step(decision)[1])
    return returns, invalid


def test_rollouts_are_scored_by_the_engine():
    requests = []
    env = load_environment(n_rows=2, n_eval_rows=3, steps=30, modes=["calm", "hard"])
    result = env.evaluate_sync(scripted_client(requests), "scripted", max_concurrent=3)
    outputs = result["outputs"]
    assert len(outputs) == 3
    seen_seeds = set()
    for output in outputs:
        info = output["info"]
        # Evaluation rows take the sealed slots after the training rows.
        assert info["slot"] in {2, 3, 4}
        assert int(info["seed"]) == native.sealed_seed(b"corvane-verifiers-public-training",
                                                       info["slot"])
        assert info["distribution_mode"] == ["calm", "hard"][info["slot"] % 2]
        seen_seeds.add(info["seed"])
        returns, invalid = replay(info, 30)
        score = json.loads(native.score_run(returns))
        assert output["metrics"]["composite"] == score["composite"]
        assert output["metrics"]["episode_return"] == total_return(returns)
        assert output["metrics"]["invalid_decisions"] == invalid == 8
        assert output["reward"] == score["composite"]
        assert output["metrics"]["num_turns"] == 30
        assert output["stop_condition"] == "has_final_env_response"
    assert len(seen_seeds) == 3
    # Some episodes pass the composite's gates, so the equality above is not 0 == 0.
    assert any(output["reward"] > 0.0 for output in outputs)
    assert len(requests) == 90
    # The model is told when its answer was replaced by a hold.
    after_prose = next(r for r in requests if len(r["messages"]) == 6)
    assert after_prose["messages"][-1]["content"].startswith(
        "Your answer was not a valid decision; a hold was applied.\ndate ")
    # The model meets what a model agent of `corvane evaluate` meets.
    assert requests[0]["messages"][0] == {"role": "system", "content": system_text()}


def test_return_weight_makes_the_return_part_of_the_reward():
    env = load_environment(n_rows=1, n_eval_rows=1, steps=5, return_weight=2.0)
    output = env.evaluate_sync(scripted_client([]), "scripted")["outputs"][0]
    metrics = output["metrics"]
    assert output["reward"] == metrics["composite"] + 2.0 * metrics["episode_return"]
    assert metrics["episode_return"] != 0.0


def test_training_rows_are_sealed_episodes():
    env = load_environment(n_rows=3, n_eval_rows=0, steps=4, warmup=10, salt="a" * 32,
                           first_slot=7)
    rows = env.get_dataset().to_list()
    infos = [json.loads(row["info"]) for row in rows]
    assert [info["slot"] for info in infos] == [7, 8, 9]
    assert int(infos[0]["seed"]) == native.sealed_seed(b"a" * 32, 7)
    observation = rows[0]["prompt"][-1]["content"].split("\n", 1)[1]
    built = native.TradingEnv(n_days=14, seed=int(infos[0]["seed"]), window_start=10)
    assert observation == render_observation(json.loads(built.reset()))


@pytest.mark.parametrize("text, expected", [
    (BUY, BUY),
    (f"Here is my decision:\n```json\n{SELL}\n```\nGood luck.", SELL),
    (f"Given {{the trend}}: {SELL} and nothing {{else}}", SELL),   # braces around it
    ('{"orders": "all in"}', None),
    ("", None),
    (None, None),
    ("{} and {}", None),
])
def test_extract_decision(text, expected):
    assert extract_decision(text) == expected


@pytest.mark.parametrize("kwargs, error, message", [
    ({"salt": "short"}, native.InvalidSalt, "at least 16 bytes"),
    ({"modes": ["stormy"]}, native.InvalidArgument, "unknown distribution_mode"),
    ({"modes": []}, ValueError, "modes must name"),
    ({"steps": 0}, ValueError, "steps >= 1"),
    ({"periods_per_year": 0.0}, native.InvalidArgument, "periods_per_year"),
])
def test_bad_arguments_fail_at_load(kwargs, error, message):
    with pytest.raises(error, match=message):
        load_environment(**kwargs)
