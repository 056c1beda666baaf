"""The one retry layer of a model agent, around any provider.

A failure the provider calls transient is asked again after an exponential
backoff with jitter (or as long as the endpoint's Retry-After asks), up to
`retries` times. Once the retries are spent, or at once for a permanent
failure, it is raised as a `PermanentError` chained to the failure, so that
nothing above asks again.
"""

from __future__ import annotations

import asyncio
import random

from ..outcome import InvalidAnswer, PermanentError
from .provider import Completion, Failure, FormatRefused, InvalidDecision

FIRST_BACKOFF_S = 0.5
MAX_BACKOFF_S = 8.0
# A Retry-After beyond this is not honoured: the backoff applies instead.
MAX_RETRY_AFTER_S = 60.0


class ModelError(PermanentError):
    """A model failure its provider has given up on; `__cause__` is the failure."""


_named: dict = {}


def given_up(exc: Exception) -> ModelError:
    """`exc` as a ModelError of the same class name and message, so that a run's
    failure text reads as the failure itself ("AuthenticationError: ...")."""
    cls = type(exc)
    named = _named.get(cls)
    if named is None:
        named = _named[cls] = type(cls.__name__, (ModelError,), {"__module__": __name__})
    return named(str(exc))


class Retrying:
    """A provider whose transient failures are asked again."""

    def __init__(self, provider, retries: int):
        self.provider = provider
        self.retries = retries
        self.endpoint = provider.endpoint

    async def generate(self, messages: list, settings: dict) -> Completion:
        attempt = 0
        while True:
            try:
                return await self.provider.generate(messages, settings)
            except (FormatRefused, InvalidAnswer, PermanentError):
                raise
            except Exception as exc:
                failure = self.provider.classify(exc)
                if failure is Failure.INVALID:
                    raise InvalidDecision(str(exc)) from exc
                if failure is Failure.PERMANENT or attempt == self.retries:
                    raise given_up(exc) from exc
                wait = self._wait(exc, attempt)
            await asyncio.sleep(wait)
            attempt += 1

    def classify(self, exc: Exception) -> Failure:
        return self.provider.classify(exc)

    def _wait(self, exc: Exception, attempt: int) -> float:
        asked = getattr(self.provider, "retry_after", None)
        seconds = asked(exc) if asked is not None else None
        if seconds is not None and 0 < seconds <= MAX_RETRY_AFTER_S:
            return seconds
        backoff = min(FIRST_BACKOFF_S * 2.0 ** attempt, MAX_BACKOFF_S)
        return backoff * (1.0 - 0.25 * random.random())
