"""Corvane as an Inspect task: every model provider, the eval log viewer, eval sets.

    pip install 'corvane[inspect]'
    inspect eval corvane/trading --model PROVIDER/MODEL

`trading()` is the task (one sample per sealed seed), `import_log()` reads its
eval log into a run store, so `corvane report` and `corvane runs` work on it.
Corvane's own runner stays the fast, deterministic path: this package plays
each seed with that runner, the model answering through Inspect.

The name only sits inside the corvane package: its modules import the standard
library's `inspect` absolutely, which this package never shadows.
"""

from .. import library_missing

try:
    import inspect_ai  # noqa: F401
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise library_missing(__name__, "inspect_ai") from exc

from ._log import ImportedRun, ImportLogError, import_log, read_log
from ._task import (
    InspectModelAgent,
    TaskError,
    kernel,
    kernel_document,
    trading,
    trading_agent,
    trading_scorer,
)

__all__ = ["trading", "trading_agent", "trading_scorer", "kernel", "kernel_document",
           "InspectModelAgent", "TaskError", "import_log", "read_log", "ImportedRun",
           "ImportLogError"]
