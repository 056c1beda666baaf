"""What failed decisions do to a run: each kind is told once per agent as it
happens, and with --on-error stop the first failure in (step, agent, seed)
order ends the run, whatever finished first."""

from __future__ import annotations

import os
import sysconfig
import traceback

from .config import RunConfig
from .outcome import Status


class RunError(Exception):
    """A failure the user can fix (an agent that cannot be built, a stopped run);
    reported as one line, without a traceback."""


class Failures:
    def __init__(self, config: RunConfig, lanes: list, progress):
        self.config, self.lanes, self.progress = config, lanes, progress
        self.failure = None      # ((step, agent index, seed index), message)
        self.lane_tasks = {}     # (agent index, seed index) -> [task, current step]
        self.spoken = set()      # (agent index, kind of failure) already told

    def stopped(self, step: int, agent_index: int, lane: int) -> bool:
        return self.failure is not None and (step, agent_index, lane) > self.failure[0]

    def where(self, run, i: int, step: int) -> str:
        lane = self.lanes[i]
        replicate = f" (replicate {lane.replicate})" if lane.replicate else ""
        return f"agent {run.spec.name!r} at seed {lane.seed}{replicate}, step {step}"

    def asked(self, run, i: int, step: int, d, first_step_stops: bool = False) -> bool:
        """Tells a freshly asked decision's failure; True when it stops the run
        (with `first_step_stops`, also a first step failed alike on every seed)."""
        if d.error is not None:
            self.speak(run, i, step, d)
        if first_step_stops and step == 0 and self._stopped_at_first_step(run, i, d):
            return True
        if d.error is not None and self.config.on_error == "stop":
            self.fail(step, run, i, d)
            return True
        return False

    def speak(self, run, i: int, step: int, d) -> None:
        """Tells the first failed decision of each kind per agent at once, so a
        wrong setting shows in seconds, not at the end of the run."""
        kind = (run.index, failure_kind(d.error))
        if kind in self.spoken or d.status is Status.BUDGET_HOLD \
                or self.config.on_error == "stop":
            return  # (a stop says it in its own line)
        self.spoken.add(kind)
        tell = getattr(self.progress, "failure", None)
        if tell is not None:
            tell(f"{self.where(run, i, step)} {d.error}")

    def _stopped_at_first_step(self, run, i: int, d) -> bool:
        """Stops the run when the agent's first step failed on every seed in the
        same way that asking again cannot mend (a refusal, an unreachable
        endpoint): the rest of the run would fail alike, for hours."""
        run.first_step[i] = d.fatal
        kinds = set(run.first_step.values())
        if len(run.first_step) < len(self.lanes) or len(kinds) != 1 or None in kinds:
            return False
        self.fail(0, run, i, d, f"agent {run.spec.name!r} stopped: its first step failed "
                                f"on every seed: {d.error}")
        return True

    def fail(self, step: int, run, i: int, d, message=None) -> None:
        """Keeps the first failure in (step, agent, seed) order and ends the lanes
        already past it."""
        key = (step, run.index, i)
        if self.failure is not None and self.failure[0] < key:
            return
        self.failure = (key, message or f"{self.where(run, i, step)} {d.error}")
        for (agent_index, lane), (task, at) in self.lane_tasks.items():
            if (at, agent_index, lane) > key:
                task.cancel()

    def check(self) -> None:
        if self.failure is not None:
            raise RunError(self.failure[1])


def failure_kind(error: str) -> str:
    """"failed: RuntimeError: ..." -> "failed: RuntimeError"; "invalid decision: ..." ->
    "invalid decision"."""
    parts = error.split(": ", 2)
    return ": ".join(parts[:2]) if parts[0] == "failed" else parts[0]


# A failure is told at the agent's own line: frames in this package and the
# standard library are passed over.
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_LIBRARY_DIRS = tuple({os.path.abspath(sysconfig.get_paths()[k]) for k in ("stdlib", "platstdlib")})


def agent_frame(exc) -> str:
    """' (file:line in function)' for the last traceback frame in the agent's own code."""
    for frame in reversed(traceback.extract_tb(exc.__traceback__)):
        path = os.path.abspath(frame.filename)
        if path.startswith(_PACKAGE_DIR) or path.startswith(_LIBRARY_DIRS):
            continue
        return f" ({os.path.basename(path)}:{frame.lineno} in {frame.name})"
    return ""


def failure_text(exc) -> str:
    message = str(exc)
    said = f": {message}" if message else ""
    return f"{type(exc).__name__}{said}{agent_frame(exc)}"
