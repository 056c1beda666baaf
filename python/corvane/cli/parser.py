"""The argument parser of every command, and the flags several commands share."""

from __future__ import annotations

import argparse

from .. import __version__
from .. import corvane_py as native
from ..config import ON_ERROR, command_line_flags, default, field_named, is_switch

PROG = "corvane"
DEFAULT_STORE = "corvane-runs.db"


def dest(flag: str) -> str:
    """Where argparse keeps a flag's value (`--agent` is repeated, into a list)."""
    return "agents" if flag == "--agent" else flag[2:].replace("-", "_")


def _default_text(name: str) -> str:
    value = default(name)
    if value is None:
        return "none"
    if isinstance(value, tuple):
        return ", ".join(value)
    return str(value)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, like every other user error; --help has the usage.
        self.exit(2, f"{self.prog}: error: {message}\n")


def store_flag(parser):
    parser.add_argument("--store", metavar="PATH",
                        help=f"the run store, a SQLite file (default: {DEFAULT_STORE})")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Corvane trading-agent benchmark.")
    parser.add_argument("--version", action="version",
                        version=f"{PROG} {__version__} (spec_hash {native.spec_hash()})")
    commands = parser.add_subparsers(dest="command", metavar="command")
    evaluate = _evaluate_parser(commands)
    _arena_parser(commands, evaluate)
    _runs_parser(commands)
    report = commands.add_parser("report", help="a stored run as one self-contained HTML page")
    report.add_argument("run_id", metavar="RUN_ID", help="an id, a unique prefix, or last")
    report.add_argument("-o", "--output", metavar="FILE", required=True, help="the HTML file")
    store_flag(report)
    data = commands.add_parser("data", help="built-in data sets and CSV checks")
    data_commands = data.add_subparsers(dest="data_command", metavar="action", required=True)
    data_commands.add_parser("list", help="the built-in data sets")
    inspect = data_commands.add_parser("inspect", help="what the loader keeps, drops or refuses")
    inspect.add_argument("file", metavar="FILE", help="a long-format CSV file")
    from .board import add_parser as add_board_parser

    add_board_parser(commands, evaluate)
    inspect_import = commands.add_parser(
        "inspect-import", help="read an Inspect eval log of corvane/trading into the store")
    inspect_import.add_argument("log", metavar="LOG", help="an Inspect eval log file")
    store_flag(inspect_import)
    return parser


def _evaluate_parser(commands) -> argparse.ArgumentParser:
    run = commands.add_parser(
        "evaluate", help="evaluate agents over held-out seeds and print a leaderboard",
        description="Run agents over a band of sealed seeds and print a leaderboard.")

    def setting(name, **options):
        """The flag of a RunConfig field, with the help and default its metadata gives.
        Defaults stay None here so that the flags given can be told from those left out."""
        config_field = field_named(name)
        if is_switch(config_field):
            options["action"] = "store_true"
        flag = command_line_flags(config_field)[0]
        shown_default = config_field.metadata.get("default_text") or _default_text(name)
        run.add_argument(flag, dest=dest(flag), **options,
                         help=f"{config_field.metadata['help']} (default: {shown_default})")

    add = run.add_argument
    setting("agents", action="append", metavar="AGENT")
    setting("agent_settings", metavar="FILE.toml")
    setting("salt")
    add("--salt-file", metavar="FILE", help="read the salt from FILE: its bytes, less a final "
                                            "line break (default: none)")
    setting("n_seeds", type=int, metavar="N")
    setting("mode", metavar="MODE")
    setting("n_symbols", type=int, metavar="N")
    setting("n_days", type=int, metavar="N")
    setting("csv_path", metavar="PATH")
    setting("anonymize")
    setting("n_boot", type=int, metavar="N")
    setting("replicates", type=int, metavar="K")
    setting("n_trials", type=int, metavar="N")
    setting("mandates")
    setting("max_concurrency", type=int, metavar="N")
    setting("decision_timeout", type=float, metavar="SECONDS")
    setting("on_error", choices=ON_ERROR)
    setting("retries", type=int, metavar="N")
    setting("max_cost_usd", type=float, metavar="X")
    setting("llm_base_url", metavar="URL")
    setting("llm_price_in", type=float, metavar="USD")
    setting("llm_price_out", type=float, metavar="USD")
    setting("llm_temperature", type=float, metavar="T")
    setting("cache")
    add("--json", action="store_true", help="print the full records as JSON (default: the table)")
    add("--output", metavar="FILE", help="also write the JSON records to FILE (default: none)")
    add("--explain", action="store_true", help="print what every column means, and exit")
    add("--no-progress", action="store_true",
        help="no progress on stderr, only the first failures (default: shown)")
    setting("data", metavar="NAME")
    add("--ray", nargs="?", const="", metavar="ADDRESS",
        help="run the agents' seeds as Ray tasks, on the cluster at ADDRESS or a local Ray "
             "(default: in this process)")
    store_flag(run)
    add("--no-store", action="store_true", help="keep no record of the run (default: stored)")
    add("--resume", metavar="RUN_ID",
        help="continue an interrupted run (an id, a unique prefix, or last) with its stored "
             "configuration (default: a new run)")
    return run


def _arena_parser(commands, evaluate):
    """`arena` takes every flag of `evaluate` (the same definitions), then the market's."""
    from ..arena import arena_flags

    arena = commands.add_parser(
        "arena", parents=[evaluate], add_help=False,
        help="agents trading in one market per seed, moving each other's prices",
        description="Run agents together in one market per sealed seed, where their combined "
                    "order flow moves the prices all of them see, and print a leaderboard "
                    "with what the shared market cost each of them.")
    arena_flags(arena.add_argument_group("the market"))


def _runs_parser(commands):
    runs = commands.add_parser("runs", help="look at stored runs",
                               description="List, show and export stored runs.")
    runs_commands = runs.add_subparsers(dest="runs_command", metavar="action", required=True)
    store_flag(runs_commands.add_parser("list", help="stored runs, newest first"))
    show = runs_commands.add_parser("show", help="a stored run's leaderboard")
    show.add_argument("run_id", metavar="RUN_ID", help="an id, a unique prefix, or last")
    show.add_argument("--json", action="store_true", help="print the JSON records instead")
    store_flag(show)
    export = runs_commands.add_parser("export", help="one row per agent, seed and step")
    export.add_argument("run_id", metavar="RUN_ID", help="an id, a unique prefix, or last")
    export.add_argument("--format", choices=("jsonl", "csv"), default="jsonl",
                        help="output format (default: jsonl)")
    export.add_argument("-o", "--output", metavar="FILE", help="write to FILE (default: stdout)")
    store_flag(export)
