"""`ChatAgent`: a trading agent backed by a chat model from any provider.

It shows the model each observation as compact text, asks for a decision
constrained by the published decision schema, checks the answer with the
engine's own reader, gives the model one chance to repair an invalid answer,
and returns the decision with what it cost. The provider answers through one
retry layer and, given a cache, through the response cache.
"""

from __future__ import annotations

import json
import math
from collections import deque
from typing import Optional

from ..outcome import Answer
from ..usage import Usage, priced
from .answers import read_decision
from .cache import CachingProvider
from .prompt import FORMATS, render_observation, repair_request, response_format, system_text
from .provider import Completion, FormatRefused, InvalidDecision
from .registry import DEFAULT_PROVIDER, make_provider
from .retry import Retrying


class ChatAgent:
    """A trading agent backed by a chat model; `decide` is a coroutine.

    `provider` names a registered provider (the default serves any
    OpenAI-compatible endpoint); `timeout` bounds one request and
    `max_retries` how often a transient failure is asked again.
    """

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
        provider=DEFAULT_PROVIDER,
    ):
        _check_options(model, temperature, seed, max_tokens, history, price_in_per_mtok,
                       price_out_per_mtok, timeout, max_retries)
        self.model = model
        self.provider = provider
        self.name = name if name is not None else _default_name(provider, model)
        self.system_prompt = system_prompt
        self.price_in_per_mtok = float(price_in_per_mtok)
        self.price_out_per_mtok = float(price_out_per_mtok)
        self.cache = cache
        # Every field of the request beside the messages; all of it is in the cache key.
        self._settings = {"model": model, "temperature": float(temperature)}
        if seed is not None:
            self._settings["seed"] = seed
        if max_tokens is not None:
            self._settings["max_tokens"] = max_tokens
        self._served = make_provider(provider, base_url=base_url, api_key=api_key,
                                     timeout=timeout)
        self._model = CachingProvider(Retrying(self._served, max_retries), cache)
        self.base_url = self._served.endpoint
        self._past = deque(maxlen=history)  # (user text, decision text) of earlier steps
        self._format = None  # index into FORMATS, settled on first use
        # Totals over every decision, for progress displays and budgets.
        self.tokens_in = 0
        self.tokens_out = 0
        self.reasoning_tokens = 0
        self.cost_usd = 0.0
        self.spent_usd = 0.0  # the cost of the answers not taken from the cache
        self.requests = 0
        self.invalid_decisions = 0

    @property
    def cache_hits(self) -> int:
        return self._model.hits

    @property
    def replicate(self) -> int:
        return self._model.replicate

    def set_replicate(self, replicate: int) -> None:
        """Asked by the runner for every replicate after the first: a replicate
        is a fresh sample of the model, so it must not be served another's answers."""
        self._model.replicate = int(replicate)

    async def decide(self, observation: dict) -> Answer:
        user = render_observation(observation)
        messages = [{"role": "system",
                     "content": system_text(observation.get("mandate"), self.system_prompt)}]
        for past_user, past_decision in self._past:
            messages.append({"role": "user", "content": past_user})
            messages.append({"role": "assistant", "content": past_decision})
        messages.append({"role": "user", "content": user})

        answer, usage = await self._ask(messages)
        decision_text, problem = read_decision(answer)
        if problem is not None:
            messages.append({"role": "assistant", "content": answer})
            messages.append({"role": "user", "content": repair_request(problem)})
            answer, repair_usage = await self._ask(messages)
            usage = usage + repair_usage
            decision_text, problem = read_decision(answer)
            if problem is not None:
                self.invalid_decisions += 1
                raise InvalidDecision(
                    f"{self.name}: the answer is not a valid decision after one repair turn: "
                    f"{problem}", usage)
        self._past.append((user, decision_text))
        return Answer(json.loads(decision_text), usage)

    async def check_endpoint(self) -> Optional[str]:
        """None when the provider may serve the model, else its refusal in its
        own words; a provider that cannot tell says nothing."""
        check = getattr(self._served, "check_endpoint", None)
        return None if check is None else await check(self.model)

    async def aclose(self) -> None:
        """Lets go of the provider's connections; call it from the event loop that
        used the agent (they are also let go when that loop shuts down)."""
        close = getattr(self._served, "aclose", None)
        if close is not None:
            await close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        await self.aclose()

    async def _ask(self, messages: list) -> tuple[str, Usage]:
        """One answer and its usage, in the first response format the endpoint takes."""
        if self._format is None:
            self._format = self._model.first_unrefused(self.model, FORMATS)
        for index in range(self._format, len(FORMATS)):
            settings = dict(self._settings)
            wanted = response_format(FORMATS[index])
            if wanted is not None:
                settings["response_format"] = wanted
            hits = self._model.hits
            try:
                completion = await self._model.generate(messages, settings)
            except FormatRefused:
                continue
            finally:
                asked = self._model.hits == hits
                self.requests += asked
            if index != self._format:
                self._model.remember_refused(self.model, FORMATS[self._format:index])
                self._format = index
            usage = self._account(completion)
            if asked:
                self.spent_usd += usage.cost_usd
            return completion.text, usage
        raise AssertionError("the plain-text format is never refused")  # pragma: no cover

    def _account(self, completion: Completion) -> Usage:
        # Reasoning tokens are billed inside the output tokens: never added twice.
        reported = completion.usage
        cost_usd = reported.cost_usd + (
            priced(reported.tokens_in, self.price_in_per_mtok)
            + priced(reported.tokens_out, self.price_out_per_mtok)) / 1e6
        usage = Usage(reported.tokens_in, reported.tokens_out, reported.reasoning_tokens,
                      cost_usd)
        self.tokens_in += usage.tokens_in
        self.tokens_out += usage.tokens_out
        self.reasoning_tokens += usage.reasoning_tokens
        self.cost_usd += usage.cost_usd
        return usage


def _default_name(provider: str, model: str) -> str:
    return f"llm:{model}" if provider == DEFAULT_PROVIDER else f"llm:{provider}/{model}"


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
