"""Scoring an evaluation: submissions, per-seed records and the --json document.

Each agent is scored once with the whole kernel. A run is one execution of
the whole evaluation: the agent's episodes over every seed, in seed order,
concatenated (returns, process trace, stated confidences, reported cost). With
K replicates the submission holds K runs scored as K executions of one window,
so the kernel averages them bar by bar and pass^k asks every replicate to
pass. It is deflated for every agent on the leaderboard and every declared
trial. Beside it: each seed scored from its own episodes, the seed-bootstrap
interval and the paired comparison with the first agent (both resampling
seeds, each seed's returns averaged over the replicates).
"""

from __future__ import annotations

import itertools
import json
import math
import operator
import statistics
from functools import lru_cache

from . import __version__
from . import corvane_py as native
from .config import MAX_U32

# The kernel's fixed thresholds, as its scoring configuration sets them.
DSR_THRESHOLD = 0.95
RUN_PSR_THRESHOLD = 0.9
BOOTSTRAP_ALPHA = 0.05
KERNEL_BASE_TRIALS = 50
# The harness's own gate with --mandates: the mean breach over seeds an agent
# may have and still be ranked.
MANDATE_BREACH_LIMIT = 0.05
# Below these sizes the seed bootstrap has too little to resample.
RELIABLE_SEEDS = 8
RELIABLE_N_BOOT = 200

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


def process_events(events) -> dict:
    """Event counts by severity, then by event name: what the process column names."""
    table = _severities()
    out = {}
    for event in events:
        severity = table.get(_event_key(event))
        if severity is not None:
            names = out.setdefault(severity, {})
            names[event.get("event")] = names.get(event.get("event"), 0) + 1
    return {severity: dict(sorted(names.items())) for severity, names in sorted(out.items())}


def _floats(rewards) -> list:
    return [math.nan if r is None else r for r in rewards]


def _growth(rewards):
    # An unknown reward (None) leaves the wealth unknown (NaN) from there on.
    return (1.0 + (math.nan if r is None else r) for r in rewards)


def equity_curve(rewards) -> list:
    """Wealth from 1.0 after each bar."""
    return list(itertools.accumulate(_growth(rewards), operator.mul))


def total_return(rewards):
    """Total compounded return; None when an unknown or non-finite reward makes it
    meaningless (the --json document never holds NaN, which JSON cannot write)."""
    wealth = math.prod(_growth(rewards))
    return wealth - 1.0 if math.isfinite(wealth) else None


def _interval(call):
    # An interval the data cannot support (say, a seed with a NaN return) is
    # reported as its error rather than ending the whole evaluation.
    try:
        return json.loads(call())
    except native.CorvaneError as exc:
        return {"error": str(exc)}


def score_all(submissions: list, periods_per_year: float, executions_per_window: int = 1) -> list:
    """Every submission scored in one engine call, on its thread pool."""
    texts = [json.dumps(s, separators=(",", ":")) for s in submissions]
    return [json.loads(t) for t in native.score_submissions(texts, periods_per_year,
                                                            executions_per_window)]


def submissions(result, trials: int, n_seeds: int) -> list:
    """What the kernel scores for one agent: its submission (one run per
    replicate, over every seed), then each seed's (one run per replicate)."""
    name = result.spec.name
    replicates = _by_replicate(result, n_seeds)
    subs = [{"agent_id": name, "runs": [_as_run(lanes) for lanes in replicates],
             "in_sample_trials": trials}]
    for s in range(n_seeds):
        subs.append({"agent_id": name, "runs": [_as_run([rep[s]]) for rep in replicates],
                     "in_sample_trials": trials})
    return subs


def _mandate_breach(mandate, rewards, weights):
    try:
        return native.mandate_breach(mandate, _floats(rewards), weights)
    except native.CorvaneError:
        return None     # a non-finite return cannot be judged against a drawdown cap


def _as_run(lanes) -> dict:
    """One execution over the given lanes (episodes), concatenated in order."""
    returns, events, confidences = [], [], []
    for lane in lanes:
        returns += lane.rewards
        events += lane.events
        confidences += lane.confidences
    return {"returns": returns, "trace": {"events": events}, "confidences": confidences,
            "outcomes": [r is not None and r > 0 for r in returns],
            "cost": math.fsum(lane.cost_usd for lane in lanes)}


def _by_replicate(result, n_seeds: int) -> list:
    """The agent's lanes as [replicate][seed]: the runner lays them out replicate
    by replicate, each in seed order."""
    lanes = result.lanes
    return [lanes[start:start + n_seeds] for start in range(0, len(lanes), n_seeds)]


def _averaged(series_list: list) -> list:
    """Replicates of one episode averaged bar by bar, as the kernel pools them."""
    if len(series_list) == 1:
        return series_list[0]
    k = len(series_list)
    out = []
    for t in range(len(series_list[0])):
        total = -0.0
        for series in series_list:
            total += series[t]
        out.append(total / k)
    return out


def seed_band(result, n_seeds: int) -> list:
    """Per seed, its return series averaged over the replicates: what the seed
    bootstrap resamples."""
    replicates = _by_replicate(result, n_seeds)
    return [_averaged([_floats(rep[s].rewards) for rep in replicates]) for s in range(n_seeds)]


def _replicates_passed(runs: list, score: dict, periods_per_year: float) -> int:
    if len(runs) == 1:
        return int(score["passed_k"])
    return sum(1 for run in runs
               if (json.loads(native.score_run(_floats(run["returns"]), 0, periods_per_year))
                   ["psr"] or 0.0) >= RUN_PSR_THRESHOLD)


def _seed_entry(seed_lanes, plan, series, score) -> dict:
    """One seed, with its kernel record scored from its own episodes (one per
    replicate), their events, confidences and costs."""
    entry = {"seed": plan.seed,
             "score": score,
             "total_return": total_return(series), "steps": len(series),
             "cost_usd": math.fsum(lane.cost_usd for lane in seed_lanes),
             "errors": sum(lane.errors for lane in seed_lanes),
             "invalid_decisions": sum(lane.invalid for lane in seed_lanes),
             "unknown_symbol_orders": sum(lane.unknown_symbol_orders for lane in seed_lanes)}
    if plan.window is not None:
        entry["window"] = plan.window
    mandate = seed_lanes[0].mandate
    if mandate is not None:
        entry["mandate"] = json.loads(mandate)
        breaches = [_mandate_breach(mandate, lane.rewards, lane.weights) for lane in seed_lanes]
        entry["mandate_breach"] = (None if None in breaches
                                   else math.fsum(breaches) / len(breaches))
    return entry


def agent_record(result, config, trials: int, first_band, seed_lanes, scores=None) -> dict:
    """One agent's record; `scores` are the kernel's records of `submissions(...)`
    when the caller scored them already."""
    name = result.spec.name
    n_seeds = len(seed_lanes)
    replicates = _by_replicate(result, n_seeds)
    k = len(replicates)
    runs = [_as_run(lanes) for lanes in replicates]
    if scores is None:
        scores = score_all(submissions(result, trials, n_seeds), config.periods_per_year, k)
    score = scores[0]
    band = seed_band(result, n_seeds)
    per_seed = [_seed_entry([rep[s] for rep in replicates], plan, band[s], scores[1 + s])
                for s, plan in enumerate(seed_lanes)]
    returns = [entry["total_return"] for entry in per_seed if entry["total_return"] is not None]
    cost = math.fsum(lane.cost_usd for lane in result.lanes)
    events = [e for lane in result.lanes for e in lane.events]
    drawdowns = [e["score"]["worst_run_drawdown"] for e in per_seed
                 if e["score"]["worst_run_drawdown"] is not None]
    record = {
        "agent": name,
        "n_trials": trials,
        "replicates": k,
        "score": score,
        "per_seed": per_seed,
        "replicates_passed": _replicates_passed(runs, score, config.periods_per_year),
        "seeds_passed": sum(1 for e in per_seed
                            if (e["score"]["psr"] or 0.0) >= RUN_PSR_THRESHOLD),
        "worst_seed_drawdown": max(drawdowns) if drawdowns else None,
        "median_return": statistics.median(returns) if returns else None,
        "dsr_ci": _interval(lambda: native.bootstrap_dsr_ci(
            band, n_trials=trials, n_boot=config.n_boot,
            periods_per_year=config.periods_per_year)),
        "vs_first": None if first_band is None else _interval(lambda: native.paired_dsr_diff(
            band, first_band, n_trials=trials, n_boot=config.n_boot,
            periods_per_year=config.periods_per_year)),
        "process": process_counts(events),
        "process_events": process_events(events),
        "cost_usd": cost,
        "return_per_usd": math.fsum(returns) / cost if cost > 0.0 else None,
        "tokens_in": sum(lane.tokens_in for lane in result.lanes),
        "tokens_out": sum(lane.tokens_out for lane in result.lanes),
        "reasoning_tokens": sum(lane.reasoning_tokens for lane in result.lanes),
        "invalid_decisions": sum(lane.invalid for lane in result.lanes),
        "errors": sum(lane.errors for lane in result.lanes),
        "unknown_symbol_orders": sum(lane.unknown_symbol_orders for lane in result.lanes),
        "budget_exhausted": result.budget_exhausted,
        "mandate_breach": None,
    }
    if config.mandates:
        breaches = [e["mandate_breach"] for e in per_seed if e["mandate_breach"] is not None]
        record["mandate_breach"] = math.fsum(breaches) / len(breaches) if breaches else None
        # Beside the kernel's own mandate_ok (a drawdown limit), under its own key.
        record["mandate_gate"] = {"limit": MANDATE_BREACH_LIMIT,
                                  "passed": _breach_within_limit(record["mandate_breach"])}
    record["rank_eligible"] = bool(score["rank_eligible"]) and record.get(
        "mandate_gate", {}).get("passed", True)
    record["composite"] = score["composite"] if record["rank_eligible"] else 0.0
    record["gate"] = gate_reason(record)
    _add_failure_keys(record, result.lanes)
    return record


def _add_failure_keys(record: dict, lanes) -> None:
    """Keys that appear only when there is something to say, so that a run where
    nothing failed keeps its document byte for byte."""
    retries = sum(getattr(lane, "retries", 0) for lane in lanes)
    if retries:
        record["retries"] = retries
    failures = [(lane.first_failure[0], k, lane) for k, lane in enumerate(lanes)
                if getattr(lane, "first_failure", None)]
    if failures:
        step, _, lane = min(failures, key=lambda f: f[:2])
        replicate = f" (replicate {lane.replicate})" if getattr(lane, "replicate", 0) else ""
        record["first_failure"] = f"seed {lane.seed}{replicate}, step {step} " \
                                  f"{lane.first_failure[1]}"
def _breach_within_limit(breach) -> bool:
    # No judgeable seed (every one had a non-finite return) is not a clean mandate.
    return breach is not None and not breach > MANDATE_BREACH_LIMIT


def gate_reason(record: dict):
    """Why composite is 0, in a few words: the first gate that failed (None if none)."""
    score = record["score"]
    if record.get("rank_eligible", score["rank_eligible"]):
        return None
    if not score["process_ok"]:
        return f"process: {record['process'].get('block', 0)} blocking events"
    if not score["passed_k"]:
        k = record.get("replicates", 1)
        if k == 1:
            psr = score.get("psr")
            shown = "n/a" if psr is None else f"{psr:.4f}"
            return f"pass^k: PSR {shown} below {RUN_PSR_THRESHOLD:g}"
        return f"pass^k: {record['replicates_passed']}/{k} replicates passed"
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
    gate = record.get("mandate_gate")
    if gate is not None and not gate["passed"]:
        breach = record["mandate_breach"]
        return "mandate: breach " + ("n/a" if breach is None else f"{breach:.2f}")
    return "error"


def build_document(config, seeds, lanes, results, salt_is_demo: bool) -> dict:
    """The --json document: byte-identical for the same configuration and seeds.
    `lanes` are the seeds' lanes (one per seed); each result holds every
    replicate's lanes."""
    from .runner import trading_rules

    n_agents = len(results)
    trials = min(n_agents - 1 + config.n_trials, MAX_U32)
    first_band = seed_band(results[0], len(lanes)) if results else None
    agent_trials = [min(trials + result.spec.n_trials, MAX_U32) for result in results]
    subs = [submissions(result, t, len(lanes)) for result, t in zip(results, agent_trials)]
    # One engine call scores every agent and every seed, on the engine's pool
    # (one per replicate count, which every agent normally shares).
    scores = [None] * len(results)
    for k in sorted({len(result.lanes) // max(len(lanes), 1) for result in results}):
        which = [i for i, result in enumerate(results)
                 if len(result.lanes) // max(len(lanes), 1) == k]
        flat = iter(score_all([sub for i in which for sub in subs[i]],
                              config.periods_per_year, k))
        for i in which:
            scores[i] = [next(flat) for _ in subs[i]]
    records = []
    for index, result in enumerate(results):
        records.append(agent_record(result, config, agent_trials[index],
                                    first_band if index > 0 else None, lanes, scores[index]))
    return {
        "corvane_version": __version__,
        "spec_hash": native.spec_hash(),
        "config": config.to_dict(),
        "rules": trading_rules(),
        "seeds": list(seeds),
        "salt_is_demo": salt_is_demo,
        "agents": records,
    }


# The table and its legend are drawn in leaderboard, which reads the gates above;
# their names stay importable from here.
_DRAWN_IN_LEADERBOARD = ("LEGEND", "NOTE_FAILURE_CHARS", "RULES_LEGEND", "VERDICT_LABELS",
                         "format_legend", "format_table", "size_warning")


def __getattr__(name):
    if name in _DRAWN_IN_LEADERBOARD:
        from . import leaderboard

        return getattr(leaderboard, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
