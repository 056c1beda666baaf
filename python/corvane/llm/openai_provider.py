"""Any OpenAI-compatible chat-completions endpoint (OpenAI, vLLM, Ollama,
OpenRouter, ...), through the `openai` package: an optional extra
(`pip install 'corvane[llm]'`), imported only when such a provider is built.

The client asks once (`max_retries=0`): retries belong to the agent's one
retry layer, which this provider tells what may pass on asking again.
"""

from __future__ import annotations

import asyncio
import email.utils
import json
import math
import os
import time
from typing import Optional
from urllib.parse import urlsplit

from ..text import valid_utf8
from ..usage import Usage
from .provider import Completion, Failure, FormatRefused, InvalidDecision

# A model's answer (the endpoint's whole response) past this many bytes is an
# invalid answer of that step; no decision needs a megabyte.
MAX_ANSWER_BYTES = 1024 * 1024

# Statuses worth asking again: a request timeout, a conflict, a rate limit, and
# every server error. Any other refusal answers the same way every time.
_TRANSIENT_STATUSES = (408, 409, 429)


class OpenAIProvider:
    """A provider for any OpenAI-compatible chat-completions endpoint."""

    def __init__(self, base_url=None, api_key=None, timeout=120.0):
        try:
            import openai
        except ImportError:
            raise ImportError("ChatAgent needs the openai package: pip install "
                              "'corvane[llm]'") from None

        self._openai = openai
        self._options = _endpoint(base_url, api_key, timeout)
        self.endpoint = self._options[0]
        self._client_key = None  # (event loop, endpoint options) of the client in use
        self._client = None

    async def generate(self, messages: list, settings: dict) -> Completion:
        # CPU on the event loop is what limits many concurrent lanes. The typed
        # `chat.completions.create` walks every message and the schema field by
        # field before sending and builds typed objects from the answer: about
        # half the CPU of a request. The client's plain `post` sends the same
        # fields with the same error classes, and the answer is read as JSON.
        client = await self._client_of_this_loop()
        try:
            content = await client.post(
                "/chat/completions", cast_to=bytes, body={"messages": messages, **settings})
        except (self._openai.BadRequestError, self._openai.UnprocessableEntityError) as exc:
            if "response_format" in settings:
                raise FormatRefused(str(exc)) from exc
            raise
        if len(content) > MAX_ANSWER_BYTES:
            # Never parsed, cached or stored: an answer this long is no decision.
            raise InvalidDecision(f"the model's answer is {len(content)} bytes, over the "
                                  f"{MAX_ANSWER_BYTES}-byte bound")
        try:
            body = json.loads(content)
        except ValueError:
            raise ValueError("the endpoint's answer is not JSON: "
                             + content[:200].decode("utf-8", "replace")) from None
        return read_completion(body)

    def classify(self, exc: Exception) -> Failure:
        openai = self._openai
        if isinstance(exc, openai.APIStatusError):
            transient = exc.status_code in _TRANSIENT_STATUSES or exc.status_code >= 500
            return Failure.RETRY if transient else Failure.PERMANENT
        # Timeouts, dropped or refused connections, an answer that is not JSON.
        return Failure.RETRY

    def retry_after(self, exc: Exception) -> Optional[float]:
        """The seconds the endpoint asked to wait (Retry-After), if it did."""
        response = getattr(exc, "response", None)
        headers = getattr(response, "headers", None)
        if headers is None:
            return None
        try:
            if headers.get("retry-after-ms") is not None:
                return float(headers["retry-after-ms"]) / 1000.0
            asked = headers.get("retry-after")
            if asked is None:
                return None
            try:
                return float(asked)
            except ValueError:
                return email.utils.parsedate_to_datetime(asked).timestamp() - time.time()
        except (ValueError, TypeError, OverflowError):
            return None

    async def check_endpoint(self, model: str) -> Optional[str]:
        """One cheap request: None when the endpoint may serve the model, else
        its refusal in its own words (no connection, 401, 403, 404)."""
        from ..probe import refusal

        base_url, api_key, timeout = self._options
        return await refusal(base_url, api_key, model, timeout)

    async def aclose(self) -> None:
        if self._client_key is not None:
            key, self._client_key, self._client = self._client_key, None, None
            if key[0] is asyncio.get_running_loop():
                await _release(key)

    async def _client_of_this_loop(self):
        loop = asyncio.get_running_loop()
        if self._client_key is None or self._client_key[0] is not loop:
            self._client_key, self._client = await _acquire(self._options)
        return self._client


def read_completion(body) -> Completion:
    """The answer's text and token counts from a chat-completions response body;
    what is missing counts as empty or zero."""
    body = body if isinstance(body, dict) else {}
    choices = body.get("choices")
    first = choices[0] if isinstance(choices, list) and choices else None
    message = first.get("message") if isinstance(first, dict) else None
    text = message.get("content") if isinstance(message, dict) else None
    usage = body.get("usage") if isinstance(body.get("usage"), dict) else {}
    details = usage.get("completion_tokens_details")
    reasoning = details.get("reasoning_tokens") if isinstance(details, dict) else None
    # A JSON escape can carry a lone surrogate, which no cache or store can hold.
    text = valid_utf8(text) if isinstance(text, str) else ""
    return Completion(text, Usage(_count(usage.get("prompt_tokens")),
                                  _count(usage.get("completion_tokens")), _count(reasoning)))


def _count(value) -> int:
    """A reported token count, kept as reported so that the runner's usage check
    sees (and charges) a nonsensical one; missing counts as 0, a count that is
    not a whole number as -1."""
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return -1
    if isinstance(value, float):
        return int(value) if math.isfinite(value) and value.is_integer() else -1
    return value


def _endpoint(base_url, api_key, timeout) -> tuple:
    """The endpoint options with the defaults the openai package would take,
    resolved once so the cache key and the client agree on them."""
    base_url = base_url or os.environ.get("OPENAI_BASE_URL") or "https://api.openai.com/v1"
    if urlsplit(base_url).scheme not in ("http", "https"):
        raise ValueError(f"base_url must be an http:// or https:// URL, not {base_url!r}")
    api_key = api_key if api_key is not None else os.environ.get("OPENAI_API_KEY")
    if not api_key:
        raise ValueError("ChatAgent needs an API key: pass api_key or set OPENAI_API_KEY "
                         "(any text will do for a local server that checks none)")
    return (base_url.rstrip("/"), api_key, float(timeout))


class _SharedClient:
    def __init__(self, client):
        self.client = client
        self.users = 0
        self.closer = None


# One client per event loop and endpoint, shared by the agents that use it:
# building a client costs tens of milliseconds (it loads the CA certificates)
# and the runner builds one agent per seed. Connections belong to the loop that
# opened them, hence one client per loop.
_clients: dict = {}


async def _acquire(options: tuple) -> tuple:
    import openai

    key = (asyncio.get_running_loop(), options)
    shared = _clients.get(key)
    if shared is None:
        base_url, api_key, timeout = options
        shared = _clients[key] = _SharedClient(openai.AsyncOpenAI(
            base_url=base_url, api_key=api_key, timeout=timeout, max_retries=0))
        shared.closer = _close_at_loop_end(key, shared)
        await shared.closer.__anext__()
    shared.users += 1
    return key, shared.client


async def _release(key: tuple) -> None:
    shared = _clients.get(key)
    if shared is None:
        return
    shared.users -= 1
    if shared.users == 0:
        await shared.closer.aclose()


async def _close_at_loop_end(key: tuple, shared: _SharedClient):
    # asyncio closes pending async generators when its loop shuts down, so the
    # client is closed even when no agent calls `aclose`.
    try:
        yield
    finally:
        _clients.pop(key, None)
        await shared.client.close()
