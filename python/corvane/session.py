"""A run's session: its life in the store around the runner.

`evaluate` plans the run, creates it in the store (or continues a stored one),
runs the agents and saves the `--json` document; the arena's session goes the
same way through `stored_run`. Resuming (`resume_run`) checks everything that
would make a continued run differ from the one that was interrupted (the
engine's spec hash, the data, the kind of run) and takes the run's lock, so
`evaluate(config, store=store, resume=run_id)` is as safe from Python as
`corvane evaluate --resume` is from the command line.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

from . import corvane_py as native
from .agents import load_agent
from .config import DEMO_SALT, ConfigError, RunConfig
from .plan import data_sha256, derive_seeds, plan_lanes, replicate_lanes, run_meta


def evaluate(config: Optional[RunConfig], csv_text: Optional[str] = None, store=None,
             progress=None, specs: Optional[list] = None, seeds: Optional[list] = None,
             run_id: Optional[str] = None, prior: Optional[dict] = None,
             salt_is_demo: Optional[bool] = None, on_created=None, run=None,
             resume: Optional[str] = None) -> dict:
    """The whole evaluation: agents, seeds and data in; the --json document out.

    With a store, the run is created there, every step is written as it
    happens, and the document is saved at the end. `resume` continues the
    stored run it names (an id, a unique prefix or "last"): its configuration,
    seeds and steps come from the store, after every check a resume needs;
    `config` may then be None, or must shape results as the stored one does.
    `on_created(run_id)` is called once the run exists in the store. `run`
    replaces `run_agents` (same arguments and result), say to run on a cluster.
    """
    if resume is not None:
        return continue_run(evaluate, "evaluate", config, store, resume, progress=progress,
                            specs=specs, on_created=on_created, run=run)
    if config is None:
        raise TypeError("evaluate() needs a RunConfig, unless it resumes a stored run")
    from .runner import run_agents
    from .scoring import build_document

    specs, seeds, salt_is_demo = agent_inputs(config, store, specs, seeds, salt_is_demo)
    source = "--csv" if config.csv_path is not None else "--data"
    seed_lanes = plan_lanes(config, seeds, csv_text, source)
    lanes = replicate_lanes(seed_lanes, config.replicates)
    new_run = (config.to_dict(), seeds, [s.name for s in specs],
               run_meta(config, seed_lanes, csv_text))
    return stored_run(store, run_id, new_run, on_created,
                      lambda run_id: (run or run_agents)(config, specs, lanes, store, run_id,
                                                         progress, prior),
                      lambda results: build_document(config, seeds, seed_lanes, results,
                                                     salt_is_demo))


def agent_inputs(config: RunConfig, store, specs, seeds, salt_is_demo) -> tuple:
    """(specs, seeds, salt_is_demo), each taken from the configuration unless given."""
    if specs is None:
        specs = [load_agent(a, config, cache=store if config.cache else None)
                 for a in config.agents]
    if seeds is None:
        seeds = derive_seeds(config.salt, config.n_seeds)
    if salt_is_demo is None:
        salt_is_demo = config.salt == DEMO_SALT
    return specs, seeds, salt_is_demo


def stored_run(store, run_id, new_run: tuple, on_created, work, document_of) -> dict:
    """A run's life in the store around `work(run_id)`: created from `new_run`
    (config, seeds, agents, meta) or continued, marked failed or interrupted when
    the work ends early, and its document (`document_of(result)`) saved at the end."""
    from .runner import RunError

    if store is not None:
        if run_id is None:
            run_id = store.create_run(*new_run)
        else:
            store.set_status(run_id, "running")
        if on_created is not None:
            on_created(run_id)
    try:
        result = work(run_id)
    except RunError:
        if store is not None:
            store.set_status(run_id, "failed")
        raise
    except BaseException:
        if store is not None:
            store.set_status(run_id, "interrupted")
        raise
    document = document_of(result)
    if store is not None:
        store.save_result(run_id, document)
    return document


def prior_steps(store, run_id: str, n_agents: int) -> dict:
    """The steps a stored run already holds: agent index -> seed index -> records,
    each lane cut at its first missing step (a lane is replayed from step 0)."""
    prior = {}
    for record in store.steps(run_id):
        lanes = prior.setdefault(record.agent_index, {})
        records = lanes.setdefault(record.seed_index, [])
        if record.step == len(records):
            records.append(record)
    return {a: lanes for a, lanes in prior.items() if a < n_agents}


def real_data(config: RunConfig) -> Optional[str]:
    """The CSV text of a real-data run, read once before any agent runs."""
    from . import data

    if config.csv_path is not None:
        try:
            return data.read_csv_file(config.csv_path)
        except data.DataError as exc:
            raise ConfigError("--csv", str(exc)) from None
    if config.data is not None:
        try:
            return data.load_dataset(config.data)
        except data.DataError as exc:
            raise ConfigError("--data", str(exc)) from None
    return None


@dataclass
class Resumed:
    """A stored run, checked and held, ready to be continued."""

    run_id: str
    info: object          # the store's RunInfo
    config: RunConfig
    csv_text: Optional[str]
    prior: dict
    lock: object          # the RunLock this process holds (a no-op for a finished run)

    @property
    def seeds(self) -> list:
        return self.info.seeds

    @property
    def salt_is_demo(self) -> bool:
        return self.info.meta.get("salt_is_demo", False)

    def release(self) -> None:
        self.lock.release()


def run_kind(info) -> str:
    return info.meta.get("kind", "evaluate")


def resume_run(store, ref: str, kind: str = "evaluate", **settings) -> Resumed:
    """The stored run `ref` names, with every check a resume needs: the run's
    lock (taken before its steps are read: one process continues a run), the
    engine's spec hash, its configuration, its data and its kind. `settings`
    change how the run executes (RunConfig fields that do not shape results).
    Every refusal is a ConfigError naming --resume, and leaves the run as it was."""
    from .runlock import RunLock, RunLocked
    from .store import StoreError

    lock = None
    try:
        run_id = store.resolve(ref)
        info = store.run(run_id)
        lock = RunLock(store, run_id)
        if info.status != "finished":
            lock.acquire()
    except (StoreError, RunLocked) as exc:
        raise ConfigError("--resume", str(exc)) from None
    try:
        config, csv_text = _checked_run(run_id, info, kind, settings)
        prior = {} if info.status == "finished" else prior_steps(store, run_id, len(info.agents))
    except BaseException:
        lock.release()
        raise
    return Resumed(run_id, info, config, csv_text, prior, lock)


def _checked_run(run_id, info, kind, settings: dict) -> tuple:
    stored_hash = info.meta.get("spec_hash")
    if stored_hash != native.spec_hash():
        raise ConfigError("--resume", f"run {run_id} was made with spec_hash {stored_hash}; "
                                      f"this package has {native.spec_hash()}, so its steps "
                                      "would not replay the same")
    try:
        config = RunConfig.from_dict(info.config, **settings)
    except (ConfigError, TypeError) as exc:
        raise ConfigError("--resume", f"run {run_id} has an unusable configuration: {exc}")
    csv_text = real_data(config)
    if csv_text is not None and info.meta.get("data_sha256") != data_sha256(csv_text):
        raise ConfigError("--resume", f"the data of run {run_id} have changed since it ran")
    if run_kind(info) != kind:
        raise ConfigError("--resume", f"run {run_id} is an {run_kind(info)} run: corvane "
                                      f"{run_kind(info)} --resume {run_id}")
    return config, csv_text


def continue_run(start, kind: str, config: Optional[RunConfig], store, ref: str,
                 **arguments) -> dict:
    """`start` (evaluate, or the arena) continuing the stored run `ref` from
    Python: checked and locked as `resume_run` does, the lock held until it ends."""
    if store is None:
        raise ConfigError("--resume", "a run is resumed from the store that holds it: "
                                      "pass store=")
    settings = {} if config is None else {"cache": config.cache,
                                          "max_concurrency": config.max_concurrency}
    resumed = resume_run(store, ref, kind, **settings)
    try:
        given, stored = ({} if config is None else config.to_dict()), resumed.config.to_dict()
        if config is not None and given != stored:
            changed = sorted(k for k in given.keys() | stored.keys()
                             if given.get(k) != stored.get(k))
            raise ConfigError("--resume", f"run {resumed.run_id} was made with another "
                                          f"configuration ({', '.join(changed)} differ); "
                                          "pass config=None to continue it as stored")
        if resumed.info.status == "finished":
            return store.result(resumed.run_id)
        return start(resumed.config, csv_text=resumed.csv_text, store=store,
                     seeds=resumed.seeds, run_id=resumed.run_id, prior=resumed.prior,
                     salt_is_demo=resumed.salt_is_demo, **arguments)
    finally:
        resumed.release()
