"""The board's static site: an index with the board and one page per entry.

Self-contained like the run report (inline CSS, no script) and escaped the
same way: agent names and every other stored text are untrusted. Per-seed
results and the seeds appear only once the track's salt is revealed: before
that, a seed's returns could give away which period it drew.
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import replace
from html import escape

from . import board, board_view
from .leaderboard import number, read
from .report import charts
from .report.page import STYLE, _table, column_table
from .scoring import total_return

SITE_STYLE = STYLE + """
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 2px 14px; }
dl.facts dt { font-weight: 600; }
dl.facts dd { margin: 0; word-break: break-all; }
"""


def _page(title: str, body: list) -> str:
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{escape(title)}</title>\n<style>\n{SITE_STYLE}\n</style>\n</head>\n<body>\n"
            + "\n".join(body) + "\n</body>\n</html>\n")


def _facts(pairs, css="facts") -> str:
    items = "\n".join(f"<dt>{escape(str(label))}</dt><dd>{escape(str(text))}</dd>"
                      for label, text in pairs)
    return f'<dl class="{css}">\n{items}\n</dl>'


def entry_page_name(number: int) -> str:
    return f"entry-{int(number)}.html"


def _site_columns() -> list:
    """The board's columns, each agent linking to its entry's page."""
    def agent_link(row):
        return f'<a href="{entry_page_name(row["entry"])}">{escape(row["agent"])}</a>'

    return [replace(c, html=agent_link) if c.label == "agent" else c
            for c in board_view.COLUMNS]


def index_html(standing: board.Standing) -> str:
    t = standing.track
    body = [f"<h1>Corvane board: {escape(t.name)}</h1>",
            _facts(board_view.track_facts(t, standing.as_of))]
    if not board_view.revealed(standing):
        body.append('<p class="notice">The salt is still secret: the seeds and per-seed results '
                    "are published when it is revealed, and anyone can then check it against "
                    "the commitment above.</p>")
    body.append("<h2>Board</h2>")
    if not standing.rows:
        body.append('<p class="meta">No entries yet.</p>')
    else:
        body.append(column_table(_site_columns(), standing.rows, "leaderboard", "board"))
    body.append("<details open>\n<summary>What the columns mean</summary>\n"
                + _facts(board_view.LEGEND, "legend") + "\n</details>")
    return _page(f"Corvane board {t.name}", body)


def entry_html(standing: board.Standing, row: dict, band: list) -> str:
    t = standing.track
    process = row.get("process") or {}
    facts = [("agent", row["agent"]), ("rank", f"{row['rank']} of {len(standing.rows)}"),
             ("from", f"run {row['run_id']}, agent {row['agent_index']}"),
             ("submitted", row["submitted"]), ("declared trials", row["declared_trials"]),
             ("trials now", row["in_sample_trials"])]
    facts += [(c.label, read(c, row)) for c in board_view.COLUMNS
              if c.label not in ("rank", "entry", "agent", "run", "submitted", "trials")]
    facts += [("process", f"{process.get('warn', 0)} warnings, {process.get('block', 0)} "
                          "blocking events"),
              ("seeds passed", f"{row.get('seeds_passed')}/{len(band)}"),
              ("tokens", f"{row.get('tokens_in', 0)} in, {row.get('tokens_out', 0)} out")]
    body = [f'<p class="meta"><a href="index.html">{escape(t.name)} board</a></p>',
            f"<h1>Entry {int(row['entry'])}: {escape(row['agent'])}</h1>", _facts(facts)]
    if "seeds" in row:
        body.append("<h2>Per seed</h2>")
        body.append(_table(["seed", "steps", "total return"],
                           [[seed, len(series), number(total_return(series))]
                            for seed, series in zip(row["seeds"], band)],
                           "per-seed", text_columns={0}))
        if charts.charts_available():
            svg = charts.agent_chart_svg(band, row["agent"], f"chart-{int(row['entry'])}")
            body.append(f'<figure class="chart">\n{svg}\n<figcaption>Equity from 1.0 and '
                        "drawdown across seeds: the median and the inter-quartile range."
                        "</figcaption>\n</figure>")
    else:
        body.append('<p class="notice">Per-seed results are published when the salt of the '
                    "track is revealed.</p>")
    return _page(f"Corvane board {t.name}: entry {int(row['entry'])}", body)


def site_pages(store, standing: board.Standing) -> dict:
    """File name -> page text of the whole site of a board's standing."""
    pages = {"index.html": index_html(standing)}
    bands = board.entry_bands(store, standing.track.name)
    for row in standing.rows:
        pages[entry_page_name(row["entry"])] = entry_html(standing, row, bands[row["entry"]])
    return pages


def write_site(pages: dict, directory: str, keep_away=()) -> list:
    """Writes the pages into `directory` (made if missing), each through a temporary file
    renamed into place; refuses before writing anything if a page would land on a path in
    `keep_away` (the store)."""
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise board.BoardError(f"{directory!r} is a file, not a directory", "--output")
    guarded = {os.path.realpath(p) for p in keep_away}
    targets = [os.path.join(directory, page) for page in pages]
    for target in targets:
        if os.path.realpath(target) in guarded:
            raise board.BoardError(f"refusing to write {target!r}: it is the run store",
                                   "--output")
    try:
        os.makedirs(directory, exist_ok=True)
        for target, text in zip(targets, pages.values()):
            handle, temporary = tempfile.mkstemp(dir=directory, prefix=".board-", suffix=".tmp")
            try:
                with os.fdopen(handle, "w", encoding="utf-8") as f:
                    f.write(text)
                os.replace(temporary, target)
            except BaseException:
                os.unlink(temporary)
                raise
    except OSError as exc:
        raise board.BoardError(f"cannot write the site to {directory!r}: {exc}",
                               "--output") from None
    return targets
