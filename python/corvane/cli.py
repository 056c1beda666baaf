"""The command line: parses arguments, calls the runner, prints. Nothing else.

Every user error is one line on stderr, naming the flag, with exit code 2.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import hashlib
import json
import os
import sqlite3
import sys
import time

from . import __version__
from . import corvane_py as native
from .config import MAX_REPLICATES, MODES, ON_ERROR, ConfigError, RunConfig, default

PROG = "corvane"


def _default_text(name: str) -> str:
    value = default(name)
    if value is None:
        return "none"
    if isinstance(value, tuple):
        return ", ".join(value)
    return str(value)


def _help(text: str, name: str) -> str:
    return f"{text} (default: {_default_text(name)})"


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, like every other user error; --help has the usage.
        self.exit(2, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Corvane trading-agent benchmark.")
    parser.add_argument("--version", action="version",
                        version=f"{PROG} {__version__} (spec_hash {native.spec_hash()})")
    commands = parser.add_subparsers(dest="command", metavar="command")
    run = commands.add_parser(
        "evaluate", help="evaluate agents over held-out seeds and print a leaderboard",
        description="Run agents over a band of sealed seeds and print a leaderboard.")
    # Defaults stay None here so that the flags given can be told from those
    # left out; the values come from RunConfig, which the help quotes.
    add = run.add_argument
    add("--agent", action="append", dest="agents", metavar="AGENT",
        help=_help("a baseline, module:Class, path/to/file.py:Class, llm:MODEL or an agent "
                   "section of --config; repeat to compare several, the first is the "
                   "reference", "agents"))
    add("--config", metavar="FILE.toml", help="agents with their own settings, one TOML "
                                              "section per agent (default: none)")
    add("--salt", help="secret salt for the sealed seeds, at least 16 bytes (default: the "
                       "public demonstration salt)")
    add("--seeds", type=int, metavar="N", help=_help("number of sealed seeds", "n_seeds"))
    add("--mode", metavar="MODE", help=_help(f"scenario family: {', '.join(MODES)}", "mode"))
    add("--n-symbols", type=int, metavar="N", help=_help("instruments per scenario", "n_symbols"))
    add("--n-days", type=int, metavar="N", help=_help("bars per seed", "n_days"))
    add("--csv", metavar="PATH", help="run on a long-format CSV file, each seed its own "
                                      "window of --n-days bars (default: synthetic data)")
    add("--no-anonymize", action="store_true",
        help="give the agents real symbols, dates and prices (default: anonymised)")
    add("--n-boot", type=int, metavar="N", help=_help("bootstrap replicates", "n_boot"))
    add("--replicates", type=int, metavar="K",
        help=_help("executions of the whole evaluation per agent, at most "
                   f"{MAX_REPLICATES} (same prices, fresh slippage draws and model samples)",
                   "replicates"))
    add("--n-trials", type=int, metavar="N",
        help=_help("variants you tried before this run, added to every agent's deflation",
                   "n_trials"))
    add("--mandates", action="store_true",
        help="give each seed a sampled mandate and report the breach (default: off)")
    add("--max-concurrency", type=int, metavar="N",
        help=_help("decisions in flight at once, over all agents", "max_concurrency"))
    add("--decision-timeout", type=float, metavar="SECONDS",
        help="seconds per decision (default: none for plain agents, 120 for model agents)")
    add("--on-error", choices=ON_ERROR,
        help=_help("a decision that fails: hold for that step, or stop the run", "on_error"))
    add("--retries", type=int, metavar="N",
        help=_help("retries of a decision that raised or timed out", "retries"))
    add("--max-cost-usd", type=float, metavar="X",
        help=_help("per-agent cost ceiling; its remaining decisions hold", "max_cost_usd"))
    add("--llm-base-url", metavar="URL",
        help="OpenAI-compatible endpoint for llm: agents (default: the openai package's)")
    add("--llm-price-in", type=float, metavar="USD",
        help=_help("USD per million input tokens", "llm_price_in"))
    add("--llm-price-out", type=float, metavar="USD",
        help=_help("USD per million output tokens", "llm_price_out"))
    add("--llm-temperature", type=float, metavar="T",
        help=_help("sampling temperature", "llm_temperature"))
    add("--no-cache", action="store_true", help="do not reuse cached model responses "
                                                "(default: reuse)")
    add("--json", action="store_true", help="print the full records as JSON (default: the table)")
    add("--output", metavar="FILE", help="also write the JSON records to FILE (default: none)")
    add("--explain", action="store_true", help="print what every column means, and exit")
    add("--no-progress", action="store_true", help="no progress on stderr (default: shown)")
    add("--data", metavar="NAME", help="run on a built-in data set (corvane data list), each "
                                       "seed its own window of --n-days bars (default: none)")
    add("--ray", nargs="?", const="", metavar="ADDRESS",
        help="run the agents' seeds as Ray tasks, on the cluster at ADDRESS or a local Ray "
             "(default: in this process)")
    _store_flag(run)
    add("--no-store", action="store_true", help="keep no record of the run (default: stored)")
    add("--resume", metavar="RUN_ID",
        help="continue an interrupted run (an id, a unique prefix, or last) with its stored "
             "configuration (default: a new run)")

    runs = commands.add_parser("runs", help="look at stored runs",
                               description="List, show and export stored runs.")
    runs_commands = runs.add_subparsers(dest="runs_command", metavar="action", required=True)
    _store_flag(runs_commands.add_parser("list", help="stored runs, newest first"))
    show = runs_commands.add_parser("show", help="a stored run's leaderboard")
    show.add_argument("run_id", metavar="RUN_ID", help="an id, a unique prefix, or last")
    show.add_argument("--json", action="store_true", help="print the JSON records instead")
    _store_flag(show)
    export = runs_commands.add_parser("export", help="one row per agent, seed and step")
    export.add_argument("run_id", metavar="RUN_ID", help="an id, a unique prefix, or last")
    export.add_argument("--format", choices=("jsonl", "csv"), default="jsonl",
                        help="output format (default: jsonl)")
    export.add_argument("-o", "--output", metavar="FILE", help="write to FILE (default: stdout)")
    _store_flag(export)

    report = commands.add_parser("report", help="a stored run as one self-contained HTML page")
    report.add_argument("run_id", metavar="RUN_ID", help="an id, a unique prefix, or last")
    report.add_argument("-o", "--output", metavar="FILE", required=True, help="the HTML file")
    _store_flag(report)

    data = commands.add_parser("data", help="built-in data sets and CSV checks")
    data_commands = data.add_subparsers(dest="data_command", metavar="action", required=True)
    data_commands.add_parser("list", help="the built-in data sets")
    inspect = data_commands.add_parser("inspect", help="what the loader keeps, drops or refuses")
    inspect.add_argument("file", metavar="FILE", help="a long-format CSV file")
    inspect_import = commands.add_parser(
        "inspect-import", help="read an Inspect eval log of corvane/trading into the store")
    inspect_import.add_argument("log", metavar="LOG", help="an Inspect eval log file")
    _store_flag(inspect_import)
    return parser


DEFAULT_STORE = "corvane-runs.db"


def _store_flag(parser):
    parser.add_argument("--store", metavar="PATH",
                        help=f"the run store, a SQLite file (default: {DEFAULT_STORE})")


def _read_text(flag: str, path: str) -> str:
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise ConfigError(flag, f"cannot read {path!r}: {exc}") from None


def _agents_from_toml(path: str) -> dict:
    text = _read_text("--config", path)
    try:
        import tomllib
    except ImportError:  # Python 3.10
        try:
            import tomli as tomllib
        except ImportError:
            raise ConfigError("--config", "reading TOML needs Python 3.11 or the tomli "
                                          "package") from None
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError("--config", f"{path}: {exc}") from None
    agents = {}
    for name, section in document.items():
        if not isinstance(section, dict):
            raise ConfigError("--config", f"{path}: {name!r} is not a section; write one "
                                          "[name] section per agent")
        agents[name] = section
    if not agents:
        raise ConfigError("--config", f"{path}: no agent section")
    return agents


def config_from_args(args) -> RunConfig:
    """The RunConfig the flags describe; flags left out keep RunConfig's defaults."""
    real = "--csv" if args.csv is not None else "--data" if args.data is not None else None
    if real is not None:
        for flag, value in (("--mode", args.mode), ("--n-symbols", args.n_symbols)):
            if value is not None:
                raise ConfigError(flag, f"does not apply to {real} (the data give the "
                                        "instruments)")
    if args.no_anonymize and real is None:
        raise ConfigError("--no-anonymize", "applies only to real data (--csv or --data)")
    values = {}
    agents = list(args.agents or ())
    if args.config is not None:
        sections = _agents_from_toml(args.config)
        values["agent_settings"] = tuple(sections.items())
        agents += [name for name in sections if name not in agents]
    if agents:
        values["agents"] = tuple(agents)
    if args.salt is not None:
        values["salt"] = args.salt.encode("utf-8")
    for flag_name, field_name in (
            ("seeds", "n_seeds"), ("mode", "mode"), ("n_symbols", "n_symbols"),
            ("n_days", "n_days"), ("csv", "csv_path"), ("data", "data"), ("n_boot", "n_boot"),
            ("replicates", "replicates"),
            ("n_trials", "n_trials"), ("max_concurrency", "max_concurrency"),
            ("decision_timeout", "decision_timeout"), ("on_error", "on_error"),
            ("retries", "retries"), ("max_cost_usd", "max_cost_usd"),
            ("llm_base_url", "llm_base_url"), ("llm_price_in", "llm_price_in"),
            ("llm_price_out", "llm_price_out"), ("llm_temperature", "llm_temperature")):
        value = getattr(args, flag_name)
        if value is not None:
            values[field_name] = value
    if args.no_anonymize:
        values["anonymize"] = False
    if args.mandates:
        values["mandates"] = True
    if args.no_cache:
        values["cache"] = False
    return RunConfig(**values)


class LineProgress:
    """One line per finished agent: for logs and pipes."""

    def __init__(self, out):
        self.out = out

    def start(self, total_steps, agents):
        pass

    def advance(self, steps, decisions, tokens, cost_usd):
        pass

    def agent_done(self, agent, summary):
        self.message(f"{agent}: done ({summary})")

    def message(self, text):
        self.out.write(text + "\n")
        self.out.flush()

    def close(self):
        pass


class BarProgress(LineProgress):
    """A terminal bar: steps done of the total, decisions per second, ETA, and
    tokens and dollars once an agent reports them."""

    def __init__(self, out, tqdm):
        super().__init__(out)
        self.tqdm, self.bar = tqdm, None
        self.decisions = self.tokens = 0
        self.cost = 0.0
        self.started = time.monotonic()

    def start(self, total_steps, agents):
        self.bar = self.tqdm(total=total_steps, file=self.out, unit="step", dynamic_ncols=True,
                             desc=f"{len(agents)} agents")

    def advance(self, steps, decisions, tokens, cost_usd):
        self.decisions += decisions
        self.tokens += tokens
        self.cost += cost_usd
        rate = self.decisions / max(time.monotonic() - self.started, 1e-9)
        postfix = f"{rate:.1f} decisions/s"
        if self.tokens or self.cost:
            postfix += f", {self.tokens} tokens, ${self.cost:.4f}"
        self.bar.set_postfix_str(postfix, refresh=False)
        self.bar.update(steps)

    def message(self, text):
        if self.bar is None:
            super().message(text)
        else:
            self.bar.write(text, file=self.out)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _progress(args):
    if args.no_progress:
        return None
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            return LineProgress(sys.stderr)
        return BarProgress(sys.stderr, tqdm)
    return LineProgress(sys.stderr)


def _open_store(args, create=True):
    from .store import NullStore, SqliteStore, StoreError

    if getattr(args, "no_store", False):
        if args.resume is not None:
            raise ConfigError("--no-store", "--resume needs the store")
        return NullStore()
    path = args.store or DEFAULT_STORE
    if not create and not os.path.exists(path):
        raise ConfigError("--store", f"no run store at {path!r}")
    try:
        return SqliteStore(path)
    except (StoreError, sqlite3.Error, OSError) as exc:
        raise ConfigError("--store", f"cannot open {path!r}: {exc}") from None


def _real_data(config: RunConfig):
    """The CSV text of a real-data run, read once before any agent runs."""
    if config.csv_path is not None:
        return _read_text("--csv", config.csv_path)
    if config.data is not None:
        from . import data

        try:
            return data.load_dataset(config.data)
        except data.DataError as exc:
            raise ConfigError("--data", str(exc)) from None
    return None


# Flags that choose what is evaluated; a resumed run takes all of that from the store.
RESUME_CONFLICTS = ("agents", "config", "salt", "seeds", "mode", "n_symbols", "n_days", "csv",
                    "data", "n_boot", "replicates", "n_trials", "max_cost_usd", "on_error", "retries",
                    "decision_timeout", "llm_base_url", "llm_price_in", "llm_price_out",
                    "llm_temperature")


def _resumed(args, store):
    from .runner import prior_steps
    from .store import StoreError

    for name in RESUME_CONFLICTS:
        if getattr(args, name) is not None:
            flag = "--agent" if name == "agents" else "--" + name.replace("_", "-")
            raise ConfigError(flag, "cannot be changed on --resume (the run keeps its "
                                    "stored configuration)")
    for flag, given in (("--mandates", args.mandates), ("--no-anonymize", args.no_anonymize)):
        if given:
            raise ConfigError(flag, "cannot be changed on --resume")
    try:
        run_id = store.resolve(args.resume)
        info = store.run(run_id)
    except StoreError as exc:
        raise ConfigError("--resume", str(exc)) from None
    stored_hash = info.meta.get("spec_hash")
    if stored_hash != native.spec_hash():
        raise ConfigError("--resume", f"run {run_id} was made with spec_hash {stored_hash}; "
                                      f"this package has {native.spec_hash()}, so its steps "
                                      "would not replay the same")
    overrides = {"cache": not args.no_cache}
    if args.max_concurrency is not None:
        overrides["max_concurrency"] = args.max_concurrency
    try:
        config = RunConfig.from_dict(info.config, **overrides)
    except (ConfigError, TypeError) as exc:
        raise ConfigError("--resume", f"run {run_id} has an unusable configuration: {exc}")
    csv_text = _real_data(config)
    if csv_text is not None and info.meta.get("data_sha256") != hashlib.sha256(
            csv_text.encode("utf-8")).hexdigest():
        raise ConfigError("--resume", f"the data of run {run_id} have changed since it ran")
    prior = {} if info.status == "finished" else prior_steps(store, run_id, len(info.agents))
    return run_id, info, config, csv_text, prior


def _print_document(args, document, note=None):
    from .scoring import format_table

    text = json.dumps(document, indent=2)
    if getattr(args, "output", None) is not None:
        try:
            with open(args.output, "w", encoding="utf-8") as f:
                f.write(text + "\n")
        except OSError as exc:
            raise ConfigError("--output", f"cannot write {args.output!r}: {exc}") from None
    if args.json:
        print(text)
        if note:
            print(note, file=sys.stderr)
    else:
        print(format_table(document) + (f"\n{note}" if note else ""))


def _evaluate(args) -> int:
    if args.explain:
        from .scoring import format_legend

        print(format_legend())
        return 0
    # Whatever an agent prints (on import or while deciding) goes to stderr, so
    # that stdout holds the table or the --json document and nothing else.
    with contextlib.redirect_stdout(sys.stderr):
        document, note = _run_evaluation(args)
    _print_document(args, document, note)
    return 0


def _run_evaluation(args):
    """The evaluation itself: the --json document and the note on where it is stored."""
    from .agents import load_agent
    from .runner import evaluate

    if args.resume is None:
        # Every flag is checked and the data read before a store file is made.
        config = config_from_args(args)
        for reference in config.agents:
            load_agent(reference, config)   # a wrong reference is refused before anything runs
        csv_text = _real_data(config)
        run_id, seeds, prior, salt_is_demo = None, None, None, None
    store = _open_store(args, create=args.resume is None)
    try:
        if args.resume is not None:
            run_id, info, config, csv_text, prior = _resumed(args, store)
            if info.status == "finished":
                return store.result(run_id), _stored_note(args, run_id)
            seeds, salt_is_demo = info.seeds, info.meta.get("salt_is_demo", False)
        progress = _progress(args)
        created = []

        def on_created(new_id):
            created.append(new_id)
            if progress is not None and not args.no_store:
                progress.message(f"run {new_id} in {args.store or DEFAULT_STORE}")

        try:
            document = evaluate(config, csv_text=csv_text, store=store, progress=progress,
                                seeds=seeds, run_id=run_id, prior=prior,
                                salt_is_demo=salt_is_demo, on_created=on_created,
                                run=_ray_runner(args.ray))
        except KeyboardInterrupt:
            if created and not args.no_store:
                raise Interrupted(f"interrupted; the steps so far are stored: corvane evaluate "
                                  f"--resume {created[0]}") from None
            raise
        finally:
            if progress is not None:
                progress.close()
        return document, None if args.no_store else _stored_note(args, created[0])
    finally:
        store.close()


class Interrupted(Exception):
    pass


def _ray_runner(address):
    if address is None:
        return None
    try:
        import ray  # noqa: F401  (only to say clearly when it is missing)
    except ImportError:
        raise ConfigError("--ray", "needs Ray: pip install 'corvane[ray]'") from None
    from . import ray as on_ray

    return functools.partial(on_ray.run_agents, address=address or None)


def _stored_note(args, run_id) -> str:
    store = f" --store {args.store}" if args.store else ""
    return (f"Stored as run {run_id}: corvane runs show {run_id}{store}; "
            f"corvane report {run_id}{store} -o report.html")


def _runs(args) -> int:
    from .scoring import format_table
    from .store import StoreError, export_rows, format_runs_list

    store = _open_store(args, create=False)
    try:
        if args.runs_command == "list":
            print(format_runs_list(store))
            return 0
        try:
            run_id = store.resolve(args.run_id)
            info = store.run(run_id)
        except StoreError as exc:
            raise ConfigError("RUN_ID", str(exc)) from None
        if args.runs_command == "show":
            document = store.result(run_id)
            if document is None:
                raise ConfigError("RUN_ID", f"run {run_id} is {info.status} and has no results "
                                            f"yet: corvane evaluate --resume {run_id}")
            print(json.dumps(document, indent=2) if args.json else format_table(document))
            return 0
        lines = export_rows(store, run_id, args.format)
        if args.output is None:
            sys.stdout.writelines(lines)
        else:
            try:
                with open(args.output, "w", encoding="utf-8", newline="") as f:
                    f.writelines(lines)
            except OSError as exc:
                raise ConfigError("--output", f"cannot write {args.output!r}: {exc}") from None
        return 0
    finally:
        store.close()


def _report(args) -> int:
    from .report import render_html
    from .scoring import LEGEND
    from .store import StoreError

    store = _open_store(args, create=False)
    try:
        try:
            page = render_html(store, store.resolve(args.run_id), LEGEND)
        except StoreError as exc:
            raise ConfigError("RUN_ID", str(exc)) from None
    finally:
        store.close()
    try:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(page)
    except OSError as exc:
        raise ConfigError("--output", f"cannot write {args.output!r}: {exc}") from None
    print(f"wrote {args.output}")
    return 0


def _data(args) -> int:
    from . import data

    if args.data_command == "list":
        print(data.format_dataset_list(data.list_datasets()))
        return 0
    try:
        text = data.read_csv_file(args.file)
    except data.DataError as exc:
        raise ConfigError("FILE", str(exc)) from None
    report = data.inspect_csv(text)
    print("\n".join(report.lines()))
    return 0 if report.ok else 2


def _inspect_import(args) -> int:
    try:
        from .inspect import ImportLogError, read_log
    except ImportError as exc:
        raise ConfigError("LOG", str(exc)) from None
    from .store import StoreError

    try:
        imported = read_log(args.log)   # before the store is opened (or made)
    except ImportLogError as exc:
        raise ConfigError("LOG", str(exc)) from None
    store = _open_store(args)
    try:
        run_id = imported.save(store)
    except StoreError as exc:
        raise ConfigError("--store", str(exc)) from None
    finally:
        store.close()
    print(_stored_note(args, run_id))
    return 0


COMMANDS = {"evaluate": _evaluate, "runs": _runs, "report": _report, "data": _data,
            "inspect-import": _inspect_import}


def main(argv=None) -> int:
    from .runner import RunError

    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    command = f"{PROG} {args.command}"
    try:
        return COMMANDS[args.command](args)
    except (ConfigError, RunError) as exc:
        print(f"{command}: error: {exc}", file=sys.stderr)
        return 2
    except native.CorvaneError as exc:
        print(f"{command}: error: {exc}", file=sys.stderr)
        return 2
    except Interrupted as exc:
        print(f"{command}: {exc}", file=sys.stderr)
        return 130
    except KeyboardInterrupt:
        print(f"{command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader (say, `| head`) went away; that is not an error of ours.
        sys.stdout = None
        return 0
