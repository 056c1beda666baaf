"""The command line: parses arguments, calls the runner, prints. Nothing else.

Every user error is one line on stderr, naming the flag, with exit code 2.
One module per command; `parser` builds every command's flags, `arguments`
turns them into a RunConfig, `progress` shows the run, `common` holds what
several commands share.
"""

from __future__ import annotations

import sys

from .. import corvane_py as native
from ..config import ConfigError
from ..text import printable
from . import arena, board, data, evaluate, inspect_import, report, runs
from .arguments import MAX_SALT_FILE_BYTES, config_from_args, read_salt_file, real_data
from .common import Interrupted, open_store
from .evaluate import RESUME_CONFLICTS
from .parser import DEFAULT_STORE, PROG, build_parser, store_flag
from .progress import BarProgress, FailuresOnly, LineProgress

__all__ = ["BarProgress", "COMMANDS", "DEFAULT_STORE", "FailuresOnly", "Interrupted",
           "LineProgress", "MAX_SALT_FILE_BYTES", "PROG", "RESUME_CONFLICTS", "build_parser",
           "config_from_args", "main", "read_salt_file"]

# The names the board's command used from here before it moved in.
_store_flag, _real_data, _open_store = store_flag, real_data, open_store

COMMANDS = {"evaluate": evaluate.command, "arena": arena.command, "runs": runs.command,
            "report": report.command, "data": data.command, "board": board.command,
            "inspect-import": inspect_import.command}


def main(argv=None) -> int:
    from ..runner import RunError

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
        from ..files import OutputError
        from ..store import StoreError

        if not isinstance(exc, (StoreError, OutputError)):
            raise
        print(f"{command}: error: {printable(str(exc))}", file=sys.stderr)
        return 2
