"""Model providers by name: `llm:PROVIDER/MODEL` on the command line.

A provider that ships with the package is one module and one entry in
`BUILT_IN`, imported only when it is first used; any other is registered at
run time with `register_provider(name, factory)`. The factory is called with
the agent's endpoint options (`base_url`, `api_key`, `timeout`) and returns a
`Provider`.
"""

from __future__ import annotations

import importlib
from typing import Callable

from .provider import Provider

DEFAULT_PROVIDER = "openai"

BUILT_IN = {
    "openai": "corvane.llm.openai_provider:OpenAIProvider",  # any OpenAI-compatible endpoint
}

_registered: dict = {}


def register_provider(name: str, factory: Callable[..., Provider]) -> None:
    """Makes `llm:NAME/MODEL` (and `ChatAgent(model, provider=NAME)`) use `factory`."""
    if not isinstance(name, str) or not name or "/" in name or ":" in name:
        raise ValueError(f"a provider name is non-empty text without '/' or ':', not {name!r}")
    if not callable(factory):
        raise TypeError(f"provider {name!r}: the factory must be callable")
    _registered[name] = factory


def provider_names() -> list:
    return sorted(set(BUILT_IN) | set(_registered))


def make_provider(name: str, **options) -> Provider:
    """The named provider, built with the agent's endpoint options."""
    factory = _registered.get(name)
    if factory is None:
        if name not in BUILT_IN:
            raise ValueError(f"no model provider {name!r} (registered: "
                             f"{', '.join(provider_names())})")
        module, _, attribute = BUILT_IN[name].partition(":")
        factory = getattr(importlib.import_module(module), attribute)
    return factory(**options)


def split_model(reference: str) -> tuple[str, str]:
    """(provider, model) of what follows `llm:`: `PROVIDER/MODEL`, or a bare
    `MODEL` of the default provider. Served models are often named
    `org/model`: a first part that names no provider is part of the model's
    name, as it always was."""
    provider, slash, model = reference.partition("/")
    if not slash or (provider not in BUILT_IN and provider not in _registered):
        return DEFAULT_PROVIDER, reference
    if not model:
        raise ValueError(f"llm:{reference} names no model, as in llm:{provider}/MODEL")
    return provider, model
