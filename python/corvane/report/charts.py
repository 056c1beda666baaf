"""Charts of the report: each agent's equity and drawdown across its seeds, as inline SVG.

matplotlib (the `report` extra) and numpy are imported here, when a chart is
drawn, so that `import corvane` stays light.
"""

from __future__ import annotations

import io
import re
import warnings
from typing import Optional, Sequence

BAND_COLOUR = "#9ecae1"
LINE_COLOUR = "#08519c"
DRAWDOWN_COLOUR = "#a50f15"
DRAWDOWN_BAND = "#fcbba1"


def charts_available() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def seed_curves(rewards_per_seed: Sequence[Sequence[Optional[float]]]):
    """Equity (wealth from 1.0) and drawdown per seed, one row per seed, one column per bar.

    A reward of None (a non-finite step) leaves that seed's wealth unknown from
    there on; seeds of different lengths are padded with unknowns.
    """
    import numpy as np

    from ..scoring import equity_curve

    length = max((len(r) for r in rewards_per_seed), default=0)
    equity = np.full((len(rewards_per_seed), length + 1), np.nan)
    equity[:, 0] = 1.0
    for row, rewards in enumerate(rewards_per_seed):
        equity[row, 1:len(rewards) + 1] = equity_curve(rewards)
    peak = np.fmax.accumulate(equity, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        drawdown = 1.0 - equity / peak
    return equity, drawdown


def quartiles(curves):
    """Lower quartile, median and upper quartile over seeds, per bar (unknowns left out)."""
    import numpy as np

    with warnings.catch_warnings():
        # A bar where every seed is unknown is simply not drawn.
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanpercentile(curves, [25.0, 50.0, 75.0], axis=0)


def agent_chart_svg(rewards_per_seed, title: str, chart_id: str) -> str:
    """One SVG figure: the equity curve above the drawdown curve, median and inter-quartile band.

    The same rewards give the same bytes: the SVG carries no date, and its
    internal ids come from `chart_id`, which also keeps them apart from the
    other charts on the page.
    """
    from matplotlib import rc_context
    from matplotlib.figure import Figure

    equity, drawdown = seed_curves(rewards_per_seed)
    bars = range(equity.shape[1])
    n_seeds = equity.shape[0]
    with rc_context(svg_settings(chart_id)):
        figure = Figure(figsize=(7.5, 4.6))
        top, bottom = two_panels(figure, 2.0)
        low, mid, high = quartiles(equity)
        top.fill_between(bars, low, high, color=BAND_COLOUR, linewidth=0.0,
                         label="inter-quartile range")
        top.plot(bars, mid, color=LINE_COLOUR, linewidth=1.4,
                 label=f"median of {n_seeds} seed{'s' if n_seeds != 1 else ''}")
        top.axhline(1.0, color="#777777", linewidth=0.6, linestyle=":")
        top.set_ylabel("equity (start = 1)")
        top.set_title(title, loc="left", fontsize=10.0)
        top.legend(loc="upper left", frameon=False)
        low, mid, high = quartiles(drawdown * -100.0)
        bottom.fill_between(bars, low, high, color=DRAWDOWN_BAND, linewidth=0.0)
        bottom.plot(bars, mid, color=DRAWDOWN_COLOUR, linewidth=1.2)
        bottom.set_ylabel("drawdown %")
        bottom.set_xlabel("step")
        return figure_svg(figure, chart_id)


def svg_settings(chart_id: str) -> dict:
    """matplotlib settings for a chart of the page: its ids salted by `chart_id`."""
    return {"svg.hashsalt": chart_id, "svg.id": chart_id, "svg.fonttype": "none",
            "font.size": 9.0}


def two_panels(figure, top_height: float):
    """A panel above a smaller one, sharing the x axis."""
    # Fixed margins: a layout engine would spend most of the drawing time
    # measuring labels that always fit these.
    return figure.subplots(2, 1, sharex=True, height_ratios=[top_height, 1.0],
                           gridspec_kw={"left": 0.1, "right": 0.98, "top": 0.93,
                                        "bottom": 0.1, "hspace": 0.1})


def figure_svg(figure, chart_id: str) -> str:
    """The figure, its axes lightly gridded, as inline SVG; call it inside `svg_settings`."""
    for axes in figure.axes:
        axes.grid(True, color="#e5e5e5", linewidth=0.6)
        axes.spines[["top", "right"]].set_visible(False)
    buffer = io.StringIO()
    figure.savefig(buffer, format="svg", metadata={"Date": None, "Creator": None})
    return _inline(buffer.getvalue(), chart_id)


def overview_chart_svg(agents, chart_id: str) -> str:
    """One SVG figure with every agent's median equity across its seeds, to compare them
    at a glance; `agents` is a sequence of (name, rewards per seed)."""
    from matplotlib import rc_context
    from matplotlib.figure import Figure

    settings = {"svg.hashsalt": chart_id, "svg.id": chart_id, "svg.fonttype": "none",
                "font.size": 9.0}
    with rc_context(settings):
        figure = Figure(figsize=(11.0, 3.8))
        axes = figure.subplots(1, 1, gridspec_kw={"left": 0.07, "right": 0.99, "top": 0.9,
                                                  "bottom": 0.13})
        for name, rewards_per_seed in agents:
            equity, _ = seed_curves(rewards_per_seed)
            axes.plot(range(equity.shape[1]), quartiles(equity)[1], linewidth=1.3, label=name)
        axes.axhline(1.0, color="#777777", linewidth=0.6, linestyle=":")
        axes.set_ylabel("median equity (start = 1)")
        axes.set_xlabel("step")
        axes.set_title("Every agent, median across seeds", loc="left", fontsize=10.0)
        axes.legend(loc="upper left", frameon=False, fontsize=8.0)
        axes.grid(True, color="#e5e5e5", linewidth=0.6)
        axes.spines[["top", "right"]].set_visible(False)
        buffer = io.StringIO()
        figure.savefig(buffer, format="svg", metadata={"Date": None, "Creator": None})
    return _inline(buffer.getvalue(), chart_id)


def _inline(svg: str, chart_id: str) -> str:
    # The XML prolog and doctype belong to a standalone file, not to a page.
    svg = svg[svg.index("<svg"):].rstrip()
    svg = re.sub(r"\s*<metadata>.*?</metadata>", "", svg, count=1, flags=re.S)
    # Element ids such as "axes_1" repeat in every chart of the page; only the
    # ids something refers to (clip paths, markers, all salted) are kept.
    referenced = set(re.findall(r"#([\w.-]+)", svg)) | {chart_id}
    return re.sub(r' id="([^"]*)"',
                  lambda m: m.group(0) if m.group(1) in referenced else "", svg)
