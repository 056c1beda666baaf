"""The seam between a chat agent and whatever serves its model.

A provider is any object with

- `endpoint`: where the model is served (a URL, or any text naming it); part
  of every cache key, so two providers never share answers;
- `async generate(messages, settings) -> Completion`: one answer. `settings`
  are the request's fields beside the messages (the model, the sampling
  parameters, optionally `response_format`); a provider that cannot honour a
  `response_format` raises `FormatRefused` and is asked again without it;
- `classify(exc) -> Failure`: whether a failure of `generate` may pass when
  asked again, never will, or is an answer that cannot be a decision.

and, optionally, `retry_after(exc)` (seconds the endpoint asked to wait),
`async check_endpoint(model)` (its refusal in its own words, or None) and
`async aclose()`. Retries and the response cache wrap any provider, once
(`retry.Retrying`, `cache.CachingProvider`); a provider itself asks once.
"""

from __future__ import annotations

import enum
import json
from dataclasses import dataclass, field
from typing import Optional, Protocol

from ..outcome import InvalidAnswer
from ..usage import Usage


class Failure(enum.Enum):
    RETRY = "retry"            # may pass when asked again: a busy endpoint, a dropped connection
    PERMANENT = "permanent"    # answers the same every time: a bad key, an unknown model
    INVALID = "invalid"        # an answer, but no decision can come of it


@dataclass(frozen=True)
class Completion:
    """One model answer: its text and what the provider reported it cost."""

    text: str
    usage: Usage = field(default_factory=Usage)

    def to_json(self) -> str:
        stored = {"text": self.text, "tokens_in": self.usage.tokens_in,
                  "tokens_out": self.usage.tokens_out,
                  "reasoning_tokens": self.usage.reasoning_tokens}
        if self.usage.cost_usd:
            # Only a provider that prices its own answers adds this, so the
            # entries of every other provider keep the bytes they always had.
            stored["cost_usd"] = self.usage.cost_usd
        return json.dumps(stored, ensure_ascii=False, separators=(",", ":"))

    @classmethod
    def from_json(cls, text: str) -> Optional["Completion"]:
        """None for anything but a stored completion, so a damaged entry is re-asked."""
        try:
            data = json.loads(text)
            return cls(str(data["text"]), Usage(
                int(data["tokens_in"]), int(data["tokens_out"]),
                int(data["reasoning_tokens"]), float(data.get("cost_usd", 0.0))))
        except (ValueError, TypeError, KeyError, AttributeError):
            return None


class InvalidDecision(InvalidAnswer):
    """The model's answer was not a valid decision, even after one repair turn.

    `usage` holds what the attempt cost.
    """

    @property
    def cost(self) -> dict:
        """The usage as a decision's cost field, as this error once carried it."""
        return self.usage.as_dict()


class FormatRefused(Exception):
    """The endpoint refused the `response_format` a request asked for."""


class Provider(Protocol):
    endpoint: str

    async def generate(self, messages: list, settings: dict) -> Completion: ...

    def classify(self, exc: Exception) -> Failure: ...
