"""One process at a time runs (or resumes) a stored run.

Two resumes of one interrupted run would both ask, and pay for, its remaining
decisions. The process that runs a run holds its lock in the store: its
process id, its machine and a heartbeat it renews while it runs. A lock whose
holder is gone is taken over at once when the holder ran on this machine (its
process no longer exists), or once its heartbeat is stale when it ran
elsewhere.
"""

from __future__ import annotations

import os
import secrets
import socket
import threading
import time

HEARTBEAT_S = 5.0
# A heartbeat this old means its holder is gone (or stuck beyond help).
STALE_S = 60.0


class RunLocked(Exception):
    """The run is held by another live process; the text names it."""


def holder_alive(pid: int, host: str, heartbeat: float) -> bool:
    if time.time() - heartbeat > STALE_S:
        return False
    if host != socket.gethostname():
        return True
    return _process_exists(pid)


def _process_exists(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # someone else's process: it exists
    return True


class RunLock:
    """The lock of one run in a store that supports it; a no-op otherwise."""

    def __init__(self, store, run_id: str):
        self.store, self.run_id = store, run_id
        self.token = secrets.token_hex(8)
        self._stop = threading.Event()
        self._beat = None

    def acquire(self) -> None:
        if not hasattr(self.store, "take_lock"):
            return
        held = self.store.take_lock(self.run_id, self.token, os.getpid(), socket.gethostname(),
                                    time.time(), holder_alive)
        if held is not None:
            pid, host, heartbeat = held
            raise RunLocked(f"run {self.run_id} is being run by process {pid} on {host} "
                            f"(heartbeat {max(time.time() - heartbeat, 0.0):.0f} s ago); "
                            "wait for it to end or stop it first")
        self._beat = threading.Thread(target=self._keep_alive, name="corvane-run-lock",
                                      daemon=True)
        self._beat.start()

    def release(self) -> None:
        if self._beat is None:
            return
        self._stop.set()
        self._beat.join()
        self._beat = None
        try:
            self.store.drop_lock(self.run_id, self.token)
        except Exception:  # a store that fails now fails the run's own writes too
            pass

    def _keep_alive(self) -> None:
        while not self._stop.wait(HEARTBEAT_S):
            try:
                self.store.touch_lock(self.run_id, self.token, time.time())
            except Exception:  # a busy or failing store: the next beat tries again
                pass
