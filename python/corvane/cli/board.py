"""`corvane board`: the command line of the standing leaderboard. Parses and prints only."""

from __future__ import annotations

import argparse
import hashlib
import json

from ..config import ConfigError, command_line_flags, field_named
from .arguments import config_from_args, read_salt_file, real_data
from .common import open_store
from .parser import store_flag

ACTIONS = ("new", "list", "submit", "show", "reveal", "verify", "rotate", "publish", "export")


def add_parser(commands, evaluate: argparse.ArgumentParser) -> None:
    """The `board` command; `new` takes evaluate's own flags for the setting it freezes."""
    parser = commands.add_parser(
        "board", help="a standing leaderboard over many runs, on sealed seeds",
        description="Tracks (a frozen setting and a salt commitment), entries from finished "
                    "runs, deflated for every entry the board has seen.")
    actions = parser.add_subparsers(dest="board_command", metavar="action", required=True)

    def action(name, help_text, *arguments):
        sub = actions.add_parser(name, help=help_text, description=help_text)
        for argument in arguments:
            if argument == "NAME":
                sub.add_argument("name", metavar="NAME", help="the track")
            elif argument == "RUN":
                sub.add_argument("run", metavar="RUN", help="a run id, a unique prefix, or last")
            elif argument == "SALT":
                sub.add_argument("--salt-file", metavar="FILE", required=True,
                                 help="the file holding the salt (its bytes, less a final "
                                      "line break)")
            elif argument == "AS_OF":
                sub.add_argument("--as-of", metavar="DATE",
                                 help="the board as it stood then (YYYY-MM-DD or an ISO time)")
        store_flag(sub)
        return sub

    new = action("new", "make a track: the setting below, committed to a secret salt",
                 "NAME", "SALT")
    for setting_action in _setting_actions(evaluate):
        new._add_action(setting_action)
    new.set_defaults(evaluate_parser=evaluate)
    action("list", "the tracks in the store")
    submit = action("submit", "enter the agents of a finished run on a track", "NAME", "RUN")
    submit.add_argument("--agent", action="append", dest="agents", metavar="AGENT",
                        help="enter only this agent of the run; repeat for several (default: "
                             "all; those left out count as trials of those entered)")
    action("show", "the board, every entry scored now", "NAME", "AS_OF")
    action("reveal", "check the salt against the commitment, record it, close the track",
           "NAME", "SALT")
    action("verify", "check the revealed salt against the commitment and the entries' seeds",
           "NAME")
    rotate = action("rotate", "open the next track: same setting, fresh salt", "NAME", "SALT")
    rotate.add_argument("new_name", metavar="NEW", help="the new track")
    publish = action("publish", "write the board as a static site", "NAME", "AS_OF")
    publish.add_argument("-o", "--output", metavar="DIR", required=True,
                         help="the site's directory")
    action("export", "the board as JSON", "NAME", "AS_OF")


def _setting_actions(evaluate) -> list:
    """evaluate's flags for the fields a track freezes (and --csv, where the data come from)."""
    from ..board import setting_fields

    wanted = {flag for name in setting_fields()
              for flag in command_line_flags(field_named(name))} | {"--csv"}
    return [a for a in evaluate._actions if set(a.option_strings) & wanted]


def _salt(args) -> bytes:
    return read_salt_file("--salt-file", args.salt_file)


def _new_track_inputs(args):
    """The configuration, salt and data checksum of `board new`, all checked before a
    store file is made."""
    from ..board import check_name, checked_commitment

    check_name(args.name)
    values = vars(args.evaluate_parser.parse_args([]))
    values.update({k: v for k, v in vars(args).items()
                   if k in values and k not in ("store", "salt_file")})
    config = config_from_args(argparse.Namespace(**values))
    salt = _salt(args)
    checked_commitment(salt)
    csv_text = real_data(config)
    checksum = None if csv_text is None else hashlib.sha256(csv_text.encode("utf-8")).hexdigest()
    return config, salt, checksum


def _as_of(args, board):
    return None if args.as_of is None else board.parse_as_of(args.as_of)


def _output(args, store, board, inputs) -> str:
    """What the action prints, once it is done."""
    command = args.board_command
    if command == "new":
        made = board.new_track(store, args.name, *inputs)
        return (f"track {made.name}: commitment {made.commitment}\n"
                "evaluate with the same salt and setting, then: corvane board submit "
                f"{made.name} RUN")
    if command == "list":
        return board.format_tracks(store)
    if command == "submit":
        entries = board.submit(store, args.name, args.run, args.agents)
        return "\n".join(f"entry {e.entry}: {e.agent} (run {e.run_id}), DSR at entry "
                         f"{e.summary['dsr_at_submission']:.4f}" for e in entries)
    if command == "reveal":
        made = board.reveal(store, args.name, _salt(args))
        return f"track {made.name} revealed and closed: salt (hex) {made.salt_hex}"
    if command == "verify":
        return "\n".join(board.verify(store, args.name))
    if command == "rotate":
        made = board.rotate_track(store, args.name, args.new_name, _salt(args))
        return (f"track {args.name} closed to new entries; track {made.name}: commitment "
                f"{made.commitment}")
    standing = board.standing(store, args.name, _as_of(args, board))
    if command == "show":
        return board.format_standing(standing)
    if command == "export":
        return json.dumps(board.export_document(standing), indent=2)
    from ..board_site import site_pages, write_site

    written = write_site(site_pages(store, standing), args.output, keep_away=[store.path])
    return f"wrote {len(written)} pages to {args.output}"


def command(args) -> int:
    from .. import board
    from ..store import StoreError

    try:
        inputs = _new_track_inputs(args) if args.board_command == "new" else None
        store = open_store(args, create=inputs is not None)
        try:
            text = _output(args, store, board, inputs)
        finally:
            store.close()
    except board.BoardError as exc:
        raise ConfigError(exc.arg, str(exc)) from None
    except StoreError as exc:   # the file itself failed (locked, full, damaged)
        raise ConfigError("--store", str(exc)) from None
    print(text)
    return 0
