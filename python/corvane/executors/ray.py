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

import dataclasses
import math
from collections.abc import Callable, Sequence
from typing import Any, Optional, TypeVar

__all__ = ["seed_blocks", "run_blocks", "connect", "run_agents"]

T = TypeVar("T")
R = TypeVar("R")


def _ray():
    # Imported on first use: Ray is heavy, and `import corvane.executors.ray` should only
    # cost something when a run actually goes to a cluster.
    try:
        import ray
    except ImportError as exc:
        raise ImportError("corvane.executors.ray needs Ray: pip install 'corvane[ray]'") from exc
    return ray


def seed_blocks(n_seeds: int, block_size: int) -> list[range]:
    """Consecutive seed-index ranges of at most ``block_size``, covering ``range(n_seeds)``."""
    if block_size < 1:
        raise ValueError(f"block_size must be at least 1, got {block_size}")
    return [range(start, min(start + block_size, n_seeds))
            for start in range(0, n_seeds, block_size)]


def connect(address: str | None = None, runtime_env: dict | None = None, **init_kwargs) -> None:
    """Joins the Ray cluster at ``address`` ("auto", "ray://host:10001", ...).

    Without an address a Ray already started in this process is reused, else
    the cluster named by the RAY_ADDRESS environment variable, else a new local
    one is started. A second call while connected does nothing.
    """
    ray = _ray()
    if ray.is_initialized():
        return
    # Workers' output stays in Ray's logs: forwarded, it would land in the
    # middle of what the driver prints (a --json document, a table).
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


def run_agents(config, specs: list, lanes: list, store=None, run_id=None, progress=None,
               prior: Optional[dict] = None, *, address: str | None = None,
               runtime_env: dict | None = None, block_size: int | None = None) -> list:
    """`corvane.runner.run_agents`, with (agent, block of seeds) pieces run as Ray tasks.

    Takes the local runner's arguments and returns what it returns (one
    `AgentResult` per agent, lanes in seed order), so the document built from
    the results is byte for byte the local run's. Steps reach ``store`` from the
    driver as each block finishes; ``progress`` advances block by block.

    Every agent is rebuilt on the workers from its reference (the names in
    ``config.agents``), so agent files and modules must be importable there; a
    model agent's response cache is the driver's alone and is not used there.
    With a cost ceiling (``max_cost_usd``) an agent's seeds stay in one block,
    because the ceiling is shared by all its seeds step by step.
    """
    from ..config import DEMO_SALT
    from ..runner import AgentResult, NoProgress

    progress = progress or NoProgress()
    progress.start(sum(lane.n_steps for lane in lanes) * len(specs), [s.name for s in specs])
    connect(address, runtime_env)
    if config.max_cost_usd is not None:
        size = len(lanes)
    elif block_size is not None:
        size = block_size
    else:
        # About two blocks per CPU keeps every worker busy while a slow block runs.
        cpus = max(1, int(_ray().cluster_resources().get("CPU", 1)))
        size = max(1, math.ceil(len(lanes) * len(specs) / (2 * cpus)))
    # The workers need no salt: the seeds are already in the lanes.
    shipped = dataclasses.replace(config, salt=DEMO_SALT)
    pieces, payloads = [], []
    for agent_index, spec in enumerate(specs):
        by_reference = spec.name in config.agents
        for block in seed_blocks(len(lanes), size):
            agent_prior = (prior or {}).get(agent_index, {})
            block_prior = {i - block.start: agent_prior[i] for i in block if i in agent_prior}
            pieces.append((agent_index, block))
            payloads.append((shipped, spec.name if by_reference else spec,
                             [lanes[i] for i in block], block_prior, store is not None))

    remaining = [sum(1 for a, _ in pieces if a == i) for i in range(len(specs))]
    lane_results: list[list] = [[None] * len(lanes) for _ in specs]
    exhausted = [False] * len(specs)

    def finished(index: int, result) -> None:
        agent_index, block = pieces[index]
        block_lanes, budget_exhausted, records = result
        if records:
            store.add_steps(run_id, [
                dataclasses.replace(r, agent_index=agent_index,
                                    seed_index=block.start + r.seed_index)
                for r in records])
        for offset, lane_result in enumerate(block_lanes):
            lane_results[agent_index][block.start + offset] = lane_result
        exhausted[agent_index] |= budget_exhausted
        progress.advance(sum(lanes[i].n_steps for i in block),
                         sum(len(lr.rewards) for lr in block_lanes),
                         sum(lr.tokens_in + lr.tokens_out for lr in block_lanes),
                         sum(lr.cost_usd for lr in block_lanes))
        remaining[agent_index] -= 1
        if remaining[agent_index] == 0:
            steps = sum(len(lr.rewards) for lr in lane_results[agent_index])
            progress.agent_done(specs[agent_index].name, f"{steps} steps on Ray")

    run_blocks(_run_block, payloads, address=address, runtime_env=runtime_env,
               on_result=finished)
    return [AgentResult(spec, lane_results[i], exhausted[i]) for i, spec in enumerate(specs)]


class _StepCollector:
    """Stands in for the run store on a worker: keeps the steps to send back."""

    def __init__(self):
        self.records = []

    def add_steps(self, run_id, steps) -> None:
        self.records.extend(steps)


def _run_block(payload):
    """One agent over one block of lanes, on a worker: the local runner, unchanged."""
    from ..agents import load_agent
    from ..runner import run_agents as run_locally

    config, agent, block_lanes, block_prior, keep_steps = payload
    spec = load_agent(agent, config) if isinstance(agent, str) else agent
    collector = _StepCollector() if keep_steps else None
    (result,) = run_locally(config, [spec], block_lanes, collector, "ray-block", None,
                            {0: block_prior} if block_prior else None)
    return result.lanes, result.budget_exhausted, collector.records if collector else []
