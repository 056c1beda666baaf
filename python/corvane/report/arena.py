"""The report's part for an arena run: the arena's figures, and per seed the prices and equities.

The exogenous prices are not stored: they follow from the run's configuration
and seed (the market's mids without any flow), so they are computed again here.
The cleared prices and the equities come from the stored steps.
"""

from __future__ import annotations

from html import escape

from ..leaderboard import Column, column, figure
from . import charts

ARENA_KIND = "arena"
# Beside the arena's leaderboard columns: what the agent made trading alone.
ALONE = Column("median ret alone", "", figure("arena", "solo_median_return"))


def is_arena(run) -> bool:
    return isinstance(run.meta, dict) and run.meta.get("kind") == ARENA_KIND


def arena_section(run, document, steps, column_table) -> str:
    """The arena's table and one chart per seed; `column_table` is the page's."""
    from ..arena import ARENA_COLUMNS, SOLO_SUFFIX

    parts = ["<h2>Arena</h2>"]
    records = [r for r in (document or {}).get("agents") or [] if isinstance(r, dict)]
    if records:
        columns = [column("agent"), *ARENA_COLUMNS, ALONE]
        parts.append(column_table(columns, records, "arena"))
    n_ranked = sum(1 for name in run.agents if not name.endswith(SOLO_SUFFIX))
    by_seed = {}
    for record in steps:
        if record.agent_index < n_ranked:
            by_seed.setdefault(record.seed_index, {}).setdefault(record.agent_index, []) \
                .append(record)
    if not charts.charts_available():
        parts.append('<p class="notice">Charts need matplotlib: '
                     "pip install 'corvane[report]' and render the report again.</p>")
        return "\n".join(parts)
    exogenous = _exogenous(run)
    for seed_index, seed in enumerate(run.seeds):
        agents = by_seed.get(seed_index)
        if not agents or exogenous is None:
            continue
        svg = seed_chart_svg(seed, exogenous(seed), agents, run.agents, f"arena-{seed_index}")
        parts.append(f'<figure class="chart" data-seed="{escape(str(seed))}">\n{svg}\n'
                     "<figcaption>Above, each symbol's exogenous price (dotted) and the price "
                     "the agents' flow cleared it at (solid), both from 1.0; below, each "
                     "agent's equity.</figcaption>\n</figure>")
    return "\n".join(parts)


def _exogenous(run):
    from ..arena import ArenaSettings, exogenous_mids
    from ..config import ConfigError, RunConfig

    try:
        config = RunConfig.from_dict(run.config)
        settings = ArenaSettings.from_dict(run.config.get("arena") or {})
    except (ConfigError, TypeError, ValueError):
        return None   # a damaged configuration: the page goes without these charts
    return lambda seed: exogenous_mids(config, settings, seed)


def _closes(record):
    import json

    try:
        closes = json.loads(record.observation)["closes"]
        return list(closes), [float(v) for v in closes.values()]
    except (TypeError, ValueError, KeyError, AttributeError):
        return None, None


def seed_chart_svg(seed, exogenous, agents: dict, names, chart_id: str) -> str:
    """Prices (exogenous and cleared, rebased to 1.0) above each agent's equity, for one seed.

    The observation of step s shows the price cleared at step s - 1, so the
    cleared line pairs step s + 1's observation with step s's exogenous price.
    """
    from matplotlib import rc_context
    from matplotlib.figure import Figure

    first = agents[min(agents)]
    cleared = [_closes(record)[1] for record in first[1:]]
    symbols = _closes(first[0])[0] or []
    with rc_context(charts.svg_settings(chart_id)):
        figure = Figure(figsize=(7.5, 4.6))
        top, bottom = charts.two_panels(figure, 1.4)
        for k, symbol in enumerate(symbols):
            colour = f"C{k % 10}"
            exo = [bar[k] for bar in exogenous[:len(cleared)]]
            ours = [bar[k] if bar is not None else float("nan") for bar in cleared]
            if not exo or not exo[0]:
                continue
            top.plot([x / exo[0] for x in exo], color=colour, linewidth=0.9, linestyle=":")
            top.plot([x / exo[0] for x in ours], color=colour, linewidth=1.2, label=symbol)
        top.set_ylabel("price (start = 1)")
        top.set_title(f"seed {seed}", loc="left", fontsize=10.0)
        top.legend(loc="upper left", frameon=False, ncol=4)
        for index in sorted(agents):
            navs = [float("nan") if r.nav is None else r.nav for r in agents[index]]
            bottom.plot(navs, linewidth=1.2, label=str(names[index]))
        bottom.axhline(1.0, color="#777777", linewidth=0.6, linestyle=":")
        bottom.set_ylabel("equity")
        bottom.set_xlabel("step")
        bottom.legend(loc="upper left", frameon=False, ncol=3)
        return charts.figure_svg(figure, chart_id)
