"""An Inspect eval log of the trading task, read into a Corvane run store."""

from __future__ import annotations

from dataclasses import dataclass, replace

from ... import __version__
from ... import corvane_py as native
from ...config import ConfigError
from ...store import StepRecord
from ._task import LANE_KEY, STEPS_KEY, kernel_document


class ImportLogError(ValueError):
    """A log that cannot be imported; the text says why."""


@dataclass(frozen=True)
class ImportedRun:
    """A log read and scored, ready to be stored."""

    config: dict
    seeds: list
    agent: str
    meta: dict
    steps: list
    document: dict

    def save(self, store) -> str:
        """Stores it as a finished run; returns the run's id."""
        run_id = store.create_run(self.config, self.seeds, [self.agent], self.meta)
        store.add_steps(run_id, self.steps)
        store.save_result(run_id, self.document)
        return run_id


def import_log(path: str, store) -> str:
    """Stores the log's episodes and their leaderboard document as a finished
    run; returns its id. Everything is checked before the run is created."""
    return read_log(path).save(store)


def read_log(path: str) -> ImportedRun:
    """The run an Inspect eval log of the trading task holds, or ImportLogError."""
    from inspect_ai.log import read_eval_log

    try:
        log = read_eval_log(path)
    except Exception as exc:  # any reading failure is the file's, not ours
        reason = " ".join(str(exc).split())  # pydantic's messages span lines
        raise ImportLogError(f"cannot read {path!r} as an Inspect eval log: "
                             f"{type(exc).__name__}: {reason[:300]}") from None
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
    episodes = {}   # sample id -> its samples, one per epoch (replicate)
    for sample in log.samples or []:
        if LANE_KEY not in sample.store:
            raise ImportLogError(f"sample {sample.id!r} in {path!r} has no episode")
        episodes.setdefault(sample.id, []).append(sample)
    agent = f"inspect:{log.eval.model}"
    by_seed = [sorted(epochs, key=lambda e: e.epoch) for epochs in
               sorted(episodes.values(), key=lambda epochs: epochs[0].metadata["seed_index"])]
    scored = [{"seed": epochs[0].metadata["seed"], "seed_index": s,
               "window": epochs[0].metadata.get("window"),
               "lanes": [e.store[LANE_KEY] for e in epochs]}
              for s, epochs in enumerate(by_seed)]
    if len(scored) < 2:
        raise ImportLogError(f"{path!r} holds {len(scored)} scored seeds; the kernel needs "
                             "at least 2")
    if len({len(s["lanes"]) for s in scored}) != 1:
        raise ImportLogError(f"the seeds in {path!r} have different numbers of epochs")
    # Steps are stored by lane: replicate by replicate, each in seed order.
    steps = [replace(StepRecord(**step), agent_index=0, agent=agent,
                     seed_index=(epoch.epoch - 1) * len(scored) + s)
             for s, epochs in enumerate(by_seed) for epoch in epochs
             for step in epoch.store.get(STEPS_KEY, [])]
    config = dict(task["config"], agents=[agent], n_seeds=len(scored),
                  replicates=len(scored[0]["lanes"]))
    try:
        document = kernel_document(config, scored, bool(task.get("salt_is_demo")), agent)
    except ConfigError as exc:
        raise ImportLogError(f"{path!r} cannot be scored as a run: {exc}") from None
    meta = {"corvane_version": __version__, "spec_hash": native.spec_hash(),
            "salt_is_demo": bool(task.get("salt_is_demo")),
            "inspect": {"log": str(path), "eval_id": log.eval.eval_id, "task": log.eval.task,
                        "model": log.eval.model, "created": log.eval.created}}
    if config.get("data") is not None:
        meta["windows"] = [s["window"] for s in scored]
    return ImportedRun(document["config"], [s["seed"] for s in scored], agent, meta, steps,
                       document)
