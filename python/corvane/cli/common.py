"""What several commands share: the run store they open, the files they write, the
leaderboard and notes they print."""

from __future__ import annotations

import json
import os
import sqlite3
import sys

from ..config import ConfigError
from ..text import printable
from .parser import DEFAULT_STORE


class Interrupted(Exception):
    """Ctrl-C once steps are stored: the message says how to go on."""


def open_store(args, create=True, read_only=False):
    from ..store import NullStore, SqliteStore, StoreError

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


def store_path(args):
    """The run store this command uses, or None with --no-store."""
    return None if getattr(args, "no_store", False) else args.store or DEFAULT_STORE


def run_kind(info) -> str:
    """The command that made a stored run, and so the one that resumes it."""
    return info.meta.get("kind", "evaluate")


def stored_note(args, run_id) -> str:
    store = f" --store {args.store}" if args.store else ""
    return (f"Stored as run {run_id}: corvane runs show {run_id}{store}; "
            f"corvane report {run_id}{store} -o report.html")


def write_output(args, chunks, inputs=(), newline=None) -> None:
    """Writes an output file in one piece, never over the store or an input."""
    from .. import files

    try:
        files.check_output(args.output, store_path(args), inputs)
        files.write_text(args.output, chunks, newline=newline)
    except files.OutputError as exc:
        raise ConfigError("--output", str(exc)) from None


def check_output(args, config) -> None:
    """A command's --output, refused before the work when it would destroy something."""
    from .. import files

    if getattr(args, "output", None) is None:
        return
    try:
        files.check_output(args.output, store_path(args), input_files(args, config))
    except files.OutputError as exc:
        raise ConfigError("--output", str(exc)) from None


def input_files(args, config) -> list:
    """The files an evaluation reads, which its --output may not overwrite."""
    files = [getattr(args, "config", None),
             config.csv_path if config is not None else getattr(args, "csv", None)]
    agents = config.agents if config is not None else getattr(args, "agents", None) or ()
    for reference in agents:
        path, _, _ = str(reference).rpartition(":")
        if path.endswith(".py"):
            files.append(path)
    return files


def leaderboard_text(document) -> str:
    if "arena" in document:
        from ..arena import format_arena_table

        return format_arena_table(document)
    from ..scoring import format_table

    return format_table(document)


def print_document(args, document, note=None):
    """An evaluation's result: the table (or --json), the note, and --output's file."""
    text = json.dumps(document, indent=2)
    if getattr(args, "output", None) is not None:
        write_output(args, text + "\n", input_files(args, None))
    if args.json:
        print(text)
        if note:
            print(note, file=sys.stderr)
    else:
        print(shown(leaderboard_text(document) + (f"\n{note}" if note else "")))


def shown(table: str) -> str:
    # Agent names come from users and stored runs: whole, but with no control character.
    return printable(table, len(table), lines=True)
