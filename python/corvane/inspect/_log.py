"""An Inspect eval log of the trading task, read into a Corvane run store."""

from __future__ import annotations

from dataclasses import replace

from .. import __version__
from .. import corvane_py as native
from ..store import StepRecord
from ._task import LANE_KEY, STEPS_KEY, kernel_document


class ImportLogError(ValueError):
    """A log that cannot be imported; the text says why."""


def import_log(path: str, store) -> str:
    """Stores the log's episodes and their leaderboard document as a finished
    run; returns its id. Everything is checked before the run is created."""
    from inspect_ai.log import read_eval_log

    try:
        log = read_eval_log(path)
    except Exception as exc:  # any reading failure is the file's, not ours
        raise ImportLogError(f"cannot read {path!r} as an Inspect eval log: "
                             f"{type(exc).__name__}: {exc}") from None
    task = (log.eval.metadata or {}).get("corvane")
    if not isinstance(task, dict) or "config" not in task:
        raise ImportLogError(f"{path!r} is a log of task {log.eval.task!r}, not of "
                             "corvane/trading")
    if log.status != "success":
        raise ImportLogError(f"the eval in {path!r} ended with status {log.status!r}: "
                             "finish it first (inspect eval-retry)")
    if task.get("spec_hash") != native.spec_hash():
        raise ImportLogError(f"{path!r} was made with spec_hash {task.get('spec_hash')}; this "
                             f"package has {native.spec_hash()}, so its episodes differ")
    samples = log.samples or []
    if len({sample.id for sample in samples}) != len(samples):
        raise ImportLogError(f"{path!r} holds more than one epoch of a seed; import a log "
                             "with one epoch")
    agent = f"inspect:{log.eval.model}"
    scored, steps = [], []
    for sample in sorted(samples, key=lambda s: s.metadata["seed_index"]):
        if LANE_KEY not in sample.store:
            raise ImportLogError(f"sample {sample.id!r} in {path!r} has no episode")
        seed_index = len(scored)
        scored.append({"seed": sample.metadata["seed"], "seed_index": seed_index,
                       "window": sample.metadata.get("window"),
                       "lane": sample.store[LANE_KEY]})
        steps += [replace(StepRecord(**step), agent_index=0, seed_index=seed_index, agent=agent)
                  for step in sample.store.get(STEPS_KEY, [])]
    if len(scored) < 2:
        raise ImportLogError(f"{path!r} holds {len(scored)} scored seeds; the kernel needs "
                             "at least 2")
    config = dict(task["config"], agents=[agent], n_seeds=len(scored))
    document = kernel_document(config, scored, bool(task.get("salt_is_demo")), agent)
    meta = {"corvane_version": __version__, "spec_hash": native.spec_hash(),
            "salt_is_demo": bool(task.get("salt_is_demo")),
            "inspect": {"log": str(path), "eval_id": log.eval.eval_id, "task": log.eval.task,
                        "model": log.eval.model, "created": log.eval.created}}
    if config.get("data") is not None:
        meta["windows"] = [s["window"] for s in scored]
    seeds = [s["seed"] for s in scored]
    run_id = store.create_run(document["config"], seeds, [agent], meta)
    store.add_steps(run_id, steps)
    store.save_result(run_id, document)
    return run_id
