"""Progress on stderr while agents run: a terminal bar, plain lines, or failures only."""

from __future__ import annotations

import os
import sys
import time

from ..text import printable


class LineProgress:
    """One line per finished agent: for logs and pipes."""

    def __init__(self, out):
        self.out = out
        self.spent = {}   # model agent -> (dollars spent in this run, answers from the cache)

    def start(self, total_steps, agents):
        pass

    def spending(self, agent, spent_usd, cached_answers):
        self.spent[agent] = (spent_usd, cached_answers)

    def advance(self, steps, decisions, tokens, cost_usd):
        pass

    def agent_done(self, agent, summary):
        self.message(f"{agent}: done ({summary})")

    def failure(self, text):
        self.message(" ".join(text.split()))   # one line, whatever the agent's message holds

    def message(self, text):
        self.out.write(printable(text) + "\n")
        self.out.flush()

    def close(self):
        pass


class BarProgress(LineProgress):
    """A terminal bar: steps done of the total, decisions per second, ETA, and
    tokens and dollars once an agent reports them."""

    def __init__(self, out, tqdm):
        super().__init__(out)
        self.tqdm, self.bar = tqdm, None
        self.decisions = self.tokens = 0
        self.cost = 0.0
        self.started = time.monotonic()

    def start(self, total_steps, agents):
        # A terminal that reports 0 columns (some CI consoles) would get an empty bar.
        try:
            fd = self.out.fileno()
            zero_width = os.isatty(fd) and os.get_terminal_size(fd).columns == 0
        except (AttributeError, OSError, ValueError):
            zero_width = False
        sizing = {"ncols": 80} if zero_width else {"dynamic_ncols": True}
        self.bar = self.tqdm(total=total_steps, file=self.out, unit="step", **sizing,
                             desc=f"{len(agents)} agents")

    def advance(self, steps, decisions, tokens, cost_usd):
        self.decisions += decisions
        self.tokens += tokens
        self.cost += cost_usd
        rate = self.decisions / max(time.monotonic() - self.started, 1e-9)
        postfix = f"{rate:.1f} decisions/s"
        if self.tokens or self.cost:
            postfix += f", {self.tokens} tokens, ${self.cost:.4f}"
        self.bar.set_postfix_str(postfix, refresh=False)
        self.bar.update(steps)

    def message(self, text):
        if self.bar is None:
            super().message(text)
        else:
            self.bar.write(printable(text), file=self.out)

    def close(self):
        if self.bar is not None:
            self.bar.close()


class FailuresOnly(LineProgress):
    """--no-progress: nothing but the first failures, which are not progress."""

    def agent_done(self, agent, summary):
        pass


def make_progress(quiet: bool):
    """A bar on a terminal, lines in a pipe or log; with --no-progress, failures only."""
    if quiet:
        return FailuresOnly(sys.stderr)
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            return LineProgress(sys.stderr)
        return BarProgress(sys.stderr, tqdm)
    return LineProgress(sys.stderr)
