"""A response cache around any provider.

Every answer is stored under a hash of everything that determines it (where
the model is served, the messages, every request setting and, after the first,
the replicate) before it is used, so a repeated evaluation makes no request and
sees the same answers. The cache is any object with `cache_get(key)` and
`cache_put(key, value)`: a run store. The first value stored under a key stays.
"""

from __future__ import annotations

import hashlib
import json
from typing import Optional

from .provider import Completion, Failure


class CachingProvider:
    """`provider` behind `cache` (None: every question is asked)."""

    def __init__(self, provider, cache):
        self.provider = provider
        self.cache = cache
        self.endpoint = provider.endpoint
        self.replicate = 0   # which execution of an evaluation asks; part of the key
        self.hits = 0

    async def generate(self, messages: list, settings: dict) -> Completion:
        if self.cache is None:
            return await self.provider.generate(messages, settings)
        key = self._key(messages, settings)
        stored = self._stored(key)
        if stored is not None:
            self.hits += 1
            return stored
        completion = await self.provider.generate(messages, settings)
        # Stored before it is used, so a paid answer survives a crash further on.
        # The first answer stored for a question wins: when two lanes asked the
        # same question at once, both use that one, as a replay from the cache will.
        self.cache.cache_put(key, completion.to_json())
        return self._stored(key) or completion

    def classify(self, exc: Exception) -> Failure:
        return self.provider.classify(exc)

    def first_unrefused(self, model: str, formats: tuple) -> int:
        """The index of the first of `formats` this endpoint has not refused
        for `model`, as far as the cache knows (the last is never refused)."""
        if self.cache is None:
            return 0
        for index, fmt in enumerate(formats[:-1]):
            if self.cache.cache_get(self._refusal_key(model, fmt)) is None:
                return index
        return len(formats) - 1

    def remember_refused(self, model: str, formats) -> None:
        if self.cache is not None:
            for fmt in formats:
                self.cache.cache_put(self._refusal_key(model, fmt), "refused")

    def _stored(self, key: str) -> Optional[Completion]:
        stored = self.cache.cache_get(key)
        return None if stored is None else Completion.from_json(stored)

    def _key(self, messages: list, settings: dict) -> str:
        question = {"base_url": self.endpoint, "messages": messages, "settings": settings}
        if self.replicate:
            # The first replicate keeps the key it always had, so existing caches still hit.
            question["replicate"] = self.replicate
        return "llm:" + _digest(question)

    def _refusal_key(self, model: str, fmt: str) -> str:
        return "llm-refuses:" + _digest({"base_url": self.endpoint, "model": model,
                                         "format": fmt})


def _digest(payload: dict) -> str:
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
