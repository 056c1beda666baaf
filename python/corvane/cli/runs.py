"""`corvane runs`: list, show and export stored runs."""

from __future__ import annotations

import json
import os
import sys

from ..config import ConfigError
from .common import check_output, leaderboard_text, open_store, run_kind, shown, write_output
from .parser import DEFAULT_STORE


def command(args) -> int:
    from ..store import StoreError, export_rows, format_runs_list

    if args.runs_command == "list" and args.store is None and not os.path.exists(DEFAULT_STORE):
        print(f"no runs here yet (corvane evaluate stores them in {DEFAULT_STORE})")
        return 0
    if args.runs_command == "export" and args.output is not None:
        check_output(args, None)  # before the store is touched
    store = open_store(args, create=False, read_only=True)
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
                                            f"yet: corvane {run_kind(info)} --resume {run_id}")
            print(json.dumps(document, indent=2) if args.json
                  else shown(leaderboard_text(document)))
            return 0
        lines = export_rows(store, run_id, args.format)
        if args.output is None:
            sys.stdout.writelines(lines)
        else:
            write_output(args, lines, newline="")
        return 0
    finally:
        store.close()
