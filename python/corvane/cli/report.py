"""`corvane report`: a stored run as one self-contained HTML page."""

from __future__ import annotations

from ..config import ConfigError
from .common import check_output, open_store, write_output


def command(args) -> int:
    from ..report import render_html
    from ..scoring import LEGEND
    from ..store import StoreError

    check_output(args, None)  # before the page is built
    store = open_store(args, create=False, read_only=True)
    try:
        try:
            page = render_html(store, store.resolve(args.run_id), LEGEND)
        except StoreError as exc:
            raise ConfigError("RUN_ID", str(exc)) from None
    finally:
        store.close()
    write_output(args, page)
    print(f"wrote {args.output}")
    return 0
