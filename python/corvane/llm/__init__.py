"""Language-model agents over any model provider.

`ChatAgent` (agent.py) asks a model for each decision; what serves the model
is a provider (provider.py: the protocol), found by name in a registry
(registry.py: `llm:PROVIDER/MODEL`, any OpenAI-compatible endpoint by default,
openai_provider.py). One retry layer (retry.py) and a response cache (cache.py)
wrap any provider; prompt.py renders what the model is told and answers.py
reads the decision out of its answer.

The `openai` package is an optional extra (`pip install 'corvane[llm]'`) and is
imported only when an OpenAI-compatible provider is built.
"""

from __future__ import annotations

from ..outcome import PermanentError
from ..usage import Usage
from .agent import ChatAgent
from .answers import extract_decision, first_json_object, read_decision, reader_error
from .cache import CachingProvider
from .prompt import (FORMATS, RECENT_CLOSES, TASK, model_schema, render_observation,
                     repair_request, response_format, system_text)
from .provider import Completion, Failure, FormatRefused, InvalidDecision, Provider
from .openai_provider import MAX_ANSWER_BYTES, OpenAIProvider, read_completion
from .registry import (DEFAULT_PROVIDER, make_provider, provider_names, register_provider,
                       split_model)
from .retry import ModelError, Retrying

# Names of the single module this package once was.
Cost = Usage
OpenAIChatModel = OpenAIProvider


def is_permanent_error(exc: BaseException) -> bool:
    """True for a model failure that asking again cannot mend."""
    return isinstance(exc, PermanentError)


def is_connection_error(exc: BaseException) -> bool:
    """True for a model failure given up on because the endpoint could not be
    reached (a timeout is not one)."""
    return isinstance(exc, ModelError) and type(exc).__name__ == "APIConnectionError"


def __getattr__(name: str):
    if name == "SqliteResponseCache":
        # A response cache in one file is the run store's cache table.
        from ..store import SqliteStore

        return SqliteStore
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["ChatAgent", "InvalidDecision", "Provider", "Completion", "Failure",
           "register_provider", "render_observation", "read_decision", "extract_decision"]
