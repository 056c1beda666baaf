"""One cheap look at every model endpoint before an evaluation starts.

A wrong URL, key or model name otherwise shows only after every decision of
the run has failed, possibly an hour later. `GET /models` is free and answers
the first three; only when the endpoint lists models and the agent's is not
among them is the model asked for one token, since a server may serve a model
under a name it does not list. Only a clear refusal stops the run: no
connection, 401, 403 or 404. Anything else (a busy endpoint, a 400 for the
probe's own request) is left to the run, which retries it.
"""

from __future__ import annotations

import asyncio
import json
from typing import Optional

# The probe waits this long at most per request, whatever the agent's own timeout.
PROBE_TIMEOUT_S = 10.0
REFUSALS = (401, 403, 404)


async def refusal(base_url: str, api_key: str, model: str, timeout: float) -> Optional[str]:
    """The endpoint's refusal in its own words, or None when it may serve the model."""
    import openai

    client = openai.AsyncOpenAI(base_url=base_url, api_key=api_key,
                                timeout=min(timeout, PROBE_TIMEOUT_S), max_retries=1)
    try:
        listed = await _ask(client, "get", "/models")
        if isinstance(listed, str):
            return listed
        if listed and model not in listed:
            answer = await _ask(client, "post", "/chat/completions", body={
                "model": model, "max_tokens": 1,
                "messages": [{"role": "user", "content": "Answer with {}"}]})
            if isinstance(answer, str):
                return answer
        return None
    finally:
        await client.close()


async def _ask(client, method: str, path: str, **options):
    """The model ids listed by the answer (empty when it lists none), or the refusal text."""
    import openai

    try:
        content = await getattr(client, method)(path, cast_to=bytes, **options)
    except openai.APITimeoutError:
        return []
    except openai.APIConnectionError as exc:
        cause = f" ({exc.__cause__})" if exc.__cause__ is not None else ""
        return f"cannot connect: {exc}{cause}"
    except openai.APIStatusError as exc:
        if exc.status_code not in REFUSALS:
            return []
        return f"{method.upper()} {path} answered {exc.status_code}: {_words(exc)}"
    return _model_ids(content)


def _words(exc) -> str:
    body = exc.body
    if isinstance(body, dict) and isinstance(body.get("message"), str):
        return body["message"]
    return str(body if body is not None else exc.message)


def _model_ids(content) -> list:
    try:
        data = json.loads(content).get("data")
        return [m["id"] for m in data if isinstance(m, dict) and isinstance(m.get("id"), str)]
    except (ValueError, TypeError, AttributeError):
        return []


def check_endpoints(specs) -> None:
    """RunError naming the agent, its URL and the endpoint's words for the first
    model agent whose endpoint refuses it; each endpoint and model asked once."""
    from .runner import RunError

    asked = {}
    for spec in specs:
        if not getattr(spec.factory, "model_agent", False):
            continue
        try:
            agent = spec.factory()
        except ValueError as exc:  # a URL that is no http(s) URL, a missing key, ...
            raise RunError(f"cannot create agent {spec.name!r}: {exc}") from None
        key = (agent.base_url, agent.model)
        if key not in asked:
            asked[key] = asyncio.run(agent.check_endpoint())
        if asked[key] is not None:
            raise RunError(f"agent {spec.name!r}: the endpoint {agent.base_url} refuses: "
                           f"{_one_line(asked[key])}")


def _one_line(text: str) -> str:
    return " ".join(text.split())


__all__ = ["check_endpoints", "refusal"]
