"""Scale-out on Ray: blocks of an evaluation's work run as Ray tasks.

An evaluation is agents x seeds of independent episodes, so it splits into
blocks (one agent over a run of consecutive seeds) that can run anywhere.
``run_blocks`` sends each block to a Ray task and hands the results back in
block order, whatever order they finish in: whatever the driver assembles from
them (the leaderboard, the --json document) is byte for byte what the local
run assembles from the same results.

Only plain data crosses to the workers: a block names its agent and seeds, and
the task builds its own environments there. The workers need ``corvane`` (and
any agent module the blocks name) importable: install the package on every node
or ship it with a Ray ``runtime_env``.

Install with ``pip install 'corvane[ray]'``.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any, TypeVar

__all__ = ["seed_blocks", "run_blocks", "connect"]

T = TypeVar("T")
R = TypeVar("R")


def _ray():
    # Imported on first use: Ray is heavy, and `import corvane.ray` should only
    # cost something when a run actually goes to a cluster.
    try:
        import ray
    except ImportError as exc:
        raise ImportError("corvane.ray needs Ray: pip install 'corvane[ray]'") from exc
    return ray


def seed_blocks(n_seeds: int, block_size: int) -> list[range]:
    """Consecutive seed-index ranges of at most ``block_size``, covering ``range(n_seeds)``."""
    if block_size < 1:
        raise ValueError(f"block_size must be at least 1, got {block_size}")
    return [range(start, min(start + block_size, n_seeds))
            for start in range(0, n_seeds, block_size)]


def connect(address: str | None = None, runtime_env: dict | None = None, **init_kwargs) -> None:
    """Joins the Ray cluster at ``address`` ("auto", "ray://host:10001", ...).

    Without an address a Ray already started in this process is reused, else a
    local one is started. A second call while connected does nothing.
    """
    ray = _ray()
    if ray.is_initialized():
        return
    ray.init(address=address, runtime_env=runtime_env, log_to_driver=False, **init_kwargs)


def run_blocks(
    task: Callable[[T], R],
    blocks: Sequence[T],
    *,
    address: str | None = None,
    runtime_env: dict | None = None,
    on_result: Callable[[int, R], None] | None = None,
) -> list[R]:
    """``[task(block) for block in blocks]``, each call a Ray task.

    ``task`` must be a function Ray can ship (a module-level function is
    safest) and each block plain, picklable data. ``on_result(index, result)``
    is called on the driver as each block finishes (progress), in finishing
    order; the returned list is always in block order. An exception raised by
    a task is raised here as itself (its original type), once every other
    submitted task has been cancelled.
    """
    ray = _ray()
    connect(address, runtime_env)
    remote = ray.remote(num_cpus=1)(task)
    pending = {remote.remote(block): index for index, block in enumerate(blocks)}
    results: list[Any] = [None] * len(blocks)
    try:
        while pending:
            done, _ = ray.wait(list(pending), num_returns=1)
            for ref in done:
                index = pending.pop(ref)
                results[index] = ray.get(ref)
                if on_result is not None:
                    on_result(index, results[index])
    except ray.exceptions.RayTaskError as error:
        _cancel(ray, pending)
        cause = getattr(error, "cause", None)
        if isinstance(cause, Exception) and not isinstance(cause, ray.exceptions.RayError):
            raise cause from None
        raise
    except BaseException:
        _cancel(ray, pending)
        raise
    return results


def _cancel(ray, pending: dict) -> None:
    for ref in pending:
        try:
            ray.cancel(ref, force=False)
        except Exception:  # a task that already finished cannot be cancelled; nothing lost
            pass
