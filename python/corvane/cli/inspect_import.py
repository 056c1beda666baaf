"""`corvane inspect-import`: an Inspect eval log of corvane/trading into the run store."""

from __future__ import annotations

from ..config import ConfigError
from .common import open_store, stored_note


def command(args) -> int:
    try:
        from ..inspect import ImportLogError, read_log
    except ImportError as exc:
        raise ConfigError("LOG", str(exc)) from None
    from ..store import StoreError

    try:
        imported = read_log(args.log)   # before the store is opened (or made)
    except ImportLogError as exc:
        raise ConfigError("LOG", str(exc)) from None
    store = open_store(args)
    try:
        run_id = imported.save(store)
    except StoreError as exc:
        raise ConfigError("--store", str(exc)) from None
    finally:
        store.close()
    print(stored_note(args, run_id))
    return 0
