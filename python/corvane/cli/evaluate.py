"""`corvane evaluate`: run agents over sealed seeds, store every step, print the table.

The arena runs through the same flow with its own evaluation."""

from __future__ import annotations

import contextlib
import functools
import sys
from dataclasses import fields

from ..config import ConfigError, RunConfig, command_line_flags, is_switch
from .arguments import config_from_args, given_settings, real_data
from .common import Interrupted, check_output, open_store, print_document, stored_note
from .parser import DEFAULT_STORE
from .progress import make_progress

# Flags that choose what is evaluated; a resumed run takes all of that from the store.
RESUME_CONFLICTS = tuple(flag for config_field in fields(RunConfig)
                         if config_field.metadata["results"]
                         for flag in command_line_flags(config_field))


def command(args) -> int:
    if args.explain:
        from ..scoring import format_legend

        print(format_legend())
        return 0
    return run_and_print(args)


def run_and_print(args, evaluate=None, on_ray=None) -> int:
    # Whatever an agent prints (on import or while deciding) goes to stderr, so
    # that stdout holds the table or the --json document and nothing else.
    with contextlib.redirect_stdout(sys.stderr):
        document, note = run_evaluation(args, evaluate, on_ray)
    print_document(args, document, note)
    return 0


def run_evaluation(args, evaluate=None, on_ray=None):
    """The evaluation itself: the --json document and the note on where it is stored.
    `evaluate` and `on_ray` replace the runner's evaluation and its Ray runner (the arena)."""
    from ..agents import load_agent

    if evaluate is None:
        from ..session import evaluate
    from ..store import StoreError
    from ..probe import check_endpoints

    if args.resume is None:
        # Every flag is checked and the data read before a store file is made.
        config = config_from_args(args)
        check_output(args, config)
        # A wrong reference, or an endpoint that refuses, is refused before anything runs.
        check_endpoints([load_agent(reference, config) for reference in config.agents])
        csv_text = real_data(config)
        run_id, seeds, prior, salt_is_demo = None, None, None, None
    store = open_store(args, create=args.resume is None)
    locks = []   # the lock of the run this process runs, once it has one
    try:
        if args.resume is not None:
            run_id, info, config, csv_text, prior = _resumed(args, store, locks)
            check_output(args, config)
            if info.status == "finished":
                return store.result(run_id), stored_note(args, run_id)
            check_endpoints([load_agent(reference, config) for reference in config.agents])
            seeds, salt_is_demo = info.seeds, info.meta.get("salt_is_demo", False)
        progress = make_progress(args.no_progress)
        created = []

        def on_created(new_id):
            created.append(new_id)
            if not locks:
                from ..runlock import RunLock

                locks.append(RunLock(store, new_id))
                locks[-1].acquire()
            if not args.no_progress and not args.no_store:
                progress.message(f"run {new_id} in {args.store or DEFAULT_STORE}")

        try:
            document = evaluate(config, csv_text=csv_text, store=store, progress=progress,
                                seeds=seeds, run_id=run_id, prior=prior,
                                salt_is_demo=salt_is_demo, on_created=on_created,
                                run=_ray_runner(args.ray, on_ray))
        except KeyboardInterrupt:
            if created and not args.no_store:
                raise Interrupted(f"interrupted; the steps so far are stored: corvane "
                                  f"{args.command} --resume {created[0]}") from None
            raise
        except StoreError as exc:
            if created and not args.no_store:
                # A full disk, say: every step before the failed write is kept.
                raise StoreError(f"{exc}; once it is mended, corvane {args.command} --resume "
                                 f"{created[0]} goes on from the steps stored") from None
            raise
        finally:
            if progress is not None:
                progress.close()
        notes = [_spending_note(progress.spent)] if progress.spent else []
        if not args.no_store:
            notes.append(stored_note(args, created[0]))
        return document, "\n".join(notes) or None
    finally:
        for lock in locks:
            lock.release()
        store.close()


def refuse_changed_settings(args) -> None:
    """A resumed run keeps its stored configuration: a flag that would change it is refused."""
    for config_field, flag, _ in given_settings(args):
        if flag in RESUME_CONFLICTS:
            why = "" if is_switch(config_field) else " (the run keeps its stored configuration)"
            raise ConfigError(flag, f"cannot be changed on --resume{why}")


def execution_settings(args) -> dict:
    """The flags a resumed run may change: how it runs, never what it computes."""
    return {config_field.name: value for config_field, flag, value in given_settings(args)
            if flag not in RESUME_CONFLICTS}


def _resumed(args, store, locks):
    from ..session import resume_run

    refuse_changed_settings(args)
    resumed = resume_run(store, args.resume, args.command, **execution_settings(args))
    locks.append(resumed.lock)
    return resumed.run_id, resumed.info, resumed.config, resumed.csv_text, resumed.prior


def _ray_runner(address, run=None):
    if address is None:
        return None
    try:
        import ray  # noqa: F401  (only to say clearly when it is missing)
    except ImportError:
        raise ConfigError("--ray", "needs Ray: pip install 'corvane[ray]'") from None
    from .. import ray as on_ray

    return functools.partial(run or on_ray.run_agents, address=address or None)


def _spending_note(spent: dict) -> str:
    parts = [f"{agent} ${usd:.4f} ({cached} answers from the cache)"
             for agent, (usd, cached) in spent.items()]
    return "Spent in this run: " + "; ".join(parts)
