"""The command line: parses arguments, calls the runner, prints. Nothing else.

Every user error is one line on stderr, naming the flag, with exit code 2.
"""

from __future__ import annotations

import argparse
import json
import sys
import time

from . import __version__
from . import corvane_py as native
from .config import MODES, ON_ERROR, ConfigError, RunConfig, default

PROG = "corvane"


def _default_text(name: str) -> str:
    value = default(name)
    if value is None:
        return "none"
    if isinstance(value, tuple):
        return ", ".join(value)
    return str(value)


def _help(text: str, name: str) -> str:
    return f"{text} (default: {_default_text(name)})"


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, like every other user error; --help has the usage.
        self.exit(2, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Corvane trading-agent benchmark.")
    parser.add_argument("--version", action="version",
                        version=f"{PROG} {__version__} (spec_hash {native.spec_hash()})")
    commands = parser.add_subparsers(dest="command", metavar="command")
    run = commands.add_parser(
        "evaluate", help="evaluate agents over held-out seeds and print a leaderboard",
        description="Run agents over a band of sealed seeds and print a leaderboard.")
    # Defaults stay None here so that the flags given can be told from those
    # left out; the values come from RunConfig, which the help quotes.
    add = run.add_argument
    add("--agent", action="append", dest="agents", metavar="AGENT",
        help=_help("a baseline, module:Class, path/to/file.py:Class, llm:MODEL or an agent "
                   "section of --config; repeat to compare several, the first is the "
                   "reference", "agents"))
    add("--config", metavar="FILE.toml", help="agents with their own settings, one TOML "
                                              "section per agent (default: none)")
    add("--salt", help="secret salt for the sealed seeds, at least 16 bytes (default: the "
                       "public demonstration salt)")
    add("--seeds", type=int, metavar="N", help=_help("number of sealed seeds", "n_seeds"))
    add("--mode", metavar="MODE", help=_help(f"scenario family: {', '.join(MODES)}", "mode"))
    add("--n-symbols", type=int, metavar="N", help=_help("instruments per scenario", "n_symbols"))
    add("--n-days", type=int, metavar="N", help=_help("bars per seed", "n_days"))
    add("--csv", metavar="PATH", help="run on a long-format CSV file, each seed its own "
                                      "window of --n-days bars (default: synthetic data)")
    add("--no-anonymize", action="store_true",
        help="give the agents real symbols, dates and prices (default: anonymised)")
    add("--n-boot", type=int, metavar="N", help=_help("bootstrap replicates", "n_boot"))
    add("--n-trials", type=int, metavar="N",
        help=_help("variants you tried before this run, added to every agent's deflation",
                   "n_trials"))
    add("--mandates", action="store_true",
        help="give each seed a sampled mandate and report the breach (default: off)")
    add("--max-concurrency", type=int, metavar="N",
        help=_help("decisions in flight at once, over all agents", "max_concurrency"))
    add("--decision-timeout", type=float, metavar="SECONDS",
        help="seconds per decision (default: none for plain agents, 120 for model agents)")
    add("--on-error", choices=ON_ERROR,
        help=_help("a decision that fails: hold for that step, or stop the run", "on_error"))
    add("--retries", type=int, metavar="N",
        help=_help("retries of a decision that raised or timed out", "retries"))
    add("--max-cost-usd", type=float, metavar="X",
        help=_help("per-agent cost ceiling; its remaining decisions hold", "max_cost_usd"))
    add("--llm-base-url", metavar="URL",
        help="OpenAI-compatible endpoint for llm: agents (default: the openai package's)")
    add("--llm-price-in", type=float, metavar="USD",
        help=_help("USD per million input tokens", "llm_price_in"))
    add("--llm-price-out", type=float, metavar="USD",
        help=_help("USD per million output tokens", "llm_price_out"))
    add("--llm-temperature", type=float, metavar="T",
        help=_help("sampling temperature", "llm_temperature"))
    add("--no-cache", action="store_true", help="do not reuse cached model responses "
                                                "(default: reuse)")
    add("--json", action="store_true", help="print the full records as JSON (default: the table)")
    add("--output", metavar="FILE", help="also write the JSON records to FILE (default: none)")
    add("--explain", action="store_true", help="print what every column means, and exit")
    add("--no-progress", action="store_true", help="no progress on stderr (default: shown)")
    return parser


def _read_text(flag: str, path: str) -> str:
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise ConfigError(flag, f"cannot read {path!r}: {exc}") from None


def _agents_from_toml(path: str) -> dict:
    text = _read_text("--config", path)
    try:
        import tomllib
    except ImportError:  # Python 3.10
        try:
            import tomli as tomllib
        except ImportError:
            raise ConfigError("--config", "reading TOML needs Python 3.11 or the tomli "
                                          "package") from None
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError("--config", f"{path}: {exc}") from None
    agents = {}
    for name, section in document.items():
        if not isinstance(section, dict):
            raise ConfigError("--config", f"{path}: {name!r} is not a section; write one "
                                          "[name] section per agent")
        agents[name] = section
    if not agents:
        raise ConfigError("--config", f"{path}: no agent section")
    return agents


def config_from_args(args) -> RunConfig:
    """The RunConfig the flags describe; flags left out keep RunConfig's defaults."""
    if args.csv is not None:
        for flag, value in (("--mode", args.mode), ("--n-symbols", args.n_symbols)):
            if value is not None:
                raise ConfigError(flag, "does not apply to --csv (the file gives the "
                                        "instruments)")
    if args.no_anonymize and args.csv is None:
        raise ConfigError("--no-anonymize", "applies only to real data (--csv)")
    values = {}
    agents = list(args.agents or ())
    if args.config is not None:
        sections = _agents_from_toml(args.config)
        values["agent_settings"] = tuple(sections.items())
        agents += [name for name in sections if name not in agents]
    if agents:
        values["agents"] = tuple(agents)
    if args.salt is not None:
        values["salt"] = args.salt.encode("utf-8")
    for flag_name, field_name in (
            ("seeds", "n_seeds"), ("mode", "mode"), ("n_symbols", "n_symbols"),
            ("n_days", "n_days"), ("csv", "csv_path"), ("n_boot", "n_boot"),
            ("n_trials", "n_trials"), ("max_concurrency", "max_concurrency"),
            ("decision_timeout", "decision_timeout"), ("on_error", "on_error"),
            ("retries", "retries"), ("max_cost_usd", "max_cost_usd"),
            ("llm_base_url", "llm_base_url"), ("llm_price_in", "llm_price_in"),
            ("llm_price_out", "llm_price_out"), ("llm_temperature", "llm_temperature")):
        value = getattr(args, flag_name)
        if value is not None:
            values[field_name] = value
    if args.no_anonymize:
        values["anonymize"] = False
    if args.mandates:
        values["mandates"] = True
    if args.no_cache:
        values["cache"] = False
    return RunConfig(**values)


class LineProgress:
    """One line per finished agent: for logs and pipes."""

    def __init__(self, out):
        self.out = out

    def start(self, total_steps, agents):
        pass

    def advance(self, steps, decisions, tokens, cost_usd):
        pass

    def agent_done(self, agent, summary):
        self.out.write(f"{agent}: done ({summary})\n")
        self.out.flush()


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
        self.bar = self.tqdm(total=total_steps, file=self.out, unit="step", dynamic_ncols=True,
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

    def agent_done(self, agent, summary):
        self.bar.write(f"{agent}: done ({summary})", file=self.out)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _progress(args):
    if args.no_progress:
        return None
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            return LineProgress(sys.stderr)
        return BarProgress(sys.stderr, tqdm)
    return LineProgress(sys.stderr)


def _evaluate(args) -> int:
    from .runner import evaluate
    from .scoring import format_legend, format_table

    if args.explain:
        print(format_legend())
        return 0
    config = config_from_args(args)
    # Read once, before any agent runs, so a missing file is reported at once.
    csv_text = _read_text("--csv", config.csv_path) if config.csv_path is not None else None
    progress = _progress(args)
    try:
        document = evaluate(config, csv_text=csv_text, progress=progress)
    finally:
        if hasattr(progress, "close"):
            progress.close()
    text = json.dumps(document, indent=2)
    if args.output is not None:
        try:
            with open(args.output, "w", encoding="utf-8") as f:
                f.write(text + "\n")
        except OSError as exc:
            raise ConfigError("--output", f"cannot write {args.output!r}: {exc}") from None
    print(text if args.json else format_table(document))
    return 0


def main(argv=None) -> int:
    from .runner import RunError

    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    command = f"{PROG} {args.command}"
    try:
        return _evaluate(args)
    except (ConfigError, RunError) as exc:
        print(f"{command}: error: {exc}", file=sys.stderr)
        return 2
    except native.CorvaneError as exc:
        print(f"{command}: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader (say, `| head`) went away; that is not an error of ours.
        sys.stdout = None
        return 0
