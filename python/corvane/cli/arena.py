"""`corvane arena`: the agents in one market per seed, through evaluate's flow."""

from __future__ import annotations

import functools

from .arguments import config_from_args
from .evaluate import run_and_print


def command(args) -> int:
    from .. import arena

    if args.explain:
        from ..scoring import format_legend

        print(format_legend(arena.arena_legend(), arena.ArenaSettings().rules(),
                            arena.ARENA_RULES_LEGEND))
        return 0
    settings = arena.settings_from_args(args)
    if args.resume is None:
        arena.check_arena_config(config_from_args(args))
    return run_and_print(args, functools.partial(arena.arena, settings=settings),
                         arena.run_markets_on_ray)
