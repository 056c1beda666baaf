"""Language-model agents over any OpenAI-compatible chat-completions endpoint.

`ChatAgent` shows the model each observation as compact text, asks for a
decision constrained by the published decision schema, checks the answer with
the engine's own reader, gives the model one chance to repair an invalid
answer, and reports what every decision cost. Transport failures (429, 5xx,
timeouts, dropped connections) are retried by the `openai` client itself, which
backs off exponentially with jitter and honours Retry-After.

Every model response can be cached under a hash of everything that determines
it, so a repeated evaluation makes no request and sees the same answers. The
cache is any object with `cache_get(key)` and `cache_put(key, value)`: a run
store, or `SqliteResponseCache` for standalone use.

The `openai` package is an optional extra (`pip install 'corvane[llm]'`) and is
imported only when a `ChatAgent` is built.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import math
import os
import sqlite3
import sys
import threading
from collections import deque
from dataclasses import dataclass
from typing import Optional
from urllib.parse import urlsplit

from . import corvane_py as native
from .text import valid_utf8
from .usage import Usage, priced

# The name this class had before usage was shared with the runner and the store.
Cost = Usage

# How many of the latest closes per symbol the model sees: enough for a trend,
# few enough that a hundred symbols fit a small context window.
RECENT_CLOSES = 10

# Tried in this order; an endpoint that refuses one is asked with the next.
FORMATS = ("json_schema", "json_object", "text")

# A model's answer (the endpoint's whole response) past this many bytes is an
# invalid answer of that step; no decision needs a megabyte.
MAX_ANSWER_BYTES = 1024 * 1024

TASK = (
    "You manage a trading portfolio. At every step you see the date, your cash (the "
    "account starts with 1.0), and for each symbol your position in shares and its "
    "most recent closing prices, oldest first. Answer with one decision as a single "
    "JSON object and nothing else. Each order sets the target weight of one symbol as "
    "a fraction of the portfolio's net asset value (positive long, negative short, 0 to "
    "flatten; an order beyond 5 in size is refused); symbols you leave out keep their "
    "position; an empty \"orders\" list holds."
)


class InvalidDecision(ValueError):
    """The model's answer was not a valid decision, even after one repair turn.

    `cost` holds what the attempt cost (the same dict a decision carries).
    """

    def __init__(self, message: str, cost: Optional[dict] = None):
        super().__init__(message)
        self.cost = cost if cost is not None else Cost().as_dict()


@dataclass(frozen=True)
class Completion:
    """One model answer: its text and the token usage the endpoint reported."""

    text: str
    tokens_in: int = 0
    tokens_out: int = 0
    reasoning_tokens: int = 0

    def to_json(self) -> str:
        return json.dumps(
            {
                "text": self.text,
                "tokens_in": self.tokens_in,
                "tokens_out": self.tokens_out,
                "reasoning_tokens": self.reasoning_tokens,
            },
            ensure_ascii=False,
            separators=(",", ":"),
        )

    @classmethod
    def from_json(cls, text: str) -> Optional["Completion"]:
        """None for anything but a stored completion, so a damaged entry is re-asked."""
        try:
            data = json.loads(text)
            return cls(
                str(data["text"]),
                int(data["tokens_in"]),
                int(data["tokens_out"]),
                int(data["reasoning_tokens"]),
            )
        except (ValueError, TypeError, KeyError):
            return None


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
    return Completion(text, _count(usage.get("prompt_tokens")),
                      _count(usage.get("completion_tokens")), _count(reasoning))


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


class FormatRefused(Exception):
    """The endpoint answered 400/422 to a request that asked for a response format."""


def is_permanent_error(exc: BaseException) -> bool:
    """True for an endpoint's refusal that will not change on asking again: a bad
    key, no permission, an unknown model, a request it cannot take. The `openai`
    client already retries what may pass (429, 5xx, timeouts, dropped connections)."""
    openai = sys.modules.get("openai")
    if openai is None:
        return False
    return isinstance(exc, (openai.AuthenticationError, openai.PermissionDeniedError,
                            openai.NotFoundError, openai.BadRequestError,
                            openai.UnprocessableEntityError))


def is_connection_error(exc: BaseException) -> bool:
    """True for an endpoint that could not be reached (refused, reset, unknown
    host) after the client's own retries; a timeout is not one."""
    openai = sys.modules.get("openai")
    if openai is None:
        return False
    return isinstance(exc, openai.APIConnectionError) \
        and not isinstance(exc, openai.APITimeoutError)


class OpenAIChatModel:
    """The one model interface: `await generate(messages, settings)` -> Completion.

    `settings` are the request's fields beside the messages: the model, the
    sampling parameters and, optionally, `response_format`. Retries happen
    inside the `openai` client.
    """

    def __init__(self, base_url: str, api_key: str, timeout: float, max_retries: int):
        import openai

        self._openai = openai
        self.client = openai.AsyncOpenAI(
            base_url=base_url, api_key=api_key, timeout=timeout, max_retries=max_retries
        )

    async def generate(self, messages: list, settings: dict) -> Completion:
        # CPU on the event loop is what limits many concurrent lanes. The typed
        # `chat.completions.create` walks every message and the schema field by
        # field before sending and builds typed objects from the answer: about
        # half the CPU of a request. The client's plain `post` sends the same
        # fields through the same retries and error classes, and the answer is
        # read as JSON.
        try:
            content = await self.client.post(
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

    async def aclose(self) -> None:
        await self.client.close()


def _endpoint(base_url, api_key, timeout, max_retries) -> tuple:
    """The endpoint options with the defaults the openai package would take,
    resolved once so the cache key and the client agree on them."""
    try:
        import openai  # noqa: F401
    except ImportError:
        raise ImportError("ChatAgent needs the openai package: pip install 'corvane[llm]'") \
            from None
    base_url = base_url or os.environ.get("OPENAI_BASE_URL") or "https://api.openai.com/v1"
    if urlsplit(base_url).scheme not in ("http", "https"):
        raise ValueError(f"base_url must be an http:// or https:// URL, not {base_url!r}")
    api_key = api_key if api_key is not None else os.environ.get("OPENAI_API_KEY")
    if not api_key:
        raise ValueError("ChatAgent needs an API key: pass api_key or set OPENAI_API_KEY "
                         "(any text will do for a local server that checks none)")
    return (base_url.rstrip("/"), api_key, float(timeout), int(max_retries))


class _SharedClient:
    def __init__(self, model: OpenAIChatModel):
        self.model = model
        self.users = 0
        self.closer = None


# One client per event loop and endpoint, shared by the agents that use it:
# building a client costs tens of milliseconds (it loads the CA certificates)
# and the runner builds one agent per seed. Connections belong to the loop that
# opened them, hence one client per loop.
_clients: dict = {}


async def _acquire(endpoint: tuple) -> tuple:
    key = (asyncio.get_running_loop(), endpoint)
    shared = _clients.get(key)
    if shared is None:
        shared = _clients[key] = _SharedClient(OpenAIChatModel(*endpoint))
        shared.closer = _close_at_loop_end(key, shared)
        await shared.closer.__anext__()
    shared.users += 1
    return key, shared.model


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
        await shared.model.aclose()


class ChatAgent:
    """A trading agent backed by a chat model; `decide` is a coroutine."""

    def __init__(
        self,
        model,
        base_url=None,
        api_key=None,
        temperature=0.0,
        seed=None,
        max_tokens=None,
        system_prompt=None,
        history=0,
        price_in_per_mtok=0.0,
        price_out_per_mtok=0.0,
        timeout=120.0,
        max_retries=5,
        cache=None,
        name=None,
    ):
        _check_options(model, temperature, seed, max_tokens, history, price_in_per_mtok,
                       price_out_per_mtok, timeout, max_retries)
        self.model = model
        self.name = name if name is not None else f"llm:{model}"
        self.system_prompt = system_prompt
        self.price_in_per_mtok = float(price_in_per_mtok)
        self.price_out_per_mtok = float(price_out_per_mtok)
        self.cache = cache
        self.replicate = 0   # which execution of an evaluation asks; part of the cache key
        # Every field of the request beside the messages; all of it is in the cache key.
        self._settings = {"model": model, "temperature": float(temperature)}
        if seed is not None:
            self._settings["seed"] = seed
        if max_tokens is not None:
            self._settings["max_tokens"] = max_tokens
        self._endpoint = _endpoint(base_url, api_key, timeout, max_retries)
        self.base_url = self._endpoint[0]
        self._client_key = None  # (event loop, endpoint) of the client in use
        self._llm = None
        self._past = deque(maxlen=history)  # (user text, decision text) of earlier steps
        self._format = None  # index into FORMATS, settled on first use
        # Totals over every decision, for progress displays and budgets.
        self.tokens_in = 0
        self.tokens_out = 0
        self.reasoning_tokens = 0
        self.cost_usd = 0.0
        self.spent_usd = 0.0  # the cost of the answers not taken from the cache
        self.requests = 0
        self.cache_hits = 0
        self.invalid_decisions = 0

    async def decide(self, observation: dict) -> dict:
        user = render_observation(observation)
        messages = [{"role": "system", "content": self._system_text(observation.get("mandate"))}]
        for past_user, past_decision in self._past:
            messages.append({"role": "user", "content": past_user})
            messages.append({"role": "assistant", "content": past_decision})
        messages.append({"role": "user", "content": user})

        answer, cost = await self._ask(messages)
        decision_text, problem = read_decision(answer)
        if problem is not None:
            messages.append({"role": "assistant", "content": answer})
            messages.append({"role": "user", "content": repair_request(problem)})
            answer, repair_cost = await self._ask(messages)
            cost = cost + repair_cost
            decision_text, problem = read_decision(answer)
            if problem is not None:
                self.invalid_decisions += 1
                raise InvalidDecision(
                    f"{self.name}: the answer is not a valid decision after one repair turn: "
                    f"{problem}",
                    cost.as_dict(),
                )
        self._past.append((user, decision_text))
        decision = json.loads(decision_text)
        decision["cost"] = cost.as_dict()
        return decision

    async def check_endpoint(self) -> Optional[str]:
        """One cheap request: None when the endpoint may serve the model, else
        its refusal in its own words (no connection, 401, 403, 404)."""
        from .probe import refusal

        base_url, api_key, timeout, _ = self._endpoint
        return await refusal(base_url, api_key, self.model, timeout)

    async def aclose(self) -> None:
        """Lets go of the HTTP client; call it from the event loop that used the agent.

        The client is closed once no agent uses it, or when its event loop shuts down.
        """
        if self._client_key is not None:
            key, self._client_key, self._llm = self._client_key, None, None
            if key[0] is asyncio.get_running_loop():
                await _release(key)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        await self.aclose()

    # -- the conversation -------------------------------------------------

    def _system_text(self, mandate) -> str:
        return system_text(mandate, self.system_prompt)

    # -- one model answer: format fallback, cache, cost --------------------

    async def _ask(self, messages: list) -> tuple[str, Cost]:
        if self._format is None:
            self._format = self._remembered_format()
        for index in range(self._format, len(FORMATS)):
            settings = dict(self._settings)
            response_format = _response_format(FORMATS[index])
            if response_format is not None:
                settings["response_format"] = response_format
            hits = self.cache_hits
            try:
                completion = await self._cached_generate(messages, settings)
            except FormatRefused:
                continue
            if index != self._format:
                self._remember_refusals(self._format, index)
                self._format = index
            cost = self._account(completion)
            if self.cache_hits == hits:
                self.spent_usd += cost.cost_usd
            return completion.text, cost
        raise AssertionError("the plain-text format is never refused")  # pragma: no cover

    async def _cached_generate(self, messages: list, settings: dict) -> Completion:
        key = None
        if self.cache is not None:
            key = self._cache_key(messages, settings)
            stored = self.cache.cache_get(key)
            if stored is not None:
                completion = Completion.from_json(stored)
                if completion is not None:
                    self.cache_hits += 1
                    return completion
        self.requests += 1
        completion = await (await self._model()).generate(messages, settings)
        if key is not None:
            # Stored before it is used, so a paid answer survives a crash further on.
            # The first answer stored for a question wins: when two lanes asked the
            # same question at once, both use that one, as a replay from the cache will.
            self.cache.cache_put(key, completion.to_json())
            stored = Completion.from_json(self.cache.cache_get(key) or "")
            if stored is not None:
                completion = stored
        return completion

    async def _model(self) -> OpenAIChatModel:
        loop = asyncio.get_running_loop()
        if self._client_key is None or self._client_key[0] is not loop:
            self._client_key, self._llm = await _acquire(self._endpoint)
        return self._llm

    def set_replicate(self, replicate: int) -> None:
        """Asked by the runner for every replicate after the first: a replicate
        is a fresh sample of the model, so it must not be served another's answers."""
        self.replicate = int(replicate)

    def _cache_key(self, messages: list, settings: dict) -> str:
        question = {"base_url": self.base_url, "messages": messages, "settings": settings}
        if self.replicate:
            # The first replicate keeps the key it always had, so existing caches still hit.
            question["replicate"] = self.replicate
        return "llm:" + _digest(question)

    def _refusal_key(self, fmt: str) -> str:
        return "llm-refuses:" + _digest({"base_url": self.base_url, "model": self.model,
                                         "format": fmt})

    def _remembered_format(self) -> int:
        """The first format this endpoint has not refused (as far as the cache knows)."""
        if self.cache is None:
            return 0
        for index, fmt in enumerate(FORMATS[:-1]):
            if self.cache.cache_get(self._refusal_key(fmt)) is None:
                return index
        return len(FORMATS) - 1

    def _remember_refusals(self, start: int, accepted: int) -> None:
        if self.cache is None:
            return
        for fmt in FORMATS[start:accepted]:
            self.cache.cache_put(self._refusal_key(fmt), "refused")

    def _account(self, completion: Completion) -> Cost:
        # Reasoning tokens are billed inside the output tokens: never added twice.
        cost_usd = (priced(completion.tokens_in, self.price_in_per_mtok)
                    + priced(completion.tokens_out, self.price_out_per_mtok)) / 1e6
        cost = Cost(completion.tokens_in, completion.tokens_out, completion.reasoning_tokens,
                    cost_usd)
        self.tokens_in += cost.tokens_in
        self.tokens_out += cost.tokens_out
        self.reasoning_tokens += cost.reasoning_tokens
        self.cost_usd += cost.cost_usd
        return cost


class SqliteResponseCache:
    """A response cache in one SQLite file, for use without a run store.

    The first value stored under a key stays: it is the one a run has used.
    """

    def __init__(self, path):
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute(
            "CREATE TABLE IF NOT EXISTS responses (key TEXT PRIMARY KEY, value TEXT NOT NULL)"
        )

    def cache_get(self, key: str) -> Optional[str]:
        with self._lock:
            row = self._db.execute("SELECT value FROM responses WHERE key = ?", (key,)).fetchone()
        return None if row is None else row[0]

    def cache_put(self, key: str, value: str) -> None:
        with self._lock:
            self._db.execute(
                "INSERT OR IGNORE INTO responses (key, value) VALUES (?, ?)", (key, value)
            )

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


# -- reading answers ------------------------------------------------------


def read_decision(answer: str) -> tuple[Optional[str], Optional[str]]:
    """(decision JSON text, None) for a valid answer, else (None, the problem).

    The answer may be the bare object or hold it in prose or a code fence; the
    first JSON object in it is the decision.
    """
    candidate = first_json_object(answer)
    if candidate is None:
        return None, "the answer holds no JSON object"
    if native.validate_decision_json(candidate):
        return candidate, None
    return None, _reader_error(candidate)


def first_json_object(text: str) -> Optional[str]:
    decoder = json.JSONDecoder()
    start = text.find("{")
    while start != -1:
        try:
            value, end = decoder.raw_decode(text, start)
        except (ValueError, RecursionError):  # deep nesting is the model's fault, not ours
            value = None
        if isinstance(value, dict):
            return text[start:end]
        start = text.find("{", start + 1)
    return None


_scratch_env = None
_READER_PREFIX = "invalid decision JSON: "


def _reader_error(candidate: str) -> str:
    """The engine reader's own message for an invalid decision.

    `validate_decision_json` only says yes or no; stepping an environment gives
    the reader's message. A refused step leaves the environment untouched, so
    one small scratch environment serves every call.
    """
    global _scratch_env
    if _scratch_env is None:
        _scratch_env = native.TradingEnv(n_symbols=1, n_days=2, seed=0)
    try:
        _scratch_env.step(candidate)
    except native.InvalidJson as exc:
        message = str(exc)
        at = message.find(_READER_PREFIX)
        return message[at + len(_READER_PREFIX):] if at != -1 else message
    except native.CorvaneError as exc:
        return str(exc)
    return "not a valid decision"  # pragma: no cover (validate said it was invalid)


reader_error = _reader_error


def system_text(mandate=None, system_prompt=None) -> str:
    """The system message of a model agent: the task, the decision contract and
    the mandate, if there is one."""
    task = TASK if system_prompt is None else system_prompt
    parts = [task, "The decision must match this JSON Schema:\n" + _compact_schema()]
    if mandate is not None:
        parts.append("Your mandate: " + _mandate_text(mandate))
    return "\n\n".join(parts)


def repair_request(problem: str) -> str:
    return (
        f"That answer is not a valid decision: {problem}. "
        "Reply with the corrected decision as one JSON object and nothing else."
    )


# -- rendering --------------------------------------------------------------


def render_observation(observation: dict) -> str:
    """The observation as compact text: one line per symbol."""
    shares = {p["symbol"]: p["shares"] for p in observation.get("portfolio", [])}
    lines = [
        f"date {observation.get('date', '?')}; cash {_number(observation.get('cash'))}",
        f"symbol | shares | last {RECENT_CLOSES} closes, oldest first",
    ]
    news = []
    for snapshot in observation.get("symbols", []):
        symbol = snapshot["symbol"]
        closes = " ".join(_number(c) for c in snapshot.get("close_history", [])[-RECENT_CLOSES:])
        line = f"{symbol} | {_number(shares.get(symbol, 0.0))} | {closes}"
        fundamentals = snapshot.get("fundamentals") or {}
        if fundamentals:
            line += " | " + " ".join(f"{k}={_number(v)}" for k, v in fundamentals.items())
        lines.append(line)
        news.extend(f"{symbol}: {item}" for item in snapshot.get("news") or [])
    if news:
        lines.append("news:")
        lines.extend(news)
    return "\n".join(lines)


def _number(value) -> str:
    if value is None:
        return "n/a"  # a non-finite value reaches the agent as null
    return f"{value:.6g}"


def _mandate_text(mandate) -> str:
    if isinstance(mandate, str):
        return mandate
    if isinstance(mandate, dict) and mandate.get("text"):
        return mandate["text"]
    return json.dumps(mandate, separators=(",", ":"), sort_keys=True)


_schema_cache = None


def _published_schema() -> dict:
    global _schema_cache
    if _schema_cache is None:
        _schema_cache = model_schema(native.decision_schema_json())
    return _schema_cache


def model_schema(schema_text: str) -> dict:
    """The decision schema without its `cost` part: the runner measures what a
    model's answer cost, so a model cannot set it and is not asked to (it would
    only spend tokens on every call)."""
    schema = json.loads(schema_text)
    schema.get("properties", {}).pop("cost", None)
    schema.get("$defs", {}).pop("DecisionCost", None)
    return schema


_compact_schema_text = None


def _compact_schema() -> str:
    global _compact_schema_text
    if _compact_schema_text is None:
        _compact_schema_text = json.dumps(_published_schema(), separators=(",", ":"))
    return _compact_schema_text


def _response_format(fmt: str) -> Optional[dict]:
    if fmt == "json_schema":
        return {"type": "json_schema",
                "json_schema": {"name": "decision", "schema": _published_schema()}}
    if fmt == "json_object":
        return {"type": "json_object"}
    return None


def _digest(payload: dict) -> str:
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _check_options(model, temperature, seed, max_tokens, history, price_in, price_out,
                   timeout, max_retries) -> None:
    if not isinstance(model, str) or not model:
        raise ValueError("model must be a non-empty string")
    for label, value in (("temperature", temperature), ("price_in_per_mtok", price_in),
                         ("price_out_per_mtok", price_out)):
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not math.isfinite(value) or value < 0:
            raise ValueError(f"{label} must be a finite number >= 0, not {value!r}")
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) \
            or not timeout > 0 or not math.isfinite(timeout):
        raise ValueError(f"timeout must be a finite number of seconds > 0, not {timeout!r}")
    for label, value, low in (("history", history, 0), ("max_retries", max_retries, 0),
                              ("max_tokens", max_tokens, 1), ("seed", seed, None)):
        if value is None and label in ("max_tokens", "seed"):
            continue
        if isinstance(value, bool) or not isinstance(value, int) \
                or (low is not None and value < low):
            bound = "" if low is None else f" >= {low}"
            raise ValueError(f"{label} must be an integer{bound}, not {value!r}")


__all__ = ["ChatAgent", "InvalidDecision", "SqliteResponseCache", "OpenAIChatModel",
           "Completion", "render_observation", "read_decision"]
