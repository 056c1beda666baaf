"""Scoring an evaluation: submissions, per-seed records, the table and its legend.

Each agent is scored once with the whole kernel: one submission holding one
run per seed (returns, process trace, stated confidences, reported cost),
deflated for every agent on the leaderboard and every declared trial. The
per-seed `score_run` records, the seed-bootstrap interval and the paired
comparison with the first agent sit beside it.
"""

from __future__ import annotations

import json
import math
import statistics
from functools import lru_cache

from . import __version__
from . import corvane_py as native
from .config import MAX_U32

_COMPACT = json.JSONEncoder(separators=(",", ":"))

# The kernel's fixed thresholds, as its scoring configuration sets them.
DSR_THRESHOLD = 0.95
RUN_PSR_THRESHOLD = 0.9
BOOTSTRAP_ALPHA = 0.05
KERNEL_BASE_TRIALS = 50

LEGEND = [
    ("composite", "the headline score: the DSR when the agent passes every gate below, "
                  "else 0 (the note column names the first gate that failed)"),
    ("DSR", "deflated Sharpe ratio of all seeds' returns pooled: the probability that the "
            f"Sharpe ratio beats the best of {KERNEL_BASE_TRIALS} + n_trials tries of pure luck "
            "(n_trials = agents on this leaderboard - 1 + declared trials)"),
    ("DSR interval", "95% seed-bootstrap interval of the DSR: resamples whole seeds, so a wide "
                     "interval means the result depends on which periods were drawn"),
    ("PSR", "probabilistic Sharpe ratio: the probability that the pooled Sharpe ratio is "
            "above 0, without deflation"),
    ("p-value", "the kernel's block-bootstrap p-value of the pooled mean return; gate: "
                f"below {BOOTSTRAP_ALPHA:g}"),
    ("pass^k", "seeds whose own PSR is at least "
               f"{RUN_PSR_THRESHOLD:g}, out of all seeds; gate: every seed passes"),
    ("worst DD", "the largest maximum drawdown of any single seed (0.25 = lost 25% from a "
                 "peak); gate: at most 1"),
    ("median ret", "median over seeds of the seed's total compounded return"),
    ("process", "process events by severity over all steps: ok, or warnings (w) and "
                "blocking events (b); gate: no blocking event; each warning costs a tenth "
                "of the process score"),
    ("cost $", "total reported cost of the agent's decisions, in US dollars (shown when "
               "costs were reported)"),
    ("ret/$", "total return summed over seeds per dollar spent"),
    ("breach", "mean mandate breach over seeds (with --mandates): 0 clean .. 1 fully "
               "breached"),
    ("vs first", "paired seed-bootstrap comparison of the DSR with the first agent on the "
                 "same seeds: better, worse or tied, with its two-sided p-value"),
    ("note", "why composite is 0 (first failed gate: process, pass^k, significance, DSR "
             f"below {DSR_THRESHOLD:g}, drawdown, error), decision errors, invalid "
             "decisions, and an exhausted budget"),
]


@lru_cache(maxsize=1)
def _severities() -> dict:
    # Severity is the kernel's own verdict on each sample event, so it is read
    # from the published contract rather than restated here.
    contract = json.loads(native.process_event_contract())
    return {_event_key(item["event"]): item["severity"] for item in contract["events"]}


def _event_key(event: dict):
    return (event.get("event"),
            tuple(sorted((k, v) for k, v in event.items() if isinstance(v, bool))))


def process_counts(events) -> dict:
    table = _severities()
    counts = {severity: 0 for severity in sorted(set(table.values()))}
    for event in events:
        severity = table.get(_event_key(event))
        if severity is not None:
            counts[severity] += 1
    return counts


def _floats(rewards) -> list:
    return [math.nan if r is None else r for r in rewards]


def _compound(series):
    """Total compounded return; None when a non-finite reward makes it meaningless
    (the --json document never holds NaN, which JSON cannot write)."""
    wealth = 1.0
    for r in series:
        wealth *= 1.0 + r
    return wealth - 1.0 if math.isfinite(wealth) else None


def _interval(call):
    # An interval the data cannot support (say, a seed with a NaN return) is
    # reported as its error rather than ending the whole evaluation.
    try:
        return json.loads(call())
    except native.CorvaneError as exc:
        return {"error": str(exc)}


# score_submission with agent "verifiers-rollout" and one run of bare returns
# is score_run, byte for byte: the per-seed records ride in the same batch.
_SEED_RUN = '{"agent_id":"verifiers-rollout","runs":[{"returns":%s}],"in_sample_trials":%d}'


def _submission_texts(result, trials: int) -> list:
    """The agent's submission, then one score_run submission per seed, as JSON text."""
    returns = [_COMPACT.encode(lane.rewards) for lane in result.lanes]
    runs = ",".join(
        '{"returns":%s,"trace":{"events":%s},"confidences":%s,"outcomes":%s,"cost":%s}' % (
            text, _COMPACT.encode(lane.events), _COMPACT.encode(lane.confidences),
            _COMPACT.encode([r is not None and r > 0 for r in lane.rewards]),
            _COMPACT.encode(lane.cost_usd))
        for text, lane in zip(returns, result.lanes))
    agent = '{"agent_id":%s,"runs":[%s],"in_sample_trials":%d}' % (
        _COMPACT.encode(result.spec.name), runs, trials)
    return [agent] + [_SEED_RUN % (text, trials) for text in returns]


def score_all(texts: list, periods_per_year: float) -> list:
    """Every submission text scored in one engine call, on its thread pool."""
    return [json.loads(t) for t in native.score_submissions(texts, periods_per_year)]


def _mandate_breach(mandate, rewards, weights):
    try:
        return native.mandate_breach(mandate, _floats(rewards), weights)
    except native.CorvaneError:
        return None     # a non-finite return cannot be judged against a drawdown cap


def agent_record(result, config, trials: int, first_band, lanes, scores=None) -> dict:
    """One agent's record; `scores` are its submission's and seeds' kernel records
    when the caller scored them already (in the order of `_submission_texts`)."""
    name = result.spec.name
    band = [_floats(lane.rewards) for lane in result.lanes]
    if scores is None:
        scores = score_all(_submission_texts(result, trials), config.periods_per_year)
    score = scores[0]
    per_seed = []
    for lane, plan, series, seed_score in zip(result.lanes, lanes, band, scores[1:]):
        entry = {"seed": lane.seed,
                 "score": seed_score,
                 "total_return": _compound(series), "steps": len(series),
                 "cost_usd": lane.cost_usd, "errors": lane.errors,
                 "invalid_decisions": lane.invalid}
        if plan.window is not None:
            entry["window"] = plan.window
        if lane.mandate is not None:
            entry["mandate"] = json.loads(lane.mandate)
            entry["mandate_breach"] = _mandate_breach(lane.mandate, lane.rewards, lane.weights)
        per_seed.append(entry)
    returns = [entry["total_return"] for entry in per_seed if entry["total_return"] is not None]
    cost = math.fsum(lane.cost_usd for lane in result.lanes)
    record = {
        "agent": name,
        "n_trials": trials,
        "score": score,
        "per_seed": per_seed,
        "seeds_passed": sum(1 for e in per_seed
                            if (e["score"]["psr"] or 0.0) >= RUN_PSR_THRESHOLD),
        "median_return": statistics.median(returns) if returns else None,
        "dsr_ci": _interval(lambda: native.bootstrap_dsr_ci(
            band, n_trials=trials, n_boot=config.n_boot,
            periods_per_year=config.periods_per_year)),
        "vs_first": None if first_band is None else _interval(lambda: native.paired_dsr_diff(
            band, first_band, n_trials=trials, n_boot=config.n_boot,
            periods_per_year=config.periods_per_year)),
        "process": process_counts(e for lane in result.lanes for e in lane.events),
        "cost_usd": cost,
        "return_per_usd": math.fsum(returns) / cost if cost > 0.0 else None,
        "tokens_in": sum(lane.tokens_in for lane in result.lanes),
        "tokens_out": sum(lane.tokens_out for lane in result.lanes),
        "reasoning_tokens": sum(lane.reasoning_tokens for lane in result.lanes),
        "invalid_decisions": sum(lane.invalid for lane in result.lanes),
        "errors": sum(lane.errors for lane in result.lanes),
        "budget_exhausted": result.budget_exhausted,
        "mandate_breach": None,
    }
    if config.mandates:
        breaches = [e["mandate_breach"] for e in per_seed if e["mandate_breach"] is not None]
        record["mandate_breach"] = math.fsum(breaches) / len(breaches) if breaches else None
    record["gate"] = gate_reason(record)
    return record


def gate_reason(record: dict):
    """Why composite is 0, in a few words: the first gate that failed (None if none)."""
    score = record["score"]
    if score["composite"] != 0.0 or score["rank_eligible"]:
        return None
    if not score["process_ok"]:
        return f"process: {record['process'].get('block', 0)} blocking events"
    if not score["passed_k"]:
        return f"pass^k: {record['seeds_passed']}/{len(record['per_seed'])} seeds passed"
    if "bootstrap_error" in score:
        return "error: " + score["bootstrap_error"]
    if not BOOTSTRAP_ALPHA > score["bootstrap_p"]:
        return f"not significant: p={score['bootstrap_p']:.4f}"
    if "deflation_error" in score:
        return "error: " + score["deflation_error"]
    if not score["deflated_sharpe"] >= DSR_THRESHOLD:
        return f"DSR below {DSR_THRESHOLD:g}"
    if not score["mandate_ok"]:
        return "drawdown over the limit"
    return "error"


def build_document(config, seeds, lanes, results, salt_is_demo: bool) -> dict:
    """The --json document: byte-identical for the same configuration and seeds."""
    n_agents = len(results)
    trials = min(n_agents - 1 + config.n_trials, MAX_U32)
    first_band = [_floats(lane.rewards) for lane in results[0].lanes] if results else None
    agent_trials = [min(trials + result.spec.n_trials, MAX_U32) for result in results]
    texts = [_submission_texts(result, t) for result, t in zip(results, agent_trials)]
    # One engine call scores every agent and every seed, on the engine's pool.
    scores = iter(score_all([text for group in texts for text in group],
                            config.periods_per_year))
    records = []
    for index, result in enumerate(results):
        records.append(agent_record(result, config, agent_trials[index],
                                    first_band if index > 0 else None, lanes,
                                    [next(scores) for _ in texts[index]]))
    return {
        "corvane_version": __version__,
        "spec_hash": native.spec_hash(),
        "config": config.to_dict(),
        "seeds": list(seeds),
        "salt_is_demo": salt_is_demo,
        "agents": records,
    }


VERDICT_LABELS = {"a_better": "better", "b_better": "worse", "tied": "tied"}


def _num(value, width, digits=4):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return f"{'-':>{width}}"
    return f"{value:>{width}.{digits}f}"


def _process_cell(counts: dict) -> str:
    warn, block = counts.get("warn", 0), counts.get("block", 0)
    if not warn and not block:
        return "ok"
    return " ".join(part for part in (f"{warn}w" if warn else "", f"{block}b" if block else "")
                    if part)


def _versus(vs) -> str:
    if vs is None:
        return "(reference)"
    if "error" in vs:
        return "n/a"
    return f"{VERDICT_LABELS.get(vs['verdict'], vs['verdict'])} (p={vs['p_value']:.3f})"


def _note(record) -> str:
    parts = [record["gate"]] if record["gate"] else []
    if record["errors"]:
        parts.append(f"{record['errors']} errors")
    if record["invalid_decisions"]:
        parts.append(f"{record['invalid_decisions']} invalid")
    if record["budget_exhausted"]:
        parts.append("budget exhausted")
    return "; ".join(parts)


def format_table(document: dict) -> str:
    """The leaderboard as text, from the --json document alone."""
    agents = document["agents"]
    with_cost = any(r["cost_usd"] > 0.0 for r in agents)
    with_breach = bool(document["config"].get("mandates"))
    columns = [("agent", "<"), ("composite", ">"), ("DSR", ">"), ("DSR interval", ">"),
               ("PSR", ">"), ("p-value", ">"), ("pass^k", ">"), ("worst DD", ">"),
               ("median ret", ">"), ("process", ">")]
    if with_cost:
        columns += [("cost $", ">"), ("ret/$", ">")]
    if with_breach:
        columns += [("breach", ">")]
    columns += [("vs first", "<"), ("note", "<")]
    rows = []
    for r in agents:
        score, ci = r["score"], r["dsr_ci"]
        interval = "n/a" if "error" in ci else f"[{ci['lo']:.4f}, {ci['hi']:.4f}]"
        row = [r["agent"], _num(score["composite"], 0), _num(score["deflated_sharpe"], 0),
               interval, _num(score["psr"], 0), _num(score["bootstrap_p"], 0),
               f"{r['seeds_passed']}/{len(r['per_seed'])}",
               _num(score["worst_run_drawdown"], 0), _num(r["median_return"], 0),
               _process_cell(r["process"])]
        if with_cost:
            row += [_num(r["cost_usd"], 0), _num(r["return_per_usd"], 0, 2)]
        if with_breach:
            row += [_num(r["mandate_breach"], 0)]
        row += [_versus(r["vs_first"]), _note(r)]
        rows.append(row)
    widths = [max([len(label)] + [len(row[k]) for row in rows])
              for k, (label, _) in enumerate(columns)]

    def line(cells):
        out = []
        for cell, (_, align), width in zip(cells, columns, widths):
            out.append(f"{cell:<{width}}" if align == "<" else f"{cell:>{width}}")
        return "  ".join(out).rstrip()

    header = line([label for label, _ in columns])
    lines = [header, "-" * len(header)] + [line(row) for row in rows]
    seeds = document["seeds"]
    lines.append("")
    first = agents[0]["agent"] if agents else ""
    lines.append(f"{len(seeds)} sealed seeds ({seeds[0]} ...); verdicts compare each agent "
                 f"with {first}. corvane evaluate --explain says what each column means.")
    if document["salt_is_demo"]:
        lines.append("Seeds come from the public demonstration salt: pass --salt for a sealed run.")
    return "\n".join(lines)


def format_legend() -> str:
    width = max(len(label) for label, _ in LEGEND)
    return "\n".join(f"{label:<{width}}  {meaning}" for label, meaning in LEGEND)
