"""Calling agents so that no agent can end, or hang, an evaluation.

An agent's `decide` may raise anything (`SystemExit` and `KeyboardInterrupt`
included), loop forever, or, as a coroutine, swallow its cancellation. Every
call goes through `call_decide`, which turns any of that into `AgentRaised` or
`asyncio.TimeoutError` for that one decision.

A synchronous `decide` under a timeout runs on a daemon thread of its own. A
thread cannot be killed: one that overruns its timeout is abandoned (asked to
stop with an exception it may never see, if it sits in C code) and, being a
daemon, never keeps the process alive. `asyncio.to_thread` would not do: its
executor's threads are joined when the event loop closes and again at exit, so
one stuck agent would keep the process alive for ever. A coroutine that
overruns is cancelled and abandoned, not waited for.

`run_loop` runs the evaluation's event loop as `asyncio.run` does (a first
Ctrl-C cancels the work and ends in KeyboardInterrupt, a second one raises at
once), but it gives abandoned tasks a short grace at the end instead of waiting
for them. A KeyboardInterrupt that an agent raises is the agent's failure; one
that comes from the user's Ctrl-C is let through (`user_interrupted`).
"""

from __future__ import annotations

import asyncio
import signal
import threading

# How long the tasks left at the end (abandoned decisions, clients closing) may
# take before the loop is closed without them.
END_GRACE_S = 1.0

_interrupted = threading.Event()


class AgentRaised(Exception):
    """What an agent's `decide` raised, carried as an ordinary exception."""

    def __init__(self, error: BaseException):
        super().__init__(error)
        self.error = error


class DecisionAbandoned(BaseException):
    """Raised inside a decision thread the runner no longer waits for."""


def user_interrupted() -> bool:
    """True once the user pressed Ctrl-C during the current `run_loop`."""
    return _interrupted.is_set()


def contained(exc: BaseException) -> bool:
    """Whether `exc`, raised by an agent, stays that agent's failure: anything
    but the user's own Ctrl-C and this process's cancellations."""
    if isinstance(exc, KeyboardInterrupt):
        return not user_interrupted()
    return not isinstance(exc, asyncio.CancelledError)


async def call_decide(agent, observation, timeout, is_async):
    """The agent's decision; AgentRaised for anything it raises,
    asyncio.TimeoutError when it overruns `timeout` (None: no limit)."""
    if is_async and timeout is None:
        # Nothing to abandon: awaited in place, without a task of its own.
        error, value = await _guarded(agent.decide, observation)
        if error is not None:
            raise AgentRaised(error)
        return value
    if is_async:
        task = asyncio.ensure_future(_guarded(agent.decide, observation))
    else:
        task = _in_daemon_thread(agent.decide, observation)
    try:
        done, _ = await asyncio.wait((task,), timeout=timeout)
    except asyncio.CancelledError:
        _abandon(task)
        raise
    if not done:
        _abandon(task)
        raise asyncio.TimeoutError
    error, value = task.result()
    if error is not None:
        raise AgentRaised(error)
    return value


async def _guarded(decide, observation):
    try:
        return None, await decide(observation)
    except BaseException as exc:  # the agent's own failure, whatever it is
        if not contained(exc) and not _raised_by_agent(exc):
            raise
        return exc, None


def _raised_by_agent(exc: BaseException) -> bool:
    # A CancelledError is the agent's own only when nobody is cancelling this task.
    if not isinstance(exc, asyncio.CancelledError):
        return False
    task = asyncio.current_task()
    cancelling = getattr(task, "cancelling", None)   # Python 3.11
    return cancelling is not None and cancelling() == 0


class _ThreadCall:
    """A decision on its own daemon thread, and whether it may still be stopped."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = False      # inside the agent's code: a stop request lands there
        self.abandoned = False
        self.ident = None


def _in_daemon_thread(decide, observation) -> asyncio.Future:
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    call = future.call = _ThreadCall()

    def deliver(outcome):
        if not future.done():
            future.set_result(outcome)

    def work():
        try:
            with call.lock:
                call.ident, call.running = threading.get_ident(), True
            try:
                outcome = None, decide(observation)
            except BaseException as exc:  # the agent's own failure, whatever it is
                outcome = exc, None
            with call.lock:
                call.running = False
                if call.abandoned:
                    _set_async_exc(call.ident, None)  # a stop request not yet raised
                    return
            loop.call_soon_threadsafe(deliver, outcome)
        except BaseException:
            # The stop request of an abandoned call, or a loop already closed:
            # the outcome has no reader.
            pass

    threading.Thread(target=work, name="corvane-decide", daemon=True).start()
    return future


def _abandon(task) -> None:
    task.cancel()
    call = getattr(task, "call", None)
    if call is not None:
        # Raises DecisionAbandoned in the thread at its next Python instruction,
        # so a decision stuck in a Python loop stops burning a core. A thread
        # blocked in C code keeps waiting; as a daemon it does not hold up the exit.
        with call.lock:
            call.abandoned = True
            if call.running:
                _set_async_exc(call.ident, DecisionAbandoned)
        return
    # Nobody awaits it any more: whatever it ends with is dropped quietly.
    task.add_done_callback(_drop_outcome)


def _drop_outcome(task) -> None:
    if not task.cancelled():
        task.exception()


def _set_async_exc(ident, exc_type) -> None:
    import ctypes  # only when a decision is abandoned

    ctypes.pythonapi.PyThreadState_SetAsyncExc(
        ctypes.c_ulong(ident), ctypes.py_object(exc_type) if exc_type is not None else None)


def run_loop(main):
    """Runs the coroutine `main` to its end on a new event loop; see the module text."""
    loop = asyncio.new_event_loop()
    _interrupted.clear()
    task = loop.create_task(main)

    def on_sigint(signum, frame):
        if not _interrupted.is_set() and not task.done():
            _interrupted.set()
            task.cancel()
            loop.call_soon_threadsafe(lambda: None)  # wake the loop if it sleeps
            return
        raise KeyboardInterrupt()

    restore = None
    if threading.current_thread() is threading.main_thread() \
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        restore = signal.signal(signal.SIGINT, on_sigint)
    try:
        try:
            return loop.run_until_complete(task)
        except asyncio.CancelledError:
            if _interrupted.is_set():
                raise KeyboardInterrupt() from None
            raise
    finally:
        try:
            _finish(loop)
        finally:
            if restore is not None:
                signal.signal(signal.SIGINT, restore)
            loop.close()


def _finish(loop) -> None:
    """Cancels what is left and lets it end within END_GRACE_S; what does not is
    left behind (an agent that swallows its cancellation)."""
    left = [t for t in asyncio.all_tasks(loop) if not t.done()]
    for task in left:
        task.cancel()
    if left:
        loop.run_until_complete(asyncio.wait(left, timeout=END_GRACE_S))
    for task in left:
        if task.done():
            _drop_outcome(task)
    loop.set_exception_handler(_quiet_about(set(t for t in left if not t.done())))
    # Model clients are closed by async generators that asyncio finalises here.
    loop.run_until_complete(asyncio.wait([loop.create_task(loop.shutdown_asyncgens())],
                                         timeout=END_GRACE_S))


def _quiet_about(abandoned: set):
    def handler(loop, context):
        if context.get("task") in abandoned:
            return  # "destroyed but pending": left behind on purpose
        loop.default_exception_handler(context)

    return handler
