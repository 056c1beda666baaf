"""What became of a decision, as values rather than text.

The runner, the model providers and the store share these: a provider raises
one of the two failure classes below once its own retries are spent, and the
runner reads the class, never the message.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Union

from .usage import Usage

# The decision applied when an agent gave none that can be used (invalid,
# error, timeout, budget hold): every position kept as it is.
HOLD = '{"orders":[]}'


class Status(str, enum.Enum):
    """A decision's outcome, stored in its own column; the reason text is kept
    whole beside it."""

    OK = "ok"
    INVALID = "invalid"            # the answer was not a valid decision: held
    ERROR = "error"                # the agent raised: held
    TIMEOUT = "timeout"            # no answer in time: held
    BUDGET_HOLD = "budget hold"    # not asked, the budget was spent: held
    REPLAYED = "replayed"          # read back from the store on resume


class PermanentError(Exception):
    """A failure that answers the same way every time it is asked (a bad key,
    an unknown model, an endpoint that is not there): asking again only costs
    time."""


class InvalidAnswer(ValueError):
    """The agent answered, but not with a valid decision (after any repair it
    tries); `usage` is what the answer cost."""

    def __init__(self, message: str, usage: Usage | None = None):
        super().__init__(message)
        self.usage = usage if usage is not None else Usage()


@dataclass(frozen=True)
class Answer:
    """A decision with what it cost, returned beside it rather than inside it."""

    decision: Union[dict, str]
    usage: Usage = field(default_factory=Usage)
