"""The command line: parses arguments, calls the runner, prints. Nothing else.

Every user error is one line on stderr, naming the flag, with exit code 2.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import json
import os
import sqlite3
import sys
import time

from . import __version__
from . import board_cli
from . import corvane_py as native
from .config import MAX_REPLICATES, MODES, ON_ERROR, ConfigError, RunConfig, default
from .text import printable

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
    add("--salt-file", metavar="FILE", help="read the salt from FILE: its bytes, less a final "
                                            "line break (default: none)")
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
    add("--no-progress", action="store_true",
        help="no progress on stderr, only the first failures (default: shown)")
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

    _arena_parser(commands, run)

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
    board_cli.add_parser(commands, run)
    inspect_import = commands.add_parser(
        "inspect-import", help="read an Inspect eval log of corvane/trading into the store")
    inspect_import.add_argument("log", metavar="LOG", help="an Inspect eval log file")
    _store_flag(inspect_import)
    return parser


def _arena_parser(commands, evaluate):
    """`arena` takes every flag of `evaluate` (the same definitions), then the market's."""
    from .arena import arena_flags

    arena = commands.add_parser(
        "arena", parents=[evaluate], add_help=False,
        help="agents trading in one market per seed, moving each other's prices",
        description="Run agents together in one market per sealed seed, where their combined "
                    "order flow moves the prices all of them see, and print a leaderboard "
                    "with what the shared market cost each of them.")
    arena_flags(arena.add_argument_group("the market"))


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


# A salt is a few dozen bytes; a file far larger is the wrong file.
MAX_SALT_FILE_BYTES = 4096


def read_salt_file(flag: str, path: str) -> bytes:
    """The salt in a file: its bytes, less one final line break (as `echo` leaves)."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_SALT_FILE_BYTES + 1)
    except OSError as exc:
        raise ConfigError(flag, f"cannot read {path!r}: {exc}") from None
    if len(data) > MAX_SALT_FILE_BYTES:
        raise ConfigError(flag, f"{path!r} is larger than {MAX_SALT_FILE_BYTES} bytes: a salt "
                                "file holds one salt")
    for ending in (b"\r\n", b"\n"):
        if data.endswith(ending):
            return data[:-len(ending)]
    return data


def _agents_from_toml(path: str) -> dict:
    # A byte-order mark (which some editors write) is no TOML statement.
    text = _read_text("--config", path).removeprefix("\ufeff")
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
    if getattr(args, "salt_file", None) is not None:
        if args.salt is not None:
            raise ConfigError("--salt-file", "--salt and --salt-file cannot be combined")
        values["salt"] = read_salt_file("--salt-file", args.salt_file)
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
        self.spent = {}   # model agent -> (dollars spent in this run, answers from the cache)

    def start(self, total_steps, agents):
        pass

    def spending(self, agent, spent_usd, cached_answers):
        self.spent[agent] = (spent_usd, cached_answers)

    def advance(self, steps, decisions, tokens, cost_usd):
        pass

    def agent_done(self, agent, summary):
        self.message(f"{agent}: done ({summary})")

    def failure(self, text):
        self.message(" ".join(text.split()))   # one line, whatever the agent's message holds

    def message(self, text):
        self.out.write(printable(text) + "\n")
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
        # A terminal that reports 0 columns (some CI consoles) would get an empty bar.
        try:
            fd = self.out.fileno()
            zero_width = os.isatty(fd) and os.get_terminal_size(fd).columns == 0
        except (AttributeError, OSError, ValueError):
            zero_width = False
        sizing = {"ncols": 80} if zero_width else {"dynamic_ncols": True}
        self.bar = self.tqdm(total=total_steps, file=self.out, unit="step", **sizing,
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
            self.bar.write(printable(text), file=self.out)

    def close(self):
        if self.bar is not None:
            self.bar.close()


class FailuresOnly(LineProgress):
    """--no-progress: nothing but the first failures, which are not progress."""

    def agent_done(self, agent, summary):
        pass


def _progress(args):
    if args.no_progress:
        return FailuresOnly(sys.stderr)
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            return LineProgress(sys.stderr)
        return BarProgress(sys.stderr, tqdm)
    return LineProgress(sys.stderr)


def _open_store(args, create=True, read_only=False):
    from .store import NullStore, SqliteStore, StoreError

    if getattr(args, "no_store", False):
        if args.resume is not None:
            raise ConfigError("--no-store", "--resume needs the store")
        return NullStore()
    path = args.store or DEFAULT_STORE
    if not create and not os.path.exists(path):
        raise ConfigError("--store", f"no run store at {path!r}")
    try:
        return SqliteStore(path, read_only=read_only)
    except (StoreError, sqlite3.Error, OSError) as exc:
        raise ConfigError("--store", f"cannot open {path!r}: {exc}") from None


def _store_path(args):
    """The run store this command uses, or None with --no-store."""
    return None if getattr(args, "no_store", False) else args.store or DEFAULT_STORE


def _write_output(args, chunks, inputs=(), newline=None) -> None:
    """Writes an output file in one piece, never over the store or an input."""
    from .files import OutputError, check_output, write_text

    try:
        check_output(args.output, _store_path(args), inputs)
        write_text(args.output, chunks, newline=newline)
    except OutputError as exc:
        raise ConfigError("--output", str(exc)) from None


def _check_output(args, config) -> None:
    """An evaluation's --output, refused before the run when it would destroy something."""
    from .files import OutputError, check_output

    if getattr(args, "output", None) is None:
        return
    try:
        check_output(args.output, _store_path(args), _input_files(args, config))
    except OutputError as exc:
        raise ConfigError("--output", str(exc)) from None


def _input_files(args, config) -> list:
    files = [getattr(args, "config", None),
             config.csv_path if config is not None else getattr(args, "csv", None)]
    agents = config.agents if config is not None else getattr(args, "agents", None) or ()
    for reference in agents:
        path, _, _ = str(reference).rpartition(":")
        if path.endswith(".py"):
            files.append(path)
    return files


def _real_data(config: RunConfig):
    from .session import real_data

    return real_data(config)


# Flags that choose what is evaluated; a resumed run takes all of that from the store.
RESUME_CONFLICTS = ("agents", "config", "salt", "seeds", "mode", "n_symbols", "n_days", "csv",
                    "data", "n_boot", "replicates", "n_trials", "max_cost_usd", "on_error", "retries",
                    "decision_timeout", "llm_base_url", "llm_price_in", "llm_price_out",
                    "llm_temperature", "salt_file")


def _resumed(args, store, locks):
    from .session import resume_run

    for name in RESUME_CONFLICTS:
        if getattr(args, name) is not None:
            flag = "--agent" if name == "agents" else "--" + name.replace("_", "-")
            raise ConfigError(flag, "cannot be changed on --resume (the run keeps its "
                                    "stored configuration)")
    for flag, given in (("--mandates", args.mandates), ("--no-anonymize", args.no_anonymize)):
        if given:
            raise ConfigError(flag, "cannot be changed on --resume")
    resumed = resume_run(store, args.resume, args.command, cache=not args.no_cache,
                         max_concurrency=args.max_concurrency)
    locks.append(resumed.lock)
    return resumed.run_id, resumed.info, resumed.config, resumed.csv_text, resumed.prior


def _leaderboard_text(document) -> str:
    if "arena" in document:
        from .arena import format_arena_table

        return format_arena_table(document)
    from .scoring import format_table

    return format_table(document)


def _print_document(args, document, note=None):
    text = json.dumps(document, indent=2)
    if getattr(args, "output", None) is not None:
        _write_output(args, text + "\n", _input_files(args, None))
    if args.json:
        print(text)
        if note:
            print(note, file=sys.stderr)
    else:
        print(_shown(_leaderboard_text(document) + (f"\n{note}" if note else "")))


def _shown(table: str) -> str:
    # Agent names come from users and stored runs: whole, but with no control character.
    return printable(table, len(table), lines=True)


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


def _run_evaluation(args, evaluate=None, on_ray=None):
    """The evaluation itself: the --json document and the note on where it is stored.
    `evaluate` and `on_ray` replace the runner's evaluation and its Ray runner (the arena)."""
    from .agents import load_agent

    if evaluate is None:
        from .session import evaluate
    from .store import StoreError
    from .probe import check_endpoints

    if args.resume is None:
        # Every flag is checked and the data read before a store file is made.
        config = config_from_args(args)
        _check_output(args, config)
        # A wrong reference, or an endpoint that refuses, is refused before anything runs.
        check_endpoints([load_agent(reference, config) for reference in config.agents])
        csv_text = _real_data(config)
        run_id, seeds, prior, salt_is_demo = None, None, None, None
    store = _open_store(args, create=args.resume is None)
    locks = []   # the lock of the run this process runs, once it has one
    try:
        if args.resume is not None:
            run_id, info, config, csv_text, prior = _resumed(args, store, locks)
            _check_output(args, config)
            if info.status == "finished":
                return store.result(run_id), _stored_note(args, run_id)
            check_endpoints([load_agent(reference, config) for reference in config.agents])
            seeds, salt_is_demo = info.seeds, info.meta.get("salt_is_demo", False)
        progress = _progress(args)
        created = []

        def on_created(new_id):
            created.append(new_id)
            if not locks:
                from .runlock import RunLock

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
            notes.append(_stored_note(args, created[0]))
        return document, "\n".join(notes) or None
    finally:
        for lock in locks:
            lock.release()
        store.close()


def _run_kind(info) -> str:
    return info.meta.get("kind", "evaluate")


def _arena(args) -> int:
    from . import arena

    if args.explain:
        from .scoring import format_legend

        print(format_legend(arena.arena_legend(), arena.ArenaSettings().rules(),
                            arena.ARENA_RULES_LEGEND))
        return 0
    settings = arena.settings_from_args(args)
    if args.resume is None:
        arena.check_arena_config(config_from_args(args))
    with contextlib.redirect_stdout(sys.stderr):
        document, note = _run_evaluation(
            args, functools.partial(arena.arena, settings=settings), arena.run_markets_on_ray)
    _print_document(args, document, note)
    return 0


class Interrupted(Exception):
    pass


def _ray_runner(address, run=None):
    if address is None:
        return None
    try:
        import ray  # noqa: F401  (only to say clearly when it is missing)
    except ImportError:
        raise ConfigError("--ray", "needs Ray: pip install 'corvane[ray]'") from None
    from . import ray as on_ray

    return functools.partial(run or on_ray.run_agents, address=address or None)


def _spending_note(spent: dict) -> str:
    parts = [f"{agent} ${usd:.4f} ({cached} answers from the cache)"
             for agent, (usd, cached) in spent.items()]
    return "Spent in this run: " + "; ".join(parts)


def _stored_note(args, run_id) -> str:
    store = f" --store {args.store}" if args.store else ""
    return (f"Stored as run {run_id}: corvane runs show {run_id}{store}; "
            f"corvane report {run_id}{store} -o report.html")


def _runs(args) -> int:
    from .store import StoreError, export_rows, format_runs_list

    if args.runs_command == "list" and args.store is None and not os.path.exists(DEFAULT_STORE):
        print(f"no runs here yet (corvane evaluate stores them in {DEFAULT_STORE})")
        return 0
    if args.runs_command == "export" and args.output is not None:
        _check_output(args, None)  # before the store is touched
    store = _open_store(args, create=False, read_only=True)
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
                                            f"yet: corvane {_run_kind(info)} --resume {run_id}")
            print(json.dumps(document, indent=2) if args.json
                  else _shown(_leaderboard_text(document)))
            return 0
        lines = export_rows(store, run_id, args.format)
        if args.output is None:
            sys.stdout.writelines(lines)
        else:
            _write_output(args, lines, newline="")
        return 0
    finally:
        store.close()


def _report(args) -> int:
    from .report import render_html
    from .scoring import LEGEND
    from .store import StoreError

    _check_output(args, None)  # before the page is built
    store = _open_store(args, create=False, read_only=True)
    try:
        try:
            page = render_html(store, store.resolve(args.run_id), LEGEND)
        except StoreError as exc:
            raise ConfigError("RUN_ID", str(exc)) from None
    finally:
        store.close()
    _write_output(args, page)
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


COMMANDS = {"evaluate": _evaluate, "arena": _arena, "runs": _runs, "report": _report,
            "data": _data, "board": board_cli.run, "inspect-import": _inspect_import}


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
    except (ConfigError, RunError, native.CorvaneError) as exc:
        # Agents' texts reach these messages: no control character reaches the terminal.
        print(f"{command}: error: {printable(str(exc))}", file=sys.stderr)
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
    except Exception as exc:
        # A store that fails (a full disk, a damaged row) or an output that
        # cannot be written is one line too; anything else is a bug to see whole.
        from .files import OutputError
        from .store import StoreError

        if not isinstance(exc, (StoreError, OutputError)):
            raise
        print(f"{command}: error: {printable(str(exc))}", file=sys.stderr)
        return 2
