"""The board's command line moved to `corvane.cli.board`; this path keeps working."""

from .cli.board import ACTIONS, add_parser, command as run  # noqa: F401
